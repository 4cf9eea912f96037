"""A full disk under the relay queue, through the real program: queue/ is a
small tmpfs (root only). A message that cannot be stored is answered 451,
leaves no partial entry and takes its local recipients' files with it,
whether its text or only its envelope found no room; once there is room
again the next message is queued and delivered."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email import policy
from email.mime.text import MIMEText

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queue_e2e import QueueUpstream, mail, queue_files, queue_settings, send, wait_until  # noqa: E402
from tarvix_e2e import Tarvix  # noqa: E402

RCPTS = ["alice@office.example", "boss@other.example"]
PAGE = 4096


def with_file(mid, size):
    m = MIMEMultipart()
    m["From"] = "scanner@office.example"
    m["To"] = "alice@office.example"
    m["Subject"] = "a big scan"
    m["Message-ID"] = f"<{mid}>"
    m.attach(MIMEText("Scan attached.", "plain", "us-ascii"))
    part = MIMEApplication(bytes(range(256)) * (size // 256), "octet-stream")
    part.add_header("Content-Disposition", "attachment", filename="scan.bin")
    m.attach(part)
    return m.as_bytes(policy=policy.SMTP)


def mount_tmpfs(path, size):
    """None once mounted, else why not."""
    if os.geteuid() != 0:
        return "mounting a tmpfs needs the super-user"
    if not shutil.which("mount"):
        return "there is no mount command"
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", path],
                       capture_output=True, text=True, timeout=30)
    return None if r.returncode == 0 else "mount -t tmpfs failed: " + (r.stdout + r.stderr).strip()


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class DiskFullTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tarvix-full-")
        self.folder = self.tmp.name
        self.queue = os.path.join(self.folder, "queue")
        os.mkdir(self.queue, 0o700)
        why = mount_tmpfs(self.queue, "64k")
        if why:
            self.tmp.cleanup()
            self.skipTest(why)
        self.addCleanup(self.unmount)

    def unmount(self):
        r = subprocess.run(["umount", self.queue], capture_output=True, timeout=30)
        if r.returncode != 0:
            subprocess.run(["umount", "-l", self.queue], capture_output=True, timeout=30)
        self.tmp.cleanup()

    def local_files(self):
        alice = os.path.join(self.folder, "alice")
        return sorted(os.listdir(alice)) if os.path.isdir(alice) else []

    def test_no_room_is_451_and_leaves_nothing_then_room_again_queues(self):
        calls = os.path.join(self.folder, "post-run-calls.txt")
        post_run = os.path.join(self.folder, "post-run.sh")
        with open(post_run, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s|%s\\n" "$1" "$2" >> {calls}\n')
        os.chmod(post_run, 0o700)
        with QueueUpstream() as up, \
                Tarvix(folder=self.folder, settings=queue_settings(up.port, PostRun=post_run)) as t:
            t.wait_started()
            # A message that fits goes as usual first.
            self.assertEqual(send(t.port, mail("small@office.example")), (250, ""))
            up.wait(1)
            wait_until(lambda: queue_files(self.folder) == ["failed"], what="an empty queue")
            # Its lines are all read before the rows count theirs.
            t.wait_for(lambda l: l.startswith("Delivered "))

            big = with_file("big@office.example", 200 * 1024)
            # The second row leaves room for half the message: the store fails half-way.
            filler = os.path.join(self.queue, "failed", "filler")
            rows = [("no room for the message", None, ".msg.tmp"),
                    ("room for half the message", big, ".msg.tmp")]
            for name, room_for, where in rows:
                with self.subTest(row=name):
                    if room_for is not None:
                        self.assertEqual(subprocess.run(["mount", "-o", "remount,size=4m", self.queue],
                                                        timeout=30).returncode, 0)
                        leave = -(-len(room_for) // 2 // PAGE) * PAGE
                        with open(filler, "wb") as f:
                            f.write(b"\0" * (free_bytes(self.queue) - leave))
                        self.assertEqual(free_bytes(self.queue), leave)
                    start = len(t.lines)
                    code, text = send(t.port, big, RCPTS)
                    self.assertEqual(code, 451, text)
                    error = t.wait_for(lambda l: l.startswith("ERROR: "), start=start)
                    self.assertIn(where, t.lines[error])
                    self.assertIn("No space left on device", t.lines[error])
                    t.wait_for(lambda l: l.endswith(" client disconnected"), start=start)
                    self.assertEqual(queue_files(self.folder), ["failed"], "no partial entry")
                    self.assertEqual([n for n in os.listdir(os.path.join(self.queue, "failed")) if n != "filler"],
                                     [])
                    self.assertEqual(self.local_files(), [], "the local recipient's file goes too")
                    self.assertFalse([l for l in t.lines[start:] if l.startswith(("Queued ", "Execute "))],
                                     t.transcript())
                    self.assertFalse(os.path.exists(calls), "no post-run program for a message not queued")

            # Room again: the same message is queued, saved and delivered.
            os.remove(filler)
            self.assertEqual(send(t.port, big, RCPTS), (250, ""), t.transcript())
            got = up.wait(2)
            self.assertEqual(got[1], ["boss@other.example"])
            self.assertIn(b"Message-ID: <big@office.example>", got[2])
            self.assertEqual(len(self.local_files()), 1)
            wait_until(lambda: read_text(calls).endswith("\n"), what="the post-run program")
            with open(calls) as f:
                self.assertEqual(f.read().splitlines(),
                                 [os.path.join(self.folder, "alice", self.local_files()[0]) + "|alice@office.example"])
            wait_until(lambda: queue_files(self.folder) == ["failed"], what="an empty queue")
            self.assertEqual(t.stop(), 0, t.transcript())


if __name__ == "__main__":
    unittest.main()
