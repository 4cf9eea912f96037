#pragma once
// XXE lines: the UUE line format over an alphabet of letters, digits, "+" and "-".
#include <string_view>

#include "Protocols/IdCoder00E.h"

class TIdDecoderXXE : public TIdDecoder00E {
public:
    TIdDecoderXXE();
    static constexpr std::string_view kCodingTable =
        "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
};

// XXE lines over the same alphabet; the fill is "+" (value 0).
class TIdEncoderXXE : public TIdEncoder00E {
public:
    TIdEncoderXXE();
};
