"""TLS through the real program: towards a real upstream server (aiosmtpd on
loopback with STARTTLS or implicit TLS and a login: LOGIN, PLAIN, XOAUTH2)
and from the office (python's smtplib.starttls() against the program's own
STARTTLS). The certificates are made here with the openssl command."""

import base64
import os
import shutil
import smtplib
import ssl
import subprocess
import sys
import tempfile
import unittest
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import Tarvix  # noqa: E402
from upstream_e2e import RecordingUpstream  # noqa: E402

TEST_DATA = os.environ.get("TARVIX_TEST_DATA", "")
PDF = open(os.path.join(TEST_DATA, "onepage.pdf"), "rb").read() if TEST_DATA else b""
USER = "relay@office.example"
SECRET = "upstream secret"
TOKEN = "ya29.a0-test-token"
CERTS = None


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="tarvix-tls-e2e-")
    key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    script = f"""set -e
cd '{CERTS}'
exec 2>openssl.log
openssl req -x509 {key} -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tarvix E2E CA' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
sign() {{
  openssl req {key} -keyout $1.key -out $1.csr -subj "/CN=$2"
  printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\n' "$3" > $1.ext
  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $1.ext -out $1.pem
}}
sign server localhost 'DNS:localhost,IP:127.0.0.1'
sign wrongname wrong.example DNS:wrong.example
openssl req -x509 {key} -keyout self.key -out self.pem -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1
"""
    subprocess.run(["/bin/sh", "-c", script], check=True, timeout=60)


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def cert(name):
    return os.path.join(CERTS, name + ".pem")


def key(name):
    return os.path.join(CERTS, name + ".key")


def server_context(name="server"):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert(name), key(name))
    return ctx


class TLSUpstream(RecordingUpstream):
    """aiosmtpd on 127.0.0.1 with TLS and a login.

    mode: "starttls" (STARTTLS required before MAIL and AUTH), "implicit"
    (TLS from the first byte) or "plain" (no TLS offered at all)."""

    def __init__(self, mode="starttls", cert_name="server", secret=SECRET):
        super().__init__()  # received: (mail_from, rcpt_tos, content, encrypted, authenticated)
        self.secret = secret
        self.logins = []     # (mechanism, login)
        kwargs = {"authenticator": self.authenticate}
        if mode == "starttls":
            kwargs.update(tls_context=server_context(cert_name), require_starttls=True, auth_require_tls=True)
        elif mode == "implicit":
            kwargs.update(ssl_context=server_context(cert_name), auth_require_tls=False)
        else:
            kwargs.update(auth_require_tls=False)
        self.controller = Controller(self, hostname="127.0.0.1", port=self.port, **kwargs)

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        if mechanism == "XOAUTH2":
            ok = auth_data == (USER, TOKEN)
            login = auth_data[0]
        else:
            ok = auth_data.login.decode() == USER and auth_data.password.decode() == self.secret
            login = auth_data.login.decode()
        with self.cond:
            self.logins.append((mechanism, login))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    async def auth_XOAUTH2(self, server, args):
        """user=<user>^Aauth=Bearer <token>^A^A, as the initial response."""
        if len(args) != 2:
            await server.push("501 5.5.2 initial response required")
            return AuthResult(success=False, handled=True)
        try:
            fields = base64.b64decode(args[1], validate=True).decode().split("\x01")
            user = fields[0][len("user="):] if fields[0].startswith("user=") else None
            token = fields[1][len("auth=Bearer "):] if fields[1].startswith("auth=Bearer ") else None
        except Exception:
            await server.push("501 5.5.2 Can't decode")
            return AuthResult(success=False, handled=True)
        result = self.authenticate(server, server.session, server.envelope, "XOAUTH2", (user, token))
        if result.success:
            return result
        # The provider form: an error challenge, an empty answer, then 535.
        await server.challenge_auth(base64.b64encode(b'{"status":"401"}').decode(), encode_to_b64=False)
        return AuthResult(success=False, handled=False)

    async def handle_DATA(self, server, session, envelope):
        encrypted = server.transport.get_extra_info("ssl_object") is not None
        self.record((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content, encrypted,
                     session.authenticated))
        return "250 OK"


def relay_settings(port, **extra):
    settings = {"SMTPHost": "127.0.0.1", "SMTPPort": port, "DetachDomain": "office.example",
                "SMTPCAFile": cert("ca"), "SMTPUser": USER, "SMTPPassword": SECRET}
    settings.update(extra)
    return settings


def message(subject="tls"):
    msg = MIMEText("Hello over TLS\n")
    msg["From"] = "scanner@office.example"
    msg["To"] = "boss@other.example"
    msg["Subject"] = subject
    return msg


def send(t, msg, login=False, starttls=False):
    with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
        s.ehlo("tester")
        if starttls:
            s.starttls(context=ssl.create_default_context(cafile=cert("ca")))
            s.ehlo("tester")
        if login:
            s.login("scanner", "pdf pass")
        return s.send_message(msg, "scanner@office.example", ["boss@other.example"])


class UpstreamTLSTest(unittest.TestCase):
    def relay_one(self, upstream, settings):
        with upstream as up, Tarvix(settings=settings) as t:
            t.wait_started()
            self.assertEqual(send(t, message()), {})
            got = up.wait(1)
            t.wait_for("Message sent! ")
            self.assertFalse(any(l.startswith("ERROR: ") for l in t.lines), t.transcript())
            self.assertEqual(t.stop(), 0, t.transcript())
            return got, up.logins, t

    def test_starttls_with_login_offered_first(self):
        up = TLSUpstream("starttls")
        (mail_from, rcpts, content, encrypted, authenticated), logins, _ = self.relay_one(
            up, relay_settings(up.port, SMTPTLS="starttls"))
        self.assertTrue(encrypted)
        self.assertTrue(authenticated)
        self.assertEqual(logins, [("LOGIN", USER)])
        self.assertEqual(rcpts, ["boss@other.example"])
        self.assertIn(b"Hello over TLS", content)

    def test_implicit_tls_with_plain(self):
        up = TLSUpstream("implicit")
        (_, _, _, encrypted, authenticated), logins, _ = self.relay_one(
            up, relay_settings(up.port, SMTPTLS="implicit", SMTPAuth="plain"))
        self.assertTrue(encrypted)
        self.assertEqual(logins, [("PLAIN", USER)])

    def test_xoauth2_token_from_the_password_command(self):
        up = TLSUpstream("starttls")
        with tempfile.TemporaryDirectory(prefix="tarvix-tls-cmd-") as d:
            command = os.path.join(d, "token.sh")
            with open(command, "w") as f:
                f.write(f"#!/bin/sh\necho '{TOKEN}'\necho 'second line is ignored'\n")
            os.chmod(command, 0o755)
            (_, _, _, encrypted, authenticated), logins, t = self.relay_one(
                up, relay_settings(up.port, SMTPTLS="starttls", SMTPAuth="xoauth2", SMTPPassword="",
                                   SMTPPasswordCommand=command))
        self.assertTrue(authenticated)
        self.assertEqual(logins, [("XOAUTH2", USER)])
        self.assertFalse(any(TOKEN in l for l in t.lines + t.err_lines), "the token is never shown")

    def test_failures_give_451_and_a_clear_line(self):
        cases = [
            # The error's own text, with where it happened and the setting to look at.
            ("unknown CA", TLSUpstream("starttls", cert_name="self"), {"SMTPTLS": "starttls"},
             "ERROR: TLS with 127.0.0.1:{port} (SMTPTLS=starttls) failed: certificate verify failed: "
             "self-signed certificate (SMTPCAFile={ca})"),
            ("wrong host name", TLSUpstream("implicit", cert_name="wrongname"), {"SMTPTLS": "implicit"},
             "ERROR: TLS with 127.0.0.1:{port} (SMTPTLS=implicit) failed: certificate verify failed: "
             "IP address mismatch (SMTPCAFile={ca})"),
            ("no STARTTLS offered", TLSUpstream("plain"), {"SMTPTLS": "starttls"},
             "ERROR: 127.0.0.1:{port} offers no STARTTLS (SMTPTLS=starttls): SSL is not available on this server."),
            ("login refused", TLSUpstream("starttls", secret="other"), {"SMTPTLS": "starttls"},
             "ERROR: Upstream login refused: 535 5.7.8 Authentication credentials invalid "
             "(SMTPUser=" + USER + ", SMTPAuth)"),
        ]
        for name, upstream, extra, line in cases:
            line = line.format(port=upstream.port, ca=cert("ca"))
            with self.subTest(name), upstream as up, Tarvix(settings=relay_settings(up.port, **extra)) as t:
                t.wait_started()
                with self.assertRaises(smtplib.SMTPDataError) as refused:
                    send(t, message())
                self.assertEqual(refused.exception.smtp_code, 451)
                t.wait_for(line)
                self.assertEqual(up.received, [], "nothing went out")
                self.assertEqual(t.stop(), 0, t.transcript())


class OfficeTLSTest(unittest.TestCase):
    def office_settings(self, upstream_port, **extra):
        settings = {"SMTPHost": "127.0.0.1", "SMTPPort": upstream_port, "DetachDomain": "office.example",
                    "TLSCertFile": cert("server"), "TLSKeyFile": key("server")}
        settings.update(extra)
        return settings

    def test_starttls_then_login_still_locks_the_pdfs(self):
        up = TLSUpstream("plain")
        with up, Tarvix(settings=self.office_settings(up.port)) as t:
            os.symlink("/usr/bin/pdftk", os.path.join(t.folder, "pdftk"))
            t.wait_started()
            with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
                s.ehlo("tester")
                self.assertTrue(s.has_extn("starttls"))
                s.starttls(context=ssl.create_default_context(cafile=cert("ca")))
                s.ehlo("tester")
                self.assertFalse(s.has_extn("starttls"))
                s.login("scanner", "pdf pass")
                msg = MIMEMultipart()
                msg["From"] = "scanner@office.example"
                msg["To"] = "boss@other.example"
                msg["Subject"] = "locked"
                msg.attach(MIMEText("see attachment\n"))
                part = MIMEApplication(PDF, "pdf")
                part.add_header("Content-Disposition", "attachment", filename="doc.pdf")
                msg.attach(part)
                self.assertEqual(s.send_message(msg, "scanner@office.example", ["boss@other.example"]), {})
            _, _, content, _, _ = up.wait(1)
            import email
            from email import policy
            pdfs = [p.get_payload(decode=True) for p in email.message_from_bytes(content, policy=policy.default).walk()
                    if p.get_filename() == "doc.pdf"]
            self.assertEqual(len(pdfs), 1, content[:500])
            with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
                f.write(pdfs[0])
                f.flush()
                needs = subprocess.run(["qpdf", "--requires-password", f.name], capture_output=True, timeout=60)
                self.assertEqual(needs.returncode, 0, "the PDF needs a password")
                opens = subprocess.run(["qpdf", "--password=pdf pass", "--check", f.name], capture_output=True,
                                       timeout=60)
                self.assertIn(opens.returncode, (0, 3))
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_require_tls_for_auth(self):
        with Tarvix(settings=self.office_settings(25, SMTPHost="", RequireTLSForAuth=1)) as t:
            t.wait_started()
            with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
                s.ehlo("tester")
                self.assertFalse(s.has_extn("auth"))
                self.assertTrue(s.has_extn("starttls"))
                code, text = s.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0u\0p").decode())
                self.assertEqual((code, text), (530, b"5.7.0 Must issue a STARTTLS command first"))
                s.starttls(context=ssl.create_default_context(cafile=cert("ca")))
                s.ehlo("tester")
                self.assertTrue(s.has_extn("auth"))
                s.login("scanner", "pdf pass")
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_unusable_certificate_stops_the_start(self):
        with Tarvix(settings=self.office_settings(25, SMTPHost="", TLSKeyFile=key("self"))) as t:
            self.assertEqual(t.wait_exit(), 1)
            t.wait_for(lambda l: "Could not load key file" in l and "key values mismatch" in l, stream="stderr")


if __name__ == "__main__":
    unittest.main()
