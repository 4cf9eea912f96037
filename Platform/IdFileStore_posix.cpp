#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/IdException.h"
#include "Platform/IdFileUtils.h"
#include "Platform/IdStream.h"

namespace Id {

bool StoreStreamNoReplace(TStream& ASource, const std::string& ADest) {
    const int out = ::open(ADest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) return false;
    int err = 0;
    try {
        char buf[65536];
        for (std::size_t n; err == 0 && (n = ASource.Read(buf, sizeof buf)) > 0;) {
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
