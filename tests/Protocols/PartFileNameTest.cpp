/*
 * Checks the header-parameter tokenizer, the parameter lookup by whole name and the attachment
 * file-name chooser against tables of rows, then compares the chooser with python's email package
 * and reads one complete message whose headers are odd. Each table test runs every row through the
 * function and streams the input as the failure message, so one bad row does not hide the others.
 * The python test builds header-only messages from its rows and sends all of them to pyemail::Ask
 * in one batch. The last test reads from memory into a temporary directory made for it and removes
 * that directory afterwards.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/IdStream.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdMessage.h"

#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdMessageCoder.h"
#include "PythonEmail.h"

namespace {

// Renders each parameter as "[name|value]", so a whole parse fits in one string; an empty list
// gives "", and an empty value shows as "[a|]".
std::string Joined(const std::vector<TIdHeaderParam>& AParams) {
    std::string r;
    for (const auto& p : AParams) r += "[" + p.Name + "|" + p.Value + "]";
    return r;
}

// The rows cover blanks around "=" and ";", a ";" kept inside quotes, escaped quotes and
// backslashes, junk after a closing quote dropped, an unterminated quote running to the end, and
// elements with no name or no "=" skipped: "a=; =b; c" keeps only "[a|]".
TEST(HeaderParams, Tokenizer) {
    struct Row {
        std::string in, want;
    } rows[] = {
        {"a=b; c=d", "[a|b][c|d]"},
        {" a = b ;c= \"d;e\" ; ", "[a|b][c|d;e]"},
        {"boundary=B ;", "[boundary|B]"},
        {"x-note=\"see filename=evil.sh\"; filename=a.pdf", "[x-note|see filename=evil.sh][filename|a.pdf]"},
        {"q=\"say \\\"hi\\\" \\\\o/\"", "[q|say \"hi\" \\o/]"},
        {"p=\"C:\\dir\\a.pdf\"", "[p|C:\\dir\\a.pdf]"},  // a Windows path keeps its backslashes
        {"a=\"quoted\"junk; b=2", "[a|quoted][b|2]"},
        {"a=\"unterminated; b=2", "[a|unterminated; b=2]"},
        {"junk; \"x;y\"; a=1", "[a|1]"},
        {"filename=my file.pdf", "[filename|my file.pdf]"},
        {"a=; =b; c", "[a|]"},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(Joined(ParseHeaderParams(r.in)), r.want) << r.in;
    // HeaderParams takes a whole header value: the media type before the first ";" yields no
    // parameter, so "text/plain" alone gives an empty list.
    EXPECT_EQ(Joined(HeaderParams("multipart/mixed; boundary=\"x;y\"")), "[boundary|x;y]");
    EXPECT_EQ(Joined(HeaderParams("text/plain")), "");
}

// The lookup ignores case and accepts the name with or without its "=", but it must match a whole
// parameter name: "x-charset" does not answer "charset", and "name=" inside another parameter's
// quoted value is not a name; a missing parameter gives "".
TEST(HeaderParams, LookupByWholeName) {
    struct Row {
        std::string value, param, want;
    } rows[] = {
        {"text/plain; charset=utf-8", "CHARSET=", "utf-8"},
        {"text/plain; x-charset=koi8-r; charset=\"iso-8859-1\"", "charset", "iso-8859-1"},
        {"text/plain; x-charset=koi8-r", "charset", ""},
        {"application/pdf; x-unixname=foo", "name", ""},
        {"application/pdf; x-note=\"name=evil.sh\"", "name", ""},
        {"application/pdf; NAME=a.pdf; name=b.pdf", "name", "a.pdf"},  // the first one counts
    };
    for (const auto& r : rows) EXPECT_EQ(HeaderParam(r.value, r.param), r.want) << r.value;
}

// contentType is the whole Content-Type value, dispositionParams the Content-Disposition text
// after its ";", and want the expected name, "" for none; the python test reuses the struct and
// leaves want empty.
struct NameRow {
    std::string contentType, dispositionParams, want;
};

// PartFileName gets the whole Content-Type and the disposition's text after its ";".
TEST(PartFileName, FormsClientsWrite) {
    // The disposition's filename wins over the Content-Type name, an extended form wins over a
    // plain one, continuations join in index order whatever order they appear in ("filename*1"
    // before "*0" gives "longname.pdf"), bad escapes stay as written, a path keeps only its last
    // component, and control bytes become "_", as "bell\a\x1b" turning into "bell__" shows.
    const NameRow rows[] = {
        {"application/pdf", "filename=\"report.pdf\"", "report.pdf"},
        {"application/pdf; name=scan.pdf", "", "scan.pdf"},
        {"application/pdf; name=scan.pdf", "filename=disp.pdf", "disp.pdf"},
        {"application/pdf", "x-unixname=foo", ""},
        {"application/pdf; x-unixname=foo", "", ""},
        {"application/pdf", "x-note=\"see filename=evil.sh\"", ""},
        {"application/pdf", "x-note=\"see filename=evil.sh\"; filename=ok.pdf", "ok.pdf"},
        {"application/pdf", " filename = \"sp.pdf\" ; size=3", "sp.pdf"},
        {"application/pdf", "filename*=utf-8''na%C3%AFve.pdf", "naïve.pdf"},
        {"application/pdf", "filename*=iso-8859-1'fr'caf%E9.pdf", "café.pdf"},
        {"application/pdf", "filename*0*=utf-8'en'na%C3%AF; filename*1*=ve%20x; filename*2=\".pdf\"",
         "naïve x.pdf"},
        {"application/pdf", "filename*1=\"name.pdf\"; filename*0=\"long\"", "longname.pdf"},
        {"application/pdf; name*=utf-8''n%C3%A4me.pdf", "", "näme.pdf"},
        {"application/pdf; name*0*=UTF-8''%E6%97%A5; name*1*=%E6%9C%AC.pdf", "", "日本.pdf"},
        {"application/pdf", "filename=\"plain.pdf\"; filename*=utf-8''ext.pdf",
         "ext.pdf"},  // RFC 6266: extended first
        {"application/pdf", "filename*=''abc%41.pdf", "abcA.pdf"},
        {"application/pdf", "filename*=abc%41%zz.pdf", "abcA%zz.pdf"},
        {"application/pdf", "filename*=bogus''caf%E9.pdf", "café.pdf"},  // unknown charset: windows-1252
        {"application/pdf", "filename*=utf-8''caf%E9.pdf", "café.pdf"},  // not UTF-8 after all
        {"application/pdf", "filename=\"=?UTF-8?B?bmHDr3ZlLnBkZg==?=\"", "naïve.pdf"},
        {"application/pdf", "filename==?UTF-8?B?bmHDr3ZlLnBkZg==?=", "naïve.pdf"},
        {"application/pdf", "filename=\"=?iso-8859-1?q?caf=E9?=.pdf\"", "café.pdf"},
        {"application/pdf", "filename=\"=?utf-8?q?bad=ZZ?=.pdf\"",
         "=_utf-8_q_bad=ZZ_=.pdf"},                                          // stays as written
        {"application/pdf", "filename=\"r\xE9sum\xE9.pdf\"", "résumé.pdf"},  // raw 8-bit: windows-1252
        {"application/pdf; charset=koi8-r", "filename=\"\xF0\xD2\xC9\xD7\xC5\xD4.pdf\"", "Привет.pdf"},
        {"application/pdf", "filename=\"\x1b$BF|K\\\\8l\x1b(B.pdf\"", "日本語.pdf"},  // raw ISO-2022-JP
        {"application/pdf", "filename=\"na\xC3\xAFve.pdf\"", "naïve.pdf"},            // raw UTF-8 stays
        {"application/pdf", "filename=\"C:\\Users\\scan\\report.pdf\"", "report.pdf"},
        {"application/pdf", "filename=\"bell\a\x1b[31mred.pdf\"", "bell__[31mred.pdf"},
        {"application/pdf", "filename*=utf-8''%2E%2E%2Fetc%2Fpasswd", "passwd"},
        {"application/pdf", "filename*=utf-8''a%0D%0Ab.pdf", "a__b.pdf"},
        {"application/pdf", "", ""},
    };
    for (const auto& r : rows) {
        std::string got;
        // EXPECT_NO_THROW turns an exception into a failure for this row only; got then stays ""
        // and the equality check fails as well.
        EXPECT_NO_THROW(got = PartFileName(r.contentType, r.dispositionParams)) << r.dispositionParams;
        EXPECT_EQ(got, r.want) << r.contentType << " | " << r.dispositionParams;
    }
}

// The reference parser finds the same names in the same headers.
TEST(PartFileName, NamesAsPythonReadsThem) {
    // The expected names come from python, so the want fields stay empty.
    const NameRow rows[] = {
        {"application/pdf", "filename=\"report.pdf\"", ""},
        {"application/pdf; name=scan.pdf", "", ""},
        {"application/pdf", "x-unixname=foo", ""},
        {"application/pdf", "x-note=\"see filename=evil.sh\"", ""},
        {"application/pdf", "filename*=utf-8''na%C3%AFve.pdf", ""},
        {"application/pdf", "filename*=iso-8859-1'fr'caf%E9.pdf", ""},
        {"application/pdf", "filename*0*=utf-8'en'na%C3%AF; filename*1*=ve%20x; filename*2=\".pdf\"", ""},
        {"application/pdf", "filename*1=\"name.pdf\"; filename*0=\"long\"", ""},
        {"application/pdf; name*=utf-8''n%C3%A4me.pdf", "", ""},
        {"application/pdf", "filename=\"=?UTF-8?B?bmHDr3ZlLnBkZg==?=\"", ""},
        {"application/pdf", "filename=\"=?iso-8859-1?q?caf=E9?=.pdf\"", ""},
        {"application/pdf", "FILENAME=\"up.pdf\"", ""},
    };
    // Each message has only a Content-Type line and a Content-Disposition "attachment" line, with
    // the parameters appended after "; " only when there are any; the script adds the CR LF that
    // ends the header.
    std::vector<std::string> messages;
    for (const auto& r : rows)
        messages.push_back("Content-Type: " + r.contentType + "\r\nContent-Disposition: attachment" +
                           (r.dispositionParams.empty() ? "" : "; " + r.dispositionParams) + "\r\n");
    // One python run answers every message; nullopt, where python finds no name, is compared as
    // "".
    const auto python = pyemail::Ask("filename", messages);
    for (std::size_t i = 0; i < messages.size() && i < python.size(); ++i)
        EXPECT_EQ(PartFileName(rows[i].contentType, rows[i].dispositionParams), python[i].value_or(""))
            << messages[i];
}

// One odd element in the header no longer costs the whole message: the
// reader keeps the bad word, reads the odd address, and saves the attachment
// under its RFC 2231 name.
TEST(PartFileName, MessageWithOddHeadersIsReadWhole) {
    // The From address has text after its angle brackets, the To display name is an encoded word
    // holding a comma, the Subject starts with a malformed encoded word, and the disposition
    // parameters continue on a folded line.
    const std::string text =
        "MIME-Version: 1.0\r\n"
        "From: <a@example.com>@evil\r\n"
        "To: =?utf-8?q?M=C3=BCller=2C_Hans?= <hans@example.com>\r\n"
        "Subject: =?ISO-8859-1?Q?a=ZZ?= =?utf-8?q?caf=C3=A9?=\r\n"
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n"
        "\r\n"
        "--B\r\n"
        "Content-Type: application/pdf; x-unixname=foo\r\n"
        "Content-Disposition: attachment; x-note=\"see filename=evil.sh\";\r\n"
        " filename*0*=utf-8''na%C3%AF; filename*1*=ve.pdf\r\n"
        "\r\n"
        "%PDF\r\n"
        "--B--\r\n";
    // mkdtemp replaces the trailing "XXXXXX" in place, so the template is copied into tmpl, which
    // then holds the directory actually made.
    const std::string dir = (std::filesystem::temp_directory_path() / "tarvix-names-XXXXXX").string();
    std::string tmpl = dir;
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    {
        // The message lives in its own block, so it is destroyed before its temporary directory is
        // removed.
        TIdMessage m;
        m.SetAttachmentTempDirectory(tmpl);
        TMemoryStream stream(text);
        ASSERT_NO_THROW(m.ReadFromStream(stream));
        // The malformed encoded word stays as written while the one after it is decoded, with the
        // blank between them kept.
        EXPECT_EQ(m.Subject, "=?ISO-8859-1?Q?a=ZZ?= café");
        ASSERT_EQ(m.FromList.Count(), 1);
        // Only the address inside the angle brackets is taken; the "@evil" after them is dropped.
        EXPECT_EQ(m.FromList[0].Address(), "a@example.com");
        ASSERT_EQ(m.Recipients.Count(), 1);
        EXPECT_EQ(m.Recipients[0].Address(), "hans@example.com");
        // The comma inside the decoded display name does not split the list: there is still one
        // recipient.
        EXPECT_EQ(m.Recipients[0].Name(), "Müller, Hans");
        ASSERT_EQ(m.Parts().Count(), 1);
        auto* a = dynamic_cast<TIdAttachmentFile*>(&m.Parts()[0]);
        ASSERT_NE(a, nullptr);
        // The name is joined from the two continuation pieces, and the "filename=" inside x-note's
        // quoted value is ignored.
        EXPECT_EQ(a->Filename, "naïve.pdf");
    }
    std::filesystem::remove_all(tmpl);
}

}  // namespace
