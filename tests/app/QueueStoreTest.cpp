/*
 * Tests the mail queue's on-disk store and the retry delay. Envelope text must give back every
 * field value unchanged, and malformed text must be refused. Add writes each message into its own
 * .msg file, and a write that throws leaves no files behind. Update adds a .env file that Load
 * reads back after a restart, while Load clears crash leftovers and moves unreadable messages into
 * failed/. The Entry, Files and Mode helpers build entries and look at the folder and its
 * permission bits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "Platform/IdException.h"
#include "Platform/IdStream.h"
#include "TestFolder.h"
#include "app/QueueDelivery.h"
#include "app/QueueStore.h"

namespace {

using TState = TQueueRecipient::TState;

// Fixed sender and creation time; each address is emplaced as a recipient with default state,
// attempts and reply.
TQueueEntry Entry(std::vector<std::string> ARecipients) {
    TQueueEntry e;
    e.From = "scanner@office.example";
    e.Created = 1700000000;
    for (auto& r : ARecipients) e.Recipients.emplace_back(r);
    return e;
}

// Lists only the top level of the folder, so the failed subfolder counts as the single name
// "failed"; a set makes the comparisons ignore order.
std::set<std::string> Files(const std::string& AFolder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(AFolder))
        names.insert(e.path().filename().string());
    return names;
}

// Only the permission bits are kept, so results compare directly with 0700 or 0600.
int Mode(const std::string& APath) {
    struct stat st {};
    ::stat(APath.c_str(), &st);
    return int(st.st_mode & 0777);
}

// Whatever the clients and upstreams put into a field comes back as it was,
// and cannot add a line or a field of its own.
TEST(QueueEnvelope, EveryValueComesBackAsItWas) {
    // Values a line-based format could trip on: empty text, blanks and tabs, a CR LF followed by
    // text shaped like a recipient line, percent signs, an embedded NUL (hence the explicit length
    // of 8), and bytes that are not valid UTF-8.
    const std::vector<std::string> values = {
        "",
        "plain",
        "with blank and\ttab",
        "line\r\nrcpt D 0 0 evil@example %",
        "percent %41 %",
        std::string("nul\0byte", 8),
        "caf\xC3\xA9 \xFF",
    };
    for (const std::string& v : values) {
        TQueueEntry e = Entry({"a@far.example", v.empty() ? "b@far.example" : v});
        e.From = v;
        e.Subject = v;
        e.Client = v;
        e.Login = v;
        e.MessageId = v;
        e.Notification = true;
        e.Size = 12345;
        e.Recipients[0].State = TState::qsDelivered;
        e.Recipients[0].Attempts = 3;
        e.Recipients[0].NextTry = 1700000600;
        e.Recipients[0].LastReply = v;
        e.Recipients[1].State = TState::qsFailed;
        const std::string text = TQueueStore::EnvelopeText(e);
        // The newline count is the same for every value, so no field's own CR, LF or NUL ever
        // becomes a line break in the text.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12) << text;
        TQueueEntry back;
        ASSERT_TRUE(TQueueStore::ParseEnvelope(text, back)) << text;
        EXPECT_EQ(back.From, v);
        EXPECT_EQ(back.Subject, v);
        EXPECT_EQ(back.Client, v);
        EXPECT_EQ(back.Login, v);
        EXPECT_EQ(back.MessageId, v);
        EXPECT_TRUE(back.Notification);
        EXPECT_EQ(back.Size, 12345);
        ASSERT_EQ(back.Recipients.size(), 2u);
        EXPECT_EQ(back.Recipients[0].State, TState::qsDelivered);
        EXPECT_EQ(back.Recipients[0].Attempts, 3);
        EXPECT_EQ(back.Recipients[0].NextTry, 1700000600);
        EXPECT_EQ(back.Recipients[0].LastReply, v);
        EXPECT_EQ(back.Recipients[1].Address, e.Recipients[1].Address);
        EXPECT_EQ(back.Recipients[1].State, TState::qsFailed);
    }
    // A valid one-recipient text to cut into broken variants.
    const std::string whole = TQueueStore::EnvelopeText(Entry({"a@far.example"}));
    TQueueEntry back;
    // Refused: empty text, a header with another number and nothing else, the text with its last
    // four bytes cut off, a header followed only by end, and a recipient line whose numeric field
    // is x.
    for (const std::string& broken :
         {std::string(), std::string("TarvixQueue 2\n"),
          whole.substr(0, whole.size() - 4),  // cut before its end
          std::string("TarvixQueue 1\nend\n"), whole.substr(0, whole.find("rcpt")) + "rcpt P x 0 a %\nend\n"})
        EXPECT_FALSE(TQueueStore::ParseEnvelope(broken, back)) << broken;
}

TEST(QueueStore, AnEntryIsWholeOrNotThere) {
    TTestFolder dir;
    const std::string q = dir.Path() + "queue/";
    TQueueStore store(q);
    // Open creates the queue folder and its failed subfolder, both mode 0700.
    store.Open();
    EXPECT_EQ(Mode(dir.Path() + "queue"), 0700);
    EXPECT_EQ(Mode(dir.Path() + "queue/failed"), 0700);

    TQueueEntry first = Entry({"a@far.example"});
    // The text is stored as given, dot-stuffing included: Size 23 is 12 for "Subject: one", 2 for
    // its CR LF, 2 for the blank line, and 5 plus 2 for "..dot".
    store.Add(first, [](TStream& AOut) { AOut.WriteString("Subject: one\r\n\r\n..dot\r\n"); });
    TQueueEntry second = Entry({"b@far.example", "c@far.example"});
    store.Add(second, [](TStream& AOut) { AOut.WriteString("Subject: two\r\n\r\nbody\r\n"); });
    // Ids compare as strings, so a later Add must yield the greater id.
    EXPECT_LT(first.Id, second.Id);  // the order of arrival
    EXPECT_EQ(first.Size, 23);
    // The .msg file holds the envelope ahead of the text, and TextOffset is where the text starts
    // in it.
    EXPECT_EQ(Mode(store.TextPath(first.Id)), 0600);
    EXPECT_EQ(dir.Read(store.TextPath(first.Id)).substr(std::size_t(first.TextOffset)),
              "Subject: one\r\n\r\n..dot\r\n");

    // A store that fails half-way (the disk full while the text is written) leaves nothing.
    TQueueEntry broken = Entry({"d@far.example"});
    // The writer throws after writing part of the text; Add lets the EIdException through.
    EXPECT_THROW(store.Add(broken,
                           [](TStream& AOut) {
                               AOut.WriteString("Subject: half\r\n");
                               throw EIdException("No space left on device");
                           }),
                 EIdException);
    // Neither entry has a .env file yet, and the aborted entry left no file of any kind.
    const std::set<std::string> two = {"failed", first.Id + ".msg", second.Id + ".msg"};
    EXPECT_EQ(Files(q), two);

    // What delivery learnt is read back with the entry.
    second.Recipients[0].State = TState::qsDelivered;
    second.Recipients[1].Attempts = 2;
    // Update writes the changed recipient state into second.Id's .env file.
    store.Update(second);
    // What a crash leaves: temporary files, the state of a message that was
    // done, a message that cannot be read.
    dir.Write("queue/0000000000000002.msg.tmp", "half");
    dir.Write("queue/0000000000000003.env", TQueueStore::EnvelopeText(Entry({"x@far.example"})));
    dir.Write("queue/0000000000000004.msg", "TarvixQueue 1\nfrom a\n");
    std::vector<std::string> problems;
    // A new store on the same folder, as after a restart; entries come back in id order, and the
    // .env state overrides the state in the .msg.
    const std::vector<TQueueEntry> loaded = TQueueStore(q).Load(problems);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].Id, first.Id);
    EXPECT_EQ(loaded[0].Size, 23);
    EXPECT_EQ(loaded[0].TextOffset, first.TextOffset);
    EXPECT_EQ(loaded[1].Id, second.Id);
    EXPECT_EQ(loaded[1].Recipients[0].State, TState::qsDelivered);
    EXPECT_EQ(loaded[1].Recipients[1].Attempts, 2);
    EXPECT_EQ(loaded[1].Size, second.Size);
    // Only the unreadable message is reported: the .tmp file and the lone .env file disappear
    // without a problem line.
    EXPECT_EQ(problems.size(), 1u);
    EXPECT_EQ(Files(q),
              (std::set<std::string>{"failed", first.Id + ".msg", second.Id + ".msg", second.Id + ".env"}));
    EXPECT_EQ(store.FailedCount(), 1u);  // the unreadable one, kept for a look
    // List counts only the waiting messages, not failed/ nor .env files.
    EXPECT_EQ(TQueueStore::List(q).size(), 2u);

    // MoveToFailed takes both files of the entry out of the queue folder and writes the reason
    // beside them; Remove deletes first's file.
    store.MoveToFailed(loaded[1], "recipient: c@far.example\nreply: 550 no\n");
    store.Remove(first.Id);
    EXPECT_EQ(Files(q), (std::set<std::string>{"failed"}));
    EXPECT_EQ(dir.Read(q + "failed/" + second.Id + ".reason"), "recipient: c@far.example\nreply: 550 no\n");
    EXPECT_EQ(store.FailedCount(), 2u);
    EXPECT_TRUE(TQueueStore::List(q).empty());
}

// Four threads add 25 entries each to one store; 100 distinct ids and 100 listed messages show no
// two Adds shared an id or a file.
TEST(QueueStore, IdsStayUniqueAcrossThreads) {
    TTestFolder dir;
    TQueueStore store(dir.Path() + "queue/");
    store.Open();
    std::vector<std::vector<std::string>> ids(4);
    std::vector<std::thread> threads;
    for (auto& mine : ids)
        threads.emplace_back([&store, &mine] {
            for (int i = 0; i < 25; ++i) {
                TQueueEntry e = Entry({"a@far.example"});
                store.Add(e, [](TStream& AOut) { AOut.WriteString("x\r\n"); });
                mine.push_back(e.Id);
            }
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& mine : ids) all.insert(mine.begin(), mine.end());
    EXPECT_EQ(all.size(), 100u);
    EXPECT_EQ(TQueueStore::List(dir.Path() + "queue/").size(), 100u);
}

// Delay is Retry times 2 to the power Attempts minus 1, capped at 3600: 60 with 6 attempts gives
// 60*32 = 1920, 7 attempts would give 3840 and is capped, and 2000 with 2 attempts gives 4000,
// also capped.
TEST(QueueDelivery, RetryDoublesUpToAnHour) {
    struct Case {
        int Retry, Attempts;
        int64_t Delay;
    } cases[] = {{60, 1, 60},    {60, 2, 120}, {60, 3, 240},    {60, 6, 1920},  {60, 7, 3600},
                 {60, 40, 3600}, {1, 1, 1},    {3600, 1, 3600}, {2000, 2, 3600}};
    for (const Case& c : cases)
        EXPECT_EQ(TQueueDelivery::RetryDelay(c.Retry, c.Attempts), c.Delay) << c.Retry << " " << c.Attempts;
}

}  // namespace
