#pragma once
// Base64 content coders (RFC 2045 alphabet, fill "=").
#include <cstddef>
#include <string>
#include <string_view>

#include "Protocols/IdCoder3to4.h"

class TIdEncoderMIME : public TIdEncoder3to4 {
public:
    TIdEncoderMIME();
    // Bytes per line of a base64 body (76 characters).
    static constexpr std::size_t kLineBytes = 57;
};

class TIdDecoderMIME : public TIdDecoder4to3 {
public:
    TIdDecoderMIME();
    static constexpr std::string_view kCodingTable =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
};

// Base64 fed one line per Decode call: characters that do not complete a
// group of four are kept and put in front of the next call's text. Kept
// characters still held when decoding ends are dropped. Decoding a line
// touches only that line (no copy of earlier content).
class TIdDecoderMIMELineByLine final : public TIdDecoderMIME {
public:
    void Decode(std::string_view AIn, int AStartPos = 1, int ABytes = -1) override;
    // Decode(ALine), with the usual line (whole groups, nothing kept) decoded inline.
    void DecodeLine(std::string_view ALine) {
        if (FLenient)
            DecodeLenient(ALine);
        else if (FKept.empty() && ALine.size() % 4 == 0)
            DecodeGroups(reinterpret_cast<const unsigned char*>(ALine.data()), ALine.size(), -1);
        else
            Decode(ALine);
    }
    // Forgets the kept characters (done before each header word).
    void Clear() { FKept.clear(); }
    // The characters kept from the previous call (0 to 3 of them).
    const std::string& Kept() const { return FKept; }

    // Off (the default): the rules above. On, as part content wants it (RFC
    // 2045 6.8): characters outside the alphabet are skipped (never an
    // error); a fill character in the third or fourth place of a group ends
    // the data, so everything after it, in later calls too, is ignored, and
    // one earlier in a group is skipped; EndDecode turns a last group of 2 or
    // 3 characters left without fill into its 1 or 2 bytes. ABytes is not
    // used then.
    void SetLenient(bool AValue) { FLenient = AValue; }
    void BeginDecode(TStream& AStream) override;
    void EndDecode() override;

private:
    void DecodeKeeping(std::string_view AIn, int ABytes);
    void DecodeLenient(std::string_view AIn);
    // Decodes the kept characters as a last group filled up, and forgets them.
    void DecodeKeptGroup();

    std::string FKept;
    bool FLenient = false;
    bool FEnded = false;  // lenient: the data ended with a fill character
    std::string FClean;   // lenient: the alphabet characters of a call
};
