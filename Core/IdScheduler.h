#pragma once
// Schedulers hand out the units of execution (yarns) that run tasks; the TCP
// server takes one per connection.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Core/IdComponent.h"
#include "Core/IdTask.h"
#include "Core/IdThreadSafe.h"
#include "Core/IdYarn.h"

class TIdScheduler : public TIdComponent {
public:
    // Derived schedulers end all their yarns in their own destructor.

    // A yarn ready to run a task but not started; it stays in ActiveYarns until
    // it is freed. Any thread; throws when no yarn can be made.
    virtual TIdYarn* TakeYarn() = 0;
    virtual void InitScheduler() {}
    // Removes a yarn that is being freed from ActiveYarns.
    virtual void DropYarn(TIdYarn* AYarn);
    // Starts AYarn running ATask; the yarn's thread takes the task. AYarn must
    // not be touched by the caller afterwards, unless this throws: then the
    // yarn holds the task, never run, and EndYarn frees both.
    virtual void RunYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) = 0;
    // Asks AYarn to end; a yarn never started is freed at once.
    virtual void EndYarn(TIdYarn* AYarn) = 0;
    // Ends every active yarn, in passes at most 500 ms apart, and returns only
    // when none is left. No time limit: a yarn blocked in a read ends when its
    // socket is closed by someone else.
    virtual void EndAllYarns();

    TIdThreadSafeList<TIdYarn>& ActiveYarns() { return FActiveYarns; }

private:
    TIdThreadSafeList<TIdYarn> FActiveYarns;
    std::mutex FDropLock;
    std::condition_variable FDropped;
    uint64_t FDropCount = 0;
};
