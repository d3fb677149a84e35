#!/usr/bin/env python3
"""The built binary under valgrind's memcheck, on success and on each failure path of flagseal.py.

Usage: memcheck.py [--list] [--case NAME]... path/to/valgrind path/to/flagseal

A case passes when the run gives what it gives without valgrind, and memcheck reports no error and
nothing definitely lost.
"""
import contextlib
import re
import tempfile

from flagseal import FAILURES, check_lines, failure
from harness import Failed, Suite, check, run

suite = Suite("memcheck", "valgrind", "flagseal")

ERROR_STATUS = 99
TIMEOUT = 120


@contextlib.contextmanager
def memcheck(p):
    """The valgrind command that runs the program after it; checks the log when the block ends."""
    with tempfile.NamedTemporaryFile("r", prefix="memcheck-", suffix=".log") as log:
        try:
            yield [p.valgrind, f"--log-file={log.name}", f"--error-exitcode={ERROR_STATUS}", "--leak-check=full",
                   "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite"]
        except Failed as failed:
            raise Failed(f"{failed}\nmemcheck's log:\n{log.read()}") from None
        found = log.read()
    check(re.search(r"ERROR SUMMARY: 0 errors", found), f"memcheck reported errors:\n{found}")
    check(re.search(r"definitely lost: 0 bytes|All heap blocks were freed", found), f"memory definitely lost:\n{found}")


@suite.case
def success(p):
    with memcheck(p) as wrapper:
        check_lines(run([*wrapper, p.flagseal], stdin=b"flag{memcheck}", timeout=TIMEOUT))


def failure_under_memcheck(p, *row):
    with memcheck(p) as wrapper:
        failure(p, *row, wrapper=wrapper, timeout=TIMEOUT)


suite.table(FAILURES, failure_under_memcheck)

if __name__ == "__main__":
    raise SystemExit(suite.main())
