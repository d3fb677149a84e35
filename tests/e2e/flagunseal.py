#!/usr/bin/env python3
"""flagunseal as a user runs it: exact stdout, stderr and exit status.

Usage: flagunseal.py [--list] [--case NAME]... path/to/flagunseal path/to/flagseal path/to/starved_flagunseal VERSION

Sealed pairs are either made by the real flagseal or built here, with openssl for the encryption;
every recovered flag is also checked against the independent decoder unseal.py. starved_flagunseal is
the program with an allocator that refuses what the environment variable STARVE asks; a build with the
sanitizers has none (any path that is not a program), and its cases are skipped.
"""
import functools
import html
import quopri
import unicodedata
import os
import random
import re
import shutil
import string
import subprocess
import tempfile
from pathlib import Path
from typing import NamedTuple

from harness import (CAPTURE, CLOSED, CXX_LIBRARY, DEV_FULL, DIRECTORY, FLAG_OPENING, KEY_OPENING, NO_PEER, NO_READER,
                     ROOT, SEALED_LINES, TIMEOUT, Failed, File, RegularFile, Skipped, Suite, check, compare, run)
import pty
import termios
from unseal import LAYER_MASK, PLAIN, REVERSED, XORED, unseal

suite = Suite("flagunseal", "flagunseal", "flagseal", "starved", values=("version",))

USAGE = "usage: flagunseal [--force | --strict] [--keep-padding] [FILE]...\n"
HELP = USAGE + (
    "Recovers the flag from the key line and the flag line that flagseal printed, read from each FILE\n"
    "in turn as one input, or from standard input where FILE is \"-\" or there is none, and writes it to\n"
    "standard output as it was sealed, without the zero bytes that padded it to 64.\n"
    "\n"
    "  --force         write the flag even when it shows damage, with a warning\n"
    "  --strict        write nothing when the flag shows damage: the default\n"
    "  --keep-padding  write all 64 decrypted bytes, the padding included\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "  --              end of the options: what follows is FILE, even when it starts with \"-\"\n"
    "\n"
    "What a copy through chat, mail or a terminal does around the numbers is undone: wraps, quoting,\n"
    "typographic apostrophes, Unicode spaces, other text before, between and after the lines. A changed\n"
    "number is not: a flag that is not text (UTF-8 without controls but tab and line feed, and without\n"
    "format characters), or whose zero padding holds other bytes, shows damage, and nothing is written.\n"
    "Under --force it is written with a warning; to a terminal, what the terminal would act on is\n"
    "written escaped, as \\x1b or \\u202e.\n"
    "\n"
    "Exit status: 0 when the flag was written (or is empty), 1 when the input is not a sealed pair or\n"
    "shows damage, a file could not be read or written, memory ran out, or the run could not be made\n"
    "non-dumpable or confined, 2 when the command line is wrong.\n")
PADDING_MEANING = ": the pair is damaged, or its two lines are not from the same run"
NOT_TEXT_MEANING = ": the pair is damaged or its lines are mixed, or the flag was sealed holding such bytes"
REFUSED = "; nothing written (--force writes it anyway)"
ESCAPED_NOTE = ("flagunseal: note: what the terminal would act on is shown escaped, as \\x1b or \\u202e, and a "
                "backslash as \\\\; for the exact bytes, send standard output to a file\n")
EMPTY_NOTE = "flagunseal: note: the flag is empty: flagseal was given no input\n"
INPUT_LIMIT = 4 << 20
ROUND_TRIPS = 150


# Pairs built here, independently of the product code.

def encrypt(key, plaintext):
    """AES-256-ECB of each 16-byte block by itself, by openssl."""
    return subprocess.run(["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", key.hex()],
                          input=plaintext, capture_output=True, check=True).stdout


def layered(orig, layers):
    """The serialized value of `orig` under `layers` (top first): each layer's index as 4 bytes, the
    leaf marker, then the leaf as the layers left it."""
    leaf = list(orig)
    for layer in reversed(layers):
        leaf = leaf[::-1] if layer == REVERSED else [b ^ LAYER_MASK for b in leaf]
    out = []
    for layer in layers:
        out += [layer, 0, 0, 0]
    return out + [PLAIN, 0, 0, 0] + leaf


def line(opening, value):
    return f"{opening}[{', '.join(map(str, value))}]!"


def sealed_pair(flag, key, key_layers, flag_layers):
    ciphertext = encrypt(key, flag.ljust(64, b"\0"))
    return (line(KEY_OPENING, layered(key, key_layers)) + "\n"
            + line(FLAG_OPENING, layered(ciphertext, flag_layers)) + "\n")


# A fixed pair that the tables below vary: the key under Reversed over Xored, the flag under one Xored.
# The flag line takes openssl, so it is made on first use, not when CMake lists the cases; a row's input
# (or expected text) that needs it is a function that makes it.
FLAG = b"flag{fixed}"
KEY = bytes(range(32))
KEY_LINE = line(KEY_OPENING, layered(KEY, [REVERSED, XORED]))
KEY_LEAF = layered(KEY, [REVERSED, XORED])[12:]


@functools.cache
def flag_line():
    return line(FLAG_OPENING, layered(encrypt(KEY, FLAG.ljust(64, b"\0")), [XORED]))


def flag_leaf():
    return [int(n) for n in flag_line()[len(FLAG_OPENING) + 1:-2].split(", ")][8:]


def pair():
    return f"{KEY_LINE}\n{flag_line()}\n"


@functools.cache
def other_flag_line():
    """A flag line sealed under another key than the fixed pair's."""
    return line(FLAG_OPENING, layered(encrypt(bytes(range(1, 33)), FLAG.ljust(64, b"\0")), [XORED]))


def mistyped_key_line():
    """The fixed key line with its last key byte one off."""
    return key_line_with([1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0] + KEY_LEAF[:-1] + [KEY_LEAF[-1] ^ 1])


def pair_bytes():
    return pair().encode()


def pair_with(old, new, count=-1):
    """The fixed pair with `old` replaced by `new` (the first `count` times, or every time), as input."""
    return lambda: pair().replace(old, new, count).encode()


def with_the_flag_line(first):
    """The line `first`, then the fixed flag line, as input."""
    return lambda: f"{first}\n{flag_line()}\n".encode()


def made(value):
    """A row's value, or what the function in its place makes."""
    return value() if callable(value) else value


def key_line_with(numbers):
    return line(KEY_OPENING, numbers)


def flag_line_with(numbers):
    return line(FLAG_OPENING, numbers)


def bad(message):
    return f"flagunseal: {message}\n"


BASE64_HINT = ("; the input looks like a mail's body in base64: open the mail in a mail reader and copy the pair from "
               "there, or decode the body with base64 -d")
QUOTED_PRINTABLE_HINT = ("; the input looks like a mail's body in quoted-printable (=E2=80=99 and the like): open the "
                         "mail in a mail reader and copy the pair from there")
HTML_HINT = ("; the input looks like HTML, its characters written as entities (&#39; and the like): open it in a "
             "browser and copy the pair from there")


def no_pair_in(data, hint):
    """The message for input that holds no list: the key line missing at its end, and the hint."""
    def message():
        lines = made(data).count(b"\n") + 1
        return bad(f"line {lines}: expected the key line, found the end of the input{hint}")
    return message


def numbers_of(values):
    return ", ".join(map(str, values))


# What the 64 decrypted bytes show of damage, worked out here from Python's own UTF-8 decoder.

def first_not_text(data):
    """(offset, what) of the first byte that is not text (UTF-8 without controls but tab and line feed, and
    without format characters), or None."""
    at = 0
    while at < len(data):
        for size in range(1, 5):
            try:
                code = ord(data[at:at + size].decode("utf-8"))
                break
            except UnicodeDecodeError:
                continue
        else:
            return at, f"byte 0x{data[at]:02x} (not UTF-8)"
        if (code < 0x20 and code not in (0x09, 0x0a)) or code == 0x7f:
            return at, f"control byte 0x{code:02x}"
        if 0x80 <= code <= 0x9f:
            return at, f"control character U+{code:04X}"
        # Python's Unicode may be older than the program's: the rows stay clear of the newest format
        # characters.
        if unicodedata.category(chr(code)) == "Cf":
            return at, f"format character U+{code:04X}"
        at += size
    return None


NO_STRUCTURE = "the decrypted bytes show neither text nor zero padding"


def holds_padding(data):
    """Two zero bytes in a row, or a zero byte that ends its 16-byte block: what random bytes seldom hold."""
    return any(data[i] == 0 and (data[i + 1:i + 2] == b"\0" or i % 16 == 15) for i in range(len(data)))


def damage_seen(decrypted):
    zero = decrypted.find(0) if 0 in decrypted else len(decrypted)
    stray = next((i for i in range(zero, len(decrypted)) if decrypted[i] != 0), None)
    found = first_not_text(decrypted[:zero])
    # Not a whole block of text, and no padding: no offset means anything.
    if (stray is not None or found is not None) and (found[0] if found else zero) < 16 and not holds_padding(decrypted):
        return NO_STRUCTURE
    if stray is not None:
        return f"the zero padding from offset {zero} on holds byte 0x{decrypted[stray]:02x} at offset {stray}"
    if found is None:
        return None
    lead = "the flag has no zero padding, and holds" if zero == len(decrypted) else "the flag holds"
    return f"{lead} {found[1]} at offset {found[0]}"


def meaning(seen):
    return PADDING_MEANING if seen.startswith(("the zero padding", NO_STRUCTURE)) else NOT_TEXT_MEANING


def warning(seen):
    return f"flagunseal: warning: {seen}{meaning(seen)}\n" if seen is not None else ""


def refusal(seen):
    return bad(f"{seen}{meaning(seen)}{REFUSED}")


def warned_for(text):
    """The warning flagunseal gives under --force for the lines, by unseal.py's decryption."""
    return warning(damage_seen(unseal(text)))


class Refused(NamedTuple):
    """The input bytes in a regular file on standard input and the arguments, refused: stderr, nothing on
    stdout, the status. The input and stderr may be functions that make them."""
    name: str
    data: object
    stderr: object
    args: tuple | list = ()
    stdout: object = b""
    status: int = 1


class Unsealed(NamedTuple):
    """As Refused, a run that writes the flag: stdout (or a function that makes it), stderr and the status."""
    name: str
    data: object
    args: tuple | list = ()
    stdout: object = FLAG
    stderr: object = ""
    status: int = 0


# U+007F, U+0080, U+07FF, U+0800, U+FFFF, U+10000, U+10FC00 (DBFF DC00), U+10FFFF (DBFF DFFF).
UTF_8_LENGTHS = "\x7f\u0080\u07ff\u0800\uffff\U00010000\U0010fc00\U0010ffff"


MALFORMED = [
    # The end of the input is on the line after the last line feed.
    Refused("empty_input", b"", bad("line 1: expected the key line, found the end of the input")),
    Refused("only_blank_lines", b"\n\r\n\n", bad("line 4: expected the key line, found the end of the input")),
    Refused("no_flag_line", f"{KEY_LINE}\n".encode(),
            bad("line 2: expected the flag line, found the end of the input")),
    Refused("no_flag_line_and_no_final_line_feed", KEY_LINE.encode(),
            bad("line 1: expected the flag line, found the end of the input")),
    Refused("no_flag_line_after_blank_lines", f"\n\n{KEY_LINE}\n\n".encode(),
            bad("line 5: expected the flag line, found the end of the input")),
    Refused("only_the_flag_line", lambda: f"{flag_line()}\n".encode(),
            bad("line 2: expected the key line, found the end of the input")),
    # One pair: the same line again is the same pair again, but it makes no pair by itself.
    Refused("two_key_lines", f"{KEY_LINE}\n{KEY_LINE}\n".encode(),
            bad("line 3: expected the flag line, found the end of the input")),
    # Two pairs that differ, in any of their lines: the first difference, and the lines of each pair.
    Refused("two_different_pairs", lambda: f"{pair()}\n{mistyped_key_line()}\n{other_flag_line()}\n".encode(),
            bad("line 4: expected one pair, or the same pair again, found two different pairs, on lines 1 and 2 and on "
         "lines 4 and 5: give flagunseal one of them")),
    Refused("a_second_pair_with_another_flag_line", lambda: f"{pair()}> {KEY_LINE}\n> {other_flag_line()}\n".encode(),
            bad("line 4: expected one pair, or the same pair again, found two different pairs, on lines 1 and 2 and on "
              "lines 1 and 4: give flagunseal one of them")),
    Refused("two_different_pairs_each_on_one_line",
            lambda: f"{KEY_LINE} {flag_line()}\n{flag_line()} {mistyped_key_line()}\n".encode(),
            bad("line 2: expected one pair, or the same pair again, found two different pairs, on line 1 and on lines 1 and "
         "2: give flagunseal one of them")),
    # Three key lines that differ: the first two make the second pair, and the first difference is named.
    Refused("three_different_key_lines", lambda: f"{pair()}{mistyped_key_line()}\n{key_line_changed_at(7)}\n".encode(),
            bad("line 3: expected one pair, or the same pair again, found two different pairs, on lines 1 and 2 and on "
              "lines 2 and 3: give flagunseal one of them")),
    # A line missing comes before two that differ.
    Refused("two_different_key_lines_and_no_flag_line", lambda: f"{KEY_LINE}\n{mistyped_key_line()}\n".encode(),
            bad("line 3: expected the flag line, found the end of the input")),
    # A list cut short: at the end of the input, or where the other line opens; its numbers are counted,
    # the one it is cut inside too.
    Refused("a_key_line_cut_where_the_flag_line_opens", lambda: f"{KEY_LINE[:40]}\n{flag_line()}\n".encode(),
            bad("line 1, column 41: the key line is cut here, before its \"]\", holding 8 numbers, and a flag line "
                "opens after it: copy the whole line again, up to its \"]!\"")),
    Refused("a_key_line_cut_after_a_comma_where_the_flag_line_opens_on_its_line",
            lambda: f"{KEY_LINE[:41]} {flag_line()}\n".encode(),
            bad("line 1, column 42: the key line is cut here, before its \"]\", holding 8 numbers, and a flag line "
                "opens after it: copy the whole line again, up to its \"]!\"")),
    Refused("a_flag_line_cut_at_the_end_of_the_input", lambda: f"{KEY_LINE}\n{flag_line()[:27]}\n\n".encode(),
            bad("line 2, column 28: the flag line is cut here, before its \"]\", holding 2 numbers, and the input "
                "ends: copy the whole line again, up to its \"]!\"")),
    Refused("an_empty_list_cut_at_the_end_of_the_input", f"{KEY_OPENING}[".encode(),
            bad("line 1, column 19: the key line is cut here, before its \"]\", holding 0 numbers, and the input ends: "
                "copy the whole line again, up to its \"]!\"")),
    Refused("a_key_line_cut_where_a_key_line_opens_again", lambda: f"{KEY_LINE[:30]}{pair()}".encode(),
            bad("line 1, column 30: the key line is cut here, before its \"]\", holding 4 numbers, and a key line "
                "opens after it: copy the whole line again, up to its \"]!\"")),
    # A line that holds a list but opens as neither is where the missing line went wrong: the first column
    # that differs, and what stands there.
    Refused("a_wrong_prefix", pair_with("Here's", "Here is"),
            bad("line 1, column 5: expected \"Here's your key: \", found \" \"")),
    Refused("a_prefix_in_other_case", pair_with("And", "and"),
            bad("line 2, column 1: expected \"And here's your flag: \", found \"a\"")),
    Refused("here_in_other_case", pair_with("Here's", "here's", 1),
            bad("line 1, column 1: expected \"Here's your key: \", found \"h\"")),
    # Neither opening found: the first line that holds a list, blamed for the opening it matches further
    # (the key's where both match as far), whichever comes first; a line with an opening is never the one.
    Refused("neither_opening_the_key_line_spoiled_first",
            lambda: pair().replace("here's", "here is").replace("Here's", "Here is").encode(),
            bad("line 1, column 5: expected \"Here's your key: \", found \" \"")),
    Refused("neither_opening_the_flag_line_spoiled_first",
            lambda: f"{flag_line()}\n{KEY_LINE}\n".replace("here's", "here is").replace("Here's", "Here is").encode(),
            bad("line 1, column 9: expected \"And here's your flag: \", found \" \"")),
    Refused("a_list_line_standing_alone", b"intro\n  [1, 0, 0, 0]!\nsee [2] below\n",
            bad("line 2, column 3: expected \"Here's your key: \", found \"[\"")),
    Refused("a_spoiled_key_line_then_the_flag_line_and_prose",
            lambda: f"Here is your key: [1, 0]!\n{flag_line()}\nsee [2] below, and [3]\n".encode(),
            bad("line 1, column 5: expected \"Here's your key: \", found \" \"")),
    Refused("the_flag_line_then_a_spoiled_key_line",
            lambda: f"{flag_line()}\n{KEY_LINE.replace('Here', 'Hear')}\n".encode(),
            bad("line 2, column 3: expected \"Here's your key: \", found \"a\"")),
    # One line found: the list line is blamed for the other's opening, however far it matches the found
    # one's, and no encoding is named.
    Refused("a_flag_line_and_a_spoiled_one",
            lambda: f"{flag_line()}\n{flag_line().replace('flag:', 'flax:')}\n".encode(),
            bad("line 2, column 1: expected \"Here's your key: \", found \"A\"")),
    Refused("a_key_line_and_the_flag_line_in_quoted_printable",
            lambda: (f"{KEY_LINE}\n" + flag_line().replace("'", "=E2=80=99").replace(", 2", ",=\n 2") + "\n").encode(),
            bad("line 2, column 9: expected \"And here's your flag: \", found \"=\"")),
    # Columns count the indentation, which is accepted.
    Refused("an_indented_line_gone_wrong", pair_with("Here's", "  Here is"),
            bad("line 1, column 7: expected \"Here's your key: \", found \" \"")),
    # What chat clients and word processors do to text, by name.
    # A typographic quote where the opening's apostrophe should be is named.
    Refused("a_typographic_quote_in_the_opening", pair_with("Here's", "Here\u201ds"),
            bad("line 1, column 5: expected \"Here's your key: \", found U+201D RIGHT DOUBLE QUOTATION MARK, "
         "a typographic quote")),
    Refused("a_windows_1252_apostrophe", lambda: pair().encode().replace(b"Here's", b"Here\x92s"),
            bad("line 1, column 5: expected \"Here's your key: \", found byte 0x92")),
    Refused("a_quote_mark_inside_the_opening", pair_with("your key", "your>key"),
            bad("line 1, column 12: expected \"Here's your key: \", found \">\"")),
    Refused("an_opening_cut_short", with_the_flag_line("Here's your"),
            bad("line 3: expected the key line, found the end of the input")),
    Refused("no_opening_bracket", pair_with(": [", ": ", 1), bad("line 1, column 18: expected \"[\", found \"1\"")),
    # An opening at the start of its line is the line's, "[" or not: the other line after it on the same
    # line does not hide it.
    Refused("no_opening_bracket_and_the_flag_line_after_it",
            lambda: pair().replace(": [", ": ", 1).replace("]!\nAnd", "]! And").encode(),
            bad("line 1, column 18: expected \"[\", found \"1\"")),
    # A paste marker's "[" and digits are no list to blame.
    Refused("a_bracketed_paste_of_no_pair", b"\x1b[200~hello\n\x1b[201~",
            bad("line 2: expected the key line, found the end of the input")),
    Refused("a_number_above_255",
            with_the_flag_line(key_line_with([1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 256] + KEY_LEAF[1:])),
            bad("line 1, column 55: expected a number from 0 to 255, found 256")),
    Refused("a_number_above_255_on_the_flag_line",
            lambda: f"{KEY_LINE}\n{flag_line_with([2, 0, 0, 0, 0, 0, 0, 0] + flag_leaf()[:2] + [256] + flag_leaf()[3:])}\n".encode(),
            bad("line 2, column 57: expected a number from 0 to 255, found 256")),
    Refused("a_long_number", pair_with("[2, 0", "[20000000000000, 0"),
            bad("line 2, column 24: expected a number from 0 to 255, found 2000000000...")),
    # 2^32 + 1: read whole, it would wrap to the 1 that the pair holds there. Ten digits are shown whole.
    Refused("a_number_that_wraps_to_a_good_one", pair_with("[1, 0", "[4294967297, 0"),
            bad("line 1, column 19: expected a number from 0 to 255, found 4294967297")),
    Refused("a_number_of_eleven_digits", pair_with("[1, 0", "[42949672970, 0"),
            bad("line 1, column 19: expected a number from 0 to 255, found 4294967297...")),
    # One digit more than 255 has: refused, not read as its first three.
    Refused("a_number_that_starts_with_255_and_goes_on", pair_with("[1, 0", "[2550, 0"),
            bad("line 1, column 19: expected a number from 0 to 255, found 2550")),
    Refused("a_leading_zero", pair_with("[1, 0", "[01, 0"),
            bad("line 1, column 19: expected a number from 0 to 255 without leading zeros, found 01")),
    Refused("a_zero_written_twice", pair_with("[1, 0", "[1, 00"),
            bad("line 1, column 22: expected a number from 0 to 255 without leading zeros, found 00")),
    Refused("a_plus_sign", pair_with("[1, 0", "[+1, 0"),
            bad("line 1, column 19: expected a number from 0 to 255 or \"]\", found \"+\"")),
    # A wrap mark counts only at the start of a continued line, a soft break only at the end of a line.
    Refused("a_plus_sign_inside_a_line", pair_with("[1, 0", "[1, +0"),
            bad("line 1, column 22: expected a number from 0 to 255, found \"+\"")),
    Refused("a_wrap_arrow_inside_a_line", pair_with("[1, 0", "[1, \u21aa0"),
            bad("line 1, column 22: expected a number from 0 to 255, found byte 0xe2")),
    Refused("an_equals_sign_before_a_number", pair_with("[1, 0", "[1, =0"),
            bad("line 1, column 22: expected a number from 0 to 255, found \"=\"")),
    Refused("an_equals_sign_at_the_end_of_the_input", lambda: pair_bytes().rstrip(b"]!\n") + b"=",
            lambda: bad(f"line 2, column {len(flag_line()) - 1}: expected a digit, \",\" or \"]\", found \"=\"")),
    Refused("a_minus_sign", pair_with("[2, 0", "[2, -0"),
            bad("line 2, column 27: expected a number from 0 to 255, found \"-\"")),
    Refused("an_empty_element", pair_with("[1, 0", "[1, , 0"),
            bad("line 1, column 22: expected a number from 0 to 255, found \",\"")),
    Refused("a_comma_straight_after_the_bracket", pair_with("[1, 0", "[, 1, 0"),
            bad("line 1, column 19: expected a number from 0 to 255 or \"]\", found \",\"")),
    Refused("a_trailing_separator", pair_with("]!", ", ]!", 1),
            bad(f"line 1, column {len(KEY_LINE) + 1}: expected a number from 0 to 255, found \"]\"")),
    Refused("a_semicolon", pair_with("[1, 0", "[1; 0"),
            bad("line 1, column 20: expected a digit, \",\" or \"]\", found \";\"")),
    Refused("a_hexadecimal_number", pair_with("[1, 0", "[0x1, 0"),
            bad("line 1, column 20: expected a digit, \",\" or \"]\", found \"x\"")),
    Refused("a_byte_outside_ascii_in_the_list", pair_with("[1, 0", "[1, \u00e9"),
            bad("line 1, column 22: expected a number from 0 to 255, found byte 0xc3")),
    Refused("the_lowest_byte_outside_ascii", lambda: pair().encode().replace(b"[1, 0", b"[1, \x80", 1),
            bad("line 1, column 22: expected a number from 0 to 255, found byte 0x80")),
    Refused("no_closing_bracket", pair_with("]!", "!", 1),
            bad(f"line 1, column {len(KEY_LINE) - 1}: expected a digit, \",\" or \"]\", found \"!\"")),
    Refused("no_exclamation_mark", pair_with("]!", "]", 1),
            bad(f"line 1, column {len(KEY_LINE)}: expected \"!\", found the end of the line")),
    Refused("an_empty_list", with_the_flag_line(f"{KEY_OPENING}[]!"),
            bad("line 1, column 19: expected a layer index or the leaf marker (0, 0, 0, 0), found the end of the list")),
    Refused("a_layer_index_of_3", pair_with("[1, 0", "[3, 0"),
            bad("line 1, column 19: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), "
         "found 3, 0, 0, 0")),
    Refused("a_big_endian_layer_index", pair_with("[2, 0, 0, 0", "[0, 0, 0, 2"),
            bad("line 2, column 24: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), "
         "found 0, 0, 0, 2")),
    Refused("a_layer_index_of_257", pair_with("[1, 0, 0, 0, 2, 0", "[1, 0, 0, 0, 1, 1"),
            bad("line 1, column 31: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), "
         "found 1, 1, 0, 0")),
    Refused("layers_without_a_leaf_marker", with_the_flag_line(key_line_with([1, 0, 0, 0, 2, 0, 0, 0])),
            bad("line 1, column 41: expected a layer index or the leaf marker (0, 0, 0, 0), found the end of the list")),
    Refused("a_leaf_without_its_marker", lambda: f"{KEY_LINE}\n{flag_line_with([2, 0, 0, 0] + flag_leaf())}\n".encode(),
            lambda: bad("line 2, column 36: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker "
                          f"(0, 0, 0, 0), found {numbers_of(flag_leaf()[:4])}")),
    Refused("an_index_cut_short", with_the_flag_line(key_line_with([1, 0, 0, 0, 2, 0])),
            bad("line 1, column 31: expected a layer index or the leaf marker (0, 0, 0, 0), found only 2 numbers")),
    Refused("an_index_cut_to_one_number", with_the_flag_line(key_line_with([1, 0, 0, 0, 2])),
            bad("line 1, column 31: expected a layer index or the leaf marker (0, 0, 0, 0), found only 1 number")),
    Refused("an_index_cut_to_three_numbers", with_the_flag_line(key_line_with([1, 0, 0, 0, 20, 0, 0])),
            bad("line 1, column 31: expected a layer index or the leaf marker (0, 0, 0, 0), found only 3 numbers")),
    Refused("one_key_byte_too_few", with_the_flag_line(key_line_with([0, 0, 0, 0] + KEY_LEAF[:31])),
            bad("line 1: expected 32 key bytes after the layers, found 31")),
    Refused("one_key_byte_too_many", with_the_flag_line(key_line_with([0, 0, 0, 0] + KEY_LEAF + [7])),
            bad("line 1: expected 32 key bytes after the layers, found 33")),
    Refused("one_flag_byte_too_few", lambda: f"{KEY_LINE}\n{flag_line_with([0, 0, 0, 0] + flag_leaf()[1:])}\n".encode(),
            bad("line 2: expected 64 flag bytes after the layers, found 63")),
    Refused("a_key_size_leaf_on_the_flag_line", f"{KEY_LINE}\n{flag_line_with([0, 0, 0, 0] + KEY_LEAF)}\n".encode(),
            bad("line 2: expected 64 flag bytes after the layers, found 32")),
    # In UTF-16 the place is the one in UTF-8: the typographic apostrophe takes three bytes there.
    # Characters of each length in UTF-8, at each end, and pairs of surrogates at the ends of theirs, before
    # the fault on its line: each counted in the bytes it takes in UTF-8.
    Refused("utf_16_columns_past_characters_of_each_length",
            lambda: (f"{UTF_8_LENGTHS} {KEY_LINE.replace('[1, 0', '[1; 0')}\n{flag_line()}\n").encode("utf-16"),
            bad(f"line 1, column {len(UTF_8_LENGTHS.encode()) + 21}: expected a digit, \",\" or \"]\", found \";\"")),
    # What is no UTF-16 is U+FFFD, which no number holds: a surrogate alone, and a last byte alone.
    Refused("a_lone_surrogate_in_a_list_in_utf_16",
            lambda: pair().replace("[1, 0", "[1, \ud8000", 1).encode("utf-16", "surrogatepass"),
            bad("line 1, column 22: expected a number from 0 to 255, found byte 0xef")),
    Refused("utf_16_cut_at_an_odd_byte", lambda: pair()[:-5].encode("utf-16-le") + b"3",
            lambda: bad(f"line 2, column {len(flag_line()) - 3}: expected a number from 0 to 255, found byte 0xef")),
    Refused("a_semicolon_in_utf_16",
            lambda: tool(["iconv", "-f", "UTF-8", "-t", "UTF-16"],
                                           pair().replace("'", "\u2019").replace("[1, 0", "[1; 0", 1).encode()),
            bad("line 1, column 22: expected a digit, \",\" or \"]\", found \";\"")),
    # Only a terminal cuts a line: a file's long line is whole, and no note says otherwise.
    Refused("a_fault_after_a_long_line_in_a_file", lambda: b"x" * 5000 + b"\n" + pair_with("[1, 0", "[1; 0")(),
            bad("line 2, column 20: expected a digit, \",\" or \"]\", found \";\"")),
    # No pair, but an encoding that hides one: named, with the way to read it.
    Refused("a_mails_base64_body", lambda: tool(["base64"], pair_bytes()),
            bad(f"line 11: expected the key line, found the end of the input{BASE64_HINT}")),
    Refused("a_mails_quoted_printable_body", lambda: quopri.encodestring(pair().replace("'", "\u2019").encode()),
            bad(f"line 1, column 5: expected \"Here's your key: \", found \"=\"{QUOTED_PRINTABLE_HINT}")),
    Refused("html_with_its_entities", lambda: html.escape(pair()).replace("\n", "<br>\n").encode(),
            bad(f"line 1, column 5: expected \"Here's your key: \", found \"&\"{HTML_HINT}")),
    # Where each look ends: base64's lines of 20 characters or more, two of them at least, its whole alphabet,
    # in CRLF too; two escapes of quoted-printable, in upper case; an entity's name of 2 to 7 letters.
    *[Refused(name, data, no_pair_in(data, hint)) for name, data, hint in [
        ("base64_in_lines_of_20", lambda: tool(["base64", "-w", "20"], pair_bytes()), BASE64_HINT),
        ("base64_in_lines_of_19", lambda: tool(["base64", "-w", "19"], pair_bytes()), ""),
        ("base64_in_two_lines", lambda: tool(["base64", "-w", "400"], pair_bytes()), BASE64_HINT),
        ("base64_in_one_line", lambda: tool(["base64", "-w", "0"], pair_bytes()), ""),
        ("base64_in_crlf", lambda: tool(["base64"], pair_bytes()).replace(b"\n", b"\r\n"), BASE64_HINT),
        ("base64_with_its_whole_alphabet", b"0123456789+/ABCDEFGH\nabcdefghijklmnopqrstuvwxyz==\n", BASE64_HINT),
        ("two_quoted_printable_escapes", b"Here=E2=80 it is\n", QUOTED_PRINTABLE_HINT),
        ("one_quoted_printable_escape", b"Here=E2 it is\n", ""),
        ("quoted_printable_escapes_in_lower_case", b"Here=e2=ab=cd it\n", ""),
        ("an_entity_of_two_letters", b"a &lt; b\n", HTML_HINT),
        ("an_entity_of_one_letter", b"a &b; c\n", ""),
        ("an_entity_of_seven_letters", b"&epsilon; is small\n", HTML_HINT),
        ("an_entity_of_eight_letters", b"&thetasym; is a symbol\n", ""),
        ("a_hexadecimal_entity", b"it&#x27;s\n", HTML_HINT)]],
    # Each "&" is looked at for its entity within the few bytes an entity takes, not up to the next ";".
    Refused("an_entity_after_as_many_ampersands_as_the_limit_holds", b"&" * (INPUT_LIMIT - 6) + b"&#39;\n",
            bad(f"line 2: expected the key line, found the end of the input{HTML_HINT}")),
    Refused("a_nul_byte", pair_with("your", "yo\0ur", 1),
            bad("line 1, column 10: expected \"Here's your key: \", found byte 0x00")),
    Refused("a_delete_byte", pair_with("And", "An\x7fd"),
            bad("line 2, column 3: expected \"And here's your flag: \", found byte 0x7f")),
    Refused("the_highest_control_byte", pair_with("And", "An\x1fd"),
            bad("line 2, column 3: expected \"And here's your flag: \", found byte 0x1f")),
]


# What a copy through chat, mail or a terminal does to the two lines, made here from the fixed pair.

def folded(text, width):
    """Each line cut every `width` bytes, as a terminal folds it: inside numbers too."""
    return "\n".join(line[i:i + width] for line in text.split("\n") for i in range(0, max(len(line), 1), width))


def wrapped(text, width, keep_space=False):
    """Each line broken at the last space before `width`, the space dropped as chat clients do, or kept at
    the end of the line as mail clients do."""
    out = []
    for line in text.split("\n"):
        while len(line) > width and " " in line[:width]:
            cut = line.rindex(" ", 0, width)
            out.append(line[:cut + 1] if keep_space else line[:cut])
            line = line[cut + 1:]
        out.append(line)
    return "\n".join(out)


def quoted_as_mail(text, prefix="> "):
    return "".join(f"{prefix}{line}\n" for line in text.splitlines())


def copied(*steps):
    """The fixed pair, each step done to its text in turn, as input."""
    def make():
        text = pair()
        for step in steps:
            text = step(text)
        return text.encode()
    return make


def everywhere(old, new):
    return lambda text: text.replace(old, new)


def tool(argv, data):
    """What a Debian tool makes of the bytes."""
    return subprocess.run(argv, input=data, capture_output=True, check=True).stdout


def through(*argv, encoding="utf-8"):
    """A step of copied(): the text through a Debian tool, its output read in `encoding`."""
    return lambda text: tool(list(argv), text.encode()).decode(encoding)


def marked_where_folded(mark, width=30):
    """Folded by fold(1), each continued line starting with a pager's or an editor's wrap mark."""
    def step(text):
        out = []
        for line in text.split("\n"):
            pieces = tool(["fold", "-w", str(width)], line.encode()).decode().split("\n")
            out.append(("\n" + mark).join(pieces))
        return "\n".join(out)
    return step


def utf_16(*argv, prefix=b""):
    """The pair in UTF-16, as iconv(1) makes it."""
    return lambda: prefix + tool(["iconv", "-f", "UTF-8", *argv], pair_bytes())


def followed_by_zero_bytes():
    """The pair, then zero bytes, as a fixed-size buffer saves it, one more of them at odd offsets than at
    even ones."""
    data = pair_bytes()
    return (data if len(data) % 2 else b"\n" + data) + bytes(2001)


# Whitespace that a copy puts in place of the space after a comma, or where it breaks a line, by name.
SPACES = [("a_tab", "\t"), ("a_carriage_return", "\r"), ("a_no_break_space", "\u00a0"),
          ("a_narrow_no_break_space", "\u202f"), ("a_figure_space", "\u2007"), ("a_thin_space", "\u2009"),
          ("an_em_space", "\u2003"), ("a_hair_space", "\u200a"), ("an_ogham_space_mark", "\u1680"),
          ("a_medium_mathematical_space", "\u205f"), ("an_ideographic_space", "\u3000"),
          ("a_line_separator", "\u2028"), ("a_paragraph_separator", "\u2029"), ("a_zero_width_space", "\u200b"),
          ("a_zero_width_non_joiner", "\u200c"), ("a_zero_width_joiner", "\u200d"), ("a_word_joiner", "\u2060"),
          ("a_zero_width_no_break_space", "\ufeff"), ("nothing", "")]

# name, the copy's input: each gives the exact flag, status 0 and nothing on standard error.
FORM = [
    ("the_lines_in_the_other_order", lambda: f"{flag_line()}\n{KEY_LINE}\n".encode()),
    ("carriage_returns_before_the_line_feeds", copied(everywhere("\n", "\r\n"))),
    ("no_final_line_feed", copied(str.rstrip)),
    ("a_carriage_return_and_no_final_line_feed", copied(everywhere("\n", "\r\n"), str.rstrip)),
    ("blanks_and_carriage_returns_after_each_line", copied(everywhere("]!\n", "]! \t\r \n"))),
    ("blank_lines_before_between_and_after", lambda: f"\n\r\n{KEY_LINE}\n\n \t\n{flag_line()}\n\r\n\n".encode()),
    ("indented_lines", lambda: f"    {KEY_LINE}\n\t {flag_line()}\n".encode()),
    ("a_markdown_fence", copied(lambda t: f"```\n{t}```\n")),
    ("an_indented_tilde_fence_in_crlf", copied(lambda t: f"  ~~~~ console \r\n\r\n{t}  ~~~~\r\n")),
    ("a_fence_between_the_lines", copied(everywhere("]!\nAnd", "]!\n```\nAnd"))),
    ("a_byte_order_mark", copied(lambda t: "\ufeff" + t)),
    ("a_byte_order_mark_before_the_flag_line", copied(everywhere("And", "\ufeffAnd"))),
    *[(f"the_apostrophe_as_{name}", copied(everywhere("'", mark))) for name, mark in [
        ("u_2019", "\u2019"), ("u_2018", "\u2018"), ("u_02bc", "\u02bc"), ("a_backtick", "`")]],
    ("unicode_spaces_in_the_openings", copied(everywhere("your key", "your\u00a0key"), everywhere("s your", "s\u202fyour"),
                                              everywhere(": [", ":\u3000["))),
    ("no_space_before_the_bracket", copied(everywhere(": [", ":["))),
    *[(f"{name}_after_each_comma", copied(everywhere(", ", "," + space))) for name, space in SPACES],
    ("spaces_around_each_comma", copied(everywhere(", ", " ,  "))),
    *[(f"folded_at_{width}_columns", copied(lambda t, width=width: folded(t, width))) for width in (7, 13, 80)],
    ("folded_in_crlf", copied(lambda t: folded(t, 11), everywhere("\n", "\r\n"))),
    ("wrapped_at_a_space_that_is_dropped", copied(lambda t: wrapped(t, 40))),
    ("wrapped_at_a_space_that_is_kept", copied(lambda t: wrapped(t, 72, keep_space=True))),
    ("folded_between_the_bracket_and_the_exclamation_mark", copied(everywhere("]!", "]\n!"))),
    ("the_two_lines_joined", copied(everywhere("]!\nAnd", "]!And"))),
    ("the_two_lines_joined_by_a_space", copied(everywhere("]!\nAnd", "]! And"))),
    ("joined_the_flag_line_first", lambda: f"{flag_line()} {KEY_LINE}".encode()),
    ("quoted_as_mail", copied(quoted_as_mail)),
    ("quoted_without_a_space", copied(lambda t: quoted_as_mail(t, ">"))),
    ("quoted_twice", copied(quoted_as_mail, quoted_as_mail)),
    ("quoted_twice_without_spaces", copied(lambda t: quoted_as_mail(t, ">>"))),
    ("wrapped_then_quoted", copied(lambda t: wrapped(t, 72, keep_space=True), quoted_as_mail)),
    ("a_greeting_before", copied(lambda t: f"Hi Bob,\n\nhere's what you asked for:\n{t}")),
    ("the_command_pasted_above", copied(lambda t: f"$ printf 'flag{{x}}' | flagseal\n{t}$ \n")),
    ("text_between_the_lines", copied(everywhere("]!\nAnd", "]!\nand, on a line of its own,\nAnd"))),
    ("thanks_after", copied(lambda t: f"{t}thanks!\n\x1a\f~")),
    ("a_line_of_control_bytes_between", copied(everywhere("]!\nAnd", "]!\n\0\x7f\x1b\nAnd"))),
    # A pair through a chat client: typographic apostrophes, no-break spaces, wrapped, and pasted into mail
    # around text.
    # UTF-16, as a desktop editor saves "Unicode": with its byte order mark (iconv's UTF-16 on this
    # machine writes one, little-endian), big-endian with one, little-endian without.
    ("utf_16_with_its_byte_order_mark", utf_16("-t", "UTF-16")),
    ("utf_16_big_endian_with_its_byte_order_mark", utf_16("-t", "UTF-16BE", prefix=b"\xfe\xff")),
    ("utf_16_little_endian_without_a_byte_order_mark", utf_16("-t", "UTF-16LE")),
    # Zero bytes at odd offsets are UTF-16 only where far fewer stand at even ones.
    ("zero_bytes_after_the_pair_are_no_utf_16", followed_by_zero_bytes),
    ("utf_16_of_a_copy_through_chat", lambda: tool(["iconv", "-f", "UTF-8", "-t", "UTF-16"], copied(
        everywhere("'", "\u2019"), everywhere(", ", ",\u00a0"), lambda t: wrapped(t, 30))())),
    # What marks a wrap: a pager's "+" at the start of a continued line, an editor's arrows there, a
    # quoted-printable soft break at the end of a line (Python's quopri, RFC 2045's encoder), and the
    # markers of a bracketed paste wherever they fall.
    *[(f"folded_and_marked_with_{name}", copied(marked_where_folded(mark))) for name, mark in [
        ("a_plus", "+"), ("a_plus_and_a_space", "+ "), ("u_21aa", "\u21aa "), ("u_2192", "\u2192"),
        ("u_21b3", "\u21b3 ")]],
    ("folded_marked_and_quoted", copied(marked_where_folded("+"), quoted_as_mail)),
    ("wrap_marks_and_quoting_in_any_order", copied(everywhere(", 1", ",\n+ > \u21aa 1"))),
    ("quoted_printable_soft_breaks", copied(lambda t: quopri.encodestring(t.encode()).decode())),
    ("quoted_printable_soft_breaks_in_crlf", copied(lambda t: quopri.encodestring(t.encode()).decode(),
                                                    everywhere("\n", "\r\n"))),
    ("a_soft_break_between_the_bracket_and_the_exclamation_mark", copied(everywhere("]!", "]=\n!"))),
    ("a_soft_break_and_a_wrap_mark_inside_the_openings", copied(everywhere("your key", "your k=\ney"),
                                                                everywhere("your flag", "your\n+ flag"))),
    ("bracketed_paste_markers_around", copied(lambda t: f"\x1b[200~{t}\x1b[201~")),
    ("bracketed_paste_markers_inside_the_lists", copied(everywhere(": [", ": [\x1b[200~"),
                                                        everywhere(", 3", ",\x1b[201~ \x1b[200~3"))),
    # Text on an opening's own line, before it and after its "!".
    ("a_chat_log_with_names", copied(everywhere("Here's", "alice: Here's"), everywhere("And", "alice: And"))),
    ("a_chat_log_with_times_and_names", copied(everywhere("Here's", "[10:02] <alice> Here's"),
                                               everywhere("And", "[10:02] <alice> And"))),
    ("a_chat_log_in_typographic_form", copied(everywhere("'", "\u2019"), everywhere(": [", ":\u00a0["),
                                              everywhere("Here", "bob:Here"), everywhere("And", "bob:\u3000And"))),
    ("list_bullets", copied(everywhere("Here's", "- Here's"), everywhere("And", "* And"))),
    ("html_tags_around_the_lines", copied(everywhere("Here's", "<p>Here's"), everywhere("And", "<p>And"),
                                          everywhere("]!", "]!</p>"))),
    ("line_numbers_of_cat_n", copied(through("cat", "-n"))),
    ("a_note_after_each_line", copied(everywhere("]!\nAnd", "]! (key)\nAnd"), everywhere("]!\n", "]! (flag)\n"))),
    ("a_typographic_quote_before_the_line", copied(everywhere("Here's", "\u201cHere's"))),
    ("a_typographic_quote_after_the_line", copied(everywhere("]!\nAnd", "]!\u201d\nAnd"))),
    ("text_after_a_tab_after_the_exclamation_mark", copied(everywhere("]!", "] ! \tthanks"))),
    ("text_after_the_exclamation_mark", copied(everywhere("]!", "]!x"))),
    ("a_second_exclamation_mark", copied(everywhere("]!", "]!!"))),
    ("wrapped_by_fmt_with_a_prefix_on_each_line", copied(lambda t: "Sent: " + t.replace("\n", "\nSent: "),
                                                         through("fmt", "-w", "60"))),
    # The same pair again, wherever it stands: a saved thread with the original and a reply quoting it.
    ("the_same_pair_twice_in_a_thread", copied(lambda t: f"{t}\nOn Monday Bob wrote:\n{quoted_as_mail(t)}")),
    ("the_same_key_line_again_after_the_pair", lambda: f"{pair()}\n{KEY_LINE}\n".encode()),
    ("the_same_flag_line_twice_on_one_line", lambda: f"{KEY_LINE}\n{flag_line()} {flag_line()}\n".encode()),
    ("the_same_pair_folded_otherwise", copied(lambda t: t + folded(t, 17))),
    ("through_chat_and_mail", copied(everywhere("'", "\u2019"), everywhere(", ", ",\u00a0"), lambda t: wrapped(t, 30),
                                     lambda t: f"Here it is:\n\n{t}\nCheers\n", everywhere("\n", "\r\n"),
                                     quoted_as_mail)),
]
def as_ranges(points):
    """The code points as ranges, each its first and its last."""
    ranges = []
    for c in sorted(points):
        if ranges and ranges[-1][1] == c - 1:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ranges


def blank_ranges():
    """What may stand for the space after a comma, from Python's own tables: ASCII's whitespace (string's),
    Unicode's spaces and separators (categories Zs, Zl, Zp) and its zero-width characters by name, as
    ranges of code points."""
    points = {ord(c) for c in string.whitespace} | {
        c for c in range(0x80, 0x110000)
        if unicodedata.category(chr(c)) in ("Zs", "Zl", "Zp")
        or unicodedata.name(chr(c), "").startswith("ZERO WIDTH") or unicodedata.name(chr(c), "") == "WORD JOINER"}
    return as_ranges(points)


@suite.case
def blanks_after_each_comma_to_each_end_of_their_ranges(p):
    """Every blank after each comma reads as the space it replaced; the points just outside each range
    are refused where they stand."""
    ranges = blank_ranges()
    blanks = [c for first, last in ranges for c in range(first, last + 1)]
    for c in blanks:
        compare(run([p.flagunseal], stdin=RegularFile(copied(everywhere(", ", "," + chr(c)))())), status=0,
                stdout=FLAG, stderr="")
    for c in sorted({n for first, last in ranges for n in (first - 1, last + 1)} - set(blanks)):
        lead = chr(c).encode()[0]
        found = f'"{chr(c)}"' if 0x20 <= lead < 0x7f else f"byte 0x{lead:02x}"
        compare(run([p.flagunseal], stdin=RegularFile(copied(everywhere(", ", "," + chr(c)))())), status=1, stdout=b"",
                stderr=bad(f"line 1, column 21: expected a number from 0 to 255, found {found}"))


suite.table(FORM, lambda p, data: compare(run([p.flagunseal], stdin=RegularFile(made(data))), status=0, stdout=FLAG,
                                          stderr=""))

ACCEPTED = [
    Unsealed("the_lines_as_flagseal_prints_them", pair_bytes),
    Unsealed("the_padding_kept", pair_bytes, args=["--keep-padding"], stdout=FLAG.ljust(64, b"\0")),
    # Refusing is the default, which --strict names; the last of --strict and --force holds.
    Unsealed("strict_on_a_sound_pair", pair_bytes, args=["--strict"]),
    Unsealed("force_on_a_sound_pair", pair_bytes, args=["--force"]),
    Refused("strict_after_force", lambda: f"{KEY_LINE}\n{other_flag_line()}\n".encode(),
            lambda: refusal(damage_seen(unseal(f"{KEY_LINE}\n{other_flag_line()}\n"))), args=["--force", "--strict"]),
    Unsealed("force_after_strict", lambda: f"{KEY_LINE}\n{other_flag_line()}\n".encode(), args=["--strict", "--force"],
             stdout=lambda: unseal(f"{KEY_LINE}\n{other_flag_line()}\n").rstrip(b"\0"),
             stderr=lambda: warned_for(f"{KEY_LINE}\n{other_flag_line()}\n")),
    Unsealed("standard_input_named", pair_bytes, args=["-"]),
    Unsealed("options_after_the_operand", pair_bytes, args=["-", "--keep-padding"], stdout=FLAG.ljust(64, b"\0")),
    Unsealed("help", b"", args=["--help"], stdout=HELP.encode()),
    Unsealed("help_short", b"", args=["-h"], stdout=HELP.encode()),
    Unsealed("help_before_anything_else", b"", args=["--help", "--bogus"], stdout=HELP.encode()),
    Refused("unknown_option", pair_bytes, bad("unknown option '--bogus'") + USAGE, args=["--bogus"], status=2),
    Refused("unknown_short_option", pair_bytes, bad("unknown option '-k'") + USAGE, args=["-k"], status=2),
    Refused("an_option_with_a_value", pair_bytes, bad("unknown option '--keep-padding=yes'") + USAGE,
            args=["--keep-padding=yes"], status=2),
    Refused("a_missing_file", b"", bad("cannot read '/nonexistent/pair.txt': No such file or directory"),
            args=["/nonexistent/pair.txt"]),
    Refused("a_directory_as_the_file", b"", bad("cannot read '/': Is a directory"), args=["/"]),
    Refused("a_file_after_double_dash", b"", bad("cannot read '--help': No such file or directory"),
            args=["--", "--help"]),
    # Names are quoted as coreutils quotes them (LC_ALL=C ls NAME gives the same): no byte of a name can
    # split the message or reach the terminal raw, and a quote inside cannot close the quoting.
    Refused("a_line_feed_in_the_file_name", b"",
            bad("cannot read '/nonexistent/a'$'\\n''b': No such file or directory"), args=["/nonexistent/a\nb"]),
    Refused("an_escape_sequence_in_the_file_name", b"",
            bad("cannot read '/nonexistent/'$'\\033''[31mred': No such file or directory"),
            args=["/nonexistent/\x1b[31mred"]),
    Refused("control_bytes_in_a_row_in_the_file_name", b"",
            bad("cannot read '/nonexistent/'$'\\a\\b\\t\\v\\f\\r\\177': No such file or directory"),
            args=["/nonexistent/\a\b\t\v\f\r\x7f"]),
    Refused("bytes_outside_ascii_in_the_file_name", b"",
            bad("cannot read '/nonexistent/caf'$'\\303\\251': No such file or directory"),
            args=["/nonexistent/caf\u00e9"]),
    Refused("a_quote_in_the_file_name", b"", bad("cannot read \"/nonexistent/it's\": No such file or directory"),
            args=["/nonexistent/it's"]),
    Refused("a_quote_and_a_dollar_in_the_file_name", b"",
            bad("cannot read '/nonexistent/it'\\''s $HOME': No such file or directory"),
            args=["/nonexistent/it's $HOME"]),
    Refused("a_quote_and_a_tab_in_the_file_name", b"",
            bad("cannot read '/nonexistent/it'\\''s'$'\\t''x': No such file or directory"),
            args=["/nonexistent/it's\tx"]),
    Refused("a_quote_after_a_control_byte_in_the_file_name", b"",
            bad("cannot read '/nonexistent/'$'\\n'\\''x': No such file or directory"), args=["/nonexistent/\n'x"]),
    Refused("an_empty_file_name", b"", bad("cannot read '': No such file or directory"), args=[""]),
    Refused("an_escape_sequence_in_an_option", pair_bytes, bad("unknown option '--'$'\\033'']0;title'$'\\a'") + USAGE,
            args=["--\x1b]0;title\a"], status=2),
    # A shell reads # and ~ as themselves only after the start of a word: there they need no quoting of
    # their own, at the start they may stand between double quotes.
    Refused("a_name_with_a_quote_after_a_hash", pair_bytes, bad("cannot read \"#it's\": No such file or directory"),
            args=["#it's"]),
    Refused("a_name_with_a_quote_after_a_tilde", pair_bytes, bad("cannot read \"~it's\": No such file or directory"),
            args=["~it's"]),
    Refused("a_name_with_a_quote_after_an_inner_hash", pair_bytes,
            bad("cannot read 'a#it'\\''s': No such file or directory"), args=["a#it's"]),
]


def unsealed(p, data, args, stdout, stderr, status, wrapper=(), timeout=TIMEOUT):
    """A row of MALFORMED or ACCEPTED, the input bytes in a regular file on standard input; memcheck.py runs
    some rows under `wrapper`, a command that runs the program after it."""
    result = run([*wrapper, p.flagunseal, *args], stdin=RegularFile(made(data)), timeout=timeout)
    compare(result, status=status, stdout=made(stdout), stderr=made(stderr))


suite.table(MALFORMED + ACCEPTED, unsealed)


def padded_to(size, text):
    """The text followed by blank lines up to `size` bytes."""
    return text.encode().ljust(size, b"\n")


TOO_LARGE = bad(f"cannot read standard input: it is larger than the limit of {INPUT_LIMIT} bytes (4 MiB)")

class Streams(NamedTuple):
    """What standard input (or a function that makes it) and standard output are; stderr, stdout (None: not
    captured) and the status."""
    name: str
    stdin: object
    err: str
    stdout: object = CAPTURE
    out: bytes | None = b""
    status: int = 1


suite.table([
    Streams("a_directory_as_stdin", DIRECTORY, bad("cannot read standard input: Is a directory")),
    Streams("a_closed_stdin", CLOSED, bad("cannot read standard input: Bad file descriptor")),
    Streams("a_full_device_as_stdout", lambda: RegularFile(pair_bytes()),
            bad("cannot write standard output: No space left on device"), stdout=DEV_FULL, out=None),
    # SIGPIPE is ignored: a reader that has gone is a failed write like any other, reported.
    Streams("a_pipe_without_a_reader_as_stdout", lambda: RegularFile(pair_bytes()),
            bad("cannot write standard output: Broken pipe"), stdout=NO_READER, out=None),
    Streams("a_socket_without_a_peer_as_stdout", lambda: RegularFile(pair_bytes()),
            bad("cannot write standard output: Broken pipe"), stdout=NO_PEER, out=None),
    Streams("input_at_the_limit_is_read", lambda: RegularFile(padded_to(INPUT_LIMIT, pair())), "", out=FLAG, status=0),
    Streams("input_over_the_limit_is_refused", lambda: RegularFile(padded_to(INPUT_LIMIT + 1, pair())), TOO_LARGE),
    Streams("endless_input_is_refused_unread", File("/dev/zero"), TOO_LARGE),
], lambda p, stdin, stdout, out, err, status: compare(
    run([p.flagunseal], stdin=made(stdin), stdout=stdout), status=status, stdout=out, stderr=err))


OUT_OF_MEMORY = "flagunseal: out of memory\n"
# With nothing given from the start (the "from" plans), libstdc++ has no reserve to make the std::bad_alloc
# from, and ends the run itself: not unwound, so not wiped, and the line says so. libc++abi's reserve is
# static, so there the run unwinds as ever.
OUT_OF_MEMORY_UNWOUND = ("flagunseal: out of memory; stopped by the C++ runtime, before the run could wipe what it "
                         "held\n")


def each_allocation_refused(p, args, stdin, stdout):
    """The run on one of its paths, with each of its allocations refused in turn, and with everything
    refused from the first and from the last on: each time its one message, and nothing on stdout. A refusal
    may instead go unnoticed: the run does without that block, and ends as it does without a refusal. The
    filter is fixed, and nothing is allocated between the last read and its load: no refusal can change what
    it lets through, and a run never ends killed or trapped."""
    if not os.access(p.starved, os.X_OK):
        raise Skipped("no starved flagunseal in this build")
    data = made(stdin)
    whole = run([p.flagunseal, *args], stdin=RegularFile(data), stdout=stdout)
    counted = run([p.starved, *args], stdin=RegularFile(data), stdout=stdout, env={"STARVE": "count"})
    found = re.fullmatch(rb"(.*?)(([0-9]+) allocations, ([0-9]+) by the last read, ([0-9]+|-) by the filter's load\n)",
                         counted.err, re.S)
    check(found is not None, f"no count of allocations: {counted.err!r}")
    compare(counted, status=whole.status, stdout=whole.out, stderr=whole.err + found.group(2))
    count = int(found.group(3))
    check(count > 0, "the path allocates nothing")
    check(found.group(5) in (b"-", found.group(4)), f"allocations between the last read and the filter: {found.group(2)}")
    for plan in [f"at:{n}" for n in range(1, count + 1)] + ["from:1", f"from:{count}"]:
        result = run([p.starved, *args], stdin=RegularFile(data), stdout=stdout, env={"STARVE": plan})
        if plan.startswith("at:") and (result.status, result.out, result.err) == (whole.status, whole.out, whole.err):
            continue
        try:
            compare(result, status=1, stdout=b"" if stdout is CAPTURE else None,
                    stderr=OUT_OF_MEMORY_UNWOUND if plan.startswith("from:") and CXX_LIBRARY == "libstdc++"
                    else OUT_OF_MEMORY)
        except Failed as failed:
            raise Failed(f"STARVE={plan} of {count}: {failed}") from None


# The paths of a run: name, arguments, standard input, standard output.
suite.table([
    ("out_of_memory_recovering", [], pair_bytes, CAPTURE),
    ("out_of_memory_refusing", [], lambda: f"{KEY_LINE}\n{other_flag_line()}\n".encode(), CAPTURE),
    ("out_of_memory_warning", ["--force"], lambda: f"{KEY_LINE}\n{other_flag_line()}\n".encode(), CAPTURE),
    ("out_of_memory_on_several_files", ["-", "/dev/null"], pair_bytes, CAPTURE),
    ("out_of_memory_on_bad_input", [], with_the_flag_line(key_line_with([1, 0, 0, 0, 2, 0])), CAPTURE),
    ("out_of_memory_writing", [], pair_bytes, DEV_FULL),
    ("out_of_memory_reading_a_file", ["/nonexistent/pair.txt"], b"", CAPTURE),
    ("out_of_memory_on_a_usage_error", ["--bogus"], b"", CAPTURE),
    ("out_of_memory_on_help", ["--help"], b"", CAPTURE),
], each_allocation_refused)


def traced(argv, calls, stdin, extra=()):
    """argv under strace, which traces `calls` (a system call name, or several joined by commas) and does
    `extra` to them; the result and the lines of the trace."""
    if shutil.which("strace") is None:
        raise Skipped("no strace")
    with tempfile.NamedTemporaryFile("r") as trace:
        # LeakSanitizer stops a sanitized build under ptrace; ASan alone runs there.
        result = run(["strace", "-qq", "-e", f"trace={calls}", "-e", "signal=none", *extra, "-o", trace.name, *argv],
                     stdin=stdin, env={"ASAN_OPTIONS": "detect_leaks=0"})
        if result.status != 0 and b"ptrace" in result.err:
            raise Skipped("tracing not permitted")
        return result, trace.read().splitlines()


def injected(p, call, fd, fault, stdin, out, err, status):
    """flagunseal with `fault` (strace's error= or retval=) injected into its first `call` on descriptor
    `fd`; the loader's reads come before it, so a first run counts them."""
    data = made(stdin)
    _, lines = traced([p.flagunseal], call, RegularFile(data))
    on_fd = [i for i, line in enumerate(lines) if line.startswith(f"{call}({fd}, ")]
    check(on_fd, f"no {call} of descriptor {fd}: {lines}")
    result, _ = traced([p.flagunseal], call, RegularFile(data), ["-e", f"inject={call}:{fault}:when={on_fd[0] + 1}"])
    compare(result, status=status, stdout=out, stderr=err)


class Injected(NamedTuple):
    """`fault` injected into the first `call` on descriptor `fd`; stderr, stdout and the status."""
    name: str
    call: str
    fd: int
    fault: str
    err: str = ""
    stdin: object = pair_bytes
    out: bytes = b""
    status: int = 1


# System calls that go wrong as they rarely do.
suite.table([
    Injected("a_read_interrupted_by_a_signal", "read", 0, "error=EINTR", out=FLAG, status=0),
    Injected("a_read_that_fails", "read", 0, "error=EIO", err=bad("cannot read standard input: Input/output error")),
    # Nothing written, and no error: the flag would be lost, so it is an input/output error. The write is
    # made a getpid, which the confined run may call, and its result 0.
    Injected("a_write_that_takes_nothing", "write", 1, "retval=0:syscall=getpid",
             err=bad("cannot write standard output: Input/output error")),
], injected)


# Content changed: one number of the flag leaf, in each of its four blocks, or of the key leaf, or a line
# from another run. Each decrypts to a block of garbage: nothing is written, and the message names what
# was seen; --force writes the bytes with it as a warning.

def flag_line_changed_at(index):
    leaf = flag_leaf()
    leaf[index] = (leaf[index] + 1) % 256
    return flag_line_with([2, 0, 0, 0, 0, 0, 0, 0] + leaf)


def key_line_changed_at(index):
    leaf = list(KEY_LEAF)
    leaf[index] = (leaf[index] + 1) % 256
    return key_line_with([1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0] + leaf)


def damaged(p, lines, copy=lambda text: text):
    """The lines, as `copy` leaves them: the changed number shows through any form."""
    independent = unseal(lines())
    text = copy(lines())
    seen = damage_seen(independent)
    check(seen is not None, f"no damage seen in {independent!r}")
    compare(run([p.flagunseal], stdin=RegularFile(text.encode())), status=1, stdout=b"", stderr=refusal(seen))
    compare(run([p.flagunseal], stdin=RegularFile(text.encode()), stdout=NO_READER), status=1, stderr=refusal(seen))
    compare(run([p.flagunseal, "--force"], stdin=RegularFile(text.encode())), status=0,
            stdout=independent.rstrip(b"\0"), stderr=warning(seen))


suite.table([
    *[(f"a_number_changed_in_flag_block_{block}", lambda block=block: f"{KEY_LINE}\n{flag_line_changed_at(16 * block + 5)}\n")
      for block in range(4)],
    ("a_number_changed_in_the_key", lambda: f"{key_line_changed_at(7)}\n{flag_line()}\n"),
    ("a_mistyped_key_number", lambda: f"{mistyped_key_line()}\n{flag_line()}\n"),
    ("a_key_line_from_another_run", lambda: f"{key_line_with([0, 0, 0, 0] + list(range(3, 35)))}\n{flag_line()}\n"),
    ("a_flag_line_from_another_run", lambda: f"{KEY_LINE}\n{other_flag_line()}\n"),
    ("a_changed_number_in_a_mended_copy", lambda: f"{KEY_LINE}\n{flag_line_changed_at(40)}\n",
     lambda text: folded(quoted_as_mail(text), 9)),
], damaged)


def sound_or_not(p, flag, seen):
    """A flag sealed here, whose bytes are what `seen` names (None: text, silent), as they are without a
    terminal: refused by default, written under --force with the warning. The oracle that the random rows
    use, damage_seen, names the same."""
    oracle = damage_seen(flag.ljust(64, b"\0"))
    check(oracle == seen, f"damage_seen gives {oracle!r}")
    text = sealed_pair(flag, KEY, [XORED], [REVERSED])
    forced = run([p.flagunseal, "--force"], stdin=RegularFile(text.encode()))
    compare(forced, status=0, stdout=flag, stderr=warning(seen))
    if seen is None:
        compare(run([p.flagunseal], stdin=RegularFile(text.encode())), status=0, stdout=flag, stderr="")
    else:
        compare(run([p.flagunseal], stdin=RegularFile(text.encode())), status=1, stdout=b"", stderr=refusal(seen))


# Odd flags, sound or not: name, flag, what the message names (None: text, silent). The messages are
# written out here, and also checked against damage_seen, the oracle the random rows use.
TEXT_AND_NOT = [
    ("ascii_is_silent", b"flag{plain_ascii}", None),
    ("utf_8_is_silent", "flag{caf\u00e9_\u00fcber_\u2713_\U0001f3f4}".encode(), None),
    ("a_trailing_newline_is_silent", b"flag{line}\n", None),
    ("a_tab_inside_is_silent", b"flag{a\tb}", None),
    ("a_text_flag_of_64_bytes_is_silent", b"f" * 64, None),
    ("a_one_byte_flag_is_silent", b"x", None),
    ("a_backslash_is_silent", b"flag{\\x1b}", None),
    ("the_first_character_past_c1_is_silent", "flag{\u00a0}".encode(), None),
    ("an_escape_sequence", b"flag{\x1b]0;title\x07}", "the flag holds control byte 0x1b at offset 5"),
    ("a_screen_clear", b"\x1b[2J", "the flag holds control byte 0x1b at offset 0"),
    ("a_carriage_return_in_the_flag", b"flag{x}\r\n", "the flag holds control byte 0x0d at offset 7"),
    ("a_delete_byte_in_the_flag", b"ab\x7f", "the flag holds control byte 0x7f at offset 2"),
    ("a_c1_control_in_utf_8", b"flag{\xc2\x9b2J}", "the flag holds control character U+009B at offset 5"),
    ("the_last_c1_control", "flag{\u009f}".encode(), "the flag holds control character U+009F at offset 5"),
    ("a_right_to_left_override", "flag{\u202e}".encode(), "the flag holds format character U+202E at offset 5"),
    ("an_arabic_letter_mark", "ab\u061c".encode(), "the flag holds format character U+061C at offset 2"),
    ("a_zero_width_space", "ab\u200bc".encode(), "the flag holds format character U+200B at offset 2"),
    ("a_soft_hyphen", "a\u00ad".encode(), "the flag holds format character U+00AD at offset 1"),
    ("a_first_strong_isolate", "a\u2068".encode(), "the flag holds format character U+2068 at offset 1"),
    ("a_byte_order_mark_in_the_flag", "\ufeffflag".encode(), "the flag holds format character U+FEFF at offset 0"),
    ("a_language_tag", "a\U000e0001".encode(), "the flag holds format character U+E0001 at offset 1"),
    ("a_byte_that_is_not_utf_8", b"flag{\xff}", "the flag holds byte 0xff (not UTF-8) at offset 5"),
    ("a_latin_1_byte", b"caf\xe9", "the flag holds byte 0xe9 (not UTF-8) at offset 3"),
    ("a_lone_c1_byte", b"\x9b2J", "the flag holds byte 0x9b (not UTF-8) at offset 0"),
    ("an_overlong_slash", b"a\xc0\xaf", "the flag holds byte 0xc0 (not UTF-8) at offset 1"),
    ("an_overlong_three_byte_form", b"a\xe0\x81\x81", "the flag holds byte 0xe0 (not UTF-8) at offset 1"),
    ("a_surrogate", b"ab\xed\xa0\x80", "the flag holds byte 0xed (not UTF-8) at offset 2"),
    ("the_last_surrogate", b"ab\xed\xbf\xbf", "the flag holds byte 0xed (not UTF-8) at offset 2"),
    ("the_code_points_around_the_surrogates_are_silent", "ab\ud7ff\ue000".encode(), None),
    ("u_10ffff_the_last_code_point_is_silent", "ab\U0010ffff".encode(), None),
    ("the_first_code_point_past_u_10ffff", b"ab\xf4\x90\x80\x80", "the flag holds byte 0xf4 (not UTF-8) at offset 2"),
    # A lead byte as the last of the 64, with no room for what it leads: nothing past the flag is read.
    ("a_lead_byte_as_the_last_byte", b"f" * 63 + b"\xf0",
     "the flag has no zero padding, and holds byte 0xf0 (not UTF-8) at offset 63"),
    ("a_sequence_cut_by_the_padding", b"abc\xe2\x9c", "the flag holds byte 0xe2 (not UTF-8) at offset 3"),
    ("a_zero_byte_inside", b"ab\0cd", "the zero padding from offset 2 on holds byte 0x63 at offset 3"),
    ("not_text_filling_all_64_bytes", b"x" * 16 + b"\x01" + b"x" * 47,
     "the flag has no zero padding, and holds control byte 0x01 at offset 16"),
    # Neither a first block of text nor padding: what a wrong key decrypts to, and named so.
    ("not_text_from_the_first_block_on_and_no_padding", b"x" * 15 + b"\x01" + b"x" * 48, NO_STRUCTURE),
    ("a_zero_byte_alone_in_no_text", b"\x01" * 20 + b"\0" + b"\x01" * 43, NO_STRUCTURE),
    ("a_zero_byte_that_ends_its_block_is_padding", b"\x01" * 15 + b"\0" + b"\x01" * 48,
     "the zero padding from offset 15 on holds byte 0x01 at offset 16"),
    ("two_zero_bytes_are_padding", b"\x01" * 20 + b"\0\0" + b"\x01" * 42,
     "the zero padding from offset 20 on holds byte 0x01 at offset 22"),
]
suite.table(TEXT_AND_NOT, sound_or_not)


# The program's table is Unicode 15.1's. Python's unicodedata may be older (Debian 12's Python 3.11 has
# Unicode 14.0): what a later version made a format character is added to it here, as the version, the
# first and the last code point. 15.0 made the Egyptian hieroglyph format controls U+13439 to U+1343F
# Cf; 15.1 made none.
LATER_FORMAT_CHARACTERS = [((15, 0), 0x13439, 0x1343F)]


def format_character_ranges():
    """Unicode's format characters (Cf) as ranges, from Python's unicodedata and the later additions."""
    python_unicode = tuple(int(n) for n in unicodedata.unidata_version.split("."))
    points = {c for c in range(0x110000) if unicodedata.category(chr(c)) == "Cf"}
    for since, first, last in LATER_FORMAT_CHARACTERS:
        if python_unicode < since:
            points.update(range(first, last + 1))
    return as_ranges(points)


@suite.case
def format_characters_are_refused_to_each_end_of_their_ranges(p):
    """Each range's first and last point is refused, and the points just outside it are text."""
    def unsealed(flag):
        return run([p.flagunseal], stdin=RegularFile(sealed_pair(flag, KEY, [XORED], [REVERSED]).encode()))

    outside = []
    for first, last in format_character_ranges():
        for c in sorted({first, last}):
            seen = f"the flag holds format character U+{c:04X} at offset 1"
            compare(unsealed(f"a{chr(c)}".encode()), status=1, stdout=b"", stderr=refusal(seen))
        outside += [first - 1, last + 1]
    # The neighbours, as many to a flag as it holds.
    text = "".join(map(chr, outside)).encode()
    while text:
        cut = 64
        while cut < len(text) and text[cut] & 0xc0 == 0x80:
            cut -= 1
        compare(unsealed(text[:cut]), status=0, stdout=text[:cut], stderr="")
        text = text[cut:]


# An empty flag (flagseal read nothing) is no damage: nothing to write, and a note says why.
suite.table([
    ("an_empty_flag", [], b"", EMPTY_NOTE),
    ("an_empty_flag_padding_kept", ["--keep-padding"], bytes(64), EMPTY_NOTE),
], lambda p, args, out, err: compare(
    run([p.flagunseal, *args], stdin=RegularFile(sealed_pair(b"", KEY, [XORED], [REVERSED]).encode())), status=0,
    stdout=out, stderr=err))


def at_a_terminal(p, flag, args, out, err, status):
    """The flag sealed here, written to a pseudo-terminal: what reaches the terminal, byte for byte."""
    text = sealed_pair(flag, KEY, [XORED], [REVERSED])
    controller, terminal = pty.openpty()
    # Raw, so that the terminal hands on exactly what was written (no line feed made carriage return and feed).
    attributes = termios.tcgetattr(terminal)
    attributes[1] &= ~termios.OPOST
    termios.tcsetattr(terminal, termios.TCSANOW, attributes)
    try:
        result = run([p.flagunseal, *args], stdin=RegularFile(text.encode()), stdout=_Fd(terminal))
        os.set_blocking(controller, False)
        shown = b""
        try:
            while chunk := os.read(controller, 4096):
                shown += chunk
        except (BlockingIOError, OSError):
            pass
    finally:
        os.close(controller)
        os.close(terminal)
    compare(result, status=status, stderr=err)
    check(shown == out, f"the terminal got {shown!r}, expected {out!r}")


class _Fd(File):
    """A descriptor the test holds open, handed to the program as it is."""

    def __init__(self, fd):
        super().__init__(None)
        self.fd = fd

    def open(self):
        return self.fd

    def close(self):
        pass


def forced_at_the_terminal(seen):
    return warning(seen) + ESCAPED_NOTE


class Shown(NamedTuple):
    """The flag sealed and the arguments; what the terminal gets, stderr and the status."""
    name: str
    flag: bytes
    out: bytes
    args: tuple | list = ()
    err: str = ""
    status: int = 0


# A terminal acts on control bytes, and format characters show as other than they are: what a sender put
# in the flag never reaches one raw.
suite.table([
    Shown("a_text_flag_reaches_the_terminal", "flag{caf\u00e9}\n".encode(), "flag{caf\u00e9}\n".encode()),
    Shown("a_backslash_in_a_text_flag_reaches_it_as_it_is", b"flag{\\x1b}", b"flag{\\x1b}"),
    Shown("a_window_title_is_refused", b"flag{\x1b]0;owned\x07}", b"",
          err=refusal("the flag holds control byte 0x1b at offset 5"), status=1),
    Shown("a_window_title_is_escaped_under_force", b"flag{\x1b]0;owned\x07}", b"flag{\\x1b]0;owned\\x07}",
          args=["--force"], err=forced_at_the_terminal("the flag holds control byte 0x1b at offset 5")),
    Shown("a_c1_control_is_escaped", b"x\xc2\x9b2J", b"x\\u009b2J", args=["--force"],
          err=forced_at_the_terminal("the flag holds control character U+009B at offset 1")),
    Shown("the_last_c1_control_is_escaped", "\u009f\u00a0".encode(), "\\u009f\u00a0".encode(), args=["--force"],
          err=forced_at_the_terminal("the flag holds control character U+009F at offset 0")),
    Shown("a_right_to_left_override_is_escaped", "abc\u202edef".encode(), b"abc\\u202edef", args=["--force"],
          err=forced_at_the_terminal("the flag holds format character U+202E at offset 3")),
    Shown("a_language_tag_is_escaped", "a\U000e0001".encode(), b"a\\U000e0001", args=["--force"],
          err=forced_at_the_terminal("the flag holds format character U+E0001 at offset 1")),
    Shown("bytes_that_are_not_utf_8_are_escaped", b"\xfe\xff\xe0\x81\x81", b"\\xfe\\xff\\xe0\\x81\\x81",
          args=["--force"], err=forced_at_the_terminal("the flag holds byte 0xfe (not UTF-8) at offset 0")),
    Shown("a_lead_byte_as_the_last_byte_is_escaped", b"f" * 63 + b"\xf0", b"f" * 63 + b"\\xf0", args=["--force"],
          err=forced_at_the_terminal("the flag has no zero padding, and holds byte 0xf0 (not UTF-8) at offset 63")),
    # Once anything is escaped, a backslash is too: no escape can stand for the bytes it spells.
    Shown("a_backslash_beside_an_escape", b"\\x1b\x1b\t\n", b"\\\\x1b\\x1b\t\n", args=["--force"],
          err=forced_at_the_terminal("the flag holds control byte 0x1b at offset 4")),
    # The padding is zero bytes, which a terminal would take as controls.
    Shown("the_padding_kept_is_escaped", b"flag{x}", b"flag{x}" + b"\\x00" * 57, args=["--keep-padding"],
          err=ESCAPED_NOTE),
], at_a_terminal)


@suite.case
def escape_sequences_reach_a_pipe_exactly(p):
    flag = b"flag{\x1b]0;owned\x07\x1b[2J\xc2\x9b\\\xe2\x80\xae}"
    compare(run([p.flagunseal, "--force"], stdin=RegularFile(sealed_pair(flag, KEY, [XORED], [REVERSED]).encode())),
            status=0, stdout=flag, stderr=warning("the flag holds control byte 0x1b at offset 5"))


def in_files(p, contents, args, stdin, out, err, status):
    """flagunseal on files that hold `contents` in turn, named by `args` ({0}, {1}, ... for each file, "-"
    for standard input, and other names as they are)."""
    with tempfile.TemporaryDirectory() as folder:
        names = []
        for i, content in enumerate(contents):
            names.append(os.path.join(folder, f"part{i}.txt"))
            with open(names[-1], "wb") as f:
                f.write(made(content))
        argv = [arg.format(*names) for arg in args]
        compare(run([p.flagunseal, *argv], stdin=RegularFile(made(stdin))), status=status, stdout=out,
                stderr=err.replace("FOLDER", folder))


def key_bytes():
    return f"{KEY_LINE}\n".encode()


def flag_bytes():
    return f"{flag_line()}\n".encode()


# Several files are one input, as cat reads them: name, the files' contents, arguments, standard input,
# stdout, stderr, status.
suite.table([
    ("the_key_and_the_flag_in_two_files", [key_bytes, flag_bytes], ["{0}", "{1}"], b"", FLAG, "", 0),
    ("the_flag_file_first", [key_bytes, flag_bytes], ["{1}", "{0}"], b"", FLAG, "", 0),
    ("standard_input_among_them", [key_bytes], ["{0}", "-"], flag_bytes, FLAG, "", 0),
    ("standard_input_first", [flag_bytes], ["-", "{0}"], key_bytes, FLAG, "", 0),
    # No line feed between them: the second file goes on the first one's last line, as cat puts it.
    ("a_list_cut_between_two_files", [lambda: pair_bytes()[:40], lambda: pair_bytes()[40:]], ["{0}", "{1}"], b"",
     FLAG, "", 0),
    ("a_missing_file_after_a_good_one", [pair_bytes], ["{0}", "{0}.gone"], b"", b"",
     bad("cannot read 'FOLDER/part0.txt.gone': No such file or directory"), 1),
    ("the_same_file_twice", [pair_bytes], ["{0}", "{0}"], b"", FLAG, "", 0),
    # The limit holds for all of them together.
    ("over_the_limit_together", [lambda: padded_to(INPUT_LIMIT // 2, pair()), lambda: b"\n" * (INPUT_LIMIT // 2 + 1)],
     ["{0}", "{1}"], b"", b"",
     bad(f"cannot read 'FOLDER/part1.txt': it is larger than the limit of {INPUT_LIMIT} bytes (4 MiB)"), 1),
], in_files)


@suite.case
def the_fixed_pair_is_what_the_independent_decoder_reads(p):
    got = recovered(p, pair())
    check(got == FLAG, f"flagunseal and unseal.py read {got!r} from the fixed pair")


@suite.case
def forty_files_where_32_descriptors_may_be_open(p):
    """Each file is closed once it is read: the pair cut into 40 files is read under `ulimit -n 32`."""
    data = pair_bytes()
    size = -(-len(data) // 40)
    with tempfile.TemporaryDirectory() as folder:
        names = []
        for i in range(40):
            names.append(os.path.join(folder, f"part{i}"))
            Path(names[-1]).write_bytes(data[i * size:(i + 1) * size])
        compare(run(["sh", "-c", 'ulimit -n 32 && exec "$@"', "sh", p.flagunseal, *names]), status=0, stdout=FLAG,
                stderr="")


@suite.case
def version_is_the_projects(p):
    compare(run([p.flagunseal, "--version"]), status=0, stdout=f"flagunseal {p.version}\n", stderr="")


@suite.case
def the_file_operand(p):
    with tempfile.NamedTemporaryFile("w") as f:
        f.write(pair())
        f.flush()
        compare(run([p.flagunseal, f.name]), status=0, stdout=FLAG, stderr="")


def recovered(p, text, args=()):
    """flagunseal's output for the lines, which must agree with unseal.py's; a flag that is not text, or
    whose padding is not all zero, is refused, and written under --force with the warning. An empty flag
    comes with its note."""
    independent = unseal(text)
    want = independent if "--keep-padding" in args else independent.rstrip(b"\0")
    seen = damage_seen(independent)
    if seen is not None:
        compare(run([p.flagunseal, *args], stdin=RegularFile(text.encode())), status=1, stdout=b"",
                stderr=refusal(seen))
        args = [*args, "--force"]
    note = EMPTY_NOTE if not independent.rstrip(b"\0") else ""
    compare(run([p.flagunseal, *args], stdin=RegularFile(text.encode())), status=0, stdout=want,
            stderr=warning(seen) + note)
    return want


def hand_built_chain(p, key_count, flag_count):
    rng = random.Random(f"{key_count} {flag_count}")
    flag = bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 65)))
    key = bytes(rng.randrange(256) for _ in range(32))
    layers = [[rng.choice((REVERSED, XORED)) for _ in range(n)] for n in (key_count, flag_count)]
    got = recovered(p, sealed_pair(flag, key, *layers))
    check(got == flag, f"{key_count} and {flag_count} layers: {got!r}, sealed {flag!r}")


# Random layers and flags: none, one, odd and very long chains on either line.
suite.table([(f"chains_of_{k}_and_{f}_layers", k, f) for k, f in [
    (0, 0), (1, 1), (0, 1), (1, 0), (3, 5), (7, 2), (10, 10), (9, 80_000), (80_000, 80_000), (80_001, 79_999)]],
    hand_built_chain)


def odd_chains_of_one_kind(p, kind):
    # An odd number of one kind of layer: the leaf really is reversed or masked.
    text = sealed_pair(b"flag{odd}", bytes(range(32)), [kind] * 5, [kind] * 3)
    check(recovered(p, text) == b"flag{odd}", f"five and three of layer {kind}")


suite.table([("odd_chains_of_reversals", REVERSED), ("odd_chains_of_masks", XORED)], odd_chains_of_one_kind)


def seal(p, data):
    result = run([p.flagseal], stdin=data)
    compare(result, status=0, stdout=SEALED_LINES, stderr="")
    return result.out.decode()


@suite.case
def round_trips_through_flagseal(p):
    rng = random.Random(1)
    for i in range(ROUND_TRIPS):
        # Lengths up to the 64 that flagseal takes, and bytes of every value, the zero byte and the line
        # feed included.
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 65)))
        keep = i % 4 == 0
        got = recovered(p, seal(p, data), ["--keep-padding"] if keep else [])
        want = data[:64].ljust(64, b"\0") if keep else data[:64].rstrip(b"\0")
        check(got == want, f"sealed {data!r}, recovered {got!r}")


@suite.case
def a_flag_keeps_its_newline_and_gains_none(p):
    check(recovered(p, seal(p, b"flag{line}\n")) == b"flag{line}\n", "the newline")
    check(recovered(p, seal(p, b"x" * 64)) == b"x" * 64, "a full buffer")


@suite.case
def links_none_of_flagseals_runtime(p):
    # Nor libbacktrace, whose functions all begin with backtrace_: the failure path's listing.
    result = run(["nm", "-C", p.flagunseal])
    compare(result, status=0)
    check(b" main\n" in result.out, "nm lists no main for flagunseal")
    for name in ("run_process", "fail_fatally", "StdoutWriter", "fatal_runtime_error", "backtrace_"):
        check(name.encode() not in result.out, f"flagunseal holds {name}")


@suite.case
def the_man_page_names_the_version(p):
    # The page as the build fills in its version, next to the program.
    with open(Path(p.flagunseal).parent / "man" / "flagunseal.1") as f:
        first = f.readline()
    check(f'"flagseal {p.version}"' in first, f"man page header {first!r}")


if __name__ == "__main__":
    raise SystemExit(suite.main())
