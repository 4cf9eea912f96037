"""The relay queue through the real program: while the upstream is down the
sender still hears 250 and the message waits in queue/ (0700, listed by
--queue while the server runs); once the upstream is up, SIGUSR1 or the
retry time delivers every waiting message over one connection, and the
history tells each recipient's end under the message's queue id. A retry
asked for while a try runs is not lost; a logged-in client's PDF waits
locked and no password is stored. Switching off cuts a hanging delivery and
keeps the message; with the queue off the relay answers as before."""

import base64
import os
import re
import smtplib
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queue_e2e import (HeldPort, QueueUpstream, history, mail, queue_files, queue_ids, queue_settings,  # noqa: E402
                       send, sigusr1_retry, wait_until)
from tarvix_e2e import EXE, Tarvix  # noqa: E402
from upstream_e2e import ScriptedUpstream, attachments_of, needs_password, silent_after_data  # noqa: E402

TEST_DATA = os.environ.get("TARVIX_TEST_DATA", "")
PDF = open(os.path.join(TEST_DATA, "onepage.pdf"), "rb").read() if TEST_DATA else b""

QUEUED = re.compile(r"^Queued ([0-9A-F]{16}) for (\d+) recipients$")


def queued_ids(t, count, start=0):
    """The ids of the first count "Queued" lines at or after start."""
    ids = []
    i = start
    while len(ids) < count:
        i = t.wait_for(lambda l: QUEUED.match(l) is not None, start=i) + 1
        ids.append(QUEUED.match(t.lines[i - 1]).groups())
    return ids


class UpstreamDownTest(unittest.TestCase):
    # Message 0 also has a local recipient (no attachment: nothing saved) and
    # two outside ones; the others one outside recipient each.
    RCPTS = [["alice@office.example", "boss@other.example", "carol@client.example"]] + \
        [["boss@other.example"]] * 4

    def test_kept_while_down_then_delivered_over_one_connection(self):
        rows = [("SIGUSR1", 3600, True), ("retry time", 1, False)]
        for name, retry, signal_it in rows:
            with self.subTest(row=name):
                self.run_row(name.replace(" ", "-"), retry, signal_it)

    def run_row(self, name, retry, signal_it):
        down = HeldPort()
        port = down.port
        with down, Tarvix(settings=queue_settings(port, QueueRetry=retry)) as t:
            t.wait_started()
            mids = [f"down-{name}-{i}@office.example" for i in range(len(self.RCPTS))]
            start = len(t.lines)
            for mid, rcpts in zip(mids, self.RCPTS):
                self.assertEqual(send(t.port, mail(mid), rcpts), (250, ""), t.transcript())
            ids = queued_ids(t, len(mids), start)
            self.assertEqual([int(n) for _, n in ids], [2, 1, 1, 1, 1])
            ids = [i for i, _ in ids]
            self.assertEqual(ids, sorted(ids), "ids grow in the order of arrival")
            for qid in ids:
                t.wait_for(lambda l: l.startswith(f"Deferred {qid} for boss@other.example: ") and
                           "; next try at " in l, start=start)
            t.wait_for("alice@office.example: no attachment, nothing saved", start=start)

            if signal_it:
                # The entries as files, while the program runs and waits an hour.
                queue = os.path.join(t.folder, "queue")
                self.assertEqual(stat.S_IMODE(os.stat(queue).st_mode), 0o700)
                self.assertEqual(queue_ids(t.folder), ids)
                # The deferral's state is written just after its line.
                whole = sorted(["failed"] + [i + ".msg" for i in ids] + [i + ".env" for i in ids])
                wait_until(lambda: queue_files(t.folder) == whole, timeout=10, what=f"{whole} in queue/")
                for qid, mid in zip(ids, mids):
                    with open(os.path.join(queue, qid + ".msg"), "rb") as f:
                        self.assertIn(f"Message-ID: <{mid}>".encode(), f.read())
                listed = subprocess.run([EXE, "--queue", "--dir", t.folder], capture_output=True, text=True,
                                        timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                for qid in ids:
                    self.assertIn(qid, listed.stdout)
                self.assertIn(f"5 messages waiting in {t.folder.rstrip('/')}/queue/; 0 given up in",
                              listed.stdout)
                self.assertIn("boss@other.example", listed.stdout)
                self.assertIn("Connection refused", listed.stdout, "the last reason")

            down.release()
            with QueueUpstream(port=port) as up:
                if signal_it:
                    sigusr1_retry(t)
                for n in range(1, len(mids) + 1):
                    up.wait(n, timeout=30)
                self.assertEqual(up.connections(), 1, [e[3] for e in up.received])
                got = {e[2].split(b"Message-ID: <")[1].split(b">")[0].decode(): e for e in up.received}
                self.assertEqual(sorted(got), sorted(mids))
                self.assertEqual(got[mids[0]][1], ["boss@other.example", "carol@client.example"])
                self.assertEqual(got[mids[0]][0], "scanner@office.example")
                wait_until(lambda: not queue_ids(t.folder), what="an empty queue")
                for qid, rcpts in zip(ids, self.RCPTS):
                    for r in rcpts[1:] if qid == ids[0] else rcpts:
                        t.wait_for(lambda l: l.startswith(f"Delivered {qid} to {r}: 250 "))

                # The same program, long after: a new message goes at once.
                mid = f"after-{name}@office.example"
                self.assertEqual(send(t.port, mail(mid)), (250, ""))
                last = up.wait(len(mids) + 1)
                self.assertIn(f"<{mid}>".encode(), last[2])
                wait_until(lambda: not queue_ids(t.folder), what="an empty queue")
                self.assertEqual(t.stop(), 0, t.transcript())

            self.assertEqual(queue_files(t.folder), ["failed"])
            self.assert_history(t.folder, ids, self.RCPTS)

    def assert_history(self, folder, ids, rcpts):
        lines = history(folder)
        for qid, to in zip(ids, rcpts):
            outside = [r for r in to if not r.endswith("@office.example")]
            mine = [h for h in lines if h.get("queue_id") == qid]
            intake = [h for h in mine if any(r["action"] == "queued" for r in h["results"])]
            self.assertEqual(len(intake), 1, mine)
            self.assertEqual(intake[0]["to"], to)
            self.assertEqual(sorted(r["recipient"] for r in intake[0]["results"] if r["action"] == "queued"),
                             outside)
            delivered = [h for h in mine if h not in intake]
            self.assertEqual(sorted(h["to"][0] for h in delivered), outside, mine)
            for h in delivered:
                self.assertEqual(len(h["results"]), 1)
                self.assertEqual(h["results"][0]["action"], "relayed")
                self.assertTrue(h["results"][0]["reply"].startswith("250"), h)
                self.assertTrue(h["ok"], h)


class RetryDuringATryTest(unittest.TestCase):
    def test_a_retry_asked_while_a_try_runs_is_not_lost(self):
        """SIGUSR1 while the first try of a round still waits for a slow
        refusal: the upstream is back right after, and neither that message
        nor the rest of the round may wait for the next retry time."""
        first, refused = threading.Event(), threading.Event()
        connections = []

        def slow_refusal_then_good(peer):
            connections.append(peer)
            if len(connections) == 1:
                first.set()
                refused.wait(20)
                peer.send("421 4.3.2 not yet")
                return
            peer.greet()
            while peer.transaction() is not None:
                pass

        down = HeldPort()
        port = down.port
        with down, Tarvix(settings=queue_settings(port)) as t:
            t.wait_started()
            mids = [f"race-{i}@office.example" for i in range(3)]
            for mid in mids:
                self.assertEqual(send(t.port, mail(mid)), (250, ""))
            ids = [i for i, _ in queued_ids(t, 3)]
            for qid in ids:
                t.wait_for(lambda l: l.startswith(f"Deferred {qid} for "))
            down.release()
            with ScriptedUpstream(slow_refusal_then_good, port=port) as up:
                sigusr1_retry(t)
                self.assertTrue(first.wait(20), t.transcript())
                sigusr1_retry(t)
                refused.set()
                t.wait_for(lambda l: l.startswith(f"Deferred {ids[0]} for ") and "failed: 421 4.3.2 not yet; next try at " in l)
                for qid in ids:
                    t.wait_for(lambda l: l.startswith(f"Delivered {qid} to boss@other.example: 250 "))
                self.assertEqual(len(up.data), 3)
                self.assertEqual(t.stop(), 0, t.transcript())


class LoginTest(unittest.TestCase):
    def test_a_logged_in_clients_pdf_is_locked_before_it_is_queued(self):
        """What waits in queue/ holds the PDF locked and nothing of the
        client's password."""
        password = "Queue pass 7"
        msg = MIMEMultipart()
        msg["From"] = "scanner@office.example"
        msg["To"] = "boss@other.example"
        msg["Subject"] = "locked scan"
        msg["Message-ID"] = "<locked@office.example>"
        msg.attach(MIMEText("Scan attached.", "plain", "us-ascii"))
        part = MIMEApplication(PDF, "pdf")
        part.add_header("Content-Disposition", "attachment", filename="scan.pdf")
        msg.attach(part)
        down = HeldPort()
        port = down.port
        with down, Tarvix(settings=queue_settings(port)) as t:
            os.symlink("/usr/bin/pdftk", os.path.join(t.folder, "pdftk"))
            t.wait_started()
            with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
                s.ehlo("tester")
                s.login("scanner", password)
                s.sendmail("scanner@office.example", ["boss@other.example"], msg.as_bytes())
            qid = queued_ids(t, 1)[0][0]
            t.wait_for(lambda l: l.startswith(f"Deferred {qid} for "))
            queue = os.path.join(t.folder, "queue")
            wait_until(lambda: queue_files(t.folder) == [qid + ".env", qid + ".msg", "failed"], timeout=10,
                       what="the whole entry")
            secrets = [password.encode(), base64.b64encode(password.encode())]
            for name in (qid + ".msg", qid + ".env"):
                with open(os.path.join(queue, name), "rb") as f:
                    stored = f.read()
                for secret in secrets:
                    self.assertNotIn(secret, stored, name)
            with open(os.path.join(queue, qid + ".msg"), "rb") as f:
                stored = f.read()
            # The envelope first, up to its "end" line; then the text as it goes out.
            stored = stored[stored.index(b"\nend\n") + 5:]
            text = b"".join(l[1:] if l.startswith(b"..") else l for l in stored.splitlines(True))
            self.assertTrue(needs_password(dict(attachments_of(text))["scan.pdf"]))
            down.release()
            with QueueUpstream(port=port) as up:
                sigusr1_retry(t)
                got = up.wait(1)
                self.assertTrue(needs_password(dict(attachments_of(got[2]))["scan.pdf"]))
                self.assertEqual(t.stop(), 0, t.transcript())
            self.assertEqual([h.get("login") for h in history(t.folder)], ["scanner", "scanner"])


class SwitchOffTest(unittest.TestCase):
    def test_switching_off_cuts_a_hanging_delivery_and_keeps_the_message(self):
        reached, release = threading.Event(), threading.Event()
        with tempfile.TemporaryDirectory(prefix="tarvix-e2e-") as folder:
            try:
                with ScriptedUpstream(silent_after_data(reached, release)) as hang, \
                        Tarvix(folder=folder, settings=queue_settings(hang.port, QueueRetry=2,
                                                                        UpstreamTimeout=600)) as t:
                    t.wait_started()
                    self.assertEqual(send(t.port, mail("hang@office.example")), (250, ""))
                    self.assertTrue(reached.wait(30), t.transcript())
                    ids = queue_ids(folder)
                    self.assertEqual(len(ids), 1)
                    begun = time.monotonic()
                    self.assertEqual(t.stop(timeout=15), 0, t.transcript())
                    self.assertLess(time.monotonic() - begun, 10)
                    self.assertFalse([l for l in t.lines if l.startswith("Delivered ")], t.transcript())
                self.assertEqual(queue_ids(folder), ids, "still queued")

                with QueueUpstream() as up, \
                        Tarvix(folder=folder, settings=queue_settings(up.port, QueueRetry=2)) as t:
                    t.wait_started()
                    t.wait_for(f"Queue: 1 messages waiting in {folder.rstrip('/')}/queue/")
                    got = up.wait(1, timeout=30)
                    self.assertIn(b"Message-ID: <hang@office.example>", got[2])
                    t.wait_for(lambda l: l.startswith(f"Delivered {ids[0]} to boss@other.example: 250 "))
                    wait_until(lambda: not queue_ids(folder), what="an empty queue")
                    self.assertEqual(t.stop(), 0, t.transcript())
            finally:
                release.set()


class QueueOffTest(unittest.TestCase):
    def test_without_the_setting_a_down_upstream_is_451_and_nothing_is_kept(self):
        down = HeldPort()
        settings = queue_settings(down.port)
        del settings["Queue"]
        with down, Tarvix(settings=settings) as t:
            t.wait_started()
            code, text = send(t.port, mail("sync@office.example"))
            self.assertEqual(code, 451, text)
            self.assertEqual(t.stop(), 0, t.transcript())
            self.assertFalse(os.path.exists(os.path.join(t.folder, "queue")))
            self.assertFalse([l for l in t.lines if l.startswith(("Queued ", "Deferred "))], t.transcript())


if __name__ == "__main__":
    unittest.main()
