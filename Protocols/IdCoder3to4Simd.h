#pragma once
// The vector kernels of the base64 decoder: 32 characters of the base64
// alphabet to 24 bytes at a time, on processors with AVX2.
#include <algorithm>
#include <cstddef>
#include <string_view>

namespace Id {

// The alphabet the kernels know. A decoder may use them when exactly these
// characters decode plainly in its table, to their positions here.
constexpr std::string_view kBase64VectorAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// True when this processor runs the kernels; the functions below need it.
bool Base64VectorUsable();

// Up to ARuns runs of 32 characters, each to 24 bytes at AOut + 24 * k (32
// stored); stops at the first run that holds a character outside the
// alphabet (the fill included). Returns the runs decoded.
std::size_t Base64DecodeRuns(const unsigned char* AIn, std::size_t ARuns, unsigned char* AOut);

// A whole text of ALength characters (a multiple of 4, at least 32) to
// ALength / 4 * 3 bytes at AOut, storing up to 8 bytes more. False when it
// holds a character outside the alphabet (AOut then holds arbitrary bytes).
bool Base64DecodeText(const unsigned char* AIn, std::size_t ALength, unsigned char* AOut);

// What one Base64VectorStep did: Read characters decoded to Read / 4 * 3
// bytes; Refused when it met characters the kernels cannot decode, so that
// the next 8 groups are for the caller's group loop.
struct TIdBase64VectorStep {
    std::size_t Read;
    bool Refused;
};

// One step through the text [AText, AEnd) (whole groups) from AP on, into
// the block AOut whose first AUsed of ACap bytes are taken; the block has 8
// spare bytes behind ACap, and at least 24 bytes free when AP has 32
// characters left. Decodes whole runs of 32 characters while they are plain
// and fit; else the short rest, as the text's last 32 characters again,
// when the groups before the rest were decoded from this text and their
// bytes are still the block's last ones (they are rewritten with the same
// values). The bytes go to AOut + AUsed on.
inline TIdBase64VectorStep Base64VectorStep(const unsigned char* AText, const unsigned char* AP,
                                            const unsigned char* AEnd, unsigned char* AOut, std::size_t AUsed,
                                            std::size_t ACap) {
    const std::size_t left = std::size_t(AEnd - AP);
    if (left >= 32) {
        const std::size_t runs = std::min(left / 32, (ACap - AUsed) / 24);
        const std::size_t decoded = Base64DecodeRuns(AP, runs, AOut + AUsed);
        return {32 * decoded, decoded < runs};
    }
    const std::size_t back = (32 - left) / 4 * 3;
    if (std::size_t(AP - AText) >= 32 - left && AUsed >= back && ACap - AUsed >= 24 &&
        Base64DecodeRuns(AEnd - 32, 1, AOut + AUsed - back) == 1)
        return {left, false};
    return {0, true};
}

}  // namespace Id
