"""A real SMTP client (python3's smtplib) against the program in console mode:
the complete session with AUTH LOGIN, and the connection limit."""

import os
import re
import smtplib
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import Tarvix  # noqa: E402

STAMPED_DISCONNECT = re.compile(r"^\S.* client disconnected$")


class SmtpSessionTest(unittest.TestCase):
    def test_complete_session(self):
        with Tarvix() as t:
            t.wait_for("Server Started")
            smtp = smtplib.SMTP(timeout=10)
            self.assertEqual(smtp.connect("127.0.0.1", t.port), (220, b"Welcome to the SMTP Server"))
            self.assertEqual(smtp.ehlo("pc1"), (250, b"Hello pc1\nAUTH LOGIN\nENHANCEDSTATUSCODES"))
            self.assertTrue(smtp.has_extn("auth") and "LOGIN" in smtp.esmtp_features["auth"].split())

            # The LOGIN exchange with both prompts, as the server offers it.
            self.assertEqual(smtp.docmd("AUTH", "LOGIN"), (334, b"VXNlcm5hbWU6"))
            self.assertEqual(smtp.docmd(smtplib.encode_base64(b"scanner", eol="")), (334, b"UGFzc3dvcmQ6"))
            self.assertEqual(smtp.docmd(smtplib.encode_base64(b" pdf pass ", eol="")),
                             (235, b"2.7.0  welcome scanner"))

            self.assertEqual(smtp.mail("s@example.com"), (250, b"2.1.0 s@example.com Address Okay"))
            self.assertEqual(smtp.rcpt("r@example.org"), (250, b"2.1.5 r@example.org Address Okay"))
            self.assertEqual(smtp.rcpt("Second <r2@example.org>"), (250, b"2.1.5 r2@example.org Address Okay"))
            message = (b"From: s@example.com\r\nTo: r@example.org\r\nSubject: hello\r\n\r\n"
                       b".leading dot\r\nbody\r\n")
            self.assertEqual(smtp.data(message), (250, b"Ok"))
            self.assertEqual(smtp.quit(), (221, b"Signing Off"))

            disconnected = t.wait_for(lambda l: STAMPED_DISCONNECT.match(l) is not None)
            first = t.wait_for("Rcpt to: r@example.org")
            second = t.wait_for("Rcpt to: r2@example.org")
            self.assertLess(first, second)
            self.assertLess(second, disconnected)
            self.assertEqual(t.stop(), 0, t.transcript())
            self.assertEqual(sum(1 for l in t.lines if l.endswith(" client disconnected")), 1, t.transcript())

    def test_smtplib_login_sends_the_user_name_with_the_command(self):
        # smtplib's own login() puts the user name on the AUTH line (LOGIN) or
        # sends everything at once (PLAIN); both must log in as that user.
        with Tarvix() as t:
            t.wait_for("Server Started")
            for mechanism in ("LOGIN", "PLAIN"):
                with smtplib.SMTP("127.0.0.1", t.port, timeout=10) as smtp:
                    smtp.ehlo("pc1")
                    if mechanism == "PLAIN":
                        smtp.esmtp_features["auth"] = "PLAIN"  # the server offers LOGIN only
                    self.assertEqual(smtp.login("scanner", " pdf pass "), (235, b"2.7.0  welcome scanner"),
                                     mechanism)
                    smtp.quit()
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_helo_session_has_no_enhanced_codes(self):
        with Tarvix() as t:
            t.wait_for("Server Started")
            smtp = smtplib.SMTP("127.0.0.1", t.port, timeout=10)
            self.assertEqual(smtp.helo("pc1"), (250, b"Hello pc1"))
            self.assertEqual(smtp.docmd("AUTH", "LOGIN"), (503, b"Bad sequence of commands"))
            self.assertEqual(smtp.mail("s@example.com"), (250, b"s@example.com Address Okay"))
            self.assertEqual(smtp.rcpt("r@example.org"), (250, b"r@example.org Address Okay"))
            self.assertEqual(smtp.noop(), (250, b"2.0.0 Ok"))
            self.assertEqual(smtp.data(b"To: r@example.org\r\n\r\nx\r\n"), (250, b"Ok"))
            # The client closes without QUIT: the session still ends once.
            smtp.close()
            t.wait_for(lambda l: STAMPED_DISCONNECT.match(l) is not None)
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_silent_client_holds_the_only_session(self):
        with Tarvix(settings={"MaxConnection": 1}) as t:
            t.wait_for("Server Started")
            silent = socket.create_connection(("127.0.0.1", t.port), timeout=10)
            reader = silent.makefile("rb")
            try:
                self.assertEqual(reader.readline(), b"220 Welcome to the SMTP Server\r\n")
                with self.assertRaises(smtplib.SMTPConnectError) as over:
                    smtplib.SMTP("127.0.0.1", t.port, timeout=10)
                self.assertEqual((over.exception.smtp_code, over.exception.smtp_error),
                                 (300, b"Too many connections. Try again later."))
                # The silent session goes on.
                silent.sendall(b"NOOP\r\n")
                self.assertEqual(reader.readline(), b"250 2.0.0 Ok\r\n")
            finally:
                reader.close()
                silent.close()
            # Its end frees the place for the next client. The disconnect line
            # comes just before the session leaves the count, so a client that
            # arrives in between may still be refused: retry, bounded.
            t.wait_for(lambda l: STAMPED_DISCONNECT.match(l) is not None)
            for attempt in range(200):
                try:
                    smtp = smtplib.SMTP("127.0.0.1", t.port, timeout=10)
                    break
                except smtplib.SMTPConnectError as e:
                    self.assertEqual(e.smtp_code, 300)
            else:
                self.fail("the place was never freed\n" + t.transcript())
            self.assertEqual(smtp.noop(), (250, b"2.0.0 Ok"))
            smtp.quit()
            self.assertEqual(t.stop(), 0, t.transcript())
            # The refused client caused no disconnect line of its own.
            self.assertEqual(sum(1 for l in t.lines if l.endswith(" client disconnected")), 2, t.transcript())


if __name__ == "__main__":
    unittest.main()
