#pragma once
// Helpers shared by the benchmark programs: a stream that discards what it
// is given, and the process's resident memory with its peak.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "Platform/IdStream.h"

namespace bench {

// Discards what it is given, so that only the producer is measured.
class TNullStream : public TStream {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t ACount) override {
        Written += static_cast<int64_t>(ACount);
        return ACount;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return Written; }
    int64_t Written = 0;
};

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 when absent.
inline long StatusKB(const char* AField) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(AField, 0) == 0) return std::stol(line.substr(std::strlen(AField)));
    return -1;
}

// Makes the resident peak (VmHWM) start again from the present size.
inline void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace bench
