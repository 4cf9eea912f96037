"""kill -9 at three moments of the relay queue's life, through the real
program: 200 messages are sent while the upstream is down and the program is
killed while it receives, while it queues, or while the upstream is slow to
answer a final dot. It is started again, the upstream comes up, and every
message answered 250 must arrive (told apart by its Message-ID); the
duplicates are counted and printed, and only a delivery cut by the kill may
give one."""

import os
import smtplib
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queue_e2e import (HeldPort, QueueUpstream, mail, message_id as message_id_of, queue_files, queue_ids,  # noqa: E402
                       queue_settings, sigusr1_retry, wait_until)
from tarvix_e2e import Tarvix, free_port  # noqa: E402

COUNT = 200
CLIENTS = 4
PER_SESSION = 10
BODY = ("crash table line of text " * 3 + "\r\n") * 100  # about 8 KB
TABLE = []


class Senders:
    """CLIENTS threads sending the messages still pending, PER_SESSION of
    them on one connection (a few hundred connections less for the ports
    of the tests beside). A message whose connection fails before its MAIL
    command stays pending; one cut later counts as sent but not answered."""

    def __init__(self, moment):
        self.moment = moment
        self.pending = list(range(COUNT))
        self.answered, self.cut, self.refused = set(), set(), {}
        self.lock = threading.Lock()

    def mid(self, i):
        return f"crash-{self.moment}-{i:03d}@office.example"

    def run(self, port):
        threads = [threading.Thread(target=self._client, args=(port,), daemon=True) for _ in range(CLIENTS)]
        for th in threads:
            th.start()
        return threads

    def _client(self, port):
        while True:
            try:
                s = smtplib.SMTP("127.0.0.1", port, timeout=30)
                s.ehlo("tester")
            except (smtplib.SMTPException, OSError):
                return
            try:
                for _ in range(PER_SESSION):
                    with self.lock:
                        if not self.pending:
                            return
                        i = self.pending.pop(0)
                    try:
                        s.sendmail("scanner@office.example", ["boss@other.example"], mail(self.mid(i), body=BODY))
                        with self.lock:
                            self.answered.add(i)
                    except smtplib.SMTPResponseException as e:
                        with self.lock:
                            self.refused[i] = e.smtp_code
                    except (smtplib.SMTPException, OSError):
                        with self.lock:
                            self.cut.add(i)
                        return
            finally:
                try:
                    s.quit()
                except (smtplib.SMTPException, OSError):
                    pass


def join(threads, timeout=120):
    deadline = time.monotonic() + timeout
    for th in threads:
        th.join(max(0.1, deadline - time.monotonic()))
    assert not any(th.is_alive() for th in threads), "the senders did not finish in time"


def partial_data(port, mid):
    """A client in the middle of its DATA: half the text sent, no final dot."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    reader = sock.makefile("rb")

    def reply():
        while True:
            line = reader.readline()
            if not line or line[3:4] != b"-":
                return line

    reply()
    for command in (b"EHLO tester", b"MAIL FROM:<scanner@office.example>", b"RCPT TO:<boss@other.example>",
                    b"DATA"):
        sock.sendall(command + b"\r\n")
        line = reply()
    assert line.startswith(b"354"), line
    text = mail(mid, body=BODY)
    sock.sendall(text[:len(text) // 2])
    return sock


class CrashTableTest(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        print("\ncrash table (kill -9, then restart with the upstream up):", file=sys.stderr)
        for row in TABLE:
            print("  %-10s sent %3d  answered 250 %3d  cut %d  arrived %3d  duplicates %d  %s" % row,
                  file=sys.stderr)

    def crash_row(self, moment, kill_when, slow_dot=False):
        """Sends COUNT messages with the upstream down, kill_when(t, senders,
        threads, down) kills the program (and may bring the upstream up on
        down.port); then restart and deliver."""
        senders = Senders(moment)
        down = HeldPort()
        up_port = down.port
        with down, tempfile.TemporaryDirectory(prefix="tarvix-crash-") as folder:
            settings = queue_settings(up_port)
            with Tarvix(folder=folder, settings=settings) as t:
                t.wait_started()
                threads = senders.run(t.port)
                up = kill_when(t, senders, threads, down)
                self.assertIsNotNone(t.proc.poll(), "killed")
                join(threads)
            try:
                with Tarvix(folder=folder, settings=dict(settings, ListenPort=free_port())) as t:
                    t.wait_started()
                    removed = [l for l in t.lines if l.endswith(": a message whose storing was cut short")]
                    # What the kill kept from being sent goes to the new program.
                    join(senders.run(t.port))
                    self.assertEqual(senders.pending, [], t.transcript())
                    self.assertEqual(senders.refused, {}, t.transcript())
                    if up is None:
                        down.release()
                        up = QueueUpstream(port=up_port).__enter__()
                    sigusr1_retry(t)
                    arrived = self.wait_arrived(up, senders, t)
                    deadline = time.monotonic() + 60
                    while queue_ids(folder) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(queue_files(folder), ["failed"], t.transcript())
                    self.assertEqual(queue_ids(folder, "failed"), [])
                    self.assertEqual(t.stop(), 0, t.transcript())
            finally:
                if up is not None:
                    up.__exit__(None, None, None)

        every = {senders.mid(i) for i in range(COUNT)}
        self.assertFalse(set(arrived) - every, "nothing arrives that was not sent")
        lost = sorted(senders.mid(i) for i in senders.answered if senders.mid(i) not in arrived)
        self.assertEqual(lost, [], "every message answered 250 arrives")
        duplicates = sum(n - 1 for n in arrived.values())
        cut_arrived = sum(1 for i in senders.cut if senders.mid(i) in arrived)
        TABLE.append((moment, COUNT, len(senders.answered), len(senders.cut), len(arrived), duplicates,
                      f"(cut ones arrived: {cut_arrived}; {len(removed)} half stored removed at start; "
                      f"{up.connections()} upstream connections)"))
        if not slow_dot:
            # One round after the restart: a connection per 100 messages.
            self.assertEqual(up.connections(), -(-len(up.received) // 100))
        return duplicates

    def wait_arrived(self, up, senders, t, timeout=90):
        """Message-ID -> copies, once every answered message is there and the
        program has nothing left to deliver."""
        want = {senders.mid(i) for i in senders.answered}
        deadline = time.monotonic() + timeout
        while True:
            arrived = up.ids()
            if want <= set(arrived) and not queue_ids(t.folder):
                return arrived
            if time.monotonic() > deadline:
                return arrived
            time.sleep(0.1)

    def test_kill_while_receiving(self):
        def kill_when(t, senders, threads, down):
            wait_until(lambda: len(senders.answered) >= 60, timeout=60, pause=0.001, what="60 answers")
            sock = partial_data(t.port, "crash-receiving-partial@office.example")
            t.proc.kill()
            t.proc.wait(10)
            sock.close()
            return None

        self.assertEqual(self.crash_row("receiving", kill_when), 0, "nothing was delivered before the kill")

    def test_kill_while_queueing(self):
        def kill_when(t, senders, threads, down):
            wait_until(lambda: sum(1 for l in list(t.lines) if l.startswith("Queued ")) >= 100, timeout=60,
                       pause=0.001, what="100 queued")
            t.proc.kill()
            t.proc.wait(10)
            return None

        self.assertEqual(self.crash_row("queueing", kill_when), 0, "nothing was delivered before the kill")

    def test_kill_while_delivering(self):
        at_dot, release = threading.Event(), threading.Event()
        made = []

        def on_data(entry):
            # The 100th message waits for its 250 until the program is gone.
            if not at_dot.is_set() and len(made[0].received) == 100:
                at_dot.set()
                release.wait(30)

        def kill_when(t, senders, threads, down):
            join(threads)
            self.assertEqual(len(senders.answered), COUNT, t.transcript())
            down.release()
            made.append(QueueUpstream(port=down.port, on_data=on_data).__enter__())
            sigusr1_retry(t)
            self.assertTrue(at_dot.wait(60), t.transcript())
            t.proc.kill()
            t.proc.wait(10)
            release.set()
            return made[0]

        duplicates = self.crash_row("delivering", kill_when, slow_dot=True)
        self.assertLessEqual(duplicates, 1, "only the delivery cut at its final dot may go twice")


def envelope(rcpt="boss@other.example", state="P"):
    return ("TarvixQueue 1\nfrom scanner@office.example\ncreated %d\nnotification 0\nclient 127.0.0.1\n"
            "login %%\nsubject %%\nmessage-id %%\nsize 10\nrcpt %s 1 0 %s %%\nend\n" % (time.time(), state, rcpt))


class CutShortTest(unittest.TestCase):
    """What a kill leaves between two steps of a store or a move, as files
    (the moments are too short to hit by a kill): the start finishes or
    drops each one, quietly, and delivers only the whole entries."""

    def test_the_start_tidies_what_a_kill_left_half_done(self):
        ids = {k: "%016X" % (0x662D000000000 + n) for n, k in enumerate("ABCE")}
        files = {
            # The final state and the reason in failed/, the message not moved yet.
            "queue/A.msg": envelope() + "Subject: a\r\n\r\na\r\n", "queue/A.env": envelope(),
            "failed/A.env": envelope(state="F"), "failed/A.env.tmp": "Tarvix", "failed/A.reason": "why",
            # Moved, the queue's own state not gone yet.
            "queue/B.env": envelope(), "failed/B.msg": envelope() + "Subject: b\r\n\r\nb\r\n",
            "failed/B.env": envelope(state="F"), "failed/B.reason": "why",
            # A store cut before its rename: never answered 250.
            "queue/C.msg.tmp": envelope() + "Subj",
            # A whole entry.
            "queue/E.msg": envelope() + "Message-ID: <whole@office.example>\r\n\r\ne\r\n",
        }
        with QueueUpstream() as up, tempfile.TemporaryDirectory(prefix="tarvix-cut-") as folder:
            os.makedirs(os.path.join(folder, "queue", "failed"), 0o700)
            for name, text in files.items():
                where, base = name.split("/")
                path = os.path.join(folder, "queue", "" if where == "queue" else "failed",
                                    ids[base[0]] + base[1:])
                with open(path, "w", newline="") as f:
                    f.write(text)
            with Tarvix(folder=folder, settings=queue_settings(up.port)) as t:
                t.wait_started()
                self.assertEqual(message_id_of(up.wait(1)[2]), "whole@office.example")
                t.wait_for(lambda l: l.startswith(f"Delivered {ids['E']} to boss@other.example: 250 "))
                self.assertEqual(t.stop(), 0, t.transcript())
            self.assertEqual(len(up.received), 1, "only the whole entry goes")
            self.assertFalse([l for l in t.lines if l.startswith("ERROR")], t.transcript())
            self.assertEqual(queue_files(folder), ["failed"])
            self.assertEqual(sorted(os.listdir(os.path.join(folder, "queue", "failed"))),
                             sorted(ids[k] + ext for k in "AB" for ext in (".msg", ".env", ".reason")))


if __name__ == "__main__":
    unittest.main()
