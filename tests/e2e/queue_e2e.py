"""What the relay queue's end-to-end tests share: the settings, messages
told apart by their Message-ID, a client that says what it was answered, the
queue folder as files, and an aiosmtpd upstream that can refuse, defer or be
slow per recipient and tells its connections apart."""

import asyncio
import contextlib
import email
import json
import os
import signal
import smtplib
import socket
import time
from email import policy

from aiosmtpd.controller import Controller

from upstream_e2e import RecordingUpstream


class HeldPort:
    """A loopback port bound but not listening, for an upstream that is down:
    the program's connections are refused, and no test running beside takes
    the port for a server of its own, until release()."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]

    def release(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        return False


def queue_settings(port, **extra):
    """Queue=on towards 127.0.0.1:port; office.example is local."""
    settings = {"SMTPHost": "127.0.0.1", "SMTPPort": port, "DetachDomain": "office.example",
                "MaxConnection": 8, "Queue": "on", "QueueRetry": 3600, "UpstreamTimeout": 20}
    settings.update(extra)
    return settings


def mail(mid, to="boss@other.example", body="hello\r\n", extra=b""):
    """A plain message with Message-ID <mid>, CR LF line ends."""
    return (b"From: scanner@office.example\r\nTo: " + to.encode() + b"\r\nSubject: queued " + mid.encode() +
            b"\r\nMessage-ID: <" + mid.encode() + b">\r\n" + extra + b"\r\n" + body.encode())


def send(port, data, rcpts=("boss@other.example",), sender="scanner@office.example", timeout=60):
    """(code, text) of the reply to the final dot; a refused recipient is
    not an error as long as one is taken."""
    s = smtplib.SMTP("127.0.0.1", port, timeout=timeout)
    try:
        s.ehlo("tester")
        try:
            s.sendmail(sender, list(rcpts), data)
            return 250, ""
        except smtplib.SMTPDataError as e:
            return e.smtp_code, e.smtp_error.decode("latin-1")
    finally:
        with contextlib.suppress(smtplib.SMTPException, OSError):
            s.quit()


def message_id(content):
    msg = email.message_from_bytes(content, policy=policy.default)
    return (msg["Message-ID"] or "").strip("<>")


def queue_ids(folder, sub=""):
    """Ids of the whole entries (their files, envelope and text) in queue/ or queue/<sub>."""
    path = os.path.join(folder, "queue", sub)
    if not os.path.isdir(path):
        return []
    return sorted(n[:-4] for n in os.listdir(path) if n.endswith(".msg"))


def queue_files(folder):
    """Every name directly in queue/ (failed/ included)."""
    return sorted(os.listdir(os.path.join(folder, "queue")))


def wait_until(check, timeout=30, what="the condition", pause=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout}s")
        time.sleep(pause)


def history(folder):
    path = os.path.join(folder, "history.jsonl")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


@contextlib.contextmanager
def environment(**values):
    """os.environ with values set, for a program started inside."""
    before = {k: os.environ.get(k) for k in values}
    os.environ.update({k: str(v) for k, v in values.items()})
    try:
        yield
    finally:
        for k, v in before.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


class QueueUpstream(RecordingUpstream):
    """aiosmtpd on 127.0.0.1 (on port, when given, so that it can come up
    where the program already points). received holds (mail_from, rcpt_tos,
    content, peer) per message; the peer tells its connection apart.

    rcpt_reply(address, tries) -> a reply to refuse or defer a recipient,
    None to take it (tries counts the RCPTs of that address so far).
    on_data(entry) runs after a message is recorded and before its 250 is
    sent (a blocking wait there is a slow upstream). data_reply(content,
    tries) -> a reply to refuse the final dot with (the message is not
    recorded then), None to take it; tries counts that text's dots so far."""

    def __init__(self, port=None, rcpt_reply=None, on_data=None, data_reply=None):
        super().__init__()
        if port is not None:
            self.port = port
        self.rcpt_reply = rcpt_reply
        self.on_data = on_data
        self.data_reply = data_reply
        self.tries = {}
        self.controller = Controller(self, hostname="127.0.0.1", port=self.port)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.tries[address] = self.tries.get(address, 0) + 1
        reply = self.rcpt_reply(address, self.tries[address]) if self.rcpt_reply else None
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.data_reply:
            key = envelope.original_content
            self.tries[key] = self.tries.get(key, 0) + 1
            reply = self.data_reply(key, self.tries[key])
            if reply:
                return reply
        entry = (envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content, session.peer)
        self.record(entry)
        if self.on_data:
            await asyncio.get_running_loop().run_in_executor(None, self.on_data, entry)
        return "250 2.0.0 Ok: taken"

    def connections(self):
        with self.cond:
            return len({e[3] for e in self.received})

    def ids(self):
        """Message-ID -> times received."""
        counts = {}
        with self.cond:
            for e in self.received:
                mid = message_id(e[2])
                counts[mid] = counts.get(mid, 0) + 1
        return counts


def sigusr1_retry(t):
    """Asks the running program to try every deferred message now."""
    start = len(t.lines)
    t.proc.send_signal(signal.SIGUSR1)
    return t.wait_for("Queue: every deferred message is tried now", start=start)

