"""Mail as real clients write it, sent over SMTP to the real program: every
attachment must land in the recipient's folder byte for byte as python's
email package (policy default) reads it from the same message, under its
name's stem and extension.

Every expectation comes from the reference parser; the layouts are written by
hand where a client's exact form matters and by the email package elsewhere.
Also here: the route of messages whose To header holds no address, addresses
without a domain, and the enhanced codes of refusals as a client sees them.
"""

import base64
import email
import email.policy
import io
import os
import random
import re
import smtplib
import sys
import unittest
from email.generator import BytesGenerator
from email.header import decode_header, make_header
from email.message import EmailMessage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarvix_e2e import Tarvix  # noqa: E402

CRLF = b"\r\n"
MAX_NAME = 255
LONGEST_MARK = 21  # "(" + the digits of a 64-bit counter + ")"


# -- building messages ----------------------------------------------------------

def data(seed, size, head=b""):
    """Deterministic binary content with every byte value, CR and LF included."""
    rnd = random.Random(seed)
    return head + bytes(rnd.randrange(256) for _ in range(size)) + b"\r\n\n\r.\r\n"


def pdf(seed, size=3000):
    return data(seed, size, b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")


def b64(content, width=76):
    text = base64.b64encode(content)
    return CRLF.join(text[i:i + width] for i in range(0, len(text), width))


def qp_binary(content):
    """Quoted-printable without hard line breaks: CR and LF are written =0D
    and =0A, lines end in soft breaks, as RFC 2045 asks for non-text data."""
    lines, line = [], b""
    for byte in content:
        ch = bytes([byte])
        tok = ch if (33 <= byte <= 126 and byte != 61) or byte == 32 else b"=%02X" % byte
        if len(line) + len(tok) > 75:
            lines.append(line + b"=")
            line = b""
        line += tok
    if line.endswith(b" "):
        line = line[:-1] + b"=20"
    lines.append(line)
    return CRLF.join(lines)


def entity(headers, body):
    """One MIME entity: header lines, an empty line, the body (no final CRLF)."""
    return CRLF.join(h.encode("utf-8") if isinstance(h, str) else h for h in headers) + CRLF + CRLF + body


def multipart(subtype, boundary, parts, preamble=b"", epilogue=b"", open_pad=b"", close_pad=b"",
              header=None):
    """A multipart entity; the delimiter lines may carry transport padding."""
    b = boundary.encode()
    head = header or 'Content-Type: multipart/%s; boundary="%s"' % (subtype, boundary)
    body = preamble + CRLF if preamble else b""
    for p in parts:
        body += b"--" + b + open_pad + CRLF + p + CRLF
    body += b"--" + b + b"--" + close_pad + CRLF + epilogue
    return head, body


def message(to, subject, head_lines, body, sender="Sender <sender@office.example>"):
    headers = ["From: " + sender, "To: " + to if to is not None else None, "Subject: " + subject,
               "Date: Mon, 15 Jan 2024 10:00:00 +0100", "MIME-Version: 1.0"] + head_lines
    return entity([h for h in headers if h is not None], body)


def nest(subtype, boundary, parts, **kw):
    head, body = multipart(subtype, boundary, parts, **kw)
    return entity([head], body)


def top(to, subject, subtype, boundary, parts, **kw):
    head, body = multipart(subtype, boundary, parts, **kw)
    return message(to, subject, [head], body)


def python_bytes(msg):
    buf = io.BytesIO()
    BytesGenerator(buf, policy=email.policy.SMTP).flatten(msg)
    return buf.getvalue()


# -- the client layouts ------------------------------------------------------------

def thunderbird(to):
    png = data(1, 700, b"\x89PNG\r\n\x1a\n")
    plain = entity(["Content-Type: text/plain; charset=UTF-8; format=flowed",
                    "Content-Transfer-Encoding: 7bit"], b"See the invoice.\r\n")
    html = entity(["Content-Type: text/html; charset=UTF-8", "Content-Transfer-Encoding: 7bit"],
                  b'<html><body><img src="cid:part1.logo@example"></body></html>\r\n')
    image = entity(['Content-Type: image/png; name="logo.png"', "Content-Disposition: inline; filename=\"logo.png\"",
                    "Content-Id: <part1.logo@example>", "Content-Transfer-Encoding: base64"], b64(png, 72))
    related = nest("related", "------------REL0123456789", [html, image])
    alternative = nest("alternative", "------------ALT0123456789", [plain, related])
    attachment = entity(['Content-Type: application/pdf; name="Invoice 2024-001.pdf"',
                         'Content-Disposition: attachment; filename="Invoice 2024-001.pdf"',
                         "Content-Transfer-Encoding: base64"], b64(pdf(2), 72))
    return top(to, "Thunderbird", "mixed", "------------MIX0123456789", [alternative, attachment],
               preamble=b"This is a multi-part message in MIME format.")


def outlook(to):
    plain = entity(['Content-Type: text/plain; charset="iso-8859-1"',
                    "Content-Transfer-Encoding: quoted-printable"], b"Gr=FC=DFe,=0D=0Asee attached.\r\n")
    html = entity(['Content-Type: text/html; charset="iso-8859-1"',
                   "Content-Transfer-Encoding: quoted-printable"], b"<html><body>Gr=FC=DFe</body></html>\r\n")
    alternative = nest("alternative", "_000_DB9PR01MB0001EURPRD01_", [plain, html])
    docx = data(4, 2500, b"PK\x03\x04")
    parts = [alternative]
    for name, ctype, content in (("Quote 17.pdf", "application/pdf", pdf(3)),
                                 ("Terms.docx", "application/vnd.openxmlformats-officedocument."
                                                "wordprocessingml.document", docx)):
        parts.append(entity(['Content-Type: %s; name="%s"' % (ctype, name),
                             'Content-Description: %s' % name,
                             'Content-Disposition: attachment; filename="%s"; size=%d;' % (name, len(content)),
                             '\tcreation-date="Mon, 15 Jan 2024 09:58:01 GMT";',
                             '\tmodification-date="Mon, 15 Jan 2024 09:58:01 GMT"',
                             "Content-Transfer-Encoding: base64"], b64(content)))
    return top(to, "Outlook", "mixed", "_004_DB9PR01MB0001EURPRD01_", parts)


def apple_mail(to):
    first = entity(["Content-Transfer-Encoding: 7bit", "Content-Type: text/plain; charset=us-ascii"],
                   b"Here it is:\r\n")
    scan = entity(["Content-Disposition: inline; filename=Scan.pdf",
                   "Content-Type: application/pdf; x-unix-mode=0644; name=\"Scan.pdf\"",
                   "Content-Transfer-Encoding: base64"], b64(pdf(5)))
    last = entity(["Content-Transfer-Encoding: 7bit", "Content-Type: text/plain; charset=us-ascii"],
                  b"\r\nBest\r\n")
    return top(to, "Apple Mail", "mixed", "Apple-Mail=_9C1D5B2E-7F00-4A6B-9B1A-0C2D3E4F5A6B",
               [first, scan, last])


def scanner(to):
    return message(to, "Scan", ['Content-Type: application/pdf; name="scan0001.pdf"',
                                "Content-Transfer-Encoding: base64"], b64(pdf(6)) + CRLF)


def forwarded(to):
    inner = top("inner@office.example", "Original", "mixed", "INNER-B",
                [entity(["Content-Type: text/plain; charset=us-ascii"], b"Original text\r\n"),
                 entity(['Content-Type: application/pdf; name="inner.pdf"',
                         'Content-Disposition: attachment; filename="inner.pdf"',
                         "Content-Transfer-Encoding: base64"], b64(pdf(7)))])
    outer_text = entity(["Content-Type: text/plain; charset=us-ascii"], b"Forwarding this.\r\n")
    rfc822 = entity(['Content-Type: message/rfc822; name="Original.eml"',
                     'Content-Disposition: attachment; filename="Original.eml"'], inner)
    return top(to, "Fwd: Original", "mixed", "OUTER-B", [outer_text, rfc822])


def odd_base64(to):
    def att(name, body):
        return entity(['Content-Type: application/octet-stream; name="%s"' % name,
                       'Content-Disposition: attachment; filename="%s"' % name,
                       "Content-Transfer-Encoding: base64"], body)
    c = [data(10 + i, 500 + i) for i in range(6)]
    t = [base64.b64encode(x) for x in c]
    uneven = CRLF.join([t[1][:4], t[1][4:64], t[1][64:124], t[1][124:324], t[1][324:]])
    blanks = CRLF.join(line + b" " for line in b64(c[2]).split(CRLF))
    stray = b64(c[3]).replace(CRLF, b"!" + CRLF, 2).replace(b"A", b"\tA", 3)
    unpadded = b64(c[4]).rstrip(b"=")
    return top(to, "Base64 lines", "mixed", "B64", [
        entity(["Content-Type: text/plain"], b"Six files.\r\n"),
        att("standard76.bin", b64(c[0])), att("uneven.bin", uneven), att("blanks.bin", blanks),
        att("stray.bin", stray), att("unpadded.bin", unpadded), att("long-lines.bin", b64(c[5], 900))])


def qp_and_7bit(to):
    text_lines = b"first line\r\n  indented\r\nlast line"
    return top(to, "Encodings", "mixed", "ENC", [
        entity(["Content-Type: text/plain"], b"Three files.\r\n"),
        entity(['Content-Type: application/pdf; name="mutt.pdf"',
                'Content-Disposition: attachment; filename="mutt.pdf"',
                "Content-Transfer-Encoding: quoted-printable"], qp_binary(pdf(20))),
        entity(['Content-Type: text/plain; charset=us-ascii', 'Content-Disposition: attachment; filename="notes.txt"',
                "Content-Transfer-Encoding: 7bit"], text_lines),
        entity(['Content-Type: text/csv; charset=utf-8', 'Content-Disposition: attachment; filename="list.csv"',
                "Content-Transfer-Encoding: 8bit"], "a;b\r\nÄ;ß\r\n".encode("utf-8")),
    ])


def international_names(to):
    def att(disposition, content, ctype="application/pdf"):
        return entity(["Content-Type: " + ctype, disposition, "Content-Transfer-Encoding: base64"], b64(content))
    return top(to, "Names", "mixed", "NAMES", [
        entity(["Content-Type: text/plain"], b"Names.\r\n"),
        # RFC 2231, one piece (python, Thunderbird)
        att("Content-Disposition: attachment; filename*=UTF-8''R%C3%A9sum%C3%A9%20Jos%C3%A9.pdf", pdf(30)),
        # RFC 2231 continuations with a language
        att("Content-Disposition: attachment;\r\n filename*0*=utf-8'de'Gesch%C3%A4fts;\r\n"
            " filename*1*=bericht%20%C3%9Cbersicht;\r\n filename*2=.pdf", pdf(31)),
        # RFC 2047 in the quoted parameters (Outlook, Gmail)
        att('Content-Disposition: attachment; filename="=?UTF-8?B?0J/RgNC40LLQtdGCLnBkZg==?="', pdf(32)),
        att('Content-Disposition: attachment; filename="=?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln.pdf?="', pdf(33)),
        att('Content-Disposition: attachment; filename="=?ISO-2022-JP?B?GyRCOzFOQRsoQg==?=.pdf"', pdf(34)),
        # the name only in Content-Type
        entity(['Content-Type: application/pdf; name="=?UTF-8?Q?=C3=A9t=C3=A9.pdf?="',
                "Content-Transfer-Encoding: base64"], b64(pdf(35))),
    ])


def python_long_name(to):
    m = EmailMessage()
    m["From"] = "sender@office.example"
    m["To"] = to
    m["Subject"] = "A long name"
    m.set_content("One file with a name of 200 characters.\n")
    name = ("Отчёт за квартал " * 12)[:196] + ".pdf"  # about 370 bytes in UTF-8
    assert len(name) == 200
    m.add_attachment(pdf(40), maintype="application", subtype="pdf", filename=name)
    m.add_attachment(pdf(41), maintype="application", subtype="pdf", filename="Überweisung März.pdf")
    return python_bytes(m)


def transport_padding(to):
    return top(to, "Padding", "mixed", "PAD", [
        entity(["Content-Type: text/plain"], b"Padded delimiters.\r\n"),
        entity(['Content-Type: application/pdf; name="padded.pdf"', "Content-Transfer-Encoding: base64"],
               b64(pdf(50)))], open_pad=b" \t ", close_pad=b"  ")


def boundary_blank_semicolon(to):
    return top(to, "Boundary", "mixed", "B", [
        entity(["Content-Type: text/plain"], b"Text.\r\n"),
        entity(['Content-Type: application/pdf; name="semi.pdf"', "Content-Transfer-Encoding: base64"],
               b64(pdf(60)))], header="Content-Type: multipart/mixed; boundary=B ;")


def multipart_with_encoding(to):
    head, body = multipart("mixed", "CTE", [
        entity(["Content-Type: text/plain"], b"Text.\r\n"),
        entity(['Content-Type: application/pdf; name="cte.pdf"', "Content-Transfer-Encoding: base64"],
               b64(pdf(70)))])
    return message(to, "CTE on multipart", [head, "Content-Transfer-Encoding: quoted-printable"], body)


LAYOUTS = [
    ("thunderbird", thunderbird),
    ("outlook", outlook),
    ("applemail", apple_mail),
    ("scanner", scanner),
    ("forwarded", forwarded),
    ("base64lines", odd_base64),
    ("qp7bit", qp_and_7bit),
    ("names", international_names),
    ("longname", python_long_name),
    ("padding", transport_padding),
    ("semicolon", boundary_blank_semicolon),
    ("multipartcte", multipart_with_encoding),
]


# -- what the reference parser says ------------------------------------------------

def reference_name(part):
    name = part.get_filename() or ""
    if "=?" in name:  # a word inside a parameter the header parser left alone
        name = str(make_header(decode_header(name)))
    return name


def reference_content(part):
    if part.get_content_type() == "message/rfc822":
        buf = io.BytesIO()
        BytesGenerator(buf, mangle_from_=False, maxheaderlen=0,
                       policy=email.policy.compat32.clone(linesep="\r\n")).flatten(part.get_payload(0))
        return buf.getvalue()
    return part.get_payload(decode=True)


def reference_attachments(raw):
    """(name, content) of every part the program saves, in message order: a
    leaf (message/rfc822 included) with disposition "attachment" or a name,
    or of a type other than text/* and multipart/*."""
    found = []

    def visit(part):
        if part.get_content_maintype() == "multipart" and part.is_multipart():
            for sub in part.get_payload():
                visit(sub)
            return
        name = reference_name(part)
        attached = part.get_content_disposition() == "attachment" or name
        if attached or part.get("content-type") is None or part.get_content_maintype() not in ("text", "multipart"):
            found.append((name, reference_content(part)))

    visit(email.message_from_bytes(raw, policy=email.policy.default))
    return found


def utf8_prefix(text, limit):
    if len(text) <= limit:
        return text
    n = limit
    while n > 0 and limit - n < 3 and (text[n] & 0xC0) == 0x80:
        n -= 1
    return text[:n] if (text[n] & 0xC0) != 0x80 else text[:limit]


def saved_name_pattern(name):
    """The saved file name of an attachment named `name`: one path component,
    forbidden and control characters made "_", encoded-word residue removed,
    then stem + H(V) + extension within 255 bytes, the stem shortened on a
    character boundary."""
    name = re.split(r"[/\\]", name)[-1]
    name = re.sub(r'[\\/:*?"<>|\x00-\x1f\x7f]', "_", name)
    name = re.sub("(?i)=_utf", "", re.sub("(?i)_=", "", name))
    raw = name.encode("utf-8", "surrogateescape")
    dot = raw.rfind(b".")
    stem, ext = (raw[:dot], raw[dot:]) if dot >= 0 else (raw, b"")
    choices = []
    for digits in (12, 16):
        s, e = stem, ext
        if len(e) + digits + LONGEST_MARK > MAX_NAME:
            s, e = raw, b""
        s = utf8_prefix(s, MAX_NAME - digits - len(e))
        choices.append(re.escape(s) + b"[0-9A-F]{%d}" % digits + re.escape(e))
    return re.compile(b"|".join(choices))


def send(t, raw, rcpt):
    with smtplib.SMTP("127.0.0.1", t.port, timeout=60) as s:
        s.ehlo("tester")
        return s.sendmail("sender@office.example", [rcpt], raw)


def folder_files(path):
    return sorted(os.listdir(os.fsencode(path))) if os.path.isdir(path) else []


class ClientLayoutsTest(unittest.TestCase):
    def check_saved(self, t, folder, raw):
        """Every reference attachment is one saved file, byte for byte."""
        expected = reference_attachments(raw)
        files = folder_files(os.path.join(t.folder, folder))
        problems = []
        used = set()
        for name, content in expected:
            pattern = saved_name_pattern(name)
            match = [f for f in files if pattern.fullmatch(f) and f not in used]
            if len(match) != 1:
                problems.append("%r: %d saved files match %r" % (name, len(match), pattern.pattern))
                continue
            used.add(match[0])
            with open(os.path.join(os.fsencode(t.folder), os.fsencode(folder), match[0]), "rb") as f:
                saved = f.read()
            if saved != content:
                problems.append("%r: saved %d bytes differ from the reference's %d" % (name, len(saved), len(content)))
        extra = [f for f in files if f not in used]
        if extra:
            problems.append("files no attachment accounts for: %r" % extra)
        self.assertFalse(problems, "\n".join(problems) + "\nreference: %r\nsaved: %r"
                         % ([n for n, _ in expected], files))

    def test_every_attachment_of_each_client_layout_is_saved_whole_with_its_name(self):
        with Tarvix(settings={"MaxConnection": 4}) as t:
            t.wait_started()
            for folder, build in LAYOUTS:
                with self.subTest(layout=folder):
                    raw = build(folder + "@office.example")
                    # The fixture has what the row is about.
                    self.assertTrue(reference_attachments(raw), folder)
                    start = len(t.lines)
                    self.assertEqual(send(t, raw, folder + "@office.example"), {})
                    errors = [l for l in t.lines[start:] if l.startswith("ERROR: ")]
                    self.assertEqual(errors, [])
                    self.check_saved(t, folder, raw)
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_messages_without_a_to_address_follow_the_envelope(self):
        att = entity(['Content-Type: application/pdf; name="bcc.pdf"', "Content-Transfer-Encoding: base64"],
                     b64(pdf(80)))
        rows = [
            ("only Bcc", None, "bcc-only@office.example", "bcc-only"),
            ("an empty group", "undisclosed-recipients:;", "group@office.example", "group"),
            ("the envelope decides, not To", "header@office.example", "envelope@office.example", "envelope"),
        ]
        with Tarvix(settings={"SMTPHost": "relay.invalid", "DetachDomain": "office.example",
                              "MaxConnection": 4}) as t:
            t.wait_started()
            for what, to, rcpt, folder in rows:
                with self.subTest(what):
                    head, body = multipart("mixed", "E", [att])
                    raw = message(to, what, [head], body)
                    self.assertEqual(send(t, raw, rcpt), {})
                    self.check_saved(t, folder, raw)
            self.assertEqual(sorted(os.listdir(t.folder)), ["bcc-only", "envelope", "group", "history.jsonl",
                                                          "tarvix-smtp.ini"])
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_refusals_tell_the_client_why_with_a_permanent_code(self):
        att = entity(['Content-Type: application/pdf; name="a.pdf"', "Content-Transfer-Encoding: base64"],
                     b64(pdf(90)))
        head, body = multipart("mixed", "R", [att])
        no_domain = message("Scans <scans>", "No domain", [head], body)
        unreadable = entity(["To: scans@office.example", "X-Long: " + "x" * 100000, head], body)
        for settings, raw, detached in (({}, no_domain, "rcpt"),
                                        ({"SMTPHost": "relay.invalid"}, no_domain, None)):
            with self.subTest(settings=settings), \
                    Tarvix(settings=dict(settings, MaxConnection=4)) as t:
                t.wait_started()
                if detached:
                    self.assertEqual(send(t, raw, "rcpt@office.example"), {})
                    self.check_saved(t, detached, raw)
                else:
                    # With a relay host an address without a domain is refused at its RCPT.
                    with self.assertRaises(smtplib.SMTPRecipientsRefused) as e:
                        send(t, raw, "scans")
                    code, text = e.exception.recipients["scans"]
                    self.assertEqual(code, 550)
                    self.assertTrue(text.startswith(b"5.1.3 scans "), text)
                self.assertEqual(t.stop(), 0, t.transcript())
        with self.subTest("unreadable"), Tarvix(settings={"MaxConnection": 4}) as t:
            t.wait_started()
            start = len(t.lines)
            with self.assertRaises(smtplib.SMTPDataError) as e:
                send(t, unreadable, "scans@office.example")
            self.assertEqual(e.exception.smtp_code, 554)
            code, _, text = e.exception.smtp_error.decode().partition(" ")
            self.assertEqual(code, "5.6.0")
            t.wait_for("ERROR: " + text, start=start)
            self.assertEqual([n for n in os.listdir(t.folder) if n not in ("history.jsonl", "tarvix-smtp.ini")], [])
            self.assertEqual(t.stop(), 0, t.transcript())

    def test_long_and_unsafe_names_are_saved_and_shown_safely(self):
        long_name = "x" * 300 + ".pdf"
        rows = [
            ("a name over 255 bytes", 'filename="%s"' % long_name),
            ("control characters", 'filename="=?UTF-8?Q?bell=07esc=1B[2Jcr=0Dend.pdf?="'),
        ]
        with Tarvix(settings={"MaxConnection": 4}) as t:
            t.wait_started()
            for i, (what, param) in enumerate(rows):
                with self.subTest(what):
                    folder = "unsafe%d" % i
                    head, body = multipart("mixed", "U", [
                        entity(["Content-Type: application/pdf", "Content-Disposition: attachment; " + param,
                                "Content-Transfer-Encoding: base64"], b64(pdf(100 + i)))])
                    raw = message(folder + "@office.example", "Subject with \x1b[31m colour \x07", [head], body)
                    start = len(t.lines)
                    self.assertEqual(send(t, raw, folder + "@office.example"), {})
                    self.check_saved(t, folder, raw)
                    # Console lines may trail the reply by a moment.
                    saved = t.wait_for(lambda l: l.endswith(" Attachment saved"), start=start)
                    shown = t.lines[start:saved + 1]
                    for line in shown:
                        self.assertIsNone(re.search("[\x00-\x1f\x7f]", line), repr(line))
            self.assertEqual(t.stop(), 0, t.transcript())


if __name__ == "__main__":
    unittest.main()
