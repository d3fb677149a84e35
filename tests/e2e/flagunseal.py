#!/usr/bin/env python3
"""flagunseal as a user runs it: exact stdout, stderr and exit status.

Usage: flagunseal.py [--list] [--case NAME]... path/to/flagunseal path/to/flagseal VERSION

Sealed pairs are either made by the real flagseal or built here, with openssl for the encryption;
every recovered flag is also checked against the independent decoder unseal.py.
"""
import functools
import random
import subprocess
import tempfile
from pathlib import Path

from harness import (CAPTURE, CLOSED, DEV_FULL, DIRECTORY, ROOT, SEALED_LINES, TIMEOUT, File, RegularFile, Suite,
                     check, compare, run)
from unseal import LAYER_MASK, PLAIN, REVERSED, XORED, unseal

suite = Suite("flagunseal", "flagunseal", "flagseal", values=("version",))

KEY_OPENING = "Here's your key: "
FLAG_OPENING = "And here's your flag: "
USAGE = "usage: flagunseal [--keep-padding] [FILE]\n"
HELP = USAGE + (
    "Recovers the flag from the key line and the flag line that flagseal printed, read from FILE, or\n"
    "from standard input when FILE is absent or \"-\", and writes it to standard output as it was\n"
    "sealed, without the zero bytes that padded it to 64.\n"
    "\n"
    "  --keep-padding  write all 64 decrypted bytes, the padding included\n"
    "  --help          print this help and exit\n"
    "  --version       print the version and exit\n")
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


def numbers_of(values):
    return ", ".join(map(str, values))


# name, input bytes, arguments, expected stdout, expected stderr, expected status; the input and the stderr
# may be functions that make them
MALFORMED = [
    ("empty_input", b"", [], b"", bad("expected the key line, found the end of the input"), 1),
    ("only_blank_lines", b"\n\r\n\n", [], b"", bad("expected the key line, found the end of the input"), 1),
    ("no_flag_line", f"{KEY_LINE}\n".encode(), [], b"",
     bad("expected the flag line after line 1, found the end of the input"), 1),
    ("no_flag_line_after_blank_lines", f"\n\n{KEY_LINE}\n\n".encode(), [], b"",
     bad("expected the flag line after line 3, found the end of the input"), 1),
    ("only_the_flag_line", lambda: f"{flag_line()}\n".encode(), [], b"",
     bad("line 1: expected the key line first, found the flag line"), 1),
    ("the_lines_in_the_wrong_order", lambda: f"{flag_line()}\n{KEY_LINE}\n".encode(), [], b"",
     bad("line 1: expected the key line first, found the flag line"), 1),
    ("a_third_line", lambda: f"{pair()}\n{KEY_LINE}\n".encode(), [], b"",
     bad("line 4: expected the end of the input after the flag line"), 1),
    ("two_key_lines", f"{KEY_LINE}\n{KEY_LINE}\n".encode(), [], b"",
     bad("line 2, column 1: expected \"And here's your flag: \""), 1),
    ("a_wrong_prefix", pair_with("Here's", "Here is"), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \""), 1),
    ("a_prefix_in_other_case", pair_with("And", "and"), [], b"",
     bad("line 2, column 1: expected \"And here's your flag: \""), 1),
    ("a_space_before_the_line", lambda: (" " + pair()).encode(), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \""), 1),
    ("a_typographic_apostrophe", pair_with("Here's", "Here\u2019s"), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \""), 1),
    ("no_opening_bracket", pair_with(": [", ": ", 1), [], b"",
     bad("line 1, column 18: expected \"[\", found \"1\""), 1),
    ("a_number_above_255", with_the_flag_line(key_line_with([1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 256] + KEY_LEAF[1:])),
     [], b"", bad("line 1, column 55: expected a number from 0 to 255, found 256"), 1),
    ("a_long_number", pair_with("[2, 0", "[20000000000000, 0"), [], b"",
     bad("line 2, column 24: expected a number from 0 to 255, found 2000000000..."), 1),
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
    ("no_closing_bracket", pair_with("]!", "!", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE) - 1}: expected \", \" or \"]\", found \"!\""), 1),
    ("no_exclamation_mark", pair_with("]!", "]", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE)}: expected \"!\", found the end of the line"), 1),
    ("text_after_the_exclamation_mark", pair_with("]!", "]! ", 1), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: expected the end of the line after \"!\", found \" \""), 1),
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
]

# name, input bytes (or a function that makes them), arguments, expected stdout, expected stderr, expected status
ACCEPTED = [
    ("the_lines_as_flagseal_prints_them", pair_bytes, [], FLAG, "", 0),
    ("carriage_returns_before_the_line_feeds", pair_with("\n", "\r\n"), [], FLAG, "", 0),
    ("no_final_line_feed", lambda: pair().rstrip("\n").encode(), [], FLAG, "", 0),
    ("a_carriage_return_and_no_final_line_feed", lambda: pair().replace("\n", "\r\n").rstrip("\n").encode(), [], FLAG,
     "", 0),
    ("blank_lines_before_between_and_after", lambda: f"\n\r\n{KEY_LINE}\n\n\n{flag_line()}\n\r\n\n".encode(), [], FLAG,
     "", 0),
    ("the_padding_kept", pair_bytes, ["--keep-padding"], FLAG.ljust(64, b"\0"), "", 0),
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
]


def unsealed(p, data, args, stdout, stderr, status, wrapper=(), timeout=TIMEOUT):
    """A row of MALFORMED or ACCEPTED, the input bytes in a regular file on standard input; memcheck.py runs
    some rows under `wrapper`, a command that runs the program after it."""
    result = run([*wrapper, p.flagunseal, *args], stdin=RegularFile(made(data)), timeout=timeout)
    compare(result, status=status, stdout=stdout, stderr=made(stderr))


suite.table(MALFORMED + ACCEPTED, unsealed)


def padded_to(size, text):
    """The text followed by blank lines up to `size` bytes."""
    return text.encode().ljust(size, b"\n")


TOO_LARGE = bad(f"standard input is larger than the limit of {INPUT_LIMIT} bytes (4 MiB)")

# What standard input and output are: name, standard input (or a function that makes it), standard output,
# expected stdout (None: not captured), expected stderr, expected status
suite.table([
    ("a_directory_as_stdin", DIRECTORY, CAPTURE, b"", bad("cannot read standard input: Is a directory"), 1),
    ("a_closed_stdin", CLOSED, CAPTURE, b"", bad("cannot read standard input: Bad file descriptor"), 1),
    ("a_full_device_as_stdout", lambda: RegularFile(pair_bytes()), DEV_FULL, None,
     bad("cannot write standard output: No space left on device"), 1),
    ("input_at_the_limit_is_read", lambda: RegularFile(padded_to(INPUT_LIMIT, pair())), CAPTURE, FLAG, "", 0),
    ("input_over_the_limit_is_refused", lambda: RegularFile(padded_to(INPUT_LIMIT + 1, pair())), CAPTURE, b"",
     TOO_LARGE, 1),
    ("endless_input_is_refused_unread", File("/dev/zero"), CAPTURE, b"", TOO_LARGE, 1),
], lambda p, stdin, stdout, out, err, status: compare(
    run([p.flagunseal], stdin=made(stdin), stdout=stdout), status=status, stdout=out, stderr=err))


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
    """flagunseal's output for the lines, which must succeed and agree with unseal.py's."""
    independent = unseal(text)
    want = independent if "--keep-padding" in args else independent.rstrip(b"\0")
    compare(run([p.flagunseal, *args], stdin=RegularFile(text.encode())), status=0, stdout=want, stderr="")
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
        # Lengths past 64 and bytes of every value, the zero byte and the line feed included.
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 81)))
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
    result = run(["nm", "-C", p.flagunseal])
    compare(result, status=0)
    for name in ("run_process", "fail_fatally", "StdoutWriter", "fatal_runtime_error"):
        check(name.encode() not in result.out, f"flagunseal holds {name}")


@suite.case
def the_man_page_names_the_version(p):
    # The page as the build fills in its version, next to the program.
    with open(Path(p.flagunseal).parent / "man" / "flagunseal.1") as f:
        first = f.readline()
    check(f'"flagseal {p.version}"' in first, f"man page header {first!r}")


if __name__ == "__main__":
    raise SystemExit(suite.main())
