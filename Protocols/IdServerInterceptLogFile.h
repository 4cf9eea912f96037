#pragma once
// The session log file: every connection's lines appended to one file, opened
// by the first line and kept open (other writers denied) until destroyed.
#include <memory>
#include <string>

#include "Platform/IdStream.h"
#include "Protocols/IdServerInterceptLogBase.h"

// A file opened for appending: an existing file is opened for reading and
// writing and positioned at its end, a missing one is created (owner-only
// permissions: session logs hold whatever clients sent). Other writers are
// denied while it is open. Throws EIdFileOpenError.
class TIdAppendFileStream : public TFileStream {
public:
    explicit TIdAppendFileStream(const std::string& AFileName);
};

class TIdServerInterceptLogFile : public TIdServerInterceptLogBase {
public:
    // Empty: the program's own path with its extension replaced by ".log". A
    // relative name is taken from the current directory at the first line.
    // Changing it after the file was opened has no effect.
    const std::string& Filename() const { return FFilename; }
    void SetFilename(const std::string& AValue) { FFilename = AValue; }

    // Opens the file (see Filename).
    void InitIntercept() override;

protected:
    // Writes the bytes at the end of the file.
    void WriteLogText(const std::string& AText) override;

private:
    std::string FFilename;
    std::unique_ptr<TIdAppendFileStream> FFileStream;
};
