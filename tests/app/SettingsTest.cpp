/*
 * Checks how the INI reader parses text and how the application settings are read from it. Tables
 * of small INI texts go through FromText and then ReadString or ReadInteger, each case under its
 * own SCOPED_TRACE so that a failure names the case. A string read falls back to its default only
 * when the key is absent. An integer read also falls back when the value does not parse as a whole
 * number. TAppSettings::Read is then checked for its defaults, for each key it reads, and for the
 * range it accepts for IdleTimeout.
 */
#include <gtest/gtest.h>

#include "Platform/IdIniFile.h"
#include "app/Main.h"

namespace {

// One ReadString case: the INI text, the key looked up in section "s", and the string that must
// come back.
struct TIniCase {
    const char* Name;
    const char* Text;
    const char* Key;
    const char* Expected;  // string value; nullptr = the default
};

// Every case reads from section "s" with "<default>" as the default, so a nullptr Expected means
// the key was not found, while "" means a key with an empty value was found.
TEST(IniFile, ReadsWithPrivateProfileRules) {
    // The last check expects this value back cut to exactly MaxValueLength characters, so these
    // 3000 characters must exceed that limit.
    std::string longValue(3000, 'v');
    std::string longText = "[s]\nk=" + longValue + "\n";
    const TIniCase cases[] = {
        {"plain", "[s]\nk=v\n", "k", "v"},
        {"blanks around key and value", "[s]\n  k \t=  a b  \n", "k", "a b"},
        {"section and key case-blind", "[S]\nK=v\n", "k", "v"},
        {"blanks around section name", " [ s ] \nk=v", "k", "v"},
        {"matching double quotes removed", "[s]\nk=\" x \"\n", "k", " x "},
        {"matching single quotes removed", "[s]\nk='x'\n", "k", "x"},
        {"unmatched quotes kept", "[s]\nk=\"x'\n", "k", "\"x'"},
        {"lone quote kept", "[s]\nk=\"\n", "k", "\""},
        {"CR LF lines", "[s]\r\nk=v\r\nj=w\r\n", "j", "w"},
        {"BOM skipped", "\xEF\xBB\xBF[s]\nk=v\n", "k", "v"},
        {"first occurrence wins", "[s]\nk=1\nk=2\n[s]\nk=3\n", "k", "1"},
        {"second section of the same name searched", "[s]\na=1\n[t]\nk=x\n[s]\nk=3\n", "k", "3"},
        {"other section not read", "[t]\nk=v\n", "k", nullptr},
        {"key before any section not read", "k=v\n[s]\n", "k", nullptr},
        {"empty value is not the default", "[s]\nk=\n", "k", ""},
        {"line without equals ignored", "[s]\nk\n", "k", nullptr},
        {"equals inside value kept", "[s]\nk=a=b\n", "k", "a=b"},
        {"comment line is no key", "[s]\n;k=v\n", "k", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TIdIniFile ini = TIdIniFile::FromText(c.Text);
        // The conditional turns a nullptr Expected into the default string, so one EXPECT covers
        // both found and missing keys.
        EXPECT_EQ(ini.ReadString("s", c.Key, "<default>"), c.Expected ? c.Expected : "<default>");
    }
    // An over-long value is cut, not refused: the read returns exactly MaxValueLength characters.
    EXPECT_EQ(TIdIniFile::FromText(longText).ReadString("s", "k", "").size(), TIdIniFile::MaxValueLength);
}

// Decimal and 0x/0X hex are accepted, with surrounding blanks and matching quotes stripped as for
// strings, and a leading minus is allowed. Trailing text, a fraction, an inner blank, an empty
// value, a bare "0x" or a number beyond int all give the default 25.
TEST(IniFile, IntegerRules) {
    struct {
        const char* Value;
        int Expected;
    } cases[] = {
        {"2525", 2525}, {" 2525 ", 2525},    {"0x10", 16}, {"0X1f", 31}, {"\"587\"", 587}, {"-1", -1},
        {"0", 0},       {"abc", 25},         {"", 25},     {"0x", 25},   {"12a", 25},      {"2 5", 25},
        {"1.5", 25},    {"99999999999", 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        TIdIniFile ini = TIdIniFile::FromText(std::string("[s]\nk=") + c.Value + "\n");
        EXPECT_EQ(ini.ReadInteger("s", "k", 25), c.Expected);
    }
    // With no section at all, the default comes back too, here 7.
    EXPECT_EQ(TIdIniFile::FromText("").ReadInteger("s", "k", 7), 7);
}

// The path is meant not to exist. A file that cannot be opened reads as an empty INI, so each read
// gives its default.
TEST(IniFile, MissingFileReadsAsEmpty) {
    TIdIniFile ini("/nonexistent/folder/tarvix-smtp.ini");
    EXPECT_EQ(ini.ReadString("AppSettings", "SMTPPort", "25"), "25");
}

// Defaults are checked first. The second read shows SMTPHost trimmed, SMTPPort kept as written
// even when it is not a number, MaxConnection read as hex 0x10 = 16, and an unparsable ListenPort
// left at 25.
TEST(AppSettings, DefaultsAndAllNineKeys) {
    TAppSettings d = TAppSettings::Read(TIdIniFile::FromText(""));
    EXPECT_EQ(d.SMTPHost, "");
    EXPECT_EQ(d.SMTPPort, "25");
    EXPECT_EQ(d.DetachDomain + d.FromAddress + d.Subject + d.BodyText + d.PostRun, "");
    EXPECT_EQ(d.MaxConnection, 1);
    EXPECT_EQ(d.ListenPort, 25);

    TAppSettings s = TAppSettings::Read(TIdIniFile::FromText(
        "[AppSettings]\nSMTPHost= relay.example \nSMTPPort=x25\nDetachDomain=office.example\n"
        "FromAddress=Scanner <scan@office.example>\nSubject=Scan\nBodyText=See attachment\n"
        "PostRun=/usr/local/bin/post\nMaxConnection=0x10\nListenPort=abc\n"));
    EXPECT_EQ(s.SMTPHost, "relay.example");
    EXPECT_EQ(s.SMTPPort, "x25");  // a text key: converted only when relaying
    EXPECT_EQ(s.DetachDomain, "office.example");
    EXPECT_EQ(s.FromAddress, "Scanner <scan@office.example>");
    EXPECT_EQ(s.Subject, "Scan");
    EXPECT_EQ(s.BodyText, "See attachment");
    EXPECT_EQ(s.PostRun, "/usr/local/bin/post");
    EXPECT_EQ(s.MaxConnection, 16);
    EXPECT_EQ(s.ListenPort, 25);
}

// How long a silent session is kept, in seconds; what is no whole number
// from 1 up (or would not fit in milliseconds) leaves RFC 5321's five minutes.
TEST(AppSettings, IdleTimeout) {
    // The key name is case-blind and hex is allowed. 2147483 is kept because 2147483 × 1000 =
    // 2147483000 fits in an int. 2147484 × 1000 = 2147484000 passes INT_MAX (2147483647), so it
    // falls back to 300.
    struct {
        const char* Line;  // nullptr: no such key
        int Expected;
    } cases[] = {
        {nullptr, 300},           {"IdleTimeout=60", 60},           {"IdleTimeout= 1 ", 1},
        {"idletimeout=0x3c", 60}, {"IdleTimeout=2147483", 2147483}, {"IdleTimeout=", 300},
        {"IdleTimeout=abc", 300}, {"IdleTimeout=0", 300},           {"IdleTimeout=-5", 300},
        {"IdleTimeout=1.5", 300}, {"IdleTimeout=2147484", 300},     {"IdleTimeout=99999999999", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line ? c.Line : "missing");
        // ListenPort comes before the case line, so the section exists even when c.Line is null.
        std::string text = std::string("[AppSettings]\nListenPort=2525\n") + (c.Line ? c.Line : "") + "\n";
        EXPECT_EQ(TAppSettings::Read(TIdIniFile::FromText(text)).IdleTimeout, c.Expected);
    }
}

}  // namespace
