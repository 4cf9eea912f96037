#pragma once
// Read-only initialization files with the private-profile reading rules:
// sections in brackets, section and key names case-blind, blanks around keys
// and values ignored, one pair of matching quotes around a value removed, at
// most 2047 characters of a value, the first occurrence of a key wins (across
// every section of that name). A missing or unreadable file reads as empty.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TIdIniFile {
public:
    static constexpr std::size_t MaxValueLength = 2047;

    // Reads the whole file now; the file is neither kept open nor written.
    explicit TIdIniFile(std::string AFileName);
    // Parses AText as the file's content (tests, embedded defaults).
    static TIdIniFile FromText(std::string_view AText);

    const std::string& FileName() const { return FFileName; }

    // The value of AKey in ASection, or ADefault when the key is absent. A key
    // that is present with an empty value yields "".
    std::string ReadString(std::string_view ASection, std::string_view AKey, std::string_view ADefault) const;
    // The value read as text and converted: a text longer than two characters
    // starting "0x"/"0X" is hexadecimal; a text that is no whole number in the
    // 32-bit range yields ADefault.
    int ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const;
    bool ValueExists(std::string_view ASection, std::string_view AKey) const;
    // The keys of ASection as written, each once, in the order of the file.
    std::vector<std::string> Keys(std::string_view ASection) const;

private:
    struct TEntry {
        std::string Section;
        std::string Key;
        std::string Value;
    };
    TIdIniFile() = default;
    void Parse(std::string_view AText);
    const TEntry* Find(std::string_view ASection, std::string_view AKey) const;

    std::string FFileName;
    std::vector<TEntry> FEntries;
};
