#!/usr/bin/env python3
"""The failure report, its backtrace styles, nested failures and the order of report, release and flush.

Runs tests/probes/process_helper once per case and compares stdout, stderr and the exit status exactly.

Usage: process_report.py [--list] [--case NAME]... path/to/process_helper
"""
import errno
import re
import signal

from harness import (CLOSING_NOTE, HINT, MERGED, Suite, any_position_in, compare, literal, os_error_debug,
                     panic_line, report_pattern, run)

suite = Suite("process_report", "helper")

# The position the helper's failing step passes by hand.
BOOM = panic_line("boom", "tests/probes/process_helper.cpp:7:9")
ABORT = -signal.SIGABRT


def short_listing(selector):
    return (f"selector_{selector or 'empty'}_gives_the_short_listing", "fail", selector, 101, "",
            re.compile(literal(BOOM + "stack backtrace:\n") + r"\s+0: [^\n]*fail_fatally.*failing_step"
                       r"(?!.*run_process).*" + literal(CLOSING_NOTE), re.S))


# name, scenario, backtrace selector, status, stdout, stderr
suite.table([
    ("unset_selector_gives_the_hint", "fail", None, 101, "", BOOM + HINT),
    ("selector_0_gives_the_hint", "fail", "0", 101, "", BOOM + HINT),
    ("success_writes_nothing_on_stderr", "succeed", None, 0, "done\n", ""),
    ("check_ok_with_a_message", "check-os-error", None, 101, "",
     report_pattern(f"Flag not provided: {os_error_debug(errno.EISDIR)}", any_position_in("tests/probes/process_helper.cpp"))),
    ("check_ok_without_a_message", "check-generic", None, 101, "",
     report_pattern(f"called check_ok on an error value where a value was required: {os_error_debug(errno.ENOENT)}",
                    any_position_in("tests/probes/process_helper.cpp"))),
    ("full_selector_lists_every_frame", "fail", "full", 101, "",
     re.compile(literal(BOOM + "stack backtrace:\n") + r"(?!.*note: ).*failing_step.*run_process.*", re.S)),
    ("nested_failure_reports_in_full_and_aborts", "fail-twice", None, ABORT, "",
     re.compile(literal(BOOM + HINT + panic_line("second", "tests/probes/process_helper.cpp:1:1") + "stack backtrace:\n")
                + r".*FailsOnRelease.*" + literal("thread panicked while panicking. aborting.\n"), re.S)),
    ("third_nested_failure_only_aborts", "fail-thrice", None, ABORT, "",
     "thread panicked while processing panic. aborting.\n"),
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


if __name__ == "__main__":
    raise SystemExit(suite.main())
