"""Who gets what, through the real program: the session's RCPT TO addresses
decide, recipient by recipient. Local recipients find the attachments in the
folder of their local part, the others get one relayed copy from a real
upstream (aiosmtpd on loopback); a failing relay leaves nothing saved and
starts no post-run program."""

import os
import re
import shutil
import smtplib
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from email import policy
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

from aiosmtpd.controller import Controller

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import Tarvix, free_port  # noqa: E402
from postfix_e2e import postfix_queue, start_private_postfix, stop_private_postfix  # noqa: E402
from upstream_e2e import RecordingUpstream  # noqa: E402

HEX = r"[0-9A-F]{12,16}"
SCAN = b"%PDF-1.4\n" + bytes(range(256)) * 20
NOTES = "Zeile mit Umlaut \u00e4\n".encode("latin-1") * 3
ATTACHMENTS = {"scan.pdf": SCAN, "notes.txt": NOTES}


class Upstream(RecordingUpstream):
    """Keeps (mail_from, rcpt_tos, content) of every message it takes;
    answers DATA with reply."""

    def __init__(self, reply="250 OK"):
        super().__init__()
        self.reply = reply
        self.sessions = 0
        self.controller = Controller(self, hostname="127.0.0.1", port=self.port)

    async def handle_DATA(self, server, session, envelope):
        self.sessions += 1
        if self.reply.startswith("250"):
            self.record((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        return self.reply


def message(to, attachments=ATTACHMENTS):
    m = MIMEMultipart()
    m["From"] = "Scanner <scanner@office.example>"
    if to:
        m["To"] = to
    m["Subject"] = "Scans of today"
    m.attach(MIMEText("Scans attached.", "plain", "us-ascii"))
    for name, data in attachments.items():
        part = MIMEApplication(data, "octet-stream")
        part.add_header("Content-Disposition", "attachment", filename=name)
        m.attach(part)
    return m


def send(t, msg, rcpts):
    """Sends msg (CR LF lines) with the given RCPT TO addresses; returns the
    refused ones."""
    with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
        s.ehlo("tester")
        return s.sendmail("scanner@office.example", list(rcpts), msg.as_bytes(policy=policy.SMTP))


def relay_settings(port, **extra):
    settings = {"SMTPHost": "127.0.0.1", "SMTPPort": port,
                "DetachDomain": "office.example, branch.example", "MaxConnection": 4}
    settings.update(extra)
    return settings


def folders(program_folder):
    """{folder name: {file name: bytes}} of the program folder's subfolders."""
    found = {}
    for name in os.listdir(program_folder):
        path = os.path.join(program_folder, name)
        if os.path.isdir(path):
            found[name] = {}
            for f in os.listdir(path):
                with open(os.path.join(path, f), "rb") as h:
                    found[name][f] = h.read()
    return found


class TestCase(unittest.TestCase):
    def assert_attachments(self, files, where):
        """files holds each attachment once, by content, under its name + H(V)."""
        self.assertEqual(len(files), len(ATTACHMENTS), (where, sorted(files)))
        for name, data in ATTACHMENTS.items():
            base, ext = os.path.splitext(name)
            match = [f for f in files if re.fullmatch(re.escape(base) + HEX + re.escape(ext), f)]
            self.assertEqual(len(match), 1, (where, sorted(files)))
            self.assertEqual(files[match[0]], data, (where, name))

    def wait_done(self, t, start):
        """Waits until the session that sent the message has ended."""
        return t.wait_for(lambda l: l.endswith(" client disconnected"), start=start)


class PostRunRecorder:
    """A post-run script that records "<path>|<address>" per call."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tarvix-postrun-")
        self.calls = os.path.join(self.tmp.name, "calls.txt")
        self.script = os.path.join(self.tmp.name, "post run.sh")
        with open(self.script, "w") as f:
            f.write('#!/bin/sh\nprintf "%s|%s|%s\\n" "$#" "$1" "$2" >> "$(dirname "$0")/calls.txt"\n')
        os.chmod(self.script, stat.S_IRWXU)

    def wait(self, count, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.recorded()
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)

    def recorded(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.tmp.cleanup()
        return False


class LocalRecipientsTest(TestCase):
    def test_every_recipient_gets_the_files_and_one_local_part_one_copy(self):
        with PostRunRecorder() as post, \
                Tarvix(settings={"PostRun": post.script, "MaxConnection": 4}) as t:
            t.wait_started()
            start = len(t.lines)
            refused = send(t, message("alice@office.example"),
                           ["alice@office.example", "bob@office.example", "alice@branch.example"])
            self.assertEqual(refused, {})
            self.wait_done(t, start)
            got = folders(t.folder)
            self.assertEqual(sorted(got), ["alice", "bob"])
            for name, files in got.items():
                self.assert_attachments(files, name)
            # Each folder's names start afresh from the message number.
            self.assertEqual(sorted(got["alice"]), sorted(got["bob"]))
            saved = [l for l in t.lines[start:] if l.endswith(" Attachment saved")]
            self.assertEqual(len(saved), 4, t.transcript())
            calls = sorted(post.wait(4))
            expected = sorted(f"2|{os.path.join(t.folder, folder, f)}|{address}"
                              for folder, address in (("alice", "alice@office.example"),
                                                      ("bob", "bob@office.example"))
                              for f in got[folder])
            self.assertEqual(calls, expected)
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_the_envelope_not_the_to_header_decides(self):
        with Upstream() as up, Tarvix(settings=relay_settings(up.port)) as t:
            t.wait_started()
            start = len(t.lines)
            self.assertEqual(send(t, message("alice@office.example"), ["bob@office.example"]), {})
            self.wait_done(t, start)
            got = folders(t.folder)
            self.assertEqual(sorted(got), ["bob"])
            self.assert_attachments(got["bob"], "bob")
            self.assertEqual(up.sessions, 0)
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_no_attachment_names_every_recipient(self):
        with Tarvix(settings={"MaxConnection": 4}) as t:
            t.wait_started()
            start = len(t.lines)
            send(t, message("alice@office.example", {}), ["alice@office.example", "bob@office.example"])
            t.wait_for("alice@office.example: no attachment, nothing saved", start=start)
            t.wait_for("bob@office.example: no attachment, nothing saved", start=start)
            self.assertEqual(t.stop(), 0, t.transcript())


class MixedRecipientsTest(TestCase):
    def test_local_ones_saved_outside_ones_relayed_once(self):
        with Upstream() as up, PostRunRecorder() as post, \
                Tarvix(settings=relay_settings(up.port, PostRun=post.script)) as t:
            t.wait_started()
            start = len(t.lines)
            msg = message("Alice <alice@office.example>")
            rcpts = ["alice@office.example", "carol@client.example", "dave@other.example",
                     "carol@client.example"]
            self.assertEqual(send(t, msg, rcpts), {})
            mail_from, rcpt_tos, content = up.wait(1)
            self.assertEqual(mail_from, "scanner@office.example")
            self.assertEqual(rcpt_tos, ["carol@client.example", "dave@other.example"])
            self.assertEqual(content, msg.as_bytes(policy=policy.SMTP), "passed on byte for byte")
            self.wait_done(t, start)
            got = folders(t.folder)
            self.assertEqual(sorted(got), ["alice"])
            self.assert_attachments(got["alice"], "alice")
            relaying = t.wait_for("Relaying for carol@client.example, dave@other.example", start=start)
            connecting = t.wait_for("Connecting to server 127.0.0.1", start=start)
            self.assertLess(relaying, connecting)
            calls = post.wait(2)
            self.assertEqual(sorted(c.split("|")[2] for c in calls), ["alice@office.example"] * 2)
            self.assertEqual(up.sessions, 1)
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_a_failing_relay_leaves_nothing_saved_and_starts_nothing(self):
        for reply, code in (("550 5.1.1 No such user here", 554), ("451 4.3.0 Try again later", 451)):
            with self.subTest(reply=reply), Upstream(reply) as up, PostRunRecorder() as post, \
                    Tarvix(settings=relay_settings(up.port, PostRun=post.script)) as t:
                t.wait_started()
                start = len(t.lines)
                with self.assertRaises(smtplib.SMTPDataError) as e:
                    send(t, message("alice@office.example"),
                         ["alice@office.example", "bob@office.example", "carol@client.example"])
                self.assertEqual(e.exception.smtp_code, code)
                if code == 554:
                    self.assertIn(b"No such user here", e.exception.smtp_error)
                self.wait_done(t, start)
                self.assertEqual(folders(t.folder), {})
                self.assertFalse([l for l in t.lines[start:]
                                  if l.startswith("Execute ") or l.endswith(" Attachment saved")],
                                 t.transcript())
                self.assertEqual(up.sessions, 1)
                # The retry, once the upstream takes it, gives one copy each.
                up.reply = "250 OK"
                self.assertEqual(send(t, message("alice@office.example"),
                                      ["alice@office.example", "bob@office.example", "carol@client.example"]),
                                 {})
                self.assertEqual(up.wait(1)[1], ["carol@client.example"])
                got = folders(t.folder)
                self.assertEqual(sorted(got), ["alice", "bob"])
                for name, files in got.items():
                    self.assert_attachments(files, name)
                self.assertEqual(len(post.wait(4)), 4)
                self.assertEqual(len(up.received), 1)
                self.assertEqual(t.stop(), 0, t.transcript())

    def test_an_address_without_domain_is_refused_at_its_rcpt(self):
        with Upstream() as up, Tarvix(settings=relay_settings(up.port)) as t:
            t.wait_started()
            start = len(t.lines)
            refused = send(t, message("alice@office.example"), ["postmaster", "alice@office.example"])
            self.assertEqual(list(refused), ["postmaster"])
            code, text = refused["postmaster"]
            self.assertEqual(code, 550)
            self.assertTrue(text.startswith(b"5.1.3 postmaster "), text)
            self.wait_done(t, start)
            self.assertEqual(sorted(folders(t.folder)), ["alice"])
            self.assertEqual(up.sessions, 0)
            self.assertEqual(t.stop(), 0, t.transcript())


@unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
class SwaksTest(TestCase):
    def test_swaks_with_local_and_outside_recipients(self):
        with Upstream() as up, Tarvix(settings=relay_settings(up.port)) as t:
            t.wait_started()
            with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
                f.write(SCAN)
                f.flush()
                r = subprocess.run(
                    ["swaks", "--server", "127.0.0.1", "--port", str(t.port), "--from",
                     "scanner@office.example", "--to", "alice@office.example,carol@client.example",
                     "--header", "To: alice@office.example", "--attach", "@" + f.name,
                     "--attach-type", "application/pdf"],
                    capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(up.wait(1)[1], ["carol@client.example"])
            deadline = time.monotonic() + 15
            while "alice" not in folders(t.folder) and time.monotonic() < deadline:
                time.sleep(0.02)
            files = folders(t.folder).get("alice", {})
            self.assertEqual(list(files.values()), [SCAN], sorted(files))
            self.assertEqual(t.stop(), 0, t.transcript())


class PostfixSenderTest(TestCase):
    """A private postfix instance on loopback (its own configuration and
    queue) hands one message to the program for two local and one outside
    recipient."""

    def start_postfix(self, base, relay_port):
        self.conf, why = start_private_postfix(base, [
            "myhostname = sender.test",
            "mydomain = sender.test",
            "mydestination =",
            f"relayhost = [127.0.0.1]:{relay_port}",
            "local_transport = error:no local delivery",
        ])
        if why:
            self.skipTest(why)

    def stop_postfix(self):
        stop_private_postfix(self.conf)

    def queue_empty(self):
        return postfix_queue(self.conf)

    def test_postfix_delivers_to_local_and_outside_recipients(self):
        with tempfile.TemporaryDirectory(prefix="tarvix-postfix-") as base, Upstream() as up:
            port = free_port()
            with Tarvix(settings=relay_settings(up.port, ListenPort=port)) as t:
                t.wait_started()
                self.start_postfix(base, port)
                try:
                    msg = message("alice@office.example")
                    r = subprocess.run(
                        ["/usr/sbin/sendmail", "-C", self.conf, "-f", "scanner@office.example",
                         "alice@office.example", "bob@office.example", "carol@client.example"],
                        input=msg.as_bytes(), capture_output=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(up.wait(1, timeout=60)[1], ["carol@client.example"])
                    deadline = time.monotonic() + 60
                    while True:
                        empty, listing = self.queue_empty()
                        if empty or time.monotonic() > deadline:
                            break
                        time.sleep(0.1)
                    self.assertTrue(empty, "postfix deferred the message:\n" + listing)
                    got = folders(t.folder)
                    self.assertEqual(sorted(got), ["alice", "bob"])
                    for name, files in got.items():
                        self.assert_attachments(files, name)
                finally:
                    self.stop_postfix()
                self.assertEqual(t.stop(), 0, t.transcript())


if __name__ == "__main__":
    unittest.main()
