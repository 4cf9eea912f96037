/*
 * Keeps a stream's bytes in a string until a write or SetSize would reach past FThreshold, then
 * moves them into an unnamed temporary file and works on its descriptor from then on. Once
 * spilled, small writes that follow one another gather in FPending, whose file offset is
 * FPendingAt, and go out in one pwrite. Read, FileHandle and SetSize flush that block first, so
 * the file holds every byte. FPos and FSize are kept by the stream itself in both modes, because
 * pread and pwrite never move the descriptor's offset.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Platform/IdFileUtils.h"
#include "Platform/IdScopeExit.h"
#include "Platform/IdSpillStream.h"
#include "Platform/IdUniqueFd.h"

namespace {

// Large enough that a capture written one line at a time costs few system calls.
constexpr std::size_t BlockSize = 1 << 16;

// Appends the system's text for AErrno to AWhat, as in "Stream write error: <reason>".
[[noreturn]] void ThrowErrno(const char* AWhat, int AErrno) {
    throw EIdStreamError(std::string(AWhat) + ": " + strerror(AErrno));
}

}  // namespace

namespace Id {

int CreateUnnamedTempFile(const std::string& AFolder, bool ATryUnnamed) {
    // An empty AFolder means the system temp folder; the trailing delimiter is stripped because
    // open with O_TMPFILE takes the directory path itself.
    const std::string dir = ExcludeTrailingPathDelimiter(AFolder.empty() ? TempFolder() : AFolder);
    if (ATryUnnamed) {
        // O_TMPFILE creates a file with no name in dir, so nothing is left behind once the last
        // descriptor closes.
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        // Not every file system knows O_TMPFILE; the named fallback reports the real error if any.
    }
    const std::string pattern = IncludeTrailingPathDelimiter(dir) + "tarvix-spill-XXXXXX";
    std::string name = pattern;
    // mkostemp replaces the six X characters of name in place, so name holds the real path while
    // pattern keeps the template for the error text.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, 0600
    if (fd < 0) {
        int e = errno;
        throw EIdFileOpenError("Cannot create file \"" + pattern + "\". " + strerror(e));
    }
    // Removing the name at once leaves the descriptor as the only way to reach the file; on
    // failure the descriptor is closed before throwing, since the caller never receives it.
    if (::unlink(name.c_str()) != 0) {
        int e = errno;
        ::close(fd);
        throw EIdFileOpenError("Cannot create file \"" + name + "\". " + strerror(e));
    }
    return fd;
}

}  // namespace Id

TSpillStream::TSpillStream(std::size_t AThreshold, std::string AFolder)
    : FThreshold(AThreshold), FFolder(std::move(AFolder)) {}

TSpillStream::~TSpillStream() {
    if (FHandle >= 0) ::close(FHandle);
}

// Loops until all ACount bytes are written, because pwrite may take only part of them; EINTR
// retries, and a zero-byte write is reported as ENOSPC so the loop cannot spin.
void TSpillStream::WriteAt(const char* ABytes, std::size_t ACount, int64_t AOffset) {
    while (ACount > 0) {
        ssize_t n = ::pwrite(FHandle, ABytes, ACount, off_t(AOffset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowErrno("Stream write error", errno);
        if (n == 0) ThrowErrno("Stream write error", ENOSPC);
        ABytes += n;
        ACount -= std::size_t(n);
        AOffset += n;
    }
}

void TSpillStream::Flush() {
    if (FPending.empty()) return;
    // Taken out first: after a failure the bytes are not written a second time.
    std::string pending;
    pending.swap(FPending);
    WriteAt(pending.data(), pending.size(), FPendingAt);
    pending.clear();
    FPending.swap(pending);  // keeps the block's storage
}

void TSpillStream::Spill() {
    TIdUniqueFd fd(Id::CreateUnnamedTempFile(FFolder));
    // FHandle is set before the copy because WriteAt writes through it.
    FHandle = fd.get();
    {
        // Still whole in memory on failure: the stream stays as it was.
        auto undo = Id::OnFailure([this] { FHandle = -1; });
        // If this throws, the undo resets FHandle to -1 and release() below is never reached, so
        // the descriptor stays with fd.
        WriteAt(FData.data(), FData.size(), 0);
    }
    fd.release();
    // Swapping with an empty string frees the memory, which clear() would keep.
    std::string().swap(FData);
    // Room for one full block, so gathering writes does not reallocate.
    FPending.reserve(BlockSize);
}

void TSpillStream::Reserve(std::size_t ABytes) {
    // Capped at FThreshold, since anything larger would be moved to the file anyway.
    if (!Spilled()) FData.reserve(std::min(ABytes, FThreshold));
}

int TSpillStream::FileHandle() {
    if (!Spilled()) return -1;
    // Flushes so a caller using the descriptor directly sees every byte written so far.
    Flush();
    return FHandle;
}

std::size_t TSpillStream::Read(void* ABuffer, std::size_t ACount) {
    if (FPos >= FSize || ACount == 0) return 0;
    // Clipped to the bytes left: FSize 10, FPos 7 and ACount 100 give 3.
    std::size_t want = std::size_t(std::min<int64_t>(int64_t(ACount), FSize - FPos));
    if (!Spilled()) {
        std::memcpy(ABuffer, FData.data() + FPos, want);
        FPos += int64_t(want);
        return want;
    }
    // Pending bytes are written first, or pread would miss them.
    Flush();
    auto* p = static_cast<char*>(ABuffer);
    std::size_t done = 0;
    while (done < want) {
        ssize_t n = ::pread(FHandle, p + done, want - done, off_t(FPos + int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowErrno("Stream read error", errno);
        // A read of zero ends early; done then counts only what was really read.
        if (n == 0) break;
        done += std::size_t(n);
    }
    FPos += int64_t(done);
    return done;
}

std::size_t TSpillStream::Write(const void* ABuffer, std::size_t ACount) {
    if (ACount == 0) return 0;
    const char* bytes = static_cast<const char*>(ABuffer);
    const int64_t end = FPos + int64_t(ACount);
    // Spills before writing when the write would end past the threshold: threshold 1000, FPos 900
    // and ACount 200 give end 1100, so the 900 bytes move to the file and these 200 go there too.
    if (!Spilled() && uint64_t(end) > FThreshold) Spill();
    if (!Spilled()) {
        const std::size_t pos = std::size_t(FPos);
        // A position past the end, left there by Seek, is padded with zero bytes first.
        if (pos > FData.size()) FData.resize(pos, '\0');
        if (pos == FData.size()) {
            FData.append(bytes, ACount);
        } else {
            FData.replace(pos, std::min(ACount, FData.size() - pos), bytes, ACount);
        }
    } else if (!FPending.empty() && FPos == FPendingAt + int64_t(FPending.size()) &&
               FPending.size() + ACount <= BlockSize) {
        // Joins the pending block when the write starts right where that block ends and the total
        // stays within BlockSize: 655 writes of 100 bytes gather 65500 bytes, and the next write
        // flushes them and starts a new block at offset 65500.
        FPending.append(bytes, ACount);
    } else {
        Flush();
        // A write of a block or more goes straight to the file without being copied.
        if (ACount >= BlockSize) {
            WriteAt(bytes, ACount, FPos);
        } else {
            FPendingAt = FPos;
            FPending.assign(bytes, ACount);
        }
    }
    FPos = end;
    // A write over old bytes keeps FSize; a write past the end grows it.
    FSize = std::max(FSize, end);
    return ACount;
}

int64_t TSpillStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
    int64_t base = AOrigin == soBeginning ? 0 : AOrigin == soCurrent ? FPos : FSize;
    // A negative result is clamped to 0; positions past FSize are allowed and leave a gap that a
    // later write fills.
    FPos = std::max<int64_t>(base + AOffset, 0);
    return FPos;
}

void TSpillStream::SetSize(int64_t ANewSize) {
    ANewSize = std::max<int64_t>(ANewSize, 0);
    if (!Spilled() && uint64_t(ANewSize) > FThreshold) Spill();
    if (!Spilled()) {
        FData.resize(std::size_t(ANewSize), '\0');
    } else {
        // Flushed first, so pending bytes past the new size are cut by ftruncate rather than
        // written after it.
        Flush();
        if (::ftruncate(FHandle, off_t(ANewSize)) != 0) ThrowErrno("Stream write error", errno);
    }
    FSize = ANewSize;
    // The position is pulled back when it lay past the new end.
    FPos = std::min(FPos, FSize);
}
