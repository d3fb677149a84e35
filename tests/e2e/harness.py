"""The end-to-end harness: runs a built program on chosen descriptors and environment, compares what it
wrote and how it ended byte for byte, and makes each case a CTest test of its own.

A script makes one Suite, named after its file, registers cases and hands over to it:

    suite = Suite("flagseal", "flagseal")          # then the programs the script is given, in order;
                                                   # values=(NAME, ...): arguments after them, not paths
    @suite.case                                    # a case: a function of what the script is given
    def empty_input(p):
        compare(run([p.flagseal], stdin=b""), status=0, stderr="")
    suite.table(ROWS, check_row)                   # one case per row: check_row(p, *row[1:]), named row[0];
                                                   # a NamedTuple row: check_row(p, **fields but its name)
    suite.main()

`SCRIPT --list` prints the case names, which CMake registers as e2e.SUITE.CASE; `SCRIPT [--case NAME]...
PROGRAM... VALUE...` runs the cases named, or all. A case fails by raising Failed (check and compare do),
and is skipped by raising Skipped.

run(argv, stdin=, stdout=, stderr=, env=, timeout=) -> Result(status, out, err). A descriptor is bytes (a
pipe holding them, its writer closed), RegularFile(data) (an unnamed file holding them, for more than a
pipe holds), File(path), DIRECTORY, DEV_FULL, NO_READER (a pipe with no reader), NO_PEER (a stream socket
whose peer has closed), CLOSED, EMPTY_NON_BLOCKING, Pausing(first, later) (a writer that stays open),
CAPTURE or MERGED (stderr into stdout). env adds to the caller's environment without FLAGSEAL_BACKTRACE; None removes a name.
compare(result, status=, stdout=, stderr=): exact bytes or str, or a re.Pattern the text must match whole.
finished(child, act) -> Result: act(), then the child's end; a child still running is killed. At a terminal:
`with PseudoTerminal() as tty`, tty.start(argv), tty.wait_for_prompt(child, written) before typing on
tty.master, tty.check_as_it_was(); echo_is_off, wait_for(condition, what), left_for_the_next_reader(tty).
Report text: HINT, CLOSING_NOTE, panic_line, report, report_pattern, os_error_debug, os_error_display,
literal, any_position_in, call_position (a call's position as g++ reports it, read from the source),
source_file, stripped_copy, and flagseal's own read_failure, print_failure, KEY_OPENING, FLAG_OPENING and
SEALED_LINES. What the build says of the programs: COMPILER, COMPILER_MAJOR, CXX_LIBRARY, POINTER_SIZE,
TARGET_PROCESSOR, call_number(name) (a system call of the target, by the build's own table).
"""
import argparse
import copy
import difflib
import errno
import fcntl
import functools
import os
import platform
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TIMEOUT = 20
SKIPPED = 77  # the status CTest is told means skipped


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


# --- Descriptors ------------------------------------------------------------------------------------------
# Each opens what the child gets (a descriptor or a subprocess constant) and, after the run, closes what the
# parent holds. run() works on a copy, so that one object serves any number of runs.


class _Descriptor:
    closed = False  # the child's descriptor is closed before the program starts

    def open(self):
        raise NotImplementedError

    def close(self):
        pass


class _Pipe(_Descriptor):
    def __init__(self, data=b"", keep_writer=False, later=None, non_blocking=False, reader=True):
        self.data, self.keep_writer, self.later, self.non_blocking, self.reader = (
            data, keep_writer, later, non_blocking, reader)
        self.r = self.w = None

    def open(self):
        # One write into an empty pipe, up to its capacity, neither blocks nor comes out short.
        check(len(self.data) <= 65536, "more input than a pipe holds")
        self.r, self.w = os.pipe()
        if self.data:
            os.write(self.w, self.data)
        if self.non_blocking:
            os.set_blocking(self.r, False)
        if not self.keep_writer:
            self.w = self._close(self.w)
        if not self.reader:
            self.r = self._close(self.r)
            return self.w
        return self.r

    def close(self):
        self.r = self._close(self.r)  # the child has gone, and with it every reader
        if self.later is not None:
            try:
                os.write(self.w, self.later)
            except BrokenPipeError:
                pass
        self.w = self._close(self.w)

    @staticmethod
    def _close(fd):
        if fd is not None:
            os.close(fd)


class File(_Descriptor):
    def __init__(self, path, flags=os.O_RDONLY):
        self.path, self.flags, self.fd = path, flags, None

    def open(self):
        self.fd = os.open(self.path, self.flags | os.O_CLOEXEC)
        return self.fd

    def close(self):
        os.close(self.fd)


class RegularFile(_Descriptor):
    """An unnamed regular file holding data, read from its start."""

    def __init__(self, data):
        self.data, self.file = data, None

    def open(self):
        self.file = tempfile.TemporaryFile()
        self.file.write(self.data)
        self.file.seek(0)
        return self.file.fileno()

    def close(self):
        self.file.close()


class _SocketWithoutPeer(_Descriptor):
    """One end of a stream socket pair whose other end is closed."""

    def open(self):
        self.ours, theirs = socket.socketpair()
        theirs.close()
        return self.ours.fileno()

    def close(self):
        self.ours.close()


class _Closed(_Descriptor):
    closed = True

    def open(self):
        return subprocess.DEVNULL  # a placeholder, closed in the child before the program starts


class _Constant(_Descriptor):
    def __init__(self, value):
        self.value = value

    def open(self):
        return self.value


def Pausing(first, later):
    """A pipe holding `first` whose writer stays open through the run; `later` is written after it."""
    return _Pipe(first, keep_writer=True, later=later)


DIRECTORY = File("/", os.O_RDONLY | os.O_DIRECTORY)
DEV_FULL = File("/dev/full", os.O_WRONLY)
NO_READER = _Pipe(keep_writer=True, reader=False)
NO_PEER = _SocketWithoutPeer()
EMPTY_NON_BLOCKING = _Pipe(keep_writer=True, non_blocking=True)
CLOSED = _Closed()
CAPTURE = _Constant(subprocess.PIPE)
MERGED = _Constant(subprocess.STDOUT)


def _descriptor(value):
    if isinstance(value, (bytes, bytearray)):
        return _Pipe(bytes(value))
    if isinstance(value, _Descriptor):
        return copy.copy(value)
    raise TypeError(f"not a descriptor: {value!r}")


# --- Running ----------------------------------------------------------------------------------------------


class Result(types.SimpleNamespace):
    """status: the exit status, or minus the signal that ended the child; out, err: bytes (None if not
    captured)."""


def describe_status(status):
    return f"signal {signal.Signals(-status).name}" if status < 0 else f"exit {status}"


def _environment(changes):
    env = {k: v for k, v in os.environ.items() if k != "FLAGSEAL_BACKTRACE"}
    for name, value in (changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run(argv, stdin=b"", stdout=CAPTURE, stderr=CAPTURE, env=None, timeout=TIMEOUT):
    streams = [_descriptor(s) for s in (stdin, stdout, stderr)]
    to_close = [fd for fd, s in enumerate(streams) if s.closed]

    def close_in_child():
        for fd in to_close:
            os.close(fd)

    opened = []
    try:
        for s in streams:
            opened.append(s.open())
        child = subprocess.Popen([str(a) for a in argv], stdin=opened[0], stdout=opened[1], stderr=opened[2],
                                 env=_environment(env), preexec_fn=close_in_child if to_close else None)
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            raise Failed(f"{argv[0]} was still running after {timeout} s") from None
    finally:
        for s in streams[:len(opened)]:
            s.close()
    return Result(status=child.returncode, out=out, err=err)


def finished(child, act):
    """Does act(), then waits for the child to end: its Result. A child still running is killed."""
    try:
        act()
        out, err = child.communicate(timeout=TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return Result(status=child.returncode, out=out, err=err)


# --- Comparing --------------------------------------------------------------------------------------------


def _as_bytes(value):
    return value.encode() if isinstance(value, str) else value


def _lines(data):
    """The lines of data as printable text, each control character escaped (a line feed as \\n)."""
    text = data.decode(errors="backslashreplace")
    return ["".join(c if c.isprintable() else repr(c)[1:-1] for c in line) for line in text.splitlines(True)]


def _difference(name, want, got):
    if got is None:
        return f"{name} was not captured"
    if isinstance(want, re.Pattern):
        text = got.decode(errors="backslashreplace")
        if want.fullmatch(text):
            return None
        return f"{name} does not match /{want.pattern}/:\n    {text!r}"
    want = _as_bytes(want)
    if got == want:
        return None
    at = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
    diff = difflib.unified_diff(_lines(want), _lines(got), "expected", "actual", lineterm="", n=2)
    return f"{name} differs from byte {at} ({len(got)} bytes, {len(want)} expected):\n    " + "\n    ".join(diff)


def compare(result, status=None, stdout=None, stderr=None):
    """Fails with every difference at once; an expectation left out is not checked."""
    problems = []
    if status is not None and result.status != status:
        problems.append(f"ended with {describe_status(result.status)}, expected {describe_status(status)}")
    for name, want, got in (("stdout", stdout, result.out), ("stderr", stderr, result.err)):
        if want is not None:
            problem = _difference(name, want, got)
            if problem:
                problems.append(problem)
    if problems:
        if stderr is None and result.err:
            problems.append(f"stderr was {result.err!r}")
        raise Failed("\n".join(problems))


# --- At a terminal ----------------------------------------------------------------------------------------

LFLAG = 3  # the local modes in what termios.tcgetattr returns


def echo_is_off(fd):
    return termios.tcgetattr(fd)[LFLAG] & termios.ECHO == 0


def wait_for(condition, what):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        check(time.monotonic() < deadline, f"never {what}")
        time.sleep(0.01)


class PseudoTerminal:
    """A new pseudo-terminal, for a `with` block: `master` is the keyboard and the screen, `terminal` the
    program's side, `before` its settings at the start. Skips where none can be had."""

    def __enter__(self):
        try:
            self.master, self.terminal = os.openpty()
        except OSError as error:
            raise Skipped(f"no pseudo-terminal here: {error}") from None
        self.before = termios.tcgetattr(self.terminal)
        check(self.before[LFLAG] & termios.ECHO, "a new pseudo-terminal without echo")
        return self

    def __exit__(self, *_):
        os.close(self.master)
        os.close(self.terminal)

    def start(self, argv, controlling=True):
        """argv with the terminal as standard input, standard output and error on pipes; `controlling`: in
        a session of its own whose controlling terminal this is, so that Ctrl-C and the like reach it."""

        def own_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)  # after setsid: the pseudo-terminal becomes the controlling one

        return subprocess.Popen(argv, stdin=self.terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=controlling, preexec_fn=own_terminal if controlling else None)

    def wait_for_echo_off(self, child):
        wait_for(lambda: echo_is_off(self.terminal) or child.poll() is not None, "turned the echo off")

    def wait_for_prompt(self, child, written):
        """Waits as the user does before typing: for the prompt, then for the echo off. `written` is what
        the run has written on standard error by then (the prompt, and a line for each resume); it is
        counted in the pipe, not read, so that the run's whole standard error is read at its end."""
        size = len(written.encode() if isinstance(written, str) else written)

        def pending():
            return struct.unpack("i", fcntl.ioctl(child.stderr, termios.FIONREAD, b"\0" * 4))[0]

        wait_for(lambda: pending() >= size or child.poll() is not None, f"written {written!r}")
        self.wait_for_echo_off(child)

    def check_as_it_was(self, when="at the end"):
        check(termios.tcgetattr(self.terminal) == self.before, f"the terminal's settings {when} are not as they were")


def left_for_the_next_reader(tty):
    os.set_blocking(tty.terminal, False)
    try:
        return os.read(tty.terminal, 4096)
    except BlockingIOError:
        return b""
    finally:
        os.set_blocking(tty.terminal, True)


# --- Report text ------------------------------------------------------------------------------------------

HINT = "note: run with `FLAGSEAL_BACKTRACE=1` environment variable to display a backtrace\n"
CLOSING_NOTE = "note: Some details are omitted, run with `FLAGSEAL_BACKTRACE=full` for a verbose backtrace.\n"

# The kind that each error number used by the cases is described with.
_KINDS = {errno.ENOENT: "NotFound", errno.EAGAIN: "WouldBlock", errno.EISDIR: "IsADirectory",
          errno.ENOSPC: "StorageFull", errno.EPIPE: "BrokenPipe"}


def os_error_debug(code):
    return f'Os {{ code: {code}, kind: {_KINDS[code]}, message: "{os.strerror(code)}" }}'


def os_error_display(code):
    return f"{os.strerror(code)} (os error {code})"


def panic_line(message, position, thread="main"):
    return f"thread '{thread}' panicked at '{message}', {position}\n"


def report(message, position):
    """The report of a first failure with no backtrace selector set."""
    return panic_line(message, position) + HINT


def literal(text):
    """re.escape, leaving spaces and line feeds readable in a failure's message."""
    return re.escape(text).replace("\\ ", " ").replace("\\\n", "\\n")


def any_position_in(path):
    """A regular expression for any position in the file."""
    return literal(path) + r":\d+:\d+"


def report_pattern(message, position_pattern, rest=literal(HINT)):
    return re.compile(literal(f"thread 'main' panicked at '{message}', ") + position_pattern + r"\n" + rest,
                      re.S)


# What the build says of the programs under test (tests/CMakeLists.txt), for what only it decides: the
# compiler, by CMake's name for it, and its major version (clang's is that of the libc++ it builds on);
# the C++ library ("libstdc++" or "libc++"); the size of a pointer; the target's table of system call
# numbers, generated from its <sys/syscall.h> (cmake/system_call_names.cmake); the target's processor, as
# CMake names it (x86_64, i686, aarch64).
COMPILER = os.environ.get("FLAGSEAL_CXX_COMPILER_ID", "GNU")
COMPILER_MAJOR = int(os.environ.get("FLAGSEAL_CXX_COMPILER_VERSION", "0").split(".")[0] or 0)
CXX_LIBRARY = os.environ.get("FLAGSEAL_CXX_LIBRARY", "libstdc++")
POINTER_SIZE = int(os.environ.get("FLAGSEAL_POINTER_SIZE", "8"))
TARGET_PROCESSOR = os.environ.get("FLAGSEAL_TARGET_PROCESSOR", platform.machine())


@functools.cache
def _system_calls():
    path = os.environ.get("FLAGSEAL_SYSTEM_CALLS")
    check(path, "FLAGSEAL_SYSTEM_CALLS does not name the build's table of system calls")
    with open(path) as table:
        return path, re.findall(r'^\{(\d+), "(\w+)"\},$', table.read(), re.M)


def call_number(name):
    """The number of the target's system call `name`, from the build's table: one {number, "name"} a line."""
    path, calls = _system_calls()
    found = [int(number) for number, called in calls if called == name]
    check(len(found) == 1, f"{len(found)} system calls {name!r} in {path}, expected one")
    return found[0]


def call_position(path, call):
    """Where std::source_location::current(), as a default argument, puts the call that `call` begins in
    the file at path (from the project root): "path:line:column", the line and the column (from 1, in
    bytes) of the call's opening parenthesis with g++, of the callee's name with clang. `call` is the
    unqualified callee, "(" and the start of the first argument, as in "check_ok(read_stdin("; the source
    may put spaces or line breaks around the "(". The text must occur once."""
    callee, _, argument = call.partition("(")
    pattern = re.compile(rb"(?<![\w:])" + re.escape(callee.encode()) + rb"\s*(\()\s*" + re.escape(argument.encode()))
    text = (ROOT / path).read_bytes()
    found = list(pattern.finditer(text))
    if len(found) != 1:
        raise Failed(f"{len(found)} calls {call!r} in {path}, expected one")
    at = found[0].start() if COMPILER == "Clang" else found[0].start(1)
    line = text.count(b"\n", 0, at) + 1
    column = at - (text.rfind(b"\n", 0, at) + 1) + 1
    return f"{path}:{line}:{column}"


def source_file(name):
    """The path from the project root of the one file under src/ with that name, whichever folder holds it."""
    found = sorted(ROOT.glob(f"src/**/{name}"))
    check(len(found) == 1, f"{len(found)} files {name} under src/, expected one")
    return found[0].relative_to(ROOT).as_posix()


def stripped_copy(program, folder):
    """A copy of the program without its symbols, in folder, named as the program is."""
    strip = shutil.which("strip")
    if strip is None:
        raise Skipped("no strip")
    copy = os.path.join(folder, os.path.basename(program))
    subprocess.run([strip, "-o", copy, program], check=True)
    return copy


# flagseal's own lines, each its opening, the list in brackets and "!". The openings are held here once for
# every script, apart from the product's own (src/storage/pair_format.hpp), so that a change to those shows.
KEY_OPENING = "Here's your key: "
FLAG_OPENING = "And here's your flag: "
SEALED_LINES = re.compile(re.escape(KEY_OPENING) + r"\[(.*)\]!\n" + re.escape(FLAG_OPENING) + r"\[(.*)\]!\n")


def read_failure(code):
    """The report when the read of standard input fails with the error number."""
    return report(f"Flag not provided: {os_error_debug(code)}", call_position("src/main.cpp", "check_ok(read_stdin("))


def print_failure(code, rest=literal(HINT)):
    """The report when a print fails with the error number; the writer names its own position."""
    return report_pattern(f"failed printing to stdout: {os_error_display(code)}",
                          any_position_in(source_file("console.cpp")), rest)


# --- Registry ---------------------------------------------------------------------------------------------

_NAME = re.compile(r"[a-z0-9_]+")


class Suite:
    def __init__(self, name, *programs, values=()):
        self.name, self.programs, self.values, self.cases = name, programs, tuple(values), {}

    def case(self, fn, name=None):
        name = name or fn.__name__
        if not _NAME.fullmatch(name) or name in self.cases:
            raise ValueError(f"case name {name!r} is not a new lower-case identifier")
        self.cases[name] = fn
        return fn

    def table(self, rows, fn):
        """A case per row: a tuple (name, *values) gives fn(p, *values); a row of named fields (a NamedTuple
        whose first field is `name`) gives fn(p, FIELD=value, ...) for the other fields, defaults included."""
        for row in rows:
            if hasattr(row, "_asdict"):
                fields = row._asdict()
                self.case(lambda p, fields=fields: fn(p, **fields), fields.pop("name"))
            else:
                name, *values = row
                self.case(lambda p, values=values: fn(p, *values), name)

    def main(self):
        parser = argparse.ArgumentParser(prog=f"{self.name}.py", description=sys.modules["__main__"].__doc__)
        parser.add_argument("--list", action="store_true", help="print the case names and stop")
        parser.add_argument("--case", action="append", choices=self.cases, metavar="NAME", help="run only NAME")
        names = self.programs + self.values
        parser.add_argument("arguments", nargs="*", metavar=" ".join(names).upper())
        args = parser.parse_args()
        if args.list:
            print("\n".join(self.cases))
            return 0
        if len(args.arguments) != len(names):
            parser.error(f"expected {len(names)} arguments: {' '.join(names)}")
        paths = [os.path.abspath(a) for a in args.arguments[:len(self.programs)]]
        p = types.SimpleNamespace(**dict(zip(names, paths + args.arguments[len(self.programs):])))
        outcomes = [self._run_one(name, p) for name in (args.case or self.cases)]
        if "failed" in outcomes:
            return 1
        return SKIPPED if outcomes and set(outcomes) == {"skipped"} else 0

    def _run_one(self, name, p):
        title = f"{self.name}.{name}"
        try:
            self.cases[name](p)
        except Failed as failure:
            print(f"FAIL - {title}:\n{failure}")
            return "failed"
        except Skipped as reason:
            print(f"skip - {title}: {reason}")
            return "skipped"
        print(f"ok - {title}")
        return "passed"
