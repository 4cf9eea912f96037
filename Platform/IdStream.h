#pragma once
// The byte stream family: an abstract TStream (Read, Write, Seek; Position and
// Size built on them), an in-memory stream and a file stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/IdException.h"

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to ACount bytes; returns how many were read (0 at the end).
    virtual std::size_t Read(void* ABuffer, std::size_t ACount) = 0;
    // Writes up to ACount bytes; returns how many were written.
    virtual std::size_t Write(const void* ABuffer, std::size_t ACount) = 0;
    // Moves the position; returns the new position from the beginning.
    virtual int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) = 0;

    virtual int64_t Size();
    // Truncates or extends; streams that cannot throw EIdStreamError.
    virtual void SetSize(int64_t ANewSize);

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t APos) { Seek(APos, soBeginning); }

    // Whole-buffer forms: throw EIdStreamError "Stream read error" / "Stream write error" when short,
    // followed by ": " and FailureDetail() when the stream knows why.
    void ReadBuffer(void* ABuffer, std::size_t ACount);
    void WriteBuffer(const void* ABuffer, std::size_t ACount);
    void WriteString(std::string_view AText) { WriteBuffer(AText.data(), AText.size()); }
    // Reads everything from the position to the end.
    std::string ReadRest();

    // Copies ACount bytes from ASource's position; ACount 0 copies the whole
    // source from its beginning (the runtime library's rule). Returns bytes copied.
    int64_t CopyFrom(TStream& ASource, int64_t ACount);

protected:
    // Where and why the last Read or Write fell short ("<file>: <system
    // reason>"); empty when the stream cannot tell (the end of the data).
    virtual std::string FailureDetail() const { return {}; }

private:
    std::string ErrorText(const char* AText) const;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string AData) : FData(std::move(AData)) {}

    std::size_t Read(void* ABuffer, std::size_t ACount) override;
    std::size_t Write(const void* ABuffer, std::size_t ACount) override;
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
    int64_t Size() override { return static_cast<int64_t>(FData.size()); }
    void SetSize(int64_t ANewSize) override;

    void Clear() {
        FData.clear();
        FPos = 0;
    }
    const char* Memory() const { return FData.data(); }
    const std::string& DataString() const { return FData; }
    std::string& Data() { return FData; }

    void LoadFromFile(const std::string& AFileName);
    void SaveToFile(const std::string& AFileName);

private:
    std::string FData;
    std::size_t FPos = 0;
};

// Open modes (combine one access mode with one share mode).
enum : unsigned {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareCompat = 0x0000,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,          // create or truncate, read/write
    fmCreateExclusive = 0xFE00  // create only if absent, owner-only permissions
};

class TFileStream : public TStream {
public:
    // Throws EIdFileOpenError "Cannot open file \"name\". <reason>" or
    // "Cannot create file \"name\". <reason>". Share modes map onto flock:
    // deny-write and exclusive take a lock that other such openers fail on.
    TFileStream(const std::string& AFileName, unsigned AMode);
    // Takes over an open descriptor of the file AFileName.
    TFileStream(int AHandle, std::string AFileName) : FFileName(std::move(AFileName)), FHandle(AHandle) {}
    // Uses an open descriptor that stays its owner's: it is not closed here.
    struct TBorrowed {};
    TFileStream(TBorrowed, int AHandle, std::string AFileName)
        : FFileName(std::move(AFileName)), FHandle(AHandle), FOwnsHandle(false) {}
    ~TFileStream() override;

    std::size_t Read(void* ABuffer, std::size_t ACount) override;
    std::size_t Write(const void* ABuffer, std::size_t ACount) override;
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
    void SetSize(int64_t ANewSize) override;

    const std::string& FileName() const { return FFileName; }
    int Handle() const { return FHandle; }

protected:
    std::string FailureDetail() const override;

private:
    std::string FFileName;
    int FHandle = -1;
    bool FOwnsHandle = true;
    int FLastError = 0;  // errno of the last failed Read or Write; 0 after a success
};
