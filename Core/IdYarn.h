#pragma once
// A scheduler's handle for one unit of execution (here always a thread).
#include <thread>

class TIdYarn {
public:
    TIdYarn() = default;
    virtual ~TIdYarn() = default;
    TIdYarn(const TIdYarn&) = delete;
    TIdYarn& operator=(const TIdYarn&) = delete;

    // Called by a thread that frees itself, just before it frees this yarn:
    // a yarn that takes AHandle hands it to its scheduler, which joins it.
    // False leaves the handle with the caller (which then detaches it).
    virtual bool KeepThreadHandle(std::thread& AHandle) { return false; }
};
