/*
 * Runs the thread protocol on a std::thread. StartThread creates the OS thread on its first call
 * and only wakes it on later calls; ThreadMain waits for the handle, names the thread and runs
 * Execute. The state flags are atomics changed under FLock, and FResume wakes both a suspended
 * thread and SleepUnlessStopped. A self-freeing thread deletes itself in ThreadMain, task first
 * and then yarn; any other thread is terminated and joined by its owner's destructor through
 * WaitForEnd. TIdThreadWithTask maps the run steps onto its task.
 */
#include "Core/IdThread.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "Platform/IdScopeExit.h"

namespace {

// Demangles the dynamic type of e, falling back to the raw name when demangling fails;
// __cxa_demangle allocates with malloc, hence the free, which does nothing on null.
std::string ClassName(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string r = (status == 0 && name) ? name : typeid(e).name();
    std::free(name);
    return r;
}

}  // namespace

TIdThread::TIdThread(bool ALoop, std::string AName) : FLoop(ALoop), FName(std::move(AName)) {}

TIdThread::~TIdThread() {
    {
        std::lock_guard g(FLock);
        // Cleared first so that the running thread, once Execute returns, does not delete the
        // object that is being destroyed here.
        FFreeOnTerminate = false;
    }
    WaitForEnd();
}

void TIdThread::WaitForEnd() {
    {
        std::lock_guard g(FLock);
        FTerminated = true;
        FStoppedOption = true;
        // Clearing FSuspended before notifying lets a thread waiting in Execute wake up and see
        // FTerminated; the join is skipped on the thread itself, which cannot join itself.
        FSuspended = false;
    }
    FResume.notify_all();
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

bool TIdThread::Stopped() const {
    return FTerminated || FStoppedOption || FSuspended;
}

bool TIdThread::Started() const {
    std::lock_guard g(FLock);
    return FStarted;
}

bool TIdThread::FreeOnTerminate() const {
    std::lock_guard g(FLock);
    return FFreeOnTerminate;
}

void TIdThread::SetFreeOnTerminate(bool AValue) {
    std::lock_guard g(FLock);
    FFreeOnTerminate = AValue;
}

void TIdThread::StartThread() {
    std::lock_guard g(FLock);
    // A stopped thread is restarted by clearing the stopped option, unless it is terminated: then
    // FStoppedOption stays true and the thread ends at once.
    if (Stopped()) FStoppedOption = FTerminated.load();
    FSuspended = false;
    if (!FStarted) {
        // Marked started, a thread that never ran would be waited for (and
        // its context kept) for ever.
        auto staySuspended = Id::OnFailure([this] { FSuspended = true; });
        // FThread is assigned while FLock is held, which ThreadMain waits for; if CreateOSThread
        // throws, FStarted stays false.
        FThread = CreateOSThread([this] { ThreadMain(); });
        FStarted = true;
    } else
        FResume.notify_all();
}

bool TIdThread::SleepUnlessStopped(int AMSec) {
    std::unique_lock l(FLock);
    // Returns the predicate: true as soon as a stop or terminate is requested, false after the
    // full wait.
    return FResume.wait_for(l, std::chrono::milliseconds(AMSec),
                            [this] { return FTerminated || FStoppedOption; });
}

void TIdThread::StopThread() {
    std::lock_guard g(FLock);
    if (!Stopped()) {
        FTerminated = true;
        FStoppedOption = true;
    }
    FResume.notify_all();
}

void TIdThread::TerminateThread() {
    {
        std::lock_guard g(FLock);
        FTerminated = true;
        FStoppedOption = true;
    }
    FResume.notify_all();
}

void TIdThread::TerminateAndWait() {
    // A self-freeing thread may delete itself while being waited for, so waiting on it is refused.
    if (FreeOnTerminate()) throw EIdThreadTerminateAndWaitFor();
    WaitForEnd();
}

std::string TIdThread::TerminatingExceptionClass() const {
    std::lock_guard g(FLock);
    return FExceptionClass;
}

std::string TIdThread::TerminatingException() const {
    std::lock_guard g(FLock);
    return FExceptionMessage;
}

void TIdThread::CleanupRun() {
    FCleanupRequired = false;
}

void TIdThread::DoException(const std::exception& AException) {
    if (OnException) OnException(*this, AException);
}

void TIdThread::DoStopped() {
    if (OnStopped) OnStopped(*this);
}

void TIdThread::Execute() {
    try {
        PrepareExecute();
        while (!Terminated()) {
            if (Stopped()) {
                DoStopped();
                // DoStopped may restart the thread, so Stopped is checked again before suspending.
                if (Stopped()) {
                    // Decide under the lock: a terminate request that came
                    // between the checks above must not be slept through.
                    std::unique_lock l(FLock);
                    if (FTerminated) break;
                    FSuspended = true;
                    FResume.wait(l, [this] { return !FSuspended || FTerminated; });
                    FSuspended = false;
                    if (FTerminated) break;
                }
            }
            FCleanupRequired = true;
            // Declared in reverse order of running: on an error, FinishRun (once
            // PrepareRun is through), then TerminateThread, then CleanupRun.
            TIdScopeExit cleanup([this] { CleanupRun(); });
            auto terminate = Id::OnFailure([this] { TerminateThread(); });
            PrepareRun();
            {
                auto finish = Id::OnFailure([this] { FinishRun(); });
                while (!Stopped()) {
                    try {
                        RunOnce();
                    } catch (const std::exception& e) {
                        // True swallows the error and the inner loop goes on; false terminates and
                        // rethrows through the FinishRun, TerminateThread and CleanupRun guards to
                        // the outer handler.
                        if (!HandleRunError(e)) {
                            TerminateThread();
                            throw;
                        }
                    }
                    // With FLoop false, RunOnce runs once per start.
                    if (!FLoop) StopThread();
                }
            }
            FinishRun();
        }
        FinishExecute();
    } catch (const std::exception& e) {
        {
            std::lock_guard g(FLock);
            FExceptionClass = ClassName(e);
            FExceptionMessage = e.what();
        }
        // Errors from OnException are dropped, so the stored error stays the terminating one and
        // the thread still ends.
        try {
            DoException(e);
        } catch (...) {
        }
        TerminateThread();
    } catch (...) {
        {
            std::lock_guard g(FLock);
            // Non-standard errors have no message, so only the class is set.
            FExceptionClass = "unknown";
        }
        TerminateThread();
    }
}

void TIdThread::ThreadMain() {
    {
        // StartThread stores the handle under the lock: wait for it.
        std::lock_guard g(FLock);
    }
    SetOSThreadName();
    Execute();
    std::thread self;
    {
        std::lock_guard g(FLock);
        // Not self-freeing: the handle stays in FThread for the owner to join.
        if (!FFreeOnTerminate) return;
        self = std::move(FThread);
    }
    // Free what the thread owns before its yarn: the scheduler counts the
    // thread as running until the yarn is gone, so a switch-off that waits for
    // the scheduler also waits for the task (and its socket) to be freed.
    BeforeFreeSelf();
    std::unique_ptr<TIdYarn> yarn = std::move(FYarn);
    // A yarn that keeps the handle lets its scheduler join it; otherwise the handle is detached,
    // since destroying a joinable std::thread calls std::terminate.
    if (!(yarn && yarn->KeepThreadHandle(self))) self.detach();
    yarn.reset();
    // Last step, so nothing of the object is touched after it is freed.
    delete this;
}

TIdThreadWithTask::TIdThreadWithTask(std::string AName) : TIdThread(true, std::move(AName)) {}

TIdThreadWithTask::~TIdThreadWithTask() {
    // Waits here, before FTask is destroyed, because the running thread still uses the task; the
    // base destructor's wait would come too late.
    WaitForEnd();
}

void TIdThreadWithTask::PrepareRun() {
    if (FTask) FTask->DoBeforeRun();
}

void TIdThreadWithTask::RunOnce() {
    // No task, or a step that returns false, stops the thread.
    if (!FTask || !FTask->DoRun()) StopThread();
}

void TIdThreadWithTask::FinishRun() {
    if (FTask) FTask->DoAfterRun();
}

void TIdThreadWithTask::BeforeFreeSelf() {
    FTask.reset();
}
