"""The real program in console mode: start-up lines, clean stop, command line."""

import os
import resource
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import Tarvix, run  # noqa: E402


class StartupTest(unittest.TestCase):
    def test_start_lines_then_sigterm_stops_cleanly(self):
        with Tarvix() as t:
            port_line = t.wait_for(f"SMTP Listening port is : {t.port}")
            addr_line = t.wait_for(lambda l: l.startswith("Your computer IP address is : "))
            started = t.wait_for("Server Started")
            self.assertEqual((port_line, addr_line, started), (0, 1, 2), t.transcript())
            address = t.lines[addr_line].split(" : ", 1)[1]
            self.assertRegex(address, r"^\d{1,3}(\.\d{1,3}){3}$")
            t.wait_started()  # really listening
            self.assertEqual(t.stop(signal.SIGTERM), 0, t.transcript())
            self.assertIn("Server Stopped", t.lines[started + 1:], t.transcript())
            self.assertEqual(t.err_lines, [])

    def test_sigint_stops_too(self):
        with Tarvix() as t:
            t.wait_for("Server Started")
            self.assertEqual(t.stop(signal.SIGINT), 0, t.transcript())
            self.assertIn("Server Stopped", t.lines)

    def test_port_in_use_fails_start_with_status_1(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            with Tarvix(settings={"ListenPort": port}) as t:
                self.assertEqual(t.wait_exit(), 1, t.transcript())
                self.assertEqual(t.err_lines, ["Tarvix SMTP Utility: Could not bind socket. "
                                               "Address and port are already in use."])
                self.assertIn("Server Started", t.lines)

    def test_open_files_limit_is_raised_to_the_hard_limit(self):
        # Every session holds a descriptor: a soft limit of 64 would cap the
        # program at about 60 clients.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard <= 64:
            self.skipTest(f"hard open-files limit {hard} leaves nothing to raise")
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
        try:
            with Tarvix() as t:
                t.wait_started()
                limits = resource.prlimit(t.proc.pid, resource.RLIMIT_NOFILE)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        if hard == resource.RLIM_INFINITY:
            with open("/proc/sys/fs/nr_open") as f:
                hard = int(f.read())
        self.assertEqual(limits[0], hard)

    def test_help_version_and_bad_arguments(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("--console", r.stdout)
        r = run(["--version"])
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^Tarvix SMTP Utility \d+\.\d+")
        r = run(["--bogus"])
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown argument", r.stderr)
        r = run(["--console", "--dir", "/nonexistent/tarvix"])
        self.assertEqual(r.returncode, 2)
        self.assertIn("no such folder", r.stderr)


if __name__ == "__main__":
    unittest.main()
