#pragma once
// Folder operations and path pieces beside the file queries of IdFileUtils.h.
// Paths are 8-bit text; none of these throws: the result says whether it worked.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/IdFileUtils.h"

namespace Id {

// True when anything exists at the path, a dangling link included.
bool PathExists(const std::string& APath);

// Creates one folder level (parents must exist); false on failure.
bool CreateDir(const std::string& APath);
// Removes an empty folder; false on failure.
bool RemoveDir(const std::string& APath);
// Renames, replacing an existing target file atomically; false on failure.
bool RenameFile(const std::string& AOld, const std::string& ANew);
// Names of the folder's entries except "." and ".."; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& APath);

// Path pieces. Paths this program builds use "/".
// Folder part including its trailing "/" ("" when there is none).
std::string ExtractFilePath(std::string_view APath);
// Text after the last "/".
std::string ExtractFileName(std::string_view APath);
// From the last "." on, when no "/", "\" or ":" follows it (names that came
// from messages may carry either foreign separator); else "".
std::string ExtractFileExt(std::string_view APath);
// The path with its extension replaced by (or, without one, followed by) AExt.
std::string ChangeFileExt(std::string_view APath, std::string_view AExt);

}  // namespace Id
