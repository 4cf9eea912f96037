#pragma once
// Threads with a fixed run protocol:
//   PrepareExecute; while not terminated { [stopped: suspend until started]
//   PrepareRun; while not stopped RunOnce; FinishRun; CleanupRun } FinishExecute.
// FinishRun runs after a normal end, an error in RunOnce or a stop request,
// but not when PrepareRun failed; CleanupRun always runs. An error never leaves
// the thread: its class and message are stored and the thread ends.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Core/IdTask.h"
#include "Core/IdYarn.h"
#include "Platform/IdException.h"

class EIdThreadTerminateAndWaitFor : public EIdException {
public:
    EIdThreadTerminateAndWaitFor()
        : EIdException("Cannot call TerminateAndWaitFor on FreeAndTerminate threads") {}
};

// Thread priorities; best effort (kept, not applied: unprivileged Linux
// processes cannot raise a thread's priority).
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TIdThread;
using TIdNotifyThreadEvent = std::function<void(TIdThread& AThread)>;
using TIdExceptionThreadEvent = std::function<void(TIdThread& AThread, const std::exception& AException)>;

class TIdThread {
public:
    // Made suspended: nothing runs until StartThread. ALoop: run RunOnce
    // repeatedly (true) or once.
    explicit TIdThread(bool ALoop = true, std::string AName = "IdThread (unknown)");
    // Terminates, resumes and waits for the thread to end (when it is not the
    // calling thread), then frees the yarn. Derived classes whose members the
    // running thread uses call WaitForEnd first in their own destructor.
    virtual ~TIdThread();
    TIdThread(const TIdThread&) = delete;
    TIdThread& operator=(const TIdThread&) = delete;

    // Starts (or resumes) the thread; a terminated thread keeps the stopped
    // option and ends at once. A thread that frees itself may be gone when this
    // returns: the caller must not touch it afterwards. Any thread. When the
    // system cannot make the thread, the error (std::system_error) passes on
    // and the thread stays as it was: not started, so its owner frees it.
    void StartThread();
    // Terminates the thread unless it is already stopped. Any thread.
    void StopThread();
    // Sets the stopped option and the terminate request. Any thread.
    void TerminateThread();
    // Terminates, resumes and waits until the thread has ended. Throws
    // EIdThreadTerminateAndWaitFor for a thread that frees itself.
    void TerminateAndWait();
    // Waits up to AMSec ms, or less when the thread is stopped or terminated
    // meanwhile; true when it was. Called by the code the thread runs.
    bool SleepUnlessStopped(int AMSec);

    // Terminated, stopped option set, or suspended.
    bool Stopped() const;
    bool Terminated() const { return FTerminated.load(); }
    bool Suspended() const { return FSuspended.load(); }
    // True once StartThread has created the operating-system thread.
    bool Started() const;

    bool Loop() const { return FLoop; }
    void SetLoop(bool AValue) { FLoop = AValue; }
    // A thread that frees itself deletes itself (with its yarn) when it ends;
    // set before StartThread.
    bool FreeOnTerminate() const;
    void SetFreeOnTerminate(bool AValue);
    const std::string& Name() const { return FName; }
    void SetName(std::string AValue) { FName = std::move(AValue); }
    TThreadPriority Priority() const { return FPriority; }
    void SetPriority(TThreadPriority AValue) { FPriority = AValue; }

    // The scheduler handle; owned by the thread, freed with it.
    TIdYarn* Yarn() const { return FYarn.get(); }
    void SetYarn(std::unique_ptr<TIdYarn> AYarn) { FYarn = std::move(AYarn); }

    // Class name and message of the error that ended the thread; empty when
    // none. Read after the thread has ended.
    std::string TerminatingExceptionClass() const;
    std::string TerminatingException() const;

    // Raised on the thread itself; empty = not assigned.
    TIdNotifyThreadEvent OnStopped;
    TIdExceptionThreadEvent OnException;

protected:
    virtual void FinishRun() {}
    virtual void FinishExecute() {}
    virtual void PrepareExecute() {}
    virtual void PrepareRun() {}
    virtual void CleanupRun();
    virtual void DoException(const std::exception& AException);
    virtual void DoStopped();
    // An error from RunOnce; true keeps the thread running. The base gives false.
    virtual bool HandleRunError(const std::exception& AException) { return false; }
    // One step of the thread's work.
    virtual void RunOnce() = 0;
    // Runs on a thread that frees itself after its run protocol, before its
    // yarn is freed: what must be gone before the scheduler counts the thread
    // as ended goes here.
    virtual void BeforeFreeSelf() {}
    // Terminates, resumes and joins the thread unless called on it.
    void WaitForEnd();
    // Makes the operating-system thread that runs ABody. A test seam: an
    // override may throw, as std::thread does when the system is out of threads.
    virtual std::thread CreateOSThread(std::function<void()> ABody) { return std::thread(std::move(ABody)); }
    bool CleanupRequired() const { return FCleanupRequired; }

private:
    void ThreadMain();
    void Execute();
    void SetOSThreadName();

    mutable std::mutex FLock;
    std::condition_variable FResume;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FStoppedOption{false};
    std::atomic<bool> FSuspended{true};
    bool FFreeOnTerminate = false;
    bool FStarted = false;
    bool FCleanupRequired = false;
    bool FLoop;
    std::string FName;
    TThreadPriority FPriority = tpNormal;
    std::string FExceptionClass;
    std::string FExceptionMessage;
    std::unique_ptr<TIdYarn> FYarn;
    std::thread FThread;
};

// A thread that runs one task: PrepareRun prepares the task, RunOnce runs one
// step of it and stops the thread when it returns false, FinishRun finishes it.
class TIdThreadWithTask : public TIdThread {
public:
    explicit TIdThreadWithTask(std::string AName = "IdThread (unknown)");
    ~TIdThreadWithTask() override;

    // The task, owned; freed with the thread (a thread that frees itself frees
    // its task before its yarn).
    TIdTask* Task() const { return FTask.get(); }
    void SetTask(std::unique_ptr<TIdTask> ATask) { FTask = std::move(ATask); }

protected:
    void FinishRun() override;
    void PrepareRun() override;
    void RunOnce() override;
    void BeforeFreeSelf() override;

private:
    std::unique_ptr<TIdTask> FTask;
};
