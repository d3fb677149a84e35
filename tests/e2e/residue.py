#!/usr/bin/env python3
"""What a run leaves behind: each program runs under gdb and is stopped as it enters exit_group; every
writable mapping and every vector register is then searched for the flag, the AES key in each of the four
forms the layers give it (and any 24-byte run of one), and each of its round keys. And what another process
of the same (unprivileged) user can take from a run that waits in its read: neither its memory through
/proc/PID/mem nor, with `ulimit -c unlimited`, a core file when SIGQUIT ends it.

Usage: residue.py [--list] [--case NAME]... path/to/gdb path/to/flagseal path/to/flagunseal

flagseal's key is worked out from what the kernel's getrandom gave it (openssl's ChaCha20 keystream, as
sealing_run.py does), and its generator's key and unused keystream are looked for too; the round keys
come from a key expansion written here, independently of the product.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import types
from pathlib import Path

from flagunseal import sealed_pair
from harness import FLAG_OPENING, ROOT, TARGET_PROCESSOR, TIMEOUT, Failed, Skipped, Suite, check
from unseal import LAYER_MASK, REVERSED, XORED

suite = Suite("residue", "gdb", "flagseal", "flagunseal")

FLAG = b"flag{nothing is left behind 0451}"
KEY = bytes(range(101, 133))
RUN_LENGTH = 24
GDB_SCRIPT = Path(__file__).with_name("residue_gdb.py")


# --- AES-256 key expansion (FIPS 197, 5.2), for the round keys to look for -----------------------------

def _xtime(a):
    return ((a << 1) ^ 0x1B) & 0xFF if a & 0x80 else a << 1


def _multiply(a, b):
    product = 0
    while b:
        if b & 1:
            product ^= a
        a, b = _xtime(a), b >> 1
    return product


def _sbox():
    inverse = [0] + [next(y for y in range(1, 256) if _multiply(x, y) == 1) for x in range(1, 256)]
    box = []
    for x in range(256):
        b = inverse[x]
        s = b
        for shift in range(1, 5):
            s ^= ((b << shift) | (b >> (8 - shift))) & 0xFF
        box.append(s ^ 0x63)
    return box


SBOX = _sbox()


def round_keys(key):
    """The 15 round keys of AES-256 under key."""
    words = [list(key[4 * i:4 * i + 4]) for i in range(8)]
    rcon = 1
    for i in range(8, 60):
        word = list(words[i - 1])
        if i % 8 == 0:
            word = [SBOX[b] for b in word[1:] + word[:1]]
            word[0] ^= rcon
            rcon = _xtime(rcon)
        elif i % 8 == 4:
            word = [SBOX[b] for b in word]
        words.append([a ^ b for a, b in zip(words[i - 8], word)])
    return [bytes(sum(words[4 * r:4 * r + 4], [])) for r in range(15)]


def inverse_mix_columns(block):
    """What the equivalent inverse cipher keeps for a middle round (FIPS 197, 5.3.5)."""
    out = []
    for c in range(4):
        a = block[4 * c:4 * c + 4]
        for r in range(4):
            out.append(_multiply(a[r], 14) ^ _multiply(a[(r + 1) % 4], 11) ^ _multiply(a[(r + 2) % 4], 13)
                       ^ _multiply(a[(r + 3) % 4], 9))
    return bytes(out)


# --- Looking ---------------------------------------------------------------------------------------------

def secrets_of(key, flag):
    """Name and bytes of everything a run must not leave behind."""
    forms = {"the key": key, "the reversed key": key[::-1], "the masked key": bytes(b ^ LAYER_MASK for b in key),
             "the reversed masked key": bytes(b ^ LAYER_MASK for b in key[::-1])}
    found = {"the flag": flag}
    for name, form in forms.items():
        for at in range(len(form) - RUN_LENGTH + 1):
            found[f"bytes {at}-{at + RUN_LENGTH - 1} of {name}"] = form[at:at + RUN_LENGTH]
    keys = round_keys(key)
    for r, round_key in enumerate(keys):
        found[f"round key {r}"] = round_key
    for r in range(1, 14):
        found[f"decryption round key {r}"] = inverse_mix_columns(keys[r])
    return found


# A copy left behind may lie where a later frame happens to cover it in one run and not in the next: each
# row runs with the stack moved by this many bytes of environment, in turn.
STACK_SHIFTS = (0, 24, 200)


def stop_at_exit(p, program, args, stdin, stdout, refuse_random=False, shift=0):
    """Runs program under gdb up to its exit_group, its stack moved down by about `shift` bytes: its
    snapshots at_exit, at_libc_exit and at_first_write (memory, registers; the last two None without a call
    of libc's exit() or a write to standard output), the random bytes it drew (none when refuse_random makes
    the kernel's random source fail), what it wrote to standard output unless that was given, and what to
    standard error."""
    if TARGET_PROCESSOR != "x86_64":
        raise Skipped("the gdb script reads x86-64 registers")
    with tempfile.TemporaryDirectory(prefix="residue-") as folder:
        folder = Path(folder)
        (folder / "stdin").write_bytes(stdin)
        redirections = " ".join([*args, f"< {folder / 'stdin'}", f"> {stdout or folder / 'stdout'}",
                                 f"2> {folder / 'stderr'}"])
        done = subprocess.run(
            [p.gdb, "-nx", "-batch", "-iex", f"set $residue_out = \"{folder}\"",
             "-iex", f"set $residue_run = \"{redirections}\"",
             "-iex", f"set $residue_refuse_random = \"{1 if refuse_random else 0}\"", "-x", GDB_SCRIPT, program],
            capture_output=True, timeout=TIMEOUT * 3, cwd=ROOT, env={**os.environ, "RESIDUE_STACK_SHIFT": "x" * shift})
        said = done.stdout + done.stderr
        if any(sign in said for sign in (b"Cannot access memory", b"Permission denied", b"ptrace:")):
            raise Skipped("needs root (CAP_SYS_PTRACE): gdb cannot read a non-dumpable process here")
        if not (folder / "random").exists():
            raise Failed(f"gdb stopped early:\n{done.stdout.decode()}{done.stderr.decode()}")
        first, libc_exit = folder / "first_write", folder / "libc_exit"
        return types.SimpleNamespace(
            at_exit=snapshot(folder), at_first_write=snapshot(first) if first.exists() else None,
            at_libc_exit=snapshot(libc_exit) if libc_exit.exists() else None,
            drawn=(folder / "random").read_bytes(), printed=b"" if stdout else (folder / "stdout").read_bytes(),
            said=(folder / "stderr").read_bytes())


def snapshot(folder):
    """(memory, registers) as residue_gdb.py saved them in folder."""
    mappings = [line.split(maxsplit=2) for line in (folder / "mappings").read_text().splitlines()]
    memory = Memory((folder / "memory").read_bytes(), [(int(at), int(size), name) for at, size, name in mappings])
    return memory, (folder / "registers").read_bytes()


class Memory:
    """The writable mappings' bytes, one after another, and where each begins among them."""

    def __init__(self, data, mappings):
        self.data, self.mappings = data, mappings

    def where(self, secret):
        """The name of the mapping that holds secret, or None."""
        at = self.data.find(secret)
        if at < 0:
            return None
        return next((f"{name} (+{at - start:#x})" for start, size, name in self.mappings if start <= at < start + size),
                    "memory")


def expect_nothing_left(snapshot, secrets, when="at exit", in_memory=None):
    """Nothing of secrets in memory or a vector register, nothing of in_memory in memory. (The library's
    string functions leave pieces of the text they last read in vector registers, whatever it was.)"""
    memory, registers = snapshot
    left = []
    for name, secret in (secrets | (in_memory or {})).items():
        if (place := memory.where(secret)) is not None:
            left.append(f"{name} in {place}")
        if name in secrets and secret in registers:
            left.append(f"{name} in a vector register")
    check(not left, f"left behind {when}:\n    " + "\n    ".join(left))


def expect_nothing_left_at_the_end(run, secrets, in_memory=None, for_the_exit_handlers=()):
    """Nothing left at libc's exit(), where the dead stack is still as the run left it, but the secrets
    named in for_the_exit_handlers, which those wipe; and nothing at all at exit_group, after them."""
    check(run.at_libc_exit is not None, "the program never called libc's exit()")
    expect_nothing_left(run.at_libc_exit, {n: s for n, s in secrets.items() if n not in for_the_exit_handlers},
                        "at libc's exit()", in_memory)
    expect_nothing_left(run.at_exit, secrets, "at exit_group", in_memory)


# flagseal draws 52 bytes from its generator's first 64-byte block: the key, then one per layer.
DRAWN = 32 + 2 * 10


def keystream(drawn):
    """The generator's first block: its ChaCha20 keystream under the key it drew from the kernel."""
    check(len(drawn) == 32, f"{len(drawn)} bytes drawn from getrandom, expected 32")
    return subprocess.run(["openssl", "enc", "-chacha20", "-K", drawn.hex(), "-iv", bytes(16).hex()],
                          input=bytes(64), capture_output=True, check=True).stdout


def leaf_form(key, choices):
    """The key as its leaf holds it once each draw has put its layer on: reversed for an even draw,
    masked for an odd one."""
    if sum(1 for draw in choices if draw & 1 == 0) % 2:
        key = key[::-1]
    if sum(1 for draw in choices if draw & 1) % 2:
        key = bytes(b ^ LAYER_MASK for b in key)
    return key


def line_pieces(text, name):
    """64-byte pieces of each line of text, which held the key in decimal, so that a buffer of it shows."""
    return {f"bytes {at}-{at + 63} of {name} {n}": line[at:at + 64]
            for n, line in enumerate(text.splitlines(True), 1) for at in range(0, len(line) - 63, 64)}


def flagseal_row(p, stdin, stdout, also):
    for shift in STACK_SHIFTS:
        flagseal_run(stop_at_exit(p, p.flagseal, [], stdin, stdout, shift=shift), also)


def flagseal_run(run, also):
    stream = keystream(run.drawn)
    key = stream[:32]  # the AES key is the first 32 bytes drawn
    secrets = secrets_of(key, FLAG)
    # While the first line goes out, the key lives only in its leaf, layered, and in the serialized line:
    # not as the key array, nor in the other forms; and the cipher is gone with its round keys.
    check(run.at_first_write is not None, "flagseal wrote nothing to standard output")
    leaf = leaf_form(key, stream[32:DRAWN:2])
    expect_nothing_left(run.at_first_write, {name: secret for name, secret in secrets.items() if secret not in leaf},
                        "at the first write")
    # The generator lives until the thread's exit handlers wipe it.
    generator = {"the generator's key": run.drawn, "the generator's unused keystream": stream[DRAWN:]}
    secrets.update(generator)
    # The text of the lines too, which the writer's buffer held, in pieces: a released block loses its start.
    secrets.update(line_pieces(run.printed, "printed line"))
    secrets.update(also)
    expect_nothing_left_at_the_end(run, secrets, for_the_exit_handlers=generator)


# 7,000 bytes into the input, past the flag: the reader's buffer held it too, and the flag buffer the
# first 64 bytes, until the run refused them.
MARKER = b"marker{the rest of the input}"
LONG_INPUT = FLAG + bytes(7000 - len(FLAG)) + MARKER + b"x" * (9 * 1024 - 7000 - len(MARKER))

suite.table([
    ("flagseal_succeeding", FLAG, None, {}),
    ("flagseal_failing_to_print", FLAG, "/dev/full", {}),
], flagseal_row)


@suite.case
def flagseal_refusing_9_kib_of_input(p):
    for shift in STACK_SHIFTS:
        run = stop_at_exit(p, p.flagseal, [], LONG_INPUT, None, shift=shift)
        check(run.printed == b"" and run.drawn == b"", "flagseal went on past the refused input")
        expect_nothing_left_at_the_end(run, {"the flag": FLAG, "the rest of the input": MARKER})


@suite.case
def flagseal_with_its_seed_refused(p):
    # The run fails after the read, before the key exists: the flag buffer, unencrypted, unwinds.
    for shift in STACK_SHIFTS:
        run = stop_at_exit(p, p.flagseal, [], FLAG, None, refuse_random=True, shift=shift)
        check(run.said.startswith(b"thread 'main' panicked at 'failed to initialise the thread's random generator: "),
              f"flagseal did not report the refused seed: {run.said!r}")
        expect_nothing_left_at_the_end(run, {"the flag": FLAG})


def flagunseal_row(p, stdin, stdout):
    text = stdin()
    for shift in STACK_SHIFTS:
        expect_nothing_left_at_the_end(stop_at_exit(p, p.flagunseal, [], text, stdout, shift=shift),
                                       secrets_of(KEY, FLAG), in_memory=line_pieces(text, "input line"))


def good_pair():
    return sealed_pair(FLAG, KEY, [REVERSED, XORED], [XORED]).encode()


def bad_flag_line():
    key_line = good_pair().split(b"\n")[0]
    return key_line + b"\n" + FLAG_OPENING.encode() + b"[0, 0, 0, 0, 1, 2]!\n"


def changed_flag_number():
    """The good pair with one number of its flag leaf changed: a damaged flag, refused after decryption."""
    key_line, flag_line = good_pair().split(b"\n")[:2]
    numbers = flag_line[flag_line.index(b"[") + 1:flag_line.index(b"]")].split(b", ")
    numbers[-1] = str((int(numbers[-1]) + 1) % 256).encode()
    return key_line + b"\n" + FLAG_OPENING.encode() + b"[" + b", ".join(numbers) + b"]!\n"


suite.table([
    ("flagunseal_succeeding", good_pair, None),
    ("flagunseal_refusing_a_changed_number", changed_flag_number, None),
    ("flagunseal_with_a_valid_key_line_and_a_bad_flag_line", bad_flag_line, None),
    ("flagunseal_failing_to_write", good_pair, "/dev/full"),
], flagunseal_row)


# --- Another process of the same user ----------------------------------------------------------------

UNPRIVILEGED = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all"]


def as_the_user(argv):
    """argv run as an unprivileged user: nobody when the tests run as root, else the user itself."""
    return [*UNPRIVILEGED, *argv] if os.geteuid() == 0 else list(argv)


def waiting(argv, folder):
    """argv started in folder, as the user, with no core limit, waiting in its read of an open pipe."""
    r, w = os.pipe()
    child = subprocess.Popen(as_the_user(["sh", "-c", 'ulimit -c unlimited && exec "$@"', "sh", *argv]),
                             stdin=r, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)
    os.close(r)
    deadline = time.monotonic() + TIMEOUT
    while True:  # started, and past the shell: the program itself sleeps in its read
        with open(f"/proc/{child.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{child.pid}/comm") as comm:
            name = comm.read().strip()
        if fields[0] == "S" and name == Path(argv[0]).name[:15]:
            return child, w
        check(time.monotonic() < deadline, f"{argv[0]} never waited in its read")
        time.sleep(0.01)


def what_the_user_takes(argv):
    """(whether the user's own process could open the run's memory, whether SIGQUIT left a core)."""
    with tempfile.TemporaryDirectory(prefix="undumpable-") as folder:
        os.chmod(folder, 0o777)
        if os.geteuid() == 0:
            # The clone may lie where the unprivileged user cannot go (a folder of root's, mode 700): a copy
            # of the program in the folder it works in is one it can run.
            program = Path(folder) / Path(argv[0]).name
            shutil.copy(argv[0], program)
            os.chmod(program, 0o755)
            argv = [str(program), *argv[1:]]
        child, w = waiting(argv, folder)
        try:
            opener = subprocess.run(as_the_user(["python3", "-c", f"open('/proc/{child.pid}/mem', 'rb')"]),
                                    capture_output=True)
            os.kill(child.pid, signal.SIGQUIT)
            _, status = os.waitpid(child.pid, 0)
            child.returncode = -1
        finally:
            os.close(w)
            if child.returncode is None:
                child.kill()
                child.wait()
        check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGQUIT,
              f"{argv[0]} did not end by SIGQUIT (status {status:#x})")
        left = [entry for entry in Path(folder).iterdir() if str(entry) != argv[0]]
        return opener.returncode == 0, os.WCOREDUMP(status) or bool(left)


def cannot_be_read_or_dumped(p, program):
    # A program that is dumpable, as a check that this system lets the user do both to it.
    if what_the_user_takes([shutil.which("cat")]) != (True, True):
        raise Skipped("here a user can neither read its own process's memory nor get a core file")
    could_read, dumped = what_the_user_takes([getattr(p, program)])
    check(not could_read, f"a process of the same user opened {program}'s /proc/PID/mem")
    check(not dumped, f"SIGQUIT left a core file of {program}")


suite.table([
    ("flagseal_cannot_be_read_or_dumped_by_its_user", "flagseal"),
    ("flagunseal_cannot_be_read_or_dumped_by_its_user", "flagunseal"),
], cannot_be_read_or_dumped)

if __name__ == "__main__":
    raise SystemExit(suite.main())
