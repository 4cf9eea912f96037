/*
 * Runs each yarn on its own thread. TakeYarn makes a suspended looping thread with MakeThread,
 * wraps it in a TIdYarnOfThread that the thread owns, and lists it in ActiveYarns; RunYarn then
 * hands over the task and starts the thread. When a yarn is freed, DropYarn moves its kept
 * std::thread handle into FEnded, and JoinEndedThreads joins those handles later, from TakeYarn or
 * EndAllYarns.
 */
#include "Core/IdSchedulerOfThread.h"

TIdYarnOfThread::~TIdYarnOfThread() {
    if (FScheduler) FScheduler->DropYarn(this);
}

bool TIdYarnOfThread::KeepThreadHandle(std::thread& AHandle) {
    if (!FScheduler) return false;
    FHandle = std::move(AHandle);
    return true;
}

TIdSchedulerOfThread::~TIdSchedulerOfThread() {
    TIdSchedulerOfThread::EndAllYarns();
}

std::unique_ptr<TIdThreadWithTask> TIdSchedulerOfThread::NewThread() {
    return std::make_unique<TIdThreadWithTask>();
}

std::unique_ptr<TIdThreadWithTask> TIdSchedulerOfThread::MakeThread() {
    TIdListLock lock(ActiveYarns());
    // With MaxThreads 3 and three active yarns, 3 >= 3 throws; a limit of 0 skips the check.
    if (FMaxThreads != 0 && static_cast<int>(lock.Items().size()) >= FMaxThreads)
        throw EIdSchedulerMaxThreadsExceeded();
    auto thread = NewThread();
    if (thread) {
        thread->SetLoop(true);
        thread->SetName(Name() + " User");
        if (FThreadPriority != tpNormal) thread->SetPriority(FThreadPriority);
    }
    return thread;
}

void TIdSchedulerOfThread::DropYarn(TIdYarn* AYarn) {
    TIdListLock lock(ActiveYarns());
    // Under the list lock, so that whoever sees the list empty also finds the
    // handle to join.
    if (auto* yarn = dynamic_cast<TIdYarnOfThread*>(AYarn); yarn && yarn->FHandle.joinable()) {
        // Only a TIdYarnOfThread whose handle was kept is queued for a join; any other yarn is
        // dropped with nothing to join.
        std::lock_guard g(FEndedLock);
        FEnded.push_back(std::move(yarn->FHandle));
    }
    TIdScheduler::DropYarn(AYarn);
}

void TIdSchedulerOfThread::RunYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) {
    TIdThreadWithTask* thread = static_cast<TIdYarnOfThread*>(AYarn)->Thread();
    thread->SetTask(std::move(ATask));
    thread->StartThread();
}

void TIdSchedulerOfThread::EndYarn(TIdYarn* AYarn) {
    TIdThreadWithTask* thread = static_cast<TIdYarnOfThread*>(AYarn)->Thread();
    // A started thread is only asked to stop; it drops its yarn later, from its own thread.
    if (!thread->Started())
        delete thread;  // frees the yarn, which drops itself
    else
        thread->StopThread();
}

void TIdSchedulerOfThread::JoinEndedThreads() {
    std::vector<std::thread> ended;
    {
        std::lock_guard g(FEndedLock);
        // The swap happens under the lock and the joins outside it, so a yarn dropping meanwhile
        // never waits on a join.
        ended.swap(FEnded);
    }
    for (auto& t : ended) t.join();
}

void TIdSchedulerOfThread::EndAllYarns() {
    // The join comes after the base returns, when the list is empty, so every ended thread's
    // handle is already in FEnded.
    TIdScheduler::EndAllYarns();
    JoinEndedThreads();
}

TIdSchedulerOfThreadDefault::~TIdSchedulerOfThreadDefault() {
    TIdSchedulerOfThread::EndAllYarns();
}

TIdYarn* TIdSchedulerOfThreadDefault::TakeYarn() {
    // This joins threads that ended since the last call, so FEnded does not grow with each
    // connection.
    JoinEndedThreads();
    TIdListLock lock(ActiveYarns());
    std::unique_ptr<TIdThreadWithTask> thread = MakeThread();
    if (!thread) throw EIdException("Thread must be specified for the scheduler.");
    thread->SetFreeOnTerminate(true);
    auto yarn = std::make_unique<TIdYarnOfThread>(this, thread.get());
    TIdYarn* result = yarn.get();
    thread->SetYarn(std::move(yarn));
    lock.Items().push_back(result);
    // From here the thread owns itself: freed by EndYarn when never started,
    // by itself when it ends.
    thread.release();
    return result;
}
