"""Peak resident memory of tarvix-smtp receiving one large message.

Called by bench_memory.sh; see there for usage. For each size it starts the
program afresh in console mode (detach mode, loopback, a free port), reads
its idle VmRSS, sends one message (timing the session), waits for its
outcome, reads VmHWM and checks what was saved. A size N is a message with a
base64 attachment of N MB (its peak above idle must stay under 32 MB),
checked against the saved file; "plainN" is a plain message (no MIME) whose
body is N MB of text lines (under 1.5 times its size). Only the server's
memory is measured: the message is generated to a file and streamed in
blocks after smtplib has opened the transaction.
"""

import base64
import hashlib
import os
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time

LIMIT_MB = 32
STEP_TIMEOUT = 300  # seconds for any one wait


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{key} not in /proc/{pid}/status")


def write_message(path, att_bytes, seed):
    """Writes a multipart message with one base64 attachment of att_bytes
    pseudo-random bytes; returns the attachment's SHA-256."""
    digest = hashlib.sha256()
    block = 57 * 16384  # whole base64 lines per block
    rnd = hashlib.sha256(seed.encode()).digest()
    with open(path, "wb") as f:
        f.write(b"From: scanner@office.example\r\nTo: scans@office.example\r\n"
                b"Subject: memory bench\r\nMIME-Version: 1.0\r\n"
                b"Content-Type: multipart/mixed; boundary=\"BOUND\"\r\n\r\n"
                b"--BOUND\r\nContent-Type: text/plain\r\n\r\nOne large scan.\r\n"
                b"--BOUND\r\nContent-Type: application/pdf; name=\"scan.pdf\"\r\n"
                b"Content-Transfer-Encoding: base64\r\n"
                b"Content-Disposition: attachment; filename=\"scan.pdf\"\r\n\r\n")
        left = att_bytes
        counter = 0
        while left > 0:
            n = min(block, left)
            # Cheap deterministic filler that does not compress or repeat.
            chunk = bytearray()
            while len(chunk) < n:
                chunk += hashlib.sha512(rnd + counter.to_bytes(8, "little")).digest()
                counter += 1
            chunk = bytes(chunk[:n])
            digest.update(chunk)
            f.write(base64.encodebytes(chunk).replace(b"\n", b"\r\n"))
            left -= n
        f.write(b"--BOUND--\r\n")
    return digest.hexdigest()


def write_plain(path, body_bytes):
    """Writes a plain message (no MIME) whose body is body_bytes (rounded to
    whole lines) of 80-byte lines."""
    line = bytes(33 + (i * 7) % 90 for i in range(78)) + b"\r\n"
    block = line * 13000
    with open(path, "wb") as f:
        f.write(b"From: scanner@office.example\r\nTo: scans@office.example\r\n"
                b"Subject: memory bench, plain\r\n\r\n")
        lines = body_bytes // len(line)
        for _ in range(lines // 13000):
            f.write(block)
        f.write(line * (lines % 13000))


class Program:
    def __init__(self, exe, folder):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([exe, "--console", "--dir", folder], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, text):
        deadline = time.monotonic() + STEP_TIMEOUT
        with self.cond:
            while not any(text in l for l in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError(f"no line with {text!r}; output:\n" + "\n".join(self.lines))
                self.cond.wait(min(left, 1.0))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def send(port, path):
    with smtplib.SMTP("127.0.0.1", port, timeout=STEP_TIMEOUT) as smtp:
        smtp.ehlo("bench.local")
        smtp.mail("scanner@office.example")
        smtp.rcpt("scans@office.example")
        code, text = smtp.docmd("DATA")
        if code != 354:
            raise RuntimeError(f"DATA answered {code} {text!r}")
        # The file has CR LF line ends and no line starting with a dot.
        with open(path, "rb") as f:
            while True:
                block = f.read(1 << 20)
                if not block:
                    break
                smtp.sock.sendall(block)
        smtp.sock.sendall(b".\r\n")
        code, text = smtp.getreply()
        if code != 250:
            raise RuntimeError(f"end of data answered {code} {text!r}")


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def run_one(exe, work, mb, plain):
    att_bytes = mb * 1000 * 1000
    folder = os.path.join(work, f"p{mb}{'plain' if plain else ''}")
    os.makedirs(folder)
    port = free_port()
    with open(os.path.join(folder, "tarvix-smtp.ini"), "w") as f:
        f.write(f"[AppSettings]\nListenPort={port}\nMaxConnection=4\n"
                "SMTPHost=\nSMTPPort=25\nDetachDomain=\nFromAddress=\nSubject=\nBodyText=\nPostRun=\n")
    msg = os.path.join(work, f"msg{mb}.eml")
    if plain:
        write_plain(msg, att_bytes)
    else:
        sha = write_message(msg, att_bytes, f"bench{mb}")
    prog = Program(exe, folder)
    try:
        prog.wait_for("Server Started")
        idle = status_kb(prog.proc.pid, "VmRSS")
        t0 = time.monotonic()
        send(port, msg)
        seconds = time.monotonic() - t0
        prog.wait_for("nothing saved" if plain else "Attachment saved")
        peak = status_kb(prog.proc.pid, "VmHWM")
    finally:
        prog.stop()
    saved = [os.path.join(root, n) for root, _, names in os.walk(os.path.join(folder, "scans")) for n in names]
    if plain:
        ok_file = not saved
    else:
        ok_file = (len(saved) == 1 and os.path.getsize(saved[0]) == att_bytes and file_sha256(saved[0]) == sha)
    os.remove(msg)
    return idle, peak, seconds, ok_file, saved


def main():
    exe = os.path.realpath(sys.argv[1])
    sizes = sys.argv[2:] or ["10", "100", "plain100"]
    # The program's temporary files go to a folder of the run, so leftovers show.
    with tempfile.TemporaryDirectory(prefix="tarvix-membench-") as work:
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        os.environ["TMPDIR"] = tmp
        ok = True
        print(f"program: {exe}")
        print(f"{'message':>16} {'idle MB':>9} {'peak MB':>9} {'peak-idle':>10} {'session s':>10}  result")
        for size in sizes:
            plain = size.startswith("plain")
            mb = int(size[5:] if plain else size)
            idle, peak, seconds, ok_file, saved = run_one(exe, work, mb, plain)
            growth = (peak - idle) / 1024
            limit = 1.5 * mb * 1000 * 1000 / (1 << 20) if plain else LIMIT_MB
            passed = growth < limit and ok_file
            ok = ok and passed
            kind = "plain body" if plain else "attachment"
            print(f"{kind:>10} {mb:>3} MB {idle / 1024:9.1f} {peak / 1024:9.1f} {growth:10.1f} {seconds:10.2f}  "
                  f"{'PASS' if passed else 'FAIL'} (limit {limit:.0f} MB; saved "
                  f"{'nothing, as it should' if plain and ok_file else 'file matches' if ok_file else 'WRONG: ' + repr(saved)})",
                  flush=True)
        left = os.listdir(tmp)
        if left:
            ok = False
            print(f"FAIL: files left in the temporary folder: {left}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
