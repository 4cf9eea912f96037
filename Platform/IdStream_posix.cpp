/*
 * Implements the stream family on POSIX descriptors. TStream builds Size, whole-buffer reads and
 * writes, ReadRest and CopyFrom on the three virtual calls, and TMemoryStream keeps its bytes in a
 * string with its own position. TFileStream maps open modes to open flags and share modes to flock
 * locks. A short TFileStream Read or Write keeps its errno in FLastError, and ReadBuffer and
 * WriteBuffer add that reason to their error text through FailureDetail.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Platform/IdStream.h"

// Seeks to the end to learn the size, then puts the position back so the caller's position is
// unchanged.
int64_t TStream::Size() {
    int64_t pos = Position();
    int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

// Streams that do not override this cannot be resized.
void TStream::SetSize(int64_t) {
    throw EIdStreamError("Stream size cannot be changed");
}

std::string TStream::ErrorText(const char* AText) const {
    const std::string detail = FailureDetail();
    return detail.empty() ? std::string(AText) : AText + (": " + detail);
}

void TStream::ReadBuffer(void* ABuffer, std::size_t ACount) {
    auto* p = static_cast<char*>(ABuffer);
    while (ACount > 0) {
        // Read may return fewer bytes than asked, so this loops until ACount is met; a return of 0
        // ends it with an error.
        std::size_t n = Read(p, ACount);
        if (n == 0) throw EIdStreamError(ErrorText("Stream read error"));
        p += n;
        ACount -= n;
    }
}

void TStream::WriteBuffer(const void* ABuffer, std::size_t ACount) {
    auto* p = static_cast<const char*>(ABuffer);
    while (ACount > 0) {
        std::size_t n = Write(p, ACount);
        if (n == 0) throw EIdStreamError(ErrorText("Stream write error"));
        p += n;
        ACount -= n;
    }
}

std::string TStream::ReadRest() {
    std::string r;
    // Reads in 64 KiB chunks until Read returns 0.
    char buf[65536];
    for (;;) {
        std::size_t n = Read(buf, sizeof buf);
        if (n == 0) break;
        r.append(buf, n);
    }
    return r;
}

int64_t TStream::CopyFrom(TStream& ASource, int64_t ACount) {
    // Count 0 rewinds the source and copies all of it, wherever its position was.
    if (ACount == 0) {
        ASource.SetPosition(0);
        ACount = ASource.Size();
    }
    int64_t done = 0;
    // The buffer holds at most 1 MiB: a copy of 3 MiB and 5 bytes runs as three full chunks and
    // one of 5 bytes; an empty source gives an empty buffer and no pass.
    std::string buf(std::size_t(std::min<int64_t>(ACount, 1 << 20)), '\0');
    while (done < ACount) {
        std::size_t want = std::size_t(std::min<int64_t>(ACount - done, int64_t(buf.size())));
        // ReadBuffer throws if the source ends before ACount bytes have been read.
        ASource.ReadBuffer(buf.data(), want);
        WriteBuffer(buf.data(), want);
        done += int64_t(want);
    }
    return done;
}

std::size_t TMemoryStream::Read(void* ABuffer, std::size_t ACount) {
    if (FPos >= FData.size()) return 0;
    std::size_t n = std::min(ACount, FData.size() - FPos);
    std::memcpy(ABuffer, FData.data() + FPos, n);
    FPos += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* ABuffer, std::size_t ACount) {
    if (ACount == 0) return 0;
    // A position past the end, left there by Seek, is padded with zero bytes: size 3, position 5,
    // writing "xy" gives size 7 with bytes 3 and 4 zero.
    if (FPos > FData.size()) FData.resize(FPos, '\0');
    if (FPos == FData.size()) {
        FData.append(static_cast<const char*>(ABuffer), ACount);
    } else {
        // Only the bytes that lie over old data are replaced and the rest is appended: "abcdef" at
        // position 4 with "XYZ" gives "abcdXYZ".
        std::size_t overlap = std::min(ACount, FData.size() - FPos);
        FData.replace(FPos, overlap, static_cast<const char*>(ABuffer), ACount);
    }
    FPos += ACount;
    return ACount;
}

int64_t TMemoryStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
    int64_t base = AOrigin == soBeginning ? 0 : AOrigin == soCurrent ? int64_t(FPos) : int64_t(FData.size());
    int64_t p = base + AOffset;
    // Negative positions clamp to 0; positions past the end are kept for Write.
    if (p < 0) p = 0;
    FPos = std::size_t(p);
    return p;
}

void TMemoryStream::SetSize(int64_t ANewSize) {
    FData.resize(std::size_t(std::max<int64_t>(ANewSize, 0)), '\0');
    // The position is pulled back to a shortened end.
    if (FPos > FData.size()) FPos = FData.size();
}

void TMemoryStream::LoadFromFile(const std::string& AFileName) {
    // A deny-write share mode on a read-only open takes a shared lock, so other readers can still
    // load the file.
    TFileStream f(AFileName, fmOpenRead | fmShareDenyWrite);
    Clear();
    FData = f.ReadRest();
    FPos = 0;
}

void TMemoryStream::SaveToFile(const std::string& AFileName) {
    TFileStream f(AFileName, fmCreate);
    f.WriteString(FData);
}

TFileStream::TFileStream(const std::string& AFileName, unsigned AMode) : FFileName(AFileName) {
    int flags = O_CLOEXEC;
    mode_t perms = 0666;
    bool creating = false;
    unsigned share = AMode & 0x00F0;
    // Matches fmCreate alone or combined with a share mode, since its high byte is 0xFF.
    if (AMode == fmCreate || (AMode & 0xFF00) == fmCreate) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        creating = true;
    } else if ((AMode & 0xFF00) == fmCreateExclusive) {
        // O_EXCL fails if the file exists, and O_NOFOLLOW refuses a symbolic link as the final
        // name.
        flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
        perms = 0600;
        creating = true;
    } else {
        switch (AMode & 0x0003) {
            case fmOpenWrite:
                flags |= O_WRONLY;
                break;
            case fmOpenReadWrite:
                flags |= O_RDWR;
                break;
            default:
                flags |= O_RDONLY;
                break;
        }
    }
    FHandle = ::open(AFileName.c_str(), flags, perms);
    if (FHandle < 0) {
        int e = errno;
        throw EIdFileOpenError(std::string(creating ? "Cannot create file \"" : "Cannot open file \"") +
                               AFileName + "\". " + strerror(e));
    }
    // Only the exclusive and deny-write modes lock; compat and deny-none take no lock. LOCK_NB
    // makes an already held lock fail the open at once instead of waiting.
    if (share == fmShareExclusive || share == fmShareDenyWrite) {
        bool readOnly = !creating && (AMode & 0x0003) == fmOpenRead;
        // A read-only deny-write open takes a shared lock that other such readers can share; every
        // other locking open takes an exclusive one.
        int op = (readOnly && share == fmShareDenyWrite ? LOCK_SH : LOCK_EX) | LOCK_NB;
        if (::flock(FHandle, op) != 0) {
            int e = errno;
            ::close(FHandle);
            FHandle = -1;
            throw EIdFileOpenError(std::string("Cannot open file \"") + AFileName + "\". " + strerror(e));
        }
    }
}

TFileStream::~TFileStream() {
    // Borrowed descriptors are left open for their owner.
    if (FHandle >= 0 && FOwnsHandle) ::close(FHandle);
}

std::size_t TFileStream::Read(void* ABuffer, std::size_t ACount) {
    for (;;) {
        ssize_t n = ::read(FHandle, ABuffer, ACount);
        // Cleared on every pass, so a later success erases an earlier failure's detail.
        FLastError = 0;
        if (n >= 0) return std::size_t(n);
        if (errno != EINTR) {
            FLastError = errno;
            // An error returns 0 just like the end of the data; FLastError tells the two apart for
            // FailureDetail.
            return 0;
        }
    }
}

std::size_t TFileStream::Write(const void* ABuffer, std::size_t ACount) {
    for (;;) {
        ssize_t n = ::write(FHandle, ABuffer, ACount);
        FLastError = 0;
        // A write that takes nothing of a non-empty buffer: the device is full.
        if (n == 0 && ACount > 0) FLastError = ENOSPC;
        if (n >= 0) return std::size_t(n);
        if (errno != EINTR) {
            FLastError = errno;
            return 0;
        }
    }
}

std::string TFileStream::FailureDetail() const {
    if (FLastError == 0) return {};
    return FFileName + ": " + strerror(FLastError);
}

int64_t TFileStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
    int whence = AOrigin == soBeginning ? SEEK_SET : AOrigin == soCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(FHandle, off_t(AOffset), whence);
    // A failed lseek gives -1 rather than throwing.
    return r < 0 ? -1 : int64_t(r);
}

void TFileStream::SetSize(int64_t ANewSize) {
    if (::ftruncate(FHandle, off_t(ANewSize)) != 0)
        throw EIdStreamError("Stream write error: " + FFileName + ": " + strerror(errno));
    // ftruncate does not move the file offset, so a position past the new end is pulled back here.
    if (Position() > ANewSize) SetPosition(ANewSize);
}
