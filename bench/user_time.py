#!/usr/bin/env python3
"""User processor time per sample of `siren PERIOD` at each SIREN_SIMD level:
the median over several runs, from the rusage of each run (microseconds, not
the 10 ms of /usr/bin/time), in a scratch directory. Nearly all of a run's
user time is the synthesis; the writing is system time.

The runs are taken in rounds, each level once a round, so that a machine
whose speed drifts (a shared one drifts by a fifth within the hour) slows
every level alike rather than the one measured while it was slow. Without
--levels, every vector level the program offers here (as its refusal of an
unknown SIREN_SIMD lists them).

Usage: user_time.py SIREN [--period 300] [--runs 7] [--levels avx2,sse2,...]
                          [--runner "wine64"]
"""

import argparse
import os
import shlex
import statistics
import subprocess
import tempfile


def user_seconds(command, env, work):
    pid = os.posix_spawnp(command[0], command, env)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(command)} failed with status {status}")
    return usage.ru_utime


def offered_levels(command):
    """The vector levels the program offers on this machine, best first."""
    with tempfile.TemporaryDirectory() as work:
        done = subprocess.run(command, cwd=work, env=dict(os.environ, SIREN_SIMD="?"),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
    marker = "; use "
    message = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ""
    names = (message[message.rindex(marker) + len(marker):].replace(" or ", ", ").split(", ")
             if marker in message else [])
    if done.returncode != 2 or len(names) < 2 or names[0] != "auto" or names[-1] != "off":
        raise SystemExit(f"cannot tell the levels from {message!r}")
    return names[1:-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("siren")
    parser.add_argument("--period", type=int, default=300)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--levels", help="comma-separated; every vector level offered if not given")
    parser.add_argument("--runner", default="", help="a command to run the program under")
    options = parser.parse_args()
    siren = os.path.abspath(options.siren)
    samples = options.period * 441000
    command = [*shlex.split(options.runner), siren, str(options.period)]
    levels = options.levels.split(",") if options.levels else offered_levels(command[:-1])
    times = {level: [] for level in levels}
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        for _ in range(options.runs):
            for level in levels:
                env = dict(os.environ, SIREN_SIMD=level)
                times[level].append(user_seconds(command, env, work))
    for level in levels:
        per_sample = sorted(t / samples * 1e9 for t in times[level])
        print(f"{level}: median {statistics.median(per_sample):.3f} ns a sample"
              f" (from {per_sample[0]:.3f} to {per_sample[-1]:.3f}, {options.runs} runs)")


if __name__ == "__main__":
    main()
