#pragma once
// Starting other programs: always with an argument vector, never through a
// shell, and never leaving a zombie behind.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class TIdCancelSignal;

namespace Id {

// "Create Process Error #<errno>: <system text>": how a program that cannot
// be started is reported.
std::string CreateProcessErrorText(int AErr);

struct TIdSpawnOptions {
    // The program's current folder; this program's own when empty.
    std::string WorkDir;
    // Fed to the program's standard input, which is /dev/null when null.
    // Borrowed for the call.
    const std::string* StdinText = nullptr;
    // A session of its own: the program outlives this one's terminal.
    bool NewSession = false;
};

// Starts AArgs[0] (looked up in PATH when it holds no "/") with AArgs as its
// argument vector, this program's environment, a clean signal mask with
// default handlers, stdout on /dev/null, stderr shared and no other
// descriptor of this program. With a stdin text, writes it all before
// returning, unless the program ends first (a program that stops reading
// cannot hang the caller; a closed pipe raises no SIGPIPE here). Returns the
// process id; the caller waits for it or hands it to ReapInBackground.
// Throws EIdException with CreateProcessErrorText when the program cannot be
// started (EINVAL for an empty AArgs).
int StartProcess(const std::vector<std::string>& AArgs, const TIdSpawnOptions& AOptions = {});

// Waits without a time limit until the process APid has ended and reaps it.
void WaitForProcess(int APid);

// Reaps the process APid in the background when it ends: one process-wide
// thread waits on a pidfd per child (a thread per child where pidfds are not
// available).
void ReapInBackground(int APid);

struct TIdProcessOutput {
    // What the program wrote to stdout, cut after the first AMaxOutput bytes.
    std::string Output;
    // It did not end in time and was killed.
    bool TimedOut = false;
    // Its exit code, or 128 + the signal that ended it.
    int ExitStatus = 0;
};

// Runs AProgram (a path, never looked up in PATH; no arguments) with stdout
// to a pipe and reads it until the program closes it; waits at most
// ATimeoutMs in all, then kills it. Reading goes on past AMaxOutput, so the
// program never blocks on a full pipe. Throws as StartProcess does.
TIdProcessOutput RunForOutput(const std::string& AProgram, int ATimeoutMs, std::size_t AMaxOutput);

struct TIdRunOptions {
    // The program's current folder; this program's own when empty.
    std::string WorkDir;
    // Fed to the program's standard input, which is /dev/null when null.
    // Borrowed for the call.
    const std::string* StdinText = nullptr;
    // The program is killed when it has not ended by then.
    std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
    // The program is killed at once when this is raised. Borrowed for the call.
    TIdCancelSignal* Cancel = nullptr;
    // At most this much of its standard error is kept.
    std::size_t MaxStderr = 4096;
};

struct TIdRunResult {
    // Its exit code, or 128 + the signal that ended it; -1 when not started.
    int ExitStatus = -1;
    // It had not ended by the deadline (or the deadline had passed before it
    // could start) and was killed.
    bool TimedOut = false;
    // The cancel signal was raised (before or while it ran) and it was killed.
    bool Cancelled = false;
    // The start of what it wrote to its standard error.
    std::string Stderr;
};

// Runs AArgs[0] (looked up in PATH when it holds no "/") like StartProcess,
// but in a process group of its own, with stderr to a pipe, and waits until
// it ends, its deadline passes or the cancel signal is raised. Killing takes
// the whole group (a tool's own children too); on every way out the group is
// killed and the program reaped before returning, so nothing it started
// outlives the call. Standard input is written while waiting, so a program
// that never reads cannot hold the caller past the deadline. Throws as
// StartProcess does.
TIdRunResult RunWithin(const std::vector<std::string>& AArgs, const TIdRunOptions& AOptions);

// The full path of the executable file AProgram (a path, or a name looked up
// in PATH, or in /usr/local/bin:/usr/bin:/bin without one); empty when there
// is none.
std::string FindExecutable(const std::string& AProgram);

}  // namespace Id
