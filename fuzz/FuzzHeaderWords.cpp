// Header values through DecodeHeaderWords (and with it the ISO-2022-JP conversion).
#include <cstddef>
#include <cstdint>

#include "Protocols/IdCoderHeader.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    std::string_view data(reinterpret_cast<const char*>(AData), ASize);
    try {
        std::string decoded = DecodeHeaderWords(data);
        if (decoded.find('\0') != std::string::npos) fuzz::Fail("NUL byte in decoded header", decoded);
    } catch (const EIdException&) {
    }
    (void)JisToShiftJis(data);
    return 0;
}
