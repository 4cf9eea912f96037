#pragma once
// What a PDF file says about its own protection, read from the file without
// the PDF tool: whether it is a PDF at all, whether it is encrypted, and
// whether it needs a user password to be opened. Pure functions of the file's
// bytes; any thread.
#include <string>
#include <string_view>

// How many leading bytes may precede "%PDF-": readers accept junk or blank
// lines before the header.
inline constexpr std::size_t kPdfHeadSize = 1024;

// True when "%PDF-" occurs within the first kPdfHeadSize bytes of AHead (the
// start of a file).
bool LooksLikePdf(std::string_view AHead);

// The first kPdfHeadSize bytes of the file APath (fewer when it is shorter);
// empty when it cannot be read.
std::string ReadPdfHead(const std::string& APath);

struct TPdfEncryption {
    // The last trailer (or cross-reference stream dictionary) names an
    // encryption dictionary.
    bool Encrypted = false;
    // The file cannot be opened without a user password: the empty password
    // does not open it with the standard security handler, or a handler of
    // another kind (for example public-key security) guards it.
    bool NeedsUserPassword = false;
};

// Reads the encryption state of the PDF file APath: the trailer that the
// last "startxref" points at (or the last trailer in the file when that
// pointer is broken), the encryption dictionary it names (an indirect object
// or a direct dictionary) and the first element of its /ID, then checks
// whether the empty user password validates (revisions 2 to 6). An
// encryption dictionary that cannot be found or read leaves
// NeedsUserPassword false: only a proven need for a password counts. A file
// that cannot be read or holds no trailer is reported as not encrypted.
// Never throws for what the file holds.
TPdfEncryption InspectPdfEncryption(const std::string& APath);
