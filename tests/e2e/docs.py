#!/usr/bin/env python3
"""What README.md and the man pages show the programs saying, said by the programs: each report, message
and example output that the docs show is listed in a table below with the run that produces it, and a
row fails when the docs no longer hold the text or the programs no longer say it. Text a new page or
section shows goes into the table the same way.

Usage: docs.py [--list] [--case NAME]... path/to/flagseal path/to/flagunseal path/to/starved_flagunseal
               path/to/strace

The docs are read as a reader sees them: a man page with its font changes dropped and its escaped
hyphens and backslashes as themselves; and every run of spaces and line breaks as one space, in the docs, in the table and
in what the programs say, so that a doc may wrap a line that the program writes as one.
"""
import os
import pty
import re
import shlex
import subprocess
import tempfile
from pathlib import Path

import first_calls
from flagunseal import (FLAG, KEY, KEY_LEAF, KEY_LINE, MALFORMED, flag_line, flag_line_changed_at,
                        key_line_changed_at, key_line_with, made, pair, sealed_pair)
from harness import (COMPILER, CXX_LIBRARY, DIRECTORY, FLAG_OPENING, KEY_OPENING, NO_READER, ROOT, TARGET_PROCESSOR,
                     File, PseudoTerminal, RegularFile, Skipped, Suite, check, compare, finished, run, stripped_copy)
from unseal import REVERSED, XORED, decrypt, parse_lines, unlayer, unseal

suite = Suite("docs", "flagseal", "flagunseal", "starved", "strace")

README = "README.md"
FLAGSEAL_PAGE = "docs/flagseal.1.in"
FLAGUNSEAL_PAGE = "docs/flagunseal.1.in"


def spaced(text):
    return re.sub(r"\s+", " ", text)


def as_read(path):
    """The doc's text as its reader sees it."""
    text = (ROOT / path).read_text()
    if path.endswith(".1.in"):
        text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\e", "\\")
    return text


def shown_in(path, text):
    check(spaced(text) in spaced(as_read(path)), f"{path} no longer shows {text!r}")


# --- What the programs say, one function per run ------------------------------------------------------

def first_line_of_the_report(p):
    result = run([p.flagseal], stdin=DIRECTORY)
    compare(result, status=101, stdout=b"")
    return result.err.decode().splitlines()[0]


def message_of_the_report(stdin):
    """The message that the first line of flagseal's report for that input quotes."""
    def said(p):
        result = run([p.flagseal], stdin=stdin)
        compare(result, status=101, stdout=b"")
        quoted = re.fullmatch(r"thread 'main' panicked at '(.*)', \S+", result.err.decode().splitlines()[0])
        check(quoted is not None, f"not a report: {result.err!r}")
        return quoted[1]
    return said


def prompt_at_a_terminal(p):
    """What flagseal writes on standard error at a terminal, given an empty flag."""
    with PseudoTerminal() as tty:
        child = tty.start([p.flagseal])
        result = finished(child, lambda: (tty.wait_for_echo_off(child), os.write(tty.master, b"\x04")))
    compare(result, status=0)
    return result.err.decode()


def typed_at_a_terminal(program, typed):
    """What the program writes on standard error at a terminal, given `typed` once the echo is off (PAIR:
    a pair that flagseal sealed); a report's message on a line of its own too."""
    def said(p):
        text = typed
        if typed == PAIR:
            sealed = run([p.flagseal], stdin=b"flag{x}")
            compare(sealed, status=0)
            text = sealed.out
        with PseudoTerminal() as tty:
            child = tty.start([getattr(p, program)])
            result = finished(child, lambda: (tty.wait_for_echo_off(child), os.write(tty.master, text)))
        err = result.err.decode()
        quoted = re.search(r"^thread 'main' panicked at '(.*)', \S+$", err, re.M)
        return err + (quoted[1] + "\n" if quoted else "")
    return said


PAIR = "a sealed pair"


def flagunseal_says(stdin, args=(), cwd=None, stdout=None):
    """What flagunseal writes on standard error for that input."""
    def said(p):
        options = {"stdout": stdout} if stdout is not None else {}
        with tempfile.TemporaryDirectory() as empty:
            result = run(["env", f"--chdir={cwd or empty}", p.flagunseal, *args],
                         stdin=RegularFile(stdin() if callable(stdin) else stdin), **options)
        return result.err.decode()
    return said


def number_at(line, column, number):
    """The fixed pair with the number that starts at (line, column), from 1, replaced."""
    def made():
        lines = pair().split("\n")
        text = lines[line - 1]
        found = re.match(r"\d+", text[column - 1:])
        check(found is not None and (column == 1 or not text[column - 2].isdigit()), "no number starts there")
        lines[line - 1] = text[:column - 1] + str(number) + text[column - 1 + len(found.group()):]
        return "\n".join(lines).encode()
    return made


def flagunseal_out_of_memory(p):
    if not os.access(p.starved, os.X_OK):
        raise Skipped("no starved flagunseal in this build")
    result = run([p.starved], stdin=RegularFile(pair().encode()), env={"STARVE": "at:1"})
    compare(result, status=1, stdout=b"")
    return result.err.decode()


def flagunseal_out_of_memory_unwound(p):
    if not os.access(p.starved, os.X_OK):
        raise Skipped("no starved flagunseal in this build")
    if CXX_LIBRARY != "libstdc++":
        raise Skipped(f"{CXX_LIBRARY} makes its exceptions from a static reserve when memory is gone")
    result = run([p.starved], stdin=RegularFile(pair().encode()), env={"STARVE": "from:1"})
    compare(result, status=1, stdout=b"")
    return result.err.decode()


def the_step_failing(program):
    def said(p):
        calls = first_calls.traced(p, program)[1]
        mine = [c for c in calls if c.startswith("prctl(")]
        at = next(i for i, c in enumerate(mine) if "PR_SET_DUMPABLE" in c)
        return first_calls.traced(p, program, ("prctl", "EPERM", at + 1))[0].err.decode()
    return said


def flagunseal_under_strace(injected):
    """What flagunseal says on a sealed pair under strace, which does `injected` (an inject= of its -e)."""
    def said(p):
        if not os.access(p.strace, os.X_OK):
            raise Skipped("no strace")
        if os.environ.get("FLAGSEAL_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES"):
            raise Skipped("the sanitizers' build applies no filter")
        if "syscall=" in injected and TARGET_PROCESSOR != "x86_64":
            raise Skipped(f"the docs show x86-64's call numbers, not {TARGET_PROCESSOR}'s")
        call = injected.split(":", 1)[0]
        result = run([p.strace, "-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e", "signal=none", "-e",
                      f"inject={injected}", p.flagunseal], stdin=RegularFile(pair().encode()))
        if result.status != 1 and b"ptrace" in result.err:
            raise Skipped("tracing not permitted")
        compare(result, status=1, stdout=b"")
        return result.err.decode()
    return said


def recovered(pipeline):
    """What `printf 'FLAG' | flagseal | flagunseal` writes."""
    def said(p):
        sealed = run([p.flagseal], stdin=pipeline)
        compare(sealed, status=0)
        result = run([p.flagunseal], stdin=sealed.out)
        compare(result, status=0, stderr=b"")
        return result.out.decode()
    return said


def main_position(text):
    """clang puts a call's column at the callee's name, g++ at its parenthesis; the docs show g++'s."""
    return re.sub(r"(src/main\.cpp:\d+):\d+", r"\1", text) if COMPILER != "GNU" else text


def said_as_shown(p, doc, text, said):
    shown_in(doc, text)
    output = said(p)
    check(main_position(spaced(text)) in [spaced(line) for line in main_position(output).splitlines()],
          f"the programs no longer say what {doc} shows:\n    {text!r}\nthey say:\n    {output!r}")


DAMAGED_PADDING = ("flagunseal: the zero padding from offset 11 on holds byte 0x32 at offset 16: the pair is damaged, "
                   "or its two lines are not from the same run; nothing written (--force writes it anyway)")


class PseudoTerminalOutput(File):
    """A pseudo-terminal as standard output, whose controller the run leaves unread."""

    def __init__(self):
        super().__init__(None)

    def open(self):
        self.controller, terminal = pty.openpty()
        self.terminal = terminal
        return terminal

    def close(self):
        os.close(self.terminal)
        os.close(self.controller)


# name, doc, the text it shows, the run whose output holds that text as one whole line
ROWS = [
    ("flagseal_page_report_line", FLAGSEAL_PAGE,
     "thread 'main' panicked at 'Flag not provided: Os { code: 21, kind: IsADirectory, message: \"Is a directory\" "
     "}', src/main.cpp:43:38", first_line_of_the_report),
    ("readme_the_prompt_at_a_terminal", README,
     "flagseal: type or paste the flag, then press Ctrl-D; it is not shown",
     prompt_at_a_terminal),
    ("readme_a_flag_too_long", README, "Flag too long: more than 64 bytes", message_of_the_report(bytes(65))),
    ("readme_what_is_sealed", README, "flagseal: sealing 14 bytes, the last a newline",
     typed_at_a_terminal("flagseal", b"flag{example}\n\x04")),
    ("flagseal_page_what_is_sealed", FLAGSEAL_PAGE, "flagseal: sealing 14 bytes, the last a newline",
     typed_at_a_terminal("flagseal", b"flag{example}\n\x04")),
    ("readme_a_flag_too_long_by_its_enter", README,
     "Flag too long: more than 64 bytes, the Enter that ended the line counted as the 65th",
     typed_at_a_terminal("flagseal", b"x" * 64 + b"\n")),
    ("readme_the_prompt_of_flagunseal", README,
     "flagunseal: paste the two lines that flagseal printed; they are not shown",
     typed_at_a_terminal("flagunseal", PAIR)),
    ("flagunseal_page_the_prompt", FLAGUNSEAL_PAGE,
     "flagunseal: paste the two lines that flagseal printed; they are not shown",
     typed_at_a_terminal("flagunseal", PAIR)),
    ("readme_a_number_too_large", README, "flagunseal: line 2, column 57: expected a number from 0 to 255, found 256",
     flagunseal_says(number_at(2, 57, 256))),
    ("flagunseal_page_a_number_too_large", FLAGUNSEAL_PAGE,
     "flagunseal: line 2, column 57: expected a number from 0 to 255, found 256",
     flagunseal_says(number_at(2, 57, 256))),
    ("flagunseal_page_a_semicolon", FLAGUNSEAL_PAGE,
     "flagunseal: line 1, column 20: expected a digit, \",\" or \"]\", found \";\"",
     flagunseal_says(lambda: pair().replace("[1, 0", "[1; 0", 1).encode())),
    ("flagunseal_page_two_different_pairs", FLAGUNSEAL_PAGE,
     "flagunseal: line 4: expected one pair, or the same pair again, found two different pairs, on lines 1 and 2 "
     "and on lines 4 and 5: give flagunseal one of them",
     flagunseal_says(lambda: f"{pair()}\n{key_line_changed_at(7)}\n{flag_line_changed_at(21)}\n".encode())),
    ("flagunseal_page_a_key_line_cut", FLAGUNSEAL_PAGE,
     "flagunseal: line 1, column 41: the key line is cut here, before its \"]\", holding 8 numbers, and a flag line "
     "opens after it: copy the whole line again, up to its \"]!\"",
     flagunseal_says(lambda: f"{KEY_LINE[:40]}\n{flag_line()}\n".encode())),
    ("flagunseal_page_a_key_byte_too_few", FLAGUNSEAL_PAGE,
     "flagunseal: line 1: expected 32 key bytes after the layers, found 31",
     flagunseal_says(lambda: f"{key_line_with([0, 0, 0, 0] + KEY_LEAF[:31])}\n{flag_line()}\n".encode())),
    ("flagunseal_page_no_flag_line", FLAGUNSEAL_PAGE,
     "flagunseal: line 2: expected the flag line, found the end of the input",
     flagunseal_says(f"{KEY_LINE}\n".encode())),
    ("flagunseal_page_a_missing_file", FLAGUNSEAL_PAGE,
     "flagunseal: cannot read 'sealed.txt': No such file or directory", flagunseal_says(b"", ["sealed.txt"])),
    ("flagunseal_page_a_reader_gone", FLAGUNSEAL_PAGE, "flagunseal: cannot write standard output: Broken pipe",
     flagunseal_says(lambda: pair().encode(), stdout=NO_READER)),
    ("readme_damaged_padding", README, DAMAGED_PADDING, flagunseal_says(f"{KEY_LINE}\n{flag_line_changed_at(21)}\n".encode())),
    ("flagunseal_page_damaged_padding", FLAGUNSEAL_PAGE, DAMAGED_PADDING,
     flagunseal_says(f"{KEY_LINE}\n{flag_line_changed_at(21)}\n".encode())),
    ("flagunseal_page_damaged_key", FLAGUNSEAL_PAGE,
     "flagunseal: the decrypted bytes show neither text nor zero padding: the pair is damaged, or its two lines are "
     "not from the same run; nothing written (--force writes it anyway)",
     flagunseal_says(lambda: f"{key_line_changed_at(7)}\n{flag_line()}\n".encode())),
    ("flagunseal_page_forced", FLAGUNSEAL_PAGE,
     "flagunseal: warning: the zero padding from offset 11 on holds byte 0x32 at offset 16: the pair is damaged, or "
     "its two lines are not from the same run",
     flagunseal_says(f"{KEY_LINE}\n{flag_line_changed_at(21)}\n".encode(), ["--force"])),
    ("flagunseal_page_escaped", FLAGUNSEAL_PAGE,
     "flagunseal: note: what the terminal would act on is shown escaped, as \\x1b or \\u202e, and a backslash as "
     "\\\\; for the exact bytes, send standard output to a file",
     flagunseal_says(lambda: sealed_pair(b"flag{\x1b[2J}", KEY, [XORED], [REVERSED]).encode(), ["--force"],
                     stdout=PseudoTerminalOutput())),
    ("readme_empty", README, "flagunseal: note: the flag is empty: flagseal was given no input",
     flagunseal_says(lambda: sealed_pair(b"", KEY, [XORED], [REVERSED]).encode())),
    ("flagunseal_page_empty", FLAGUNSEAL_PAGE, "flagunseal: note: the flag is empty: flagseal was given no input",
     flagunseal_says(lambda: sealed_pair(b"", KEY, [XORED], [REVERSED]).encode())),
    ("flagunseal_page_out_of_memory", FLAGUNSEAL_PAGE, "flagunseal: out of memory", flagunseal_out_of_memory),
    ("flagunseal_page_out_of_memory_not_unwound", FLAGUNSEAL_PAGE,
     "flagunseal: out of memory; stopped by the C++ runtime, before the run could wipe what it held",
     flagunseal_out_of_memory_unwound),
    ("flagseal_page_the_non_dumpable_step_failing", FLAGSEAL_PAGE,
     "fatal runtime error: cannot make the process non-dumpable: prctl(PR_SET_DUMPABLE, 0):\nOperation not permitted",
     the_step_failing("flagseal")),
    ("flagunseal_page_the_non_dumpable_step_failing", FLAGUNSEAL_PAGE,
     "flagunseal: cannot make the process non-dumpable: prctl(PR_SET_DUMPABLE, 0): Operation not permitted",
     the_step_failing("flagunseal")),
    # The flag's write made a call that the confined run never makes: as a fault in the parser would.
    ("flagunseal_page_a_refused_call", FLAGUNSEAL_PAGE,
     "flagunseal: the filter refused system call 102 (getuid): this is a fault in flagunseal",
     flagunseal_under_strace("write:retval=11:syscall=getuid:when=1")),
    ("flagunseal_page_seccomp_refused", FLAGUNSEAL_PAGE,
     "flagunseal: cannot confine the run: seccomp filter: Operation not permitted",
     flagunseal_under_strace("seccomp:error=EPERM:when=1")),
    ("flagunseal_page_no_room_for_the_filter", FLAGUNSEAL_PAGE,
     "flagunseal: cannot confine the run: seccomp filter: no room for it under the kernel's limit on the instructions "
     "of the run's filters",
     flagunseal_under_strace("seccomp:error=ENOMEM:when=1")),
    ("readme_a_round_trip", README, "printf 'flag{x}' | build/flagseal | build/flagunseal; echo  # prints flag{x}",
     lambda p: "printf 'flag{x}' | build/flagseal | build/flagunseal; echo  # prints " + recovered(b"flag{x}")(p)),
]
suite.table(ROWS, lambda p, doc, text, said: said_as_shown(p, doc, text, said))


@suite.case
def every_example_message_is_said(p):
    """Each message flagunseal(1) shows on a line of its own, and each the README shows of the input's
    faults and warnings, is the text of a row above or what a row of flagunseal's table of bad input gives:
    a message added to the docs without its run fails here."""
    said = {spaced(text) for _, _, text, _ in ROWS}
    for row in MALFORMED:
        said.add(spaced(run([p.flagunseal, *row.args], stdin=RegularFile(made(row.data))).err.decode()).strip())
    examples = [line for line in as_read(FLAGUNSEAL_PAGE).splitlines() if line.startswith("flagunseal: ")]
    examples += re.findall(r"`(flagunseal: (?:line|warning|note|the)[^`]*)`", as_read(README).replace("\n", " "))
    check(len(examples) >= 8, f"the examples: {examples}")
    for example in examples:
        check(main_position(spaced(example)) in {main_position(text) for text in said},
              f"the docs show {example!r}, which no run here gives")


@suite.case
def each_page_synopsis_names_the_options_of_the_help(p):
    """A page's SYNOPSIS, the options its program's --help lists and its usage line (with --help and
    --version beside it) name the same options."""
    def options(text):
        return set(re.findall(r"--[a-z][-a-z]*", text))
    for program, page in (("flagseal", FLAGSEAL_PAGE), ("flagunseal", FLAGUNSEAL_PAGE)):
        result = run([getattr(p, program), "--help"])
        compare(result, status=0, stderr=b"")
        usage, *rest = result.out.decode().splitlines()
        listed = options("\n".join(line for line in rest if line.startswith("  -")))
        synopsis = options(as_read(page).split(".SH SYNOPSIS\n", 1)[1].split("\n.SH ", 1)[0])
        check(synopsis == listed == options(usage) | {"--help", "--version"},
              f"{program}: the SYNOPSIS names {sorted(synopsis)}, --help lists {sorted(listed)}, the usage line "
              f"names {sorted(options(usage))}")


@suite.case
def flagunseal_page_ascii_blanks_inside_a_list(p):
    """Each ASCII blank the page names, between numbers and within one, leaves the pair as it was."""
    shown_in(FLAGUNSEAL_PAGE, "spaces, tabs, line feeds, carriage returns, vertical tabs, form feeds, the Unicode "
                              "spaces")
    for blank in " \t\n\r\v\f":
        key_line = re.sub(r"(\d)(\d)", lambda m: m[1] + blank + m[2], KEY_LINE, count=1).replace(", ", "," + blank)
        result = run([p.flagunseal], stdin=RegularFile(f"{key_line}\n{flag_line()}\n".encode()))
        compare(result, status=0, stdout=FLAG, stderr=b"")


# --- The worked example ---------------------------------------------------------------------------------

EXAMPLE_COMMAND = "    $ printf 'flag{example}' | build/flagseal\n"


def worked_example():
    text = as_read(README)
    check(EXAMPLE_COMMAND in text, "README shows no worked example")
    return "\n".join(line[4:] for line in text.split(EXAMPLE_COMMAND, 1)[1].splitlines()[:2]) + "\n"


@suite.case
def readme_worked_example_is_what_the_decoders_read(p):
    # The pair came from one run, so it cannot be made again; both decoders must read from it what README
    # says of it.
    example = worked_example()
    key_value, flag_value = parse_lines(example)
    key_layers, key = unlayer(key_value)
    flag_layers, ciphertext = unlayer(flag_value)
    for said in ["the layers are 1, 2, 1, 2, 1, 2, 2, 1, 2, 1 (five reversals, five xor layers)",
                 "`c394f6952c6a46b7179333cabfbf0dfa065eade15b6a4680021425640ee8fa20`",
                 "Flag line: 1, 1, 1, 2, 1, 1, 1, 2, 1, 1 (eight reversals, two xor layers)",
                 "Decrypting the ciphertext under the key gives `flag{example}` followed by 51 zero bytes."]:
        shown_in(README, said)
    check(key_layers == [1, 2, 1, 2, 1, 2, 2, 1, 2, 1], f"the key line's layers are {key_layers}")
    check(key.hex() == "c394f6952c6a46b7179333cabfbf0dfa065eade15b6a4680021425640ee8fa20", f"the key is {key.hex()}")
    check(flag_layers == [1, 1, 1, 2, 1, 1, 1, 2, 1, 1], f"the flag line's layers are {flag_layers}")
    check(bytes(flag_value[44:]) == ciphertext, "the flag line's leaf is not the ciphertext as printed")
    blocks = [ciphertext[i:i + 16] for i in range(0, 64, 16)]
    check(blocks[1] == blocks[2] == blocks[3], "three of the ciphertext's four blocks are not equal")
    check(decrypt(key, ciphertext) == b"flag{example}".ljust(64, b"\0"), "the example decrypts to something else")
    compare(run([p.flagunseal], stdin=example.encode()), status=0, stdout=b"flag{example}", stderr=b"")


@suite.case
def readme_output_format_is_what_flagseal_prints(p):
    shown_in(README, "    Here's your key: [t10, 0, 0, 0, t9, 0, 0, 0, …, t1, 0, 0, 0, 0, 0, 0, 0, d0, d1, …, d31]!\n")
    sealed = run([p.flagseal], stdin=b"flag{example}")
    compare(sealed, status=0, stderr=b"")
    key_value, flag_value = parse_lines(sealed.out.decode())
    # Ten 4-byte layer indices, the leaf's, then the leaf: 76 and 108 numbers.
    shown_in(README, "so the key line holds\n76 numbers and the flag line 108.")
    check((len(key_value), len(flag_value)) == (76, 108), f"{len(key_value)} and {len(flag_value)} numbers")
    for value in (key_value, flag_value):
        check(all(value[4 * i:4 * i + 4] in ([1, 0, 0, 0], [2, 0, 0, 0]) for i in range(10))
              and value[40:44] == [0, 0, 0, 0], f"not ten layers and a leaf: {value[:44]}")


# --- The examples, run as shown -------------------------------------------------------------------------
# Each command block that README.md and the man pages show is run as it stands, by bash in a folder of its
# own where build/ holds the programs and tests/ is the tree's, and with the programs on PATH, as installed.

def od_c(data):
    return subprocess.run(["od", "-c"], input=data, capture_output=True, check=True).stdout


def sealing(flag):
    """A block's output that is a pair, which the independent decoder must read as `flag`."""
    def read(out):
        check(unseal(out.decode()).rstrip(b"\0") == flag, f"the pair does not hold {flag!r}: {out!r}")
    return read


def worked_example_hex():
    """The worked example's key and ciphertext in hexadecimal, as the recipe's variables."""
    key_value, flag_value = parse_lines(worked_example())
    return {"key_hex": unlayer(key_value)[1].hex(), "ciphertext_hex": unlayer(flag_value)[1].hex()}


def sealing_then_the_help(out):
    lines = out.split(b"\n", 2)
    sealing("flag{…}".encode())(b"\n".join(lines[:2]) + b"\n")
    check(lines[2].startswith(b"usage: flagseal [--help | --version]\n"), f"no help after the pair: {lines[2]!r}")


# name, doc, the block as shown, its standard output (bytes, or a check of it), the variables it expects
EXAMPLES = [
    ("readme_sealing", README, """printf 'flag{…}' | build/flagseal
build/flagseal --help                    # how to give the flag, the statuses; --version too""",
     sealing_then_the_help, None),
    ("readme_sealing_a_file", README, """umask 077; folder=$(mktemp -d)             # a folder only you can read
printf '%s' 'flag{…}' > "$folder/flag.txt" # made without a newline (echo would add one, and a
flagseal < "$folder/flag.txt"              #   newline at its end is part of the flag)
rm -r "$folder\"""", sealing("flag{…}".encode()), None),
    ("readme_receiving", README, """printf 'flag{x}' | build/flagseal | build/flagunseal; echo  # prints flag{x}
umask 077; folder=$(mktemp -d)                              # files only you can read
printf '%s' 'flag{x}' > "$folder/flag.txt"                  # the flag, without a newline
build/flagseal < "$folder/flag.txt" > "$folder/pair.txt"; build/flagunseal "$folder/pair.txt"
build/flagunseal --keep-padding "$folder/pair.txt" | od -c  # all 64 bytes, padding included
rm -r "$folder\"""", b"flag{x}\nflag{x}" + od_c(b"flag{x}".ljust(64, b"\0")), None),
    ("readme_the_recipe_with_openssl", README,
     """printf '%s' "$ciphertext_hex" | python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))' \\
  | openssl enc -d -aes-256-ecb -nopad -K "$key_hex" | tr -d '\\0'""", b"flag{example}", worked_example_hex),
    ("readme_the_independent_decoder", README, "printf 'flag{example}' | build/flagseal | python3 tests/e2e/unseal.py",
     b"flag{example}", None),
    ("flagseal_page_a_file", FLAGSEAL_PAGE, """umask 077; folder=$(mktemp -d)
printf '%s' 'flag{example}' > "$folder/flag.txt"
flagseal < "$folder/flag.txt" > "$folder/sealed.txt"
flagunseal "$folder/sealed.txt"
rm -r "$folder\"""", b"flag{example}", None),
    ("flagseal_page_a_round_trip", FLAGSEAL_PAGE, "printf '%s' 'flag{example}' | flagseal | flagunseal",
     b"flag{example}", None),
    ("flagseal_page_a_here_string", FLAGSEAL_PAGE, "flagseal <<< 'flag{example}'", sealing(b"flag{example}\n"), None),
    ("flagunseal_page_a_round_trip", FLAGUNSEAL_PAGE, "printf 'flag{example}' | flagseal | flagunseal; echo",
     b"flag{example}\n", None),
    ("flagunseal_page_a_file_padding_included", FLAGUNSEAL_PAGE, """umask 077; folder=$(mktemp -d)
printf 'flag{example}' > "$folder/flag.txt"
flagseal < "$folder/flag.txt" > "$folder/sealed.txt"
flagunseal --keep-padding "$folder/sealed.txt" | od -c
rm -r "$folder\"""", od_c(b"flag{example}".ljust(64, b"\0")), None),
]


def ran_as_shown(p, doc, block, expected, variables):
    shown_in(doc, block)
    with tempfile.TemporaryDirectory() as folder:
        programs = Path(folder, "build")
        programs.mkdir()
        for name in ("flagseal", "flagunseal"):
            (programs / name).symlink_to(os.path.abspath(getattr(p, name)))
        Path(folder, "tests").symlink_to(ROOT / "tests")
        result = run(["bash", "-c", f"cd {shlex.quote(folder)}\n{block}"],
                     env={"PATH": f"{programs}:{os.environ.get('PATH', '')}", **(variables() if variables else {})})
    compare(result, status=0, stderr=b"")
    if callable(expected):
        expected(result.out)
    else:
        compare(result, stdout=expected)


suite.table(EXAMPLES, ran_as_shown)


# --- A sentence of the status table ---------------------------------------------------------------------

@suite.case
def the_exit_clean_up_writes_the_line_whose_write_failed(p):
    # The flag line's write fails once; the clean-up's flush writes it after the report.
    shown_in(FLAGSEAL_PAGE, "after a write of the flag line that failed once,\nstandard output holds both lines all "
                            "the same")
    if not os.access(p.strace, os.X_OK):
        raise Skipped("no strace here")
    with tempfile.NamedTemporaryFile() as log:
        traced = run([p.strace, "-qq", "-o", log.name, "-e", "trace=write", "-e", "inject=write:error=EIO:when=2",
                      p.flagseal], stdin=b"flag{example}", env={"ASAN_OPTIONS": "detect_leaks=0"})
        calls = Path(log.name).read_text().splitlines()
    # The second write is the flag line's: the key line's went first, and nothing else writes before it.
    check(len(calls) >= 2 and calls[0].startswith("write(1, ") and calls[1].startswith("write(1, ")
          and "INJECTED" in calls[1], f"the failure went to another call: {calls[:3]}")
    compare(traced, status=101)
    lines = traced.out.decode().splitlines()
    check(len(lines) == 2 and lines[0].startswith(KEY_OPENING + "[") and lines[1].startswith(FLAG_OPENING + "["),
          f"standard output holds {traced.out!r}")
    check(traced.err.decode().startswith("thread 'main' panicked at 'failed printing to stdout: Input/output error"),
          f"no report of the failed write: {traced.err!r}")


# --- The backtrace's frames by module and offset --------------------------------------------------------

@suite.case
def flagseal_page_frame_by_module_and_offset(p):
    shown_in(FLAGSEAL_PAGE, "as in\n.BR flagseal+0x1a2b .")
    with tempfile.TemporaryDirectory() as folder:
        result = run([stripped_copy(p.flagseal, folder)], stdin=DIRECTORY, env={"FLAGSEAL_BACKTRACE": "1"})
    frames = re.findall(r"^ +\d+: (.*)$", result.err.decode(), re.M)
    check(any(re.fullmatch(r"flagseal\+0x[0-9a-f]+", frame) for frame in frames), f"no frame shaped so: {frames}")


if __name__ == "__main__":
    raise SystemExit(suite.main())
