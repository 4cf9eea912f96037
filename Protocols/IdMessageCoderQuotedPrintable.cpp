/*
 * Copies the Binary flag onto a fresh TIdEncoderQuotedPrintable, which encodes the whole stream.
 */
#include "Protocols/IdMessageCoderQuotedPrintable.h"

#include "Protocols/IdCoderQuotedPrintable.h"

void TIdMessageEncoderQuotedPrintable::WriteEncoded(TStream& ASource, TStream& ADest) {
    TIdEncoderQuotedPrintable encoder;
    encoder.Binary = Binary;
    encoder.EncodeToStream(ASource, ADest);
}
