#!/usr/bin/env python3
"""flagseal under hostile conditions: descriptors open in the wrong mode, signals sent while the read
waits, no memory left once standard input has been read, a failure raised with no boundary to reach.

Usage: hostile.py [--list] [--case NAME]... path/to/flagseal path/to/process_helper path/to/starved_flagseal

starved_flagseal is the program with an allocator that refuses everything after the read and notes each
refusal on standard error.
"""
import errno
import os
import re
import signal
import subprocess
import time
from typing import NamedTuple

from harness import (CAPTURE, COMPILER_MAJOR, CXX_LIBRARY, DIRECTORY, HINT, TIMEOUT, File, Failed, Suite,
                     call_number, call_position, compare, finished, os_error_display, panic_line, read_failure, report,
                     run, source_file)

suite = Suite("hostile", "flagseal", "helper", "starved")

WRITE_ONLY_NULL = File("/dev/null", os.O_WRONLY)
READ_ONLY_NULL = File("/dev/null", os.O_RDONLY)
ABORT = -signal.SIGABRT


def wrong_mode_stdin():
    return report('Flag not provided: Os { code: 9, kind: Uncategorized, message: "Bad file descriptor" }',
                  call_position("src/main.cpp", "check_ok(read_stdin("))


def wrong_mode_stdout():
    return report(f"failed printing to stdout: {os_error_display(errno.EBADF)}",
                  call_position(source_file("console.cpp"), 'fail_with_display("failed printing to stdout"'))


def no_boundary():
    return (panic_line("boom", "tests/probes/process_helper.cpp:7:9", thread="<unnamed>") + HINT
            + "fatal runtime error: failed to initiate panic, error 5\n")


def waiting_in_read(pid):
    """Whether the process sleeps in its read of descriptor 0 with its fault handlers installed."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
    except FileNotFoundError:
        raise Failed("the program ended before the signal was sent") from None
    handled = int(fields["SigCgt"], 16)
    if not (fields["State"].startswith("S") and handled >> (signal.SIGSEGV - 1) & handled >> (signal.SIGBUS - 1) & 1):
        return False
    try:
        with open(f"/proc/{pid}/syscall") as call:
            return call.read().startswith(f"{call_number('read')} 0x0 ")  # read(0, ...)
    except PermissionError:
        return True  # once the handlers are in, the read is the only call that sleeps


def run_signalled(argv, sent):
    """Runs argv on a pipe whose writer stays open, sends it `sent` while its read waits."""
    r, w = os.pipe()
    try:
        child = subprocess.Popen(argv, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env={k: v for k, v in os.environ.items() if k != "FLAGSEAL_BACKTRACE"})
        os.close(r)
        r = None

        def send_in_the_read():
            deadline = time.monotonic() + TIMEOUT
            while not waiting_in_read(child.pid):
                if time.monotonic() > deadline:
                    raise Failed("the program never waited in its read")
                time.sleep(0.005)
            os.kill(child.pid, sent)

        return finished(child, send_in_the_read)
    finally:
        for fd in (r, w):
            if fd is not None:
                os.close(fd)


class Hostile(NamedTuple):
    """The program with its arguments on standard input and output, or sent a signal while its read waits;
    its stderr is a function giving it, since positions are read from the source."""
    name: str
    program: str
    err: object
    args: tuple | list = ()
    stdin: object = b""
    stdout: object = CAPTURE
    sent: int | None = None
    status: int = 101
    out: bytes | None = b""


suite.table([
    # The start-up makes closed descriptors /dev/null, so at run time EBADF means the wrong mode.
    Hostile("stdin_open_for_writing_only", "flagseal", wrong_mode_stdin, stdin=WRITE_ONLY_NULL),
    # The key line stays buffered; the exit clean-up's flush fails again, and that is ignored.
    Hostile("stdout_open_for_reading_only", "flagseal", wrong_mode_stdout, stdin=b"flag", stdout=READ_ONLY_NULL,
            out=None),
    # Sent signals carry no fault address: each ends the process by itself, silently.
    Hostile("sent_sigsegv_while_the_read_waits", "flagseal", lambda: b"", sent=signal.SIGSEGV,
            status=-signal.SIGSEGV),
    Hostile("sent_sigbus_while_the_read_waits", "flagseal", lambda: b"", sent=signal.SIGBUS,
            status=-signal.SIGBUS),
    # The report, the transfer to the boundary and the clean-up ask for no memory: no refusal is noted.
    # libc++abi before 19 alone asks, at the first catch, for its thread's exception record (16 bytes);
    # refused, it takes one from its own reserve. libc++abi 19 asks for none.
    Hostile("failed_read_with_no_memory_left", "starved", stdin=DIRECTORY,
            err=lambda: read_failure(errno.EISDIR) + ("refused 16 bytes\n" if CXX_LIBRARY == "libc++"
                                                      and COMPILER_MAJOR < 19 else "")),
    # Everything the run asks for after the read is memory's own stop, with the size of its first request:
    # the generator, made after the read, asks libc for nothing behind the allocator's back.
    Hostile("no_memory_left_after_the_read", "starved", stdin=b"flag{x}", status=ABORT,
            err=lambda: re.compile(r"refused (\d+) bytes\nmemory allocation of \1 bytes failed\n")),
    Hostile("raise_without_a_boundary", "helper", no_boundary, args=["fail-without-boundary"], status=ABORT),
], lambda p, program, args, stdin, stdout, sent, status, out, err: compare(
    run_signalled([getattr(p, program), *args], sent) if sent is not None
    else run([getattr(p, program), *args], stdin=stdin, stdout=stdout),
    status=status, stdout=out, stderr=err()))

if __name__ == "__main__":
    raise SystemExit(suite.main())
