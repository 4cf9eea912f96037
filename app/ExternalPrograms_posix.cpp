#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Platform/IdException.h"
#include "Platform/IdGlobal.h"
#include "app/ExternalPrograms.h"

extern char** environ;

namespace {

[[noreturn]] void ThrowCreateProcessError(int AErr) {
    char buf[256];
    const char* text = ::strerror_r(AErr, buf, sizeof buf);
    throw EIdException("Create Process Error #" + Id::IntToStr(AErr) + ": " + text);
}

class TFd {
public:
    explicit TFd(int AFd = -1) : FFd(AFd) {}
    ~TFd() { Close(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    void Reset(int AFd) {
        Close();
        FFd = AFd;
    }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }

private:
    int FFd;
};

// Reaps programs that are started and not waited for, so that none stays a
// zombie while this program runs. One thread waits on a pidfd per child.
class TChildReaper {
public:
    static TChildReaper& Instance() {
        static TChildReaper reaper;
        return reaper;
    }

    void Adopt(pid_t APid) {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, APid, 0));
        if (pidfd < 0 || FWake < 0) {
            if (pidfd >= 0) ::close(pidfd);
            // No pidfd support: one waiting thread for this child alone.
            std::thread([APid] {
                while (::waitpid(APid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return;
        }
        std::lock_guard<std::mutex> lock(FLock);
        FChildren.push_back({APid, pidfd});
        if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
        Wake();
    }

    ~TChildReaper() {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStop = true;
            Wake();
        }
        if (FThread.joinable()) FThread.join();
        for (auto& c : FChildren) ::close(c.PidFd);
        if (FWake >= 0) {
            ::close(FWake);
            ::close(FWakeRead);
        }
    }

private:
    struct TChild {
        pid_t Pid;
        int PidFd;
    };

    TChildReaper() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            FWakeRead = p[0];
            FWake = p[1];
        }
    }

    void Wake() {
        char c = 0;
        [[maybe_unused]] auto n = ::write(FWake, &c, 1);
    }

    void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({FWakeRead, POLLIN, 0});
            {
                std::lock_guard<std::mutex> lock(FLock);
                if (FStop) return;
                for (auto& c : FChildren) fds.push_back({c.PidFd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                char buf[64];
                while (::read(FWakeRead, buf, sizeof buf) > 0) {
                }
            }
            std::lock_guard<std::mutex> lock(FLock);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto it = std::find_if(FChildren.begin(), FChildren.end(),
                                       [&](const TChild& c) { return c.PidFd == fds[i].fd; });
                if (it == FChildren.end()) continue;
                pid_t r = ::waitpid(it->Pid, nullptr, WNOHANG);
                if (r == it->Pid || (r < 0 && errno == ECHILD)) {
                    ::close(it->PidFd);
                    FChildren.erase(it);
                }
            }
        }
    }

    std::mutex FLock;
    std::vector<TChild> FChildren;
    std::thread FThread;
    int FWake = -1;
    int FWakeRead = -1;
    bool FStop = false;
};

// Starts the process; returns its id or throws the create-process error.
pid_t Spawn(const std::vector<std::string>& AArgs, const std::string& AWorkDir, int AStdinFd,
            bool ANewSession, int AStdoutFd = -1) {
    if (AArgs.empty()) ThrowCreateProcessError(EINVAL);
    TFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devnull.Get() < 0) ThrowCreateProcessError(errno);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&fa, AStdinFd >= 0 ? AStdinFd : devnull.Get(), 0);
    ::posix_spawn_file_actions_adddup2(&fa, AStdoutFd >= 0 ? AStdoutFd : devnull.Get(), 1);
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
    ::posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    for (auto& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int err = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    if (err != 0) ThrowCreateProcessError(err);
    return pid;
}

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
            if (::poll(&p, 1, 100) == 0 && Exited(APid)) break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            broken = errno == EPIPE;
            break;
        }
    }
    if (broken && !wasPending) {
        timespec zero{};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
}

bool IsExecutableFile(const std::string& APath) {
    struct stat st;
    return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(APath.c_str(), X_OK) == 0;
}

// The full path of an executable file named AProgram (a path, or a name
// looked up in PATH); empty when there is none.
std::string FindExecutable(const std::string& AProgram) {
    if (AProgram.find('/') != std::string::npos) return IsExecutableFile(AProgram) ? AProgram : std::string();
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::string dir = Id::Fetch(rest, ":");
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + AProgram;
        if (IsExecutableFile(candidate)) return candidate;
        if (rest.empty()) return {};
    }
}

// A file that is meant to run (a script or a binary) but lacks the right to.
bool LooksLikeProgram(const std::string& APath) {
    char head[4] = {};
    const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    return (n >= 2 && head[0] == '#' && head[1] == '!') ||
           (n == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
}

[[noreturn]] void ThrowPostRunError(const std::string& AProgram, int AErr, const std::string& AHint = {}) {
    char buf[256];
    const char* text = ::strerror_r(AErr, buf, sizeof buf);
    throw EIdException("Create Process Error #" + Id::IntToStr(AErr) + ": " + text + ": " + AProgram + AHint);
}

}  // namespace

void ProgramRunWait(const std::vector<std::string>& AArgs, const std::string& AWorkDir, bool AWait,
                    const std::string* AStdin) {
    TFd readEnd, writeEnd;
    if (AStdin) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) ThrowCreateProcessError(errno);
        readEnd.Reset(p[0]);
        writeEnd.Reset(p[1]);
    }
    pid_t pid = Spawn(AArgs, AWorkDir, readEnd.Get(), !AWait);
    readEnd.Close();
    if (AStdin) {
        ::fcntl(writeEnd.Get(), F_SETFL, ::fcntl(writeEnd.Get(), F_GETFL) | O_NONBLOCK);
        Feed(writeEnd.Get(), pid, *AStdin);
        writeEnd.Close();
    }
    if (!AWait) {
        TChildReaper::Instance().Adopt(pid);
        return;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void LaunchPostRun(const std::string& AProgram, const std::string& AFile, const std::string& AAddress) {
    // Decided here, not by a helper that fails later where nobody sees it.
    const std::string program = FindExecutable(AProgram);
    if (!program.empty()) {
        try {
            ProgramRunWait({program, AFile, AAddress}, "", false);
        } catch (const EIdException& e) {
            throw EIdException(std::string(e.what()) + ": " + AProgram);
        }
        return;
    }
    struct stat st;
    if (::stat(AProgram.c_str(), &st) != 0) {
        const int err = errno;
        // "PostRun=/x.sh --flag": the setting names one program, without arguments.
        const std::size_t blank = AProgram.find(' ');
        const std::string hint =
            blank != std::string::npos && !FindExecutable(AProgram.substr(0, blank)).empty()
                ? " (PostRun names one program and takes no arguments)"
                : "";
        ThrowPostRunError(AProgram, err, hint);
    }
    if (S_ISDIR(st.st_mode)) ThrowPostRunError(AProgram, EISDIR);
    if (LooksLikeProgram(AProgram)) ThrowPostRunError(AProgram, EACCES);
    // Any other file is a document, opened with the program the desktop
    // associates with it.
    const std::string opener = FindExecutable("xdg-open");
    if (opener.empty())
        ThrowPostRunError("xdg-open", ENOENT, " (needed to open the document " + AProgram + ")");
    try {
        ProgramRunWait({opener, AProgram}, "", false);
    } catch (const EIdException& e) {
        throw EIdException(std::string(e.what()) + ": xdg-open " + AProgram);
    }
}

std::string ProgramOutputLine(const std::string& AProgram, int ATimeoutMs) {
    TFd readEnd, writeEnd;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) ThrowCreateProcessError(errno);
    readEnd.Reset(p[0]);
    writeEnd.Reset(p[1]);
    // A path, never a name looked up in PATH.
    pid_t pid = Spawn({AProgram}, "", -1, false, writeEnd.Get());
    writeEnd.Close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                        std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, ms.count()));
    };
    std::string output;
    bool timedOut = false;
    // The first line is all that counts; a little more is read so that the
    // program is not blocked on a full pipe before it ends.
    constexpr std::size_t kMaxOutput = 64 * 1024;
    for (;;) {
        pollfd pfd{readEnd.Get(), POLLIN, 0};
        int r = ::poll(&pfd, 1, left());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timedOut = true;
            break;
        }
        char buf[4096];
        ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output.size() < kMaxOutput) output.append(buf, std::size_t(n));
    }
    int status = 0;
    while (!timedOut) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (left() == 0) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (timedOut) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const std::string limit = ATimeoutMs % 1000 == 0 ? Id::IntToStr(ATimeoutMs / 1000) + " seconds"
                                                         : Id::IntToStr(ATimeoutMs) + " ms";
        throw EIdException("\"" + AProgram + "\" did not finish within " + limit);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw EIdException("\"" + AProgram + "\" failed (exit status " +
                           Id::IntToStr(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                           ")");
    std::string line = output.substr(0, output.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw EIdException("\"" + AProgram + "\" wrote no line");
    return line;
}
