#pragma once
// Header lines of a message or a part: one physical line per entry, in the
// order added, duplicates allowed. Lookups are by header name ignoring case;
// reading a value joins continuation lines, writing one folds it.
#include <string>
#include <string_view>

#include "Platform/IdStrings.h"

class TIdHeaderList : public TStrings {
public:
    TIdHeaderList() = default;
    explicit TIdHeaderList(std::string ANameSeparator) : NameSeparator(std::move(ANameSeparator)) {}

    // Text between name and value: ": " for message and part headers, "=" for
    // the name=value lines the reader keeps for a part's extra headers.
    std::string NameSeparator = ": ";
    // When false, names are compared and returned upper-cased.
    bool MatchCase = false;
    // ValueOf joins the lines that follow a header and begin with a blank or TAB.
    bool Unfold = true;
    // SetValue folds long values into continuation lines at FoldWidth columns.
    bool Fold = true;
    int FoldWidth = 78;

    // The name of line AIndex: the text before the separator (trailing blanks
    // of the separator ignored), upper-cased unless MatchCase. Empty when the
    // line has no separator. Throws on an index out of range.
    std::string NameAt(int AIndex) const;
    // Index of the first line whose name equals AName ignoring case, or -1.
    int IndexOfHeader(std::string_view AName) const;
    // The trimmed value of the first line named AName (continuation lines
    // joined with one blank when Unfold); empty when there is none.
    std::string ValueOf(std::string_view AName) const;
    // Sets the first line named AName (appended when absent) to the value,
    // folded when Fold; an empty value deletes the line (and, when Fold, its
    // continuation lines).
    void SetValue(std::string_view AName, std::string_view AValue);

private:
    void DeleteContinuations(int AIndex);
};
