#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "Platform/IdException.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdStrings.h"
#include "TestFolder.h"
#include "app/ExternalPrograms.h"

extern char** environ;

namespace {

// Polls until the condition holds, at most ten seconds.
template <class F>
bool WaitFor(F ACondition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ACondition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int RunExitCode(std::vector<std::string> AArgs) {
    std::vector<char*> argv;
    for (auto& a : AArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Lines(const std::string& APath) {
    TStrings s;
    s.SetText(TTestFolder::Read(APath));
    return s.Items();
}

// "4.53666043417014E+0004" + 12 to 16 upper-case hex digits + ".pdf".
bool IsTimeTextHexPdf(const std::string& AName) {
    auto digits = [&](std::size_t from, std::size_t n) {
        for (std::size_t i = from; i < from + n; ++i)
            if (i >= AName.size() || !std::isdigit(static_cast<unsigned char>(AName[i]))) return false;
        return true;
    };
    if (AName.size() < 22 + 12 + 4 || !digits(0, 1) || AName[1] != '.' || !digits(2, 14) ||
        AName[16] != 'E' || (AName[17] != '+' && AName[17] != '-') || !digits(18, 4) ||
        AName.substr(AName.size() - 4) != ".pdf")
        return false;
    std::string hex = AName.substr(22, AName.size() - 26);
    return hex.size() >= 12 && hex.size() <= 16 &&
           hex.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Stands in for pdftk: records its arguments, folder and standard input and
// writes a marker into the output file (third argument).
const char* const kRecordingTool = R"SH(#!/bin/sh
d="$(dirname "$0")"
: > "$d/args.txt"
for a in "$@"; do printf '%s\n' "$a" >> "$d/args.txt"; done
pwd > "$d/cwd.txt"
cat > "$d/stdin.txt"
printf 'protected' > "$3"
)SH";

TEST(PasswdPdf, PassesSixArgumentsAndThePasswordOnlyOnStandardInput) {
    TTestFolder prog;
    prog.Write("pdftk", kRecordingTool, true);
    std::filesystem::create_directory(prog.Path() + "relay dir");
    const std::string file = prog.Write("relay dir/My Scan.PDF", "original");
    const std::string password = "se cret \"quoted\" 'single' $x";

    PasswdPdf(file, password, prog.Path());

    auto args = Lines(prog.Path() + "args.txt");
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], file);
    EXPECT_EQ(args[1], "output");
    EXPECT_EQ(args[3], "user_pw");
    EXPECT_EQ(args[4], "PROMPT");
    EXPECT_EQ(args[5], "dont_ask");
    // Output name: the file's folder, the time text with its leading blank, H(V), ".pdf".
    const std::string folder = prog.Path() + "relay dir/ ";
    ASSERT_EQ(args[2].substr(0, folder.size()), folder);
    EXPECT_TRUE(IsTimeTextHexPdf(args[2].substr(folder.size()))) << args[2];
    for (const auto& a : args) EXPECT_EQ(a.find("se cret"), std::string::npos) << a;
    EXPECT_EQ(TTestFolder::Read(prog.Path() + "stdin.txt"), password + "\n");
    EXPECT_EQ(Lines(prog.Path() + "cwd.txt"),
              std::vector<std::string>{std::filesystem::canonical(prog.Path()).string()});
    // The protected copy replaced the input under its own name and is gone as a separate file.
    EXPECT_EQ(TTestFolder::Read(file), "protected");
    EXPECT_EQ(Id::ListDir(prog.Path() + "relay dir"), std::vector<std::string>{"My Scan.PDF"});
}

TEST(PasswdPdf, LeavesFilesAloneWhenNotAPdfOrWithoutTheTool) {
    struct Case {
        std::string name;
        bool withTool;
    } cases[] = {{"Scan.txt", true}, {"Scan.pdf.txt", true}, {"pdf", true}, {"Scan.pdf", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTestFolder prog;
        if (c.withTool) prog.Write("pdftk", kRecordingTool, true);
        const std::string file = prog.Write(c.name, "original");
        EXPECT_NO_THROW(PasswdPdf(file, "pw", prog.Path()));
        EXPECT_EQ(TTestFolder::Read(file), "original");
        EXPECT_FALSE(Id::PathExists(prog.Path() + "args.txt"));
    }
}

TEST(PasswdPdf, FailsAndKeepsTheInputWhenNoProtectedCopyAppearsOrThePasswordHasALineBreak) {
    struct Case {
        std::string tool;
        std::string password;
        bool toolRuns;
    } cases[] = {
        {"#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 0\n", "pw", true},
        {kRecordingTool, "line\nbreak", false},
        {kRecordingTool, "carriage\rreturn", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        TTestFolder prog;
        prog.Write("pdftk", c.tool, true);
        const std::string file = prog.Write("a.pdf", "original");
        EXPECT_THROW(PasswdPdf(file, c.password, prog.Path()), EIdException);
        EXPECT_EQ(TTestFolder::Read(file), "original");
        EXPECT_EQ(Id::PathExists(prog.Path() + "ran"), c.toolRuns);
        EXPECT_FALSE(Id::PathExists(prog.Path() + "args.txt"));
    }
}

TEST(PasswdPdf, RealPdftkProtectsTheFileWithTheUserPassword) {
    ASSERT_TRUE(Id::FileExists("/usr/bin/pdftk")) << "Debian package pdftk-java is needed";
    TTestFolder prog;
    std::filesystem::create_symlink("/usr/bin/pdftk", prog.Path() + "pdftk");
    std::filesystem::create_directory(prog.Path() + "g dir");
    const std::string file = prog.Path() + "g dir/Scan File.PDF";
    std::filesystem::copy_file(TARVIX_TEST_DATA "/onepage.pdf", file);
    ASSERT_EQ(RunExitCode({"qpdf", "--requires-password", file}), 2);  // not encrypted yet
    const std::string password = "pass word \"q\" 'x'";

    PasswdPdf(file, password, prog.Path());

    EXPECT_EQ(RunExitCode({"qpdf", "--requires-password", file}), 0);
    EXPECT_EQ(RunExitCode({"qpdf", "--password=" + password, "--check", file}), 0);
    EXPECT_NE(RunExitCode({"qpdf", "--password=wrong", "--check", file}), 0);
    EXPECT_EQ(Id::ListDir(prog.Path() + "g dir"), std::vector<std::string>{"Scan File.PDF"});
}

TEST(DeleteAllFilesInDir, DeletesFilesAndLinksButNoFolders) {
    TTestFolder dir;
    dir.Write("a.pdf", "x");
    dir.Write(" b c", "x");
    std::filesystem::create_directory(dir.Path() + "sub");
    dir.Write("sub/kept", "x");
    std::filesystem::create_symlink(dir.Path() + "sub", dir.Path() + "link");

    DeleteAllFilesInDir(dir.Path());

    EXPECT_EQ(Id::ListDir(dir.Path()), std::vector<std::string>{"sub"});
    EXPECT_TRUE(Id::FileExists(dir.Path() + "sub/kept"));
    EXPECT_NO_THROW(DeleteAllFilesInDir(dir.Path() + "missing"));
}

// The launched program records its arguments and its process id.
const char* const kRecordingPostRun =
    "#!/bin/sh\n"
    "d=\"$(dirname \"$0\")\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args.tmp\"\n"
    "echo $$ > \"$d/pid.tmp\"\n"
    "mv \"$d/args.tmp\" \"$d/args.txt\"; mv \"$d/pid.tmp\" \"$d/pid.txt\"\n";

TEST(LaunchPostRun, StartsAnExecutableWithTwoArgumentsAndReapsIt) {
    TTestFolder dir;
    const std::string program = dir.Write("post run.sh", kRecordingPostRun, true);

    LaunchPostRun(program, "/data/scans/a b00004A3F19C2.pdf", "scans@office.example");

    ASSERT_TRUE(WaitFor([&] { return Id::FileExists(dir.Path() + "pid.txt"); }));
    EXPECT_EQ(Lines(dir.Path() + "args.txt"),
              (std::vector<std::string>{"/data/scans/a b00004A3F19C2.pdf", "scans@office.example"}));
    // A zombie keeps its /proc entry; a reaped child loses it.
    const std::string proc = "/proc/" + Lines(dir.Path() + "pid.txt").at(0);
    EXPECT_TRUE(WaitFor([&] { return !Id::PathExists(proc); })) << proc << " was not reaped";
}

// PATH for one test: AFolder first, or AFolder alone.
class TPathGuard {
public:
    TPathGuard(const std::string& AFolder, bool AAlone) : FOld(std::getenv("PATH")) {
        ::setenv("PATH", (AAlone ? AFolder : AFolder + ":" + FOld).c_str(), 1);
    }
    ~TPathGuard() { ::setenv("PATH", FOld.c_str(), 1); }

private:
    std::string FOld;
};

TEST(LaunchPostRun, HandsDocumentsToXdgOpen) {
    TTestFolder dir;
    std::filesystem::create_directory(dir.Path() + "bin");
    dir.Write("bin/xdg-open", kRecordingPostRun, true);
    const std::string document = dir.Write("notes.txt", "not a program");
    bool opened;
    {
        TPathGuard path(dir.Path() + "bin", false);
        LaunchPostRun(document, "/x/file.pdf", "a@b");
        opened = WaitFor([&] { return Id::FileExists(dir.Path() + "bin/pid.txt"); });
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(Lines(dir.Path() + "bin/args.txt"), std::vector<std::string>{document});
}

// Whatever cannot be started is told, with the program and the reason: the
// administrator otherwise never learns why nothing happens.
TEST(LaunchPostRun, WhatCannotStartIsReportedWithProgramAndReason) {
    TTestFolder dir;
    const std::string script = dir.Write("post.sh", kRecordingPostRun, true);
    const std::string unexecutable = dir.Write("noexec.sh", kRecordingPostRun, false);
    const std::string binary = dir.Write("noexec.bin",
                                         std::string("\x7f"
                                                     "ELF\x02\x01",
                                                     6),
                                         false);
    const std::string document = dir.Write("notes.txt", "not a program");
    std::filesystem::create_directory(dir.Path() + "empty");
    struct Case {
        const char* what;
        std::string program, path;
        std::string error;
    } cases[] = {
        {"missing", dir.Path() + "missing.sh", "",
         "Create Process Error #2: No such file or directory: " + dir.Path() + "missing.sh"},
        {"a name not in PATH", "tarvix-no-such-program", "",
         "Create Process Error #2: No such file or directory: tarvix-no-such-program"},
        {"with arguments", script + " --flag", "",
         "Create Process Error #2: No such file or directory: " + script +
             " --flag (PostRun names one program and takes no arguments)"},
        {"a script without the right to run", unexecutable, "",
         "Create Process Error #13: Permission denied: " + unexecutable},
        {"a binary without the right to run", binary, "",
         "Create Process Error #13: Permission denied: " + binary},
        {"a folder", dir.Path() + "empty", "",
         "Create Process Error #21: Is a directory: " + dir.Path() + "empty"},
        {"a document without xdg-open", document, dir.Path() + "empty",
         "Create Process Error #2: No such file or directory: xdg-open (needed to open the document " +
             document + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<TPathGuard> path;
        if (!c.path.empty()) path.emplace(c.path, true);
        try {
            LaunchPostRun(c.program, "/x/file.pdf", "a@b");
            ADD_FAILURE() << "started";
        } catch (const EIdException& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_FALSE(Id::FileExists(dir.Path() + "args.txt")) << "nothing ran";
}

}  // namespace
