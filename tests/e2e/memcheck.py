#!/usr/bin/env python3
"""One run of the flagseal binary under valgrind's memcheck, on success or on a failure path.

Usage: memcheck.py path/to/valgrind path/to/flagseal SCENARIO

Passes when the program keeps its own exit status and memcheck reports no error and nothing
definitely lost. Exact output is flagseal_e2e.py's business; this checks only which path was taken.
"""
import os
import re
import subprocess
import sys
import tempfile

ERROR_STATUS = 99
TIMEOUT = 120
PANIC = "thread 'main' panicked at '"


def prefilled_pipe(data):
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return r


def success(launch):
    stdin = prefilled_pipe(b"flag{memcheck}")
    try:
        return launch(stdin, subprocess.PIPE), 0, "", r"Here's your key: \[.*\]!\nAnd here's your flag: \[.*\]!\n"
    finally:
        os.close(stdin)


def stdin_directory(launch):
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        return launch(fd, subprocess.PIPE), 101, PANIC + "Flag not provided: ", ""
    finally:
        os.close(fd)


def stdout_full(launch, env=None):
    stdin = prefilled_pipe(b"flag")
    try:
        with open("/dev/full", "wb") as full:
            return launch(stdin, full, env), 101, PANIC + "failed printing to stdout: No space left", None
    finally:
        os.close(stdin)


def stdout_full_with_backtrace(launch):
    # The backtrace is the one part of a report that allocates.
    return stdout_full(launch, {"FLAGSEAL_BACKTRACE": "1"})


def stdout_pipe_without_reader(launch):
    r, w = os.pipe()
    os.close(r)
    stdin = prefilled_pipe(b"flag")
    try:
        return launch(stdin, w), 101, PANIC + "failed printing to stdout: Broken pipe", None
    finally:
        os.close(w)
        os.close(stdin)


SCENARIOS = {f.__name__.replace("_", "-"): f for f in (
    success, stdin_directory, stdout_full, stdout_full_with_backtrace, stdout_pipe_without_reader)}


def main():
    valgrind, binary, scenario = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    with tempfile.NamedTemporaryFile("r", prefix="memcheck-", suffix=".log") as log:
        command = [valgrind, f"--log-file={log.name}", f"--error-exitcode={ERROR_STATUS}", "--leak-check=full",
                   "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite", binary]

        def launch(stdin, stdout, env=None):
            base = {k: v for k, v in os.environ.items() if k != "FLAGSEAL_BACKTRACE"}
            return subprocess.run(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                  env={**base, **(env or {})}, timeout=TIMEOUT)

        done, want_status, err_start, out_pattern = SCENARIOS[scenario](launch)
        report = log.read()

    problems = []
    if done.returncode != want_status:
        problems.append(f"status {done.returncode}, expected {want_status}")
    if not re.search(r"ERROR SUMMARY: 0 errors", report):
        problems.append("memcheck reported errors")
    if not re.search(r"definitely lost: 0 bytes|All heap blocks were freed", report):
        problems.append("memory definitely lost")
    err = done.stderr.decode(errors="replace")
    if not err.startswith(err_start):
        problems.append(f"stderr {err!r} does not start with {err_start!r}")
    if out_pattern is not None and not re.fullmatch(out_pattern, done.stdout.decode(errors="replace")):
        problems.append(f"stdout {done.stdout!r} is not /{out_pattern}/")
    if problems:
        print(f"FAIL - memcheck {scenario}: " + "; ".join(problems))
        print(report)
        return 1
    print(f"ok - memcheck {scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
