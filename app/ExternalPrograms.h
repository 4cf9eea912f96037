#pragma once
// The outside programs the relay application starts: any program run and
// waited for, the PDF tool that puts an open password on a PDF, the post-run
// program started per detached attachment, and the relay folder clean-up.
// Programs get an argument vector, never a shell command line. Called on the
// connection thread inside the pipeline lock; none keeps state between calls
// except the process-wide reaper of programs that are not waited for.
#include <chrono>
#include <string>
#include <vector>

#include "Platform/IdException.h"

class TIdCancelSignal;

// The PDF tool is not in the program folder: a document cannot be locked now.
class EIdPdfToolMissing : public EIdException {
public:
    using EIdException::EIdException;
};
// The PDF tool ran and left no locked copy: this document cannot be locked.
class EIdPdfNotProtected : public EIdException {
public:
    using EIdException::EIdException;
};
// The PDF tool was stopped before it ended: its time ran out, or the server
// was switched off. The document may be lockable later.
class EIdPdfToolInterrupted : public EIdException {
public:
    using EIdException::EIdException;
};

// Starts AArgs[0] (searched in PATH when it holds no "/") with AArgs as its
// argument vector, in AWorkDir (this program's current folder when empty),
// with this program's environment, no inherited descriptors, stdin and stdout
// on /dev/null (stdin fed from AStdin instead when it is given) and stderr
// shared. With AWait it waits without a time limit; otherwise the process is
// reaped in the background. The exit code is not looked at. Throws
// EIdException "Create Process Error #<errno>: <system text>" when the
// process cannot be started.
void ProgramRunWait(const std::vector<std::string>& AArgs, const std::string& AWorkDir, bool AWait,
                    const std::string* AStdin = nullptr);

// Runs AProgram (a path; no shell, no arguments) with stdout to a pipe and
// returns the first line it writes, without its line end, once the program
// has ended. The output is never shown or logged. Throws EIdException when
// the program cannot be started ("Create Process Error #..."), does not end
// within ATimeoutMs (it is killed: "... did not finish within N seconds"),
// ends with a status other than 0, or writes nothing.
std::string ProgramOutputLine(const std::string& AProgram, int ATimeoutMs);

// How long the PDF tool may run, and what stops it.
struct TPdfToolLimits {
    // The tool is killed when it has not ended by then (the message's own
    // handling limit); never later than kPdfToolMaxRun after its start.
    std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
    // Raising it kills a running tool at once. Borrowed for the call.
    TIdCancelSignal* Cancel = nullptr;
};
inline constexpr std::chrono::seconds kPdfToolMaxRun{120};

enum class TPdfProtection {
    ppLocked,            // the file now needs APassword to be opened
    ppAlreadyProtected,  // it needed a user password already; left as it was
};

// Puts the user (open) password APassword on the PDF file AFileName in
// place, with "pdftk" in the program folder AProgramFolder (ending in "/").
// Does nothing when the extension is not ".pdf" (any case) or when that
// pdftk does not exist; otherwise as ProtectPdf with the default limits.
void PasswdPdf(const std::string& AFileName, const std::string& APassword, const std::string& AProgramFolder);

// Locks the file AFileName, known to be a PDF whatever its name, with the
// user password APassword, so that no unprotected copy results. A file that
// already needs a user password is left as it is (ppAlreadyProtected) and
// the tool is not run. Otherwise runs AProgramFolder + "pdftk" on it, with
// the password on the tool's standard input (never its command line), its
// stderr kept apart (the first lines, for the error text, with the password
// masked), and writes the copy beside the input. The copy replaces the
// input only when the tool ended with status 0 and the copy needs a user
// password (ppLocked); in every other case the copy is deleted and the input
// is unchanged. Throws:
// - EIdPdfToolMissing when the tool is not in the program folder;
// - EIdPdfNotProtected when the password is empty or holds a line break,
//   the tool failed, or its copy is missing or does not need a password;
// - EIdPdfToolInterrupted when the tool ran past ALimits.Deadline (or
//   kPdfToolMaxRun) or ALimits.Cancel was raised: the tool and its process
//   group are killed and reaped first;
// - the start error of ProgramRunWait ("Create Process Error #...").
TPdfProtection ProtectPdf(const std::string& AFileName, const std::string& APassword,
                          const std::string& AProgramFolder, const TPdfToolLimits& ALimits = {});

// Deletes every entry of the folder that can be deleted as a file; subfolders
// are neither entered nor removed; the folder stays. Never fails.
void DeleteAllFilesInDir(const std::string& ADir);

// Starts the post-run program with two arguments, the saved file's full path
// and the recipient's address, and does not wait for it. An executable
// file (a path, or a name found in PATH) is run in its own session and
// reaped when it ends; any other existing file is handed to xdg-open, which
// opens it as a document (the two arguments cannot be passed then). Throws
// EIdException "Create Process Error #<errno>: <system text>: <program>"
// when nothing can be started: the program is missing, is a folder, is a
// script or binary without the right to run, or xdg-open is missing for a
// document.
void LaunchPostRun(const std::string& AProgram, const std::string& AFile, const std::string& AAddress);
