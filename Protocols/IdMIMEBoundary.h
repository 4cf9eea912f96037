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

    // The boundary parameter of a Content-Type value, or empty.
    static std::string FindBoundary(std::string_view AContentType);

private:
    std::vector<std::string> FBoundaries;
    std::vector<std::string> FParentParts;  // decimal text, pushed and popped with FBoundaries
};
