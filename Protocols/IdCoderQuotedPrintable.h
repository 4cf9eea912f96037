#pragma once
// Quoted-printable coding (RFC 2045): decoding one text (normally a line plus
// CR LF) per call, encoding a whole stream.
#include <cstdint>
#include <string>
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

// Input lines end at LF, CR or CR LF. Printable characters other than "="
// stay, except a "." that would begin an output line (=2E); "=", controls
// and bytes 127 to 255 become "=" and two upper-case hexadecimal digits; a
// blank or TAB stays unless it ends its input line (=20, =09). Once an
// output line holds 70 characters or more it gets a soft break "=". Every
// output line ends in CR LF; an input line whose encoding ends exactly at a
// soft break is followed by an empty line.
class TIdEncoderQuotedPrintable : public TIdEncoder {
public:
    // The lines of everything from ASource's position to its end (ABytes is
    // not used); the empty text for no bytes. Throws the stream's errors.
    std::string EncodeStream(TStream& ASource, int64_t ABytes = -1) override;
    // The same lines onto ADest, written in blocks of about 64 KB as they are
    // made: memory stays bounded whatever the input's line lengths. Throws
    // the streams' errors.
    void EncodeToStream(TStream& ASource, TStream& ADest);

    // For files rather than text: only CR LF ends a line, a lone CR or LF is
    // escaped (=0D, =0A), and content that does not end in CR LF ends in a
    // soft break ("=" CR LF), so that decoding gives back the very bytes.
    bool Binary = false;
};
