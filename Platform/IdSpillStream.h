#pragma once
// A capture stream for content of any size: it keeps the first bytes in
// memory and moves to an unnamed temporary file once a write would pass the
// threshold, so that a large message costs disk space instead of memory.
#include <cstdint>
#include <string>

#include "Platform/IdStream.h"

namespace Id {

// Opens a new read/write temporary file in AFolder (with or without the
// trailing "/") that has no name: O_TMPFILE where the file system supports
// it and ATryUnnamed is true, else an owner-only file created exclusively and
// unlinked at once. The caller owns the returned descriptor (close-on-exec).
// Throws EIdFileOpenError "Cannot create file \"<folder>/tarvix-spill-XXXXXX\". <reason>".
int CreateUnnamedTempFile(const std::string& AFolder, bool ATryUnnamed = true);

}  // namespace Id

class TSpillStream : public TStream {
public:
    static constexpr std::size_t DefaultThreshold = 1 << 20;

    // Holds up to AThreshold bytes in memory; the temporary file goes into
    // AFolder (default: the system's temporary folder). Nothing is created
    // until the content passes the threshold.
    explicit TSpillStream(std::size_t AThreshold = DefaultThreshold, std::string AFolder = {});
    // Closes the temporary file, which the system then removes.
    ~TSpillStream() override;

    // Read, Write, Seek, Size and SetSize behave as TMemoryStream's (a seek
    // before the beginning stops there; a write past the end fills the gap
    // with zero bytes). Once spilled, sequential writes are collected in a
    // 64 KB block before they reach the file. Write and SetSize throw
    // EIdFileOpenError when the temporary file cannot be created and
    // EIdStreamError "Stream write error: <reason>" when the file cannot take
    // the bytes (disk full); Read throws EIdStreamError "Stream read error: <reason>".
    // After such an error the content from the failed write on is undefined.
    // One thread at a time.
    std::size_t Read(void* ABuffer, std::size_t ACount) override;
    std::size_t Write(const void* ABuffer, std::size_t ACount) override;
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
    int64_t Size() override { return FSize; }
    void SetSize(int64_t ANewSize) override;

    // Room in memory for the first ABytes (at most the threshold), so that
    // content of unknown size written in pieces is never copied to grow.
    void Reserve(std::size_t ABytes);
    // True once the content lives in the temporary file.
    bool Spilled() const { return FHandle >= 0; }
    // Once spilled: the temporary file with every byte written so far in it
    // (borrowed; valid while the stream lives), so that it can be copied in
    // the kernel. -1 while the content is in memory. Throws as Write does.
    int FileHandle();
    std::size_t Threshold() const { return FThreshold; }

private:
    void Spill();
    void Flush();
    void WriteAt(const char* ABytes, std::size_t ACount, int64_t AOffset);

    std::size_t FThreshold;
    std::string FFolder;
    std::string FData;     // the content while in memory
    int FHandle = -1;      // the temporary file once spilled
    std::string FPending;  // bytes not yet written to the file, at FPendingAt
    int64_t FPendingAt = 0;
    int64_t FPos = 0;
    int64_t FSize = 0;
};
