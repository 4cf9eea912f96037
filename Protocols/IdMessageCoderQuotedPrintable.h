#pragma once
// The quoted-printable message encoder.
#include "Protocols/IdMessageCoder.h"

class TIdMessageEncoderQuotedPrintable : public TIdMessageEncoder {
public:
    // Writes ASource from its current position (callers pass it at its
    // start) to its end as quoted-printable lines (TIdEncoderQuotedPrintable),
    // streamed in blocks of about 64 KB whatever the input's line lengths.
    void WriteEncoded(TStream& ASource, TStream& ADest) override;

    // See TIdEncoderQuotedPrintable::Binary.
    bool Binary = false;
};
