/*
 * Tests the record kept for each received message and the history built from it. A list of
 * per-recipient results becomes a one-line result text, a log line and a JSON object, and that
 * JSON reads back into a table row. Other tests check that the history file appends, rotates,
 * keeps its newest lines and names its path on failure. Small builders make recipient results and
 * a whole outcome with fixed client, sender, size and subject, so each test changes only the part
 * it checks. The last test runs the message pipeline through a fake host to see the one outcome it
 * records per message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "FakeHost.h"
#include "Platform/IdStream.h"
#include "TestFolder.h"
#include "app/History.h"
#include "app/MainPipeline.h"
#include "app/Outcome.h"

namespace {

using TAction = TRecipientResult::TAction;

// Builds a local-delivery result; an empty file list makes the action nothing-saved instead of
// saved, which the result text words as no attachment.
TRecipientResult Saved(const std::string& ARecipient, std::vector<std::string> AFiles) {
    TRecipientResult r;
    r.Recipient = ARecipient;
    r.Action = AFiles.empty() ? TAction::raNothingSaved : TAction::raSaved;
    r.Files = std::move(AFiles);
    return r;
}

// Builds a relay result with a fixed server and reply, so expected texts can quote both word for
// word.
TRecipientResult Relayed(const std::string& ARecipient) {
    TRecipientResult r;
    r.Recipient = ARecipient;
    r.Action = TAction::raRelayed;
    r.Server = "mail.example:587";
    r.Reply = "250 2.0.0 OK queued";
    return r;
}

// Builds an outcome whose recipient list is copied from the results, in order, before they are
// moved in; every other field is fixed so whole log lines can be compared.
TMessageOutcome Outcome(std::vector<TRecipientResult> AResults) {
    TMessageOutcome o;
    o.Time = "2024-05-01T10:42:13+02:00";
    o.Client = "192.168.1.20";
    o.From = "scanner@office.example";
    for (const auto& r : AResults) o.Recipients.push_back(r.Recipient);
    o.Size = 1234;
    o.Subject = "Scan";
    o.Results = std::move(AResults);
    return o;
}

TEST(JsonString, EveryByteGivesValidJson) {
    // The NUL case below is built with an explicit length of 12 so the embedded zero byte is kept
    // instead of ending the literal.
    struct Case {
        std::string In, Out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\r\nnext\ttab", "\"line\\r\\nnext\\ttab\""},
        {std::string("nul\0bel\x07"
                     "del\x7f",
                     12),
         "\"nul\\u0000bel\\u0007del\\u007f\""},
        {"caf\xC3\xA9 \xF0\x9F\x93\x84", "\"caf\xC3\xA9 \xF0\x9F\x93\x84\""},  // UTF-8 passes
        {"caf\xE9", "\"caf\\u00e9\""},                                         // Latin-1 byte
        {"cut \xE2\x82", "\"cut \\u00e2\\u0082\""},                            // sequence cut short
        {"overlong \xC0\xAF", "\"overlong \\u00c0\\u00af\""},
        {"surrogate \xED\xA0\x80", "\"surrogate \\u00ed\\u00a0\\u0080\""},
    };
    // Streaming the input after the check shows which case broke.
    for (const auto& c : cases) EXPECT_EQ(JsonString(c.In), c.Out) << c.In;
}

// Saved recipients share one clause with the total file count, and relayed ones share a clause
// naming server and reply; the two clauses are joined by a semicolon. When every result is
// nothing-saved, the text drops the recipient names.
TEST(Outcome, ResultTextPerWayServed) {
    struct Case {
        const char* What;
        std::vector<TRecipientResult> Results;
        std::string Text;
    } cases[] = {
        {"saved",
         {Saved("a@office.example", {"/p/a/1.pdf", "/p/a/2.pdf"})},
         "saved 2 files for a@office.example"},
        {"nothing saved alone", {Saved("a@x", {}), Saved("b@x", {})}, "no attachment, nothing saved"},
        {"mixed",
         {Saved("a@office.example", {"/p/a/1.pdf"}), Saved("b@office.example", {"/p/b/1.pdf"}),
          Relayed("c@other.example"), Relayed("d@other.example")},
         "saved 2 files for a@office.example, b@office.example; relayed to mail.example:587 for "
         "c@other.example, d@other.example: 250 2.0.0 OK queued"},
        {"nothing saved beside a relay",
         {Saved("a@office.example", {}), Relayed("c@other.example")},
         "no attachment, nothing saved for a@office.example; relayed to mail.example:587 for "
         "c@other.example: "
         "250 2.0.0 OK queued"},
    };
    for (const auto& c : cases) EXPECT_EQ(OutcomeResultText(Outcome(c.Results)), c.Text) << c.What;

    // The queue: taken at intake, then a line of its own per recipient.
    TRecipientResult queued, failed;
    // A queued result needs only its recipient and action; the outcome's QueueId supplies the id
    // shown in the text and the JSON.
    queued.Recipient = "c@other.example";
    queued.Action = TAction::raQueued;
    failed.Recipient = "d@other.example";
    failed.Action = TAction::raFailed;
    failed.Code = "550";
    failed.Reason = "550 5.1.1 No such user";
    TMessageOutcome intake = Outcome({Saved("a@office.example", {"/p/a/1.pdf"}), queued});
    intake.QueueId = "000662D277909D77";
    EXPECT_EQ(OutcomeResultText(intake),
              "saved 1 files for a@office.example; queued 000662D277909D77 for c@other.example");
    // Queued counts as not failed. The queue_id key appears in the JSON only when it is set, as
    // the check on gaveUp below shows.
    EXPECT_FALSE(intake.Failed());
    EXPECT_NE(OutcomeJson(intake).find("\"queue_id\":\"000662D277909D77\""), std::string::npos);
    // A failed result's text carries its Reason, and its Code is written into the JSON right after
    // the action.
    TMessageOutcome gaveUp = Outcome({failed});
    EXPECT_EQ(OutcomeResultText(gaveUp), "failed for d@other.example: 550 5.1.1 No such user");
    EXPECT_TRUE(gaveUp.Failed());
    EXPECT_NE(OutcomeJson(gaveUp).find("\"action\":\"failed\",\"code\":\"550\""), std::string::npos);
    EXPECT_EQ(OutcomeJson(gaveUp).find("queue_id"), std::string::npos);

    // Refused results are filled positionally; the last three values are a numeric code, an
    // enhanced code and the reason. With every recipient refused alike, the text names no
    // recipient and shows only the numeric code and reason.
    TMessageOutcome refused = Outcome({});
    refused.Recipients = {"a@x", "b@y"};
    for (const std::string& r : refused.Recipients)
        refused.Results.push_back({r, TAction::raRefused, {}, {}, {}, "451", "4.3.0", "Disk full"});
    EXPECT_EQ(OutcomeResultText(refused), "refused 451: Disk full");
    EXPECT_TRUE(refused.Failed());
}

// The line is the given time prefix, then client, optional login, the bracketed sender and
// recipients, the size in bytes and the result text.
TEST(Outcome, LineNamesClientLoginSenderRecipientsAndSize) {
    TMessageOutcome o = Outcome({Saved("a@office.example", {"/p/a/1.pdf"}), Relayed("c@other.example")});
    EXPECT_EQ(OutcomeLine(o, "01/05/24 10:42:13"),
              "01/05/24 10:42:13 Outcome: client 192.168.1.20 from <scanner@office.example> to "
              "<a@office.example>, <c@other.example> (1234 bytes): saved 1 files for a@office.example; "
              "relayed to mail.example:587 for c@other.example: 250 2.0.0 OK queued");
    // A login is printed after the client, and an empty sender still prints as <>.
    o.Login = "scanner";
    o.From.clear();
    EXPECT_NE(OutcomeLine(o, "t").find("client 192.168.1.20 login scanner from <> to "), std::string::npos);
}

// The JSON must stay on one line and parse back into a history row whose fields match what the
// table shows.
TEST(Outcome, JsonReadsBackAsTheRowShown) {
    TMessageOutcome o = Outcome({Saved("a@office.example", {"/p/a/1.pdf"}), Relayed("c@other.example")});
    o.Subject = "Rechnung M\xE4rz \"Q1\"\x01";  // a Latin-1 byte, a quote and a control
    const std::string json = OutcomeJson(o);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_NE(json.find("\"subject\":\"Rechnung M\\u00e4rz \\\"Q1\\\"\\u0001\""), std::string::npos) << json;
    // Files come right before duration_ms, whose value varies and so is not matched.
    EXPECT_NE(json.find("\"files\":[\"/p/a/1.pdf\"],\"duration_ms\":"), std::string::npos) << json;
    THistoryRow row;
    ASSERT_TRUE(HistoryRowOf(json, row));
    // The row's time is the outcome time reformatted: the T becomes a space and the zone offset is
    // dropped.
    EXPECT_EQ(row.Time, "2024-05-01 10:42:13");
    EXPECT_EQ(row.From, "scanner@office.example");
    // To joins the recipients with a comma and a space.
    EXPECT_EQ(row.To, "a@office.example, c@other.example");
    EXPECT_EQ(row.Subject, "Rechnung M\xC3\xA4rz \"Q1\"\x01");  // the Latin-1 byte as UTF-8
    // The Result column must equal what OutcomeResultText gives for the same outcome.
    EXPECT_EQ(row.Result, OutcomeResultText(o));
    EXPECT_FALSE(row.Failed);
    // Empty input, a cut-off object, non-JSON, an object without result, a non-object and a result
    // of the wrong type must each make parsing fail.
    for (const char* broken :
         {"", "{", "not json", "{\"time\":\"x\"}", "[1,2]", "{\"time\":\"x\",\"result\":1}"})
        EXPECT_FALSE(HistoryRowOf(broken, row)) << broken;
}

// With a 100-byte limit and 39-byte lines, two lines fit (78) but a third would not (117), so
// every file holds two lines. The live file plus KeptFiles rotated ones is six files, so of 40
// lines the newest 12, numbered 128 to 139, survive.
TEST(HistoryFile, AppendsRotatesKeepsFiveAndReadsBackTheLast) {
    TTestFolder dir;
    const std::string path = dir.Path() + "history.jsonl";
    // A permissive 022 umask makes the 0640 result come from the mode the history file itself asks
    // for.
    const mode_t old = ::umask(022);
    THistoryFile history(path, 100);
    for (int i = 0; i < 40; ++i)
        history.Append("{\"n\":" + std::to_string(100 + i) + ",\"pad\":\"" + std::string(20, 'x') +
                       "\"}");  // 39 bytes with the line end
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_LE(st.st_size, 100);
    for (int n = 1; n <= THistoryFile::KeptFiles; ++n)
        EXPECT_TRUE(std::filesystem::exists(path + "." + std::to_string(n))) << n;
    EXPECT_FALSE(std::filesystem::exists(path + ".6"));
    // Two lines per file, six files: the newest 12 lines survive, in order.
    const auto lines = ReadHistoryLines(path, 1000);
    ASSERT_EQ(lines.size(), 12u);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, 8), "{\"n\":" + std::to_string(128 + i)) << i;
    // Asking for three lines returns the newest three, oldest first.
    const auto last = ReadHistoryLines(path, 3);
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last.front(), lines[9]);
    EXPECT_EQ(last.back(), lines[11]);
    // A missing file reads as no lines rather than an error.
    EXPECT_TRUE(ReadHistoryLines(dir.Path() + "none.jsonl", 5).empty());
}

// Four threads append 200 lines each with a 10 MB limit, so nothing rotates. Every line must come
// back ending in 300 of its own thread's letter, and every prefix must appear once, so no line was
// split, mixed or lost.
TEST(HistoryFile, LinesFromManyThreadsStayWhole) {
    TTestFolder dir;
    const std::string path = dir.Path() + "h.jsonl";
    THistoryFile history(path, 10 << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                history.Append(std::to_string(t) + ":" + std::to_string(i) + ":" +
                               std::string(300, char('a' + t)));
        });
    for (auto& t : threads) t.join();
    const auto lines = ReadHistoryLines(path, 10000);
    ASSERT_EQ(lines.size(), 800u);
    std::set<std::string> seen;
    for (const std::string& l : lines) {
        // The first character is the thread digit, which picks the letter the tail must consist
        // of.
        const char c = l[0];
        EXPECT_EQ(l.substr(l.size() - 300), std::string(300, char('a' + (c - '0')))) << l.substr(0, 20);
        seen.insert(l.substr(0, l.size() - 300));
    }
    EXPECT_EQ(seen.size(), 800u);
}

// Appending under a folder that does not exist must throw, and the message must contain the full
// path.
TEST(HistoryFile, AnUnwritablePlaceIsNamed) {
    THistoryFile history("/nonexistent-tarvix/history.jsonl", 1000);
    try {
        history.Append("{}");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-tarvix/history.jsonl"), std::string::npos)
            << e.what();
    }
}

// A blank sender shows as <>, a subject longer than its column is cut to 21 characters plus three
// dots, and a failed row is marked with !. In a normal row the result starts under the Result
// header; in a failed row the mark starts there.
TEST(HistoryTable, ShowsEveryColumnAndMarksFailures) {
    const std::string table =
        HistoryTable({{"2024-05-01 10:42:13", "a@x", "b@y", "Scan", "saved 1 files for b@y", false},
                      {"2024-05-01 10:43:00", "", "c@z", std::string(60, 's'), "refused 451: no", true}});
    std::vector<std::string> rows;
    // Splits on LF only; getting three rows also shows that the last row ends with a line break.
    for (std::size_t at = 0, lf; (lf = table.find('\n', at)) != std::string::npos; at = lf + 1)
        rows.push_back(table.substr(at, lf - at));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].rfind("Time", 0), 0u);
    EXPECT_NE(rows[1].find("a@x"), std::string::npos);
    EXPECT_NE(rows[1].find("  saved 1 files for b@y"), std::string::npos);
    EXPECT_NE(rows[2].find("<>"), std::string::npos);
    EXPECT_NE(rows[2].find(std::string(21, 's') + "..."), std::string::npos);
    EXPECT_NE(rows[2].find("! refused 451: no"), std::string::npos);
    // the result column starts at the same place in every row
    EXPECT_EQ(rows[1].find("saved"), rows[0].find("Result"));
    EXPECT_EQ(rows[2].find("!"), rows[0].find("Result"));
}

// The pipeline's outcome for a message saved for two recipients and one
// without attachments refused for lack of recipients.
TEST(PipelineOutcome, OneOutcomePerMessageLastOfItsLines) {
    TTestFolder dir;
    // The fake host collects each outcome and outcome line the pipeline reports.
    TFakeHost host(dir.Path(), "");
    const std::string text =
        "From: s@office.example\r\nSubject: Scan 10:42\r\nMessage-ID: <m1@office>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
        "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"s.pdf\"\r\n"
        "\r\nabc\r\n--B--\r\n";
    TMemoryStream msg(text);
    // Envelope fields in order: sender, recipients, password, client address, login.
    TSessionEnvelope envelope{
        "s@office.example", {"a@office.example", "b@office.example"}, "pw", "127.0.0.9", "scanner"};
    ASSERT_EQ(RunMessagePipeline(host, msg, envelope), TPipelineResult::prAccepted);
    ASSERT_EQ(host.Outcomes.size(), 1u);
    const TMessageOutcome& o = host.Outcomes[0];
    EXPECT_EQ(o.Client, "127.0.0.9");
    EXPECT_EQ(o.Login, "scanner");
    EXPECT_EQ(o.Subject, "Scan 10:42");
    EXPECT_EQ(o.MessageId, "<m1@office>");
    // Size is the whole message text in bytes.
    EXPECT_EQ(o.Size, int64_t(text.size()));
    ASSERT_EQ(o.Results.size(), 2u);
    EXPECT_EQ(o.Results[0].Action, TAction::raSaved);
    ASSERT_EQ(o.Results[0].Files.size(), 1u);
    // Each local recipient's file lies in a folder named after its local part, under the program
    // folder.
    EXPECT_EQ(o.Results[0].Files[0].rfind(dir.Path() + "a/", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(o.Results[0].Files[0]));
    EXPECT_EQ(o.Results[1].Files[0].rfind(dir.Path() + "b/", 0), 0u);
    ASSERT_EQ(host.OutcomeLines.size(), 1u);
    EXPECT_NE(host.OutcomeLines[0].find(" login scanner from <s@office.example> to <a@office.example>, "
                                        "<b@office.example> (" +
                                        std::to_string(text.size()) +
                                        " bytes): saved 2 files for a@office.example, b@office.example"),
              std::string::npos)
        << host.OutcomeLines[0];
    // The password must never appear in the outcome line.
    EXPECT_EQ(host.OutcomeLines[0].find("pw"), std::string::npos);

    TMemoryStream again(text);
    // The same text with no recipient is refused with 554 and still yields exactly one more
    // outcome, counted as failed.
    ASSERT_EQ(RunMessagePipeline(host, again, TSessionEnvelope{"s@office.example", {}, {}, "127.0.0.9", {}}),
              TPipelineResult::prTransactionFailed);
    ASSERT_EQ(host.Outcomes.size(), 2u);
    EXPECT_EQ(OutcomeResultText(host.Outcomes[1]), "refused 554: The message has no recipient");
    EXPECT_TRUE(host.Outcomes[1].Failed());
}

}  // namespace
