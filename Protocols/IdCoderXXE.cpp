#include "Protocols/IdCoderXXE.h"

TIdDecoderXXE::TIdDecoderXXE() : TIdDecoder00E(kCodingTable, '+') {}
