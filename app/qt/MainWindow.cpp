#include "app/qt/MainWindow.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/IdUniqueFd.h"

QString ToQString(const std::string& AText) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString s = utf8(QByteArrayView(AText.data(), qsizetype(AText.size())));
    if (!utf8.hasError()) return s;
    return QString::fromLatin1(AText.data(), qsizetype(AText.size()));
}

namespace {

// Controls with a dialog-face background, as read-only fields have here.
void UseDialogFace(QWidget* AWidget) {
    QPalette p = AWidget->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Window));
    AWidget->setPalette(p);
}

}  // namespace

QLabel* TMainWindow::MakeLabel(const char* AName, const char* AText, int ALeft, int ATop, int AWidth,
                               int AHeight) {
    auto* l = new QLabel(QString::fromLatin1(AText), this);
    l->setObjectName(QString::fromLatin1(AName));
    l->setGeometry(ALeft, ATop, AWidth, AHeight);
    // Captions size themselves to their text, keeping their place.
    if (*AText) l->resize(qMax(AWidth, l->sizeHint().width()), AHeight);
    return l;
}

QLineEdit* TMainWindow::MakeEdit(const char* AName, int ALeft, int ATop, int AWidth, int AHeight) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::fromLatin1(AName));
    e->setGeometry(ALeft, ATop, AWidth, AHeight);
    e->setReadOnly(true);
    UseDialogFace(e);
    return e;
}

QPlainTextEdit* TMainWindow::MakeMemo(const char* AName, int ALeft, int ATop, int AWidth, int AHeight) {
    auto* m = new QPlainTextEdit(this);
    m->setObjectName(QString::fromLatin1(AName));
    m->setGeometry(ALeft, ATop, AWidth, AHeight);
    m->setReadOnly(true);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return m;
}

TMainWindow::TMainWindow(const std::string& AProgramFolder, const std::string& ASettingsFile) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromLatin1(TForm1::ApplicationTitle));
    QFont f = font();
    f.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans"), f.family()});
    f.setPointSize(8);
    setFont(f);
    setBackgroundRole(QPalette::Window);
    setGeometry(193, 149, 425, 355);
    setMaximumSize(427, 355);

    Label4 = MakeLabel("Label4", "Mail Server:", 8, 9, 56, 13);
    edtHost = MakeEdit("edtHost", 80, 8, 169, 21);
    btnServerOn = new QPushButton(QStringLiteral("Server on"), this);
    btnServerOn->setObjectName(QStringLiteral("btnServerOn"));
    btnServerOn->setGeometry(258, 7, 65, 25);
    btnServerOff = new QPushButton(QStringLiteral("Server off"), this);
    btnServerOff->setObjectName(QStringLiteral("btnServerOff"));
    btnServerOff->setGeometry(331, 7, 65, 25);
    btnServerOff->setEnabled(false);
    Label5 = MakeLabel("Label5", "Port:", 39, 37, 22, 13);
    edtPort = MakeEdit("edtPort", 80, 32, 121, 21);
    edtPort->setText(QStringLiteral("25"));
    // Between the port and the message list's button; empty without a queue.
    QueueLabel = MakeLabel("QueueLabel", "", 206, 37, 122, 13);
    Label1 = MakeLabel("Label1", "To:", 8, 62, 17, 13);
    ToLabel = MakeLabel("ToLabel", "", 56, 62, 353, 13);
    Label2 = MakeLabel("Label2", "From:", 8, 78, 26, 13);
    FromLabel = MakeLabel("FromLabel", "", 56, 78, 353, 13);
    Label3 = MakeLabel("Label3", "Subject:", 8, 94, 39, 13);
    SubjectLabel = MakeLabel("SubjectLabel", "", 56, 94, 353, 13);
    Memo1 = MakeMemo("Memo1", 8, 112, 401, 113);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    StatusMemo = MakeMemo("StatusMemo", 8, 229, 401, 89);
    // The status console wraps its lines itself (WrapStatusLine), so that the
    // rows the console rule counts are exactly the rows shown; a fixed-pitch
    // font makes "columns" a width.
    StatusMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    StatusMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Named outright: where the platform names no fixed-pitch font, Qt's
    // choice falls back to a proportional one and the console wraps early.
    QFont mono(QStringLiteral("DejaVu Sans Mono"), 8);
    mono.setStyleHint(QFont::Monospace);
    mono.setFixedPitch(true);
    StatusMemo->setFont(mono);
    // Below the switch, where nothing else sits: the other controls keep
    // their places.
    btnMessages = new QPushButton(QStringLiteral("Messages"), this);
    btnMessages->setObjectName(QStringLiteral("btnMessages"));
    btnMessages->setGeometry(331, 34, 65, 22);
    btnMessages->setToolTip(QStringLiteral("What became of the last messages"));
    MessageList = new QWidget(this, Qt::Window);
    MessageList->setObjectName(QStringLiteral("MessageList"));
    MessageList->setWindowTitle(QStringLiteral("Messages - ") +
                                QString::fromLatin1(TForm1::ApplicationTitle));
    MessageList->resize(760, 320);
    MessageTable = new QTreeWidget(MessageList);
    MessageTable->setObjectName(QStringLiteral("MessageTable"));
    MessageTable->setColumnCount(5);
    MessageTable->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("From"), QStringLiteral("To"),
                                   QStringLiteral("Subject"), QStringLiteral("Result")});
    MessageTable->setRootIsDecorated(false);
    MessageTable->setUniformRowHeights(true);
    MessageTable->setAlternatingRowColors(true);
    for (const auto& [column, width] : {std::pair{0, 120}, {1, 150}, {2, 150}, {3, 140}})
        MessageTable->setColumnWidth(column, width);
    auto* listLayout = new QVBoxLayout(MessageList);
    listLayout->setContentsMargins(4, 4, 4, 4);
    listLayout->addWidget(MessageTable);
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));

    const int margin = int(StatusMemo->document()->documentMargin() + 0.5);
    const int textWidth = StatusMemo->width() - 2 * StatusMemo->frameWidth() -
                          StatusMemo->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, StatusMemo) -
                          2 * margin - StatusMemo->cursorWidth() - 1;
    FStatusColumns = qMax(1, textWidth / QFontMetrics(mono).horizontalAdvance(QLatin1Char('W')));

    FForm = std::make_unique<TForm1>(*this, AProgramFolder, ASettingsFile);
    connect(btnServerOn, &QPushButton::clicked, this, [this] { FForm->btnServerOnClick(); });
    connect(btnServerOff, &QPushButton::clicked, this, [this] { FForm->btnServerOffClick(); });
    connect(btnMessages, &QPushButton::clicked, this, [this] {
        MessageList->show();
        MessageList->raise();
    });
}

void TMainWindow::ShowMessageRows(const std::vector<THistoryRow>& ARows) {
    for (const THistoryRow& row : ARows) {
        auto* item = new QTreeWidgetItem({ToQString(row.Time), ToQString(row.From.empty() ? "<>" : row.From),
                                          ToQString(row.To), ToQString(row.Subject), ToQString(row.Result)});
        for (int c = 0; c < 5; ++c) item->setToolTip(c, item->text(c));
        if (row.Failed) {
            item->setIcon(4, style()->standardIcon(QStyle::SP_MessageBoxCritical));
            for (int c = 0; c < 5; ++c) item->setForeground(c, QColor(0xB0, 0x00, 0x20));
        }
        MessageTable->insertTopLevelItem(0, item);
    }
    while (MessageTable->topLevelItemCount() > TForm1::MaxMessageRows)
        delete MessageTable->takeTopLevelItem(MessageTable->topLevelItemCount() - 1);
}

void TMainWindow::ShowQueueCounts(std::size_t AQueued, std::size_t AFailed) {
    QueueLabel->setText(
        QStringLiteral("Queued: %1  Failed: %2").arg(qulonglong(AQueued)).arg(qulonglong(AFailed)));
    QueueLabel->setToolTip(
        QStringLiteral("Messages waiting in the relay queue, and messages it gave up on "
                       "(queue/failed/)"));
    // A failed message needs someone to look.
    QueueLabel->setStyleSheet(AFailed > 0 ? QStringLiteral("color: #b00020") : QString());
}

// The form goes first: it switches the server off while the view still exists.
TMainWindow::~TMainWindow() {
    FForm.reset();
}

void TMainWindow::QueueToWindow(std::function<void()> AWork) {
    // Posted, never waited for; dropped if the window is gone.
    QMetaObject::invokeMethod(
        this, [w = std::move(AWork)] { w(); }, Qt::QueuedConnection);
}

void TMainWindow::ShowText(TFormText AControl, const std::string& AText) {
    const QString t = ToQString(AText);
    switch (AControl) {
        case TFormText::edtHost:
            edtHost->setText(t);
            break;
        case TFormText::edtPort:
            edtPort->setText(t);
            break;
        case TFormText::ToLabel:
            ToLabel->setText(t);
            break;
        case TFormText::FromLabel:
            FromLabel->setText(t);
            break;
        case TFormText::SubjectLabel:
            SubjectLabel->setText(t);
            break;
    }
}

void TMainWindow::ShowMemo1(const TPackedStrings& ALines) {
    QString text;
    bool first = true;
    for (const std::string& l : ALines) {
        if (!first) text += QLatin1Char('\n');
        text += ToQString(l);
        first = false;
    }
    Memo1->setPlainText(text);
}

void TMainWindow::ShowStatusLine(const std::string&, const std::vector<std::string>& ARows) {
    QStringList rows;
    for (const auto& r : ARows) rows << ToQString(r);
    // One block per line; its rows are separated inside the block.
    QTextCursor c(StatusMemo->document());
    c.movePosition(QTextCursor::Start);
    c.insertText(rows.join(QChar(QChar::LineSeparator)));
    if (!FStatusEmpty) c.insertBlock();
    FStatusEmpty = false;
    StatusMemo->verticalScrollBar()->setValue(0);
}

void TMainWindow::ClearStatus() {
    StatusMemo->clear();
    FStatusEmpty = true;
}

void TMainWindow::ShowServerButtons(bool AOnEnabled, bool AOffEnabled) {
    btnServerOn->setEnabled(AOnEnabled);
    btnServerOff->setEnabled(AOffEnabled);
}

void TMainWindow::ShowError(const std::string& ATitle, const std::string& AText) {
    auto* box =
        new QMessageBox(QMessageBox::Critical, ToQString(ATitle), ToQString(AText), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("ErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Modal, but never waited for here; raised so that without a window
    // manager it cannot end up hidden under the window it blocks.
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    box->raise();
    box->activateWindow();
}

void TMainWindow::closeEvent(QCloseEvent* AEvent) {
    FForm->FormClose();
    AEvent->accept();
}

namespace {

// Without a display Qt ends the program with abort() and a hint about
// reinstalling; the user should learn what is missing and what works instead.
const char* const NoDisplayHint = "run it with --console to work without a window";

bool NeedsDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string p = platform ? platform : "";
    return p.empty() || p.rfind("xcb", 0) == 0 || p.rfind("wayland", 0) == 0;
}

bool Set(const char* AName) {
    const char* v = std::getenv(AName);
    return v && *v;
}

// Qt's messages while the application starts, held back: when it cannot
// start, its hints (reinstalling, plugins) would only mislead.
QStringList& HeldStartMessages() {
    static QStringList held;
    return held;
}

void StartMessageHandler(QtMsgType AType, const QMessageLogContext&, const QString& AMessage) {
    if (AType != QtFatalMsg) {
        HeldStartMessages() << AMessage;
        return;
    }
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "%s: no display found: cannot connect to the display \"%s\"; %s\n",
                 TForm1::ApplicationTitle, display ? display : "", NoDisplayHint);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int RunWindow(int& argc, char** argv, const std::string& AProgramFolder, const std::string& ASettingsFile) {
    if (NeedsDisplay() && !Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "%s: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); %s\n",
                     TForm1::ApplicationTitle, NoDisplayHint);
        return 1;
    }
    // SIGINT and SIGTERM switch the server off and end the program, as on the
    // console. Blocked before any thread exists, so only the descriptor sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // SIGUSR1 does not stop: it makes the relay queue try its deferred mail now.
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const TIdUniqueFd sigfd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!sigfd) {
        std::fprintf(stderr, "%s: signalfd: %s\n", TForm1::ApplicationTitle, std::strerror(errno));
        return 1;
    }

    const QtMessageHandler previous = qInstallMessageHandler(StartMessageHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    for (const QString& m : HeldStartMessages()) std::fprintf(stderr, "%s\n", m.toLocal8Bit().constData());
    // QApplication takes the whole locale from the environment; numbers
    // written by the program (file names, replies) must stay in "C".
    std::setlocale(LC_NUMERIC, "C");
    app.setApplicationName(QStringLiteral("tarvix-smtp"));
    TMainWindow window(AProgramFolder, ASettingsFile);

    QSocketNotifier stop(sigfd.get(), QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &window, [&] {
        signalfd_siginfo info{};
        bool quit = false;
        while (::read(sigfd.get(), &info, sizeof info) > 0) {
            if (info.ssi_signo == SIGUSR1)
                window.Form().RetryQueue();
            else
                quit = true;
        }
        if (!quit) return;
        stop.setEnabled(false);
        if (window.Form().ServerOffEnabled()) window.Form().btnServerOffClick();
        window.close();
        app.quit();
    });

    // The window first: an error box of the start-up must open over it.
    window.show();
    QMetaObject::invokeMethod(
        &window, [&window] { window.Form().FormCreate(); }, Qt::QueuedConnection);
    return app.exec();
}
