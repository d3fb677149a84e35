#!/usr/bin/env python3
"""How the programs' time grows with their input: flagseal over flag sizes up to its limit of 64 bytes,
flagunseal over prose lines that hold no pair, 64 KiB to 4 MiB in doublings, through a pipe and pasted
at a pseudo-terminal and ended with Ctrl-D. Each row: the median wall time and its ratio to the row
before; the budget is a ratio of about 2 per doubling, which a time linear in the input meets.

Usage: scaling.py BUILD [--runs N] [--flagunseal PATH] [--largest BYTES]
"""

import argparse
import os
import select
import statistics
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

# Prose of a saved mail thread: quoting, capitals that start no opening, brackets.
PROSE_LINE = b"> And then [Alice] wrote: Here is the summary of what we said, and what we agreed on.\n"
KIB = 1024


def prose(size):
    return (PROSE_LINE * (size // len(PROSE_LINE) + 1))[:size - 1] + b"\n"


def timed(argv, data, runs, warm_up=3):
    """The median over `runs`, after a few not counted, which fault in the program and its libraries."""
    times = []
    for i in range(warm_up + runs):
        start = time.perf_counter()
        subprocess.run(argv, input=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        if i >= warm_up:
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def echo_is_off(fd):
    return not termios.tcgetattr(fd)[3] & termios.ECHO


def pasted(program, data, runs):
    """The time from the paste's first byte to the run's end: the paste, then Ctrl-D at a line's start."""
    times = []
    for _ in range(runs):
        master, terminal = os.openpty()
        child = subprocess.Popen([program], stdin=terminal, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        while not echo_is_off(terminal) and child.poll() is None:
            time.sleep(0.001)

        # The terminal hands the paste on as the program reads it: written by a thread of its own, while
        # what the terminal would show is read away here, so that neither side blocks.
        def paste():
            view = memoryview(data + b"\x04")
            while view:
                view = view[os.write(master, view):]

        writer = threading.Thread(target=paste, daemon=True)
        start = time.perf_counter()
        writer.start()
        while child.poll() is None:
            if select.select([master], [], [], 0.001)[0]:
                try:
                    os.read(master, 65536)
                except OSError:
                    pass
        times.append(time.perf_counter() - start)
        writer.join(timeout=1)
        os.close(master)
        os.close(terminal)
    return statistics.median(times)


def table(title, rows):
    print(f"\n{title}\n")
    print("| input | median time | ratio to the row before |")
    print("|---|---|---|")
    before = None
    for label, seconds in rows:
        ratio = f"{seconds / before:.2f}" if before else ""
        print(f"| {label} | {seconds * 1000:.1f} ms | {ratio} |")
        sys.stdout.flush()
        before = seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--flagunseal", help="another build of flagunseal to measure")
    parser.add_argument("--largest", type=int, default=4 << 20, help="the largest input, in bytes")
    args = parser.parse_args()
    flagseal = str(Path(args.build) / "flagseal")
    flagunseal = args.flagunseal or str(Path(args.build) / "flagunseal")
    sizes = [64 * KIB << n for n in range(7) if 64 * KIB << n <= args.largest]

    table("flagseal, a flag through a pipe",
          [(f"{size} B", timed([flagseal], b"f" * size, args.runs * 20)) for size in (1, 2, 4, 8, 16, 32, 64)])
    table("flagunseal, prose through a pipe",
          [(f"{size // KIB} KiB", timed([flagunseal], prose(size), args.runs)) for size in sizes])
    table("flagunseal, prose pasted at a pseudo-terminal, then Ctrl-D",
          [(f"{size // KIB} KiB", pasted(flagunseal, prose(size), args.runs)) for size in sizes])


if __name__ == "__main__":
    main()
