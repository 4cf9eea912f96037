// The clean-up guard and the owned descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "Platform/IdScopeExit.h"
#include "Platform/IdUniqueFd.h"

namespace {

// Checks TIdScopeExit and TIdUniqueFd. A table drives Leave through many mixes of failure-only
// mode, release, normal or error exit and a throwing action, and compares whether the action ran
// and which error reached the caller. A probe checks that a failure-only guard created during
// unwinding judges only its own scope. The descriptor tests open real files and pipes, then use
// fcntl after each handover of ownership to see whether a number is still open.
enum class TExit { Normal, Error };

// What ran, and which error left the scope ("" when none).
struct TOutcome {
    bool ran = false;
    std::string error;
};

// Builds a guard whose action sets r.ran and may throw, then may release the guard and may throw
// from the scope. The text of whatever error leaves the try block is kept, so each row's result is
// the pair (ran, error). Example: failure-only, released, error exit gives ran false and "from the
// scope".
TOutcome Leave(bool AFailureOnly, bool ARelease, TExit AExit, bool AActionThrows) {
    TOutcome r;
    try {
        TIdScopeExit guard(
            [&] {
                r.ran = true;
                if (AActionThrows) throw std::runtime_error("from the action");
            },
            AFailureOnly);
        if (ARelease) guard.Release();
        if (AExit == TExit::Error) throw std::runtime_error("from the scope");
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

TEST(ScopeExit, RunsWhenItShouldAndTheRightErrorLeaves) {
    struct {
        const char* name;
        bool failureOnly, release;
        TExit exit;
        bool actionThrows;
        bool ran;
        const char* error;
    } cases[] = {
        {"always, normal exit", false, false, TExit::Normal, false, true, ""},
        {"always, error", false, false, TExit::Error, false, true, "from the scope"},
        {"released", false, true, TExit::Error, false, false, "from the scope"},
        {"failure only, normal exit", true, false, TExit::Normal, false, false, ""},
        {"failure only, error", true, false, TExit::Error, false, true, "from the scope"},
        {"failure only, released", true, true, TExit::Error, false, false, "from the scope"},
        // Like a call at the end of the scope.
        {"failing action on a normal exit", false, false, TExit::Normal, true, true, "from the action"},
        // Not std::terminate: the first error goes on.
        {"failing action while an error leaves", false, false, TExit::Error, true, true, "from the scope"},
        {"failing failure-only action", true, false, TExit::Error, true, true, "from the scope"},
    };
    // Each row runs in a fresh call, so one row's guard cannot affect the next, and the row name
    // tags any failed expectation.
    for (const auto& c : cases) {
        const TOutcome r = Leave(c.failureOnly, c.release, c.exit, c.actionThrows);
        EXPECT_EQ(r.ran, c.ran) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
}

// A guard made while another error is already on its way (in a destructor
// run by that error) sees its own scope end normally.
TEST(ScopeExit, FailureOnlyGuardInsideUnwindingSeesItsOwnScope) {
    // Starts true, so a final false proves that the guard's action never ran after the destructor
    // cleared the flag.
    bool ran = true;
    struct TProbe {
        bool& ran;
        ~TProbe() {
            ran = false;
            // Created and destroyed inside the destructor while "outer" is propagating. Its own
            // scope ends without an exception, so it must not count the outer error.
            auto g = Id::OnFailure([this] { ran = true; });
        }
    };
    try {
        TProbe probe{ran};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(ran);
}

// F_GETFD returns -1 for a number that is not an open descriptor, so this reports whether a
// descriptor is still open.
bool IsOpen(int AFd) {
    return ::fcntl(AFd, F_GETFD) != -1;
}

TEST(UniqueFd, OwnsExactlyOneDescriptor) {
    int raw = -1;
    {
        TIdUniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        raw = fd.get();
    }
    EXPECT_FALSE(IsOpen(raw)) << "closed with its owner";

    TIdUniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = a.get();
    TIdUniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    a.reset();  // the moved-from owner closes nothing
    EXPECT_TRUE(IsOpen(raw));
    EXPECT_EQ(b.get(), raw);

    TIdUniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int other = c.get();
    c = std::move(b);  // closes what c held
    EXPECT_FALSE(IsOpen(other));
    EXPECT_TRUE(IsOpen(raw));

    // release hands back the number and leaves c empty, so the reset below closes nothing and the
    // test must close kept itself. A close result of 0 confirms that kept was still open.
    const int kept = c.release();
    EXPECT_FALSE(c);
    c.reset();
    EXPECT_TRUE(IsOpen(kept)) << "released: the caller owns it";
    EXPECT_EQ(::close(kept), 0);
}

TEST(UniqueFd, CloseReportsTheResultAndLeavesNothingOwned) {
    int p[2];
    // Both ends are owned by the TIdUniqueFd objects below, which close them when the test ends.
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    TIdUniqueFd readEnd(p[0]), writeEnd(p[1]);
    EXPECT_TRUE(writeEnd.close());
    EXPECT_FALSE(writeEnd.valid());
    EXPECT_FALSE(IsOpen(p[1]));
    EXPECT_TRUE(writeEnd.close()) << "nothing left to close";
    char c;
    // With the only write end closed, read returns 0 (end of file) instead of blocking.
    EXPECT_EQ(::read(readEnd.get(), &c, 1), 0) << "the reader sees the end";
}

}  // namespace
