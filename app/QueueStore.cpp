/*
 * Keeps the queue as files. Each id has a ".msg" file: a text envelope of key lines ending in
 * "end", followed by the message. Add writes it once through a ".tmp" file with fsync and rename.
 * Later states go to a separate ".env" file, which ReadEntry prefers whenever it parses.
 * MoveToFailed puts failed entries into the failed folder with a ".reason" note. Load clears what
 * a crash left behind, such as temporary files, stale states and half-done moves, and moves
 * unreadable entries to the failed folder. Ids are fixed-width hex counts, so the sorted folder
 * listing is the order of arrival.
 */
#include "app/QueueStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "Platform/IdException.h"
#include "Platform/IdScopeExit.h"
#include "Platform/IdStream.h"
#include "Platform/IdUniqueFd.h"

int64_t QueueNow() {
    // Whole seconds since the Unix epoch from the system clock; Created and NextTry are kept in
    // these units.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string QueueTimeText(int64_t AUnix) {
    // Local time, 19 characters. If strftime fails it returns 0 and the text is empty.
    const std::time_t t = static_cast<std::time_t>(AUnix);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local));
}

bool TQueueEntry::HasPending() const {
    // An entry with no recipients has none pending.
    return std::any_of(Recipients.begin(), Recipients.end(), [](const TQueueRecipient& r) {
        return r.State == TQueueRecipient::TState::qsPending;
    });
}

namespace {

using TState = TQueueRecipient::TState;

std::string Error(const std::string& AWhat, const std::string& APath, int AErr) {
    // Gives "<what> <path>: <system error text>" for the exceptions below.
    return AWhat + " " + APath + ": " + std::strerror(AErr);
}

// Every byte that could split a field or a line is written %XX; a lone "%"
// is the empty text.
std::string Escaped(const std::string& AText) {
    // Empty text is written as "%" so that no field is ever empty, which keeps the space-split
    // reading in ParseEnvelope aligned. Since "%" is itself escaped, no non-empty text gives a
    // lone "%". Example: "a b%" becomes "a%20b%25"; bytes of 0x80 and above are kept.
    if (AText.empty()) return "%";
    static const char* const hex = "0123456789ABCDEF";
    std::string r;
    r.reserve(AText.size());
    for (const char ch : AText) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == '%' || c == 0x7F) {
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        } else {
            r += ch;
        }
    }
    return r;
}

bool Unescaped(const std::string& AText, std::string& AOut) {
    AOut.clear();
    // Only uppercase hex digits are accepted, as Escaped writes them. A "%" with fewer than two
    // characters after it, or with a bad digit, makes the whole field fail.
    if (AText == "%") return true;
    for (std::size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] != '%') {
            AOut += AText[i];
            continue;
        }
        if (i + 2 >= AText.size()) return false;
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = digit(AText[i + 1]), lo = digit(AText[i + 2]);
        if (hi < 0 || lo < 0) return false;
        AOut += char(hi * 16 + lo);
        i += 2;
    }
    return true;
}

char StateLetter(TState AState) {
    // Pending, and any value not listed, is written as 'P'.
    switch (AState) {
        case TState::qsDelivered:
            return 'D';
        case TState::qsFailed:
            return 'F';
        case TState::qsPending:
            break;
    }
    return 'P';
}

// Writes all of AData to AFd; throws with APath named.
void WriteAll(int AFd, std::string_view AData, const std::string& APath) {
    // Short writes go on from where they stopped, and EINTR is retried; any other error throws.
    while (!AData.empty()) {
        const ssize_t n = ::write(AFd, AData.data(), AData.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EIdException(Error("Cannot write", APath, errno));
        }
        AData.remove_prefix(std::size_t(n));
    }
}

void SyncAndClose(TIdUniqueFd& AFd, const std::string& APath) {
    // The descriptor is released before close, so that its holder does not close it a second time.
    // An error from close is reported as a write error.
    if (::fsync(AFd.get()) != 0) throw EIdException(Error("Cannot flush", APath, errno));
    const int fd = AFd.release();
    if (::close(fd) != 0) throw EIdException(Error("Cannot write", APath, errno));
}

bool ReadFile(const std::string& APath, std::string& AText) {
    // Reads the whole file as bytes and returns false only when it cannot be opened.
    std::ifstream in(APath, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    AText = s.str();
    return true;
}

bool EndsWith(const std::string& AText, std::string_view ASuffix) {
    return AText.size() >= ASuffix.size() &&
           AText.compare(AText.size() - ASuffix.size(), ASuffix.size(), ASuffix.data(), ASuffix.size()) == 0;
}

std::vector<std::string> Names(const std::string& AFolder) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list. "." and ".." are included, and later
    // filters drop them by suffix.
    if (DIR* d = ::opendir(AFolder.c_str())) {
        while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // The sorted order is both the order of arrival of the fixed-width ids and what Load's
    // binary_search relies on.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TQueueStore::TQueueStore(std::string AFolder) : FFolder(std::move(AFolder)) {
    // A trailing slash is added so that names can be appended; an empty folder stays empty.
    if (!FFolder.empty() && FFolder.back() != '/') FFolder += '/';
}

void TQueueStore::Open() {
    for (const std::string& folder : {FFolder, FailedFolder()}) {
        // The stored folder names end in '/', which is dropped for mkdir and stat.
        const std::string path = folder.substr(0, folder.size() - 1);
        // An existing folder is accepted, but stat must confirm that it is a directory and not
        // some other file.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            throw EIdException(Error("Cannot create the queue folder", path, errno));
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw EIdException(Error("Cannot use the queue folder", path, ENOTDIR));
        // Queued mail is nobody else's business, whatever the umask made of it.
        if ((st.st_mode & 0077) != 0) ::chmod(path.c_str(), 0700);
    }
}

std::string TQueueStore::NewId() {
    // Microseconds, strictly growing within the process: the ids sort in
    // the order of arrival and never meet.
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Example: with last 1000 and now 1000, the id is 1001, and a clock that went back still gets
    // last + 1. A concurrent caller that changed FLastId makes compare_exchange reload last and
    // try again.
    int64_t last = FLastId.load();
    int64_t id = 0;
    do {
        id = std::max(now, last + 1);
    } while (!FLastId.compare_exchange_weak(last, id));
    char buf[32];
    // Sixteen zero-padded uppercase hex digits, so the string order equals the numeric order.
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(id));
    return buf;
}

void TQueueStore::SyncFolder(const std::string& AFolder) {
    // Flushing the directory makes the rename that Add just did durable.
    const TIdUniqueFd fd(::open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        throw EIdException(Error("Cannot flush the queue folder", AFolder, errno));
}

void TQueueStore::WriteEnvelope(const TQueueEntry& AEntry, const std::string& APath, bool AFlush) {
    // Written to a temporary file and renamed over APath, so a reader sees the old state or the
    // new one whole. OnFailure removes the temporary file when an exception escapes. Update and
    // MoveToFailed pass AFlush false.
    const std::string temp = APath + ".tmp";
    auto removeTemp = Id::OnFailure([&] { ::unlink(temp.c_str()); });
    TIdUniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw EIdException(Error("Cannot create", temp, errno));
    WriteAll(fd.get(), EnvelopeText(AEntry), temp);
    if (AFlush && ::fsync(fd.get()) != 0) throw EIdException(Error("Cannot flush", temp, errno));
    const int raw = fd.release();
    if (::close(raw) != 0) throw EIdException(Error("Cannot write", temp, errno));
    if (::rename(temp.c_str(), APath.c_str()) != 0) throw EIdException(Error("Cannot rename", temp, errno));
}

void TQueueStore::Add(TQueueEntry& AEntry, const std::function<void(TStream&)>& AWriteText) {
    // O_EXCL below refuses an existing temporary file, and NewId keeps ids within the process from
    // repeating.
    AEntry.Id = NewId();
    const std::string path = TextPath(AEntry.Id);
    const std::string temp = path + ".tmp";
    // If anything throws, even SyncFolder after the rename, both names are removed, so a failed
    // Add leaves no file behind.
    auto removeAll = Id::OnFailure([&] {
        ::unlink(temp.c_str());
        ::unlink(path.c_str());
    });
    TIdUniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // A missing folder is made again once and the open is retried.
    if (!fd && errno == ENOENT) {
        // Someone tidied the folder away while the program ran: the mail
        // still has to be kept.
        Open();
        fd = TIdUniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
    if (!fd) throw EIdException(Error("Cannot create", temp, errno));
    const std::string head = EnvelopeText(AEntry);
    WriteAll(fd.get(), head, temp);
    TFileStream out(TFileStream::TBorrowed{}, fd.get(), temp);
    AWriteText(out);
    // TextOffset is the envelope's length, so the message starts right after it; Size is what
    // AWriteText wrote.
    AEntry.TextOffset = int64_t(head.size());
    AEntry.Size = out.Position() - AEntry.TextOffset;
    SyncAndClose(fd, temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw EIdException(Error("Cannot rename", temp, errno));
    SyncFolder(FFolder);
}

void TQueueStore::Update(const TQueueEntry& AEntry) {
    // Only the state changes, and it is not flushed: after a crash the older state in the ".msg"
    // envelope or the last ".env" is read back.
    WriteEnvelope(AEntry, FFolder + AEntry.Id + ".env", false);
}

void TQueueStore::Remove(const std::string& AId) {
    // The state first: a state without its message is a leftover, cleared
    // at the next start. Not flushed: a delivered message that comes back
    // after a crash goes once more, which the queue allows.
    ::unlink((FFolder + AId + ".env").c_str());
    ::unlink(TextPath(AId).c_str());
}

void TQueueStore::MoveToFailed(const TQueueEntry& AEntry, const std::string& AReason) {
    const std::string failed = FailedFolder();
    // The failed folder is made again if it was removed.
    if (::access(failed.c_str(), F_OK) != 0 && errno == ENOENT) Open();
    {
        TIdUniqueFd fd(
            ::open((failed + AEntry.Id + ".reason").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The note is best effort: a failure to open or write it does not stop the move.
        if (fd) {
            try {
                WriteAll(fd.get(), AReason, failed + AEntry.Id + ".reason");
            } catch (const EIdException&) {
                // The entry matters more than its note.
            }
        }
    }
    // The final state goes into the failed folder before the message moves; Load takes a ".env"
    // there as the sign of a move to finish.
    WriteEnvelope(AEntry, failed + AEntry.Id + ".env", false);
    // ENOENT is accepted, so a message already gone from the queue still ends up with its state in
    // the failed folder.
    if (::rename(TextPath(AEntry.Id).c_str(), (failed + AEntry.Id + ".msg").c_str()) != 0 && errno != ENOENT)
        throw EIdException(Error("Cannot move", TextPath(AEntry.Id), errno));
    ::unlink((FFolder + AEntry.Id + ".env").c_str());
}

std::string TQueueStore::EnvelopeText(const TQueueEntry& AEntry) {
    // Example: a pending recipient "x" with 2 attempts, next try 5000 and no reply gives "rcpt P 2
    // 5000 x %". Escaping keeps spaces out of every field, so each line splits at its spaces.
    std::string t = "TarvixQueue 1\n";
    t += "from " + Escaped(AEntry.From) + "\n";
    t += "created " + std::to_string(AEntry.Created) + "\n";
    t += "notification " + std::string(AEntry.Notification ? "1" : "0") + "\n";
    t += "client " + Escaped(AEntry.Client) + "\n";
    t += "login " + Escaped(AEntry.Login) + "\n";
    t += "subject " + Escaped(AEntry.Subject) + "\n";
    t += "message-id " + Escaped(AEntry.MessageId) + "\n";
    t += "size " + std::to_string(AEntry.Size) + "\n";
    for (const TQueueRecipient& r : AEntry.Recipients)
        t += "rcpt " + std::string(1, StateLetter(r.State)) + " " + std::to_string(r.Attempts) + " " +
             std::to_string(r.NextTry) + " " + Escaped(r.Address) + " " + Escaped(r.LastReply) + "\n";
    t += "end\n";
    return t;
}

bool TQueueStore::ParseEnvelope(const std::string& AText, TQueueEntry& AEntry) {
    // Only the Id survives; every other field starts from its default before parsing.
    const std::string id = AEntry.Id;
    AEntry = TQueueEntry();
    AEntry.Id = id;
    std::istringstream in(AText);
    std::string line;
    // The first line must match the version header exactly.
    if (!std::getline(in, line) || line != "TarvixQueue 1") return false;
    bool ended = false;
    try {
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string key, value;
            fields >> key;
            if (key == "end") {
                ended = true;
                break;
            }
            if (key == "rcpt") {
                TQueueRecipient r;
                std::string state, address, reply;
                // All five fields are required; a state letter other than D or F reads as pending.
                fields >> state >> r.Attempts >> r.NextTry >> address >> reply;
                if (!fields || state.size() != 1 || !Unescaped(address, r.Address) ||
                    !Unescaped(reply, r.LastReply))
                    return false;
                r.State = state == "D"   ? TState::qsDelivered
                          : state == "F" ? TState::qsFailed
                                         : TState::qsPending;
                AEntry.Recipients.push_back(std::move(r));
                continue;
            }
            // Only the first word after the key is used, and unknown keys are ignored.
            fields >> value;
            std::string text;
            if (!Unescaped(value, text)) return false;
            if (key == "from")
                AEntry.From = text;
            else if (key == "created")
                AEntry.Created = std::stoll(text);
            else if (key == "notification")
                AEntry.Notification = text == "1";
            else if (key == "client")
                AEntry.Client = text;
            else if (key == "login")
                AEntry.Login = text;
            else if (key == "subject")
                AEntry.Subject = text;
            else if (key == "message-id")
                AEntry.MessageId = text;
            else if (key == "size")
                AEntry.Size = std::stoll(text);
        }
    } catch (const std::exception&) {
        // A bad number makes stoll throw, which marks the envelope unreadable.
        return false;
    }
    // A file cut short misses its last line.
    return ended && !AEntry.Recipients.empty();
}

bool TQueueStore::ReadEntry(const std::string& AFolder, const std::string& AId, TQueueEntry& AEntry) {
    AEntry.Id = AId;
    const TIdUniqueFd fd(::open((AFolder + AId + ".msg").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // The envelope ends with its "end" line; it is small, but a message to
    // many recipients makes it longer than one read.
    std::string head;
    std::size_t end = std::string::npos;
    char block[8192];
    // Reading stops at the "\nend\n" marker or at 16 MiB. Each search starts 4 bytes before the
    // new block, so a marker split across two reads is still found.
    while (end == std::string::npos && head.size() < (std::size_t(16) << 20)) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n <= 0) break;
        const std::size_t from = head.size() < 4 ? 0 : head.size() - 4;
        head.append(block, std::size_t(n));
        end = head.find("\nend\n", from);
    }
    if (end == std::string::npos) return false;
    // The header is cut to end just after "\nend\n"; the rest of the file is the message.
    head.resize(end + 5);
    if (!ParseEnvelope(head, AEntry)) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    AEntry.TextOffset = int64_t(head.size());
    // The size comes from the file, not from the envelope's "size" line.
    AEntry.Size = int64_t(st.st_size) - AEntry.TextOffset;
    // What delivery learnt, when it was kept whole.
    std::string state;
    TQueueEntry later;
    later.Id = AId;
    // A ".env" that parses wins over the original envelope, but it keeps the offset and size
    // measured from the ".msg".
    if (ReadFile(AFolder + AId + ".env", state) && ParseEnvelope(state, later)) {
        later.TextOffset = AEntry.TextOffset;
        later.Size = AEntry.Size;
        AEntry = std::move(later);
    }
    return true;
}

std::vector<TQueueEntry> TQueueStore::List(const std::string& AFolder) {
    // Read only: nothing is cleared or moved, and entries that cannot be read are skipped without
    // a note.
    std::string folder = AFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::vector<TQueueEntry> entries;
    for (const std::string& name : Names(folder)) {
        if (!EndsWith(name, ".msg")) continue;
        TQueueEntry entry;
        if (ReadEntry(folder, name.substr(0, name.size() - 4), entry)) entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<TQueueEntry> TQueueStore::Load(std::vector<std::string>& AProblems) {
    std::vector<TQueueEntry> entries;
    // Temporary files are cleared from the failed folder too; a cut-short envelope write there has
    // nothing to finish.
    for (const std::string& name : Names(FailedFolder()))
        if (EndsWith(name, ".tmp")) ::unlink((FailedFolder() + name).c_str());
    const std::vector<std::string> names = Names(FFolder);
    // Looks up a name in the sorted listing of the queue folder.
    const auto has = [&](const std::string& AName) {
        return std::binary_search(names.begin(), names.end(), AName);
    };
    for (const std::string& name : names) {
        const std::string path = FFolder + name;
        if (EndsWith(name, ".tmp")) {
            // A store or an update that a crash cut short; a store's client never heard 250.
            ::unlink(path.c_str());
            continue;
        }
        if (EndsWith(name, ".env") && !has(name.substr(0, name.size() - 4) + ".msg")) {
            // The state of a message that was done when a crash came.
            ::unlink(path.c_str());
            continue;
        }
        if (!EndsWith(name, ".msg")) continue;
        TQueueEntry entry;
        const std::string id = name.substr(0, name.size() - 4);
        struct stat st {};
        // A ".env" in the failed folder means that MoveToFailed got past its envelope write, so
        // only the message and the stale state are left to move.
        if (::stat((FailedFolder() + id + ".env").c_str(), &st) == 0) {
            // A move to failed/ that a crash cut short: its final state went
            // first, and its report (if any) is queued already.
            ::rename(path.c_str(), (FailedFolder() + name).c_str());
            ::unlink((FFolder + id + ".env").c_str());
            continue;
        }
        if (!ReadEntry(FFolder, id, entry)) {
            // An entry that cannot be read is set aside with a problem line rather than tried or
            // dropped.
            AProblems.push_back("ERROR: Queue entry " + id + " cannot be read; moved to " + FailedFolder());
            ::rename(path.c_str(), (FailedFolder() + name).c_str());
            ::unlink((FFolder + id + ".env").c_str());
            continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::size_t TQueueStore::FailedCount() const {
    // The count is of ".msg" files, so ".env" and ".reason" files are left out.
    return MessageCount(FailedFolder());
}

std::size_t TQueueStore::MessageCount(const std::string& AFolder) {
    std::size_t n = 0;
    for (const std::string& name : Names(AFolder))
        if (EndsWith(name, ".msg")) ++n;
    return n;
}
