"""An aiosmtpd upstream on 127.0.0.1 that records what it is given, for the
relay tests. A subclass makes self.controller and answers DATA through
record()."""

import email
import socket
import subprocess
import tempfile
import threading
import time
from email import policy

from tarvix_e2e import free_port


class RecordingUpstream:
    def __init__(self):
        self.received = []
        self.cond = threading.Condition()
        self.port = free_port()
        self.controller = None

    def record(self, entry):
        with self.cond:
            self.received.append(entry)
            self.cond.notify_all()

    def wait(self, count, timeout=20):
        """The count-th message received, once there is one."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"upstream got {len(self.received)} of {count} messages")
                self.cond.wait(left)
            return self.received[count - 1]

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()
        return False


class ScriptedUpstream:
    """A loopback SMTP peer whose every connection runs script(peer).

    peer.send(text) writes one reply; peer.line() reads one command line
    (None when closed); peer.lines keeps everything read."""

    def __init__(self, script, port=0):
        self.script = script
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lines = []
        self.data = []
        self.done = False
        self.threads = []
        self.accepter = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.done:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn):
        peer = Peer(conn, self)
        try:
            self.script(peer)
        except OSError:
            pass
        finally:
            conn.close()

    def __enter__(self):
        self.accepter.start()
        return self

    def __exit__(self, *exc):
        self.done = True
        self.accepter.join(5)
        self.sock.close()
        return False


def silent_after_data(reached, release):
    """A script that takes the envelope and the text, sets reached and then
    answers nothing until release is set (60 s at most)."""
    def script(peer):
        peer.greet()
        while True:
            cmd = peer.line()
            if cmd is None:
                return
            if cmd.upper() == "DATA":
                peer.send("354 go on")
                peer.data()
                reached.set()
                release.wait(60)
                return
            peer.send("250 ok")
    return script


class Peer:
    def __init__(self, conn, owner):
        self.conn = conn
        self.owner = owner
        self.buf = b""
        conn.settimeout(60)

    def send(self, text):
        self.conn.sendall(text.encode("latin-1") + b"\r\n")

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        text = raw.rstrip(b"\r").decode("latin-1")
        self.owner.lines.append(text)
        return text

    def data(self):
        """Reads the DATA text up to the lone dot; returns its raw bytes."""
        while b"\r\n.\r\n" not in b"\r\n" + self.buf:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        raw = b"\r\n" + self.buf
        end = raw.index(b"\r\n.\r\n")
        body, self.buf = raw[2:end + 2], raw[end + 5:]
        self.owner.data.append(body)
        return body

    def greet(self, extensions=("8BITMIME",)):
        self.send("220 scripted ready")
        self.line()  # EHLO
        lines = ["250-scripted"] + ["250-" + e for e in extensions[:-1]] + ["250 " + extensions[-1]] \
            if extensions else ["250 scripted"]
        self.send("\r\n".join(lines))

    def transaction(self, data_reply="250 2.0.0 taken"):
        """MAIL, RCPTs, DATA answered; returns the data bytes (None when closed)."""
        while True:
            cmd = self.line()
            if cmd is None:
                return None
            verb = cmd.split(" ")[0].split(":")[0].upper()
            if verb == "DATA":
                self.send("354 go on")
                body = self.data()
                self.send(data_reply)
                return body
            if verb == "QUIT":
                self.send("221 bye")
                return None
            self.send("250 ok")


def needs_password(data):
    """True when qpdf says the PDF bytes need a password to open."""
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        return subprocess.run(["qpdf", "--requires-password", f.name], capture_output=True,
                              timeout=60).returncode == 0


def attachments_of(content):
    """(file name, decoded bytes) of every named part of a message, in order."""
    msg = email.message_from_bytes(content, policy=policy.default)
    return [(p.get_filename(), p.get_payload(decode=True)) for p in msg.walk() if p.get_filename()]
