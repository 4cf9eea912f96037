// Small file helpers shared by the reader and model tests.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Platform/IdStream.h"

namespace tarvix_test {

// A private folder per test, removed with everything in it afterwards.
class TempDir {
public:
    explicit TempDir(const std::string& APrefix = "tarvix-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (APrefix + "-XXXXXX")).string();
        Path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(Path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& AName) const { return Path + "/" + AName; }
    int FileCount() const {
        return int(
            std::distance(std::filesystem::directory_iterator(Path), std::filesystem::directory_iterator()));
    }
    std::string Path;
};

inline std::string ReadFile(const std::string& APath) {
    std::ifstream f(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A stream that hands out at most AChunk bytes per read, to move every line
// end and boundary across block edges.
class TChunkedStream : public TStream {
public:
    TChunkedStream(std::string AData, std::size_t AChunk) : FInner(std::move(AData)), FChunk(AChunk) {}
    std::size_t Read(void* ABuffer, std::size_t ACount) override {
        return FInner.Read(ABuffer, std::min(ACount, FChunk));
    }
    std::size_t Write(const void*, std::size_t) override { return 0; }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override { return FInner.Seek(AOffset, AOrigin); }

private:
    TMemoryStream FInner;
    std::size_t FChunk;
};

}  // namespace tarvix_test
