/*
 * Three command-line reports, each returning the process exit status. The check command prints the
 * settings report, then really connects and logs in upstream when a host is set. The history
 * command prints parsed rows from the history file. The queue command lists each waiting message
 * with its pending recipients, next try and last reply, followed by the given-up count.
 */
#include "app/CheckCommand.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <exception>
#include <vector>

#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdIniFile.h"
#include "app/History.h"
#include "app/QueueStore.h"
#include "app/SecretMask.h"
#include "app/Settings.h"
#include "app/SettingsCheck.h"
#include "app/UpstreamClient.h"

namespace {

std::string InFolder(const std::string& AFolder, const std::string& APath) {
    // A relative path is joined without a separator, so AFolder must end with "/".
    return APath.empty() || APath[0] == '/' ? APath : AFolder + APath;
}

}  // namespace

int RunCheckCommand(const std::string& AProgramFolder, const std::string& ASettingsFile, std::ostream& AOut) {
    const TIdIniFile ini(ASettingsFile);
    const TAppSettings settings = TAppSettings::Read(ini);
    const TSettingsReport report =
        CheckSettings(ini, settings, AProgramFolder, ASettingsFile, Id::FileExists(ASettingsFile));
    for (const std::string& line : report.Lines) AOut << line << "\n";
    AOut << (settings.History.empty() ? std::string("History: off (History is empty)")
                                      : "History: " + InFolder(AProgramFolder, settings.History))
         << "\n";
    // A settings failure stops the check before any network attempt.
    if (!report.Failure.empty()) {
        AOut << "ERROR: " << report.Failure << "\n";
        return 1;
    }
    // A blank host passes without connecting.
    if (Id::Trim(settings.SMTPHost).empty()) {
        AOut << "No relay host (SMTPHost): nothing to connect to\n";
        AOut << "Check passed\n";
        return 0;
    }

    // The same mask handed to the upstream client is applied to the error text before it is
    // printed.
    TSecretMask mask;
    TUpstreamClient upstream(settings, AProgramFolder, mask);
    try {
        upstream.Prepare(settings.SMTPHost, settings.SMTPPort);
        TIdSMTP& smtp = upstream.SMTP();
        // Seconds become milliseconds and the connect timeout is capped at 30 s; a setting of 60
        // gives connect 30000 and read/send 60000.
        const int reply = settings.UpstreamTimeout * 1000;
        smtp.SetConnectTimeout(std::min(30000, reply));
        smtp.SetReadTimeout(reply);
        smtp.SetSendTimeout(reply);
        AOut << "Connecting to " << upstream.Server() << " (SMTPHost, SMTPPort, SMTPTLS=" << settings.SMTPTLS
             << ")\n";
        // Flushing shows the line before a connect that may take a long time.
        AOut.flush();
        upstream.Connect();
        AOut << "Connected" << (upstream.TLSActive() ? ", TLS protects the connection" : ", without TLS")
             << "\n";
        if (upstream.LoggedIn())
            AOut << "Logged in as " << settings.SMTPUser << "\n";
        else
            AOut << "No login (SMTPUser is empty)\n";
        smtp.Disconnect();
        AOut << "Disconnected (QUIT)\n";
        AOut << "Check passed\n";
        return 0;
    } catch (const std::exception& e) {
        std::string text = mask.Apply(Id::Trim(upstream.Explain(e)));
        // Multi-line server replies are flattened onto one output line.
        for (char& c : text)
            if (c == '\r' || c == '\n') c = ' ';
        AOut << "ERROR: " << text << "\n";
        try {
            // Cleanup errors are swallowed so they cannot replace the error already reported.
            upstream.SMTP().Disconnect(false);
        } catch (...) {
        }
        return 1;
    }
}

int RunHistoryCommand(const std::string& AProgramFolder, const std::string& ASettingsFile, std::size_t ACount,
                      std::ostream& AOut, std::ostream& AErr) {
    const TIdIniFile ini(ASettingsFile);
    const TAppSettings settings = TAppSettings::Read(ini);
    if (settings.History.empty()) {
        AErr << "The history is off (History is empty in " << ASettingsFile << ")\n";
        return 1;
    }
    const std::string path = InFolder(AProgramFolder, settings.History);
    std::vector<THistoryRow> rows;
    // Lines that HistoryRowOf rejects are skipped; if none remain, "No messages" is printed.
    for (const std::string& line : ReadHistoryLines(path, ACount)) {
        THistoryRow row;
        if (HistoryRowOf(line, row)) rows.push_back(std::move(row));
    }
    if (rows.empty()) {
        AOut << "No messages in " << path << "\n";
        return 0;
    }
    AOut << HistoryTable(rows);
    return 0;
}

namespace {

std::string Age(int64_t ASeconds) {
    // Under 120 s the age shows in seconds, with negative ages shown as 0s; under 2 h in minutes;
    // under 2 days in hours; otherwise in days. 7199 gives "119m" and 7200 gives "2h".
    if (ASeconds < 120) return std::to_string(std::max<int64_t>(0, ASeconds)) + "s";
    if (ASeconds < 7200) return std::to_string(ASeconds / 60) + "m";
    if (ASeconds < 2 * 86400) return std::to_string(ASeconds / 3600) + "h";
    return std::to_string(ASeconds / 86400) + "d";
}

// AText cut to AWidth characters (bytes of a UTF-8 sequence kept together).
std::string Cell(const std::string& AText, std::size_t AWidth) {
    // Widths count bytes; a short text is padded with spaces.
    if (AText.size() <= AWidth) return AText + std::string(AWidth - AText.size(), ' ');
    // The cut leaves room for "~" and steps back over continuation bytes. With width 5, "abcéx"
    // cuts at byte 3 and gives "abc~" plus one space.
    std::size_t n = AWidth - 1;
    while (n > 0 && (static_cast<unsigned char>(AText[n]) & 0xC0) == 0x80) --n;
    const std::string cut = AText.substr(0, n) + "~";
    return cut + std::string(AWidth > cut.size() ? AWidth - cut.size() : 0, ' ');
}

}  // namespace

int RunQueueCommand(const std::string& AProgramFolder, std::ostream& AOut, int64_t ANow) {
    const std::string folder = AProgramFolder + "queue/";
    const std::vector<TQueueEntry> entries = TQueueStore::List(folder);
    const std::size_t failed = TQueueStore(folder).FailedCount();
    if (entries.empty()) {
        AOut << "The queue " << folder << " is empty";
    } else {
        AOut << Cell("Id", 17) << " " << Cell("Age", 5) << " " << Cell("From", 28) << " " << Cell("To", 30)
             << " " << Cell("Next try", 19) << " Last reason\n";
        for (const TQueueEntry& e : entries) {
            std::string to, reason;
            // INT64_MAX means no pending recipient has been seen.
            int64_t next = INT64_MAX;
            for (const TQueueRecipient& r : e.Recipients) {
                // Only pending recipients are shown; the last non-empty reply among them becomes
                // the reason.
                if (r.State != TQueueRecipient::TState::qsPending) continue;
                to += (to.empty() ? "" : ", ") + r.Address;
                next = std::min(next, r.NextTry);
                if (!r.LastReply.empty()) reason = r.LastReply;
            }
            // A next try already due, or no pending recipient, shows as "now".
            const std::string nextText = next > ANow && next != INT64_MAX ? QueueTimeText(next) : "now";
            for (char& c : reason)
                if (static_cast<unsigned char>(c) < 0x20) c = ' ';
            AOut << Cell(e.Id, 17) << " " << Cell(Age(ANow - e.Created), 5) << " "
                 << Cell(e.From.empty() ? "<>" : e.From, 28) << " " << Cell(to, 30) << " "
                 << Cell(nextText, 19) << " " << (reason.empty() ? std::string("-") : reason) << "\n";
        }
        AOut << entries.size() << " messages waiting in " << folder;
    }
    // "failed/" is appended directly, relying on folder ending in "/".
    AOut << "; " << failed << " given up in " << folder << "failed/\n";
    return 0;
}
