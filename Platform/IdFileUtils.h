#pragma once
// File-system queries and the few file operations the message model needs,
// in the runtime library's shapes (true/false results, no exceptions).
#include <string>
#include <string_view>

class TStream;

namespace Id {

// True when a file (not a folder) exists at the path. A dangling link counts
// as existing, so that a name taken by a planted link is never reused.
bool FileExists(const std::string& APath);
bool DirectoryExists(const std::string& APath);
// Deletes a file; false when it could not.
bool DeleteFile(const std::string& APath);
// The system's temporary folder ($TMPDIR, else /tmp) with a trailing "/".
// Read once on first use; callers from several threads see the same value.
const std::string& TempFolder();
// Copies a file; refuses to replace an existing destination (also a link).
// On failure nothing is left at the destination, false is returned and
// errno tells why.
bool CopyFileNoReplace(const std::string& ASource, const std::string& ADest);
// The same for the content of ASource from its position to its end.
bool StoreStreamNoReplace(TStream& ASource, const std::string& ADest);
// "dir/" -> "dir"; a lone "/" stays.
std::string ExcludeTrailingPathDelimiter(std::string_view APath);
std::string IncludeTrailingPathDelimiter(std::string_view APath);

}  // namespace Id
