#pragma once
// The process-wide registry of message encoder kinds ("MIME", "QP", "UUE",
// "XXE"). It is built on first use and read-only afterwards, so any thread may
// read it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TIdMessage;

// Describes one encoder kind. The writer calls InitializeHeaders after it has
// chosen the message's content type; the base does nothing.
class TIdMessageEncoderInfo {
public:
    virtual ~TIdMessageEncoderInfo() = default;
    virtual void InitializeHeaders(TIdMessage& AMsg) const {}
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
