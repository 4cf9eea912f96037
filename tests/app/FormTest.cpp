/*
 * Tests TForm1 against TFakeView, which records what the form shows and runs queued window work
 * only when the test calls Drain. Also tested are the free helpers for wrapping and escaping
 * status lines, the date text and the choice of the startup address. Each form test gets its own
 * folder under the system temp folder for the settings file. A test calls form methods, sometimes
 * from several threads, then drains the view and compares its records. Values the form keeps can
 * be read before draining, and status lines are stored newest first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "FakeView.h"
#include "app/Main.h"
#include "app/StatusConsole.h"

namespace {

namespace fs = std::filesystem;

// A program folder of its own per test, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        // The process id and a per-process counter keep names apart across test processes running
        // at once and within one process.
        Path = fs::temp_directory_path() /
               ("tarvix-form-" + std::to_string(::getpid()) + "-" + std::to_string(Counter()++));
        fs::create_directories(Path);
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    std::string Ini() const { return (Path / "tarvix-smtp.ini").string(); }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // form reads it.
    void WriteIni(const std::string& AText) const { std::ofstream(Ini()) << AText; }
    fs::path Path;

private:
    static int& Counter() {
        static int n = 0;
        return n;
    }
};

// Wraps at blanks, and cuts a word longer than the width hard. A tab counts as a blank, trailing
// blanks are dropped and leading ones kept. "ab abcdefghijkl" at 10 gives "ab", then a hard cut
// after ten letters.
TEST(StatusWrap, RowsOfALine) {
    struct {
        const char* Line;
        int Columns;
        std::vector<std::string> Rows;
    } cases[] = {
        {"", 10, {""}},
        {"Server Started", 20, {"Server Started"}},
        {"exactly ten", 11, {"exactly ten"}},
        {"aaaa bbbb cccc", 9, {"aaaa bbbb", "cccc"}},
        {"aaaa bbbb cccc", 4, {"aaaa", "bbbb", "cccc"}},
        {"abcdefghijklmnopqrstuvwxy", 10, {"abcdefghij", "klmnopqrst", "uvwxy"}},
        {"ab abcdefghijkl", 10, {"ab", "abcdefghij", "kl"}},
        {"ab\tcd", 10, {"ab cd"}},
        {"trailing blanks    ", 15, {"trailing blanks"}},
        {"  indented", 20, {"  indented"}},
        // UTF-8 counts characters and never splits one; other bytes count one each
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", 3, {"\xC3\xA4\xC3\xB6\xC3\xBC", "\xC3\x9F"}},
        {"\xE4\xF6\xFC\xDF", 3, {"\xE4\xF6\xFC", "\xDF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(WrapStatusLine(c.Line, c.Columns), c.Rows);
    }
}

TEST(StatusEscape, ControlCharactersAreWrittenOut) {
    struct {
        std::string Text, Shown;
    } cases[] = {
        {"plain text", "plain text"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        // a C1 control in UTF-8 (the 8-bit CSI), but not other UTF-8 or Latin-1 bytes
        {"\xC2\x9B"
         "31m \xC2\x80",
         "\\u009b31m \\u0080"},
        {"Gr\xC3\xBC\xC3\x9F\xC2\xA0 \xE4\x9B", "Gr\xC3\xBC\xC3\x9F\xC2\xA0 \xE4\x9B"},
        {"ends in \xC2", "ends in \xC2"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.Text), c.Shown) << c.Text;
}

TEST(Form, StatusLinesReachTheViewWithoutControlCharacters) {
    // 20 columns, so the escaped line wraps and the row count must follow the escaped text.
    TFakeView view(20);
    TempFolder dir;
    TForm1 form(view, dir.Path.string(), dir.Ini());
    form.InsertStatusLine("/p/scans/evil\x1b[2Jname\r.pdf Attachment saved");
    view.Drain();
    ASSERT_EQ(view.Status.size(), 1u);
    EXPECT_EQ(view.Status[0], "/p/scans/evil\\x1b[2Jname\\x0d.pdf Attachment saved");
    // The rows counted for the console rule are those of the line shown.
    EXPECT_EQ(form.StatusRowCount(), long(WrapStatusLine(view.Status[0], 20).size()));
}

TEST(StatusTime, ShortDateLongTimeWithoutTimeAtMidnight) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 15 March 2024.
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 15;
    t.tm_hour = 14;
    t.tm_min = 30;
    t.tm_sec = 15;
    EXPECT_EQ(DateTimeToStr(t, 123), "03/15/24 14:30:15");  // the C locale's %x %X
    // At midnight the second argument decides: 0 leaves the time out, 1 keeps 00:00:00.
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    EXPECT_EQ(DateTimeToStr(t, 0), "03/15/24");
    EXPECT_EQ(DateTimeToStr(t, 1), "03/15/24 00:00:00");
}

TEST(StartupAddress, LoopbackReplacedByInterfaceAddress) {
    using A = Id::TIPv4Bytes;
    const A debianName{127, 0, 1, 1}, lan{192, 168, 1, 20}, other{10, 0, 0, 5};
    // A loopback host address gives way to the first interface address, any other address stands,
    // and with no interfaces the loopback address is kept.
    EXPECT_EQ(TForm1::ChooseStartupAddress(debianName, {lan, other}), lan);
    EXPECT_EQ(TForm1::ChooseStartupAddress(other, {lan}), other);
    EXPECT_EQ(TForm1::ChooseStartupAddress(debianName, {}), debianName);
    EXPECT_EQ(TForm1::DottedAddress({10, 0, 20, 255}), "10.0.20.255");
}

TEST(StartupAddress, RealHostGivesADottedQuad) {
    std::string host, address, error;
    // Skipped rather than failed on machines whose host name does not resolve.
    if (!TForm1::GetIPFromHost(host, address, error)) GTEST_SKIP() << "host name does not resolve: " << error;
    EXPECT_FALSE(host.empty());
    EXPECT_TRUE(error.empty());
    int dots = 0;
    for (char c : address) {
        ASSERT_TRUE((c >= '0' && c <= '9') || c == '.') << address;
        dots += c == '.';
    }
    EXPECT_EQ(dots, 3) << address;
    if (!Id::NonLoopbackIPv4Addresses().empty()) {
        // rfind with position 0 tests only the start, so "127." must not be the prefix when a
        // non-loopback address exists.
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    }
}

// Before FormCreate: port "25", empty host, seven text lines naming Tarvix three times, the On
// button enabled and Off not. The program folder gains a trailing slash.
TEST(Form, InitialContents) {
    TFakeView view;
    TempFolder dir;
    TForm1 form(view, dir.Path.string(), dir.Ini());
    EXPECT_EQ(view.Texts[int(TFormText::edtPort)], "25");
    EXPECT_EQ(view.Texts[int(TFormText::edtHost)], "");
    EXPECT_EQ(view.Memo1.Count(), 7);
    EXPECT_EQ(form.Memo1Lines(), view.Memo1);
    int named = 0;
    for (const auto& l : view.Memo1)
        for (std::size_t p = l.find("Tarvix"); p != std::string::npos; p = l.find("Tarvix", p + 1)) ++named;
    EXPECT_EQ(named, 3);
    EXPECT_TRUE(view.OnEnabled);
    EXPECT_FALSE(view.OffEnabled);
    EXPECT_EQ(form.ProgramFolder(), dir.Path.string() + "/");
}

TEST(Form, StartupReadsSettingsAndWritesAddressLines) {
    TFakeView view;
    TempFolder dir;
    // ListenPort is written in hex: 0x9C4 is 2500.
    dir.WriteIni("[AppSettings]\nSMTPHost=relay.example\nSMTPPort=587\nListenPort=0x9C4\nPostRun=post\n");
    TForm1 form(view, dir.Path.string(), dir.Ini());
    form.FormCreate();
    EXPECT_EQ(form.HostText(), "relay.example");
    EXPECT_EQ(form.PortText(), "587");
    EXPECT_EQ(form.ListenPort(), 2500);
    EXPECT_EQ(form.PostRun(), "post");
    view.Drain();
    EXPECT_EQ(view.Texts[int(TFormText::edtHost)], "relay.example");
    EXPECT_EQ(view.Texts[int(TFormText::edtPort)], "587");

    std::string host, address, error;
    if (!TForm1::GetIPFromHost(host, address, error)) GTEST_SKIP() << "host name does not resolve";
    ASSERT_GE(view.Status.size(), 2u);
    // newest first: the address line above the port line
    auto n = view.Status.size();
    // Oldest lines sit at the end, so the port line written first is last.
    EXPECT_EQ(view.Status[n - 1], "SMTP Listening port is : 2500");
    EXPECT_EQ(view.Status[n - 2], "Your computer IP address is : " + address);
}

TEST(Form, NoSettingsFileGivesDefaults) {
    TFakeView view;
    TempFolder dir;
    TForm1 form(view, dir.Path.string(), dir.Ini());
    form.FormCreate();
    EXPECT_EQ(form.HostText(), "");
    EXPECT_EQ(form.PortText(), "25");
    EXPECT_EQ(form.ListenPort(), 25);
    EXPECT_EQ(form.MaxConnection(), 1);
}

// The console is cleared only above 500 rows. At exactly 500 the rule keeps everything; at 501 it
// clears, and the next line stands alone.
TEST(Form, ConsoleRuleClearsAbove500Rows) {
    TFakeView view(20);
    TempFolder dir;
    TForm1 form(view, dir.Path.string(), dir.Ini());
    for (int i = 0; i < 500; ++i) form.InsertStatusLine("line " + std::to_string(i));
    form.ApplyConsoleRule();  // exactly 500: kept
    form.InsertStatusLine("Message Received");
    view.Drain();
    EXPECT_EQ(form.StatusRowCount(), 501);
    EXPECT_EQ(view.Status.size(), 501u);

    form.ApplyConsoleRule();  // 501: cleared, then the new line alone
    form.InsertStatusLine("next");
    view.Drain();
    EXPECT_EQ(view.Status, std::vector<std::string>{"next"});
    EXPECT_EQ(form.StatusRowCount(), 1);
}

TEST(Form, ConsoleRuleCountsWrappedRows) {
    TFakeView view(20);
    TempFolder dir;
    TForm1 form(view, dir.Path.string(), dir.Ini());
    for (int i = 0; i < 498; ++i) form.InsertStatusLine("short");
    // At 20 columns this wraps into two rows, so 498 + 2 = 500 rows.
    form.InsertStatusLine("a line long enough to wrap once");  // two rows of 20
    form.ApplyConsoleRule();
    EXPECT_EQ(form.StatusRowCount(), 500);
    // 45 characters at 20 columns make rows of 20, 20 and 5.
    form.InsertStatusLine(std::string(45, 'x'));  // three rows
    form.ApplyConsoleRule();                      // 503 rows in 500 lines: cleared
    view.Drain();
    EXPECT_TRUE(view.Status.empty());
    EXPECT_EQ(view.Rows, 0);
    EXPECT_EQ(form.StatusRowCount(), 0);
}

// Four threads add 100 lines each without draining. Each thread's lines must reach the view in the
// order it sent them.
TEST(Form, ChangesFromManyThreadsArriveInOrderWithoutWaiting) {
    TFakeView view;
    TempFolder dir;
    TForm1 form(view, dir.Path.string(), dir.Ini());
    // Nobody drains while the threads run: a setter that waited for the
    // window thread would hang here.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&form, t] {
            for (int i = 0; i < 100; ++i) {
                form.InsertStatusLine(std::to_string(t) + ":" + std::to_string(i));
                form.SetToLabel("to" + std::to_string(t));
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(form.StatusRowCount(), 400);
    view.Drain();
    ASSERT_EQ(view.Status.size(), 400u);
    // Starts at 100, so the newest line of each thread must carry 99.
    int last[4] = {100, 100, 100, 100};  // newest first: counters fall per thread
    for (const auto& l : view.Status) {
        // Lines read "t:i" with a one-digit thread number.
        int t = l[0] - '0', i = std::stoi(l.substr(2));
        EXPECT_EQ(i, last[t] - 1) << l;
        last[t] = i;
    }
    EXPECT_EQ(view.Texts[int(TFormText::ToLabel)], form.ToLabelText());
}

TEST(Form, KeptValuesReadWithoutTheWindow) {
    TFakeView view;
    TempFolder dir;
    TForm1 form(view, dir.Path.string(), dir.Ini());
    form.SetFromLabel("a@b.c");
    form.SetSubjectLabel("Scan");
    form.SetMemo1Lines(TStrings{"body 1", "body 2"});
    // not drained: readers see the kept values at once
    EXPECT_EQ(form.FromLabelText(), "a@b.c");
    EXPECT_EQ(form.SubjectLabelText(), "Scan");
    EXPECT_EQ(form.Memo1Lines(), (TStrings{"body 1", "body 2"}));
    // Undrained, the view still shows the seven initial lines.
    EXPECT_EQ(view.Memo1.Count(), 7);
    view.Drain();
    EXPECT_EQ(view.Memo1, (TStrings{"body 1", "body 2"}));
    EXPECT_EQ(view.Texts[int(TFormText::SubjectLabel)], "Scan");
}

// A large text part shown costs no second copy: the kept value and the
// display share the part's text.
TEST(Form, TheDisplaySharesTheTextItShows) {
    TFakeView view;
    TempFolder dir;
    TForm1 form(view, dir.Path.string(), dir.Ini());
    TPackedStrings body;
    body.SetText(std::string("first line\r\nsecond line\r\n"));
    form.SetMemo1Lines(body);
    view.Drain();
    // The view's copy uses the same text buffer as the body handed over, and keeps it after
    // body.Clear().
    EXPECT_TRUE(view.Memo1Shown.SharesBufferWith(body));
    EXPECT_EQ(form.Memo1Lines(), (TStrings{"first line", "second line"}));
    body.Clear();  // the message is freed: what is shown stays
    EXPECT_EQ(view.Memo1Shown.Text(), "first line\r\nsecond line\r\n");
    EXPECT_EQ(form.Memo1Lines(), (TStrings{"first line", "second line"}));
}

TEST(Form, AViewWithoutTextsIsSentStatusLinesOnly) {
    // A view that shows no texts gets only the status line queued. The form still keeps the label
    // and body values.
    TFakeView view(60, false);
    TempFolder dir;
    TForm1 form(view, dir.Path.string(), dir.Ini());
    form.SetToLabel("scans@office.example");
    form.SetMemo1Lines(TStrings{"body"});
    form.InsertStatusLine("line");
    EXPECT_EQ(view.Pending(), 1u);
    EXPECT_EQ(form.ToLabelText(), "scans@office.example");
    EXPECT_EQ(form.Memo1Lines(), TStrings{"body"});
    view.Drain();
    EXPECT_EQ(view.Status, std::vector<std::string>{"line"});
}

}  // namespace
