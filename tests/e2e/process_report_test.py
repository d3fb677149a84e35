#!/usr/bin/env python3
"""The failure report, its backtrace styles, nested failures and the order of report, release and flush.

Runs tests/process_helper (argv[1]) once per case and compares stdout, stderr and the exit exactly.
"""
import os
import re
import signal
import subprocess
import sys

HELPER = sys.argv[1]
HINT = "note: run with `FLAGSEAL_BACKTRACE=1` environment variable to display a backtrace\n"
CLOSING = "note: Some details are omitted, run with `FLAGSEAL_BACKTRACE=full` for a verbose backtrace.\n"
BOOM = "thread 'main' panicked at 'boom', tests/process_helper.cpp:7:9\n"


def run(scenario, selector=None, merge=False):
    env = {k: v for k, v in os.environ.items() if k != "FLAGSEAL_BACKTRACE"}
    if selector is not None:
        env["FLAGSEAL_BACKTRACE"] = selector
    p = subprocess.run([HELPER, scenario], env=env, stdin=subprocess.DEVNULL, capture_output=not merge,
                       stdout=subprocess.PIPE if merge else None, stderr=subprocess.STDOUT if merge else None)
    return p.returncode, p.stdout.decode(), (p.stderr or b"").decode()


failures = []
passed = 0


def check(name, got, want):
    global passed
    ok = want.fullmatch(got) if isinstance(want, re.Pattern) else got == want
    if ok:
        passed += 1
    else:
        failures.append(f"{name}: got {got!r}, want {want if isinstance(want, str) else want.pattern!r}")


ABORT = -signal.SIGABRT

# (case, scenario, selector, status, stdout, stderr)
cases = [
    ("unset selector gives the hint", "fail", None, 101, "", BOOM + HINT),
    ("selector 0 gives the hint", "fail", "0", 101, "", BOOM + HINT),
    ("success writes nothing on stderr", "succeed", None, 0, "done\n", ""),
    ("check_ok with a message", "check-os-error", None, 101, "",
     re.compile(flags=re.S, pattern=r"thread 'main' panicked at 'Flag not provided: Os \{ code: 21, kind: IsADirectory, "
                r"message: \"Is a directory\" \}', tests/process_helper\.cpp:\d+:\d+\n" + re.escape(HINT))),
    ("check_ok without a message", "check-generic", None, 101, "",
     re.compile(flags=re.S, pattern=r"thread 'main' panicked at 'called check_ok on an error value where a value was required: "
                r"Os \{ code: 2, kind: NotFound, message: \"No such file or directory\" \}', "
                r"tests/process_helper\.cpp:\d+:\d+\n" + re.escape(HINT))),
    ("full selector lists every frame", "fail", "full", 101, "",
     re.compile(flags=re.S, pattern=re.escape(BOOM + "stack backtrace:\n") + r"(?!.*note: ).*failing_step.*run_process.*")),
    ("a nested failure reports in full and aborts", "fail-twice", None, ABORT, "",
     re.compile(flags=re.S, pattern=re.escape(BOOM + HINT + "thread 'main' panicked at 'second', tests/process_helper.cpp:1:1\n"
                          "stack backtrace:\n") + r".*FailsOnRelease.*"
                + re.escape("thread panicked while panicking. aborting.\n"))),
    ("a third nested failure only aborts", "fail-thrice", None, ABORT, "",
     "thread panicked while processing panic. aborting.\n"),
]
for selector in ("1", "", "yes"):
    cases.append((f"selector {selector!r} gives the short listing", "fail", selector, 101, "",
                  re.compile(flags=re.S, pattern=re.escape(BOOM + "stack backtrace:\n") + r"\s+0: [^\n]*fail_fatally.*failing_step"
                             r"(?!.*run_process).*" + re.escape(CLOSING))))

for name, scenario, selector, status, out, err in cases:
    code, got_out, got_err = run(scenario, selector)
    check(name + " (status)", code, status)
    check(name + " (stdout)", got_out, out)
    check(name + " (stderr)", got_err, err)

# Report first, then the run's values are released, then the exit clean-up flushes standard output.
code, merged, _ = run("fail-after-output", merge=True)
check("order (status)", code, 101)
check("order (output)", merged, "line\n" + BOOM + HINT + "second released\nfirst released\npartial")

for f in failures:
    print("FAIL", f)
print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
