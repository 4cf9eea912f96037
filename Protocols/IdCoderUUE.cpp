#include "Protocols/IdCoderUUE.h"

TIdDecoderUUE::TIdDecoderUUE() : TIdDecoder00E(kCodingTable, '`') {}
