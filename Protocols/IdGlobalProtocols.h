#pragma once
// Text helpers of the message model: header folding, header parameters and
// temporary files.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TFileStream;

// Wraps AText into lines of about AMaxCol columns by inserting ABreak after the
// last of ABreakChars before the limit. Never breaks inside double quotes; a CR
// (the first character of ABreak) followed by the rest of ABreak counts as a break
// already present. Bytes are single characters (no double-byte lead bytes).
std::string WrapHeaderText(std::string_view AText, std::string_view ABreak, std::string_view ABreakChars,
                           int AMaxCol);

// One parameter of a header value: the name as written, the value with its
// quotes and escapes removed.
struct TIdHeaderParam {
    std::string Name;
    std::string Value;
};

// Splits a parameter list ("a=b; c=\"d;e\"") into parameters in order. Blanks
// around "=" and ";" are allowed; a quoted value ends at its closing quote,
// with "\\" and "\"" unescaped (any other backslash is kept, as clients put
// Windows paths in quotes) and text after it up to ";" ignored; an unquoted
// value runs up to ";" and is trimmed. Text without "=" is skipped.
std::vector<TIdHeaderParam> ParseHeaderParams(std::string_view AText);

// The parameters of a whole header value: those after its first ";".
std::vector<TIdHeaderParam> HeaderParams(std::string_view AValue);

// The value of the first parameter named AParam (ignoring case; a trailing
// "=" on AParam, as in "CHARSET=", is ignored) among the parameters of the
// whole header value AValue. Only whole names match: "name" is not found in
// "x-unixname=a" nor inside a quoted value. Empty when absent.
std::string HeaderParam(std::string_view AValue, std::string_view AParam);
// The same among parameters already split.
std::string FindHeaderParam(const std::vector<TIdHeaderParam>& AParams, std::string_view AParam);

// The RFC 2231 form of parameter AName: "AName*" (charset'language'%XX) or
// the sections "AName*0", "AName*1*", ... joined in number order, where
// sections with "*" are %XX-decoded and the first may name the charset.
// The result is UTF-8: converted from the charset named there; when it names
// none or one that does not convert, bytes that are not UTF-8 are read as
// AFallbackCharset, else windows-1252. Empty when there is no such form.
std::string ExtendedHeaderParam(const std::vector<TIdHeaderParam>& AParams, std::string_view AName,
                                std::string_view AFallbackCharset);

// A name for a new temporary file in AFolder (the system's temporary folder
// when empty): folder + "Tarvix" + 8 upper-case hex digits + ".tmp", the
// first name that does not exist, the digits taken from a process-wide
// counter that starts at the tick count mixed with the process id. When
// AFolder is not an existing folder the name has no folder part. The file is
// not created; thread-safe.
std::string MakeTempFileName(std::string_view AFolder);

// Creates a new temporary file named as MakeTempFileName says, exclusively
// (O_EXCL, links never followed, owner-only), without probing names first: a
// taken name just moves on to the next number. Sets AName to its path.
// Throws EIdFileOpenError when the file cannot be created for any other
// reason, or after 1000 taken names.
std::unique_ptr<TFileStream> CreateTempFile(std::string_view AFolder, std::string& AName);

// Owns a file by its path: the file is deleted (a failure ignored) when the
// owner lets it go, at Reset, on a move over it or on destruction. Moves,
// never copies, so that one file has one owner.
class TIdOwnedFile {
public:
    TIdOwnedFile() = default;
    explicit TIdOwnedFile(std::string APath) : FPath(std::move(APath)) {}
    ~TIdOwnedFile() { Reset(); }
    TIdOwnedFile(TIdOwnedFile&& AOther) noexcept : FPath(std::exchange(AOther.FPath, {})) {}
    TIdOwnedFile& operator=(TIdOwnedFile&& AOther) noexcept {
        if (this != &AOther) {
            Reset();
            FPath = std::exchange(AOther.FPath, {});
        }
        return *this;
    }

    // Deletes the owned file, if any; owns nothing afterwards.
    void Reset() noexcept;
    bool Owns() const { return !FPath.empty(); }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};
