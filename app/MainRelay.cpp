#include "app/MainRelay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <set>

#include "Core/IdReplySMTP.h"
#include "Core/IdSSLOpenSSL.h"
#include "Platform/IdCharset.h"
#include "Platform/IdDateTime.h"
#include "Platform/IdException.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdHostAddress.h"
#include "Platform/IdPrefixedStream.h"
#include "Platform/IdStream.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdSASLMechanisms.h"
#include "Protocols/IdSMTP.h"
#include "Protocols/IdSMTPReplies.h"
#include "Protocols/IdText.h"
#include "app/ExternalPrograms.h"
#include "app/PdfSecurity.h"
#include "app/PipelineRules.h"
#include "app/QueueDelivery.h"
#include "app/SecretMask.h"
#include "app/UpstreamClient.h"

bool IsPdfAttachment(const std::string& AFilename, const std::string& AContentType,
                     const std::string& AHead) {
    return Id::LowerCase(Id::ExtractFileExt(AFilename)) == ".pdf" ||
           Id::TextIsSame(Id::Trim(AContentType), "application/pdf") || LooksLikePdf(AHead);
}

namespace {

using std::chrono::steady_clock;

// A refusal of our own (not the upstream's), told to the client without
// local paths; the console gets the full text.
class EIdRelayRefused : public EIdException {
public:
    EIdRelayRefused(const std::string& AConsoleText, const TIdSMTPReplyText& AReply)
        : EIdException(AConsoleText), Reply(AReply) {}
    const TIdSMTPReplyText& Reply;
};

// The first bytes of a stream or file, to tell a PDF by its content.
std::string StreamHead(TStream& AStream) {
    std::string head(1024, '\0');
    head.resize(AStream.Read(head.data(), head.size()));
    return head;
}

bool FileHasEightBit(const std::string& APath) {
    TFileStream f(APath, fmOpenRead | fmShareDenyNone);
    std::string block(65536, '\0');
    while (const std::size_t n = f.Read(block.data(), block.size()))
        for (std::size_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(block[i]) >= 0x80) return true;
    return false;
}

bool IsAscii(std::string_view AText) {
    return std::all_of(AText.begin(), AText.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsForwardedMessage(const TIdMessagePart& APart) {
    return Id::TextIsSame(Id::Trim(APart.ContentType), "message/rfc822");
}

// Whether a forwarded message (the content of a message/rfc822 part) holds
// a PDF anywhere, forwarded messages inside it included.
bool ForwardedHoldsPdf(TStream& AContent, int ADepth = 0) {
    TIdMessage inner;
    inner.ReadFromStream(AContent);
    for (int i = 0; i < inner.Parts().Count(); ++i) {
        auto* attachment = dynamic_cast<TIdAttachment*>(&inner.Parts()[i]);
        if (!attachment) continue;
        TStream& content = attachment->OpenReadStream();
        bool pdf = false;
        try {
            if (IsForwardedMessage(*attachment))
                // Nesting deeper than any mail program writes is refused as a PDF would be.
                pdf = ADepth >= 8 || ForwardedHoldsPdf(content, ADepth + 1);
            else
                pdf = IsPdfAttachment(attachment->Filename, attachment->ContentType, StreamHead(content));
        } catch (...) {
            attachment->CloseReadStream();
            throw;
        }
        attachment->CloseReadStream();
        if (pdf) return true;
    }
    return false;
}

// Milliseconds left until ADeadline, at most ALimit, at least 1.
int Within(std::chrono::milliseconds ALimit, steady_clock::time_point ADeadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - steady_clock::now());
    if (ADeadline == steady_clock::time_point::max()) left = ALimit;
    return static_cast<int>(std::max<int64_t>(1, std::min(ALimit.count(), left.count())));
}

// A new Message-ID for a message that came without one: providers refuse
// mail that has none.
std::string NewMessageId() {
    std::string host, error;
    if (!Id::LocalHostName(host, error) || host.empty()) host = "localhost";
    return "<" + HexForm(DrawMessageNumber()) + HexForm(steady_clock::now().time_since_epoch().count()) +
           ".tarvix@" + host + ">";
}

// The received text's header block without its Bcc fields, and where the
// body starts; a Bcc header must not travel with the message it hides.
struct TFilteredHeader {
    std::string Header;
    int64_t BodyStart = 0;
    bool Changed = false;
};

TFilteredHeader WithoutBcc(TStream& AText) {
    TFilteredHeader result;
    std::string pending, block(16384, '\0');
    bool skipping = false;
    int64_t consumed = 0;
    for (;;) {
        const std::size_t n = AText.Read(block.data(), block.size());
        pending.append(block.data(), n);
        std::size_t from = 0;
        for (std::size_t lf; (lf = pending.find('\n', from)) != std::string::npos; from = lf + 1) {
            const std::string_view line(pending.data() + from, lf + 1 - from);
            consumed += int64_t(line.size());
            const bool blank = line == "\n" || line == "\r\n";
            if (!blank && (line[0] == ' ' || line[0] == '\t')) {
                if (!skipping) result.Header.append(line);
                continue;
            }
            skipping = !blank && line.size() >= 4 && Id::TextIsSame(line.substr(0, 4), "bcc:");
            if (skipping) {
                result.Changed = true;
                continue;
            }
            result.Header.append(line);
            if (blank) {
                result.BodyStart = consumed;
                return result;
            }
        }
        pending.erase(0, from);
        if (n == 0) break;
    }
    // No body: the whole text was header.
    if (!skipping) result.Header.append(pending);
    result.BodyStart = consumed + int64_t(pending.size());
    return result;
}

// The relay's temporary folder G and the clear copies in it, gone whatever happens.
class TRelayFolder {
public:
    TRelayFolder(TPipelineHost& AHost) : FForm(AHost) {}
    ~TRelayFolder() { Remove(); }
    const std::string& Path() const { return FPath; }
    void Create(const std::string& APath) {
        FPath = APath;
        if (!Id::DirectoryExists(FPath) && !Id::CreateDir(FPath))
            throw EIdException("Cannot create folder " + FPath + ": " + std::strerror(errno));
    }
    void Remove() {
        if (FPath.empty() || !Id::DirectoryExists(FPath)) return;
        DeleteAllFilesInDir(FPath);
        if (Id::RemoveDir(FPath)) FForm.InsertStatusLine("RemoveDir OK");
        FPath.clear();
    }

private:
    TPipelineHost& FForm;
    std::string FPath;
};

// The text of the rebuilt message: every inline text/plain part in order,
// an empty line between them, or the body of a message that is one text.
struct TBodyText {
    TStrings Lines;
    std::string CharSet;
};

class TBodyCollector {
public:
    void Add(const TPackedStrings& ALines, const std::string& ACharSet) {
        FPieces.push_back({ALines.Text(), Id::LowerCase(Id::Trim(ACharSet))});
    }
    bool Empty() const { return FPieces.empty(); }
    TBodyText Take() {
        // Parts in one charset keep their bytes and label; parts in several
        // are each converted, and the whole is UTF-8. ASCII fits any charset.
        std::string charset;
        bool mixed = false;
        for (const auto& [text, cs] : FPieces) {
            if (IsAscii(text)) continue;
            const std::string name = cs.empty() ? std::string("us-ascii") : cs;
            if (charset.empty())
                charset = name;
            else if (charset != name)
                mixed = true;
        }
        TBodyText body;
        if (!mixed && charset.empty() && !FPieces.empty()) charset = FPieces.front().second;
        body.CharSet = mixed ? std::string("utf-8") : charset;
        for (std::size_t i = 0; i < FPieces.size(); ++i) {
            if (i > 0) body.Lines.Add("");
            const std::string text =
                mixed ? Id::BytesToUtf8(FPieces[i].first, FPieces[i].second) : FPieces[i].first;
            TPackedStrings lines;
            lines.SetText(text);
            // A part's trailing empty lines are the reader's line end, not text.
            int count = lines.Count();
            while (count > 0 && lines[count - 1].empty()) --count;
            int k = 0;
            for (const std::string& line : lines) {
                if (k++ == count) break;
                body.Lines.Add(line);
            }
        }
        return body;
    }

private:
    std::vector<std::pair<std::string, std::string>> FPieces;
};

class TRelayRun {
public:
    TRelayRun(TPipelineHost& AHost, TIdMessage& AMsg, const std::string& AStoredPath,
              const std::string& AAddress, const TSessionEnvelope& AEnvelope, const TRelayLimits& ALimits,
              TPipelineRefusal& ARefusal, TRelayOutcome& AOutcome, TQueueDelivery* AQueue = nullptr)
        : FQueue(AQueue),
          FForm(AHost),
          FMsg(AMsg),
          FStoredPath(AStoredPath),
          FAddress(AAddress),
          FEnvelope(AEnvelope),
          FLimits(ALimits),
          FRefusal(ARefusal),
          FFolder(AHost),
          FOutcome(AOutcome),
          FUpstream(AHost.Settings(), AHost.ProgramFolder(), FMask),
          FSMTP(FUpstream.SMTP()) {
        FMask.AddPassword(FEnvelope.Password);
    }

    // The queue's id of the message once queued.
    const std::string& QueuedId() const { return FQueuedId; }

    TPipelineResult Run() {
        TPipelineResult result = TPipelineResult::prAccepted;
        try {
            Send();
            KeepFinalReply();
        } catch (const EIdSMTPReplyError& e) {
            const bool forGood = e.ErrorCode() >= 500 && e.ErrorCode() < 600;
            result = Failed(e.what(), forGood ? &IdSMTPReplies::UpstreamRefused : nullptr, EnhancedOf(e));
        } catch (const EIdSMTPInvalidAddress& e) {
            result = Failed(e.what(), &IdSMTPReplies::EnvelopeAddressInvalid);
        } catch (const EIdRelayRefused& e) {
            result = Failed(e.what(), &e.Reply);
        } catch (const EIdPdfNotProtected& e) {
            result = Failed(e.what(), &IdSMTPReplies::PdfNotProtected);
        } catch (const EIdPdfToolMissing& e) {
            result = Failed(std::string(e.what()) + "; provide it with: ln -s \"$(command -v pdftk)\" " +
                                FForm.ProgramFolder() + "pdftk (the service links it by itself)",
                            nullptr);
        } catch (const std::exception& e) {
            result = Failed(FUpstream.Explain(e), nullptr);
        }
        FFolder.Remove();
        Finish();
        return result;
    }

private:
    void Send() {
        if (!FQueue) {
            FUpstream.Prepare(FForm.HostText(), FForm.PortText());
            FOutcome.Server = FUpstream.Server();
            FForm.ApplyConsoleRule();
            FForm.InsertStatusLine("Connecting to server " + FSMTP.Host());
        }

        // A bounce stays a bounce (RFC 5321 4.5.5): FromAddress changes only its header.
        std::string from = FEnvelope.From;
        if (!FForm.Settings().FromAddress.empty() && !from.empty()) {
            TIdEMailAddressItem item;
            item.SetText(FForm.Settings().FromAddress);
            from = item.Address();
        }
        const bool rebuilt = !FEnvelope.Password.empty();
        const bool overrides = !FForm.Settings().FromAddress.empty() || !FForm.Settings().Subject.empty() ||
                               !FForm.Settings().BodyText.empty();
        if (rebuilt) {
            TIdMessage built;
            TIdText& text = Build(built);
            ApplyOverrides(built, &text);
            Deliver(built, from);
        } else if (overrides) {
            ApplyOverrides(FMsg, TextPartOf(FMsg));
            FMsg.BccList.Clear();
            Deliver(FMsg, from);
        } else {
            // Unchanged means unchanged: the text as received, signatures
            // intact, but for a Bcc header, which would name the hidden.
            TFileStream text(FStoredPath, fmOpenRead | fmShareDenyWrite);
            TFilteredHeader header = WithoutBcc(text);
            text.SetPosition(0);
            TPrefixedStream filtered(std::move(header.Header), text, header.BodyStart);
            TStream& out = header.Changed ? static_cast<TStream&>(filtered) : static_cast<TStream&>(text);
            if (FQueue) {
                Enqueue(from, [&](TStream& AOut) { AOut.CopyFrom(out, 0); });
                return;
            }
            Connect();
            FSMTP.SendMailText(out, from, FEnvelope.Recipients);
        }
    }

    // A message of our making goes to the upstream now, or into the queue
    // as the text it would send; the upstream is not known yet, so 8-bit
    // text is written as if it took none.
    void Deliver(TIdMessage& AOut, const std::string& AFrom) {
        if (FQueue) {
            Enqueue(AFrom, [&](TStream& AText) { TIdSMTPBase::WriteMessageText(AOut, AText, false); });
            return;
        }
        Connect();
        FSMTP.SendMail(AOut, AFrom, FEnvelope.Recipients);
    }

    void Enqueue(const std::string& AFrom, const std::function<void(TStream&)>& AWrite) {
        TQueueEntry entry;
        entry.From = AFrom;
        entry.Created = QueueNow();
        entry.Client = FEnvelope.Client;
        entry.Login = FEnvelope.Login;
        entry.Subject = FMsg.Subject;
        entry.MessageId = FMsg.MessageId();
        for (const std::string& r : FEnvelope.Recipients) entry.Recipients.emplace_back(r);
        FQueuedId = FQueue->Enqueue(entry, AWrite);
        FForm.ApplyConsoleRule();
        FForm.InsertStatusLine("Queued " + FQueuedId + " for " + std::to_string(entry.Recipients.size()) +
                               " recipients");
    }

    void Connect() {
        // Each limit counts for a whole reply or send, and none goes past
        // the message's handling bound; switching off cuts the connection.
        FSMTP.SetDeadline(FLimits.Deadline);
        FSMTP.SetConnectTimeout(Within(FLimits.Connect, FLimits.Deadline));
        FSMTP.SetReadTimeout(Within(FLimits.Reply, FLimits.Deadline));
        FSMTP.SetSendTimeout(Within(FLimits.Reply, FLimits.Deadline));
        FSMTP.SetDataReplyTimeout(Within(FLimits.DataReply, FLimits.Deadline));
        FCut = FForm.SwitchOffSignal().Register([this] { FSMTP.Abort(); });
        FUpstream.Connect();
    }

    // The message's own Message-ID goes with what is sent in its stead.
    void KeepMessageId(TIdMessage& AOut) {
        std::string id = FMsg.MessageId();
        if (id.empty()) id = FMsg.RawHeaders.ValueOf("Message-ID");
        if (Id::Trim(id).empty()) id = NewMessageId();
        AOut.ExtraHeaders.SetValue("Message-ID", id);
    }

    // The new message of a logged-in client: one recipient, sender and
    // subject of the received one, its text, its files with every PDF locked.
    TIdText& Build(TIdMessage& AOut) {
        AOut.Recipients.Add().SetAddress(FAddress);
        AOut.From().SetAddress(FMsg.From().Address());
        AOut.Subject = FMsg.Subject;
        KeepMessageId(AOut);
        TIdText& text = AOut.Parts().Add<TIdText>();
        text.ContentType = "text/plain";
        text.ContentTransfer = "7bit";
        const int64_t v = DrawMessageNumber();
        FFolder.Create(FForm.ProgramFolder() + TimeText(Id::Now()) + HexForm(v) + "/");
        const std::string& folder = FFolder.Path();
        TBodyCollector body;
        std::set<std::string> headerNames;
        const bool plainBody = !Id::TextStartsWith(Id::Trim(FMsg.ContentType), "multipart/") &&
                               (Id::Trim(FMsg.ContentType).empty() ||
                                Id::TextStartsWith(Id::Trim(FMsg.ContentType), "text/plain"));
        if (plainBody && !FMsg.Body.Empty()) body.Add(FMsg.Body, FMsg.CharSet);
        for (int i = 0; i < FMsg.Parts().Count(); ++i) {
            TIdMessagePart& part = FMsg.Parts()[i];
            auto* source = dynamic_cast<TIdText*>(&part);
            if (ShowsInMessageDisplay(part.ContentType, source != nullptr)) {
                FForm.SetMemo1Lines(source->Body);
                body.Add(source->Body, source->CharSet);
            }
            if (auto* attachment = dynamic_cast<TIdAttachment*>(&part))
                AddAttachment(AOut, *attachment, folder, headerNames);
        }
        if (!body.Empty()) {
            TBodyText taken = body.Take();
            text.Body.Assign(taken.Lines);
            text.CharSet = taken.CharSet;
        }
        return text;
    }

    // One file of the received message, stored in G under a name the file
    // system takes (the header keeps the whole name), PDFs locked.
    void AddAttachment(TIdMessage& AOut, TIdAttachment& AAttachment, const std::string& AFolder,
                       std::set<std::string>& AHeaderNames) {
        std::string name = AAttachment.Filename.empty() ? std::string("attachment") : AAttachment.Filename;
        for (char& c : name)
            if (c == '/' || c == '\0') c = '_';
        std::string ext = Id::ExtractFileExt(name);
        if (ext.size() > 32) ext.clear();
        const std::string base = name.substr(0, name.size() - ext.size());
        int64_t n = 1;
        const std::string headerName = FreeFileName(
            base, ext, n, [&](const std::string& c) { return AHeaderNames.count(c) > 0; }, false);
        AHeaderNames.insert(headerName);
        const std::string headerBase = headerName.substr(0, headerName.size() - ext.size());
        const std::string diskName = FreeFileName(
            [&](const std::string& AMark) {
                const std::size_t room = MaxFileNameBytes - AMark.size() - ext.size();
                return std::string(Utf8Prefix(headerBase, room)) + AMark + ext;
            },
            n, [&](const std::string& c) { return Id::PathExists(AFolder + c); }, false);
        const std::string path = AFolder + diskName;
        AAttachment.StoreToFile(path);
        const bool forwarded = IsForwardedMessage(AAttachment);
        if (forwarded) {
            TFileStream content(path, fmOpenRead | fmShareDenyNone);
            if (ForwardedHoldsPdf(content))
                throw EIdRelayRefused("A forwarded message (" + headerName +
                                          ") holds a PDF, which cannot be protected inside it",
                                      IdSMTPReplies::ForwardedPdf);
        } else if (IsPdfAttachment(name, AAttachment.ContentType, ReadPdfHead(path))) {
            const TPdfProtection done = ProtectPdf(path, FEnvelope.Password, FForm.ProgramFolder(),
                                                   {FLimits.Deadline, &FForm.SwitchOffSignal()});
            if (done == TPdfProtection::ppAlreadyProtected)
                FForm.InsertStatusLine(headerName +
                                       ": the PDF needs a password to open already; sent as it is");
        }
        TIdAttachmentFile& copy = AOut.Parts().Add<TIdAttachmentFile>(path);
        copy.Filename = headerName;
        if (!AAttachment.ContentType.empty()) copy.ContentType = AAttachment.ContentType;
        // A forwarded message is never transfer-encoded (RFC 2046 5.2.1).
        if (forwarded) copy.ContentTransfer = FileHasEightBit(path) ? "8bit" : "7bit";
    }

    static TIdText* TextPartOf(TIdMessage& AMsg) {
        for (int i = 0; i < AMsg.Parts().Count(); ++i) {
            auto* text = dynamic_cast<TIdText*>(&AMsg.Parts()[i]);
            if (text && ShowsInMessageDisplay(text->ContentType, true)) return text;
        }
        return nullptr;
    }

    // "FromAddress", "Subject" and "BodyText". The body replaces the text
    // part's text, or is the body of a message without parts; a message of
    // parts without a text part gets one. Text outside ASCII is labelled UTF-8.
    void ApplyOverrides(TIdMessage& AMsg, TIdText* AText) {
        if (!FForm.Settings().FromAddress.empty()) AMsg.From().SetText(FForm.Settings().FromAddress);
        if (!FForm.Settings().Subject.empty()) AMsg.Subject = FForm.Settings().Subject;
        const std::string& bodyText = FForm.Settings().BodyText;
        if (!bodyText.empty()) {
            const bool ascii = IsAscii(bodyText);
            if (!AText && AMsg.Parts().Count() > 0) {
                AText = &AMsg.Parts().Add<TIdText>();
                AText->ContentType = "text/plain";
            }
            if (AText) {
                AText->Body.SetText("\r\n" + bodyText);
                if (!ascii) AText->CharSet = "utf-8";
                // The writer encodes as the new text needs.
                if (!Id::TextIsSame(AText->ContentTransfer, "base64")) AText->ContentTransfer.clear();
            } else {
                AMsg.Body.SetText("\r\n" + bodyText);
                if (!ascii) {
                    AMsg.CharSet = "utf-8";
                    if (Id::Trim(AMsg.ContentType).empty()) AMsg.ContentType = "text/plain";
                    AMsg.ContentTransferEncoding = "8bit";
                }
            }
        }
        if (&AMsg == &FMsg) KeepMessageId(AMsg);
    }

    static std::string EnhancedOf(const EIdSMTPReplyError& AError) {
        const std::string code = AError.EnhancedCode().ReplyAsStr();
        return code.rfind("5.", 0) == 0 ? code : std::string("5.0.0");
    }

    // ARefusal: the reply entry of a message that can never go (554), its
    // %1 the masked error text, its enhanced code AEnhanced when given (the
    // upstream's own); none: a failure for now (451).
    TPipelineResult Failed(const std::string& AText, const TIdSMTPReplyText* ARefusal,
                           const std::string& AEnhanced = {}) {
        std::string text = Masked(Id::Trim(AText));
        for (char& c : text)
            if (c == '\r' || c == '\n') c = ' ';
        FForm.InsertStatusLine("ERROR: " + text);
        FOutcome.Error = text;
        // Once the upstream has taken this message a retry would send it twice.
        if (FSMTP.MessageAccepted()) return TPipelineResult::prAccepted;
        if (!ARefusal) return TPipelineResult::prLocalError;
        FRefusal.EnhancedCode = AEnhanced.empty() ? std::string(ARefusal->Enhanced) : AEnhanced;
        FRefusal.Text = ARefusal->Format(text);
        return TPipelineResult::prTransactionFailed;
    }

    // The upstream's answer to the message's final dot, while it is the
    // last reply read.
    void KeepFinalReply() {
        if (!FSMTP.MessageAccepted()) return;
        FOutcome.Reply = Masked(UpstreamReplyText(FSMTP.LastCmdResult()));
    }

    // The upstream's texts reach the console and the submitting client: an
    // upstream that echoes what it was sent must not pass a password on.
    std::string Masked(const std::string& AText) const { return FMask.Apply(AText); }

    void Finish() {
        try {
            if (!FSMTP.IsConnected()) return;
            FForm.InsertStatusLine("Disconnecting from server " + FSMTP.Host());
            try {
                FSMTP.Disconnect();
            } catch (const std::exception& e) {
                FForm.InsertStatusLine("ERROR: " + Masked(e.what()));
            }
            if (FSMTP.MessageAccepted()) {
                if (FOutcome.Reply.empty()) FOutcome.Reply = "250";
                FForm.InsertStatusLine("Message sent! ");
            }
        } catch (...) {
        }
    }

    TQueueDelivery* FQueue;  // none: the message goes to the upstream now
    std::string FQueuedId;
    TPipelineHost& FForm;
    TIdMessage& FMsg;
    const std::string& FStoredPath;
    const std::string& FAddress;
    const TSessionEnvelope& FEnvelope;
    const TRelayLimits& FLimits;
    TPipelineRefusal& FRefusal;
    TRelayFolder FFolder;
    TRelayOutcome& FOutcome;
    TSecretMask FMask;
    // This run's own client: nothing of an earlier message's relay (its
    // outcome, its connection, its login) can carry over.
    TUpstreamClient FUpstream;
    TIdSMTP& FSMTP;
    TIdCancelSignal::TRegistration FCut;  // goes first: the cut uses FSMTP
};

}  // namespace

TPipelineResult RelayMessage(TPipelineHost& AHost, TIdMessage& AMsg, const std::string& AStoredPath,
                             const std::string& AAddress, const TSessionEnvelope& AEnvelope,
                             const TRelayLimits& ALimits, TPipelineRefusal& ARefusal,
                             TRelayOutcome* AOutcome) {
    TRelayOutcome outcome;
    TRelayRun run(AHost, AMsg, AStoredPath, AAddress, AEnvelope, ALimits, ARefusal,
                  AOutcome ? *AOutcome : outcome);
    return run.Run();
}

TPipelineResult QueueRelayMessage(TPipelineHost& AHost, TQueueDelivery& AQueue, TIdMessage& AMsg,
                                  const std::string& AStoredPath, const std::string& AAddress,
                                  const TSessionEnvelope& AEnvelope, const TRelayLimits& ALimits,
                                  TPipelineRefusal& ARefusal, TRelayOutcome& AOutcome,
                                  std::string& AQueueId) {
    TRelayRun run(AHost, AMsg, AStoredPath, AAddress, AEnvelope, ALimits, ARefusal, AOutcome, &AQueue);
    const TPipelineResult result = run.Run();
    AQueueId = run.QueuedId();
    return result;
}
