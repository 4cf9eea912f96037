#pragma once
// The process-wide registry of message encoder kinds ("MIME", "QP", "UUE",
// "XXE"). It is built on first use and read-only afterwards, so any thread may
// read it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdMessageCoder.h"

class TIdMessage;

// Describes one encoder kind. The writer calls InitializeHeaders after it has
// chosen the message's content type; the base does nothing.
class TIdMessageEncoderInfo {
public:
    virtual ~TIdMessageEncoderInfo() = default;
    // A new message encoder of this kind (owned by the caller).
    virtual std::unique_ptr<TIdMessageEncoder> CreateEncoder() const = 0;
    virtual void InitializeHeaders(TIdMessage& AMsg) const {}
};

// "MIME": base64 content.
class TIdMessageEncoderInfoMIME : public TIdMessageEncoderInfo {
public:
    std::unique_ptr<TIdMessageEncoder> CreateEncoder() const override;
    // Only when AMsg.ContentType is empty: "multipart/related;
    // type=\"multipart/alternative\"" when it has related parts, else
    // "multipart/mixed" with attachments, else "multipart/alternative" with
    // text parts. Reads the part counters, which the caller has counted.
    void InitializeHeaders(TIdMessage& AMsg) const override;
};

// "QP": quoted-printable content.
class TIdMessageEncoderInfoQuotedPrintable : public TIdMessageEncoderInfo {
public:
    std::unique_ptr<TIdMessageEncoder> CreateEncoder() const override;
};

// "UUE": a UUE block.
class TIdMessageEncoderInfoUUE : public TIdMessageEncoderInfo {
public:
    std::unique_ptr<TIdMessageEncoder> CreateEncoder() const override;
};

// "XXE": an XXE block.
class TIdMessageEncoderInfoXXE : public TIdMessageEncoderInfo {
public:
    std::unique_ptr<TIdMessageEncoder> CreateEncoder() const override;
};

class TIdMessageEncoderList {
public:
    // The info registered under AName (ignoring case), or nullptr.
    static const TIdMessageEncoderInfo* FindEncoder(std::string_view AName);
    // The registered kind names in registration order.
    static std::vector<std::string> EncoderNames();

private:
    struct Entry {
        std::string Name;
        std::unique_ptr<TIdMessageEncoderInfo> Info;
    };
    static const std::vector<Entry>& Entries();
};
