#include "app/ExternalPrograms.h"

#include <unistd.h>

#include "Platform/IdDateTime.h"
#include "Platform/IdException.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"
#include "app/PipelineRules.h"

namespace {
// The tool runs in the program folder, so relative names would change meaning.
std::string Absolute(const std::string& APath) {
    if (APath.empty() || APath[0] == '/') return APath;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return APath;
    return Id::IncludeTrailingPathDelimiter(buf) + APath;
}
}  // namespace

void PasswdPdf(const std::string& AFileName, const std::string& APassword,
               const std::string& AProgramFolder) {
    if (Id::LowerCase(Id::ExtractFileExt(AFileName)) != ".pdf") return;
    if (!Id::FileExists(Absolute(AProgramFolder + "pdftk"))) return;
    ProtectPdf(AFileName, APassword, AProgramFolder);
}

void ProtectPdf(const std::string& AFileName, const std::string& APassword,
                const std::string& AProgramFolder) {
    const std::string file = Absolute(AFileName);
    const std::string tool = Absolute(AProgramFolder + "pdftk");
    if (!Id::FileExists(tool))
        throw EIdPdfToolMissing("The PDF tool " + tool + " is missing: " + AFileName +
                                " cannot be protected");
    // The tool reads the password as one line from its standard input.
    if (APassword.find_first_of("\r\n") != std::string::npos)
        throw EIdPdfNotProtected("The PDF password contains a line break: " + AFileName +
                                 " is not protected");

    const int64_t v = DrawMessageNumber();
    const std::string output = Id::ExtractFilePath(file) + TimeText(Id::Now(), true) + HexForm(v) + ".pdf";
    const std::string input = APassword + "\n";
    ProgramRunWait({tool, file, "output", output, "user_pw", "PROMPT", "dont_ask"}, AProgramFolder, true,
                   &input);
    if (!Id::FileExists(output)) throw EIdPdfNotProtected("pdftk wrote no protected file for " + AFileName);
    if (!Id::RenameFile(output, file)) {
        Id::DeleteFile(output);
        throw EIdException("Cannot replace " + AFileName + " by its protected copy");
    }
}

void DeleteAllFilesInDir(const std::string& ADir) {
    const std::string folder = Id::IncludeTrailingPathDelimiter(ADir);
    for (const std::string& name : Id::ListDir(ADir)) Id::DeleteFile(folder + name);
}
