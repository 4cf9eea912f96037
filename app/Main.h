#pragma once
// The main window's logic, independent of any window toolkit: the settings,
// the values kept beside the controls, the status console, the start-up and
// the server switch. A front end (the Qt window or the console) implements
// TMainView and owns one TForm1.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Core/IdSSLOpenSSL.h"
#include "Platform/IdCancel.h"
#include "Platform/IdDeadlineLock.h"
#include "Platform/IdFileUtils.h"
#include "Platform/IdHostAddress.h"
#include "Platform/IdRecycledFile.h"
#include "Platform/IdStrings.h"
#include "Protocols/IdSMTP.h"
#include "Protocols/IdSMTPServer.h"
#include "Protocols/IdServerInterceptLogFile.h"
#include "app/AllowedNetworks.h"
#include "app/History.h"
#include "app/PipelineHost.h"
#include "app/QueueDelivery.h"
#include "app/Settings.h"

class TIdSMTPServerContext;
class TStream;
enum TIdDataReply : int;

// The controls whose text TForm1 keeps and a front end shows.
enum class TFormText { edtHost, edtPort, ToLabel, FromLabel, SubjectLabel };

// What TForm1 needs of a front end. QueueToWindow may be called from any
// thread; every other member is called on the window thread only.
class TMainView {
public:
    virtual ~TMainView() = default;
    // Runs AWork later on the window thread; works queued run in the order
    // queued. Never waits for the window thread. Must not throw.
    virtual void QueueToWindow(std::function<void()> AWork) = 0;
    // Characters per row of the status console (fixed for the view's life).
    virtual int StatusColumns() const = 0;
    // False for a front end without labels, edit fields or message display:
    // TForm1 then keeps their values without queuing ShowText or ShowMemo1.
    virtual bool ShowsTexts() const { return true; }
    virtual void ShowText(TFormText AControl, const std::string& AText) = 0;
    // The message-text display (Memo1). The lines are shared with TForm1 and
    // never change once shown.
    virtual void ShowMemo1(const TPackedStrings& ALines) = 0;
    // Puts ALine on top of the status console; ARows is how it wraps there.
    virtual void ShowStatusLine(const std::string& ALine, const std::vector<std::string>& ARows) = 0;
    virtual void ClearStatus() = 0;
    virtual void ShowServerButtons(bool AOnEnabled, bool AOffEnabled) = 0;
    // An error message box titled ATitle (modal in a window; stderr on the console).
    virtual void ShowError(const std::string& ATitle, const std::string& AText) = 0;
    // Puts messages on top of the message list, ARows oldest first (the
    // list keeps the newest MaxMessageRows). A front end without one ignores them.
    virtual void ShowMessageRows(const std::vector<THistoryRow>& ARows) {}
    // The relay queue's numbers: messages waiting and messages given up.
    // A front end without a place for them ignores them.
    virtual void ShowQueueCounts(std::size_t AQueued, std::size_t AFailed) {}
};

class TForm1 : public TPipelineHost {
public:
    static constexpr const char* ApplicationTitle = "Tarvix SMTP Utility";
    // Rows above which the console rule clears the status console.
    static constexpr int MaxStatusRows = 500;
    // Messages the message list shows (loaded from the history at start).
    static constexpr int MaxMessageRows = 500;

    // Window thread. AView must outlive the form. AProgramFolder is P (a
    // trailing "/" is added when missing); ASettingsFile is the settings
    // file's full name. Shows the initial control contents on AView.
    TForm1(TMainView& AView, std::string AProgramFolder, std::string ASettingsFile);
    // Switches a running server off first (as closing the window does).
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // --- Start-up and the window's events (window thread) -----------------
    // Reads the settings, shows the relay host and port, writes the start-up
    // lines and switches the server on. Never throws: a failure to switch on
    // is shown with ShowError.
    void FormCreate();
    // The window is being closed: switches a running server off.
    void FormClose();

    // --- Values for the other parts of the program (any thread) -----------
    // P, absolute, with a trailing "/".
    const std::string& ProgramFolder() const override { return FProgramFolder; }
    const std::string& SettingsFile() const { return FSettingsFile; }
    // Everything read at start-up. Written once in FormCreate, before the
    // server is first switched on; read-only afterwards.
    const TAppSettings& Settings() const override { return FSettings; }
    const std::string& DetachDomain() const { return FSettings.DetachDomain; }
    const std::string& FromAddress() const { return FSettings.FromAddress; }
    const std::string& Subject() const { return FSettings.Subject; }
    const std::string& BodyText() const { return FSettings.BodyText; }
    const std::string& PostRun() const { return FSettings.PostRun; }
    int MaxConnection() const { return FSettings.MaxConnection; }
    int ListenPort() const { return FSettings.ListenPort; }

    // --- Kept values and display changes (any thread, never wait) ---------
    // Each setter updates the kept value at once and queues the control's
    // update to the window thread; readers get the kept value.
    std::string HostText() const override;  // edtHost: the relay host as read
    std::string PortText() const override;  // edtPort: the relay port text as read
    std::string ToLabelText() const;
    std::string FromLabelText() const;
    std::string SubjectLabelText() const;
    TStrings Memo1Lines() const;  // the message-text display, at first the disclaimer
    void SetToLabel(const std::string& AText) override;
    void SetFromLabel(const std::string& AText) override;
    void SetSubjectLabel(const std::string& AText) override;
    // One packed copy of the lines is kept and shared with the queued update,
    // so a long text costs about its size once, not a line list per holder.
    void SetMemo1Lines(const TPackedStrings& ALines) override;
    void SetMemo1Lines(const TStrings& ALines);

    // Inserts ALine as the first line of the status console, its control
    // characters written out (EscapeControlCharacters).
    void InsertStatusLine(const std::string& ALine) override;
    // The console rule: clears the status console when it shows more than
    // MaxStatusRows rows (wrapped lines count as several).
    void ApplyConsoleRule() override;
    // Appends the message's JSON line to the history (when "History" names
    // one; a failure to write gives an "ERROR: " line, not repeated while
    // it stays the same) and queues its row to the message list.
    void RecordMessage(const TMessageOutcome& AOutcome) override;
    // Rows the status console shows once every queued change is carried out.
    long StatusRowCount() const;

    // --- Server switch (window thread) ------------------------------------
    // "Server on": buttons to the on state, the line "Server Started", then
    // the server switched on. A failure to switch on puts the buttons back to
    // the off state (the server's real state; "Server on" retries) and is
    // then shown with ShowError.
    void btnServerOnClick();
    // "Server off": buttons to the off state, the line "Server Stopped", then
    // the server switched off; returns when every connection thread has ended.
    void btnServerOffClick();
    // The switch refuses a listening port outside 1..65535 with this error
    // (the server would listen on a port nobody can know).
    static std::string InvalidPortMessage(int APort);
    // With TLSCertFile and TLSKeyFile: the server's TLS handler and UseTLS
    // (the files are loaded by the switch-on). Throws EIdException when only
    // one of them is set.
    void SetUpServerTLS();
    bool ServerOnEnabled() const { return FServerOnEnabled; }
    // The clients the running server serves (set at each switch-on from
    // "AllowedNetworks"); others hear 554 5.7.1 Access denied. Any thread
    // while the server is on.
    const TAllowedNetworks& AllowedNetworks() const { return FAllowedNetworks; }
    bool ServerOffEnabled() const { return FServerOffEnabled; }

    // --- Start-up address --------------------------------------------------
    // The local host name and the address other devices can use: the first
    // IPv4 address the host name resolves to or, when that is a loopback
    // address, the first non-loopback IPv4 interface address. False with
    // AError set when the name cannot be read or resolved.
    static bool GetIPFromHost(std::string& AHostName, std::string& AIPaddr, std::string& AError);
    // The address rule alone: AResolved unless it is loopback and an
    // interface address exists.
    static Id::TIPv4Bytes ChooseStartupAddress(const Id::TIPv4Bytes& AResolved,
                                               const std::vector<Id::TIPv4Bytes>& AInterfaces);
    // Each byte in decimal, separated by ".".
    static std::string DottedAddress(const Id::TIPv4Bytes& AAddress);

    // The initial text of the message-text display.
    static TStrings Disclaimer();

    TMainView& View() { return FView; }

    // --- Message pipeline (app/MainPipeline.cpp) ----------------------------
    // The one application-wide lock that lets a single message at a time
    // through the pipeline (any connection thread).
    TDeadlineLock& PipelineLock() override { return FPipelineLock; }
    // Where the pipeline makes and removes the stored files (any thread).
    TRecycledFiles& StoredFiles() override { return FStoredFiles; }
    // How long one message may take from the end of its data, the wait for
    // the lock included: within the ten minutes a client waits for its reply.
    std::chrono::milliseconds HandlingLimit() const override { return FHandlingLimit; }
    void SetHandlingLimit(std::chrono::milliseconds AValue) { FHandlingLimit = AValue; }
    // Raised when the server is switched off: a relay or a PDF tool in
    // progress is cut short (its client, which has not heard 250, retries).
    // Lowered at every switch-on. Any thread.
    TIdCancelSignal& SwitchOffSignal() override { return FSwitchOff; }
    // What an earlier run left in the program folder and the temporary
    // folder when it was killed: relay folders, stored messages and spare
    // files (only names of the program's own patterns, spares only of
    // processes that are gone). Returns how many were removed.
    int RemoveLeftovers();

    // --- The relay queue ("Queue=on" with a relay host) ------------------
    TQueueDelivery* RelayQueue() override { return FQueue.get(); }
    // Queues the new numbers to the view (any thread).
    void ShowQueueCounts(std::size_t AQueued, std::size_t AFailed) override;
    // Every deferred message is tried now (SIGUSR1; any thread).
    void RetryQueue();

    // IdSMTPServer1's OnMsgReceive handler (a connection thread): runs the
    // message pipeline on AMsg (routed by the session's first RCPT address
    // when the To header holds none) and sets LAction to drAccepted when the
    // message was handled, drLocalProcessingError (451) for a failure worth a
    // retry, drTransactionFailed (554, with the refusal's enhanced code and
    // text) for a message that can never be handled.
    void IdSMTPServer1MsgReceive(TIdSMTPServerContext& ASender, TStream& AMsg, TIdDataReply& LAction);

    // --- Session event handlers of IdSMTPServer1 (connection threads) ------
    // Stores APassword in the session for the pipeline; every login succeeds.
    void IdSMTPServer1UserLogin(TIdSMTPServerContext& ASender, const std::string& AUsername,
                                const std::string& APassword, bool& VAuthenticated);
    // Every sender is accepted.
    void IdSMTPServer1MailFrom(TIdSMTPServerContext& ASender, const std::string& AAddress,
                               TIdMailFromReply& VAction);
    // Every recipient is shown as "Rcpt to: " + AAddress and accepted, but
    // one without a domain while a relay host is set (550 5.1.3).
    void IdSMTPServer1RcptTo(TIdSMTPServerContext& ASender, const std::string& AAddress,
                             TIdRCPToReply& VAction, std::string& VForward);
    // No trace header.
    void IdSMTPServer1Received(TIdSMTPServerContext& ASender, std::string& AReceived);
    // Shows time stamp + " client disconnected".
    void IdSMTPServer1Disconnect(TIdContext& AContext);

private:
    // Attaches the session handlers to IdSMTPServer1 (constructor).
    void ConnectSessionHandlers();
    // Attaches the session log when the "SessionLog" setting names a file.
    void AttachSessionLog();
    void SetKeptText(std::string& AKept, TFormText AControl, const std::string& AText);
    // Switch-on, before the server goes active: reads "AllowedNetworks" (with
    // the interfaces as they are now) and "ListenAddress" into the peer check
    // and the bindings. Throws EIdInvalidSetting for a bad entry.
    void ApplyAccessSettings();
    // Runs AWork on the window thread the way the message loop does: an error
    // is shown in a message box titled with the application title.
    void RunGuarded(const std::function<void()>& AWork);

    TMainView& FView;
    std::string FProgramFolder;
    std::string FSettingsFile;
    TAppSettings FSettings;
    // Why the settings keep the server off (empty: they do not).
    std::string FSettingsFailure;
    std::vector<std::string> FSettingsLines;

    mutable std::mutex FLock;  // the kept values and the status row count
    std::string FHost;
    std::string FPort = "25";
    std::string FTo, FFrom, FSubject;
    std::shared_ptr<const TPackedStrings> FMemo1;
    long FStatusRows = 0;
    int FStatusColumns;

    // The message history; none when "History" is empty.
    std::unique_ptr<THistoryFile> FHistory;
    std::string FHistoryError;  // the last failure shown (under FLock)

    // The relay queue and its delivery thread; none without "Queue=on".
    std::unique_ptr<TQueueDelivery> FQueue;

    TDeadlineLock FPipelineLock;
    TIdCancelSignal FSwitchOff;
    TRecycledFiles FStoredFiles{Id::TempFolder()};
    std::chrono::milliseconds FHandlingLimit{8 * 60 * 1000};

    bool FServerOnEnabled = true;
    bool FServerOffEnabled = false;
    // Replaced only while the server is off; its listener threads read it.
    TAllowedNetworks FAllowedNetworks = TAllowedNetworks::Default({});

    // IdSMTPServer1's connection handlers when TLSCertFile is set; loads the
    // certificate when the server is switched on.
    std::unique_ptr<TIdServerIOHandlerSSLOpenSSL> FServerTLS;

public:
    // The SMTP server component. FormCreate gives it DefaultPort and
    // MaxConnections from the settings; the switch sets Active. Declared last
    // so that it goes first: its connection threads use the members above.
    TIdSMTPServer IdSMTPServer1;
    // The session log component: "smtp.log", no time stamps, attached to
    // nothing unless the "SessionLog" setting names a file (FormCreate then
    // attaches it with that file, secrets masked and message data counted;
    // a failure to log gives one "ERROR: " line and stops the log).
    TIdServerInterceptLogFile IdServerInterceptLogFile1;
};
