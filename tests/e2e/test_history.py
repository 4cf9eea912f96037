"""What became of each message, through the real program: the outcome line on
the console (always the message's last), the history file read with python's
json, "--history" and "--check" against aiosmtpd with a good and a wrong
login."""

import json
import os
import re
import smtplib
import socket
import stat
import subprocess
import sys
import unittest

from aiosmtpd.controller import Controller

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tls  # noqa: E402  (the certificates and the TLS upstream)
from tarvix_e2e import EXE, Tarvix, free_port, write_settings  # noqa: E402
from upstream_e2e import RecordingUpstream  # noqa: E402

OUTCOME = re.compile(r"^.* Outcome: client (\S+)(?: login (\S+))? from <(.*?)> to (.*) \((\d+) bytes\): (.*)$")


def setUpModule():
    test_tls.setUpModule()


def tearDownModule():
    test_tls.tearDownModule()


class MixedUpstream(RecordingUpstream):
    """Takes mail, but refuses reject@ for good and tempfail@ for now."""

    def __init__(self):
        super().__init__()
        self.controller = Controller(self, hostname="127.0.0.1", port=self.port)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject@"):
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if any(r.startswith("tempfail@") for r in envelope.rcpt_tos):
            return "451 4.3.0 Try again later"
        self.record((envelope.mail_from, list(envelope.rcpt_tos)))
        return "250 2.0.0 Ok: queued as ABC123"


def mime(to, subject, attachment=None):
    """A message as bytes with CR LF line ends, subject bytes as given."""
    head = (b"From: scanner@office.example\r\nTo: " + to.encode() + b"\r\nSubject: " + subject +
            b"\r\nMessage-ID: <" + subject.hex().encode() + b"@office.example>\r\nMIME-Version: 1.0\r\n")
    if attachment is None:
        return head + b"Content-Type: text/plain\r\n\r\nJust text.\r\n"
    return (head + b"Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
            b"See attached.\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: 7bit\r\n"
            b"Content-Disposition: attachment; filename=\"" + attachment.encode() + b"\"\r\n\r\nscan data\r\n--B--\r\n")


class HistoryTest(unittest.TestCase):
    def send(self, t, rcpts, data, login=None):
        """Sends data; returns the DATA reply code (250, 451, 554)."""
        with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
            s.ehlo("tester")
            if login:
                s.login(login, "secret pdf pass")
            try:
                s.sendmail("scanner@office.example", rcpts, data)
                return 250
            except smtplib.SMTPDataError as e:
                return e.smtp_code

    def outcome_after(self, t, start):
        """The index of the next outcome line at or after start."""
        return t.wait_for(lambda l: " Outcome: client " in l, start=start, timeout=60)

    def test_mixed_run_lines_history_and_table(self):
        up = MixedUpstream()
        with up, Tarvix(settings={"SMTPHost": "127.0.0.1", "SMTPPort": up.port,
                                  "DetachDomain": "office.example"}) as t:
            t.wait_started()
            cases = [
                # (what, rcpts, data, login, reply, result pattern)
                ("saved", ["a@office.example"], mime("a@office.example", b"Scan 10:42", "scan.txt"), "scanner",
                 250, r"^saved 1 files for a@office\.example$"),
                ("relayed", ["boss@other.example"], mime("boss@other.example", b"Invoice M\xe4rz \x01", None), None,
                 250, r"^relayed to 127\.0\.0\.1:%d for boss@other\.example: 250 2\.0\.0 Ok: queued as ABC123$"
                 % up.port),
                ("saved and relayed", ["b@office.example", "boss@other.example"],
                 mime("b@office.example", b"Both", "both.txt"), None, 250,
                 r"^saved 1 files for b@office\.example; relayed to 127\.0\.0\.1:%d for boss@other\.example: "
                 r"250 2\.0\.0 Ok: queued as ABC123$" % up.port),
                ("refused for good", ["reject@other.example"], mime("reject@other.example", b"Nobody", None), None,
                 554, r"^refused 554: Upstream server refused the message: No such user here$"),
                ("refused for now", ["tempfail@other.example"], mime("tempfail@other.example", b"Later", None), None,
                 451, r"^refused 451: Try again later$"),
                ("no attachment", ["c@office.example"], mime("c@office.example", b"Just text", None), None,
                 250, r"^no attachment, nothing saved$"),
            ]
            for what, rcpts, data, login, reply, result in cases:
                with self.subTest(what):
                    start = len(t.lines)
                    self.assertEqual(self.send(t, rcpts, data, login), reply, t.transcript())
                    i = self.outcome_after(t, start)
                    m = OUTCOME.match(t.lines[i])
                    self.assertIsNotNone(m, t.lines[i])
                    client, name, sender, to, size, text = m.groups()
                    self.assertEqual(client, "127.0.0.1")
                    self.assertEqual(name, login)
                    self.assertEqual(sender, "scanner@office.example")
                    self.assertEqual(to, ", ".join("<%s>" % r for r in rcpts))
                    self.assertEqual(int(size), len(data))
                    self.assertRegex(text, result)
                    # the outcome is the message's last line: only the session's end follows
                    end = t.wait_for(lambda l: l.endswith(" client disconnected"), start=i)
                    self.assertTrue(all("Rcpt to:" not in l and "Message" not in l for l in t.lines[i + 1:end]),
                                    t.lines[i:end + 1])
                    if reply != 250:
                        self.assertNotIn("Message sent! ", t.lines[start:i])
            self.assertEqual(t.stop(), 0, t.transcript())

            path = os.path.join(t.folder, "history.jsonl")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode) & 0o137, 0, "not group-writable, not for others")
            with open(path, encoding="utf-8", errors="strict") as f:
                raw = f.read().splitlines()
            entries = [json.loads(line) for line in raw]
            self.assertEqual(len(entries), len(cases))
            for entry, (what, rcpts, data, login, reply, result) in zip(entries, cases):
                with self.subTest(what):
                    self.assertEqual(entry["client"], "127.0.0.1")
                    self.assertEqual(entry["login"], login or "")
                    self.assertEqual(entry["from"], "scanner@office.example")
                    self.assertEqual(entry["to"], rcpts)
                    self.assertEqual(entry["size"], len(data))
                    self.assertRegex(entry["result"], result)
                    self.assertEqual(entry["ok"], reply == 250)
                    self.assertIsInstance(entry["duration_ms"], int)
                    self.assertGreaterEqual(entry["duration_ms"], 0)
                    self.assertTrue(entry["message_id"].endswith("@office.example>"))
                    self.assertEqual([r["recipient"] for r in entry["results"]], rcpts)
                    for r in entry["results"]:
                        if reply != 250:
                            self.assertEqual(r["action"], "refused")
                            self.assertEqual(r["code"], str(reply))
                        elif r["recipient"].endswith("@office.example"):
                            self.assertIn(r["action"], ("saved", "nothing_saved"))
                            for p in r.get("files", []):
                                self.assertTrue(os.path.isfile(p), p)
                                self.assertTrue(p.startswith(os.path.join(t.folder, r["recipient"].split("@")[0])))
                        else:
                            self.assertEqual(r["action"], "relayed")
                            self.assertEqual(r["server"], "127.0.0.1:%d" % up.port)
                            self.assertEqual(r["reply"], "250 2.0.0 Ok: queued as ABC123")
                    saved = [p for r in entry["results"] for p in r.get("files", [])]
                    self.assertEqual(entry["files"], saved)
            self.assertEqual(entries[0]["subject"], "Scan 10:42")
            self.assertEqual(len(entries[0]["files"]), 1)
            # an 8-bit subject and a control character stay valid JSON
            self.assertTrue(entries[1]["subject"].startswith("Invoice M"), entries[1]["subject"])
            self.assertNotIn("secret pdf pass", "\n".join(raw + t.lines))

            table = subprocess.run([EXE, "--history", "4", "--dir", t.folder], capture_output=True, text=True,
                                   timeout=30)
            self.assertEqual(table.returncode, 0, table.stderr)
            rows = table.stdout.splitlines()
            self.assertEqual(len(rows), 5, table.stdout)
            self.assertTrue(rows[0].startswith("Time"))
            self.assertIn("Both", rows[1])
            self.assertIn("! refused 554", rows[2])
            self.assertIn("! refused 451", rows[3])
            self.assertIn("Just text", rows[4])
            self.assertIn("no attachment, nothing saved", rows[4])
            default = subprocess.run([EXE, "--history", "--settings", os.path.join(t.folder, "tarvix-smtp.ini"),
                                      "--dir", t.folder], capture_output=True, text=True, timeout=30)
            self.assertEqual(len(default.stdout.splitlines()), 1 + len(cases), default.stdout)

    def test_history_off_and_elsewhere(self):
        with Tarvix(settings={"History": ""}) as t:
            t.wait_started()
            self.assertEqual(self.send(t, ["a@x"], mime("a@x", b"No history", None)), 250)
            self.outcome_after(t, 0)
            self.assertEqual(t.stop(), 0)
            self.assertFalse(os.path.exists(os.path.join(t.folder, "history.jsonl")))
            off = subprocess.run([EXE, "--history", "--dir", t.folder], capture_output=True, text=True, timeout=30)
            self.assertEqual(off.returncode, 1)
            self.assertIn("history is off", off.stderr)


class CheckTest(unittest.TestCase):
    def check(self, settings):
        import tempfile
        with tempfile.TemporaryDirectory(prefix="tarvix-check-") as d:
            write_settings(d, settings)
            r = subprocess.run([EXE, "--check", "--dir", d], capture_output=True, text=True, timeout=60)
            return r.returncode, r.stdout.splitlines(), r.stderr

    def test_good_and_failing_upstreams(self):
        closed = free_port()
        cases = [
            ("good STARTTLS login", test_tls.TLSUpstream("starttls"), {"SMTPTLS": "starttls"}, 0,
             ["Connected, TLS protects the connection", "Logged in as " + test_tls.USER, "Disconnected (QUIT)",
              "Check passed"]),
            ("wrong login", test_tls.TLSUpstream("starttls", secret="other"), {"SMTPTLS": "starttls"}, 1,
             ["ERROR: Upstream login refused: 535 5.7.8 Authentication credentials invalid (SMTPUser=" +
              test_tls.USER + ", SMTPAuth)"]),
            ("no STARTTLS", test_tls.TLSUpstream("plain"), {"SMTPTLS": "starttls"}, 1,
             ["ERROR: 127.0.0.1:{port} offers no STARTTLS (SMTPTLS=starttls): SSL is not available on this "
              "server."]),
            ("unknown CA", test_tls.TLSUpstream("starttls", cert_name="self"),
             {"SMTPTLS": "starttls", "SMTPCAFile": None}, 1,
             ["ERROR: TLS with 127.0.0.1:{port} (SMTPTLS=starttls) failed: certificate verify failed: "
              "self-signed certificate (set SMTPCAFile for a private CA)"]),
        ]
        for name, upstream, extra, status, expected in cases:
            with self.subTest(name), upstream as up:
                settings = test_tls.relay_settings(up.port, **extra)
                settings = {k: v for k, v in settings.items() if v is not None}
                code, lines, err = self.check(settings)
                self.assertEqual(code, status, lines + [err])
                for line in expected:
                    self.assertIn(line.format(port=up.port), lines)
                self.assertFalse(any(test_tls.SECRET in l for l in lines + [err]), "no secret is shown")
                self.assertIn("Relaying other mail to 127.0.0.1:%d (starttls, login as %s)" % (up.port, test_tls.USER),
                              lines)
                if status == 0:
                    self.assertEqual(up.logins, [("LOGIN", test_tls.USER)])

        code, lines, _ = self.check({"SMTPHost": "127.0.0.1", "SMTPPort": closed})
        self.assertEqual(code, 1)
        self.assertRegex(lines[-1], r"^ERROR: Relay to 127\.0\.0\.1:%d \(SMTPHost, SMTPPort\) failed: "
                                    r"Socket Error # 10061\s+Connection refused\.$" % closed)
        code, lines, _ = self.check({})
        self.assertEqual(code, 0)
        self.assertEqual(lines[-2:], ["No relay host (SMTPHost): nothing to connect to", "Check passed"])
        code, lines, _ = self.check({"SMTPTLS": "sometimes"})
        self.assertEqual(code, 1)
        self.assertEqual(lines[-1], "ERROR: SMTPTLS=sometimes is not allowed: use none, starttls or implicit")


if __name__ == "__main__":
    unittest.main()
