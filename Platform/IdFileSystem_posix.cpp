/*
 * Thin wrappers over POSIX calls that turn each result into true or false, or an empty list,
 * without throwing.
 */
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/IdFileSystem.h"

namespace Id {

bool PathExists(const std::string& APath) {
    struct stat st;
    // lstat does not follow links, so a dangling link still counts as existing.
    return ::lstat(APath.c_str(), &st) == 0;
}

bool CreateDir(const std::string& APath) {
    return ::mkdir(APath.c_str(), 0777) == 0;
}

bool RemoveDir(const std::string& APath) {
    return ::rmdir(APath.c_str()) == 0;
}

bool RenameFile(const std::string& AOld, const std::string& ANew) {
    return ::rename(AOld.c_str(), ANew.c_str()) == 0;
}

std::vector<std::string> ListDir(const std::string& APath) {
    std::vector<std::string> names;
    DIR* d = ::opendir(APath.c_str());
    if (!d) return names;
    // A read error ends the loop just as the end of the folder does, so the list may be partial.
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    return names;
}

}  // namespace Id
