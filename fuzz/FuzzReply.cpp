// Received reply lines grouped as a client connection groups them (first
// non-empty line, then lines up to the end marker) and parsed as RFC and SMTP
// replies. A parsed reply must format into lines that parse back to the same
// numeric code and (where it can be printed) enhanced code.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Core/IdReplySMTP.h"
#include "fuzz/FuzzSupport.h"

namespace {

template <class TReply>
void ParseAndReformat(const TStrings& ALines) {
    TReply reply;
    try {
        reply.ParseReply(ALines);
    } catch (const EIdException&) {
        return;
    }
    if (reply.NumericCode() < 1) return;
    TStrings formatted;
    formatted.AddStrings(reply.FormatReply());
    TReply back;
    back.ParseReply(formatted);  // a formatted reply must parse: no catch
    if (back.NumericCode() != reply.NumericCode()) fuzz::Fail("code changed on reparse", formatted.Text());
    if constexpr (std::is_same_v<TReply, TIdReplySMTP>) {
        // A class word such as "5x" is taken as class 0 and printed so; that
        // text is no enhanced code when read back, by design.
        const TIdSMTPEnhancedCode& e = reply.EnhancedCode();
        bool printable =
            !e.Available() || e.StatusClass() == 2 || e.StatusClass() == 4 || e.StatusClass() == 5;
        if (printable && back.EnhancedCode().ReplyAsStr() != reply.EnhancedCode().ReplyAsStr())
            fuzz::Fail("enhanced code changed on reparse", formatted.Text());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TStrings lines = fuzz::SplitLines(std::string_view(reinterpret_cast<const char*>(AData), ASize));
    TIdReplySMTP marker;
    int i = 0;
    while (i < lines.Count()) {
        while (i < lines.Count() && lines[i].empty()) ++i;
        if (i == lines.Count()) break;
        TStrings reply;
        reply.Add(lines[i++]);
        while (!marker.IsEndMarker(reply[reply.Count() - 1]) && i < lines.Count()) reply.Add(lines[i++]);
        ParseAndReformat<TIdReplyRFC>(reply);
        ParseAndReformat<TIdReplySMTP>(reply);
    }
    return 0;
}
