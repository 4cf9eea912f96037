/*
 * Exercises the message model: TIdMessage's defaults, setters that normalise or guard their
 * values, Reset, and the part list's counters and content-type rules. Attachment content goes
 * through OpenStoreStream and CloseStoreStream into a private file under the attachment temp
 * directory. The part owns that file and deletes it when the content is stored again or the part
 * is destroyed, while a part made from an existing path leaves its file alone. TIdOwnedFile
 * carries the same single-owner deletion on its own. Further tests check that StoreToFile copies
 * every byte and refuses existing destinations, and that temporary names stay distinct across
 * threads and skip planted links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "Platform/IdFileUtils.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdText.h"
#include "tests/Protocols/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using tarvix_test::ReadFile;

class TempDir : public tarvix_test::TempDir {
public:
    // Gives the shared TempDir helper this file's own label.
    TempDir() : tarvix_test::TempDir("tarvix-model") {}
};

void WriteFile(const std::string& APath, const std::string& AText) {
    // The binary flag keeps bytes exactly as given; the unnamed stream flushes and closes at the
    // end of the statement.
    std::ofstream(APath, std::ios::binary) << AText;
}

// Stores AContent as a read attachment would be stored.
TIdAttachmentFile& StoreAttachment(TIdMessage& AMsg, const std::string& AContent) {
    // CreateAttachmentPart returns a base reference; with no OnCreateAttachment handler set it
    // adds a TIdAttachmentFile, which the cast relies on.
    auto& a = static_cast<TIdAttachmentFile&>(AMsg.CreateAttachmentPart(TStrings{}));
    a.OpenStoreStream().WriteString(AContent);
    a.CloseStoreStream();
    return a;
}

TEST(Message, CreatedStateAndFrom) {
    TIdMessage m;
    EXPECT_EQ(m.AttachmentEncoding(), "MIME");
    EXPECT_EQ(m.Encoding(), meDefault);
    EXPECT_EQ(m.Priority, mpNormal);
    EXPECT_TRUE(m.UseNowForDate());
    EXPECT_TRUE(m.ConvertPreamble);
    EXPECT_EQ(m.FromList.Count(), 0);
    EXPECT_EQ(m.From().Address(), "");
    EXPECT_EQ(m.FromList.Count(), 1) << "reading From adds one empty item";
    // SetFrom replaces the single item instead of adding a second, so the count stays at 1 and the
    // address and name are split from the text.
    TIdEMailAddressItem a;
    a.SetText("Ann <ann@example.com>");
    m.SetFrom(a);
    EXPECT_EQ(m.FromList.Count(), 1);
    EXPECT_EQ(m.FromList[0].Address(), "ann@example.com");
    EXPECT_EQ(m.FromList[0].Name(), "Ann");
}

TEST(Message, MessageIdNormalisation) {
    struct Row {
        std::string in, out;
    } rows[] = {{"abc", "<abc>"}, {"<abc>", "<abc>"}, {"", ""}, {"<abc", "<abc>"}, {"abc>", "<abc>"}};
    for (const auto& r : rows) {
        TIdMessage m;
        m.SetInReplyTo(r.in);
        m.SetMessageId(r.in);
        EXPECT_EQ(m.InReplyTo(), r.out) << r.in;
        EXPECT_EQ(m.MessageId(), r.out) << r.in;
    }
}

TEST(Message, UseNowForDateAndEncoding) {
    TIdMessage m;
    // Switching UseNowForDate off stamps the current time into Date; switching it back on sets
    // Date to 0.
    m.SetUseNowForDate(false);
    EXPECT_GT(m.Date, 40000.0);
    TDateTime set = m.Date;
    m.SetUseNowForDate(false);
    EXPECT_EQ(m.Date, set) << "writing the current value changes nothing";
    m.SetUseNowForDate(true);
    EXPECT_EQ(m.Date, 0);

    // Choosing an encoding also resets AttachmentEncoding: plain text gives 'UUE' and MIME gives
    // 'MIME'; a later SetAttachmentEncoding overrides that.
    m.SetEncoding(mePlainText);
    EXPECT_EQ(m.AttachmentEncoding(), "UUE");
    m.SetEncoding(meMIME);
    EXPECT_EQ(m.AttachmentEncoding(), "MIME");
    m.SetAttachmentEncoding("xxe");
    EXPECT_EQ(m.AttachmentEncoding(), "xxe");
    // An unregistered kind raises EIdException naming the kind and leaves the earlier value
    // ('xxe') in place.
    try {
        m.SetAttachmentEncoding("BinHex");
        FAIL() << "unregistered kind accepted";
    } catch (const EIdException& e) {
        EXPECT_STREQ(e.what(), "Message encoder not found: BinHex");
    }
    EXPECT_EQ(m.AttachmentEncoding(), "xxe");
}

TEST(Message, ResetKeepsTheDocumentedMembers) {
    TIdMessage m;
    m.SetInReplyTo("x@y");
    m.NoDecode = true;
    m.ExceptionOnBlockedAttachments = true;
    m.SetAttachmentTempDirectory("/tmp/");
    m.SetAttachmentEncoding("QP");
    m.Subject = "s";
    m.Recipients.Add().SetAddress("a@b");
    m.RawHeaders.Add("Subject: s");
    m.BoundaryStack.PushBoundary("b", -1);
    m.SetEncoding(meMIME);
    m.SetAttachmentEncoding("QP");
    m.Priority = mpLow;
    m.Body.Add("line");
    m.Parts().Add<TIdText>();
    // Reset clears the content members but keeps InReplyTo, NoDecode,
    // ExceptionOnBlockedAttachments, the temp directory and AttachmentEncoding; the directory
    // reads back without its trailing slash.
    m.Reset();
    EXPECT_EQ(m.InReplyTo(), "<x@y>");
    EXPECT_TRUE(m.NoDecode);
    EXPECT_TRUE(m.ExceptionOnBlockedAttachments);
    EXPECT_EQ(m.AttachmentTempDirectory(), "/tmp");
    EXPECT_EQ(m.AttachmentEncoding(), "QP") << "Reset stores meDefault without touching AttachmentEncoding";
    EXPECT_EQ(m.Encoding(), meDefault);
    EXPECT_EQ(m.Subject, "");
    EXPECT_EQ(m.Recipients.Count(), 0);
    EXPECT_EQ(m.RawHeaders.Count(), 0);
    EXPECT_EQ(m.BoundaryStack.Count(), 0);
    EXPECT_EQ(m.Priority, mpNormal);
    EXPECT_EQ(m.Body.Count(), 0);
    EXPECT_EQ(m.Parts().Count(), 0);
}

TEST(MessageParts, CountersAndEffectiveContentType) {
    TIdMessage m;
    m.SetEncoding(meMIME);
    auto& digest = m.Parts().Add<TIdText>();
    digest.PartHeaders.Add("Content-Type: multipart/digest; boundary=d");
    auto& inDigest = m.Parts().Add<TIdText>();
    // ParentPart = 0 makes the multipart/digest part at index 0 the parent of this text part.
    inDigest.ParentPart = 0;
    inDigest.SetContentID("<c1>");
    auto& att = m.Parts().Add<TIdAttachmentFile>();
    // CountParts must run before the counters are read: two text parts, one attachment, and one
    // related part, the one with a Content-ID.
    m.Parts().CountParts();
    EXPECT_EQ(m.Parts().TextPartCount(), 2);
    EXPECT_EQ(m.Parts().AttachmentCount(), 1);
    EXPECT_EQ(m.Parts().RelatedPartCount(), 1);

    // Inside a digest an empty type defaults to message/rfc822, elsewhere under MIME to
    // text/plain, and under plain-text encoding there is no default.
    EXPECT_EQ(inDigest.EffectiveContentType(""), "message/rfc822");
    EXPECT_EQ(att.EffectiveContentType(""), "text/plain");
    // A given type is trimmed and cut at its first parameter.
    EXPECT_EQ(att.EffectiveContentType(" application/pdf ; name=x"), "application/pdf");
    m.SetEncoding(mePlainText);
    EXPECT_EQ(att.EffectiveContentType(""), "");

    // An empty Content-ID removes the header instead of storing an empty value.
    inDigest.SetContentID("");
    EXPECT_EQ(inDigest.PartHeaders.IndexOfHeader("Content-ID"), -1);
}

TEST(MessageParts, TextAndAttachmentHeaderAccessors) {
    TIdMessageParts parts;
    auto& t = parts.Add<TIdText>();
    t.PartHeaders.SetValue("Content-Type", "text/plain; charset=\"ISO-8859-1\"");
    EXPECT_EQ(t.HeaderContentType(), "text/plain");
    // Replacing the type keeps the charset parameter, which is rewritten with the name CHARSET;
    // SetCharSet then changes only its value.
    t.SetHeaderContentType("text/html");
    EXPECT_EQ(t.PartHeaders.ValueOf("Content-Type"), "text/html; CHARSET=\"ISO-8859-1\"");
    t.SetCharSet("UTF-8");
    EXPECT_EQ(t.PartHeaders.ValueOf("Content-Type"), "text/html; CHARSET=\"UTF-8\"");
    EXPECT_FALSE(t.IsBodyEightBit());
    // One byte above 127 is enough to mark the body as eight-bit.
    t.Body.Add("caf\xE9");
    EXPECT_TRUE(t.IsBodyEightBit());

    // A part made from a path takes the path's last component as Filename and does not own the
    // file.
    auto& a = parts.Add<TIdAttachmentFile>("/some/folder/report.pdf");
    EXPECT_EQ(a.Filename, "report.pdf");
    EXPECT_FALSE(a.OwnsStoredFile());
    a.PartHeaders.SetValue("Content-Type", "application/pdf; name=\"r.pdf\"");
    a.SetContentDisposition("attachment; filename=r.pdf");
    EXPECT_EQ(a.HeaderContentType(), "application/pdf");
    EXPECT_EQ(a.ContentTypeName(), "r.pdf");
    EXPECT_EQ(a.ContentDisposition(), "attachment");

    auto& copy = parts.Add<TIdAttachmentFile>();
    copy.Assign(a);
    EXPECT_EQ(copy.Filename, "report.pdf");
    EXPECT_EQ(copy.PartHeaders.Text(), a.PartHeaders.Text());
    // Assign copies the filename and headers but leaves ContentPath empty, so the copy does not
    // share or own the stored file.
    EXPECT_EQ(copy.ContentPath, "") << "Assign copies headers and name, not content";
}

TEST(AttachmentFile, TemporaryFileIsPrivateAndLivesAsLongAsThePart) {
    TempDir dir;
    std::string tempPath;
    {
        TIdMessage m;
        m.SetAttachmentTempDirectory(dir.Path + "/");
        auto& a = StoreAttachment(m, "content");
        tempPath = a.ContentPath;
        EXPECT_EQ(fs::path(tempPath).parent_path(), fs::path(dir.Path));
        std::string name = fs::path(tempPath).filename().string();
        EXPECT_EQ(name.substr(0, 6), "Tarvix");
        // The name is the 'Tarvix' prefix, 8 hex digits and '.tmp': 6 + 8 + 4 = 18 characters.
        EXPECT_EQ(name.size(), 6u + 8u + 4u);
        EXPECT_EQ(name.substr(14), ".tmp");
        struct stat st;
        ASSERT_EQ(::stat(tempPath.c_str(), &st), 0);
        // Mode 0600 lets only the owning user read or write the temporary file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(a.OwnsStoredFile());
        EXPECT_FALSE(a.Blocked);
        EXPECT_EQ(ReadFile(tempPath), "content");

        // A part made from an existing file never deletes it.
        WriteFile(dir / "keep.pdf", "keep");
        // This part dies with m at the end of the block, yet keep.pdf must remain while the stored
        // temporary file must go.
        m.Parts().Add<TIdAttachmentFile>(dir / "keep.pdf");
    }
    EXPECT_FALSE(fs::exists(tempPath));
    EXPECT_TRUE(fs::exists(dir / "keep.pdf"));
}

TEST(AttachmentFile, StoringAgainDeletesTheEarlierTemporaryFile) {
    TempDir dir;
    TIdMessage m;
    m.SetAttachmentTempDirectory(dir.Path);
    auto& a = StoreAttachment(m, "first");
    const std::string first = a.ContentPath;
    // Storing again picks a new name and removes the earlier file.
    a.OpenStoreStream().WriteString("second");
    a.CloseStoreStream();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_NE(a.ContentPath, first);
    EXPECT_EQ(ReadFile(a.ContentPath), "second");
}

TEST(OwnedFile, OneOwnerAtATimeDeletesTheFile) {
    TempDir dir;
    WriteFile(dir / "a", "a");
    WriteFile(dir / "b", "b");
    {
        TIdOwnedFile a(dir / "a");
        // A moved-from TIdOwnedFile no longer owns anything, so only one of the two deletes the
        // file.
        TIdOwnedFile moved(std::move(a));
        EXPECT_FALSE(a.Owns());
        {
            TIdOwnedFile b(dir / "b");
            b = std::move(moved);  // lets "b" go, takes "a"
            EXPECT_FALSE(fs::exists(dir / "b"));
        }
        EXPECT_FALSE(fs::exists(dir / "a")) << "the last owner deletes it";
    }
    WriteFile(dir / "c", "c");
    TIdOwnedFile c(dir / "c");
    // Reset deletes the owned file and drops ownership, so a second Reset removes nothing even
    // when a file of that name is back.
    c.Reset();
    EXPECT_FALSE(fs::exists(dir / "c"));
    EXPECT_FALSE(c.Owns());
    WriteFile(dir / "c", "again");
    c.Reset();
    EXPECT_TRUE(fs::exists(dir / "c")) << "nothing owned after Reset";
}

TEST(AttachmentFile, NeverWritesThroughALinkPlantedAtTheNextName) {
    TempDir dir;
    WriteFile(dir / "victim", "untouched");
    // Plant links at the names the next few milliseconds would give.
    std::string first = MakeTempFileName(dir.Path);
    // Characters 6 to 13 of the name are parsed as hex, and the next 200 values are formatted back
    // with %08X in the same shape so that one link is planted for each name.
    uint32_t n = uint32_t(std::stoul(fs::path(first).filename().string().substr(6, 8), nullptr, 16));
    for (uint32_t i = 0; i < 200; ++i) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", n + i);
        fs::create_symlink(dir / "victim", dir / (std::string("Tarvix") + hex + ".tmp"));
    }
    TIdMessage m;
    m.SetAttachmentTempDirectory(dir.Path);
    auto& a = StoreAttachment(m, "payload");
    // The store must land on a name that is not a link, and the link target keeps its text.
    EXPECT_FALSE(fs::is_symlink(a.ContentPath));
    EXPECT_EQ(ReadFile(a.ContentPath), "payload");
    EXPECT_EQ(ReadFile(dir / "victim"), "untouched");
}

TEST(AttachmentFile, StoreToFileCopiesAndRefusesToOverwrite) {
    TempDir dir;
    TIdMessage m;
    m.SetAttachmentTempDirectory(dir.Path);
    // The embedded NUL, with the length of 7 given explicitly, checks that the copy is byte-exact
    // and not cut at a terminator.
    auto& a = StoreAttachment(m, std::string("bin\0ary", 7));
    a.StoreToFile(dir / "one.bin");
    a.StoreToFile(dir / "two.bin");
    EXPECT_EQ(ReadFile(dir / "one.bin"), std::string("bin\0ary", 7));
    EXPECT_EQ(ReadFile(dir / "two.bin"), std::string("bin\0ary", 7));
    EXPECT_TRUE(fs::exists(a.ContentPath)) << "a copy, not a move";

    WriteFile(dir / "exists.bin", "old");
    // A link to an existing file counts as an existing destination as well, so the copy does not
    // go through it.
    fs::create_symlink(dir / "exists.bin", dir / "link.bin");
    // The path and the system's reason come with the text.
    const std::pair<std::string, const char*> failures[] = {
        {dir / "exists.bin", "File exists"},
        {dir / "link.bin", "File exists"},
        {dir / "no/such/folder.bin", "No such file or directory"},
    };
    for (const auto& [dest, reason] : failures) {
        try {
            a.StoreToFile(dest);
            ADD_FAILURE() << dest;
        } catch (const EIdException& e) {
            // The message is 'Error saving attachment. ', then the path, ': ' and the system's
            // reason text.
            EXPECT_EQ(std::string(e.what()), "Error saving attachment. " + dest + ": " + reason);
        }
    }
    // The refused copies left the existing destination unchanged.
    EXPECT_EQ(ReadFile(dir / "exists.bin"), "old");
    // Content that is gone names the content's file, not the destination.
    const std::string content = a.ContentPath;
    // Removing the content file makes the source open fail, and no destination file is created.
    fs::remove(content);
    try {
        a.StoreToFile(dir / "three.bin");
        ADD_FAILURE();
    } catch (const EIdException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error saving attachment. " + content + ": No such file or directory");
    }
    EXPECT_FALSE(fs::exists(dir / "three.bin"));
}

TEST(AttachmentFile, StoreToFileCopiesEveryByteWhateverTheSize) {
    TempDir dir;
    // Sizes 0, 1, 65537 and 3 << 20 (3 MiB) cover an empty copy, a tiny one, one just past 64 KiB
    // and one of many blocks.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65537), std::size_t(3) << 20}) {
        std::string content(size, '\0');
        // A pattern that varies along the data, so shifted or repeated blocks would not match.
        for (std::size_t i = 0; i < size; ++i) content[i] = char(i * 131 + i / 977);
        TIdMessage m;
        m.SetAttachmentTempDirectory(dir.Path);
        auto& a = StoreAttachment(m, content);
        std::string dest = dir / ("copy" + std::to_string(size));
        a.StoreToFile(dest);
        EXPECT_TRUE(ReadFile(dest) == content) << size;
    }
}

TEST(AttachmentFile, StoreToFileCopiesAFileThatClaimsToBeEmpty) {
    // Kernel files report size 0 and refuse the in-kernel copy; their text
    // must still arrive.
    TempDir dir;
    TIdMessage m;
    auto& a = m.Parts().Add<TIdAttachmentFile>("/proc/self/status");
    a.StoreToFile(dir / "status");
    EXPECT_NE(ReadFile(dir / "status").find("Name:"), std::string::npos);
}

TEST(AttachmentFile, VanishedContentIsBlocked) {
    TempDir dir;
    // With ExceptionOnBlockedAttachments off, CloseStoreStream quietly marks the part Blocked and
    // StoreToFile then fails; with it on, CloseStoreStream raises EIdMessageCannotLoad naming the
    // path. Either way Blocked ends true.
    for (bool raise : {false, true}) {
        TIdMessage m;
        m.SetAttachmentTempDirectory(dir.Path);
        m.ExceptionOnBlockedAttachments = raise;
        auto& a = static_cast<TIdAttachmentFile&>(m.CreateAttachmentPart(TStrings{}));
        a.OpenStoreStream().WriteString("x");
        fs::remove(a.ContentPath);
        if (raise) {
            try {
                a.CloseStoreStream();
                ADD_FAILURE() << "no error";
            } catch (const EIdMessageCannotLoad& e) {
                EXPECT_EQ(e.Message(), "Attachment " + a.ContentPath + " is blocked.");
            }
        } else {
            a.CloseStoreStream();
            EXPECT_THROW(a.StoreToFile(dir / "out"), EIdException);
        }
        EXPECT_TRUE(a.Blocked);
    }
}

TEST(AttachmentFile, CreateAttachmentPartUsesTheHandlersPart) {
    TIdMessage m;
    TIdAttachmentFile* mine = nullptr;
    // The handler adds its own part to the message and hands it back through AAtt;
    // CreateAttachmentPart must return that part and add nothing more.
    m.OnCreateAttachment = [&](TIdMessage& AMsg, const TStrings& AHeaders, TIdAttachment*& AAtt) {
        EXPECT_EQ(AHeaders.Values("Content-Type"), "a/b");
        mine = &AMsg.Parts().Add<TIdAttachmentFile>();
        AAtt = mine;
    };
    TStrings headers{"Content-Type=a/b"};
    EXPECT_EQ(&m.CreateAttachmentPart(headers), mine);
    EXPECT_EQ(m.Parts().Count(), 1);
    // A handler that sets nothing makes CreateAttachmentPart add a part of its own, which raises
    // the count to 2.
    m.OnCreateAttachment = [](TIdMessage&, const TStrings&, TIdAttachment*&) {};
    m.CreateAttachmentPart(headers);
    EXPECT_EQ(m.Parts().Count(), 2) << "an empty answer falls back to a new attachment file";
}

TEST(TempFileName, FolderRules) {
    TempDir dir;
    // An existing folder gives '<folder>/Tarvix...', a missing one gives a bare name, and an empty
    // folder uses Id::TempFolder(), whose result must end in a separator for the prefix check to
    // match.
    std::string inDir = MakeTempFileName(dir.Path);
    EXPECT_EQ(inDir.rfind(dir.Path + "/Tarvix", 0), 0u) << inDir;
    std::string noDir = MakeTempFileName(dir / "missing");
    EXPECT_EQ(noDir.rfind("Tarvix", 0), 0u) << noDir;
    EXPECT_EQ(MakeTempFileName("").rfind(Id::TempFolder() + "Tarvix", 0), 0u);
}

TEST(TempFileName, ManyFilesFromSeveralThreadsGetDistinctNames) {
    // Four messages filled at once, as four pipeline runs of separate
    // processes or threads could: every part must own a file of its own.
    TempDir dir;
    // 4 threads × 500 parts = 2000 stores, each with distinct text, so two parts sharing one file
    // would show as wrong content.
    constexpr int kThreads = 4, kParts = 500;
    std::vector<std::unique_ptr<TIdMessage>> msgs;
    for (int t = 0; t < kThreads; ++t) {
        msgs.push_back(std::make_unique<TIdMessage>());
        msgs.back()->SetAttachmentTempDirectory(dir.Path);
    }
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kParts; ++i)
                    StoreAttachment(*msgs[t], std::to_string(t) + "/" + std::to_string(i));
            });
        for (auto& th : threads) th.join();
    }
    std::set<std::string> paths;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kParts; ++i) {
            // Index i is the i-th store of thread t, because each message is filled by one thread
            // only.
            auto& a = static_cast<TIdAttachmentFile&>(msgs[t]->Parts()[i]);
            paths.insert(a.ContentPath);
            EXPECT_EQ(ReadFile(a.ContentPath), std::to_string(t) + "/" + std::to_string(i));
        }
    // 2000 distinct paths mean that no two parts share a file.
    EXPECT_EQ(paths.size(), std::size_t(kThreads * kParts));
    // Destroying the messages must delete every temporary file, leaving the directory empty.
    msgs.clear();
    EXPECT_TRUE(fs::is_empty(dir.Path)) << "every part deleted its own file";
}

}  // namespace
