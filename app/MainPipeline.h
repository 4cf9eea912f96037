#pragma once
// The message pipeline's detach half: one received message is stored beside
// the program, read back into a message, its attachments are saved into the
// folder of every local recipient, and the relay half takes it to the
// others.
// The SMTP server's message-received handler (app/MainSession.cpp) runs it.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/PipelineHost.h"

class TIdAttachment;
class TIdMessage;
class TStream;
class TStrings;

// Runs one message through the pipeline on the calling (connection) thread:
// it is stored under a name of its own and read first, then handled under
// AHost's pipeline lock; AMsg is read from its start. The envelope decides
// who gets what: every recipient once, a local one (every one without a
// relay host, else one of a detach domain) by the attachments in the folder
// of its local part, the others by one relay to exactly them. All or
// nothing: when a file cannot be saved or the relay fails, the files saved
// are removed again and no post-run program starts. An empty envelope, or
// with a relay host an address without a domain, is refused. Console lines,
// labels and the display go through AHost. Never throws: every failure
// becomes an "ERROR: " line and the result (with ARefusal filled when
// given); the stored file is always deleted. AStarted is when the message's
// data ended: the run, the wait for the lock included, is over within the
// host's handling limit from then.
TPipelineResult RunMessagePipeline(
    TPipelineHost& AHost, TStream& AMsg, const TSessionEnvelope& AEnvelope = {},
    TPipelineRefusal* ARefusal = nullptr,
    std::chrono::steady_clock::time_point AStarted = std::chrono::steady_clock::now());

// The reader hook the pipeline reads messages with: attachments are held in
// memory until those of one message hold AttachmentMemoryBudget bytes, the
// rest in unnamed temporary files, so that a small attachment costs no file
// before it is saved.
constexpr std::size_t AttachmentMemoryBudget = std::size_t(1) << 20;
void KeepAttachmentInMemory(TIdMessage& AMsg, const TStrings& AHeaders, TIdAttachment*& AAttachment);

// Writes the whole of AMsg, from its start, into a new (or emptied) file so
// that the message reader reads back exactly the lines received: a line that
// begins with "." is written with one more "." in front. Reads and writes
// in blocks of ABlockSize bytes. Throws the file or stream error.
void WriteStoredMessage(TStream& AMsg, const std::string& APath, std::size_t ABlockSize = 65536);
// The same into AOut, from its position.
void WriteStoredMessage(TStream& AMsg, TStream& AOut, std::size_t ABlockSize = 65536);
