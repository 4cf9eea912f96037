#pragma once
// The relay queue on disk: a folder "queue/" (mode 0700) beside the program
// with one file per message, "<id>.msg": the envelope as it came (sender,
// recipients, what the history needs) and after it the text as it goes out,
// its lines already dot-stuffed. It is written under a temporary name,
// flushed to the disk and renamed, and the folder is flushed: one file and
// one folder flush per message. What delivery learns later goes into
// "<id>.env" in the same form, replaced whole but never flushed: a crash
// that loses it only makes a recipient be tried again. Entries given up on
// move to "queue/failed/" with a "<id>.reason" file. Ids grow with time, so
// their order is the order of arrival.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TStream;

// Unix seconds now: the queue's times.
int64_t QueueNow();
// AUnix as local "YYYY-MM-DD HH:MM:SS", as the queue's lines and listing show a time.
std::string QueueTimeText(int64_t AUnix);

struct TQueueRecipient {
    enum class TState { qsPending, qsDelivered, qsFailed };
    TQueueRecipient() = default;
    explicit TQueueRecipient(std::string AAddress) : Address(std::move(AAddress)) {}
    std::string Address;
    TState State = TState::qsPending;
    int Attempts = 0;
    int64_t NextTry = 0;    // unix seconds
    std::string LastReply;  // the last reply or reason, one line
};

struct TQueueEntry {
    std::string Id;
    std::string From;     // the envelope sender; empty for a bounce
    int64_t Created = 0;  // unix seconds
    // A delivery report of our own: never answered by another one.
    bool Notification = false;
    // For the history and "--queue".
    std::string Client;
    std::string Login;
    std::string Subject;
    std::string MessageId;
    int64_t Size = 0;  // the text's bytes
    std::vector<TQueueRecipient> Recipients;
    // Where the text starts in the entry's file (not stored).
    int64_t TextOffset = 0;

    bool HasPending() const;
};

class TQueueStore {
public:
    // AFolder: the queue folder, with a trailing "/".
    explicit TQueueStore(std::string AFolder);
    const std::string& Folder() const { return FFolder; }
    std::string FailedFolder() const { return FFolder + "failed/"; }
    // The entry's file; its text starts at the entry's TextOffset.
    std::string TextPath(const std::string& AId) const { return FFolder + AId + ".msg"; }

    // Makes the folders (0700) when missing. Throws EIdException.
    void Open();

    // Stores a new entry: AWriteText writes the text into the stream given.
    // Sets AEntry.Id, Size and TextOffset. When it returns the entry survives
    // a crash (the file and the folder are flushed to the disk); when it
    // throws nothing of the entry is left. Any thread.
    void Add(TQueueEntry& AEntry, const std::function<void(TStream&)>& AWriteText);
    // Writes AEntry's state anew (atomically, not flushed). Throws EIdException.
    void Update(const TQueueEntry& AEntry);
    // The entry is done: its files go.
    void Remove(const std::string& AId);
    // The entry is given up: it moves to failed/ with AReason beside it.
    void MoveToFailed(const TQueueEntry& AEntry, const std::string& AReason);

    // Every whole entry, in the order of arrival. What a crash left half
    // made is removed; an entry that cannot be read moves to failed/. Each
    // such case adds a line to AProblems.
    std::vector<TQueueEntry> Load(std::vector<std::string>& AProblems);
    // The entries of a queue folder as they are, for a listing while the
    // server runs: nothing is removed or moved.
    static std::vector<TQueueEntry> List(const std::string& AFolder);
    // Entries in failed/.
    std::size_t FailedCount() const;
    // Messages in AFolder (a queue folder or its failed/), without reading them.
    static std::size_t MessageCount(const std::string& AFolder);

    // The envelope file's text and back (AEntry anew but for its Id); false
    // when AText is none.
    static std::string EnvelopeText(const TQueueEntry& AEntry);
    static bool ParseEnvelope(const std::string& AText, TQueueEntry& AEntry);

private:
    std::string NewId();
    void WriteEnvelope(const TQueueEntry& AEntry, const std::string& APath, bool AFlush);
    void SyncFolder(const std::string& AFolder);
    // The entry of AId in AFolder as its files say; false when it has none
    // that can be read.
    static bool ReadEntry(const std::string& AFolder, const std::string& AId, TQueueEntry& AEntry);

    std::string FFolder;
    std::atomic<int64_t> FLastId{0};
};
