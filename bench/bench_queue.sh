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

write_small_eml
printf 'From: scanner@office.example\nTo: boss@other.example\nSubject: waiting\n\nA short text.\n' > "$work/tiny.eml"
msgs=${MSGS:-2000}
waiting=${WAITING:-10000}
status=0

sport=$(free_port)
smtp-sink -u nobody 127.0.0.1:"$sport" 1000 > /dev/null 2>&1 &
pids+=($!)

# The program relaying to UPSTREAM, with the further settings given; it
# listens on tport.
relay_program() { # NAME UPSTREAM SETTING...: starts it, sets tport and tpid
    local name=$1 upstream=$2
    shift 2
    mkdir -p "$work/$name"
    tport=$(free_port)
    printf '[AppSettings]\nListenPort=%s\nSMTPHost=127.0.0.1\nSMTPPort=%s\nDetachDomain=office.example\n' \
        "$tport" "$upstream" > "$work/$name/tarvix-smtp.ini"
    printf '%s\n' "$@" >> "$work/$name/tarvix-smtp.ini"
    start_tarvix "$exe" "$work/$name" "$work/$name.out"
}

relay_program queued "$sport" MaxConnection=4 Queue=on
t0=$(date +%s.%N)
smtp-source -d -s 1 -m "$msgs" -F "$work/small.eml" -f sender@office.example -t boss@other.example 127.0.0.1:"$tport"
t1=$(date +%s.%N)
wait_delivered "$work/queued.out" "$msgs" 0.05
t2=$(date +%s.%N)
delivered=$(grep -c "^Delivered " "$work/queued.out" || true)
connections=$(grep -c "^Queued " "$work/queued.out" || true)
kill "$tpid"
relay_program sync "$sport" MaxConnection=4 Queue=off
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
down=$(free_port)
relay_program drain "$down" Queue=on QueueRetry=3600
smtp-source -d -s 1 -m "$msgs" -F "$work/small.eml" -f sender@office.example -t boss@other.example 127.0.0.1:"$tport"
smtp-sink -u nobody 127.0.0.1:"$down" 1000 > /dev/null 2>&1 &
pids+=($!)
sleep 0.3
d0=$(date +%s.%N)
kill -USR1 "$tpid"
wait_delivered "$work/drain.out" "$msgs" 0.02
d1=$(date +%s.%N)
kill "$tpid"
awk -v c="$msgs" -v t="$(echo "$d0 $d1" | awk '{print $2-$1}')" -v d="$tdirect" 'BEGIN {
    printf "  queue: delivery alone            %8.1f msgs/s   ratio %.2f (one kept connection)\n", c / t, (c / t) / (c / d) }'

# Many messages waiting: the upstream is a port nobody listens on.
dead=$(free_port)
relay_program waiting "$dead" MaxConnection=4 Queue=on QueueRetry=3600 History=
sleep 0.5
idle=$(awk '/^VmRSS:/ {print $2}' /proc/"$tpid"/status)
smtp-source -d -s 4 -m "$waiting" -F "$work/tiny.eml" -f sender@office.example -t boss@other.example 127.0.0.1:"$tport"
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
