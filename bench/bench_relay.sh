#!/usr/bin/env bash
# Relay load and memory: the real program in console mode relays to postfix's
# smtp-sink; the same smtp-source load also goes straight to smtp-sink, in the
# same run, and the ratio of the two rates is printed (target: at least 0.3 on
# one session of 2000 messages of 10 KB). Then a 100 MB attachment is relayed
# without and with a login (the file is no PDF, so no pdftk is needed: the
# logged-in message is rebuilt from its stored parts all the same), and the
# program's peak resident memory must stay within 32 MB of its idle size.
#   usage: [MSGS=2000] [BIG_MB=100] bench/bench_relay.sh [path/to/tarvix-smtp]
# Loopback only. Exit status 0 when both memory rows pass.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "${1:-$here/../build/tarvix-smtp}")
bash "$here/install-postfix-tools.sh"

source "$here/bench_lib.sh"

write_small_eml

sport=$(free_port)
smtp-sink -u nobody 127.0.0.1:"$sport" 1000 > /dev/null 2>&1 &
pids+=($!)
tport=$(free_port)
mkdir -p "$work/p" "$work/tmp"
printf '[AppSettings]\nListenPort=%s\nMaxConnection=4\nSMTPHost=127.0.0.1\nSMTPPort=%s\nDetachDomain=office.example\n' \
    "$tport" "$sport" > "$work/p/tarvix-smtp.ini"
TMPDIR="$work/tmp" start_tarvix "$exe" "$work/p" "$work/tarvix.out"

msgs=${MSGS:-2000}
tr=$(run "$tport" 1 "$msgs" "$work/small.eml" boss@other.example)
sr=$(run "$sport" 1 "$msgs" "$work/small.eml" boss@other.example)
sent=$(grep -c "^Message sent! $" "$work/tarvix.out" || true)
errors=$(grep -c "^ERROR: " "$work/tarvix.out" || true)
awk -v c="$msgs" -v t="$tr" -v s="$sr" -v b="$small" 'BEGIN {
    printf "relay, %d bytes, one session     tarvix %8.1f msgs/s   smtp-sink %8.1f msgs/s   ratio %.2f\n",
        b, c / t, c / s, (c / t) / (c / s) }'
echo "messages relayed: $sent of $msgs, error lines: $errors"

# Memory while relaying one large attachment, without and with a login.
python3 - "$tpid" "$tport" "${BIG_MB:-100}" <<'PY'
import os, smtplib, sys, time
pid, port, mb = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def status(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])

chunk = os.urandom(57 * 1024)
import base64
line_block = base64.encodebytes(chunk)
blocks = mb * 1024 * 1024 // len(chunk)
head = (b"From: scanner@office.example\r\nTo: boss@other.example\r\nSubject: big\r\n"
        b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
        b"--B\r\nContent-Type: text/plain\r\n\r\nbig file\r\n"
        b"--B\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
        b"Content-Transfer-Encoding: base64\r\n\r\n")
body = head + line_block.replace(b"\n", b"\r\n") * blocks + b"--B--\r\n"
failed = False
for login in (False, True):
    open(f"/proc/{pid}/clear_refs", "w").write("5")
    idle = status("VmRSS:")
    t0 = time.monotonic()
    with smtplib.SMTP("127.0.0.1", port, timeout=600) as s:
        s.ehlo("bench")
        if login:
            s.login("bench", "pw")
        s.sendmail("sender@office.example", ["boss@other.example"], body)
    peak = status("VmHWM:")
    growth = (peak - idle) / 1024
    ok = growth <= 32
    failed |= not ok
    print(f"relay of a {mb} MB attachment {'with' if login else 'without'} a login: "
          f"{time.monotonic() - t0:.1f} s, peak {peak / 1024:.1f} MB, idle {idle / 1024:.1f} MB, "
          f"growth {growth:.1f} MB {'ok' if ok else 'OVER 32 MB'}")
sys.exit(1 if failed else 0)
PY
