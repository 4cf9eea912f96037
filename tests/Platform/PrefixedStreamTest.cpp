// The prefixed view reads as one memory stream holding prefix + rest, at
// every read size and after seeks that land on either side of the seam.
#include <gtest/gtest.h>

#include <string>

#include "Platform/IdPrefixedStream.h"
#include "Platform/IdSpillStream.h"

namespace {

TEST(PrefixedStream, ReadsAsOneStreamAtEveryChunkSize) {
    const std::string prefix = "Received: from a\r\n";
    std::string rest;
    for (int i = 0; i < 300; ++i) rest += "line " + std::to_string(i) + "\r\n";
    TSpillStream inner(100);  // the message spills, as a large one does
    inner.WriteString(rest);
    ASSERT_TRUE(inner.Spilled());
    for (std::size_t chunk :
         {std::size_t(1), std::size_t(7), prefix.size(), prefix.size() + 1, std::size_t(4096)}) {
        SCOPED_TRACE(chunk);
        inner.SetPosition(123);  // the view reads the rest from its beginning regardless
        TPrefixedStream view(prefix, inner);
        EXPECT_EQ(view.Size(), int64_t(prefix.size() + rest.size()));
        std::string got, buf(chunk, '\0');
        for (std::size_t n; (n = view.Read(buf.data(), chunk)) > 0;) got.append(buf, 0, n);
        EXPECT_TRUE(got == prefix + rest);
        EXPECT_EQ(view.Position(), view.Size());
    }
}

TEST(PrefixedStream, SeeksLikeAMemoryStream) {
    TMemoryStream inner("0123456789");
    TPrefixedStream view("abcde", inner);
    TMemoryStream whole("abcde0123456789");
    const struct {
        int64_t Offset;
        TSeekOrigin Origin;
        std::size_t Count;
    } rows[] = {
        {3, soBeginning, 4}, {-2, soCurrent, 3},   {-4, soEnd, 10}, {-100, soCurrent, 2},
        {5, soBeginning, 1}, {50, soBeginning, 3}, {0, soEnd, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.Offset) + " from " + std::to_string(row.Origin));
        EXPECT_EQ(view.Seek(row.Offset, row.Origin), whole.Seek(row.Offset, row.Origin));
        std::string a(row.Count, '?'), b(row.Count, '?');
        EXPECT_EQ(view.Read(a.data(), a.size()), whole.Read(b.data(), b.size()));
        EXPECT_EQ(a, b);
    }
}

TEST(PrefixedStream, IsReadOnly) {
    TMemoryStream inner("rest");
    TPrefixedStream view("head", inner);
    EXPECT_THROW(view.WriteString("x"), EIdStreamError);
    EXPECT_THROW(view.SetSize(2), EIdStreamError);
    EXPECT_EQ(view.ReadRest(), "headrest");
    EXPECT_EQ(inner.DataString(), "rest");
}

}  // namespace

namespace {

// A replaced header block: the rest counts from its start offset only.
TEST(PrefixedStream, RestFromAnOffset) {
    TMemoryStream inner("Bcc: x\r\n\r\nbody\r\n");
    TPrefixedStream view("To: y\r\n\r\n", inner, 10);
    EXPECT_EQ(view.Size(), 15);
    std::string got(64, '\0');
    got.resize(view.Read(got.data(), got.size()));
    EXPECT_EQ(got, "To: y\r\n\r\nbody\r\n");
}

}  // namespace
