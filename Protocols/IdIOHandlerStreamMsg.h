#pragma once
// The I/O handler the message reader reads a stored message through: the
// receive stream is read in blocks of at most 32768 bytes, and when it is
// exhausted the handler supplies the terminator line "." once (".\r\n" after
// LF, "\n.\r\n" after CR, else "\r\n.\r\n"), so that every stored text ends
// like transmitted message data. Line reading follows the handler rules;
// ReadMessageLine and ReadMessageLinePiece are the reader's fast path, which
// take lines straight from the block without copying them through the input
// buffer.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "Protocols/IdIOHandlerStream.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

class TIdIOHandlerStreamMsg : public TIdIOHandlerStream {
public:
    // AReceiveStream is read from its position; it is borrowed and not closed.
    explicit TIdIOHandlerStreamMsg(TStream& AReceiveStream);

    // Produces the next block, or the terminator once; 0 afterwards.
    int FillInput(bool ARaiseExceptionIfDisconnected = true, int ATimeout = IdTimeoutDefault,
                  bool ARaiseExceptionOnTimeout = true) override;
    // Ended once the terminator was produced and handed on.
    bool CheckPeerClosed(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = true) override;
    // Connected until the terminator was produced and every byte was read.
    bool IsConnected() override;
    void Open() override;

    // One line of message text, dot rules applied: false at the line "."
    // (message end); else ALine (replaced, capacity reused) is the line with
    // one leading "." removed. AMaxLength < 0: a line longer than
    // MaxLineLength throws EIdReadLnMaxLineLengthExceeded; 0: no limit.
    // ATerminator is "\n" (a CR before it is dropped) or "\r\n". Throws
    // EIdConnClosedGracefully when asked past the end.
    bool ReadMessageLine(std::string& ALine, std::string_view ATerminator, int AMaxLength);
    // The next piece of a line, at most MaxLineLength bytes (the whole line
    // when MaxLineLength <= 0), into APiece. AComplete tells whether the line
    // ended with this piece. AFirst marks a line's first piece: only there the
    // dot rules apply (false at the line ".").
    bool ReadMessageLinePiece(std::string& APiece, bool& AComplete, bool AFirst,
                              std::string_view ATerminator);
    // ReadMessageLinePiece without a copy: AView points into the handler's
    // block (or its scratch line) and stays valid until the next read.
    bool ReadMessageLineView(std::string_view& AView, bool& AComplete, bool AFirst,
                             std::string_view ATerminator);
    // The quick way through lines that need no rule: the next line with
    // terminator "\n" (a CR before it dropped), when it lies whole in the
    // block within MaxLineLength and does not start with "."; else false,
    // reading nothing, and the line takes ReadMessageLineView. ALine points
    // into the block until the next read.
    bool NextPlainLine(std::string_view& ALine) {
        if (FHead == FTail || !InputBufferIsEmpty()) return false;
        const char* p = FBlock.data() + FHead;
        const std::size_t avail = FTail - FHead;
        const std::size_t scan =
            MaxLineLength() > 0 ? std::min(avail, std::size_t(MaxLineLength()) + 1) : avail;
        const char* lf = FindLineFeed(p, scan);
        if (!lf || *p == '.') return false;
        std::size_t n = std::size_t(lf - p);
        FHead += n + 1;
        if (n > 0 && p[n - 1] == '\r') --n;
        ALine = std::string_view(p, n);
        return true;
    }
    // Up to ACount raw bytes; fewer only at the end of the data.
    std::size_t ReadRaw(void* ABuffer, std::size_t ACount);
    // The bytes still to be read (what the stream tells of its size), or -1
    // when the stream cannot tell.
    int64_t BytesToCome();

private:
    // The first LF among ALength bytes, or null. Lines are short, so an
    // inline scan beats a library call that is tuned for long ranges.
    static const char* FindLineFeed(const char* AData, std::size_t ALength) {
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128i lf = _mm_set1_epi8('\n');
        for (; i + 16 <= ALength; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AData + i));
            if (const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)))
                return AData + i + __builtin_ctz(unsigned(mask));
        }
#endif
        return static_cast<const char*>(std::memchr(AData + i, '\n', ALength - i));
    }
    // Loads the next block (or the terminator); false when nothing more can come.
    bool NextBlock();
    // Bytes the base's line reading pulled into the input buffer go back in
    // front of the block, so both ways of reading see one sequence.
    void ReclaimInputBuffer();
    // A raw line piece of at most AMax bytes (0: no limit) without dot rules;
    // with AFailOnLong a longer line throws instead of being split.
    void ReadRawPiece(std::string& APiece, bool& AComplete, std::size_t AMax, std::string_view ATerminator,
                      bool AFailOnLong);

    std::string FBlock;
    std::string FScratch;
    std::size_t FHead = 0;
    std::size_t FTail = 0;
    bool FTerminatorProduced = false;
    char FLastByte = 0;
};
