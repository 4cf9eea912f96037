"""The real program in console mode: start-up lines, clean stop, command line."""

import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import EXE, Tarvix, run  # noqa: E402


def host_name_resolves():
    """Whether this machine's name has an IPv4 address; without one the program
    leaves out its port and address lines at start-up."""
    try:
        return bool(socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET))
    except OSError:
        return False


class StartupTest(unittest.TestCase):
    def test_start_lines_then_sigterm_stops_cleanly(self):
        with Tarvix() as t:
            started = t.wait_for("Server Started")
            if host_name_resolves():
                port_line = t.wait_for(f"SMTP Listening port is : {t.port}")
                addr_line = t.wait_for(lambda l: l.startswith("Your computer IP address is : "))
                # Then what the settings make the program do, then the start.
                self.assertEqual((port_line, addr_line, started), (0, 1, 3), t.transcript())
                self.assertEqual(t.lines[2], f"Saving attachments into {t.folder}/<recipient>/ for every recipient")
                address = t.lines[addr_line].split(" : ", 1)[1]
                self.assertRegex(address, r"^\d{1,3}(\.\d{1,3}){3}$")
            else:
                # Without an address for the host name the two lines are left out.
                self.assertEqual(started, 1, t.transcript())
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
            with Tarvix(settings={"ListenPort": port}, merged=True) as t:
                self.assertEqual(t.wait_exit(), 1, t.transcript())
                # In the order it happened: the start-up lines, then the error
                # last, where the terminal shows it.
                self.assertEqual(t.lines[-3:], ["Server Started",
                                                "Server not started: Could not bind socket. "
                                                f"Address and port are already in use. (port {port}, ListenPort)",
                                                "Tarvix SMTP Utility: Could not bind socket. "
                                                f"Address and port are already in use. (port {port}, ListenPort)"],
                                 t.transcript())
                self.assertEqual(len(t.lines), 6 if host_name_resolves() else 4, t.transcript())

    def test_low_port_without_privilege_names_the_capability(self):
        # Ports below this need root or CAP_NET_BIND_SERVICE.
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read()) <= 25:
                self.skipTest("every port may be bound without privilege here")
        prefix = []
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                self.skipTest("setpriv is needed to drop root")
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            if subprocess.run(prefix + [EXE, "--version"], capture_output=True).returncode != 0:
                self.skipTest("the program cannot be run as an unprivileged user from here")
        t = Tarvix(settings={"ListenPort": 25}, prefix=prefix)
        os.chmod(t.folder, 0o755)  # readable for the unprivileged user
        os.chmod(os.path.join(t.folder, "tarvix-smtp.ini"), 0o644)
        with t:
            self.assertEqual(t.wait_exit(), 1, t.transcript())
            self.assertEqual(t.err_lines, [
                "Tarvix SMTP Utility: Could not bind socket. Port 25 needs root or the "
                "CAP_NET_BIND_SERVICE capability (README: sudo setcap cap_net_bind_service=+ep "
                "<program file>)."], t.transcript())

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
