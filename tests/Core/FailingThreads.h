#pragma once
// A scheduler whose next threads cannot be started, as when the system is out
// of threads: a seam the server's tests inject through its Scheduler property.
#include <atomic>
#include <system_error>

#include "Core/IdSchedulerOfThread.h"

namespace testing_threads {

// A thread the system refuses to make.
class UnstartableThread : public TIdThreadWithTask {
protected:
    std::thread CreateOSThread(std::function<void()>) override {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
};

// Makes Failures unstartable threads, then ordinary ones.
class ThreadsRunningOut : public TIdSchedulerOfThreadDefault {
public:
    explicit ThreadsRunningOut(int AFailures) : Failures(AFailures) {}
    ~ThreadsRunningOut() override { EndAllYarns(); }
    std::atomic<int> Failures;

protected:
    std::unique_ptr<TIdThreadWithTask> NewThread() override {
        if (Failures.fetch_sub(1) > 0) return std::make_unique<UnstartableThread>();
        return TIdSchedulerOfThreadDefault::NewThread();
    }
};

}  // namespace testing_threads
