#pragma once
// Short-lived files whose inode is kept for the next one. On ext4 without a
// journal every freed inode is passed over, one by one, by the next file
// creations for minutes, so a program that makes and deletes a file per
// message gets slower with every message. Here a removed file is emptied
// and moved to a spare name in a folder of the same file system instead,
// and the next Create moves it back under its new name. Where that cannot
// work (another file system), files are created and deleted as usual.
// Not thread-safe: one owner, or callers under one lock.
#include <memory>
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

    // A new, empty file at APath, readable and writable by the owner only,
    // open for reading and writing; an existing file there is replaced.
    // Throws EIdFileOpenError "Cannot create file \"<path>\". <reason>".
    std::unique_ptr<TFileStream> Create(const std::string& APath);
    // Removes the file at APath (its content is gone either way); false
    // when there was nothing to remove.
    bool Remove(const std::string& APath);

    // Whether a spare is waiting (for tests).
    bool HasSpare() const { return FHaveSpare; }

private:
    std::string FSpare;
    bool FHaveSpare = false;
    bool FEnabled = true;
};
