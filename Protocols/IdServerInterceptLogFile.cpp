/*
 * Opens the session log file on first use and appends every line handed to WriteLogText to that
 * one open stream.
 */
#include "Protocols/IdServerInterceptLogFile.h"

#include <unistd.h>

#include <filesystem>

namespace {

// The existence test and the open are separate steps: an existing file is reopened, and a missing
// one is created.
unsigned AppendMode(const std::string& AFileName) {
    return access(AFileName.c_str(), F_OK) == 0 ? (fmOpenReadWrite | fmShareDenyWrite)
                                                : (fmCreateExclusive | fmShareDenyWrite);
}

}  // namespace

TIdAppendFileStream::TIdAppendFileStream(const std::string& AFileName)
    : TFileStream(AFileName, AppendMode(AFileName)) {
    // Positioning at the end makes every write land after the existing content.
    Seek(0, soEnd);
}

void TIdServerInterceptLogFile::InitIntercept() {
    if (FFilename.empty()) {
        std::error_code ec;
        // If the link cannot be read, ec is set and exe is empty, so the name becomes the relative
        // ".log".
        std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        FFilename = exe.replace_extension(".log").string();
    }
    FFileStream = std::make_unique<TIdAppendFileStream>(FFilename);
}

void TIdServerInterceptLogFile::WriteLogText(const std::string& AText) {
    FFileStream->WriteString(AText);
}
