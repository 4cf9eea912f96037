#pragma once
// Schedulers that run each task on an operating-system thread of its own.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/IdScheduler.h"
#include "Core/IdThread.h"

class EIdSchedulerMaxThreadsExceeded : public EIdException {
public:
    EIdSchedulerMaxThreadsExceeded()
        : EIdException("The maximum number of threads for this scheduler is exceeded.") {}
};

class TIdSchedulerOfThread;

// The handle of one thread: made with the thread, freed by it; freeing it
// drops it from its scheduler.
class TIdYarnOfThread : public TIdYarn {
public:
    // AScheduler, AThread: borrowed; the thread owns the yarn.
    TIdYarnOfThread(TIdSchedulerOfThread* AScheduler, TIdThreadWithTask* AThread)
        : FScheduler(AScheduler), FThread(AThread) {}
    ~TIdYarnOfThread() override;

    TIdSchedulerOfThread* Scheduler() const { return FScheduler; }
    TIdThreadWithTask* Thread() const { return FThread; }
    bool KeepThreadHandle(std::thread& AHandle) override;

private:
    friend class TIdSchedulerOfThread;
    TIdSchedulerOfThread* FScheduler;
    TIdThreadWithTask* FThread;
    std::thread FHandle;
};

class TIdSchedulerOfThread : public TIdScheduler {
public:
    // Ends every yarn and joins every thread before it returns.
    ~TIdSchedulerOfThread() override;

    // Most yarns at one time; 0 = no limit.
    int MaxThreads() const { return FMaxThreads; }
    void SetMaxThreads(int AValue) { FMaxThreads = AValue; }
    TThreadPriority ThreadPriority() const { return FThreadPriority; }
    void SetThreadPriority(TThreadPriority AValue) { FThreadPriority = AValue; }

    // A suspended, looping thread named "<Name> User". Throws
    // EIdSchedulerMaxThreadsExceeded when MaxThreads yarns are already active.
    // The caller owns the result until it is started with FreeOnTerminate.
    std::unique_ptr<TIdThreadWithTask> MakeThread();

    void DropYarn(TIdYarn* AYarn) override;
    void RunYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) override;
    // Frees a thread never started; stops a running one.
    void EndYarn(TIdYarn* AYarn) override;
    // Also joins every thread that has ended, so none is left running.
    void EndAllYarns() override;

protected:
    // The thread class; override to run tasks on a subclass.
    virtual std::unique_ptr<TIdThreadWithTask> NewThread();
    // Joins the threads that have freed themselves; they are at their last
    // instructions, so this does not block for long.
    void JoinEndedThreads();

private:
    int FMaxThreads = 0;
    TThreadPriority FThreadPriority = tpNormal;
    std::mutex FEndedLock;
    std::vector<std::thread> FEnded;
};

// Makes threads that free themselves (with their task and yarn) when they end.
class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
public:
    ~TIdSchedulerOfThreadDefault() override;
    // Throws EIdSchedulerMaxThreadsExceeded, or EIdException "Thread must be
    // specified for the scheduler." when no thread was made.
    TIdYarn* TakeYarn() override;
};
