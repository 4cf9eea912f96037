#pragma once
// The runtime library's general errors that several layers raise with fixed
// texts: a value outside its range and a text that is not a number.
#include <string>
#include <string_view>

#include "Platform/IdException.h"

// "Range check error": a value outside what its type can hold.
class ERangeError : public EIdException {
public:
    ERangeError() : EIdException("Range check error") {}
};

// A text that does not convert; InvalidInteger(AText) gives "'AText' is not a valid integer value".
class EConvertError : public EIdException {
public:
    using EIdException::EIdException;
    static EConvertError InvalidInteger(std::string_view AText) {
        std::string m(1, '\'');
        m += AText;
        m += "' is not a valid integer value";
        return EConvertError(std::move(m));
    }
};
