#pragma once
// The reading engine: turns stored message text into a TIdMessage, header
// first, then the body line by line with part decoders for MIME parts and
// UUE/XXE blocks. One engine serves one read on the caller's thread.
#include <memory>
#include <string>
#include <string_view>

#include "Platform/IdDateTime.h"
#include "Platform/IdException.h"
#include "Protocols/IdMessage.h"

class TStream;
class TIdIOHandlerStreamMsg;
class TIdMessageDecoder;

// The computer's time zone could not be asked while a date was converted.
class EIdFailedToRetreiveTimeZoneInfo : public EIdException {
public:
    EIdFailedToRetreiveTimeZoneInfo()
        : EIdException("Failed attempting to retrieve time zone information.") {}
};

class TIdMessageClient {
public:
    TIdMessageClient();
    ~TIdMessageClient();
    TIdMessageClient(const TIdMessageClient&) = delete;
    TIdMessageClient& operator=(const TIdMessageClient&) = delete;

    // Reads AMsg (already reset by the caller) from AStream (not owned, read
    // from its position). Header lines and body lines outside parts longer
    // than 16384 characters throw EIdReadLnMaxLineLengthExceeded; a part header
    // cut off by the message end throws EIdException "Unknown Message Part
    // Type."; an attachment that fails is dropped and the read goes on.
    void ProcessMessage(TIdMessage& AMsg, TStream& AStream, bool AHeaderOnly = false);

private:
    // Header lines up to the blank line; returns false when the message ended first.
    bool ReceiveHeader(TIdMessage& AMsg);
    void ReceiveBody(TIdMessage& AMsg);
    // Runs decoders until none follows; AMsgEnd is set when the message ended.
    void ProcessDecoders(TIdMessage& AMsg, std::unique_ptr<TIdMessageDecoder> ADecoder, bool& AMsgEnd);
    std::unique_ptr<TIdMessageDecoder> ProcessTextPart(TIdMessage& AMsg,
                                                       std::unique_ptr<TIdMessageDecoder> ADecoder,
                                                       bool AUseBody, int AParentBefore, bool& AMsgEnd);
    std::unique_ptr<TIdMessageDecoder> ProcessAttachment(TIdMessage& AMsg,
                                                         std::unique_ptr<TIdMessageDecoder> ADecoder,
                                                         int AParentBefore, bool& AMsgEnd,
                                                         bool& AFailedEarly);
    void GiveSource(TIdMessageDecoder& ADecoder);

    std::unique_ptr<TIdIOHandlerStreamMsg> FIOHandler;
};

// The priority a "Priority" or "X-Priority" value names: "urgent" is high,
// "non-priority" low, numbers 1 to 5 highest to lowest; anything else normal.
TIdMessagePriority ParsePriority(std::string_view AValue);
// The local date-time of a "Date" header value; 0 when it cannot be read.
// Throws EIdFailedToRetreiveTimeZoneInfo when the time zone cannot be asked.
TDateTime ParseMessageDate(std::string_view AValue);
