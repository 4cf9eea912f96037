#pragma once
// Errors of the connection runtime's socket layer, I/O handler, intercepts and
// TCP client. what() is the fixed message of each class.
#include <string>

#include "Platform/IdException.h"

// A failed socket call: carries the socket error number; the message is
// "Socket Error # <n>" CR LF and the table's text for n.
class EIdSocketError : public EIdException {
public:
    EIdSocketError(int ALastError, std::string AMessage)
        : EIdException(std::move(AMessage)), FLastError(ALastError) {}
    // The socket error number (10061 for a refused connect, ...).
    int LastError() const noexcept { return FLastError; }

private:
    int FLastError;
};

// Socket error number 10038 (the socket was closed under the call).
class EIdNotASocket : public EIdSocketError {
public:
    using EIdSocketError::EIdSocketError;
};

#define TARVIX_DECLARE_ERROR(NAME, BASE, TEXT)                             \
    class NAME : public BASE {                                             \
    public:                                                                \
        NAME() : BASE(TEXT) {}                                             \
        explicit NAME(std::string AMessage) : BASE(std::move(AMessage)) {} \
    };

// Socket layer
TARVIX_DECLARE_ERROR(EIdInvalidPortRange, EIdException, "Invalid Port Range")
TARVIX_DECLARE_ERROR(EIdCanNotBindPortInRange, EIdException, "Can not bind in port range")
TARVIX_DECLARE_ERROR(EIdCouldNotBindSocket, EIdException,
                     "Could not bind socket. Address and port are already in use.")
TARVIX_DECLARE_ERROR(EIdCannotSetIPVersionWhenConnected, EIdException,
                     "Cannot change IPVersion when connected")
TARVIX_DECLARE_ERROR(EIdStackSetSizeExceeded, EIdException, "Set Size Exceeded.")
TARVIX_DECLARE_ERROR(EIdIPv6Unavailable, EIdException, "IPv6 unavailable")
TARVIX_DECLARE_ERROR(EIdIPVersionUnsupported, EIdException,
                     "The requested IPVersion / Address family is not supported.")
TARVIX_DECLARE_ERROR(EIdStackInitializationFailed, EIdException, "")

// Intercepts
TARVIX_DECLARE_ERROR(EIdInterceptCircularLink, EIdException, ": Circular links are not allowed")

// I/O handler and connection
TARVIX_DECLARE_ERROR(EIdConnClosedGracefully, EIdSilentException, "Connection Closed Gracefully.")
TARVIX_DECLARE_ERROR(EIdReadTimeout, EIdException, "Read timed out.")
TARVIX_DECLARE_ERROR(EIdClosedSocket, EIdException, "Disconnected.")
TARVIX_DECLARE_ERROR(EIdNotConnected, EIdException, "Not Connected")
TARVIX_DECLARE_ERROR(EIdReadLnMaxLineLengthExceeded, EIdException, "Max line length exceeded.")
TARVIX_DECLARE_ERROR(EIdMaxCaptureLineExceeded, EIdException, "Maximum number of line allowed exceeded")
TARVIX_DECLARE_ERROR(EIdObjectTypeNotSupported, EIdException, "Object type not supported.")
TARVIX_DECLARE_ERROR(EIdNoDataToRead, EIdException, "No data to read.")
TARVIX_DECLARE_ERROR(EIdFileNotFound, EIdException, "File not found")
TARVIX_DECLARE_ERROR(EIdIOHandlerRequiresLargeStream, EIdException, "")
TARVIX_DECLARE_ERROR(EIdTooMuchDataInBuffer, EIdException, "Too much data in buffer.")
TARVIX_DECLARE_ERROR(EIdNotEnoughDataInBuffer, EIdException, "Not enough data in buffer.")

// TCP client
TARVIX_DECLARE_ERROR(EIdAlreadyConnected, EIdException, "Already connected.")
TARVIX_DECLARE_ERROR(EIdHostRequired, EIdException, "")
TARVIX_DECLARE_ERROR(EIdPortRequired, EIdException, "")
TARVIX_DECLARE_ERROR(EIdConnectTimeout, EIdException, "Connect timed out.")
TARVIX_DECLARE_ERROR(EIdConnectException, EIdException, "")

#undef TARVIX_DECLARE_ERROR
