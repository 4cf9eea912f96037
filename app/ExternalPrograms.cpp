#include "app/ExternalPrograms.h"

#include <unistd.h>

#include "Platform/IdDateTime.h"
#include "Platform/IdException.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdSpawn.h"
#include "Platform/IdStrings.h"
#include "app/PdfSecurity.h"
#include "app/PipelineRules.h"
#include "app/SecretMask.h"

namespace {
// The tool runs in the program folder, so relative names would change meaning.
std::string Absolute(const std::string& APath) {
    if (APath.empty() || APath[0] == '/') return APath;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return APath;
    return Id::IncludeTrailingPathDelimiter(buf) + APath;
}

constexpr std::size_t kToolStderrLimit = 4096;

// The line of the tool's stderr that says what went wrong: the first error
// line, else the first line with text; the password never shows.
std::string ToolMessage(std::string AStderr, const std::string& APassword) {
    // A line cut by the limit could end in part of the password: it is dropped.
    if (AStderr.size() >= kToolStderrLimit) AStderr.erase(AStderr.find_last_of('\n') + 1);
    TStrings lines;
    lines.SetText(AStderr);
    std::string first;
    for (const std::string& raw : lines.Items()) {
        const std::string line = Id::Trim(raw);
        if (line.empty()) continue;
        if (first.empty()) first = line;
        if (Id::TextStartsWith(line, "error")) {
            first = line;
            break;
        }
    }
    TSecretMask mask;
    mask.AddPassword(APassword);
    return mask.Apply(first).substr(0, 200);
}

}  // namespace

void PasswdPdf(const std::string& AFileName, const std::string& APassword,
               const std::string& AProgramFolder) {
    if (Id::LowerCase(Id::ExtractFileExt(AFileName)) != ".pdf") return;
    if (!Id::FileExists(Absolute(AProgramFolder + "pdftk"))) return;
    ProtectPdf(AFileName, APassword, AProgramFolder);
}

TPdfProtection ProtectPdf(const std::string& AFileName, const std::string& APassword,
                          const std::string& AProgramFolder, const TPdfToolLimits& ALimits) {
    using std::chrono::steady_clock;
    const std::string file = Absolute(AFileName);
    // A document that already needs a password to open is protected as it is.
    if (InspectPdfEncryption(file).NeedsUserPassword) return TPdfProtection::ppAlreadyProtected;
    const std::string tool = Absolute(AProgramFolder + "pdftk");
    if (!Id::FileExists(tool))
        throw EIdPdfToolMissing("The PDF tool " + tool + " is missing: " + AFileName +
                                " cannot be protected");
    const std::string notProtected = ": " + AFileName + " is not protected";
    // The tool reads the password as one line from its standard input; an
    // empty one would lock nothing.
    if (APassword.empty()) throw EIdPdfNotProtected("The PDF password is empty" + notProtected);
    if (APassword.find_first_of("\r\n") != std::string::npos)
        throw EIdPdfNotProtected("The PDF password contains a line break" + notProtected);

    const int64_t v = DrawMessageNumber();
    const std::string output = Id::ExtractFilePath(file) + TimeText(Id::Now(), true) + HexForm(v) + ".pdf";
    const std::string input = APassword + "\n";
    const auto start = steady_clock::now();
    const auto deadline =
        start + kPdfToolMaxRun < ALimits.Deadline ? start + kPdfToolMaxRun : ALimits.Deadline;
    Id::TIdRunOptions options;
    options.WorkDir = AProgramFolder;
    options.StdinText = &input;
    options.Deadline = deadline;
    options.Cancel = ALimits.Cancel;
    options.MaxStderr = kToolStderrLimit;
    const Id::TIdRunResult run =
        Id::RunWithin({tool, file, "output", output, "user_pw", "PROMPT", "dont_ask"}, options);

    if (run.Cancelled || run.TimedOut) {
        Id::DeleteFile(output);
        if (run.Cancelled) throw EIdPdfToolInterrupted("pdftk was stopped by switching off" + notProtected);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count();
        const int64_t seconds = (ms + 500) / 1000;
        const std::string limit = seconds == 0   ? Id::IntToStr(ms) + " ms"
                                  : seconds == 1 ? std::string("1 second")
                                                 : Id::IntToStr(seconds) + " seconds";
        throw EIdPdfToolInterrupted("pdftk did not finish within " + limit + notProtected);
    }
    if (run.ExitStatus != 0) {
        Id::DeleteFile(output);
        const std::string message = ToolMessage(run.Stderr, APassword);
        throw EIdPdfNotProtected("pdftk failed (exit status " + Id::IntToStr(run.ExitStatus) +
                                 (message.empty() ? "" : ": " + message) + ")" + notProtected);
    }
    // Status 0 is not proof: only a copy that asks for the password is sent.
    if (!Id::FileExists(output) || !InspectPdfEncryption(output).NeedsUserPassword) {
        Id::DeleteFile(output);
        throw EIdPdfNotProtected("pdftk wrote no locked copy" + notProtected);
    }
    if (!Id::RenameFile(output, file)) {
        Id::DeleteFile(output);
        throw EIdException("Cannot replace " + AFileName + " by its protected copy");
    }
    return TPdfProtection::ppLocked;
}

void DeleteAllFilesInDir(const std::string& ADir) {
    const std::string folder = Id::IncludeTrailingPathDelimiter(ADir);
    for (const std::string& name : Id::ListDir(ADir)) Id::DeleteFile(folder + name);
}
