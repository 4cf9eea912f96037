"""Detaching through the real program: a real SMTP client sends mail with
attachments; the attachments land decoded in P/<localpart>/."""

import os
import re
import smtplib
import socket
import stat
import sys
import tempfile
import time
import unittest
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import Tarvix  # noqa: E402

HEX = r"[0-9A-F]{12,16}"


def message(to, attachments, body="Scans attached."):
    m = MIMEMultipart()
    m["From"] = "Scanner <scanner@office.example>"
    m["To"] = to
    m["Subject"] = "Scans of today"
    m.attach(MIMEText(body, "plain", "us-ascii"))
    for part in attachments:
        m.attach(part)
    return m


def binary(name, data):
    part = MIMEApplication(data, "octet-stream")
    part.add_header("Content-Disposition", "attachment", filename=name)
    return part


def send(t, msg, to="scans@office.example"):
    with smtplib.SMTP("127.0.0.1", t.port, timeout=30) as s:
        s.ehlo("tester")
        s.send_message(msg, "scanner@office.example", [to])


def stored_files(folder):
    return [n for n in os.listdir(folder) if n.endswith(".eml")]


class DetachTest(unittest.TestCase):
    def test_three_attachments_are_saved_decoded_in_the_recipient_folder(self):
        contents = {
            "scan.pdf": b"%PDF-1.4\n" + bytes(range(256)) * 40,
            "photo.jpg": bytes(range(255, -1, -1)) * 7,
            "notes.txt": "Zeile mit Umlaut \u00e4\n".encode("latin-1") * 3,
        }
        with Tarvix(settings={"MaxConnection": 4}) as t:
            t.wait_started()
            send(t, message("Scans Team <scans@office.example>",
                            [binary(n, d) for n, d in contents.items()]))
            received = t.wait_for(lambda l: l.endswith(" Message Received"))
            saved = []
            for name in contents:
                base, ext = os.path.splitext(name)
                pattern = re.compile(re.escape(os.path.join(t.folder, "scans", base)) + HEX
                                     + re.escape(ext) + " Attachment saved$")
                saved.append(t.wait_for(lambda l, p=pattern: bool(p.match(l)), start=received))
            self.assertEqual(saved, sorted(saved), t.transcript())
            t.wait_for(lambda l: l.endswith(" client disconnected"), start=saved[-1])

            folder = os.path.join(t.folder, "scans")
            files = sorted(os.listdir(folder))
            self.assertEqual(len(files), 3, files)
            for name, data in contents.items():
                base, ext = os.path.splitext(name)
                match = [f for f in files if re.fullmatch(re.escape(base) + HEX + re.escape(ext), f)]
                self.assertEqual(len(match), 1, files)
                with open(os.path.join(folder, match[0]), "rb") as f:
                    self.assertEqual(f.read(), data, name)
            self.assertEqual(stored_files(t.folder), [])
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_post_run_program_gets_the_saved_path_and_the_address(self):
        with tempfile.TemporaryDirectory(prefix="tarvix-postrun-") as tools:
            record = os.path.join(tools, "calls.txt")
            script = os.path.join(tools, "post run.sh")
            with open(script, "w") as f:
                f.write('#!/bin/sh\nprintf "%s\\n" "$#" "$1" "$2" > "$(dirname "$0")/calls.tmp"\n'
                        'mv "$(dirname "$0")/calls.tmp" "$(dirname "$0")/calls.txt"\n')
            os.chmod(script, stat.S_IRWXU)
            with Tarvix(settings={"PostRun": script, "MaxConnection": 4}) as t:
                t.wait_started()
                send(t, message("scans@office.example", [binary("Scan 1.pdf", b"%PDF-1.4 x")]))
                saved = t.wait_for(lambda l: l.endswith(" Attachment saved"))
                t.wait_for("Execute " + script, start=saved)
                deadline = time.monotonic() + 15
                while not os.path.exists(record):
                    self.assertLess(time.monotonic(), deadline, "post-run program did not run")
                    time.sleep(0.02)
                with open(record) as f:
                    argc, path, address = f.read().splitlines()
                self.assertEqual(argc, "2")
                self.assertEqual(path + " Attachment saved", t.lines[saved])
                self.assertTrue(os.path.isfile(path), path)
                self.assertEqual(address, "scans@office.example")
                self.assertEqual(t.stop(), 0, t.transcript())

    def test_lines_beginning_with_a_dot_are_saved_exactly_as_sent(self):
        lines = ["first line", ".one dot", "..two dots", ".", "..", ". blank after dot", "last line"]
        part = MIMEText("\n".join(lines) + "\n", "plain", "us-ascii")
        part.add_header("Content-Disposition", "attachment", filename="dots.txt")
        self.assertEqual(part["Content-Transfer-Encoding"], "7bit")
        with Tarvix(settings={"MaxConnection": 4}) as t:
            t.wait_started()
            send(t, message("notes@office.example", [part]), "notes@office.example")
            t.wait_for(lambda l: l.endswith(" Attachment saved"))
            folder = os.path.join(t.folder, "notes")
            (name,) = os.listdir(folder)
            with open(os.path.join(folder, name), "rb") as f:
                saved = f.read().decode("ascii").split("\r\n")
            self.assertEqual(saved[:len(lines)], lines, saved)
            self.assertTrue(all(l == "" for l in saved[len(lines):]), saved)
            self.assertEqual(stored_files(t.folder), [])
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_messages_that_cannot_be_handled_are_refused_not_lost(self):
        with socket.socket() as probe:  # a loopback port nothing listens on
            probe.bind(("127.0.0.1", 0))
            closed = probe.getsockname()[1]
        with Tarvix(settings={"SMTPHost": "127.0.0.1", "SMTPPort": closed, "DetachDomain": "office.example",
                              "MaxConnection": 4}) as t:
            t.wait_started()
            cases = [
                (message("someone@other.example", [binary("a.pdf", b"x")]), 451,
                 "Connecting to server 127.0.0.1"),
            ]
            for msg, code, line in cases:
                with self.subTest(code=code):
                    start = len(t.lines)
                    with self.assertRaises(smtplib.SMTPDataError) as e:
                        send(t, msg, "someone@other.example")
                    self.assertEqual(e.exception.smtp_code, code)
                    t.wait_for(lambda l, x=line: l.startswith(x), start=start)
            self.assertEqual(stored_files(t.folder), [])
            self.assertEqual(t.stop(), 0, t.transcript())


if __name__ == "__main__":
    unittest.main()
