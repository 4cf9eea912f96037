#pragma once
// The relay queue's delivery: one thread with an SMTP client of its own
// takes the queued messages in the order of arrival and keeps one upstream
// connection for several of them. Each recipient is served on its own: 250
// delivers it, a 4xx or no connection defers it (retried from QueueRetry
// seconds, doubling up to an hour), a 5xx or a passed QueueLifetime fails
// it. A message whose recipients are all done leaves the queue; one with a
// failed recipient moves to failed/ and its sender (unless it was a bounce
// or a report itself) gets a delivery report through the queue. The thread
// never takes the pipeline lock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/QueueStore.h"
#include "app/SecretMask.h"

class TPipelineHost;
class TStream;
class TUpstreamClient;

class TQueueDelivery {
public:
    // A connection is closed after this many messages or this long idle.
    static constexpr std::size_t MessagesPerConnection = 100;
    static constexpr std::chrono::seconds IdleQuit{30};
    // The longest one transaction may take, its connect and login included.
    static constexpr std::chrono::minutes TransactionBound{10};
    // The longest wait between two tries of a recipient.
    static constexpr int MaxRetrySeconds = 3600;

    // The queue in AHost's program folder ("queue/"). AHost must outlive it.
    explicit TQueueDelivery(TPipelineHost& AHost);
    ~TQueueDelivery();
    TQueueDelivery(const TQueueDelivery&) = delete;
    TQueueDelivery& operator=(const TQueueDelivery&) = delete;

    // Makes the folders, reads the queue back and starts the thread; a line
    // for every entry found broken. Throws EIdException when the folder
    // cannot be made.
    void Start();
    // Cuts a delivery in progress (its message stays queued) and ends the
    // thread. Safe to call when not started.
    void Stop();

    // Stores a new entry (see TQueueStore::Add) and wakes the thread;
    // returns its id. Any thread. Throws EIdException when it cannot be
    // stored; nothing is left then.
    std::string Enqueue(TQueueEntry& AEntry, const std::function<void(TStream&)>& AWriteText);
    // Every deferred recipient is tried now (SIGUSR1). Any thread.
    void RetryNow();

    std::size_t QueuedCount() const;
    std::size_t FailedCount() const;

    // The wait before try number AAttempts + 1: ARetry seconds doubled per
    // earlier try, at most MaxRetrySeconds.
    static int64_t RetryDelay(int ARetry, int AAttempts);

private:
    void Loop();
    // The ids with a recipient due at ANow (or past its lifetime), in
    // arrival order; ANext gets the earliest later try.
    std::vector<std::string> DueEntries(int64_t ANow, int64_t& ANext) const;
    void DeliverEntry(const std::string& AId);
    void Transaction(TQueueEntry& AEntry, const std::vector<std::size_t>& ADue);
    void Connect();
    void Disconnect(bool AQuit);
    void Defer(TQueueEntry& AEntry, TQueueRecipient& ARecipient, const std::string& AReason);
    void Fail(TQueueEntry& AEntry, TQueueRecipient& ARecipient, const std::string& AReason,
              const std::string& ACode);
    void Delivered(TQueueEntry& AEntry, TQueueRecipient& ARecipient, const std::string& AReply);
    // Writes the entry's state back or takes it out of the queue. AAsked:
    // FRetryAsked when the entry was taken for this try.
    void Settle(TQueueEntry& AEntry, std::uint64_t AAsked);
    void Report(const TQueueEntry& AEntry);
    void Record(const TQueueEntry& AEntry, const TQueueRecipient& ARecipient, const std::string& ACode);
    void ShowCounts();
    void Line(const std::string& AText);
    int64_t Lifetime() const;

    TPipelineHost& FHost;
    TQueueStore FStore;
    TSecretMask FMask;

    mutable std::mutex FLock;  // FEntries, FStop, FRetryNow, FRetryAsked, FFailed, FCut
    std::condition_variable FWake;
    std::map<std::string, TQueueEntry> FEntries;  // by id: the order of arrival
    std::size_t FFailed = 0;
    bool FStop = false;
    bool FRetryNow = false;         // an entry came or a retry was asked: look again
    std::uint64_t FRetryAsked = 0;  // RetryNow calls so far
    std::thread FThread;

    // The delivery thread's connection; FCut is what Stop aborts.
    std::unique_ptr<TUpstreamClient> FClient;
    TUpstreamClient* FCut = nullptr;
    std::size_t FSentOnConnection = 0;
    std::chrono::steady_clock::time_point FLastUse;
    // A connection that failed in this round: the rest of the round's
    // entries are deferred with its reason, not tried one by one.
    std::string FDown;
};
