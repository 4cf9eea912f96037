#pragma once
// Root of every error the system raises. what() is the fixed message the error
// class carries; callers that need data (a reply code, an errno) find it in the
// derived class.
#include <exception>
#include <string>

class EIdException : public std::exception {
public:
    explicit EIdException(std::string AMessage) : FMessage(std::move(AMessage)) {}
    const char* what() const noexcept override { return FMessage.c_str(); }
    const std::string& Message() const noexcept { return FMessage; }

private:
    std::string FMessage;
};

// Errors that end a connection quietly: the connection thread drops them
// without reporting.
class EIdSilentException : public EIdException {
public:
    using EIdException::EIdException;
};

// Stream and file errors of the platform layer.
class EIdStreamError : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdFileOpenError : public EIdStreamError {
public:
    using EIdStreamError::EIdStreamError;
};
