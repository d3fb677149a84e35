#!/usr/bin/env python3
"""Recovers a flag from flagseal's two output lines, independently of flagseal's own code.

Usage: unseal.py < lines   (writes the recovered flag, trailing zero bytes dropped, to stdout)

Decryption is left to `openssl enc -d -aes-256-ecb -nopad`.
"""
import re
import subprocess
import sys

from harness import FLAG_OPENING, KEY_OPENING

# The constant every Xored layer masks each leaf byte with (flagseal::layer_mask).
LAYER_MASK = 0xA5
PLAIN, REVERSED, XORED = 0, 1, 2

LINE = re.compile(f"({re.escape(KEY_OPENING)}|{re.escape(FLAG_OPENING)})" + r"\[([0-9, ]*)\]!")


def parse_lines(text):
    """The serialized key and flag values of the two lines, as lists of ints."""
    found = {}
    for opening, numbers in LINE.findall(text):
        found[opening] = [int(n) for n in numbers.split(", ")] if numbers else []
    return found[KEY_OPENING], found[FLAG_OPENING]


def unlayer(serialized):
    """Undoes the layers of one serialized value: returns (layer indices, outermost first; leaf bytes
    as they went into the first layer)."""
    layers = []
    at = 0
    while True:
        index = int.from_bytes(bytes(serialized[at:at + 4]), "little")
        at += 4
        if index == PLAIN:
            break
        if index not in (REVERSED, XORED):
            raise ValueError(f"unknown layer index {index} at byte {at - 4}")
        layers.append(index)
    leaf = list(serialized[at:])
    # The outermost layer was put on last, so it is undone first.
    for index in layers:
        leaf = leaf[::-1] if index == REVERSED else [b ^ LAYER_MASK for b in leaf]
    return layers, bytes(leaf)


def decrypt(key, ciphertext):
    """AES-256 decryption of each 16-byte block by itself, by openssl."""
    done = subprocess.run(
        ["openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", key.hex()],
        input=ciphertext, capture_output=True, check=True)
    return done.stdout


def unseal(text):
    """The flag buffer sealed in the two lines: the bytes read, then zero bytes up to 64."""
    key_value, flag_value = parse_lines(text)
    _, key = unlayer(key_value)
    _, ciphertext = unlayer(flag_value)
    return decrypt(key, ciphertext)


if __name__ == "__main__":
    sys.stdout.buffer.write(unseal(sys.stdin.read()).rstrip(b"\0"))
