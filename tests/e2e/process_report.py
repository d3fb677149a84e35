#!/usr/bin/env python3
"""The failure report, its backtrace styles, nested failures and the order of report, release and flush.

Runs tests/probes/process_helper once per case and compares stdout, stderr and the exit status exactly.

Usage: process_report.py [--list] [--case NAME]... path/to/process_helper
"""
import errno
import os
import re
import shutil
import signal
import tempfile
from typing import NamedTuple

from harness import (CLOSING_NOTE, HINT, MERGED, Skipped, Suite, any_position_in, check, compare, literal,
                     os_error_debug, panic_line, report_pattern, run, stripped_copy)

suite = Suite("process_report", "helper")

# The position the helper's failing step passes by hand.
BOOM = panic_line("boom", "tests/probes/process_helper.cpp:7:9")
ABORT = -signal.SIGABRT


class Reported(NamedTuple):
    """The helper's scenario under a backtrace selector (None: unset); what the run gives."""
    name: str
    scenario: str
    err: object
    selector: str | None = None
    status: int = 101
    out: str = ""


def short_listing(selector):
    return Reported(f"selector_{selector or 'empty'}_gives_the_short_listing", "fail",
                    re.compile(literal(BOOM + "stack backtrace:\n") + r"\s+0: [^\n]*fail_fatally.*failing_step"
                               r"(?!.*run_process).*" + literal(CLOSING_NOTE), re.S), selector=selector)


suite.table([
    Reported("unset_selector_gives_the_hint", "fail", BOOM + HINT),
    Reported("selector_0_gives_the_hint", "fail", BOOM + HINT, selector="0"),
    Reported("success_writes_nothing_on_stderr", "succeed", "", status=0, out="done\n"),
    Reported("check_ok_with_a_message", "check-os-error",
             report_pattern(f"Flag not provided: {os_error_debug(errno.EISDIR)}",
                            any_position_in("tests/probes/process_helper.cpp"))),
    Reported("check_ok_without_a_message", "check-generic",
             report_pattern("called check_ok on an error value where a value was required: "
                            f"{os_error_debug(errno.ENOENT)}", any_position_in("tests/probes/process_helper.cpp"))),
    Reported("full_selector_lists_every_frame", "fail",
             re.compile(literal(BOOM + "stack backtrace:\n") + r"(?!.*note: ).*failing_step.*run_process.*", re.S),
             selector="full"),
    # The unwinder ends the stack with an address of all ones, which is no frame.
    Reported("full_listing_shows_no_end_of_stack_mark", "fail",
             re.compile(literal(BOOM + "stack backtrace:\n") + r"(?!.*: 0xf+\n).*run_process.*", re.S),
             selector="full"),
    Reported("nested_failure_reports_in_full_and_aborts", "fail-twice",
             re.compile(literal(BOOM + HINT + panic_line("second", "tests/probes/process_helper.cpp:1:1")
                                + "stack backtrace:\n")
                        + r".*FailsOnRelease.*" + literal("thread panicked while panicking. aborting.\n"), re.S),
             status=ABORT),
    Reported("third_nested_failure_only_aborts", "fail-thrice", "thread panicked while processing panic. aborting.\n",
             status=ABORT),
    Reported("exception_of_the_program_passes_the_boundary", "foreign-exception-then-fail",
             "the exception went on\n" + BOOM + HINT),
    short_listing("1"),
    short_listing(""),
    short_listing("yes"),
], lambda p, scenario, selector, status, out, err: compare(
    run([p.helper, scenario], env={"FLAGSEAL_BACKTRACE": selector}), status=status, stdout=out, stderr=err))


@suite.case
def report_then_release_then_flush(p):
    # Report first, then the run's values are released, then the exit clean-up flushes standard output.
    compare(run([p.helper, "fail-after-output"], stderr=MERGED), status=101,
            stdout="line\n" + BOOM + HINT + "second released\nfirst released\npartial")


def traced(argv, trace, **options):
    """argv under strace, its opens written to the file trace with the paths they reached."""
    if shutil.which("strace") is None:
        raise Skipped("no strace")
    # LeakSanitizer stops a sanitized build under ptrace; ASan alone runs there.
    result = run(["strace", "-f", "-qq", "-y", "-e", "trace=open,openat,openat2", "-e", "signal=none", "-o", trace,
                  *argv], env={"ASAN_OPTIONS": "detect_leaks=0", **options.pop("env", {})}, **options)
    if b"ptrace" in result.err and b"panicked" not in result.err:
        raise Skipped("tracing not permitted")
    return result


@suite.case
def backtrace_opens_nothing_in_the_working_directory(p):
    # The kernel's vDSO is loaded under a bare name; a file of that name where the user runs the program
    # must not be read by it.
    with tempfile.TemporaryDirectory() as folder, tempfile.NamedTemporaryFile("r") as trace:
        with open(os.path.join(folder, "linux-vdso.so.1"), "wb") as planted:
            planted.write(b"\x7fELF")
        result = traced(["env", f"--chdir={folder}", p.helper, "fail"], trace.name, env={"FLAGSEAL_BACKTRACE": "1"})
        compare(result, status=101, stderr=re.compile(literal(BOOM + "stack backtrace:\n") + r".*failing_step.*", re.S))
        reached = re.findall(r"= \d+<([^>]*)>$", trace.read(), re.M)
    check(reached, "no open in the trace")
    inside = [path for path in reached if path.startswith(folder + "/")]
    check(not inside, f"opened in the working directory: {inside}")


@suite.case
def frame_numbers_line_up_past_ten(p):
    result = run([p.helper, "fail-deep"], env={"FLAGSEAL_BACKTRACE": "full"})
    compare(result, status=101)
    numbered = re.findall(r"^( *)(\d+): ", result.err.decode(), re.M)
    check(len(numbered) > 10, f"{len(numbered)} frames, expected more than 10:\n{result.err.decode()}")
    check([int(n) for _, n in numbered] == list(range(len(numbered))), f"frames not numbered 0, 1, ...: {numbered}")
    # Right-aligned in a field of four: the colons line up.
    check(all(len(pad) + len(n) == 4 for pad, n in numbered), f"frame numbers out of line: {numbered}")


@suite.case
def frames_without_names_show_module_and_offset(p):
    # Without symbols no frame can be told apart: the whole stack is listed, each frame by its module and
    # the offset in it, never by its address. An offset is from the module's start: the same in every run,
    # wherever the module was loaded, and inside the module's file.
    with tempfile.TemporaryDirectory() as folder:
        stripped = stripped_copy(p.helper, folder)
        results = [run([stripped, "fail"], env={"FLAGSEAL_BACKTRACE": "1"}) for _ in range(2)]
        size = os.path.getsize(stripped)
    listings = []
    for result in results:
        compare(result, status=101,
                stderr=re.compile(literal(BOOM + "stack backtrace:\n") + r".*" + literal(CLOSING_NOTE), re.S))
        frames = re.findall(r"^ +\d+: (.*)$", result.err.decode(), re.M)
        by_offset = [f for f in frames if re.fullmatch(r"process_helper\+0x[0-9a-f]+", f)]
        check(len(by_offset) >= 5, f"frames of the program by offset: {frames}")
        check(not any(re.fullmatch(r"0x[0-9a-f]+", f) for f in frames), f"a frame by its address: {frames}")
        beyond = [f for f in by_offset if int(f.split("+")[1], 16) >= size]
        check(not beyond, f"offsets past the end of the {size}-byte module: {beyond}")
        listings.append(by_offset)
    check(listings[0] == listings[1], f"the offsets differ between two runs: {listings}")


if __name__ == "__main__":
    raise SystemExit(suite.main())
