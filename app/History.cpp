/*
 * Keeps the message history as appended text lines in a file that rotates by size, and turns those
 * lines back into rows and a text table. THistoryFile::Append holds its mutex while it reopens a
 * file that was unlinked, rotates when the next line would pass the limit, and then writes the
 * whole line. ReadHistoryLines walks the live file and then the numbered rotated files, newest to
 * oldest, and collects lines from the end. Each line is parsed by a small JSON reader into a
 * THistoryRow, and HistoryTable lays rows out in fixed-width columns through Fit.
 */
#include "app/History.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>

#include "Platform/IdException.h"
#include "app/Outcome.h"

THistoryFile::THistoryFile(std::string APath, int64_t AMaxBytes)
    : FPath(std::move(APath)), FMaxBytes(std::max<int64_t>(1, AMaxBytes)) {}

void THistoryFile::Open() {
    // O_APPEND puts each write at the current end even if another process appends too; the 0640
    // mode is used only when the file is created.
    FFd = TIdUniqueFd(::open(FPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (!FFd) throw EIdException("Cannot open the history " + FPath + ": " + std::strerror(errno));
    struct stat st {};
    // An existing file's size counts toward the limit; if fstat fails the size is taken as 0,
    // which delays the next rotation.
    FSize = ::fstat(FFd.get(), &st) == 0 ? int64_t(st.st_size) : 0;
}

void THistoryFile::Rotate() {
    // The descriptor is closed before renaming, so Open must follow. With KeptFiles 5, .5 is
    // removed, .4 to .1 each move up one, and the live file becomes .1. Missing numbered files
    // make their renames fail silently, and a live file that is already gone (ENOENT) is not an
    // error.
    FFd.reset();
    const auto numbered = [this](int n) { return FPath + "." + std::to_string(n); };
    ::unlink(numbered(KeptFiles).c_str());
    for (int n = KeptFiles - 1; n >= 1; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
    if (::rename(FPath.c_str(), numbered(1).c_str()) != 0 && errno != ENOENT)
        throw EIdException("Cannot rotate the history " + FPath + ": " + std::strerror(errno));
}

void THistoryFile::Append(const std::string& ALine) {
    const std::string line = ALine + "\n";
    std::lock_guard<std::mutex> lock(FLock);
    if (FFd) {
        // Removed or renamed away by someone else: a new file takes over.
        struct stat st {};
        // A link count of 0 means the open file was unlinked, so lines written to it would reach
        // no visible file; resetting makes Open create a new one.
        if (::fstat(FFd.get(), &st) != 0 || st.st_nlink == 0) FFd.reset();
    }
    if (!FFd) Open();
    // The FSize > 0 test stops a line that is longer than the limit from rotating an empty file.
    // Example: limit 100, size 90, a 20-byte line gives 110, so the file rotates and the line
    // starts a new file of size 0.
    if (FSize > 0 && FSize + int64_t(line.size()) > FMaxBytes) {
        Rotate();
        Open();
    }
    std::size_t done = 0;
    // The loop finishes partial writes and retries after EINTR. A zero-byte write counts as EIO,
    // and the descriptor is dropped so that the next Append reopens the file; FSize is then
    // refreshed by Open.
    while (done < line.size()) {
        const ssize_t n = ::write(FFd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            FFd.reset();
            throw EIdException("Cannot write the history " + FPath + ": " + std::strerror(err));
        }
        done += std::size_t(n);
    }
    FSize += int64_t(line.size());
}

std::vector<std::string> ReadHistoryLines(const std::string& APath, std::size_t ACount) {
    // Files are visited newest first and each is read from its end, so pushing to the front keeps
    // the result oldest first. Example: ACount 3, live file [c,d] and .1 holding [a,b] give [c,d],
    // then b is added in front, giving [b,c,d]. Missing files are skipped without ending the loop,
    // and empty lines are dropped.
    std::deque<std::string> lines;  // newest file first, each file's lines in order
    for (int n = 0; n <= THistoryFile::KeptFiles && lines.size() < ACount; ++n) {
        std::ifstream in(n == 0 ? APath : APath + "." + std::to_string(n), std::ios::binary);
        if (!in) continue;
        std::vector<std::string> file;
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) file.push_back(std::move(line));
        for (auto it = file.rbegin(); it != file.rend() && lines.size() < ACount; ++it) lines.push_front(*it);
    }
    return {lines.begin(), lines.end()};
}

namespace {

// Just enough JSON for the history's own objects: strings, numbers, true,
// false, null, arrays and objects. \u escapes become UTF-8.
struct TJson {
    // Kind defaults to jNull, and numbers keep their characters unconverted in Text.
    enum class TKind { jNull, jBool, jNumber, jString, jArray, jObject } Kind = TKind::jNull;
    std::string Text;  // a string's value, a number's digits, "true"/"false"
    std::vector<TJson> Items;
    std::map<std::string, TJson> Fields;

    // A missing name returns one shared static null value instead of inserting an entry, so
    // lookups like j["to"].Items give an empty list on a const object.
    const TJson& operator[](const std::string& AName) const {
        static const TJson none;
        auto it = Fields.find(AName);
        return it == Fields.end() ? none : it->second;
    }
};

class TJsonReader {
public:
    explicit TJsonReader(const std::string& AText) : FText(AText) {}
    // The whole text must be a single value; anything but spaces after it makes Read fail.
    bool Read(TJson& AValue) {
        if (!Value(AValue, 0)) return false;
        Space();
        return FAt == FText.size();
    }

private:
    // A newline is not skipped, since each input is one history line.
    void Space() {
        while (FAt < FText.size() && (FText[FAt] == ' ' || FText[FAt] == '\t' || FText[FAt] == '\r')) ++FAt;
    }
    bool Take(char AChar) {
        Space();
        if (FAt < FText.size() && FText[FAt] == AChar) return ++FAt, true;
        return false;
    }
    // Encodes a code point in one to four bytes. Example: U+00E9 gives 0xC3 0xA9 (0xC0|3, then
    // 0x80|0x29).
    static void PutUtf8(std::string& AOut, uint32_t ACode) {
        if (ACode < 0x80) {
            AOut += char(ACode);
        } else if (ACode < 0x800) {
            AOut += char(0xC0 | (ACode >> 6));
            AOut += char(0x80 | (ACode & 0x3F));
        } else if (ACode < 0x10000) {
            AOut += char(0xE0 | (ACode >> 12));
            AOut += char(0x80 | ((ACode >> 6) & 0x3F));
            AOut += char(0x80 | (ACode & 0x3F));
        } else {
            AOut += char(0xF0 | (ACode >> 18));
            AOut += char(0x80 | ((ACode >> 12) & 0x3F));
            AOut += char(0x80 | ((ACode >> 6) & 0x3F));
            AOut += char(0x80 | (ACode & 0x3F));
        }
    }
    bool Hex4(uint32_t& ACode) {
        // Fails when fewer than four characters remain or when any of them is not a hex digit; FAt
        // still moves past the characters it read.
        if (FAt + 4 > FText.size()) return false;
        ACode = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = FText[FAt++];
            ACode <<= 4;
            if (c >= '0' && c <= '9')
                ACode |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                ACode |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                ACode |= uint32_t(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    bool String(std::string& AOut) {
        if (!Take('"')) return false;
        while (FAt < FText.size()) {
            const char c = FText[FAt++];
            if (c == '"') return true;
            if (c != '\\') {
                AOut += c;
                continue;
            }
            if (FAt >= FText.size()) return false;
            const char e = FText[FAt++];
            switch (e) {
                case 'n':
                    AOut += '\n';
                    break;
                case 'r':
                    AOut += '\r';
                    break;
                case 't':
                    AOut += '\t';
                    break;
                case 'b':
                    AOut += '\b';
                    break;
                case 'f':
                    AOut += '\f';
                    break;
                case 'u': {
                    uint32_t code;
                    if (!Hex4(code)) return false;
                    if (code >= 0xD800 && code < 0xDC00 && FText.compare(FAt, 2, "\\u") == 0) {
                        FAt += 2;
                        uint32_t low;
                        if (!Hex4(low)) return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    PutUtf8(AOut, code);
                    break;
                }
                default:
                    AOut += e;
            }
        }
        // Reaching the end of the text before a closing quote fails.
        return false;
    }
    bool Value(TJson& AValue, int ADepth) {
        // Nesting deeper than 16 is rejected, so input cannot recurse without bound.
        if (ADepth > 16) return false;
        Space();
        if (FAt >= FText.size()) return false;
        const char c = FText[FAt];
        if (c == '"') {
            AValue.Kind = TJson::TKind::jString;
            return String(AValue.Text);
        }
        if (c == '[') {
            ++FAt;
            AValue.Kind = TJson::TKind::jArray;
            if (Take(']')) return true;
            do {
                AValue.Items.emplace_back();
                if (!Value(AValue.Items.back(), ADepth + 1)) return false;
            } while (Take(','));
            return Take(']');
        }
        if (c == '{') {
            ++FAt;
            AValue.Kind = TJson::TKind::jObject;
            if (Take('}')) return true;
            do {
                std::string name;
                // A field's value is parsed straight into Fields[name], creating the entry before
                // its value is read.
                if (!String(name) || !Take(':') || !Value(AValue.Fields[name], ADepth + 1)) return false;
            } while (Take(','));
            return Take('}');
        }
        // A scalar is a run of characters drawn from digits, signs, dots, exponents and the
        // letters of the literals, classified afterwards by its characters alone. Example: "tru"
        // fails, and "-1.5e3" is a number whose Text stays "-1.5e3".
        const std::size_t start = FAt;
        while (FAt < FText.size() && std::strchr("+-.0123456789eEtruefalsn", FText[FAt])) ++FAt;
        AValue.Text = FText.substr(start, FAt - start);
        if (AValue.Text == "true" || AValue.Text == "false")
            AValue.Kind = TJson::TKind::jBool;
        else if (AValue.Text == "null")
            AValue.Kind = TJson::TKind::jNull;
        else if (!AValue.Text.empty() &&
                 AValue.Text.find_first_not_of("+-.0123456789eE") == std::string::npos)
            AValue.Kind = TJson::TKind::jNumber;
        else
            return false;
        return true;
    }

    const std::string& FText;
    std::size_t FAt = 0;
};

std::string ShownTime(const std::string& AIsoTime) {
    // Keeps the first 19 characters and turns a 'T' at index 10 into a space, so an ISO form date
    // and time with fractions or a zone shows only the date, a space and hh:mm:ss.
    std::string t = AIsoTime.substr(0, 19);
    if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
    return t;
}

std::string JoinedTo(const std::vector<std::string>& ARecipients) {
    std::string r;
    for (const std::string& a : ARecipients) r += (r.empty() ? "" : ", ") + a;
    return r;
}

// Cuts AText to AWidth characters (UTF-8 aware), "..." marking the cut;
// pads to AWidth when APad.
std::string Fit(const std::string& AText, std::size_t AWidth, bool APad) {
    // Control characters become spaces so that a value cannot break a table line.
    std::string clean;
    for (char c : AText) clean += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    std::size_t chars = 0, cut = clean.size(), keep = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        // UTF-8 continuation bytes (10xxxxxx) do not count as characters. keep remembers the byte
        // index at AWidth - 3 characters so that the cut text plus "..." is AWidth characters
        // long. Example: AWidth 5 and "abcdefg" give "ab...". Callers pass 19 or more, so AWidth -
        // 3 does not wrap.
        if ((static_cast<unsigned char>(clean[i]) & 0xC0) == 0x80) continue;
        if (chars == AWidth - 3) keep = i;
        if (chars == AWidth) {
            cut = i;
            break;
        }
        ++chars;
    }
    std::string r = cut < clean.size() ? clean.substr(0, keep) + "..." : clean;
    // Padding happens only when nothing was cut, adding AWidth - chars spaces.
    if (APad && cut == clean.size()) r.append(AWidth - chars, ' ');
    return r;
}

}  // namespace

THistoryRow HistoryRowOf(const TMessageOutcome& AOutcome) {
    return {ShownTime(AOutcome.Time),    AOutcome.From,    JoinedTo(AOutcome.Recipients), AOutcome.Subject,
            OutcomeResultText(AOutcome), AOutcome.Failed()};
}

// Only "time" and "result" must be strings. Other fields fall back to the empty null value, and
// any "ok" other than the literal true, a missing one included, marks the row as failed.
bool HistoryRowOf(const std::string& ALine, THistoryRow& ARow) {
    TJson j;
    if (!TJsonReader(ALine).Read(j) || j.Kind != TJson::TKind::jObject) return false;
    if (j["time"].Kind != TJson::TKind::jString || j["result"].Kind != TJson::TKind::jString) return false;
    std::vector<std::string> to;
    for (const TJson& item : j["to"].Items) to.push_back(item.Text);
    ARow = {ShownTime(j["time"].Text), j["from"].Text,   JoinedTo(to),
            j["subject"].Text,         j["result"].Text, j["ok"].Text != "true"};
    return true;
}

std::string HistoryTable(const std::vector<THistoryRow>& ARows) {
    const auto row = [](const std::string& ATime, const std::string& AFrom, const std::string& ATo,
                        const std::string& ASubject, const std::string& AResult) {
        // The columns are 19, 28, 28 and 24 wide with two spaces between them; the result is cut
        // at 200 and not padded, so lines have no trailing spaces.
        return Fit(ATime, 19, true) + "  " + Fit(AFrom, 28, true) + "  " + Fit(ATo, 28, true) + "  " +
               Fit(ASubject, 24, true) + "  " + Fit(AResult, 200, false) + "\n";
    };
    std::string r = row("Time", "From", "To", "Subject", "Result");
    for (const THistoryRow& h : ARows)
        r += row(h.Time, h.From.empty() ? "<>" : h.From, h.To, h.Subject, (h.Failed ? "! " : "") + h.Result);
    return r;
}
