/*
 * Table-driven checks of the reply classes: how an SMTP or plain RFC reply turns its code,
 * optional enhanced code and text lines into wire lines, and how it parses such lines back.
 * Further tests pin down code validation, the enhanced-code text form and its errors, default text
 * taken from a replies table, unique codes in a collection, Assign, and the exception a reply
 * raises. Each test builds fresh objects, so no state is shared between tests. The PrintTo
 * overload only makes failure messages about line lists readable.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "Core/IdReplySMTP.h"

// Readable failure output for line lists.
static void PrintTo(const TStrings& s, std::ostream* os) {
    *os << "{";
    // Each line is quoted, so empty lines and trailing blanks stay visible in a failure message,
    // e.g. { "250-relay" "250 OK" }.
    for (const auto& l : s) *os << " \"" << l << "\"";
    *os << " }";
}

namespace {

// Builds a TStrings from a brace list, so expected values can be written inline as Lines({"a",
// "b"}).
TStrings Lines(std::initializer_list<std::string> l) {
    return TStrings(l);
}

// One formatting row: the code and enhanced code set on a fresh reply, its text lines, and the
// exact lines FormatReply must return.
struct FormatCase {
    const char* name;
    std::string code;
    std::string enhanced;  // empty: not available
    TStrings text;
    TStrings expected;
};

// The rows trace the format rules. Every line but the last gets the code plus '-', and the last
// gets the code plus a blank: 250 with a and b gives "250-2.0.0 a" then "250 2.0.0 b". With no
// text only the code (and any enhanced code) is printed. With an empty code the lines go out bare
// and the enhanced code is dropped. Blanks around the code are trimmed.
TEST(ReplyFormat, Table) {
    const FormatCase cases[] = {
        {"greeting", "220", "", {"Welcome to the SMTP Server"}, {"220 Welcome to the SMTP Server"}},
        {"enhanced", "500", "5.5.2", {"Syntax Error"}, {"500 5.5.2 Syntax Error"}},
        {"multi-line enhanced", "250", "2.0.0", {"a", "b"}, {"250-2.0.0 a", "250 2.0.0 b"}},
        {"multi-line plain", "250", "", {"relay", "8BITMIME", "OK"}, {"250-relay", "250-8BITMIME", "250 OK"}},
        {"code only", "354", "", {}, {"354"}},
        {"code and enhanced only", "250", "2.1.5", {}, {"250 2.1.5"}},
        {"no code: lines bare", "", "", {"Help follows", "x"}, {"Help follows", "x"}},
        {"no code, enhanced ignored", "", "2.0.0", {"t"}, {"t"}},
        {"no code, no text", "", "", {}, {}},
        {"blanks around code", " 221 ", "", {"Bye"}, {"221 Bye"}},
    };
    for (const auto& c : cases) {
        TIdReplySMTP r;
        r.SetCode(c.code);
        r.Text() = c.text;
        // Only rows that give an enhanced code set one, so the other rows keep it unavailable and
        // must format like a plain RFC reply.
        if (!c.enhanced.empty()) r.EnhancedCode().SetReplyAsStr(c.enhanced);
        EXPECT_EQ(r.FormatReply(), c.expected) << c.name;
        // The RFC class never prints an enhanced code.
        TIdReplyRFC rfc;
        // Assign carries code and text into the RFC reply; for rows without an enhanced code both
        // classes must yield identical lines.
        rfc.Assign(r);
        if (c.enhanced.empty()) {
            EXPECT_EQ(rfc.FormatReply(), c.expected) << c.name;
        }
    }
}

// A parse row: the raw lines fed to ParseReply, and the code, text lines and enhanced-code string
// expected afterwards.
struct ParseCase {
    const char* name;
    TStrings lines;
    std::string code;
    TStrings text;
    std::string enhanced;  // ReplyAsStr after parsing
};

// The rows trace the parse rules. The first three characters are the code and the fourth, '-' or
// blank, is dropped. A following token is taken as the enhanced code, and cut from the text, only
// if it is a valid code whose class is not 3. A bare "250" yields one empty text line. An enhanced
// code found on an earlier line survives a later line that lacks one.
TEST(ReplyParse, SMTPTable) {
    const ParseCase cases[] = {
        {"ehlo",
         {"250-relay ready", "250-8BITMIME", "250 2.0.0 OK"},
         "250",
         {"relay ready", "8BITMIME", "OK"},
         "2.0.0"},
        {"three characters", {"250"}, "250", {""}, ""},
        {"enhanced on every line",
         {"550-5.1.1 no", "550 5.1.1 such user"},
         "550",
         {"no", "such user"},
         "5.1.1"},
        {"not an enhanced code", {"220 mail.example ESMTP"}, "220", {"mail.example ESMTP"}, ""},
        {"class 3 is no enhanced code", {"354 3.0.0 go"}, "354", {"3.0.0 go"}, ""},
        {"enhanced code alone", {"250 2.1.0"}, "250", {""}, "2.1.0"},
        {"control characters are no enhanced code", {"250 \t", "250 \x1d"}, "250", {"", ""}, ""},
        {"later plain line keeps code",
         {"451-4.3.0 first", "451 second"},
         "451",
         {"first", "second"},
         "4.3.0"},
    };
    for (const auto& c : cases) {
        TIdReplySMTP r;
        // A fresh reply per row, so the expected values reflect only that row's lines.
        r.ParseReply(c.lines);
        EXPECT_EQ(r.Code(), c.code) << c.name;
        EXPECT_EQ(r.Text(), c.text) << c.name;
        EXPECT_EQ(r.EnhancedCode().ReplyAsStr(), c.enhanced) << c.name;
    }
}

// The RFC class does no enhanced-code detection, so "2.0.0 OK" stays whole in the text.
TEST(ReplyParse, RFCKeepsEnhancedCodeInText) {
    TIdReplyRFC r;
    r.ParseReply(Lines({"250-relay ready", "250 2.0.0 OK"}));
    EXPECT_EQ(r.Code(), "250");
    EXPECT_EQ(r.Text(), Lines({"relay ready", "2.0.0 OK"}));
    // An empty line list resets the code to empty and clears the text the earlier parse left.
    r.ParseReply(TStrings());
    EXPECT_EQ(r.Code(), "");
    EXPECT_TRUE(r.Text().Empty());
}

// A code must be three digits followed by '-', a blank or the end: a letter in the code, a '+'
// separator and a code under 100 each raise.
TEST(ReplyParse, BadCodesRaise) {
    TIdReplySMTP r;
    EXPECT_THROW(r.ParseReply(Lines({"25x-oops"})), EIdException);
    EXPECT_THROW(r.ParseReply(Lines({"250+x"})), EIdException);
    EXPECT_THROW(r.ParseReply(Lines({"099 low"})), EIdException);
}

// A line ends a multi-line reply when its fourth character is absent or blank; '-' means more
// lines follow, and any other character does not end it.
TEST(ReplyParse, EndMarker) {
    TIdReplyRFC r;
    EXPECT_TRUE(r.IsEndMarker("250"));
    EXPECT_TRUE(r.IsEndMarker(""));
    EXPECT_TRUE(r.IsEndMarker("250 ok"));
    EXPECT_TRUE(r.IsEndMarker("250 "));
    EXPECT_FALSE(r.IsEndMarker("250-more"));
    EXPECT_FALSE(r.IsEndMarker("250x"));
}

// Accepted codes are 100 to 999 after trimming blanks, plus the empty code meaning none; the
// message quotes the rejected text.
TEST(ReplyCode, Validation) {
    TIdReplyRFC r;
    try {
        r.SetCode("abc");
        FAIL() << "abc accepted";
    } catch (const EIdException& e) {
        EXPECT_STREQ(e.what(), "Reply Code is not valid: abc");
    }
    for (const char* bad : {"99", "1000", "600x", "-250"}) EXPECT_THROW(r.SetCode(bad), EIdException) << bad;
    for (const char* good : {"100", "999", " 250 ", ""}) EXPECT_NO_THROW(r.SetCode(good)) << good;
    // The numeric setter applies the same range: 50 is below 100.
    EXPECT_THROW(r.SetNumericCode(50), EIdException);
}

TEST(ReplyCode, SettingCodeDiscardsTextUnlessUnchanged) {
    TIdReplySMTP r;
    // Sets code 250, enhanced code 2.1.5 and text Ok in one call.
    r.SetEnhReply(250, "2.1.5", "Ok");
    r.SetCode("250");
    EXPECT_EQ(r.Text(), Lines({"Ok"}));  // same code: nothing happens
    // A different code clears the text that belonged to the old code.
    r.SetCode("251");
    EXPECT_TRUE(r.Text().Empty());
    EXPECT_EQ(r.EnhancedCode().ReplyAsStr(), "2.1.5");  // enhanced code is not touched
}

// ReplyExists is true once there is a code or some text: text alone counts, and so does a code
// with empty text.
TEST(ReplyCode, ExistsAndNumeric) {
    TIdReplyRFC r;
    EXPECT_FALSE(r.ReplyExists());
    r.Text().Add("Help follows");
    EXPECT_TRUE(r.ReplyExists());
    // Blanks around the code are trimmed, so NumericCode reads 354.
    r.SetCodeAndText("  354 ", "");
    EXPECT_EQ(r.NumericCode(), 354);
    EXPECT_TRUE(r.ReplyExists());
}

// The enhanced code prints as class.subject.details and is empty while unavailable; setting it
// from text reads the leading token and ignores what follows, so "2.1.5 Ok" keeps only 2.1.5.
TEST(EnhancedCode, TextForm) {
    TIdSMTPEnhancedCode e;
    EXPECT_FALSE(e.Available());
    EXPECT_EQ(e.ReplyAsStr(), "");
    e.SetReplyAsStr("2.1.5 Ok");
    EXPECT_TRUE(e.Available());
    EXPECT_EQ(e.ReplyAsStr(), "2.1.5");
    e.SetSubject(1234);
    e.SetDetails(98765);
    // Subject and details print at most three digits: 1234 shows as 123 and 98765 as 987.
    EXPECT_EQ(e.ReplyAsStr(), "2.123.987");
    e.SetReplyAsStr("   ");
    EXPECT_FALSE(e.Available());
    EXPECT_EQ(e.Subject(), 1234u);  // numbers stay when it becomes unavailable
    // Making it available again prints 2.0.0 here, not the stored 1234 and 98765.
    e.SetAvailable(true);
    EXPECT_EQ(e.ReplyAsStr(), "2.0.0");
    e.SetReplyAsStr("45.6.7");  // class stored without the 2/4/5 check, printed by its first digit
    EXPECT_EQ(e.StatusClass(), 45u);
    EXPECT_EQ(e.ReplyAsStr(), "4.6.7");
}

// The rows trace the validity rule. Empty or all-blank text is valid. Otherwise exactly three
// dot-separated unsigned numbers must start the text, optionally followed by a blank and free
// text. Class 3, leading blanks, missing or extra parts, signs and non-digits all fail.
TEST(EnhancedCode, Errors) {
    struct {
        const char* text;
        bool valid;
    } rows[] = {{"", true},        {"  ", true},       {"2.0.0", true},   {"5.7.1 denied", true},
                {"4.4.10", true},  {"3.1.1", false},   {"2.0", false},    {"2..0", false},
                {"2.0.", false},   {"2.x.0", false},   {" 2.0.0", false}, {"2.0.0.1", false},
                {"2.-1.0", false}, {"2.$1F.0", false}, {"a.b.c", false},  {"OK", false}};
    for (const auto& row : rows) {
        EXPECT_EQ(TIdSMTPEnhancedCode::IsValidReplyCode(row.text), row.valid) << '"' << row.text << '"';
        TIdSMTPEnhancedCode e;
        // Only invalid rows are applied to a code, and each must raise the invalid-string error
        // with its fixed message.
        if (!row.valid) {
            try {
                e.SetReplyAsStr(row.text);
                ADD_FAILURE() << row.text << " accepted";
            } catch (const EIdSMTPReplyInvalidReplyString& err) {
                EXPECT_STREQ(err.what(), "Invalid Reply String.");
            }
        }
    }
    TIdSMTPEnhancedCode e;
    // SetStatusClass takes only 2, 4 and 5; every other class tried raises the invalid-class
    // error.
    for (uint32_t ok : {2u, 4u, 5u}) EXPECT_NO_THROW(e.SetStatusClass(ok));
    for (uint32_t bad : {0u, 1u, 3u, 6u}) {
        try {
            e.SetStatusClass(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const EIdSMTPReplyInvalidClass& err) {
            EXPECT_STREQ(err.what(), "Invalid Reply Class.");
        }
    }
}

TEST(ReplyDefaults, FilledFromTableOrFixedText) {
    TIdRepliesRFC table;
    struct {
        int code;
        std::string expected;
    } fixed[] = {{150, "Information"},
                 {250, "Ok"},
                 {354, "Temporary Error"},
                 {421, "Permanent Error"},
                 {554, "Unknown Internal Error"}};
    // With the table still empty, UpdateText falls back on the fixed text each row names for its
    // code.
    for (const auto& row : fixed) {
        TIdReplyRFC r(&table);
        r.SetNumericCode(row.code);
        r.UpdateText();
        EXPECT_EQ(r.Text(), Lines({row.expected})) << row.code;
        // FormatReply joins the code and that text with one blank, e.g. "250 Ok".
        EXPECT_EQ(r.FormatReply(), Lines({std::to_string(row.code) + " " + row.expected}));
    }
    table.Add(200, "Fine");
    // A CR LF inside a table text becomes a line break once the text is copied into a reply.
    table.Add(221, "Signing Off\r\nBye");
    table.Add(500, "");

    TIdReplyRFC same(&table);
    same.SetNumericCode(221);
    same.UpdateText();
    EXPECT_EQ(same.Text(), Lines({"Signing Off", "Bye"}));

    // There is no entry for 251, so the entry for its hundred, 200, supplies Fine.
    TIdReplyRFC hundred(&table);
    hundred.SetNumericCode(251);
    hundred.UpdateText();
    EXPECT_EQ(hundred.Text(), Lines({"Fine"}));

    TIdReplyRFC emptyEntry(&table);  // a table entry for the hundred wins even when empty
    emptyEntry.SetNumericCode(550);
    emptyEntry.UpdateText();
    EXPECT_TRUE(emptyEntry.Text().Empty());

    // A reply that already has text keeps it: UpdateText only fills empty text, even though the
    // 200 entry would match.
    TIdReplyRFC kept(&table);
    kept.SetCodeAndText("250", "Mine");
    kept.UpdateText();
    EXPECT_EQ(kept.Text(), Lines({"Mine"}));

    // Without a table nothing is filled, not even the fixed fallback text.
    TIdReplyRFC noTable;
    noTable.SetNumericCode(250);
    noTable.UpdateText();
    EXPECT_TRUE(noTable.Text().Empty());
}

// Add returns an item of the collection's reply type, a code may be held only once, and an item
// cannot be recoded to a code that another item holds.
TEST(ReplyCollection, CodesAreUniqueAndItemsTyped) {
    TIdRepliesSMTP table;
    TIdReply& a = table.Add(250, "Ok");
    EXPECT_NE(dynamic_cast<TIdReplySMTP*>(&a), nullptr);
    try {
        // The string "250" collides with the numeric 250 added above.
        table.Add("250", "again");
        FAIL() << "duplicate accepted";
    } catch (const EIdException& e) {
        EXPECT_STREQ(e.what(), "Reply already exists for 250");
    }
    // The failed Add leaves no entry behind.
    EXPECT_EQ(table.Count(), 1);
    TIdReply& b = table.Add(251, "x");
    // The rejected recode keeps the item's old code.
    EXPECT_THROW(b.SetCode("250"), EIdException);
    EXPECT_EQ(b.Code(), "251");
    EXPECT_EQ(table.FindByNumber(251), &b);
    // Deleting index 0 removes the 250 entry, which frees that code for b.
    table.Delete(0);
    EXPECT_EQ(table.Find("250"), nullptr);
    EXPECT_NO_THROW(b.SetCode("250"));
}

TEST(ReplyAssign, CopiesCodeTextAndEnhancedCode) {
    TIdReplySMTP src;
    src.SetEnhReply(550, "5.1.1", "No such user");
    TIdReplySMTP dst;
    // Assign copies the code, every text line and the enhanced code.
    dst.Assign(src);
    EXPECT_EQ(dst.FormatReply(), Lines({"550 5.1.1 No such user"}));

    TIdReplySMTP blank;  // an empty code is copied as it is, not rejected
    blank.Text().Add("Help follows");
    dst.Assign(blank);
    EXPECT_EQ(dst.Code(), "");
    EXPECT_EQ(dst.Text(), Lines({"Help follows"}));
    // The source had no enhanced code, so the earlier 5.1.1 is cleared rather than kept.
    EXPECT_FALSE(dst.EnhancedCode().Available());

    TIdReplyRFC rfcBlank;
    rfcBlank.Text().Add("t");
    TIdReplyRFC rfc;
    // An RFC reply with an empty code assigns without raising.
    EXPECT_NO_THROW(rfc.Assign(rfcBlank));
    EXPECT_EQ(rfc.Text(), Lines({"t"}));
}

// The exception carries the numeric code as ErrorCode, and its message is the text lines each
// ended by CR LF: two lines give "Relaying denied\r\nGo away\r\n".
TEST(ReplyRaise, CarriesCodeTextAndEnhancedCode) {
    TIdReplySMTP r;
    r.SetEnhReply(550, "5.7.1", "Relaying denied\r\nGo away");
    try {
        r.RaiseReplyError();
    } catch (const EIdSMTPReplyError& e) {
        EXPECT_EQ(e.ErrorCode(), 550);
        EXPECT_STREQ(e.what(), "Relaying denied\r\nGo away\r\n");
        EXPECT_EQ(e.EnhancedCode().ReplyAsStr(), "5.7.1");
    }
    TIdReplySMTP plain;
    // Without an enhanced code, the copy carried by the exception is unavailable.
    plain.SetReply(421, "closing");
    try {
        plain.RaiseReplyError();
    } catch (const EIdSMTPReplyError& e) {
        EXPECT_FALSE(e.EnhancedCode().Available());
    }
    TIdReplyRFC rfc;
    rfc.SetReply(452, "full");
    // The SMTP catch comes first, so an RFC reply raising the SMTP type is reported as a failure.
    try {
        rfc.RaiseReplyError();
    } catch (const EIdSMTPReplyError&) {
        ADD_FAILURE() << "RFC reply raised the SMTP error";
    } catch (const EIdReplyRFCError& e) {
        EXPECT_EQ(e.ErrorCode(), 452);
        EXPECT_STREQ(e.what(), "full\r\n");
    }
}

}  // namespace
