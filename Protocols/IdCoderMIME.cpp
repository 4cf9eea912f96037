#include "Protocols/IdCoderMIME.h"

TIdDecoderMIME::TIdDecoderMIME() : TIdDecoder4to3(kCodingTable, '=') {}

void TIdDecoderMIMELineByLine::Decode(std::string_view AIn, int AStartPos, int ABytes) {
    std::string_view in = FromStart(AIn, AStartPos);
    const std::size_t total = FKept.size() + in.size();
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
        std::size_t take = 4 - FKept.size();
        char group[4];
        FKept.copy(group, FKept.size());
        in.copy(group + FKept.size(), take);
        rest = in.substr(take);
        FKept.clear();
        stopped = DecodeGroups(reinterpret_cast<const unsigned char*>(group), 4, -1);
    }
    std::string_view tail = rest.substr(rest.size() - keep);
    std::string_view body = rest.substr(0, rest.size() - keep);
    if (!stopped) DecodeGroups(reinterpret_cast<const unsigned char*>(body.data()), body.size(), ABytes);
    FKept.assign(tail);
}
