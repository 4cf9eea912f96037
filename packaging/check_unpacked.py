"""Starts the program unpacked from the Debian package the way the service
does (--console --settings FILE --dir DIR, the packaged settings on a free
loopback port), sends a message with an attachment and finds it saved.

    usage: python3 packaging/check_unpacked.py UNPACKED_ROOT
"""

import os
import smtplib
import sys
import tempfile
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from tarvix_e2e import Tarvix, free_port  # noqa: E402


def main(root):
    with tempfile.TemporaryDirectory(prefix="tarvix-package-") as work:
        settings = os.path.join(work, "tarvix-smtp.ini")
        port = free_port()
        with open(os.path.join(root, "etc/tarvix-smtp/tarvix-smtp.ini")) as f:
            text = f.read()
        if "ListenPort=25\n" not in text:
            sys.exit("the packaged settings do not listen on port 25")
        with open(settings, "w") as f:
            f.write(text.replace("ListenPort=25\n", f"ListenPort={port}\n"))
        state = os.path.join(work, "state")
        os.mkdir(state)
        with Tarvix(folder=state, write_ini=False, exe=os.path.join(root, "usr/bin/tarvix-smtp"),
                    args=["--settings", settings]) as t:
            t.port = port
            t.wait_started()
            m = MIMEMultipart()
            m["From"] = "scanner@office.example"
            m["To"] = "scans@office.example"
            m["Subject"] = "package check"
            m.attach(MIMEText("one file", "plain", "us-ascii"))
            part = MIMEApplication(b"%PDF-1.4 package check", "pdf")
            part.add_header("Content-Disposition", "attachment", filename="scan.pdf")
            m.attach(part)
            with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
                s.send_message(m)
            t.wait_for(lambda l: l.endswith(" Attachment saved"))
            saved = os.listdir(os.path.join(state, "scans"))
            if len(saved) != 1 or open(os.path.join(state, "scans", saved[0]), "rb").read() != \
                    b"%PDF-1.4 package check":
                sys.exit(f"attachment not saved as sent: {saved}")
            if os.path.exists(os.path.join(state, "tarvix-smtp.ini")):
                sys.exit("a settings file appeared in the program folder")
            if t.stop() != 0:
                sys.exit("the program did not end with status 0\n" + t.transcript())
    print("unpacked program received and saved a message")


if __name__ == "__main__":
    main(sys.argv[1])
