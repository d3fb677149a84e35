#!/usr/bin/env python3
"""flagunseal as a user runs it: exact stdout, stderr and exit status.

Usage: flagunseal.py [--list] [--case NAME]... path/to/flagunseal path/to/flagseal path/to/starved_flagunseal VERSION

Sealed pairs are either made by the real flagseal or built here, with openssl for the encryption;
every recovered flag is also checked against the independent decoder unseal.py. starved_flagunseal is
the program with an allocator that refuses what the environment variable STARVE asks; a build with the
sanitizers has none (any path that is not a program), and its cases are skipped.
"""
import functools
import os
import random
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from harness import (CAPTURE, CLOSED, CXX_LIBRARY, DEV_FULL, DIRECTORY, NO_PEER, NO_READER, ROOT, SEALED_LINES,
                     TIMEOUT, Failed, File, RegularFile, Skipped, Suite, check, compare, run)
import pty
import termios
from unseal import LAYER_MASK, PLAIN, REVERSED, XORED, unseal

suite = Suite("flagunseal", "flagunseal", "flagseal", "starved", values=("version",))

KEY_OPENING = "Here's your key: "
FLAG_OPENING = "And here's your flag: "
USAGE = "usage: flagunseal [--keep-padding] [--strict] [FILE]\n"
HELP = USAGE + (
    "Recovers the flag from the key line and the flag line that flagseal printed, read from FILE, or\n"
    "from standard input when FILE is absent or \"-\", and writes it to standard output as it was\n"
    "sealed, without the zero bytes that padded it to 64.\n"
    "\n"
    "  --keep-padding  write all 64 decrypted bytes, the padding included\n"
    "  --strict        write nothing when the flag shows damage: not text, stray bytes in its padding\n"
    "  --help          print this help and exit\n"
    "  --version       print the version and exit\n"
    "  --              end of the options: what follows is FILE, even when it starts with \"-\"\n"
    "\n"
    "A flag that is not text (UTF-8 without controls but tab and line feed), or whose zero padding\n"
    "holds other bytes, comes with a warning: the two lines are damaged, or not from the same run.\n"
    "Such a flag is not written to a terminal, which would act on its bytes.\n"
    "\n"
    "Exit status: 0 when the flag was written, 1 when the input is not a sealed pair, a file could not\n"
    "be read or written, the flag was not written (--strict, or a terminal), memory ran out, or the run\n"
    "could not be made non-dumpable or confined, 2 when the command line is wrong.\n")
DAMAGED = ": the two lines are damaged, or not from the same run"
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


def after_the_flag_line(line, found):
    """What flagunseal says of anything after the flag line, at the start of line `line`."""
    return bad(f"line {line}, column 1: expected the end of the input after the flag line, found {found}")


def numbers_of(values):
    return ", ".join(map(str, values))


# What the 64 decrypted bytes show of damage, worked out here from Python's own UTF-8 decoder.

def first_not_text(data):
    """(offset, what) of the first byte that is not text (UTF-8 without controls but tab and line feed),
    or None."""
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
        at += size
    return None


def damage_seen(decrypted):
    zero = decrypted.find(0) if 0 in decrypted else len(decrypted)
    stray = next((i for i in range(zero, len(decrypted)) if decrypted[i] != 0), None)
    if stray is not None:
        return f"the zero padding from offset {zero} on holds byte 0x{decrypted[stray]:02x} at offset {stray}"
    found = first_not_text(decrypted[:zero])
    if found is None:
        return None
    lead = "the flag has no zero padding, and holds" if zero == len(decrypted) else "the flag holds"
    return f"{lead} {found[1]} at offset {found[0]}"


def warning(seen):
    return f"flagunseal: warning: {seen}{DAMAGED}\n" if seen is not None else ""


def warned_for(text):
    """The warning flagunseal gives for the lines, by unseal.py's decryption."""
    return warning(damage_seen(unseal(text)))


# name, input bytes, arguments, expected stdout, expected stderr, expected status; the input and the stderr
# may be functions that make them
MALFORMED = [
    # The end of the input is on the line after the last line feed.
    ("empty_input", b"", [], b"", bad("line 1: expected the key line, found the end of the input"), 1),
    ("only_blank_lines", b"\n\r\n\n", [], b"", bad("line 4: expected the key line, found the end of the input"), 1),
    ("no_flag_line", f"{KEY_LINE}\n".encode(), [], b"",
     bad("line 2: expected the flag line, found the end of the input"), 1),
    ("no_flag_line_and_no_final_line_feed", KEY_LINE.encode(), [], b"",
     bad("line 1: expected the flag line, found the end of the input"), 1),
    ("no_flag_line_after_blank_lines", f"\n\n{KEY_LINE}\n\n".encode(), [], b"",
     bad("line 5: expected the flag line, found the end of the input"), 1),
    ("only_the_flag_line", lambda: f"{flag_line()}\n".encode(), [], b"",
     bad("line 1: expected the key line first, found the flag line"), 1),
    ("the_lines_in_the_wrong_order", lambda: f"{flag_line()}\n{KEY_LINE}\n".encode(), [], b"",
     bad("line 1: expected the key line first, found the flag line"), 1),
    ("a_third_line", lambda: f"{pair()}\n{KEY_LINE}\n".encode(), [], b"",
     after_the_flag_line(4, "\"H\""), 1),
    # What follows the flag line is named as a line's faults are: printable as itself, other bytes in hex.
    ("a_form_feed_after_the_flag_line", lambda: f"{pair()}\f".encode(), [], b"",
     after_the_flag_line(3, "byte 0x0c"), 1),
    ("an_end_of_file_byte_after_the_flag_line", lambda: f"{pair()}\n\x1a".encode(), [], b"",
     after_the_flag_line(4, "byte 0x1a"), 1),
    ("a_unit_separator_after_the_flag_line", lambda: f"{pair()}\x1f".encode(), [], b"",
     after_the_flag_line(3, "byte 0x1f"), 1),
    ("a_delete_byte_after_the_flag_line", lambda: f"{pair()}\x7f".encode(), [], b"",
     after_the_flag_line(3, "byte 0x7f"), 1),
    ("a_tilde_after_the_flag_line", lambda: f"{pair()}~".encode(), [], b"",
     after_the_flag_line(3, "\"~\""), 1),
    ("thanks_after_the_flag_line", lambda: f"{pair()}thanks!\n".encode(), [], b"",
     after_the_flag_line(3, "\"t\""), 1),
    # A wrong opening: the first column that differs, and what stands there.
    ("two_key_lines", f"{KEY_LINE}\n{KEY_LINE}\n".encode(), [], b"",
     bad("line 2, column 1: expected \"And here's your flag: \", found \"H\""), 1),
    ("a_wrong_prefix", pair_with("Here's", "Here is"), [], b"",
     bad("line 1, column 5: expected \"Here's your key: \", found \" \""), 1),
    ("a_prefix_in_other_case", pair_with("And", "and"), [], b"",
     bad("line 2, column 1: expected \"And here's your flag: \", found \"a\""), 1),
    ("here_in_other_case", pair_with("Here's", "here's", 1), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \", found \"h\""), 1),
    # Columns count the indentation, which is accepted.
    ("an_indented_line_gone_wrong", pair_with("Here's", "  Here is"), [], b"",
     bad("line 1, column 7: expected \"Here's your key: \", found \" \""), 1),
    # What chat clients and word processors do to text, by name.
    ("a_typographic_apostrophe", pair_with("Here's", "Here\u2019s"), [], b"",
     bad("line 1, column 5: expected \"Here's your key: \", found U+2019 RIGHT SINGLE QUOTATION MARK, "
         "a typographic apostrophe"), 1),
    ("a_left_single_quotation_mark", pair_with("here's", "here\u2018s"), [], b"",
     bad("line 2, column 9: expected \"And here's your flag: \", found U+2018 LEFT SINGLE QUOTATION MARK, "
         "a typographic apostrophe"), 1),
    ("a_typographic_quote_before_the_line", pair_with("Here's", "\u201cHere's"), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \", found U+201C LEFT DOUBLE QUOTATION MARK, "
         "a typographic quote"), 1),
    ("a_typographic_quote_after_the_line", pair_with("]!\nAnd", "]!\u201d\nAnd"), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: expected the end of the line after \"!\", found U+201D RIGHT DOUBLE "
         "QUOTATION MARK, a typographic quote"), 1),
    ("a_narrow_no_break_space_after_a_comma", pair_with("[1, 0", "[1,\u202f0"), [], b"",
     bad("line 1, column 21: expected \" \" after \",\", found U+202F NARROW NO-BREAK SPACE"), 1),
    # A chat client wraps a long line at a space, which it drops or keeps.
    ("a_line_wrapped_after_a_comma", pair_with("[1, 0, 0, 0, 2", "[1, 0,\n0, 0, 2"), [], b"",
     bad("line 1, column 24: expected \" \" after \",\", found the end of the line: the line looks wrapped: join it "
         "with the next"), 1),
    ("a_line_wrapped_after_a_comma_and_space", pair_with("[2, 0, 0, 0", "[2, 0, \n0, 0"), [], b"",
     bad("line 2, column 30: expected a number from 0 to 255, found the end of the line: the line looks wrapped: "
         "join it with the next"), 1),
    ("the_two_lines_joined_by_a_space", pair_with("]!\nAnd", "]! And"), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 2}: expected the end of the line after \"!\", found the flag line: the "
         "two lines are joined into one: break the line before it"), 1),
    ("the_two_lines_joined", pair_with("]!\nAnd", "]!And"), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: expected the end of the line after \"!\", found the flag line: the "
         "two lines are joined into one: break the line before it"), 1),
    # The blanks after a "!" are allowed: what follows them is the fault.
    ("text_after_a_tab_after_the_exclamation_mark", pair_with("]!", "]! \tthanks", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 3}: expected the end of the line after \"!\", found \"t\""), 1),
    # Fences are accepted around the pair, not between its lines.
    ("a_fence_between_the_lines", pair_with("]!\nAnd", "]!\n```\nAnd"), [], b"",
     bad("line 2, column 1: expected \"And here's your flag: \", found \"`\""), 1),
    ("a_fence_with_two_words", lambda: f"```python code\n{pair()}```\n".encode(), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \", found \"`\""), 1),
    ("two_backticks_are_no_fence", lambda: f"``\n{pair()}".encode(), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \", found \"`\""), 1),
    ("a_windows_1252_apostrophe", lambda: pair().encode().replace(b"Here's", b"Here\x92s"), [], b"",
     bad("line 1, column 5: expected \"Here's your key: \", found byte 0x92"), 1),
    ("a_byte_order_mark", lambda: "\ufeff".encode() + pair_bytes(), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \", found a byte order mark"), 1),
    ("a_byte_order_mark_on_the_flag_line", pair_with("And", "\ufeffAnd"), [], b"",
     bad("line 2, column 1: expected \"And here's your flag: \", found a byte order mark"), 1),
    ("a_no_break_space", pair_with("your key", "your\u00a0key"), [], b"",
     bad("line 1, column 12: expected \"Here's your key: \", found U+00A0 NO-BREAK SPACE"), 1),
    ("quoted_mail", lambda: "".join(f"> {line}\n" for line in pair().splitlines()).encode(), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \", found \">\" (quoted mail): remove the quoting"), 1),
    ("a_quoted_flag_line", pair_with("And", "> And"), [], b"",
     bad("line 2, column 1: expected \"And here's your flag: \", found \">\" (quoted mail): remove the quoting"), 1),
    ("a_quote_mark_inside_the_opening", pair_with("your key", "your>key"), [], b"",
     bad("line 1, column 12: expected \"Here's your key: \", found \">\""), 1),
    ("the_command_pasted_above", lambda: f"$ printf 'flag{{x}}' | flagseal\n{pair()}".encode(), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \", found \"$\""), 1),
    ("no_space_before_the_bracket", pair_with("key: [", "key:["), [], b"",
     bad("line 1, column 17: expected \"Here's your key: \", found \"[\""), 1),
    ("an_opening_cut_short", with_the_flag_line("Here's your"), [], b"",
     bad("line 1, column 12: expected \"Here's your key: \", found the end of the line"), 1),
    ("no_opening_bracket", pair_with(": [", ": ", 1), [], b"",
     bad("line 1, column 18: expected \"[\", found \"1\""), 1),
    ("a_number_above_255", with_the_flag_line(key_line_with([1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 256] + KEY_LEAF[1:])),
     [], b"", bad("line 1, column 55: expected a number from 0 to 255, found 256"), 1),
    ("a_number_above_255_on_the_flag_line",
     lambda: f"{KEY_LINE}\n{flag_line_with([2, 0, 0, 0, 0, 0, 0, 0] + flag_leaf()[:2] + [256] + flag_leaf()[3:])}\n".encode(),
     [], b"", bad("line 2, column 57: expected a number from 0 to 255, found 256"), 1),
    ("a_long_number", pair_with("[2, 0", "[20000000000000, 0"), [], b"",
     bad("line 2, column 24: expected a number from 0 to 255, found 2000000000..."), 1),
    # 2^32 + 1: read whole, it would wrap to the 1 that the pair holds there. Ten digits are shown whole.
    ("a_number_that_wraps_to_a_good_one", pair_with("[1, 0", "[4294967297, 0"), [], b"",
     bad("line 1, column 19: expected a number from 0 to 255, found 4294967297"), 1),
    ("a_number_of_eleven_digits", pair_with("[1, 0", "[42949672970, 0"), [], b"",
     bad("line 1, column 19: expected a number from 0 to 255, found 4294967297..."), 1),
    ("a_leading_zero", pair_with("[1, 0", "[01, 0"), [], b"",
     bad("line 1, column 19: expected a number from 0 to 255 without leading zeros, found 01"), 1),
    ("a_zero_written_twice", pair_with("[1, 0", "[1, 00"), [], b"",
     bad("line 1, column 22: expected a number from 0 to 255 without leading zeros, found 00"), 1),
    ("a_plus_sign", pair_with("[1, 0", "[+1, 0"), [], b"",
     bad("line 1, column 19: expected a number from 0 to 255 or \"]\", found \"+\""), 1),
    ("a_minus_sign", pair_with("[2, 0", "[2, -0"), [], b"",
     bad("line 2, column 27: expected a number from 0 to 255, found \"-\""), 1),
    ("an_empty_element", pair_with("[1, 0", "[1, , 0"), [], b"",
     bad("line 1, column 22: expected a number from 0 to 255, found \",\""), 1),
    ("a_trailing_separator", pair_with("]!", ", ]!", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: expected a number from 0 to 255, found \"]\""), 1),
    ("a_comma_without_its_space", pair_with("[1, 0", "[1,0"), [], b"",
     bad("line 1, column 21: expected \" \" after \",\", found \"0\""), 1),
    ("two_spaces_after_a_comma", pair_with("[1, 0", "[1,  0"), [], b"",
     bad("line 1, column 22: expected a number from 0 to 255, found \" \""), 1),
    ("a_semicolon", pair_with("[1, 0", "[1; 0"), [], b"",
     bad("line 1, column 20: expected \", \" or \"]\", found \";\""), 1),
    ("a_space_before_a_comma", pair_with("[1, 0", "[1 , 0"), [], b"",
     bad("line 1, column 20: expected \", \" or \"]\", found \" \""), 1),
    ("a_hexadecimal_number", pair_with("[1, 0", "[0x1, 0"), [], b"",
     bad("line 1, column 20: expected \", \" or \"]\", found \"x\""), 1),
    ("a_byte_outside_ascii_in_the_list", pair_with("[1, 0", "[1, \u00e9"), [], b"",
     bad("line 1, column 22: expected a number from 0 to 255, found byte 0xc3"), 1),
    ("the_lowest_byte_outside_ascii", lambda: pair().encode().replace(b"[1, 0", b"[1, \x80", 1), [], b"",
     bad("line 1, column 22: expected a number from 0 to 255, found byte 0x80"), 1),
    ("no_closing_bracket", pair_with("]!", "!", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE) - 1}: expected \", \" or \"]\", found \"!\""), 1),
    ("no_exclamation_mark", pair_with("]!", "]", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE)}: expected \"!\", found the end of the line"), 1),
    ("text_after_the_exclamation_mark", pair_with("]!", "]!x", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: expected the end of the line after \"!\", found \"x\""), 1),
    ("text_after_blanks_after_the_exclamation_mark", pair_with("]!", "]!   x", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 4}: expected the end of the line after \"!\", found \"x\""), 1),
    ("a_carriage_return_before_blanks", pair_with("]!\n", "]!\r \n", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: unexpected control byte 0x0d"), 1),
    ("a_second_exclamation_mark", pair_with("]!\nAnd", "]!!\nAnd"), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: expected the end of the line after \"!\", found \"!\""), 1),
    ("an_empty_list", with_the_flag_line(f"{KEY_OPENING}[]!"), [], b"",
     bad("line 1, column 19: expected a layer index or the leaf marker (0, 0, 0, 0), found the end of the list"), 1),
    ("a_layer_index_of_3", pair_with("[1, 0", "[3, 0"), [], b"",
     bad("line 1, column 19: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), "
         "found 3, 0, 0, 0"), 1),
    ("a_big_endian_layer_index", pair_with("[2, 0, 0, 0", "[0, 0, 0, 2"), [], b"",
     bad("line 2, column 24: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), "
         "found 0, 0, 0, 2"), 1),
    ("a_layer_index_of_257", pair_with("[1, 0, 0, 0, 2, 0", "[1, 0, 0, 0, 1, 1"), [], b"",
     bad("line 1, column 31: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), "
         "found 1, 1, 0, 0"), 1),
    ("layers_without_a_leaf_marker", with_the_flag_line(key_line_with([1, 0, 0, 0, 2, 0, 0, 0])), [], b"",
     bad("line 1, column 41: expected a layer index or the leaf marker (0, 0, 0, 0), found the end of the list"), 1),
    ("a_leaf_without_its_marker", lambda: f"{KEY_LINE}\n{flag_line_with([2, 0, 0, 0] + flag_leaf())}\n".encode(),
     [], b"", lambda: bad("line 2, column 36: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker "
                          f"(0, 0, 0, 0), found {numbers_of(flag_leaf()[:4])}"), 1),
    ("an_index_cut_short", with_the_flag_line(key_line_with([1, 0, 0, 0, 2, 0])), [], b"",
     bad("line 1, column 31: expected a layer index or the leaf marker (0, 0, 0, 0), found only 2 numbers"), 1),
    ("an_index_cut_to_one_number", with_the_flag_line(key_line_with([1, 0, 0, 0, 2])), [], b"",
     bad("line 1, column 31: expected a layer index or the leaf marker (0, 0, 0, 0), found only 1 number"), 1),
    ("an_index_cut_to_three_numbers", with_the_flag_line(key_line_with([1, 0, 0, 0, 20, 0, 0])), [], b"",
     bad("line 1, column 31: expected a layer index or the leaf marker (0, 0, 0, 0), found only 3 numbers"), 1),
    ("one_key_byte_too_few", with_the_flag_line(key_line_with([0, 0, 0, 0] + KEY_LEAF[:31])), [], b"",
     bad("line 1: expected 32 key bytes after the layers, found 31"), 1),
    ("one_key_byte_too_many", with_the_flag_line(key_line_with([0, 0, 0, 0] + KEY_LEAF + [7])), [], b"",
     bad("line 1: expected 32 key bytes after the layers, found 33"), 1),
    ("one_flag_byte_too_few", lambda: f"{KEY_LINE}\n{flag_line_with([0, 0, 0, 0] + flag_leaf()[1:])}\n".encode(), [],
     b"",
     bad("line 2: expected 64 flag bytes after the layers, found 63"), 1),
    ("a_key_size_leaf_on_the_flag_line", f"{KEY_LINE}\n{flag_line_with([0, 0, 0, 0] + KEY_LEAF)}\n".encode(), [],
     b"", bad("line 2: expected 64 flag bytes after the layers, found 32"), 1),
    ("a_nul_byte", pair_with("your", "yo\0ur", 1), [], b"",
     bad("line 1, column 10: unexpected control byte 0x00"), 1),
    ("a_nul_line_between_the_lines", lambda: f"{KEY_LINE}\n\0\n{flag_line()}\n".encode(), [], b"",
     bad("line 2, column 1: unexpected control byte 0x00"), 1),
    ("a_tab", pair_with("[1, 0", "[1,\t0"), [], b"",
     bad("line 1, column 21: unexpected control byte 0x09"), 1),
    ("a_carriage_return_inside_a_line", pair_with("[1, 0", "[1,\r0"), [], b"",
     bad("line 1, column 21: unexpected control byte 0x0d"), 1),
    ("two_carriage_returns_before_a_line_feed", pair_with("\n", "\r\r\n", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: unexpected control byte 0x0d"), 1),
    ("a_delete_byte", pair_with("And", "An\x7fd"), [], b"",
     bad("line 2, column 3: unexpected control byte 0x7f"), 1),
    ("the_highest_control_byte", pair_with("And", "An\x1fd"), [], b"",
     bad("line 2, column 3: unexpected control byte 0x1f"), 1),
]

# name, input bytes (or a function that makes them), arguments, expected stdout, expected stderr, expected status
ACCEPTED = [
    ("the_lines_as_flagseal_prints_them", pair_bytes, [], FLAG, "", 0),
    ("carriage_returns_before_the_line_feeds", pair_with("\n", "\r\n"), [], FLAG, "", 0),
    ("no_final_line_feed", lambda: pair().rstrip("\n").encode(), [], FLAG, "", 0),
    ("a_carriage_return_and_no_final_line_feed", lambda: pair().replace("\n", "\r\n").rstrip("\n").encode(), [], FLAG,
     "", 0),
    ("blanks_after_each_line", lambda: pair().replace("]!\n", "]! \t \n").encode(), [], FLAG, "", 0),
    ("blanks_and_a_carriage_return_after_each_line", lambda: pair().replace("]!\n", "]!\t \r\n").encode(), [], FLAG,
     "", 0),
    ("blanks_and_no_final_line_feed", lambda: pair().rstrip("\n").encode() + b"  ", [], FLAG, "", 0),
    ("blank_lines_before_between_and_after", lambda: f"\n\r\n{KEY_LINE}\n\n\n{flag_line()}\n\r\n\n".encode(), [], FLAG,
     "", 0),
    # Mail clients indent, chat clients and Markdown put the text in a code fence.
    ("indented_lines", lambda: f"    {KEY_LINE}\n\t {flag_line()}\n".encode(), [], FLAG, "", 0),
    ("blank_lines_of_spaces_and_tabs", lambda: f" \n{KEY_LINE}\n\t\n{flag_line()}\n  \r\n".encode(), [], FLAG, "",
     0),
    ("a_markdown_fence", lambda: f"```\n{pair()}```\n".encode(), [], FLAG, "", 0),
    ("a_fence_that_names_a_language", lambda: f"```text\n{pair()}```".encode(), [], FLAG, "", 0),
    ("an_indented_tilde_fence", lambda: f"  ~~~~ console \n\n  {KEY_LINE}\n  {flag_line()}\n  ~~~~\n".encode(), [],
     FLAG, "", 0),
    ("a_fence_quoted_in_crlf", lambda: f"```\r\n{pair()}```\r\n".replace("]!\n", "]!\r\n").encode(), [], FLAG, "", 0),
    ("the_padding_kept", pair_bytes, ["--keep-padding"], FLAG.ljust(64, b"\0"), "", 0),
    # No zero at the end of the flag: a flag of 64 bytes, or two lines that do not belong together. The
    # bytes are written all the same.
    # A text flag may fill all 64 bytes; what a wrong key decrypts to is almost never text.
    ("a_flag_of_64_bytes", lambda: sealed_pair(b"x" * 64, KEY, [XORED], [REVERSED]).encode(), [], b"x" * 64, "", 0),
    ("a_flag_line_from_another_run", lambda: f"{KEY_LINE}\n{other_flag_line()}\n".encode(), [],
     lambda: unseal(f"{KEY_LINE}\n{other_flag_line()}\n").rstrip(b"\0"),
     lambda: warned_for(f"{KEY_LINE}\n{other_flag_line()}\n"), 0),
    ("a_flag_line_from_another_run_padding_kept", lambda: f"{KEY_LINE}\n{other_flag_line()}\n".encode(),
     ["--keep-padding"], lambda: unseal(f"{KEY_LINE}\n{other_flag_line()}\n"),
     lambda: warned_for(f"{KEY_LINE}\n{other_flag_line()}\n"), 0),
    ("a_mistyped_key_number", lambda: f"{mistyped_key_line()}\n{flag_line()}\n".encode(), [],
     lambda: unseal(f"{mistyped_key_line()}\n{flag_line()}\n").rstrip(b"\0"),
     lambda: warned_for(f"{mistyped_key_line()}\n{flag_line()}\n"), 0),
    ("standard_input_named", pair_bytes, ["-"], FLAG, "", 0),
    ("options_after_the_operand", pair_bytes, ["-", "--keep-padding"], FLAG.ljust(64, b"\0"), "", 0),
    ("help", b"", ["--help"], HELP.encode(), "", 0),
    ("help_before_anything_else", b"", ["--help", "--bogus"], HELP.encode(), "", 0),
    ("unknown_option", pair_bytes, ["--bogus"], b"", bad("unknown option '--bogus'") + USAGE, 2),
    ("unknown_short_option", pair_bytes, ["-k"], b"", bad("unknown option '-k'") + USAGE, 2),
    ("an_option_with_a_value", pair_bytes, ["--keep-padding=yes"], b"",
     bad("unknown option '--keep-padding=yes'") + USAGE, 2),
    ("two_files", pair_bytes, ["a", "b"], b"", bad("more than one FILE: 'a' and 'b'") + USAGE, 2),
    ("a_missing_file", b"", ["/nonexistent/pair.txt"], b"",
     bad("cannot read '/nonexistent/pair.txt': No such file or directory"), 1),
    ("a_directory_as_the_file", b"", ["/"], b"", bad("cannot read '/': Is a directory"), 1),
    ("a_file_after_double_dash", b"", ["--", "--help"], b"", bad("cannot read '--help': No such file or directory"), 1),
    # Names are quoted as coreutils quotes them (LC_ALL=C ls NAME gives the same): no byte of a name can
    # split the message or reach the terminal raw, and a quote inside cannot close the quoting.
    ("a_line_feed_in_the_file_name", b"", ["/nonexistent/a\nb"], b"",
     bad("cannot read '/nonexistent/a'$'\\n''b': No such file or directory"), 1),
    ("an_escape_sequence_in_the_file_name", b"", ["/nonexistent/\x1b[31mred"], b"",
     bad("cannot read '/nonexistent/'$'\\033''[31mred': No such file or directory"), 1),
    ("control_bytes_in_a_row_in_the_file_name", b"", ["/nonexistent/\a\b\t\v\f\r\x7f"], b"",
     bad("cannot read '/nonexistent/'$'\\a\\b\\t\\v\\f\\r\\177': No such file or directory"), 1),
    ("bytes_outside_ascii_in_the_file_name", b"", ["/nonexistent/caf\u00e9"], b"",
     bad("cannot read '/nonexistent/caf'$'\\303\\251': No such file or directory"), 1),
    ("a_quote_in_the_file_name", b"", ["/nonexistent/it's"], b"",
     bad("cannot read \"/nonexistent/it's\": No such file or directory"), 1),
    ("a_quote_and_a_dollar_in_the_file_name", b"", ["/nonexistent/it's $HOME"], b"",
     bad("cannot read '/nonexistent/it'\\''s $HOME': No such file or directory"), 1),
    ("a_quote_and_a_tab_in_the_file_name", b"", ["/nonexistent/it's\tx"], b"",
     bad("cannot read '/nonexistent/it'\\''s'$'\\t''x': No such file or directory"), 1),
    ("a_quote_after_a_control_byte_in_the_file_name", b"", ["/nonexistent/\n'x"], b"",
     bad("cannot read '/nonexistent/'$'\\n'\\''x': No such file or directory"), 1),
    ("an_empty_file_name", b"", [""], b"", bad("cannot read '': No such file or directory"), 1),
    ("an_escape_sequence_in_an_option", pair_bytes, ["--\x1b]0;title\a"], b"",
     bad("unknown option '--'$'\\033'']0;title'$'\\a'") + USAGE, 2),
    ("two_files_with_a_quote", pair_bytes, ["a", "it's"], b"", bad("more than one FILE: 'a' and \"it's\"") + USAGE, 2),
    # A shell reads # and ~ as themselves only after the start of a word: there they need no quoting of
    # their own, at the start they may stand between double quotes.
    ("names_with_a_quote_after_a_hash_or_a_tilde", pair_bytes, ["#it's", "~it's"], b"",
     bad("more than one FILE: \"#it's\" and \"~it's\"") + USAGE, 2),
    ("names_with_a_quote_after_an_inner_hash_or_tilde", pair_bytes, ["a#it's", "a~it's"], b"",
     bad("more than one FILE: 'a#it'\\''s' and 'a~it'\\''s'") + USAGE, 2),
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

# What standard input and output are: name, standard input (or a function that makes it), standard output,
# expected stdout (None: not captured), expected stderr, expected status
suite.table([
    ("a_directory_as_stdin", DIRECTORY, CAPTURE, b"", bad("cannot read standard input: Is a directory"), 1),
    ("a_closed_stdin", CLOSED, CAPTURE, b"", bad("cannot read standard input: Bad file descriptor"), 1),
    ("a_full_device_as_stdout", lambda: RegularFile(pair_bytes()), DEV_FULL, None,
     bad("cannot write standard output: No space left on device"), 1),
    # SIGPIPE is ignored: a reader that has gone is a failed write like any other, reported.
    ("a_pipe_without_a_reader_as_stdout", lambda: RegularFile(pair_bytes()), NO_READER, None,
     bad("cannot write standard output: Broken pipe"), 1),
    ("a_socket_without_a_peer_as_stdout", lambda: RegularFile(pair_bytes()), NO_PEER, None,
     bad("cannot write standard output: Broken pipe"), 1),
    ("input_at_the_limit_is_read", lambda: RegularFile(padded_to(INPUT_LIMIT, pair())), CAPTURE, FLAG, "", 0),
    ("input_over_the_limit_is_refused", lambda: RegularFile(padded_to(INPUT_LIMIT + 1, pair())), CAPTURE, b"",
     TOO_LARGE, 1),
    ("endless_input_is_refused_unread", File("/dev/zero"), CAPTURE, b"", TOO_LARGE, 1),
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
    ("out_of_memory_warning", [], lambda: sealed_pair(b"x" * 64, KEY, [XORED], [REVERSED]).encode(), CAPTURE),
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


# System calls that go wrong as they rarely do: name, call, descriptor, fault, stdin, stdout, stderr, status.
suite.table([
    ("a_read_interrupted_by_a_signal", "read", 0, "error=EINTR", pair_bytes, FLAG, "", 0),
    ("a_read_that_fails", "read", 0, "error=EIO", pair_bytes, b"",
     bad("cannot read standard input: Input/output error"), 1),
    # Nothing written, and no error: the flag would be lost, so it is an input/output error. The write is
    # made a getpid, which the confined run may call, and its result 0.
    ("a_write_that_takes_nothing", "write", 1, "retval=0:syscall=getpid", pair_bytes, b"",
     bad("cannot write standard output: Input/output error"), 1),
], injected)


# Damage: one number of the flag leaf changed, in each of its four blocks, or of the key leaf. Each decrypts
# to a block of garbage, which the warning names; --strict writes nothing.

def flag_line_changed_at(index):
    leaf = flag_leaf()
    leaf[index] = (leaf[index] + 1) % 256
    return flag_line_with([2, 0, 0, 0, 0, 0, 0, 0] + leaf)


def key_line_changed_at(index):
    leaf = list(KEY_LEAF)
    leaf[index] = (leaf[index] + 1) % 256
    return key_line_with([1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0] + leaf)


def damaged(p, lines, strict_refusal_only=False):
    text = lines()
    independent = unseal(text)
    seen = damage_seen(independent)
    check(seen is not None, f"no damage seen in {independent!r}")
    compare(run([p.flagunseal], stdin=RegularFile(text.encode())), status=0, stdout=independent.rstrip(b"\0"),
            stderr=warning(seen))
    compare(run([p.flagunseal, "--strict"], stdin=RegularFile(text.encode())), status=1, stdout=b"",
            stderr=bad(f"{seen}{DAMAGED}; nothing written (--strict)"))


suite.table([
    *[(f"a_number_changed_in_flag_block_{block}", lambda block=block: f"{KEY_LINE}\n{flag_line_changed_at(16 * block + 5)}\n")
      for block in range(4)],
    ("a_number_changed_in_the_key", lambda: f"{key_line_changed_at(7)}\n{flag_line()}\n"),
    ("a_key_line_from_another_run", lambda: f"{key_line_with([0, 0, 0, 0] + list(range(3, 35)))}\n{flag_line()}\n"),
], damaged)


def warned(p, flag, seen):
    """A flag sealed here, whose bytes are the warning's `seen` (None: silent), as they are without a
    terminal; --strict refuses exactly the warned ones."""
    text = sealed_pair(flag, KEY, [XORED], [REVERSED])
    compare(run([p.flagunseal], stdin=RegularFile(text.encode())), status=0, stdout=flag, stderr=warning(seen))
    strict = run([p.flagunseal, "--strict"], stdin=RegularFile(text.encode()))
    if seen is None:
        compare(strict, status=0, stdout=flag, stderr="")
    else:
        compare(strict, status=1, stdout=b"", stderr=bad(f"{seen}{DAMAGED}; nothing written (--strict)"))


# What a flag holds: name, flag, what the warning names (None: text, silent). The messages are written out
# here, and also checked against damage_seen, the oracle the random rows use.
TEXT_AND_NOT = [
    ("ascii_is_silent", b"flag{plain_ascii}", None),
    ("utf_8_is_silent", "flag{caf\u00e9_\u00fcber_\u2713_\U0001f3f4}".encode(), None),
    ("a_trailing_newline_is_silent", b"flag{line}\n", None),
    ("a_tab_inside_is_silent", b"flag{a\tb}", None),
    ("a_text_flag_of_64_bytes_is_silent", b"f" * 64, None),
    ("a_one_byte_flag_is_silent", b"x", None),
    ("an_escape_sequence", b"flag{\x1b]0;title\x07}", "the flag holds control byte 0x1b at offset 5"),
    ("a_screen_clear", b"\x1b[2J", "the flag holds control byte 0x1b at offset 0"),
    ("a_carriage_return_in_the_flag", b"flag{x}\r\n", "the flag holds control byte 0x0d at offset 7"),
    ("a_delete_byte_in_the_flag", b"ab\x7f", "the flag holds control byte 0x7f at offset 2"),
    ("a_c1_control_in_utf_8", b"flag{\xc2\x9b2J}", "the flag holds control character U+009B at offset 5"),
    ("a_byte_that_is_not_utf_8", b"flag{\xff}", "the flag holds byte 0xff (not UTF-8) at offset 5"),
    ("a_lone_c1_byte", b"\x9b2J", "the flag holds byte 0x9b (not UTF-8) at offset 0"),
    ("an_overlong_slash", b"a\xc0\xaf", "the flag holds byte 0xc0 (not UTF-8) at offset 1"),
    ("a_surrogate", b"ab\xed\xa0\x80", "the flag holds byte 0xed (not UTF-8) at offset 2"),
    ("a_sequence_cut_by_the_padding", b"abc\xe2\x9c", "the flag holds byte 0xe2 (not UTF-8) at offset 3"),
    ("a_zero_byte_inside", b"ab\0cd", "the zero padding from offset 2 on holds byte 0x63 at offset 3"),
    ("not_text_filling_all_64_bytes", b"\x01" + b"x" * 63,
     "the flag has no zero padding, and holds control byte 0x01 at offset 0"),
]
suite.table(TEXT_AND_NOT, warned)


@suite.case
def the_written_messages_are_what_the_oracle_says(p):
    for name, flag, seen in TEXT_AND_NOT:
        got = damage_seen(flag.ljust(64, b"\0"))
        check(got == seen, f"{name}: {got!r}")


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


def refused_at_the_terminal(what, offset):
    return bad(f"the flag holds {what} at offset {offset}, which a terminal would act on: not written to it; "
               "see it with \"| od -c\", or keep it with \"> FILE\"")


# A terminal acts on control bytes: what a sender put in the flag never reaches one raw. Name, flag,
# arguments, what the terminal gets, stderr, status.
suite.table([
    ("a_text_flag_reaches_the_terminal", "flag{caf\u00e9}\n".encode(), [], "flag{caf\u00e9}\n".encode(), "", 0),
    ("a_window_title_does_not", b"flag{\x1b]0;owned\x07}", [], b"",
     warning("the flag holds control byte 0x1b at offset 5") + refused_at_the_terminal("control byte 0x1b", 5), 1),
    ("a_screen_clear_does_not", b"\x1b[2J", [], b"",
     warning("the flag holds control byte 0x1b at offset 0") + refused_at_the_terminal("control byte 0x1b", 0), 1),
    ("a_c1_control_does_not", b"x\xc2\x9b2J", [], b"",
     warning("the flag holds control character U+009B at offset 1")
     + refused_at_the_terminal("control character U+009B", 1), 1),
    ("bytes_that_are_not_utf_8_do_not", b"\xfe\xff", [], b"",
     warning("the flag holds byte 0xfe (not UTF-8) at offset 0")
     + refused_at_the_terminal("byte 0xfe (not UTF-8)", 0), 1),
    # The padding is zero bytes, which a terminal would take as controls.
    ("the_padding_kept_does_not", b"flag{x}", ["--keep-padding"], b"", refused_at_the_terminal("control byte 0x00", 7),
     1),
    ("strict_refuses_before_the_terminal_check", b"\x1b[2J", ["--strict"], b"",
     bad(f"the flag holds control byte 0x1b at offset 0{DAMAGED}; nothing written (--strict)"), 1),
], at_a_terminal)


@suite.case
def escape_sequences_reach_a_pipe_exactly(p):
    flag = b"flag{\x1b]0;owned\x07\x1b[2J\xc2\x9b}"
    compare(run([p.flagunseal], stdin=RegularFile(sealed_pair(flag, KEY, [XORED], [REVERSED]).encode())), status=0,
            stdout=flag, stderr=warning("the flag holds control byte 0x1b at offset 5"))


@suite.case
def the_fixed_pair_is_what_the_independent_decoder_reads(p):
    check(unseal(pair()) == FLAG.ljust(64, b"\0"), "unseal.py disagrees with the fixed pair")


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
    """flagunseal's output for the lines, which must succeed and agree with unseal.py's; a flag that is not
    text, or whose padding is not all zero, comes with the warning."""
    independent = unseal(text)
    want = independent if "--keep-padding" in args else independent.rstrip(b"\0")
    compare(run([p.flagunseal, *args], stdin=RegularFile(text.encode())), status=0, stdout=want,
            stderr=warning(damage_seen(independent)))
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
