#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/IdFileUtils.h"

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

bool CopyFileNoReplace(const std::string& ASource, const std::string& ADest) {
    int in = ::open(ASource.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(ADest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) ::unlink(ADest.c_str());
    return ok;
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
