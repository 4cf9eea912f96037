#pragma once
// UUE lines: value 0 is the backquote (the blank is not in the alphabet and
// so, like every other outside character, contributes zero bits).
#include <string_view>

#include "Protocols/IdCoder00E.h"

class TIdDecoderUUE : public TIdDecoder00E {
public:
    TIdDecoderUUE();
    static constexpr std::string_view kCodingTable =
        "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
};

// UUE lines over the same alphabet; the fill is the backquote (value 0).
class TIdEncoderUUE : public TIdEncoder00E {
public:
    TIdEncoderUUE();
};
