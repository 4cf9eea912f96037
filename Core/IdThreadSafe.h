#pragma once
// A list of borrowed pointers behind its own recursive lock. Every change
// takes the lock; callers that walk the list hold it (TIdListLock) for the
// whole walk. The lock is recursive because an item removed during a
// walk removes itself from the list on the same thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

template <typename T>
class TIdListLock;

template <typename T>
class TIdThreadSafeList {
public:
    void Add(T* AItem) {
        std::lock_guard g(FLock);
        FItems.push_back(AItem);
    }
    // Removes the item if present; true when it was there.
    bool Remove(T* AItem) {
        std::lock_guard g(FLock);
        auto it = std::find(FItems.begin(), FItems.end(), AItem);
        if (it == FItems.end()) return false;
        FItems.erase(it);
        FShrunk.notify_all();
        return true;
    }
    bool Contains(T* AItem) {
        std::lock_guard g(FLock);
        return std::find(FItems.begin(), FItems.end(), AItem) != FItems.end();
    }
    int Count() {
        std::lock_guard g(FLock);
        return static_cast<int>(FItems.size());
    }
    bool IsEmpty() { return Count() == 0; }
    void Clear() {
        std::lock_guard g(FLock);
        FItems.clear();
        FShrunk.notify_all();
    }
    // Waits until fewer than ACount items are listed, at most AMSec ms; true
    // when they are. Call it without holding the lock: the wait releases only
    // one level of it.
    bool WaitForCountBelow(std::size_t ACount, int AMSec) {
        std::unique_lock g(FLock);
        return FShrunk.wait_for(g, std::chrono::milliseconds(AMSec), [&] { return FItems.size() < ACount; });
    }

private:
    // Only the scope guard locks for a walk, so that no path forgets to unlock.
    friend class TIdListLock<T>;
    std::vector<T*>& LockList() {
        FLock.lock();
        return FItems;
    }
    void UnlockList() { FLock.unlock(); }

    std::recursive_mutex FLock;
    std::condition_variable_any FShrunk;
    std::vector<T*> FItems;
};

// Scope guard for a walk over a TIdThreadSafeList.
template <typename T>
class TIdListLock {
public:
    explicit TIdListLock(TIdThreadSafeList<T>& AList) : FList(AList), FItems(AList.LockList()) {}
    ~TIdListLock() { FList.UnlockList(); }
    TIdListLock(const TIdListLock&) = delete;
    TIdListLock& operator=(const TIdListLock&) = delete;
    std::vector<T*>& Items() { return FItems; }

private:
    TIdThreadSafeList<T>& FList;
    std::vector<T*>& FItems;
};
