/*
 * Splits paths by scanning back from the end. The folder part ends at the last "/", and the
 * extension starts at the last "." that has no "/", "\" or ":" after it.
 */
#include "Platform/IdFileSystem.h"

namespace Id {

namespace {
bool EndsExtSearch(char c) {
    return c == '/' || c == '\\' || c == ':';
}

// Position of the last "." that follows every separator, or npos.
std::size_t ExtPos(std::string_view APath) {
    // "dir.v1/name" reaches "/" before any "." and gives npos, while "a/b.txt" gives 3.
    for (std::size_t i = APath.size(); i-- > 0;) {
        if (APath[i] == '.') return i;
        if (EndsExtSearch(APath[i])) break;
    }
    return std::string_view::npos;
}
}  // namespace

std::string ExtractFilePath(std::string_view APath) {
    for (std::size_t i = APath.size(); i-- > 0;)
        if (APath[i] == '/') return std::string(APath.substr(0, i + 1));
    return {};
}

std::string ExtractFileName(std::string_view APath) {
    return std::string(APath.substr(ExtractFilePath(APath).size()));
}

std::string ExtractFileExt(std::string_view APath) {
    std::size_t p = ExtPos(APath);
    return p == std::string_view::npos ? std::string() : std::string(APath.substr(p));
}

std::string ChangeFileExt(std::string_view APath, std::string_view AExt) {
    std::size_t p = ExtPos(APath);
    // Only the last extension is replaced: "a.tar.gz" with ".zip" gives "a.tar.zip".
    std::string r(APath.substr(0, p == std::string_view::npos ? APath.size() : p));
    r += AExt;
    return r;
}

}  // namespace Id
