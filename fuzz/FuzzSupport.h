#pragma once
// Shared helpers of the fuzz targets.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/IdException.h"
#include "Platform/IdStrings.h"

namespace fuzz {

// The input cut at LF, each line without its CR LF or LF, as a receiver's
// line reader hands them on; a last line without LF counts as a line.
inline TStrings SplitLines(std::string_view AData) {
    TStrings lines;
    while (!AData.empty()) {
        std::size_t lf = AData.find('\n');
        std::string_view line = AData.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.Add(std::string(line));
        if (lf == std::string_view::npos) break;
        AData.remove_prefix(lf + 1);
    }
    return lines;
}

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* AWhat, std::string_view ADetail = {}) {
    std::fprintf(stderr, "fuzz invariant broken: %s [%.*s]\n", AWhat, static_cast<int>(ADetail.size()),
                 ADetail.data());
    std::abort();
}

// A private temporary folder for one fuzz target's whole run, removed at exit.
// APrefix names it ("tarvix-fuzz-reader").
inline const std::string& TempFolder(const char* APrefix) {
    static const struct TFolder {
        explicit TFolder(const char* APrefix) {
            std::string tmpl =
                (std::filesystem::temp_directory_path() / (std::string(APrefix) + "-XXXXXX")).string();
            if (!::mkdtemp(tmpl.data())) Fail("cannot create the temporary folder", tmpl);
            Path = tmpl;
        }
        ~TFolder() {
            std::error_code ec;
            std::filesystem::remove_all(Path, ec);
        }
        std::string Path;
    } folder(APrefix);
    return folder.Path;
}

}  // namespace fuzz
