#!/bin/sh
# Reader speed against Debian's ripmime extracting the same attachment, both
# timed in this run. Usage: bench/bench_reader_vs_ripmime.sh [build-dir] [runs]
# Figures are CPU time (user+sys) because the build machine is shared; wall
# time is printed too.
set -eu
BUILD=${1:-build-bench}
RUNS=${2:-3}
BENCH="$BUILD/bench/bench_reader"
[ -x "$BENCH" ] || { echo "missing $BENCH (build target bench_reader)" >&2; exit 1; }
command -v ripmime >/dev/null || { echo "ripmime not installed (apt-get install ripmime)" >&2; exit 1; }

# Memory-backed when possible, matching the reader run against /dev/shm.
if [ -d /dev/shm ]; then TMP=$(mktemp -d -p /dev/shm); else TMP=$(mktemp -d); fi
trap 'rm -rf "$TMP"' EXIT
MSG="$TMP/message.eml"

# The benchmark writes the message and keeps it; its own timing is reported
# per iteration in CPU and real time.
TARVIX_BENCH_MESSAGE="$MSG" "$BENCH" --benchmark_filter='/1/' \
    --benchmark_repetitions="$RUNS" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv >"$TMP/reader.csv" 2>/dev/null
SIZE=$(stat -c %s "$MSG")

# Columns: name,iterations,real_time,cpu_time,time_unit,...; median row.
READER_REAL_MS=$(awk -F, '/_median"/ {print $3}' "$TMP/reader.csv")
READER_CPU_MS=$(awk -F, '/_median"/ {print $4}' "$TMP/reader.csv")

best_cpu=""
best_real=""
i=0
while [ "$i" -lt "$RUNS" ]; do
    rm -rf "$TMP/out"
    mkdir "$TMP/out"
    /usr/bin/time -f '%U %S %e' -o "$TMP/t" ripmime -i "$MSG" -d "$TMP/out"
    cpu=$(awk '{printf "%.3f", ($1 + $2) * 1000}' "$TMP/t")
    real=$(awk '{printf "%.3f", $3 * 1000}' "$TMP/t")
    if [ -z "$best_cpu" ] || awk "BEGIN{exit !($cpu < $best_cpu)}"; then best_cpu=$cpu; fi
    if [ -z "$best_real" ] || awk "BEGIN{exit !($real < $best_real)}"; then best_real=$real; fi
    i=$((i + 1))
done

awk -v size="$SIZE" -v rc="$READER_CPU_MS" -v rr="$READER_REAL_MS" \
    -v mc="$best_cpu" -v mr="$best_real" 'BEGIN {
    mb = size / 1048576
    printf "message: %.1f MB\n", mb
    printf "reader  (median): %8.1f MB/s CPU  %8.1f MB/s wall\n", mb / (rc / 1000), mb / (rr / 1000)
    printf "ripmime (best)  : %8.1f MB/s CPU  %8.1f MB/s wall\n", mb / (mc / 1000), mb / (mr / 1000)
    printf "ratio reader/ripmime: %.2fx CPU  %.2fx wall\n", mc / rc, mr / rr
}'
