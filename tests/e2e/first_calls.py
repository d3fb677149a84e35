#!/usr/bin/env python3
"""What both programs do before anything else, seen through strace: the one non-dumpable step (no core
file, core limit 0), then flagunseal's SIGPIPE; and each program with either call of that step failing:
one line that names the call and its error, and no read of standard input.

Usage: first_calls.py [--list] [--case NAME]... path/to/strace path/to/flagseal path/to/flagunseal
"""
import errno
import os
import re
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from harness import TIMEOUT, Skipped, Suite, check, compare, run

suite = Suite("first_calls", "strace", "flagseal", "flagunseal")

DUMPABLE = "prctl(PR_SET_DUMPABLE, 0)"
CORE_LIMIT = "setrlimit(RLIMIT_CORE, 0)"


def traced(p, program, inject=None):
    """(result, calls): program run under strace on empty input, and the calls it made, one line each,
    strace's padding before " = " dropped. inject: (system call, error name, which call of it)."""
    if not os.access(p.strace, os.X_OK):
        raise Skipped("no strace here")
    with tempfile.TemporaryDirectory(prefix="first-calls-") as folder:
        log = Path(folder) / "calls"
        argv = [p.strace, "-qq", "-o", log]
        if inject:
            name, error, when = inject
            argv += ["-e", f"inject={name}:error={error}:when={when}"]
        # LeakSanitizer stops a sanitized build under ptrace; ASan alone runs there.
        result = run([*argv, getattr(p, program)], env={"ASAN_OPTIONS": "detect_leaks=0"})
        if not log.exists() or "ptrace" in result.err.decode(errors="replace"):
            raise Skipped(f"strace cannot trace here: {result.err!r}")
        calls = [re.sub(r" +=( \S+)", r" =\1", line) for line in log.read_text().splitlines()]
    return result, calls


def from_the_first_step(calls):
    """The calls from the non-dumpable step's prctl on."""
    starts = [i for i, call in enumerate(calls) if call.startswith("prctl(PR_SET_DUMPABLE, ")]
    check(starts, "no prctl(PR_SET_DUMPABLE, ...) call:\n    " + "\n    ".join(calls))
    return calls[starts[0]:]


@suite.case
def flagunseal_makes_itself_non_dumpable_and_ignores_sigpipe_first(p):
    _, calls = traced(p, "flagunseal")
    # Where the C++ library allocates nothing before main, libc's malloc makes its first calls, its own
    # randomness and its heap, only after the step.
    malloc_own = re.compile(r"(brk\(|getrandom\(\".*\", 8, GRND_NONBLOCK\) = 8$)")
    first = [call for call in from_the_first_step(calls) if not malloc_own.match(call)][:6]
    # Past the step, strace without CAP_SYS_PTRACE shows each argument as a bare address: what the calls
    # set is read from /proc below.
    expected = [r"prctl\(PR_SET_DUMPABLE, (SUID_DUMP_DISABLE|0)\) = 0",
                r"(prlimit64\(0, |setrlimit\()RLIMIT_CORE, (\{rlim_cur=0, rlim_max=0\}|0x[0-9a-f]+).* = 0",
                r"rt_sigaction\(SIGPIPE, (\{sa_handler=SIG_IGN, |0x[0-9a-f]+).* = 0",
                r"rt_sigaction\(SIGXFSZ, (\{sa_handler=SIG_IGN, |0x[0-9a-f]+).* = 0",
                r"ioctl\(0, TCGETS, .* = -1 ENOTTY",
                r"read\(0, .*"]
    check(len(first) == len(expected) and all(re.match(e, c) for e, c in zip(expected, first)),
          "the first calls are not the non-dumpable step, SIGPIPE and SIGXFSZ ignored, whether a terminal, then "
          "the read:\n    " + "\n    ".join(first))
    # Nothing before the step reads standard input or opens anything of the user's.
    before = calls[:len(calls) - len(from_the_first_step(calls))]
    check(not any(call.startswith("read(0,") for call in before), "standard input read before the step")


@suite.case
def flagunseal_waits_in_its_read_with_no_core_limit_and_sigpipe_ignored(p):
    # What the first calls set, as /proc shows it to any process while flagunseal waits for its input.
    r, w = os.pipe()
    child = subprocess.Popen([p.flagunseal], stdin=r, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(r)
    try:
        deadline = time.monotonic() + TIMEOUT
        while True:
            status = Path(f"/proc/{child.pid}/status").read_text()
            if re.search(r"^State:\s+S", status, re.M) and "flagunseal" in status.split("\n", 1)[0]:
                break
            check(time.monotonic() < deadline, "flagunseal never waited in its read")
            time.sleep(0.01)
        limits = Path(f"/proc/{child.pid}/limits").read_text()
    finally:
        os.close(w)
        child.wait(timeout=TIMEOUT)
    core = re.search(r"^Max core file size +(\S+) +(\S+)", limits, re.M)
    check(core is not None and core.groups() == ("0", "0"), f"the core limit is not 0: {core and core.group()}")
    ignored = int(re.search(r"^SigIgn:\s+([0-9a-f]+)", status, re.M).group(1), 16)
    check(ignored >> (signal.SIGPIPE - 1) & 1, "SIGPIPE is not ignored")
    check(ignored >> (signal.SIGXFSZ - 1) & 1, "SIGXFSZ is not ignored")


def the_step_failing(p, program, call, error):
    # Which of the program's calls of that kind is the step's: the loader makes some of its own first.
    name = "prctl" if call == DUMPABLE else "prlimit64"
    _, calls = traced(p, program)
    mine = [c for c in calls if c.startswith(name + "(")]
    at = next((i for i, c in enumerate(mine) if "PR_SET_DUMPABLE" in c or "RLIMIT_CORE" in c), None)
    check(at is not None, f"{program} makes no {name} call of its own")
    result, calls = traced(p, program, (name, error, at + 1))
    check(any("(INJECTED)" in c and ("PR_SET_DUMPABLE" in c or "RLIMIT_CORE" in c) for c in calls),
          "the failure went to another call:\n    " + "\n    ".join(calls))
    code = getattr(errno, error)
    prefix, status = ("fatal runtime error: ", -signal.SIGABRT) if program == "flagseal" else ("flagunseal: ", 1)
    compare(result, status=status, stdout=b"",
            stderr=f"{prefix}cannot make the process non-dumpable: {call}: {os.strerror(code)}\n")
    check(not any(c.startswith("read(0,") for c in calls), f"{program} read standard input all the same")
    check(not any(c.startswith("prlimit64(0, RLIMIT_CORE") for c in calls) or call == CORE_LIMIT,
          f"{program} went on after the failed prctl")


suite.table([
    ("flagseal_stops_when_prctl_fails", "flagseal", DUMPABLE, "EPERM"),
    ("flagseal_stops_when_the_core_limit_cannot_be_set", "flagseal", CORE_LIMIT, "EINVAL"),
    ("flagunseal_stops_when_prctl_fails", "flagunseal", DUMPABLE, "EPERM"),
    ("flagunseal_stops_when_the_core_limit_cannot_be_set", "flagunseal", CORE_LIMIT, "EPERM"),
], the_step_failing)

def the_signal_step_failing(p, program, name):
    _, calls = traced(p, program)
    mine = [c for c in calls if c.startswith("rt_sigaction(")]
    at = next((i for i, c in enumerate(mine) if c.startswith(f"rt_sigaction({name}, ")), None)
    check(at is not None, f"{program} does not ignore {name}")
    result, calls = traced(p, program, ("rt_sigaction", "EINVAL", at + 1))
    check(any("(INJECTED)" in c and c.startswith(f"rt_sigaction({name}, ") for c in calls),
          "the failure went to another call:\n    " + "\n    ".join(calls))
    if program == "flagseal":
        compare(result, status=-signal.SIGABRT, stdout=b"",
                stderr=f"fatal runtime error: assertion failed: signal({name}, SIG_IGN) != SIG_ERR\n")
    else:
        compare(result, status=1, stdout=b"", stderr=f"flagunseal: cannot ignore {name}\n")
    check(not any(c.startswith("read(0,") for c in calls), f"{program} read standard input all the same")


suite.table([
    ("flagseal_stops_when_sigpipe_cannot_be_ignored", "flagseal", "SIGPIPE"),
    ("flagseal_stops_when_sigxfsz_cannot_be_ignored", "flagseal", "SIGXFSZ"),
    ("flagunseal_stops_when_sigpipe_cannot_be_ignored", "flagunseal", "SIGPIPE"),
    ("flagunseal_stops_when_sigxfsz_cannot_be_ignored", "flagunseal", "SIGXFSZ"),
], the_signal_step_failing)

if __name__ == "__main__":
    raise SystemExit(suite.main())
