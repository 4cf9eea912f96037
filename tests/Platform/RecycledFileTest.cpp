// Recycled files: a removed file leaves its path at once and its inode comes
// back under the next name holding only the new content; a taken path is
// never written over; a spare whose name was taken over is not used; on
// another file system files are simply created and deleted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/IdRecycledFile.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own directory from mkdtemp with a spare subdirectory. TearDown deletes it
// all.
class RecycledFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "tarvix-recycle-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer from data().
        FRoot = ::mkdtemp(templ.data());
        fs::create_directory(FRoot + "/spare");
    }
    void TearDown() override { fs::remove_all(FRoot); }

    static ino_t Inode(const std::string& APath) {
        struct stat st {};
        // lstat does not follow a symlink. On failure the path is recorded and the zeroed inode
        // returned.
        EXPECT_EQ(::lstat(APath.c_str(), &st), 0) << APath;
        return st.st_ino;
    }
    static TRecycledFile Write(TRecycledFiles& AFiles, const std::string& APath, const std::string& AText) {
        // Checks that the stream starts at position 0, so a reused inode is written from its
        // start.
        return AFiles.CreateNew(APath, [&](TStream& AOut) {
            EXPECT_EQ(AOut.Position(), 0);
            AOut.WriteString(AText);
        });
    }
    static std::string Read(const std::string& APath) {
        std::ifstream in(APath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts the entries on disk, independently of what SpareCount reports.
    std::size_t SpareFiles() const {
        return std::size_t(std::distance(fs::directory_iterator(FRoot + "/spare"), fs::directory_iterator()));
    }

    std::string FRoot;
};

TEST_F(RecycledFiles, ARemovedFileComesBackUnderTheNextNameWithOnlyTheNewContent) {
    {
        TRecycledFiles files(FRoot + "/spare");
        // Longer, shorter, equal and empty contents after one another.
        const char* texts[] = {"first message, the longest", "second", "third!", ""};
        ino_t inode = 0;
        for (int i = 0; i < 4; ++i) {
            const std::string path = FRoot + "/m" + std::to_string(i) + ".eml";
            TRecycledFile file = Write(files, path, texts[i]);
            ASSERT_TRUE(file) << i;
            EXPECT_EQ(file.Path(), path);
            EXPECT_EQ(Read(path), texts[i]) << i;
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << i;
            // Records the first inode. Every later file is made after the previous Remove and must
            // reuse it.
            if (i == 0) inode = st.st_ino;
            EXPECT_EQ(st.st_ino, inode) << i;
            EXPECT_EQ(files.SpareCount(), 0u) << i;

            EXPECT_TRUE(file.Remove()) << i;
            // A second Remove of the same file returns false.
            EXPECT_FALSE(file.Remove()) << i;
            EXPECT_FALSE(fs::exists(path)) << i;
            EXPECT_EQ(files.SpareCount(), 1u) << i;
            EXPECT_EQ(SpareFiles(), 1u) << i;
        }
    }
    // The spare goes with its owner.
    EXPECT_TRUE(fs::is_empty(FRoot + "/spare"));
}

TEST_F(RecycledFiles, ATakenPathIsNeverWrittenOver) {
    TRecycledFiles files(FRoot + "/spare");
    const std::string path = FRoot + "/taken.eml";
    // Once before any spare exists, once with one waiting.
    for (int round = 0; round < 2; ++round) {
        // A foreign file sits on the path before each CreateNew. It must fail without calling the
        // writer or changing the file.
        std::ofstream(path) << "someone else's";
        bool wrote = false;
        TRecycledFile file = files.CreateNew(path, [&](TStream&) { wrote = true; });
        EXPECT_FALSE(file) << round;
        EXPECT_FALSE(wrote) << round;
        EXPECT_EQ(Read(path), "someone else's") << round;
        fs::remove(path);
        // Creating and removing another file leaves one spare, so round 1 runs with a spare
        // waiting.
        Write(files, FRoot + "/free.eml", "x").Remove();
        EXPECT_EQ(files.SpareCount(), 1u) << round;
    }
}

TEST_F(RecycledFiles, FilesAliveAtOnceEachHaveTheirOwnInodeAndSparesAreKeptUpToTheLimit) {
    TRecycledFiles files(FRoot + "/spare", 2);
    std::vector<TRecycledFile> alive;
    for (int i = 0; i < 3; ++i)
        alive.push_back(Write(files, FRoot + "/a" + std::to_string(i), "text " + std::to_string(i)));
    EXPECT_NE(Inode(FRoot + "/a0"), Inode(FRoot + "/a1"));
    EXPECT_NE(Inode(FRoot + "/a1"), Inode(FRoot + "/a2"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Read(FRoot + "/a" + std::to_string(i)), "text " + std::to_string(i));
    // Destroying the three files removes them, but with a limit of 2 only two are kept as spares.
    alive.clear();  // removed when let go
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(FRoot + "/a" + std::to_string(i))) << i;
    EXPECT_EQ(files.SpareCount(), 2u);
    EXPECT_EQ(SpareFiles(), 2u);

    // Threads that make and remove files at once each get a whole file of
    // their own.
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string path = FRoot + "/t" + std::to_string(t) + "-" + std::to_string(i);
                // Lengths run from 100 to 999 bytes of the thread's letter. For example, t = 1 and
                // i = 2 gives (74 + 11) % 900 + 100 = 185 bytes of 'b'.
                const std::string text(std::size_t(100 + (i * 37 + t * 11) % 900), char('a' + t));
                TRecycledFile file = Write(files, path, text);
                // Each thread writes only its own slot of wrong, so no lock is needed.
                if (!file || Read(path) != text) ++wrong[t];
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_LE(files.SpareCount(), 2u);
    EXPECT_EQ(SpareFiles(), files.SpareCount());
}

TEST_F(RecycledFiles, ASpareWhoseNameWasTakenOverIsNotUsed) {
    TRecycledFiles files(FRoot + "/spare");
    Write(files, FRoot + "/first.eml", "first").Remove();
    ASSERT_EQ(SpareFiles(), 1u);
    const std::string spare = fs::directory_iterator(FRoot + "/spare")->path().string();
    // Another file now stands where the spare was.
    const std::string foreign = FRoot + "/foreign";
    std::ofstream(foreign) << "not ours";
    // The rename puts a different inode under the spare's name.
    fs::rename(foreign, spare);

    const std::string path = FRoot + "/second.eml";
    TRecycledFile file = Write(files, path, "second");
    ASSERT_TRUE(file);
    EXPECT_EQ(Read(path), "second");
    // The new file must not take the foreign inode, and the foreign content survives the later
    // Remove.
    EXPECT_NE(Inode(path), Inode(spare));
    EXPECT_EQ(Read(spare), "not ours");
    file.Remove();
    EXPECT_EQ(Read(spare), "not ours");
}

TEST_F(RecycledFiles, OnAnotherFileSystemFilesAreSimplyCreatedAndDeleted) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    struct stat here {
    }, shm{};
    ASSERT_EQ(::stat(FRoot.c_str(), &here), 0);
    ASSERT_EQ(::stat("/dev/shm", &shm), 0);
    // Runs only when /dev/shm exists and lies on a different device from the test folder.
    if (here.st_dev == shm.st_dev) GTEST_SKIP() << "/dev/shm shares the test folder's file system";

    const auto shmFiles = [] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator("/dev/shm"))
            n += e.path().filename().string().rfind(".tarvix-spare-", 0) == 0;
        return n;
    };
    const std::size_t before = shmFiles();
    // Spares on another file system are not used: SpareCount stays 0, and no spare entries are
    // left behind.
    TRecycledFiles files("/dev/shm");
    for (int i = 0; i < 3; ++i) {
        const std::string path = FRoot + "/m" + std::to_string(i) + ".eml";
        TRecycledFile file = Write(files, path, "text");
        ASSERT_TRUE(file);
        EXPECT_EQ(Read(path), "text");
        EXPECT_TRUE(file.Remove());
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(files.SpareCount(), 0u);
    }
    EXPECT_EQ(shmFiles(), before);
}

TEST_F(RecycledFiles, AFailedCreateOrWriteLeavesNothingAndSaysWhereAndWhy) {
    TRecycledFiles files(FRoot + "/spare");
    // Round 0 runs with no spare. Round 1 runs with the spare left by the Remove at the end of
    // round 0.
    for (int round = 0; round < 2; ++round) {  // without and with a spare
        try {
            files.CreateNew(FRoot + "/missing/m.eml", [](TStream&) {});
            FAIL() << "no error";
        } catch (const EIdFileOpenError& e) {
            // The message names the quoted path and gives the system's reason.
            EXPECT_EQ(std::string(e.what()),
                      "Cannot create file \"" + FRoot + "/missing/m.eml\". No such file or directory");
        }
        const std::string path = FRoot + "/half.eml";
        // An exception from the writer reaches the caller, and the half-written file is gone
        // afterwards.
        EXPECT_THROW(files.CreateNew(path,
                                     [](TStream& AOut) {
                                         AOut.WriteString("half a message");
                                         throw EIdStreamError("Stream read error");
                                     }),
                     EIdStreamError);
        EXPECT_FALSE(fs::exists(path)) << round;
        Write(files, FRoot + "/whole.eml", "x").Remove();
    }
    // The spare that held half a message still gives a file of the new content only.
    TRecycledFile file = Write(files, FRoot + "/after.eml", "ok");
    // Exactly "ok" comes back, with no leftover bytes of the half message.
    EXPECT_EQ(Read(FRoot + "/after.eml"), "ok");
}

}  // namespace
