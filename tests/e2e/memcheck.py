#!/usr/bin/env python3
"""One run of the flagseal or the flagunseal binary under valgrind's memcheck, on success or on a
failure path.

Usage: memcheck.py path/to/valgrind path/to/flagseal SCENARIO
       memcheck.py path/to/valgrind path/to/flagunseal unseal-SCENARIO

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


# The README's worked example.
SEALED_PAIR = (
    "Here's your key: [1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, "
    "0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 133, 95, 77, 171, 193, 128, 177, 167, 37, 227, 207, 254, 68, 8, 251, "
    "163, 95, 168, 26, 26, 111, 150, 54, 178, 18, 227, 207, 137, 48, 83, 49, 102]!\n"
    "And here's your flag: [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, "
    "0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 105, 29, 93, 174, 78, 180, 13, 183, 233, 60, 63, 227, 12, 184, "
    "77, 21, 245, 166, 104, 130, 129, 40, 182, 152, 49, 209, 40, 84, 193, 115, 44, 61, 245, 166, 104, 130, 129, 40, "
    "182, 152, 49, 209, 40, 84, 193, 115, 44, 61, 245, 166, 104, 130, 129, 40, 182, 152, 49, 209, 40, 84, 193, 115, "
    "44, 61]!\n")


def file_input(launch, text, args=()):
    # A file, not a pipe: a long input would fill a pipe before the program reads it.
    with tempfile.TemporaryFile() as f:
        f.write(text.encode())
        f.seek(0)
        return launch(f, subprocess.PIPE, args=args)


def unseal_success(launch):
    return file_input(launch, SEALED_PAIR), 0, "", re.escape("flag{example}")


def unseal_long_chain(launch):
    # 80,000 more reversal layers on each value, an even number: the leaves stay as they are.
    longer = SEALED_PAIR.replace(": [", ": [" + "1, 0, 0, 0, " * 80_000)
    return file_input(launch, longer), 0, "", re.escape("flag{example}")


def unseal_bad_input(launch):
    return file_input(launch, SEALED_PAIR.replace("]!", "]", 1)), 1, "flagunseal: line 1, column ", ""


def unseal_missing_file(launch):
    return launch(subprocess.DEVNULL, subprocess.PIPE, args=["/nonexistent"]), 1, "flagunseal: cannot read ", ""


SCENARIOS = {f.__name__.replace("_", "-"): f for f in (
    success, stdin_directory, stdout_full, stdout_full_with_backtrace, stdout_pipe_without_reader,
    unseal_success, unseal_long_chain, unseal_bad_input, unseal_missing_file)}


def main():
    valgrind, binary, scenario = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    with tempfile.NamedTemporaryFile("r", prefix="memcheck-", suffix=".log") as log:
        command = [valgrind, f"--log-file={log.name}", f"--error-exitcode={ERROR_STATUS}", "--leak-check=full",
                   "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite", binary]

        def launch(stdin, stdout, env=None, args=()):
            base = {k: v for k, v in os.environ.items() if k != "FLAGSEAL_BACKTRACE"}
            return subprocess.run([*command, *args], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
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
