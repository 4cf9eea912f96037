/*
 * Runs the message pipeline end to end against a fake host and a temporary program folder. It
 * covers attachments detached into per-recipient folders, relays to a recording loopback SMTP
 * server, refusals with their codes, and the deadline lock that lets one message through at a
 * time. It also covers post-run programs, the dot-stuffed stored message and the shared attachment
 * memory budget. TProgram wraps one folder, its settings and its host, and each Receive hands over
 * one message as a session would and records the refusal. Mime builds the messages,
 * TRecordingUpstream stands in for the relay host, and FoldersOf snapshots the saved files for
 * comparison.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "FakeHost.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdStream.h"
#include "Protocols/IdAttachmentMemory.h"
#include "Protocols/IdMessage.h"
#include "TestFolder.h"
#include "app/MainPipeline.h"
#include "tests/LoopbackListener.h"

namespace {

// A loopback port nothing listens on: a relay there fails at once, and no
// test traffic leaves the machine.
std::string ClosedPort() {
    // Binding to port 0 lets the system pick a free loopback port; getsockname reads it back, and
    // closing the socket leaves it with no listener.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return std::to_string(ntohs(addr.sin_port));
}

// Relay settings whose upstream refuses every connection.
std::string RelaySettings() {
    // DetachDomain keeps that domain local, so only the other recipients are relayed to the closed
    // port.
    return "SMTPHost=127.0.0.1\r\nSMTPPort=" + ClosedPort() + "\r\nDetachDomain=office.example\r\n";
}

// Standard padded base64 with a CR LF after each 76 characters. Output grows by 4 per group, so
// the size hits 76, 154, 232 and so on exactly; each of these is 76 modulo 78, the 78 counting the
// break.
std::string Base64(const std::string& AData) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string r;
    for (std::size_t i = 0; i < AData.size(); i += 3) {
        // Up to three bytes pack into 24 bits, high byte first; missing bytes stay zero and their
        // characters become '='. For the single byte 0x61, n is 0x610000, giving indexes 24 and 16
        // and so "YQ==".
        uint32_t n = uint32_t(uint8_t(AData[i])) << 16;
        if (i + 1 < AData.size()) n |= uint32_t(uint8_t(AData[i + 1])) << 8;
        if (i + 2 < AData.size()) n |= uint8_t(AData[i + 2]);
        r += abc[(n >> 18) & 63];
        r += abc[(n >> 12) & 63];
        r += i + 1 < AData.size() ? abc[(n >> 6) & 63] : '=';
        r += i + 2 < AData.size() ? abc[n & 63] : '=';
        if (r.size() % 78 == 76) r += "\r\n";
    }
    return r + "\r\n";
}

struct TAttachment {
    std::string Filename;
    std::string Content;
    bool SevenBit = false;  // sent as it is, else base64
};

// The message text as the SMTP server hands it over: lines unstuffed, CR LF.
std::string Mime(const std::string& ATo, const std::vector<TAttachment>& AAttachments,
                 const std::string& ABodyText = "See the attached scans.") {
    // An empty ATo leaves out the To header, so tests can exercise labels and relays taken from
    // the envelope alone. The body text goes in raw, so body lines that start with a dot reach the
    // pipeline as they are.
    std::string m = (ATo.empty() ? "" : "To: " + ATo + "\r\n") +
                    "From: Scanner <scanner@office.example>\r\n"
                    "Subject: Scans of today\r\n"
                    "MIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n"
                    "\r\n"
                    "This is a multi-part message in MIME format.\r\n"
                    "--XYZ\r\n"
                    "Content-Type: text/plain; charset=us-ascii\r\n"
                    "\r\n" +
                    ABodyText + "\r\n";
    for (const auto& a : AAttachments) {
        m += "--XYZ\r\n";
        if (a.SevenBit)
            m += "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n";
        else
            m += "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n";
        m += "Content-Disposition: attachment; filename=\"" + a.Filename + "\"\r\n\r\n";
        // The line break before the next delimiter belongs to the delimiter.
        m += a.SevenBit ? a.Content + "\r\n" : Base64(a.Content);
    }
    // The closing delimiter ends the multipart body.
    return m + "--XYZ--\r\n";
}

// A program folder with its settings, a form and a front end that records.
class TProgram {
public:
    // With no program folder given, the test folder itself is the program folder, so Files and
    // FoldersOf look where the attachments land.
    explicit TProgram(const std::string& ASettings, const std::string& AProgramFolder = {}) {
        Host = std::make_unique<TFakeHost>(AProgramFolder.empty() ? Dir.Path() : AProgramFolder, ASettings);
    }

    // AText sent by the session with the RCPT TO addresses ARecipients.
    TPipelineResult Receive(const std::string& AText, const std::vector<std::string>& ARecipients,
                            const std::string& APassword = {}) {
        TMemoryStream msg(AText);
        msg.SetPosition(msg.Size());  // the pipeline must read from the start itself
        // Refusal is set to a marker before each run, so a test that reads it sees only what this
        // run wrote.
        Refusal = {"stale", "stale"};
        TPipelineResult r = RunMessagePipeline(
            *Host, msg, TSessionEnvelope{"scanner@office.example", ARecipients, APassword}, &Refusal);
        return r;
    }

    // Lists one recipient folder, sorted so tests can index files by name order.
    std::vector<std::string> Files(const std::string& ASub) const {
        auto names = Id::ListDir(Dir.Path() + ASub);
        std::sort(names.begin(), names.end());
        return names;
    }

    // True when no .eml file remains directly in the program folder after a run, whatever its
    // result.
    bool NoStoredFileLeft() const {
        auto names = Id::ListDir(Dir.Path());
        return std::none_of(names.begin(), names.end(), [](const std::string& n) {
            return n.size() > 4 && n.substr(n.size() - 4) == ".eml";
        });
    }

    TTestFolder Dir;
    std::unique_ptr<TFakeHost> Host;
    TPipelineRefusal Refusal;
};

// Twelve or more upper-case hex digits, the width of the number in saved file names such as
// report000000000001.pdf.
bool IsHex(const std::string& s) {
    return s.size() >= 12 && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Three attachments of one name: the first gets a hex number between "report" and ".pdf", the
// second 000000000001, and the third that name with (1) added. Each file's content must match its
// attachment in order, and the status shows one saved line per file.
TEST(Pipeline, ThreeEqualNamesAreDetachedDecodedAndReported) {
    TProgram p("");
    // pdf1 has an explicit length so its NUL and 0xFF bytes survive, and pdf3 has 5000 bytes so
    // its base64 spans many lines.
    std::string pdf1("%PDF-1 one\x00\xff", 12), pdf2 = "%PDF-2 two", pdf3(5000, '\x07');
    ASSERT_EQ(p.Receive(Mime("Scans Team <scans@office.example>",
                             {{"report.pdf", pdf1}, {"report.pdf", pdf2}, {"report.pdf", pdf3}}),
                        {"scans@office.example"}),
              TPipelineResult::prAccepted);

    auto files = p.Files("scans");
    ASSERT_EQ(files.size(), 3u);
    // Sorted: report000000000001(1).pdf, report000000000001.pdf, then report + H(V) + .pdf.
    EXPECT_EQ(files[0], "report000000000001(1).pdf");
    EXPECT_EQ(files[1], "report000000000001.pdf");
    const std::string first = files[2];
    // substr(6, size - 10) takes what lies between the six letters of "report" and the four of
    // ".pdf".
    ASSERT_TRUE(first.size() > 10 && IsHex(first.substr(6, first.size() - 10))) << first;
    const std::string folder = p.Dir.Path() + "scans/";
    EXPECT_EQ(TTestFolder::Read(folder + first), pdf1);
    EXPECT_EQ(TTestFolder::Read(folder + files[1]), pdf2);
    EXPECT_EQ(TTestFolder::Read(folder + files[0]), pdf3);

    // Four status lines: three saved files and the received line, newest first.
    ASSERT_EQ(p.Host->Status.size(), 4u);  // newest first
    EXPECT_EQ(p.Host->Status[0], folder + "report000000000001(1).pdf Attachment saved");
    EXPECT_EQ(p.Host->Status[1], folder + "report000000000001.pdf Attachment saved");
    EXPECT_EQ(p.Host->Status[2], folder + first + " Attachment saved");
    EXPECT_NE(p.Host->Status[3].find(" Message Received"), std::string::npos);
    EXPECT_TRUE(p.NoStoredFileLeft());
    EXPECT_EQ(p.Host->ToLabel, "scans@office.example");
    EXPECT_EQ(p.Host->FromLabel, "scanner@office.example");
    EXPECT_EQ(p.Host->SubjectLabel, "Scans of today");
    // The plain-text body goes to the memo, one item per line.
    EXPECT_EQ(p.Host->Memo1.Items(), std::vector<std::string>{"See the attached scans."});
}

// The pipeline gets the text already unstuffed, so dot lines in a 7bit attachment and in the body
// must be kept as sent, with no dot removed and no lone dot taken as an end.
TEST(Pipeline, LinesThatBeginWithADotAreSavedExactlyAsSent) {
    TProgram p("");
    const std::string text = "first\r\n..two dots\r\n.one dot\r\n.\r\n..\r\nlast\r\n";
    ASSERT_EQ(p.Receive(Mime("notes@office.example", {{"dots.txt", text, true}}, ".body dot\r\n.\r\nafter"),
                        {"notes@office.example"}),
              TPipelineResult::prAccepted);
    auto files = p.Files("notes");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(TTestFolder::Read(p.Dir.Path() + "notes/" + files[0]), text);
    EXPECT_EQ(p.Host->Memo1.Items(), (std::vector<std::string>{".body dot", ".", "after"}));
}

// A client waits ten minutes for its reply; a message that cannot have the
// pipeline in time is answered 451 instead of waiting on.
// The pipeline's lock: one holder among threads that take it with and
// without a deadline, a taker that gives up at its deadline, and a waiter
// woken by the release.
TEST(DeadlineLock, OneHolderAtATimeAndTakersGiveUpAtTheirDeadline) {
    using namespace std::chrono;
    TDeadlineLock lock;
    long counter = 0;  // plain: only the lock keeps the threads apart
    int inside = 0, most = 0;
    std::vector<int> gaveUp(6, 0);
    std::vector<std::thread> threads;
    // Several sleepers at once: a release must always wake one of them, so
    // nobody waits anywhere near the deadline.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                if (!lock.try_lock_until(steady_clock::now() + seconds(5))) {
                    ++gaveUp[t];
                    continue;
                }
                // most records the largest number of holders seen at once; with the lock working
                // it can only ever be 1.
                most = std::max(most, ++inside);
                ++counter;
                std::this_thread::yield();  // a holder that gives way lets takers pile up
                --inside;
                lock.unlock();
            }
        });
    for (auto& th : threads) th.join();
    // Six threads take the lock 5000 times each with a 5 s deadline. None may give up, the
    // unguarded counter must reach 30000, and no two may ever be inside together.
    EXPECT_EQ(gaveUp, std::vector<int>(6, 0));
    EXPECT_EQ(counter, 6 * 5000);
    EXPECT_EQ(most, 1);

    lock.lock();
    // While the test thread holds the lock, try_lock fails at once and a deadline take fails no
    // sooner than its deadline.
    EXPECT_FALSE(lock.try_lock());
    const auto begun = steady_clock::now();
    EXPECT_FALSE(lock.try_lock_until(begun + milliseconds(100)));
    EXPECT_GE(steady_clock::now() - begun, milliseconds(100));
    // Two sleepers at one release: the one woken first must leave the lock
    // so that its own release wakes the other.
    const auto taker = [&] {
        return std::async(std::launch::async, [&] {
            const bool had = lock.try_lock_until(steady_clock::now() + seconds(30));
            if (had) lock.unlock();
            return had;
        });
    };
    // Both takers start and get 200 ms to fall asleep on the lock before the single release.
    auto first = taker(), second = taker();
    std::this_thread::sleep_for(milliseconds(200));
    const auto released = steady_clock::now();
    lock.unlock();
    ASSERT_EQ(first.wait_for(seconds(5)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(seconds(5)), std::future_status::ready);
    // Both must finish within 5 s of the release, far short of their 30 s deadline, so a release,
    // not a time-out, ended each wait.
    EXPECT_LT(steady_clock::now() - released, seconds(5));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Once both takers have left, the lock is free again.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(Pipeline, LockNotHadInTimeIsRefusedForNow) {
    TProgram p("");
    // With a 200 ms handling limit and another thread holding the pipeline lock, Receive must give
    // up with a local error, log the time-out first and save nothing. Once the holder lets go, the
    // same message is accepted.
    p.Host->SetHandlingLimit(std::chrono::milliseconds(200));
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // The holder takes the pipeline lock, then signals held under m and waits for release, so the
    // lock stays taken for the whole first Receive.
    std::thread holder([&] {
        std::lock_guard<TDeadlineLock> lock(p.Host->PipelineLock());
        std::unique_lock<std::mutex> l(m);
        held = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(30), [&] { return held; });
    }
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(p.Receive(Mime("a@office.example", {{"scan.pdf", "x"}}), {"a@office.example"}),
              TPipelineResult::prLocalError);
    // Ending well under 10 s shows the wait stopped at the handling limit, not at the holder's 30
    // s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_EQ(p.Host->Status.at(0).rfind("ERROR: The message could not be handled in time", 0), 0u);
    EXPECT_TRUE(p.Files("a").empty());
    EXPECT_EQ(p.Receive(Mime("a@office.example", {{"scan.pdf", "x"}}), {"a@office.example"}),
              TPipelineResult::prAccepted);
}

// A relay port that is no number ends the relay before any connection.
TEST(Pipeline, RelayPortThatIsNoNumber) {
    TProgram p("SMTPHost=127.0.0.1\r\nSMTPPort=abc\r\nDetachDomain=office.example\r\n");
    // A port that is not a number ends the relay with a local error whose text quotes the value.
    EXPECT_EQ(p.Receive(Mime("a@other.example", {{"scan.pdf", "x"}}), {"a@other.example"}),
              TPipelineResult::prLocalError);
    EXPECT_EQ(p.Host->Status.at(0), "ERROR: 'abc' is not a valid port number");
    // No status line may start with the connect message, so the port was rejected before any
    // dialing.
    for (const std::string& line : p.Host->Status)
        EXPECT_NE(line.rfind("Connecting to server", 0), 0u) << line;
    EXPECT_TRUE(p.NoStoredFileLeft());
}

// An upstream SMTP server on loopback that keeps what it takes: it serves
// sessions one after another and answers DATA with DataReply.
class TRecordingUpstream {
public:
    // One accepted transaction: the MAIL and RCPT arguments without brackets, and the DATA lines.
    struct TReceived {
        std::string From;
        std::vector<std::string> Recipients;
        std::string Data;  // unstuffed, as the client meant it
    };

    // Listens on a loopback port chosen by ListenOnLoopback, stores it in Port, and serves on its
    // own thread until destroyed.
    explicit TRecordingUpstream(std::string ADataReply = "250 OK") : FDataReply(std::move(ADataReply)) {
        FListener = ListenOnLoopback(Port);
        FThread = std::thread([this] { Serve(); });
    }
    // Sets the stop flag and joins; Serve notices it within one 50 ms poll, or after the current
    // session ends.
    ~TRecordingUpstream() {
        FStop = true;
        FThread.join();
        ::close(FListener);
    }

    // Returns a copy under the lock, since the serving thread appends while tests read.
    std::vector<TReceived> Received() {
        std::lock_guard<std::mutex> lock(FLock);
        return FReceived;
    }

    int Port = 0;

private:
    // Polls with a 50 ms timeout so FStop is checked often, and serves one client at a time. A 10
    // s receive timeout ends the session of a client that goes silent.
    void Serve() {
        while (!FStop) {
            pollfd p{FListener, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int fd = ::accept(FListener, nullptr, nullptr);
            if (fd < 0) continue;
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            Session(fd);
            ::close(fd);
        }
    }

    // One line without its CR LF; false when the client is gone.
    bool ReadLine(int AFd, std::string& ABuffer, std::string& ALine) {
        // Reads into ABuffer until it holds a CR LF; bytes after the line stay there for the next
        // call, so commands and DATA lines sent together are not lost.
        std::size_t end;
        while ((end = ABuffer.find("\r\n")) == std::string::npos) {
            char chunk[4096];
            const ssize_t n = ::recv(AFd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            ABuffer.append(chunk, std::size_t(n));
        }
        ALine = ABuffer.substr(0, end);
        ABuffer.erase(0, end + 2);
        return true;
    }

    // MSG_NOSIGNAL keeps a send to a closed client from raising SIGPIPE in the test process.
    static void Say(int AFd, const std::string& AReply) {
        const std::string line = AReply + "\r\n";
        ::send(AFd, line.data(), line.size(), MSG_NOSIGNAL);
    }

    // Takes the text between the first < and the first >, so FROM:<x> gives x; an argument without
    // < is returned whole.
    static std::string Bare(const std::string& AArgument) {
        const std::size_t open = AArgument.find('<'), close = AArgument.find('>');
        return open == std::string::npos ? AArgument : AArgument.substr(open + 1, close - open - 1);
    }

    // Picks the verb from the first four letters of each line, upper-cased. Each transaction is
    // kept only when the configured reply starts with 250, and any other verb, such as EHLO, gets
    // a plain 250.
    void Session(int AFd) {
        std::string buffer, line;
        TReceived got;
        Say(AFd, "220 upstream");
        while (ReadLine(AFd, buffer, line)) {
            const std::string verb = Id::UpperCase(line.substr(0, 4));
            if (verb == "QUIT") {
                Say(AFd, "221 bye");
                return;
            } else if (verb == "MAIL") {
                // MAIL starts a fresh record, so a second transaction in one session does not
                // inherit recipients or data.
                got = {Bare(line), {}, {}};
                Say(AFd, "250 OK");
            } else if (verb == "RCPT") {
                got.Recipients.push_back(Bare(line));
                Say(AFd, "250 OK");
            } else if (verb == "DATA") {
                Say(AFd, "354 go on");
                // DATA lines are read up to a lone dot; one leading dot is removed from each line,
                // undoing the client's stuffing.
                while (ReadLine(AFd, buffer, line) && line != ".")
                    got.Data += (line.rfind(".", 0) == 0 ? line.substr(1) : line) + "\r\n";
                if (FDataReply.rfind("250", 0) == 0) {
                    std::lock_guard<std::mutex> lock(FLock);
                    FReceived.push_back(got);
                }
                Say(AFd, FDataReply);
            } else {
                Say(AFd, "250 upstream");
            }
        }
    }

    std::string FDataReply;
    int FListener = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
    std::mutex FLock;
    std::vector<TReceived> FReceived;
};

// Joins with a comma and a space, as in the pipeline's Relaying status line.
std::string Joined(const std::vector<std::string>& AItems) {
    std::string r;
    for (const std::string& item : AItems) r += (r.empty() ? "" : ", ") + item;
    return r;
}

// Relay settings pointing at the recording upstream's port, with the given detach domains.
std::string UpstreamSettings(const TRecordingUpstream& AUpstream, const std::string& ADetachDomain) {
    return "SMTPHost=127.0.0.1\r\nSMTPPort=" + std::to_string(AUpstream.Port) +
           "\r\nDetachDomain=" + ADetachDomain + "\r\n";
}

// The files of every folder under the program folder, by folder: name and
// content.
using TFolders = std::map<std::string, std::map<std::string, std::string>>;
// Takes only directories directly under the program folder, so stored .eml and other plain files
// are skipped; std::map keeps folders and files sorted by name.
TFolders FoldersOf(const TProgram& AProgram) {
    TFolders folders;
    for (const std::string& name : Id::ListDir(AProgram.Dir.Path())) {
        const std::string path = AProgram.Dir.Path() + name;
        if (!Id::DirectoryExists(path)) continue;
        auto& files = folders[name];
        for (const std::string& file : Id::ListDir(path)) files[file] = TTestFolder::Read(path + "/" + file);
    }
    return folders;
}

// Who gets what is the envelope's to say: every recipient once, the local
// ones by files in the folder of their local part, the others by one relay
// to exactly them; a failing relay undoes the saved files.
TEST(Pipeline, TheEnvelopeDecidesWhoGetsWhat) {
    struct Case {
        const char* what;
        std::string reply;  // the upstream's answer to DATA
        std::string to;     // the To header
        std::vector<std::string> envelope;
        TPipelineResult result;
        std::vector<std::string> folders;  // each with both attachments
        std::vector<std::string> relayed;  // the upstream's RCPT TOs; empty: nothing relayed
    } cases[] = {
        {"two local recipients",
         "250 OK",
         "alice@office.example",
         {"alice@office.example", "bob@office.example"},
         TPipelineResult::prAccepted,
         {"alice", "bob"},
         {}},
        {"a Bcc-only recipient, not the To address",
         "250 OK",
         "alice@office.example",
         {"bob@office.example"},
         TPipelineResult::prAccepted,
         {"bob"},
         {}},
        {"local and outside",
         "250 OK",
         "alice@office.example",
         {"alice@office.example", "carol@client.example"},
         TPipelineResult::prAccepted,
         {"alice"},
         {"carol@client.example"}},
        {"outside only, listed domains, duplicates",
         "250 OK",
         "",
         {"carol@client.example", "dave@branch.example", "erin@other.example", "carol@client.example"},
         TPipelineResult::prAccepted,
         {"dave"},
         {"carol@client.example", "erin@other.example"}},
        {"one local part in two detach domains shares a folder",
         "250 OK",
         "alice@office.example",
         {"alice@office.example", "alice@branch.example", "alice@office.example"},
         TPipelineResult::prAccepted,
         {"alice"},
         {}},
        {"letter case of the domain counts",
         "250 OK",
         "alice@Office.Example",
         {"alice@Office.Example"},
         TPipelineResult::prAccepted,
         {},
         {"alice@Office.Example"}},
        {"upstream refuses for good",
         "554 5.7.1 No such user",
         "alice@office.example",
         {"alice@office.example", "carol@client.example"},
         TPipelineResult::prTransactionFailed,
         {},
         {}},
        {"upstream fails for now",
         "451 4.3.0 Try later",
         "alice@office.example",
         {"carol@client.example", "alice@office.example"},
         TPipelineResult::prLocalError,
         {},
         {}},
    };
    // The PDF bytes hold a NUL and 0xFF, and the text has a line that starts with a dot, so
    // decoding and dot handling in the relay are both exercised.
    const std::vector<TAttachment> attachments = {{"scan.pdf", std::string("%PDF-1.4\0\xff", 10)},
                                                  {"notes.txt", "n\r\n.dot\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh upstream and program per case keep folders and received data apart.
        TRecordingUpstream upstream(c.reply);
        // Two detach domains in one comma-separated setting; a later test writes them
        // space-separated.
        TProgram p(UpstreamSettings(upstream, "office.example, branch.example"));
        const std::string message = Mime(c.to, attachments);
        EXPECT_EQ(p.Receive(message, c.envelope), c.result);
        EXPECT_TRUE(p.NoStoredFileLeft());

        const TFolders folders = FoldersOf(p);
        std::vector<std::string> names;
        for (const auto& [folder, files] : folders) names.push_back(folder);
        // The folder names come sorted from the map, so cases list them in name order.
        EXPECT_EQ(names, c.folders);
        std::set<std::string> firstNames;
        for (const auto& [folder, files] : folders) {
            ASSERT_EQ(files.size(), 2u) << folder;
            std::multiset<std::string> contents;
            std::set<std::string> fileNames;
            for (const auto& [name, content] : files) {
                contents.insert(content);
                fileNames.insert(name);
            }
            // Contents are compared as a multiset, independent of the names the files got.
            EXPECT_EQ(contents, (std::multiset<std::string>{attachments[0].Content, attachments[1].Content}));
            // Every folder's names start from the message number afresh.
            if (firstNames.empty()) firstNames = fileNames;
            EXPECT_EQ(fileNames, firstNames) << folder;
        }

        const auto received = upstream.Received();
        if (c.relayed.empty()) {
            EXPECT_TRUE(received.empty());
        } else {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].From, "scanner@office.example");
            EXPECT_EQ(received[0].Recipients, c.relayed);
            // The relayed text must be byte for byte the message the pipeline received.
            EXPECT_EQ(received[0].Data, message) << "relayed as received";
            EXPECT_NE(
                std::find(p.Host->Status.begin(), p.Host->Status.end(), "Relaying for " + Joined(c.relayed)),
                p.Host->Status.end());
        }
        if (c.result == TPipelineResult::prTransactionFailed) {
            // The enhanced code and text of the refusal come from the upstream's DATA reply.
            EXPECT_EQ(p.Refusal.EnhancedCode, "5.7.1");
            EXPECT_NE(p.Refusal.Text.find("No such user"), std::string::npos) << p.Refusal.Text;
        }
        if (c.result != TPipelineResult::prAccepted) {
            // Whenever the message is not accepted, no status line may report a saved attachment.
            for (const std::string& line : p.Host->Status)
                EXPECT_EQ(line.find(" Attachment saved"), std::string::npos) << line;
        }
        // The To label is the To header, or the first envelope address when the header is absent.
        EXPECT_EQ(p.Host->ToLabel, c.to.empty() ? c.envelope[0] : c.to);
    }
}

// A rebuilt message (a logged-in client's) names in its To header the
// message's own To address, or the first outside recipient: an address that
// is only in the envelope never appears.
TEST(Pipeline, ARebuiltMessageNamesNoEnvelopeOnlyAddress) {
    struct Case {
        std::string to;
        std::vector<std::string> envelope;
        std::string header;
    } cases[] = {
        {"boss@other.example", {"boss@other.example", "bcc@hidden.example"}, "To: boss@other.example"},
        {"",
         {"bcc@office.example", "first@client.example", "second@client.example"},
         "To: first@client.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        TRecordingUpstream upstream;
        TProgram p(UpstreamSettings(upstream, "office.example"));
        // A password marks a logged-in client, whose message is rebuilt before relaying.
        ASSERT_EQ(p.Receive(Mime(c.to, {{"notes.txt", "n"}}), c.envelope, "pw"), TPipelineResult::prAccepted);
        const auto received = upstream.Received();
        ASSERT_EQ(received.size(), 1u);
        // Only outside recipients are relayed: in the second case the first envelope address is in
        // the detach domain and is left out.
        EXPECT_EQ(received[0].Recipients,
                  std::vector<std::string>(c.envelope.begin() + (c.to.empty() ? 1 : 0), c.envelope.end()));
        EXPECT_NE(received[0].Data.find(c.header + "\r\n"), std::string::npos) << received[0].Data;
        // No address from the envelope may appear in the relayed text unless it is the To header's
        // own or the one the rebuilt header names.
        for (const std::string& address : c.envelope) {
            if (address != c.to && "To: " + address != c.header) {
                EXPECT_EQ(received[0].Data.find(address), std::string::npos) << address;
            }
        }
    }
}

// A message without attachments gives every local recipient a line that
// says so; nothing is saved and the client still hears 250.
TEST(Pipeline, RecipientsOfAMessageWithoutAttachmentsAreNamed) {
    TProgram p("");
    // Three recipients, two with one local part: each gets its own line, newest first, so the
    // lines come in reverse envelope order.
    ASSERT_EQ(p.Receive(Mime("a@x", {}), {"a@x", "b@y", "a@z"}), TPipelineResult::prAccepted);
    ASSERT_GE(p.Host->Status.size(), 4u);
    EXPECT_EQ(p.Host->Status[0], "a@z: no attachment, nothing saved");
    EXPECT_EQ(p.Host->Status[1], "b@y: no attachment, nothing saved");
    EXPECT_EQ(p.Host->Status[2], "a@x: no attachment, nothing saved");
    EXPECT_TRUE(p.Files("a").empty());
    EXPECT_TRUE(p.Files("b").empty());
    EXPECT_TRUE(p.NoStoredFileLeft());
}

TEST(Pipeline, MessagesThatCannotBeHandledAreRefusedWithTheirReasonAndLeaveNoStoredFile) {
    // A header line of over 20000 characters makes the message reader reject the text.
    const std::string longHeader = "X-Long: " + std::string(20000, 'x') + "\r\n";
    const std::string relay = RelaySettings();
    struct Case {
        const char* what;
        std::string settings, message;
        std::vector<std::string> envelope;
        std::string code, error;
    } cases[] = {
        {"no recipient",
         "",
         Mime("a@office.example", {{"a.pdf", "x"}}),
         {},
         "5.5.1",
         "The message has no recipient"},
        {"an address without domain with a relay host set",
         relay,
         Mime("", {{"a.pdf", "x"}}),
         {"rcpt@office.example", "postmaster"},
         "5.1.3",
         "The RCPT TO address has no domain: postmaster"},
        {"text the reader rejects",
         "",
         longHeader + Mime("a@b", {{"a.pdf", "x"}}),
         {"a@b"},
         "5.6.0",
         "Max line length exceeded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TProgram p(c.settings);
        EXPECT_EQ(p.Receive(c.message, c.envelope), TPipelineResult::prTransactionFailed);
        EXPECT_EQ(p.Refusal.EnhancedCode, c.code);
        EXPECT_EQ(p.Refusal.Text, c.error);
        // Exactly two status lines, the error being the newest.
        ASSERT_EQ(p.Host->Status.size(), 2u);
        EXPECT_EQ(p.Host->Status[0], "ERROR: " + c.error);
        EXPECT_TRUE(p.NoStoredFileLeft());
        // The To label stays empty and the program folder stays empty: refusal happens before any
        // folder or stored file is made.
        EXPECT_EQ(p.Host->ToLabel, "");
        EXPECT_EQ(Id::ListDir(p.Dir.Path()), std::vector<std::string>{});
    }
}

// Without a relay host every recipient is local, one without a domain too:
// its local part names its folder. The To label shows the To header's
// first address, else the first recipient.
TEST(Pipeline, WithoutRelayHostEveryRecipientIsLocal) {
    struct Case {
        const char* what;
        std::string settings, to;
        std::vector<std::string> envelope;
        std::vector<std::string> folders;
        std::string label;
    } cases[] = {
        {"any domain",
         "",
         "x@anywhere.example",
         {"a@anywhere.example", "b@else.example"},
         {"a", "b"},
         "x@anywhere.example"},
        {"a blank relay host", "SMTPHost= \r\n", "", {"a@anywhere.example"}, {"a"}, "a@anywhere.example"},
        {"no domain", "", "Scans Team <scans>", {"postmaster", "scans"}, {"postmaster", "scans"}, "scans"},
        {"an empty group",
         "",
         "undisclosed-recipients:;",
         {"bcc@office.example"},
         {"bcc"},
         "bcc@office.example"},
    };
    // A blank relay host counts as none. An address without a domain names its folder by itself. A
    // To header holding only an empty group leaves the label to the first recipient.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TProgram p(c.settings);
        EXPECT_EQ(p.Receive(Mime(c.to, {{"scan.pdf", "%PDF"}}), c.envelope), TPipelineResult::prAccepted);
        std::vector<std::string> names;
        for (const auto& [folder, files] : FoldersOf(p)) {
            names.push_back(folder);
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(files.begin()->second, "%PDF");
        }
        EXPECT_EQ(names, c.folders);
        EXPECT_EQ(p.Host->ToLabel, c.label);
        EXPECT_TRUE(p.NoStoredFileLeft());
    }
}

TEST(Pipeline, LabelsAndLinesShowControlCharactersWrittenOut) {
    TProgram p("");
    std::string m = Mime("scans@office.example", {{"a\x1b[31mred\x07.pdf", "x"}});
    // 23 is the length of "Subject: Scans of today", which is replaced by a subject carrying
    // escape and BEL bytes.
    m.replace(m.find("Subject: Scans of today"), 23, "Subject: a\x1b]0;owned\x07title");
    ASSERT_EQ(p.Receive(m, {"scans@office.example"}), TPipelineResult::prAccepted);
    // Control bytes in labels are written out as text such as \x1b rather than passed through.
    EXPECT_EQ(p.Host->SubjectLabel, "a\\x1b]0;owned\\x07title");
    for (const auto& line : p.Host->Status)
        EXPECT_EQ(line.find_first_of(std::string("\x1b\x07\r\n", 4)), std::string::npos) << line;
}

TEST(Pipeline, LocalFailuresAskTheClientToRetry) {
    {
        SCOPED_TRACE("the stored file cannot be written");
        TTestFolder settings;
        // A program folder that does not exist means the stored message cannot be created; the
        // error names the path and the system reason.
        TProgram p("", settings.Path() + "no-such-folder/");
        EXPECT_EQ(p.Receive(Mime("a@b", {{"a.pdf", "x"}}), {"a@b"}), TPipelineResult::prLocalError);
        EXPECT_EQ(p.Host->Status.at(0).rfind(
                      "ERROR: Cannot create file \"" + settings.Path() + "no-such-folder/", 0),
                  0u)
            << p.Host->Status.at(0);
        EXPECT_NE(p.Host->Status.at(0).find(". No such file or directory"), std::string::npos);
    }
    {
        SCOPED_TRACE("the recipient folder's name is taken by a file");
        TProgram p("");
        // A plain file named like the recipient folder blocks the folder; the error names it,
        // nothing stored remains, and the file itself is untouched.
        p.Dir.Write("scans", "in the way");
        EXPECT_EQ(p.Receive(Mime("scans@b", {{"a.pdf", "x"}, {"b.pdf", "y"}}), {"scans@b"}),
                  TPipelineResult::prLocalError);
        ASSERT_EQ(p.Host->Status.size(), 2u);
        EXPECT_EQ(p.Host->Status[0],
                  "ERROR: Error saving attachment. " + p.Dir.Path() + "scans: Not a directory");
        EXPECT_EQ(p.Host->ToLabel, "scans@b");  // labels still follow the message
        EXPECT_TRUE(p.NoStoredFileLeft());
        EXPECT_EQ(TTestFolder::Read(p.Dir.Path() + "scans"), "in the way");
    }
}

// A program folder so deep that a long attachment name makes the path too
// long for the system, while short names still fit: the second of three
// attachments cannot be saved.
std::string DeepFolder(const TTestFolder& ABase, std::size_t AMinLength) {
    // Adds 200-character folder levels, creating each, until the path is at least AMinLength long.
    std::string path = ABase.Path();
    while (path.size() < AMinLength) {
        path += std::string(200, 'd') + "/";
        std::filesystem::create_directory(path);
    }
    return path;
}

// A client retries a message answered 451: nothing of the failed try may stay
// behind to be saved (and handed to the post-run program) a second time.
TEST(Pipeline, DetachIsAllOrNothing) {
    TTestFolder tools;
    // The script appends its first argument to calls.txt beside itself, so each run leaves one
    // line there.
    const std::string script =
        tools.Write("post.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/calls.txt\"\n", true);
    TTestFolder base;
    // The deep path plus scans/ and a name of over 240 characters is too long for the system,
    // while the short names still fit, so only the second attachment fails.
    const std::string deep = DeepFolder(base, 3800);
    TProgram p("PostRun=" + script + "\r\n", deep);
    const std::string longName = std::string(240, 'n') + ".pdf";
    const std::string message = Mime("scans@b", {{"a.pdf", "1"}, {longName, "2"}, {"c.pdf", "3"}});
    // Two attempts: a retry after the local error must meet the same clean state and fail the same
    // way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        p.Host->Status.clear();
        EXPECT_EQ(p.Receive(message, {"scans@b"}), TPipelineResult::prLocalError);
        ASSERT_EQ(p.Host->Status.size(), 2u);
        EXPECT_EQ(p.Host->Status[0].rfind("ERROR: Error saving attachment. " + deep + "scans/nnn", 0), 0u);
        EXPECT_NE(p.Host->Status[0].find(".pdf: File name too long"), std::string::npos) << p.Host->Status[0];
        EXPECT_FALSE(Id::PathExists(deep + "scans")) << "the folder this message made is gone again";
        EXPECT_TRUE(p.NoStoredFileLeft());
    }
    EXPECT_FALSE(Id::PathExists(tools.Path() + "calls.txt")) << "no post-run program for a failed message";

    // A folder that was there before stays, and so do its files.
    std::filesystem::create_directory(deep + "scans");
    std::ofstream(deep + "scans/old.txt") << "old";
    // With the folder already present before the message, only the new files go and old.txt stays.
    EXPECT_EQ(p.Receive(message, {"scans@b"}), TPipelineResult::prLocalError);
    EXPECT_EQ(Id::ListDir(deep + "scans"), std::vector<std::string>{"old.txt"});

    // Every file saved, then every post-run program started.
    p.Host->Status.clear();
    // Status is newest first: three Execute lines above three saved lines show that every post-run
    // program starts after all saves.
    ASSERT_EQ(p.Receive(Mime("scans@b", {{"a.pdf", "1"}, {"b.pdf", "2"}, {"c.pdf", "3"}}), {"scans@b"}),
              TPipelineResult::prAccepted);
    // Seven lines: three Execute, three saved and the received line.
    ASSERT_EQ(p.Host->Status.size(), 7u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.Host->Status[i], "Execute " + script) << i;
        EXPECT_NE(p.Host->Status[i + 3].find(" Attachment saved"), std::string::npos) << i;
    }
    // Three new files plus old.txt.
    EXPECT_EQ(Id::ListDir(deep + "scans").size(), 4u);
    TStrings calls;
    // Post-run programs run on their own, so calls.txt is polled for up to 10 s until it has three
    // lines.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         calls.Count() < 3 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        calls.SetText(TTestFolder::Read(tools.Path() + "calls.txt"));
    EXPECT_EQ(calls.Count(), 3);
}

// A post-run program that cannot start does not undo the message: its files
// stay, the client hears 250, and the console says what went wrong.
TEST(Pipeline, PostRunThatCannotStartIsReportedAndTheMessageStands) {
    TTestFolder tools;
    // The setting is a command line with an argument; the error for a missing program quotes it
    // whole.
    const std::string missing = tools.Path() + "post.sh --flag";
    TProgram p("PostRun=" + missing + "\r\n");
    ASSERT_EQ(p.Receive(Mime("scans@b", {{"a.pdf", "1"}}), {"scans@b"}), TPipelineResult::prAccepted);
    // Four lines, newest first: the start error, its Execute line, the saved file and the received
    // line.
    ASSERT_EQ(p.Host->Status.size(), 4u);
    EXPECT_EQ(p.Host->Status[0], "ERROR: Create Process Error #2: No such file or directory: " + missing);
    EXPECT_EQ(p.Host->Status[1], "Execute " + missing);
    EXPECT_NE(p.Host->Status[2].find(" Attachment saved"), std::string::npos);
    EXPECT_EQ(p.Files("scans").size(), 1u);
}

// The post-run program starts once per saved file, with the recipient of
// that file's folder (a shared folder's first one), and never for a message
// whose relay failed.
TEST(Pipeline, PostRunStartsPerSavedFileWithItsFoldersRecipient) {
    TTestFolder tools;
    // A script name with a space checks that the program path is passed intact; it records the
    // file path and the recipient.
    const std::string script =
        tools.Write("post run.sh",
                    "#!/bin/sh\n"
                    "printf '%s|%s\\n' \"$1\" \"$2\" >> \"$(dirname \"$0\")/calls.txt\"\n",
                    true);
    TProgram p("PostRun=" + script + "\r\nSMTPHost=127.0.0.1\r\nSMTPPort=" + ClosedPort() +
               "\r\nDetachDomain=office.example branch.example\r\n");
    const std::string message = Mime("scans@office.example", {{"a.pdf", "1"}, {"b.txt", "2"}});
    // The relay to the closed port fails, so the message is a local error and neither saves nor
    // starts anything.
    EXPECT_EQ(p.Receive(message, {"scans@office.example", "carol@client.example"}),
              TPipelineResult::prLocalError);
    for (const std::string& line : p.Host->Status)
        EXPECT_EQ(line.rfind("Execute ", 0), std::string::npos) << line;
    EXPECT_TRUE(FoldersOf(p).empty()) << "the relay failed: nothing stays saved";

    p.Host->Status.clear();
    // Two addresses with one local part share the folder scans, and bob has his own; the folders'
    // two files each give four Execute and four saved lines plus the received line.
    ASSERT_EQ(p.Receive(message, {"scans@branch.example", "bob@office.example", "scans@office.example"}),
              TPipelineResult::prAccepted);
    const std::string scans = p.Dir.Path() + "scans/", bob = p.Dir.Path() + "bob/";
    ASSERT_EQ(p.Host->Status.size(), 9u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(p.Host->Status[i], "Execute " + script);
    EXPECT_EQ(p.Host->Status[4], bob + "b000000000001.txt Attachment saved");
    EXPECT_EQ(p.Host->Status[6], scans + "b000000000001.txt Attachment saved");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> calls;
    while (calls.size() < 4 && std::chrono::steady_clock::now() < until) {
        TStrings lines;
        lines.SetText(TTestFolder::Read(tools.Path() + "calls.txt"));
        calls = lines.Items();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Post-run programs finish in any order, so calls are sorted before checking.
    std::sort(calls.begin(), calls.end());
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].rfind(bob + "a", 0), 0u);
    EXPECT_NE(calls[0].find(".pdf|bob@office.example"), std::string::npos);
    EXPECT_EQ(calls[1], bob + "b000000000001.txt|bob@office.example");
    EXPECT_EQ(calls[2].rfind(scans + "a", 0), 0u);
    // The shared folder's calls name its first recipient in envelope order, the branch one.
    EXPECT_NE(calls[2].find(".pdf|scans@branch.example"), std::string::npos);
    EXPECT_EQ(calls[3], scans + "b000000000001.txt|scans@branch.example");
}

TEST(Pipeline, OneMessageAtATimeAcrossThreads) {
    TProgram p("");
    std::vector<std::thread> threads;
    // Four threads send three messages each; reversed into oldest-first order, the 24 status lines
    // must pair each received line with its own saved line, so messages never overlap.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&p, t] {
            for (int i = 0; i < 3; ++i) {
                const std::string to = "t" + std::to_string(t) + "@x";
                TMemoryStream msg(Mime(to, {{"f.txt", "data"}}));
                // The sender is empty, and each thread's recipient gets its own folder.
                RunMessagePipeline(*p.Host, msg, TSessionEnvelope{{}, {to}, {}});
            }
        });
    for (auto& th : threads) th.join();
    // Oldest first: every " Message Received" is followed by its own saved line.
    std::vector<std::string> lines(p.Host->Status.rbegin(), p.Host->Status.rend());
    ASSERT_EQ(lines.size(), 24u);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_NE(lines[i].find(" Message Received"), std::string::npos) << i;
        EXPECT_NE(lines[i + 1].find(" Attachment saved"), std::string::npos) << i;
    }
    for (int t = 0; t < 4; ++t) EXPECT_EQ(p.Files("t" + std::to_string(t)).size(), 3u);
}

// Messages stored and read at the same time, often in the same millisecond
// (so with the same first draw of the message number): each keeps its own
// stored file and content, and the names in the one folder never clash.
TEST(Pipeline, MessagesAtTheSameTimeIntoOneFolderKeepTheirOwnContentAndNames) {
    TProgram p("");
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    std::vector<int> refused(kThreads, 0);
    // A hundred messages into one folder at once, often in one millisecond. None may be refused,
    // every name must differ, and each content must appear exactly once.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&p, &refused, t] {
            for (int i = 0; i < kEach; ++i) {
                TMemoryStream msg(Mime("scans@x", {{"scan.pdf", "content " + std::to_string(t * 1000 + i)}}));
                if (RunMessagePipeline(*p.Host, msg, TSessionEnvelope{{}, {"scans@x"}, {}}) !=
                    TPipelineResult::prAccepted)
                    ++refused[t];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(refused, std::vector<int>(kThreads, 0));
    std::set<std::string> contents;
    for (const std::string& name : p.Files("scans"))
        contents.insert(TTestFolder::Read(p.Dir.Path() + "scans/" + name));
    EXPECT_EQ(p.Files("scans").size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(contents.size(), std::size_t(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(contents.count("content " + std::to_string(t * 1000 + i)), 1u);
    EXPECT_TRUE(p.NoStoredFileLeft());
}

TEST(WriteStoredMessage, StuffsLineStartDotsAtEveryBlockSize) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {".x\r\n", "..x\r\n"},
        {"a\r\n.\r\n..\r\n.b\r\nc.d\r\n", "a\r\n..\r\n...\r\n..b\r\nc.d\r\n"},
        {"a\n.b\r.c", "a\n..b\r.c"},  // only LF starts a line for the reader
        {"end\r\n.", "end\r\n.."},
    };
    TTestFolder dir;
    // Block sizes of 1, 2, 3 and 5 split CR LF pairs and dots across reads, and 65536 reads
    // everything at once; every size must give the same stuffed text.
    for (std::size_t block : {1u, 2u, 3u, 5u, 65536u})
        for (const auto& c : cases) {
            TMemoryStream in(c.in);
            WriteStoredMessage(in, dir.Path() + "m.eml", block);
            EXPECT_EQ(TTestFolder::Read(dir.Path() + "m.eml"), c.out) << "block " << block << ": " << c.in;
        }
}

}  // namespace

namespace {

// The stored form is made through a view that reads its source in 64 KB
// blocks: a line start on either side of a block edge still gets its dot.
TEST(WriteStoredMessage, DotsAtTheSourceBlockEdge) {
    TTestFolder dir;
    // The LF sits at index before - 1 and the dot at index before. For 65536 the LF ends the first
    // 64 KB block and the dot starts the next; for 65535 both are in the first block, and for
    // 65537 both in the second.
    for (std::size_t before : {65534u, 65535u, 65536u, 65537u}) {
        const std::string head(before - 1, 'a');
        TMemoryStream in(head + "\n.x\n.\n");
        WriteStoredMessage(in, dir.Path() + "m.eml");
        EXPECT_EQ(TTestFolder::Read(dir.Path() + "m.eml"), head + "\n..x\n..\n") << before;
    }
}

// Attachments of one message share a memory budget; the rest go to unnamed
// temporary files, and every content comes back whole.
TEST(KeepAttachmentInMemory, AttachmentsOfOneMessageShareTheBudget) {
    // Three attachments of 0.6 budget each.
    const std::size_t lines = AttachmentMemoryBudget * 6 / 10 / 100;
    // Each line is 100 bytes with its CR LF, so each part is about 0.6 of AttachmentMemoryBudget.
    // All three together exceed it, so not every part can stay in memory.
    std::string text =
        "From: a@b.example\r\nTo: c@d.example\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    std::vector<std::string> contents;
    for (int i = 0; i < 3; ++i) {
        std::string body;
        for (std::size_t k = 0; k < lines; ++k) body += std::string(98, char('a' + i)) + "\r\n";
        // 8bit transfer encoding keeps the content byte for byte, so it can be compared directly.
        text += "--B\r\nContent-Type: application/octet-stream; name=\"f" + std::to_string(i) +
                ".bin\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body;
        // The reader drops the line break before the delimiter.
        contents.push_back(body.substr(0, body.size() - 2));
    }
    text += "--B--\r\n";
    TIdMessage msg;
    // The hook decides for each attachment where its content is kept.
    msg.OnCreateAttachment = &KeepAttachmentInMemory;
    TMemoryStream in(text);
    msg.ReadFromStream(in);
    ASSERT_EQ(msg.Parts().Count(), 3);
    std::size_t held = 0;
    for (int i = 0; i < 3; ++i) {
        // A reference dynamic_cast throws if a part is not a memory attachment, so every part must
        // be one.
        auto& att = dynamic_cast<TIdAttachmentMemory&>(msg.Parts()[i]);
        held += att.MemoryHeld();
        std::string got = att.OpenReadStream().ReadRest();
        att.CloseReadStream();
        // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both large strings;
        // only the index and size are shown.
        EXPECT_TRUE(got == contents[i]) << i << ": " << got.size() << " bytes";
    }
    // Some content must stay in memory, yet the total held must not exceed the shared budget.
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, AttachmentMemoryBudget);
}

}  // namespace
