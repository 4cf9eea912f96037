#pragma once
// The connection I/O handler: an input buffer of received bytes not yet
// consumed, an optional write buffer, and the rules for reading lines,
// capturing dot-terminated blocks, and writing lines and streams. The
// transport (a socket, or a stream for stored messages) is supplied by a
// subclass through FillInput, CheckPeerClosed, WriteDirect, WaitReadable,
// IsConnected, Open and Close.
//
// A handler is used by one thread at a time. The cross-thread calls are
// Close (through a connection's Disconnect) and Abort, to end a blocked read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Core/IdBuffer.h"
#include "Core/IdComponent.h"
#include "Core/IdIntercept.h"
#include "Platform/IdStream.h"
#include "Platform/IdStrings.h"

enum TIdMaxLineAction { maException, maSplit };

using TIdDeadline = std::chrono::steady_clock::time_point;
// No deadline.
constexpr TIdDeadline IdNoDeadline = TIdDeadline::max();

// The connection was cut by Abort from another thread.
class EIdConnectionAborted : public EIdException {
public:
    EIdConnectionAborted() : EIdException("Connection aborted.") {}
};

constexpr int IdMaxLineLengthDefault = 16384;
constexpr int IdTimeoutDefault = -1;
constexpr int IdRecvBufferSizeDefault = 32768;
constexpr int IdSendBufferSizeDefault = 32768;

class TIdIOHandler : public TIdComponent {
public:
    TIdIOHandler();
    ~TIdIOHandler() override;

    // ---- Settings -------------------------------------------------------
    // Longest line ReadLine returns; 0 or less: no limit.
    int MaxLineLength() const { return FMaxLineLength; }
    void SetMaxLineLength(int AValue) { FMaxLineLength = AValue; }
    TIdMaxLineAction MaxLineAction() const { return FMaxLineAction; }
    void SetMaxLineAction(TIdMaxLineAction AValue) { FMaxLineAction = AValue; }
    // Most bytes taken per receive, and per chunk when reading into a stream.
    int RecvBufferSize() const { return FRecvBufferSize; }
    void SetRecvBufferSize(int AValue) { FRecvBufferSize = AValue > 0 ? AValue : 1; }
    // Chunk size when writing a stream.
    int SendBufferSize() const { return FSendBufferSize; }
    void SetSendBufferSize(int AValue) { FSendBufferSize = AValue > 0 ? AValue : 1; }
    // Longest wait for incoming bytes in milliseconds; -1 or 0: no limit.
    int ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int AValue) { FReadTimeout = AValue; }
    // Longest time in milliseconds one whole line may take to arrive when
    // ReadLine or CaptureLines uses its default time-out, however many bytes
    // come meanwhile (a peer dripping a byte at a time is cut too); -1 or 0:
    // none, ReadTimeout then limits each wait.
    int LineTimeout() const { return FLineTimeout; }
    void SetLineTimeout(int AValue) { FLineTimeout = AValue; }
    // Longest time in milliseconds one SendNow may wait for the peer to take
    // its bytes; past it the send fails with socket error 10060 "Connection
    // timed out.". -1 or 0: none. Honoured by socket transports.
    int SendTimeout() const { return FSendTimeout; }
    void SetSendTimeout(int AValue) { FSendTimeout = AValue; }
    // Most lines CaptureLines accepts (limit + 1 pass); 0 or less: no limit.
    int MaxCapturedLines() const { return FMaxCapturedLines; }
    void SetMaxCapturedLines(int AValue) { FMaxCapturedLines = AValue; }
    // Byte counts of streams are 8 bytes instead of 4.
    bool LargeStream() const { return FLargeStream; }
    void SetLargeStream(bool AValue) { FLargeStream = AValue; }
    // Connect time limit in milliseconds, set by the TCP client; 0: none.
    int ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int AValue) { FConnectTimeout = AValue; }
    // The moment every wait of socket transports ends by, whatever the time-outs
    // above allow: a receive then counts as timed out (EIdReadTimeout or -1,
    // as for ReadTimeout), a send fails as for SendTimeout, a connect with
    // EIdConnectTimeout. IdNoDeadline (the default): none.
    TIdDeadline Deadline() const { return FDeadline; }
    void SetDeadline(TIdDeadline AValue) { FDeadline = AValue; }

    // Any thread: cuts the connection at once (the transport shuts its socket
    // down without closing it) and makes every later receive, send and
    // connect of this handler fail with EIdConnectionAborted until
    // ResetAbort. Nothing in the base but the flag.
    virtual void Abort() { FAborted = true; }
    // Lets the handler connect again after an Abort. Owning thread.
    virtual void ResetAbort() { FAborted = false; }
    bool Aborted() const { return FAborted.load(); }

    const std::string& Host() const { return FHost; }
    virtual void SetHost(const std::string& AValue) { FHost = AValue; }
    int Port() const { return FPort; }
    virtual void SetPort(int AValue) { FPort = AValue; }
    // "host:port" (the port only when > 0); setting a text without ":"
    // changes nothing, otherwise splits at the last ":" (a port that is no
    // number becomes the default port).
    virtual std::string Destination() const;
    virtual void SetDestination(const std::string& AValue);

    // Sees every chunk received and sent (borrowed; forgotten when destroyed).
    TIdConnectionIntercept* Intercept() const { return FIntercept; }
    virtual void SetIntercept(TIdConnectionIntercept* AValue);

    // ---- State ----------------------------------------------------------
    // Received bytes not yet consumed. Its removals report read progress.
    TIdBuffer& InputBuffer() { return FInputBuffer; }
    bool InputBufferIsEmpty() const { return FInputBuffer.Size() == 0; }
    // A whole line (up to an LF) is buffered.
    bool InputLineWaiting() const { return FInputBuffer.Peek().find('\n') != std::string_view::npos; }
    // Bytes collected in the write buffer (0 when it is not open).
    int WriteBufferSize() const { return FWriteBuffer ? FWriteBuffer->Size() : 0; }
    bool Opened() const { return FOpened.load(); }
    // A receive returned no bytes: the peer has closed.
    bool ClosedGracefully() const { return FClosedGracefully.load(); }
    // Describe the last ReadLine.
    bool ReadLnSplit() const { return FReadLnSplit; }
    bool ReadLnTimedOut() const { return FReadLnTimedOut; }

    // ---- Transport ------------------------------------------------------
    // Waits for and receives bytes into the input buffer: the count received,
    // -1 on time-out (when not failing on it), 0 when nothing more can come.
    // ATimeout -1: ReadTimeout. Throws EIdReadTimeout, EIdConnClosedGracefully,
    // EIdException "Not Connected", EIdClosedSocket, EIdSocketError.
    virtual int FillInput(bool ARaiseExceptionIfDisconnected = true, int ATimeout = IdTimeoutDefault,
                          bool ARaiseExceptionOnTimeout = true) = 0;
    // Whether the connection has ended (closing the handler when the peer has
    // closed). Throws EIdConnClosedGracefully when ended, ARaise is set and
    // (AIgnoreBuffer is set or the input buffer is empty).
    virtual bool CheckPeerClosed(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = true) = 0;
    // When connected, FillInput without failures with ATimeout; else 0.
    virtual int WaitForInput(int ATimeout = IdTimeoutDefault);
    // Whether bytes can be received within AMSec; false in the base.
    virtual bool WaitReadable(int AMSec);
    // Connected, or unread bytes remain.
    virtual bool IsConnected();
    // Clears the flags and both buffers, then marks the handler opened.
    virtual void Open();
    // Runs the intercept's disconnect hook; in any case clears the opened flag
    // and empties the write buffer.
    virtual void Close();
    // Sets the peer-closed flag.
    virtual void MarkPeerClosed() { FClosedGracefully = true; }
    // Ends a connection accepted by a server (nothing here).
    virtual void AcceptDone() {}

    // ---- Reading --------------------------------------------------------
    // One line without its terminator (ATerminator empty: LF; with LF a CR
    // before it is dropped too). ATimeout -1: ReadTimeout per wait; an explicit
    // timeout also limits the whole line. On time-out returns "" with
    // ReadLnTimedOut set (buffered bytes stay). AMaxLineLength -1:
    // MaxLineLength. Throws EIdReadLnMaxLineLengthExceeded (maException; the
    // bytes stay buffered), EIdConnClosedGracefully (also with a partial line
    // buffered, which is never returned), socket errors.
    virtual std::string ReadLine(std::string_view ATerminator = "\n", int ATimeout = IdTimeoutDefault,
                                 int AMaxLineLength = -1);
    // ReadLine with maSplit for this call; VWasSplit is ReadLnSplit.
    std::string ReadLineSplit(bool& VWasSplit, std::string_view ATerminator = "\n",
                              int ATimeout = IdTimeoutDefault, int AMaxLineLength = -1);
    // Repeats ReadLine, trimming blanks and control characters from both ends,
    // until the result is not empty or ATries lines were read.
    virtual std::string ReadNonEmptyLine(int ATries = 2147483647);
    // ReadLine with ATerminator; a line equal to ADelim sets VAtEnd and is
    // returned as read; otherwise one leading "." is removed.
    std::string ReadDotLine(bool& VAtEnd, std::string_view ATerminator = "\n", std::string_view ADelim = ".");
    // Reads lines until one equals ADelim (not stored), adding each to ADest
    // (a list) or writing it with CR LF (a stream); with AUnstuff a leading
    // ".." loses its first ".". Returns the lines stored. Throws
    // EIdMaxCaptureLineExceeded past MaxCapturedLines, EIdReadTimeout when a
    // line read times out (LineTimeout, else ReadTimeout per wait), and
    // ReadLine's errors.
    // The list form reads with ReadLine (so MaxLineLength applies) and ends
    // at any ADelim line; it serves stored text.
    // The stream form takes message data from a peer: lines of any length
    // (a long line goes to the stream in pieces, so memory stays bounded)
    // that end at CR LF, a lone LF or a lone CR (a CR at the end of one
    // receive and an LF at the start of the next are one CR LF); every line
    // is written with CR LF, so the stream holds no other line end. ADelim
    // ends the data only between CR LF line ends, so a bare line end inside
    // cannot end it early. A block in which no CR LF line end was seen may
    // also end with ADelim between bare line ends.
    virtual int CaptureLines(TStrings& ADest, std::string_view ADelim = ".", bool AUnstuff = true);
    virtual int CaptureLines(TStream& ADest, std::string_view ADelim = ".", bool AUnstuff = true);
    // ACount > 0: waits until ACount bytes are buffered (each wait fails with
    // EIdReadTimeout when it runs out, and when the peer has closed), then
    // takes them. ACount < 0: one wait with no failure on time-out, then all
    // buffered bytes. With AAppend the bytes are added to VBuffer.
    virtual void ReadExactBytes(std::string& VBuffer, int ACount, bool AAppend = true);
    std::string ReadBytes(int ACount);
    char ReadChar();
    int32_t ReadInt32(bool AConvert = true);
    int64_t ReadInt64(bool AConvert = true);
    // Reads ACount bytes into AStream (-1 and not AReadUntilDisconnect: the
    // count is read first, 4 or 8 bytes big-endian). With
    // AReadUntilDisconnect the peer's close ends the read. Read progress.
    virtual void ReadToStream(TStream& AStream, int64_t AByteCount = -1, bool AReadUntilDisconnect = false);
    // Everything until the peer closes (250 ms waits); errors end it quietly.
    virtual std::string ReadAll();

    // ---- Writing --------------------------------------------------------
    // Nothing for empty text.
    virtual void WriteText(std::string_view AText);
    // The text followed by CR LF.
    virtual void WriteLine(std::string_view AText = {});
    // All lines (optionally preceded by their count, 4 bytes big-endian) in one
    // send through the write buffer; what was collected is sent also when a
    // write fails part-way. Inside an open write buffer the lines just join it.
    virtual void WriteLines(const TStrings& ALines, bool AWriteLinesCount = false);
    // Lines with a leading "." doubled, then "." when AWriteTerm.
    virtual void WriteDotStuffedLines(const TStrings& ALines, bool AWriteTerm = true);
    void WriteChar(char AValue);
    void WriteInt32(int32_t AValue, bool AConvert = true);
    void WriteInt64(int64_t AValue, bool AConvert = true);
    // ASize < 0: from the position to the end; 0: the whole stream from 0;
    // > 0: that many bytes from the position. Throws
    // EIdIOHandlerRequiresLargeStream, EIdNoDataToRead. Write progress.
    virtual void WriteFromStream(TStream& AStream, int64_t ASize = -1, bool AWriteByteCount = false);
    // Sends a whole file (others may not write it meanwhile); returns its size.
    // Throws EIdFileNotFound "File \"<name>\" not found", EIdFileOpenError.
    virtual int64_t WriteFileContents(const std::string& AFileName);

    // Write buffer: Open makes (or empties) it with a flush threshold (-1: no
    // automatic flush); Flush sends the first ACount bytes (-1: all); Close
    // flushes everything and removes it (also when the flush fails); Clear
    // empties it; Cancel removes it unsent.
    virtual void OpenWriteBuffer(int AThreshold = -1);
    virtual void FlushWriteBuffer(int AByteCount = -1);
    virtual void CloseWriteBuffer();
    virtual void ClearWriteBuffer();
    virtual void CancelWriteBuffer();
    bool WriteBufferOpen() const { return FWriteBuffer != nullptr; }

    // Nothing for no bytes; into the write buffer when open (flushing each
    // threshold's worth), else SendNow.
    virtual void SendBytes(const std::string& ABytes);
    // Fails when the connection has ended (CheckPeerClosed), gives the bytes
    // to the intercept's send hook, then WriteDirect.
    virtual void SendNow(std::string ABytes);

protected:
    // The transport's write of all of ABytes.
    virtual void WriteDirect(const std::string& ABytes) = 0;
    // Passes received bytes through the intercept and appends them to the
    // input buffer; returns the count that entered it.
    int TakeReceived(std::string ABytes);
    void Notification(TIdComponent& AComponent) override;
    // The port a destination without a port number gets; 0 in the base.
    virtual int DestinationDefaultPort() const { return 0; }

    // AMs (-1: no limit) shortened to what is left until the deadline; 0
    // once it has passed.
    int WithinDeadline(int AMs) const;
    bool DeadlinePassed() const {
        return FDeadline != IdNoDeadline && std::chrono::steady_clock::now() >= FDeadline;
    }
    // Milliseconds the send running in SendNow may still wait for the peer
    // (SendTimeout and the deadline, counted from the start of that send;
    // outside SendNow, SendTimeout from now); -1: no limit, 0: none left.
    int SendWaitLeft() const;

    std::atomic<bool> FOpened{false};
    std::atomic<bool> FClosedGracefully{false};
    std::atomic<bool> FAborted{false};

private:
    // Waits for more input for a line read that started at AStart: the
    // line's remaining time under LineTimeout, else one ReadTimeout wait.
    // Throws EIdReadTimeout when the time is up.
    void FillInputForLine(uint32_t AStart);

    int FMaxLineLength = IdMaxLineLengthDefault;
    TIdMaxLineAction FMaxLineAction = maException;
    int FRecvBufferSize = IdRecvBufferSizeDefault;
    int FSendBufferSize = IdSendBufferSizeDefault;
    int FReadTimeout = IdTimeoutDefault;
    int FLineTimeout = IdTimeoutDefault;
    int FSendTimeout = IdTimeoutDefault;
    int FMaxCapturedLines = -1;
    bool FLargeStream = false;
    int FConnectTimeout = 0;
    TIdDeadline FDeadline = IdNoDeadline;
    TIdDeadline FSendUntil = IdNoDeadline;  // the end of the running send
    std::string FHost;
    int FPort = 0;
    TIdConnectionIntercept* FIntercept = nullptr;
    TIdBuffer FInputBuffer;
    std::unique_ptr<TIdBuffer> FWriteBuffer;
    int FWriteBufferThreshold = -1;
    bool FReadLnSplit = false;
    bool FReadLnTimedOut = false;
};
