/*
 * Keeps one list of every password form to hide: AddPassword adds a password's wire forms and
 * keeps the list longest first, and Apply walks that list over a text, so a password must be added
 * before Apply can mask it.
 */
#include "app/SecretMask.h"

#include <algorithm>

#include "Protocols/IdCoderMIME.h"

void TSecretMask::AddPassword(const std::string& APassword, const std::string& AUser) {
    if (APassword.empty()) return;
    TIdEncoderMIME base64;
    const std::string nul(1, '\0');
    // A form already in the list is skipped, so adding the same password twice keeps one copy of
    // each form.
    for (const std::string& form :
         {APassword, base64.EncodeText(APassword), base64.EncodeText(nul + AUser + nul + APassword),
          base64.EncodeText(AUser + nul + AUser + nul + APassword),
          base64.EncodeText("user=" + AUser + "\x01" + "auth=Bearer " + APassword + "\x01\x01")})
        if (std::find(FForms.begin(), FForms.end(), form) == FForms.end()) FForms.push_back(form);
    // A longer form may hold a shorter one; masking the short one first
    // would leave the rest of the long one readable.
    std::stable_sort(FForms.begin(), FForms.end(),
                     [](const std::string& A, const std::string& B) { return A.size() > B.size(); });
}

std::string TSecretMask::Apply(std::string AText) const {
    for (const std::string& form : FForms) {
        std::size_t at = 0;
        while ((at = AText.find(form, at)) != std::string::npos) {
            AText.replace(at, form.size(), Mask);
            // Searching resumes past the inserted mask, so a form that occurs inside the mask
            // itself, such as a password of asterisks, is not found again and again.
            at += std::char_traits<char>::length(Mask);
        }
    }
    return AText;
}
