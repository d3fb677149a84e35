#!/usr/bin/env python3
"""Whole-process comparison of flagseal against its floor program, and of flagunseal against its own.

Checks that every output decodes to the flag, then measures, side by side: instructions of the whole
process under callgrind (dynamic loader included; stripped copies), median wall time over runs in a new
order every round, and peak resident memory; prints each program / floor ratio with the absolute
figures, and where flagseal's instructions go. With --instructions-only, only flagseal's instructions,
against their budget: the cheap check that CI runs.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FLAG = b"flag{benchmarks-are-not-tests-0123456789}"
# The regression budgets, flagseal / floor at most this for each figure: wall time and peak memory are
# what a user feels; the instruction count, which callgrind gives the same from run to run, is the one CI
# can check on a busy machine. bench/README.md says what the figures stand at and what each budget leaves
# room for.
BUDGET = {"instructions": 1.45, "wall time": 1.10, "memory": 1.15}


def layer_mask():
    text = (ROOT / "src" / "storage" / "storage_method.hpp").read_text()
    m = re.search(r"layer_mask\s*=\s*(0x[0-9A-Fa-f]+|\d+)", text)
    if not m:
        sys.exit("compare: layer_mask not found in src/storage/storage_method.hpp")
    return int(m.group(1), 0)


def decode_line(line, opening, leaf_len, mask):
    """Undoes the ten layers of one printed value and returns its leaf."""
    if not (line.startswith(opening + "[") and line.endswith("]!")):
        raise ValueError(f"unexpected line: {line[:60]!r}")
    data = bytes(int(x) for x in line[len(opening) + 1:-2].split(", "))
    layers = []
    pos = 0
    while True:
        index = int.from_bytes(data[pos:pos + 4], "little")
        pos += 4
        if index == 0:
            break
        if index not in (1, 2):
            raise ValueError(f"bad layer index {index}")
        layers.append(index)
    leaf = data[pos:]
    if len(layers) != 10 or len(leaf) != leaf_len:
        raise ValueError(f"{len(layers)} layers and {len(leaf)} leaf bytes")
    for index in layers:  # most recent first
        leaf = leaf[::-1] if index == 1 else bytes(b ^ mask for b in leaf)
    return leaf


def check_output(program, input_path, mask, env):
    with open(input_path, "rb") as stdin:
        out = subprocess.run([program], stdin=stdin, capture_output=True, check=True, env=env).stdout.decode()
    lines = out.split("\n")
    if len(lines) != 3 or lines[2] != "":
        raise ValueError(f"{program}: expected two lines")
    key = decode_line(lines[0], "Here's your key: ", 32, mask)
    cipher = decode_line(lines[1], "And here's your flag: ", 64, mask)
    plain = subprocess.run(["openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", key.hex()],
                           input=cipher, capture_output=True, check=True).stdout
    if plain != FLAG.ljust(64, b"\0"):
        raise ValueError(f"{program}: output does not decrypt to the flag")


def callgrind(program, input_path, out_file, env):
    with open(input_path, "rb") as stdin:
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", program],
                       stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, env=env)
    m = re.search(r"^summary:\s*(\d+)", Path(out_file).read_text(), re.M)
    return int(m.group(1))


def annotate(out_file, inclusive):
    """(Ir, function, object) rows of callgrind_annotate, largest first. Code inlined from another file
    comes as a row of its own without an object: it is added to its function's row (self cost), or
    merged with it (inclusive cost)."""
    text = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", f"--inclusive={inclusive}",
                           out_file],
                          capture_output=True, text=True, check=True).stdout
    cost = {}
    objects = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(.*?)(?: \[(.*)\])?$", line)
        if not m or m.group(2) == "PROGRAM TOTALS":
            continue
        ir = int(m.group(1).replace(",", ""))
        fn = short_function(m.group(2))
        cost[fn] = cost.get(fn, 0) + ir if inclusive == "no" else max(cost.get(fn, 0), ir)
        if m.group(3):
            objects.setdefault(fn, os.path.basename(m.group(3)))
    rows = [(ir, fn, objects.get(fn, "?")) for fn, ir in cost.items()]
    return sorted(rows, key=lambda r: -r[0])


def self_cost_by_object(out_file):
    """Self instructions per ELF object, read straight from the profile (callgrind_annotate does not
    name the object of inlined code)."""
    names = {}
    costs = {}
    current = "?"
    skip_next = False
    for line in Path(out_file).read_text().splitlines():
        if line.startswith(("ob=", "cob=")):
            # Either "(id) name", defining the id, or "(id)" alone; definitions also come in cob= lines.
            m = re.match(r"c?ob=(?:\((\d+)\))?\s*(.*)", line)
            if m.group(2):
                names[m.group(1)] = m.group(2)
            if line.startswith("ob="):
                current = os.path.basename(names.get(m.group(1), m.group(2)) or "?")
        elif line.startswith("calls="):
            skip_next = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            if skip_next:
                skip_next = False
                continue
            fields = line.split()
            if len(fields) >= 2:
                costs[current] = costs.get(current, 0) + int(fields[1])
    return costs


def short_function(name):
    """The function of a "file:function" row, without the file."""
    file, sep, rest = name.partition(":")
    return rest if sep and (file == "???" or "/" in file or "." in file) else name


def shorten(name, width=110):
    return name if len(name) <= width else name[:width - 3] + "..."


def print_profile(out_file, total, top):
    self_rows = annotate(out_file, "no")
    by_object = self_cost_by_object(out_file)
    print("\nflagseal instructions by object (self):")
    for obj, ir in sorted(by_object.items(), key=lambda kv: -kv[1]):
        if ir * 200 >= total:
            print(f"  {ir:>10,}  {100 * ir / total:5.1f}%  {obj}")
    print(f"\nflagseal top {top} functions (self):")
    for ir, fn, obj in self_rows[:top]:
        print(f"  {ir:>10,}  {100 * ir / total:5.1f}%  {shorten(fn)}  [{obj}]")
    # The entry chain (loader entry, libc start, main, run_process) holds everything: leave it out.
    print(f"\nflagseal top {top} functions (inclusive, below half the total; a recursive function's"
          " figure counts its nested levels again):")
    for ir, fn, obj in [r for r in annotate(out_file, "yes") if 2 * r[0] < total][:top]:
        print(f"  {ir:>10,}  {100 * ir / total:5.1f}%  {shorten(fn)}  [{obj}]")


def time_runs(runner, input_path, programs, rounds, warmup, env):
    out = subprocess.run([runner, str(rounds), str(warmup), input_path, *programs],
                         capture_output=True, text=True, check=True, env=env).stdout
    wall = [[] for _ in programs]
    rss = [[] for _ in programs]
    for line in out.splitlines():
        p, ns, kib = (int(x) for x in line.split())
        wall[p].append(ns)
        rss[p].append(kib)
    return wall, rss


def row(label, budget, mine, floor, unit, fmt):
    """Prints one figure and returns whether it is within its budget (always, for a figure without one)."""
    ratio = mine / floor
    limit = BUDGET.get(budget)
    if limit is None:
        mark = ""
    else:
        mark = f"  ok (<= {limit})" if ratio <= limit else f"  OVER BUDGET ({limit})"
    print(f"  {label:<22} {fmt(mine):>12} {unit:<4} {fmt(floor):>12} {unit:<4} {ratio:7.3f}{mark}")
    return limit is None or ratio <= limit


def paired_ratio(wall):
    """The median of each round's ratio, program over floor: the runs of a round are next to each other
    in time, so this follows the machine's drift that the ratio of the medians averages over."""
    return statistics.median(mine / floor for mine, floor in zip(wall[0], wall[1]))


def count(programs, input_path, work, names, runs, env):
    """The median callgrind count of stripped copies of the programs, and every count."""
    stripped = [str(work / f"{name}.stripped") for name in names]
    for p, copy in zip(programs, stripped):
        subprocess.run(["strip", "-o", copy, p], check=True)
    counts = [[], []]
    for i in range(runs):
        for k, p in enumerate(stripped):
            counts[k].append(callgrind(p, input_path, str(work / f"{names[k]}.{i}.cg"), env))
    return [statistics.median(c) for c in counts], counts


def compare_pair(label, names, programs, runner, input_path, work, args, env, budgets):
    """Measures a program against its floor and prints the three figures; True when within budget."""
    ir, counts = count(programs, input_path, work, names, args.callgrind_runs, env)
    wall, rss = time_runs(runner, input_path, programs, args.rounds, args.warmup, env)
    med_wall = [statistics.median(w) for w in wall]
    med_rss = [statistics.median(r) for r in rss]
    print(f"{label} ({args.rounds} runs each, shuffled every round;"
          f" callgrind median of {args.callgrind_runs};"
          f" {'inherited' if args.inherit_env else 'empty'} environment; load average {os.getloadavg()[0]:.2f})")
    print(f"  {'':<22} {names[0]:>17} {names[1]:>17} {'ratio':>7}")
    within = [
        row("instructions (Ir)", budgets[0], ir[0], ir[1], "", lambda v: f"{v:,.0f}"),
        row("median wall time", budgets[1], med_wall[0] / 1000, med_wall[1] / 1000, "us", lambda v: f"{v:,.1f}"),
        row("peak resident memory", budgets[2], med_rss[0], med_rss[1], "KiB", lambda v: f"{v:,.0f}"),
    ]
    print(f"  {'paired wall time':<22} {'':>17} {'':>17} {paired_ratio(wall):7.3f}")
    if os.getloadavg()[0] > 1.0:
        print("  (a busy machine: the wall time ratio grows with the load, and the budget is for a quiet one)")
    for k, name in enumerate(names):
        q = statistics.quantiles(wall[k], n=10)
        print(f"  {name} wall time p10 / p90: {q[0] / 1000:.1f} / {q[-1] / 1000:.1f} us;"
              f" Ir min / max: {min(counts[k]):,} / {max(counts[k]):,}")
    return all(within)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="build folder holding flagseal and bench/")
    parser.add_argument("--flagseal", help="the binary to measure (default BUILD/flagseal)")
    parser.add_argument("--rounds", type=int, default=2000, help="timed runs of each program")
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--callgrind-runs", type=int, default=5, help="the count varies with the layer draws")
    parser.add_argument("--top", type=int, default=20, help="functions listed in the profile")
    parser.add_argument("--keep", help="folder to keep the callgrind profiles in")
    parser.add_argument("--instructions-only", action="store_true",
                        help="measure the instructions alone and check them against their ceiling")
    parser.add_argument("--inherit-env", action="store_true",
                        help="run the programs in this environment rather than an empty one (the dynamic"
                             " loader scans every variable: about 500 instructions each, in both programs)")
    parser.add_argument("--flagseal-only", action="store_true", help="leave flagunseal out")
    args = parser.parse_args()

    build = Path(args.build).resolve()
    flagseal = str(Path(args.flagseal).resolve() if args.flagseal else build / "flagseal")
    floor = str(build / "bench" / "flagseal_floor")
    unseal_programs = [str(build / "flagunseal"), str(build / "bench" / "flagunseal_floor")]
    confined_floor = str(build / "bench" / "flagunseal_confined_floor")
    runner = str(build / "bench" / "bench_runner")
    programs = [flagseal, floor]
    for p in programs + ([] if args.instructions_only else [runner]):
        if not os.access(p, os.X_OK):
            sys.exit(f"compare: {p} is missing; build first")

    with tempfile.TemporaryDirectory(prefix="flagseal-bench-") as tmp:
        work = Path(args.keep) if args.keep else Path(tmp)
        work.mkdir(parents=True, exist_ok=True)
        input_path = str(work / "flag.txt")
        Path(input_path).write_bytes(FLAG)

        env = None if args.inherit_env else {}
        mask = layer_mask()
        for p in programs:
            check_output(p, input_path, mask, env)

        # Under callgrind, glibc's reading of /proc/self/maps also reads valgrind's own mappings, whose
        # number moves with the size of the file: the counts are of stripped copies, the profile of the
        # program itself.
        names = ("flagseal", "floor")
        if args.instructions_only:
            ir, _ = count(programs, input_path, work, names, args.callgrind_runs, env)
            print(f"flagseal vs floor (callgrind median of {args.callgrind_runs})")
            return 0 if row("instructions (Ir)", "instructions", ir[0], ir[1], "", lambda v: f"{v:,.0f}") else 1

        within = compare_pair("flagseal vs floor", names, programs, runner, input_path, work, args, env,
                              ("instructions", "wall time", "memory"))

        # flagunseal on one pair that flagseal made, against a floor that reads, undoes, decrypts and
        # writes it; reported beside flagseal's figures, without a budget of its own.
        if not args.flagseal_only and all(os.access(p, os.X_OK) for p in unseal_programs):
            pair_path = work / "pair.txt"
            with open(input_path, "rb") as stdin:
                pair_path.write_bytes(subprocess.run([flagseal], stdin=stdin, capture_output=True, check=True,
                                                     env=env).stdout)
            for p in unseal_programs:
                with open(pair_path, "rb") as stdin:
                    out = subprocess.run([p], stdin=stdin, capture_output=True, check=True, env=env).stdout
                if out != FLAG:
                    raise ValueError(f"{p}: did not recover the flag")
            print()
            compare_pair("flagunseal vs its floor", ("flagunseal", "floor"), unseal_programs, runner,
                         str(pair_path), work, args, env, (None, None, None))
            # And against the floor confined by the same calls: what flagunseal spends beyond them.
            if os.access(confined_floor, os.X_OK):
                with open(pair_path, "rb") as stdin:
                    out = subprocess.run([confined_floor], stdin=stdin, capture_output=True, check=True,
                                         env=env).stdout
                if out != FLAG:
                    raise ValueError(f"{confined_floor}: did not recover the flag")
                print()
                compare_pair("flagunseal vs its confined floor", ("flagunseal", "confined"),
                             [unseal_programs[0], confined_floor], runner, str(pair_path), work, args, env,
                             (None, None, None))
        elif not args.flagseal_only:
            print("\ncompare: flagunseal or its floor is not built: flagunseal not measured")

        profile = str(work / "flagseal.cg")
        print_profile(profile, callgrind(flagseal, input_path, profile, env), args.top)
    return 0 if within else 1


if __name__ == "__main__":
    sys.exit(main())
