#!/usr/bin/env python3
"""Reads the program's output with Python's standard wave module, an
independent WAV reader, and compares every sample with the siren computed
here from its definition in Python's own double arithmetic."""

import math
import struct
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

STEP = 2.0 * 3.14159265 / 44100.0


def siren(period, low, high):
    if period == 0:
        return []
    cycle = period * 44100
    half = cycle // 2
    slope = float(high - low) / float(half)
    phase = 0.0
    samples = []
    for i in range(period * 441000):
        samples.append(int(math.sin(phase) * 32000.0))  # int() truncates toward zero
        t = half - abs(half - i % cycle)
        phase += (t * slope + low) * STEP
    return samples


def check(program, args, settings):
    with tempfile.TemporaryDirectory() as work:
        done = subprocess.run([program, *args], cwd=work, capture_output=True)
        assert done.returncode == 0, (args, done.returncode, done.stderr)
        assert done.stdout == b"" and done.stderr == b"", (args, done.stdout, done.stderr)
        path = Path(work) / "sirene.wav"
        with wave.open(str(path), "rb") as reader:
            params = (reader.getnchannels(), reader.getsampwidth(), reader.getframerate())
            assert params == (1, 2, 44100), (args, params)
            frames = reader.getnframes()
            data = reader.readframes(frames)
        expected = siren(*settings)
        assert frames == len(expected), (args, frames, len(expected))
        assert path.stat().st_size == 44 + 2 * frames
        got = struct.unpack(f"<{frames}h", data)
        if list(got) != expected:
            first = next(i for i, (g, e) in enumerate(zip(got, expected)) if g != e)
            raise AssertionError(f"{args}: sample {first} is {got[first]}, expected {expected[first]}")
        print(f"ok: siren {' '.join(args)}: {frames} frames")


def main():
    program = sys.argv[1]
    check(program, [], (2, 220, 440))
    check(program, ["1", "100", "1000"], (1, 100, 1000))
    check(program, ["3", "440", "220"], (3, 440, 220))
    check(program, ["0"], (0, 220, 440))


if __name__ == "__main__":
    main()
