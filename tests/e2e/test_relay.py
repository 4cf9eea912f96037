"""Relaying through the real program to a real upstream server (aiosmtpd on
loopback): the envelope of the session, the text as received when nothing
changes, PDFs locked with the login password, and what the sending client is
told when the upstream refuses, fails or stays silent."""

import email
import os
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from email import policy
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

from aiosmtpd.controller import Controller

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import Tarvix  # noqa: E402
from upstream_e2e import RecordingUpstream, attachments_of, needs_password  # noqa: E402

TEST_DATA = os.environ.get("TARVIX_TEST_DATA", "")
PDF = open(os.path.join(TEST_DATA, "onepage.pdf"), "rb").read() if TEST_DATA else b""
PASSWORD = "s3cret pass"


class Upstream(RecordingUpstream):
    """A real SMTP server on 127.0.0.1 that keeps what it receives:
    (mail_from, rcpt_tos, content bytes).

    reply: the answer to DATA ("250 OK" takes the message)."""

    def __init__(self, reply="250 OK"):
        super().__init__()
        self.reply = reply
        self.controller = Controller(self, hostname="127.0.0.1", port=self.port)

    async def handle_DATA(self, server, session, envelope):
        if self.reply.startswith("250"):
            self.record((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        return self.reply


class SilentUpstream:
    """Accepts connections and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.done = False
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.done:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done = True
        self.thread.join(5)
        for c in self.held:
            c.close()
        self.sock.close()
        return False


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pdf_part(name):
    part = MIMEApplication(PDF, "pdf")
    part.add_header("Content-Disposition", "attachment", filename=name)
    return part


def send(t, msg, sender="scanner@office.example", rcpts=("boss@other.example",), login=False):
    with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
        s.ehlo("tester")
        if login:
            s.login("scanner", PASSWORD)
        return s.send_message(msg, sender, list(rcpts))


def relay_settings(upstream_port, **extra):
    settings = {"SMTPHost": "127.0.0.1", "SMTPPort": upstream_port, "DetachDomain": "office.example",
                "MaxConnection": 4}
    settings.update(extra)
    return settings


def link_pdftk(folder):
    os.symlink("/usr/bin/pdftk", os.path.join(folder, "pdftk"))


def qpdf_opens(data, password=None):
    """True when qpdf can read the PDF (with password when given)."""
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        args = ["qpdf", "--check", f.name] if password is None else \
            ["qpdf", "--password=" + password, "--check", f.name]
        return subprocess.run(args, capture_output=True, timeout=60).returncode in (0, 3)


class RelayWithoutLoginTest(unittest.TestCase):
    def test_text_as_received_to_the_session_envelope(self):
        signed = (
            "DKIM-Signature: v=1; a=rsa-sha256; d=office.example; s=s1; h=from:to:subject;\r\n"
            "\tbh=abc=; b=def=\r\n"
            "From: Scanner <scanner@office.example>\r\n"
            "To: Boss <boss@other.example>\r\n"
            "Subject: signed\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=S\r\n"
            "\r\n"
            "--S\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n"
            ".a line that starts with a full stop\r\n"
            "trailing blanks stay   \r\n"
            "--S\r\n"
            "Content-Type: application/pkcs7-signature; name=smime.p7s\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwEAAKCAMIIB\r\n"
            "--S--\r\n").encode()
        with Upstream() as up, Tarvix(settings=relay_settings(up.port)) as t:
            t.wait_started()
            start = len(t.lines)
            with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
                s.ehlo("tester")
                self.assertEqual(s.sendmail("scanner@office.example",
                                            ["boss@other.example", "cc@other.example", "hidden@other.example"],
                                            signed), {})
                # A bounce keeps its empty sender.
                self.assertEqual(s.sendmail("", ["boss@other.example"], signed), {})
            mail_from, rcpts, content = up.wait(1)
            self.assertEqual(mail_from, "scanner@office.example")
            self.assertEqual(rcpts, ["boss@other.example", "cc@other.example", "hidden@other.example"])
            self.assertEqual(content, signed, "passed on byte for byte")
            mail_from, rcpts, content = up.wait(2)
            self.assertEqual(mail_from, "<>")
            self.assertEqual(rcpts, ["boss@other.example"])
            i = t.wait_for("Connecting to server 127.0.0.1", start=start)
            i = t.wait_for("Disconnecting from server 127.0.0.1", start=i)
            t.wait_for("Message sent! ", start=i)
            self.assertFalse(any(l.startswith("ERROR: ") for l in t.lines), t.transcript())
            self.assertEqual([n for n in os.listdir(t.folder) if n.endswith(".eml")], [])
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_overrides_change_sender_subject_and_body(self):
        msg = MIMEText("original body\n", "plain", "us-ascii")
        msg["From"] = "scanner@office.example"
        msg["To"] = "boss@other.example"
        msg["Subject"] = "original"
        settings = relay_settings(0, FromAddress="Office <office@office.example>", Subject="Overridden",
                                  BodyText="Set by the office")
        with Upstream() as up:
            settings["SMTPPort"] = up.port
            with Tarvix(settings=settings) as t:
                t.wait_started()
                self.assertEqual(send(t, msg), {})
                mail_from, rcpts, content = up.wait(1)
                self.assertEqual(mail_from, "office@office.example")
                self.assertEqual(rcpts, ["boss@other.example"])
                got = email.message_from_bytes(content, policy=policy.default)
                self.assertEqual(got["Subject"], "Overridden")
                self.assertEqual(got["From"].addresses[0].addr_spec, "office@office.example")
                self.assertEqual(got["From"].addresses[0].display_name, "Office")
                # An empty first line, then the setting (the writer ends the body with one more).
                self.assertEqual(got.get_content().replace("\r\n", "\n").rstrip("\n"), "\nSet by the office")
                self.assertEqual(t.stop(), 0, t.transcript())


class RelayWithLoginTest(unittest.TestCase):
    def test_every_pdf_is_locked_with_the_login_password(self):
        msg = MIMEMultipart()
        msg["From"] = "Scanner <scanner@office.example>"
        msg["To"] = "Boss <boss@other.example>"
        msg["Subject"] = "Scans"
        alt = MIMEMultipart("alternative")
        alt.attach(MIMEText("Grüße aus dem Büro\n", "plain", "utf-8"))
        alt.attach(MIMEText("<p>html</p>", "html", "utf-8"))
        msg.attach(alt)
        msg.attach(pdf_part("a.pdf"))
        msg.attach(pdf_part("a.pdf"))
        # A scanner's file without the extension is a PDF all the same.
        msg.attach(pdf_part("scan_0001"))
        notes = MIMEApplication(b"not a pdf", "octet-stream")
        notes.add_header("Content-Disposition", "attachment", filename="notes.bin")
        msg.attach(notes)
        with Upstream() as up, Tarvix(settings=relay_settings(up.port)) as t:
            link_pdftk(t.folder)
            t.wait_started()
            start = len(t.lines)
            self.assertEqual(send(t, msg, rcpts=("boss@other.example", "bcc@other.example"), login=True), {})
            mail_from, rcpts, content = up.wait(1)
            self.assertEqual(mail_from, "scanner@office.example")
            self.assertEqual(rcpts, ["boss@other.example", "bcc@other.example"])
            got = email.message_from_bytes(content, policy=policy.default)
            self.assertEqual(got["To"], "boss@other.example")
            self.assertEqual(got["Subject"], "Scans")
            self.assertNotIn("bcc@other.example", content.decode("latin-1"))
            files = dict(attachments_of(content))
            self.assertEqual(sorted(files), ["a(1).pdf", "a.pdf", "notes.bin", "scan_0001"])
            self.assertEqual(files["notes.bin"], b"not a pdf")
            for name in ("a.pdf", "a(1).pdf", "scan_0001"):
                with self.subTest(name=name):
                    self.assertTrue(needs_password(files[name]))
                    self.assertTrue(qpdf_opens(files[name], PASSWORD))
                    self.assertFalse(qpdf_opens(files[name], "wrong"))
            text = [p for p in got.walk() if p.get_content_type() == "text/plain" and not p.get_filename()]
            self.assertEqual(len(text), 1)
            self.assertEqual(text[0].get_content_charset(), "utf-8")
            self.assertEqual(text[0].get_content().replace("\r\n", "\n"), "Grüße aus dem Büro\n")
            t.wait_for("RemoveDir OK", start=start)
            t.wait_for("Message sent! ", start=start)
            # No clear copy is left behind.
            self.assertEqual([n for n in os.listdir(t.folder) if n not in ("pdftk", "history.jsonl", "tarvix-smtp.ini")], [])
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_no_text_of_an_earlier_message(self):
        first = MIMEMultipart()
        first["From"] = "scanner@office.example"
        first["To"] = "boss@other.example"
        first["Subject"] = "first"
        first.attach(MIMEText("text of the first message\n", "plain", "us-ascii"))
        second = MIMEMultipart()
        second["From"] = "scanner@office.example"
        second["To"] = "boss@other.example"
        second["Subject"] = "second"
        second.attach(MIMEText("<p>only html</p>", "html", "us-ascii"))
        with Upstream() as up, Tarvix(settings=relay_settings(up.port)) as t:
            link_pdftk(t.folder)
            t.wait_started()
            send(t, first, login=True)
            send(t, second, login=True)
            content = up.wait(2)[2]
            self.assertNotIn(b"text of the first message", content)
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_a_pdf_that_cannot_be_locked_is_not_sent(self):
        msg = MIMEMultipart()
        msg["From"] = "scanner@office.example"
        msg["To"] = "boss@other.example"
        msg["Subject"] = "scan"
        msg.attach(pdf_part("scan.pdf"))
        with Upstream() as up, Tarvix(settings=relay_settings(up.port)) as t:
            t.wait_started()
            # No pdftk in the program folder: for now (451), the tool named.
            start = len(t.lines)
            with self.assertRaises(smtplib.SMTPDataError) as e:
                send(t, msg, login=True)
            self.assertEqual(e.exception.smtp_code, 451)
            t.wait_for(lambda l: l.startswith("ERROR: ") and "pdftk" in l, start=start)
            # A tool that runs and leaves no locked copy: for good (554 5.6.0).
            tool = os.path.join(t.folder, "pdftk")
            with open(tool, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(tool, 0o755)
            with self.assertRaises(smtplib.SMTPDataError) as e:
                send(t, msg, login=True)
            self.assertEqual(e.exception.smtp_code, 554)
            self.assertTrue(e.exception.smtp_error.startswith(b"5.6.0"), e.exception.smtp_error)
            self.assertEqual(up.received, [], "nothing went out unprotected")
            self.assertEqual([n for n in os.listdir(t.folder) if n not in ("pdftk", "history.jsonl", "tarvix-smtp.ini")], [])
            self.assertEqual(t.stop(), 0, t.transcript())


class UpstreamFailureTest(unittest.TestCase):
    def message(self):
        msg = MIMEText("hello\n", "plain", "us-ascii")
        msg["From"] = "scanner@office.example"
        msg["To"] = "boss@other.example"
        msg["Subject"] = "s"
        return msg

    def test_refused_for_good_and_for_now(self):
        for reply, code in (("554 5.7.1 Relay access denied", 554), ("451 4.3.0 Try again later", 451)):
            with self.subTest(reply=reply), Upstream(reply) as up, Tarvix(settings=relay_settings(up.port)) as t:
                t.wait_started()
                with self.assertRaises(smtplib.SMTPDataError) as e:
                    send(t, self.message())
                self.assertEqual(e.exception.smtp_code, code)
                if code == 554:
                    self.assertTrue(e.exception.smtp_error.startswith(b"5.7.1"), e.exception.smtp_error)
                    self.assertIn(b"Relay access denied", e.exception.smtp_error)
                t.wait_for(lambda l: l.startswith("ERROR: "))
                self.assertEqual(t.stop(), 0, t.transcript())

    def test_unreachable_upstream(self):
        with Tarvix(settings=relay_settings(closed_port())) as t:
            t.wait_started()
            start = len(t.lines)
            with self.assertRaises(smtplib.SMTPDataError) as e:
                send(t, self.message())
            self.assertEqual(e.exception.smtp_code, 451)
            i = t.wait_for("Connecting to server 127.0.0.1", start=start)
            t.wait_for(lambda l: l.startswith("ERROR: "), start=i)
            self.assertNotIn("Message sent! ", t.lines[start:])
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_silent_upstream_does_not_hold_the_pipeline(self):
        with SilentUpstream() as up, Tarvix(settings=relay_settings(up.port, UpstreamTimeout=2)) as t:
            t.wait_started()
            for _ in range(2):
                begun = time.monotonic()
                with self.assertRaises(smtplib.SMTPDataError) as e:
                    send(t, self.message())
                self.assertEqual(e.exception.smtp_code, 451)
                self.assertLess(time.monotonic() - begun, 20)
            self.assertEqual(t.stop(), 0, t.transcript())


if __name__ == "__main__":
    unittest.main()
