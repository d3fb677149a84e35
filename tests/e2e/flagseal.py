#!/usr/bin/env python3
"""flagseal as a user runs it: exact stdout, stderr and exit status; round trips through an independent
decoder.

Usage: flagseal.py [--list] [--case NAME]... path/to/flagseal
"""
import collections
import errno
import functools
import os
import re
import select
import signal
import sys
import shutil
import tempfile
import termios
import threading
import time
from typing import NamedTuple

from harness import (CAPTURE, CLOSED, CLOSING_NOTE, DEV_FULL, DIRECTORY, EMPTY_NON_BLOCKING, LFLAG, NO_READER,
                     ROOT, SEALED_LINES, TIMEOUT, Failed, File, Pausing, PseudoTerminal, Result, Skipped, Suite,
                     _Descriptor, call_position, check, compare, echo_is_off, finished, left_for_the_next_reader,
                     literal, print_failure, read_failure, report, run, wait_for)
from unseal import PLAIN, REVERSED, XORED, unseal

suite = Suite("flagseal", "flagseal")


class Pieces(_Descriptor):
    """A pipe whose writer writes each piece in turn, sleeping `pause` seconds before each but the first,
    then closes: a run that stopped before the end of input would miss the later pieces."""

    def __init__(self, *pieces, pause=0.0):
        self.pieces, self.pause, self.r, self.writer = pieces, pause, None, None

    def open(self):
        self.r, w = os.pipe()

        def write():
            try:
                for n, piece in enumerate(self.pieces):
                    if n and self.pause:
                        time.sleep(self.pause)
                    os.write(w, piece)
            except BrokenPipeError:
                pass
            finally:
                os.close(w)

        self.writer = threading.Thread(target=write)
        self.writer.start()
        return self.r

    def close(self):
        os.close(self.r)
        self.writer.join()

NUMBER = re.compile(r"0|[1-9][0-9]{0,2}")


def numbers(text):
    items = text.split(", ")
    for item in items:
        check(NUMBER.fullmatch(item) and int(item) <= 255, f"not a byte in decimal: {item!r}")
    return [int(item) for item in items]


def check_lines(result, stderr=b""):
    """The exact form of a successful run; returns the serialized key and flag values."""
    compare(result, status=0, stdout=SEALED_LINES, stderr=stderr)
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
    ("closed_stdin_reads_as_empty", CLOSED, b"", 4),
    # The flag in pieces: each read takes what has arrived, and the run waits for the end of input.
    ("two_writes_back_to_back_are_one_flag", Pieces(b"flag{a", b"b}"), b"flag{ab}", 3),
    ("a_pausing_writer_is_waited_for", Pieces(b"flag{", b"split}", pause=0.3), b"flag{split}", 3),
    ("many_pieces_are_one_flag", Pieces(*(bytes([b]) for b in b"flag{bytes one by one}"), pause=0.01),
     b"flag{bytes one by one}", None),
    ("exactly_64_bytes_in_two_pieces", Pieces(bytes(range(32)), bytes(range(32, 64)), pause=0.2), bytes(range(64)),
     None),
], round_trip)


@suite.case
def two_runs_differ(p):
    key_1, _ = check_lines(run([p.flagseal], stdin=b"flag{same}"))
    key_2, _ = check_lines(run([p.flagseal], stdin=b"flag{same}"))
    check(key_1[44:] != key_2[44:], "the same key twice")


def calls_on_stdin(p, stdin):
    """The result of a run under strace, and its calls on descriptor 0: the reads, and the ioctl that asks
    whether it is a terminal."""
    if shutil.which("strace") is None:
        raise Skipped("no strace")
    with tempfile.NamedTemporaryFile("r") as trace:
        # LeakSanitizer stops a sanitized build under ptrace; ASan alone runs there.
        result = run(["strace", "-qq", "-e", "trace=read,readv,pread64,preadv,preadv2,ioctl", "-e", "signal=none",
                      "-o", trace.name, p.flagseal], stdin=stdin, env={"ASAN_OPTIONS": "detect_leaks=0"})
        if result.status != 0 and b"ptrace" in result.err:
            raise Skipped("tracing not permitted")
        return result, [line.strip() for line in trace if re.match(r"(p?readv?2?|ioctl)\(0,", line)]


# Each read asks for the reader's whole 8 KiB; the one that gives nothing is the end of input.
@suite.case
def reads_on_stdin_until_the_end_of_input(p):
    result, calls = calls_on_stdin(p, Pieces(bytes(40), bytes(24), pause=0.2))
    check_lines(result)
    expected = [r"ioctl\(0, TCGETS, 0x[0-9a-f]+\)\s+= -1 ENOTTY .*", r"read\(0, .*, 8192\)\s+= 40",
                r"read\(0, .*, 8192\)\s+= 24", r"read\(0, \"\", 8192\)\s+= 0"]
    check(len(calls) == len(expected) and all(re.fullmatch(e, c) for e, c in zip(expected, calls)),
          f"calls on descriptor 0: {calls}")


# Endless input is refused after one read: the 65th byte is the one the reader already holds.
@suite.case
def endless_input_is_refused_after_one_read(p):
    result, calls = calls_on_stdin(p, File("/dev/zero"))
    compare(result, status=101, stdout=b"", stderr=too_long())
    reads = [c for c in calls if c.startswith("read")]
    check(len(reads) == 1 and re.fullmatch(r"read\(0, .*, 8192\)\s+= 8192", reads[0]), f"reads: {reads}")


SHORT_LISTING = r"stack backtrace:\n.*" + literal(CLOSING_NOTE)


def too_long(by_an_enter=False):
    message = "Flag too long: more than 64 bytes" + (", the Enter that ended the line counted as the 65th" if by_an_enter else "")
    return report(message, call_position("src/main.cpp", "fail_fatally(flag_read.enter"))



class Failure(NamedTuple):
    """A failure path of a run: its standard input and the report; standard output and the environment
    where they are not the default."""
    name: str
    stdin: object
    expected_report: object
    stdout: object = CAPTURE
    env: dict | None = None


# The failure paths of a run. memcheck.py runs each of them under valgrind too.
FAILURES = [
    Failure("directory_as_stdin", DIRECTORY, functools.partial(read_failure, errno.EISDIR)),
    Failure("empty_non_blocking_pipe_as_stdin", EMPTY_NON_BLOCKING, functools.partial(read_failure, errno.EAGAIN)),
    Failure("full_device_as_stdout", b"flag", functools.partial(print_failure, errno.ENOSPC), stdout=DEV_FULL),
    # The backtrace is the one part of a report that allocates.
    Failure("full_device_as_stdout_with_backtrace", b"flag",
            functools.partial(print_failure, errno.ENOSPC, SHORT_LISTING), stdout=DEV_FULL,
            env={"FLAGSEAL_BACKTRACE": "1"}),
    # The child starts with SIGPIPE at its default; the start-up ignores it, so the write fails with EPIPE.
    Failure("pipe_without_reader_as_stdout", b"flag", functools.partial(print_failure, errno.EPIPE), stdout=NO_READER),
    # More than 64 bytes is refused, never cut, however it arrives.
    Failure("65_bytes_are_refused", bytes(range(65)), too_long),
    Failure("64_bytes_and_one_more_later_are_refused", Pieces(bytes(64), b"x", pause=0.2), too_long),
    Failure("more_than_the_readers_buffer_is_refused", LONG_INPUT, too_long),
    Failure("endless_input_is_refused", File("/dev/zero"), too_long),
]


def failure(p, stdin, stdout, env, expected_report, wrapper=(), timeout=TIMEOUT):
    """A failure row; memcheck.py runs it under `wrapper`, a command that runs the program after it."""
    result = run([*wrapper, p.flagseal], stdin=stdin, stdout=stdout, env=env, timeout=timeout)
    compare(result, status=101, stdout=b"" if stdout is CAPTURE else None, stderr=expected_report())


suite.table(FAILURES, failure)

HELP = (
    "usage: flagseal [--help | --version]\n"
    "Seals the flag read from standard input, up to 64 bytes, into two lines of numbers on standard\n"
    "output: the key line and the flag line. flagunseal, installed beside flagseal, recovers the flag\n"
    "from them.\n"
    "\n"
    "Give the flag without a newline, through a pipe or a file:\n"
    "  printf '%s' 'flag{...}' | flagseal\n"
    "  flagseal < flag.txt\n"
    "At a terminal, type or paste it (it is not shown) and end it with Ctrl-D; an Enter is part of it.\n"
    "\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 when both lines were written, 101 after a failure reported on standard error (a\n"
    "flag longer than 64 bytes, standard input unreadable, standard output unwritable), 2 when the\n"
    "command line is wrong.\n")
USAGE_ERROR = ("flagseal: unknown argument: the flag is read from standard input\n"
               "usage: flagseal [--help | --version]\n")


def project_version():
    return re.search(r"project\(flagseal VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())[1]


class CommandLine(NamedTuple):
    """The arguments; the status, stdout (or a function giving it) and stderr."""
    name: str
    args: list
    status: int = 0
    out: object = ""
    err: str = ""


# The command line: none of these reads standard input, whose writer stays open (a read would wait).
suite.table([
    CommandLine("help", ["--help"], out=HELP),
    CommandLine("help_short", ["-h"], out=HELP),
    CommandLine("version", ["--version"], out=lambda: f"flagseal {project_version()}\n"),
    CommandLine("an_unknown_option", ["--keep-padding"], status=2, err=USAGE_ERROR),
    CommandLine("an_operand", ["flag{x}"], status=2, err=USAGE_ERROR),
    CommandLine("help_with_more", ["--help", "--version"], status=2, err=USAGE_ERROR),
    CommandLine("an_empty_argument", [""], status=2, err=USAGE_ERROR),
    CommandLine("end_of_options", ["--"], status=2, err=USAGE_ERROR),
], lambda p, args, status, out, err: compare(run([p.flagseal, *args], stdin=Pausing(b"flag{unread}", b"")),
                                             status=status, stdout=out() if callable(out) else out, stderr=err))


@suite.case
def help_to_a_full_device_is_a_failure(p):
    compare(run([p.flagseal, "--help"], stdout=DEV_FULL), status=101, stderr=print_failure(errno.ENOSPC))


# The message goes nowhere, but the status still says what was wrong: a vanished reader is no SIGPIPE.
@suite.case
def usage_error_to_a_pipe_without_reader(p):
    compare(run([p.flagseal, "--keep-padding"], stderr=NO_READER), status=2)

# --- At a terminal ------------------------------------------------------------------------------------

PROMPT = "flagseal: type or paste the flag, then press Ctrl-D; it is not shown\n"
RESUMED = "flagseal: resumed; the unfinished line was dropped: go on, then press Ctrl-D\n"


def check_sealed(result, sealed, err):
    check_lines(result, err)
    recovered = unseal(result.out.decode())
    check(recovered == sealed.ljust(64, b"\0"), f"recovered {recovered!r}")


def sealing(count, last_newline=False):
    """The line flagseal writes at a terminal once the input has ended and the flag is not refused."""
    if count == 0:
        return "flagseal: sealing 0 bytes: an empty flag\n"
    what = "a newline" if last_newline else "not a newline"
    return f"flagseal: sealing {count} byte, {what}\n" if count == 1 else f"flagseal: sealing {count} bytes, the last {what}\n"


RAW = "raw"  # a terminal left without line mode, signal keys or Enter as a newline, as a shell's line editor has it


def at_a_terminal(p, typed, status, sealed, err, left=b"", settings=None):
    """Runs flagseal on a pseudo-terminal that is its controlling terminal; types each piece of `typed` once
    the echo is off. Checks the status, the sealed flag (None: nothing on standard output), standard error,
    that nothing was echoed, that the terminal ends as it was, and what typed is left for the next reader.
    settings=RAW: the terminal starts in a raw mode."""
    with PseudoTerminal() as tty:
        if settings == RAW:
            raw = termios.tcgetattr(tty.terminal)
            raw[0] &= ~termios.ICRNL
            raw[LFLAG] &= ~(termios.ICANON | termios.ISIG)
            termios.tcsetattr(tty.terminal, termios.TCSANOW, raw)
            tty.before = termios.tcgetattr(tty.terminal)
        child = tty.start([p.flagseal])

        def type_pieces():
            for piece in typed:
                tty.wait_for_prompt(child, PROMPT)
                os.write(tty.master, piece)

        result = finished(child, type_pieces)
        compare(result, status=status, stderr=err)
        if sealed is not None:
            check_sealed(result, sealed, err)
        else:
            compare(result, stdout=b"")
        echoed = os.read(tty.master, 4096) if select.select([tty.master], [], [], 0.1)[0] else b""
        check(echoed == b"", f"the terminal showed {echoed!r}")
        tty.check_as_it_was()
        found = left_for_the_next_reader(tty)
        check(found == left, f"{found!r} was left for the next reader of the terminal, not {left!r}")


class Typed(NamedTuple):
    """What is typed, one piece at a time, each once the echo is off; the status, the flag sealed (None:
    nothing on standard output), standard error (or a function giving it), what is left for the next
    reader, and the terminal's settings at the start."""
    name: str
    typed: list
    err: object
    status: int = 0
    sealed: bytes | None = None
    left: bytes = b""
    settings: str | None = None


suite.table([
    # Enter is part of the flag; Ctrl-D (0x04) at the start of a line ends the input.
    Typed("terminal_prompts_and_keeps_the_newline", [b"flag{typed}\n\x04"], PROMPT + sealing(12, True),
          sealed=b"flag{typed}\n"),
    # Ctrl-D after text ends that read; a second one at once ends the input.
    Typed("terminal_flag_without_a_newline", [b"flag{x}\x04", b"\x04"], PROMPT + sealing(7), sealed=b"flag{x}"),
    Typed("terminal_lines_of_a_paste_are_one_flag", [b"flag{first\nsecond}\n", b"\x04"], PROMPT + sealing(19, True),
          sealed=b"flag{first\nsecond}\n"),
    Typed("terminal_empty_input", [b"\x04"], PROMPT + sealing(0), sealed=b""),
    Typed("terminal_one_byte", [b"\n\x04"], PROMPT + sealing(1, True), sealed=b"\n"),
    # 64 bytes ended by Ctrl-D twice: what was typed after stays for the shell.
    Typed("terminal_64_bytes_leave_the_type_ahead", [b"y" * 64 + b"\x04\x04ls\n"], PROMPT + sealing(64),
          sealed=b"y" * 64, left=b"ls\n"),
    # A terminal found without line mode is read in line mode, Enter as a newline, and left as it was.
    Typed("terminal_found_raw", [b"flag{raw}\r\x04"], PROMPT + sealing(10, True), sealed=b"flag{raw}\n", settings=RAW),
    # Ctrl-C and Ctrl-\\ end the process by their signal, with the terminal as it was.
    Typed("terminal_ctrl_c", [b"flag{half", b"\x03"], PROMPT, status=-signal.SIGINT),
    Typed("terminal_ctrl_backslash", [b"flag{half", b"\x1c"], PROMPT, status=-signal.SIGQUIT),
    # Refused: what was typed after the flag's line is dropped, not handed to the shell.
    Typed("terminal_too_long_flag", [b"x" * 65 + b"\nrm -rf ~\n"], lambda: PROMPT + too_long(), status=101),
    # 64 bytes and the Enter: the report says the Enter counted.
    Typed("terminal_too_long_by_the_enter", [b"x" * 64 + b"\nrm -rf ~\n"], lambda: PROMPT + too_long(by_an_enter=True),
          status=101),
], lambda p, typed, status, sealed, err, left=b"", settings=None: at_a_terminal(
    p, typed, status, sealed, err() if callable(err) else err, left, settings))


def sent_at_a_terminal(p, sent):
    """A signal sent by another process while flagseal reads at a terminal with the echo off."""
    with PseudoTerminal() as tty:
        child = tty.start([p.flagseal], controlling=False)
        result = finished(child, lambda: (tty.wait_for_prompt(child, PROMPT), child.send_signal(sent)))
        compare(result, status=-sent, stdout=b"", stderr=PROMPT)
        tty.check_as_it_was()


suite.table([
    ("terminal_sigterm", signal.SIGTERM),
    ("terminal_sighup", signal.SIGHUP),
], sent_at_a_terminal)


# A session leader in the manner of a shell: flagseal in a process group of its own, in the foreground of
# the pseudo-terminal, so that Ctrl-Z stops it (the kernel does not stop an orphaned group). Its status is
# flagseal's; a signal's is 128 + the signal.
JOB_CONTROL = """
import os, signal, sys
pid = os.fork()
if pid == 0:
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status) % 256)
"""


def process_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


@suite.case
def terminal_ctrl_z_gives_the_terminal_back_until_resumed(p):
    with PseudoTerminal() as tty:
        leader = tty.start([sys.executable, "-c", JOB_CONTROL, p.flagseal])

        def stop_and_resume():
            tty.wait_for_prompt(leader, PROMPT)
            with open(f"/proc/{leader.pid}/task/{leader.pid}/children") as children:
                pid = int(children.read().split()[0])
            os.write(tty.master, b"flag{stop}\n")
            time.sleep(0.1)  # read before the stop, which drops what is not
            os.write(tty.master, b"\x1a")  # Ctrl-Z
            wait_for(lambda: process_state(pid) == "T", "stopped")
            tty.check_as_it_was("while stopped")
            os.kill(pid, signal.SIGCONT)
            tty.wait_for_prompt(leader, PROMPT + RESUMED)
            os.write(tty.master, b"\x04")

        check_sealed(finished(leader, stop_and_resume), b"flag{stop}\n", PROMPT + RESUMED + sealing(11, True))
        tty.check_as_it_was()


if __name__ == "__main__":
    raise SystemExit(suite.main())
