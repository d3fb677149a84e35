#!/usr/bin/env python3
"""Both programs at a terminal, in the states a shell puts them in: started in the background and brought
to the foreground, stopped and resumed, with signals inherited as ignored, ended by any signal, with a
change of the terminal's settings failing, and under a file-size limit. Each run checks what the user
sees: standard error, the status, what the terminal shows, and the terminal's settings afterwards.

Usage: terminal.py [--list] [--case NAME]... path/to/flagseal path/to/flagunseal path/to/strace
"""
import ctypes
import errno
import fcntl
import functools
import os
import platform
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from pathlib import Path
from typing import NamedTuple

from flagseal import JOB_CONTROL, PROMPT, RESUMED, check_sealed, process_state, sealing, too_long
from harness import (LFLAG, TARGET_PROCESSOR, TIMEOUT, PseudoTerminal, Result, Skipped, Suite, call_position, check,
                     compare, echo_is_off, finished, left_for_the_next_reader, os_error_display, print_failure, report,
                     run, wait_for)
from unseal import unseal
import flagunseal as unseal_pairs

suite = Suite("terminal", "flagseal", "flagunseal", "strace")

UNSEAL_PROMPT = "flagunseal: paste the two lines that flagseal printed; they are not shown\n"
UNSEAL_RESUMED = "flagunseal: resumed; the unfinished line was dropped: go on\n"
FLAG = b"flag{at a terminal}"


def prompt_of(program):
    """What the program writes first at a terminal, once the echo is off."""
    return PROMPT if program == "flagseal" else UNSEAL_PROMPT


def sealed_pair(p):
    sealed = run([p.flagseal], stdin=FLAG)
    compare(sealed, status=0)
    return sealed.out.split(b"\n")[:2]


def start(tty, argv, controlling=True, ignored=(), on_terminal=False, env=None):
    """argv with the terminal as standard input, output and error on pipes (on_terminal: on the terminal
    too), the signals `ignored` ignored; `controlling`: in a session of its own whose controlling terminal
    this is."""

    def set_up():
        for number in ignored:
            signal.signal(number, signal.SIG_IGN)
        if controlling:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    out = tty.terminal if on_terminal else subprocess.PIPE
    return subprocess.Popen(argv, stdin=tty.terminal, stdout=out, stderr=out, start_new_session=controlling,
                            preexec_fn=set_up, env=env)


def shown(tty):
    """What the terminal shows that has not been read yet."""
    out = b""
    while select.select([tty.master], [], [], 0.1)[0]:
        try:
            out += os.read(tty.master, 4096)
        except OSError:
            break
    return out


# --- An interactive shell with job control ------------------------------------------------------------

READY = b"READY$ "


# How each shell is started interactive, reading no file of its own. bash puts its own settings back on
# the terminal when a job stops and after a job brought back by `fg`; dash leaves the terminal as the job
# left it, so that what a run leaves behind is what the next command meets.
SHELLS = {"bash": ["bash", "--norc", "--noprofile", "-i"], "dash": ["dash", "-i"]}


class Shell:
    """An interactive shell (bash unless named) on the pseudo-terminal, its prompt READY; `screen` is all it
    showed. `bash` is its process, whichever it is."""

    def __init__(self, tty, name="bash"):
        if shutil.which(name) is None:
            raise Skipped(f"no {name} here")
        self.tty, self.screen = tty, b""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PS1": READY.decode(), "INPUTRC": "/dev/null",
               "TERM": "dumb", "HOME": "/nonexistent"}
        self.bash = start(tty, SHELLS[name], on_terminal=True, env=env)
        self.wait_for(READY)

    def wait_for(self, text, since=None):
        start_at = len(self.screen) if since is None else since
        deadline = time.monotonic() + TIMEOUT
        while text not in self.screen[start_at:]:
            check(time.monotonic() < deadline, f"the shell never showed {text!r}; it showed {self.screen!r}")
            if select.select([self.tty.master], [], [], 0.05)[0]:
                self.screen += os.read(self.tty.master, 4096)

    def type(self, text, then=None):
        mark = len(self.screen)
        os.write(self.tty.master, text)
        if then is not None:
            self.wait_for(then, mark)

    def close(self):
        os.write(self.tty.master, b"exit\n")
        try:
            self.bash.wait(timeout=TIMEOUT)
        finally:
            if self.bash.poll() is None:
                self.bash.kill()
                self.bash.wait()


def check_written(program, out):
    """What the run wrote to the file `out`: the flag sealed, or recovered."""
    written = out.read_bytes()
    if program == "flagseal":
        check(unseal(written.decode()) == (FLAG + b"\n").ljust(64, b"\0"), f"sealed {written!r}")
    else:
        check(written == FLAG, f"recovered {written!r}")


def in_the_background_then_fg(p, program):
    """`program > FILE &`: stopped by SIGTTIN until `fg`; then what is typed is read with the echo off, and
    the terminal's settings are as they were. What is pasted after the pair never reaches the shell."""
    with PseudoTerminal() as tty, tempfile.TemporaryDirectory() as folder:
        shell = Shell(tty)
        try:
            out = Path(folder) / "out"
            shell.type(f"stty -g > {folder}/before\n".encode(), READY)
            shell.type(f"{getattr(p, program)} > {out} &\n".encode(), READY)
            pid = int(re.search(rb"\[1\] (\d+)", shell.screen)[1])
            wait_for(lambda: process_state(pid) == "T", "stopped in the background")
            mark = len(shell.screen)
            shell.type(b"jobs -l\n", READY)
            check(b"Stopped (tty input)" in shell.screen[mark:], f"not stopped by SIGTTIN: {shell.screen[mark:]!r}")
            mark = len(shell.screen)
            # The terminal writes each line feed of the prompt as a carriage return and a line feed.
            shell.type(b"fg\n", (PROMPT if program == "flagseal" else UNSEAL_PROMPT).encode().replace(b"\n", b"\r\n"))
            if program == "flagseal":
                shell.type(FLAG + b"\n\x04", READY)
            else:
                key, flag = sealed_pair(p)
                shell.type(key + b"\n" + flag + b"\necho pasted-after\n", READY)
            shell.type(f"stty -g > {folder}/after; echo status $?\n".encode(), b"status 0")
            seen = shell.screen[mark:]
            check(FLAG not in seen, f"the terminal showed what was typed: {seen!r}")
            # The shell would have shown it as it read it, and then run it.
            check(b"pasted-after" not in seen, f"what was pasted after the pair reached the shell: {seen!r}")
            check((Path(folder) / "before").read_text() == (Path(folder) / "after").read_text(),
                  "the terminal's settings after the run are not as they were")
            check_written(program, out)
        finally:
            shell.close()


suite.table([
    ("flagseal_started_in_the_background", "flagseal"),
    ("flagunseal_started_in_the_background", "flagunseal"),
], in_the_background_then_fg)


def the_job(shell):
    """The pid of the shell's one child, the job it runs in the foreground."""
    with open(f"/proc/{shell.bash.pid}/task/{shell.bash.pid}/children") as children:
        return int(children.read().split()[0])


def pasted_at_a_shell(p, program, size):
    """At a shell, the program reading, a paste longer than the terminal holds: flagunseal's pair and then
    `size` bytes of other lines, or a flag of `size` bytes for flagseal, which refuses it. The terminal
    sends the rest as the program takes it in, as a terminal does; none of it is shown, and its last line, a
    command, never runs."""
    with PseudoTerminal() as tty, tempfile.TemporaryDirectory() as folder:
        shell = Shell(tty)
        try:
            out = Path(folder) / "out"
            prompt = PROMPT if program == "flagseal" else UNSEAL_PROMPT
            shell.type(f"{getattr(p, program)} > {out}\n".encode(), prompt.encode().replace(b"\n", b"\r\n"))
            check(echo_is_off(tty.terminal), "the prompt came with the echo on")
            mark = len(shell.screen)
            lines = b"".join(b"line %06d of what was pasted after\n" % n for n in range(size // 36))
            paste = lines + b"echo pasted-$((6 * 7))\n"
            if program == "flagunseal":
                key, flag = sealed_pair(p)
                paste = key + b"\n" + flag + b"\n" + paste
            # The terminal's side blocks while the kernel holds all it can: written as the program reads.
            writer = threading.Thread(target=os.write, args=(tty.master, paste), daemon=True)
            writer.start()
            shell.wait_for(READY, mark)
            writer.join(TIMEOUT)
            check(not writer.is_alive(), "the paste was never all taken in")
            # What reached the shell before this line would run before it.
            shell.type(b"echo status $? then $((1 + 1))\n", b"then 2")
            seen = shell.screen[mark:]
            check(b"of what was pasted" not in seen, f"the terminal showed what was pasted: {seen[:200]!r}")
            check(b"pasted-42" not in seen, "the paste's last line ran as a command")
            status, written = (b"101", b"") if program == "flagseal" else (b"0", FLAG)
            check(b"status " + status + b" then" in seen, f"not status {status}: {seen[-200:]!r}")
            check(out.read_bytes() == written, f"wrote {out.read_bytes()[:100]!r}")
        finally:
            shell.close()


suite.table([
    ("flagunseal_paste_of_20_kb_after_the_pair", "flagunseal", 20_000),
    ("flagunseal_paste_of_300_kb_after_the_pair", "flagunseal", 300_000),
    ("flagseal_refusing_a_paste_of_20_kb", "flagseal", 20_000),
], pasted_at_a_shell)


def sigstop_then_fg(p, program, ignoring=b""):
    """`kill -STOP` of the job, which no handler sees: the shell puts its own settings back and, at `fg`,
    leaves them. Resumed, the program turns the echo off again and says so; what is typed is not shown.
    `ignoring`: the signals the shell has the program start with ignored (`trap ''`)."""
    with PseudoTerminal() as tty, tempfile.TemporaryDirectory() as folder:
        shell = Shell(tty)
        try:
            out = Path(folder) / "out"
            if ignoring:
                shell.type(b"trap '' " + ignoring + b"\n", READY)
            prompt, resumed = (PROMPT, RESUMED) if program == "flagseal" else (UNSEAL_PROMPT, UNSEAL_RESUMED)
            shell.type(f"{getattr(p, program)} > {out}\n".encode(), prompt.encode().replace(b"\n", b"\r\n"))
            pid = the_job(shell)
            mark = len(shell.screen)
            os.kill(pid, signal.SIGSTOP)
            shell.wait_for(READY, mark)
            shell.type(b"fg\n", resumed.encode().replace(b"\n", b"\r\n"))
            check(echo_is_off(tty.terminal), "resumed with the echo on")
            mark = len(shell.screen)
            if program == "flagseal":
                shell.type(FLAG + b"\n\x04", READY)
            else:
                key, flag = sealed_pair(p)
                shell.type(key + b"\n" + flag + b"\n", READY)
            seen = shell.screen[mark:]
            check(FLAG not in seen and b"Here" not in seen, f"the terminal showed what was typed: {seen!r}")
            check_written(program, out)
        finally:
            shell.close()


suite.table([
    ("flagseal_sigstop_then_fg", "flagseal"),
    ("flagunseal_sigstop_then_fg", "flagunseal"),
    # SIGCONT ignored resumes all the same: the program takes the terminal again.
    ("flagseal_sigstop_then_fg_with_sigcont_ignored", "flagseal", b"CONT"),
    ("flagunseal_sigstop_then_fg_with_sigcont_ignored", "flagunseal", b"CONT"),
], sigstop_then_fg)


# A leader in the manner of a shell that starts the program in a process group of its own, in the
# background: its status is the program's.
BACKGROUND = """
import os, sys
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.execv(sys.argv[1], sys.argv[1:])
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status) % 256)
"""


@suite.case
def flagseal_in_the_background_with_sigttin_ignored(p):
    """No shell can bring it to the foreground by stopping it: it reads nothing and says why."""
    with PseudoTerminal() as tty:
        leader = start(tty, [sys.executable, "-c", BACKGROUND, p.flagseal], ignored=[signal.SIGTTIN])
        result = finished(leader, lambda: None)
        said = report("Flag not provided: the terminal could not be read from the background: "
                      f"{os_error_display(errno.EIO)}; nothing was read",
                      call_position("src/main.cpp", "check_ok(read_stdin("))
        compare(result, status=101, stdout=b"", stderr=said)
        tty.check_as_it_was()


# --- Stopped and resumed, thrice ----------------------------------------------------------------------

# How each stop comes: Ctrl-Z, twice, then SIGTTOU sent by another process, which the terminal does not
# flush as it does for Ctrl-Z.
STOPS = [b"\x1a", b"\x1a", signal.SIGTTOU]


def stopped_thrice(p, program):
    """In the foreground of a shell-like leader: a line ended with Enter, then half a line, then a stop;
    the terminal as it was while stopped; resumed, the echo off again and the prompt saying so, the half
    line dropped. Three times."""
    with PseudoTerminal() as tty:
        leader = start(tty, [sys.executable, "-c", JOB_CONTROL, getattr(p, program)])
        if program == "flagseal":
            lines, last, err = [b"flag{one}\n", b"two\n", b""], b"\x04", PROMPT + RESUMED * 3 + sealing(14, True)
        else:
            key, flag = sealed_pair(p)
            lines, last, err = [key + b"\n", b"", b""], flag + b"\n", UNSEAL_PROMPT + UNSEAL_RESUMED * 3

        prompt, resumed = prompt_of(program), RESUMED if program == "flagseal" else UNSEAL_RESUMED

        def stop_and_resume():
            tty.wait_for_prompt(leader, prompt)
            with open(f"/proc/{leader.pid}/task/{leader.pid}/children") as children:
                pid = int(children.read().split()[0])
            for count, (line, stop) in enumerate(zip(lines, STOPS), 1):
                os.write(tty.master, line)
                time.sleep(0.1)  # read before the stop, which drops what is not
                os.write(tty.master, b"half")
                if isinstance(stop, bytes):
                    os.write(tty.master, stop)
                else:
                    time.sleep(0.1)
                    os.kill(pid, stop)
                wait_for(lambda: process_state(pid) == "T", "stopped")
                tty.check_as_it_was("while stopped")
                os.kill(pid, signal.SIGCONT)
                tty.wait_for_prompt(leader, prompt + resumed * count)
            os.write(tty.master, last)

        result = finished(leader, stop_and_resume)
        if program == "flagseal":
            check_sealed(result, b"flag{one}\ntwo\n", err)
        else:
            compare(result, status=0, stdout=FLAG, stderr=err)
        check(shown(tty) == b"", "the terminal showed what was typed")
        tty.check_as_it_was()


suite.table([
    ("flagseal_stopped_thrice", "flagseal"),
    ("flagunseal_stopped_thrice", "flagunseal"),
], stopped_thrice)


def typed_input(p, program, enter=b"\n", eof=None):
    """(pieces, check): what is typed for program, each Enter as `enter`: the flag, then the end-of-file key
    (`eof`, Ctrl-D unless given), for flagseal; the pair for flagunseal, its last line ended by `eof` where
    given, not by Enter. And the check of the run's result, given what it said on standard error between
    its prompt and its end."""
    if program == "flagseal":
        return [FLAG + enter + (eof or b"\x04")], lambda result, said="": check_sealed(
            result, FLAG + b"\n", PROMPT + said + sealing(len(FLAG) + 1, True))
    key, flag = sealed_pair(p)
    pieces = [key + enter + flag, eof] if eof else [key + enter + flag + enter]
    return pieces, lambda result, said="": compare(result, status=0, stdout=FLAG, stderr=UNSEAL_PROMPT + said)


# --- The terminal found in a mode that would show what is typed or keep the input from ending ----------

IFLAG, OFLAG, CFLAG, CC = 0, 1, 2, 6  # the modes and the control characters in what termios.tcgetattr returns


def turned(field, on=0, off=0):
    def change(settings):
        settings[field] = settings[field] & ~off | on
    return change


def key(index, value):
    def change(settings):
        settings[CC][index] = value
    return change


def found_in_a_mode(p, program, change, enter, eof=None):
    """The terminal found changed by `change` (by a program before, or `stty`): read as ever, each piece
    typed once the echo is off, nothing shown, nothing left for the shell, and the terminal left as found."""
    with PseudoTerminal() as tty:
        settings = termios.tcgetattr(tty.terminal)
        change(settings)
        termios.tcsetattr(tty.terminal, termios.TCSANOW, settings)
        tty.before = termios.tcgetattr(tty.terminal)
        pieces, checked = typed_input(p, program, enter, eof)
        child = start(tty, [getattr(p, program)])

        def type_pieces():
            for piece in pieces:
                tty.wait_for_prompt(child, prompt_of(program))
                os.write(tty.master, piece)

        checked(finished(child, type_pieces))
        check(shown(tty) == b"", "the terminal showed what was typed")
        tty.check_as_it_was()
        found = left_for_the_next_reader(tty)
        check(found == b"", f"{found!r} was left for the next reader of the terminal")


MODES = [
    # ECHONL shows each Enter, the echo off or not.
    ("echonl_set", turned(LFLAG, on=termios.ECHONL), b"\n"),
    # IGNCR drops the carriage return of each Enter; INLCR turns each line feed of a paste into one.
    ("igncr_set", turned(IFLAG, on=termios.IGNCR), b"\r"),
    ("inlcr_set", turned(IFLAG, on=termios.INLCR), b"\n"),
    # No end-of-file key: Ctrl-D is a byte like any other until the intake gives it back its meaning. One
    # of the user's own choosing stays theirs.
    ("the_eof_key_disabled", key(termios.VEOF, b"\0"), b"\n", b"\x04"),
    ("the_eof_key_moved_to_ctrl_x", key(termios.VEOF, b"\x18"), b"\n", b"\x18"),
    # As a shell's line editor leaves it: no line mode, no signal keys, Enter a carriage return.
    ("found_raw", turned(LFLAG, off=termios.ICANON | termios.ISIG), b"\r"),
    ("found_without_icrnl", turned(IFLAG, off=termios.ICRNL), b"\r"),
]
suite.table([(f"{program}_{name}", program, *row) for program in ("flagseal", "flagunseal")
             for name, *row in MODES], found_in_a_mode)


# --- Signals whose default is to do nothing -----------------------------------------------------------

def resize(tty, _child):
    """A new size of the window, which the kernel tells the terminal's foreground by SIGWINCH."""
    rows, columns = struct.unpack("HHHH", fcntl.ioctl(tty.master, termios.TIOCGWINSZ, b"\0" * 8))[:2]
    fcntl.ioctl(tty.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows + 24, columns + 80, 0, 0))


def sent(number):
    return lambda _tty, child: child.send_signal(number)


def signal_left_alone(p, program, send):
    """A signal whose default action is none, after the prompt: the run goes on with the echo off, and what
    is typed next is read and never shown."""
    with PseudoTerminal() as tty:
        pieces, checked = typed_input(p, program)
        child = start(tty, [getattr(p, program)])

        def signal_then_type():
            tty.wait_for_prompt(child, prompt_of(program))
            send(tty, child)
            # Longer than the quiet time that a run ending by the signal would drop what arrives for.
            time.sleep(0.5)
            check(child.poll() is None, "the signal ended the run")
            check(echo_is_off(tty.terminal), "the signal turned the echo on")
            os.write(tty.master, pieces[0])

        checked(finished(child, signal_then_type))
        check(shown(tty) == b"", "the terminal showed what was typed")
        tty.check_as_it_was()


suite.table([(f"{program}_{name}", program, send) for program in ("flagseal", "flagunseal")
             for name, send in [("window_resized", resize), ("sent_sigchld", sent(signal.SIGCHLD)),
                                ("sent_sigurg", sent(signal.SIGURG))]], signal_left_alone)


# --- A setting changed while stopped ------------------------------------------------------------------

PUTS_ITS_OWN_BACK, LEAVES_THEM = "puts its own back", "leaves them"


def changed_while_stopped(p, program, stop, shell, changes):
    """Stopped while reading (stop: Ctrl-Z, or SIGSTOP, which no handler sees), and settings changed while
    stopped, as `stty ixany` at the shell does: on the shell's own settings, or on those the run left (a
    SIGSTOP leaves the reading settings, the echo off, and dash leaves them so). Resumed, the echo is off
    and the changes are kept, in what is read with and in what the run puts back: the terminal ends as the
    shell left it. stop None: a SIGCONT without a stop, and nothing changed."""
    with PseudoTerminal() as tty:
        leader = start(tty, [sys.executable, "-c", JOB_CONTROL, getattr(p, program)])
        pieces, checked = typed_input(p, program)
        prompt, resumed = prompt_of(program), RESUMED if program == "flagseal" else UNSEAL_RESUMED
        expected = termios.tcgetattr(tty.terminal)
        for change in changes:
            change(expected)

        def stop_change_resume():
            tty.wait_for_prompt(leader, prompt)
            with open(f"/proc/{leader.pid}/task/{leader.pid}/children") as children:
                pid = int(children.read().split()[0])
            # An unfinished line, dropped by the time the run reads again.
            os.write(tty.master, b"half")
            time.sleep(0.1)
            if stop is not None:
                if isinstance(stop, bytes):
                    os.write(tty.master, stop)
                else:
                    os.kill(pid, stop)
                wait_for(lambda: process_state(pid) == "T", "stopped")
                settings = termios.tcgetattr(tty.terminal) if shell == LEAVES_THEM else tty.before[:]
                for change in changes:
                    change(settings)
                termios.tcsetattr(tty.terminal, termios.TCSANOW, settings)
            os.kill(pid, signal.SIGCONT)
            tty.wait_for_prompt(leader, prompt + resumed)
            reading = termios.tcgetattr(tty.terminal)
            changed = [reading[0], reading[1], reading[2], reading[3], reading[4], reading[5], reading[CC][:]]
            for change in changes:
                change(changed)
            check(changed == reading, "what the shell changed is not what is read with")
            os.write(tty.master, pieces[0])

        checked(finished(leader, stop_change_resume), resumed)
        check(shown(tty) == b"", "the terminal showed what was typed")
        check(termios.tcgetattr(tty.terminal) == expected, "the terminal is not as the shell left it")


# One setting of each kind that the reading settings keep as they find it: an input mode, an output mode, a
# control mode, a local mode, a control character (the line-kill key Ctrl-X).
SHELLS_CHANGES = [turned(IFLAG, on=termios.IXANY), turned(OFLAG, on=termios.TAB3), turned(CFLAG, on=termios.CSTOPB),
                  turned(LFLAG, off=termios.ECHOCTL), key(termios.VKILL, b"\x18")]
suite.table([(f"{program}_{name}", program, *row) for program in ("flagseal", "flagunseal") for name, *row in [
    # After Ctrl-Z the settings are taken afresh: a change to what they read with (ECHOE off) is kept too.
    ("ctrl_z_and_settings_changed", b"\x1a", PUTS_ITS_OWN_BACK, [*SHELLS_CHANGES, turned(LFLAG, off=termios.ECHOE)]),
    ("sigstop_and_settings_changed_on_the_shells_own", signal.SIGSTOP, PUTS_ITS_OWN_BACK, SHELLS_CHANGES),
    ("sigstop_and_settings_changed_on_what_the_run_left", signal.SIGSTOP, LEAVES_THEM, SHELLS_CHANGES),
    ("sigcont_without_a_stop", None, None, []),
]], changed_while_stopped)


# --- Stopped, then sent on with `bg` ------------------------------------------------------------------

def stopped_then_bg(p, program, shell_name, stop=b"\x1a"):
    """Ctrl-Z (or SIGSTOP, after which bash puts its own settings back), then `bg`: in the background the
    run neither reads nor touches the terminal, and stops again by SIGTTIN; what is typed meanwhile goes to
    the shell and is shown. At `fg` the echo is off again and what is typed is read; the terminal after as
    before."""
    with PseudoTerminal() as tty, tempfile.TemporaryDirectory() as folder:
        shell = Shell(tty, shell_name)
        try:
            out = Path(folder) / "out"
            pieces, _ = typed_input(p, program)
            prompt, resumed = (PROMPT, RESUMED) if program == "flagseal" else (UNSEAL_PROMPT, UNSEAL_RESUMED)
            shell.type(f"stty -g > {folder}/before\n".encode(), READY)
            shell.type(f"{getattr(p, program)} > {out}\n".encode(), prompt.encode().replace(b"\n", b"\r\n"))
            check(echo_is_off(tty.terminal), "the prompt came with the echo on")
            pid = the_job(shell)
            if stop == signal.SIGSTOP:
                mark = len(shell.screen)
                os.kill(pid, signal.SIGSTOP)
                shell.wait_for(READY, mark)
            else:
                shell.type(stop, READY)
            mark = len(shell.screen)
            shell.type(b"bg\n", READY)
            wait_for(lambda: process_state(pid) == "T", "stopped in the background")
            shell.type(b"jobs -l\n", READY)
            shell.type(b"echo typed-$((6 * 7))\n", b"typed-42")
            seen = shell.screen[mark:]
            check(b"Stopped (tty input)" in seen, f"not stopped by SIGTTIN: {seen!r}")
            check(b"echo typed-$((6 * 7))" in seen, f"what was typed at the shell was not shown: {seen!r}")
            check(resumed.encode() not in seen, f"the run took the terminal in the background: {seen!r}")
            shell.type(b"fg\n", resumed.encode().replace(b"\n", b"\r\n"))
            check(echo_is_off(tty.terminal), "resumed with the echo on")
            mark = len(shell.screen)
            shell.type(pieces[0], READY)
            shell.type(f"stty -g > {folder}/after; echo status $?\n".encode(), b"status 0")
            seen = shell.screen[mark:]
            check(FLAG not in seen and b"Here" not in seen, f"the terminal showed what was typed: {seen!r}")
            check((Path(folder) / "before").read_text() == (Path(folder) / "after").read_text(),
                  "the terminal's settings after the run are not as they were")
            check_written(program, out)
        finally:
            shell.close()


suite.table([(f"{program}_stopped_then_bg_at_{name}", program, name) for program in ("flagseal", "flagunseal")
             for name in SHELLS] +
            # dash leaves the reading settings of a SIGSTOP on the terminal, which a job in the background
            # is not to change.
            [(f"{program}_sigstop_then_bg_at_bash", program, "bash", signal.SIGSTOP)
             for program in ("flagseal", "flagunseal")], stopped_then_bg)


# --- Signals ------------------------------------------------------------------------------------------

def signal_bit(status, field, number):
    return int(re.search(rf"^{field}:\s+([0-9a-f]+)", status, re.M).group(1), 16) >> (number - 1) & 1


def sighup_ignored(p, program):
    """SIGHUP inherited as ignored (nohup) stays ignored while the intake reads; SIGTERM is caught."""
    with PseudoTerminal() as tty:
        child = start(tty, [getattr(p, program)], controlling=False, ignored=[signal.SIGHUP])

        def hang_up_then_finish():
            tty.wait_for_prompt(child, prompt_of(program))
            status = Path(f"/proc/{child.pid}/status").read_text()
            check(signal_bit(status, "SigIgn", signal.SIGHUP), "SIGHUP is no longer ignored")
            check(signal_bit(status, "SigCgt", signal.SIGTERM), "SIGTERM does not put the terminal back")
            child.send_signal(signal.SIGHUP)
            time.sleep(0.2)
            check(child.poll() is None and echo_is_off(tty.terminal), "SIGHUP ended the run")
            os.write(tty.master, b"\x04")

        result = finished(child, hang_up_then_finish)
        if program == "flagseal":
            check_sealed(result, b"", PROMPT + sealing(0))
        else:
            compare(result, status=1, stdout=b"")
        tty.check_as_it_was()


suite.table([
    ("flagseal_with_sighup_ignored", "flagseal"),
    ("flagunseal_with_sighup_ignored", "flagunseal"),
], sighup_ignored)

# Every signal whose default action ends the process and that a handler can take. SIGPIPE and SIGXFSZ
# are ignored by both programs from the start, which the file-size rows below show.
ENDING = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT, signal.SIGBUS,
          signal.SIGFPE, signal.SIGUSR1, signal.SIGSEGV, signal.SIGUSR2, signal.SIGALRM, signal.SIGTERM,
          signal.SIGSTKFLT, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR,
          signal.SIGSYS, signal.SIGRTMIN, signal.SIGRTMAX]


def ended_by(p, program, number):
    if os.environ.get("FLAGSEAL_SANITIZE") == "ON" and number in (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE):
        raise Skipped("the sanitizer's own handler takes this signal")
    with PseudoTerminal() as tty:
        child = start(tty, [getattr(p, program)], controlling=False)
        result = finished(child, lambda: (tty.wait_for_prompt(child, prompt_of(program)), child.send_signal(number)))
        compare(result, status=-number, stdout=b"", stderr=prompt_of(program))
        tty.check_as_it_was()


def signal_name(number):
    return signal.Signals(number).name.lower() if number not in (signal.SIGRTMIN, signal.SIGRTMAX) else \
        ("sigrtmin" if number == signal.SIGRTMIN else "sigrtmax")


suite.table([(f"{program}_ended_by_{signal_name(number)}", program, number)
             for program in ("flagseal", "flagunseal") for number in ENDING], ended_by)


# --- A change of the terminal's settings failing ------------------------------------------------------

# Which of the run's own calls on the terminal fails (of its TCGETS or its TCSETS, TCSETSF, in order), and
# how the run says so: the first asks whether standard input is a terminal, the second takes its settings,
# the third turns the echo off, the last puts them back. The C library's tcsetattr reads the settings
# around its change too; those reads are not the run's.
MODE_CALLS = [
    ("asking_whether_a_terminal", "TCGETS", 0,
     "the terminal's settings could not be read, so its echo could not be turned off", "nothing was read"),
    ("taking_the_settings", "TCGETS", 1,
     "the terminal's settings could not be read, so its echo could not be turned off", "nothing was read"),
    ("turning_the_echo_off", "TCSETS", 0, "the terminal's echo could not be turned off", "nothing was read"),
    ("putting_the_settings_back", "TCSETS", -1, "the terminal's settings could not be put back",
     "\"stty sane\" restores them"),
]
PUT_BACK = -1


def traced_at_a_terminal(p, program, typed, inject=None):
    """(result, ioctl calls): program under strace at the terminal, `typed` once the echo is off, the ioctl
    number `inject` (from 1) failing with EIO."""
    if not os.access(p.strace, os.X_OK):
        raise Skipped("no strace here")
    with PseudoTerminal() as tty, tempfile.TemporaryDirectory() as folder:
        log = Path(folder) / "calls"
        argv = [p.strace, "-qq", "-o", str(log), "-e", "trace=ioctl"]
        if inject:
            argv += ["-e", f"inject=ioctl:error=EIO:when={inject}"]
        child = start(tty, [*argv, getattr(p, program)])
        result = finished(child, lambda: (tty.wait_for_prompt(child, prompt_of(program)),
                                          child.poll() is None and os.write(tty.master, typed)))
        if b"ptrace" in result.err or not log.exists():
            raise Skipped(f"strace cannot trace here: {result.err!r}")
        result.shown = shown(tty)
        result.echo_off = echo_is_off(tty.terminal)
        result.as_it_was = termios.tcgetattr(tty.terminal) == tty.before
        return result, log.read_text().splitlines()


def of_request(calls, request):
    """The numbers (from 1) of the calls on descriptor 0 with that request; strace may name it twice."""
    pattern = re.compile(rf"ioctl\(0, (?:\S+ or )?{request}F?, ")
    return [n for n, call in enumerate(calls, 1) if pattern.match(call)]


def mode_change_failing(p, program, request, which, what, follows):
    if program == "flagunseal":
        key, flag = sealed_pair(p)
        typed = key + b"\n" + flag + b"\n"
    else:
        typed = FLAG + b"\n\x04"
    _, calls = traced_at_a_terminal(p, program, typed)
    requests = of_request(calls, request)
    # tcsetattr's own reads come after the run's two.
    check(len(requests) >= 2, f"fewer calls than the run makes: {calls}")
    at = requests[which]
    result, calls = traced_at_a_terminal(p, program, typed, at)
    check("(INJECTED)" in calls[at - 1] and at in of_request(calls, request),
          f"the failure went to another call: {calls}")
    error = os_error_display(errno.EIO) if program == "flagseal" else os.strerror(errno.EIO)
    message = f"{what}: {error}; {follows}"
    if program == "flagseal":
        said = report(f"Flag not provided: {message}", call_position("src/main.cpp", "check_ok(read_stdin("))
        status, prompt = 101, PROMPT
    else:
        said, status, prompt = f"flagunseal: {message}\n", 1, UNSEAL_PROMPT
    compare(result, status=status, stdout=b"", stderr=(prompt if which == PUT_BACK else "") + said)
    check(result.shown == b"", f"the terminal showed {result.shown!r}")
    # Where the put-back failed the echo is still off, as the message says; elsewhere nothing was changed.
    check(result.echo_off if which == PUT_BACK else result.as_it_was, "the terminal's settings are not as said")


suite.table([(f"{program}_{name}_failing", program, *row)
             for program in ("flagseal", "flagunseal") for name, *row in MODE_CALLS], mode_change_failing)


# --- A handler that cannot be installed ---------------------------------------------------------------

RT_SIGACTION = {"x86_64": 13, "aarch64": 134}
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}


def refusing_sigaction_for(number, error):
    """What a child runs before exec: an outer filter, as a container's, answering rt_sigaction(2) for
    `number` with `error`, everything else allowed."""
    if TARGET_PROCESSOR != platform.machine() or TARGET_PROCESSOR not in RT_SIGACTION:
        raise Skipped(f"no outer filter for {TARGET_PROCESSOR} built here")
    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
    arch, nr, arg0 = 4, 0, 16  # offsets in struct seccomp_data
    allow, refuse = 0x7FFF0000, 0x00050000 | error  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO
    program = [(ld, 0, 0, arch), (jeq, 0, 5, AUDIT_ARCH[TARGET_PROCESSOR]), (ld, 0, 0, nr),
               (jeq, 0, 3, RT_SIGACTION[TARGET_PROCESSOR]), (ld, 0, 0, arg0), (jeq, 0, 1, number), (ret, 0, 0, refuse),
               (ret, 0, 0, allow)]
    code = ctypes.create_string_buffer(b"".join(struct.pack("=HBBI", *instruction) for instruction in program))
    fprog = ctypes.create_string_buffer(struct.pack("@HP", len(program), ctypes.addressof(code)))
    libc = ctypes.CDLL(None, use_errno=True)

    def install(code=code):  # the program that fprog points to, alive as long as install is
        # PR_SET_NO_NEW_PRIVS, then PR_SET_SECCOMP with SECCOMP_MODE_FILTER
        if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, fprog, 0, 0) != 0:
            os._exit(126)

    return install


def handler_refused(p, program):
    """With rt_sigaction refused for SIGINT, Ctrl-C could end the run with the echo off: the intake says so
    and stops before the echo is touched or anything read."""
    with PseudoTerminal() as tty:
        install = refusing_sigaction_for(signal.SIGINT, errno.EPERM)

        def set_up():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            install()

        child = subprocess.Popen([getattr(p, program)], stdin=tty.terminal, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True, preexec_fn=set_up)
        result = finished(child, lambda: None)
        what = "the handler that puts the terminal back at SIGINT could not be installed"
        if program == "flagseal":
            said = report(f"Flag not provided: {what}: {os_error_display(errno.EPERM)}; nothing was read",
                          call_position("src/main.cpp", "check_ok(read_stdin("))
            compare(result, status=101, stdout=b"", stderr=said)
        else:
            compare(result, status=1, stdout=b"", stderr=f"flagunseal: {what}: {os.strerror(errno.EPERM)}; nothing was read\n")
        tty.check_as_it_was()
        found = left_for_the_next_reader(tty)
        check(found == b"", f"{found!r} was left for the next reader of the terminal")


suite.table([
    ("flagseal_with_a_handler_refused", "flagseal"),
    ("flagunseal_with_a_handler_refused", "flagunseal"),
], handler_refused)


# --- No terminal: a device that refuses the terminal's question ---------------------------------------

def urandom_as_input(p, argv, status, err):
    """/dev/urandom answers the settings query with EINVAL, not ENOTTY: no terminal, and refused as the
    endless input it is."""
    with open("/dev/urandom", "rb") as device:
        child = subprocess.run([getattr(p, argv[0]), *argv[1:]], stdin=device, capture_output=True, timeout=TIMEOUT)
    compare(Result(status=child.returncode, out=child.stdout, err=child.stderr), status=status, stdout=b"",
            stderr=err() if callable(err) else err)


UNSEAL_LIMIT = "it is larger than the limit of 4194304 bytes (4 MiB)"
suite.table([
    ("flagseal_reading_urandom", ["flagseal"], 101, too_long),
    ("flagunseal_reading_urandom", ["flagunseal"], 1, f"flagunseal: cannot read standard input: {UNSEAL_LIMIT}\n"),
    ("flagunseal_reading_urandom_named", ["flagunseal", "/dev/urandom"], 1,
     f"flagunseal: cannot read '/dev/urandom': {UNSEAL_LIMIT}\n"),
], urandom_as_input)


@suite.case
def prompts_fit_80_columns(p):
    """Every line of what either program writes at a terminal by itself fits an ordinary terminal; the rows
    above hold the programs to these texts."""
    for text in (PROMPT, RESUMED, UNSEAL_PROMPT, UNSEAL_RESUMED):
        for line in text.splitlines():
            check(len(line) <= 80, f"{len(line)} columns: {line!r}")


# --- A file-size limit --------------------------------------------------------------------------------

def file_size_limit(p, program):
    """`ulimit -f 0`, standard output a file: a write error with its message and status, not SIGXFSZ."""
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "out"
        stdin = FLAG if program == "flagseal" else b"\n".join(sealed_pair(p)) + b"\n"
        with open(out, "wb") as file:
            child = subprocess.run([getattr(p, program)], input=stdin, stdout=file, stderr=subprocess.PIPE,
                                   timeout=TIMEOUT,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0)))
        result = Result(status=child.returncode, out=out.read_bytes(), err=child.stderr)
    if program == "flagseal":
        compare(result, status=101, stdout=b"", stderr=print_failure(errno.EFBIG))
    else:
        compare(result, status=1, stdout=b"",
                stderr=f"flagunseal: cannot write standard output: {os.strerror(errno.EFBIG)}\n")


suite.table([
    ("flagseal_under_a_file_size_limit", "flagseal"),
    ("flagunseal_under_a_file_size_limit", "flagunseal"),
], file_size_limit)


# --- flagunseal at a terminal -------------------------------------------------------------------------

TTY = "TTY"  # in `files`: the terminal itself, named by its path
# The most a terminal in line mode passes on of one line, before its line feed.
LINE_CAP = 4095


def made(value):
    return value() if callable(value) else value


@functools.cache
def LONG_PAIR():
    """The key line and the flag line of a pair whose key line has 400 layers: longer than LINE_CAP."""
    text = unseal_pairs.sealed_pair(FLAG, bytes(range(32)), [unseal_pairs.XORED] * 400, [unseal_pairs.REVERSED])
    lines = text.encode().split(b"\n")[:2]
    check(len(lines[0]) > LINE_CAP, "the key line is short enough for the terminal")
    return lines


def cut_by_the_terminal(key_line):
    """The message for a key line that the terminal cut, the flag line after it."""
    passed = key_line[:LINE_CAP].decode().rstrip(" ")
    held = len(re.findall(r"[0-9]+", passed[passed.index("["):]))
    return (f"flagunseal: line 1, column {len(passed) + 1}: the key line is cut here, before its \"]\", holding {held} "
            "numbers, and a flag line opens after it: copy the whole line again, up to its \"]!\"; line 1 came from "
            f"the terminal cut at {LINE_CAP} bytes, as many as it passes on in one line: give the pair as a file "
            "instead (flagunseal FILE)\n")


def one_key_byte_too_many(size=0):
    """A key line with 33 key bytes, padded with spaces after its first comma to `size` bytes if longer."""
    line = unseal_pairs.key_line_with([0, 0, 0, 0, *range(33)]).encode()
    return line.replace(b", ", b"," + b" " * max(size - len(line) + 1, 1), 1)


TOO_MANY_KEY_BYTES = "flagunseal: line 1: expected 32 key bytes after the layers, found 33\n"


STDIN = "-"  # in `files`: standard input, the terminal
# Lines of spaces, which the parser skips where a line may break: many, so that a read that looked at all
# of them again each time would not end.
BLANK_LINES = b"  \n" * 60_000


def unsealed_at_a_terminal(p, pieces, status, out, files=(), said=None):
    """The pair typed or pasted piece by piece, each once the echo is off: the prompt, nothing shown, the
    run over by itself after the flag line, and nothing left for the shell. `files`: read first, each
    holding its text or the terminal (TTY), then standard input, the terminal, when the last is not it.
    A piece may be a function that makes it; `said`, what follows the prompt on standard error."""
    key, flag = sealed_pair(p)

    def chat(line):
        """As a chat client passes it on: a typographic apostrophe, a no-break space, wrapped at commas."""
        return line.replace(b"'", "\u2019".encode()).replace(b": ", ":\u00a0".encode()).replace(b", ", b",\n", 4)

    def filled(text):
        text = made(text)
        text = text.replace(b"CHAT-KEY", chat(key)).replace(b"CHAT-FLAG", chat(flag))
        # As a narrow terminal may fold it: the mark on a line of its own.
        text = text.replace(b"FOLDED-FLAG", flag.replace(b"]!", b"]\n!")).replace(b"UNMARKED-FLAG", flag[:-1])
        text = text.replace(b"BLANK-LINES-FLAG", flag.replace(b"your ", b"your\n" + BLANK_LINES))
        # An opening folded across two lines, and so two reads; a key line without its mark.
        text = text.replace(b"SPLIT-KEY", key.replace(b"your key", b"your\nkey")).replace(b"UNMARKED-KEY", key[:-1])
        return text.replace(b"KEY", key).replace(b"FLAG", flag)

    with PseudoTerminal() as tty, tempfile.TemporaryDirectory() as folder:
        argv = [p.flagunseal]
        for number, text in enumerate(files):
            if text in (TTY, STDIN):
                argv.append(os.ttyname(tty.terminal) if text == TTY else STDIN)
                continue
            (Path(folder) / str(number)).write_bytes(filled(text))
            argv.append(str(Path(folder) / str(number)))
        if files and files[-1] != TTY:
            argv.append("-")
        child = start(tty, argv)

        def type_pieces():
            for piece in pieces:
                tty.wait_for_prompt(child, UNSEAL_PROMPT)
                # The terminal's side blocks while the kernel holds all it can: a run that stops taking
                # the piece in ends the row.
                writer = threading.Thread(target=os.write, args=(tty.master, filled(piece)), daemon=True)
                writer.start()
                writer.join(TIMEOUT)
                check(not writer.is_alive(), "the piece was never all taken in")

        result = finished(child, type_pieces)
        if said is not None:
            said = UNSEAL_PROMPT + made(said).replace("FLAG-LENGTH", str(len(flag))).replace("KEY-LENGTH", str(len(key)))
        compare(result, status=status, stdout=out, stderr=said)
        check(result.err.startswith(UNSEAL_PROMPT.encode()) and (status != 0 or result.err == UNSEAL_PROMPT.encode()),
              f"standard error: {result.err!r}")
        check(shown(tty) == b"", "the terminal showed what was typed")
        tty.check_as_it_was()
        found = left_for_the_next_reader(tty)
        check(found == b"", f"{found!r} was left for the next reader of the terminal")


class Pasted(NamedTuple):
    """The pieces typed or pasted; the status and stdout, the files read first, and what follows the prompt
    on standard error (None: not checked but for the prompt)."""
    name: str
    pieces: list
    status: int = 0
    out: bytes = FLAG
    files: tuple | list = ()
    said: object = None


suite.table([
    # No Ctrl-D: the run ends after the flag line, and what was pasted after it is dropped.
    Pasted("flagunseal_ends_after_the_flag_line", [b"KEY\nFLAG\nrm -rf ~\n"]),
    Pasted("flagunseal_line_by_line", [b"KEY\n", b"FLAG\n"]),
    # Whatever the parser forgives, the end waits for: brackets in the text around the lines are no list.
    Pasted("flagunseal_mail_with_brackets_around_the_lines",
           [b"Subject: [CTF] the pair [1/1]\n\n> KEY\n> [sic]\n> FLAG\n> -- \n"]),
    Pasted("flagunseal_through_chat", [b"CHAT-KEY\nCHAT-FLAG\n"]),
    Pasted("flagunseal_folded_before_the_mark", [b"KEY\n", b"FOLDED-FLAG\n"]),
    Pasted("flagunseal_flag_line_first", [b"FLAG\nKEY\n"]),
    # The watcher goes on where it stopped: at an opening that a read ended inside, and at what stands
    # after a "]" in place of its "!", which ends the line as the parser reports.
    Pasted("flagunseal_an_opening_folded_across_two_reads", [b"SPLIT-KEY\nFLAG\n"]),
    Pasted("flagunseal_the_flag_line_where_the_keys_mark_should_be", [b"UNMARKED-KEYFLAG\n"], status=1, out=b"",
           said="flagunseal: line 1, column KEY-LENGTH: expected \"!\", found \"A\"\n"),
    # A "]" in prose before a list is not its end; a line that has ended already is no other line.
    Pasted("flagunseal_a_bracket_in_prose_before_a_folded_flag_line", [b"KEY\n[sic] CHAT-FLAG\n"]),
    Pasted("flagunseal_the_key_line_twice_then_the_flag_line", [b"KEY\n> KEY\nFLAG\n"]),
    Pasted("flagunseal_both_lines_on_one_line", [b"KEY FLAG\n"]),
    # The lines apart: the key line in a file, the flag line at the terminal.
    Pasted("flagunseal_key_line_in_a_file", [b"[12:03] the flag line:\n", b"FLAG\n"], files=[b"KEY\n"]),
    Pasted("flagunseal_terminal_named_as_a_file", [b"KEY\n", b"FLAG\n"], files=[TTY]),
    # Once the pair is in, a terminal named again has nothing to give: no second prompt, no wait.
    Pasted("flagunseal_standard_input_named_twice", [b"KEY\nFLAG\n"], files=[STDIN]),
    # Ctrl-D before the flag line: the input as it is, refused.
    Pasted("flagunseal_ended_by_ctrl_d", [b"KEY\n", b"\x04"], status=1, out=b""),
    # A paste without its final line feed ends at one Ctrl-D, as the prompt says; without its "!" it does
    # not, and a second Ctrl-D ends the input, which the parser refuses.
    Pasted("flagunseal_a_paste_without_its_final_newline_ended_by_ctrl_d", [b"KEY\nFLAG", b"\x04"]),
    Pasted("flagunseal_the_flag_line_first_without_a_final_newline", [b"FLAG\nKEY", b"\x04"]),
    Pasted("flagunseal_a_paste_without_its_last_mark_waits_for_a_second_ctrl_d",
           [b"KEY\nUNMARKED-FLAG", b"\x04", b"\x04"], status=1, out=b"",
           said="flagunseal: line 2, column FLAG-LENGTH: expected \"!\", found the end of the input\n"),
    # What a terminal in bracketed-paste mode sends around a paste, with its final line feed or without.
    Pasted("flagunseal_a_bracketed_paste", [b"\x1b[200~KEY\nFLAG\n\x1b[201~"]),
    Pasted("flagunseal_a_bracketed_paste_without_its_final_newline", [b"\x1b[200~KEY\nFLAG\x1b[201~", b"\x04"]),
    # A chat log: names and times before each opening, a note after each "!".
    Pasted("flagunseal_a_chat_log", [b"[10:02] <alice> KEY (the key)\n[10:02] <alice> FLAG (the flag)\n"]),
    # A saved thread pasted whole: the pair, and a reply that quotes it, which is never read.
    Pasted("flagunseal_a_thread_with_the_pair_twice", [b"KEY\nFLAG\n\nOn Monday:\n> KEY\n> FLAG\n"]),
    # Blank lines after a "]" or inside an opening, where the parser skips them: each read costs its own line.
    Pasted("flagunseal_blank_lines_before_the_mark", [b"KEY\nUNMARKED-FLAG\n" + BLANK_LINES + b"!\n"]),
    Pasted("flagunseal_blank_lines_inside_an_opening", [b"KEY\nBLANK-LINES-FLAG\n"]),
    # The line that completes the pair opens the key line again, wrapped: the run waits for its end.
    Pasted("flagunseal_the_key_line_again_after_the_pair_on_its_line", [b"KEY FLAG and again: CHAT-KEY\n"]),
    # A line longer than the terminal passes on is cut there: the message says so, and how to do without.
    Pasted("flagunseal_a_line_cut_by_the_terminal", [lambda: b"\n".join(LONG_PAIR()) + b"\n", b"\x04"], status=1,
           out=b"", said=lambda: cut_by_the_terminal(LONG_PAIR()[0])),
    # A line one byte short of the cap is whole, and a line cut after the fault is not its cause.
    Pasted("flagunseal_a_line_one_byte_short_of_the_cap",
           [lambda: one_key_byte_too_many(LINE_CAP - 1) + b"\nFLAG\n"], status=1, out=b"", said=TOO_MANY_KEY_BYTES),
    Pasted("flagunseal_a_line_cut_after_the_fault",
           [lambda: one_key_byte_too_many() + b"\n" + b"x" * 5000 + b"\nFLAG\n"], status=1, out=b"",
           said=TOO_MANY_KEY_BYTES),
], unsealed_at_a_terminal)

if __name__ == "__main__":
    raise SystemExit(suite.main())
