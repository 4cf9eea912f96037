// Core dumps off for this process and every program it starts.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/IdProcess.h"

extern char** environ;

namespace {

// Runs in a forked child, which reports through its exit status, so the test
// program itself keeps its settings.
int CheckInChild() {
    if (!Id::DisableCoreDumps()) return 10;
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) return 11;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 12;
    // A started program inherits the limit.
    const char* argv[] = {"/bin/sh", "-c", "[ \"$(ulimit -c)\" = 0 ]", nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 13;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 14;
    return WEXITSTATUS(status) == 0 ? 0 : 15;
}

TEST(Process, CoreDumpsAreOffForTheProcessAndItsChildren) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(CheckInChild());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setting failed, 11 limit, 12 dumpable, 13-14 spawn, 15 child";
}

}  // namespace
