#!/usr/bin/env python3
"""flagunseal's confinement, seen from outside and from inside.

Usage: confinement.py [--list] [--case NAME]... path/to/flagunseal path/to/confined_probe

From outside: the running program's /proc status at the write of the flag, its system calls in order, and
what it does when a call that confines it fails (strace injects the failures). From inside: confined_probe
confines itself as flagunseal does, then tries what a fault in the parser might. The sanitizers' build
applies neither the Landlock domain nor the filter (their runtimes open files and make calls of their own),
and the rows that need them are skipped there.
"""
import os
import re
import signal
import subprocess
import time

from flagunseal import FLAG, OUT_OF_MEMORY, bad, pair_bytes, traced
from harness import CAPTURE, RegularFile, Skipped, Suite, check, compare, run

suite = Suite("confinement", "flagunseal", "probe")

SANITIZED = os.environ.get("FLAGSEAL_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES")


def needs_seccomp():
    if SANITIZED:
        raise Skipped("the sanitizers' build applies no filter")
    with open("/proc/self/status") as status:
        if "Seccomp_filters:" not in status.read():
            raise Skipped("the kernel offers no seccomp filters")


def status_fields(pid):
    with open(f"/proc/{pid}/status") as status:
        return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)


@suite.case
def confined_at_the_write_of_the_flag(p):
    """The flag goes into a pipe that is already full, so the write blocks: the program's status then."""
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
    finally:
        out = b""
        while chunk := os.read(r, 65536):
            out += chunk
        os.close(r)
        err = child.communicate(timeout=10)[1]
        stdin.close()
    check(fields["NoNewPrivs"] == "1", f"NoNewPrivs: {fields['NoNewPrivs']}")
    check(fields["Seccomp"] == "2", f"Seccomp: {fields['Seccomp']}")
    check(child.returncode == 0 and err == b"", f"status {child.returncode}, stderr {err!r}")
    check(out == b"\0" * filled + FLAG, f"the pipe held {len(out)} bytes, ending {out[-16:]!r}")


CONFINING = ("prctl", "landlock_create_ruleset", "landlock_restrict_self", "seccomp")


@suite.case
def confined_after_the_last_read_before_the_parse(p):
    """The input's last read, then no_new_privs, Landlock, the filter, and only then the flag's write. The
    parse makes no system call: nothing of the input is looked at before the filter is in place."""
    needs_seccomp()
    result, lines = traced([p.flagunseal], ",".join(("read", "write", "ioctl", "getpid", *CONFINING)),
                           RegularFile(pair_bytes()))
    compare(result, status=0, stdout=FLAG, stderr="")

    def first(prefix, start=0):
        found = [i for i, line in enumerate(lines) if i >= start and line.startswith(prefix)]
        check(found, f"no {prefix} after line {start}: {lines}")
        return found[0]

    last_read = max(i for i, line in enumerate(lines) if line.startswith("read(0, "))
    check(lines[last_read].endswith("= 0"), f"the last read is not the end of the input: {lines[last_read]}")
    no_new_privs = first("prctl(PR_SET_NO_NEW_PRIVS", last_read)
    landlock = [i for i, line in enumerate(lines) if line.startswith("landlock_restrict_self(")]
    loaded = first("seccomp(SECCOMP_SET_MODE_FILTER, 0, ", no_new_privs)
    written = first("write(1, ")
    check(last_read < no_new_privs < loaded < written, f"out of order: {lines}")
    check(all(no_new_privs < i < loaded for i in landlock), f"Landlock out of order: {lines}")
    between = [line for line in lines[last_read + 1:loaded] if not line.startswith((*CONFINING, "ioctl(1, ", "getpid"))]
    check(between == [], f"other calls before the filter: {between}")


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
            raise Skipped(f"the kernel offers no {call}: {lines}")
        when = f":when={found[0] + 1}"
    result, _ = traced([p.flagunseal], call, RegularFile(pair_bytes()), ["-e", f"inject={call}:{fault}{when}"])
    compare(result, status=status, stdout=stdout, stderr=stderr)


def cannot_confine(what):
    return bad(f"cannot confine the run: {what}")


VERSION_QUERY = r"landlock_create_ruleset\(NULL, "
RULESET = r"landlock_create_ruleset\([^N]"
LOAD = r"seccomp\(SECCOMP_SET_MODE_FILTER, 0, "

# What the kernel does not offer is left out; any other failure stops the run before it parses a byte:
# name, call, the trace line's start, fault, stdout, stderr, status.
suite.table([
    ("no_new_privs_refused", "prctl", r"prctl\(PR_SET_NO_NEW_PRIVS", "error=EPERM", b"",
     cannot_confine("no_new_privs: Operation not permitted"), 1),
    ("landlock_not_in_the_kernel", "landlock_create_ruleset", VERSION_QUERY, "error=ENOSYS", FLAG, "", 0),
    ("landlock_turned_off_at_boot", "landlock_create_ruleset", VERSION_QUERY, "error=EOPNOTSUPP", FLAG, "", 0),
    ("landlock_version_refused", "landlock_create_ruleset", VERSION_QUERY, "error=EINVAL", b"",
     cannot_confine("Landlock: Invalid argument"), 1),
    ("landlock_ruleset_refused", "landlock_create_ruleset", RULESET, "error=E2BIG", b"",
     cannot_confine("Landlock ruleset: Argument list too long"), 1),
    ("landlock_ruleset_out_of_memory", "landlock_create_ruleset", RULESET, "error=ENOMEM", b"", OUT_OF_MEMORY, 1),
    ("landlock_restriction_refused", "landlock_restrict_self", r"landlock_restrict_self\(", "error=EPERM", b"",
     cannot_confine("Landlock: Operation not permitted"), 1),
    ("no_seccomp_call", "seccomp", None, "error=ENOSYS", FLAG, "", 0),
    # A kernel without filters refuses libseccomp's probe of a filter flag too, and nothing is loaded;
    # once filters are offered, a refused filter is a failure.
    ("seccomp_filters_not_in_the_kernel", "seccomp", None, "error=EINVAL", FLAG, "", 0),
    ("seccomp_filter_invalid", "seccomp", LOAD, "error=EINVAL", b"", cannot_confine("seccomp filter: Invalid argument"),
     1),
    ("seccomp_filter_refused", "seccomp", LOAD, "error=EACCES", b"", cannot_confine("seccomp filter: Permission denied"),
     1),
    ("seccomp_filter_out_of_memory", "seccomp", LOAD, "error=ENOMEM", b"", OUT_OF_MEMORY, 1),
], confine_fails)

KILLED = -signal.SIGSYS


def from_inside(p, what, status, stdout):
    needs_seccomp()
    compare(run([p.probe, what], stdout=CAPTURE), status=status, stdout=stdout, stderr="")


# What a fault in the parser might try, and what the rest of the run, and glibc for it, may do: name, what
# the probe does once confined, its status (minus the signal that ended it), its stdout.
suite.table([
    ("an_open_kills", "open", KILLED, "confined\n"),
    ("an_execve_kills", "execve", KILLED, "confined\n"),
    ("a_connect_kills", "connect", KILLED, "confined\n"),
    ("a_new_socket_kills", "socket", KILLED, "confined\n"),
    ("a_write_to_another_descriptor_kills", "write3", KILLED, "confined\n"),
    ("executable_memory_kills", "mmap_exec", KILLED, "confined\n"),
    ("making_memory_executable_kills", "mprotect_exec", KILLED, "confined\n"),
    ("a_signal_to_another_process_kills", "kill_parent", KILLED, "confined\n"),
    ("abort_still_aborts", "abort", -signal.SIGABRT, "confined\n"),
    ("abort_still_aborts_where_sigabrt_was_ignored", "abort_ignored", -signal.SIGABRT, "confined\n"),
    ("memory_runs_out_as_usual", "out_of_memory", 0, "confined\nOK\n"),
    ("a_write_to_standard_error", "write", 0, "confined\nOK\n"),
], from_inside)


@suite.case
def landlock_alone_denies_files(p):
    """Where seccomp is not offered (strace makes every seccomp call fail with ENOSYS), Landlock still holds:
    the open fails, and the run goes on."""
    needs_seccomp()
    _, lines = traced([p.probe, "open"], "landlock_create_ruleset", b"")
    if not any(re.match(VERSION_QUERY, line) and "= -1" not in line for line in lines):
        raise Skipped(f"the kernel offers no Landlock: {lines}")
    result, _ = traced([p.probe, "open"], "seccomp", b"", ["-e", "inject=seccomp:error=ENOSYS"])
    compare(result, status=1, stdout="confined\nEACCES\n", stderr="")


if __name__ == "__main__":
    raise SystemExit(suite.main())
