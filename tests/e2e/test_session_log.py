"""The session log through the real program: SessionLog= attaches it; real
clients log in and send mail; the log shows the dialogue but neither the
passwords nor the mail."""

import base64
import os
import smtplib
import stat
import sys
import unittest
from email.message import EmailMessage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import Tarvix  # noqa: E402

PASSWORD = "Geheim-Passwort-42"
BODY = "The quarterly figures nobody may read in a log.\n"


def message():
    m = EmailMessage()
    m["From"] = "scanner@office.example"
    m["To"] = "scans@office.example"
    m["Subject"] = "Confidential subject line"
    m.set_content(BODY)
    m.add_attachment(b"%PDF-1.4 secret pages", maintype="application", subtype="pdf", filename="x.pdf")
    return m


def session(t, mechanism):
    with smtplib.SMTP("127.0.0.1", t.port, timeout=30) as s:
        s.ehlo("tester")
        authobject = s.auth_plain if mechanism == "PLAIN" else s.auth_login
        s.user, s.password = "alice", PASSWORD
        code, _ = s.auth(mechanism, authobject, initial_response_ok=(mechanism == "PLAIN"))
        assert code == 235, code
        s.send_message(message())


class SessionLogTest(unittest.TestCase):
    def test_log_shows_the_dialogue_without_secrets_or_mail(self):
        with Tarvix(settings={"SessionLog": "session.log", "MaxConnection": 4}) as t:
            t.wait_started()
            path = os.path.join(t.folder, "session.log")
            for mechanism in ("PLAIN", "LOGIN"):
                session(t, mechanism)
            first = t.wait_for(lambda l: l.endswith(" client disconnected"))
            t.wait_for(lambda l: l.endswith(" client disconnected"), start=first + 1)
            self.assertEqual(t.stop(), 0, t.transcript())
            with open(path, "rb") as f:
                log = f.read()
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        secrets = [PASSWORD.encode(), base64.b64encode(PASSWORD.encode()),
                   base64.b64encode(b"\0alice\0" + PASSWORD.encode()),
                   b"Confidential subject", b"quarterly figures", b"secret pages",
                   base64.b64encode(b"%PDF-1.4 secret pages")]
        for s in secrets:
            self.assertNotIn(s, log, s)
        self.assertIn(b"Recv : AUTH PLAIN ***<EOL>", log)
        self.assertIn(b"Recv : AUTH LOGIN<EOL>", log)
        self.assertEqual(log.count(b"Recv : ***<EOL>"), 2, log)  # the two LOGIN answers
        self.assertEqual(log.count(b"Recv : [message data: "), 2, log)
        self.assertIn(b"Stat Connected.", log)
        self.assertIn(b"Sent : 250 ", log)

    def test_a_log_that_cannot_be_opened_gives_one_error_and_mail_goes_on(self):
        with Tarvix(settings={"SessionLog": "/nonexistent/tarvix/session.log"}) as t:
            t.wait_started()
            for _ in range(2):
                with smtplib.SMTP("127.0.0.1", t.port, timeout=30) as s:
                    s.ehlo("tester")
                    s.send_message(message())
            t.wait_for(lambda l: l.endswith(" Attachment saved"))
            self.assertEqual(t.stop(), 0, t.transcript())
            errors = [l for l in t.lines if l.startswith("ERROR: ")]
            self.assertEqual(errors, ['ERROR: Cannot create file "/nonexistent/tarvix/session.log". '
                                      'No such file or directory (the session log is stopped)'],
                             t.transcript())
            self.assertEqual(len(os.listdir(os.path.join(t.folder, "scans"))), 2)

    def test_no_setting_writes_no_log(self):
        with Tarvix() as t:
            t.wait_started()
            with smtplib.SMTP("127.0.0.1", t.port, timeout=30) as s:
                s.ehlo("tester")
            t.wait_for(lambda l: l.endswith(" client disconnected"))
            self.assertEqual(t.stop(), 0)
            self.assertEqual([n for n in os.listdir(t.folder) if n.endswith(".log")], [])


if __name__ == "__main__":
    unittest.main()
