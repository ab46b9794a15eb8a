#!/usr/bin/env python3
"""Whole-process wall time of siren against the floor: a process that writes
the same bytes without synthesising anything. Runs the two alternately (so
that both see the same machine state), in a scratch directory, and prints
the medians and their ratio for the default run and a 100 s period.

By default every run overwrites the file the run before it wrote, as when
the program is run again in the same directory; opening it then waits for
the system to drop that file's blocks and finish writing it to disk. With
--fresh the script deletes the file before each run, outside the timing, so
that every run creates it anew and the time is the processes' own work.

Usage: whole_process.py SIREN WRITE_FLOOR [--rounds N] [--fresh]
"""

import argparse
import os
import statistics
import tempfile
import time

CASES = [("default run", []), ("100 s period", ["100"])]


def run_once(program, args, work, fresh):
    output = os.path.join(work, "sirene.wav")
    if fresh and os.path.exists(output):
        os.unlink(output)
    start = time.perf_counter()
    pid = os.posix_spawn(program, [program, *args], os.environ)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{program} {' '.join(args)} failed with status {status}")
    size = os.path.getsize(output)
    return elapsed, size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("siren")
    parser.add_argument("write_floor")
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--fresh", action="store_true",
                        help="delete the output before each run, outside the timing")
    options = parser.parse_args()
    siren = os.path.abspath(options.siren)
    floor = os.path.abspath(options.write_floor)
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        for name, args in CASES:
            rounds = options.rounds if not args else max(5, options.rounds // 4)
            times = {siren: [], floor: []}
            sizes = set()
            for round_index in range(rounds + 2):
                order = (siren, floor) if round_index % 2 == 0 else (floor, siren)
                for program in order:
                    elapsed, size = run_once(program, args, work, options.fresh)
                    sizes.add(size)
                    if round_index >= 2:  # the first rounds warm the caches
                        times[program].append(elapsed)
            if len(sizes) != 1:
                raise SystemExit(f"{name}: siren and the floor wrote different sizes {sizes}")
            siren_ms = statistics.median(times[siren]) * 1000
            floor_ms = statistics.median(times[floor]) * 1000
            print(f"{name}: siren {siren_ms:.2f} ms, floor {floor_ms:.2f} ms, "
                  f"ratio {siren_ms / floor_ms:.3f} ({rounds} rounds, {sizes.pop()} bytes)")


if __name__ == "__main__":
    main()
