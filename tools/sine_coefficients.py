#!/usr/bin/env python3
"""Derives the vector sine's polynomial (SCALED_SIN_COEFFICIENTS in
src/vector_sine.hpp) and measures its error.

The polynomial is r + c1 r^3 + c2 r^5 + ... + cm r^(2m+1): odd, with the
linear term fixed at 1 (so that, scaled, its constant term is the amplitude
exactly), and c1..cm chosen by the Remez exchange to make the largest
absolute error against sin r on 0 <= r <= reach as small as it can be. The
error is odd too, so the half interval stands for the whole. The kernels
compute A times the polynomial (A the amplitude, 32000) as
r (A + A c1 z + A c2 z^2 + ...) with z = r^2: the printed coefficients are
A c1 .. A cm, rounded to double.

Needs mpmath (Debian: python3-mpmath).

    tools/sine_coefficients.py                  # prints the coefficients
    tools/sine_coefficients.py --degree 13      # another degree, for comparing
    tools/sine_coefficients.py --check src/vector_sine.hpp
                                                # exit 1 unless the header's match
"""
import argparse
import re
import sys

import mpmath as mp

mp.mp.dps = 50
AMPLITUDE = 32000
# The reduced argument's reach: pi/2, plus room for the argument reduction's
# rounding.
DEFAULT_REACH = "1e-6"  # added to pi/2


def polynomial_error(coefficients, r):
    """sin r less the polynomial with these coefficients of r^3, r^5, ..."""
    total = r
    power = r
    square = r * r
    for c in coefficients:
        power *= square
        total += c * power
    return mp.sin(r) - total


def extrema(coefficients, reach, grid):
    """Where the error peaks on (0, reach]: the local extrema on a grid, each
    refined where the error's slope is zero, and the end of the interval."""
    xs = [reach * j / grid for j in range(1, grid + 1)]
    errors = [abs(polynomial_error(coefficients, x)) for x in xs]
    found = []
    for j in range(1, grid - 1):
        if errors[j] >= errors[j - 1] and errors[j] >= errors[j + 1]:
            slope = lambda t: mp.diff(lambda u: polynomial_error(coefficients, u), t)
            found.append(mp.findroot(slope, xs[j]))
    found.append(reach)
    return found


def remez(terms, reach, grid=2000, rounds=12):
    """The coefficients of r^3 .. r^(2 terms + 1) whose error against sin r
    alternates in sign with equal size at terms + 1 points, and that size."""
    # Start from points spread like the extrema of a Chebyshev polynomial.
    points = [reach * mp.sin(mp.pi / 2 * (i + 1) / (terms + 1)) for i in range(terms + 1)]
    level = None
    for _ in range(rounds):
        system = mp.matrix(terms + 1, terms + 1)
        target = mp.matrix(terms + 1, 1)
        for i, x in enumerate(points):
            for k in range(terms):
                system[i, k] = x ** (2 * k + 3)
            system[i, terms] = (-1) ** i
            target[i] = mp.sin(x) - x
        solution = mp.lu_solve(system, target)
        coefficients = [solution[k] for k in range(terms)]
        new_level = abs(solution[terms])
        points = extrema(coefficients, reach, grid)
        if len(points) != terms + 1:
            sys.exit(f"the exchange lost its alternation: {len(points)} extrema for {terms} terms")
        if level is not None and abs(new_level - level) <= level * mp.mpf("1e-30"):
            break
        level = new_level
    largest = max(abs(polynomial_error(coefficients, x)) for x in points)
    return coefficients, largest


def rounded_error(scaled, reach, grid=20000):
    """The largest error of the scaled polynomial as the kernels hold it
    (coefficients rounded to double), evaluated exactly, on a fine grid."""
    coefficients = [mp.mpf(c) / AMPLITUDE for c in scaled]
    return max(abs(polynomial_error(coefficients, reach * j / grid)) for j in range(grid + 1))


def header_coefficients(path):
    text = open(path, encoding="utf-8").read()
    match = re.search(r"SCALED_SIN_COEFFICIENTS\[\]\s*=\s*\{([^}]*)\}", text)
    if not match:
        sys.exit(f"{path}: no SCALED_SIN_COEFFICIENTS")
    return [float.fromhex(value) for value in re.findall(r"-?0x[0-9a-fA-F.]+p[-+]?\d+", match.group(1))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--degree", type=int, default=11, help="odd degree (default 11)")
    parser.add_argument("--check", metavar="HEADER", help="compare with the header's coefficients")
    args = parser.parse_args()
    if args.degree < 3 or args.degree % 2 == 0:
        parser.error("the degree must be odd and at least 3")

    reach = mp.pi / 2 + mp.mpf(DEFAULT_REACH)
    coefficients, error = remez((args.degree - 1) // 2, reach)
    scaled = [float(c * AMPLITUDE) for c in coefficients]
    print(f"degree {args.degree} on |r| <= pi/2 + {DEFAULT_REACH}: largest error {mp.nstr(error, 6)}, "
          f"scaled by {AMPLITUDE} {mp.nstr(error * AMPLITUDE, 6)}")
    print(f"with the coefficients rounded to double: {mp.nstr(rounded_error(scaled, reach), 6)}")
    print("inline constexpr double SCALED_SIN_COEFFICIENTS[] = {")
    print("    " + ", ".join(c.hex() for c in scaled) + ",")
    print("};")

    if args.check:
        held = header_coefficients(args.check)
        if held != scaled:
            print(f"{args.check}: its coefficients differ:", file=sys.stderr)
            print("    " + ", ".join(c.hex() for c in held), file=sys.stderr)
            return 1
        print(f"{args.check}: the same coefficients")
    return 0


if __name__ == "__main__":
    sys.exit(main())
