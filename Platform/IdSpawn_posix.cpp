/*
 * Starts child programs with posix_spawnp through the one helper Spawn, which sets up the standard
 * descriptors, the signal state and, optionally, a new session or process group. StartProcess
 * feeds a stdin text through Feed, which blocks SIGPIPE for the calling thread while writing.
 * RunForOutput drains a stdout pipe under a deadline. RunWithin polls a cancel wake pipe, a stderr
 * pipe, a pidfd and a stdin socket until the program exits, times out or is cancelled, and then
 * kills its process group and reaps it. Unwaited children go to a lazily started reaper thread
 * that polls their pidfds.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Platform/IdCancel.h"
#include "Platform/IdException.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdSpawn.h"
#include "Platform/IdUniqueFd.h"

extern char** environ;

namespace Id {

namespace {

[[noreturn]] void ThrowCreateProcessError(int AErr) {
    throw EIdException(CreateProcessErrorText(AErr));
}

// Reaps programs that are started and not waited for, so that none stays a
// zombie while this program runs. One thread waits on a pidfd per child.
class TChildReaper {
public:
    static TChildReaper& Instance() {
        static TChildReaper reaper;
        return reaper;
    }

    void Adopt(pid_t APid) {
        TIdUniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, APid, 0)));
        // FWake is empty when the constructor could not create the wake pipe, so the polling
        // thread could never be woken to include a new child.
        if (!pidfd || !FWake) {
            // No pidfd support: one waiting thread for this child alone.
            std::thread([APid] {
                while (::waitpid(APid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return;
        }
        // The child is added under the lock, and the wake byte makes a running poll return, so Run
        // rebuilds its set with the new pidfd.
        std::lock_guard<std::mutex> lock(FLock);
        FChildren.push_back({APid, std::move(pidfd)});
        if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
        Wake();
    }

    // Setting FStop under the lock and waking lets Run see it on its next pass and return, so the
    // join cannot hang on an infinite poll.
    ~TChildReaper() {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStop = true;
            Wake();
        }
        if (FThread.joinable()) FThread.join();
    }

private:
    struct TChild {
        pid_t Pid;
        TIdUniqueFd PidFd;
    };

    TChildReaper() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            FWakeRead.reset(p[0]);
            FWake.reset(p[1]);
        }
    }

    void Wake() {
        char c = 0;
        [[maybe_unused]] auto n = ::write(FWake.get(), &c, 1);
    }

    // The poll set is rebuilt on every pass from FChildren, with the wake pipe always at index 0.
    // The poll has no timeout, so new children and shutdown rely on the wake byte.
    void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({FWakeRead.get(), POLLIN, 0});
            {
                std::lock_guard<std::mutex> lock(FLock);
                if (FStop) return;
                for (auto& c : FChildren) fds.push_back({c.PidFd.get(), POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                char buf[64];
                // The wake pipe is non-blocking, so this drains every queued wake byte and stops
                // at EAGAIN instead of blocking.
                while (::read(FWakeRead.get(), buf, sizeof buf) > 0) {
                }
            }
            std::lock_guard<std::mutex> lock(FLock);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto it = std::find_if(FChildren.begin(), FChildren.end(),
                                       [&](const TChild& c) { return c.PidFd.get() == fds[i].fd; });
                if (it == FChildren.end()) continue;
                // The entry is dropped once the child is reaped, or on ECHILD when it is no longer
                // a child to wait for. With r == 0 it stays for the next pass.
                pid_t r = ::waitpid(it->Pid, nullptr, WNOHANG);
                if (r == it->Pid || (r < 0 && errno == ECHILD)) FChildren.erase(it);
            }
        }
    }

    std::mutex FLock;
    std::vector<TChild> FChildren;
    std::thread FThread;
    TIdUniqueFd FWake;
    TIdUniqueFd FWakeRead;
    bool FStop = false;
};

// Starts the process with the given stdin and stdout (/dev/null for -1) and
// stderr (shared for -1).
pid_t Spawn(const std::vector<std::string>& AArgs, const std::string& AWorkDir, int AStdinFd,
            bool ANewSession, int AStdoutFd = -1, int AStderrFd = -1, bool ANewGroup = false) {
    if (AArgs.empty()) ThrowCreateProcessError(EINVAL);
    // The descriptor is close-on-exec, but the dup2 copies made at 0 or 1 are not, so the program
    // keeps /dev/null as stdin or stdout while the original closes.
    TIdUniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) ThrowCreateProcessError(errno);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&fa, AStdinFd >= 0 ? AStdinFd : devnull.get(), 0);
    ::posix_spawn_file_actions_adddup2(&fa, AStdoutFd >= 0 ? AStdoutFd : devnull.get(), 1);
    // Without a descriptor, stderr is not redirected, and the program writes to this process's own
    // stderr.
    if (AStderrFd >= 0) ::posix_spawn_file_actions_adddup2(&fa, AStderrFd, 2);
    // Nothing of ours (sockets, the stored message) leaks into the program.
    ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!AWorkDir.empty()) ::posix_spawn_file_actions_addchdir_np(&fa, AWorkDir.c_str());

    // The calling thread may block signals (the console front end waits for
    // SIGINT/SIGTERM); the program must start with a clean mask and defaults.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ANewSession) flags |= POSIX_SPAWN_SETSID;
    // A process group id of 0 puts the child in a new group whose id equals its pid. RunWithin
    // relies on this for kill(-pid).
    if (ANewGroup) {
        ::posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attr, flags);

    // The pointers refer into AArgs, which outlives the call. posix_spawnp does not write through
    // them.
    std::vector<char*> argv;
    for (auto& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH when argv[0] holds no "/". It returns the error number rather
    // than setting errno, and the file actions and attributes are destroyed before any throw.
    int err = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    if (err != 0) ThrowCreateProcessError(err);
    return pid;
}

// WNOWAIT only looks at the state and leaves the child waitable, so a later waitpid still collects
// its status. With WNOHANG, waitid returns 0 with si_pid left 0 while the child runs, which the
// si_pid check tells apart.
bool Exited(pid_t APid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(APid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == APid;
}

// Writes the whole text to the pipe unless the program ends first. A program
// that never reads must not hang the pipeline, and a closed pipe must not
// raise SIGPIPE in this process.
void Feed(int AFd, pid_t APid, const std::string& AText) {
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    // A SIGPIPE that was already pending before this call is noted, so that only one raised by
    // these writes is consumed below.
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE);
    bool broken = false;
    std::size_t done = 0;
    while (done < AText.size()) {
        ssize_t n = ::write(AFd, AText.data() + done, AText.size() - done);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{AFd, POLLOUT, 0};
            // A 100 ms poll with nothing writable ends feeding only when the program has already
            // exited. Otherwise the write is retried.
            if (::poll(&p, 1, 100) == 0 && Exited(APid)) break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Any other error ends feeding. Only EPIPE means a SIGPIPE was raised for this thread
            // and is now waiting in the blocked mask.
            broken = errno == EPIPE;
            break;
        }
    }
    if (broken && !wasPending) {
        // A zero timeout consumes the queued SIGPIPE without waiting, so restoring the old mask
        // cannot deliver it.
        timespec zero{};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
}

bool IsExecutableFile(const std::string& APath) {
    struct stat st;
    // access checks execute permission for the real user, and S_ISREG rejects folders that carry
    // the x bit.
    return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(APath.c_str(), X_OK) == 0;
}

}  // namespace

std::string CreateProcessErrorText(int AErr) {
    char buf[256];
    // This uses the form of strerror_r that returns the text pointer, which may point to a static
    // string rather than buf. For example, errno 2 gives "Create Process Error #2: No such file or
    // directory".
    const char* text = ::strerror_r(AErr, buf, sizeof buf);
    return "Create Process Error #" + IntToStr(AErr) + ": " + text;
}

int StartProcess(const std::vector<std::string>& AArgs, const TIdSpawnOptions& AOptions) {
    TIdUniqueFd readEnd, writeEnd;
    if (AOptions.StdinText) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) ThrowCreateProcessError(errno);
        readEnd.reset(p[0]);
        writeEnd.reset(p[1]);
    }
    pid_t pid = Spawn(AArgs, AOptions.WorkDir, readEnd.get(), AOptions.NewSession);
    // The parent's copy of the read end is closed, so once the program closes its stdin a write
    // fails with EPIPE instead of blocking. writeEnd closes on return, which gives the program end
    // of input.
    readEnd.reset();
    if (AOptions.StdinText) {
        ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK);
        Feed(writeEnd.get(), pid, *AOptions.StdinText);
    }
    return pid;
}

void WaitForProcess(int APid) {
    while (::waitpid(APid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void ReapInBackground(int APid) {
    TChildReaper::Instance().Adopt(APid);
}

TIdProcessOutput RunForOutput(const std::string& AProgram, int ATimeoutMs, std::size_t AMaxOutput) {
    TIdUniqueFd readEnd, writeEnd;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) ThrowCreateProcessError(errno);
    readEnd.reset(p[0]);
    writeEnd.reset(p[1]);
    // A path, never a name looked up in PATH.
    pid_t pid = Spawn({AProgram}, "", -1, false, writeEnd.get());
    // The parent's write end must close, or read would never see end of file after the program
    // closes its stdout.
    writeEnd.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                        std::chrono::steady_clock::now());
        // The remaining time is clamped at 0, because a negative poll timeout would wait forever.
        return static_cast<int>(std::max<int64_t>(0, ms.count()));
    };
    TIdProcessOutput result;
    for (;;) {
        pollfd pfd{readEnd.get(), POLLIN, 0};
        int r = ::poll(&pfd, 1, left());
        if (r < 0 && errno == EINTR) continue;
        // A poll timeout, or any error other than EINTR, counts as timed out.
        if (r <= 0) {
            result.TimedOut = true;
            break;
        }
        char buf[4096];
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is end of file, when every writer has closed stdout. A read error also
        // ends the reading.
        if (n <= 0) break;
        // Reading continues once the limit is reached, so the pipe keeps draining, but later
        // chunks are discarded.
        if (result.Output.size() < AMaxOutput) result.Output.append(buf, std::size_t(n));
    }
    int status = 0;
    // Stdout may close before the program ends, so its exit is checked every 10 ms until the same
    // deadline.
    while (!result.TimedOut) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (left() == 0) {
            result.TimedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result.TimedOut) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return result;
    }
    // A program ended by a signal reports 128 plus its number. For example, SIGTERM (15) gives
    // 143.
    result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TIdRunResult RunWithin(const std::vector<std::string>& AArgs, const TIdRunOptions& AOptions) {
    using std::chrono::steady_clock;
    TIdRunResult result;
    // Raised by the cancel action from another thread; the action only
    // writes a byte, so it stays short and cannot touch a reaped process.
    TIdUniqueFd wakeRead, wakeWrite;
    int p[2];
    // The pipe is non-blocking, so the cancel action's single-byte write never blocks the thread
    // that raises the signal.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) ThrowCreateProcessError(errno);
    wakeRead.reset(p[0]);
    wakeWrite.reset(p[1]);
    TIdCancelSignal::TRegistration registration;
    if (AOptions.Cancel) {
        const int fd = wakeWrite.get();
        registration = AOptions.Cancel->Register([fd] {
            char c = 0;
            [[maybe_unused]] auto n = ::write(fd, &c, 1);
        });
        // Checking after registering leaves no gap: a raise before this point is seen here, and
        // any later raise writes the wake byte.
        if (AOptions.Cancel->Cancelled()) {
            result.Cancelled = true;
            return result;
        }
    }
    if (steady_clock::now() >= AOptions.Deadline) {
        result.TimedOut = true;
        return result;
    }

    // stdin is a socket so that writing to a program that has gone raises
    // no SIGPIPE here (MSG_NOSIGNAL).
    TIdUniqueFd inOurs, inTheirs, errOurs, errTheirs;
    if (AOptions.StdinText) {
        int s[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) ThrowCreateProcessError(errno);
        inOurs.reset(s[0]);
        inTheirs.reset(s[1]);
        ::shutdown(inTheirs.get(), SHUT_WR);
        ::fcntl(inOurs.get(), F_SETFL, ::fcntl(inOurs.get(), F_GETFL) | O_NONBLOCK);
    }
    if (::pipe2(p, O_CLOEXEC) != 0) ThrowCreateProcessError(errno);
    errOurs.reset(p[0]);
    errTheirs.reset(p[1]);
    ::fcntl(errOurs.get(), F_SETFL, ::fcntl(errOurs.get(), F_GETFL) | O_NONBLOCK);

    const pid_t pid = Spawn(AArgs, AOptions.WorkDir, inTheirs.get(), false, -1, errTheirs.get(), true);
    // The child's ends are closed here so that end of file on stderr, or a failed send, follows
    // the program closing its side.
    inTheirs.reset();
    errTheirs.reset();
    // Without pidfds the loop looks at the process every few milliseconds.
    TIdUniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    std::size_t fed = 0;
    // npos marks that there is no input left to send and inOurs is closed or was never opened.
    if (!AOptions.StdinText) fed = std::string::npos;
    auto readStderr = [&] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(errOurs.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;  // true: closed
            // The kept text never grows past MaxStderr, while the pipe is still drained. For
            // example, with a limit of 4096, 4000 bytes kept and 500 read, 96 bytes are appended.
            const std::size_t room = AOptions.MaxStderr - std::min(AOptions.MaxStderr, result.Stderr.size());
            result.Stderr.append(buf, std::min(room, std::size_t(n)));
        }
    };
    bool exited = false;
    while (!exited) {
        if (fed != std::string::npos && fed < AOptions.StdinText->size()) {
            ssize_t n = ::send(inOurs.get(), AOptions.StdinText->data() + fed,
                               AOptions.StdinText->size() - fed, MSG_NOSIGNAL);
            if (n > 0) fed += std::size_t(n);
            // A hard send error such as EPIPE marks the text as fully fed, so the next step closes
            // the socket.
            if (n < 0 && errno != EAGAIN && errno != EINTR) fed = AOptions.StdinText->size();
        }
        if (fed != std::string::npos && fed >= AOptions.StdinText->size()) {
            inOurs.reset();  // end of input
            fed = std::string::npos;
        }
        std::vector<pollfd> fds = {{wakeRead.get(), POLLIN, 0}};
        if (errOurs) fds.push_back({errOurs.get(), POLLIN, 0});
        if (pidfd) fds.push_back({pidfd.get(), POLLIN, 0});
        if (inOurs) fds.push_back({inOurs.get(), POLLOUT, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(AOptions.Deadline - steady_clock::now());
        // The wait is capped at 60 s per pass and at 10 ms without a pidfd, so exit is still
        // noticed through Exited.
        int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
        if (!pidfd) timeout = std::min(timeout, 10);
        if (left.count() <= 0) {
            result.TimedOut = true;
            break;
        }
        // An interrupted poll just starts a new pass. Any other poll error ends the wait.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            result.TimedOut = true;  // cannot wait: treated like a limit passed
            break;
        }
        // fds[0] is always the wake pipe, and a byte there means the cancel signal was raised.
        if (fds[0].revents) {
            result.Cancelled = true;
            break;
        }
        // readStderr returns true at end of file. The pipe is then closed so it drops out of the
        // poll set.
        if (errOurs && readStderr()) errOurs.reset();
        exited = Exited(pid);
    }
    // The whole group goes, whatever happened: a tool's helper must not live
    // on holding the files. The leader is not reaped yet, so the group id
    // cannot have been reused.
    ::kill(-pid, SIGKILL);
    int status = 0;
    // The blocking reap happens only after the group kill, so the program is gone when the call
    // returns.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // On timeout or cancel, ExitStatus stays -1. Only after a real exit is the rest of stderr read
    // and the status decoded.
    if (exited) {
        if (errOurs) readStderr();
        result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}

std::string FindExecutable(const std::string& AProgram) {
    // A name holding "/" is checked as given, without any PATH search.
    if (AProgram.find('/') != std::string::npos) return IsExecutableFile(AProgram) ? AProgram : std::string();
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::string dir = Fetch(rest, ":");
        // An empty PATH entry stands for the current folder.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + AProgram;
        if (IsExecutableFile(candidate)) return candidate;
        // The search ends after the last entry has been tried, with an empty result.
        if (rest.empty()) return {};
    }
}

}  // namespace Id
