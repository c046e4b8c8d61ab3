#!/usr/bin/env python3
"""Times a program against its floor in alternating pairs (program, floor, program, floor, ...)
as whole processes on a warm cache, and prints the median of the ratios (program time / floor
time) with their range, each side's median wall and CPU time (user + system, all threads and
children), and the system calls per checked file of one run of each under `strace -f`.
The floor prints "N files" first: N is the number of files checked.

  pairs.py NAME --floor 'FLOOR ARGS' [--pairs 21] [--before 'CMD'] [--stdin FILE] -- PROGRAM ARGS

--before runs (through the shell, outside the timing) before each run of the program, to lay
down again what a run changed."""
import argparse
import os
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import time


def run(command, stdin_path, capture=False):
    """One run: (wall seconds, CPU seconds, standard output)."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    out = subprocess.PIPE if capture else subprocess.DEVNULL
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=stdin, stdout=out, stderr=subprocess.DEVNULL)
    text = process.stdout.read() if capture else b""
    _, _, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if stdin_path:
        stdin.close()
    return wall, usage.ru_utime + usage.ru_stime, text


def calls(command, stdin_path):
    """The system calls of one run, all threads and processes: every call of a full trace,
    those strace has no name for included (`strace -c` leaves them out of its count)."""
    with tempfile.NamedTemporaryFile(suffix=".strace") as f:
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        subprocess.run(["strace", "-f", "-qq", "-o", f.name] + command, stdin=stdin,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        count = 0
        for line in open(f.name, errors="replace"):
            words = line.split(None, 1)
            rest = words[1] if len(words) > 1 else ""
            # A call cut by another thread's shows again as "<... name resumed>": counted once.
            if rest[:1].isalpha() or rest.startswith("_"):
                count += 1
        return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("name")
    parser.add_argument("--floor", required=True)
    parser.add_argument("--pairs", type=int, default=int(os.environ.get("BENCH_PAIRS", "21")))
    parser.add_argument("--before")
    parser.add_argument("--stdin")
    if "--" not in sys.argv:
        parser.error("the program follows --")
    split = sys.argv.index("--")
    a = parser.parse_args(sys.argv[1:split])
    program = sys.argv[split + 1:]
    floor = shlex.split(a.floor)
    # BENCH_CPUS=0,1 pins both sides to those cores (taskset), as on a smaller machine.
    if os.environ.get("BENCH_CPUS"):
        pin = ["taskset", "-c", os.environ["BENCH_CPUS"]]
        program, floor = pin + program, pin + floor

    def before():
        if a.before:
            subprocess.run(a.before, shell=True, check=True)

    _, _, text = run(floor, None, capture=True)  # warms the cache; tells the files checked
    match = re.match(rb"\s*(\d+) files", text)
    files = int(match.group(1)) if match else 0
    before()
    run(program, a.stdin)
    ratios, mine, base = [], [], []
    for _ in range(a.pairs):
        before()
        m = run(program, a.stdin)
        f = run(floor, None)
        mine.append(m[:2])
        base.append(f[:2])
        ratios.append(m[0] / f[0])
    before()
    program_calls = calls(program, a.stdin)
    floor_calls = calls(floor, None)
    wall = lambda runs: statistics.median(r[0] for r in runs)
    cpu = lambda runs: statistics.median(r[1] for r in runs)
    print("%-9s time / floor's %.2f (%.2f to %.2f, %d pairs)   wall %.3f s, floor %.3f s"
          "   cpu %.3f s, floor %.3f s" % (a.name, statistics.median(ratios), min(ratios),
                                           max(ratios), a.pairs, wall(mine), wall(base), cpu(mine),
                                           cpu(base)))
    if files:
        print("%-9s system calls per checked file %.2f, floor %.2f (%.2f of the floor's;"
              " %d files)" % (a.name, program_calls / files, floor_calls / files,
                              program_calls / max(floor_calls, 1), files))
    print("%-9s load average %s%s" % (a.name, " ".join(open("/proc/loadavg").read().split()[:3]),
                                       "   pinned to cores " + os.environ["BENCH_CPUS"]
                                       if os.environ.get("BENCH_CPUS") else ""))


if __name__ == "__main__":
    sys.exit(main())
