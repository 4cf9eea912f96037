#include "Protocols/IdTCPStream.h"

#include "Protocols/IdIOHandlerStreamMsg.h"

std::size_t TIdTCPStream::Read(void* ABuffer, std::size_t ACount) {
    return FIOHandler.ReadBytes(ABuffer, ACount);
}

std::size_t TIdTCPStream::Write(const void* ABuffer, std::size_t ACount) {
    FIOHandler.WriteBytes(ABuffer, ACount);
    return ACount;
}

bool TIdTCPStream::ReadMessageLine(std::string& ALine, std::string_view ATerminator, int AMaxLength) {
    return FIOHandler.ReadMessageLine(ALine, ATerminator, AMaxLength);
}

bool TIdTCPStream::ReadMessageLinePiece(std::string& APiece, bool& AComplete, bool AFirst,
                                        std::string_view ATerminator) {
    return FIOHandler.ReadMessageLinePiece(APiece, AComplete, AFirst, ATerminator);
}
