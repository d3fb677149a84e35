#!/usr/bin/env python3
"""The built programs under valgrind's memcheck: flagseal on success and on each failure path of
flagseal.py, flagunseal on a pair, a long chain, bad input and a missing file (rows of flagunseal.py).
The software_aes rows run both programs as built for a processor without AES instructions, on BearSSL's
constant-time software engine, flagseal with the suppressions of software_aes.supp (which says why).

Usage: memcheck.py [--list] [--case NAME]... path/to/valgrind path/to/flagseal path/to/flagunseal
       path/to/software_aes_flagseal path/to/software_aes_flagunseal

A case passes when the run gives what it gives without valgrind, and memcheck reports no error and
nothing definitely lost.

flagunseal confines itself under memcheck too, as far as valgrind lets it: valgrind knows neither the
Landlock calls nor seccomp(2) and answers both with ENOSYS, which the run takes for a kernel that offers
neither. no_new_privs is set, the Landlock query made, the SIGSYS handler installed and the fixed filter
filled in under memcheck's eye; only the kernel's part, loading it, is left out (a loaded filter would
apply to valgrind's own calls). The loaded filter is checked by confinement.py, without valgrind.
"""
import contextlib
import re
import tempfile
import types
from pathlib import Path

from flagseal import FAILURES, check_lines, failure
from flagunseal import ACCEPTED, FLAG, KEY, MALFORMED, sealed_pair, unsealed
from harness import Failed, Suite, check, run
from unseal import REVERSED, XORED

suite = Suite("memcheck", "valgrind", "flagseal", "flagunseal", "software_flagseal", "software_flagunseal")

ERROR_STATUS = 99
TIMEOUT = 120


SOFTWARE_AES_SUPPRESSIONS = Path(__file__).with_name("software_aes.supp")


@contextlib.contextmanager
def memcheck(p, suppressions=()):
    """The valgrind command that runs the program after it; checks the log when the block ends."""
    with tempfile.NamedTemporaryFile("r", prefix="memcheck-", suffix=".log") as log:
        try:
            yield [p.valgrind, f"--log-file={log.name}", f"--error-exitcode={ERROR_STATUS}", "--leak-check=full",
                   "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
                   *(f"--suppressions={path}" for path in suppressions)]
        except Failed as failed:
            raise Failed(f"{failed}\nmemcheck's log:\n{log.read()}") from None
        found = log.read()
    check(re.search(r"ERROR SUMMARY: 0 errors", found), f"memcheck reported errors:\n{found}")
    check(re.search(r"definitely lost: 0 bytes|All heap blocks were freed", found), f"memory definitely lost:\n{found}")


@suite.case
def success(p):
    with memcheck(p) as wrapper:
        check_lines(run([*wrapper, p.flagseal], stdin=b"flag{memcheck}", timeout=TIMEOUT))


def failure_under_memcheck(p, **row):
    with memcheck(p) as wrapper:
        failure(p, **row, wrapper=wrapper, timeout=TIMEOUT)


suite.table(FAILURES, failure_under_memcheck)


def unsealed_under_memcheck(p, **row):
    with memcheck(p) as wrapper:
        unsealed(p, **row, wrapper=wrapper, timeout=TIMEOUT)


UNSEALED = {row.name: row for row in MALFORMED + ACCEPTED}
suite.table([
    UNSEALED["the_lines_as_flagseal_prints_them"]._replace(name="unseal_success"),
    UNSEALED["no_exclamation_mark"]._replace(name="unseal_bad_input"),
    UNSEALED["a_missing_file"]._replace(name="unseal_missing_file"),
], unsealed_under_memcheck)


@suite.case
def unseal_long_chain(p):
    # 80,000 layers on each line: the list that holds them grows many times, and is released.
    text = sealed_pair(FLAG, KEY, [REVERSED, XORED] * 40_000, [XORED, REVERSED] * 40_000)
    unsealed_under_memcheck(p, data=text.encode(), args=(), stdout=FLAG, stderr="", status=0)


def on_software_aes(p):
    """The paths as the software_aes rows see them: the programs built for a processor without AES
    instructions in place of the others."""
    return types.SimpleNamespace(**{**vars(p), "flagseal": p.software_flagseal, "flagunseal": p.software_flagunseal})


@suite.case
def software_aes_success(p):
    with memcheck(p, [SOFTWARE_AES_SUPPRESSIONS]) as wrapper:
        check_lines(run([*wrapper, p.software_flagseal], stdin=b"flag{memcheck}", timeout=TIMEOUT))


def software_aes_unsealed(p, **row):
    with memcheck(p) as wrapper:
        unsealed(on_software_aes(p), **row, wrapper=wrapper, timeout=TIMEOUT)


suite.table([UNSEALED["the_lines_as_flagseal_prints_them"]._replace(name="software_aes_unseal_success")],
            software_aes_unsealed)

if __name__ == "__main__":
    raise SystemExit(suite.main())
