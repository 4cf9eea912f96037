/*
 * Builds the UUE decoder and encoder over one alphabet, using a pair table computed at compile
 * time.
 */
#include "Protocols/IdCoderUUE.h"

TIdDecoderUUE::TIdDecoderUUE() : TIdDecoder00E(kCodingTable, '`') {}

namespace {
constexpr TIdEncoder3to4::TPairTable kPairs = TIdEncoder3to4::BuildPairTable(TIdDecoderUUE::kCodingTable);
}  // namespace

TIdEncoderUUE::TIdEncoderUUE() : TIdEncoder00E(TIdDecoderUUE::kCodingTable, kPairs) {}
