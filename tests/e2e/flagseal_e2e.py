#!/usr/bin/env python3
"""End-to-end cases for the flagseal binary: exact stdout, stderr and exit status.

Usage: flagseal_e2e.py path/to/flagseal
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

from unseal import PLAIN, REVERSED, XORED, unseal

# Position of the check_ok call on the read in src/main.cpp, as std::source_location gives it.
READ_CHECK = "src/main.cpp:20:17"

HINT = "note: run with `FLAGSEAL_BACKTRACE=1` environment variable to display a backtrace\n"
LINES = re.compile(r"Here's your key: \[(.*)\]!\nAnd here's your flag: \[(.*)\]!\n")
NUMBER = re.compile(r"0|[1-9][0-9]{0,2}")
TIMEOUT = 20

BINARY = None
ENV = {k: v for k, v in os.environ.items() if k != "FLAGSEAL_BACKTRACE"}


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def run(stdin, stdout=subprocess.PIPE, wrapper=()):
    """Runs the binary on the given stdin descriptor; returns (status, stdout bytes, stderr text)."""
    done = subprocess.run([*wrapper, BINARY], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          env=ENV, timeout=TIMEOUT)
    return done.returncode, done.stdout, done.stderr.decode()


def prefilled_pipe(data):
    """The read end of a pipe holding data, its writer closed: one read delivers it whole."""
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return r


def run_with_input(data, wrapper=()):
    r = prefilled_pipe(data)
    try:
        return run(r, wrapper=wrapper)
    finally:
        os.close(r)


def numbers(text):
    items = text.split(", ")
    for item in items:
        expect(NUMBER.fullmatch(item) and int(item) <= 255, f"not a byte in decimal: {item!r}")
    return [int(item) for item in items]


def check_lines(status, out, err):
    """The exact form of a successful run; returns the serialized key and flag values."""
    expect(status == 0, f"status {status}, stderr {err!r}")
    expect(err == "", f"stderr {err!r}")
    text = out.decode()
    match = LINES.fullmatch(text)
    expect(match, f"stdout is not the two lines: {text!r}")
    key, flag = numbers(match[1]), numbers(match[2])
    expect(len(key) == 76 and len(flag) == 108, f"{len(key)} and {len(flag)} numbers")
    for value in (key, flag):
        groups = [value[i:i + 4] for i in range(0, 44, 4)]
        expect(all(g in ([REVERSED, 0, 0, 0], [XORED, 0, 0, 0]) for g in groups[:10]), f"layer indices {groups[:10]}")
        expect(groups[10] == [PLAIN, 0, 0, 0], f"leaf index {groups[10]}")
    return key, flag


def equal_group_count(flag_value):
    """How many of the flag leaf's four 16-byte groups equal its most common one."""
    leaf = bytes(flag_value[44:])
    groups = collections.Counter(leaf[i:i + 16] for i in range(0, 64, 16))
    return groups.most_common(1)[0][1]


# name, input, equal 16-byte groups in the printed flag leaf (None: not checked)
ROUND_TRIPS = [
    ("empty input", b"", 4),
    ("one byte", b"x", 3),
    ("sixteen bytes", b"flag{0123456789}", 3),
    ("a kept newline", b"flag{line}\n", 3),
    ("exactly 64 bytes", bytes(range(64, 128)), None),
    ("more than 64 bytes", bytes(range(100)), None),
    ("more than the reader's buffer", bytes(i % 251 for i in range(9000)), None),
]


def round_trip(data, equal_groups):
    status, out, err = run_with_input(data)
    _, flag = check_lines(status, out, err)
    if equal_groups is not None:
        expect(equal_group_count(flag) == equal_groups, f"equal groups: {equal_group_count(flag)}")
    recovered = unseal(out.decode())
    expected = data[:64].ljust(64, b"\0")
    expect(recovered == expected, f"recovered {recovered!r}, sealed {expected!r}")


def case_a_pausing_writer_counts_only_the_first_piece():
    # The writer stays open after the first piece: a run that waited for more would time out.
    r, w = os.pipe()
    try:
        os.write(w, b"flag{first")
        proc = subprocess.Popen([BINARY], stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        os.close(r)
        r = None
        try:
            out, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise Failed("the run waited for more input")
        try:
            os.write(w, b"-second}")
        except BrokenPipeError:
            pass  # the reader has gone
        check_lines(proc.returncode, out, err.decode())
        expect(unseal(out.decode()) == b"flag{first".ljust(64, b"\0"), "only the first piece sealed")
    finally:
        os.close(w)
        if r is not None:
            os.close(r)


def case_a_closed_stdin_reads_as_empty():
    done = subprocess.run([BINARY], stdin=None, capture_output=True, env=ENV, timeout=TIMEOUT,
                          preexec_fn=lambda: os.close(0))
    _, flag = check_lines(done.returncode, done.stdout, done.stderr.decode())
    expect(equal_group_count(flag) == 4, "four equal groups")
    expect(unseal(done.stdout.decode()) == bytes(64), "an empty flag")


def case_two_runs_differ():
    first = run_with_input(b"flag{same}")
    second = run_with_input(b"flag{same}")
    key_1, _ = check_lines(*first)
    key_2, _ = check_lines(*second)
    expect(key_1[44:] != key_2[44:], "the same key twice")


def case_one_read_system_call_on_stdin():
    if shutil.which("strace") is None:
        return "skipped: no strace"
    with tempfile.NamedTemporaryFile("r") as trace:
        wrapper = ("strace", "-qq", "-e", "trace=read,readv,pread64,preadv,preadv2", "-e", "signal=none",
                   "-o", trace.name)
        status, out, err = run_with_input(bytes(200), wrapper=wrapper)
        if status != 0 and "ptrace" in err:
            return "skipped: tracing not permitted"
        check_lines(status, out, err)
        on_stdin = [line.strip() for line in trace if re.match(r"p?readv?2?\(0,", line)]
    expect(len(on_stdin) == 1 and re.fullmatch(r'read\(0, .*, 8192\)\s+= 200', on_stdin[0]),
           f"reads of descriptor 0: {on_stdin}")


def report(message, location):
    return f"thread 'main' panicked at '{message}', {location}\n{HINT}"


def check_failure(status, out, err, expected_err):
    expect(status == 101, f"status {status}")
    expect(out in (None, b""), f"stdout {out!r}")
    if isinstance(expected_err, str):
        expect(err == expected_err, f"stderr {err!r}, expected {expected_err!r}")
    else:
        expect(expected_err.fullmatch(err), f"stderr {err!r}, expected /{expected_err.pattern}/")


def case_a_directory_as_stdin():
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        status, out, err = run(fd)
    finally:
        os.close(fd)
    check_failure(status, out, err, report(
        'Flag not provided: Os { code: 21, kind: IsADirectory, message: "Is a directory" }', READ_CHECK))


def case_an_empty_non_blocking_pipe_as_stdin():
    r, w = os.pipe()
    os.set_blocking(r, False)
    try:
        status, out, err = run(r)
    finally:
        os.close(r)
        os.close(w)
    check_failure(status, out, err, report(
        'Flag not provided: Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" }',
        READ_CHECK))


def print_failure(display):
    return re.compile(re.escape(f"thread 'main' panicked at 'failed printing to stdout: {display}', ")
                      + r"src/runtime/console\.cpp:\d+:\d+\n" + re.escape(HINT))


def case_a_full_device_as_stdout():
    stdin = prefilled_pipe(b"flag")
    try:
        with open("/dev/full", "wb") as full:
            status, out, err = run(stdin, stdout=full)
    finally:
        os.close(stdin)
    check_failure(status, out, err, print_failure("No space left on device (os error 28)"))


def case_a_pipe_without_reader_as_stdout():
    # The child starts with SIGPIPE at its default; the start-up ignores it, so the write fails with EPIPE.
    r, w = os.pipe()
    os.close(r)
    stdin = prefilled_pipe(b"flag")
    try:
        status, out, err = run(stdin, stdout=w)
    finally:
        os.close(w)
        os.close(stdin)
    check_failure(status, out, err, print_failure("Broken pipe (os error 32)"))


def cases():
    for name, data, groups in ROUND_TRIPS:
        yield f"round trip: {name}", lambda data=data, groups=groups: round_trip(data, groups)
    for name, fn in globals().items():
        if name.startswith("case_"):
            yield name[len("case_"):].replace("_", " "), fn


def main():
    global BINARY
    BINARY = os.path.abspath(sys.argv[1])
    failures = 0
    for name, fn in cases():
        try:
            note = fn()
            print(f"ok - {name}" + (f" ({note})" if note else ""))
        except Failed as failure:
            failures += 1
            print(f"FAIL - {name}: {failure}")
        except subprocess.TimeoutExpired:
            failures += 1
            print(f"FAIL - {name}: timed out")
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
