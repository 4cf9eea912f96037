// Attachments held in memory up to a threshold and in an unnamed temporary
// file past it: the content survives either way, saving never replaces a
// file, and a failed save leaves nothing behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/IdException.h"
#include "Protocols/IdAttachmentMemory.h"
#include "Protocols/IdMessage.h"
#include "tests/FileSizeLimit.h"

namespace {

namespace fs = std::filesystem;

// Tests TIdAttachmentMemory on both sides of its threshold. A fixture gives each test its own
// temporary folder, with a tmp subfolder set as the message's attachment temporary directory.
// Stored adds an attachment to the message, writes the text through the store stream and closes
// it. The tests then compare MemoryHeld, the content read back and the saved file. They also check
// that StoreToFile refuses an existing or unreachable path and leaves no file when a size limit
// stops it.
std::string Content(std::size_t ACount) {
    std::string r(ACount, '\0');
    for (std::size_t i = 0; i < ACount; ++i) r[i] = char(i * 131 + i / 251);
    return r;
}

std::string ReadFile(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class AttachmentMemory : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "tarvix-attmem-XXXXXX").string();
        // mkdtemp fills in the XXXXXX suffix in place, and the result gets a trailing slash so
        // that names can be appended.
        FDir = std::string(::mkdtemp(templ.data())) + "/";
        // Set before any attachment is stored, and the subfolder is created at once, before any
        // spill can need it.
        FMsg.SetAttachmentTempDirectory(FDir + "tmp");
        fs::create_directory(FDir + "tmp");
    }
    void TearDown() override { fs::remove_all(FDir); }

    TIdAttachmentMemory& Stored(const std::string& AText, std::size_t AThreshold) {
        // The attachment belongs to FMsg's parts, so the returned reference stays valid for as
        // long as the fixture lives.
        auto& att = FMsg.Parts().Add<TIdAttachmentMemory>(AThreshold);
        att.OpenStoreStream().WriteString(AText);
        att.CloseStoreStream();
        return att;
    }

    std::string FDir;
    TIdMessage FMsg;
};

TEST_F(AttachmentMemory, ContentSurvivesOnBothSidesOfTheThreshold) {
    struct Case {
        std::size_t Size, Threshold, Held;
    } cases[] = {{0, 16, 0}, {16, 16, 16}, {17, 16, 0}, {300000, 1 << 20, 300000}, {300000, 0, 0}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string text = Content(c.Size);
        TIdAttachmentMemory& att = Stored(text, c.Threshold);
        EXPECT_EQ(att.MemoryHeld(), c.Held) << c.Size;
        EXPECT_EQ(att.OpenReadStream().ReadRest(), text) << c.Size;
        att.CloseReadStream();
        // A new name for each case, since StoreToFile refuses an existing file.
        const std::string path = FDir + "saved" + std::to_string(n++);
        att.StoreToFile(path);
        EXPECT_EQ(ReadFile(path), text) << c.Size;
        // Read again after a save: the content is still there from its start.
        EXPECT_EQ(att.OpenReadStream().ReadRest(), text) << c.Size;
    }
    // Spilled content leaves no name in the temporary folder.
    EXPECT_TRUE(fs::is_empty(FDir + "tmp"));
}

TEST_F(AttachmentMemory, SavingNeverReplacesAndLeavesNothingOnFailure) {
    TIdAttachmentMemory& att = Stored("new content", 1024);
    // A file that already exists, with content of its own.
    std::ofstream(FDir + "taken") << "old";
    struct Case {
        std::string Path, Reason;
    } cases[] = {
        {FDir + "taken", "File exists"},
        {FDir + "nofolder/x.pdf", "No such file or directory"},
    };
    for (const Case& c : cases) {
        try {
            att.StoreToFile(c.Path);
            ADD_FAILURE() << "no error for " << c.Path;
        } catch (const EIdException& e) {
            // The message joins a fixed prefix, the path and the system text for the failure.
            EXPECT_EQ(std::string(e.what()), "Error saving attachment. " + c.Path + ": " + c.Reason);
        }
    }
    // The refused save left the existing content as it was, and the failed one created no folder.
    EXPECT_EQ(ReadFile(FDir + "taken"), "old");
    EXPECT_FALSE(fs::exists(FDir + "nofolder"));
}

TEST_F(AttachmentMemory, AFullDiskLeavesNoPartialFile) {
    // In memory, and in its temporary file (copied in the kernel).
    for (std::size_t threshold : {std::size_t(1) << 20, std::size_t(0)}) {
        // Stored before the limit, so only the save is held to 4096 bytes. The 100000 bytes stay
        // in memory at 1 MiB and go to the file at 0.
        TIdAttachmentMemory& att = Stored(Content(100000), threshold);
        TFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Applied());
        try {
            att.StoreToFile(FDir + "big.pdf");
            ADD_FAILURE() << "no error, threshold " << threshold;
        } catch (const EIdException& e) {
            EXPECT_EQ(std::string(e.what()), "Error saving attachment. " + FDir + "big.pdf: File too large");
        }
        limit.Lift();
        // Checked after the limit is lifted: the failed save left no file behind.
        EXPECT_FALSE(fs::exists(FDir + "big.pdf")) << threshold;
    }
}

}  // namespace
