/*
 * Tests the helpers that run outside programs: PasswdPdf and ProtectPdf, which hand a PDF and a
 * password to the pdftk in a program folder and put the locked copy in place of the input, plus
 * DeleteAllFilesInDir and LaunchPostRun. Most tests write a shell script named pdftk into a fresh
 * TTestFolder. The script records its arguments, working folder and standard input in files beside
 * itself, and the test reads those files back. Other tests link the installed /usr/bin/pdftk and
 * check the result with qpdf. Each test checks both the files left behind and the text of any
 * exception thrown.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "Platform/IdCancel.h"
#include "Platform/IdException.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdStrings.h"
#include "TestFolder.h"
#include "app/ExternalPrograms.h"

// Declared so that posix_spawnp passes the test's current environment to the child, so a qpdf
// found through PATH runs as it would from a shell.
extern char** environ;

namespace {

// Polls until the condition holds, at most ten seconds.
template <class F>
bool WaitFor(F ACondition) {
    // The deadline is taken once, on the steady clock, so a change of the wall clock cannot
    // stretch or shorten the ten seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ACondition()) {
        // The condition is checked before the clock, so a condition that already holds returns
        // true without sleeping, and false comes only after a failed check past the deadline.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs AArgs[0], looked up in PATH, with the rest as arguments, and waits for it. Returns the exit
// status, or -1 when the spawn fails or the child ends by a signal. For example, qpdf
// --requires-password returns 2 for a document that opens freely and 0 for one that needs a
// password.
int RunExitCode(std::vector<std::string> AArgs) {
    std::vector<char*> argv;
    // AArgs is a by-value copy that lives until the spawn returns, so the non-const pointers from
    // data() stay valid, and argv must end in nullptr.
    for (auto& a : AArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, so it cannot pass for a real exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits a recorded file into its lines, one per argument or value that the scripts wrote with
// printf or echo.
std::vector<std::string> Lines(const std::string& APath) {
    TStrings s;
    s.SetText(TTestFolder::Read(APath));
    return s.Items();
}

// "4.53666043417014E+0004" + 12 to 16 upper-case hex digits + ".pdf".
bool IsTimeTextHexPdf(const std::string& AName) {
    // True when the n characters starting at `from` are all decimal digits. An index past the end
    // fails the check instead of reading out of range, and the cast to unsigned char keeps isdigit
    // defined for bytes above 127.
    auto digits = [&](std::size_t from, std::size_t n) {
        for (std::size_t i = from; i < from + n; ++i)
            if (i >= AName.size() || !std::isdigit(static_cast<unsigned char>(AName[i]))) return false;
        return true;
    };
    // Fixed layout: one digit, '.', 14 digits, 'E', a sign and four exponent digits make 22
    // characters. "4.53666043417014E+0004" is exactly 22, so with at least 12 hex digits and
    // ".pdf" no name under 38 characters can match.
    if (AName.size() < 22 + 12 + 4 || !digits(0, 1) || AName[1] != '.' || !digits(2, 14) ||
        AName[16] != 'E' || (AName[17] != '+' && AName[17] != '-') || !digits(18, 4) ||
        AName.substr(AName.size() - 4) != ".pdf")
        return false;
    // The hex part lies between offset 22 and the last four characters, hence size minus 26. A
    // 40-character name gives 14 hex digits.
    std::string hex = AName.substr(22, AName.size() - 26);
    return hex.size() >= 12 && hex.size() <= 16 &&
           hex.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Stands in for pdftk: records its arguments, folder and standard input and
// copies a locked PDF (made by MakeLocked beside it) to the output file
// (third argument).
const char* const kRecordingTool = R"SH(#!/bin/sh
d="$(dirname "$0")"
: > "$d/args.txt"
for a in "$@"; do printf '%s\n' "$a" >> "$d/args.txt"; done
pwd > "$d/cwd.txt"
cat > "$d/stdin.txt"
cp "$d/locked.pdf" "$3"
)SH";

// AFolder + "locked.pdf": the test document with a user password.
std::string MakeLocked(const std::string& AFolder) {
    const std::string path = AFolder + "locked.pdf";
    // EXPECT rather than ASSERT because ASSERT macros return void and cannot be used in a function
    // returning std::string. qpdf sets user password "user", owner password "owner" and 256-bit
    // encryption.
    EXPECT_EQ(RunExitCode(
                  {"qpdf", "--encrypt", "user", "owner", "256", "--", TARVIX_TEST_DATA "/onepage.pdf", path}),
              0);
    return path;
}

// The password holds blanks, both kinds of quote and a $, so any shell quoting or word splitting
// would show up in the recorded arguments or input. The path has a blank in its folder and an
// upper-case .PDF extension.
TEST(PasswdPdf, PassesSixArgumentsAndThePasswordOnlyOnStandardInput) {
    TTestFolder prog;
    prog.Write("pdftk", kRecordingTool, true);
    // Read before the call, so the final comparison knows the bytes of the copy the tool puts in
    // place.
    const std::string locked = TTestFolder::Read(MakeLocked(prog.Path()));
    std::filesystem::create_directory(prog.Path() + "relay dir");
    const std::string file = prog.Write("relay dir/My Scan.PDF", "original");
    const std::string password = "se cret \"quoted\" 'single' $x";

    PasswdPdf(file, password, prog.Path());

    auto args = Lines(prog.Path() + "args.txt");
    // Exactly six arguments: the input, "output", the output path, "user_pw", "PROMPT" and
    // "dont_ask". None of them carries the password.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], file);
    EXPECT_EQ(args[1], "output");
    EXPECT_EQ(args[3], "user_pw");
    EXPECT_EQ(args[4], "PROMPT");
    EXPECT_EQ(args[5], "dont_ask");
    // Output name: the file's folder, the time text with its leading blank, H(V), ".pdf".
    const std::string folder = prog.Path() + "relay dir/ ";
    // The prefix is asserted first, so the name check below looks at the right offset or does not
    // run at all.
    ASSERT_EQ(args[2].substr(0, folder.size()), folder);
    EXPECT_TRUE(IsTimeTextHexPdf(args[2].substr(folder.size()))) << args[2];
    for (const auto& a : args) EXPECT_EQ(a.find("se cret"), std::string::npos) << a;
    // With PROMPT the tool reads the password from standard input, which the script stores whole.
    // The password must arrive there as one line ending in a single newline.
    EXPECT_EQ(TTestFolder::Read(prog.Path() + "stdin.txt"), password + "\n");
    // The tool runs with the program folder as its working folder. canonical resolves links in the
    // temporary path so that it compares with what pwd printed.
    EXPECT_EQ(Lines(prog.Path() + "cwd.txt"),
              std::vector<std::string>{std::filesystem::canonical(prog.Path()).string()});
    // The protected copy replaced the input under its own name and is gone as a separate file.
    EXPECT_EQ(TTestFolder::Read(file), locked);
    // Only the input name is left: the output file named in args[2] no longer exists beside it.
    EXPECT_EQ(Id::ListDir(prog.Path() + "relay dir"), std::vector<std::string>{"My Scan.PDF"});
}

// Names that do not end in .pdf (including ".pdf.txt" and a bare "pdf"), and a .pdf with no tool
// in the folder, return quietly and leave the file untouched. The missing args.txt shows the tool
// was never started.
TEST(PasswdPdf, LeavesFilesAloneWhenNotAPdfOrWithoutTheTool) {
    struct Case {
        std::string name;
        bool withTool;
    } cases[] = {{"Scan.txt", true}, {"Scan.pdf.txt", true}, {"pdf", true}, {"Scan.pdf", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so one case's args.txt cannot count for the next.
        TTestFolder prog;
        if (c.withTool) prog.Write("pdftk", kRecordingTool, true);
        const std::string file = prog.Write(c.name, "original");
        EXPECT_NO_THROW(PasswdPdf(file, "pw", prog.Path()));
        EXPECT_EQ(TTestFolder::Read(file), "original");
        EXPECT_FALSE(Id::PathExists(prog.Path() + "args.txt"));
    }
}

// First case: a tool that exits 0 but writes no output; it ran, yet PasswdPdf throws. Other cases:
// a password holding \n or \r, which cannot go to the tool as one line of standard input; the tool
// is never started.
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
        // Only the first case's tool creates "ran", so this tells a run that failed apart from a
        // refusal before starting.
        EXPECT_EQ(Id::PathExists(prog.Path() + "ran"), c.toolRuns);
        EXPECT_FALSE(Id::PathExists(prog.Path() + "args.txt"));
    }
}

// Uses the installed pdftk through a link in the program folder. qpdf --requires-password exits 2
// before the call and 0 after, and --check opens the result with the right password but not with a
// wrong one.
TEST(PasswdPdf, RealPdftkProtectsTheFileWithTheUserPassword) {
    // An ASSERT rather than a skip, so this test fails wherever pdftk is not installed.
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
    // Success here shows the password reached the tool unchanged, with its blanks and quotes.
    EXPECT_EQ(RunExitCode({"qpdf", "--password=" + password, "--check", file}), 0);
    EXPECT_NE(RunExitCode({"qpdf", "--password=wrong", "--check", file}), 0);
    EXPECT_EQ(Id::ListDir(prog.Path() + "g dir"), std::vector<std::string>{"Scan File.PDF"});
}

// What ProtectPdf did: the result, or the kind and text of its error.
struct TProtectOutcome {
    // Empty whenever ProtectPdf threw.
    std::optional<TPdfProtection> Result;
    std::string Error;  // "missing", "not protected", "interrupted" or "other"
    std::string Message;
};

// Runs ProtectPdf and turns each exception kind into a short Error word plus its text. Handlers
// are tried in order, so the named kinds stand before the std::exception catch-all.
TProtectOutcome Protect(const std::string& AFile, const std::string& APassword, const std::string& AFolder,
                        const TPdfToolLimits& ALimits = {}) {
    TProtectOutcome out;
    try {
        out.Result = ProtectPdf(AFile, APassword, AFolder, ALimits);
    } catch (const EIdPdfToolMissing& e) {
        out = {std::nullopt, "missing", e.what()};
    } catch (const EIdPdfNotProtected& e) {
        out = {std::nullopt, "not protected", e.what()};
    } catch (const EIdPdfToolInterrupted& e) {
        out = {std::nullopt, "interrupted", e.what()};
    } catch (const std::exception& e) {
        out = {std::nullopt, "other", e.what()};
    }
    return out;
}

// The process is gone: no /proc entry, or a zombie that only waits for its reaper.
bool ProcessGone(const std::string& APid) {
    // A stat line reads "pid (name) state ...". rfind finds the last ')' even if the name holds
    // one. For "1234 (sleep) Z 1" the ')' is at 11, so the state is the character at 13, "Z".
    // Empty text means the entry is gone.
    const std::string stat = TTestFolder::Read("/proc/" + APid + "/stat");
    const std::size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

// Documents made by qpdf in several forms. Those that open without a user password come back
// ppLocked, and one with a user password is ppAlreadyProtected whether or not a tool exists. An
// owner-only AES-256 document ends as "not protected", and a clear one with no tool as "missing".
TEST(ProtectPdf, RealPdftkLocksWhatOpensWithoutPasswordAndLeavesLockedDocumentsAlone) {
    ASSERT_TRUE(Id::FileExists("/usr/bin/pdftk")) << "Debian package pdftk-java is needed";
    const std::string password = "pass word 'x'";
    struct Case {
        const char* what;
        std::vector<std::string> encryption;  // qpdf's arguments; none for the clear document
        bool withTool;
        std::optional<TPdfProtection> result;
        std::string error;
    } cases[] = {
        {"clear", {}, true, TPdfProtection::ppLocked, ""},
        {"owner password only, AES-128",
         {"--encrypt", "", "owner", "128", "--use-aes=y", "--"},
         true,
         TPdfProtection::ppLocked,
         ""},
        {"user password",
         {"--encrypt", "other", "owner", "256", "--"},
         true,
         TPdfProtection::ppAlreadyProtected,
         ""},
        {"user password, no tool",
         {"--encrypt", "other", "owner", "256", "--"},
         false,
         TPdfProtection::ppAlreadyProtected,
         ""},
        // pdftk-java cannot read revision 6 encryption and ends with status 1.
        {"owner password only, AES-256",
         {"--encrypt", "", "owner", "256", "--"},
         true,
         std::nullopt,
         "not protected"},
        {"clear, no tool", {}, false, std::nullopt, "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TTestFolder prog;
        // Without the link the program folder has no pdftk at all.
        if (c.withTool) std::filesystem::create_symlink("/usr/bin/pdftk", prog.Path() + "pdftk");
        std::filesystem::create_directory(prog.Path() + "g");
        // The name has no .pdf extension, and ProtectPdf still handles it.
        const std::string file = prog.Path() + "g/scan";
        std::vector<std::string> args = {"qpdf"};
        args.insert(args.end(), c.encryption.begin(), c.encryption.end());
        // With no encryption arguments, qpdf writes a plain copy of the test document.
        args.insert(args.end(), {TARVIX_TEST_DATA "/onepage.pdf", file});
        ASSERT_EQ(RunExitCode(args), 0);
        // Kept to prove that every result other than ppLocked leaves the file byte for byte as it
        // was.
        const std::string before = TTestFolder::Read(file);

        const TProtectOutcome out = Protect(file, password, prog.Path());

        EXPECT_EQ(out.Result, c.result) << out.Message;
        EXPECT_EQ(out.Error, c.error) << out.Message;
        EXPECT_EQ(out.Message.find(password), std::string::npos);
        // No temporary output is left beside the document in any case.
        EXPECT_EQ(Id::ListDir(prog.Path() + "g"), std::vector<std::string>{"scan"});
        if (c.result == TPdfProtection::ppLocked) {
            EXPECT_EQ(RunExitCode({"qpdf", "--requires-password", file}), 0);
            EXPECT_EQ(RunExitCode({"qpdf", "--password=" + password, "--check", file}), 0);
        } else {
            EXPECT_EQ(TTestFolder::Read(file), before);
        }
    }
}

// Tools that fail in the ways a document could otherwise go out unprotected
// or the pipeline could hang.
TEST(ProtectPdf, RefusesWhatTheToolDidNotLockAndStopsItsTimeLimit) {
    const std::string password = "Secret-pw 1";
    struct Case {
        const char* what;
        std::string tool;
        int deadlineMs;  // 0: none
        std::string message;
    } cases[] = {
        {"hangs with a child", R"SH(#!/bin/sh
cp "$1" "$3"
sleep 600 &
echo $! > "$(dirname "$0")/child.pid"
wait
)SH",
         1000, "pdftk did not finish within 1 second: "},
        {"fails leaving a clear copy",
         "#!/bin/sh\ncp \"$1\" \"$3\"\necho 'Error: cannot do it' >&2\nexit 3\n", 0,
         "pdftk failed (exit status 3: Error: cannot do it): "},
        {"succeeds writing a clear copy", "#!/bin/sh\ncp \"$1\" \"$3\"\n", 0, "pdftk wrote no locked copy: "},
        {"tells the password on stderr",
         "#!/bin/sh\nread pw\necho 'Warning: first' >&2\necho \"Error: bad password $pw here\" >&2\nexit 1\n",
         0, "pdftk failed (exit status 1: Error: bad password ******** here): "},
        // The kept 4 KB end inside the password: that cut line is not shown.
        {"tells the password where its stderr is cut",
         "#!/bin/sh\nread pw\nprintf 'Warning: %04070d\\nError: pw %s\\n' 0 \"$pw\" >&2\nexit 1\n", 0,
         "pdftk failed (exit status 1: Warning: " + std::string(191, '0') + "): "},
    };
    // Cases: a tool hanging with a background child, stopped by a 1 s deadline; a failure with
    // status 3 and a stderr line; a success that wrote only a clear copy; a tool that repeats the
    // password on stderr, masked as eight asterisks; and a cut stderr. In the last case the first
    // line takes 9+4070+1 = 4080 bytes and "Error: pw " brings it to 4090, so the 4096-byte cut
    // falls six characters into the password and that line is dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TTestFolder prog;
        prog.Write("pdftk", c.tool, true);
        std::filesystem::create_directory(prog.Path() + "g");
        const std::string file = prog.Path() + "g/scan.pdf";
        std::filesystem::copy_file(TARVIX_TEST_DATA "/onepage.pdf", file);
        TPdfToolLimits limits;
        // Without a deadline the default limits apply.
        if (c.deadlineMs)
            limits.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.deadlineMs);
        const auto start = std::chrono::steady_clock::now();

        const TProtectOutcome out = Protect(file, password, prog.Path(), limits);

        // The hanging tool sleeps 600 s, so finishing within 20 s shows the deadline stopped it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        // Only the deadline case ends as "interrupted"; every other bad result counts as not
        // protected.
        EXPECT_EQ(out.Error, c.deadlineMs ? "interrupted" : "not protected");
        EXPECT_EQ(out.Message, c.message + file + " is not protected");
        EXPECT_EQ(out.Message.find(password), std::string::npos);
        // The input is unchanged even where the tool had already copied it to its output.
        EXPECT_EQ(TTestFolder::Read(file), TTestFolder::Read(TARVIX_TEST_DATA "/onepage.pdf"));
        EXPECT_EQ(Id::ListDir(prog.Path() + "g"), std::vector<std::string>{"scan.pdf"});
        // Only the hanging tool writes child.pid. Its background sleep must end too, not just the
        // shell; a zombie counts as ended.
        if (Id::FileExists(prog.Path() + "child.pid")) {
            const std::string child = Lines(prog.Path() + "child.pid").at(0);
            EXPECT_TRUE(WaitFor([&] { return ProcessGone(child); }))
                << "the tool's child " << child << " lives on";
        }
    }
}

// Two orders: cancel after the tool has written "started", or cancel before ProtectPdf is called,
// when the tool must never start.
TEST(ProtectPdf, SwitchingOffKillsTheRunningTool) {
    for (const bool whileRunning : {true, false}) {
        SCOPED_TRACE(whileRunning ? "while it runs" : "before it starts");
        TTestFolder prog;
        prog.Write("pdftk",
                   "#!/bin/sh\ncp \"$1\" \"$3\"\ntouch \"$(dirname \"$0\")/started\"\nexec sleep 600\n",
                   true);
        const std::string file = prog.Write("scan.pdf", TTestFolder::Read(TARVIX_TEST_DATA "/onepage.pdf"));
        TIdCancelSignal signal;
        if (!whileRunning) signal.Cancel();
        // The thread cancels only after the marker appears; in the before-it-starts case it does
        // nothing.
        std::thread switcher([&] {
            if (whileRunning && WaitFor([&] { return Id::FileExists(prog.Path() + "started"); }))
                signal.Cancel();
        });
        // A safety net far beyond the wait above: a cancel that is lost fails the test, not hangs it.
        const auto start = std::chrono::steady_clock::now();
        // The limits are a 30 s deadline and the cancel signal.
        const TProtectOutcome out =
            Protect(file, "pw", prog.Path(), {start + std::chrono::seconds(30), &signal});
        // Joined before the checks, because the thread uses prog and signal by reference.
        switcher.join();

        // Well under the 30 s deadline, so the cancel stopped the tool rather than the clock.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(out.Error, "interrupted");
        EXPECT_EQ(out.Message, "pdftk was stopped by switching off: " + file + " is not protected");
        EXPECT_EQ(Id::FileExists(prog.Path() + "started"), whileRunning);
        EXPECT_EQ(TTestFolder::Read(file), TTestFolder::Read(TARVIX_TEST_DATA "/onepage.pdf"));
        std::vector<std::string> left = Id::ListDir(prog.Path());
        // Sorted so that the comparison does not depend on directory order. The tool's output copy
        // must be absent.
        std::sort(left.begin(), left.end());
        const std::vector<std::string> expected =
            whileRunning ? std::vector<std::string>{"pdftk", "scan.pdf", "started"}
                         : std::vector<std::string>{"pdftk", "scan.pdf"};
        EXPECT_EQ(left, expected);
    }
}

// Regular files and a link to a folder are removed; the link goes without its target being
// followed, so sub/kept stays. Folders are kept, and a missing folder does not throw.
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

    // The program path holds a blank, and the program gets exactly two arguments: the file path
    // and the address.
    LaunchPostRun(program, "/data/scans/a b00004A3F19C2.pdf", "scans@office.example");

    // The script renames args.txt first and pid.txt last, so once pid.txt exists args.txt is
    // complete.
    ASSERT_TRUE(WaitFor([&] { return Id::FileExists(dir.Path() + "pid.txt"); }));
    EXPECT_EQ(Lines(dir.Path() + "args.txt"),
              (std::vector<std::string>{"/data/scans/a b00004A3F19C2.pdf", "scans@office.example"}));
    // A zombie keeps its /proc entry; a reaped child loses it.
    const std::string proc = "/proc/" + Lines(dir.Path() + "pid.txt").at(0);
    // pid.txt holds the shell's $$, the launched process itself.
    EXPECT_TRUE(WaitFor([&] { return !Id::PathExists(proc); })) << proc << " was not reaped";
}

// PATH for one test: AFolder first, or AFolder alone.
class TPathGuard {
public:
    // Saves PATH. It then puts AFolder alone in PATH, or ahead of the old value so that the
    // folder's programs are found first.
    TPathGuard(const std::string& AFolder, bool AAlone) : FOld(std::getenv("PATH")) {
        ::setenv("PATH", (AAlone ? AFolder : AFolder + ":" + FOld).c_str(), 1);
    }
    // Restores PATH on any exit from the scope, including an early return from a failed assertion.
    ~TPathGuard() { ::setenv("PATH", FOld.c_str(), 1); }

private:
    std::string FOld;
};

// A file that is not executable goes to the xdg-open found through PATH. The fake records that
// xdg-open gets the document alone, without the file and address.
TEST(LaunchPostRun, HandsDocumentsToXdgOpen) {
    TTestFolder dir;
    std::filesystem::create_directory(dir.Path() + "bin");
    dir.Write("bin/xdg-open", kRecordingPostRun, true);
    const std::string document = dir.Write("notes.txt", "not a program");
    bool opened;
    {
        // Inside a block, so PATH is restored before the assertions run.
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
    // Each error reads "Create Process Error #<errno>: <reason>: <program>", with a hint added for
    // a program given with arguments and for a document. The numbers 2, 13 and 21 are ENOENT,
    // EACCES and EISDIR.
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
        // Set only for the case that needs a PATH of its own, and ended with that iteration.
        std::optional<TPathGuard> path;
        if (!c.path.empty()) path.emplace(c.path, true);
        try {
            LaunchPostRun(c.program, "/x/file.pdf", "a@b");
            // Reached only when LaunchPostRun did not throw.
            ADD_FAILURE() << "started";
        } catch (const EIdException& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // Not even the case naming post.sh with a flag ran the script.
    EXPECT_FALSE(Id::FileExists(dir.Path() + "args.txt")) << "nothing ran";
}

}  // namespace
