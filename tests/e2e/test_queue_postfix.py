"""Postfix as the relay queue's upstream: a private instance on loopback
(root only; skipped with the reason when it cannot start) comes up after the
program has queued a message for it, takes it on the next try and passes it
to an aiosmtpd sink."""

import os
import re
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postfix_e2e import start_private_postfix, stop_private_postfix  # noqa: E402
from queue_e2e import HeldPort, QueueUpstream, mail, queue_ids, queue_settings, send, sigusr1_retry, wait_until  # noqa: E402
from tarvix_e2e import Tarvix  # noqa: E402


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


class PostfixUpstreamTest(unittest.TestCase):
    def test_postfix_coming_up_receives_the_queued_message(self):
        with tempfile.TemporaryDirectory(prefix="tarvix-postfix-") as base, QueueUpstream() as sink:
            down = HeldPort()
            port = down.port
            with down, Tarvix(settings=queue_settings(port)) as t:
                t.wait_started()
                self.assertEqual(send(t.port, mail("for-postfix@office.example")), (250, ""))
                deferred = t.wait_for(lambda l: l.startswith("Deferred ") and "boss@other.example" in l)
                qid = t.lines[deferred].split()[1]
                self.assertEqual(queue_ids(t.folder), [qid])

                down.release()
                conf, why = start_private_postfix(base, [
                    "myhostname = upstream.test",
                    "mydomain = upstream.test",
                    "mydestination =",
                    "mynetworks = 127.0.0.0/8",
                    f"relayhost = [127.0.0.1]:{sink.port}",
                    "local_transport = error:no local delivery",
                ], smtpd_port=port)
                if why:
                    self.skipTest(why)
                try:
                    wait_until(lambda: accepts(port), what="postfix listening")
                    sigusr1_retry(t)
                    t.wait_for(lambda l: re.match(rf"^Delivered {qid} to boss@other\.example: 250 2\.0\.0 Ok", l)
                               is not None, timeout=60)
                    wait_until(lambda: not queue_ids(t.folder), what="an empty queue")
                    mail_from, rcpts, content, _ = sink.wait(1, timeout=60)
                finally:
                    stop_private_postfix(conf)
                self.assertEqual((mail_from, rcpts), ("scanner@office.example", ["boss@other.example"]))
                self.assertIn(b"Message-ID: <for-postfix@office.example>", content)
                self.assertIn(b"by upstream.test (Postfix) with ESMTP", content, "it went through postfix")
                self.assertEqual(t.stop(), 0, t.transcript())


if __name__ == "__main__":
    unittest.main()
