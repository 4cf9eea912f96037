#pragma once
// Small 8-bit text helpers shared by every layer. Case folding is ASCII only:
// protocol words and header names never need more.
#include <cstdint>
#include <string>
#include <string_view>

namespace Id {

inline char UpCase(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}
inline char LowCase(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
bool TextIsSame(std::string_view a, std::string_view b);
bool TextStartsWith(std::string_view s, std::string_view prefix);
bool TextEndsWith(std::string_view s, std::string_view suffix);
// Position of sub in s ignoring case, or npos.
std::size_t TextPos(std::string_view sub, std::string_view s, std::size_t from = 0);

// Blanks are every byte <= ' ' (the runtime library's Trim rule).
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// Removes and returns the text before the first delimiter; without a delimiter
// the whole text is taken and s becomes empty. With ADelete false s is kept.
std::string Fetch(std::string& s, std::string_view delim = " ", bool ADelete = true,
                  bool ACaseSensitive = true);

// Integer texts in the runtime library's rules: optional sign, decimal or
// "$"/"0x" hexadecimal, surrounding blanks rejected. Returns false on failure.
bool TryStrToInt(std::string_view s, int64_t& out);
int64_t StrToIntDef(std::string_view s, int64_t ADefault);
std::string IntToStr(int64_t v);

// Replaces every occurrence of from by to (case-sensitive).
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace Id
