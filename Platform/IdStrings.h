#pragma once
// An ordered list of 8-bit text lines, the runtime library's string list:
// name=value access, text joined with CR LF, lookups case-blind unless
// CaseSensitive is set.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TStream;

class TStrings {
public:
    TStrings() = default;
    TStrings(std::initializer_list<std::string> AItems) : FItems(AItems) {}

    int Count() const { return static_cast<int>(FItems.size()); }
    bool Empty() const { return FItems.empty(); }
    std::string& operator[](int AIndex) { return FItems.at(static_cast<std::size_t>(AIndex)); }
    const std::string& operator[](int AIndex) const { return FItems.at(static_cast<std::size_t>(AIndex)); }

    int Add(std::string AValue);
    void Insert(int AIndex, std::string AValue);
    void Delete(int AIndex);
    void Clear() { FItems.clear(); }
    void AddStrings(const TStrings& AOther);
    void Assign(const TStrings& AOther) { FItems = AOther.FItems; }

    // Index of the first equal line, or -1.
    int IndexOf(std::string_view AValue) const;
    // Index of the first line whose name (text before NameValueSeparator) equals AName, or -1.
    int IndexOfName(std::string_view AName) const;

    std::string Names(int AIndex) const;
    std::string ValueFromIndex(int AIndex) const;
    std::string Values(std::string_view AName) const;
    // Sets name=value; an empty value removes the line.
    void SetValues(std::string_view AName, std::string_view AValue);

    // Every line followed by CR LF.
    std::string Text() const;
    // Splits at CR LF, LF or a lone CR; a trailing line end adds no empty line.
    void SetText(std::string_view AText);

    void LoadFromStream(TStream& AStream);
    void SaveToStream(TStream& AStream) const;
    void LoadFromFile(const std::string& AFileName);
    void SaveToFile(const std::string& AFileName) const;

    std::vector<std::string>& Items() { return FItems; }
    const std::vector<std::string>& Items() const { return FItems; }
    auto begin() { return FItems.begin(); }
    auto end() { return FItems.end(); }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

    bool CaseSensitive = false;
    char NameValueSeparator = '=';

    bool operator==(const TStrings& AOther) const { return FItems == AOther.FItems; }

private:
    bool Same(std::string_view a, std::string_view b) const;
    std::vector<std::string> FItems;
};

using TStringList = TStrings;

// A line list kept as one buffer, each line followed by LF: a body of many
// short lines costs about its own size (a TStrings line costs 32 bytes before
// its first character). Lines may hold any byte; an LF or \x01 inside a line
// is stored escaped. Lines are read as copies, by index through a sparse
// index of every 64th line, or in order by iteration. Used where a whole
// decoded text is kept as lines (a text part's body). Copies share the
// buffer until one of them changes (a large body shown in a display costs no
// second copy); sharing copies may be read from several threads at once.
class TPackedStrings {
public:
    TPackedStrings() = default;

    int Count() const { return FCount; }
    bool Empty() const { return FCount == 0; }
    // A copy of line AIndex; throws EIdException "List index out of bounds (i)".
    std::string operator[](int AIndex) const;

    int Add(std::string_view AValue);
    // Room for ABytes of lines (each line's length plus one) without growing.
    void Reserve(std::size_t ABytes);
    // Throws as operator[]; deleting the last line costs at most 64 lines' scan.
    void Delete(int AIndex);
    void Clear();
    void Assign(const TStrings& ALines);

    // Every line followed by CR LF.
    std::string Text() const;
    // Splits at CR LF, LF or a lone CR; a trailing line end adds no empty
    // line. The rvalue form reuses AText's buffer (no second copy of a large
    // text) unless the text holds a \x01.
    void SetText(std::string_view AText);
    void SetText(std::string&& AText);

    // The lines as a TStrings (for callers that need one, such as a display).
    TStrings Lines() const;
    operator TStrings() const { return Lines(); }

    class const_iterator {
    public:
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        std::string operator*() const;
        const_iterator& operator++();
        bool operator==(const const_iterator& AOther) const { return FAt == AOther.FAt; }

    private:
        friend class TPackedStrings;
        const_iterator(const TPackedStrings* AOwner, std::size_t AAt) : FOwner(AOwner), FAt(AAt) {}
        const TPackedStrings* FOwner;
        std::size_t FAt;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, Buffer().size()}; }

    bool operator==(const TPackedStrings& AOther) const { return Buffer() == AOther.Buffer(); }
    // Whether this list and AOther share one buffer (neither was changed
    // since one was copied from the other).
    bool SharesBufferWith(const TPackedStrings& AOther) const {
        return FText != nullptr && FText == AOther.FText;
    }

private:
    const std::string& Buffer() const;
    // The buffer for a change: a shared one is copied first.
    std::string& Own();

    std::size_t LineStart(int AIndex) const;
    std::size_t LineEnd(std::size_t AStart) const;
    std::string Unescape(std::size_t AStart, std::size_t AEnd) const;
    void Reindex(int AFromLine);

    static constexpr int kIndexStep = 64;
    std::shared_ptr<std::string> FText;  // null while empty
    int FCount = 0;
    bool FEscaped = false;            // some line holds an escape sequence
    std::vector<std::size_t> FIndex;  // start of every kIndexStep-th line
};
