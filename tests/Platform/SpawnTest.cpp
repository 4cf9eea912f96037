// Starting programs with an argument vector, and waiting for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/IdException.h"
#include "Platform/IdSpawn.h"
#include "Platform/IdStrings.h"
#include "tests/app/TestFolder.h"

namespace {

std::vector<std::string> Lines(const std::string& APath) {
    TStrings s;
    s.SetText(TTestFolder::Read(APath));
    return s.Items();
}

TEST(StartProcess, StartFailuresCarryErrnoAndSystemText) {
    TTestFolder dir;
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
    Id::WaitForProcess(
        Id::StartProcess({script, "one two", "\"quoted\"", "", "$HOME;*"}, {dir.Path(), &input}));
    ::close(47);
    ::close(leaked);
    // Written before the program ended, so present at once when waiting worked.
    EXPECT_EQ(Lines(dir.Path() + "args.txt"),
              (std::vector<std::string>{"one two", "\"quoted\"", "", "$HOME;*"}));
    EXPECT_EQ(Lines(dir.Path() + "cwd.txt"),
              std::vector<std::string>{std::filesystem::canonical(dir.Path()).string()});
    EXPECT_EQ(TTestFolder::Read(dir.Path() + "stdin.txt"), input);
    EXPECT_EQ(Lines(dir.Path() + "fds.txt"), std::vector<std::string>{"clean"});
}

}  // namespace
