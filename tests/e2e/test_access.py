"""Who may use the relay, where it listens, and passwords that stay inside:
the real program against clients bound to other loopback addresses, and a
logged-in relay that fails, with every line it printed searched for the
password."""

import base64
import resource
import os
import smtplib
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import Tarvix, free_port  # noqa: E402

TEST_DATA = os.environ.get("TARVIX_TEST_DATA", "")
PASSWORD = "Pdf-Lock 7731"


def first_line(source, port, family=socket.AF_INET, host="127.0.0.1", until_closed=False):
    """Connects from source (an address to bind, or None) and returns the first
    line the server sends, and (with until_closed) whether it closed right
    after."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        if source:
            s.bind((source, 0))
        s.connect((host, port))
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(512)
            if not chunk:
                break
            data += chunk
        line, _, rest = data.partition(b"\r\n")
        closed = False
        if until_closed and not rest:
            try:
                closed = s.recv(512) == b""
            except socket.timeout:
                closed = False
        return line.decode("latin-1"), closed


def has_ipv6_loopback():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class AllowedNetworksTest(unittest.TestCase):
    def test_client_outside_gets_554_and_holds_no_slot(self):
        settings = {"AllowedNetworks": "127.0.0.1/32", "MaxConnection": 1}
        with Tarvix(settings=settings) as t:
            t.wait_started()
            # The only slot is taken by a session from an allowed address ...
            with smtplib.SMTP("127.0.0.1", t.port, timeout=30) as held:
                self.assertEqual(held.noop()[0], 250)
                start = len(t.lines)
                # ... and a client outside is still told why, not "too many".
                for _ in range(3):
                    self.assertEqual(first_line("127.0.0.2", t.port, until_closed=True),
                                     ("554 5.7.1 Access denied", True))
            served, _ = first_line("127.0.0.1", t.port)
            self.assertEqual(served, "220 Welcome to the SMTP Server")
            t.wait_for(lambda l: l.endswith(" client disconnected"), start=start)
            self.assertEqual(t.stop(), 0, t.transcript())
            # The refused ones never became sessions: only the start-up probe,
            # the held session and the served one ended.
            self.assertEqual(sum(l.endswith(" client disconnected") for l in t.lines), 3, t.transcript())

    def test_default_serves_loopback(self):
        with Tarvix(settings={}) as t:
            t.wait_started()
            self.assertEqual(first_line("127.0.0.2", t.port)[0], "220 Welcome to the SMTP Server")
            if has_ipv6_loopback():
                self.assertEqual(first_line(None, t.port, socket.AF_INET6, "::1")[0],
                                 "220 Welcome to the SMTP Server")
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_bad_entry_ends_the_program_with_status_1(self):
        with Tarvix(settings={"AllowedNetworks": "127.0.0.1/32, 192.168.1.0/24x"}) as t:
            self.assertEqual(t.wait_exit(), 1, t.transcript())
            self.assertIn('AllowedNetworks: "192.168.1.0/24x"', "\n".join(t.err_lines), t.transcript())


class ListenAddressTest(unittest.TestCase):
    def test_listens_only_on_the_address_given(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback on this machine")
        with Tarvix(settings={"ListenAddress": "127.0.0.1"}) as t:
            t.wait_started()
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                with self.assertRaises(ConnectionRefusedError):
                    s.connect(("::1", t.port))
            self.assertEqual(first_line(None, t.port)[0], "220 Welcome to the SMTP Server")
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_ipv6_address_alone(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback on this machine")
        with Tarvix(settings={"ListenAddress": "::1"}) as t:
            t.wait_for("Server Started")
            deadline = time.monotonic() + 15
            while True:
                try:
                    line = first_line(None, t.port, socket.AF_INET6, "::1")[0]
                    break
                except ConnectionRefusedError:
                    self.assertLess(time.monotonic(), deadline, t.transcript())
                    time.sleep(0.05)
            self.assertEqual(line, "220 Welcome to the SMTP Server")
            with self.assertRaises(ConnectionRefusedError):
                first_line(None, t.port)
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_bad_address_ends_the_program_with_status_1(self):
        with Tarvix(settings={"ListenAddress": "127.0.0.1 localhost"}) as t:
            self.assertEqual(t.wait_exit(), 1, t.transcript())
            self.assertIn('ListenAddress: "localhost"', "\n".join(t.err_lines), t.transcript())


# A pdftk that writes down how it was called, then does the real work when the
# real tool is installed.
FAKE_PDFTK = """#!/bin/sh
here=$(dirname "$0")
printf '%s\\n' "$@" > "$here/pdftk-args.txt"
cat > "$here/pdftk-stdin.txt"
if [ -x /usr/bin/pdftk ]; then exec /usr/bin/pdftk "$@" < "$here/pdftk-stdin.txt"; fi
"""


class RefusingUpstream:
    """A plain SMTP peer that takes everything up to DATA and refuses it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        self.sock.settimeout(30)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn, conn.makefile("rb") as f:
            conn.sendall(b"220 upstream\r\n")
            for raw in f:
                cmd = raw.strip().upper()
                if cmd.startswith(b"EHLO"):
                    conn.sendall(b"250-upstream\r\n250 8BITMIME\r\n")
                elif cmd == b"DATA":
                    conn.sendall(b"554 5.7.1 no thanks\r\n")
                elif cmd == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.sock.close()
        self.thread.join(10)
        return False


class CoreFilesTest(unittest.TestCase):
    def setUp(self):
        # Started with core files allowed, so that only the program can turn
        # them off.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        if hard == 0:
            self.skipTest("core files are off for this whole test run: nothing to check")
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, (soft, hard))

    def test_program_and_the_programs_it_starts_write_no_core(self):
        msg = MIMEMultipart()
        msg["From"] = "scanner@office.example"
        msg["To"] = "scans@office.example"
        part = MIMEApplication(b"data", "octet-stream")
        part.add_header("Content-Disposition", "attachment", filename="a.bin")
        msg.attach(part)
        with tempfile.TemporaryDirectory(prefix="tarvix-e2e-") as folder:
            script = os.path.join(folder, "postrun.sh")
            with open(script, "w") as f:
                f.write('#!/bin/sh\nulimit -c > "$(dirname "$0")/core.tmp"\n'
                        'mv "$(dirname "$0")/core.tmp" "$(dirname "$0")/core.txt"\n')
            os.chmod(script, stat.S_IRWXU)
            self.run_detach(folder, script, msg)

    def run_detach(self, folder, script, msg):
        with Tarvix(folder=folder, settings={"PostRun": script}) as t:
            t.wait_started()
            with open(f"/proc/{t.proc.pid}/limits") as f:
                core = [l.split() for l in f if l.startswith("Max core file size")]
            self.assertEqual(core[0][4:6], ["0", "0"], core)
            with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
                s.send_message(msg)
            done = os.path.join(t.folder, "core.txt")
            deadline = time.monotonic() + 15
            while not os.path.exists(done):
                self.assertLess(time.monotonic(), deadline, t.transcript())
                time.sleep(0.05)
            with open(done) as f:
                self.assertEqual(f.read().strip(), "0")
            self.assertEqual(t.stop(), 0, t.transcript())


class SecretsTest(unittest.TestCase):
    def test_login_password_reaches_no_line_and_no_command_line(self):
        with open(os.path.join(TEST_DATA, "onepage.pdf"), "rb") as f:
            pdf = f.read()
        msg = MIMEMultipart()
        msg["From"] = "scanner@office.example"
        msg["To"] = "boss@other.example"
        msg["Subject"] = "scan"
        msg.attach(MIMEText("see attached\n"))
        part = MIMEApplication(pdf, "pdf")
        part.add_header("Content-Disposition", "attachment", filename="scan.pdf")
        msg.attach(part)
        with RefusingUpstream() as up:
            settings = {"SMTPHost": "127.0.0.1", "SMTPPort": up.port, "SessionLog": "session.log"}
            with Tarvix(settings=settings) as t:
                fake = os.path.join(t.folder, "pdftk")
                with open(fake, "w") as f:
                    f.write(FAKE_PDFTK)
                os.chmod(fake, stat.S_IRWXU)
                t.wait_started()

                start = len(t.lines)
                with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
                    s.ehlo("tester")
                    s.login("scanner", PASSWORD)
                    with self.assertRaises(smtplib.SMTPDataError) as e:
                        s.send_message(msg)
                reply = e.exception.smtp_error.decode("latin-1")
                t.wait_for(lambda l: l.startswith("ERROR: "), start=start)
                self.assertEqual(t.stop(), 0, t.transcript())

                def read(name):
                    path = os.path.join(t.folder, name)
                    if not os.path.exists(path):
                        return ""
                    with open(path, encoding="latin-1") as f:
                        return f.read()

                # The tool got the password on its input, never as an argument.
                self.assertEqual(read("pdftk-stdin.txt"), PASSWORD + "\n")
                self.assertNotIn(PASSWORD, read("pdftk-args.txt"))
                self.assertIn("PROMPT", read("pdftk-args.txt").split("\n"))

                encoded = base64.b64encode(PASSWORD.encode()).decode()
                said = t.lines + t.err_lines + [reply, read("session.log")]
                for text in said:
                    for secret in (PASSWORD, encoded, "Pdf-Lock"):
                        self.assertNotIn(secret, text, t.transcript())


if __name__ == "__main__":
    unittest.main()
