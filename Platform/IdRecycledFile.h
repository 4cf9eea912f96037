#pragma once
// Short-lived files whose inode is kept for the next one. On ext4 without a
// journal every freed inode is passed over, one by one, by the next file
// creations for minutes, so a program that makes and deletes a file per
// message gets slower with every message, and every freed block costs a
// discard on the device. Here a removed file is moved to a spare name in a
// folder of the same file system instead (owner-only, its old content still
// in it), and the next Create moves it back under its new name and writes
// over it. Where that cannot work (another file system), files are created
// and deleted as usual.
// Not thread-safe: one owner, or callers under one lock.
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/IdStream.h"

class TRecycledFiles {
public:
    // The spare waits in ASpareFolder (with or without the trailing "/");
    // nothing is created there before the first Remove.
    explicit TRecycledFiles(std::string ASpareFolder);
    // Deletes the spare.
    ~TRecycledFiles();
    TRecycledFiles(const TRecycledFiles&) = delete;
    TRecycledFiles& operator=(const TRecycledFiles&) = delete;

    // A new file at APath, readable and writable by the owner only, whose
    // content is what AWrite writes into the stream it is given (from
    // position 0; nothing else is left in the file). An existing file there
    // is replaced. Throws EIdFileOpenError "Cannot create file \"<path>\".
    // <reason>", and what AWrite or the file's stream throws.
    void Create(const std::string& APath, const std::function<void(TStream&)>& AWrite);
    // Removes the file at APath (its content is gone either way); false
    // when there was nothing to remove.
    bool Remove(const std::string& APath);

    // Whether a spare is waiting (for tests).
    bool HasSpare() const { return FHaveSpare; }

private:
    std::string FSpare;
    unsigned FOwner;         // the effective user, whose files may be kept
    int64_t FSpareSize = 0;  // what the spare holds
    bool FHaveSpare = false;
    bool FEnabled = true;
};
