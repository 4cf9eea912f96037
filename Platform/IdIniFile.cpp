/*
 * Loads an initialization file into a flat list of section, key and value entries in file order,
 * and answers every lookup by scanning that list. Duplicates are all kept. Find returns the first
 * case-blind match, which is what makes the first occurrence win across repeated sections.
 */
#include "Platform/IdIniFile.h"

#include <fstream>
#include <iterator>
#include <limits>

#include "Platform/IdGlobal.h"

TIdIniFile::TIdIniFile(std::string AFileName) : FFileName(std::move(AFileName)) {
    // A file that cannot be opened leaves the entry list empty, so every read returns its default.
    // Binary mode keeps CR bytes, which Parse splits on.
    std::ifstream in(FFileName, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Parse(text);
}

TIdIniFile TIdIniFile::FromText(std::string_view AText) {
    TIdIniFile r;
    r.Parse(AText);
    return r;
}

void TIdIniFile::Parse(std::string_view AText) {
    // A leading UTF-8 byte order mark is dropped, so it does not become part of the first section
    // or key.
    if (AText.substr(0, 3) == "\xEF\xBB\xBF") AText.remove_prefix(3);
    std::string section;
    bool inSection = false;
    while (!AText.empty()) {
        // Splits at either CR or LF. A CRLF pair therefore yields an empty line, which the trim
        // and empty check skip.
        std::size_t end = AText.find_first_of("\r\n");
        std::string_view raw = AText.substr(0, end);
        AText = end == std::string_view::npos ? std::string_view() : AText.substr(end + 1);
        std::string line = Id::Trim(raw);
        if (line.empty()) continue;
        if (line[0] == '[') {
            std::size_t close = line.find(']');
            // The name is the text between '[' and the first ']', or up to the end of the line
            // when there is none, trimmed: "[ Main ]" gives "Main".
            section = Id::Trim(
                std::string_view(line).substr(1, close == std::string::npos ? line.npos : close - 1));
            inSection = true;
            continue;
        }
        std::size_t eq = line.find('=');
        // Lines before the first section and lines without '=' are ignored.
        if (!inSection || eq == std::string::npos) continue;
        std::string key = Id::TrimRight(std::string_view(line).substr(0, eq));
        std::string value = Id::TrimLeft(std::string_view(line).substr(eq + 1));
        // Only a matching pair is removed: "\"a b\"" gives a b, while "\"a b'" stays as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (value.size() > MaxValueLength) value.resize(MaxValueLength);
        FEntries.push_back({section, std::move(key), std::move(value)});
    }
}

const TIdIniFile::TEntry* TIdIniFile::Find(std::string_view ASection, std::string_view AKey) const {
    for (const TEntry& e : FEntries)
        if (Id::TextIsSame(e.Section, ASection) && Id::TextIsSame(e.Key, AKey)) return &e;
    return nullptr;
}

bool TIdIniFile::ValueExists(std::string_view ASection, std::string_view AKey) const {
    return Find(ASection, AKey) != nullptr;
}

std::string TIdIniFile::ReadString(std::string_view ASection, std::string_view AKey,
                                   std::string_view ADefault) const {
    const TEntry* e = Find(ASection, AKey);
    return e ? e->Value : std::string(ADefault);
}

int TIdIniFile::ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const {
    // A missing key reads as "", which TryStrToInt rejects, so ADefault is returned.
    std::string text = ReadString(ASection, AKey, "");
    int64_t v;
    if (!Id::TryStrToInt(text, v)) return ADefault;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return ADefault;
    return static_cast<int>(v);
}

std::vector<std::string> TIdIniFile::Keys(std::string_view ASection) const {
    std::vector<std::string> keys;
    for (const TEntry& e : FEntries) {
        if (!Id::TextIsSame(e.Section, ASection)) continue;
        bool seen = false;
        // Case-blind de-duplication keeps the spelling of a key's first occurrence.
        for (const std::string& k : keys) seen = seen || Id::TextIsSame(k, e.Key);
        if (!seen) keys.push_back(e.Key);
    }
    return keys;
}
