#pragma once
// What a session log may show of an SMTP session: a socket-free filter that
// follows the dialogue over the bytes received and sent, so that the log
// never becomes a copy of the secrets and messages it records. Everything a
// client sends from AUTH up to the server's final reply to it is masked (the
// initial response and every answer to a challenge), and message data is
// shown as its byte count only. One filter serves one connection, on its
// thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TIdSMTPLogMask {
public:
    // What replaces a hidden client line (its line end is kept).
    static constexpr const char* Mask = "***";
    // Longest incomplete line held back for the next chunk; a longer one is
    // shown (or hidden) in pieces.
    static constexpr std::size_t MaxHeldLine = 8192;

    // The log entries for one received chunk, in order (possibly none):
    // complete lines as received or masked, and, where message data ended,
    // one entry "[message data: N bytes]" for it. An incomplete last line
    // is held until its line end arrives.
    std::vector<std::string> Received(std::string_view AChunk);
    // Follows the server's replies: the final reply to AUTH (any code but
    // 334) ends the masking; the reply to DATA (354 or a refusal) starts or
    // cancels the message data.
    void Sent(std::string_view AChunk);
    // The entries still held when the connection ends: an incomplete line,
    // or the count of message data that never saw its end.
    std::vector<std::string> Flush();

    static std::string DataEntry(uint64_t ABytes);

private:
    enum class TState { stCommand, stAuth, stDataPending, stData };
    // Shows one line (with its line end) or, when AComplete is false, a
    // piece of one; appends to AEntries.
    void Line(std::string_view ALine, bool AComplete, std::vector<std::string>& AEntries);
    void Add(std::vector<std::string>& AEntries, std::string_view AText);

    TState FState = TState::stCommand;
    std::string FHeld;         // received bytes of an incomplete line
    std::string FSentHeld;     // sent bytes of an incomplete reply line
    bool FInLine = false;      // a piece of the current line was shown already
    bool FLineHidden = false;  // ... and it was masked
    uint64_t FDataBytes = 0;   // message data since the 354 reply
    bool FNewEntry = false;    // the next text starts a new entry
    uint64_t FPending = 0;     // client commands still awaiting their final reply
    uint64_t FAhead = 0;       // ... of them, before the AUTH or DATA awaited
};
