/*
 * Exercises TIdIOHandlerStream over owned and borrowed streams, and TIdIOHandlerStreamMsg, which
 * reads one stream as a dot-terminated message. Each test drives a handler through Open, line
 * reads and writes, and Close. The tests check who frees the streams and that a '.' line follows
 * whatever the data ends with. They also check that handler reads and reads through a TIdTCPStream
 * wrapped around the same handler share one sequence of lines, and where the line length limit
 * falls.
 */
#include <gtest/gtest.h>

#include "Core/IdExceptionCore.h"
#include "Protocols/IdIOHandlerStreamMsg.h"
#include "Protocols/IdTCPStream.h"

namespace {

// Tells when it is destroyed, so that ownership shows.
class TWatchedStream : public TMemoryStream {
public:
    // AGone is held by reference, so the flag must outlive the stream; two streams may share one
    // flag, as the borrowed case below does.
    TWatchedStream(std::string AData, bool& AGone) : TMemoryStream(std::move(AData)), FGone(AGone) {}
    ~TWatchedStream() override { FGone = true; }

private:
    bool& FGone;
};

TEST(IOHandlerStream, OwnedStreamsGoWithCloseBorrowedOnesStay) {
    bool inGone = false, outGone = false;
    {
        // Passing unique_ptrs hands both streams to the handler, so Close must destroy them and
        // clear both stream pointers.
        TIdIOHandlerStream h(std::make_unique<TWatchedStream>("in\n", inGone),
                             std::make_unique<TWatchedStream>("", outGone));
        h.Open();
        EXPECT_EQ(h.ReadLine(), "in");
        h.WriteLine("out");
        h.Close();
        EXPECT_TRUE(inGone);
        EXPECT_TRUE(outGone);
        EXPECT_EQ(h.ReceiveStream(), nullptr);
        EXPECT_EQ(h.SendStream(), nullptr);
    }
    bool ownedGone = false;
    { TIdIOHandlerStream h(std::make_unique<TWatchedStream>("", ownedGone), nullptr); }
    EXPECT_TRUE(ownedGone) << "the destructor frees streams never closed";

    bool borrowedGone = false;
    // Both borrowed streams report into one flag, so a destruction of either by the handler would
    // show.
    TWatchedStream in("in\n", borrowedGone), out("", borrowedGone);
    {
        TIdIOHandlerStream h(&in, &out);
        h.Open();
        EXPECT_EQ(h.ReadLine(), "in");
        h.WriteLine("out");
        h.Close();
        EXPECT_EQ(h.SendStream(), &out);
    }
    EXPECT_FALSE(borrowedGone);
    EXPECT_EQ(out.DataString(), "out\r\n");
}

TEST(IOHandlerStreamMsg, SuppliesTheTerminatorAfterAnyEnding) {
    struct Row {
        std::string data;
        std::vector<std::string> lines;
    } rows[] = {
        {"", {""}}, {"a", {"a"}}, {"a\n", {"a"}}, {"a\r", {"a"}}, {"a\r\n", {"a"}}, {"a\r\nb", {"a", "b"}},
    };
    // Every ending, even an empty stream, yields the data's lines and then a supplied '.' line;
    // 'a\r' gives 'a' and then '.', so a lone CR still ends a line.
    for (const auto& r : rows) {
        TMemoryStream s(r.data);
        TIdIOHandlerStreamMsg h(s);
        h.Open();
        std::vector<std::string> got;
        for (;;) {
            std::string line = h.ReadLine();
            if (line == ".") break;
            got.push_back(line);
        }
        EXPECT_EQ(got, r.lines) << r.data;
        EXPECT_FALSE(h.IsConnected()) << r.data;
        EXPECT_THROW(h.ReadLine(), EIdConnClosedGracefully) << "nothing after the terminator";
    }
}

TEST(IOHandlerStreamMsg, HandlerReadsAndFastReadsShareOneSequence) {
    // The 20000-character line is longer than the 16384-character piece size, so it must come back
    // in two pieces; '..three' checks that one leading dot is removed.
    TMemoryStream s("one\r\ntwo\r\n..three\r\n" + std::string(20000, 'x') + "\r\n.\r\nafter\r\n");
    TIdIOHandlerStreamMsg h(s);
    h.Open();
    EXPECT_EQ(h.ReadLine(), "one");  // pulls the whole block into the input buffer
    std::string line;
    ASSERT_TRUE(h.ReadMessageLine(line, "\n", -1));
    EXPECT_EQ(line, "two");
    // The TIdTCPStream reads through h, so it continues after 'two' instead of starting anew.
    TIdTCPStream source(h);
    ASSERT_TRUE(source.ReadMessageLine(line, "\n", 0));
    EXPECT_EQ(line, ".three");
    bool complete = false;
    ASSERT_TRUE(source.ReadMessageLinePiece(line, complete, true, "\n"));
    EXPECT_EQ(line.size(), 16384u);
    EXPECT_FALSE(complete);
    ASSERT_TRUE(source.ReadMessageLinePiece(line, complete, false, "\n"));
    // 20000 - 16384 = 3616 characters remain for the second piece, which completes the line.
    EXPECT_EQ(line.size(), 20000u - 16384u);
    EXPECT_TRUE(complete);
    EXPECT_FALSE(h.ReadMessageLine(line, "\n", -1)) << "the stored '.' line ends the message";
    EXPECT_EQ(h.ReadLine(), "after");
}

TEST(IOHandlerStreamMsg, LineLimitAndBinaryTerminator) {
    // Both lines hold 16384 characters, one ended by LF and one by CR LF, so the CR counts against
    // the limit and tips the second line over it.
    TMemoryStream s(std::string(16384, 'a') + "\n" + std::string(16384, 'b') + "\r\nc\rd\r\n");
    TIdIOHandlerStreamMsg h(s);
    h.Open();
    std::string line;
    ASSERT_TRUE(h.ReadMessageLine(line, "\n", -1));
    EXPECT_EQ(line.size(), 16384u) << "16384 characters and LF are accepted";
    EXPECT_THROW(h.ReadMessageLine(line, "\n", -1), EIdReadLnMaxLineLengthExceeded)
        << "16384 characters and CR LF are one too many";
    TMemoryStream b("c\rd\ne\r\n");
    TIdIOHandlerStreamMsg hb(b);
    hb.Open();
    ASSERT_TRUE(hb.ReadMessageLine(line, "\r\n", 0));
    EXPECT_EQ(line, "c\rd\ne") << "binary parts end lines at CR LF only";
}

}  // namespace
