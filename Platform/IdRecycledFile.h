#pragma once
// Short-lived files whose inode is kept for the next one. On ext4 without a
// journal every freed inode is passed over, one by one, by the next file
// creations for minutes, so a program that makes and deletes a file per
// message gets slower with every message, and every freed block costs a
// discard on the device. Here each file is a second name of a spare file that
// waits in a folder of the same file system (owner-only, kept open): removing
// the file removes only that name, and the next file is the same inode under
// its new name, written over. Where that cannot work (another file system,
// one without links), files are created and deleted as usual.
// Thread-safe: files may be made and removed on any thread at once.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/IdStream.h"
#include "Platform/IdUniqueFd.h"

class TRecycledFiles;

// One file made by TRecycledFiles: removed when let go.
class TRecycledFile {
public:
    TRecycledFile() = default;
    ~TRecycledFile() { Remove(); }
    TRecycledFile(TRecycledFile&& AOther) noexcept;
    TRecycledFile& operator=(TRecycledFile&& AOther) noexcept;
    TRecycledFile(const TRecycledFile&) = delete;
    TRecycledFile& operator=(const TRecycledFile&) = delete;

    // Whether a file was made (false when its path was taken).
    explicit operator bool() const { return FOwner != nullptr; }
    const std::string& Path() const { return FPath; }
    // Deletes the file's path (whatever holds it by now); false when there
    // was nothing to delete or it was already removed.
    bool Remove();

private:
    friend class TRecycledFiles;
    TRecycledFiles* FOwner = nullptr;
    std::string FPath;
    TIdUniqueFd FSpare;  // the spare inode behind FPath; none without recycling
    std::string FSpareName;
    int64_t FSize = 0;
};

class TRecycledFiles {
public:
    // Spares wait in ASpareFolder (with or without the trailing "/"); at
    // most AMaxSpares of them, one per file alive at once.
    explicit TRecycledFiles(std::string ASpareFolder, std::size_t AMaxSpares = 8);
    // Deletes the spares. Every file made must be gone first.
    ~TRecycledFiles();
    TRecycledFiles(const TRecycledFiles&) = delete;
    TRecycledFiles& operator=(const TRecycledFiles&) = delete;

    // A new file at APath, readable and writable by the owner only, whose
    // content is what AWrite writes into the stream it is given (from
    // position 0; nothing else is left in the file). Never replaces a file:
    // when APath is taken, nothing is written and the result is empty.
    // Throws EIdFileOpenError "Cannot create file \"<path>\". <reason>", and
    // what AWrite or the file's stream throws (the file is gone then).
    TRecycledFile CreateNew(const std::string& APath, const std::function<void(TStream&)>& AWrite);

    // Spares waiting (for tests).
    std::size_t SpareCount() const;
    // Deletes the waiting spares (they hold the last messages' bytes); new
    // ones are made as files are. Any thread.
    void DiscardSpares();
    // Deletes the spares that processes which have ended left in the folder
    // (a crash, a kill): names of this class's own pattern only. Returns how
    // many were deleted.
    int RemoveStaleSpares() const;

private:
    friend class TRecycledFile;
    struct TSpare {
        TIdUniqueFd Fd;
        std::string Name;
        int64_t Size = 0;
    };
    enum class TLink { lkLinked, lkTaken, lkNone };
    bool TakeSpare(TSpare& ASpare);
    // Gives APath the spare's inode (lkLinked). lkTaken: a file holds APath,
    // the spare went back. lkNone: the spare is back or gone, APath is free
    // to be made plainly.
    TLink LinkSpare(TSpare& ASpare, const std::string& APath);
    TSpare MakeSpare();
    void GiveBack(TSpare ASpare);
    // Closes a spare and deletes its name, when the name still is its inode.
    static void Discard(TSpare& ASpare);

    const std::string FFolder;
    const std::size_t FMaxSpares;
    mutable std::mutex FLock;
    std::vector<TSpare> FSpares;
    unsigned FCounter = 0;
    bool FEnabled = true;
};
