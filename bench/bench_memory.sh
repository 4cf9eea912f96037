#!/usr/bin/env bash
# Memory gate: peak resident memory of the program receiving one message with
# a 10 MB and (in a new run) a 100 MB base64 attachment must stay under 32 MB
# above its idle size, and with a 100 MB plain body (no MIME) under 1.5 times
# that size. Loopback only; the program runs in console mode in
# detach mode from a temporary folder, with its temporary files in a folder of
# the run (any file left there fails the run). The saved attachment's size and
# SHA-256 are checked against what was sent.
#
# Builds nothing. Build the program first, e.g.
#   cmake -S . -B build -DTARVIX_WITH_QT=OFF -DCMAKE_BUILD_TYPE=Release
#   cmake --build build -j2 --target tarvix-smtp
#
#   usage: bench/bench_memory.sh [path/to/tarvix-smtp [attachment-MB | plainMB ...]]
# Exit status 0 when every size passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=${1:-$here/../build/tarvix-smtp}
shift || true
[ -x "$exe" ] || { echo "no program at $exe (see the header for how to build it)" >&2; exit 2; }
exec python3 "$here/bench_memory.py" "$exe" "$@"
