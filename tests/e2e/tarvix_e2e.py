"""Start the real tarvix-smtp in console mode for end-to-end tests.

    from tarvix_e2e import Tarvix

    with Tarvix(settings={"SMTPHost": ""}) as t:   # temp folder, free port
        t.wait_for("Server Started")
        ... talk to 127.0.0.1:t.port ...
        assert t.stop() == 0
        assert "Server Stopped" in t.lines

Every wait is bounded; nothing sleeps to synchronise. Only loopback is used.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

EXE = os.environ.get("TARVIX_EXE", "")
TEST_DATA = os.environ.get("TARVIX_TEST_DATA", "")


def free_port():
    """A TCP port free on 127.0.0.1 (and ::1 where there is IPv6) right now."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if socket.has_ipv6:
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
                    s6.bind(("::1", port))
            except OSError as e:
                if e.errno == 98:  # EADDRINUSE: taken on IPv6, try another
                    continue
        return port
    raise RuntimeError("no free port found")


def write_settings(folder, settings):
    """Writes folder/tarvix-smtp.ini with an [AppSettings] section."""
    path = os.path.join(folder, "tarvix-smtp.ini")
    with open(path, "w", encoding="utf-8") as f:
        f.write("[AppSettings]\n")
        for key, value in settings.items():
            f.write(f"{key}={value}\n")
    return path


class Tarvix:
    """The program running with --console --dir FOLDER.

    folder:   program folder; a fresh temporary one (removed on exit) when None.
    settings: extra [AppSettings] keys; ListenPort defaults to a free port.
              Pass settings=None with write_ini=False to use a file you wrote.
    prefix:   a command that runs the program (for example setpriv ...).
    merged:   stderr into the same pipe as stdout, so that lines keeps the
              order in which the program wrote both (err_lines stays empty).
    """

    def __init__(self, folder=None, settings=None, write_ini=True, exe=None, args=(), prefix=(),
                 merged=False):
        self.exe = exe or EXE
        if not self.exe:
            raise RuntimeError("TARVIX_EXE is not set")
        self._tmp = None
        if folder is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="tarvix-e2e-")
            folder = self._tmp.name
        self.folder = folder
        self.settings = dict(settings or {})
        if write_ini:
            self.settings.setdefault("ListenPort", free_port())
            write_settings(folder, self.settings)
        self.port = int(self.settings["ListenPort"]) if "ListenPort" in self.settings else None
        self.args = list(args)
        self.prefix = list(prefix)
        self.merged = merged
        self.proc = None
        self.lines = []        # stdout lines, in the order printed
        self.err_lines = []    # stderr lines
        self._cond = threading.Condition()
        self._readers = []

    # -- running ---------------------------------------------------------
    def start(self):
        self.proc = subprocess.Popen(
            self.prefix + [self.exe, "--console", "--dir", self.folder] + self.args,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if self.merged else subprocess.PIPE)
        streams = [(self.proc.stdout, self.lines)]
        if not self.merged:
            streams.append((self.proc.stderr, self.err_lines))
        for stream, sink in streams:
            t = threading.Thread(target=self._read, args=(stream, sink), daemon=True)
            t.start()
            self._readers.append(t)
        return self

    def _read(self, stream, sink):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                sink.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, expected, timeout=15.0, start=0, stream="stdout"):
        """Waits until a line at index >= start matches and returns its index.

        expected: the exact line, or a callable taking a line.
        Raises AssertionError (with everything printed so far) on time-out or
        when the program ends first.
        """
        match = expected if callable(expected) else (lambda l: l == expected)
        sink = self.lines if stream == "stdout" else self.err_lines
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(sink):
                    if match(sink[i]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                ended = self.proc.poll() is not None and not any(r.is_alive() for r in self._readers)
                if left <= 0 or ended:
                    raise AssertionError(
                        f"no line {expected!r} on {stream} within {timeout}s"
                        f"{' (program ended, status ' + str(self.proc.returncode) + ')' if ended else ''}\n"
                        + self.transcript())
                self._cond.wait(min(left, 0.2))

    def wait_started(self, timeout=15.0):
        """Waits for "Server Started" and for the port to accept connections.
        The probe's own "client disconnected" line is awaited too (briefly),
        so that len(lines) afterwards marks where the caller's sessions begin."""
        self.wait_for("Server Started", timeout)
        deadline = time.monotonic() + timeout
        while True:
            probe = len(self.lines)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    pass
                try:
                    self.wait_for(lambda l: l.endswith(" client disconnected"), timeout=5, start=probe)
                except AssertionError:
                    pass  # a program that says nothing of it is no less started
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise AssertionError(f"port {self.port} does not accept\n" + self.transcript())
                with self._cond:
                    self._cond.wait(0.05)

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """Sends sig, waits (bounded) for the end and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError(f"program did not end within {timeout}s after {sig!r}\n" + self.transcript())
        for r in self._readers:
            r.join(10)
        return self.proc.returncode

    def wait_exit(self, timeout=30.0):
        """Waits (bounded) for the program to end by itself; returns its status."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"program still running after {timeout}s\n" + self.transcript())
        for r in self._readers:
            r.join(10)
        return self.proc.returncode

    def transcript(self):
        with self._cond:
            return ("--- stdout ---\n" + "\n".join(self.lines) +
                    "\n--- stderr ---\n" + "\n".join(self.err_lines))

    # -- context manager ---------------------------------------------------
    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        for s in (self.proc.stdout, self.proc.stderr) if self.proc else ():
            if s is not None:
                s.close()
        if self._tmp is not None:
            self._tmp.cleanup()
        return False


def run(args, timeout=30):
    """Runs TARVIX_EXE with args to its end; returns CompletedProcess (text)."""
    return subprocess.run([EXE] + list(args), capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


if __name__ == "__main__":
    sys.exit("a helper module; import it from tests/e2e/test_*.py")
