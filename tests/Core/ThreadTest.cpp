/*
 * Exercises the thread, yarn and scheduler layer. Scripted tasks write each hook call into a
 * Journal shared with the test, so the order of prepare, run, finish and destruction can be
 * checked after the worker thread has gone. A counting thread checks starting, stopping, and how
 * an exception thrown from its loop is reported and kept. The scheduler tests check the thread
 * limit, the freeing of yarns that never started, and that EndAllYarns waits for a thread blocked
 * in a socket read until the socket is shut down.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Core/IdSchedulerOfThread.h"
#include "FailingThreads.h"

using namespace std::chrono_literals;

namespace {

// What a task did, shared with the test after the task is gone.
struct Journal {
    // Guards steps, because the task's worker thread adds entries while the test thread reads
    // them.
    std::mutex lock;
    std::vector<std::string> steps;
    // Set by the task's destructor. A promise can be set only once, so each Journal serves exactly
    // one task.
    std::promise<void> freed;
    void Add(std::string s) {
        std::lock_guard g(lock);
        steps.push_back(std::move(s));
    }
    // Returns a copy taken under the lock, so the comparison runs without holding it.
    std::vector<std::string> Steps() {
        std::lock_guard g(lock);
        return steps;
    }
};

// Each hook adds its name to the journal and throws when its flag asks for it. RunTask returns
// true while runs remain, so the thread keeps calling it.
class ScriptedTask : public TIdTask {
public:
    ScriptedTask(TIdYarn* AYarn, Journal& AJournal, int ARuns, bool AFailPrepare = false,
                 bool AFailRun = false)
        : TIdTask(AYarn), FJournal(AJournal), FRuns(ARuns), FFailPrepare(AFailPrepare), FFailRun(AFailRun) {}
    // Adds "freed" before fulfilling the promise. The test wakes on the promise and then reads
    // Steps, so the entry must already be there.
    ~ScriptedTask() override {
        FJournal.Add("freed");
        FJournal.freed.set_value();
    }

protected:
    void PrepareTask() override {
        FJournal.Add("prepare");
        if (FFailPrepare) throw std::runtime_error("prepare failed");
    }
    bool RunTask() override {
        FJournal.Add("run");
        if (FFailRun) throw std::runtime_error("run failed");
        // Pre-decrement with ARuns 3 returns true (2), true (1), then false (0), which gives
        // exactly three "run" entries before "finish".
        return --FRuns > 0;
    }
    void FinishTask() override { FJournal.Add("finish"); }

private:
    Journal& FJournal;
    int FRuns;
    bool FFailPrepare, FFailRun;
};

using Steps = std::vector<std::string>;

// The expected lists state the protocol. An exception in RunTask still leads to FinishTask. An
// exception in PrepareTask skips both run and finish. The task is destroyed in every case.
TEST(ThreadRunProtocol, TaskStepsInOrderForEveryOutcome) {
    struct {
        const char* name;
        bool failPrepare, failRun;
        Steps expected;
    } cases[] = {
        {"normal end", false, false, {"prepare", "run", "run", "run", "finish", "freed"}},
        {"error in run still finishes", false, true, {"prepare", "run", "finish", "freed"}},
        {"error in prepare skips finish", true, false, {"prepare", "freed"}},
    };
    for (const auto& c : cases) {
        Journal journal;
        // Each case gets a fresh journal and scheduler, since the freed promise can be fulfilled
        // only once.
        TIdSchedulerOfThreadDefault scheduler;
        TIdYarn* yarn = scheduler.TakeYarn();
        scheduler.RunYarn(yarn, std::make_unique<ScriptedTask>(yarn, journal, 3, c.failPrepare, c.failRun));
        // Waiting for destruction before EndAllYarns and before reading Steps means the full
        // sequence is present. The 10 s bound turns a hang into a failure.
        ASSERT_EQ(journal.freed.get_future().wait_for(10s), std::future_status::ready) << c.name;
        scheduler.EndAllYarns();
        EXPECT_EQ(journal.Steps(), c.expected) << c.name;
        EXPECT_TRUE(scheduler.ActiveYarns().IsEmpty()) << c.name;
    }
}

// A plain looping thread, owned by the test.
class CountingThread : public TIdThread {
public:
    // The test below expects this base construction to leave the thread created but not running
    // until StartThread.
    explicit CountingThread(int AFailAt = -1) : TIdThread(true, "counting"), FFailAt(AFailAt) {}
    // Waits for the thread to end before runs, running and FFailAt are destroyed, because RunOnce
    // uses them.
    ~CountingThread() override { WaitForEnd(); }
    std::atomic<int> runs{0};
    // Fulfilled only on the first RunOnce, since a promise can be set once.
    std::promise<void> running;

protected:
    // Counts each call. The default FFailAt of -1 never matches, because n starts at 1.
    void RunOnce() override {
        int n = ++runs;
        if (n == 1) running.set_value();
        if (n == FFailAt) throw std::logic_error("step " + std::to_string(n));
        // Yields so the loop does not hog the core between calls.
        std::this_thread::yield();
    }

private:
    int FFailAt;
};

TEST(Thread, StartStopAndStoredError) {
    CountingThread t;
    EXPECT_TRUE(t.Stopped());  // made suspended
    EXPECT_FALSE(t.Started());
    auto running = t.running.get_future();
    t.StartThread();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(t.Terminated());
    t.TerminateAndWait();
    EXPECT_TRUE(t.Terminated());
    // An empty message means the loop ended without an exception.
    EXPECT_EQ(t.TerminatingException(), "");

    CountingThread failing(2);
    std::promise<std::string> seen;
    // Called on the thread's own worker with the thrown exception. The promise hands its text back
    // to the test.
    failing.OnException = [&](TIdThread&, const std::exception& e) { seen.set_value(e.what()); };
    failing.StartThread();
    auto seenFuture = seen.get_future();
    ASSERT_EQ(seenFuture.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seenFuture.get(), "step 2");
    failing.TerminateAndWait();
    // The class name and message stay readable after termination. A runs count of 2 shows the loop
    // made no further RunOnce calls after the throw.
    EXPECT_EQ(failing.TerminatingExceptionClass(), "std::logic_error");
    EXPECT_EQ(failing.TerminatingException(), "step 2");
    EXPECT_EQ(failing.runs, 2);
}

TEST(Thread, TerminateAndWaitRefusesSelfFreeingThread) {
    CountingThread t;
    // With self-freeing on, TerminateAndWait must throw instead of waiting.
    t.SetFreeOnTerminate(true);
    try {
        t.TerminateAndWait();
        FAIL() << "no error";
    } catch (const EIdThreadTerminateAndWaitFor& e) {
        EXPECT_STREQ(e.what(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
    }
    t.SetFreeOnTerminate(false);  // never started: destroyed by the test
}

TEST(Scheduler, MaxThreadsCountsActiveYarns) {
    TIdSchedulerOfThreadDefault scheduler;
    scheduler.SetName("Srv");
    scheduler.SetMaxThreads(2);
    TIdYarn* a = scheduler.TakeYarn();
    TIdYarn* b = scheduler.TakeYarn();
    // The thread's name is expected to join the scheduler's name "Srv" with " User".
    EXPECT_EQ(static_cast<TIdYarnOfThread*>(a)->Thread()->Name(), "Srv User");
    try {
        // With a limit of 2 and two active yarns, a third take must throw.
        scheduler.TakeYarn();
        FAIL() << "third yarn taken";
    } catch (const EIdSchedulerMaxThreadsExceeded& e) {
        EXPECT_STREQ(e.what(), "The maximum number of threads for this scheduler is exceeded.");
    }
    EXPECT_EQ(scheduler.ActiveYarns().Count(), 2);
    // A yarn never started is freed at once and leaves room for another.
    scheduler.EndYarn(a);
    EXPECT_EQ(scheduler.ActiveYarns().Count(), 1);
    EXPECT_FALSE(scheduler.ActiveYarns().Contains(a));
    // After ending a, one yarn is active, below the limit of 2, so a new take succeeds.
    EXPECT_NO_THROW(scheduler.TakeYarn());
    EXPECT_TRUE(scheduler.ActiveYarns().Contains(b));

    TIdSchedulerOfThreadDefault unlimited;
    // Without SetMaxThreads, twenty yarns are taken with no error.
    for (int i = 0; i < 20; ++i) EXPECT_NO_THROW(unlimited.TakeYarn());
    // Ending never-started yarns frees them under the list's own lock.
    unlimited.EndAllYarns();
    EXPECT_TRUE(unlimited.ActiveYarns().IsEmpty());
}

// A thread the system cannot make must stay "not started": taken for running,
// it would keep its task (a connection) for good and EndAllYarns would wait
// for it for ever.
TEST(Scheduler, ThreadThatCannotStartIsFreedWithItsTask) {
    // The test expects this scheduler to fail the first RunYarn with std::system_error and to
    // start a later thread as usual.
    testing_threads::ThreadsRunningOut scheduler(1);
    Journal journal;
    TIdYarn* yarn = scheduler.TakeYarn();
    EXPECT_THROW(scheduler.RunYarn(yarn, std::make_unique<ScriptedTask>(yarn, journal, 1)),
                 std::system_error);
    auto* thread = static_cast<TIdYarnOfThread*>(yarn)->Thread();
    EXPECT_FALSE(thread->Started());
    EXPECT_TRUE(journal.Steps().empty());  // held by the yarn's thread, never run
    // Ending runs on another thread, so a hang shows as a timeout instead of blocking the test.
    auto ended = std::async(std::launch::async, [&] {
        scheduler.EndYarn(yarn);
        scheduler.EndAllYarns();
    });
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    // Only "freed": the task was destroyed without any of its hooks being called.
    EXPECT_EQ(journal.Steps(), std::vector<std::string>{"freed"});
    EXPECT_TRUE(scheduler.ActiveYarns().IsEmpty());
    // The next thread starts as usual.
    Journal next;
    TIdYarn* second = scheduler.TakeYarn();
    scheduler.RunYarn(second, std::make_unique<ScriptedTask>(second, next, 1));
    ASSERT_EQ(next.freed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.Steps(), (std::vector<std::string>{"prepare", "run", "finish", "freed"}));
}

// A connected loopback pair made with plain sockets.
struct LoopbackPair {
    // Both stay -1 until the constructor sets them.
    int client = -1, server = -1;
    LoopbackPair() {
        // A zeroed address has port 0, so bind lets the system pick one. getsockname writes that
        // port back into a so connect can reach it.
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen");
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        // Connect completes against the listen backlog of 1 before accept runs. Accept then
        // returns the server end.
        if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~LoopbackPair() {
        ::close(client);
        ::close(server);
    }
};

// Signals once on entering RunTask, then blocks in recv. RunTask returns false when recv gives 0
// or an error, which ends the loop.
class ReadingTask : public TIdTask {
public:
    ReadingTask(TIdYarn* AYarn, int AFd, std::promise<void>& AReading, std::atomic<bool>& AFreed)
        : TIdTask(AYarn), FFd(AFd), FReading(AReading), FFreed(AFreed) {}
    ~ReadingTask() override { FFreed = true; }

protected:
    bool RunTask() override {
        // Reached once only: recv blocks until the shutdown, after which RunTask returns false and
        // is not called again.
        FReading.set_value();
        char c;
        return ::recv(FFd, &c, 1, 0) > 0;  // blocks: the peer never writes
    }

private:
    int FFd;
    std::promise<void>& FReading;
    std::atomic<bool>& FFreed;
};

TEST(Scheduler, EndAllYarnsWaitsForThreadBlockedInRead) {
    LoopbackPair pair;
    std::promise<void> reading;
    std::atomic<bool> freed{false};
    TIdSchedulerOfThreadDefault scheduler;
    TIdYarn* yarn = scheduler.TakeYarn();
    scheduler.RunYarn(yarn, std::make_unique<ReadingTask>(yarn, pair.server, reading, freed));
    ASSERT_EQ(reading.get_future().wait_for(10s), std::future_status::ready);

    auto ended = std::async(std::launch::async, [&] { scheduler.EndAllYarns(); });
    // Stop requests alone cannot end a thread blocked in a read: two passes go by.
    EXPECT_EQ(ended.wait_for(1200ms), std::future_status::timeout);
    EXPECT_FALSE(freed);
    ::shutdown(pair.server, SHUT_RDWR);  // closed from another thread: the read wakes
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(freed);  // the task (and what it owns) is gone before EndAllYarns returns
    EXPECT_TRUE(scheduler.ActiveYarns().IsEmpty());
}

TEST(ThreadSafeList, LockIsRecursive) {
    TIdThreadSafeList<int> list;
    int a = 1, b = 2;
    list.Add(&a);
    list.Add(&b);
    {
        // The list lock is held here, and Remove takes it again on the same thread. With a
        // non-recursive lock this would deadlock.
        TIdListLock lock(list);
        EXPECT_TRUE(list.Remove(&a));  // same thread, lock already held
        EXPECT_EQ(lock.Items().size(), 1u);
    }
    // Removing an item that is no longer present returns false.
    EXPECT_FALSE(list.Remove(&a));
    EXPECT_EQ(list.Count(), 1);
}

}  // namespace
