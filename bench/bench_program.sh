#!/usr/bin/env bash
# Whole-program load: the real program in console mode (default settings:
# history on, no relay host, so every message is detached) beside postfix's
# smtp-sink, both driven by the same smtp-source loads on loopback, one
# message shape after another. Each shape runs RUNS times on each side,
# alternating; the table shows the medians, their ratio and the program's CPU
# time (user + system) per message. The smtp-source loads L1 to L3 send its
# own default message (a plain body, no MIME) and must reach GATE of
# smtp-sink; the exit status is 1 when one does not.
#   usage: [RUNS=3] [GATE=0.75] [ONLY=regex] bench/bench_program.sh [path/to/tarvix-smtp]
# ONLY runs just the shapes whose names match (for a quick look, not a
# verdict); VERBOSE=1 shows every run's seconds on stderr.
# The work folder (program folder and temporary folder) is made in TMPDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "${1:-$here/../build/tarvix-smtp}")
bash "$here/install-postfix-tools.sh"

source "$here/bench_lib.sh"
runs=${RUNS:-3}
gate=${GATE:-0.75}

# smtp-source -F sends the file line by line and appends CR LF itself: LF line ends here.
python3 - "$work" <<'PY'
import base64, os, sys
work = sys.argv[1]
head = ("From: scanner@office.example\nTo: scans@office.example\nSubject: scan\n"
        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BOUND\"\n\n")
def pdf(att_bytes, text_lines):
    att = base64.encodebytes(os.urandom(att_bytes)).decode()
    return (head + "--BOUND\nContent-Type: text/plain\n\n" + ("x" * 70 + "\n") * text_lines +
            "--BOUND\nContent-Type: application/pdf; name=\"scan.pdf\"\n"
            "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"scan.pdf\"\n\n"
            + att + "--BOUND--\n")
def write(name, text):
    with open(os.path.join(work, name), "w") as f:
        f.write(text)
write("pdf-small.eml", pdf(2048, 100))
write("pdf-large.eml", pdf(7_500_000, 10))
line = "".join(chr(33 + i % 90) for i in range(76)) + "\n"
write("text-large.eml", head + "--BOUND\nContent-Type: text/plain; charset=us-ascii\n\n" +
      line * (10_485_760 // len(line)) + "--BOUND--\n")
write("parts.eml", head + "".join("--BOUND\nContent-Type: text/plain\n\npart %d\n" % i
                                  for i in range(10_000)) + "--BOUND--\n")
PY

tport=$(free_port)
mkdir -p "$work/p"
printf '[AppSettings]\nListenPort=%s\nMaxConnection=4\n' "$tport" > "$work/p/tarvix-smtp.ini"
start_tarvix "$exe" "$work/p" "$work/tarvix.out"

sport=$(free_port)
smtp-sink -u nobody 127.0.0.1:"$sport" 1000 > /dev/null 2>&1 &
pids+=($!)
sleep 0.5

# The program's CPU time so far in clock ticks (user + system, all threads).
ticks() { awk '{ print $14 + $15 }' "/proc/$tpid/stat"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Untimed: both servers' first messages (fresh threads, files and heap) are
# not part of any shape.
load "$tport" 1 200 -l 10240 -f sender@office.example -t scans@office.example > /dev/null
load "$sport" 1 200 -l 10240 -f sender@office.example -t scans@office.example > /dev/null

failed=0
ran=200
printf '%-34s %6s %14s %14s %6s %10s\n' shape unit tarvix smtp-sink ratio "CPU us/msg"
# name unit sessions messages amount-per-run smtp-source-arguments...
# amount-per-run is the message count (msgs/s) or megabytes (MB/s).
shape() {
    local name=$1 unit=$2 sessions=$3 msgs=$4 amount=$5
    shift 5
    [[ -z "${ONLY:-}" || "$name" =~ $ONLY ]] || return 0
    ran=$((ran + msgs * runs))
    local t=() s=() k0 k1 i
    k0=$(ticks)
    for ((i = 0; i < runs; i++)); do
        t+=("$(load "$tport" "$sessions" "$msgs" "$@")")
        s+=("$(load "$sport" "$sessions" "$msgs" "$@")")
    done
    k1=$(ticks)
    local mt ms
    mt=$(median "${t[@]}")
    ms=$(median "${s[@]}")
    [ -z "${VERBOSE:-}" ] || echo "  $name seconds: tarvix ${t[*]}; smtp-sink ${s[*]}" >&2
    awk -v n="$name" -v u="$unit" -v a="$amount" -v t="$mt" -v s="$ms" -v m="$((msgs * runs))" \
        -v k="$((k1 - k0))" -v hz="$(getconf CLK_TCK)" -v g="$gate" -v gated="${GATED:-0}" 'BEGIN {
        rt = a / t; rs = a / s
        printf "%-34s %6s %14.1f %14.1f %6.2f %10.0f%s\n", n, u, rt, rs, rt / rs, k / hz / m * 1e6,
            (gated && rt / rs < g) ? "   BELOW " g : "" }'
    if [ "${GATED:-0}" = 1 ] && awk -v t="$mt" -v s="$ms" -v g="$gate" 'BEGIN { exit !(s / t < g) }'; then
        failed=1
    fi
}

to=(-f sender@office.example -t scans@office.example)
MB=$((1000 * 1000))
l3=$((20 * 10485760 / MB))
GATED=1 shape "L1 smtp-source 10 KB, 1 session" msgs/s 1 2000 2000 -l 10240 "${to[@]}"
GATED=1 shape "L2 smtp-source 10 KB, 4 sessions" msgs/s 4 2000 2000 -l 10240 "${to[@]}"
GATED=1 shape "L3 smtp-source 10 MB, 1 session" MB/s 1 20 "$l3" -l 10485760 "${to[@]}"
shape "MIME+PDF 10 KB, 1 session" msgs/s 1 2000 2000 -F "$work/pdf-small.eml" "${to[@]}"
shape "MIME+PDF 10 KB, 4 sessions" msgs/s 4 8000 8000 -F "$work/pdf-small.eml" "${to[@]}"
shape "MIME+PDF 10 MB, 1 session" MB/s 1 20 \
    "$((20 * $(stat -c %s "$work/pdf-large.eml") / MB))" -F "$work/pdf-large.eml" "${to[@]}"
shape "MIME text/plain 10 MB, 1 session" MB/s 1 20 \
    "$((20 * $(stat -c %s "$work/text-large.eml") / MB))" -F "$work/text-large.eml" "${to[@]}"
shape "MIME 10,000 parts, 1 session" msgs/s 1 20 20 -F "$work/parts.eml" "${to[@]}"

# Each message writes its stored file and its attachment there, so the file
# system of the program and temporary folders weighs on the small-message loads.
echo "runs per shape and side: $runs (medians); program and temporary folders on: $(df --output=fstype "$work" | tail -1)"
if [ -z "${ONLY:-}" ]; then
    saved=$(find "$work/p/scans" -type f 2>/dev/null | wc -l)
    echo "attachments saved by tarvix: $saved (expected $((runs * (2000 + 8000 + 20))))"
    [ "$saved" -eq $((runs * (2000 + 8000 + 20))) ] || failed=1
fi
errors=$(grep -c "ERROR" "$work/tarvix.out" || true)
echo "messages sent to tarvix: $ran; its ERROR lines: $errors"
[ "$errors" -eq 0 ] || { grep -m 5 "ERROR" "$work/tarvix.out"; failed=1; }
exit $failed
