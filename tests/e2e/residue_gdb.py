"""Run inside gdb by residue.py (gdb -x): runs the program with the redirections in RESIDUE_RUN, notes what
each getrandom(2) call of 32 bytes gave, and when the program enters exit_group writes the bytes of every
writable mapping to RESIDUE_OUT/memory (where each begins there, and its name, to RESIDUE_OUT/mappings),
the vector registers to RESIDUE_OUT/registers and the noted random bytes to RESIDUE_OUT/random, then kills
the program. x86-64 only.

The settings come as gdb convenience variables, set with -iex before this file runs.
"""
import re
from pathlib import Path

import gdb

GETRANDOM, EXIT_GROUP = 318, 231
ENOSYS = -38  # what rax holds when a system call is entered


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


def main():
    out = Path(setting("residue_out"))
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("catch syscall getrandom exit_group")
    gdb.execute(f"run {setting('residue_run')}", to_string=True)
    drawn = b""
    while True:
        number = integer("$orig_rax")
        if number == EXIT_GROUP:
            break
        returned = integer("$rax")
        if number == GETRANDOM and returned == 32 and integer("$rsi") == 32:
            drawn += bytes(gdb.selected_inferior().read_memory(integer("$rdi"), 32))
        gdb.execute("continue", to_string=True)
    inferior = gdb.selected_inferior()
    with open(out / "memory", "wb") as memory, open(out / "mappings", "w") as names:
        for start, end, name in writable_mappings(inferior.pid):
            names.write(f"{memory.tell()} {end - start} {name}\n")
            memory.write(bytes(inferior.read_memory(start, end - start)))
            memory.write(b"\0" * 64)  # no run found across two mappings
    registers = vector_registers(gdb.selected_frame())
    (out / "registers").write_bytes(b"".join(registers[n] for n in sorted(registers)))
    (out / "random").write_bytes(drawn)
    gdb.execute("kill")


try:
    main()
except Exception as error:  # gdb -batch would go on with a half-written result
    print(f"residue_gdb: {error}")
    gdb.execute("kill")
    raise SystemExit(1)
