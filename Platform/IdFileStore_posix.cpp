#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/IdException.h"
#include "Platform/IdFileUtils.h"
#include "Platform/IdSpillStream.h"
#include "Platform/IdStream.h"

namespace Id {

bool StoreStreamNoReplace(TStream& ASource, const std::string& ADest) {
    const int out = ::open(ADest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) return false;
    int err = 0;
    bool copied = false;
    try {
        // Content in a file is copied in the kernel, sparing a trip through
        // this process; a file system that refuses takes the buffer below.
        auto* spill = dynamic_cast<TSpillStream*>(&ASource);
        if (const int in = spill ? spill->FileHandle() : -1; in >= 0) {
            const int64_t end = ASource.Size();
            const off_t start = off_t(ASource.Position());
            off_t from = start;
            bool refused = false;
            while (err == 0 && from < end) {
                const ssize_t n = ::copy_file_range(in, &from, out, nullptr, std::size_t(end - from), 0);
                if (n > 0 || (n < 0 && errno == EINTR)) continue;
                if (from == start &&
                    (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                    refused = true;
                    break;
                }
                // Our own file ended early, or the copy failed half-way.
                err = n == 0 ? EIO : errno;
            }
            copied = !refused && err == 0;
            if (copied) ASource.SetPosition(end);
        }
        char buf[65536];
        for (std::size_t n; !copied && err == 0 && (n = ASource.Read(buf, sizeof buf)) > 0;) {
            for (std::size_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buf + done, n - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    err = w < 0 ? errno : ENOSPC;
                    break;
                }
                done += std::size_t(w);
            }
        }
    } catch (const EIdStreamError&) {
        err = EIO;
    }
    // A full disk may only show when the written blocks are flushed.
    if (::close(out) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(ADest.c_str());
        errno = err;
        return false;
    }
    return true;
}

}  // namespace Id
