#!/usr/bin/env bash
# Whole-program load: the real program in console mode (detach mode) against
# postfix's smtp-sink, both driven by the same smtp-source loads on loopback.
# Prints msgs/s (or MB/s) of both, their ratio and the program's CPU time
# (user + system) per message.
#   usage: [MSGS1=2000] [MSGS4=8000] [BIG=20] bench/bench_program.sh [path/to/tarvix-smtp]
# The work folder (program folder and temporary folder) is made in TMPDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "${1:-$here/../build/tarvix-smtp}")
bash "$here/install-postfix-tools.sh"

source "$here/bench_lib.sh"

# smtp-source -F sends the file line by line and appends CR LF itself: LF line ends here.
python3 - "$work" <<'PY'
import base64, os, sys
work = sys.argv[1]
def message(att_bytes, text_lines):
    att = base64.encodebytes(os.urandom(att_bytes)).decode()
    return ("From: scanner@office.example\nTo: scans@office.example\nSubject: scan\n"
            "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BOUND\"\n\n"
            "--BOUND\nContent-Type: text/plain\n\n" + ("x" * 70 + "\n") * text_lines +
            "--BOUND\nContent-Type: application/pdf; name=\"scan.pdf\"\n"
            "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"scan.pdf\"\n\n"
            + att + "--BOUND--\n")
open(os.path.join(work, "small.eml"), "w").write(message(2048, 100))
open(os.path.join(work, "large.eml"), "w").write(message(7_500_000, 10))
PY
small=$(stat -c %s "$work/small.eml")
large=$(stat -c %s "$work/large.eml")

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

report() {  # name unit count-or-bytes tarvix-seconds sink-seconds messages cpu-ticks
    awk -v n="$1" -v u="$2" -v c="$3" -v t="$4" -v s="$5" -v m="$6" -v k="$7" -v hz="$(getconf CLK_TCK)" 'BEGIN {
        rt = c / t; rs = c / s
        printf "%-22s tarvix %8.1f %s   smtp-sink %8.1f %s   ratio %.2f   CPU %7.0f us/msg\n",
            n, rt, u, rs, u, rt / rs, k / hz / m * 1e6 }'
}

# MSGS1, MSGS4 and BIG override the message counts of the three loads.
msgs1=${MSGS1:-2000} msgs4=${MSGS4:-8000} big=${BIG:-20}
k0=$(ticks); t1=$(run "$tport" 1 $msgs1 "$work/small.eml" scans@office.example); k1=$(ticks)
s1=$(run "$sport" 1 $msgs1 "$work/small.eml" scans@office.example)
t4=$(run "$tport" 4 $msgs4 "$work/small.eml" scans@office.example); k4=$(ticks)
s4=$(run "$sport" 4 $msgs4 "$work/small.eml" scans@office.example)
tb=$(run "$tport" 1 $big "$work/large.eml" scans@office.example); kb=$(ticks)
sb=$(run "$sport" 1 $big "$work/large.eml" scans@office.example)

echo "message sizes: small $small bytes, large $large bytes"
# Each message writes its stored file and its attachment there, so the file
# system of the program and temporary folders weighs on the small-message loads.
echo "program and temporary folders on: $(df --output=fstype "$work" | tail -1)"
report "10 KB, one session" msgs/s $msgs1 "$t1" "$s1" $msgs1 $(( k1 - k0 ))
report "10 KB, four sessions" msgs/s $msgs4 "$t4" "$s4" $msgs4 $(( k4 - k1 ))
report "10 MB, one session" MB/s "$(( big * large / 1000000 ))" "$tb" "$sb" $big $(( kb - k4 ))
saved=$(find "$work/p/scans" -type f | wc -l)
echo "attachments saved by tarvix: $saved (expected $(( msgs1 + msgs4 + big )))"
