#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/IdException.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdSpawn.h"
#include "Platform/IdUniqueFd.h"
#include "app/ExternalPrograms.h"

namespace {

// A file that is meant to run (a script or a binary) but lacks the right to.
bool LooksLikeProgram(const std::string& APath) {
    char head[4] = {};
    const TIdUniqueFd fd(::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    const ssize_t n = ::read(fd.get(), head, sizeof head);
    return (n >= 2 && head[0] == '#' && head[1] == '!') ||
           (n == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
}

[[noreturn]] void ThrowPostRunError(const std::string& AProgram, int AErr, const std::string& AHint = {}) {
    throw EIdException(Id::CreateProcessErrorText(AErr) + ": " + AProgram + AHint);
}

}  // namespace

void ProgramRunWait(const std::vector<std::string>& AArgs, const std::string& AWorkDir, bool AWait,
                    const std::string* AStdin) {
    const int pid = Id::StartProcess(AArgs, {AWorkDir, AStdin, !AWait});
    if (AWait)
        Id::WaitForProcess(pid);
    else
        Id::ReapInBackground(pid);
}

void LaunchPostRun(const std::string& AProgram, const std::string& AFile, const std::string& AAddress) {
    // Decided here, not by a helper that fails later where nobody sees it.
    const std::string program = Id::FindExecutable(AProgram);
    if (!program.empty()) {
        try {
            ProgramRunWait({program, AFile, AAddress}, "", false);
        } catch (const EIdException& e) {
            throw EIdException(std::string(e.what()) + ": " + AProgram);
        }
        return;
    }
    struct stat st;
    if (::stat(AProgram.c_str(), &st) != 0) {
        const int err = errno;
        // "PostRun=/x.sh --flag": the setting names one program, without arguments.
        const std::size_t blank = AProgram.find(' ');
        const std::string hint =
            blank != std::string::npos && !Id::FindExecutable(AProgram.substr(0, blank)).empty()
                ? " (PostRun names one program and takes no arguments)"
                : "";
        ThrowPostRunError(AProgram, err, hint);
    }
    if (S_ISDIR(st.st_mode)) ThrowPostRunError(AProgram, EISDIR);
    if (LooksLikeProgram(AProgram)) ThrowPostRunError(AProgram, EACCES);
    // Any other file is a document, opened with the program the desktop
    // associates with it.
    const std::string opener = Id::FindExecutable("xdg-open");
    if (opener.empty())
        ThrowPostRunError("xdg-open", ENOENT, " (needed to open the document " + AProgram + ")");
    try {
        ProgramRunWait({opener, AProgram}, "", false);
    } catch (const EIdException& e) {
        throw EIdException(std::string(e.what()) + ": xdg-open " + AProgram);
    }
}

std::string ProgramOutputLine(const std::string& AProgram, int ATimeoutMs) {
    // The first line is all that counts; a little more is kept so that a
    // line end within the first block is found.
    constexpr std::size_t kMaxOutput = 64 * 1024;
    const Id::TIdProcessOutput result = Id::RunForOutput(AProgram, ATimeoutMs, kMaxOutput);
    if (result.TimedOut) {
        const std::string limit = ATimeoutMs % 1000 == 0 ? Id::IntToStr(ATimeoutMs / 1000) + " seconds"
                                                         : Id::IntToStr(ATimeoutMs) + " ms";
        throw EIdException("\"" + AProgram + "\" did not finish within " + limit);
    }
    if (result.ExitStatus != 0)
        throw EIdException("\"" + AProgram + "\" failed (exit status " + Id::IntToStr(result.ExitStatus) +
                           ")");
    std::string line = result.Output.substr(0, result.Output.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw EIdException("\"" + AProgram + "\" wrote no line");
    return line;
}
