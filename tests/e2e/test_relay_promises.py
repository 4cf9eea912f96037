"""What the relay promises, tried on long-running programs as an office uses
them: a relay run knows only its own outcome, every PDF leaves locked, no
secret reaches a line or a reply, no wait outlasts the handling bound, and the
message that goes out is the one that came in (less a Bcc header).

Each table runs on one program that has already served other messages, good
and failed ones. The upstreams are aiosmtpd (recording envelope and data) and
a scripted loopback peer for echoes, slowness and drops."""

import base64
import email
import os
import quopri
import smtplib
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from email import policy
from email.mime.application import MIMEApplication
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

from aiosmtpd.controller import Controller

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import Tarvix  # noqa: E402
from upstream_e2e import (RecordingUpstream, ScriptedUpstream, attachments_of, needs_password,  # noqa: E402
                          silent_after_data)

TEST_DATA = os.environ.get("TARVIX_TEST_DATA", "")
PDF = open(os.path.join(TEST_DATA, "onepage.pdf"), "rb").read() if TEST_DATA else b""
PASSWORD = "s3cret pass"


class Upstream(RecordingUpstream):
    """aiosmtpd on 127.0.0.1 keeping (mail_from, rcpt_tos, content, mail_options)."""

    def __init__(self):
        super().__init__()
        self.controller = Controller(self, hostname="127.0.0.1", port=self.port)

    async def handle_DATA(self, server, session, envelope):
        self.record((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content,
                     list(envelope.mail_options)))
        return "250 OK queued"


def message(subject="scan", to="boss@other.example", text="hello\n", charset="us-ascii"):
    msg = MIMEText(text, "plain", charset)
    msg["From"] = "scanner@office.example"
    msg["To"] = to
    msg["Subject"] = subject
    return msg


def with_files(*files, text="see the files\n"):
    msg = MIMEMultipart()
    msg["From"] = "scanner@office.example"
    msg["To"] = "boss@other.example"
    msg["Subject"] = "scans"
    msg["Message-ID"] = "<scan-1@office.example>"
    msg.attach(MIMEText(text, "plain", "us-ascii"))
    for name, data, kind in files:
        part = MIMEApplication(data, kind)
        part.add_header("Content-Disposition", "attachment", filename=name)
        msg.attach(part)
    return msg


def send(t, msg, rcpts=("boss@other.example",), login=None, sender="scanner@office.example"):
    """(code, text) of the reply to the message's final dot."""
    with smtplib.SMTP("127.0.0.1", t.port, timeout=120) as s:
        s.ehlo("tester")
        if login is not None:
            s.login("scanner", login)
        data = msg if isinstance(msg, bytes) else msg.as_bytes()
        try:
            s.sendmail(sender, list(rcpts), data)
            return 250, ""
        except smtplib.SMTPDataError as e:
            return e.smtp_code, e.smtp_error.decode("latin-1")


def relay_settings(port, **extra):
    settings = {"SMTPHost": "127.0.0.1", "SMTPPort": port, "DetachDomain": "office.example",
                "MaxConnection": 4}
    settings.update(extra)
    return settings


def fake_pdftk(folder, script):
    tool = os.path.join(folder, "pdftk")
    if os.path.lexists(tool):
        os.remove(tool)
    if script is None:
        return
    if script == "real":
        os.symlink("/usr/bin/pdftk", tool)
        return
    with open(tool, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(tool, 0o755)


def files_of(content):
    return dict(attachments_of(content))


def texts_of(content):
    msg = email.message_from_bytes(content, policy=policy.default)
    return [p for p in msg.walk() if p.get_content_type() == "text/plain" and not p.get_filename()]


def qpdf_encrypted(args):
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "in.pdf"), os.path.join(d, "out.pdf")
        with open(src, "wb") as f:
            f.write(PDF)
        subprocess.run(["qpdf", "--encrypt"] + args + ["--", src, out], check=True, timeout=60)
        return open(out, "rb").read()


class OneProgramTest(unittest.TestCase):
    """Rows on one program behind aiosmtpd: it relays well first, then each
    failure must be told as its own, and what goes out is what came in."""

    def test_failures_after_a_good_relay_and_what_goes_out(self):
        with Upstream() as up, Tarvix(settings=relay_settings(up.port)) as t:
            fake_pdftk(t.folder, "real")
            t.wait_started()
            self.assertEqual(send(t, with_files(("a.pdf", PDF, "pdf")), login=PASSWORD)[0], 250)
            got = up.wait(1)
            self.assertTrue(needs_password(files_of(got[2])["a.pdf"]))
            sent = 1

            # Failures before any connection: never 250, nothing sent.
            rows = [
                ("pdftk missing", None, PASSWORD, 451, None),
                ("pdftk writes nothing", "exit 0", PASSWORD, 554, "5.6.0"),
                ("pdftk fails leaving the clear copy", 'cp "$1" "$3"; exit 1', PASSWORD, 554, "5.6.0"),
                ("pdftk writes a clear copy", 'cp "$1" "$3"; exit 0', PASSWORD, 554, "5.6.0"),
                ("password with a line break", "real", "two\nlines", 554, "5.6.0"),
            ]
            done = t.wait_for(lambda l: l.endswith(" client disconnected"), start=t.wait_for("Message sent! "))
            for name, tool, password, code, enhanced in rows:
                with self.subTest(row=name):
                    fake_pdftk(t.folder, tool)
                    start = done + 1
                    got_code, text = send(t, with_files(("a.pdf", PDF, "pdf")), login=password)
                    self.assertEqual(got_code, code, text)
                    if enhanced:
                        self.assertTrue(text.startswith(enhanced), text)
                        self.assertIn("A PDF attachment could not be protected", text)
                        self.assertNotIn(t.folder, text, "no local path reaches the client")
                    t.wait_for(lambda l: l.startswith("ERROR: "), start=start)
                    self.assertEqual(len(up.received), sent, "nothing went out")
                    done = t.wait_for(lambda l: l.endswith(" client disconnected"), start=start)
                    self.assertNotIn("Message sent! ", t.lines[start:done])

            fake_pdftk(t.folder, "real")
            # A PDF known by its content only, after junk and blank lines.
            junk = b"\r\n\r\n   junk\r\n" + PDF
            forwarded = with_files(("plain.txt", b"no pdf here", "octet-stream"))
            inner = MIMEMultipart()
            inner["Subject"] = "inner"
            part = MIMEApplication(PDF, "pdf")
            part.add_header("Content-Disposition", "attachment", filename="inner.pdf")
            inner.attach(part)
            forwarded.attach(MIMEMessage(inner))
            code, text = send(t, with_files(("scan.bin", junk, "octet-stream")), login=PASSWORD)
            self.assertEqual(code, 250, text)
            sent += 1
            self.assertTrue(needs_password(files_of(up.wait(sent)[2])["scan.bin"]))
            code, text = send(t, forwarded, login=PASSWORD)
            self.assertEqual((code, text[:5]), (554, "5.6.0"), text)
            self.assertEqual(len(up.received), sent)

            # Long names: shortened on disk, kept whole in the header.
            long_name = "R" * 300 + ".pdf"
            twin = "T" * 250 + ".pdf"
            code, text = send(t, with_files((long_name, PDF, "pdf"), (twin, PDF, "pdf"), (twin, PDF, "pdf")),
                              login=PASSWORD)
            self.assertEqual(code, 250, text)
            sent += 1
            names = files_of(up.wait(sent)[2])
            self.assertIn(long_name, names)
            self.assertIn(twin, names)
            self.assertIn("T" * 250 + "(1).pdf", names)

            # Text: a single-part text in its charset; text, file, text; mixed charsets.
            code, _ = send(t, message(text="Grüße aus Köln\n", charset="iso-8859-1"), login=PASSWORD)
            self.assertEqual(code, 250)
            sent += 1
            body = texts_of(up.wait(sent)[2])
            self.assertEqual(len(body), 1)
            # The writer ends a one-part body with an empty line of its own.
            self.assertEqual(body[0].get_content().replace("\r\n", "\n").rstrip("\n"), "Grüße aus Köln")
            layout = MIMEMultipart()
            layout["From"] = "scanner@office.example"
            layout["To"] = "boss@other.example"
            layout["Subject"] = "layout"
            layout.attach(MIMEText("Main text äö\n", "plain", "iso-8859-1"))
            pdf = MIMEApplication(PDF, "pdf")
            pdf.add_header("Content-Disposition", "attachment", filename="x.pdf")
            layout.attach(pdf)
            layout.attach(MIMEText("-- \nSignatur €\n", "plain", "utf-8"))
            self.assertEqual(send(t, layout, login=PASSWORD)[0], 250)
            sent += 1
            rebuilt = up.wait(sent)[2]
            body = texts_of(rebuilt)
            self.assertEqual(len(body), 1)
            self.assertEqual(body[0].get_content_charset(), "utf-8")
            self.assertEqual(body[0].get_content().replace("\r\n", "\n"),
                             "Main text äö\n\n-- \nSignatur €\n")
            parsed = email.message_from_bytes(rebuilt, policy=policy.default)
            self.assertTrue(parsed["Message-ID"], "a new Message-ID when the message had none")
            # The received Message-ID goes with the rebuilt message.
            self.assertEqual(send(t, with_files(("n.txt", b"x", "octet-stream")), login=PASSWORD)[0], 250)
            sent += 1
            parsed = email.message_from_bytes(up.wait(sent)[2], policy=policy.default)
            self.assertEqual(parsed["Message-ID"], "<scan-1@office.example>")

            # No login: the text as received, less a Bcc header.
            raw = (b"From: scanner@office.example\r\nTo: boss@other.example\r\n"
                   b"Bcc: hidden@other.example,\r\n\tsecond@other.example\r\nSubject: b\r\n\r\nbody\r\n")
            self.assertEqual(send(t, raw, rcpts=("boss@other.example", "hidden@other.example"))[0], 250)
            sent += 1
            self.assertEqual(up.wait(sent)[2], raw.replace(
                b"Bcc: hidden@other.example,\r\n\tsecond@other.example\r\n", b""))
            # A bare CR ends a line as a bare LF does: CR LF only goes out.
            bare = b"From: a@office.example\r\nTo: b@other.example\r\nSubject: cr\r\n\r\none\r.\rtwo\r\n"
            self.assertEqual(send(t, bare)[0], 250)
            sent += 1
            self.assertEqual(up.wait(sent)[2], bare.replace(b"one\r.\rtwo", b"one\r\n.\r\ntwo"))
            self.assertTrue(os.path.exists(os.path.join(t.folder, "pdftk")))
            self.assertEqual(sorted(os.listdir(t.folder)), ["history.jsonl", "pdftk", "tarvix-smtp.ini"],
                             "no clear copy left")
            self.assertEqual(t.stop(), 0, t.transcript())


class AlreadyProtectedTest(unittest.TestCase):
    def test_user_password_pdfs_go_as_they_are_owner_only_ones_are_locked_or_refused(self):
        user_aes128 = qpdf_encrypted(["open1", "owner1", "128", "--use-aes=y"])
        user_aes256 = qpdf_encrypted(["open2", "owner2", "256"])
        owner_only = qpdf_encrypted(["", "owner3", "256"])
        with Upstream() as up, Tarvix(settings=relay_settings(up.port)) as t:
            fake_pdftk(t.folder, "real")
            t.wait_started()
            sent = 0
            for name, data in (("aes128.pdf", user_aes128), ("aes256.pdf", user_aes256)):
                with self.subTest(pdf=name):
                    start = len(t.lines)
                    self.assertEqual(send(t, with_files((name, data, "pdf")), login=PASSWORD)[0], 250)
                    sent += 1
                    self.assertEqual(files_of(up.wait(sent)[2])[name], data, "sent as it is")
                    t.wait_for(lambda l: name in l and "password" in l, start=start)
            code, text = send(t, with_files(("owner.pdf", owner_only, "pdf")), login=PASSWORD)
            if code == 250:
                sent += 1
                self.assertTrue(needs_password(files_of(up.wait(sent)[2])["owner.pdf"]))
            else:
                self.assertEqual((code, text[:5]), (554, "5.6.0"), text)
                self.assertEqual(len(up.received), sent)
            self.assertEqual(t.stop(), 0, t.transcript())


class SettingsFailuresTest(unittest.TestCase):
    """A program that has detached a message first; a relay setting that
    fails every relay gives 451, never 250. A value nobody can guess
    around keeps the server off instead."""

    def test_bad_relay_settings_are_failures_for_now(self):
        rows = [
            ({"SMTPPort": "2x5"}, "not a valid port"),
            ({"SMTPUser": "u", "SMTPPasswordCommand": "/bin/false"}, "SMTPPasswordCommand"),
        ]
        for extra, says in rows:
            with self.subTest(settings=extra), Upstream() as up:
                settings = relay_settings(up.port)
                settings.update(extra)
                with Tarvix(settings=settings) as t:
                    t.wait_started()
                    self.assertEqual(send(t, message(to="alice@office.example"),
                                          rcpts=("alice@office.example",))[0], 250)
                    start = len(t.lines)
                    code, text = send(t, message())
                    self.assertEqual(code, 451, text)
                    t.wait_for(lambda l: l.startswith("ERROR: ") and says in l, start=start)
                    self.assertEqual(up.received, [])
                    self.assertEqual(t.stop(), 0, t.transcript())

    def test_unknown_enumerations_keep_the_server_off(self):
        rows = [
            ({"SMTPTLS": "sometimes"}, "SMTPTLS=sometimes is not allowed: use none, starttls or implicit"),
            ({"SMTPAuth": "cram"}, "SMTPAuth=cram is not allowed: use login, plain or xoauth2 (or leave it out)"),
        ]
        for extra, failure in rows:
            with self.subTest(settings=extra), Tarvix(settings=relay_settings(25, **extra)) as t:
                self.assertEqual(t.wait_exit(), 1, t.transcript())
                self.assertIn("Tarvix SMTP Utility: " + failure, t.err_lines)
                self.assertEqual(t.lines[-1], "Server not started: " + failure)


def echoing_script(secrets_out):
    """Greets with AUTH, echoes whatever login it is sent and refuses it."""

    def script(peer):
        peer.greet(("AUTH LOGIN PLAIN XOAUTH2", "8BITMIME"))
        cmd = peer.line()
        secrets_out.append(cmd)
        if cmd and cmd.upper().startswith("AUTH LOGIN"):
            peer.send("334 VXNlcm5hbWU6")
            user = peer.line()
            peer.send("334 UGFzc3dvcmQ6")
            secret = peer.line()
            plain = base64.b64decode(secret).decode("latin-1")
            peer.send(f"535-5.7.8 you sent {user} {secret}\r\n535 5.7.8 that is {plain}")
        else:
            peer.send("535 5.7.8 you sent " + (cmd or ""))
        while peer.line() is not None:
            peer.send("221 bye")
    return script


class SecretsTest(unittest.TestCase):
    def test_upstream_secrets_from_the_settings_are_masked_everywhere(self):
        with tempfile.TemporaryDirectory() as d:
            command = os.path.join(d, "secret.sh")
            with open(command, "w") as f:
                f.write("#!/bin/sh\necho Cmd-Secret-99\n")
            os.chmod(command, 0o755)
            rows = [
                ({"SMTPUser": "relay", "SMTPPassword": "Relay-Pw-42"}, "Relay-Pw-42"),
                ({"SMTPUser": "relay", "SMTPPasswordCommand": command}, "Cmd-Secret-99"),
                ({"SMTPUser": "relay", "SMTPPassword": "Token-XYZ-77", "SMTPAuth": "xoauth2"}, "Token-XYZ-77"),
            ]
            for extra, secret in rows:
                seen = []
                with self.subTest(secret=secret), ScriptedUpstream(echoing_script(seen)) as up:
                    settings = relay_settings(up.port, SessionLog="session.log", **extra)
                    with Tarvix(settings=settings) as t:
                        t.wait_started()
                        code, text = send(t, message(), login="Client-Pw-1")
                        self.assertEqual(code, 451, text)
                        t.wait_for(lambda l: l.startswith("ERROR: "))
                        self.assertEqual(t.stop(), 0, t.transcript())
                        with open(os.path.join(t.folder, "session.log"), encoding="latin-1") as f:
                            log = f.read()
                    self.assertTrue(up.lines, "the upstream was asked")
                    forms = [secret, base64.b64encode(secret.encode()).decode()]
                    for where, content in (("reply", text), ("console", "\n".join(t.lines)), ("log", log)):
                        for form in forms:
                            self.assertNotIn(form, content, where)
                    self.assertTrue(any("********" in l for l in t.lines), t.transcript())


class TimeBoundTest(unittest.TestCase):
    """A slow, dripping or stalled upstream or a hanging pdftk: the client
    hears 451 within the handling bound, and switching off is not held."""

    BOUND_MS = 4000

    def run_bound(self, script, msg, login=None, tool=None, extra=None):
        with ScriptedUpstream(script) as up:
            settings = relay_settings(up.port, UpstreamTimeout=2, **(extra or {}))
            env_before = os.environ.get("TARVIX_TEST_HANDLING_LIMIT_MS")
            os.environ["TARVIX_TEST_HANDLING_LIMIT_MS"] = str(self.BOUND_MS)
            try:
                t = Tarvix(settings=settings).__enter__()
            finally:
                if env_before is None:
                    del os.environ["TARVIX_TEST_HANDLING_LIMIT_MS"]
                else:
                    os.environ["TARVIX_TEST_HANDLING_LIMIT_MS"] = env_before
            try:
                if tool:
                    fake_pdftk(t.folder, tool)
                t.wait_started()
                begun = time.monotonic()
                code, text = send(t, msg, login=login)
                took = time.monotonic() - begun
                self.assertEqual(t.stop(), 0, t.transcript())
            finally:
                t.__exit__(None, None, None)
            return code, text, took, up

    def test_slow_peers_never_outlast_the_bound(self):
        def slow_each(peer):
            # Every reply just under the per-reply limit of 2 s.
            peer.send("220 slow")
            while True:
                cmd = peer.line()
                if cmd is None:
                    return
                time.sleep(1.8)
                if cmd.upper() == "DATA":
                    peer.send("354 go on")
                    peer.data()
                    time.sleep(1.8)
                peer.send("250 ok")

        def drip(peer):
            for ch in "220 a greeting dripped one byte at a time\r\n":
                peer.conn.sendall(ch.encode())
                time.sleep(0.25)

        def stall_in_data(peer):
            peer.greet()
            while True:
                cmd = peer.line()
                if cmd is None or cmd.upper() == "DATA":
                    break
                peer.send("250 ok")
            peer.send("354 go on")
            time.sleep(30)  # never reads the data

        big = message(text=("x" * 998 + "\n") * 8000)
        rows = [("slow replies", slow_each, message()), ("dripped greeting", drip, message()),
                ("stops reading in DATA", stall_in_data, big)]
        for name, script, msg in rows:
            with self.subTest(row=name):
                code, text, took, _ = self.run_bound(script, msg)
                self.assertEqual(code, 451, text)
                self.assertLess(took, self.BOUND_MS / 1000 + 3, name)

    def test_hanging_pdftk_is_killed_at_the_bound(self):
        def fine(peer):
            peer.greet()
            peer.transaction()
        code, text, took, up = self.run_bound(fine, with_files(("a.pdf", PDF, "pdf")), login=PASSWORD,
                                              tool="sleep 600")
        self.assertEqual(code, 451, text)
        self.assertLess(took, self.BOUND_MS / 1000 + 3)
        self.assertEqual(up.data, [])

    def test_switching_off_cuts_a_relay_in_progress(self):
        reached = threading.Event()
        with ScriptedUpstream(silent_after_data(reached, threading.Event())) as up, \
                Tarvix(settings=relay_settings(up.port, UpstreamTimeout=600)) as t:
            t.wait_started()
            result = []
            client = threading.Thread(target=lambda: result.append(self._try_send(t)), daemon=True)
            client.start()
            self.assertTrue(reached.wait(30))
            begun = time.monotonic()
            self.assertEqual(t.stop(timeout=15), 0, t.transcript())
            self.assertLess(time.monotonic() - begun, 10)
            client.join(15)
            self.assertTrue(result and result[0] != 250, result)

    @staticmethod
    def _try_send(t):
        try:
            return send(t, message())[0]
        except (smtplib.SMTPException, OSError):
            return "closed"


class EnvelopeAndDataTest(unittest.TestCase):
    """What the scripted upstream reads: the envelope in RFC 5321 form, CR LF
    line ends only, BODY=8BITMIME where it belongs, a bounce's empty sender,
    and the first refusal deciding the reply."""

    def test_commands_and_data_as_the_upstream_reads_them(self):
        transactions = []

        def recorder(peer):
            peer.greet(("8BITMIME", "SIZE 100000000"))
            before = len(peer.owner.lines)
            body = peer.transaction()
            transactions.append((peer.owner.lines[before:], body))
            while peer.line() is not None:
                peer.send("221 bye")

        with ScriptedUpstream(recorder) as up, \
                Tarvix(settings=relay_settings(up.port, FromAddress="Office <office@office.example>")) as t:
            t.wait_started()
            # An injected parameter stays inside the quoted local part.
            self.assertEqual(send(t, message(), rcpts=('"x> NOTIFY=NEVER"@other.example',))[0], 250)
            # Bare CRs end lines as bare LFs do.
            raw = b"From: a@office.example\r\nTo: b@other.example\r\nSubject: cr\r\n\r\none\r.\rtwo\r\n"
            self.assertEqual(send(t, raw)[0], 250)
            # A bounce keeps its empty sender; 8-bit text is announced.
            eight_bit = ("From: a@office.example\r\nTo: b@other.example\r\nSubject: 8\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                         "Grüße\r\n").encode("utf-8")
            self.assertEqual(send(t, eight_bit, sender="")[0], 250)
            self.assertEqual(t.stop(), 0, t.transcript())
        self.assertEqual(len(transactions), 3)
        rcpt = [l for l in transactions[0][0] if l.upper().startswith("RCPT")]
        self.assertEqual(rcpt, ['RCPT TO:<"x> NOTIFY=NEVER"@other.example>'])
        data = transactions[1][1]
        self.assertNotIn(b"\r.\r", data)
        self.assertEqual(data.replace(b"\r\n", b""), data.replace(b"\r\n", b"").replace(b"\r", b""),
                         "no lone CR")
        mail = [l for l in transactions[2][0] if l.upper().startswith("MAIL")]
        self.assertEqual(len(mail), 1)
        self.assertIn("<>", mail[0])
        self.assertIn("BODY=8BITMIME", mail[0].upper())

    def test_first_refusal_decides_and_one_login_try(self):
        def refuse_and_close(peer):
            peer.greet()
            peer.transaction(data_reply="554 5.7.1 rejected for good")
            # closes at once: the RSET or QUIT after the refusal fails

        with ScriptedUpstream(refuse_and_close) as up, Tarvix(settings=relay_settings(up.port)) as t:
            t.wait_started()
            for _ in range(2):
                code, text = send(t, message())
                self.assertEqual(code, 554, text)
                self.assertIn("rejected for good", text)
            self.assertEqual(t.stop(), 0, t.transcript())

        def wrong_password(peer):
            peer.greet(("AUTH LOGIN PLAIN",))
            while True:
                cmd = peer.line()
                if cmd is None:
                    return
                if cmd.upper().startswith("AUTH LOGIN"):
                    peer.send("334 VXNlcm5hbWU6")
                    peer.line()
                    peer.send("334 UGFzc3dvcmQ6")
                    peer.line()
                    peer.send("535 5.7.8 bad credentials")
                elif cmd.upper().startswith("AUTH"):
                    peer.send("535 5.7.8 bad credentials")
                else:
                    peer.send("221 bye")
                    return

        with ScriptedUpstream(wrong_password) as up, \
                Tarvix(settings=relay_settings(up.port, SMTPUser="u", SMTPPassword="wrong")) as t:
            t.wait_started()
            self.assertEqual(send(t, message())[0], 451)
            self.assertEqual(t.stop(), 0, t.transcript())
        self.assertEqual(len([l for l in up.lines if l.upper().startswith("AUTH")]), 1, up.lines)

    def test_rebuilt_text_without_8bitmime_goes_quoted_printable(self):
        bodies = []

        def seven_bit_only(peer):
            peer.greet(("SIZE 1000000",))
            bodies.append(peer.transaction())
            while peer.line() is not None:
                peer.send("221 bye")

        with ScriptedUpstream(seven_bit_only) as up, Tarvix(settings=relay_settings(up.port)) as t:
            fake_pdftk(t.folder, "real")
            t.wait_started()
            self.assertEqual(send(t, message(text="Grüße\n", charset="utf-8"), login=PASSWORD)[0], 250)
            self.assertEqual(t.stop(), 0, t.transcript())
        self.assertTrue(all(b < 0x80 for b in bodies[0]), "7-bit only")
        self.assertIn(b"quoted-printable", bodies[0].lower())
        part = texts_of(bodies[0])[0]
        self.assertEqual(part.get_content().replace("\r\n", "\n").rstrip("\n"), "Grüße")


class OverridesTest(unittest.TestCase):
    def test_body_text_replaces_the_text_part_and_keeps_the_files(self):
        qp_file = b"line one\r\nno line break at the end\r"
        msg = with_files(("data.txt", qp_file, "octet-stream"), text="original text\n")
        for part in msg.walk():
            if part.get_filename() == "data.txt":
                del part["Content-Transfer-Encoding"]
                # quopri leaves the lone CR raw, and the generator would make
                # it a line break: the file's last byte goes escaped.
                part.set_payload(quopri.encodestring(qp_file).decode().replace("\r\n", "\n")
                                 .replace("\r", "=0D"))
                part["Content-Transfer-Encoding"] = "quoted-printable"
        with Upstream() as up, \
                Tarvix(settings=relay_settings(up.port, BodyText="Gescannt im Büro",
                                               FromAddress="Office <office@office.example>")) as t:
            t.wait_started()
            self.assertEqual(send(t, msg, sender="")[0], 250)
            mail_from, _, content, _ = up.wait(1)
            self.assertEqual(t.stop(), 0, t.transcript())
        self.assertEqual(mail_from, "<>", "a bounce stays a bounce")
        got = email.message_from_bytes(content, policy=policy.default)
        self.assertEqual(got["From"].addresses[0].addr_spec, "office@office.example")
        self.assertEqual(got["Message-ID"], "<scan-1@office.example>")
        texts = texts_of(content)
        self.assertEqual(len(texts), 1)
        self.assertEqual(texts[0].get_content_charset(), "utf-8")
        self.assertEqual(texts[0].get_content().replace("\r\n", "\n").rstrip("\n"), "\nGescannt im Büro")
        self.assertNotIn(b"original text", content)
        self.assertEqual(files_of(content)["data.txt"], qp_file)


class LeftoversTest(unittest.TestCase):
    def test_an_earlier_runs_leftovers_go_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as tmp:
            env_tmp = os.environ.get("TMPDIR")
            os.environ["TMPDIR"] = tmp
            try:
                t = Tarvix(settings={"SMTPHost": ""})
                stamp = "4.60000000000000E+0004"
                relay_folder = os.path.join(t.folder, stamp + "00004A3F19C2")
                os.mkdir(relay_folder)
                with open(os.path.join(relay_folder, "clear.pdf"), "wb") as f:
                    f.write(PDF)
                with open(os.path.join(t.folder, stamp + "0000DEADBEEF.eml"), "w") as f:
                    f.write("Subject: left\r\n\r\n")
                keep = ["alice", "report.eml", "notes.txt"]
                os.mkdir(os.path.join(t.folder, "alice"))
                for name in keep[1:]:
                    open(os.path.join(t.folder, name), "w").close()
                dead = subprocess.Popen(["true"])
                dead.wait()
                stale = os.path.join(tmp, f".tarvix-spare-{dead.pid}-1-0000abcd")
                live = os.path.join(tmp, f".tarvix-spare-{os.getpid()}-1-0000abcd")
                for path in (stale, live):
                    open(path, "w").close()
                with t:
                    t.wait_started()
                    t.wait_for(lambda l: l.startswith("Removed 4 files left by an earlier run"))
                    self.assertEqual(t.stop(), 0, t.transcript())
                    self.assertEqual(sorted(os.listdir(t.folder)), sorted(keep + ["tarvix-smtp.ini"]))
                self.assertFalse(os.path.exists(stale))
                self.assertTrue(os.path.exists(live), "a running program's spare stays")
            finally:
                if env_tmp is None:
                    del os.environ["TMPDIR"]
                else:
                    os.environ["TMPDIR"] = env_tmp


if __name__ == "__main__":
    unittest.main()
