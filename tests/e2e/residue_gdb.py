"""Run inside gdb by residue.py (gdb -x): runs the program with the redirections in RESIDUE_RUN, notes what
each call of libc's getrandom for 32 bytes gave (or, with RESIDUE_REFUSE_RANDOM set to 1, makes each
getrandom(2) system call for 32 bytes fail with EIO, and the call with it), and takes three snapshots: as
the program enters its first write(2) to descriptor 1 (into RESIDUE_OUT/first_write/, if it makes one), as
it enters libc's exit(), once main has returned and before the exit handlers run over the dead stack (into
RESIDUE_OUT/libc_exit/, if it gets there), and as it enters exit_group (into RESIDUE_OUT/). A snapshot is
the bytes of every writable mapping (memory; where each begins there, and its name, in mappings) and the
vector registers (registers). The noted random bytes go to RESIDUE_OUT/random; then the program is killed.
x86-64 only.

The bytes are taken as libc's getrandom returns them, not from the system call: glibc 2.41 and later make
them in user space with the vDSO's own ChaCha20, whose system call only seeds that generator.

The settings come as gdb convenience variables, set with -iex before this file runs.
"""
import re
from pathlib import Path

import gdb

WRITE, GETRANDOM, EXIT_GROUP = 1, 318, 231
ENOSYS = -38  # what rax holds when a system call is entered
EIO = -5
NOT_IN_A_CALL = 2**64 - 1  # orig_rax at a breakpoint


def setting(name):
    return gdb.parse_and_eval(f"${name}").string()


def integer(expression):
    return int(gdb.parse_and_eval(expression)) & (2**64 - 1)


def writable_mappings(pid):
    """(start, end, name) of each writable mapping."""
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            if "w" in fields[1]:
                start, end = (int(a, 16) for a in fields[0].split("-"))
                yield start, end, fields[5] if len(fields) > 5 else "anonymous"


def vector_registers(frame):
    """Each vector register's bytes, at the widest form this processor has: zmm, ymm or xmm."""
    found = {}
    for name, field, count in (("zmm", "v64_int8", 32), ("ymm", "v32_int8", 16), ("xmm", "v16_int8", 16)):
        for n in range(count):
            if n in found:
                continue
            try:
                value = frame.read_register(f"{name}{n}")[field]
            except (gdb.error, ValueError):
                continue
            low, high = value.type.range()
            found[n] = bytes(int(value[i]) & 0xFF for i in range(low, high + 1))
    return found


def snapshot(folder):
    folder.mkdir(exist_ok=True)
    inferior = gdb.selected_inferior()
    with open(folder / "memory", "wb") as memory, open(folder / "mappings", "w") as names:
        for start, end, name in writable_mappings(inferior.pid):
            names.write(f"{memory.tell()} {end - start} {name}\n")
            memory.write(bytes(inferior.read_memory(start, end - start)))
            memory.write(b"\0" * 64)  # no run found across two mappings
    registers = vector_registers(gdb.selected_frame())
    (folder / "registers").write_bytes(b"".join(registers[n] for n in sorted(registers)))


def main():
    out = Path(setting("residue_out"))
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set breakpoint pending on")
    gdb.execute("catch syscall write getrandom exit_group")
    gdb.execute("break exit")
    random_call = gdb.Breakpoint("getrandom", internal=True)
    # The breakpoints of the latest stop, and the call to libc's getrandom for 32 bytes under way: its
    # buffer and the breakpoint where it returns. The vDSO's getrandom, which libc's calls, has the same name.
    stopped_at = []
    gdb.events.stop.connect(lambda event: stopped_at.__setitem__(
        slice(None), getattr(event, "breakpoints", [])))
    in_call = None
    refuse = setting("residue_refuse_random") == "1"
    gdb.execute(f"run {setting('residue_run')}", to_string=True)
    drawn = b""
    written = False
    while True:
        number = integer("$orig_rax")
        if number == EXIT_GROUP:
            break
        if number == NOT_IN_A_CALL and random_call in stopped_at:
            if in_call is None and integer("$rsi") == 32:
                returns_to = gdb.newest_frame().older().pc()
                in_call = integer("$rdi"), gdb.Breakpoint(f"*{returns_to:#x}", internal=True, temporary=True)
            gdb.execute("continue", to_string=True)
            continue
        if number == NOT_IN_A_CALL and in_call is not None and in_call[1] in stopped_at:
            buffer, _ = in_call
            in_call = None
            if integer("$rax") == 32:
                drawn += bytes(gdb.selected_inferior().read_memory(buffer, 32))
            gdb.execute("continue", to_string=True)
            continue
        if number == NOT_IN_A_CALL:
            snapshot(out / "libc_exit")
            gdb.execute("continue", to_string=True)
            continue
        entering = integer("$rax") == ENOSYS & (2**64 - 1)
        if number == WRITE and entering and integer("$rdi") == 1 and not written:
            snapshot(out / "first_write")
            written = True
        if refuse and number == GETRANDOM and not entering and integer("$rax") == 32 and integer("$rsi") == 32:
            gdb.execute(f"set $rax = {EIO}")
        gdb.execute("continue", to_string=True)
    snapshot(out)
    (out / "random").write_bytes(drawn)
    gdb.execute("kill")


try:
    main()
except Exception as error:  # gdb -batch would go on with a half-written result
    print(f"residue_gdb: {error}")
    gdb.execute("kill")
    raise SystemExit(1)
