#!/bin/sh
# The long fuzzing run: each named target (default: every built one) runs
# until 10 million executions or one hour, whichever comes first, over a
# copy of its seed corpus that grows as it goes. Logs, the grown corpora and
# any crash inputs stay in OUT for the record.
# Usage: fuzz/long.sh BUILD_DIR OUT [TARGET ...]
#   RUNS and SECONDS_EACH override the limits (10000000 runs, 3600 s);
#   TIMEOUT the seconds after which one input counts as a hang (10). libFuzzer
#   measures it in wall time, so a run paused for longer (SIGSTOP, say, to
#   time a benchmark) needs more.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
out=${2:?output folder}
shift 2
runs=${RUNS:-10000000}
seconds=${SECONDS_EACH:-3600}
timeout=${TIMEOUT:-10}
mkdir -p "$out" || exit 1

if [ $# -eq 0 ]; then
    for exe in "$build"/fuzz/fuzz_*; do
        [ -x "$exe" ] && [ -f "$exe" ] && set -- "$@" "${exe##*/fuzz_}"
    done
fi

failed=0
for what in "$@"; do
    exe="$build/fuzz/fuzz_$what"
    corpus="$out/corpus-$what"
    mkdir -p "$corpus"
    if [ -d "$here/corpus/$what" ]; then cp -n "$here/corpus/$what"/* "$corpus"/ 2>/dev/null; fi
    log="$out/$what.log"
    start=$(date +%s)
    if "$exe" -runs="$runs" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/crash-$what-" "$corpus" >"$log" 2>&1; then
        verdict=ok
    else
        verdict=FAIL
        failed=$((failed + 1))
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "$verdict fuzz_$what: ${execs:-?} executions in $(($(date +%s) - start)) s" | tee -a "$out/summary.txt"
done
[ "$failed" -eq 0 ]
