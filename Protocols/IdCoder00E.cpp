#include "Protocols/IdCoder00E.h"

void TIdDecoder00E::Decode(std::string_view AIn, int AStartPos, int) {
    std::string_view line = FromStart(AIn, AStartPos);
    if (line.empty()) return;
    uint8_t count = ValueOf(static_cast<unsigned char>(line[0]));
    line.remove_prefix(1);
    DecodeGroups(reinterpret_cast<const unsigned char*>(line.data()), line.size(), count);
}
