// The TLS and login settings, and the password program the relay runs.
#include <gtest/gtest.h>

#include "Platform/IdClock.h"
#include "Platform/IdIniFile.h"
#include "TestFolder.h"
#include "app/ExternalPrograms.h"
#include "app/Main.h"

namespace {

// Adds the section header, so each case gives only its key lines.
TAppSettings Read(const std::string& ABody) {
    return TAppSettings::Read(TIdIniFile::FromText("[AppSettings]\n" + ABody));
}

// With no keys, TLS is "none", the relay port stays "25", no user, login method or certificate
// files are set, and RequireTLSForAuth is off.
TEST(TLSSettings, DefaultsLeaveTLSAndLoginOff) {
    const TAppSettings d = Read("");
    EXPECT_EQ(d.SMTPTLS, "none");
    EXPECT_EQ(d.SMTPPort, "25");
    EXPECT_EQ(d.SMTPUser, "");
    EXPECT_EQ(d.SMTPAuth, "");
    EXPECT_EQ(d.SMTPCAFile, "");
    EXPECT_EQ(d.TLSCertFile, "");
    EXPECT_FALSE(d.RequireTLSForAuth);
}

// SMTPTLS and SMTPAuth come back trimmed and lower-cased, SMTPPassword keeps its inner blank, and
// RequireTLSForAuth=1 reads as true.
TEST(TLSSettings, EveryKeyIsRead) {
    const TAppSettings s = Read(
        "SMTPTLS= StartTLS \nSMTPUser=me@example.com\nSMTPPassword=p w\nSMTPPasswordCommand=/bin/token\n"
        "SMTPAuth=XOAUTH2\nSMTPCAFile=ca.pem\nTLSCertFile=cert.pem\nTLSKeyFile=key.pem\nRequireTLSForAuth="
        "1\n");
    EXPECT_EQ(s.SMTPTLS, "starttls");
    EXPECT_EQ(s.SMTPUser, "me@example.com");
    EXPECT_EQ(s.SMTPPassword, "p w");
    EXPECT_EQ(s.SMTPPasswordCommand, "/bin/token");
    EXPECT_EQ(s.SMTPAuth, "xoauth2");
    EXPECT_EQ(s.SMTPCAFile, "ca.pem");
    EXPECT_EQ(s.TLSCertFile, "cert.pem");
    EXPECT_EQ(s.TLSKeyFile, "key.pem");
    EXPECT_TRUE(s.RequireTLSForAuth);
}

// Implicit TLS takes port 465 unless a port is written in the file.
TEST(TLSSettings, ImplicitTLSPortRule) {
    // An empty SMTPPort counts as not written and still gives 465. A written 25 is kept even with
    // implicit TLS, and starttls keeps the default 25.
    struct Case {
        const char* Body;
        const char* Port;
    } cases[] = {
        {"SMTPTLS=implicit\n", "465"},
        {"SMTPTLS=implicit\nSMTPPort=\n", "465"},
        {"SMTPTLS=implicit\nSMTPPort=2465\n", "2465"},
        {"SMTPTLS=implicit\nSMTPPort=25\n", "25"},
        {"SMTPTLS=starttls\n", "25"},
        {"SMTPTLS=starttls\nSMTPPort=587\n", "587"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Body);
        EXPECT_EQ(Read(c.Body).SMTPPort, c.Port);
    }
}

// Only the first line is returned, without its CR LF. The second line and the text written to
// standard error are dropped.
TEST(ProgramOutputLine, FirstLineOfTheOutput) {
    TTestFolder dir;
    const std::string program =
        dir.Write("token.sh", "#!/bin/sh\nprintf 'ya29.token\\r\\nsecond\\n'\necho noise >&2\n", true);
    EXPECT_EQ(ProgramOutputLine(program, 10000), "ya29.token");
}

// Each message quotes the program path and then states the failure. The "leaked" check shows that
// output written before a failing exit never reaches the message.
TEST(ProgramOutputLine, FailuresNameTheProgramAndNotTheOutput) {
    TTestFolder dir;
    struct Case {
        const char* Name;
        std::string Script;
        std::string Expected;
    } cases[] = {
        {"exit status", "#!/bin/sh\necho leaked\nexit 3\n", "failed (exit status 3)"},
        {"no output", "#!/bin/sh\nexit 0\n", "wrote no line"},
        {"empty first line", "#!/bin/sh\necho\necho second\n", "wrote no line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case writes its own executable script, named from the case.
        const std::string program = dir.Write(std::string(c.Name).replace(4, 1, "_") + ".sh", c.Script, true);
        try {
            ProgramOutputLine(program, 10000);
            ADD_FAILURE() << "no error";
        } catch (const EIdException& e) {
            const std::string text = e.what();
            EXPECT_EQ(text, "\"" + program + "\" " + c.Expected);
            EXPECT_EQ(text.find("leaked"), std::string::npos);
        }
    }
    // A program path that does not exist also throws EIdException.
    EXPECT_THROW(ProgramOutputLine(dir.Path() + "missing", 10000), EIdException);
}

// A program that hangs is killed at the limit, even while it holds the pipe open.
TEST(ProgramOutputLine, HangingProgramIsKilledAtTheLimit) {
    TTestFolder dir;
    // After its first line the script becomes sleep, which keeps the pipe open for 30 s, so the
    // 300 ms limit must end the wait.
    const std::string program = dir.Write("hang.sh", "#!/bin/sh\necho early\nexec sleep 30\n", true);
    const uint32_t start = Id::Ticks();
    try {
        ProgramOutputLine(program, 300);
        ADD_FAILURE() << "no error";
    } catch (const EIdException& e) {
        EXPECT_EQ(std::string(e.what()), "\"" + program + "\" did not finish within 300 ms");
    }
    // The tick difference, in milliseconds, must stay under 5000, far below the sleep's 30 s.
    EXPECT_LT(Id::GetTickDiff(start, Id::Ticks()), 5000u);
}

}  // namespace
