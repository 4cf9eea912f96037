#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/IdException.h"
#include "Platform/IdFileUtils.h"
#include "Platform/IdSpillStream.h"
#include "Platform/IdUniqueFd.h"

namespace Id {

bool FileExists(const std::string& APath) {
    struct stat st;
    if (::lstat(APath.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    return !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& APath) {
    struct stat st;
    return !APath.empty() && ::stat(APath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& APath) {
    return ::unlink(APath.c_str()) == 0;
}

const std::string& TempFolder() {
    static const std::string folder = [] {
        const char* t = ::getenv("TMPDIR");
        std::string f = (t && *t) ? t : "/tmp";
        return IncludeTrailingPathDelimiter(f);
    }();
    return folder;
}

namespace {
enum class TCopyResult { Done, Failed, NotOffered };

// The in-kernel copy spares the bytes a trip through user space. Some file
// systems refuse it, or report a non-empty file as empty, before copying
// anything; the caller then copies through a buffer, which also settles
// whether the file really is empty. AFrom: where to read from (null: the
// descriptor's own offset).
TCopyResult CopyInKernel(int AIn, int AOut, off_t* AFrom = nullptr) {
    bool copied = false;
    for (;;) {
        ssize_t n = ::copy_file_range(AIn, AFrom, AOut, nullptr, std::size_t(1) << 30, 0);
        if (n > 0) {
            copied = true;
        } else if (n == 0) {
            return copied ? TCopyResult::Done : TCopyResult::NotOffered;
        } else if (errno != EINTR) {
            return copied ? TCopyResult::Failed : TCopyResult::NotOffered;
        }
    }
}

bool WriteAll(int AOut, const char* ABytes, std::size_t ACount) {
    for (std::size_t done = 0; done < ACount;) {
        const ssize_t w = ::write(AOut, ABytes + done, ACount - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        done += std::size_t(w);
    }
    return true;
}

bool CopyThroughBuffer(int AIn, int AOut) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(AIn, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!WriteAll(AOut, buf, std::size_t(n))) return false;
    }
}

// Creates ADest exclusively and lets AFill write it (false with errno set
// when it fails); on any failure nothing is left at ADest and errno says why.
template <class TFill>
bool WriteNewFile(const std::string& ADest, TFill&& AFill) {
    TIdUniqueFd out(::open(ADest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return false;
    bool ok = AFill(out.get());
    int err = ok ? 0 : errno;
    // A full disk may only show when the written blocks are flushed.
    if (!out.close() && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(ADest.c_str());
        errno = err;
    }
    return ok;
}
}  // namespace

bool CopyFileNoReplace(const std::string& ASource, const std::string& ADest) {
    TIdUniqueFd in(::open(ASource.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    return WriteNewFile(ADest, [&](int AOut) {
        const TCopyResult result = CopyInKernel(in.get(), AOut);
        return result == TCopyResult::Done ||
               (result == TCopyResult::NotOffered && CopyThroughBuffer(in.get(), AOut));
    });
}

bool StoreStreamNoReplace(TStream& ASource, const std::string& ADest) {
    return WriteNewFile(ADest, [&](int AOut) {
        try {
            // Content that already lies in a file is copied in the kernel.
            auto* spill = dynamic_cast<TSpillStream*>(&ASource);
            if (const int in = spill ? spill->FileHandle() : -1; in >= 0) {
                off_t from = off_t(ASource.Position());
                const TCopyResult result = CopyInKernel(in, AOut, &from);
                if (result != TCopyResult::NotOffered) {
                    ASource.SetPosition(int64_t(from));
                    return result == TCopyResult::Done;
                }
            }
            char buf[65536];
            while (const std::size_t n = ASource.Read(buf, sizeof buf))
                if (!WriteAll(AOut, buf, n)) return false;
            return true;
        } catch (const EIdStreamError&) {
            errno = EIO;
            return false;
        }
    });
}

std::string ExcludeTrailingPathDelimiter(std::string_view APath) {
    std::string r(APath);
    if (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string IncludeTrailingPathDelimiter(std::string_view APath) {
    std::string r(APath);
    if (r.empty() || r.back() != '/') r += '/';
    return r;
}

}  // namespace Id
