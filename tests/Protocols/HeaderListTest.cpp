/*
 * Tests for the header list, the free folding and parameter helpers, and the MIME boundary stack.
 * Lookups match names without regard to case and join continuation lines. Setting a value folds it
 * after break characters and replaces any old continuation lines. Each check builds its own list,
 * so no state carries from one test to the next.
 */
#include <gtest/gtest.h>

#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdHeaderList.h"
#include "Protocols/IdMIMEBoundary.h"

namespace {

// Adds each string as a separate entry in order, so continuation lines stay separate and joining
// them is left to the lookup code.
TIdHeaderList Lines(std::initializer_list<std::string> ALines) {
    TIdHeaderList h;
    for (const auto& l : ALines) h.Add(l);
    return h;
}

// Rows trace edge cases. The value is trimmed, so no blank is needed after the colon. A name must
// match up to the colon, so "SubjectX" is skipped. A name cut at the first colon never equals
// "Sub:ject". Blank continuation lines add nothing.
TEST(HeaderList, ValueOfFindsFirstLineCaseBlindAndUnfolds) {
    struct Row {
        std::initializer_list<std::string> lines;
        std::string name, expected;
    } rows[] = {
        {{"Subject: Hello", "  World"}, "Subject", "Hello World"},
        {{"Content-Type: text/plain;", "\tcharset=x", " format=flowed"},
         "content-type",
         "text/plain; charset=x format=flowed"},
        {{"Subject: one", "Subject: two"}, "SUBJECT", "one"},
        {{"X-A: a", "Subject:tight  "}, "Subject", "tight"},
        {{"Subject: a", "X-B: b"}, "From", ""},
        {{"Subject: a", "\t"}, "Subject", "a"},
        {{"no separator here"}, "no separator here", ""},
        {{"Subject:", " a", "\tb"}, "Subject", "a b"},
        {{"Subject: x  ", " \t ", "\tb  "}, "Subject", "x b"},
        {{"Subject:", "  ", " "}, "Subject", ""},
        {{"SubjectX: a", "Subject: b"}, "Subject", "b"},
        {{"Sub:ject: a"}, "Sub:ject", ""},
    };
    for (const auto& r : rows) {
        TIdHeaderList h = Lines(r.lines);
        EXPECT_EQ(h.ValueOf(r.name), r.expected) << r.name;
    }
    // With Unfold off the continuation line " World" is ignored, and only the first line's value
    // is returned.
    TIdHeaderList h = Lines({"Subject: Hello", " World"});
    h.Unfold = false;
    EXPECT_EQ(h.ValueOf("Subject"), "Hello");
}

TEST(HeaderList, ValueOfJoinsManyContinuationLines) {
    // Every line keeps its own blanks around the word; the joined value has one
    // blank between words. Also guards the in-place join against losing or
    // doubling a separator when a line is blank.
    TIdHeaderList h;
    h.Add("X-Many:  w0 ");
    std::string expected = "w0";
    // The lines at i = 1000, 2000, … 19000 are blank: 19 lines that add no word and no separator
    // to the expected text.
    for (int i = 1; i < 20000; ++i) {
        if (i % 1000 == 0) {
            h.Add(" \t ");
            continue;
        }
        // Odd i starts with a tab and even i with three blanks. A trailing blank is added unless i
        // is a multiple of 3: i=1 gives "\tw1 ", i=3 gives "   w3".
        h.Add((i % 2 ? "\t" : "   ") + std::string("w") + std::to_string(i) + (i % 3 ? " " : ""));
        expected += " w" + std::to_string(i);
    }
    // A line without a leading blank ends the fold, so "Next" keeps its own value.
    h.Add("Next: value");
    EXPECT_EQ(h.ValueOf("x-many"), expected);
    EXPECT_EQ(h.ValueOf("Next"), "value");
}

TEST(HeaderList, NameAtHonoursSeparatorAndMatchCase) {
    TIdHeaderList h = Lines({"content-Type: x", "novalue", "Subject : y"});
    // NameAt returns the name in upper case unless MatchCase is set, and returns "" for a line
    // with no separator.
    EXPECT_EQ(h.NameAt(0), "CONTENT-TYPE");
    EXPECT_EQ(h.NameAt(1), "");
    EXPECT_EQ(h.IndexOfHeader("Content-type"), 0);
    EXPECT_EQ(h.IndexOfHeader("Subject"), -1);  // the blank before ":" is part of the name
    h.MatchCase = true;
    EXPECT_EQ(h.NameAt(0), "content-Type");
    // After MatchCase is set, IndexOfHeader still finds the line when given another case.
    EXPECT_EQ(h.IndexOfHeader("CONTENT-TYPE"), 0);

    // The constructor argument replaces ":" as the separator between name and value.
    TIdHeaderList eq("=");
    eq.Add("Content-ID=<a@b>");
    EXPECT_EQ(eq.NameAt(0), "CONTENT-ID");
    EXPECT_EQ(eq.ValueOf("content-id"), "<a@b>");
}

std::string Repeat(std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

TEST(HeaderList, SetValueFoldsAfterBreakCharacters) {
    // No break character at all: one line whatever its length.
    TIdHeaderList h;
    std::string longWord(200, 'x');
    h.SetValue("X-Long", longWord);
    ASSERT_EQ(h.Count(), 1);
    EXPECT_EQ(h[0], "X-Long: " + longWord);

    // A comma every 30 characters: cut after a comma once past column 78.
    TIdHeaderList c;
    // Six 30-character chunks make 180 characters, which is far past one line.
    std::string value = Repeat(std::string(29, 'a') + ",", 6);
    c.SetValue("To", value);
    ASSERT_GT(c.Count(), 1);
    for (int i = 0; i < c.Count(); ++i) {
        EXPECT_LE(c[i].size(), 78u) << c[i];
        if (i > 0) {
            EXPECT_EQ(c[i][0], ' ') << c[i];
        }
        if (i + 1 < c.Count()) {
            EXPECT_EQ(c[i].back(), ',') << c[i];
        }
    }
    // Unfolding puts one blank at each of the Count()-1 folds, so the joined value is that many
    // characters longer.
    EXPECT_EQ(c.ValueOf("To").size(), value.size() + size_t(c.Count() - 1))
        << "unfolding joins with one blank";

    // A comma inside double quotes is never a break.
    TIdHeaderList q;
    std::string quoted = "\"" + Repeat("bbbbbbbbb,", 12) + "\" <x@y>";
    q.SetValue("From", quoted);
    // The quoted part holds 12 × 10 = 120 characters, so the closing quote sits 121 places after
    // the opening one on the same line.
    EXPECT_EQ(q[0].find("\"") + 1 + 120, q[0].rfind("\"")) << "the quoted stretch stays on one line";
}

TEST(HeaderList, SetValueReplacesDeletesAndKeepsPosition) {
    TIdHeaderList h = Lines({"A: 1", "To: old,", " continued", "B: 2"});
    h.SetValue("to", "new");
    // The old continuation line goes with the header. The new line keeps the old position and the
    // name as passed.
    EXPECT_EQ(h.Text(), "A: 1\r\nto: new\r\nB: 2\r\n");
    h.SetValue("C", "3");
    EXPECT_EQ(h[3], "C: 3");
    h.SetValue("A", "");
    EXPECT_EQ(h.IndexOfHeader("A"), -1);
    h.SetValue("Missing", "");
    // Count traces 4 → 3 after the replace, 4 after adding C, 3 after deleting A, and 3 again
    // after deleting the missing name.
    EXPECT_EQ(h.Count(), 3);

    TIdHeaderList nf = Lines({"To: a,", " b", "X: y"});
    nf.Fold = false;
    nf.SetValue("To", "");
    // With Fold off, the delete removes only the header line, leaving " b" behind.
    EXPECT_EQ(nf.Text(), " b\r\nX: y\r\n") << "without Fold only the line itself goes";
    nf.SetValue("Long", Repeat("word, ", 30));
    // With Fold off the long value stays on one line: " b", "X: y" and "Long: …".
    EXPECT_EQ(nf.Count(), 3);
}

TEST(HeaderList, WrapHeaderTextKeepsExistingBreaks) {
    EXPECT_EQ(WrapHeaderText("a, b", "\r\n ", " ,", 78), "a, b");
    std::string s = "X: " + std::string(70, 'a') + " " + std::string(20, 'b');
    // "X: " plus 70 characters reaches column 73. Adding the 20 b's would pass 78, so the break
    // goes after the blank.
    EXPECT_EQ(WrapHeaderText(s, "\r\n ", " ,", 78),
              "X: " + std::string(70, 'a') + " \r\n " + std::string(20, 'b'));
    // A break already in the text is kept as it is and not doubled.
    EXPECT_EQ(WrapHeaderText("short,\r\n next", "\r\n ", " ,", 78), "short,\r\n next");
}

TEST(HeaderParamAndBoundary, Table) {
    struct Row {
        std::string value, param, expected;
    } params[] = {
        {"text/plain; charset=\"UTF-8\"; format=flowed", "CHARSET=", "UTF-8"},
        {"text/plain; CharSet=iso-8859-1; format=flowed", "charset=", "iso-8859-1"},
        {"text/plain", "CHARSET=", ""},
        {"application/pdf; name=\"a b.pdf", "NAME=", "a b.pdf"},
        {"application/pdf; name= x.pdf", "NAME=", " x.pdf"},
    };
    // Parameter names are matched without regard to case and include "=". An unclosed quote yields
    // the rest of the text, and an unquoted value keeps its leading blank.
    for (const auto& r : params) EXPECT_EQ(HeaderParam(r.value, r.param), r.expected) << r.value;

    struct BRow {
        std::string value, expected;
    } bounds[] = {
        {"multipart/mixed; boundary=abc; x=y", "abc"},
        {"multipart/mixed; boundary=\"a b\"", "a b"},
        {"multipart/mixed; BOUNDARY = \"q\"", "q"},
        {"multipart/mixed; boundary=\"unterminated", "unterminated"},
        {"multipart/mixed; boundary", ""},
        {"multipart/mixed; boundary=", ""},
        {"multipart/mixed", ""},
    };
    // Blanks around "=" are accepted; a missing or empty value gives "".
    for (const auto& r : bounds) EXPECT_EQ(TIdMIMEBoundary::FindBoundary(r.value), r.expected) << r.value;
}

TEST(MIMEBoundary, StacksBoundaryWithParentIndex) {
    TIdMIMEBoundary b;
    EXPECT_EQ(b.CurrentBoundary(), "");
    EXPECT_EQ(b.CurrentParentPart(), -1);
    b.PushBoundary("outer", -1);
    b.PushBoundary("inner", 3);
    EXPECT_EQ(b.Count(), 2);
    EXPECT_EQ(b.CurrentBoundary(), "inner");
    EXPECT_EQ(b.CurrentParentPart(), 3);
    b.PopBoundary();
    EXPECT_EQ(b.CurrentBoundary(), "outer");
    EXPECT_EQ(b.CurrentParentPart(), -1);
    b.PopBoundary();
    // Popping an empty stack is accepted and leaves Count() at 0.
    b.PopBoundary();
    EXPECT_EQ(b.Count(), 0);
}

}  // namespace
