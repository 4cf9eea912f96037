/*
 * Checks the Qt main window's layout and behaviour. Each test gets the one shared QApplication, a
 * temporary folder with an INI file, and a TMainWindow whose Form() carries the server, the status
 * console and the labels. Tests call Form() methods or click buttons, then run ProcessQueued so
 * that queued updates reach the widgets before they are looked up by object name. Several tests
 * save window grabs as PNG files under TARVIX_BUILD_DIR. Others start the server or run
 * RunMessagePipeline on the form and check the labels, the message list, the history file, the
 * queue counts and the error box.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>

#include "Platform/IdStream.h"
#include "app/History.h"
#include "app/MainPipeline.h"
#include "app/qt/MainWindow.h"
#include "tests/LoopbackListener.h"

namespace {

namespace fs = std::filesystem;

// The application is created on the first call and kept for the whole process; every test calls
// App() before it builds widgets. argc and argv are static because QApplication needs them to stay
// valid as long as it lives.
QApplication& App() {
    static int argc = 1;
    static char name[] = "test_qt";
    static char* argv[] = {name, nullptr};
    // Never destroyed: among the exit handlers, after the platform's own
    // statics have gone, a second top-level window's input device crashes
    // the application's destructor.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs queued work until nothing is left (bounded).
void ProcessQueued() {
    // Processing and posted-event delivery alternate 100 times, since handling one event can post
    // another. The fixed count keeps a steady stream of events from looping forever.
    for (int i = 0; i < 100; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents();
    }
}

struct TFolder {
    // The process id in the name keeps parallel runs apart. The destructor removes the folder and
    // ignores errors.
    TFolder() : Path(fs::temp_directory_path() / ("tarvix-qt-" + std::to_string(::getpid()))) {
        fs::create_directories(Path);
    }
    ~TFolder() {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    std::string Ini() const { return (Path / "tarvix-smtp.ini").string(); }
    fs::path Path;
};

// Looks up a child by object name. A miss records a failure and returns nullptr, so callers ASSERT
// before they use the result.
template <class T>
T* Find(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// Rows the status console shows: every visual line of every block.
long ShownRows(QPlainTextEdit* m) {
    long n = 0;
    // The single empty block of an empty document is not counted, so an empty console gives 0
    // rows. Every other block adds the number of lines its layout wrapped it into.
    for (QTextBlock b = m->document()->begin(); b.isValid(); b = b.next())
        if (!(b == m->document()->begin() && b.text().isEmpty() && !b.next().isValid()))
            n += b.layout()->lineCount();
    return n;
}

TEST(MainWindow, LayoutControlsAndInitialContents) {
    App();
    TFolder dir;
    TMainWindow w(dir.Path.string(), dir.Ini());
    w.show();
    ProcessQueued();

    EXPECT_EQ(w.windowTitle(), "Tarvix SMTP Utility");
    // Geometry, maximum size and font size are compared exactly.
    EXPECT_EQ(w.geometry(), QRect(193, 149, 425, 355));
    EXPECT_EQ(w.maximumSize(), QSize(427, 355));
    EXPECT_EQ(w.font().pointSize(), 8);

    struct {
        const char* Name;
        QRect Place;
    } boxes[] = {
        {"edtHost", {80, 8, 169, 21}},  {"btnServerOn", {258, 7, 65, 25}}, {"btnServerOff", {331, 7, 65, 25}},
        {"edtPort", {80, 32, 121, 21}}, {"Memo1", {8, 112, 401, 113}},     {"StatusMemo", {8, 229, 401, 89}},
    };
    for (const auto& b : boxes) {
        QWidget* c = Find<QWidget>(w, b.Name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->geometry(), b.Place) << b.Name;
    }
    struct {
        const char* Name;
        QPoint Place;
        const char* Text;
    } labels[] = {
        {"Label4", {8, 9}, "Mail Server:"}, {"Label5", {39, 37}, "Port:"},  {"Label1", {8, 62}, "To:"},
        {"ToLabel", {56, 62}, ""},          {"Label2", {8, 78}, "From:"},   {"FromLabel", {56, 78}, ""},
        {"Label3", {8, 94}, "Subject:"},    {"SubjectLabel", {56, 94}, ""},
    };
    for (const auto& l : labels) {
        QLabel* c = Find<QLabel>(w, l.Name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->pos(), l.Place) << l.Name;
        EXPECT_EQ(c->text(), QString::fromLatin1(l.Text)) << l.Name;
        // nothing cut off, and captions end before the fields they name
        EXPECT_LE(c->sizeHint().width(), c->width()) << l.Name;
        if (c->pos().x() < 56) {
            // Captions left of x 56 must end by x 80 in the two top rows (y below 60), where the
            // fields begin at 80. Below that they must end by x 56, where the value labels begin.
            EXPECT_LE(c->geometry().right(), l.Place.y() < 60 ? 80 : 56) << l.Name;
        }
    }

    auto* host = Find<QLineEdit>(w, "edtHost");
    auto* port = Find<QLineEdit>(w, "edtPort");
    EXPECT_TRUE(host->isReadOnly());
    EXPECT_TRUE(port->isReadOnly());
    EXPECT_EQ(host->text(), "");
    EXPECT_EQ(port->text(), "25");
    // The read-only host field takes the window's background as its base colour.
    EXPECT_EQ(host->palette().color(QPalette::Base), w.palette().color(QPalette::Window));

    auto* on = Find<QPushButton>(w, "btnServerOn");
    auto* off = Find<QPushButton>(w, "btnServerOff");
    EXPECT_EQ(on->text(), "Server on");
    EXPECT_EQ(off->text(), "Server off");
    EXPECT_TRUE(on->isEnabled());
    EXPECT_FALSE(off->isEnabled());
    // the caption fits inside the button's frame with a little room
    for (QPushButton* b : {on, off})
        EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()) +
                      2 * b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b) + 4,
                  b->width())
            << b->text().toStdString();

    auto* memo = Find<QPlainTextEdit>(w, "Memo1");
    auto* status = Find<QPlainTextEdit>(w, "StatusMemo");
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_TRUE(status->isReadOnly());
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(status->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // Memo1 starts with the 7 blocks of its fixed text, and the status console starts empty.
    EXPECT_EQ(memo->document()->blockCount(), 7);
    EXPECT_TRUE(memo->toPlainText().startsWith("This software is provided by Tarvix"));
    EXPECT_EQ(status->toPlainText(), "");
    EXPECT_NE(w.findChild<QMenu*>("PopupMenu1"), nullptr);

    // The screenshot with a few status lines, for a look at the fonts.
    w.Form().InsertStatusLine("SMTP Listening port is : 2525");
    w.Form().InsertStatusLine("Your computer IP address is : 192.0.2.2");
    w.Form().InsertStatusLine("Server Started");
    w.Form().SetToLabel("scans@office.example");
    w.Form().SetFromLabel("scanner@office.example");
    w.Form().SetSubjectLabel("Scan from the second floor");
    ProcessQueued();
    const fs::path png = fs::path(TARVIX_BUILD_DIR) / "tarvix-main-window.png";
    ASSERT_TRUE(w.grab().save(QString::fromStdString(png.string())));
    EXPECT_GT(fs::file_size(png), 1000u);
}

// The console names its font: where the platform names no fixed-pitch one,
// a proportional fallback wrapped lines at about 35 characters.
TEST(MainWindow, StatusConsoleUsesDejaVuSansMono) {
    App();
    TFolder dir;
    TMainWindow w(dir.Path.string(), dir.Ini());
    auto* status = Find<QPlainTextEdit>(w, "StatusMemo");
    const QFontInfo info(status->font());
    // QFontInfo reports the font actually resolved, not the one requested. StatusColumns must
    // allow at least 50 characters per row.
    EXPECT_EQ(info.family(), "DejaVu Sans Mono");
    EXPECT_TRUE(info.fixedPitch());
    EXPECT_GE(w.StatusColumns(), 50);
}

// What a user sees after a message went through: labels, text, console.
TEST(MainWindow, ScreenshotAfterAMessage) {
    App();
    TFolder dir;
    // FreeLoopbackPort supplies a port the server can bind here.
    std::ofstream(dir.Ini()) << "[AppSettings]\nListenPort=" << FreeLoopbackPort() << "\n";
    TMainWindow w(dir.Path.string(), dir.Ini());
    w.show();
    w.Form().FormCreate();
    EXPECT_TRUE(w.Form().IdSMTPServer1.Active());
    TMemoryStream msg(
        "To: Scans <scans@office.example>\r\nFrom: scanner@office.example\r\nSubject: Scan from the second "
        "floor\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
        "Content-Type: text/plain\r\n\r\nThree pages attached.\r\n--B\r\nContent-Type: application/pdf\r\n"
        "Content-Disposition: attachment; filename=\"scan.pdf\"\r\n\r\n%PDF-1.4\r\n--B--\r\n");
    // The pipeline runs straight on the form, with no SMTP client. The message has a text part and
    // a PDF attachment. Afterwards the To label holds the bare address, Memo1 the text part, and
    // the folder named scans exactly one file.
    ASSERT_EQ(RunMessagePipeline(w.Form(), msg, TSessionEnvelope{{}, {"scans@office.example"}, {}}),
              TPipelineResult::prAccepted);
    ProcessQueued();
    EXPECT_EQ(Find<QLabel>(w, "ToLabel")->text(), "scans@office.example");
    EXPECT_EQ(Find<QPlainTextEdit>(w, "Memo1")->toPlainText(), "Three pages attached.");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path / "scans"), fs::directory_iterator()), 1);
    const fs::path png = fs::path(TARVIX_BUILD_DIR) / "tarvix-after-message.png";
    ASSERT_TRUE(w.grab().save(QString::fromStdString(png.string())));
    EXPECT_GT(fs::file_size(png), 1000u);
}

// The message list: loaded from the history at start, a new message on top,
// a failure marked; the controls of the window keep their places.
TEST(MainWindow, MessageListShowsTheHistoryNewestFirst) {
    App();
    TFolder dir;
    std::ofstream(dir.Ini()) << "[AppSettings]\nListenPort=" << FreeLoopbackPort() << "\n";
    {
        std::ofstream h(dir.Path / "history.jsonl");
        // The history file holds, oldest first, a failed entry, a line that is not JSON, and a
        // successful one. The table skips the bad line, but the file keeps it, so after one more
        // message ReadHistoryLines returns 4 lines.
        h << R"({"time":"2024-05-01T10:42:13+02:00","from":"scanner@office.example","to":["boss@other.example"],)"
             R"("subject":"Invoice 42","result":"refused 451: Relay to 127.0.0.1:2 (SMTPHost, SMTPPort) failed",)"
             R"("ok":false})"
             "\n"
          << "not a history line\n"
          << R"({"time":"2024-05-01T10:43:00+02:00","from":"scanner@office.example","to":["a@office.example"],)"
             R"("subject":"Scan 10:43","result":"saved 1 files for a@office.example","ok":true})"
             "\n";
    }
    TMainWindow w(dir.Path.string(), dir.Ini());
    w.show();
    w.Form().FormCreate();
    ProcessQueued();
    auto* button = Find<QPushButton>(w, "btnMessages");
    ASSERT_NE(button, nullptr);
    // The new button must not overlap the controls that were already there.
    EXPECT_EQ(button->geometry(), QRect(331, 34, 65, 22));
    for (const char* other : {"edtHost", "edtPort", "btnServerOn", "btnServerOff", "Label1", "ToLabel"})
        EXPECT_FALSE(button->geometry().intersects(Find<QWidget>(w, other)->geometry())) << other;
    EXPECT_FALSE(w.MessageListWindow()->isVisible());
    button->click();
    ProcessQueued();
    EXPECT_TRUE(w.MessageListWindow()->isVisible());
    auto* table = w.MessageListWindow()->findChild<QTreeWidget*>(QStringLiteral("MessageTable"));
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->topLevelItemCount(), 2);
    EXPECT_EQ(table->topLevelItem(0)->text(3), "Scan 10:43");
    // The stored time is shown with a blank in place of the T and without its offset.
    EXPECT_EQ(table->topLevelItem(1)->text(0), "2024-05-01 10:42:13");
    // Column 4 carries an icon only for the failed entry.
    EXPECT_TRUE(table->topLevelItem(0)->icon(4).isNull());
    EXPECT_FALSE(table->topLevelItem(1)->icon(4).isNull());

    TMemoryStream msg(
        "To: scans@office.example\r\nFrom: scanner@office.example\r\nSubject: Scan from the second floor\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
        "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"scan.pdf\"\r\n\r\n"
        "%PDF-1.4\r\n--B--\r\n");
    ASSERT_EQ(RunMessagePipeline(w.Form(), msg,
                                 TSessionEnvelope{"scanner@office.example", {"scans@office.example"}, {}}),
              TPipelineResult::prAccepted);
    ProcessQueued();
    ASSERT_EQ(table->topLevelItemCount(), 3);
    // The new message goes on top: column 2 holds the recipient, column 3 the subject, and column
    // 4 the result text.
    EXPECT_EQ(table->topLevelItem(0)->text(3), "Scan from the second floor");
    EXPECT_EQ(table->topLevelItem(0)->text(2), "scans@office.example");
    EXPECT_EQ(table->topLevelItem(0)->text(4), "saved 1 files for scans@office.example");
    // and the history has it, after the lines that were there
    const auto lines = ReadHistoryLines((dir.Path / "history.jsonl").string(), 10);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("\"subject\":\"Scan from the second floor\""), std::string::npos);

    const fs::path png = fs::path(TARVIX_BUILD_DIR) / "tarvix-message-list.png";
    ASSERT_TRUE(w.MessageListWindow()->grab().save(QString::fromStdString(png.string())));
    EXPECT_GT(fs::file_size(png), 1000u);
    const fs::path main = fs::path(TARVIX_BUILD_DIR) / "tarvix-with-messages-button.png";
    ASSERT_TRUE(w.grab().save(QString::fromStdString(main.string())));
}

TEST(MainWindow, QueueCountsBesideThePort) {
    App();
    TFolder dir;
    // SMTPPort is a second free port with nothing listening on it, so the relay fails.
    // QueueRetry=3600 keeps the message from being retried while the test runs.
    std::ofstream(dir.Ini()) << "[AppSettings]\nListenPort=" << FreeLoopbackPort()
                             << "\nSMTPHost=127.0.0.1\nSMTPPort=" << FreeLoopbackPort()
                             << "\nDetachDomain=office.example\nQueue=on\nQueueRetry=3600\n";
    // One message an earlier run gave up on.
    fs::create_directories(dir.Path / "queue" / "failed");
    // One file in queue/failed makes the label start at Failed: 1.
    std::ofstream(dir.Path / "queue" / "failed" / "00000000000000AA.msg") << "TarvixQueue 1\n";
    TMainWindow w(dir.Path.string(), dir.Ini());
    w.show();
    w.Form().FormCreate();
    ProcessQueued();
    auto* label = Find<QLabel>(w, "QueueLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Queued: 0  Failed: 1");
    for (const char* other : {"edtPort", "btnMessages", "Label5", "ToLabel"})
        EXPECT_FALSE(label->geometry().intersects(Find<QWidget>(w, other)->geometry())) << other;

    TMemoryStream msg(
        "To: boss@other.example\r\nFrom: scanner@office.example\r\nSubject: Scan\r\n\r\nText\r\n");
    ASSERT_EQ(RunMessagePipeline(w.Form(), msg,
                                 TSessionEnvelope{"scanner@office.example", {"boss@other.example"}, {}}),
              TPipelineResult::prAccepted);
    // The upstream is down: the message waits, and the label says so.
    for (int i = 0; i < 50 && label->text() != "Queued: 1  Failed: 1"; ++i) {
        ProcessQueued();
        ::usleep(20000);
    }
    EXPECT_EQ(label->text(), "Queued: 1  Failed: 1");
    // The server is switched off before the window is destroyed.
    w.Form().btnServerOffClick();
}

TEST(MainWindow, StatusConsoleShowsTheRowsTheRuleCounts) {
    App();
    TFolder dir;
    TMainWindow w(dir.Path.string(), dir.Ini());
    w.show();
    auto* status = Find<QPlainTextEdit>(w, "StatusMemo");
    const int cols = w.StatusColumns();
    ASSERT_GT(cols, 40);  // a usable console at 8 points
    // Cases: a line exactly cols wide, one a character over, a long path with blanks, a
    // 307-character error, and an empty line. InsertStatusLine puts each one on top.
    const std::string lines[] = {
        "Server Started",
        std::string(std::size_t(cols), 'W'),
        std::string(std::size_t(cols) + 1, 'W'),
        "/srv/tarvix/scans/4.53666043417014E+000400004A3F19C2 report with a long name.pdf Attachment saved",
        "ERROR: " + std::string(300, 'e'),
        "",
    };
    for (const auto& l : lines) w.Form().InsertStatusLine(l);
    ProcessQueued();
    // The rows the document actually lays out must equal StatusRowCount, the form's own count of
    // wrapped rows.
    EXPECT_EQ(ShownRows(status), w.Form().StatusRowCount());
    EXPECT_EQ(status->document()->blockCount(), int(std::size(lines)));
    EXPECT_EQ(status->document()->firstBlock().text(), "");  // newest first
    EXPECT_EQ(status->document()->lastBlock().text(), "Server Started");
    // no row runs past the visible width
    const qreal room = status->viewport()->width() - 2 * status->document()->documentMargin();
    for (QTextBlock b = status->document()->begin(); b.isValid(); b = b.next())
        for (int i = 0; i < b.layout()->lineCount(); ++i)
            EXPECT_LE(b.layout()->lineAt(i).naturalTextWidth(), room) << b.text().toStdString();

    // After 500 more lines, ApplyConsoleRule clears the console, so only the line written after it
    // remains.
    for (int i = 0; i < 500; ++i) w.Form().InsertStatusLine("x");
    w.Form().ApplyConsoleRule();
    w.Form().InsertStatusLine("after the rule");
    ProcessQueued();
    EXPECT_EQ(status->toPlainText(), "after the rule");
}

TEST(MainWindow, ButtonsSwitchAndABindFailureIsShownWithoutEndingTheProgram) {
    App();
    TFolder dir;
    // A port held by another listener, so that switching on fails.
    int port = 0;
    // ListenOnLoopback holds a loopback port and returns it in port, so FormCreate's bind fails.
    const int holder = ListenOnLoopback(port, 1);
    std::ofstream(dir.Ini()) << "[AppSettings]\nListenPort=" << port << "\n";

    TMainWindow w(dir.Path.string(), dir.Ini());
    w.show();
    w.Form().FormCreate();
    ProcessQueued();
    auto* box = w.findChild<QMessageBox*>("ErrorBox");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Tarvix SMTP Utility");
    const QString reason =
        QStringLiteral("Could not bind socket. Address and port are already in use. (port %1, ListenPort)")
            .arg(port);
    // The box shows the reason without the caption prefix, and the caption becomes its title.
    EXPECT_EQ(box->text(), reason);
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    // Shown and modal, so that it cannot sit unseen while it blocks the window.
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    auto* on = Find<QPushButton>(w, "btnServerOn");
    auto* off = Find<QPushButton>(w, "btnServerOff");
    // The buttons show the server's real state: off.
    EXPECT_TRUE(on->isEnabled());
    EXPECT_FALSE(off->isEnabled());
    EXPECT_FALSE(w.Form().IdSMTPServer1.Active());
    EXPECT_TRUE(w.isVisible());
    const fs::path png = fs::path(TARVIX_BUILD_DIR) / "tarvix-bind-failure.png";
    ASSERT_TRUE(w.grab().save(QString::fromStdString(png.string())));
    const fs::path boxPng = fs::path(TARVIX_BUILD_DIR) / "tarvix-bind-failure-box.png";
    ASSERT_TRUE(box->grab().save(QString::fromStdString(boxPng.string())));
    // Accepting closes the box, so the window can be used again.
    box->accept();

    ::close(holder);
    on->click();
    ProcessQueued();
    EXPECT_TRUE(w.Form().IdSMTPServer1.Active());
    EXPECT_FALSE(on->isEnabled());
    EXPECT_TRUE(off->isEnabled());
    // The retry on top of the failure it mends (the console wraps long lines in rows).
    const QString status = Find<QPlainTextEdit>(w, "StatusMemo")->toPlainText();
    // The console is newest first, so the new "Server Started" sits above the failure line it
    // follows.
    EXPECT_TRUE(status.startsWith("Server Started\nServer not started: Could not bind socket."))
        << status.toStdString();

    // Closing the window switches the running server off.
    w.close();
    // Closing the window alone stops the server.
    EXPECT_FALSE(w.Form().IdSMTPServer1.Active());
}

}  // namespace
