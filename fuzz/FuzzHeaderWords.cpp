// Header values through DecodeHeaderWords (and the ISO-2022-JP to Shift_JIS
// conversion). Decoding never throws; it removes every NUL byte, and UTF-8 in
// gives UTF-8 out, since decoded words come out as UTF-8 and everything else
// is copied.
#include <cstddef>
#include <cstdint>

#include "Platform/IdCharset.h"
#include "Protocols/IdCoderHeader.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    std::string_view data(reinterpret_cast<const char*>(AData), ASize);
    std::string decoded = DecodeHeaderWords(data);
    if (decoded.find('\0') != std::string::npos) fuzz::Fail("NUL byte in decoded header", decoded);
    if (Id::IsUtf8(data) && !Id::IsUtf8(decoded)) fuzz::Fail("UTF-8 in, not UTF-8 out", decoded);
    if (data.find("=?") == std::string_view::npos) {
        std::string plain(data);
        std::erase(plain, '\0');
        if (decoded != plain) fuzz::Fail("text without encoded words changed", decoded);
    }
    (void)JisToShiftJis(data);
    return 0;
}
