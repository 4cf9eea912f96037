#pragma once
// Line decoders whose first character gives the line's byte count (UUE, XXE).
#include <string_view>

#include "Protocols/IdCoder3to4.h"

class TIdDecoder00E : public TIdDecoder4to3 {
public:
    // Decodes one line from AStartPos: its first character, looked up in the
    // alphabet, is the byte count N; exactly N bytes follow from the groups
    // after it, zero bytes standing in for groups the line lacks. An empty
    // line gives nothing. ABytes is not used: the line carries its own count.
    // Throws ERangeError for a character with code 0 or above 127.
    void Decode(std::string_view AIn, int AStartPos = 1, int ABytes = -1) override;

protected:
    using TIdDecoder4to3::TIdDecoder4to3;
};
