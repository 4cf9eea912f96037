#include "Platform/IdRecycledFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "Platform/IdException.h"
#include "Platform/IdFileUtils.h"

namespace {
std::string SpareName(const std::string& AFolder) {
    static std::atomic<unsigned> counter{0};
    char name[96];
    std::snprintf(name, sizeof name, ".tarvix-spare-%ld-%u-%08x", long(::getpid()), counter++,
                  unsigned(std::random_device{}()));
    return Id::IncludeTrailingPathDelimiter(AFolder) + name;
}
}  // namespace

TRecycledFiles::TRecycledFiles(std::string ASpareFolder)
    : FSpare(SpareName(ASpareFolder)), FOwner(unsigned(::geteuid())) {}

TRecycledFiles::~TRecycledFiles() {
    if (FHaveSpare) ::unlink(FSpare.c_str());
}

void TRecycledFiles::Create(const std::string& APath, const std::function<void(TStream&)>& AWrite) {
    bool recycled = false;
    if (FHaveSpare) {
        FHaveSpare = false;
        recycled = ::rename(FSpare.c_str(), APath.c_str()) == 0;
        if (!recycled) {
            // EXDEV: the folders lie on different file systems for good.
            if (errno == EXDEV) FEnabled = false;
            ::unlink(FSpare.c_str());
        }
    }
    // A recycled file is written over, not emptied first: freeing its blocks
    // would cost a discard on the device for every message.
    const int fd =
        ::open(APath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (recycled ? 0 : O_TRUNC), 0600);
    if (fd < 0) {
        const int e = errno;
        throw EIdFileOpenError("Cannot create file \"" + APath + "\". " + ::strerror(e));
    }
    TFileStream file(fd, APath);
    AWrite(file);
    // What the last file held past the new end goes.
    if (recycled) {
        const int64_t end = file.Position();
        if (FSpareSize > end) file.SetSize(end);
    }
}

bool TRecycledFiles::Remove(const std::string& APath) {
    if (!FEnabled || FHaveSpare) return ::unlink(APath.c_str()) == 0;
    // Only a plain file this program made is worth keeping: anything else (a
    // link put in its place, a second name) is simply deleted.
    struct stat st;
    if (::lstat(APath.c_str(), &st) != 0) return false;
    const bool keep =
        S_ISREG(st.st_mode) && st.st_uid == FOwner && st.st_nlink == 1 && (st.st_mode & 07777) == 0600;
    if (keep) {
        if (::rename(APath.c_str(), FSpare.c_str()) == 0) {
            FHaveSpare = true;
            FSpareSize = int64_t(st.st_size);
            return true;
        }
        // EXDEV: the folders lie on different file systems for good.
        if (errno == EXDEV) FEnabled = false;
    }
    return ::unlink(APath.c_str()) == 0;
}
