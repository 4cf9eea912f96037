/*
 * Checks the byte queue and the handler's line, capture, write and read operations, using a
 * scripted handler in place of a socket. Feed queues input cut into chunks of a chosen size, and
 * each receive hands out one chunk. When the script runs out, the handler acts as if the peer
 * closed, unless KeepOpen makes it wait and time out. Several tests replay one input at every
 * chunk size, so a terminator split across two receives must still be found. Sends are recorded
 * one entry per wire send, which lets tests check how writes are batched.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Core/IdBuffer.h"
#include "Core/IdExceptionCore.h"
#include "Platform/IdGlobal.h"
#include "ScriptedIOHandler.h"

namespace {

// The callback receives each count of removed bytes: 6 from ExtractToBytes plus 6 from Extract
// give the 12 checked at the end. Searching an empty buffer returns -1 without any checks, while
// an empty needle or a start equal to the size (11) throws. With true, ExtractToBytes appends to
// out instead of replacing it.
TEST(Buffer, AppendSearchExtractAndErrors) {
    int64_t removed = 0;
    TIdBuffer b([&](int64_t n) { removed += n; });
    EXPECT_EQ(b.IndexOf("x"), -1);  // empty buffer: no search errors
    b.Write("hello world");
    EXPECT_EQ(b.IndexOf("o"), 4);
    EXPECT_EQ(b.IndexOf("o", 5), 7);
    EXPECT_EQ(b.IndexOf("zz"), -1);
    EXPECT_THROW(b.IndexOf(""), EIdException);
    try {
        b.IndexOf("o", 11);
        FAIL();
    } catch (const EIdException& e) {
        EXPECT_STREQ(e.what(), "Buffer start position is invalid.");
    }
    try {
        b.Extract(12);
        FAIL();
    } catch (const EIdNotEnoughDataInBuffer& e) {
        EXPECT_STREQ(e.what(), "Not enough data in buffer. (12/11)");
    }
    std::string out = "<";
    b.ExtractToBytes(out, 6, true);
    EXPECT_EQ(out, "<hello ");
    b.Write("!");
    EXPECT_EQ(b.Extract(), "world!");
    EXPECT_EQ(removed, 12);
    EXPECT_EQ(b.Size(), 0);
}

// After removing 99000 of 100001 bytes, the consumed prefix outweighs the 1001 left. The storage
// is therefore compacted to at most the data plus one growth step, and the last byte written stays
// last.
TEST(Buffer, GivesStorageBackOnceConsumedBytesPrecedeData) {
    TIdBuffer b;
    b.Write(std::string(100000, 'a'));
    b.Write("b");
    b.Remove(99000);
    EXPECT_EQ(b.Size(), 1001);
    EXPECT_LE(b.Capacity(), 1001u + TIdBuffer::GrowthFactor);
    EXPECT_EQ(b.Peek().back(), 'b');
}

// A line reader takes small bites out of large receive blocks: the storage
// must stay in proportion to one block and the bytes must keep their order.
TEST(Buffer, StaysBoundedWhileConsumedInSmallBites) {
    TIdBuffer b;
    std::string block;
    // One block of just over 32768 bytes of numbered lines, so any reordering shows up in the
    // final compare.
    for (int i = 0; block.size() < 32768; ++i) block += "line " + std::to_string(i) + "\r\n";
    std::string expected, got;
    for (int round = 0; round < 200; ++round) {
        b.Write(block);
        expected += block;
        while (b.Size() > 100) got += b.Extract(78);
        // Bites of 78 leave fewer than 100 bytes after each round, so capacity must stay within
        // four blocks however many rounds run.
        EXPECT_LE(b.Capacity(), 4 * (block.size() + TIdBuffer::GrowthFactor));
    }
    got += b.Extract();
    EXPECT_EQ(got, expected);
}

// The same input cut at every chunk size reads the same.
TEST(ReadLine, TerminatorsAtEveryChunkSize) {
    // Mixes CR LF, a bare LF and a lone CR. ReadLine splits on LF and drops a CR just before it,
    // so the lone CR stays inside "a\rb".
    const std::string input = "EHLO x\r\nEHLO x\na\rb\nlast\r\n";
    for (std::size_t chunk = 1; chunk <= input.size(); ++chunk) {
        SCOPED_TRACE(chunk);
        TScriptedIOHandler h;
        h.Feed(input, chunk);
        EXPECT_EQ(h.ReadLine(), "EHLO x");
        EXPECT_EQ(h.ReadLine(), "EHLO x");
        EXPECT_EQ(h.ReadLine(), "a\rb");
        EXPECT_EQ(h.ReadLine(), "last");
        // Once the script is used up, the next read reports a graceful close.
        EXPECT_THROW(h.ReadLine(), EIdConnClosedGracefully);
    }
}

// The three-byte terminator arrives as "EN" and then "D", so the search must span both receives.
// The LF after it belongs to the next line.
TEST(ReadLine, MultiByteTerminatorSplitAcrossArrivals) {
    TScriptedIOHandler h;
    h.Feed("abcEN");
    h.Feed("D\nrestEND");
    EXPECT_EQ(h.ReadLine("END"), "abc");
    EXPECT_EQ(h.ReadLine("END"), "\nrest");
}

TEST(ReadLine, LineLengthLimitTable) {
    const std::string x16384(16384, 'x'), x16383(16383, 'x');
    // The limit is 16384: 16384 bytes before an LF pass, and so do 16383 before CR LF, but 16384
    // before CR LF go over because the CR counts. With maSplit, the first 16384 bytes return with
    // ReadLnSplit set and the rest follows: 3616 of the 20000, or an empty line when only CR LF
    // remains.
    struct Row {
        const char* Name;
        std::string Input;
        TIdMaxLineAction Action;
        bool Throws;
        std::string Line;
        bool Split;
        std::string Next;
    } rows[] = {
        {"16384+LF", x16384 + "\nz\n", maException, false, x16384, false, "z"},
        {"16383+CRLF", x16383 + "\r\nz\n", maException, false, x16383, false, "z"},
        {"16384+CRLF exc", x16384 + "\r\nz\n", maException, true, "", false, ""},
        {"16384+CRLF split", x16384 + "\r\nz\n", maSplit, false, x16384, true, ""},
        {"20000 no LF split", std::string(20000, 'y') + "\n", maSplit, false, std::string(16384, 'y'), true,
         std::string(3616, 'y')},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.Name);
        TScriptedIOHandler h;
        h.SetMaxLineAction(r.Action);
        // Chunks of 4096 make the limit cross partway through the arrivals, not within a single
        // receive.
        h.Feed(r.Input, 4096);
        if (r.Throws) {
            try {
                h.ReadLine();
                FAIL();
            } catch (const EIdReadLnMaxLineLengthExceeded& e) {
                EXPECT_STREQ(e.what(), "Max line length exceeded.");
            }
            // A failed read leaves the bytes where they were.
            bool split = false;
            // ReadLineSplit splits for this call only, leaving MaxLineAction unchanged. It returns
            // the 16384 bytes the failed read left in place; the CR LF then reads as an empty
            // line.
            EXPECT_EQ(h.ReadLineSplit(split), x16384);
            EXPECT_TRUE(split);
            EXPECT_EQ(h.MaxLineAction(), maException);
            EXPECT_EQ(h.ReadLine(), "");
            continue;
        }
        EXPECT_EQ(h.ReadLine(), r.Line);
        EXPECT_EQ(h.ReadLnSplit(), r.Split);
        EXPECT_EQ(h.ReadLine(), r.Next);
    }
}

TEST(ReadLine, OverlongLineFailsWithoutWaitingForItsEnd) {
    TScriptedIOHandler h;
    // KeepOpen stops a used-up script from reading as a close, so the failure can only come from
    // the length check.
    h.KeepOpen = true;
    h.Feed(std::string(20000, 'y'), 4096);
    EXPECT_THROW(h.ReadLine(), EIdReadLnMaxLineLengthExceeded);
    EXPECT_EQ(h.Fills, 5);  // 16384 bytes is not over; 20480 is, and no more were asked for
    // The 20000 bytes from the failed read are still buffered; with no limit, one fed LF completes
    // them as a line.
    h.SetMaxLineLength(0);  // no limit
    h.Feed("\n");
    EXPECT_EQ(h.ReadLine().size(), 20000u);
}

// With no terminator before the script ends, "abc" is held back, and each read throws instead of
// returning the fragment.
TEST(ReadLine, PartialLineNeverReturnedWhenPeerCloses) {
    TScriptedIOHandler h;
    h.Feed("abc");
    EXPECT_THROW(h.ReadLine(), EIdConnClosedGracefully);
    EXPECT_THROW(h.ReadLine(), EIdConnClosedGracefully);
}

// KeepOpen turns the exhausted script into a timeout, so the read returns empty with the flag set
// and keeps "par" for the next arrival to complete. A successful read clears the flag again.
TEST(ReadLine, TimeOutReturnsEmptyWithFlagAndKeepsBytes) {
    TScriptedIOHandler h;
    h.KeepOpen = true;
    h.Feed("par");
    EXPECT_EQ(h.ReadLine(), "");
    EXPECT_TRUE(h.ReadLnTimedOut());
    h.Feed("tial\n");
    EXPECT_EQ(h.ReadLine(), "partial");
    EXPECT_FALSE(h.ReadLnTimedOut());
}

// ReadNonEmptyLine skips lines holding only spaces and tabs and trims the line it returns.
// ReadDotLine drops one leading dot and sets atEnd only for a lone dot, for which it returns ".".
TEST(ReadLine, NonEmptyAndDotLines) {
    TScriptedIOHandler h;
    h.Feed("\r\n  \t\r\n  250 ok \r\n..a\r\n.b\r\n.\r\n");
    EXPECT_EQ(h.ReadNonEmptyLine(), "250 ok");
    bool atEnd = true;
    EXPECT_EQ(h.ReadDotLine(atEnd), ".a");
    EXPECT_FALSE(atEnd);
    EXPECT_EQ(h.ReadDotLine(atEnd, "\r\n"), "b");
    EXPECT_EQ(h.ReadDotLine(atEnd, "\r\n"), ".");
    EXPECT_TRUE(atEnd);
    TScriptedIOHandler g;
    g.Feed("\n\n\nx\n");
    // With three blank lines ahead, a limit of 2 returns an empty string instead of reaching "x".
    EXPECT_EQ(g.ReadNonEmptyLine(2), "");
}

// A leading dot loses one dot, and ". " with its trailing space is content. Only a bare dot ends
// the capture, and "after" stays unread. A chunk of npos feeds the whole input at once.
TEST(CaptureLines, UnstuffsAndStopsOnlyAtLoneDot) {
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::string::npos}) {
        SCOPED_TRACE(chunk);
        TScriptedIOHandler h;
        h.Feed("x\r\n..y\r\n.z\r\n. \r\n.\r\nafter\r\n", chunk);
        TStrings lines;
        EXPECT_EQ(h.CaptureLines(lines), 4);
        EXPECT_EQ(lines, (TStrings{"x", ".y", ".z", ". "}));
        EXPECT_EQ(h.ReadLine(), "after");
    }
    TScriptedIOHandler h;
    h.Feed("a\n..b\r\n.\r\n");
    TMemoryStream m;
    // With unstuffing off, "..b" is stored as sent, while the bare LF after "a" is still stored as
    // CR LF.
    EXPECT_EQ(h.CaptureLines(m, ".", false), 2);
    EXPECT_EQ(m.DataString(), "a\r\n..b\r\n");  // always CR LF; no unstuffing asked
}

// Lines that need no rule leave in whole runs; every other kind of line end
// and dotted line among them reads as it did one line at a time, wherever
// the arrivals cut the text.
TEST(CaptureLines, RunsOfPlainLinesBesideEveryRuleAtEveryChunkSize) {
    const std::string longLine = "0123456789abcdefghij0123456789abcdefghij";
    const std::string input = "plain line one\r\n" + longLine + "\r\n" + longLine +
                              "\r\na\rb\r\nc\r\r\nbare\n..dotted\r\n" + longLine +
                              "\r\nx\n.\nlast\r\n.\r\nafter\r\n";
    const std::string stored = "plain line one\r\n" + longLine + "\r\n" + longLine +
                               "\r\na\r\nb\r\nc\r\n\r\nbare\r\n.dotted\r\n" + longLine +
                               "\r\nx\r\n.\r\nlast\r\n";
    // Thirteen lines reach the stream: the lone CR splits "a\rb" in two, "c\r\r\n" gives "c" plus
    // an empty line, and the dot between bare LFs is kept as a line because CR LF text surrounds
    // it.
    for (std::size_t chunk = 1; chunk <= input.size(); ++chunk) {
        SCOPED_TRACE(chunk);
        TScriptedIOHandler h;
        h.Feed(input, chunk);
        TMemoryStream m;
        EXPECT_EQ(h.CaptureLines(m, ".", true), 13);
        EXPECT_EQ(m.DataString(), stored);
        EXPECT_EQ(h.ReadLine(), "after");
    }
}

// With a limit of 2, three lines pass but four throw, so the check fires only past the limit plus
// one.
TEST(CaptureLines, LineLimitAcceptsLimitPlusOne) {
    TScriptedIOHandler h;
    h.SetMaxCapturedLines(2);
    h.Feed("1\n2\n3\n.\n");
    TStrings lines;
    EXPECT_EQ(h.CaptureLines(lines), 3);
    h.Feed("1\n2\n3\n4\n.\n");
    try {
        h.CaptureLines(lines);
        FAIL();
    } catch (const EIdMaxCaptureLineExceeded& e) {
        EXPECT_STREQ(e.what(), "Maximum number of line allowed exceeded");
    }
}

// Dot-stuffed writes go one send per line, doubling a leading dot and ending with a lone dot line.
// With true, WriteLines puts a four-byte big-endian count (1 here) in the same send, and empty
// text sends nothing.
TEST(Write, LinesLeaveInOneSendAndDotStuffing) {
    TScriptedIOHandler h;
    h.WriteLines(TStrings{"250-a", "250-b", "250 c"});
    ASSERT_EQ(h.Sends.size(), 1u);
    EXPECT_EQ(h.Sends[0], "250-a\r\n250-b\r\n250 c\r\n");
    h.Sends.clear();
    h.WriteDotStuffedLines(TStrings{".a", "b"});
    EXPECT_EQ(h.Sends, (std::vector<std::string>{"..a\r\n", "b\r\n", ".\r\n"}));
    h.Sends.clear();
    h.WriteLines(TStrings{"x"}, true);
    EXPECT_EQ(h.Sends, (std::vector<std::string>{std::string("\0\0\0\1x\r\n", 7)}));
    h.Sends.clear();
    h.WriteText("");
    EXPECT_TRUE(h.Sends.empty());
}

// A threshold of 4 sends whenever four bytes gather, so "ij" is held back. Adding "joined\r\n"
// makes ten held bytes, which leave as two more sends, and CloseWriteBuffer flushes the final CR
// LF. Cancelling discards "gone" unsent.
TEST(Write, BufferThresholdFlushAndFailedWriteStillSendsWhatWasCollected) {
    TScriptedIOHandler h;
    h.OpenWriteBuffer(4);
    h.WriteText("abcdefghij");
    EXPECT_EQ(h.Sends, (std::vector<std::string>{"abcd", "efgh"}));
    h.WriteLines(TStrings{"joined"});  // inside an open buffer: joins it
    EXPECT_EQ(h.Sends.size(), 4u);
    h.CloseWriteBuffer();
    EXPECT_EQ(h.Sends.back(), "\r\n");
    EXPECT_FALSE(h.WriteBufferOpen());

    h.Sends.clear();
    h.OpenWriteBuffer();
    h.WriteText("gone");
    h.CancelWriteBuffer();
    h.WriteText("now");
    EXPECT_EQ(h.Sends, (std::vector<std::string>{"now"}));
}

// A send buffer of 4 cuts stream writes into 4-byte sends. No count sends from the position, 0
// sends the whole stream from its start, and 3 with true sends a four-byte length first. Asking 5
// bytes with 2 left throws EIdNoDataToRead.
TEST(Write, FromStreamSizesAndErrors) {
    TScriptedIOHandler h;
    h.SetSendBufferSize(4);
    TMemoryStream m("0123456789");
    m.SetPosition(6);
    h.WriteFromStream(m);     // from the position
    h.WriteFromStream(m, 0);  // whole stream
    m.SetPosition(2);
    h.WriteFromStream(m, 3, true);
    EXPECT_EQ(h.Sends,
              (std::vector<std::string>{"6789", "0123", "4567", "89", std::string("\0\0\0\3", 4), "234"}));
    m.SetPosition(8);
    EXPECT_THROW(h.WriteFromStream(m, 5), EIdNoDataToRead);
    try {
        h.WriteFileContents("/nonexistent/file.bin");
        FAIL();
    } catch (const EIdFileNotFound& e) {
        EXPECT_STREQ(e.what(), "File \"/nonexistent/file.bin\" not found");
    }
}

TEST(Read, ExactBytesIntegersAndStreams) {
    TScriptedIOHandler h;
    h.Feed(std::string("\0\0\1\2", 4) + "abc", 2);
    EXPECT_EQ(h.ReadInt32(), 0x0102);
    EXPECT_EQ(h.ReadBytes(2), "ab");
    EXPECT_THROW(h.ReadBytes(2), EIdConnClosedGracefully);  // one byte left, then closed

    // Without a count, ReadToStream reads a four-byte length (5) and then that many bytes, writing
    // them at the stream position so that the stream ends after them. With -1 and true, it reads
    // until the close.
    TScriptedIOHandler s;
    s.SetRecvBufferSize(3);
    s.Feed(std::string("\0\0\0\5", 4) + "hello" + "tail-until-close", 4);
    TMemoryStream m("XYZ-old-content");
    m.SetPosition(3);
    s.ReadToStream(m);
    EXPECT_EQ(m.DataString(), "XYZhello");
    TMemoryStream rest;
    s.ReadToStream(rest, -1, true);
    EXPECT_EQ(rest.DataString(), "tail-until-close");

    TScriptedIOHandler a;
    a.Feed("all of it", 2);
    EXPECT_EQ(a.ReadAll(), "all of it");
}

// The intercept sees each received chunk before the line search, so the upper-casing shows in the
// lines read, and it wraps each whole send. Close fires its OnDisconnect.
TEST(Handler, InterceptSeesEveryChunkAndMayChangeIt) {
    TScriptedIOHandler h;
    TIdConnectionIntercept i;
    std::vector<std::string> seen;
    i.OnReceive = [&](TIdConnectionIntercept&, std::string& b) {
        seen.push_back(b);
        b = Id::UpperCase(b);
    };
    i.OnSend = [&](TIdConnectionIntercept&, std::string& b) { b = "[" + b + "]"; };
    h.SetIntercept(&i);
    h.Feed("ab\ncd\n", 4);
    EXPECT_EQ(h.ReadLine(), "AB");
    EXPECT_EQ(h.ReadLine(), "CD");
    EXPECT_EQ(seen, (std::vector<std::string>{"ab\nc", "d\n"}));
    h.WriteLine("x");
    EXPECT_EQ(h.Sends, (std::vector<std::string>{"[x\r\n]"}));
    bool disconnected = false;
    i.OnDisconnect = [&](TIdConnectionIntercept&) { disconnected = true; };
    h.Close();
    EXPECT_TRUE(disconnected);
    EXPECT_FALSE(h.Opened());
}

// A destination without a colon leaves the host unchanged, and a non-numeric port gives port 0 and
// a Destination without a port. After the capture, the read progress equals all 7 bytes consumed.
TEST(Handler, DestinationAndReadProgress) {
    TScriptedIOHandler h;
    h.SetDestination("mail.example:2525");
    EXPECT_EQ(h.Host(), "mail.example");
    EXPECT_EQ(h.Port(), 2525);
    EXPECT_EQ(h.Destination(), "mail.example:2525");
    h.SetDestination("no-colon");
    EXPECT_EQ(h.Host(), "mail.example");
    h.SetDestination("[::1]:abc");
    EXPECT_EQ(h.Host(), "[::1]");
    EXPECT_EQ(h.Port(), 0);
    EXPECT_EQ(h.Destination(), "[::1]");

    int64_t last = 0;
    h.OnWork = [&](TIdComponent&, TWorkMode m, int64_t pos) {
        if (m == wmRead) last = pos;
    };
    h.Feed("a\nbb\n.\n");
    TStrings lines;
    h.CaptureLines(lines);
    EXPECT_EQ(last, 7);
}

}  // namespace
