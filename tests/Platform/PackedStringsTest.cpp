// The packed line list must read back exactly what a TStrings holds after
// the same operations, across its sparse index and with any byte in a line.
#include <gtest/gtest.h>

#include "Platform/IdException.h"
#include "Platform/IdStrings.h"

namespace {

// Compares through every read path: count, index, Text, Lines and range-for. A fault in any one of
// them shows up. The count is asserted first so indexing stays in range.
void ExpectSame(const TPackedStrings& APacked, const TStrings& AExpected, const std::string& AWhat) {
    ASSERT_EQ(APacked.Count(), AExpected.Count()) << AWhat;
    for (int i = 0; i < AExpected.Count(); ++i) ASSERT_EQ(APacked[i], AExpected[i]) << AWhat << " line " << i;
    EXPECT_EQ(APacked.Text(), AExpected.Text()) << AWhat;
    EXPECT_EQ(APacked.Lines(), AExpected) << AWhat;
    int n = 0;
    for (const std::string& line : APacked) EXPECT_EQ(line, AExpected[n++]) << AWhat;
    EXPECT_EQ(n, AExpected.Count()) << AWhat;
}

TEST(PackedStrings, SetTextSplitsAsTStringsDoes) {
    // Covers CR LF, bare LF, bare CR, doubled and trailing separators, an empty text, and
    // non-ASCII and control bytes inside lines.
    const std::string texts[] = {"",       "\r\n",         "a",           "a\r\nb",   "a\r\n",
                                 "a\nb\n", "a\rb\r\n\r\n", "\n\n\n",      "x\r\r\ny", "caf\xe9\r\n\x01z",
                                 "\r",     "a\r\n\n",      "lone\x01\r\n"};
    for (const std::string& text : texts) {
        TStrings expected;
        expected.SetText(text);
        TPackedStrings fromView, fromMoved;
        // The string_view and rvalue overloads must split the same way as TStrings.
        fromView.SetText(std::string_view(text));
        fromMoved.SetText(std::string(text));
        ExpectSame(fromView, expected, "view of [" + text + "]");
        ExpectSame(fromMoved, expected, "moved [" + text + "]");
    }
}

TEST(PackedStrings, AnyByteInALineAndDeletesAcrossTheIndex) {
    TStrings expected;
    TPackedStrings packed;
    for (int i = 0; i < 300; ++i) {
        std::string line = i % 7 == 0 ? std::string() : "line " + std::to_string(i);
        if (i % 11 == 0) line += "\n\x01n\x01";
        if (i % 13 == 0) line += std::string(1, '\0') + "\r";
        expected.Add(line);
        EXPECT_EQ(packed.Add(line), i);
    }
    ExpectSame(packed, expected, "after adding");
    // Deletes at both ends and twice at the same index, with each result checked against TStrings.
    for (int index : {299, 0, 63, 64, 64, 127, 130, 200, 1, 0}) {
        expected.Delete(index);
        packed.Delete(index);
        ExpectSame(packed, expected, "after deleting " + std::to_string(index));
    }
    while (expected.Count() > 0) {
        expected.Delete(expected.Count() - 1);
        packed.Delete(packed.Count() - 1);
    }
    ExpectSame(packed, expected, "emptied");
    packed.Add("again");
    EXPECT_EQ(packed.Text(), "again\r\n");
    // An index past the end and a negative delete both raise EIdException.
    EXPECT_THROW(packed[1], EIdException);
    EXPECT_THROW(packed.Delete(-1), EIdException);

    TPackedStrings copy;
    // Assign from the emptied TStrings, then one Add, must equal packed under operator==.
    copy.Assign(expected);
    copy.Add("again");
    EXPECT_TRUE(copy == packed);
}

// A copy (a display's) shares the text until one side changes: then only
// that side changes.
TEST(PackedStrings, CopiesShareTheTextUntilOneChanges) {
    TPackedStrings body;
    body.SetText(std::string("first\r\nsecond\r\n"));
    const TPackedStrings shown = body;
    // A copy shares the buffer until one side changes. Here the delete on body separates them, and
    // shown keeps both lines.
    EXPECT_TRUE(shown.SharesBufferWith(body));
    EXPECT_EQ(shown.Text(), "first\r\nsecond\r\n");

    body.Delete(1);
    EXPECT_FALSE(shown.SharesBufferWith(body));
    EXPECT_EQ(shown.Text(), "first\r\nsecond\r\n");
    EXPECT_EQ(body.Text(), "first\r\n");

    TPackedStrings again = body;
    again.Add("third");
    EXPECT_EQ(body.Text(), "first\r\n");
    EXPECT_EQ(again.Text(), "first\r\nthird\r\n");
    again.Clear();
    EXPECT_EQ(body.Count(), 1);
    // Two empty lists never report sharing.
    EXPECT_FALSE(TPackedStrings().SharesBufferWith(TPackedStrings()));
}

}  // namespace
