#pragma once
// The message history: one JSON object per line (app/Outcome.h), appended
// when a client is answered, kept in a file that rotates by size. Read back
// for "--history" and the window's message list.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/IdUniqueFd.h"

struct TMessageOutcome;

class THistoryFile {
public:
    // How many rotated files (APath.1 ... APath.5) are kept.
    static constexpr int KeptFiles = 5;
    // APath: the file; AMaxBytes: the size past which it rotates (> 0).
    THistoryFile(std::string APath, int64_t AMaxBytes);
    const std::string& Path() const { return FPath; }

    // Appends ALine and a line end with one write (any thread; writes are
    // serialised). When the file would grow past the limit, it first becomes
    // APath.1 (APath.1 becomes .2, ..., the oldest goes). A new file is made
    // with mode 0640. No flush to the disk: a line costs one system call.
    // Throws EIdException naming the file and the reason.
    void Append(const std::string& ALine);

private:
    void Open();
    void Rotate();

    std::mutex FLock;
    std::string FPath;
    int64_t FMaxBytes;
    TIdUniqueFd FFd;
    int64_t FSize = 0;
};

// The last ACount lines of the history at APath, its rotated files
// included, oldest first. A missing file gives none.
std::vector<std::string> ReadHistoryLines(const std::string& APath, std::size_t ACount);

// One message as the message list and "--history" show it.
struct THistoryRow {
    std::string Time;  // "2024-05-01 10:42:13"
    std::string From;
    std::string To;  // the recipients, ", " between them
    std::string Subject;
    std::string Result;
    bool Failed = false;
};
THistoryRow HistoryRowOf(const TMessageOutcome& AOutcome);
// False when ALine is no history object.
bool HistoryRowOf(const std::string& ALine, THistoryRow& ARow);

// The rows as a table with a heading, a row per line; columns cut to fit,
// failed rows marked with "!" in front of the result.
std::string HistoryTable(const std::vector<THistoryRow>& ARows);
