// Starting programs with an argument vector, and waiting for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/IdException.h"
#include "Platform/IdFileUtils.h"
#include "Platform/IdSpawn.h"
#include "Platform/IdStrings.h"
#include "tests/app/TestFolder.h"

namespace {

// Tests Id::StartProcess, Id::WaitForProcess and Id::RunWithin against real shell scripts written
// into a TTestFolder. The scripts record what they received (arguments, working folder, standard
// input, inherited descriptors) into files, which the test reads back through Lines after the wait
// returns. Start failures must surface as EIdException carrying the errno number and system text.
// RunWithin is checked for exit status, death by signal, a capped stderr capture, stdin feeding,
// and killing a tool's whole process group at the deadline.
std::vector<std::string> Lines(const std::string& APath) {
    TStrings s;
    s.SetText(TTestFolder::Read(APath));
    return s.Items();
}

TEST(StartProcess, StartFailuresCarryErrnoAndSystemText) {
    TTestFolder dir;
    // Written without the final true argument that the runnable scripts get, so starting it fails
    // with errno 13.
    std::string plain = dir.Write("not-executable", "#!/bin/sh\n");
    struct Case {
        std::vector<std::string> args;
        std::string workDir;
        std::string message;
    } cases[] = {
        {{dir.Path() + "missing-program"}, "", "Create Process Error #2: No such file or directory"},
        {{"tarvix-no-such-program-in-path"}, "", "Create Process Error #2: No such file or directory"},
        {{plain}, "", "Create Process Error #13: Permission denied"},
        {{"/bin/true"}, dir.Path() + "no-such-folder", "Create Process Error #2: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " in " + c.workDir);
        try {
            // The start and the wait sit in one expression, so an error from either one reaches
            // the catch, and ADD_FAILURE runs only when neither throws. The last case fails on the
            // missing working folder, not on /bin/true.
            Id::WaitForProcess(Id::StartProcess(c.args, {c.workDir}));
            ADD_FAILURE() << "no error";
        } catch (const EIdException& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

TEST(StartProcess, WaitsAndPassesArgumentsFolderStdinAndNoDescriptors) {
    TTestFolder dir;
    // A descriptor this program opened without close-on-exec must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    // dup2 yields descriptor 47 without close-on-exec, which is the number the script looks for
    // under /proc/$$/fd.
    ASSERT_GE(::dup2(leaked, 47), 0);
    std::string script =
        dir.Write("record.sh",
                  "#!/bin/sh\n"
                  "sleep 0.2\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\n"
                  "pwd > cwd.txt\n"
                  "cat > stdin.txt\n"
                  "if [ -e /proc/$$/fd/47 ]; then echo leaked; else echo clean; fi > fds.txt\n",
                  true);
    const std::string input = "secret\n";
    // The arguments include a space, quotes, an empty string and shell metacharacters. Each must
    // arrive as one argument, unchanged, and the script prints them one per line.
    Id::WaitForProcess(
        Id::StartProcess({script, "one two", "\"quoted\"", "", "$HOME;*"}, {dir.Path(), &input}));
    ::close(47);
    ::close(leaked);
    // Written before the program ended, so present at once when waiting worked.
    EXPECT_EQ(Lines(dir.Path() + "args.txt"),
              (std::vector<std::string>{"one two", "\"quoted\"", "", "$HOME;*"}));
    // Compared with the canonical path of the folder rather than with dir.Path() as written.
    EXPECT_EQ(Lines(dir.Path() + "cwd.txt"),
              std::vector<std::string>{std::filesystem::canonical(dir.Path()).string()});
    // stdin.txt must hold exactly the given text, so the child's standard input ended right after
    // it.
    EXPECT_EQ(TTestFolder::Read(dir.Path() + "stdin.txt"), input);
    EXPECT_EQ(Lines(dir.Path() + "fds.txt"), std::vector<std::string>{"clean"});
}

TEST(RunWithin, ReportsExitStatusKeepsTheStartOfStderrAndFeedsStdin) {
    TTestFolder dir;
    const std::string input = "password line\n";
    struct Case {
        const char* script;
        int status;
        std::string stderrText;
    } cases[] = {
        {"exit 7", 7, ""},
        {"cat > in.txt; echo 'Error: one' >&2", 0, "Error: one\n"},
        {"head -c 100000 /dev/zero | tr '\\0' e >&2; exit 1", 1, std::string(64, 'e')},
        {"kill -TERM $$", 128 + 15, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Each case overwrites the same tool.sh. Only the second case writes in.txt, and it is
        // checked after the loop.
        const std::string script = dir.Write("tool.sh", std::string("#!/bin/sh\n") + c.script + "\n", true);
        Id::TIdRunOptions options;
        options.WorkDir = dir.Path();
        options.StdinText = &input;
        // The third case writes 100000 'e' bytes to stderr, of which only the first 64 are kept in
        // r.Stderr.
        options.MaxStderr = 64;
        options.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

        const Id::TIdRunResult r = Id::RunWithin({script}, options);

        EXPECT_FALSE(r.TimedOut);
        EXPECT_FALSE(r.Cancelled);
        // A death by SIGTERM is reported as 128 + 15 = 143, the way the shell reports it.
        EXPECT_EQ(r.ExitStatus, c.status);
        EXPECT_EQ(r.Stderr, c.stderrText);
    }
    EXPECT_EQ(TTestFolder::Read(dir.Path() + "in.txt"), input);
}

// A tool that never reads its input and whose child holds its stderr open
// must not hold the caller past the deadline, and none of them may live on.
TEST(RunWithin, KillsTheWholeGroupAtTheDeadline) {
    TTestFolder dir;
    // The background sleep inherits the tool's stderr. Its pid goes to a temporary name and is
    // then moved into place, so the test never reads a half-written file.
    const std::string script = dir.Write("tool.sh",
                                         "#!/bin/sh\n"
                                         "sleep 600 &\n"
                                         "echo $! > child.tmp; mv child.tmp child.pid\n"
                                         "wait\n",
                                         true);
    // The tool never reads this 1 MiB of input, so feeding stdin cannot finish by itself.
    const std::string input(1 << 20, 'x');
    Id::TIdRunOptions options;
    options.WorkDir = dir.Path();
    options.StdinText = &input;
    const auto start = std::chrono::steady_clock::now();
    options.Deadline = start + std::chrono::milliseconds(1500);

    const Id::TIdRunResult r = Id::RunWithin({script}, options);

    // Ten seconds is far above the 1.5-second deadline, so passing it means the call was held by
    // stdin or stderr.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.TimedOut);
    // A run that timed out reports ExitStatus -1.
    EXPECT_EQ(r.ExitStatus, -1);
    ASSERT_TRUE(Id::FileExists(dir.Path() + "child.pid"));
    const std::string stat = "/proc/" + Lines(dir.Path() + "child.pid").at(0) + "/stat";
    // Gone, or a zombie waiting for whoever inherited it; bounded by ten seconds.
    bool gone = false;
    // Up to 1000 polls 10 ms apart give the ten-second bound. The state letter follows ") " after
    // the last ')' in /proc/<pid>/stat, because the command name in parentheses may itself contain
    // ')'. An empty read counts as the process being gone.
    for (int i = 0; i < 1000 && !gone; ++i) {
        const std::string text = TTestFolder::Read(stat);
        const std::size_t paren = text.rfind(')');
        gone = text.empty() || (paren != std::string::npos && text.substr(paren + 2, 1) == "Z");
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << stat;
}

}  // namespace
