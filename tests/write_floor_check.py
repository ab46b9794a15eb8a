#!/usr/bin/env python3
"""Checks the floor that whole-process timings compare the program with
(bench/write_floor): it writes a file of the program's size that begins with
the program's header, refuses the periods the program refuses, and, traced
with strace, writes the file in one piece size of whole pages from its start
and reserves the space on ext4 and not on tmpfs. Without strace, or where it
may not trace, the trace part is reported skipped (exit status 77) once the
rest has passed.

Usage: write_floor_check.py WRITE_FLOOR SIREN
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SKIP = 77
# Whole pages for every page size up to 64 KiB.
LARGEST_PAGE = 64 << 10
EXT4 = "ef53"
TMPFS = "1021994"


def run(program, args, work):
    done = subprocess.run([program, *args], cwd=work, capture_output=True)
    path = Path(work) / "sirene.wav"
    return done.returncode, path.read_bytes() if path.exists() else None


def check_output(floor, siren):
    for args in [[], ["0"], ["1"], ["3"], [" +5x"]]:
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            floor_status, floor_bytes = run(floor, args, a)
            siren_status, siren_bytes = run(siren, args, b)
            assert floor_status == 0 and siren_status == 0, (args, floor_status, siren_status)
            assert len(floor_bytes) == len(siren_bytes), (args, len(floor_bytes), len(siren_bytes))
            assert floor_bytes[:44] == siren_bytes[:44], (args, floor_bytes[:44], siren_bytes[:44])
            print(f"ok: write_floor {' '.join(args)}: {len(floor_bytes)} bytes, the program's header")
    for args in [["4870"], ["-1"]]:
        with tempfile.TemporaryDirectory() as work:
            status, contents = run(floor, args, work)
            assert status == 2 and contents is None, (args, status, contents is None)
            assert run(siren, args, work)[0] == 2, args
            print(f"ok: write_floor {' '.join(args)}: refused, no file")


def file_system_type(directory):
    done = subprocess.run(["stat", "-f", "-c", "%t", directory], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def traced_calls(floor, work, trace):
    # LeakSanitizer cannot work under ptrace: a sanitizer build's floor is
    # traced without it.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    done = subprocess.run(["strace", "-o", trace, "-e", "trace=fallocate,write,pwrite64,writev,"
                           "pwritev,pwritev2,lseek", "-e", "signal=none", floor, "3"],
                          cwd=work, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr
    return Path(trace).read_text().splitlines(), ""


def check_trace(floor, work, expect_reserve):
    total = 44 + 3 * 882000
    with tempfile.TemporaryDirectory() as traces:
        lines, why = traced_calls(floor, work, os.path.join(traces, "trace"))
    if lines is None:
        return why
    sizes = []
    reserved = []
    for line in lines:
        if line.startswith("+++") or line.startswith("---"):
            continue
        write = re.match(r"write\(\d+, .*, (\d+)\)\s+= (\d+)$", line)
        reserve = re.match(r"fallocate\(\d+, (\w+), (\d+), (\d+)\)\s+= 0$", line)
        if write and write.group(1) == write.group(2):
            sizes.append(int(write.group(1)))
        elif reserve:
            assert not sizes, f"reserved after writing: {line}"
            reserved.append((reserve.group(1), int(reserve.group(2)), int(reserve.group(3))))
        else:
            raise AssertionError(f"a call the floor should not make on its file: {line}")
    assert sum(sizes) == total, (sum(sizes), total)
    assert sizes[0] % LARGEST_PAGE == 0, f"the first write is not whole pages: {sizes[0]}"
    assert all(size == sizes[0] for size in sizes[:-1]), f"pieces of more than one size: {sizes}"
    assert 0 < sizes[-1] <= sizes[0], sizes
    if expect_reserve is not None:
        assert bool(reserved) == expect_reserve, (work, expect_reserve, reserved)
    assert reserved in ([], [("FALLOC_FL_KEEP_SIZE", 0, total)]), reserved
    print(f"ok: write_floor 3 in {work}: {len(sizes)} writes of {sizes[0]} bytes,"
          f" {'reserved' if reserved else 'not reserved'}")
    return None


def main():
    floor, siren = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    check_output(floor, siren)
    if shutil.which("strace") is None:
        print("skipped: the trace needs strace (Debian: strace)")
        return SKIP
    places = []
    with tempfile.TemporaryDirectory() as work:
        kind = file_system_type(work)
        places.append((work, True if kind == EXT4 else False if kind == TMPFS else None))
        if file_system_type("/dev/shm") == TMPFS:
            shm = tempfile.mkdtemp(dir="/dev/shm")
            places.append((shm, False))
        try:
            for place, expect_reserve in places:
                why = check_trace(floor, place, expect_reserve)
                if why is not None:
                    print(f"skipped: strace could not trace the floor: {why.strip()}")
                    return SKIP
        finally:
            if len(places) > 1:
                shutil.rmtree(places[1][0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
