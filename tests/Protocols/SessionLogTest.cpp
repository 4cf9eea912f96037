/*
 * Tests for a per-connection session log and for an SMTP mask applied to what that log records. A
 * log object hands out one intercept per connection through AcceptConnection. Its ConnectHook,
 * ReceiveHook, SendHook and DisconnectHook each add one entry, prefixed with the peer's address
 * and port, through WriteLogText. The file-backed log opens its file only when the first entry is
 * written, appends to it, and refuses a second writer. The mask tests feed server replies and
 * chunked client bytes to TIdSMTPLogMask and compare the joined output for every chunk size.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Core/IdIOHandlerStack.h"
#include "Core/IdTCPConnection.h"
#include "Protocols/IdSMTPLogMask.h"
#include "Protocols/IdServerInterceptLogFile.h"
#include "tests/Core/Loopback.h"

using namespace LoopbackTest;

namespace {

// The name carries the process id so parallel runs don't share a file. Any leftover is removed so
// the tests can check the file's absence and exact contents.
std::string TempLog(const std::string& AName) {
    auto p = std::filesystem::temp_directory_path() / (AName + "-" + std::to_string(getpid()) + ".log");
    std::filesystem::remove(p);
    return p.string();
}

// Reads in binary mode so the "\r\n" entry ends are compared byte for byte.
std::string ReadFile(const std::string& AName) {
    std::ifstream f(AName, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One served connection with the log attached, as the server runs it.
TEST(SessionLog, ConnectionLinesInOrderWithEOLMarks) {
    std::string file = TempLog("session");
    TIdServerInterceptLogFile log;
    log.SetFilename(file);
    log.SetLogTime(false);

    Listener l;
    TIdSocketHandle client;
    client.AllocateSocket();
    client.SetPeer("127.0.0.1", l.Port(), Id_IPv4);
    client.Connect();
    // The expected prefix is the client's address and port, which is how the accepted connection
    // sees its peer.
    std::string peer = "127.0.0.1:" + std::to_string(client.Port());
    {
        TIdTCPConnection conn;
        auto h = std::make_unique<TIdIOHandlerStack>();
        h->Open();
        ASSERT_TRUE(h->Binding()->Accept(l.Handle));
        conn.SetIOHandler(std::move(h));
        EXPECT_FALSE(std::filesystem::exists(file));  // opened by the first line, not before
        std::unique_ptr<TIdConnectionIntercept> i = log.AcceptConnection(conn);
        conn.IOHandler()->SetIntercept(i.get());
        i->ConnectHook(conn);

        // The 13 bytes are "EHLO x\r\n" (8) plus "NOOP\r" (5). The Recv entry shows the whole
        // received chunk, including NOOP, which ReadLine never consumes.
        client.Send("EHLO x\r\nNOOP\r", 13);  // one chunk: two lines' worth, ending in a bare CR
        EXPECT_EQ(conn.IOHandler()->ReadLine(), "EHLO x");
        // The test expects both lines in one Sent entry, each ending marked <EOL>.
        conn.IOHandler()->WriteLines(TStrings{"250-a", "250 b"});
        conn.Disconnect(false);
        i->DisconnectHook();  // the server's end of the connection
        conn.IOHandler()->SetIntercept(nullptr);
    }
    EXPECT_EQ(ReadFile(file), peer + " Stat Connected.\r\n" + peer + " Recv : EHLO x<EOL>NOOP<CR>\r\n" +
                                  peer + " Sent : 250-a<EOL>250 b<EOL>\r\n" + peer +
                                  " Stat Disconnected.\r\n" + "0.0.0.0:0 Stat Disconnected.\r\n");
    std::filesystem::remove(file);
}

TEST(SessionLog, DataTimeAndInactiveRules) {
    // Overriding WriteLogText captures entries in memory instead of a file.
    struct TLines : TIdServerInterceptLogBase {
        void WriteLogText(const std::string& AText) override { Text += AText; }
        std::string Text;
    } sink;
    TIdComponent notAConnection;
    auto i = sink.AcceptConnection(notAConnection);
    i->ConnectHook(notAConnection);
    std::string data = "a\r\nb\rc\nd\r\r\n";
    i->ReceiveHook(data);
    EXPECT_EQ(data, "a\r\nb\rc\nd\r\r\n");  // the log never changes the bytes
    // Skips the Connected entry and keeps only the Recv entry.
    std::string line = sink.Text.substr(sink.Text.find("\r\n") + 2);
    // LogTime (the default): date and time between "Recv " and ": ".
    ASSERT_TRUE(line.starts_with("0.0.0.0:0 Recv "));
    std::size_t colon = line.find(": a<EOL>");
    ASSERT_NE(colon, std::string::npos);
    // The colon lies past the prefix, so something, the timestamp, sits between them.
    EXPECT_GT(colon, std::string("0.0.0.0:0 Recv ").size());
    // "a\r\n"→a<EOL>, "b\r"→b<CR>, "c\n"→c<LF>, and "d\r\r\n"→d<CR><EOL>: a CR directly before LF
    // pairs with it.
    EXPECT_TRUE(line.ends_with(": a<EOL>b<CR>c<LF>d<CR><EOL>\r\n"));

    // The returned intercept is a TIdLogBase, whose setters are per connection.
    auto* logger = static_cast<TIdLogBase*>(i.get());
    logger->SetReplaceCRLF(false);
    logger->SetLogTime(false);
    sink.Text.clear();
    std::string raw = "x\r\n";
    logger->SendHook(raw);
    // With replacement off, the raw "x\r\n" is followed by the entry's own "\r\n".
    EXPECT_EQ(sink.Text, "0.0.0.0:0 Sent : x\r\n\r\n");

    // Once inactive, no entry is written, including the disconnect.
    logger->SetActive(false);
    sink.Text.clear();
    logger->SendHook(raw);
    logger->DisconnectHook();
    EXPECT_EQ(sink.Text, "");
}

TEST(SessionLog, AppendsAndDeniesOtherWritersUntilClosed) {
    std::string file = TempLog("shared");
    { std::ofstream(file) << "old\r\n"; }
    TIdComponent c;
    auto first = std::make_unique<TIdServerInterceptLogFile>();
    first->SetFilename(file);
    // The first log keeps its file open after writing the Connected entry.
    first->AcceptConnection(c)->ConnectHook(c);
    TIdServerInterceptLogFile second;
    second.SetFilename(file);
    auto i2 = second.AcceptConnection(c);
    EXPECT_THROW(i2->ConnectHook(c), EIdFileOpenError);  // the first holds the file
    // Destroying the first log closes its file, while i2 stays alive.
    first.reset();
    EXPECT_NO_THROW(i2->DisconnectHook());  // the next line tries to open again
    // i2's Connected entry was lost to the throw; its Disconnected entry follows the old content.
    EXPECT_EQ(ReadFile(file), "old\r\n0.0.0.0:0 Stat Connected.\r\n0.0.0.0:0 Stat Disconnected.\r\n");
    std::filesystem::remove(file);
}

TEST(SessionLog, EmptyFilenameUsesProgramPathWithLogExtension) {
    // On Linux, /proc/self/exe links to the running program; the default log name swaps its
    // extension for ".log".
    auto expected = std::filesystem::read_symlink("/proc/self/exe").replace_extension(".log");
    std::filesystem::remove(expected);
    {
        TIdServerInterceptLogFile log;
        // Writing with no filename set picks the default name and opens the file.
        log.LogText("line\r\n");
        EXPECT_EQ(log.Filename(), expected.string());
    }
    EXPECT_EQ(ReadFile(expected.string()), "line\r\n");
    auto perms = std::filesystem::status(expected).permissions();
    // The test expects the file to be created unreadable by other users.
    EXPECT_EQ(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);
    std::filesystem::remove(expected);
}

// Four threads write through separate intercepts of one log. Each entry must reach the file
// unbroken by another thread's bytes.
TEST(SessionLog, LinesFromManyConnectionsStayWhole) {
    std::string file = TempLog("threads");
    {
        TIdServerInterceptLogFile log;
        log.SetFilename(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&log, t] {
                TIdComponent conn;
                auto i = log.AcceptConnection(conn);
                auto* logger = static_cast<TIdLogBase*>(i.get());
                logger->SetLogTime(false);
                for (int n = 0; n < 200; ++n) {
                    std::string chunk =
                        "thread " + std::to_string(t) + " chunk " + std::string(100, 'x') + "\r\n";
                    i->ReceiveHook(chunk);
                }
            });
        for (auto& th : threads) th.join();
    }
    std::istringstream lines(ReadFile(file));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(line.starts_with("0.0.0.0:0 Recv : thread ")) << line;
        // getline splits at "\n", so each line keeps the "\r" of the entry end. The chunk's own
        // CRLF shows as <EOL>.
        EXPECT_TRUE(line.ends_with(std::string(100, 'x') + "<EOL>\r")) << line;
    }
    // 4 threads × 200 chunks; ConnectHook is never called, so there are no Stat entries.
    EXPECT_EQ(count, 800);
    std::filesystem::remove(file);
}

}  // namespace

namespace {

// One step of a dialogue: bytes the server received ('R') or sent ('S').
struct TStep {
    // 'R' for bytes the server received, 'S' for bytes it sent.
    char Dir;
    std::string Bytes;
};

// The received side as the log shows it; message data entries in braces,
// so that where one entry ends matters only for them.
std::string Shown(const std::vector<TStep>& ASteps, std::size_t AChunk) {
    // A fresh mask per call keeps state from leaking between chunk sizes.
    TIdSMTPLogMask mask;
    std::string shown;
    auto add = [&](const std::vector<std::string>& AEntries) {
        // rfind at position 0 is a prefix test. The braces make a data count split into two
        // entries show up as two brace pairs, which fails the comparison.
        for (const auto& e : AEntries) shown += e.rfind("[message data: ", 0) == 0 ? "{" + e + "}" : e;
    };
    for (const auto& s : ASteps) {
        if (s.Dir == 'S') {
            // The server's replies matter. After "DATA", a 354 reply leads to a data count, while
            // a 503 reply leaves QUIT shown as a command.
            mask.Sent(s.Bytes);
            continue;
        }
        // Cuts each received step into AChunk-sized pieces; the last may be shorter.
        for (std::size_t i = 0; i < s.Bytes.size(); i += AChunk)
            add(mask.Received(s.Bytes.substr(i, AChunk)));
    }
    // Flush releases what is still held, such as "QUIT" with no line end or a data count cut off
    // by a lost connection.
    add(mask.Flush());
    return shown;
}

}  // namespace

// The session log must never become a copy of the passwords and the mail it
// records, however the client's bytes are split into chunks.
TEST(SMTPLogMask, AuthIsMaskedAndMessageDataCountedAtEveryChunkSize) {
    // 17 + 2 + 7 + 6 = 32 bytes. The count includes the stuffed ".." and stops before the
    // terminating ".\r\n".
    const std::string body = "Subject: secret\r\n\r\n..dot\r\nbody\r\n";
    struct Case {
        const char* what;
        std::vector<TStep> steps;
        std::string shown;
    } cases[] = {
        {"AUTH PLAIN with its initial response",
         {{'S', "220 hi\r\n"},
          {'R', "EHLO x\r\n"},
          {'S', "250-hi\r\n250 AUTH LOGIN PLAIN\r\n"},
          {'R', "AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n"},
          {'S', "235 2.7.0 welcome alice\r\n"},
          {'R', "MAIL FROM:<a@b>\r\n"}},
         "EHLO x\r\nAUTH PLAIN ***\r\nMAIL FROM:<a@b>\r\n"},
        {"AUTH LOGIN answers",
         {{'R', "auth login\r\n"},
          {'S', "334 VXNlcm5hbWU6\r\n"},
          {'R', "YWxpY2U=\r\n"},
          {'S', "334 UGFzc3dvcmQ6\r\n"},
          {'R', "c2VjcmV0\r\n"},
          {'S', "235 ok\r\n"},
          {'R', "NOOP\r\n"}},
         "auth login\r\n***\r\n***\r\nNOOP\r\n"},
        {"AUTH PLAIN refused, then commands again",
         {{'R', "AUTH PLAIN\r\n"},
          {'S', "334 \r\n"},
          {'R', "AGFsaWNlAHg=\r\n"},
          {'S', "535 5.7.8 no\r\n"},
          {'R', "RSET\r\n"}},
         "AUTH PLAIN\r\n***\r\nRSET\r\n"},
        {"AUTH LOGIN pipelined after RSET",
         {{'R', "RSET\r\nAUTH LOGIN\r\n"},
          {'S', "250 ok\r\n"},
          {'S', "334 VXNlcm5hbWU6\r\n"},
          {'R', "YWxpY2U=\r\n"},
          {'S', "334 UGFzc3dvcmQ6\r\n"},
          {'R', "c2VjcmV0\r\n"},
          {'S', "235 ok\r\n"},
          {'R', "QUIT\r\n"}},
         "RSET\r\nAUTH LOGIN\r\n***\r\n***\r\nQUIT\r\n"},
        {"message data as its count",
         {{'R', "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n"},
          {'S', "250 ok\r\n"},
          {'S', "250 ok\r\n"},
          {'S', "354 go\r\n"},
          {'R', body + ".\r\nQUIT\r\n"},
          {'S', "250 ok\r\n221 bye\r\n"}},
         "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n{[message data: 32 bytes]}.\r\nQUIT\r\n"},
        {"a new transaction pipelined after the end of data",
         {{'R', "DATA\r\n"},
          {'S', "354 go\r\n"},
          {'R', body + ".\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n"},
          {'S', "250 queued\r\n250 ok\r\n250 ok\r\n354 go\r\n"},
          {'R', body + ".\r\n"}},
         "DATA\r\n{[message data: 32 bytes]}.\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n{[message data: "
         "32 "
         "bytes]}.\r\n"},
        {"DATA refused",
         {{'R', "DATA\r\n"}, {'S', "503 5.5.1 no\r\n"}, {'R', "QUIT\r\n"}},
         "DATA\r\nQUIT\r\n"},
        {"a connection lost inside the data",
         {{'R', "DATA\r\n"}, {'S', "354 go\r\n"}, {'R', "secret text, no end"}},
         "DATA\r\n{[message data: 19 bytes]}"},
        {"a last line without its end", {{'R', "QUIT"}}, "QUIT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sizes 1, 2, 3 and 7 cut commands and CRLFs at varied points; 65536 passes each step
        // whole.
        for (std::size_t chunk :
             {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(65536)})
            EXPECT_EQ(Shown(c.steps, chunk), c.shown) << "chunk " << chunk;
    }
}

// A line longer than what is held back is shown in pieces, and an AUTH line
// stays masked to its end.
TEST(SMTPLogMask, OverlongLinesStayMasked) {
    // Three times MaxHeldLine forces the line out in pieces. The masked line shows no line end
    // before NOOP, since its tail is masked too.
    const std::string secret(3 * TIdSMTPLogMask::MaxHeldLine, 's');
    EXPECT_EQ(Shown({{'R', "AUTH PLAIN " + secret + "\r\n"}, {'S', "235 ok\r\n"}, {'R', "NOOP\r\n"}}, 4096),
              "AUTH PLAIN ***NOOP\r\n");
    const std::string text(3 * TIdSMTPLogMask::MaxHeldLine, 'x');
    // An unmasked overlong line reassembles exactly from its pieces.
    EXPECT_EQ(Shown({{'R', "NOOP " + text + "\r\n"}}, 4096), "NOOP " + text + "\r\n");
}

// A log that cannot be written tells it once and stops; the connection that
// logged goes on.
TEST(SessionLog, ErrorIsReportedOnceAndLoggingStops) {
    TIdServerInterceptLogFile log;
    // The directory does not exist, so creating the file fails.
    log.SetFilename("/nonexistent-dir/tarvix/session.log");
    std::vector<std::string> errors;
    log.OnLogError = [&](const std::string& AError) { errors.push_back(AError); };
    TIdComponent c;
    auto i = log.AcceptConnection(c);
    EXPECT_NO_THROW(i->ConnectHook(c));
    std::string data = "NOOP\r\n";
    EXPECT_NO_THROW(i->ReceiveHook(data));
    EXPECT_NO_THROW(i->DisconnectHook());
    // Three hooks ran, but only the first failure is reported.
    ASSERT_EQ(errors.size(), 1u);
    // The message quotes the path and adds the system's error text.
    EXPECT_EQ(errors[0],
              "Cannot create file \"/nonexistent-dir/tarvix/session.log\". No such file or directory");
}
