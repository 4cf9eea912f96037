/*
 * Covers the basic stream and text helpers. It checks TMemoryStream overwriting, gap filling and
 * short reads, and TFileStream exclusive create, deny-write sharing and the wording of open, write
 * and read errors. It also checks TStrings line splitting and name=value lookup, and
 * Id::StrToIntDef, Fetch, Trim and TextIsSame.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/IdGlobal.h"
#include "Platform/IdStream.h"
#include "Platform/IdStrings.h"

namespace {

// The process id in the name keeps two test processes from using the same file.
std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))).string();
}

TEST(MemoryStream, WriteSeekOverwriteAndExtend) {
    TMemoryStream m;
    m.WriteString("hello world");
    m.SetPosition(6);
    // Overwrites from 6 and runs 2 bytes past the old end of 11, so the size becomes 13.
    m.WriteString("WORLD!!");
    EXPECT_EQ(m.DataString(), "hello WORLD!!");
    // Writing one byte at 20 makes the size 21, and bytes 13 to 19 become zeros.
    m.SetPosition(20);
    m.WriteString("x");
    EXPECT_EQ(m.Size(), 21);
    EXPECT_EQ(m.DataString()[15], '\0');
    m.SetPosition(0);
    char buf[5];
    m.ReadBuffer(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    m.SetPosition(19);
    // From 19 only 2 of the 5 bytes exist, and ReadBuffer throws instead of returning a short
    // count.
    EXPECT_THROW(m.ReadBuffer(buf, 5), EIdStreamError);
}

TEST(FileStream, ExclusiveCreateRefusesExistingFile) {
    std::string p = TempPath("tarvix-excl-");
    ::unlink(p.c_str());
    {
        // The exclusive create succeeds because the name was unlinked first, and the file gets
        // mode 0600, as checked below.
        TFileStream f(p, fmCreateExclusive);
        f.WriteString("abc");
    }
    EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THROW(TFileStream(p, fmCreateExclusive), EIdFileOpenError);
    TFileStream r(p, fmOpenRead);
    EXPECT_EQ(r.ReadRest(), "abc");
    ::unlink(p.c_str());
}

TEST(FileStream, DenyWriteLocksOutASecondWriter) {
    std::string p = TempPath("tarvix-lock-");
    TFileStream a(p, fmCreate);
    // The first deny-write opener succeeds while a holds the file open for writing, and only a
    // second deny-write opener is refused.
    TFileStream b(p, fmOpenWrite | fmShareDenyWrite);
    EXPECT_THROW(TFileStream(p, fmOpenWrite | fmShareDenyWrite), EIdFileOpenError);
    ::unlink(p.c_str());
}

TEST(FileStream, MissingFileNamesFileAndReason) {
    try {
        TFileStream f("/nonexistent-dir/x", fmOpenRead);
        FAIL();
    } catch (const EIdFileOpenError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open file \"/nonexistent-dir/x\". No such file or directory");
    }
}

// A full disk must say which file and why, not only "Stream write error".
TEST(FileStream, WriteErrorNamesFileAndReason) {
    TFileStream full("/dev/full", fmOpenWrite);
    try {
        full.WriteString("bytes");
        FAIL();
    } catch (const EIdStreamError& e) {
        EXPECT_EQ(std::string(e.what()), "Stream write error: /dev/full: No space left on device");
    }
    // The end of the data is no failure of the file: the plain text stays.
    std::string p = TempPath("tarvix-short-");
    TFileStream f(p, fmCreate);
    f.WriteString("ab");
    f.SetPosition(0);
    char buf[3];
    try {
        f.ReadBuffer(buf, 3);
        FAIL();
    } catch (const EIdStreamError& e) {
        EXPECT_STREQ(e.what(), "Stream read error");
    }
    ::unlink(p.c_str());
}

TEST(Strings, TextSplitsEveryLineEndAndJoinsWithCrLf) {
    TStrings s;
    // CR LF, LF and a lone CR each end a line, and the trailing CR LF adds no empty fifth item.
    s.SetText("a\r\nb\nc\rd\r\n");
    ASSERT_EQ(s.Count(), 4);
    EXPECT_EQ(s[2], "c");
    EXPECT_EQ(s.Text(), "a\r\nb\r\nc\r\nd\r\n");
}

TEST(Strings, NameValueLookupIsCaseBlind) {
    TStrings s{"Host=mail", "port=25"};
    EXPECT_EQ(s.Values("PORT"), "25");
    // The existing "port=25" is replaced in place and takes the spelling of the name given, giving
    // "Port=26".
    s.SetValues("Port", "26");
    EXPECT_EQ(s[1], "Port=26");
    // An empty value removes the entry, so "Host=mail" goes and one item is left.
    s.SetValues("host", "");
    EXPECT_EQ(s.Count(), 1);
}

TEST(Global, IntegerTexts) {
    struct Row {
        const char* text;
        int64_t want;
    } rows[] = {{"25", 25},  {"0x10", 16}, {"$1F", 31}, {"-7", -7},
                {"abc", -1}, {"", -1},     {" 5", -1},  {"5 ", -1}};
    // Decimal, 0x and $ hexadecimal and a minus sign are accepted. Anything else, including
    // surrounding spaces and empty text, gives the default -1.
    for (const auto& r : rows) EXPECT_EQ(Id::StrToIntDef(r.text, -1), r.want) << r.text;
}

TEST(Global, FetchAndTrim) {
    std::string s = "MAIL FROM:<a@b>";
    // Fetch returns the text before the first delimiter and removes that text and the delimiter
    // from the source. With no delimiter it returns everything and empties the source.
    EXPECT_EQ(Id::Fetch(s, " "), "MAIL");
    EXPECT_EQ(s, "FROM:<a@b>");
    std::string t = "no-delim";
    EXPECT_EQ(Id::Fetch(t, ":"), "no-delim");
    EXPECT_EQ(t, "");
    EXPECT_EQ(Id::Trim("\t x \r\n"), "x");
    EXPECT_TRUE(Id::TextIsSame("eHlO", "EHLO"));
}

}  // namespace
