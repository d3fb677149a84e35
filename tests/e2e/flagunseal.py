#!/usr/bin/env python3
"""End-to-end cases for the flagunseal binary: exact stdout, stderr and exit status.

Usage: flagunseal.py path/to/flagunseal path/to/flagseal VERSION

Sealed pairs are either made by the real flagseal or built here, with openssl for the encryption;
every recovered flag is also checked against the independent decoder unseal.py.
"""
import os
import random
import subprocess
import sys
import tempfile

from unseal import LAYER_MASK, PLAIN, REVERSED, XORED, unseal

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
TIMEOUT = 60
ROUND_TRIPS = 150

UNSEAL = None
SEAL = None
VERSION = None


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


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


# A fixed pair that the table below varies: the key under Reversed over Xored, the flag under one Xored.
FLAG = b"flag{fixed}"
KEY = bytes(range(32))
KEY_LINE, FLAG_LINE = sealed_pair(FLAG, KEY, [REVERSED, XORED], [XORED]).splitlines()
KEY_LEAF = layered(KEY, [REVERSED, XORED])[12:]
FLAG_LEAF = [int(n) for n in FLAG_LINE[len(FLAG_OPENING) + 1:-2].split(", ")][8:]
PAIR = f"{KEY_LINE}\n{FLAG_LINE}\n"


def key_line_with(numbers):
    return line(KEY_OPENING, numbers)


def flag_line_with(numbers):
    return line(FLAG_OPENING, numbers)


def bad(message):
    return f"flagunseal: {message}\n"


def numbers_of(values):
    return ", ".join(map(str, values))


# name, input bytes, arguments, expected stdout, expected stderr, expected status
MALFORMED = [
    ("empty input", b"", [], b"", bad("expected the key line, found the end of the input"), 1),
    ("only blank lines", b"\n\r\n\n", [], b"", bad("expected the key line, found the end of the input"), 1),
    ("no flag line", f"{KEY_LINE}\n".encode(), [], b"",
     bad("expected the flag line after line 1, found the end of the input"), 1),
    ("no flag line after blank lines", f"\n\n{KEY_LINE}\n\n".encode(), [], b"",
     bad("expected the flag line after line 3, found the end of the input"), 1),
    ("only the flag line", f"{FLAG_LINE}\n".encode(), [], b"",
     bad("line 1: expected the key line first, found the flag line"), 1),
    ("the lines in the wrong order", f"{FLAG_LINE}\n{KEY_LINE}\n".encode(), [], b"",
     bad("line 1: expected the key line first, found the flag line"), 1),
    ("a third line", f"{PAIR}\n{KEY_LINE}\n".encode(), [], b"",
     bad("line 4: expected the end of the input after the flag line"), 1),
    ("two key lines", f"{KEY_LINE}\n{KEY_LINE}\n".encode(), [], b"",
     bad("line 2, column 1: expected \"And here's your flag: \""), 1),
    ("a wrong prefix", PAIR.replace("Here's", "Here is").encode(), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \""), 1),
    ("a prefix in other case", PAIR.replace("And", "and").encode(), [], b"",
     bad("line 2, column 1: expected \"And here's your flag: \""), 1),
    ("a space before the line", (" " + PAIR).encode(), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \""), 1),
    ("a typographic apostrophe", PAIR.replace("Here's", "Here\u2019s").encode(), [], b"",
     bad("line 1, column 1: expected \"Here's your key: \""), 1),
    ("no opening bracket", PAIR.replace(": [", ": ", 1).encode(), [], b"",
     bad("line 1, column 18: expected \"[\", found \"1\""), 1),
    ("a number above 255", f"{key_line_with([1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 256] + KEY_LEAF[1:])}\n"
     f"{FLAG_LINE}\n".encode(), [], b"", bad("line 1, column 55: expected a number from 0 to 255, found 256"), 1),
    ("a long number", PAIR.replace("[2, 0", "[20000000000000, 0").encode(), [], b"",
     bad("line 2, column 24: expected a number from 0 to 255, found 2000000000..."), 1),
    ("a leading zero", PAIR.replace("[1, 0", "[01, 0").encode(), [], b"",
     bad("line 1, column 19: expected a number from 0 to 255 without leading zeros, found 01"), 1),
    ("a zero written twice", PAIR.replace("[1, 0", "[1, 00").encode(), [], b"",
     bad("line 1, column 22: expected a number from 0 to 255 without leading zeros, found 00"), 1),
    ("a plus sign", PAIR.replace("[1, 0", "[+1, 0").encode(), [], b"",
     bad("line 1, column 19: expected a number from 0 to 255 or \"]\", found \"+\""), 1),
    ("a minus sign", PAIR.replace("[2, 0", "[2, -0").encode(), [], b"",
     bad("line 2, column 27: expected a number from 0 to 255, found \"-\""), 1),
    ("an empty element", PAIR.replace("[1, 0", "[1, , 0").encode(), [], b"",
     bad("line 1, column 22: expected a number from 0 to 255, found \",\""), 1),
    ("a trailing separator", PAIR.replace("]!", ", ]!", 1).encode(), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: expected a number from 0 to 255, found \"]\""), 1),
    ("a comma without its space", PAIR.replace("[1, 0", "[1,0").encode(), [], b"",
     bad("line 1, column 21: expected \" \" after \",\", found \"0\""), 1),
    ("two spaces after a comma", PAIR.replace("[1, 0", "[1,  0").encode(), [], b"",
     bad("line 1, column 22: expected a number from 0 to 255, found \" \""), 1),
    ("a semicolon", PAIR.replace("[1, 0", "[1; 0").encode(), [], b"",
     bad("line 1, column 20: expected \", \" or \"]\", found \";\""), 1),
    ("a space before a comma", PAIR.replace("[1, 0", "[1 , 0").encode(), [], b"",
     bad("line 1, column 20: expected \", \" or \"]\", found \" \""), 1),
    ("a hexadecimal number", PAIR.replace("[1, 0", "[0x1, 0").encode(), [], b"",
     bad("line 1, column 20: expected \", \" or \"]\", found \"x\""), 1),
    ("a byte outside ASCII in the list", PAIR.replace("[1, 0", "[1, \u00e9").encode(), [], b"",
     bad("line 1, column 22: expected a number from 0 to 255, found byte 0xc3"), 1),
    ("no closing bracket", PAIR.replace("]!", "!", 1).encode(), [], b"",
     bad(f"line 1, column {len(KEY_LINE) - 1}: expected \", \" or \"]\", found \"!\""), 1),
    ("no exclamation mark", PAIR.replace("]!", "]", 1).encode(), [], b"",
     bad(f"line 1, column {len(KEY_LINE)}: expected \"!\", found the end of the line"), 1),
    ("text after the exclamation mark", PAIR.replace("]!", "]! ", 1).encode(), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: expected the end of the line after \"!\", found \" \""), 1),
    ("a second exclamation mark", PAIR.replace("]!\nAnd", "]!!\nAnd").encode(), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: expected the end of the line after \"!\", found \"!\""), 1),
    ("an empty list", f"{KEY_OPENING}[]!\n{FLAG_LINE}\n".encode(), [], b"",
     bad("line 1, column 19: expected a layer index or the leaf marker (0, 0, 0, 0), found the end of the list"), 1),
    ("a layer index of 3", PAIR.replace("[1, 0", "[3, 0").encode(), [], b"",
     bad("line 1, column 19: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), "
         "found 3, 0, 0, 0"), 1),
    ("a big-endian layer index", PAIR.replace("[2, 0, 0, 0", "[0, 0, 0, 2").encode(), [], b"",
     bad("line 2, column 24: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), "
         "found 0, 0, 0, 2"), 1),
    ("a layer index of 257", PAIR.replace("[1, 0, 0, 0, 2, 0", "[1, 0, 0, 0, 1, 1").encode(), [], b"",
     bad("line 1, column 31: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), "
         "found 1, 1, 0, 0"), 1),
    ("layers without a leaf marker", f"{key_line_with([1, 0, 0, 0, 2, 0, 0, 0])}\n{FLAG_LINE}\n".encode(), [], b"",
     bad("line 1, column 41: expected a layer index or the leaf marker (0, 0, 0, 0), found the end of the list"), 1),
    ("a leaf without its marker", f"{KEY_LINE}\n{flag_line_with([2, 0, 0, 0] + FLAG_LEAF)}\n".encode(), [], b"",
     bad("line 2, column 36: expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), "
         f"found {numbers_of(FLAG_LEAF[:4])}"), 1),
    ("an index cut short", f"{key_line_with([1, 0, 0, 0, 2, 0])}\n{FLAG_LINE}\n".encode(), [], b"",
     bad("line 1, column 31: expected a layer index or the leaf marker (0, 0, 0, 0), found only 2 numbers"), 1),
    ("one key byte too few", f"{key_line_with([0, 0, 0, 0] + KEY_LEAF[:31])}\n{FLAG_LINE}\n".encode(), [], b"",
     bad("line 1: expected 32 key bytes after the layers, found 31"), 1),
    ("one key byte too many", f"{key_line_with([0, 0, 0, 0] + KEY_LEAF + [7])}\n{FLAG_LINE}\n".encode(), [], b"",
     bad("line 1: expected 32 key bytes after the layers, found 33"), 1),
    ("one flag byte too few", f"{KEY_LINE}\n{flag_line_with([0, 0, 0, 0] + FLAG_LEAF[1:])}\n".encode(), [], b"",
     bad("line 2: expected 64 flag bytes after the layers, found 63"), 1),
    ("a key-size leaf on the flag line", f"{KEY_LINE}\n{flag_line_with([0, 0, 0, 0] + KEY_LEAF)}\n".encode(), [],
     b"", bad("line 2: expected 64 flag bytes after the layers, found 32"), 1),
    ("a NUL byte", PAIR.replace("your", "yo\0ur", 1).encode(), [], b"",
     bad("line 1, column 10: unexpected control byte 0x00"), 1),
    ("a NUL line between the lines", f"{KEY_LINE}\n\0\n{FLAG_LINE}\n".encode(), [], b"",
     bad("line 2, column 1: unexpected control byte 0x00"), 1),
    ("a tab", PAIR.replace("[1, 0", "[1,\t0").encode(), [], b"",
     bad("line 1, column 21: unexpected control byte 0x09"), 1),
    ("a carriage return inside a line", PAIR.replace("[1, 0", "[1,\r0").encode(), [], b"",
     bad("line 1, column 21: unexpected control byte 0x0d"), 1),
    ("two carriage returns before a line feed", PAIR.replace("\n", "\r\r\n", 1).encode(), [], b"",
     bad(f"line 1, column {len(KEY_LINE) + 1}: unexpected control byte 0x0d"), 1),
    ("a delete byte", PAIR.replace("And", "An\x7fd").encode(), [], b"",
     bad("line 2, column 3: unexpected control byte 0x7f"), 1),
]

# name, input bytes, arguments, expected stdout, expected stderr, expected status
ACCEPTED = [
    ("the lines as flagseal prints them", PAIR.encode(), [], FLAG, "", 0),
    ("carriage returns before the line feeds", PAIR.replace("\n", "\r\n").encode(), [], FLAG, "", 0),
    ("no final line feed", PAIR.rstrip("\n").encode(), [], FLAG, "", 0),
    ("a carriage return and no final line feed", PAIR.replace("\n", "\r\n").rstrip("\n").encode(), [], FLAG, "", 0),
    ("blank lines before, between and after", f"\n\r\n{KEY_LINE}\n\n\n{FLAG_LINE}\n\r\n\n".encode(), [], FLAG,
     "", 0),
    ("the padding kept", PAIR.encode(), ["--keep-padding"], FLAG.ljust(64, b"\0"), "", 0),
    ("standard input named", PAIR.encode(), ["-"], FLAG, "", 0),
    ("options after the operand", PAIR.encode(), ["-", "--keep-padding"], FLAG.ljust(64, b"\0"), "", 0),
    ("--help", b"", ["--help"], HELP.encode(), "", 0),
    ("--help before anything else", b"", ["--help", "--bogus"], HELP.encode(), "", 0),
    ("unknown option", PAIR.encode(), ["--bogus"], b"", bad("unknown option '--bogus'") + USAGE, 2),
    ("unknown short option", PAIR.encode(), ["-k"], b"", bad("unknown option '-k'") + USAGE, 2),
    ("an option with a value", PAIR.encode(), ["--keep-padding=yes"], b"",
     bad("unknown option '--keep-padding=yes'") + USAGE, 2),
    ("two files", PAIR.encode(), ["a", "b"], b"", bad("more than one FILE: 'a' and 'b'") + USAGE, 2),
    ("a missing file", b"", ["/nonexistent/pair.txt"], b"",
     bad("cannot read '/nonexistent/pair.txt': No such file or directory"), 1),
    ("a directory as the file", b"", ["/"], b"", bad("cannot read '/': Is a directory"), 1),
    ("a file after --", b"", ["--", "--help"], b"", bad("cannot read '--help': No such file or directory"), 1),
]


def run(args, stdin, stdout=subprocess.PIPE, preexec_fn=None):
    done = subprocess.run([UNSEAL, *args], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, timeout=TIMEOUT,
                          preexec_fn=preexec_fn)
    return done.stdout, done.stderr.decode(errors="replace"), done.returncode


def run_with_input(args, data):
    # A file rather than a pipe: long inputs would fill a pipe before the program starts reading.
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.seek(0)
        return run(args, f)


def short(data):
    return repr(data if data is None or len(data) <= 200 else data[:200] + b"...")


def check(got, want_out, want_err, want_status):
    out, err, status = got
    expect((out, err, status) == (want_out, want_err, want_status),
           f"got status {status}, stdout {short(out)}, stderr {err!r}; "
           f"expected status {want_status}, stdout {short(want_out)}, stderr {want_err!r}")


def table_case(data, args, want_out, want_err, want_status):
    check(run_with_input(args, data), want_out, want_err, want_status)


def case_the_fixed_pair_is_what_the_independent_decoder_reads():
    expect(unseal(PAIR) == FLAG.ljust(64, b"\0"), "unseal.py disagrees with the fixed pair")


def case_version_is_the_projects():
    check(run(["--version"], subprocess.DEVNULL), f"flagunseal {VERSION}\n".encode(), "", 0)


def case_the_file_operand():
    with tempfile.NamedTemporaryFile("w") as f:
        f.write(PAIR)
        f.flush()
        check(run([f.name], subprocess.DEVNULL), FLAG, "", 0)


def case_a_directory_as_stdin():
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        check(run([], fd), b"", bad("cannot read standard input: Is a directory"), 1)
    finally:
        os.close(fd)


def case_a_closed_stdin():
    check(run([], None, preexec_fn=lambda: os.close(0)), b"",
          bad("cannot read standard input: Bad file descriptor"), 1)


def case_a_full_device_as_stdout():
    with tempfile.TemporaryFile() as f, open("/dev/full", "wb") as full:
        f.write(PAIR.encode())
        f.seek(0)
        check(run([], f, stdout=full), None, bad("cannot write standard output: No space left on device"), 1)


def padded_to(size, text):
    """The text followed by blank lines up to `size` bytes."""
    return text.encode().ljust(size, b"\n")


def case_input_at_the_limit_is_read():
    check(run_with_input([], padded_to(INPUT_LIMIT, PAIR)), FLAG, "", 0)


def case_input_over_the_limit_is_refused():
    check(run_with_input([], padded_to(INPUT_LIMIT + 1, PAIR)), b"",
          bad(f"standard input is larger than the limit of {INPUT_LIMIT} bytes (4 MiB)"), 1)


def case_endless_input_is_refused_unread():
    with open("/dev/zero", "rb") as zero:
        check(run([], zero), b"", bad(f"standard input is larger than the limit of {INPUT_LIMIT} bytes (4 MiB)"), 1)


def recovered(text, args=()):
    """flagunseal's output for the lines, which must succeed and agree with unseal.py's."""
    out, err, status = run_with_input(list(args), text.encode())
    expect(status == 0 and err == "", f"status {status}, stderr {err!r}")
    independent = unseal(text)
    want = independent if "--keep-padding" in args else independent.rstrip(b"\0")
    expect(out == want, f"flagunseal gave {out!r}, unseal.py {want!r}")
    return out


def case_hand_built_chains():
    rng = random.Random(11)
    for key_count, flag_count in [(0, 0), (1, 1), (0, 1), (1, 0), (3, 5), (7, 2), (10, 10), (9, 80_000),
                                  (80_000, 80_000), (80_001, 79_999)]:
        flag = bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 65)))
        key = bytes(rng.randrange(256) for _ in range(32))
        layers = [[rng.choice((REVERSED, XORED)) for _ in range(n)] for n in (key_count, flag_count)]
        text = sealed_pair(flag, key, *layers)
        got = recovered(text)
        expect(got == flag, f"{key_count} and {flag_count} layers: {got!r}, sealed {flag!r}")
    # One kind of layer only, an odd number of them: the leaf really is reversed or masked.
    for kind in (REVERSED, XORED):
        text = sealed_pair(b"flag{odd}", bytes(range(32)), [kind] * 5, [kind] * 3)
        expect(recovered(text) == b"flag{odd}", f"five and three of layer {kind}")


def seal(data):
    done = subprocess.run([SEAL], input=data, capture_output=True, timeout=TIMEOUT)
    expect(done.returncode == 0, f"flagseal: status {done.returncode}, {done.stderr!r}")
    return done.stdout.decode()


def case_round_trips_through_flagseal():
    rng = random.Random(1)
    for i in range(ROUND_TRIPS):
        # Lengths past 64 and bytes of every value, the zero byte and the line feed included.
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 81)))
        text = seal(data)
        keep = i % 4 == 0
        got = recovered(text, ["--keep-padding"] if keep else [])
        want = data[:64].ljust(64, b"\0") if keep else data[:64].rstrip(b"\0")
        expect(got == want, f"sealed {data!r}, recovered {got!r}")


def case_a_flag_keeps_its_newline_and_gains_none():
    expect(recovered(seal(b"flag{line}\n")) == b"flag{line}\n", "the newline")
    expect(recovered(seal(b"x" * 64)) == b"x" * 64, "a full buffer")


def case_links_none_of_flagseals_runtime():
    symbols = subprocess.run(["nm", "-C", UNSEAL], capture_output=True, text=True, check=True).stdout
    for name in ("run_process", "fail_fatally", "StdoutWriter", "fatal_runtime_error"):
        expect(name not in symbols, f"flagunseal holds {name}")


def case_the_man_page_names_the_version():
    page = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "flagunseal.1")
    with open(page) as f:
        first = f.readline()
    expect(f'"flagseal {VERSION}"' in first, f"man page header {first!r}")


def cases():
    for name, data, args, out, err, status in MALFORMED + ACCEPTED:
        yield name, lambda data=data, args=args, out=out, err=err, status=status: table_case(
            data, args, out, err, status)
    for name, fn in globals().items():
        if name.startswith("case_"):
            yield name[len("case_"):].replace("_", " "), fn


def main():
    global UNSEAL, SEAL, VERSION
    UNSEAL, SEAL, VERSION = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    failures = 0
    for name, fn in cases():
        try:
            fn()
            print(f"ok - {name}")
        except Failed as failure:
            failures += 1
            print(f"FAIL - {name}: {failure}")
        except subprocess.TimeoutExpired:
            failures += 1
            print(f"FAIL - {name}: timed out")
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
