#pragma once
// The Qt 6 main window: shows what TForm1 keeps and hands the buttons and
// the window's closing to it. Everything here runs on the GUI thread except
// QueueToWindow.
#include <QWidget>
#include <memory>
#include <string>

#include "app/Main.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

class TMainWindow : public QWidget, public TMainView {
    Q_OBJECT
public:
    // Builds every control at its place with its initial content, then the
    // form logic (which reads nothing yet). A QApplication must exist.
    TMainWindow(const std::string& AProgramFolder, const std::string& ASettingsFile);
    ~TMainWindow() override;

    TForm1& Form() { return *FForm; }

    // TMainView
    void QueueToWindow(std::function<void()> AWork) override;
    int StatusColumns() const override { return FStatusColumns; }
    void ShowText(TFormText AControl, const std::string& AText) override;
    void ShowMemo1(const TPackedStrings& ALines) override;
    void ShowStatusLine(const std::string& ALine, const std::vector<std::string>& ARows) override;
    void ClearStatus() override;
    void ShowServerButtons(bool AOnEnabled, bool AOffEnabled) override;
    // An application-modal error box, shown and raised over the window; does
    // not block the caller.
    void ShowError(const std::string& ATitle, const std::string& AText) override;
    // Newest on top, at most TForm1::MaxMessageRows; a failure's result in
    // red with an error mark.
    void ShowMessageRows(const std::vector<THistoryRow>& ARows) override;
    // "Queued: N  Failed: M" beside the port, the failed count in red.
    void ShowQueueCounts(std::size_t AQueued, std::size_t AFailed) override;

    // The message list's window ("MessageList"), opened by btnMessages.
    QWidget* MessageListWindow() const { return MessageList; }

protected:
    void closeEvent(QCloseEvent* AEvent) override;

private:
    QLabel* MakeLabel(const char* AName, const char* AText, int ALeft, int ATop, int AWidth, int AHeight);
    QLineEdit* MakeEdit(const char* AName, int ALeft, int ATop, int AWidth, int AHeight);
    QPlainTextEdit* MakeMemo(const char* AName, int ALeft, int ATop, int AWidth, int AHeight);

    QLabel *Label1, *Label2, *Label3, *Label4, *Label5;
    QLabel *ToLabel, *FromLabel, *SubjectLabel, *QueueLabel;
    QLineEdit *edtHost, *edtPort;
    QPushButton *btnServerOn, *btnServerOff, *btnMessages;
    QWidget* MessageList;
    QTreeWidget* MessageTable;
    QPlainTextEdit *Memo1, *StatusMemo;
    QMenu* PopupMenu1;
    bool FStatusEmpty = true;
    int FStatusColumns = 1;
    std::unique_ptr<TForm1> FForm;
};

// 8-bit text as the window shows it: UTF-8 when valid, else Latin-1.
QString ToQString(const std::string& AText);

// The program with its window: application title, main window shown, then
// start-up (so that a start-up error box opens over it), message loop.
// Without a display it says so, names --console and returns 1. SIGINT and
// SIGTERM switch the server off and end the loop with status 0. Call it
// before any thread is started (it blocks the two signals for every thread
// the process makes afterwards).
int RunWindow(int& argc, char** argv, const std::string& AProgramFolder, const std::string& ASettingsFile);
