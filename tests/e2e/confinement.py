#!/usr/bin/env python3
"""flagunseal's confinement, seen from outside and from inside.

Usage: confinement.py [--list] [--case NAME]... path/to/flagunseal path/to/confined_probe

From outside: the running program's /proc status at the write of the flag, its system calls in order, and
what it does when a call that confines it fails (strace injects the failures, and an outer filter of the
probe's answers seccomp(2) or Landlock's calls as a container's might, or leaves no room for a filter). From inside: confined_probe confines itself as flagunseal does, then tries what
a fault in the parser might. What the kernel offers is asked of it here, not read from the run, so that a
step left out of the run fails its rows. The sanitizers' build applies neither the Landlock domain nor the
filter (their runtimes open files and make calls of their own), and the rows that need them are skipped
there.
"""
import ctypes
import errno
import os
import re
import signal
import subprocess
import tempfile
import time
from typing import NamedTuple

from flagunseal import FLAG, OUT_OF_MEMORY, bad, pair_bytes, traced
from harness import CAPTURE, KEY_OPENING, RegularFile, Skipped, Suite, call_number, check, compare, run

suite = Suite("confinement", "flagunseal", "probe")

SANITIZED = os.environ.get("FLAGSEAL_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES")


def needs_seccomp():
    if SANITIZED:
        raise Skipped("the sanitizers' build applies no filter")
    with open("/proc/self/status") as status:
        if "Seccomp_filters:" not in status.read():
            raise Skipped("the kernel offers no seccomp filters")


def landlock_abi():
    """The Landlock ABI the kernel offers this test, 0 for none. This process is the build machine's, and
    the number the target's: Landlock's calls have the same number on every architecture the build targets."""
    libc = ctypes.CDLL(None, use_errno=True)
    abi = libc.syscall(ctypes.c_long(call_number("landlock_create_ruleset")), None, ctypes.c_size_t(0),
                       ctypes.c_uint(1))
    if abi >= 0:
        return abi
    error = ctypes.get_errno()
    check(error in (errno.ENOSYS, errno.EOPNOTSUPP), f"the Landlock version query failed: {errno.errorcode[error]}")
    return 0


def needs_landlock(abi):
    needs_seccomp()
    if landlock_abi() < abi:
        raise Skipped(f"the kernel offers no Landlock ABI {abi}")


# Linux 6.8's lsm_list_modules, the same number on every architecture, and Landlock's id in its list: by
# hand, since the build's headers may be older than the call, and the running kernel newer.
LSM_LIST_MODULES = 461
LSM_ID_LANDLOCK = 110


def kernel_runs_landlock():
    """Whether the kernel says it runs Landlock; None where it cannot say."""
    libc = ctypes.CDLL(None, use_errno=True)
    ids = (ctypes.c_uint64 * 32)()
    size = ctypes.c_uint32(ctypes.sizeof(ids))
    count = libc.syscall(ctypes.c_long(LSM_LIST_MODULES), ids, ctypes.byref(size), ctypes.c_uint32(0))
    return None if count < 0 else LSM_ID_LANDLOCK in ids[:count]


def refused(call):
    """The line of a call that the filter traps."""
    return f"flagunseal: the filter refused system call {call_number(call)} ({call}): this is a fault in flagunseal\n"


def status_fields(pid):
    with open(f"/proc/{pid}/status") as status:
        return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)


def blocked_at_the_write_of_the_flag(p, send=None):
    """flagunseal writing its flag into a pipe that is already full, so that the write blocks: the program's
    status then, after send(pid) if any has sent it a signal; its status, what the pipe held beyond the
    filling, and its stderr."""
    needs_seccomp()
    r, w = os.pipe()
    os.set_blocking(w, False)
    filled = 0
    try:
        while True:
            filled += os.write(w, b"\0" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    stdin = RegularFile(pair_bytes())
    child = subprocess.Popen([p.flagunseal], stdin=stdin.open(), stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    try:
        deadline = time.monotonic() + 10
        while (fields := status_fields(child.pid))["State"][0] != "S":
            check(time.monotonic() < deadline, f"never blocked at its write: {fields['State']}")
            time.sleep(0.01)
        if send is not None:
            # Its end awaited before the pipe is read, so that the write cannot complete first.
            send(child.pid)
            child.wait(timeout=10)
    finally:
        out = b""
        while chunk := os.read(r, 65536):
            out += chunk
        os.close(r)
        err = child.communicate(timeout=10)[1]
        stdin.close()
    check(out[:filled] == b"\0" * filled, f"the pipe lost its filling: {len(out)} bytes")
    return fields, child.returncode, out[filled:], err


@suite.case
def confined_at_the_write_of_the_flag(p):
    fields, status, out, err = blocked_at_the_write_of_the_flag(p)
    check(fields["NoNewPrivs"] == "1", f"NoNewPrivs: {fields['NoNewPrivs']}")
    check(fields["Seccomp"] == "2", f"Seccomp: {fields['Seccomp']}")
    check(status == 0 and err == b"", f"status {status}, stderr {err!r}")
    check(out == FLAG, f"the pipe held {out!r} after its filling")


def sigqueue(pid, number):
    """sigqueue(3), whose signal code is SI_QUEUE. Its value, a union of an int and a pointer, goes as a
    pointer does (ctypes passes no union by value)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sigqueue.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    check(libc.sigqueue(pid, number, None) == 0, f"sigqueue: {os.strerror(ctypes.get_errno())}")


def tgkill(pid, number):
    """tgkill(2) to the main thread, whose signal code is SI_TKILL."""
    libc = ctypes.CDLL(None, use_errno=True)
    check(libc.tgkill(pid, pid, number) == 0, f"tgkill: {os.strerror(ctypes.get_errno())}")


def a_sigsys_from_outside(p, send):
    """A SIGSYS that no refused call raised, sent by another process of the user: the handler says so,
    and names no call, whatever the signal code of the call that sent it."""
    _, status, out, err = blocked_at_the_write_of_the_flag(p, lambda pid: send(pid, signal.SIGSYS))
    check((status, out, err) == (1, b"", b"flagunseal: stopped by SIGSYS from outside the run\n"),
          f"status {status}, stdout {out!r}, stderr {err!r}")


suite.table([
    ("a_sigsys_from_outside_is_told_apart", os.kill),
    ("a_sigsys_queued_from_outside_is_told_apart", sigqueue),
    ("a_sigsys_sent_to_the_thread_from_outside_is_told_apart", tgkill),
], a_sigsys_from_outside)


CONFINING = ("prctl", "landlock_create_ruleset", "landlock_restrict_self", "seccomp")


def first_line(lines, prefix, start=0):
    found = [i for i, line in enumerate(lines) if i >= start and line.startswith(prefix)]
    check(found, f"no {prefix} after line {start}: {lines}")
    return found[0]


@suite.case
def confined_after_the_last_read_before_the_parse(p):
    """The input's last read, then no_new_privs, Landlock, the filter, and only then the flag's write."""
    needs_seccomp()
    result, lines = traced([p.flagunseal], ",".join(("read", "write", "ioctl", "getpid", "rt_sigaction", *CONFINING)),
                           RegularFile(pair_bytes()))
    compare(result, status=0, stdout=FLAG, stderr="")
    last_read = max(i for i, line in enumerate(lines) if line.startswith("read(0, "))
    check(lines[last_read].endswith("= 0"), f"the last read is not the end of the input: {lines[last_read]}")
    no_new_privs = first_line(lines, "prctl(PR_SET_NO_NEW_PRIVS", last_read)
    landlock = [i for i, line in enumerate(lines) if line.startswith("landlock_restrict_self(")]
    handler = first_line(lines, "rt_sigaction(SIGSYS, ", no_new_privs)
    loaded = first_line(lines, "seccomp(SECCOMP_SET_MODE_FILTER, 0, ", no_new_privs)
    written = first_line(lines, "write(1, ")
    check(last_read < no_new_privs < handler < loaded < written, f"out of order: {lines}")
    check(all(no_new_privs < i < handler for i in landlock), f"Landlock out of order: {lines}")
    between = [line for line in lines[last_read + 1:loaded]
               if not line.startswith((*CONFINING, "ioctl(1, ", "getpid", "rt_sigaction(SIGSYS, "))]
    check(between == [], f"other calls before the filter: {between}")


@suite.case
def confined_before_a_malformed_input_is_refused(p):
    """The parse makes no system call: only the order of the filter's load and of the parser's message on a
    malformed input shows that the filter comes first."""
    needs_seccomp()
    result, lines = traced([p.flagunseal], "write,seccomp", RegularFile(KEY_OPENING.encode() + b"[1, 2!\n"))
    check(result.status == 1 and result.err.startswith(b"flagunseal: line 1, column "),
          f"status {result.status}, stderr {result.err!r}")
    loaded = first_line(lines, "seccomp(SECCOMP_SET_MODE_FILTER, 0, ")
    check(lines[loaded].endswith("= 0"), f"no filter loaded: {lines[loaded]}")
    check(loaded < first_line(lines, "write(2, "), f"the message before the filter: {lines}")


def confine_fails(p, call, start, fault, stdout, stderr, status):
    """flagunseal with `fault` injected into the first call of `call` whose trace line starts as the
    pattern `start` says (every one, where start is None). strace shows a pointer's target only to a
    tracer that may read the non-dumpable program's memory (root), and an address to anyone else: the
    patterns match either."""
    if call == "seccomp" or call == "landlock_restrict_self":
        needs_seccomp()
    _, lines = traced([p.flagunseal], call, RegularFile(pair_bytes()))
    when = ""
    if start is not None:
        found = [i for i, line in enumerate(lines) if re.match(start, line)]
        if not found:
            # Only where the kernel, asked here, offers none: a run that leaves a step out fails.
            check(not call.startswith("landlock") or landlock_abi() == 0, f"no {call} in the run: {lines}")
            raise Skipped(f"the kernel offers no {call}: {lines}")
        when = f":when={found[0] + 1}"
    result, _ = traced([p.flagunseal], call, RegularFile(pair_bytes()), ["-e", f"inject={call}:{fault}{when}"])
    compare(result, status=status, stdout=stdout, stderr=stderr)


def cannot_confine(what):
    return bad(f"cannot confine the run: {what}")


VERSION_QUERY = r"landlock_create_ruleset\(NULL, "
# The kernel's answer ENOMEM to a filter it has no room for: its limit on the instructions of a process's
# filters, the ones it inherited included.
NO_ROOM = cannot_confine("seccomp filter: no room for it under the kernel's limit on the instructions of the run's "
                         "filters")
RULESET = r"landlock_create_ruleset\([^N]"
LOAD = r"seccomp\(SECCOMP_SET_MODE_FILTER, 0, "



class Injected(NamedTuple):
    """`fault` injected into `call` where its trace line starts as `start` says; what the run gives."""
    name: str
    call: str
    start: str | None
    fault: str
    stderr: str = ""
    stdout: bytes = b""
    status: int = 1


# What the kernel does not offer is left out; any other failure stops the run before it parses a byte.
suite.table([
    Injected("no_new_privs_refused", "prctl", r"prctl\(PR_SET_NO_NEW_PRIVS", "error=EPERM",
             stderr=cannot_confine("no_new_privs: Operation not permitted")),
    Injected("landlock_version_refused", "landlock_create_ruleset", VERSION_QUERY, "error=EINVAL",
             stderr=cannot_confine("Landlock: Invalid argument")),
    Injected("landlock_ruleset_refused", "landlock_create_ruleset", RULESET, "error=E2BIG",
             stderr=cannot_confine("Landlock ruleset: Argument list too long")),
    Injected("landlock_ruleset_out_of_memory", "landlock_create_ruleset", RULESET, "error=ENOMEM",
             stderr=OUT_OF_MEMORY),
    Injected("landlock_restriction_refused", "landlock_restrict_self", r"landlock_restrict_self\(", "error=EPERM",
             stderr=cannot_confine("Landlock: Operation not permitted")),
    Injected("no_seccomp_call", "seccomp", None, "error=ENOSYS", stdout=FLAG, status=0),
    # A kernel without filters refuses every one with EINVAL, a null one too, and nothing is loaded; one
    # that takes filters answers a null one with EFAULT, so that its EINVAL is a failure.
    Injected("seccomp_filters_not_in_the_kernel", "seccomp", None, "error=EINVAL", stdout=FLAG, status=0),
    Injected("seccomp_filter_invalid", "seccomp", LOAD, "error=EINVAL",
             stderr=cannot_confine("seccomp filter: Invalid argument")),
    Injected("seccomp_filter_refused", "seccomp", LOAD, "error=EACCES",
             stderr=cannot_confine("seccomp filter: Permission denied")),
    Injected("seccomp_filter_refused_for_its_length", "seccomp", LOAD, "error=ENOMEM", stderr=NO_ROOM),
    Injected("sigsys_handler_refused", "rt_sigaction", r"rt_sigaction\(SIGSYS, ", "error=EINVAL",
             stderr=cannot_confine("SIGSYS handler: Invalid argument")),
], confine_fails)

@suite.case
def seccomp_missing_where_the_question_is_refused(p):
    """No seccomp(2), and the question whether the run is under a filter refused: that cannot be told from a
    refusal, so it is one."""
    needs_seccomp()
    _, lines = traced([p.flagunseal], "prctl", RegularFile(pair_bytes()))
    asks = [i for i, line in enumerate(lines) if line.startswith("prctl(PR_SET_NO_NEW_PRIVS")]
    check(asks, f"no prctl(PR_SET_NO_NEW_PRIVS) in the run: {lines}")
    # The question comes after no_new_privs, as the second prctl of the confinement: strace counts the
    # calls it traces.
    result, _ = traced([p.flagunseal], "prctl,seccomp", RegularFile(pair_bytes()),
                       ["-e", "inject=seccomp:error=ENOSYS", "-e", f"inject=prctl:error=EPERM:when={asks[0] + 2}"])
    compare(result, status=1, stdout=b"", stderr=cannot_confine(
        "seccomp filter: Function not implemented, and whether the run is under a filter already could not be told"))


def under_an_outer_filter(p, answers, needs_landlock_listed, stdout, stderr, status):
    """flagunseal under an outer filter, as a container's or a service manager's, that answers each call of
    `answers` with its error. An ENOSYS or EINVAL from seccomp(2) where a filter is on the run, or an
    ENOSYS or EOPNOTSUPP from Landlock where the kernel says it runs Landlock, is a refusal."""
    needs_seccomp()
    if needs_landlock_listed and not kernel_runs_landlock():
        raise Skipped("the kernel does not say that it runs Landlock")
    outer = ",".join(f"{call}={error}" for call, error in answers)
    result = run([p.probe, "outside", outer, p.flagunseal], stdin=RegularFile(pair_bytes()))
    compare(result, status=status, stdout=stdout, stderr=stderr)


TAKES_FILTERS = ", though the kernel takes filters (the run is under one already)"
RUNS_LANDLOCK = ", though the kernel runs Landlock"
SECCOMP = "seccomp"
LANDLOCK = "landlock_create_ruleset"
LSM_LIST = "lsm_list_modules"


class Answered(NamedTuple):
    """The calls an outer filter answers, with their errors; whether the kernel must say it runs Landlock."""
    name: str
    answers: list
    needs_landlock_listed: bool = False
    stderr: str = ""
    stdout: bytes = b""
    status: int = 1


suite.table([
    Answered("seccomp_refused_from_outside", [(SECCOMP, errno.EPERM)],
             stderr=cannot_confine("seccomp filter: Operation not permitted")),
    Answered("seccomp_refused_from_outside_with_eacces", [(SECCOMP, errno.EACCES)],
             stderr=cannot_confine("seccomp filter: Permission denied")),
    Answered("seccomp_answered_as_absent_from_outside", [(SECCOMP, errno.ENOSYS)],
             stderr=cannot_confine("seccomp filter: Function not implemented" + TAKES_FILTERS)),
    Answered("seccomp_answered_as_not_built_from_outside", [(SECCOMP, errno.EINVAL)],
             stderr=cannot_confine("seccomp filter: Invalid argument" + TAKES_FILTERS)),
    Answered("landlock_answered_as_absent_from_outside", [(LANDLOCK, errno.ENOSYS)], needs_landlock_listed=True,
             stderr=cannot_confine("Landlock: Function not implemented" + RUNS_LANDLOCK)),
    Answered("landlock_answered_as_turned_off_from_outside", [(LANDLOCK, errno.EOPNOTSUPP)], needs_landlock_listed=True,
             stderr=cannot_confine("Landlock: Operation not supported" + RUNS_LANDLOCK)),
    # A kernel that cannot say which security modules it runs (before Linux 6.8), without Landlock or
    # with it turned off at boot: Landlock is not offered, and the filter still applies.
    Answered("landlock_not_in_the_kernel", [(LANDLOCK, errno.ENOSYS), (LSM_LIST, errno.ENOSYS)], stdout=FLAG, status=0),
    Answered("landlock_turned_off_at_boot", [(LANDLOCK, errno.EOPNOTSUPP), (LSM_LIST, errno.ENOSYS)], stdout=FLAG,
             status=0),
], under_an_outer_filter)


@suite.case
def no_room_for_the_filter(p):
    """Outer filters that leave no room under the kernel's limit on the instructions of a process's
    filters: the kernel answers the load with ENOMEM, which is said as what was refused, not as memory."""
    needs_seccomp()
    result = run([p.probe, "full", p.flagunseal], stdin=RegularFile(pair_bytes()))
    compare(result, status=1, stdout=b"", stderr=NO_ROOM)


@suite.case
def the_loaders_debug_output_to_a_file(p):
    """The dynamic loader's debug lines sent to a file of their own (LD_DEBUG_OUTPUT), which the loader
    writes at exit too, on a descriptor the filter does not allow: the run ends as ever, and the file holds
    the lines of the start."""
    needs_seccomp()
    with tempfile.TemporaryDirectory(prefix="flagunseal-ld-debug-") as folder:
        for kind in ("files", "statistics", "all"):
            result = run([p.flagunseal], stdin=RegularFile(pair_bytes()),
                         env={"LD_DEBUG": kind, "LD_DEBUG_OUTPUT": os.path.join(folder, kind)})
            compare(result, status=0, stdout=FLAG, stderr="")
            written = [name for name in os.listdir(folder) if name.startswith(f"{kind}.")]
            check(len(written) == 1, f"LD_DEBUG={kind}: the loader wrote {written}")
            with open(os.path.join(folder, written[0])) as lines:
                check(lines.read().strip(), f"LD_DEBUG={kind}: nothing in {written[0]}")


def from_inside(p, what, status, stdout, call):
    needs_seccomp()
    compare(run([p.probe, what], stdout=CAPTURE), status=status, stdout=stdout,
            stderr=refused(call) if call else "")


class Inside(NamedTuple):
    """What the probe does once confined; the call whose refusal it reports, its status (minus the signal
    that ended it) and its stdout."""
    name: str
    what: str
    call: str | None = None
    status: int = 1
    stdout: str = "confined\n"


# What a fault in the parser might try, and what the rest of the run, and glibc for it, may do.
suite.table([
    Inside("an_open_is_refused", "open", call="openat"),
    Inside("an_execve_is_refused", "execve", call="execve"),
    Inside("a_connect_is_refused", "connect", call="connect"),
    Inside("a_new_socket_is_refused", "socket", call="socket"),
    Inside("a_write_to_another_descriptor_is_refused", "write3", call="write"),
    Inside("executable_memory_is_refused", "mmap_exec", call="mmap"),
    Inside("making_memory_executable_is_refused", "mprotect_exec", call="mprotect"),
    Inside("a_signal_to_another_process_is_refused", "kill_parent", call="kill"),
    Inside("abort_to_another_process_is_refused", "tgkill_other_process", call="tgkill"),
    Inside("another_signal_to_itself_is_refused", "tgkill_other_signal", call="tgkill"),
    Inside("the_sigsys_handler_cannot_be_replaced", "replace_handler", call="rt_sigaction"),
    # A trap that the process blocks is forced on it, with the default action: it is killed.
    Inside("a_refused_call_with_sigsys_blocked_kills", "blocked_open", status=-signal.SIGSYS),
    Inside("abort_still_aborts", "abort", status=-signal.SIGABRT),
    Inside("abort_still_aborts_where_sigabrt_was_ignored", "abort_ignored", status=-signal.SIGABRT),
    Inside("memory_runs_out_as_usual", "out_of_memory", status=0, stdout="confined\nOK\n"),
    Inside("a_write_to_standard_error", "write", status=0, stdout="confined\nOK\n"),
], from_inside)


def landlock_alone(p, what, abi, stdout):
    """Where seccomp is not offered (strace makes every seccomp call fail with ENOSYS), Landlock still holds
    on a kernel that offers the ABI, as the test asks the kernel itself: the call fails, and the run goes
    on."""
    needs_landlock(abi)
    result, _ = traced([p.probe, what], "seccomp", b"", ["-e", "inject=seccomp:error=ENOSYS"])
    compare(result, status=1, stdout=stdout, stderr="")


# name, what the probe does, the first Landlock ABI that denies it, stdout.
suite.table([
    ("landlock_alone_denies_files", "open", 1, "confined\nEACCES\n"),
    ("landlock_alone_denies_tcp", "connect", 4, "confined\nEACCES\n"),
    ("landlock_alone_denies_signals_outside", "kill_parent", 6, "confined\nEPERM\n"),
    ("landlock_alone_denies_abstract_sockets_outside", "abstract_connect", 6, "confined\nEPERM\n"),
], landlock_alone)


if __name__ == "__main__":
    raise SystemExit(suite.main())
