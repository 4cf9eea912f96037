"""The window build started as a user starts it: without a display, with one
that cannot be reached, under a plain X server (Xvfb, no window manager) with
the port taken, and stopped with SIGTERM. Skipped for a build without Qt."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import EXE, free_port, write_settings  # noqa: E402

TITLE = "Tarvix SMTP Utility"


def environment(**changes):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(changes)
    return env


def has_window():
    r = subprocess.run([EXE, "--dir", tempfile.gettempdir()], env=environment(), capture_output=True,
                       text=True, timeout=30, stdin=subprocess.DEVNULL)
    return "built without the window" not in r.stderr


class Xvfb:
    """A plain X server on a free display number; no window manager."""

    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=(w,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            self.proc.kill()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        return False


def top_level_windows(display):
    """(id, title, width, height) of the root's children, topmost first."""
    out = subprocess.run(["xwininfo", "-root", "-children"], env=environment(DISPLAY=display),
                         capture_output=True, text=True, timeout=30).stdout
    return [(m[0], m[1], int(m[2]), int(m[3]))
            for m in re.findall(r'^\s+(0x[0-9a-f]+) "([^"]*)".*?\s(\d+)x(\d+)\+', out, re.M)]


def viewable(display, window):
    out = subprocess.run(["xwininfo", "-id", window], env=environment(DISPLAY=display),
                         capture_output=True, text=True, timeout=30).stdout
    return "IsViewable" in out


@unittest.skipUnless(EXE and has_window(), "the build has no window")
class WindowTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tarvix-window-")
        self.folder = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def start(self, env, port):
        write_settings(self.folder, {"ListenPort": port})
        return subprocess.Popen([EXE, "--dir", self.folder], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_without_a_display_it_says_so_and_names_the_console(self):
        for env in (environment(), environment(DISPLAY=":%d" % self.unused_display())):
            with self.subTest(display=env.get("DISPLAY")):
                r = subprocess.run([EXE, "--dir", self.folder], env=env, capture_output=True, text=True,
                                   timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, r"^Tarvix SMTP Utility: no display found")
                self.assertIn("--console", r.stderr)
                self.assertNotIn("Reinstalling", r.stderr)

    @staticmethod
    def unused_display():
        n = 900
        while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            n += 1
        return n

    def test_sigterm_switches_the_server_off_and_ends_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                port = free_port()
                p = self.start(environment(QT_QPA_PLATFORM="offscreen"), port)
                try:
                    deadline = time.monotonic() + 30
                    while True:
                        try:
                            socket.create_connection(("127.0.0.1", port), timeout=1).close()
                            break
                        except OSError:
                            self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
                            self.assertLess(time.monotonic(), deadline, "the window never listened")
                            time.sleep(0.05)
                    p.send_signal(sig)
                    self.assertEqual(p.wait(30), 0)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait(10)
                    p.stdout.close()
                    p.stderr.close()
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()

    @unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xwininfo"), "needs Xvfb and xwininfo")
    def test_start_up_error_box_is_shown_over_the_window_under_a_plain_x_server(self):
        with socket.socket() as holder, Xvfb() as x:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            p = self.start(environment(DISPLAY=x.display, QT_QPA_PLATFORM="xcb"), holder.getsockname()[1])
            try:
                deadline = time.monotonic() + 30
                while True:
                    ours = [w for w in top_level_windows(x.display) if w[1] == TITLE and viewable(x.display, w[0])]
                    if len(ours) == 2 or time.monotonic() > deadline or p.poll() is not None:
                        break
                    time.sleep(0.1)
                self.assertIsNone(p.poll(), "the program ended")
                self.assertEqual(len(ours), 2, top_level_windows(x.display))
                box, window = ours  # topmost first
                self.assertEqual(window[2:], (425, 355), "the main window lies below the box")
                self.assertLess(box[2] * box[3], 425 * 355)
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(30), 0)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait(10)
                p.stdout.close()
                p.stderr.close()


if __name__ == "__main__":
    unittest.main()
