"""Each recipient of a queued message on its own, through the real program
and an aiosmtpd upstream that refuses some recipients for good and defers
others: the taken ones are delivered, a deferred one later, a refused one
moves the message to queue/failed/ with a reason and sends its sender a
delivery report (read back with python's email). A report that fails itself
and a message from <> get none; a recipient past the queue's lifetime fails
with 4.4.7."""

import email
import os
import re
import subprocess
import sys
import unittest
from email import policy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from queue_e2e import (QueueUpstream, environment, history, mail, queue_ids, queue_settings,  # noqa: E402
                       send, wait_until)
from tarvix_e2e import EXE, Tarvix  # noqa: E402

QUEUED = re.compile(r"^Queued ([0-9A-F]{16}) for (\d+) recipients$")
SENDER = "scanner@office.example"


def dot_rules(content, tries):
    """X-Dot: reject for good, later for now once (a report quoting such a
    header is taken)."""
    header = content.split(b"\r\n\r\n", 1)[0] + b"\r\n"
    if b"\r\nX-Dot: reject\r\n" in header:
        return "554 5.6.0 Content refused"
    if b"\r\nX-Dot: later\r\n" in header and tries == 1:
        return "452 4.3.1 Out of room for now"
    return None


def rules(address, tries):
    """reject*@ for good, later@ for now once, slow@ for now always."""
    if address.startswith("reject"):
        return "550 5.1.1 No such user here"
    if address.startswith("later@") and tries == 1:
        return "451 4.2.1 Mailbox busy, try later"
    if address.startswith("slow@"):
        return "451 4.4.1 Try again later"
    return None


class ReportTest(unittest.TestCase):
    def queue_one(self, t, data, rcpts, sender=SENDER):
        # The id comes from this session's outcome line: a report queued by
        # the delivery thread may print its own "Queued" line meanwhile.
        start = len(t.lines)
        self.assertEqual(send(t.port, data, rcpts, sender=sender), (250, ""), t.transcript())
        outcome = re.compile(r" Outcome: .*: queued ([0-9A-F]{16}) for " + re.escape(", ".join(rcpts)) + "$")
        i = t.wait_for(lambda l: outcome.search(l) is not None, start=start)
        return outcome.search(t.lines[i]).group(1), start

    def wait_failed(self, t, qid):
        """Waits until qid is in failed/ (its report, if any, is queued by then)."""
        wait_until(lambda: qid in queue_ids(t.folder, "failed"), what=f"{qid} in failed/")

    @staticmethod
    def failed_file(t, name):
        with open(os.path.join(t.folder, "queue", "failed", name)) as f:
            return f.read()

    def report_to(self, up, rcpt, qid):
        """The report about qid that the upstream got for rcpt."""
        wait_until(lambda: any(e[1] == [rcpt] and qid.encode() in e[2] for e in up.received),
                   what=f"the report on {qid}")
        found = [e for e in up.received if e[1] == [rcpt] and qid.encode() in e[2]]
        self.assertEqual(len(found), 1)
        return found[0]

    def assert_report(self, entry, qid, mid, failed, status, diagnostic):
        """failed: the recipient, or the recipients, the report must name."""
        failed = [failed] if isinstance(failed, str) else failed
        mail_from, rcpts, content, _ = entry
        self.assertEqual(mail_from, "<>", "a report goes from the empty sender")
        msg = email.message_from_bytes(content, policy=policy.default)
        self.assertEqual(msg.get_content_type(), "multipart/report")
        self.assertEqual(msg.get_param("report-type"), "delivery-status")
        self.assertTrue(msg["From"].addresses[0].addr_spec.startswith("MAILER-DAEMON@"), msg["From"])
        self.assertEqual(msg["To"].addresses[0].addr_spec, rcpts[0])
        self.assertTrue(msg["Message-ID"])
        self.assertEqual(msg["Auto-Submitted"], "auto-replied")
        parts = msg.get_payload()
        self.assertEqual([p.get_content_type() for p in parts],
                         ["text/plain", "message/delivery-status", "text/rfc822-headers"])
        human = parts[0].get_content()
        for f in failed:
            self.assertIn(f"<{f}>", human)
        self.assertIn(qid, human)
        blocks = parts[1].get_payload()
        self.assertTrue(blocks[0]["Reporting-MTA"].startswith("dns; "), blocks[0])
        self.assertTrue(blocks[0]["Arrival-Date"])
        self.assertEqual([r["Final-Recipient"] for r in blocks[1:]], [f"rfc822; {f}" for f in failed],
                         "the failed recipients only")
        for r in blocks[1:]:
            self.assertEqual(r["Action"], "failed")
            self.assertEqual(r["Status"], status)
            if diagnostic:
                self.assertTrue(r["Diagnostic-Code"].startswith("smtp; " + diagnostic), r["Diagnostic-Code"])
            else:
                self.assertIsNone(r["Diagnostic-Code"])
        original = parts[2].get_payload(decode=True)
        self.assertIn(f"Message-ID: <{mid}>".encode(), original)
        self.assertNotIn(b"hello", original, "the header only, not the text")

    def test_mixed_replies_on_one_program(self):
        with QueueUpstream(rcpt_reply=rules, data_reply=dot_rules) as up, \
                Tarvix(settings=queue_settings(up.port, QueueRetry=1)) as t:
            t.wait_started()

            # One refused for good, one taken: delivered, failed/, a report.
            mid = "mixed@office.example"
            qid, start = self.queue_one(t, mail(mid), ["ok@other.example", "reject@other.example"])
            t.wait_for(lambda l: l.startswith(f"Delivered {qid} to ok@other.example: 250 "), start=start)
            t.wait_for(f"Failed {qid} for reject@other.example: 550 5.1.1 No such user here", start=start)
            self.wait_failed(t, qid)
            reason = self.failed_file(t, qid + ".reason")
            self.assertIn("recipient: reject@other.example\nreply: 550 5.1.1 No such user here\ntime: ", reason)
            self.assertNotIn("ok@other.example", reason)
            self.assertTrue(os.path.exists(os.path.join(t.folder, "queue", "failed", qid + ".msg")))
            self.assertEqual([e[1] for e in up.received if mid.encode() in e[2] and e[0] != "<>"],
                             [["ok@other.example"]])
            self.assert_report(self.report_to(up, SENDER, qid), qid, mid, "reject@other.example", "5.1.1",
                               "550 5.1.1 No such user here")

            # Deferred once, then delivered by the retry: no report, nothing failed.
            mid = "later@office.example"
            qid, start = self.queue_one(t, mail(mid), ["later@other.example", "ok2@other.example"])
            t.wait_for(lambda l: l.startswith(f"Delivered {qid} to ok2@other.example: 250 "), start=start)
            t.wait_for(lambda l: l.startswith(f"Deferred {qid} for later@other.example: 451 4.2.1 Mailbox busy"),
                       start=start)
            t.wait_for(lambda l: l.startswith(f"Delivered {qid} to later@other.example: 250 "), start=start)
            wait_until(lambda: qid not in queue_ids(t.folder), what=f"{qid} leaving the queue")
            self.assertNotIn(qid, queue_ids(t.folder, "failed"))
            self.assertEqual(sorted(e[1][0] for e in up.received if mid.encode() in e[2]),
                             ["later@other.example", "ok2@other.example"])

            # The reply to the final dot is every recipient's: for good, then for now once.
            pair = ["dot1@other.example", "dot2@other.example"]
            qid, start = self.queue_one(t, mail("dot-reject@office.example", extra=b"X-Dot: reject\r\n"), pair)
            for r in pair:
                t.wait_for(f"Failed {qid} for {r}: 554 5.6.0 Content refused", start=start)
            self.wait_failed(t, qid)
            self.assert_report(self.report_to(up, SENDER, qid), qid, "dot-reject@office.example", pair, "5.6.0",
                               "554 5.6.0 Content refused")
            qid, start = self.queue_one(t, mail("dot-later@office.example", extra=b"X-Dot: later\r\n"), pair)
            for r in pair:
                t.wait_for(lambda l, r=r: l.startswith(f"Deferred {qid} for {r}: 452 4.3.1 Out of room for now; "),
                           start=start)
            wait_until(lambda: qid not in queue_ids(t.folder), what=f"{qid} leaving the queue")
            for r in pair:
                t.wait_for(lambda l, r=r: l.startswith(f"Delivered {qid} to {r}: 250 "), start=start)
            self.assertEqual([e[1] for e in up.received if b"dot-later@" in e[2]], [pair], "one transaction")
            self.assertNotIn(qid, queue_ids(t.folder, "failed"))

            # The report to a sender the upstream refuses fails itself and is
            # answered by no other report.
            mid = "bad-sender@office.example"
            qid, start = self.queue_one(t, mail(mid), ["reject@other.example"], sender="reject-me@office.example")
            self.wait_failed(t, qid)
            failed_line = t.wait_for(f"Failed {qid} for reject@other.example: 550 5.1.1 No such user here",
                                     start=start)
            report_line = t.wait_for(lambda l: QUEUED.match(l) is not None, start=failed_line)
            rid = QUEUED.match(t.lines[report_line]).group(1)
            t.wait_for(f"Failed {rid} for reject-me@office.example: 550 5.1.1 No such user here", start=start)
            self.wait_failed(t, rid)
            envelope = self.failed_file(t, rid + ".env")
            self.assertIn("\nnotification 1\n", envelope)
            self.assertIn("\nfrom %\n", envelope)

            # A message from <> gets no report.
            mid = "bounce@office.example"
            qid, start = self.queue_one(t, mail(mid), ["reject@other.example"], sender="")
            t.wait_for(f"Failed {qid} for reject@other.example: 550 5.1.1 No such user here", start=start)
            self.wait_failed(t, qid)

            # Whatever was queued after the last two failures: none of them.
            after = t.lines[report_line + 1:]
            self.assertFalse([l for l in after if QUEUED.match(l) and l != f"Queued {qid} for 1 recipients"],
                             t.transcript())
            self.assertEqual(queue_ids(t.folder), [])
            self.assertEqual(len(queue_ids(t.folder, "failed")), 5)
            listed = subprocess.run([EXE, "--queue", "--dir", t.folder], capture_output=True, text=True, timeout=30,
                                    stdin=subprocess.DEVNULL)
            self.assertEqual(listed.stdout, f"The queue {t.folder.rstrip('/')}/queue/ is empty; 5 given up in "
                                            f"{t.folder.rstrip('/')}/queue/failed/\n")
            self.assertFalse([e for e in up.received if "reject-me@office.example" in e[1]])
            self.assertEqual(t.stop(), 0, t.transcript())

            failed = [h for h in history(t.folder) if h.get("queue_id") and not h["ok"]]
            codes = sorted((h["to"][0], h["results"][0]["code"], h["results"][0]["enhanced_code"]) for h in failed)
            self.assertEqual(codes, [("dot1@other.example", "554", "5.6.0"), ("dot2@other.example", "554", "5.6.0"),
                                     ("reject-me@office.example", "550", "5.1.1")] +
                             [("reject@other.example", "550", "5.1.1")] * 3)
            self.assertTrue(all(h["results"][0]["action"] == "failed" for h in failed))

    def test_a_recipient_past_the_lifetime_fails_with_4_4_7(self):
        with environment(TARVIX_TEST_QUEUE_LIFETIME_SECONDS=4), QueueUpstream(rcpt_reply=rules) as up, \
                Tarvix(settings=queue_settings(up.port, QueueRetry=1)) as t:
            t.wait_started()
            mid = "expired@office.example"
            qid, start = self.queue_one(t, mail(mid), ["slow@other.example", "ok@other.example"])
            t.wait_for(lambda l: l.startswith(f"Delivered {qid} to ok@other.example: 250 "), start=start)
            t.wait_for(lambda l: l.startswith(f"Deferred {qid} for slow@other.example: 451 4.4.1"), start=start)
            failed = t.wait_for(lambda l: l.startswith(f"Failed {qid} for slow@other.example: not delivered within"),
                                start=start, timeout=30)
            self.assertIn("451 4.4.1 Try again later", t.lines[failed], "the last reply is kept")
            self.wait_failed(t, qid)
            self.assert_report(self.report_to(up, SENDER, qid), qid, mid, "slow@other.example", "4.4.7", None)
            self.assertEqual(t.stop(), 0, t.transcript())
            mine = [h for h in history(t.folder) if h.get("queue_id") == qid and not h["ok"]]
            self.assertEqual([(h["results"][0]["action"], h["results"][0]["enhanced_code"]) for h in mine],
                             [("failed", "4.4.7")])


if __name__ == "__main__":
    unittest.main()
