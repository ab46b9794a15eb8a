#!/usr/bin/env bash
# Regenerates docs/spectrogram.png, the README's picture: the first 6 seconds
# of a default run, drawn by sox's spectrogram effect (Debian package sox).
# sox runs in repeatable mode (-R), so the same program gives the same bytes.
#
# Usage: tools/spectrogram.sh [SIREN_PROGRAM]   (default build/release/siren)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
siren="$(realpath "${1:-$source_dir/build/release/siren}")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$siren")

# 1200 samples a second leave 0 to 600 Hz; 257 rows make 2.3 Hz a row.
sox -R "$work/sirene.wav" -n trim 0 6 rate 1200 \
  spectrogram -x 900 -y 257 -w Kaiser -z 80 \
  -t "siren: the default run, first 6 s (2 s cycles, 220 Hz to 440 Hz)" \
  -o "$source_dir/docs/spectrogram.png"
