#!/bin/sh
# Runs every built fuzz target briefly over a copy of its seed corpus and
# fails on any crash, leak, time-out or broken invariant. Builds nothing.
# Usage: fuzz/smoke.sh [BUILD_DIR] (default: build-fuzz)
#   RUNS and SECONDS_EACH override the per-target limits (20000 runs, 15 s);
#   SEED (default 1) keeps the mutations, and so CI, repeatable.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-fuzz}
runs=${RUNS:-20000}
seconds=${SECONDS_EACH:-15}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-fuzz-smoke-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM

found=0
failed=0
for exe in "$build"/fuzz/fuzz_*; do
    [ -x "$exe" ] && [ -f "$exe" ] || continue
    found=$((found + 1))
    what=${exe##*/fuzz_}
    corpus="$work/$what"
    mkdir -p "$corpus"
    if [ -d "$here/corpus/$what" ]; then cp "$here/corpus/$what"/* "$corpus"/ 2>/dev/null; fi
    log="$work/$what.log"
    if "$exe" -seed="${SEED:-1}" -runs="$runs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/$what-" "$corpus" >"$log" 2>&1; then
        echo "ok    fuzz_$what: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -1)"
    else
        failed=$((failed + 1))
        echo "FAIL  fuzz_$what"
        tail -n 40 "$log"
        for a in "$work/$what"-*; do
            [ -f "$a" ] && echo "input: $(od -An -c "$a" | head -n 20)"
        done
    fi
done

if [ "$found" -eq 0 ]; then
    echo "no fuzz targets in $build/fuzz (configure with -DTARVIX_FUZZ=ON and build fuzz_all)"
    exit 1
fi
echo "$found targets, $failed failed"
[ "$failed" -eq 0 ]
