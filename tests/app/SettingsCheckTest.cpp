// A typo in the settings must say so before the server starts: each row is a
// settings text and the exact line (or start failure) it gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Platform/IdIniFile.h"
#include "TestFolder.h"
#include "app/SettingsCheck.h"

namespace {

// Adds the section header to the text, reads the settings from it, and checks them against AFolder
// and the settings path inside it; AExists says whether that file is present.
TSettingsReport Check(const std::string& AText, const std::string& AFolder, bool AExists = true) {
    const TIdIniFile ini = TIdIniFile::FromText("[AppSettings]\n" + AText);
    return CheckSettings(ini, TAppSettings::Read(ini), AFolder, AFolder + "tarvix-smtp.ini", AExists);
}

// Only an exact match counts; a line that merely contains ALine does not.
bool Has(const TSettingsReport& AReport, const std::string& ALine) {
    return std::find(AReport.Lines.begin(), AReport.Lines.end(), ALine) != AReport.Lines.end();
}

// Each row needs its line somewhere in the report and no start failure: a near name gets a
// suggestion regardless of case, and a name with none nearby is marked ignored.
TEST(SettingsCheck, MistakesGiveTheExactWarningAndTheProgramGoesOn) {
    TTestFolder dir;
    const std::string p = dir.Path();
    struct {
        const char* text;
        std::string line;
    } rows[] = {
        {"SMTPHots=mail.example\n", "WARNING: Unknown setting SMTPHots \xE2\x80\x94 did you mean SMTPHost?"},
        {"detachdomian=office.example\n",
         "WARNING: Unknown setting detachdomian \xE2\x80\x94 did you mean DetachDomain?"},
        {"Colour=blue\n", "WARNING: Unknown setting Colour (ignored)"},
        {"ListenPort=abc\n", "WARNING: ListenPort=abc is not a whole number; using 25"},
        {"MaxConnection=1O\n", "WARNING: MaxConnection=1O is not a whole number; using 1"},
        {"ListenPort=70000\n", "WARNING: ListenPort=70000 is out of range (1 to 65535); using 70000"},
        {"IdleTimeout=0\n", "WARNING: IdleTimeout=0 is out of range (1 to 2147483); using 300"},
        {"UpstreamTimeout=9999\n", "WARNING: UpstreamTimeout=9999 is out of range (1 to 3600); using 120"},
        {"QueueRetry=0\n", "WARNING: QueueRetry=0 is out of range (1 to 3600); using 60"},
        {"Queue=on\n", "WARNING: Queue=on does nothing without SMTPHost: nothing is relayed"},
        {"SMTPHost=mail.example\nSMTPPort=2x5\n",
         "WARNING: SMTPPort=2x5 is no port number (1 to 65535): every relay will fail"},
        {"SMTPHost=mail.example\n",
         "WARNING: No pdftk in " + p +
             ": PDFs of logged-in clients cannot be locked and such messages are refused for now; provide it "
             "with: ln -s \"$(command -v pdftk)\" " +
             p + "pdftk (the service links it by itself)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const TSettingsReport r = Check(row.text, p);
        // On a mismatch, the report's last line is printed to help.
        EXPECT_TRUE(Has(r, row.line)) << (r.Lines.empty() ? "" : r.Lines.back());
        EXPECT_EQ(r.Failure, "");
    }
}

// A non-empty Failure keeps the server off; " On " (with blanks and a capital) and "no" are both
// accepted.
TEST(SettingsCheck, ValuesThatCannotBeGuessedAroundKeepTheServerOff) {
    TTestFolder dir;
    const std::string p = dir.Path();
    struct {
        const char* text;
        std::string failure;
    } rows[] = {
        {"SMTPTLS=sometimes\n", "SMTPTLS=sometimes is not allowed: use none, starttls or implicit"},
        {"SMTPAuth=CRAM-MD5\n",
         "SMTPAuth=CRAM-MD5 is not allowed: use login, plain or xoauth2 (or leave it out)"},
        {"Queue=always\n", "Queue=always is not allowed: use on or off"},
        {"Queue= On \n", ""},
        {"Queue=no\n", ""},
        {"TLSCertFile=cert.pem\nTLSKeyFile=/etc/none.key\n",
         "TLSCertFile=cert.pem: no such file (" + p +
             "cert.pem); give a PEM file that exists, or leave the key out"},
        {"SMTPCAFile=/nonexistent/ca.pem\n",
         "SMTPCAFile=/nonexistent/ca.pem: no such file (/nonexistent/ca.pem); give a PEM file that exists, "
         "or "
         "leave the key out"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Check(row.text, p).Failure, row.failure);
    }
}

TEST(SettingsCheck, ModeLinesSayWhatTheProgramWillDo) {
    TTestFolder dir;
    const std::string p = dir.Path();
    // No settings file and no DetachDomain: attachments are saved for every recipient.
    const TSettingsReport none = Check("", p, false);
    EXPECT_TRUE(Has(none, "No settings file " + p + "tarvix-smtp.ini; using the defaults"));
    EXPECT_TRUE(Has(none, "Saving attachments into " + p + "<recipient>/ for every recipient"));
    const TSettingsReport relay = Check(
        "SMTPHost=mail.example\nSMTPPort=587\nSMTPTLS=starttls\nSMTPUser=office\nDetachDomain=office."
        "example\n",
        p);
    EXPECT_TRUE(Has(relay, "Saving attachments into " + p + "<recipient>/ for office.example"));
    EXPECT_TRUE(Has(relay, "Relaying other mail to mail.example:587 (starttls, login as office)"));
    // The saving line leads the report.
    EXPECT_EQ(relay.Lines.front(), "Saving attachments into " + p + "<recipient>/ for office.example");
    EXPECT_EQ(relay.Failure, "");
}

// Mail taken while the queue was on still waits after it is switched off or
// the relay host is taken out: the start says so instead of keeping it unseen.
TEST(SettingsCheck, MessagesLeftInTheQueueAreNamedWhileNothingDeliversThem) {
    TTestFolder dir;
    const std::string p = dir.Path();
    const std::string delivering = "SMTPHost=mail.example\nQueue=on\n";
    // Finds the queue warning by the folder it names; returns "" when there is none.
    const auto warning = [&](const std::string& AText) {
        for (const std::string& line : Check(AText, p).Lines)
            if (line.find(" in " + p + "queue/ and ") != std::string::npos) return line;
        return std::string();
    };
    // No queue folder yet, so there is nothing to count.
    EXPECT_EQ(warning("SMTPHost=mail.example\n"), "");  // no queue: nothing to say
    // Two .msg files wait in queue/ and one is in failed/; the expected count of 2 shows that only
    // .msg files in queue/ count, not .env files or failed ones.
    std::filesystem::create_directories(p + "queue/failed");
    dir.Write("queue/0000000000000001.msg", "x");
    dir.Write("queue/0000000000000002.msg", "x");
    dir.Write("queue/0000000000000002.env", "x");
    dir.Write("queue/failed/0000000000000003.msg", "x");
    struct {
        std::string text, line;
    } rows[] = {
        {"SMTPHost=mail.example\n", "WARNING: 2 messages wait in " + p +
                                        "queue/ and are not delivered while Queue is off; set Queue=on (with "
                                        "SMTPHost) to send them"},
        {"Queue=on\n",
         "WARNING: 2 messages wait in " + p +
             "queue/ and are not delivered while SMTPHost is empty; set Queue=on (with SMTPHost) "
             "to send them"},
        {delivering, ""},
    };
    // With both SMTPHost and Queue=on, the waiting mail gets delivered, so no warning is given.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(warning(row.text), row.line);
    }
    // With one message left, the wording turns singular.
    std::filesystem::remove(p + "queue/0000000000000002.msg");
    EXPECT_EQ(warning("SMTPHost=mail.example\nQueue=off\n"),
              "WARNING: 1 message waits in " + p +
                  "queue/ and is not delivered while Queue is off; set Queue=on (with SMTPHost) to send it");
}

}  // namespace
