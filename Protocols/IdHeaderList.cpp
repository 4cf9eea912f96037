/*
 * Implements lookups and edits on header lines kept as one physical line per entry. IndexOfHeader
 * finds a header by matching the text before its first separator against the name, ignoring case.
 * ValueOf and SetValue both start from that index. ValueOf joins the value with the continuation
 * lines after it (those beginning with a blank or TAB). SetValue first removes those lines, then
 * folds the new text with WrapHeaderText and splits it back into entries.
 */
#include "Protocols/IdHeaderList.h"

#include "Platform/IdGlobal.h"
#include "Protocols/IdGlobalProtocols.h"

namespace {
bool IsContinuation(const std::string& ALine) {
    return !ALine.empty() && (ALine[0] == ' ' || ALine[0] == '\t');
}
}  // namespace

std::string TIdHeaderList::NameAt(int AIndex) const {
    const std::string& line = (*this)[AIndex];
    // ": " is searched as ":", so "Subject:x" still has a name. A separator made only of blanks is
    // used as it stands.
    std::string sep = Id::TrimRight(NameSeparator);
    if (sep.empty()) sep = NameSeparator;
    std::size_t p = line.find(sep);
    if (p == std::string::npos) return {};
    std::string name = line.substr(0, p);
    return MatchCase ? name : Id::UpperCase(name);
}

int TIdHeaderList::IndexOfHeader(std::string_view AName) const {
    // Compares in place: a header of many continuation lines is searched once
    // per value read, and copying every line's name made that quadratic.
    std::string sep = Id::TrimRight(NameSeparator);
    if (sep.empty()) sep = NameSeparator;
    const std::size_t n = AName.size();
    for (int i = 0; i < Count(); ++i) {
        std::string_view line = (*this)[i];
        // The separator must sit right after the first n characters.
        if (line.size() < n + sep.size() || line.compare(n, sep.size(), sep) != 0) continue;
        // The name may not contain an earlier separator. Example: AName "X-A: b" against the line
        // "X-A: b: c" is skipped, because that line's name is "X-A".
        if (line.substr(0, n + sep.size() - 1).find(sep) != std::string_view::npos) continue;
        if (Id::TextIsSame(line.substr(0, n), AName)) return i;
    }
    return -1;
}

namespace {
// Trims every byte up to and including the blank, which also covers CR, LF and TAB.
void TrimRightInPlace(std::string& AText) {
    while (!AText.empty() && static_cast<unsigned char>(AText.back()) <= ' ') AText.pop_back();
}
}  // namespace

std::string TIdHeaderList::ValueOf(std::string_view AName) const {
    int i = IndexOfHeader(AName);
    if (i < 0) return {};
    std::string_view line = (*this)[i];
    // Skips the name and the one character after it, which IndexOfHeader found to be the
    // separator's first. Trim then removes the blank of ": ".
    std::string value =
        Id::Trim(line.size() > AName.size() ? line.substr(AName.size() + 1) : std::string_view());
    if (Unfold) {
        // Appends in place; trimming again only what was just appended keeps
        // many continuation lines linear.
        for (int j = i + 1; j < Count() && IsContinuation((*this)[j]); ++j) {
            // Example: "Subject: a  " followed by " b" gives "a b".
            TrimRightInPlace(value);
            if (!value.empty()) value += ' ';
            value += Id::Trim((*this)[j]);
        }
    }
    TrimRightInPlace(value);
    return value;
}

// Lines are removed from AIndex + 1 onward, so the header line itself stays.
void TIdHeaderList::DeleteContinuations(int AIndex) {
    while (AIndex + 1 < Count() && IsContinuation((*this)[AIndex + 1])) Delete(AIndex + 1);
}

void TIdHeaderList::SetValue(std::string_view AName, std::string_view AValue) {
    int i = IndexOfHeader(AName);
    if (AValue.empty()) {
        if (i >= 0) {
            if (Fold) DeleteContinuations(i);
            Delete(i);
        }
        return;
    }
    // A new header is appended as an empty line and filled below.
    if (i < 0) i = Add(std::string());
    std::string line = std::string(AName) + NameSeparator + std::string(AValue);
    // Without folding, any old continuation lines are kept and still belong to the header.
    if (!Fold) {
        (*this)[i] = std::move(line);
        return;
    }
    // Old continuation lines are removed first, or ValueOf would join them to the new value.
    DeleteContinuations(i);
    // The blank of the name separator is no place to fold: a break there would
    // leave the header name alone on its line.
    const std::size_t prefix = AName.size() + NameSeparator.size();
    // These bytes are masked only while wrapping and are restored from AName and NameSeparator
    // right after.
    for (std::size_t k = 0; k < prefix; ++k)
        if (line[k] == ' ' || line[k] == '\t' || line[k] == ',') line[k] = '\x01';
    std::string wrapped = WrapHeaderText(line, "\r\n ", "\t ,", FoldWidth);
    wrapped.replace(0, prefix, std::string(AName) + NameSeparator);
    std::size_t start = 0;
    for (;;) {
        std::size_t p = wrapped.find("\r\n", start);
        std::string piece =
            Id::TrimRight(std::string_view(wrapped).substr(start, p == std::string::npos ? p : p - start));
        if (p == std::string::npos) {
            (*this)[i] = std::move(piece);
            break;
        }
        // Inserting at i pushes the header's own line down, and i follows it. The last piece
        // replaces it, so lines keep their order. Every piece after the first starts with the
        // blank from "\r\n ", which marks it as a continuation.
        Insert(i++, std::move(piece));
        start = p + 2;
    }
}
