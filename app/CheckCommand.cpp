#include "app/CheckCommand.h"

#include <exception>
#include <vector>

#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdIniFile.h"
#include "app/History.h"
#include "app/SecretMask.h"
#include "app/Settings.h"
#include "app/SettingsCheck.h"
#include "app/UpstreamClient.h"

namespace {

std::string InFolder(const std::string& AFolder, const std::string& APath) {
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
    if (!report.Failure.empty()) {
        AOut << "ERROR: " << report.Failure << "\n";
        return 1;
    }
    if (Id::Trim(settings.SMTPHost).empty()) {
        AOut << "No relay host (SMTPHost): nothing to connect to\n";
        AOut << "Check passed\n";
        return 0;
    }

    TSecretMask mask;
    TUpstreamClient upstream(settings, AProgramFolder, mask);
    try {
        upstream.Prepare(settings.SMTPHost, settings.SMTPPort);
        TIdSMTP& smtp = upstream.SMTP();
        const int reply = settings.UpstreamTimeout * 1000;
        smtp.SetConnectTimeout(std::min(30000, reply));
        smtp.SetReadTimeout(reply);
        smtp.SetSendTimeout(reply);
        AOut << "Connecting to " << upstream.Server() << " (SMTPHost, SMTPPort, SMTPTLS=" << settings.SMTPTLS
             << ")\n";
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
        for (char& c : text)
            if (c == '\r' || c == '\n') c = ' ';
        AOut << "ERROR: " << text << "\n";
        try {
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
