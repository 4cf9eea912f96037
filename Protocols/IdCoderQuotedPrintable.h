#pragma once
// Quoted-printable decoding (RFC 2045), one text (normally a line plus CR LF) per call.
#include <string_view>

#include "Protocols/IdCoder.h"

class TIdDecoderQuotedPrintable : public TIdDecoder {
public:
    // Blanks and TABs at the end of the text are removed (CR and LF among
    // them stay, in order); "=" + two hexadecimal digits gives that byte (one
    // digit gives its own value); "=" + line end is a soft break; "=20" before
    // a line end gives a blank and CR LF. Never fails on its input. ABytes is
    // not used.
    void Decode(std::string_view AIn, int AStartPos = 1, int ABytes = -1) override;
    // Decode(AIn), except that a hard line break (CR LF) that ends the output
    // is not written. Returns whether one was held back: the caller writes it
    // when more content follows, and drops it before a MIME delimiter, to
    // which it belongs.
    bool DecodeHoldingBreak(std::string_view AIn);

private:
    bool DecodeText(std::string_view AIn, bool AHoldBreak);
};
