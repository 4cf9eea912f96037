#include "Core/IdScheduler.h"

#include <chrono>

void TIdScheduler::DropYarn(TIdYarn* AYarn) {
    FActiveYarns.Remove(AYarn);
    {
        std::lock_guard g(FDropLock);
        ++FDropCount;
    }
    FDropped.notify_all();
}

void TIdScheduler::EndAllYarns() {
    while (true) {
        uint64_t seen;
        {
            TIdListLock lock(FActiveYarns);
            if (lock.Items().empty()) return;
            {
                std::lock_guard g(FDropLock);
                seen = FDropCount;
            }
            // Ending a never-started yarn removes it from the list on this
            // thread, so walk a copy.
            auto yarns = lock.Items();
            for (auto it = yarns.rbegin(); it != yarns.rend(); ++it) EndYarn(*it);
        }
        // The next pass comes after 500 ms, or sooner when a yarn has gone.
        std::unique_lock l(FDropLock);
        FDropped.wait_for(l, std::chrono::milliseconds(500), [&] { return FDropCount != seen; });
    }
}
