# Shared set-up of the whole-program benches; sourced, not run. Gives:
#   $work         a work folder, removed at exit with every process in pids
#   free_port     prints a free loopback port
#   start_tarvix  EXE FOLDER LOG: starts the console program, waits for
#                 "Server Started" and sets tpid (exits showing LOG if it fails)
#   run           PORT SESSIONS MESSAGES FILE RECIPIENT: one smtp-source load,
#                 prints its elapsed seconds
#   load          PORT SESSIONS MESSAGES SMTP-SOURCE-ARGUMENTS...: the same
#                 with any message (-F FILE or -l LENGTH) and addresses
#   write_small_eml  writes $work/small.eml (10 KB: a text and a binary
#                 attachment, to boss@other.example) and sets small to its size
#   wait_delivered LOG COUNT STEP: waits (600 steps at most) until LOG holds
#                 COUNT "Delivered" lines
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_tarvix() {
    "$1" --console --dir "$2" > "$3" 2>&1 &
    tpid=$!
    pids+=($tpid)
    for _ in $(seq 100); do grep -q "Server Started" "$3" && break; sleep 0.1; done
    grep -q "Server Started" "$3" || { cat "$3"; exit 1; }
}

run() {
    load "$1" "$2" "$3" -F "$4" -f sender@office.example -t "$5"
}

load() {
    local t0 t1 port=$1 sessions=$2 msgs=$3
    shift 3
    t0=$(date +%s.%N)
    smtp-source -d -s "$sessions" -m "$msgs" "$@" 127.0.0.1:"$port"
    t1=$(date +%s.%N)
    echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}'
}

write_small_eml() {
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
PY
    small=$(stat -c %s "$work/small.eml")
}

wait_delivered() {
    for _ in $(seq 600); do
        [ "$(grep -c "^Delivered " "$1" || true)" -ge "$2" ] && break
        sleep "$3"
    done
}
