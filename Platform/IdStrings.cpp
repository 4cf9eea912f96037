/*
 * Implements two line lists. TStrings keeps each line as its own string in a vector, with
 * name=value lookups that compare case-blind unless CaseSensitive is set. TPackedStrings keeps all
 * lines in one shared buffer, each followed by LF, with LF and \x01 inside a line escaped. FIndex
 * holds the offset of every kIndexStep-th line, and a line is found by jumping to its index entry
 * and scanning forward. Changes go through Own, which first copies a buffer shared with another
 * list, and Delete rebuilds the index from the changed block on.
 */
#include "Platform/IdStrings.h"

#include <cstring>

#include "Platform/IdGlobal.h"
#include "Platform/IdStream.h"

int TStrings::Add(std::string AValue) {
    FItems.push_back(std::move(AValue));
    return Count() - 1;
}

void TStrings::Insert(int AIndex, std::string AValue) {
    if (AIndex < 0 || AIndex > Count())
        throw EIdException("List index out of bounds (" + Id::IntToStr(AIndex) + ")");
    FItems.insert(FItems.begin() + AIndex, std::move(AValue));
}

void TStrings::Delete(int AIndex) {
    if (AIndex < 0 || AIndex >= Count())
        throw EIdException("List index out of bounds (" + Id::IntToStr(AIndex) + ")");
    FItems.erase(FItems.begin() + AIndex);
}

void TStrings::AddStrings(const TStrings& AOther) {
    FItems.insert(FItems.end(), AOther.FItems.begin(), AOther.FItems.end());
}

bool TStrings::Same(std::string_view a, std::string_view b) const {
    return CaseSensitive ? a == b : Id::TextIsSame(a, b);
}

int TStrings::IndexOf(std::string_view AValue) const {
    for (int i = 0; i < Count(); ++i)
        if (Same(FItems[std::size_t(i)], AValue)) return i;
    return -1;
}

std::string TStrings::Names(int AIndex) const {
    const std::string& s = (*this)[AIndex];
    auto p = s.find(NameValueSeparator);
    // A line with no separator has no name: "abc" gives an empty name, and "a=b=c" gives "a".
    return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStrings::ValueFromIndex(int AIndex) const {
    const std::string& s = (*this)[AIndex];
    auto p = s.find(NameValueSeparator);
    // Everything after the first separator: "a=b=c" gives "b=c".
    return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStrings::IndexOfName(std::string_view AName) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = FItems[std::size_t(i)];
        auto p = s.find(NameValueSeparator);
        // Lines without a separator never match, not even an empty AName.
        if (p != std::string::npos && Same(std::string_view(s).substr(0, p), AName)) return i;
    }
    return -1;
}

std::string TStrings::Values(std::string_view AName) const {
    int i = IndexOfName(AName);
    // A missing name and an empty value both give an empty string.
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStrings::SetValues(std::string_view AName, std::string_view AValue) {
    int i = IndexOfName(AName);
    std::string line = std::string(AName) + NameValueSeparator + std::string(AValue);
    // An empty value deletes the line if it is present and adds nothing otherwise.
    if (AValue.empty()) {
        if (i >= 0) Delete(i);
    } else if (i >= 0) {
        FItems[std::size_t(i)] = std::move(line);
    } else {
        Add(std::move(line));
    }
}

std::string TStrings::Text() const {
    std::size_t n = 0;
    // Reserved once: each line's length plus 2 for CR LF.
    for (const auto& s : FItems) n += s.size() + 2;
    std::string r;
    r.reserve(n);
    for (const auto& s : FItems) {
        r += s;
        r += "\r\n";
    }
    return r;
}

void TStrings::SetText(std::string_view AText) {
    FItems.clear();
    std::size_t i = 0;
    while (i < AText.size()) {
        std::size_t j = i;
        while (j < AText.size() && AText[j] != '\r' && AText[j] != '\n') ++j;
        // The line runs up to the first CR or LF.
        FItems.emplace_back(AText.substr(i, j - i));
        // A CR, an LF, or a CR followed by an LF each end one line: "a\r\n\r\nb" gives "a", "" and
        // "b", while an LF followed by a CR counts as two line ends.
        if (j < AText.size() && AText[j] == '\r') ++j;
        if (j < AText.size() && AText[j] == '\n') ++j;
        i = j;
    }
}

void TStrings::LoadFromStream(TStream& AStream) {
    // Reads from the current position to the end into one buffer, so text before the position is
    // skipped.
    int64_t n = AStream.Size() - AStream.Position();
    std::string buf(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (!buf.empty()) AStream.ReadBuffer(buf.data(), buf.size());
    SetText(buf);
}

void TStrings::SaveToStream(TStream& AStream) const {
    AStream.WriteString(Text());
}

void TStrings::LoadFromFile(const std::string& AFileName) {
    TFileStream f(AFileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(f);
}

void TStrings::SaveToFile(const std::string& AFileName) const {
    TFileStream f(AFileName, fmCreate);
    SaveToStream(f);
}

namespace {
// Escape byte: inside the buffer, \x01 followed by n stands for an LF, and \x01 followed by \x01
// stands for the byte itself.
constexpr char kEscape = '\x01';

[[noreturn]] void OutOfBounds(int AIndex) {
    throw EIdException("List index out of bounds (" + Id::IntToStr(AIndex) + ")");
}
}  // namespace

const std::string& TPackedStrings::Buffer() const {
    static const std::string empty;
    // A null FText stands for an empty list, so reads need no allocation.
    return FText ? *FText : empty;
}

std::string& TPackedStrings::Own() {
    // Called before any change: allocates the first buffer, or copies one that another list still
    // shares so that list keeps its lines.
    if (!FText)
        FText = std::make_shared<std::string>();
    else if (FText.use_count() > 1)
        FText = std::make_shared<std::string>(*FText);
    return *FText;
}

std::size_t TPackedStrings::LineEnd(std::size_t AStart) const {
    const std::string& text = Buffer();
    // Offset of the LF ending the line that starts at AStart, or the buffer size when no LF
    // follows.
    const void* e =
        AStart < text.size() ? std::memchr(text.data() + AStart, '\n', text.size() - AStart) : nullptr;
    return e ? std::size_t(static_cast<const char*>(e) - text.data()) : text.size();
}

std::size_t TPackedStrings::LineStart(int AIndex) const {
    std::size_t at = FIndex[std::size_t(AIndex / kIndexStep)];
    for (int k = AIndex % kIndexStep; k > 0; --k) at = LineEnd(at) + 1;
    return at;
}

std::string TPackedStrings::Unescape(std::size_t AStart, std::size_t AEnd) const {
    std::string_view raw = std::string_view(Buffer()).substr(AStart, AEnd - AStart);
    // Without escapes the raw bytes are the line as it is.
    if (!FEscaped || raw.find(kEscape) == std::string_view::npos) return std::string(raw);
    std::string r;
    r.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A lone escape at the end of the range is kept as a plain byte.
        if (raw[i] == kEscape && i + 1 < raw.size()) {
            ++i;
            // \x01 followed by n gives an LF; \x01 followed by any other byte gives that byte.
            r += raw[i] == 'n' ? '\n' : raw[i];
        } else {
            r += raw[i];
        }
    }
    return r;
}

std::string TPackedStrings::operator[](int AIndex) const {
    if (AIndex < 0 || AIndex >= FCount) OutOfBounds(AIndex);
    std::size_t start = LineStart(AIndex);
    return Unescape(start, LineEnd(start));
}

int TPackedStrings::Add(std::string_view AValue) {
    std::string& text = Own();
    if (FCount % kIndexStep == 0) FIndex.push_back(text.size());
    // Lines without LF or \x01 are copied unchanged; otherwise FEscaped is set so reads unescape.
    if (AValue.find_first_of(std::string_view("\n\x01", 2)) == std::string_view::npos) {
        text.append(AValue);
    } else {
        FEscaped = true;
        for (char c : AValue) {
            if (c == '\n' || c == kEscape) {
                text += kEscape;
                text += c == '\n' ? 'n' : kEscape;
            } else {
                text += c;
            }
        }
    }
    text += '\n';
    // Returns the new line's index.
    return FCount++;
}

void TPackedStrings::Reserve(std::size_t ABytes) {
    Own().reserve(ABytes);
}

void TPackedStrings::Reindex(int AFromLine) {
    const int block = AFromLine / kIndexStep;
    // Entries before the changed line's block stay valid because those lines did not move; the
    // block's own entry also stays valid, since the line after the deleted one now starts where
    // the deleted line did, and it is kept only while lines remain at or after it.
    FIndex.resize(std::size_t(block) + (FCount > block * kIndexStep ? 1 : 0));
    if (FIndex.empty()) return;
    std::size_t at = FIndex.back();
    // Walks the lines after that entry, adding the start of each 64th line.
    for (int line = block * kIndexStep + 1; line < FCount; ++line) {
        at = LineEnd(at) + 1;
        if (line % kIndexStep == 0) FIndex.push_back(at);
    }
}

void TPackedStrings::Delete(int AIndex) {
    if (AIndex < 0 || AIndex >= FCount) OutOfBounds(AIndex);
    std::size_t start = LineStart(AIndex);
    const std::size_t end = LineEnd(start);
    // Erases the line together with its LF; end + 1 - start is its length plus one.
    Own().erase(start, end + 1 - start);
    --FCount;
    Reindex(AIndex);
}

void TPackedStrings::Clear() {
    // Dropping the pointer releases the buffer, or leaves it to the lists still sharing it.
    FText.reset();
    FIndex.clear();
    FCount = 0;
    FEscaped = false;
}

void TPackedStrings::Assign(const TStrings& ALines) {
    Clear();
    for (const std::string& line : ALines) Add(line);
}

std::string TPackedStrings::Text() const {
    const std::string& text = Buffer();
    std::string r;
    // Each line's LF becomes CR LF, which is one byte more per line.
    r.reserve(text.size() + std::size_t(FCount));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t e = LineEnd(at);
        // Unescaping is skipped when no line was escaped.
        if (FEscaped)
            r += Unescape(at, e);
        else
            r.append(text, at, e - at);
        r += "\r\n";
        at = e + 1;
    }
    return r;
}

void TPackedStrings::SetText(std::string_view AText) {
    SetText(std::string(AText));
}

void TPackedStrings::SetText(std::string&& AText) {
    Clear();
    // A text holding \x01 is split and added line by line so that each \x01 is escaped.
    if (AText.find(kEscape) != std::string::npos) {
        TStrings lines;
        lines.SetText(AText);
        Assign(lines);
        return;
    }
    // Every line end becomes one LF in place; the text never grows but by a
    // last LF.
    if (AText.empty()) return;
    FText = std::make_shared<std::string>(std::move(AText));
    std::string& text = *FText;
    std::size_t w = 0;
    const std::size_t n = text.size();
    // The read index r never falls behind the write index w, so the text is rewritten in place:
    // "a\r\nb\rc" becomes "a\nb\nc", and the last LF is added after the loop.
    for (std::size_t r = 0; r < n; ++r) {
        char c = text[r];
        if (c == '\r') {
            c = '\n';
            if (r + 1 < n && text[r + 1] == '\n') ++r;
        }
        text[w++] = c;
    }
    text.resize(w);
    if (w > 0 && text[w - 1] != '\n') text += '\n';
    // Counts lines by their LFs, recording the start of every 64th line as Add does.
    for (std::size_t at = 0; at < text.size(); at = LineEnd(at) + 1) {
        if (FCount % kIndexStep == 0) FIndex.push_back(at);
        ++FCount;
    }
}

TStrings TPackedStrings::Lines() const {
    TStrings r;
    // Each line is a fresh copy from the iterator.
    for (std::string line : *this) r.Add(std::move(line));
    return r;
}

std::string TPackedStrings::const_iterator::operator*() const {
    // Iterators hold a byte offset: dereferencing unescapes the line starting there, and ++ moves
    // past its LF, reaching end() at the buffer size.
    return FOwner->Unescape(FAt, FOwner->LineEnd(FAt));
}

TPackedStrings::const_iterator& TPackedStrings::const_iterator::operator++() {
    FAt = FOwner->LineEnd(FAt) + 1;
    return *this;
}
