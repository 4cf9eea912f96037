#include "Protocols/IdCoderBinHex4.h"

#include <cstdint>
#include <string>

namespace {

// Collects decoded bytes instead of passing them to a stream: the run-length
// code and the header can only be read once the block is complete.
class TCollect : public TStream {
public:
    std::string FData;
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* ABuffer, std::size_t ACount) override {
        FData.append(static_cast<const char*>(ABuffer), ACount);
        return ACount;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(FData.size()); }
};

constexpr unsigned char kRunMarker = 0x90;

std::string ExpandRuns(const std::string& AIn) {
    std::string out;
    out.reserve(AIn.size());
    for (std::size_t i = 0; i < AIn.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(AIn[i]);
        if (c != kRunMarker) {
            out += static_cast<char>(c);
            continue;
        }
        if (i + 1 >= AIn.size()) break;  // a marker without its count ends the data
        unsigned char count = static_cast<unsigned char>(AIn[++i]);
        if (count == 0)
            out += static_cast<char>(kRunMarker);
        else if (!out.empty())
            out.append(count - 1u, out.back());
    }
    return out;
}

uint32_t BigEndian32(const std::string& AData, std::size_t AAt) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(AData[AAt + i]);
    return v;
}

}  // namespace

TIdDecoderBinHex4::TIdDecoderBinHex4() : TIdDecoder4to3(kCodingTable, '=') {}

void TIdDecoderBinHex4::Decode(std::string_view AIn, int AStartPos, int) {
    std::string_view in = FromStart(AIn, AStartPos);
    std::size_t first = in.find(':');
    if (first == std::string_view::npos)
        throw EIdMissingColon("Block passed to TIdDecoderBinHex4.Decode is missing a starting colon :");
    std::size_t second = in.find(':', first + 1);
    if (second == std::string_view::npos)
        throw EIdMissingColon("Block passed to TIdDecoderBinHex4.Decode is missing a terminating colon :");

    std::string text;
    text.reserve(second - first);
    for (char c : in.substr(first + 1, second - first - 1))
        if (c != '\r' && c != '\n') text += c;
    if (text.empty()) return;

    TCollect decoded;
    TStream* target = FStream;
    FStream = &decoded;
    try {
        DecodeGroups(reinterpret_cast<const unsigned char*>(text.data()), text.size(), -1);
    } catch (...) {
        FStream = target;
        throw;
    }
    FStream = target;
    std::string data = ExpandRuns(decoded.FData);

    // Header: name length L, name, version, type, creator, flags, data fork
    // length at L + 12, resource fork length at L + 16, header checksum.
    const uint64_t size = data.size();
    if (size < 1 || size < uint64_t(static_cast<unsigned char>(data[0])) + 22)
        throw EIdBinHexLengthError("BinHex header is longer than the decoded data.");
    const std::size_t l = static_cast<unsigned char>(data[0]);
    uint64_t start = l + 22;
    uint64_t length = BigEndian32(data, l + 12);
    if (length == 0) {
        start = l + 24;  // past the empty data fork's checksum
        length = BigEndian32(data, l + 16);
    }
    if (length == 0) return;
    if (start + length > size) throw EIdBinHexLengthError("BinHex fork is longer than the decoded data.");
    Output(data.data() + start, static_cast<std::size_t>(length));
}
