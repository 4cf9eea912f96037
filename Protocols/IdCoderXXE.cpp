/*
 * Builds the XXE decoder and encoder over one alphabet, using a pair table computed at compile
 * time.
 */
#include "Protocols/IdCoderXXE.h"

TIdDecoderXXE::TIdDecoderXXE() : TIdDecoder00E(kCodingTable, '+') {}

namespace {
constexpr TIdEncoder3to4::TPairTable kPairs = TIdEncoder3to4::BuildPairTable(TIdDecoderXXE::kCodingTable);
}  // namespace

TIdEncoderXXE::TIdEncoderXXE() : TIdEncoder00E(TIdDecoderXXE::kCodingTable, kPairs) {}
