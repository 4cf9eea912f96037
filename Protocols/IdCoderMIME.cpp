/*
 * Builds the base64 encoder and decoder from one alphabet. For the line-by-line decoder, it
 * carries the 0 to 3 characters that do not complete a group from one Decode call to the next.
 * Decode picks strict or lenient handling, BeginDecode resets the end mark, and EndDecode decodes
 * a leftover lenient group before the base class finishes.
 */
#include "Protocols/IdCoderMIME.h"

namespace {
// Computed at compile time from the decoder's alphabet, so encoder and decoder agree.
constexpr TIdEncoder3to4::TPairTable kPairs = TIdEncoder3to4::BuildPairTable(TIdDecoderMIME::kCodingTable);
}  // namespace

TIdEncoderMIME::TIdEncoderMIME() : TIdEncoder3to4(TIdDecoderMIME::kCodingTable, '=', kPairs) {}

TIdDecoderMIME::TIdDecoderMIME() : TIdDecoder4to3(kCodingTable, '=') {}

void TIdDecoderMIMELineByLine::Decode(std::string_view AIn, int AStartPos, int ABytes) {
    if (FLenient)
        DecodeLenient(FromStart(AIn, AStartPos));
    else
        DecodeKeeping(FromStart(AIn, AStartPos), ABytes);
}

void TIdDecoderMIMELineByLine::BeginDecode(TStream& AStream) {
    TIdDecoderMIME::BeginDecode(AStream);
    // An end seen by a fill in one stream must not silence the next stream.
    FEnded = false;
}

void TIdDecoderMIMELineByLine::EndDecode() {
    if (FLenient) DecodeKeptGroup();
    TIdDecoderMIME::EndDecode();
}

void TIdDecoderMIMELineByLine::DecodeKeptGroup() {
    if (FKept.size() >= 2) {
        // Kept "QQ" becomes "QQ==" and yields one byte; a single kept character yields nothing and
        // is dropped.
        char group[4] = {FKept[0], FKept[1], FillChar(), FillChar()};
        if (FKept.size() == 3) group[2] = FKept[2];
        DecodeGroups(reinterpret_cast<const unsigned char*>(group), 4, -1);
    }
    FKept.clear();
}

void TIdDecoderMIMELineByLine::DecodeLenient(std::string_view AIn) {
    if (FEnded) return;
    if (FKept.empty()) {
        // The whole groups up to the first foreign character go the quick way.
        std::size_t foreign = 0;
        DecodeGroups(reinterpret_cast<const unsigned char*>(AIn.data()), AIn.size(), -1, &foreign);
        AIn.remove_prefix(foreign);
        if (AIn.empty()) return;
    }
    FClean.clear();
    const unsigned char fill = static_cast<unsigned char>(FillChar());
    for (unsigned char c : AIn) {
        if (InAlphabet(c)) {
            FClean += char(c);
        } else if (c == fill && (FKept.size() + FClean.size()) % 4 >= 2) {
            FEnded = true;
            break;
        }
    }
    DecodeKeeping(FClean, -1);
    if (FEnded) DecodeKeptGroup();
}

void TIdDecoderMIMELineByLine::DecodeKeeping(std::string_view AIn, int ABytes) {
    std::string_view in = AIn;
    const std::size_t total = FKept.size() + in.size();
    // Example: 2 kept plus 7 new make 9, so 1 character is kept for the next call.
    const std::size_t keep = total % 4;
    if (FKept.empty() && keep == 0 && ABytes < 0) {
        // The usual line: whole groups and nothing kept before or after it.
        DecodeGroups(reinterpret_cast<const unsigned char*>(in.data()), in.size(), -1);
        return;
    }

    if (ABytes >= 0 && !FKept.empty()) {
        // A byte limit spans kept and new characters alike; rare enough to join them.
        std::string joined = FKept + std::string(in);
        FKept.assign(joined, joined.size() - keep, keep);
        DecodeGroups(reinterpret_cast<const unsigned char*>(joined.data()), joined.size() - keep, ABytes);
        return;
    }

    std::string_view rest = in;
    bool stopped = false;
    if (!FKept.empty()) {
        if (total < 4) {
            FKept.append(in);
            return;
        }
        // The kept characters are completed to a group first; a true result from it skips the
        // body, but the tail is still kept.
        std::size_t take = 4 - FKept.size();
        char group[4];
        FKept.copy(group, FKept.size());
        in.copy(group + FKept.size(), take);
        rest = in.substr(take);
        FKept.clear();
        stopped = DecodeGroups(reinterpret_cast<const unsigned char*>(group), 4, -1);
    }
    // Example: 3 kept plus 6 new, keep 1: take 1, rest 5, body 4, tail 1.
    std::string_view tail = rest.substr(rest.size() - keep);
    std::string_view body = rest.substr(0, rest.size() - keep);
    if (!stopped) DecodeGroups(reinterpret_cast<const unsigned char*>(body.data()), body.size(), ABytes);
    FKept.assign(tail);
}
