/*
 * Decides whether a PDF file is encrypted and whether it opens with an empty user password,
 * working from the raw bytes. LastTrailer finds the last trailer dictionary through startxref, or
 * failing that through the last trailer keyword. TPdfParser reads just enough object syntax for
 * that dictionary and the encryption dictionary. IndirectDictionary resolves an /Encrypt reference
 * by scanning the text backwards for the object's header. InspectPdfEncryption then checks the
 * empty password with the standard security handler: MD5 and RC4 for revisions 2 to 4, and SHA-2
 * for 5 and 6, with AES rounds for 6. Streams are never decoded, so an object stored inside a
 * compressed stream is not seen.
 */
#include "app/PdfSecurity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace {

using TBytes = std::string;

// PDF whitespace, which includes NUL and form feed.
bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
}
// Characters that end a name or a keyword token.
bool IsDelimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '/' || c == '%';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
// Gives -1 for anything that is not a hex digit; callers test for that before using the value.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One PDF object, as far as the encryption dictionary and the trailer need:
// no streams, and references are not followed.
struct TPdfObject {
    // Kind decides which field holds the value: Number, Bool, Text for names and strings, Items
    // for arrays, Keys for dictionaries, or RefNum and RefGen for kRef.
    enum TKind { kNull, kBool, kNumber, kName, kString, kArray, kDict, kRef } Kind = kNull;
    double Number = 0;
    bool Bool = false;
    std::string Text;  // name (without "/") or string bytes
    long RefNum = 0, RefGen = 0;
    std::vector<TPdfObject> Items;
    std::vector<std::pair<std::string, TPdfObject>> Keys;

    // Keys keeps file order and the search stops at the first match, so a duplicated key reads as
    // its first value.
    const TPdfObject* Get(std::string_view AKey) const {
        for (const auto& [k, v] : Keys)
            if (k == AKey) return &v;
        return nullptr;
    }
};

// Reads objects from the bytes of a file, from a given offset.
class TPdfParser {
public:
    // The parser keeps only a view of AData and a position, so AData must outlive it.
    TPdfParser(std::string_view AData, std::size_t APos) : FData(AData), FPos(APos) {}

    std::size_t Pos() const { return FPos; }

    // Skips whitespace and % comments up to the end of the line; a comment at the end of the data
    // stops there.
    void SkipWhite() {
        while (FPos < FData.size()) {
            if (IsWhite(FData[FPos])) {
                ++FPos;
            } else if (FData[FPos] == '%') {
                while (FPos < FData.size() && FData[FPos] != '\r' && FData[FPos] != '\n') ++FPos;
            } else {
                break;
            }
        }
    }

    // A keyword or number token at the current place, without consuming it.
    std::string_view PeekToken() {
        // The token ends at whitespace or any delimiter, so it is empty when the position stands
        // on '(', '<', ']' or '>'.
        SkipWhite();
        std::size_t end = FPos;
        while (end < FData.size() && !IsWhite(FData[end]) && !IsDelimiter(FData[end])) ++end;
        return FData.substr(FPos, end - FPos);
    }

    // Only a whole token matches: at "objx" the token is "objx", so "obj" fails.
    bool Keyword(std::string_view AWord) {
        if (PeekToken() != AWord) return false;
        FPos += AWord.size();
        return true;
    }

    // Accepts only unsigned decimal integers of at most 12 digits. Signs, points and longer runs
    // give nothing and consume only the leading whitespace, so "-3" and "1.5" reach the
    // real-number path of Object.
    std::optional<long> Integer() {
        std::string_view t = PeekToken();
        if (t.empty() || t.size() > 12) return std::nullopt;
        for (char c : t)
            if (!IsDigit(c)) return std::nullopt;
        FPos += t.size();
        return std::stol(std::string(t));
    }

    // Nothing (false) for bytes that are not an object; depth bounds nesting.
    bool Object(TPdfObject& AOut, int ADepth = 0) {
        // Nesting of arrays and dictionaries is capped at 32 levels; anything deeper fails instead
        // of recursing further.
        if (ADepth > 32) return false;
        SkipWhite();
        if (FPos >= FData.size()) return false;
        const char c = FData[FPos];
        if (c == '/') {
            AOut.Kind = TPdfObject::kName;
            AOut.Text = Name();
            return true;
        }
        if (c == '(') return LiteralString(AOut);
        // "<<" opens a dictionary, and a single '<' opens a hex string.
        if (c == '<' && FPos + 1 < FData.size() && FData[FPos + 1] == '<') return Dictionary(AOut, ADepth);
        if (c == '<') return HexString(AOut);
        if (c == '[') {
            ++FPos;
            AOut.Kind = TPdfObject::kArray;
            for (;;) {
                SkipWhite();
                if (FPos >= FData.size()) return false;
                if (FData[FPos] == ']') {
                    ++FPos;
                    return true;
                }
                TPdfObject item;
                if (!Object(item, ADepth + 1)) return false;
                AOut.Items.push_back(std::move(item));
            }
        }
        // Once the bracketed forms are ruled out, only a bare token is left: a keyword, an
        // integer, a reference or a real.
        std::string_view t = PeekToken();
        if (t.empty()) return false;
        if (t == "true" || t == "false") {
            FPos += t.size();
            AOut.Kind = TPdfObject::kBool;
            AOut.Bool = t == "true";
            return true;
        }
        if (t == "null") {
            FPos += t.size();
            AOut.Kind = TPdfObject::kNull;
            return true;
        }
        // "N G R" is a reference; otherwise a number.
        const std::size_t start = FPos;
        if (auto num = Integer()) {
            const std::size_t afterNum = FPos;
            // "12 0 R" reads both integers and R, giving a reference. In "[5 0]" the R is missing,
            // so the position goes back to just after 5, 5 becomes a number and 0 is left for the
            // next read.
            if (auto gen = Integer(); gen && Keyword("R")) {
                AOut.Kind = TPdfObject::kRef;
                AOut.RefNum = *num;
                AOut.RefGen = *gen;
                return true;
            }
            FPos = afterNum;
            AOut.Kind = TPdfObject::kNumber;
            AOut.Number = double(*num);
            return true;
        }
        // Real and signed numbers: stod must use the whole token, so "1.5" parses but "1.5x"
        // fails, and an exception from stod counts as no object.
        FPos = start;
        try {
            std::size_t used = 0;
            AOut.Number = std::stod(std::string(t), &used);
            if (used != t.size()) return false;
        } catch (const std::exception&) {
            return false;
        }
        FPos += t.size();
        AOut.Kind = TPdfObject::kNumber;
        return true;
    }

private:
    // Reads from after the slash up to whitespace or a delimiter, turning #xx into its byte:
    // "/A#20B" gives "A B". A '#' not followed by two hex digits stays as it is.
    std::string Name() {
        ++FPos;  // '/'
        std::string name;
        while (FPos < FData.size() && !IsWhite(FData[FPos]) && !IsDelimiter(FData[FPos])) {
            char c = FData[FPos++];
            if (c == '#' && FPos + 1 < FData.size() && HexValue(FData[FPos]) >= 0 &&
                HexValue(FData[FPos + 1]) >= 0) {
                c = char(HexValue(FData[FPos]) * 16 + HexValue(FData[FPos + 1]));
                FPos += 2;
            }
            name += c;
        }
        return name;
    }

    // Every key must be a name. Anything else where a key belongs, or running out of data before
    // ">>", fails the whole dictionary.
    bool Dictionary(TPdfObject& AOut, int ADepth) {
        FPos += 2;
        AOut.Kind = TPdfObject::kDict;
        for (;;) {
            SkipWhite();
            if (FPos + 1 < FData.size() && FData[FPos] == '>' && FData[FPos + 1] == '>') {
                FPos += 2;
                return true;
            }
            if (FPos >= FData.size() || FData[FPos] != '/') return false;
            std::string key = Name();
            TPdfObject value;
            if (!Object(value, ADepth + 1)) return false;
            AOut.Keys.emplace_back(std::move(key), std::move(value));
        }
    }

    // Balanced parentheses stay part of the text, so "(a(b)c)" gives "a(b)c". Reaching the end of
    // the data before the closing parenthesis gives false.
    bool LiteralString(TPdfObject& AOut) {
        ++FPos;
        AOut.Kind = TPdfObject::kString;
        int depth = 1;
        while (FPos < FData.size()) {
            char c = FData[FPos++];
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (--depth == 0) return true;
            } else if (c == '\\' && FPos < FData.size()) {
                c = FData[FPos++];
                switch (c) {
                    case 'n':
                        c = '\n';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'b':
                        c = '\b';
                        break;
                    case 'f':
                        c = '\f';
                        break;
                    case '\r':  // a line continuation
                        if (FPos < FData.size() && FData[FPos] == '\n') ++FPos;
                        continue;
                    case '\n':
                        continue;
                    default:
                        // Reads up to three octal digits: "\0053" gives byte 5 followed by '3',
                        // and v & 0xff keeps "\777" within one byte.
                        if (c >= '0' && c <= '7') {
                            int v = c - '0';
                            for (int i = 0;
                                 i < 2 && FPos < FData.size() && FData[FPos] >= '0' && FData[FPos] <= '7';
                                 ++i)
                                v = v * 8 + (FData[FPos++] - '0');
                            c = char(v & 0xff);
                        }
                        break;  // "\(", "\)", "\\" and unknown escapes stand for the character
                }
            } else if (c == '\r') {
                // An end of line in a string reads as a single LF.
                if (FPos < FData.size() && FData[FPos] == '\n') ++FPos;
                c = '\n';
            }
            AOut.Text += c;
        }
        return false;
    }

    // Whitespace between digits is ignored, and an odd last digit takes 0 as its low half, so
    // "<ABC>" gives bytes 0xAB and 0xC0. Any other character fails the string.
    bool HexString(TPdfObject& AOut) {
        ++FPos;
        AOut.Kind = TPdfObject::kString;
        int high = -1;
        while (FPos < FData.size()) {
            const char c = FData[FPos++];
            if (c == '>') {
                if (high >= 0) AOut.Text += char(high * 16);
                return true;
            }
            if (IsWhite(c)) continue;
            const int v = HexValue(c);
            if (v < 0) return false;
            if (high < 0) {
                high = v;
            } else {
                AOut.Text += char(high * 16 + v);
                high = -1;
            }
        }
        return false;
    }

    std::string_view FData;
    std::size_t FPos;
};

// The dictionary at APos: a "trailer" keyword's dictionary, or the
// dictionary of the object "N G obj" there (a cross-reference stream).
std::optional<TPdfObject> DictionaryAt(std::string_view AData, std::size_t APos) {
    // For a table, the trailer is found by a text search for the next "trailer", so the
    // subsections themselves are never parsed. For "N G obj", only the dictionary is read and the
    // stream data after it is ignored.
    if (APos >= AData.size()) return std::nullopt;
    TPdfParser p(AData, APos);
    if (p.Keyword("xref")) {
        // A table: the trailer follows its subsections.
        const std::size_t t = AData.find("trailer", p.Pos());
        if (t == std::string_view::npos) return std::nullopt;
        p = TPdfParser(AData, t + 7);
    } else if (p.Integer() && p.Integer() && p.Keyword("obj")) {
    } else {
        return std::nullopt;
    }
    TPdfObject dict;
    // Whatever follows must be a dictionary; any other kind of object counts as nothing.
    if (!p.Object(dict) || dict.Kind != TPdfObject::kDict) return std::nullopt;
    return dict;
}

// The last "startxref" of the file and the dictionary it leads to. Offsets
// count from "%PDF-" when junk precedes it (as readers take them), or from the
// file's start.
std::optional<TPdfObject> LastTrailer(std::string_view AData) {
    // The header is looked for only in the first kPdfHeadSize + 5 bytes. The last startxref is the
    // one taken, because incremental updates append their own after the earlier ones.
    const std::size_t header = AData.substr(0, kPdfHeadSize + 5).find("%PDF-");
    const std::size_t sx = AData.rfind("startxref");
    if (sx != std::string_view::npos) {
        TPdfParser p(AData, sx + 9);
        if (auto offset = p.Integer()) {
            // With 3 bytes of junk before "%PDF-" and startxref 1000, offset 1003 is tried first,
            // then 1000.
            if (header != std::string_view::npos && header > 0)
                if (auto d = DictionaryAt(AData, header + std::size_t(*offset))) return d;
            if (auto d = DictionaryAt(AData, std::size_t(*offset))) return d;
        }
    }
    // A broken pointer: the last trailer keyword in the file.
    const std::size_t t = AData.rfind("trailer");
    if (t == std::string_view::npos) return std::nullopt;
    TPdfParser p(AData, t + 7);
    TPdfObject dict;
    if (!p.Object(dict) || dict.Kind != TPdfObject::kDict) return std::nullopt;
    return dict;
}

// The dictionary of the last "ANum AGen obj" in the file: a later
// (incremental) definition replaces an earlier one.
std::optional<TPdfObject> IndirectDictionary(std::string_view AData, long ANum, long AGen) {
    // Scans backwards from the end, so the first match found is the latest definition. Setting at
    // = o makes each search start before the previous hit, so the loop always ends.
    std::size_t at = AData.size();
    while (at > 0) {
        const std::size_t o = AData.rfind("obj", at - 1);
        if (o == std::string_view::npos) break;
        at = o;
        // The character after "obj" must end the keyword, so text such as "objx" is skipped.
        if (o + 3 < AData.size() && !IsWhite(AData[o + 3]) && !IsDelimiter(AData[o + 3])) continue;
        // Back over "<gen> <num>" with whitespace around them.
        std::size_t i = o;
        auto backWhite = [&] {
            const std::size_t from = i;
            while (i > 0 && IsWhite(AData[i - 1])) --i;
            return i < from;
        };
        auto backNumber = [&]() -> std::optional<long> {
            const std::size_t end = i;
            while (i > 0 && IsDigit(AData[i - 1]) && end - i < 12) --i;
            if (i == end) return std::nullopt;
            return std::stol(std::string(AData.substr(i, end - i)));
        };
        // Whitespace must stand before "obj"; "endobj" is skipped here because 'd' comes right
        // before its "obj".
        if (!backWhite()) continue;
        auto gen = backNumber();
        if (!gen || !backWhite()) continue;
        auto num = backNumber();
        if (!num || *num != ANum || *gen != AGen) continue;
        // The number must begin a token, so in "x12 0 obj" the 12 is not taken as object 12.
        if (i > 0 && !IsWhite(AData[i - 1]) && !IsDelimiter(AData[i - 1])) continue;
        TPdfParser p(AData, o + 3);
        TPdfObject dict;
        // A match whose body is not a dictionary does not end the search; an earlier definition is
        // tried next.
        if (p.Object(dict) && dict.Kind == TPdfObject::kDict) return dict;
    }
    return std::nullopt;
}

// --- The standard security handler, for the empty user password ---

constexpr unsigned char kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                        0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                        0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// The 32-byte constant above as a string, built once on first use.
const TBytes& Padding() {
    static const TBytes p(reinterpret_cast<const char*>(kPadding), sizeof kPadding);
    return p;
}

// Returns empty when the digest fails; callers check the size before they use the result.
TBytes Digest(const EVP_MD* AMd, const TBytes& AData) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(AData.data(), AData.size(), out, &n, AMd, nullptr)) return {};
    return TBytes(reinterpret_cast<char*>(out), n);
}

// RC4 by hand: OpenSSL 3 keeps it in the legacy provider, which may not be loaded.
TBytes Rc4(const TBytes& AKey, const TBytes& AData) {
    std::array<unsigned char, 256> s;
    for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        // The key repeats over the 256-byte schedule; the callers here pass keys of 5 to 16 bytes.
        j = (j + s[i] + static_cast<unsigned char>(AKey[i % AKey.size()])) & 0xff;
        std::swap(s[i], s[j]);
    }
    TBytes out(AData.size(), '\0');
    for (std::size_t n = 0, i = 0, j = 0; n < AData.size(); ++n) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        // Each data byte is XORed with the keystream, so the same call both encrypts and decrypts.
        out[n] = char(static_cast<unsigned char>(AData[n]) ^ s[(s[i] + s[j]) & 0xff]);
    }
    return out;
}

// Padding is off, so AData must be a multiple of 16 bytes. HashR6 always passes 64 copies of one
// block, which meets that whatever the block's length.
std::optional<TBytes> Aes128CbcEncrypt(const TBytes& AKey, const TBytes& AIv, const TBytes& AData) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    // The 16 spare bytes leave room for a final block; with padding off, n + m is the real length,
    // and resize keeps only that.
    TBytes out(AData.size() + 16, '\0');
    int n = 0, m = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (!EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                            reinterpret_cast<const unsigned char*>(AKey.data()),
                            reinterpret_cast<const unsigned char*>(AIv.data())) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
        !EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(AData.data()),
                           static_cast<int>(AData.size())) ||
        !EVP_EncryptFinal_ex(ctx.get(), o + n, &m))
        return std::nullopt;
    out.resize(std::size_t(n + m));
    return out;
}

// Revisions 2 to 4: the file key from the empty password, then /U compared.
// Nothing when the values are malformed.
std::optional<bool> EmptyPasswordOpensRc4Md5(int AR, int AV, long ALengthBits, const TBytes& AO,
                                             const TBytes& AU, int64_t AP, const TBytes& AId,
                                             bool AEncryptMetadata) {
    // O and U need at least 32 bytes; anything shorter is malformed.
    if (AO.size() < 32 || AU.size() < 32) return std::nullopt;
    std::size_t keyLen = 5;
    // Revision 2 uses a 5-byte key. From revision 3 the key is 16 bytes when V is 4 or more;
    // otherwise Length in bits is clamped to 40..128 and divided by 8, so a missing Length (40)
    // gives 5 and 128 gives 16.
    if (AR >= 3) keyLen = AV >= 4 ? 16 : std::size_t(std::clamp<long>(ALengthBits, 40, 128) / 8);
    // The empty password contributes only the padding; O's first 32 bytes follow it.
    TBytes input = Padding() + AO.substr(0, 32);
    const auto p = static_cast<uint32_t>(AP);
    // P goes in as the four little-endian bytes of its 32-bit form, so -4 becomes FC FF FF FF.
    for (int i = 0; i < 4; ++i) input += char((p >> (8 * i)) & 0xff);
    input += AId;
    // Revision 4 or later with EncryptMetadata false adds four 0xFF bytes.
    if (AR >= 4 && !AEncryptMetadata) input += TBytes(4, '\xff');
    TBytes key = Digest(EVP_md5(), input);
    if (key.size() < 16) return std::nullopt;
    if (AR >= 3)
        for (int i = 0; i < 50; ++i) key = Digest(EVP_md5(), key.substr(0, keyLen));
    key.resize(keyLen);
    // Revision 2 compares all 32 bytes of U with the padding encrypted under the key.
    if (AR == 2) return Rc4(key, Padding()) == AU.substr(0, 32);
    // Later revisions encrypt the MD5 of padding and ID, then run 19 more RC4 passes, each with
    // every key byte XORed with the pass number. Only U's first 16 bytes are compared.
    TBytes u = Rc4(key, Digest(EVP_md5(), Padding() + AId));
    for (int i = 1; i <= 19; ++i) {
        TBytes k = key;
        for (char& c : k) c = char(static_cast<unsigned char>(c) ^ i);
        u = Rc4(k, u);
    }
    return u == AU.substr(0, 16);
}

// The hash of revision 6 (with the rounds of AES and SHA-2); revision 5 is a
// single SHA-256.
std::optional<TBytes> HashR6(const TBytes& APassword, const TBytes& ASalt) {
    // Starts from SHA-256 of password and salt. Each round encrypts 64 copies of password plus
    // hash with AES-128-CBC, keyed by the hash's first 16 bytes with the next 16 as IV. The sum of
    // the first 16 output bytes mod 3 picks SHA-256, SHA-384 or SHA-512 for the next hash.
    TBytes k = Digest(EVP_sha256(), APassword + ASalt);
    for (int round = 0;; ++round) {
        TBytes k1;
        const TBytes block = APassword + k;
        k1.reserve(block.size() * 64);
        for (int i = 0; i < 64; ++i) k1 += block;
        auto e = Aes128CbcEncrypt(k.substr(0, 16), k.substr(16, 16), k1);
        if (!e || e->size() < 16) return std::nullopt;
        unsigned sum = 0;
        for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>((*e)[i]);
        const EVP_MD* md = sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512();
        k = Digest(md, *e);
        if (k.size() < 32) return std::nullopt;
        // At least 64 rounds run (round 0 to 63). After that the loop stops once the last
        // encrypted byte is at most round - 31, so round 63 needs a byte of 32 or less.
        if (round >= 63 && static_cast<unsigned char>(e->back()) <= round + 1 - 32) break;
    }
    // Cut to 32 bytes, because SHA-384 or SHA-512 may have produced the last hash.
    return k.substr(0, 32);
}

std::optional<bool> EmptyPasswordOpensSha(int AR, const TBytes& AU) {
    // U holds the 32-byte hash and then an 8-byte salt starting at byte 32; under 48 bytes it is
    // malformed.
    if (AU.size() < 48) return std::nullopt;
    const TBytes salt = AU.substr(32, 8);
    // In revision 5 the empty password adds nothing, so the hash covers the salt alone.
    if (AR == 5) return Digest(EVP_sha256(), salt) == AU.substr(0, 32);
    auto h = HashR6({}, salt);
    if (!h) return std::nullopt;
    return *h == AU.substr(0, 32);
}

// A non-integral number is truncated; a missing key or any other kind gives ADefault.
long IntOf(const TPdfObject* AObj, long ADefault) {
    return AObj && AObj->Kind == TPdfObject::kNumber ? long(AObj->Number) : ADefault;
}

// A file that cannot be opened reads as empty, and then no trailer is found.
TBytes ReadAll(const std::string& APath) {
    std::ifstream f(APath, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

// The header may come after junk: a "%PDF-" anywhere in the first kPdfHeadSize bytes counts.
bool LooksLikePdf(std::string_view AHead) {
    return AHead.substr(0, kPdfHeadSize).find("%PDF-") != std::string_view::npos;
}

// Reads at most kPdfHeadSize bytes; a shorter file gives a shorter head and an unreadable one an
// empty head.
std::string ReadPdfHead(const std::string& APath) {
    std::ifstream f(APath, std::ios::binary);
    std::string head(kPdfHeadSize, '\0');
    f.read(head.data(), std::streamsize(head.size()));
    head.resize(f.gcount() > 0 ? std::size_t(f.gcount()) : 0);
    return head;
}

// Reads the whole file into memory. The trailer's /Encrypt decides Encrypted, and
// NeedsUserPassword is set only for a filter other than Standard or when the check proves the
// empty password wrong. Missing or malformed entries and unknown revisions leave it as
// constructed.
TPdfEncryption InspectPdfEncryption(const std::string& APath) {
    TPdfEncryption result;
    const TBytes data = ReadAll(APath);
    const auto trailer = LastTrailer(data);
    if (!trailer) return result;
    const TPdfObject* encrypt = trailer->Get("Encrypt");
    // An /Encrypt of null counts as absent.
    if (!encrypt || encrypt->Kind == TPdfObject::kNull) return result;
    result.Encrypted = true;

    std::optional<TPdfObject> dict;
    // An inline dictionary is used as it is and a reference is resolved by the backward scan. Any
    // other kind leaves dict empty, so only Encrypted is set.
    if (encrypt->Kind == TPdfObject::kDict)
        dict = *encrypt;
    else if (encrypt->Kind == TPdfObject::kRef)
        dict = IndirectDictionary(data, encrypt->RefNum, encrypt->RefGen);
    if (!dict) return result;

    const TPdfObject* filter = dict->Get("Filter");
    if (!filter || filter->Kind != TPdfObject::kName) return result;
    if (filter->Text != "Standard") {
        // Another handler (public-key security, a vendor's own): nothing opens it
        // without what that handler asks for.
        result.NeedsUserPassword = true;
        return result;
    }
    const TPdfObject* o = dict->Get("O");
    const TPdfObject* u = dict->Get("U");
    if (!o || !u || o->Kind != TPdfObject::kString || u->Kind != TPdfObject::kString) return result;
    const long r = IntOf(dict->Get("R"), 0);
    const long v = IntOf(dict->Get("V"), 0);
    const TPdfObject* p = dict->Get("P");
    const TPdfObject* meta = dict->Get("EncryptMetadata");
    // EncryptMetadata counts as true unless it is an explicit boolean false.
    const bool encryptMetadata = !(meta && meta->Kind == TPdfObject::kBool && !meta->Bool);
    TBytes id;
    // Only the first element of /ID enters the key; without it the ID is empty.
    if (const TPdfObject* ids = trailer->Get("ID"); ids && ids->Kind == TPdfObject::kArray &&
                                                    !ids->Items.empty() &&
                                                    ids->Items[0].Kind == TPdfObject::kString)
        id = ids->Items[0].Text;

    std::optional<bool> opens;
    if (r >= 2 && r <= 4) {
        // Revisions 2 to 4 also need P as a number.
        if (!p || p->Kind != TPdfObject::kNumber) return result;
        opens = EmptyPasswordOpensRc4Md5(int(r), int(v), IntOf(dict->Get("Length"), 40), o->Text, u->Text,
                                         int64_t(p->Number), id, encryptMetadata);
    } else if (r == 5 || r == 6) {
        opens = EmptyPasswordOpensSha(int(r), u->Text);
    } else {
        return result;  // a revision this check does not know
    }
    // opens is empty when the values were malformed, and then the empty password is not judged to
    // fail.
    result.NeedsUserPassword = opens && !*opens;
    return result;
}
