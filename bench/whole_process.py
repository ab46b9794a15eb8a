#!/usr/bin/env python3
"""Whole-process wall time of siren against the floor: a bare writer that
writes as many bytes, the same header first, in whole pages from one reused
buffer, without synthesising anything (bench/write_floor.cpp). The runs are
taken in turn with the floor's: each round runs, for each siren program in
an order shuffled from round to round, the floor and then that program, in
a scratch directory. So every siren run overwrites the floor's file, the
same for every program compared (every floor run overwrites a siren's, of
whichever program ran before it): what a run costs depends on the file it
overwrites (how it was written decides what truncating it costs), and with
all the programs simply shuffled, the one listed first followed the floor
more often in a given set of rounds and took 18 and 19 % longer at 100 s
than the same program listed second (two sets). The script prints, for the
default run and periods of 100 s and 1000 s, the median times, the ratio of
each program's median to the floor's, the median of its ratios to the floor
run just before it, and the peak resident memory of each program.

By default every run overwrites the file the run before it wrote, as when
the program is run again in the same directory; opening it then waits for
the system to drop that file's blocks. With --fresh the script deletes the
file before each run, outside the timing, so that every run creates it anew.
With --own-files every program, the floor included, runs in a scratch
directory of its own, still in the same turns: each run then overwrites the
file that the same program wrote on its last run, as when someone runs a
program again where it ran before, and no program pays for the state in
which another left its file.

With --simd LEVEL every siren program runs with SIREN_SIMD=LEVEL (avx512,
avx2, sse2, neon, off; unset, the best level the processor has).

With --cpus LIST (as taskset takes it: 0,1 or 0-3) every program, the floor
included, runs on those processors only, as under taskset; the report says
how many computing threads a run starts there, as computing_threads (built beside
write_floor) tells it.

Usage: whole_process.py SIREN WRITE_FLOOR [--also OTHER_SIREN] [--rounds N]
                        [--fresh | --own-files] [--periods 2,100,1000]
                        [--simd LEVEL] [--cpus LIST]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time

GNU_TIME = shutil.which("time", path="/usr/bin:/bin")


def run_once(program, args, work, fresh, env):
    os.chdir(work)
    output = os.path.join(work, "sirene.wav")
    if fresh and os.path.exists(output):
        os.unlink(output)
    start = time.perf_counter()
    pid = os.posix_spawn(program, [program, *args], env)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{program} {' '.join(args)} failed with status {status}")
    return elapsed, os.path.getsize(output)


def peak_memory_mib(program, args, work, env):
    """Peak resident memory of one run, as GNU time reports it. (The rusage
    of a child started from here would count this interpreter's own pages,
    which the child shares until it starts the program.)"""
    if GNU_TIME is None:
        return float("nan")
    done = subprocess.run([GNU_TIME, "-f", "%M", program, *args], check=True, env=env, cwd=work,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1]) / 1024


def cpu_list(text):
    """The processors a taskset-style list names: "0,2" or "0-3,8"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def computing_threads(write_floor):
    """The computing threads a run starts on these processors, or "?"."""
    program = os.path.join(os.path.dirname(write_floor), "computing_threads")
    if not os.path.exists(program):
        return "?"
    return subprocess.run([program], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("siren")
    parser.add_argument("write_floor")
    parser.add_argument("--also", action="append", default=[],
                        help="another siren program to time in the same rounds")
    parser.add_argument("--rounds", type=int, default=41,
                        help="rounds of the default run; longer periods take fewer")
    parser.add_argument("--fresh", action="store_true",
                        help="delete the output before each run, outside the timing")
    parser.add_argument("--own-files", action="store_true",
                        help="run every program in a scratch directory of its own")
    parser.add_argument("--periods", default="2,100,1000")
    parser.add_argument("--simd", help="SIREN_SIMD for the siren programs")
    parser.add_argument("--cpus", help="run everything on these processors, as taskset would")
    options = parser.parse_args()
    if options.cpus is not None:
        os.sched_setaffinity(0, cpu_list(options.cpus))  # inherited by every run
    siren_env = dict(os.environ)
    if options.simd is not None:
        siren_env["SIREN_SIMD"] = options.simd
    floor = os.path.abspath(options.write_floor)
    processors = len(os.sched_getaffinity(0))
    threads = computing_threads(floor)
    programs = [os.path.abspath(p) for p in [options.siren, *options.also]]
    names = {floor: "floor", programs[0]: "siren"}
    for index, program in enumerate(programs[1:]):
        names[program] = f"also{index + 1} ({options.also[index]})"
    everyone = [floor, *programs]
    if options.fresh and options.own_files:
        parser.error("--fresh and --own-files exclude each other")
    with tempfile.TemporaryDirectory() as scratch:
        work = {p: os.path.join(scratch, str(index)) if options.own_files else scratch
                for index, p in enumerate(everyone)}
        for directory in work.values():
            os.makedirs(directory, exist_ok=True)
        for period in [int(p) for p in options.periods.split(",")]:
            args = [] if period == 2 else [str(period)]
            rounds = max(5, options.rounds // max(1, period // 10)) if period > 2 else options.rounds
            times = {p: [] for p in everyone}
            floor_before = {p: [] for p in programs}  # the floor run just before each
            sizes = set()
            order = random.Random(period)  # the same orders from one use to the next
            for round_index in range(rounds + 2):
                this_round = list(programs)
                order.shuffle(this_round)
                for program in this_round:
                    floor_elapsed, floor_size = run_once(floor, args, work[floor], options.fresh,
                                                         os.environ)
                    elapsed, size = run_once(program, args, work[program], options.fresh,
                                             siren_env)
                    sizes.update((floor_size, size))
                    if round_index >= 2:  # the first rounds warm the caches
                        times[floor].append(floor_elapsed)
                        times[program].append(elapsed)
                        floor_before[program].append(floor_elapsed)
            if len(sizes) != 1:
                raise SystemExit(f"period {period}: the programs wrote different sizes {sizes}")
            peaks = {p: peak_memory_mib(p, args, work[p], os.environ if p == floor else siren_env)
                     for p in everyone}
            floor_ms = statistics.median(times[floor]) * 1000
            level = f", SIREN_SIMD={options.simd}" if options.simd is not None else ""
            how = ", fresh" if options.fresh else ", own files" if options.own_files else ""
            print(f"period {period} s ({rounds} rounds, {sizes.pop()} bytes{how}{level},"
                  f" {processors} processors, {threads} computing threads):"
                  f" floor {floor_ms:.2f} ms, peak {peaks[floor]:.1f} MiB")
            for program in programs:
                ms = statistics.median(times[program]) * 1000
                paired = statistics.median(t / f for t, f in zip(times[program], floor_before[program]))
                print(f"  {names[program]}: {ms:.2f} ms, ratio of medians {ms / floor_ms:.3f},"
                      f" median paired ratio {paired:.3f}, peak {peaks[program]:.1f} MiB")


if __name__ == "__main__":
    main()
