#pragma once
// Lowers the process's file-size limit while the guard lives, so writes past
// it fail with EFBIG as on a full disk (SIGXFSZ is ignored meanwhile). The
// limit is process-wide: only for tests that run alone in their process, as
// ctest runs them.
#include <signal.h>
#include <sys/resource.h>

class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t ABytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (::getrlimit(RLIMIT_FSIZE, &FOld) != 0 || ::sigaction(SIGXFSZ, &ignore, &FOldAction) != 0) return;
        rlimit small = FOld;
        small.rlim_cur = ABytes;
        FApplied = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
        if (!FApplied) ::sigaction(SIGXFSZ, &FOldAction, nullptr);
    }
    ~TFileSizeLimit() { Lift(); }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

    // False when the limit could not be set; the test cannot run then.
    bool Applied() const { return FApplied; }
    // Restores the old limit early (idempotent).
    void Lift() {
        if (!FApplied) return;
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        ::sigaction(SIGXFSZ, &FOldAction, nullptr);
        FApplied = false;
    }

private:
    rlimit FOld{};
    struct sigaction FOldAction {};
    bool FApplied = false;
};
