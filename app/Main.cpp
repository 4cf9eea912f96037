/*
 * Drives the SMTP server from its settings and keeps a view updated. FormCreate reads the settings
 * file, opens the history and queues its earlier rows, removes leftovers from earlier runs, prints
 * the settings report and then switches the server on through btnServerOnClick. Switching off, and
 * FormClose, which the destructor also calls, cancel work in progress, stop the queue, deactivate
 * the server and discard spare files. Kept texts, the memo and the status row count are guarded by
 * FLock, and every change reaches the window through QueueToWindow so that the window thread
 * applies changes in the order they were queued.
 */
#include "app/Main.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "Core/IdExceptionCore.h"
#include "Platform/IdException.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdIniFile.h"
#include "app/ExternalPrograms.h"
#include "app/Outcome.h"
#include "app/PipelineRules.h"
#include "app/SettingsCheck.h"
#include "app/StatusConsole.h"

namespace {

std::shared_ptr<const TPackedStrings> PackLines(const TStrings& ALines) {
    // The lines are held in a shared const object, so a window lambda can hold them while FMemo1
    // is replaced later.
    auto packed = std::make_shared<TPackedStrings>();
    packed->Assign(ALines);
    return packed;
}

std::string FolderWithSlash(std::string AFolder) {
    std::error_code ec;
    // An empty folder means the current directory. When absolute() fails the given text is kept,
    // and a trailing '/' is always added so that FProgramFolder + name forms a path. Example:
    // "./a/../b" gives the absolute path of "b" with a slash after it.
    auto abs = std::filesystem::absolute(AFolder.empty() ? std::string(".") : AFolder, ec);
    std::string r = ec ? AFolder : abs.lexically_normal().string();
    if (r.empty() || r.back() != '/') r += '/';
    return r;
}

}  // namespace

TStrings TForm1::Disclaimer() {
    return {
        "This software is provided by Tarvix \"as is\".",
        "Tarvix gives no guarantee that it is free from",
        "defects or fit for any particular purpose.",
        "In no event shall Tarvix be liable for any",
        "damages arising from the use of this software,",
        "however caused, even if advised of the",
        "possibility of such damages.",
    };
}

TForm1::TForm1(TMainView& AView, std::string AProgramFolder, std::string ASettingsFile)
    : FView(AView),
      FProgramFolder(FolderWithSlash(std::move(AProgramFolder))),
      FSettingsFile(std::move(ASettingsFile)),
      FMemo1(PackLines(Disclaimer())),
      FStatusColumns(AView.StatusColumns()) {
    // The default log name applies until AttachSessionLog sets one in the program folder.
    IdServerInterceptLogFile1.SetFilename("smtp.log");
    IdServerInterceptLogFile1.SetLogTime(false);
    ConnectSessionHandlers();
    FView.ShowText(TFormText::edtHost, FHost);
    FView.ShowText(TFormText::edtPort, FPort);
    FView.ShowText(TFormText::ToLabel, FTo);
    FView.ShowText(TFormText::FromLabel, FFrom);
    FView.ShowText(TFormText::SubjectLabel, FSubject);
    FView.ShowMemo1(*FMemo1);
    FView.ShowServerButtons(FServerOnEnabled, FServerOffEnabled);
}

TForm1::~TForm1() {
    // Stopping in the destructor shuts the server down even when the window never closed it.
    FormClose();
}

void TForm1::RunGuarded(const std::function<void()>& AWork) {
    try {
        AWork();
    } catch (const std::exception& e) {
        // Only std::exception is caught; its text is shown in an error box under the application
        // title.
        FView.ShowError(ApplicationTitle, e.what());
    }
}

void TForm1::FormCreate() {
    {
        // The ini file lives only in this block. The default port is set before CheckSettings, and
        // a report failure is kept so that btnServerOnClick refuses to start.
        TIdIniFile ini(FSettingsFile);
        FSettings = TAppSettings::Read(ini);
        IdSMTPServer1.SetDefaultPort(FSettings.ListenPort);
        TSettingsReport report =
            CheckSettings(ini, FSettings, FProgramFolder, FSettingsFile, Id::FileExists(FSettingsFile));
        FSettingsLines = std::move(report.Lines);
        FSettingsFailure = report.Failure;
    }
    // A test hook: the end-to-end tests of the handling bound run in seconds.
    if (const char* limit = std::getenv("TARVIX_TEST_HANDLING_LIMIT_MS"); limit && std::atoi(limit) > 0)
        FHandlingLimit = std::chrono::milliseconds(std::atoi(limit));
    IdSMTPServer1.SetMaxConnections(FSettings.MaxConnection);
    // IdleTimeout is in seconds; the server takes milliseconds.
    IdSMTPServer1.SetIdleTimeout(FSettings.IdleTimeout * 1000);
    AttachSessionLog();
    if (!FSettings.History.empty()) {
        const std::string history = InProgramFolder(FSettings.History);
        // The size is cast before the shift so that megabytes become bytes without int overflow.
        // Example: 5 << 20 = 5242880.
        FHistory = std::make_unique<THistoryFile>(history, int64_t(FSettings.HistoryMaxMB) << 20);
        std::vector<THistoryRow> rows;
        for (const std::string& line : ReadHistoryLines(history, MaxMessageRows)) {
            THistoryRow row;
            if (HistoryRowOf(line, row)) rows.push_back(std::move(row));
        }
        if (!rows.empty())
            FView.QueueToWindow([view = &FView, rows = std::move(rows)] { view->ShowMessageRows(rows); });
    }
    SetKeptText(FHost, TFormText::edtHost, FSettings.SMTPHost);
    SetKeptText(FPort, TFormText::edtPort, FSettings.SMTPPort);
    // A queue exists only when queueing is on and a relay host is set; later code checks FQueue
    // for null.
    if (FSettings.QueueOn() && !Id::Trim(FSettings.SMTPHost).empty())
        FQueue = std::make_unique<TQueueDelivery>(*this);

    std::string host, address, error;
    if (GetIPFromHost(host, address, error)) {
        InsertStatusLine("SMTP Listening port is : " + Id::IntToStr(IdSMTPServer1.DefaultPort()));
        InsertStatusLine("Your computer IP address is : " + address);
    }
    if (const int removed = RemoveLeftovers(); removed > 0)
        InsertStatusLine("Removed " + Id::IntToStr(removed) +
                         " files left by an earlier run (stored messages, relay folders, spare files)");
    // What the settings make the program do, said before it starts doing it.
    for (const std::string& line : FSettingsLines) InsertStatusLine(line);
    // Starting last lets the settings lines appear before "Server Started".
    btnServerOnClick();
}

void TForm1::AttachSessionLog() {
    const std::string& name = FSettings.SessionLog;
    // With no SessionLog setting, no intercept is attached and nothing is logged.
    if (name.empty()) return;
    IdServerInterceptLogFile1.SetFilename(InProgramFolder(name));
    // The log must not become a copy of the passwords and mail it records.
    IdServerInterceptLogFile1.SetMaskSMTPSecrets(true);
    IdServerInterceptLogFile1.OnLogError = [this](const std::string& AError) {
        InsertStatusLine("ERROR: " + AError + " (the session log is stopped)");
    };
    IdSMTPServer1.SetIntercept(&IdServerInterceptLogFile1);
}

void TForm1::FormClose() {
    if (IdSMTPServer1.Active()) {
        // The queue is stopped again below even after this branch, and spare files are discarded
        // whether or not the server was running.
        FSwitchOff.Cancel();
        if (FQueue) FQueue->Stop();
        RunGuarded([this] { IdSMTPServer1.SetActive(false); });
    }
    if (FQueue) FQueue->Stop();
    FStoredFiles.DiscardSpares();
}

void TForm1::ShowQueueCounts(std::size_t AQueued, std::size_t AFailed) {
    FView.QueueToWindow([view = &FView, AQueued, AFailed] { view->ShowQueueCounts(AQueued, AFailed); });
}

void TForm1::RetryQueue() {
    // Without a queue, a retry request does nothing.
    if (!FQueue) return;
    InsertStatusLine("Queue: every deferred message is tried now");
    FQueue->RetryNow();
}

int TForm1::RemoveLeftovers() {
    int removed = FStoredFiles.RemoveStaleSpares();
    for (const std::string& name : Id::ListDir(FProgramFolder)) {
        const std::string path = FProgramFolder + name;
        // Work .eml files are deleted one by one. A relay folder counts its entries plus itself,
        // and it counts as nothing if RemoveDir fails, even though its files were deleted.
        if (IsWorkName(name, ".eml") && !Id::DirectoryExists(path)) {
            removed += Id::DeleteFile(path) ? 1 : 0;
        } else if (IsWorkName(name) && Id::DirectoryExists(path)) {
            // A relay folder holds the clear copies of one message's files.
            const int before = int(Id::ListDir(path).size());
            DeleteAllFilesInDir(path);
            if (Id::RemoveDir(path)) removed += before + 1;
        }
    }
    return removed;
}

std::string TForm1::InvalidPortMessage(int APort) {
    return "Invalid listening port " + Id::IntToStr(APort) + ": use a port from 1 to 65535.";
}

void TForm1::btnServerOnClick() {
    // The buttons flip before the checks, and the catch flips them back.
    FServerOnEnabled = false;
    FServerOffEnabled = true;
    FView.ShowServerButtons(FServerOnEnabled, FServerOffEnabled);
    InsertStatusLine("Server Started");
    FSwitchOff.Reset();
    try {
        if (!FSettingsFailure.empty()) throw EIdException(FSettingsFailure);
        const int port = IdSMTPServer1.DefaultPort();
        if (port < 1 || port > 65535) throw EIdException(InvalidPortMessage(port));
        SetUpServerTLS();
        // Access settings are applied only while the server is inactive, because they replace the
        // bindings.
        if (!IdSMTPServer1.Active()) ApplyAccessSettings();
        // Before the first message can arrive: it may be queued.
        if (FQueue) FQueue->Start();
        IdSMTPServer1.SetActive(true);
    } catch (const std::exception& e) {
        // The buttons show the server's real state, so that "Server on"
        // retries at once; they change before the error box takes the user.
        if (FQueue) FQueue->Stop();
        FServerOnEnabled = true;
        FServerOffEnabled = false;
        FView.ShowServerButtons(FServerOnEnabled, FServerOffEnabled);
        std::string reason = e.what();
        // Which port could not be had, and the setting that names it.
        if (dynamic_cast<const EIdCouldNotBindSocket*>(&e) &&
            reason.find("Port " + Id::IntToStr(IdSMTPServer1.DefaultPort())) == std::string::npos)
            reason += " (port " + Id::IntToStr(IdSMTPServer1.DefaultPort()) + ", ListenPort)";
        InsertStatusLine("Server not started: " + reason);
        FView.ShowError(ApplicationTitle, reason);
    }
}

void TForm1::SetUpServerTLS() {
    // With neither file set the server runs without STARTTLS; one file without the other is an
    // error.
    if (FSettings.TLSCertFile.empty() && FSettings.TLSKeyFile.empty()) return;
    if (FSettings.TLSCertFile.empty() || FSettings.TLSKeyFile.empty())
        throw EIdException("TLSCertFile and TLSKeyFile must both be set to offer STARTTLS");
    // The TLS handler is built once and kept across restarts, so the certificate paths are read
    // when the server first starts.
    if (!FServerTLS) {
        FServerTLS = std::make_unique<TIdServerIOHandlerSSLOpenSSL>();
        FServerTLS->SetCertFile(InProgramFolder(FSettings.TLSCertFile));
        FServerTLS->SetKeyFile(InProgramFolder(FSettings.TLSKeyFile));
        IdSMTPServer1.SetIOHandler(FServerTLS.get());
        IdSMTPServer1.SetUseTLS(FSettings.RequireTLSForAuth ? utUseRequireTLS : utUseExplicitTLS);
    }
}

void TForm1::btnServerOffClick() {
    FServerOnEnabled = true;
    FServerOffEnabled = false;
    FView.ShowServerButtons(FServerOnEnabled, FServerOffEnabled);
    InsertStatusLine("Server Stopped");
    // A relay or a PDF tool in progress would hold the switch for minutes.
    FSwitchOff.Cancel();
    // The delivery in progress is cut; its message stays queued.
    if (FQueue) FQueue->Stop();
    RunGuarded([this] { IdSMTPServer1.SetActive(false); });
    // The spares hold the last messages' bytes, clear PDFs included.
    FStoredFiles.DiscardSpares();
}

void TForm1::ApplyAccessSettings() {
    // The networks are parsed again on every start, and the peer check reads FAllowedNetworks on
    // each connection.
    FAllowedNetworks = TAllowedNetworks::Parse(FSettings.AllowedNetworks, Id::InterfaceNetworks());
    const std::vector<TListenAddress> addresses = ParseListenAddresses(FSettings.ListenAddress);
    IdSMTPServer1.OnCheckPeer = [this](const std::string& APeerIP, bool& VAllowed) {
        VAllowed = FAllowedNetworks.Allows(APeerIP);
    };
    // With no ListenAddress entries the server keeps its default bindings; otherwise they are
    // replaced by one binding per address.
    if (addresses.empty()) return;
    TIdSocketHandles& bindings = IdSMTPServer1.Bindings();
    bindings.Clear();
    for (const TListenAddress& address : addresses) {
        TIdSocketHandle& binding = bindings.Add();
        binding.SetIPVersion(address.IPv6 ? Id_IPv6 : Id_IPv4);
        binding.SetIP(address.IP);
    }
}

// --- kept values ------------------------------------------------------------

void TForm1::SetKeptText(std::string& AKept, TFormText AControl, const std::string& AText) {
    std::lock_guard<std::mutex> lock(FLock);
    AKept = AText;
    // A view that shows no texts still gets the kept value, which the getters below return.
    if (!FView.ShowsTexts()) return;
    // Queued under the lock so that the window sees changes in the order kept.
    FView.QueueToWindow([view = &FView, AControl, AText] { view->ShowText(AControl, AText); });
}

std::string TForm1::HostText() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FHost;
}
std::string TForm1::PortText() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FPort;
}
std::string TForm1::ToLabelText() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FTo;
}
std::string TForm1::FromLabelText() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FFrom;
}
std::string TForm1::SubjectLabelText() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FSubject;
}
TStrings TForm1::Memo1Lines() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FMemo1->Lines();
}

void TForm1::SetToLabel(const std::string& AText) {
    SetKeptText(FTo, TFormText::ToLabel, AText);
}
void TForm1::SetFromLabel(const std::string& AText) {
    SetKeptText(FFrom, TFormText::FromLabel, AText);
}
void TForm1::SetSubjectLabel(const std::string& AText) {
    SetKeptText(FSubject, TFormText::SubjectLabel, AText);
}

void TForm1::SetMemo1Lines(const TStrings& ALines) {
    SetMemo1Lines(*PackLines(ALines));
}

void TForm1::SetMemo1Lines(const TPackedStrings& ALines) {
    // The copy is made outside the lock, and only the pointer swap and the queueing hold it.
    auto lines = std::make_shared<const TPackedStrings>(ALines);
    std::lock_guard<std::mutex> lock(FLock);
    FMemo1 = lines;
    if (!FView.ShowsTexts()) return;
    FView.QueueToWindow([view = &FView, lines] { view->ShowMemo1(*lines); });
}

// --- status console ---------------------------------------------------------

void TForm1::InsertStatusLine(const std::string& ALine) {
    // Lines carry names, addresses and subjects from the network.
    std::string line = EscapeControlCharacters(ALine);
    // Wrapping is done outside the lock; the wrapped row count feeds ApplyConsoleRule.
    std::vector<std::string> rows = WrapStatusLine(line, FStatusColumns);
    std::lock_guard<std::mutex> lock(FLock);
    FStatusRows += long(rows.size());
    FView.QueueToWindow([view = &FView, line = std::move(line), rows = std::move(rows)] {
        view->ShowStatusLine(line, rows);
    });
}

void TForm1::ApplyConsoleRule() {
    std::lock_guard<std::mutex> lock(FLock);
    // Once more than MaxStatusRows rows have been shown, the console is cleared and the count
    // restarts at 0.
    if (FStatusRows <= MaxStatusRows) return;
    FStatusRows = 0;
    FView.QueueToWindow([view = &FView] { view->ClearStatus(); });
}

void TForm1::RecordMessage(const TMessageOutcome& AOutcome) {
    // The outer catch swallows every exception, so recording a message never fails its caller.
    try {
        if (FHistory) {
            std::string error;
            try {
                FHistory->Append(OutcomeJson(AOutcome));
            } catch (const std::exception& e) {
                error = e.what();
            }
            bool show = false;
            {
                std::lock_guard<std::mutex> lock(FLock);
                // A full disk must not repeat itself on every message.
                show = !error.empty() && error != FHistoryError;
                // A successful append stores an empty error, so the same failure shows again if it
                // returns later.
                FHistoryError = error;
            }
            if (show) InsertStatusLine("ERROR: " + error + " (History)");
        }
        FView.QueueToWindow([view = &FView, rows = std::vector<THistoryRow>{HistoryRowOf(AOutcome)}] {
            view->ShowMessageRows(rows);
        });
    } catch (...) {
    }
}

long TForm1::StatusRowCount() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FStatusRows;
}

// --- start-up address -------------------------------------------------------

std::string TForm1::DottedAddress(const Id::TIPv4Bytes& AAddress) {
    std::string r;
    for (uint8_t b : AAddress) r += Id::IntToStr(b) + ".";
    r.pop_back();
    return r;
}

Id::TIPv4Bytes TForm1::ChooseStartupAddress(const Id::TIPv4Bytes& AResolved,
                                            const std::vector<Id::TIPv4Bytes>& AInterfaces) {
    // Debian maps the host name to 127.0.1.1, which no other device can use.
    if (AResolved[0] == 127 && !AInterfaces.empty()) return AInterfaces.front();
    return AResolved;
}

bool TForm1::GetIPFromHost(std::string& AHostName, std::string& AIPaddr, std::string& AError) {
    // Clearing first leaves the address empty on failure; AHostName is set only once a name was
    // found.
    AIPaddr.clear();
    std::string name;
    if (!Id::LocalHostName(name, AError)) return false;
    AHostName = name;
    Id::TIPv4Bytes resolved;
    if (!Id::ResolveIPv4(name, resolved, AError)) return false;
    AIPaddr = DottedAddress(ChooseStartupAddress(resolved, Id::NonLoopbackIPv4Addresses()));
    return true;
}
