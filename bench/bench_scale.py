#!/usr/bin/env python3
"""Scale: the real program in console mode with MaxConnection 0 holds N idle,
greeted SMTP sessions on loopback while one more client sends a message with
an attachment; then SIGTERM switches it off, which must end every session.

    python3 bench/bench_scale.py [path/to/tarvix-smtp] [--sessions 1000]

Prints the resident memory (idle, with the sessions held, peak), the thread
count, the times taken, and PASS/FAIL against: every session greeted, the
message accepted and its attachment saved intact, under 200 MB resident, and
every session closed and the program ended within 10 s of the signal.
Everything is bounded in count and time, and only 127.0.0.1 is used.
"""

import argparse
import errno
import hashlib
import os
import resource
import selectors
import signal
import smtplib
import socket
import sys
import time
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from tarvix_e2e import Tarvix  # noqa: E402

LIMIT_MB = 200
SWITCH_OFF_LIMIT_S = 10.0


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def ready_reads(sel):
    """Yields (socket, bytes) for each registered socket readable within 0.5 s;
    end-of-file and errors give b""."""
    for key, _ in sel.select(timeout=0.5):
        try:
            data = key.fileobj.recv(4096)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        yield key.fileobj, data


def open_sessions(port, count, deadline, in_flight=8):
    """Connects count clients, at most in_flight of them not yet greeted at a
    time (the listen queue holds 15), and reads each one's greeting line;
    returns the sockets and how many were greeted with a 220 line."""
    sel = selectors.DefaultSelector()
    socks, pending = [], {}
    greeted = 0
    while (len(socks) < count or pending) and time.monotonic() < deadline:
        while len(socks) < count and len(pending) < in_flight:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", port))
            if err not in (0, errno.EINPROGRESS):
                raise OSError(err, os.strerror(err))
            socks.append(s)
            pending[s] = b""
            sel.register(s, selectors.EVENT_READ)
        for s, data in ready_reads(sel):
            buf = pending[s] + data
            if b"\n" in buf or not data:
                greeted += buf.startswith(b"220")
                del pending[s]
                sel.unregister(s)
            else:
                pending[s] = buf
    sel.close()
    return socks, greeted


def wait_all_closed(socks, deadline):
    """Waits until every socket reads end-of-file or an error; returns the count."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    left = len(socks)
    while left and time.monotonic() < deadline:
        for s, data in ready_reads(sel):
            if not data:
                sel.unregister(s)
                left -= 1
    sel.close()
    return len(socks) - left


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="?", default=os.path.join(here, "..", "build", "tarvix-smtp"))
    ap.add_argument("--sessions", type=int, default=1000)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.sessions + 64
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(need, soft), hard), hard))

    payload = os.urandom(256 * 1024)
    failures = []
    with Tarvix(exe=os.path.abspath(args.exe), settings={"MaxConnection": 0}) as t:
        t.wait_started()
        pid = t.proc.pid
        idle_kb = status_kb(pid, "VmRSS")

        t0 = time.monotonic()
        socks, greeted = open_sessions(t.port, args.sessions, t0 + 60)
        t_open = time.monotonic() - t0
        held_kb = status_kb(pid, "VmRSS")
        threads = status_kb(pid, "Threads")
        print(f"sessions: {greeted} of {args.sessions} greeted in {t_open:.2f} s; "
              f"threads {threads}")
        if greeted != args.sessions:
            failures.append(f"only {greeted} of {args.sessions} sessions greeted")

        msg = EmailMessage()
        msg["From"] = "scanner@office.example"
        msg["To"] = "scans@office.example"
        msg["Subject"] = "scale"
        msg.set_content("One more client while the others wait.")
        msg.add_attachment(payload, maintype="application", subtype="pdf", filename="scale.pdf")
        t1 = time.monotonic()
        try:
            with smtplib.SMTP("127.0.0.1", t.port, timeout=30) as c:
                c.ehlo("bench.example")
                refused = c.sendmail("scanner@office.example", ["scans@office.example"], msg.as_bytes())
                if refused:
                    failures.append(f"recipients refused: {refused}")
        except (smtplib.SMTPException, OSError) as e:
            failures.append(f"the further client failed: {e!r}")
        t_msg = time.monotonic() - t1
        try:
            # The saved name carries the message number: scale<number>.pdf.
            i = t.wait_for(lambda l: "/scans/scale" in l and l.endswith(".pdf Attachment saved"), timeout=30)
            saved = t.lines[i][: -len(" Attachment saved")]
            with open(saved, "rb") as f:
                if hashlib.sha256(f.read()).digest() != hashlib.sha256(payload).digest():
                    failures.append("the saved attachment differs from the one sent")
        except (AssertionError, OSError) as e:
            failures.append(f"attachment not saved: {str(e).splitlines()[0]}")
        print(f"further client: message sent and answered in {t_msg:.3f} s")

        rss_kb = status_kb(pid, "VmRSS")
        hwm_kb = status_kb(pid, "VmHWM")
        print(f"resident memory: idle {idle_kb / 1024:.1f} MB, with the sessions held "
              f"{held_kb / 1024:.1f} MB, after the message {rss_kb / 1024:.1f} MB, "
              f"peak {hwm_kb / 1024:.1f} MB (limit {LIMIT_MB} MB)")
        if hwm_kb / 1024 >= LIMIT_MB:
            failures.append(f"peak resident memory {hwm_kb / 1024:.1f} MB")

        t2 = time.monotonic()
        t.proc.send_signal(signal.SIGTERM)
        closed = wait_all_closed(socks, t2 + SWITCH_OFF_LIMIT_S)
        t_closed = time.monotonic() - t2
        try:
            status = t.proc.wait(max(0.1, t2 + SWITCH_OFF_LIMIT_S - time.monotonic()))
        except Exception:
            status = None
        t_exit = time.monotonic() - t2
        print(f"switch-off: {closed} of {len(socks)} sessions closed in {t_closed:.2f} s; "
              f"program ended in {t_exit:.2f} s with status {status}")
        if closed != len(socks):
            failures.append(f"{len(socks) - closed} sessions still open after switch-off")
        if status != 0:
            failures.append(f"program did not end cleanly within {SWITCH_OFF_LIMIT_S} s (status {status})")
        for s in socks:
            s.close()

    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAIL")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
