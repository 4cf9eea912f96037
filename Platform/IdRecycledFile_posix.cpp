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

TRecycledFiles::TRecycledFiles(std::string ASpareFolder) : FSpare(SpareName(ASpareFolder)) {}

TRecycledFiles::~TRecycledFiles() {
    if (FHaveSpare) ::unlink(FSpare.c_str());
}

std::unique_ptr<TFileStream> TRecycledFiles::Create(const std::string& APath) {
    if (FHaveSpare) {
        FHaveSpare = false;
        if (::rename(FSpare.c_str(), APath.c_str()) != 0) {
            // EXDEV: the folders lie on different file systems for good.
            if (errno == EXDEV) FEnabled = false;
            ::unlink(FSpare.c_str());
        }
    }
    const int fd = ::open(APath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int e = errno;
        throw EIdFileOpenError("Cannot create file \"" + APath + "\". " + ::strerror(e));
    }
    return std::make_unique<TFileStream>(fd, APath);
}

bool TRecycledFiles::Remove(const std::string& APath) {
    if (!FEnabled || FHaveSpare) return ::unlink(APath.c_str()) == 0;
    // Only a regular file of our own is worth keeping: anything else (a link
    // put in its place) is simply deleted.
    const int fd = ::open(APath.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ::unlink(APath.c_str()) == 0;
    struct stat st;
    const bool keep = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      st.st_nlink == 1 && ::ftruncate(fd, 0) == 0 && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!keep) return ::unlink(APath.c_str()) == 0;
    if (::rename(APath.c_str(), FSpare.c_str()) == 0) {
        FHaveSpare = true;
        return true;
    }
    if (errno == EXDEV) FEnabled = false;
    return ::unlink(APath.c_str()) == 0;
}
