/*
 * Received splits incoming bytes into lines and keeps an unfinished line in FHeld. It passes each
 * line to Line, which shows, masks or counts it according to FState. Sent reads the server's final
 * reply lines and moves FState out of AUTH or pending DATA once the replies queued ahead of it are
 * counted off. FPending and FAhead link the two directions, so Received and Sent must each see
 * every chunk of the connection in order, and Flush comes last.
 */
#include "Protocols/IdSMTPLogMask.h"

#include "Platform/IdGlobal.h"

namespace {

std::string_view LineEnd(std::string_view ALine) {
    if (ALine.size() >= 2 && ALine.substr(ALine.size() - 2) == "\r\n") return ALine.substr(ALine.size() - 2);
    if (!ALine.empty() && ALine.back() == '\n') return ALine.substr(ALine.size() - 1);
    return {};
}

// The first word of a command line, and what follows it, without the line end.
std::string_view Word(std::string_view AText, std::size_t& APos) {
    while (APos < AText.size() && (AText[APos] == ' ' || AText[APos] == '\t')) ++APos;
    // APos ends just past the word, so the next call yields the following word; an empty view
    // means no word is left.
    const std::size_t start = APos;
    while (APos < AText.size() && AText[APos] != ' ' && AText[APos] != '\t') ++APos;
    return AText.substr(start, APos - start);
}

bool IsWord(std::string_view AWord, std::string_view AName) {
    return Id::UpperCase(std::string(AWord)) == AName;
}

}  // namespace

std::string TIdSMTPLogMask::DataEntry(uint64_t ABytes) {
    return "[message data: " + std::to_string(ABytes) + " bytes]";
}

void TIdSMTPLogMask::Add(std::vector<std::string>& AEntries, std::string_view AText) {
    if (AText.empty()) return;
    // All lines of one call join a single entry; only a data count sets FNewEntry, so the "." line
    // after it opens a fresh entry.
    if (AEntries.empty() || FNewEntry)
        AEntries.emplace_back(AText);
    else
        AEntries.back() += AText;
    FNewEntry = false;
}

void TIdSMTPLogMask::Line(std::string_view ALine, bool AComplete, std::vector<std::string>& AEntries) {
    const bool lineStart = !FInLine;
    FInLine = !AComplete;
    if (FState == TState::stData || FState == TState::stDataPending) {
        const std::string_view text = ALine.substr(0, ALine.size() - LineEnd(ALine).size());
        // A lone "." ends the data only as a whole line: after 1200 data bytes the entries get
        // "[message data: 1200 bytes]" and then ".\r\n".
        if (FState == TState::stData && lineStart && AComplete && text == ".") {
            AEntries.push_back(DataEntry(FDataBytes));
            FNewEntry = true;
            FDataBytes = 0;
            FState = TState::stCommand;
            ++FPending;  // the end of data awaits its reply like a command
            Add(AEntries, ALine);
            return;
        }
        FDataBytes += ALine.size();
        return;
    }
    // A continuation piece follows its first piece: it is shown, or dropped entirely when that
    // first piece was masked.
    if (!lineStart) {
        if (!FLineHidden) Add(AEntries, ALine);
        return;
    }
    const std::string_view end = LineEnd(ALine);
    const std::string_view text = ALine.substr(0, ALine.size() - end.size());
    FLineHidden = true;
    if (FState == TState::stAuth) {
        Add(AEntries, std::string(Mask) + std::string(end));
        return;
    }
    std::size_t pos = 0;
    const std::string_view verb = Word(text, pos);
    // "AUTH PLAIN AGFs..." is shown as "AUTH PLAIN ***", while "AUTH LOGIN" is shown as is. An
    // incomplete piece is masked, since its rest may hold a response. FAhead counts the commands
    // sent earlier that still await replies.
    if (IsWord(verb, "AUTH")) {
        // The mechanism is no secret; what follows it is.
        Word(text, pos);
        std::string shown = std::string(text.substr(0, pos));
        if (!Word(text, pos).empty() || !AComplete) shown += std::string(" ") + Mask;
        Add(AEntries, shown + std::string(end));
        FState = TState::stAuth;
        FAhead = FPending++;
        return;
    }
    FLineHidden = false;
    if (IsWord(verb, "DATA") && Word(text, pos).empty()) {
        FState = TState::stDataPending;
        FAhead = FPending;
    }
    ++FPending;
    Add(AEntries, ALine);
}

std::vector<std::string> TIdSMTPLogMask::Received(std::string_view AChunk) {
    std::vector<std::string> entries;
    FNewEntry = false;
    FHeld.append(AChunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = FHeld.find('\n', start)) != std::string::npos; start = nl + 1)
        Line(std::string_view(FHeld).substr(start, nl + 1 - start), true, entries);
    FHeld.erase(0, start);
    // An unfinished line longer than MaxHeldLine goes out as a piece; FInLine then makes the rest
    // of it a continuation.
    if (FHeld.size() > MaxHeldLine) {
        Line(FHeld, false, entries);
        FHeld.clear();
    }
    return entries;
}

void TIdSMTPLogMask::Sent(std::string_view AChunk) {
    FSentHeld.append(AChunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = FSentHeld.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view line = std::string_view(FSentHeld).substr(start, nl - start);
        // Only the last line of a reply ("250 ok", not "250-...") ends it.
        if (line.size() < 3 || (line.size() > 3 && line[3] == '-')) continue;
        const std::string_view code = line.substr(0, 3);
        if (code == "334") continue;  // a challenge: the AUTH exchange goes on
        if (FPending > 0) --FPending;
        if (FState != TState::stAuth && FState != TState::stDataPending) continue;
        // Replies to commands pipelined before AUTH or DATA come first.
        if (FAhead > 0) {
            --FAhead;
            continue;
        }
        // With pipelined MAIL, RCPT and DATA, FAhead is 2, so the two 250 replies are skipped and
        // 354 opens the data. Any other final reply returns to commands; either way FDataBytes
        // restarts at zero.
        FState = FState == TState::stDataPending && code == "354" ? TState::stData : TState::stCommand;
        FDataBytes = 0;
    }
    FSentHeld.erase(0, start);
    if (FSentHeld.size() > MaxHeldLine) FSentHeld.clear();
}

std::vector<std::string> TIdSMTPLogMask::Flush() {
    std::vector<std::string> entries;
    FNewEntry = false;
    if (!FHeld.empty()) Line(FHeld, false, entries);
    FHeld.clear();
    // Data that never saw its "." is reported by its byte count; FState is left as it is.
    if ((FState == TState::stData || FState == TState::stDataPending) && FDataBytes > 0)
        entries.push_back(DataEntry(FDataBytes));
    FDataBytes = 0;
    return entries;
}
