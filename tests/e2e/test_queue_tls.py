"""The relay queue's delivery thread with the relay settings of today:
STARTTLS with a login, XOAUTH2 with a token from the password command, and
a wrong password, against aiosmtpd with TLS. Several queued messages go
over one encrypted connection with one login; no secret reaches a line or
a queue file."""

import base64
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tls  # noqa: E402  (the certificates and the TLS upstream)
from queue_e2e import HeldPort, mail, queue_ids, queue_settings, send, sigusr1_retry, wait_until  # noqa: E402
from tarvix_e2e import Tarvix  # noqa: E402
from test_tls import SECRET, TOKEN, USER, TLSUpstream, cert  # noqa: E402


def setUpModule():
    test_tls.setUpModule()


def tearDownModule():
    test_tls.tearDownModule()


def tls_settings(port, **extra):
    settings = queue_settings(port, SMTPCAFile=cert("ca"), SMTPUser=USER, SMTPPassword=SECRET, SMTPTLS="starttls")
    settings.update(extra)
    return settings


class QueueTLSTest(unittest.TestCase):
    def test_kept_connection_is_encrypted_and_logged_in_once(self):
        with tempfile.TemporaryDirectory(prefix="tarvix-tls-cmd-") as d:
            command = os.path.join(d, "token.sh")
            with open(command, "w") as f:
                f.write(f"#!/bin/sh\necho '{TOKEN}'\n")
            os.chmod(command, 0o755)
            rows = [("STARTTLS and LOGIN", {}, "LOGIN"),
                    ("XOAUTH2 from the password command",
                     {"SMTPAuth": "xoauth2", "SMTPPassword": "", "SMTPPasswordCommand": command}, "XOAUTH2")]
            for name, extra, mechanism in rows:
                with self.subTest(row=name):
                    up = TLSUpstream("starttls")
                    down = HeldPort(up.port)
                    with down, Tarvix(settings=tls_settings(up.port, **extra)) as t:
                        t.wait_started()
                        # Queued while the upstream is down, then all at once.
                        for i in range(3):
                            self.assertEqual(send(t.port, mail(f"tls-{i}@office.example")), (250, ""))
                        wait_until(lambda: sum(l.startswith("Deferred ") for l in t.lines) == 3,
                                   what="three deferrals")
                        down.release()
                        with up:
                            sigusr1_retry(t)
                            got = [up.wait(n) for n in (1, 2, 3)]
                            wait_until(lambda: not queue_ids(t.folder), what="an empty queue")
                            self.assertEqual(t.stop(), 0, t.transcript())
                        self.assertTrue(all(g[3] and g[4] for g in got), "encrypted and logged in")
                        self.assertEqual(up.logins, [(mechanism, USER)], "one login for the kept connection")
                        self.assert_no_secret(t)

    def test_a_wrong_password_defers_without_showing_it(self):
        with TLSUpstream("starttls", secret="another secret") as up, Tarvix(settings=tls_settings(up.port)) as t:
            t.wait_started()
            self.assertEqual(send(t.port, mail("wrong-pass@office.example")), (250, ""))
            deferred = t.wait_for(lambda l: l.startswith("Deferred "))
            self.assertIn("535", t.lines[deferred])
            self.assertEqual(len(queue_ids(t.folder)), 1)
            self.assertEqual(up.received, [])
            self.assertEqual(t.stop(), 0, t.transcript())
            self.assert_no_secret(t)

    def assert_no_secret(self, t):
        forms = [SECRET, TOKEN, base64.b64encode(SECRET.encode()).decode()]
        stored = ""
        queue = os.path.join(t.folder, "queue")
        for name in os.listdir(queue):
            if name.endswith((".env", ".msg")):
                with open(os.path.join(queue, name), encoding="latin-1") as f:
                    stored += f.read()
        with open(os.path.join(t.folder, "history.jsonl"), encoding="utf-8") as f:
            stored += f.read()
        for form in forms:
            self.assertNotIn(form, "\n".join(t.lines + t.err_lines))
            self.assertNotIn(form, stored)


if __name__ == "__main__":
    unittest.main()
