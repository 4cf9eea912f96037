/*
 * Makes short-lived files that take over the inode of a waiting spare through a hard link, so
 * creating and removing a file touches only a name. TakeSpare pops a spare or makes one, and
 * LinkSpare gives it the new path. When no spare applies, CreateNew falls back to a plain
 * exclusive create. Removing a TRecycledFile unlinks its path and hands the spare back through
 * GiveBack, which keeps it up to FMaxSpares. The mutex guards only the spare list, counter and
 * enabled flag; file-system calls run outside it.
 */
#include "Platform/IdRecycledFile.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <random>

#include "Platform/IdException.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdFileUtils.h"
#include "Platform/IdScopeExit.h"

namespace {

// Device and inode number together identify a file; the inode number alone does not.
bool SameInode(const struct stat& A, const struct stat& B) {
    return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

}  // namespace

TRecycledFile::TRecycledFile(TRecycledFile&& AOther) noexcept
    : FOwner(std::exchange(AOther.FOwner, nullptr)),
      FPath(std::move(AOther.FPath)),
      FSpare(std::move(AOther.FSpare)),
      FSpareName(std::move(AOther.FSpareName)),
      FSize(AOther.FSize) {}

TRecycledFile& TRecycledFile::operator=(TRecycledFile&& AOther) noexcept {
    if (this != &AOther) {
        // The target's own file is removed first, so assigning never leaves a file behind.
        Remove();
        FOwner = std::exchange(AOther.FOwner, nullptr);
        FPath = std::move(AOther.FPath);
        FSpare = std::move(AOther.FSpare);
        FSpareName = std::move(AOther.FSpareName);
        FSize = AOther.FSize;
    }
    return *this;
}

bool TRecycledFile::Remove() {
    if (!FOwner) return false;
    const bool removed = ::unlink(FPath.c_str()) == 0;
    // Only the path name is gone; the spare's own name and descriptor remain. FSize goes back with
    // the spare, so the next file made on it knows how much old content to cut off.
    if (FSpare) FOwner->GiveBack({std::move(FSpare), std::move(FSpareName), FSize});
    // Clearing the owner makes a second Remove, and the destructor after it, do nothing.
    FOwner = nullptr;
    return removed;
}

TRecycledFiles::TRecycledFiles(std::string ASpareFolder, std::size_t AMaxSpares)
    : FFolder(Id::IncludeTrailingPathDelimiter(ASpareFolder)), FMaxSpares(AMaxSpares) {}

TRecycledFiles::~TRecycledFiles() {
    for (TSpare& spare : FSpares) Discard(spare);
}

std::size_t TRecycledFiles::SpareCount() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FSpares.size();
}

bool TRecycledFiles::TakeSpare(TSpare& ASpare) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (!FEnabled) return false;
        if (!FSpares.empty()) {
            ASpare = std::move(FSpares.back());
            FSpares.pop_back();
            return true;
        }
    }
    // The lock is released before making a spare, so creating the spare file does not block other
    // threads.
    ASpare = MakeSpare();
    return bool(ASpare.Fd);
}

void TRecycledFiles::DiscardSpares() {
    std::vector<TSpare> spares;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Swapped out under the lock and deleted outside it, so unlinking does not hold the lock.
        spares.swap(FSpares);
    }
    for (TSpare& s : spares) Discard(s);
}

int TRecycledFiles::RemoveStaleSpares() const {
    int removed = 0;
    for (const std::string& name : Id::ListDir(FFolder)) {
        long pid = 0;
        unsigned n = 0, tag = 0;
        char rest = 0;
        // The trailing %c fills a fourth field only when text follows the tag. A count of exactly
        // 3 therefore accepts only names matching MakeSpare's pattern in full.
        if (std::sscanf(name.c_str(), ".tarvix-spare-%ld-%u-%8x%c", &pid, &n, &tag, &rest) != 3 || pid <= 0)
            continue;
        // A spare of a running program is in use: only the dead's are left over.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        if (::unlink((FFolder + name).c_str()) == 0) ++removed;
    }
    return removed;
}

TRecycledFiles::TSpare TRecycledFiles::MakeSpare() {
    TSpare spare;
    for (int attempt = 0; attempt < 16 && !spare.Fd; ++attempt) {
        unsigned n;
        {
            std::lock_guard<std::mutex> lock(FLock);
            // The counter is shared by every thread making spares, so it is read and advanced
            // under the lock.
            n = FCounter++;
        }
        char name[96];
        std::snprintf(name, sizeof name, ".tarvix-spare-%ld-%u-%08x", long(::getpid()), n,
                      unsigned(std::random_device{}()));
        spare.Name = FFolder + name;
        // O_EXCL and O_NOFOLLOW mean an existing name or a symbolic link is never opened. Mode
        // 0600 makes the file readable and writable by the owner only.
        spare.Fd.reset(::open(spare.Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a name clash is retried, up to 16 times. Any other error ends the loop with no
        // descriptor.
        if (!spare.Fd && errno != EEXIST) break;
    }
    return spare;
}

void TRecycledFiles::GiveBack(TSpare ASpare) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Once linking is disabled, or the list is full, the spare is deleted instead of kept.
        if (FEnabled && FSpares.size() < FMaxSpares) {
            FSpares.push_back(std::move(ASpare));
            return;
        }
    }
    Discard(ASpare);
}

void TRecycledFiles::Discard(TSpare& ASpare) {
    struct stat held, named;
    // The name is deleted only while it still refers to the held inode, so a file that took over
    // the name is left alone.
    if (::fstat(ASpare.Fd.get(), &held) == 0 && ::lstat(ASpare.Name.c_str(), &named) == 0 &&
        SameInode(held, named))
        ::unlink(ASpare.Name.c_str());
    ASpare.Fd.reset();
}

TRecycledFiles::TLink TRecycledFiles::LinkSpare(TSpare& ASpare, const std::string& APath) {
    if (::link(ASpare.Name.c_str(), APath.c_str()) == 0) {
        // Two names, both of them ours: anything else means the spare's name
        // was taken over and the new path is not our inode.
        struct stat st;
        // A link count of exactly 2 means the spare's name and APath are the only names, both on
        // this inode.
        if (::fstat(ASpare.Fd.get(), &st) == 0 && st.st_nlink == 2) return TLink::lkLinked;
        ::unlink(APath.c_str());
        Discard(ASpare);
        return TLink::lkNone;
    }
    const int e = errno;
    if (e == EEXIST) {
        // The path is already taken: the spare stays usable and CreateNew returns an empty result.
        GiveBack(std::move(ASpare));
        return TLink::lkTaken;
    }
    if (e == EXDEV || e == EPERM || e == EMLINK || e == EOPNOTSUPP) {
        // The folders lie on different file systems, or this one has no
        // links: for good.
        std::vector<TSpare> spares;
        {
            std::lock_guard<std::mutex> lock(FLock);
            // FEnabled false makes every later TakeSpare fail and every GiveBack delete, so all
            // later files are made plainly.
            FEnabled = false;
            spares.swap(FSpares);
        }
        for (TSpare& s : spares) Discard(s);
        Discard(ASpare);
        return TLink::lkNone;
    }
    struct stat st;
    // A link count above 0 means the spare still has its name and can be kept.
    if (::fstat(ASpare.Fd.get(), &st) == 0 && st.st_nlink > 0)
        // The path's folder is the trouble, which the plain create reports.
        GiveBack(std::move(ASpare));
    else
        // The spare's name is gone (a cleaner of the temporary folder).
        ASpare.Fd.reset();
    return TLink::lkNone;
}

TRecycledFile TRecycledFiles::CreateNew(const std::string& APath,
                                        const std::function<void(TStream&)>& AWrite) {
    TRecycledFile file;
    TSpare spare;
    // On lkNone, control continues to the plain create below. On lkTaken, the empty result means
    // the path was not replaced.
    if (TakeSpare(spare) && LinkSpare(spare, APath) == TLink::lkTaken) return file;
    TIdUniqueFd plain;
    // When spare holds no descriptor here, the file is created plainly, and an existing path again
    // yields an empty result.
    if (!spare.Fd) {
        plain.reset(::open(APath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!plain) {
            const int e = errno;
            if (e == EEXIST) return file;
            throw EIdFileOpenError("Cannot create file \"" + APath + "\". " + ::strerror(e));
        }
    }
    {
        // If this block is left by a throw, the path is unlinked. The spare goes back marked with
        // the largest size, so its next use always truncates to the new length.
        auto cleanUp = Id::OnFailure([&] {
            ::unlink(APath.c_str());
            // What the spare holds past the new content is unknown now.
            if (spare.Fd)
                GiveBack({std::move(spare.Fd), std::move(spare.Name), std::numeric_limits<int64_t>::max()});
        });
        TFileStream out(TFileStream::TBorrowed{}, spare.Fd ? spare.Fd.get() : plain.get(), APath);
        // A reused spare's offset is wherever the last writer left it, so writing starts back at
        // 0.
        out.SetPosition(0);
        AWrite(out);
        // What the spare held past the new end goes; its blocks stay, as
        // freeing them would cost a discard on the device.
        file.FSize = out.Position();
        // Truncates only when the old content was longer: 5000 old bytes and 3000 new bytes cut
        // the file to 3000. A plain file has Size 0 and is never truncated.
        if (spare.Size > file.FSize) out.SetSize(file.FSize);
    }
    // Setting the owner last means a result is returned only once its content is fully written.
    file.FOwner = this;
    file.FPath = APath;
    file.FSpare = std::move(spare.Fd);
    file.FSpareName = std::move(spare.Name);
    return file;
}
