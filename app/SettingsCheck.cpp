/*
 * Turns the settings file and the settings already read into a start-up report. The report has
 * lines on what will be saved and relayed, and warnings for unknown keys (with a near match), bad
 * numbers, queued mail left waiting and an unwritable folder. It also has at most one Failure for
 * a value the program cannot work with. CheckSettings takes both the raw file and TAppSettings:
 * messages quote the raw text, while the read settings give the values actually used. Unknown keys
 * are matched against KnownSettingKeys by a case-insensitive edit distance.
 */
#include "app/SettingsCheck.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdIniFile.h"
#include "app/QueueStore.h"

// Holds the same keys that TAppSettings::Read reads; a key left out here would be reported as
// unknown although it is used.
const std::vector<std::string_view>& KnownSettingKeys() {
    static const std::vector<std::string_view> keys = {
        "SMTPHost",        "SMTPPort",      "DetachDomain",  "FromAddress",  "Subject",
        "BodyText",        "PostRun",       "MaxConnection", "ListenPort",   "IdleTimeout",
        "UpstreamTimeout", "SMTPTLS",       "SMTPUser",      "SMTPPassword", "SMTPPasswordCommand",
        "SMTPAuth",        "SMTPCAFile",    "TLSCertFile",   "TLSKeyFile",   "RequireTLSForAuth",
        "AllowedNetworks", "ListenAddress", "SessionLog",    "History",      "HistoryMaxMB",
        "Queue",           "QueueRetry",    "QueueLifetime",
    };
    return keys;
}

namespace {

// Edit distance with one rolling row: row[j] is the cost of turning the first i letters of A into
// the first j of B, and diagonal keeps the previous row's row[j-1]. Letters compare without case,
// so "smtphost" is 0 from "SMTPHost" and "SMTPHots" is 2 from it.
std::size_t Distance(std::string_view A, std::string_view B) {
    std::vector<std::size_t> row(B.size() + 1);
    for (std::size_t j = 0; j <= B.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= A.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= B.size(); ++j) {
            const std::size_t up = row[j];
            const bool same =
                Id::UpperCase(std::string(1, A[i - 1])) == Id::UpperCase(std::string(1, B[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[B.size()];
}

// The effective user's name for the unwritable-folder warning, or the numeric id when the password
// database has no entry.
std::string UserName() {
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
    return "uid " + Id::IntToStr(::geteuid());
}

// A number key: a warning when the text is no whole number or is out of
// its range, with the value the program uses instead.
void CheckNumber(const TIdIniFile& AIni, std::string_view AKey, int64_t AMin, int64_t AMax, int AUsed,
                 std::vector<std::string>& ALines) {
    // An absent key gets no warning, since its default is used.
    if (!AIni.ValueExists(TAppSettings::Section, AKey)) return;
    const std::string text = AIni.ReadString(TAppSettings::Section, AKey, "");
    int64_t v = 0;
    const std::string key(AKey);
    // Parsing and range are checked apart so the message says which one failed; AUsed is the value
    // in the read settings, e.g. QueueRetry=0 reports using 60.
    if (!Id::TryStrToInt(text, v))
        ALines.push_back("WARNING: " + key + "=" + text + " is not a whole number; using " +
                         Id::IntToStr(AUsed));
    else if (v < AMin || v > AMax)
        ALines.push_back("WARNING: " + key + "=" + text + " is out of range (" + Id::IntToStr(AMin) + " to " +
                         Id::IntToStr(AMax) + "); using " + Id::IntToStr(AUsed));
}

std::string Allowed(const std::string& AKey, const std::string& AValue, const char* AAllowed) {
    return AKey + "=" + AValue + " is not allowed: use " + AAllowed;
}

}  // namespace

// Gives the known key at the least distance, the earlier one in list order on a tie, or an empty
// string when even that one is too far.
std::string NearestSettingKey(std::string_view AKey) {
    std::string best;
    std::size_t bestDistance = 0;
    for (std::string_view known : KnownSettingKeys()) {
        const std::size_t d = Distance(AKey, known);
        if (best.empty() || d < bestDistance) {
            best = std::string(known);
            bestDistance = d;
        }
    }
    // A typo changes a few letters; anything further is another word.
    return bestDistance <= std::max<std::size_t>(2, AKey.size() / 4) ? best : std::string();
}

// Informational lines come first, then warnings; Failure takes only the first blocking mistake,
// checked in the order SMTPTLS, Queue, SMTPAuth, then the PEM files.
TSettingsReport CheckSettings(const TIdIniFile& AIni, const TAppSettings& ASettings,
                              const std::string& AProgramFolder, const std::string& ASettingsFile,
                              bool AFileExists) {
    TSettingsReport r;
    if (!AFileExists) r.Lines.push_back("No settings file " + ASettingsFile + "; using the defaults");

    // What the program will do.
    const std::string host = Id::Trim(ASettings.SMTPHost);
    const std::string domains = Id::Trim(ASettings.DetachDomain);
    // Without SMTPHost every recipient's attachments are saved; with it, only those for
    // DetachDomain are, and an empty DetachDomain saves none.
    r.Lines.push_back("Saving attachments into " + AProgramFolder + "<recipient>/ for " +
                      (host.empty() ? std::string("every recipient")
                       : domains.empty()
                           ? std::string("no recipient (DetachDomain is empty: all mail is relayed)")
                           : domains));
    if (!host.empty()) {
        std::string how = ASettings.SMTPTLS;
        if (!ASettings.SMTPUser.empty()) how += ", login as " + ASettings.SMTPUser;
        r.Lines.push_back("Relaying other mail to " + host + ":" + Id::Trim(ASettings.SMTPPort) + " (" + how +
                          ")" +
                          (ASettings.QueueOn() ? ", queued in " + AProgramFolder + "queue/" : std::string()));
    }

    // Keys compare without case through TextIsSame, so "smtphost" counts as known and draws no
    // warning.
    for (const std::string& key : AIni.Keys(TAppSettings::Section)) {
        bool known = false;
        for (std::string_view k : KnownSettingKeys()) known = known || Id::TextIsSame(k, key);
        if (known) continue;
        const std::string nearest = NearestSettingKey(key);
        r.Lines.push_back(
            "WARNING: Unknown setting " + key +
            (nearest.empty() ? std::string(" (ignored)") : " \xE2\x80\x94 did you mean " + nearest + "?"));
    }

    // Each check reports the value held in ASettings, so the message shows what the program runs
    // with.
    CheckNumber(AIni, "ListenPort", 1, 65535, ASettings.ListenPort, r.Lines);
    CheckNumber(AIni, "MaxConnection", 1, 100000, ASettings.MaxConnection, r.Lines);
    CheckNumber(AIni, "IdleTimeout", 1, TAppSettings::MaxIdleTimeout, ASettings.IdleTimeout, r.Lines);
    CheckNumber(AIni, "UpstreamTimeout", 1, 3600, ASettings.UpstreamTimeout, r.Lines);
    CheckNumber(AIni, "RequireTLSForAuth", 0, 1, ASettings.RequireTLSForAuth ? 1 : 0, r.Lines);
    CheckNumber(AIni, "HistoryMaxMB", 1, 10000, ASettings.HistoryMaxMB, r.Lines);
    CheckNumber(AIni, "QueueRetry", 1, 3600, ASettings.QueueRetry, r.Lines);
    CheckNumber(AIni, "QueueLifetime", 1, 8760, ASettings.QueueLifetime, r.Lines);
    // SMTPPort is checked only when relaying, since no connection is made without SMTPHost; Read
    // never replaces a bad port, so the value stays as written.
    if (!host.empty()) {
        int64_t port = 0;
        if (!Id::TryStrToInt(Id::Trim(ASettings.SMTPPort), port) || port < 1 || port > 65535)
            r.Lines.push_back("WARNING: SMTPPort=" + ASettings.SMTPPort +
                              " is no port number (1 to 65535): every relay will fail");
        // The helper is looked for in the program folder itself, not on the search path; the
        // warning gives a shell command that links it there.
        if (!Id::FileExists(AProgramFolder + "pdftk"))
            r.Lines.push_back(
                "WARNING: No pdftk in " + AProgramFolder +
                ": PDFs of logged-in clients cannot be locked and such messages are refused for "
                "now; provide it with: ln -s \"$(command -v pdftk)\" " +
                AProgramFolder + "pdftk (the service links it by itself)");
    }
    // This is only a warning, not a Failure: the server still starts.
    if (ASettings.QueueOn() && host.empty())
        r.Lines.push_back("WARNING: Queue=" + ASettings.Queue +
                          " does nothing without SMTPHost: nothing is relayed");
    // Mail taken while the queue was on must not wait unseen once it is off.
    if (!ASettings.QueueOn() || host.empty())
        if (const std::size_t waiting = TQueueStore::MessageCount(AProgramFolder + "queue/"); waiting > 0)
            r.Lines.push_back("WARNING: " +
                              (waiting == 1 ? std::string("1 message waits in ")
                                            : std::to_string(waiting) + " messages wait in ") +
                              AProgramFolder + "queue/ and " + (waiting == 1 ? "is" : "are") +
                              " not delivered while " +
                              (host.empty() ? "SMTPHost is empty" : "Queue is off") +
                              "; set Queue=on (with SMTPHost) to send " + (waiting == 1 ? "it" : "them"));
    // Creating files in the folder needs both write and search permission on it.
    if (::access(AProgramFolder.c_str(), W_OK | X_OK) != 0)
        r.Lines.push_back("WARNING: The program folder " + AProgramFolder + " is not writable for the user " +
                          UserName() + ": no message can be stored");

    // Mistakes the program cannot guess around.
    const std::string tls = ASettings.SMTPTLS;
    // Compared against the trimmed, lower-cased value Read kept, so "StartTLS " passes; the
    // message quotes the file's raw text instead.
    if (tls != "none" && tls != "starttls" && tls != "implicit")
        r.Failure = Allowed("SMTPTLS", AIni.ReadString(TAppSettings::Section, "SMTPTLS", ""),
                            "none, starttls or implicit");
    else if (!ASettings.QueueOn() && ASettings.Queue != "off" && ASettings.Queue != "no" &&
             ASettings.Queue != "false" && ASettings.Queue != "0")
        r.Failure = Allowed("Queue", AIni.ReadString(TAppSettings::Section, "Queue", ""), "on or off");
    else if (!ASettings.SMTPAuth.empty() && ASettings.SMTPAuth != "login" && ASettings.SMTPAuth != "plain" &&
             ASettings.SMTPAuth != "xoauth2")
        r.Failure = Allowed("SMTPAuth", AIni.ReadString(TAppSettings::Section, "SMTPAuth", ""),
                            "login, plain or xoauth2 (or leave it out)");
    else {
        // A relative path is taken from the program folder and an absolute one as given; an empty
        // path stays empty.
        const auto inFolder = [&](const std::string& APath) {
            return APath.empty() || APath[0] == '/' ? APath : AProgramFolder + APath;
        };
        for (const auto& [key, value] :
             {std::pair<const char*, const std::string*>{"TLSCertFile", &ASettings.TLSCertFile},
              {"TLSKeyFile", &ASettings.TLSKeyFile},
              {"SMTPCAFile", &ASettings.SMTPCAFile}}) {
            // Unset keys are skipped; the break keeps the first missing file as the Failure, so a
            // later one cannot overwrite it.
            if (value->empty() || Id::FileExists(inFolder(*value))) continue;
            r.Failure = std::string(key) + "=" + *value + ": no such file (" + inFolder(*value) +
                        "); give a PEM file that exists, or leave the key out";
            break;
        }
    }
    return r;
}
