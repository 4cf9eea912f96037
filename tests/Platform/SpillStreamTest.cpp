// The spill stream against a memory stream given the same operations, on
// both sides of the threshold; its temporary file leaves no name behind, and
// a file that cannot be created or written raises a stream error.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/IdFileUtils.h"
#include "Platform/IdSpillStream.h"
#include "tests/FileSizeLimit.h"

namespace {

// Checks TSpillStream, which keeps data in memory up to a threshold and moves it to an unnamed
// temporary file beyond that. The main test replays scripted writes, seeks, reads and size changes
// on a TSpillStream with Threshold 16 and on a TMemoryStream. It compares the results of writes,
// seeks and reads and the size and position after each step, then the whole content and whether
// the row spilled. Other tests check that the temporary file never has a name in its folder, that
// CreateUnnamedTempFile works with and without O_TMPFILE, and that failures to create or write the
// file raise the expected errors without losing data.
constexpr std::size_t Threshold = 16;

// Distinct, non-zero bytes, so that a misplaced or zero-filled block shows.
std::string Bytes(std::size_t ACount, char ASeed) {
    // Each byte is 'A' plus a value from 0 to 56, so it is never zero. For example, seed 1 gives
    // 'H', 'U', 'b' for i = 0, 1, 2 (offsets 7, 20, 33).
    std::string r(ACount, '\0');
    for (std::size_t i = 0; i < ACount; ++i) r[i] = char('A' + (std::size_t(ASeed) * 7 + i * 13) % 57);
    return r;
}

// One scripted step: Data is used by Write, and N is the seek offset, read count or new size.
// Origin applies to Seek only.
struct TOp {
    enum { Write, Seek, Read, SetSize } Kind;
    std::string Data;
    int64_t N = 0;
    TSeekOrigin Origin = soBeginning;
};
// W, S, R and Z build the four kinds of step, so the table rows stay short.
TOp W(std::string AData) {
    return {TOp::Write, std::move(AData)};
}
TOp S(int64_t AOffset, TSeekOrigin AOrigin = soBeginning) {
    return {TOp::Seek, {}, AOffset, AOrigin};
}
TOp R(int64_t ACount) {
    return {TOp::Read, {}, ACount};
}
TOp Z(int64_t ASize) {
    return {TOp::SetSize, {}, ASize};
}

// Rewinds first, so the comparison covers the whole stream wherever the last step left the
// position.
std::string Whole(TStream& AStream) {
    AStream.SetPosition(0);
    return AStream.ReadRest();
}

// A temporary folder of the test's own, removed afterwards.
struct TTempDir {
    std::string Path;
    TTempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the path is built in a
        // mutable string first.
        std::string t = Id::TempFolder() + "tarvix-spilltest-XXXXXX";
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        Path = t;
    }
    // Removes the folder and anything left in it, even when an expectation failed.
    ~TTempDir() { std::filesystem::remove_all(Path); }
    std::vector<std::string> Names() const {
        std::vector<std::string> r;
        for (const auto& e : std::filesystem::directory_iterator(Path)) r.push_back(e.path().filename());
        return r;
    }
};

TEST(SpillStream, BehavesAsAMemoryStreamAcrossTheThreshold) {
    const std::string big = Bytes(200000, 1);  // passes the 64 KB write block more than once
    // The rows show the spill rule: 10 + 6 = 16 bytes stay in memory and 17 spill. A five-byte
    // rewrite at 12 onto 14 bytes ends at 17 and spills. SetSize to 16 stays in memory and SetSize
    // to 40 spills.
    struct TRow {
        const char* Name;
        std::vector<TOp> Ops;
        bool Spilled;
    } rows[] = {
        {"ends below", {W(Bytes(10, 1))}, false},
        {"ends exactly at", {W(Bytes(10, 1)), W(Bytes(6, 2))}, false},
        {"one byte across", {W(Bytes(16, 1)), W("x")}, true},
        {"one write across", {W(Bytes(10, 1)), W(Bytes(40, 2))}, true},
        {"rewrite inside stays in memory", {W(Bytes(16, 1)), S(3), W("abc"), R(4)}, false},
        {"rewrite that ends past the end crosses", {W(Bytes(14, 1)), S(12), W("abcde")}, true},
        {"gap below the threshold is zeros", {W("ab"), S(10), W("cd")}, false},
        {"gap across the threshold is zeros", {W("ab"), S(30), W("cd")}, true},
        {"reads and seeks back and forth after spilling",
         {W(Bytes(50, 1)), S(0), R(5), S(-3, soCurrent), R(10), S(-5, soEnd), R(100), S(100), R(1), S(-7),
          R(2), S(20, soCurrent), R(8)},
         true},
        {"rewrite inside after spilling",
         {W(Bytes(50, 1)), S(5), W("XYZ"), S(45), W(Bytes(10, 2)), S(2), R(10)},
         true},
        {"many small writes, a rewrite inside the unwritten block, then appends",
         [&] {
             std::vector<TOp> ops;
             for (int i = 0; i < 150; ++i) ops.push_back(W(Bytes(1000, char(i))));
             ops.insert(ops.end(), {S(70000), W("rewritten"), R(20), S(0, soEnd), W("tail"), S(64),
                                    W("early"), S(0, soEnd), W("more")});
             // 150 writes of 1000 bytes make 150000. Offset 70000 lies in the second 64 KB block,
             // and the seek to 64 rewrites near the start after the appends.
             return ops;
         }(),
         true},
        {"a write larger than a block, then a read in the middle",
         {W("head"), W(big), S(131070), R(10)},
         true},
        {"size grows across with zeros", {W("abc"), Z(40), R(5), S(0, soEnd), W("z")}, true},
        {"size grows to exactly the threshold", {W("abc"), Z(16)}, false},
        {"size shrinks below the position after spilling", {W(Bytes(40, 1)), Z(20), R(5), W("after")}, true},
        {"size shrinks inside the unwritten block", {W(big), Z(199990), W("end"), S(199980), R(100)}, true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // A fresh pair for each row, so no row depends on another row's state.
        TSpillStream spill(Threshold);
        TMemoryStream mem;
        for (std::size_t i = 0; i < row.Ops.size(); ++i) {
            SCOPED_TRACE("operation " + std::to_string(i));
            const TOp& op = row.Ops[i];
            switch (op.Kind) {
                case TOp::Write:
                    EXPECT_EQ(spill.Write(op.Data.data(), op.Data.size()),
                              mem.Write(op.Data.data(), op.Data.size()));
                    break;
                case TOp::Seek:
                    EXPECT_EQ(spill.Seek(op.N, op.Origin), mem.Seek(op.N, op.Origin));
                    break;
                case TOp::Read: {
                    // Both buffers start as '?', so bytes that a read should leave alone are
                    // compared as well as the returned counts.
                    std::string a(std::size_t(op.N), '?'), b(std::size_t(op.N), '?');
                    EXPECT_EQ(spill.Read(a.data(), a.size()), mem.Read(b.data(), b.size()));
                    EXPECT_EQ(a, b);
                    break;
                }
                case TOp::SetSize:
                    spill.SetSize(op.N);
                    mem.SetSize(op.N);
                    break;
            }
            // Compared after every step, so a divergence is reported at the step that caused it.
            EXPECT_EQ(spill.Size(), mem.Size());
            EXPECT_EQ(spill.Position(), mem.Position());
        }
        EXPECT_EQ(spill.Spilled(), row.Spilled);
        // EXPECT_TRUE on the comparison keeps a mismatch of up to 200000 bytes from being printed
        // in full.
        EXPECT_TRUE(Whole(spill) == Whole(mem));
    }
}

TEST(SpillStream, LeavesNoNamedFileInTheFolder) {
    TTempDir dir;
    {
        TSpillStream s(Threshold, dir.Path);
        // Exactly Threshold bytes stay in memory, and the next write passes the threshold.
        s.WriteString(Bytes(Threshold, 1));
        EXPECT_FALSE(s.Spilled());
        s.WriteString(Bytes(100000, 2));
        ASSERT_TRUE(s.Spilled());
        // Checked while the stream still holds its file, and again after the stream is destroyed.
        EXPECT_TRUE(dir.Names().empty());
        EXPECT_EQ(Whole(s), Bytes(Threshold, 1) + Bytes(100000, 2));
    }
    EXPECT_TRUE(dir.Names().empty());
}

TEST(SpillStream, UnnamedTempFileWithAndWithoutOTmpfile) {
    TTempDir dir;
    // Both ways must yield a descriptor with no directory entry, mode 0600, link count 0, and
    // working reads and writes.
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "O_TMPFILE" : "named, unlinked at once");
        int fd = Id::CreateUnnamedTempFile(dir.Path, unnamed);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(dir.Names().empty());
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(::pwrite(fd, "abc", 3, 0), 3);
        char buf[3];
        EXPECT_EQ(::pread(fd, buf, 3, 0), 3);
        EXPECT_EQ(std::string(buf, 3), "abc");
        ::close(fd);
    }
}

TEST(SpillStream, FolderThatCannotTakeTheFileKeepsTheContent) {
    // The process id makes the name specific to this run, and this folder is never created.
    const std::string missing = Id::TempFolder() + "tarvix-no-such-folder-" + std::to_string(::getpid());
    TSpillStream s(Threshold, missing);
    s.WriteString(Bytes(10, 1));
    try {
        // 10 + 10 = 20 bytes passes the threshold of 16, so this write must create the file in the
        // missing folder.
        s.WriteString(Bytes(10, 2));
        FAIL() << "no error";
    } catch (const EIdFileOpenError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot create file \"" + missing + "/tarvix-spill-XXXXXX\". No such file or directory");
    }
    // After the failed spill the stream stays in memory with only the first write, and the second
    // write added nothing.
    EXPECT_FALSE(s.Spilled());
    EXPECT_EQ(Whole(s), Bytes(10, 1));
}

// A file-size limit makes the file's writes fail as a full disk would.
TEST(SpillStream, FullFileRaisesWriteError) {
    // With the limit in place the temporary file cannot grow past 200000 bytes, and the error text
    // expected below is the system text for that failure.
    TFileSizeLimit limit(200000);
    ASSERT_TRUE(limit.Applied());

    std::string error;
    int64_t written = 0;
    {
        TSpillStream s(Threshold);
        const std::string line = Bytes(1000, 3);
        try {
            // written counts only lines whose WriteString returned, so it is the amount accepted
            // before the error.
            for (; written < 1000000; written += int64_t(line.size())) s.WriteString(line);
        } catch (const EIdStreamError& e) {
            error = e.what();
        }
        // Reading what the file did take still works.
        if (!error.empty()) {
            s.SetPosition(0);
            std::string head(1000, '\0');
            EXPECT_EQ(s.Read(head.data(), head.size()), head.size());
            EXPECT_EQ(head, line);
        }
    }
    // Lifted only after the stream and its file are gone.
    limit.Lift();
    EXPECT_EQ(error, "Stream write error: File too large");
    EXPECT_GE(written, 200000);
    // The error may surface up to one 64 KB block plus the line in progress after the limit, so
    // written must lie in [200000, 266536).
    EXPECT_LT(written, 200000 + 65536 + 1000);
}

}  // namespace
