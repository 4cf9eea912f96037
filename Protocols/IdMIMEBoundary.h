#pragma once
// The stack of open multipart boundaries while a message is read or written,
// each with the index in Parts of the multipart part it belongs to (-1 for the
// message itself).
#include <string>
#include <string_view>
#include <vector>

class TIdMIMEBoundary {
public:
    void PushBoundary(std::string ABoundary, int AParentPart);
    // Removes the top entry; nothing when empty.
    void PopBoundary();
    // The top boundary, or empty when the stack is empty.
    std::string CurrentBoundary() const;
    // The parent index of the top entry, or -1 when the stack is empty.
    int CurrentParentPart() const;
    int Count() const { return static_cast<int>(FBoundaries.size()); }
    void Clear();

    // Which open boundary ALine is a delimiter of: the depth of its entry
    // (0 = top), or -1. AClosing tells a closing delimiter ("--B--") from a
    // part delimiter ("--B"). Case is ignored and blanks and TABs after the
    // delimiter are transport padding. The topmost match wins.
    int FindDelimiter(std::string_view ALine, bool& AClosing) const;
    // Whether ALine is "--" + ABoundary, or its closing form when AClosing,
    // followed only by blanks and TABs.
    static bool IsDelimiter(std::string_view ALine, std::string_view ABoundary, bool AClosing);

    // The boundary parameter of a Content-Type value, or empty; quoted, or up
    // to ";" with blanks around it removed.
    static std::string FindBoundary(std::string_view AContentType);

private:
    std::vector<std::string> FBoundaries;
    std::vector<std::string> FParentParts;  // decimal text, pushed and popped with FBoundaries
};
