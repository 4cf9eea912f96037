"""An aiosmtpd upstream on 127.0.0.1 that records what it is given, for the
relay tests. A subclass makes self.controller and answers DATA through
record()."""

import email
import subprocess
import tempfile
import threading
import time
from email import policy

from tarvix_e2e import free_port


class RecordingUpstream:
    def __init__(self):
        self.received = []
        self.cond = threading.Condition()
        self.port = free_port()
        self.controller = None

    def record(self, entry):
        with self.cond:
            self.received.append(entry)
            self.cond.notify_all()

    def wait(self, count, timeout=20):
        """The count-th message received, once there is one."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"upstream got {len(self.received)} of {count} messages")
                self.cond.wait(left)
            return self.received[count - 1]

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()
        return False


def needs_password(data):
    """True when qpdf says the PDF bytes need a password to open."""
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        return subprocess.run(["qpdf", "--requires-password", f.name], capture_output=True,
                              timeout=60).returncode == 0


def attachments_of(content):
    """(file name, decoded bytes) of every named part of a message, in order."""
    msg = email.message_from_bytes(content, policy=policy.default)
    return [(p.get_filename(), p.get_payload(decode=True)) for p in msg.walk() if p.get_filename()]
