#!/usr/bin/env python3
"""Scale: the real program in console mode with MaxConnection 0 holds N idle,
greeted SMTP sessions on loopback while one more client sends a message with
an attachment; then --hostile of those sessions turn hostile (a third flood
LF bytes, a third pipeline EHLO and MAIL commands and never read the replies,
a third drip one byte at a time) while the further client sends a message
again; then SIGTERM switches it off, which must end every session.

    python3 bench/bench_scale.py [path/to/tarvix-smtp] [--sessions 1000] [--hostile 100]

Prints the resident memory (idle, with the sessions held, during the hostile
row, peak), the thread count, the times taken, and PASS/FAIL against: every
session greeted, each message accepted and its attachment saved intact, the
further client done within 1 s while the hostile sessions run, under 200 MB
resident, and every session closed and the program ended within 10 s of the
signal. Everything is bounded in count and time, and only 127.0.0.1 is used.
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
import multiprocessing
import sys
import time
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from tarvix_e2e import Tarvix  # noqa: E402

LIMIT_MB = 200
SWITCH_OFF_LIMIT_S = 10.0
HOSTILE_CLIENT_LIMIT_S = 1.0
HOSTILE_WARM_UP_S = 1.0
HOSTILE_MAX_S = 30.0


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


class Hostile:
    """Drives the hostile sessions from a child process (so that it does not
    share the interpreter with the client being timed) until stopped, at most
    HOSTILE_MAX_S: floods of LF bytes, pipelined commands whose replies are
    never read, and one byte at a time every 50 ms. Counts the bytes each
    kind got through and the sessions the server closed."""

    KINDS = ("flood", "pipeline", "drip")

    def __init__(self, socks):
        self.socks = {s: self.KINDS[i % 3] for i, s in enumerate(socks)}
        self.sent = dict.fromkeys(self.KINDS, 0)
        self.closed = dict.fromkeys(self.KINDS, 0)
        ctx = multiprocessing.get_context("fork")
        self._stop = ctx.Event()
        self._results = ctx.Queue()
        self._proc = ctx.Process(target=self._child, daemon=True)

    def start(self):
        self._proc.start()

    def stop_and_join(self):
        self._stop.set()
        try:
            self.sent, self.closed = self._results.get(timeout=HOSTILE_MAX_S + 10)
        except Exception:
            pass
        self._proc.join(10)
        if self._proc.is_alive():
            self._proc.kill()

    def _child(self):
        self.run()
        self._results.put((self.sent, self.closed))

    def run(self):
        flood = b"\n" * 65536
        pipeline = b"EHLO hostile.example\r\nMAIL FROM:<h@hostile.example>\r\n" * 512
        deadline = time.monotonic() + HOSTILE_MAX_S
        live = dict(self.socks)
        next_drip = 0.0
        sel = selectors.DefaultSelector()
        for s, kind in live.items():
            if kind != "drip":
                sel.register(s, selectors.EVENT_WRITE)
        while not self._stop.is_set() and time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_drip:
                next_drip = now + 0.05
                for s, kind in list(live.items()):
                    if kind == "drip":
                        self._send(s, b"X", live, sel)
            for key, _ in sel.select(timeout=0.05):
                s = key.fileobj
                if s in live:
                    self._send(s, flood if live[s] == "flood" else pipeline, live, sel)
        sel.close()

    def _send(self, s, data, live, sel):
        kind = live[s]
        try:
            self.sent[kind] += s.send(data)
        except BlockingIOError:
            pass
        except OSError:
            self.closed[kind] += 1
            del live[s]
            if kind != "drip":
                sel.unregister(s)


def send_message(port, payload, failures, label):
    """One smtplib client sends a message with payload attached; returns the
    seconds it took."""
    msg = EmailMessage()
    msg["From"] = "scanner@office.example"
    msg["To"] = "scans@office.example"
    msg["Subject"] = label
    msg.set_content("One more client while the others wait.")
    msg.add_attachment(payload, maintype="application", subtype="pdf", filename=label + ".pdf")
    t1 = time.monotonic()
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
            c.ehlo("bench.example")
            refused = c.sendmail("scanner@office.example", ["scans@office.example"], msg.as_bytes())
            if refused:
                failures.append(f"{label}: recipients refused: {refused}")
    except (smtplib.SMTPException, OSError) as e:
        failures.append(f"{label}: the further client failed: {e!r}")
    return time.monotonic() - t1


def check_saved(t, payload, failures, label):
    """Waits for the attachment's console line and compares the saved file."""
    try:
        # The saved name carries the message number: <label><number>.pdf.
        i = t.wait_for(lambda l: f"/scans/{label}" in l and l.endswith(".pdf Attachment saved"), timeout=30)
        saved = t.lines[i][: -len(" Attachment saved")]
        with open(saved, "rb") as f:
            if hashlib.sha256(f.read()).digest() != hashlib.sha256(payload).digest():
                failures.append(f"{label}: the saved attachment differs from the one sent")
    except (AssertionError, OSError) as e:
        failures.append(f"{label}: attachment not saved: {str(e).splitlines()[0]}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="?", default=os.path.join(here, "..", "build", "tarvix-smtp"))
    ap.add_argument("--sessions", type=int, default=1000)
    ap.add_argument("--hostile", type=int, default=100,
                    help="sessions of those held that turn hostile (0: no hostile row)")
    args = ap.parse_args()
    args.hostile = max(0, min(args.hostile, args.sessions))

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

        t_msg = send_message(t.port, payload, failures, "scale")
        check_saved(t, payload, failures, "scale")
        print(f"further client: message sent and answered in {t_msg:.3f} s")

        if args.hostile:
            hostile = Hostile(socks[: args.hostile])
            hostile.start()
            time.sleep(HOSTILE_WARM_UP_S)
            t_hostile = send_message(t.port, payload, failures, "hostile")
            hostile_kb = status_kb(pid, "VmRSS")
            hostile.stop_and_join()
            check_saved(t, payload, failures, "hostile")
            print(f"hostile row: {args.hostile} of the sessions hostile; further client done in "
                  f"{t_hostile:.3f} s (limit {HOSTILE_CLIENT_LIMIT_S:.1f} s); resident memory "
                  f"{hostile_kb / 1024:.1f} MB")
            for kind in Hostile.KINDS:
                print(f"  {kind}: {hostile.sent[kind] / 1048576:.1f} MB sent, "
                      f"{hostile.closed[kind]} sessions closed by the server")
            if t_hostile >= HOSTILE_CLIENT_LIMIT_S:
                failures.append(f"the further client took {t_hostile:.3f} s beside the hostile sessions")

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
