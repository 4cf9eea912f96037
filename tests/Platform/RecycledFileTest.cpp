// Recycled files: a removed file leaves its path at once and its inode comes
// back under the next name holding only the new content; anything but a
// plain file of ours is deleted instead, and on another file system files
// are simply deleted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/IdRecycledFile.h"

namespace {

namespace fs = std::filesystem;

class RecycledFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "tarvix-recycle-XXXXXX").string();
        FRoot = ::mkdtemp(templ.data());
        fs::create_directory(FRoot + "/spare");
    }
    void TearDown() override { fs::remove_all(FRoot); }

    static ino_t Inode(const std::string& APath) {
        struct stat st {};
        EXPECT_EQ(::lstat(APath.c_str(), &st), 0) << APath;
        return st.st_ino;
    }
    static void Write(TRecycledFiles& AFiles, const std::string& APath, const std::string& AText) {
        AFiles.Create(APath, [&](TStream& AOut) {
            EXPECT_EQ(AOut.Position(), 0);
            AOut.WriteString(AText);
        });
    }
    static std::string Read(const std::string& APath) {
        std::ifstream in(APath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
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
            Write(files, path, texts[i]);
            EXPECT_EQ(Read(path), texts[i]) << i;
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << i;
            if (i == 0) inode = st.st_ino;
            EXPECT_EQ(st.st_ino, inode) << i;
            EXPECT_FALSE(files.HasSpare()) << i;

            EXPECT_TRUE(files.Remove(path)) << i;
            EXPECT_FALSE(files.Remove(path)) << i;
            EXPECT_FALSE(fs::exists(path)) << i;
            EXPECT_TRUE(files.HasSpare()) << i;
            EXPECT_EQ(std::distance(fs::directory_iterator(FRoot + "/spare"), fs::directory_iterator()), 1)
                << i;
        }
    }
    // The spare goes with its owner.
    EXPECT_TRUE(fs::is_empty(FRoot + "/spare"));
}

TEST_F(RecycledFiles, WhatIsNotAPlainFileOfOursIsDeletedNotKept) {
    TRecycledFiles files(FRoot + "/spare");
    const std::string target = FRoot + "/keep.txt";
    std::ofstream(target) << "not ours to empty";

    struct Case {
        const char* Name;
        void (*Make)(const std::string& APath, const std::string& ATarget);
    } cases[] = {
        {"link", [](const std::string& p, const std::string& t) { fs::create_symlink(t, p); }},
        {"second name", [](const std::string& p, const std::string& t) { fs::create_hard_link(t, p); }},
        {"readable by others",
         [](const std::string& p, const std::string&) {
             std::ofstream(p) << "x";
             ::chmod(p.c_str(), 0644);
         }},
    };
    for (const Case& c : cases) {
        const std::string path = FRoot + "/stored.eml";
        c.Make(path, target);
        EXPECT_TRUE(files.Remove(path)) << c.Name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.Name;
        EXPECT_FALSE(files.HasSpare()) << c.Name;
        EXPECT_EQ(Read(target), "not ours to empty") << c.Name;
    }
}

TEST_F(RecycledFiles, OnAnotherFileSystemFilesAreSimplyDeleted) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    struct stat here {
    }, shm{};
    ASSERT_EQ(::stat(FRoot.c_str(), &here), 0);
    ASSERT_EQ(::stat("/dev/shm", &shm), 0);
    if (here.st_dev == shm.st_dev) GTEST_SKIP() << "/dev/shm shares the test folder's file system";

    TRecycledFiles files("/dev/shm");
    for (int i = 0; i < 3; ++i) {
        const std::string path = FRoot + "/m" + std::to_string(i) + ".eml";
        Write(files, path, "text");
        EXPECT_TRUE(files.Remove(path));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(files.HasSpare());
    }
}

TEST_F(RecycledFiles, ACreateThatFailsSaysWhereAndWhy) {
    TRecycledFiles files(FRoot + "/spare");
    try {
        files.Create(FRoot + "/missing/m.eml", [](TStream&) {});
        FAIL() << "no error";
    } catch (const EIdFileOpenError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot create file \"" + FRoot + "/missing/m.eml\". No such file or directory");
    }
}

}  // namespace
