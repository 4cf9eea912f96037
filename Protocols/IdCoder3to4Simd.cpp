#include "Protocols/IdCoder3to4Simd.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVIX_BASE64_AVX2 1
#include <immintrin.h>
#endif

namespace Id {

bool Base64VectorUsable() {
#ifdef TARVIX_BASE64_AVX2
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
#else
    return false;
#endif
}

#ifdef TARVIX_BASE64_AVX2
namespace {

// One run of 32 base64 characters to 24 bytes at AOut (32 bytes stored);
// false, storing nothing, when the run holds a character outside the
// alphabet (the fill included).
__attribute__((target("avx2"), always_inline)) inline bool DecodeRun(const unsigned char* AIn,
                                                                     unsigned char* AOut) {
    // Nibble classes: a character is in the alphabet when the classes of its
    // low and high nibble share no bit; the roll table maps it to its value.
    const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                           0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                           0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                             19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(AIn));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i loNibbles = _mm256_and_si256(in, nibble);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) return false;
    const __m256i slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8(0x2F));
    const __m256i values =
        _mm256_add_epi8(in, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(slash, hiNibbles)));
    // Four 6-bit values to one 24-bit number per 32-bit lane, then its
    // three bytes high first, packed to 24 bytes.
    const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140)),
                                             _mm256_set1_epi32(0x00011000));
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                           5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, order),
                                                      _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(AOut), bytes);
    return true;
}

}  // namespace

// Up to ARuns runs of 32 characters, each to 24 bytes at AOut + 24 * k;
// stops at the first run DecodeRun refuses. Returns the runs decoded.
__attribute__((target("avx2"))) std::size_t Base64DecodeRuns(const unsigned char* AIn, std::size_t ARuns,
                                                             unsigned char* AOut) {
    std::size_t k = 0;
    while (k < ARuns && DecodeRun(AIn + 32 * k, AOut + 24 * k)) ++k;
    return k;
}

// A whole text of ALength characters (a multiple of 4, at least 32) to
// ALength / 4 * 3 bytes at AOut, storing up to 8 bytes more; a short rest
// is decoded as the last 32 characters, rewriting bytes with the same
// values. False when a run holds a character outside the alphabet (AOut
// then holds arbitrary bytes).
__attribute__((target("avx2"))) bool Base64DecodeText(const unsigned char* AIn, std::size_t ALength,
                                                      unsigned char* AOut) {
    std::size_t k = 0;
    for (; k + 32 <= ALength; k += 32)
        if (!DecodeRun(AIn + k, AOut + k / 4 * 3)) return false;
    return k == ALength || DecodeRun(AIn + ALength - 32, AOut + (ALength - 32) / 4 * 3);
}

#else
std::size_t Base64DecodeRuns(const unsigned char*, std::size_t, unsigned char*) {
    return 0;
}
bool Base64DecodeText(const unsigned char*, std::size_t, unsigned char*) {
    return false;
}
#endif

}  // namespace Id
