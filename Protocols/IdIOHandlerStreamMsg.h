#pragma once
// The I/O handler the message reader reads a stored message through: its
// data source is a stream, read in blocks of at most 32768 bytes, and when the
// stream is exhausted it supplies the terminator line "." once, so that every
// stored text ends like transmitted message data.
#include <string>
#include <string_view>

#include "Platform/IdStream.h"
#include "Platform/IdStrings.h"

class TIdIOHandlerStreamMsg {
public:
    // AReceiveStream is read from its position; it is not owned and not closed.
    explicit TIdIOHandlerStreamMsg(TStream& AReceiveStream);

    // Empties the buffers and starts reading anew from the stream's position.
    void Open();
    // True until the terminator was produced and every byte was read.
    bool IsConnected() const;

    int MaxLineLength = 16384;

    // One line of message text, dot rules applied: false at the line "."
    // (message end); else ALine is the line with one leading "." removed.
    // AMaxLength < 0: lines longer than MaxLineLength throw
    // EIdReadLnMaxLineLengthExceeded; 0: no limit. ATerminator is "\n" (a CR
    // before it is dropped) or "\r\n".
    bool ReadMessageLine(std::string& ALine, std::string_view ATerminator, int AMaxLength);
    // The next piece of a line, at most MaxLineLength bytes, into APiece
    // (replaced; its capacity is reused). AComplete tells whether the line
    // ended with this piece. AFirst marks the first piece of a line: only
    // there the dot rules apply (false at the line ".").
    bool ReadMessageLinePiece(std::string& APiece, bool& AComplete, bool AFirst,
                              std::string_view ATerminator);
    // Lines up to AEndLine into ALines; with AUnstuff a leading ".." loses one
    // dot. Returns the number of lines stored.
    int CaptureLines(TStrings& ALines, std::string_view AEndLine, bool AUnstuff);
    // Up to ACount raw bytes (fewer only at the end of the data).
    std::size_t ReadBytes(void* ABuffer, std::size_t ACount);
    // Writes to the stream.
    void WriteBytes(const void* ABuffer, std::size_t ACount);

private:
    // Loads the next block (or the terminator); false when nothing more can come.
    bool NextBlock();
    // A raw line piece of at most AMax bytes (0: no limit) without dot rules.
    // With AFailOnLong a longer line throws instead of being split.
    void ReadRawPiece(std::string& APiece, bool& AComplete, std::size_t AMax, std::string_view ATerminator,
                      bool AFailOnLong);

    TStream& FStream;
    std::string FBlock;
    std::size_t FHead = 0;
    std::size_t FTail = 0;
    bool FTerminatorProduced = false;
    char FLastByte = 0;
};
