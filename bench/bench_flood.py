#!/usr/bin/env python3
"""Floods: the real program in console mode faces one hostile client at a time
on loopback, each in a fresh run of the program:

  lf     200 MB of LF bytes (empty lines) after the greeting, then QUIT;
  rset   EHLO, then pipelined RSET lines whose replies are never read;
  ehlo   the same with EHLO lines (each reply about 1 KB), never read.

For each it prints the resident memory (idle, peak), the CPU time the
program used during the flood against the wall time, how many bytes the
client got in, and how the session ended. PASS/FAIL against: peak resident
memory under 64 MB above idle; the LF flood cut by the server (empty lines
count towards the junk-command limit) or else still answered (221 to QUIT);
each never-reading client cut by the server (the send limit IdleTimeout=,
given here as 3 s, or an earlier 421) within its run's bound.

    python3 bench/bench_flood.py [path/to/tarvix-smtp] [--mb 200] [--only lf,rset,ehlo]

Everything is bounded in bytes and time, and only 127.0.0.1 is used.
"""

import argparse
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from tarvix_e2e import Tarvix  # noqa: E402
from bench_scale import status_kb  # noqa: E402

GROWTH_LIMIT_MB = 64
IDLE_TIMEOUT_S = 3
RUN_LIMIT_S = 120.0


def cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_line(sock, timeout):
    """One reply line (bytes, without CR LF), b"" when closed or on time-out."""
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return b""
        try:
            chunk = sock.recv(4096)
        except OSError:
            return b""
        if not chunk:
            return b""
        data += chunk
    return data.split(b"\n", 1)[0].rstrip(b"\r")


def flood(sock, chunk, total, deadline, drain=False):
    """Sends chunk repeatedly until total bytes went out, the server closed
    or the deadline passed; with drain, reads (and drops) every reply.
    Returns (bytes sent, how it ended)."""
    sock.setblocking(False)
    sent = 0
    view = memoryview(chunk)
    offset = 0
    while sent < total:
        if time.monotonic() > deadline:
            return sent, "client's time bound reached, still open"
        readable = [sock] if drain else []
        r, w, _ = select.select(readable, [sock], [], 0.5)
        if r:
            try:
                if not sock.recv(65536):
                    return sent, "closed by the server"
            except OSError as e:
                return sent, f"closed by the server ({e.strerror})"
        if w:
            try:
                n = sock.send(view[offset:])
            except BlockingIOError:
                continue
            except OSError as e:
                return sent, f"closed by the server ({e.strerror})"
            sent += n
            offset = (offset + n) % len(chunk)
    return sent, "all sent"


def run_case(exe, name, total_bytes):
    settings = {"IdleTimeout": IDLE_TIMEOUT_S}
    failures = []
    with Tarvix(exe=exe, settings=settings) as t:
        t.wait_started()
        pid = t.proc.pid
        time.sleep(0.2)  # let start-up settle before the idle figure
        idle_kb = status_kb(pid, "VmRSS")
        sock = socket.create_connection(("127.0.0.1", t.port), timeout=10)
        greeting = read_line(sock, 10)
        if not greeting.startswith(b"220"):
            failures.append(f"no greeting: {greeting!r}")
        deadline = time.monotonic() + RUN_LIMIT_S
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        if name == "lf":
            sent, ended = flood(sock, b"\n" * (1 << 20), total_bytes, deadline, drain=True)
            # Empty lines count as junk commands: the server answers 421 and
            # closes after a hundred. Were they ignored, the session would
            # still have to answer QUIT after the whole flood.
            if not ended.startswith("closed"):
                sock.setblocking(True)
                sock.settimeout(30)
                try:
                    sock.sendall(b"QUIT\r\n")
                    reply = read_line(sock, 30)
                except OSError:
                    reply = b""
                ended = f"{ended}; QUIT answered {reply.decode('ascii', 'replace')!r}"
                if not reply.startswith(b"221"):
                    failures.append("the session neither cut the flood nor answered QUIT after it")
        else:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.sendall(b"EHLO bench\r\n")
            line = b"RSET\r\n" if name == "rset" else b"EHLO " + b"h" * 1000 + b"\r\n"
            sent, ended = flood(sock, line * max(1, 65536 // len(line)), total_bytes, deadline)
            if not ended.startswith("closed"):
                failures.append("the server kept a client that never reads")
        wall = time.monotonic() - t0
        cpu = cpu_seconds(pid) - cpu0
        hwm_kb = status_kb(pid, "VmHWM")
        sock.close()
        growth = (hwm_kb - idle_kb) / 1024
        print(f"{name}: sent {sent / 1e6:.1f} MB in {wall:.2f} s ({sent / 1e6 / max(wall, 1e-3):.0f} MB/s); "
              f"{ended}")
        print(f"{name}: resident memory idle {idle_kb / 1024:.1f} MB, peak {hwm_kb / 1024:.1f} MB "
              f"(+{growth:.1f} MB, limit +{GROWTH_LIMIT_MB}); CPU {cpu:.2f} s "
              f"({100 * cpu / max(wall, 1e-3):.0f} % of one core)")
        if growth >= GROWTH_LIMIT_MB:
            failures.append(f"peak resident memory grew by {growth:.1f} MB")
        t.stop()
    return [f"{name}: {f}" for f in failures]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="?", default=os.path.join(here, "..", "build", "tarvix-smtp"))
    ap.add_argument("--mb", type=int, default=200, help="flood size in MB (default 200)")
    ap.add_argument("--only", default="lf,rset,ehlo")
    args = ap.parse_args()
    exe = os.path.abspath(args.exe)
    if not os.access(exe, os.X_OK):
        print(f"no program at {exe}", file=sys.stderr)
        return 2
    failures = []
    for name in args.only.split(","):
        failures += run_case(exe, name, args.mb * 1000 * 1000)
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAIL")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
