#!/usr/bin/env python3
"""One whole sealing run worked out beforehand: with a fixed seed, how the run uses the random stream,
and in which order it allocates, writes and releases.

Usage: sealing_run.py [--list] [--case NAME]... path/to/seeded_flagseal

seeded_flagseal is the program with getrandom giving the seed below, and a record of every allocation,
release and write to standard output printed on standard error at exit. The stream is worked out by
openssl's ChaCha20 (the generator's keystream under the seed, nonce and counter 0), the ciphertext by
openssl's AES-256-ECB.
"""
import subprocess

from harness import FLAG_OPENING, KEY_OPENING, POINTER_SIZE, Result, Suite, check, compare, run
from unseal import LAYER_MASK, PLAIN, REVERSED, XORED

suite = Suite("sealing_run", "seeded")

SEED = b"flagseal fixed seed for one run!"  # as in tests/probes/seeded_flagseal.cpp
FLAG = b"flag{seeded run}"


def openssl(*args, data):
    return subprocess.run(["openssl", "enc", *args], input=data, capture_output=True, check=True).stdout


def stream(count):
    """The first `count` bytes the generator hands out: its keystream."""
    return openssl("-chacha20", "-K", SEED.hex(), "-iv", bytes(16).hex(), data=bytes(count))


def layered(plain, choices):
    """The serialized value after one layer per draw, the first draw innermost: the indices outermost
    first, the leaf index, then the leaf as the layers left it."""
    layers = [XORED if draw & 1 else REVERSED for draw in choices]
    leaf = plain[::-1] if layers.count(REVERSED) % 2 else plain
    if layers.count(XORED) % 2:
        leaf = bytes(b ^ LAYER_MASK for b in leaf)
    value = []
    for index in reversed(layers):
        value += [index, 0, 0, 0]
    return value + [PLAIN, 0, 0, 0] + list(leaf)


def line(opening, value):
    return f"{opening}[{', '.join(map(str, value))}]!\n"


@suite.case
def seeded_run_uses_the_stream_and_releases_in_order(p):
    draws = stream(52)
    key = draws[:32]  # draw i + 1 is key byte i
    key_choices, flag_choices = draws[32::2], draws[33::2]  # each round: the key's draw, then the flag's
    # The seed must tell the orders apart: some round where the two draws give different layers.
    check(any((k ^ f) & 1 for k, f in zip(key_choices, flag_choices)), "the seed cannot tell the draws apart")
    ciphertext = openssl("-aes-256-ecb", "-nopad", "-K", key.hex(), data=FLAG.ljust(64, b"\0"))
    key_line = line(KEY_OPENING, layered(key, key_choices))
    flag_line = line(FLAG_OPENING, layered(ciphertext, flag_choices))

    result = run([p.seeded], stdin=FLAG)
    compare(result, status=0, stdout=key_line + flag_line)
    # From the key's vector on: the key line goes out before its vector is released and the flag is
    # serialized; the writer's buffer is made on the first print; at the end the flag value's ten
    # blocks (a 64-byte leaf or a pointer, and the tag, padded to a pointer: 72 bytes each on a 64-bit
    # target) go, then the key value's (32-byte leaves); the exit clean-up drops the writer's buffer.
    start = result.err.find(b"new 76\n")
    check(start >= 0, f"no allocation of the key's 76 bytes in {result.err!r}")
    expected = ("new 76\nnew[] 1024\n" f"write {len(key_line)}\n" "delete 76\nnew 108\n" f"write {len(flag_line)}\n"
                "delete 108\n" + f"delete {64 + POINTER_SIZE}\n" * 10 + f"delete {32 + POINTER_SIZE}\n" * 10
                + "delete[]\n")
    compare(Result(status=None, out=None, err=result.err[start:]), stderr=expected)


if __name__ == "__main__":
    raise SystemExit(suite.main())
