#!/usr/bin/env bash
# The relay queue under load, beside postfix's smtp-sink in one run:
#  1. 2000 messages of 10 KB in one session go client -> program (Queue=on)
#     -> smtp-sink; the time runs until the last one is delivered. The same
#     load straight to smtp-sink and through the synchronous relay (Queue=off)
#     are the other rows. Target: queue mode at least 0.6 of the direct rate.
#  2. 10,000 messages wait in the queue (the upstream down): the program's
#     resident memory grows by less than 16 MB, and "--queue" lists them in
#     under 2 s.
#   usage: [MSGS=2000] [WAITING=10000] bench/bench_queue.sh [path/to/tarvix-smtp]
# Loopback only. Exit status 0 when every target is met.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "${1:-$here/../build/tarvix-smtp}")
bash "$here/install-postfix-tools.sh"

source "$here/bench_lib.sh"

python3 - "$work" <<'PY'
import base64, os, sys
work = sys.argv[1]
att = base64.encodebytes(os.urandom(7000)).decode()
open(os.path.join(work, "small.eml"), "w").write(
    "From: scanner@office.example\nTo: boss@other.example\nSubject: scan\n"
    "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BOUND\"\n\n"
    "--BOUND\nContent-Type: text/plain\n\nscan attached\n"
    "--BOUND\nContent-Type: application/octet-stream; name=\"scan.bin\"\n"
    "Content-Transfer-Encoding: base64\n\n" + att + "--BOUND--\n")
open(os.path.join(work, "tiny.eml"), "w").write(
    "From: scanner@office.example\nTo: boss@other.example\nSubject: waiting\n\nA short text.\n")
PY
small=$(stat -c %s "$work/small.eml")
msgs=${MSGS:-2000}
waiting=${WAITING:-10000}
status=0

sport=$(free_port)
smtp-sink -u nobody 127.0.0.1:"$sport" 1000 > /dev/null 2>&1 &
pids+=($!)

# The program with the queue on or off, relaying to smtp-sink.
relay_program() { # NAME QUEUE: starts it, sets tport and tpid
    mkdir -p "$work/$1"
    tport=$(free_port)
    printf '[AppSettings]\nListenPort=%s\nMaxConnection=4\nSMTPHost=127.0.0.1\nSMTPPort=%s\nDetachDomain=office.example\nQueue=%s\n' \
        "$tport" "$sport" "$2" > "$work/$1/tarvix-smtp.ini"
    start_tarvix "$exe" "$work/$1" "$work/$1.out"
}

relay_program queued on
t0=$(date +%s.%N)
smtp-source -d -s 1 -m "$msgs" -F "$work/small.eml" -f sender@office.example -t boss@other.example 127.0.0.1:"$tport"
t1=$(date +%s.%N)
for _ in $(seq 600); do
    [ "$(grep -c "^Delivered " "$work/queued.out" || true)" -ge "$msgs" ] && break
    sleep 0.05
done
t2=$(date +%s.%N)
delivered=$(grep -c "^Delivered " "$work/queued.out" || true)
connections=$(grep -c "^Queued " "$work/queued.out" || true)
kill "$tpid"
relay_program sync off
tsync=$(run "$tport" 1 "$msgs" "$work/small.eml" boss@other.example)
kill "$tpid"
tdirect=$(run "$sport" 1 "$msgs" "$work/small.eml" boss@other.example)
awk -v c="$msgs" -v taken="$(echo "$t0 $t1" | awk '{print $2-$1}')" -v done="$(echo "$t0 $t2" | awk '{print $2-$1}')" \
    -v s="$tsync" -v d="$tdirect" -v b="$small" 'BEGIN {
    printf "%d messages of %d bytes, one session\n", c, b
    printf "  straight to smtp-sink           %8.1f msgs/s\n", c / d
    printf "  queue: all taken (250)          %8.1f msgs/s\n", c / taken
    printf "  queue: all delivered            %8.1f msgs/s   ratio %.2f (target 0.60)\n", c / done, (c / done) / (c / d)
    printf "  synchronous relay               %8.1f msgs/s   ratio %.2f\n", c / s, (c / s) / (c / d)
    exit ((c / done) / (c / d) >= 0.6 ? 0 : 1) }' || status=1
echo "  delivered: $delivered of $msgs ($connections queued)"

# Delivery alone, on its kept connection: messages queued while the upstream
# was down go once it is up (SIGUSR1 starts the tries at once).
mkdir -p "$work/drain"
dport=$(free_port)
down=$(free_port)
printf '[AppSettings]\nListenPort=%s\nSMTPHost=127.0.0.1\nSMTPPort=%s\nDetachDomain=office.example\nQueue=on\nQueueRetry=3600\n' \
    "$dport" "$down" > "$work/drain/tarvix-smtp.ini"
start_tarvix "$exe" "$work/drain" "$work/drain.out"
smtp-source -d -s 1 -m "$msgs" -F "$work/small.eml" -f sender@office.example -t boss@other.example 127.0.0.1:"$dport"
smtp-sink -u nobody 127.0.0.1:"$down" 1000 > /dev/null 2>&1 &
pids+=($!)
sleep 0.3
d0=$(date +%s.%N)
kill -USR1 "$tpid"
for _ in $(seq 600); do
    [ "$(grep -c "^Delivered " "$work/drain.out" || true)" -ge "$msgs" ] && break
    sleep 0.02
done
d1=$(date +%s.%N)
kill "$tpid"
awk -v c="$msgs" -v t="$(echo "$d0 $d1" | awk '{print $2-$1}')" -v d="$tdirect" 'BEGIN {
    printf "  queue: delivery alone            %8.1f msgs/s   ratio %.2f (one kept connection)\n", c / t, (c / t) / (c / d) }'

# Many messages waiting: the upstream is a port nobody listens on.
mkdir -p "$work/waiting"
wport=$(free_port)
dead=$(free_port)
printf '[AppSettings]\nListenPort=%s\nMaxConnection=4\nSMTPHost=127.0.0.1\nSMTPPort=%s\nDetachDomain=office.example\nQueue=on\nQueueRetry=3600\nHistory=\n' \
    "$wport" "$dead" > "$work/waiting/tarvix-smtp.ini"
start_tarvix "$exe" "$work/waiting" "$work/waiting.out"
sleep 0.5
idle=$(awk '/^VmRSS:/ {print $2}' /proc/"$tpid"/status)
smtp-source -d -s 4 -m "$waiting" -F "$work/tiny.eml" -f sender@office.example -t boss@other.example 127.0.0.1:"$wport"
sleep 1
after=$(awk '/^VmRSS:/ {print $2}' /proc/"$tpid"/status)
queued=$(ls "$work/waiting/queue" | grep -c "\.msg$" || true)
l0=$(date +%s.%N)
listed=$("$exe" --queue --dir "$work/waiting" | tail -1)
l1=$(date +%s.%N)
awk -v n="$queued" -v i="$idle" -v a="$after" -v l="$(echo "$l0 $l1" | awk '{print $2-$1}')" -v want="$waiting" 'BEGIN {
    growth = (a - i) / 1024
    printf "%d messages waiting: resident %.1f MB idle, %.1f MB with them, growth %.1f MB %s; --queue lists them in %.2f s %s\n",
        n, i / 1024, a / 1024, growth, growth < 16 ? "ok" : "OVER 16 MB", l, l < 2 ? "ok" : "OVER 2 s"
    exit (growth < 16 && l < 2 && n == want) ? 0 : 1 }' || status=1
echo "  --queue: $listed"
exit $status
