/*
 * Replaces each "%1" or "%2" with A1 or A2 in one left-to-right scan, keeping any other "%", and
 * writes an entry into a reply in EHLO or plain form.
 */
#include "Protocols/IdSMTPReplies.h"

std::string TIdSMTPReplyText::Format(std::string_view A1, std::string_view A2) const {
    const std::string_view text(Text);
    std::string out;
    out.reserve(text.size() + A1.size() + A2.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Inserted values are not rescanned: an A1 of "%2" stays literal.
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
            out += text[i + 1] == '1' ? A1 : A2;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace IdSMTPReplies {

void Set(TIdReplySMTP& AReply, bool AEhlo, const TIdSMTPReplyText& AEntry, std::string_view A1,
         std::string_view A2) {
    if (AEhlo)
        AReply.SetEnhReply(AEntry.Code, AEntry.Enhanced, AEntry.Format(A1, A2));
    else
        AReply.SetReply(AEntry.Code, AEntry.Format(A1, A2));
}

}  // namespace IdSMTPReplies
