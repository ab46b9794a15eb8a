#!/usr/bin/env python3
"""Builds siren for every cross target and checks that each gives the same
bytes and exit statuses as the native build, and that every vector level
the emulated processor runs gives the plain definition's samples on seeded
random settings (level_check); for Windows, that the file layer keeps a
second writer out and takes back a file whose write failed
(windows_file_check); and that the native x86-64 program, run on older
processors under qemu, offers the levels each has.

The 64-bit Windows build runs under wine's 64-bit loader, the 32-bit x86 and
ARM64 Linux builds under qemu-user. The 32-bit Windows build cannot run here
(no loader for 32-bit Windows code), so it is only checked to be a 32-bit x86
console program.

Usage: cross_check.py NATIVE_SIREN [--build-root DIR]
"""

import argparse
import hashlib
import os
import platform
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent

# name, program file suffix, how to run it (None: build and inspect only),
# and the SIREN_SIMD levels whose files are compared besides the best one
TARGETS = [
    ("x86_64-w64-mingw32", ".exe", ["/usr/lib/wine/wine64"], ["sse2"]),
    ("i686-w64-mingw32", ".exe", None, []),
    ("i686-linux-gnu", "", ["qemu-i386"], []),
    ("aarch64-linux-gnu", "", ["qemu-aarch64"], []),
]

# Argument sets whose files must match the native build byte for byte.
SAME_BYTES = [
    [],
    ["1", "100", "1000"],
    ["3", "440", "220"],
    ["1", "440", "440"],
    ["2", "0", "0"],
    ["1", "-300", "300"],
    ["1", "30000", "90000"],
    ["1", "1", "1000000000"],
    ["1", "-2000000000", "2000000000"],
    [" +2x"],
    ["abc"],
    ["0"],
    ["4294967297", "220", "440", "ignored"],
    ["7", "123", "4567"],
    # Phases far beyond 1e9 radians, where every sample comes from the
    # platform's sine: a check that the targets' sines agree.
    ["3", "2147483647", "-2147483648"],
]


def build(name, build_root):
    build_dir = build_root / name
    toolchain = SOURCE / "cmake" / "toolchains" / f"{name}.cmake"
    subprocess.run(
        ["cmake", "-S", str(SOURCE), "-B", str(build_dir), f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
         "-DBUILD_TESTING=OFF", "-DSIREN_BUILD_BENCHMARKS=OFF", "-DCMAKE_BUILD_TYPE=Release",
         "-DSIREN_WARNINGS_AS_ERRORS=ON"],
        check=True, stdout=subprocess.DEVNULL)
    targets = ["siren", "level_check"] + (["windows_file_check"] if "mingw" in name else [])
    subprocess.run(["cmake", "--build", str(build_dir), "--target", *targets, "-j2"],
                   check=True, stdout=subprocess.DEVNULL)
    return build_dir


def run(command, args, work, env):
    try:
        done = subprocess.run([*command, *args], cwd=work, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
    except subprocess.TimeoutExpired:
        return "hung (no exit within 900 s)", ""
    return done.returncode, done.stderr.decode(errors="replace")


def file_digest(path):
    if not path.is_file():
        return None
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for piece in iter(lambda: file.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def outcome(command, args, env, prepare=None):
    """Exit status and output file digest of one run in a fresh directory."""
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        if prepare:
            prepare(work)
        status, _ = run(command, args, work, env)
        return status, file_digest(work / "sirene.wav")


def write_old_file(work):
    (work / "sirene.wav").write_bytes(b"old contents")


def make_directory(work):
    (work / "sirene.wav").mkdir()


def link_to_full_disk(work):
    (work / "sirene.wav").symlink_to("/dev/full")


OLD_DIGEST = hashlib.sha256(b"old contents").hexdigest()


# Runs past 2 GiB, on the targets where files that large are a matter of the
# build (32-bit Linux needs 64-bit file offsets): the same bytes as the
# native build.
LONG_RUNS = {"i686-linux-gnu": [["2500"]]}


def check_levels(name, command, env, failures):
    """level_check on the target: every level it runs against the plain
    definition."""
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=1800)
    report = done.stdout.decode(errors="replace").strip()
    print(f"{name}: {report.splitlines()[-1] if report else 'no output'}")
    if done.returncode != 0:
        failures.append(f"{name}: level_check failed with status {done.returncode}:\n{report}")
    return 1


def check_windows_file_layer(name, command, env, failures):
    """windows_file_check on a Windows target: sharing and removal as the
    Windows file layer promises them."""
    with tempfile.TemporaryDirectory() as work:
        done = subprocess.run(command, cwd=work, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    report = done.stdout.decode(errors="replace").strip()
    print(f"{name}: {report.splitlines()[-1] if report else 'no output'}")
    if done.returncode != 0:
        failures.append(f"{name}: windows_file_check failed with status {done.returncode}:\n{report}")
    return 1


# Older x86-64 processors, as qemu emulates them, and the levels the native
# program must offer and must not offer on each (the levels it reads from
# the processor): one without the instructions that read which registers
# the system saves, and one with AVX2 but without FMA, which the AVX2 level
# needs too. Levels named in neither list may be offered or not, so that a
# new level does not change this table.
OLDER_PROCESSORS = [
    ("Haswell", {"avx2", "sse2"}, {"avx512"}),
    ("Haswell,-xsave", {"sse2"}, {"avx2", "avx512"}),
    ("Haswell,-fma", {"sse2"}, {"avx2", "avx512"}),
    ("Nehalem", {"sse2"}, {"avx2", "avx512"}),
    ("qemu64", {"sse2"}, {"avx2", "avx512"}),
]


def offered_levels(message):
    """The levels a refusal offers, from its "; use auto, a, b or off", or
    None where the message does not end so."""
    marker = "; use "
    if marker not in message:
        return None
    names = message[message.rindex(marker) + len(marker):].replace(" or ", ", ").split(", ")
    if len(names) < 2 or names[0] != "auto" or names[-1] != "off":
        return None
    return names[1:-1]


def check_older_processors(native, env, failures):
    """The native x86-64 program on older processors: it offers the levels
    each has and none it lacks, and its best one gives the native file's
    bytes."""
    if platform.machine() != "x86_64":
        return 0
    checked = 0
    expected = outcome(native, ["3", "440", "220"], env)
    for cpu, offered, lacking in OLDER_PROCESSORS:
        command = ["qemu-x86_64", "-cpu", cpu, *native]
        with tempfile.TemporaryDirectory() as work:
            status, errors = run(command, [], work, dict(env, SIREN_SIMD="avx1024"))
        # qemu warns of features it cannot emulate before the program speaks.
        lines = [line for line in errors.splitlines() if line.startswith("siren:")]
        last = lines[-1] if lines else errors.strip()
        levels = offered_levels(last)
        checked += 1
        if status != 2 or levels is None or not offered <= set(levels) or lacking & set(levels):
            failures.append(f"{cpu}: SIREN_SIMD=avx1024 gave status {status}, {last!r}; "
                            f"expected status 2, the levels {sorted(offered)} and none of "
                            f"{sorted(lacking)}")
        got = outcome(command, ["3", "440", "220"], env)
        checked += 1
        if got != expected:
            failures.append(f"{cpu}: siren 3 440 220: {got} instead of {expected}")
    print(f"older x86-64 processors: {checked} runs checked")
    return checked


def check_target(name, command, native, env, levels, failures):
    checked = 0
    for args in SAME_BYTES + LONG_RUNS.get(name, []):
        expected = outcome(native, args, env)
        got = outcome(command, args, env)
        checked += 1
        if got != expected:
            failures.append(f"{name}: siren {args}: {got} instead of {expected}")
        for level in levels:
            got = outcome(command, args, dict(env, SIREN_SIMD=level))
            checked += 1
            if got != expected:
                failures.append(f"{name}: SIREN_SIMD={level} siren {args}: {got} instead of {expected}")
    # A refused period: status 2 and the old file untouched.
    for period in ["-1", "4870"]:
        got = outcome(command, [period], env, write_old_file)
        checked += 1
        if got != (2, OLD_DIGEST):
            failures.append(f"{name}: period {period}: {got} instead of (2, the old file)")
    # A file that cannot be written: status 1 and no file.
    cases = [("sirene.wav is a directory", make_directory)]
    if "linux" in name:
        cases.append(("sirene.wav links to a full disk", link_to_full_disk))
    for what, prepare in cases:
        status, _ = outcome(command, ["1"], env, prepare)
        checked += 1
        if status != 1:
            failures.append(f"{name}: {what}: status {status} instead of 1")
    return checked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("native")
    parser.add_argument("--build-root", default=str(SOURCE / "build" / "cross"))
    options = parser.parse_args()
    native = [os.path.abspath(options.native)]
    build_root = Path(options.build_root).resolve()

    failures = []
    passed = 0
    with tempfile.TemporaryDirectory() as wine_prefix:
        env = dict(os.environ, WINEPREFIX=wine_prefix, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        for name, suffix, runner, levels in TARGETS:
            build_dir = build(name, build_root)
            binary = build_dir / f"siren{suffix}"
            if runner is None:
                kind = subprocess.run(["file", "-b", str(binary)], check=True,
                                      stdout=subprocess.PIPE).stdout.decode()
                if "PE32 executable (console) Intel 80386" in kind:
                    passed += 1
                else:
                    failures.append(f"{name}: {binary} is {kind.strip()}")
                print(f"{name}: built; {kind.strip()}")
                continue
            before = len(failures)
            checked = check_target(name, [*runner, str(binary)], native, env, levels, failures)
            checked += check_levels(name, [*runner, str(build_dir / f"level_check{suffix}")], env,
                                    failures)
            if "mingw" in name:
                checked += check_windows_file_layer(
                    name, [*runner, str(build_dir / f"windows_file_check{suffix}")], env, failures)
            passed += checked - (len(failures) - before)
            print(f"{name}: {checked - (len(failures) - before)} of {checked} runs agree "
                  "with the native build")
        before = len(failures)
        checked = check_older_processors(native, env, failures)
        passed += checked - (len(failures) - before)
    for failure in failures:
        print("FAILED:", failure)
    print(f"cross_check: {passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
