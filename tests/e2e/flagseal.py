#!/usr/bin/env python3
"""flagseal as a user runs it: exact stdout, stderr and exit status; round trips through an independent
decoder.

Usage: flagseal.py [--list] [--case NAME]... path/to/flagseal
"""
import collections
import errno
import functools
import re
import shutil
import tempfile

from harness import (CAPTURE, CLOSED, CLOSING_NOTE, DEV_FULL, DIRECTORY, EMPTY_NON_BLOCKING, NO_READER,
                     SEALED_LINES, TIMEOUT, Pausing, Skipped, Suite, check, compare, literal, print_failure,
                     read_failure, run)
from unseal import PLAIN, REVERSED, XORED, unseal

suite = Suite("flagseal", "flagseal")

NUMBER = re.compile(r"0|[1-9][0-9]{0,2}")


def numbers(text):
    items = text.split(", ")
    for item in items:
        check(NUMBER.fullmatch(item) and int(item) <= 255, f"not a byte in decimal: {item!r}")
    return [int(item) for item in items]


def check_lines(result):
    """The exact form of a successful run; returns the serialized key and flag values."""
    compare(result, status=0, stdout=SEALED_LINES, stderr=b"")
    match = SEALED_LINES.fullmatch(result.out.decode())
    key, flag = numbers(match[1]), numbers(match[2])
    check(len(key) == 76 and len(flag) == 108, f"{len(key)} and {len(flag)} numbers")
    for value in (key, flag):
        groups = [value[i:i + 4] for i in range(0, 44, 4)]
        check(all(g in ([REVERSED, 0, 0, 0], [XORED, 0, 0, 0]) for g in groups[:10]), f"layer indices {groups[:10]}")
        check(groups[10] == [PLAIN, 0, 0, 0], f"leaf index {groups[10]}")
    return key, flag


def equal_group_count(flag_value):
    """How many of the flag leaf's four 16-byte groups equal its most common one."""
    leaf = bytes(flag_value[44:])
    groups = collections.Counter(leaf[i:i + 16] for i in range(0, 64, 16))
    return groups.most_common(1)[0][1]


def round_trip(p, stdin, sealed, equal_groups):
    result = run([p.flagseal], stdin=stdin)
    _, flag = check_lines(result)
    if equal_groups is not None:
        check(equal_group_count(flag) == equal_groups, f"equal groups: {equal_group_count(flag)}")
    recovered = unseal(result.out.decode())
    expected = sealed.ljust(64, b"\0")
    check(recovered == expected, f"recovered {recovered!r}, sealed {expected!r}")


LONG_INPUT = bytes(i % 251 for i in range(9000))

# name, standard input, the bytes sealed (zero bytes follow up to 64), equal 16-byte groups in the
# printed flag leaf (None: not checked)
suite.table([
    ("round_trip_empty_input", b"", b"", 4),
    ("round_trip_one_byte", b"x", b"x", 3),
    ("round_trip_sixteen_bytes", b"flag{0123456789}", b"flag{0123456789}", 3),
    ("round_trip_kept_newline", b"flag{line}\n", b"flag{line}\n", 3),
    ("round_trip_exactly_64_bytes", bytes(range(64, 128)), bytes(range(64, 128)), None),
    ("round_trip_more_than_64_bytes", bytes(range(100)), bytes(range(64)), None),
    ("round_trip_more_than_the_readers_buffer", LONG_INPUT, LONG_INPUT[:64], None),
    ("closed_stdin_reads_as_empty", CLOSED, b"", 4),
    # The writer stays open after the first piece: a run that waited for more would time out.
    ("pausing_writer_counts_only_the_first_piece", Pausing(b"flag{first", b"-second}"), b"flag{first", None),
], round_trip)


@suite.case
def two_runs_differ(p):
    key_1, _ = check_lines(run([p.flagseal], stdin=b"flag{same}"))
    key_2, _ = check_lines(run([p.flagseal], stdin=b"flag{same}"))
    check(key_1[44:] != key_2[44:], "the same key twice")


@suite.case
def one_read_system_call_on_stdin(p):
    if shutil.which("strace") is None:
        raise Skipped("no strace")
    with tempfile.NamedTemporaryFile("r") as trace:
        # LeakSanitizer stops a sanitized build under ptrace; ASan alone runs there.
        result = run(["strace", "-qq", "-e", "trace=read,readv,pread64,preadv,preadv2", "-e", "signal=none",
                      "-o", trace.name, p.flagseal], stdin=bytes(200), env={"ASAN_OPTIONS": "detect_leaks=0"})
        if result.status != 0 and b"ptrace" in result.err:
            raise Skipped("tracing not permitted")
        check_lines(result)
        on_stdin = [line.strip() for line in trace if re.match(r"p?readv?2?\(0,", line)]
    check(len(on_stdin) == 1 and re.fullmatch(r"read\(0, .*, 8192\)\s+= 200", on_stdin[0]),
          f"reads of descriptor 0: {on_stdin}")


SHORT_LISTING = r"stack backtrace:\n.*" + literal(CLOSING_NOTE)

# The failure paths of a run: name, standard input, standard output, environment, the report. memcheck.py
# runs each of them under valgrind too.
FAILURES = [
    ("directory_as_stdin", DIRECTORY, CAPTURE, {}, functools.partial(read_failure, errno.EISDIR)),
    ("empty_non_blocking_pipe_as_stdin", EMPTY_NON_BLOCKING, CAPTURE, {},
     functools.partial(read_failure, errno.EAGAIN)),
    ("full_device_as_stdout", b"flag", DEV_FULL, {}, functools.partial(print_failure, errno.ENOSPC)),
    # The backtrace is the one part of a report that allocates.
    ("full_device_as_stdout_with_backtrace", b"flag", DEV_FULL, {"FLAGSEAL_BACKTRACE": "1"},
     functools.partial(print_failure, errno.ENOSPC, SHORT_LISTING)),
    # The child starts with SIGPIPE at its default; the start-up ignores it, so the write fails with EPIPE.
    ("pipe_without_reader_as_stdout", b"flag", NO_READER, {}, functools.partial(print_failure, errno.EPIPE)),
]


def failure(p, stdin, stdout, env, expected_report, wrapper=(), timeout=TIMEOUT):
    """A failure row; memcheck.py runs it under `wrapper`, a command that runs the program after it."""
    result = run([*wrapper, p.flagseal], stdin=stdin, stdout=stdout, env=env, timeout=timeout)
    compare(result, status=101, stdout=b"" if stdout is CAPTURE else None, stderr=expected_report())


suite.table(FAILURES, failure)

if __name__ == "__main__":
    raise SystemExit(suite.main())
