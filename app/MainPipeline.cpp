#include "app/MainPipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/IdDateTime.h"
#include "Platform/IdException.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdRecycledFile.h"
#include "Platform/IdStream.h"
#include "Platform/IdStrings.h"
#include "Protocols/IdAttachment.h"
#include "Protocols/IdAttachmentMemory.h"
#include "Protocols/IdDotStuffedStream.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdSMTPReplies.h"
#include "Protocols/IdSMTPServer.h"
#include "Protocols/IdText.h"
#include "app/ExternalPrograms.h"
#include "app/MainRelay.h"
#include "app/Outcome.h"
#include "app/PipelineRules.h"
#include "app/StatusConsole.h"

void WriteStoredMessage(TStream& AMsg, TStream& AOut, std::size_t ABlockSize) {
    AMsg.SetPosition(0);
    TIdDotStuffedStream stored(AMsg);
    const auto block = std::make_unique_for_overwrite<char[]>(ABlockSize);
    // Small steps first: a small message touches little of the block.
    std::size_t step = std::min<std::size_t>(ABlockSize, 16384);
    while (const std::size_t n = stored.Read(block.get(), step)) {
        AOut.WriteBuffer(block.get(), n);
        step = std::min(ABlockSize, step * 2);
    }
}

void WriteStoredMessage(TStream& AMsg, const std::string& APath, std::size_t ABlockSize) {
    TFileStream out(APath, fmCreate);
    WriteStoredMessage(AMsg, out, ABlockSize);
}

void KeepAttachmentInMemory(TIdMessage& AMsg, const TStrings&, TIdAttachment*& AAttachment) {
    std::size_t held = 0;
    for (int i = 0; i < AMsg.Parts().Count(); ++i)
        if (auto* m = dynamic_cast<TIdAttachmentMemory*>(&AMsg.Parts()[i])) held += m->MemoryHeld();
    const std::size_t budget = AttachmentMemoryBudget;
    AAttachment = &AMsg.Parts().Add<TIdAttachmentMemory>(held < budget ? budget - held : 0);
}

namespace {

// A failure of the program itself (files, memory), worth a retry, as opposed
// to text the reader rejects, which no retry will mend.
bool IsLocalFailure(const std::exception& AError) {
    if (dynamic_cast<const EIdStreamError*>(&AError) || dynamic_cast<const EIdMessageCannotLoad*>(&AError))
        return true;
    return !dynamic_cast<const EIdException*>(&AError);
}

// The To label's address: the first address of the To header; when that
// header holds none (Bcc only, an empty group), the session's first
// recipient.
std::string LabelAddress(const TIdEMailAddressList& ATo, const std::vector<std::string>& ARecipients) {
    for (int i = 0; i < ATo.Count(); ++i)
        if (!ATo[i].Address().empty()) return ATo[i].Address();
    return ARecipients.empty() ? std::string() : ARecipients[0];
}

std::string FirstToAddress(const TIdEMailAddressList& ATo) {
    return LabelAddress(ATo, {});
}

// One message's run. Prepare (any time, outside the pipeline lock) stores the
// message under a name of its own and reads it; Run (under the lock) does
// everything that touches shared things: the console, the folders, the
// labels and the relay. The console shows a run's lines together and in the
// order of its steps, whatever Prepare met.
class TPipelineRun {
public:
    TPipelineRun(TPipelineHost& AHost, TPipelineRefusal& ARefusal,
                 std::chrono::steady_clock::time_point ADeadline)
        : FForm(AHost), FRefusal(ARefusal), FDeadline(ADeadline) {}

    void Prepare(TStream& AMsg, const TSessionEnvelope& AEnvelope) {
        FOutcome.Client = AEnvelope.Client;
        FOutcome.Login = AEnvelope.Login;
        FOutcome.From = AEnvelope.From;
        FOutcome.Recipients = AEnvelope.Recipients;
        FOutcome.Size = AMsg.Size();
        // A message relayed as received needs only its header read: its
        // parts are never looked at.
        const TRecipientRoutes routes =
            RouteRecipients(AEnvelope.Recipients, FForm.HostText(), FForm.Settings().DetachDomain);
        FHeaderOnly = !Id::Trim(FForm.HostText()).empty() && AEnvelope.Password.empty() &&
                      FForm.Settings().FromAddress.empty() && FForm.Settings().Subject.empty() &&
                      FForm.Settings().BodyText.empty() && routes.Folders.empty();
        // A message that is only detached needs its parts, never the text
        // outside them (a plain body may be large).
        FMsg.SkipBody = routes.Outside.empty();
        try {
            // Messages stored at the same time may draw the same name: a
            // taken name is never written over, the next draw is taken.
            std::string stored;
            for (uint32_t draw = 0; !FStored && draw < 16; ++draw) {
                V = DrawMessageNumber(draw);
                stored = FForm.ProgramFolder() + StoredName(Id::Now(), V);
                FStored = FForm.StoredFiles().CreateNew(
                    stored, [&](TStream& AOut) { WriteStoredMessage(AMsg, AOut); });
            }
            if (!FStored)
                throw EIdFileOpenError("Cannot create file \"" + stored + "\". " + std::strerror(EEXIST));
        } catch (const std::exception& e) {
            FFailure = Fail(e.what(), TPipelineResult::prLocalError);
            return;
        }
        FReceived = &AMsg;
        FMsg.OnCreateAttachment = &KeepAttachmentInMemory;
        TPipelineResult failed;
        if (!ReadStored(FHeaderOnly, failed)) FFailure = failed;
    }

    // Serves every recipient of the session, all or nothing: the local
    // recipients' files are saved, then the message is relayed to the
    // others, and only when both succeeded do the post-run programs start.
    // A failure removes what this message saved, so that the client's retry
    // neither doubles a file nor starts a post-run program twice.
    TPipelineResult Run(const TSessionEnvelope& AEnvelope) {
        FLocked = true;
        FForm.ApplyConsoleRule();
        FForm.InsertStatusLine(NowDateTimeText() + " Message Received");
        if (FFailure) {
            FForm.InsertStatusLine("ERROR: " + FFailureText);
            return *FFailure;
        }
        if (AEnvelope.Recipients.empty()) return Refuse(IdSMTPReplies::NoRecipient);
        const std::string host = FForm.HostText();
        const TRecipientRoutes routes =
            RouteRecipients(AEnvelope.Recipients, host, FForm.Settings().DetachDomain);
        // The session refuses such an address at its RCPT; one that got
        // through before a relay host was set still must not be dropped.
        if (!routes.NoDomain.empty())
            return Refuse(IdSMTPReplies::RecipientWithoutDomain, routes.NoDomain[0]);

        // The relay host may have changed since Prepare: what it left unread is read now.
        TPipelineResult failed;
        if ((!routes.Folders.empty() && FHeaderOnly) || (!routes.Outside.empty() && FMsg.SkipBody)) {
            FMsg.SkipBody = routes.Outside.empty();
            if (!ReadStored(false, failed)) return failed;
        }

        FForm.SetToLabel(EscapeControlCharacters(LabelAddress(FMsg.Recipients, AEnvelope.Recipients)));
        FForm.SetFromLabel(EscapeControlCharacters(FMsg.From().Address()));
        FForm.SetSubjectLabel(EscapeControlCharacters(FMsg.Subject));

        if (!routes.Folders.empty() && !Detach(routes.Folders)) return TPipelineResult::prLocalError;

        if (!routes.Outside.empty()) {
            const TPipelineResult relayed = Relay(AEnvelope, routes.Outside);
            if (relayed != TPipelineResult::prAccepted) {
                Undo();
                return relayed;
            }
        }
        FStored.Remove();
        Announce(routes.Local);
        Served(routes);
        return TPipelineResult::prAccepted;
    }

    // The message's outcome once the run is over: its line, always the
    // message's last, then the host's record. AResult and ARefusal as the
    // client hears them.
    void Finish(TPipelineResult AResult, const TPipelineRefusal& ARefusal,
                std::chrono::steady_clock::time_point AStarted) {
        FOutcome.Time = OutcomeTimeNow();
        FOutcome.Subject = FMsg.Subject;
        FOutcome.MessageId = FMsg.MessageId();
        if (FOutcome.MessageId.empty()) FOutcome.MessageId = Id::Trim(FMsg.RawHeaders.ValueOf("Message-ID"));
        if (AResult != TPipelineResult::prAccepted) {
            Refused(
                AResult == TPipelineResult::prLocalError ? TPipelineRefusal{"4.3.0", FLastError} : ARefusal,
                AResult == TPipelineResult::prLocalError ? "451" : "554");
        }
        FOutcome.DurationMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - AStarted)
                .count();
        FForm.ApplyConsoleRule();
        FForm.InsertStatusLine(OutcomeLine(FOutcome, NowDateTimeText()));
        FForm.RecordMessage(FOutcome);
    }

    // A run that ended before the lock (no time left): nothing was served.
    void Late(const std::string& AText) { FLastError = AText; }

private:
    // Reads the stored message (its header only with AHeaderOnly); false
    // with AResult set when it cannot be read. The text comes from the
    // received stream in its stored form, which spares reading the file back.
    bool ReadStored(bool AHeaderOnly, TPipelineResult& AResult) {
        try {
            FReceived->SetPosition(0);
            TIdDotStuffedStream stored(*FReceived);
            FMsg.ReadFromStream(stored, AHeaderOnly);
            return true;
        } catch (const std::exception& e) {
            AResult = IsLocalFailure(e) ? Fail(e.what(), TPipelineResult::prLocalError)
                                        : Refuse(IdSMTPReplies::MessageUnreadable, e.what());
            return false;
        }
    }

    // A message that no retry will mend: the client is told why.
    TPipelineResult Refuse(const TIdSMTPReplyText& AReply, const std::string& AValue = {}) {
        FRefusal.EnhancedCode = AReply.Enhanced;
        FRefusal.Text = AReply.Format(AValue);
        return Fail(FRefusal.Text, TPipelineResult::prTransactionFailed);
    }

    // Every recipient, refused alike: all or nothing.
    void Refused(const TPipelineRefusal& ARefusal, const char* ACode) {
        FOutcome.Results.clear();
        std::string reason = ARefusal.Text.empty() ? std::string("Local Processing Error") : ARefusal.Text;
        for (char& c : reason)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        for (const std::string& r : FOutcome.Recipients) {
            TRecipientResult result;
            result.Recipient = r;
            result.Code = ACode;
            result.EnhancedCode = ARefusal.EnhancedCode;
            result.Reason = reason;
            FOutcome.Results.push_back(std::move(result));
        }
        if (FOutcome.Recipients.empty())
            FOutcome.Results.push_back(
                {{}, TRecipientResult::TAction::raRefused, {}, {}, {}, ACode, ARefusal.EnhancedCode, reason});
    }

    // How each recipient of a taken message was served.
    void Served(const TRecipientRoutes& ARoutes) {
        using TAction = TRecipientResult::TAction;
        for (const std::string& r : FOutcome.Recipients) {
            TRecipientResult result;
            result.Recipient = r;
            bool found = false;
            for (const TRecipientFolder& folder : ARoutes.Folders) {
                if (std::find(folder.Recipients.begin(), folder.Recipients.end(), r) ==
                    folder.Recipients.end())
                    continue;
                found = true;
                const std::string prefix = FForm.ProgramFolder() + folder.Name + "/";
                for (const TSavedFile& file : FSavedNames)
                    if (file.Path.compare(0, prefix.size(), prefix) == 0) result.Files.push_back(file.Path);
                result.Action = result.Files.empty() ? TAction::raNothingSaved : TAction::raSaved;
                break;
            }
            if (!found && !FOutcome.QueueId.empty()) {
                result.Action = TAction::raQueued;
            } else if (!found) {
                result.Action = TAction::raRelayed;
                result.Server = FRelayed.Server;
                result.Reply = FRelayed.Reply;
            }
            FOutcome.Results.push_back(std::move(result));
        }
    }

    // Before the lock the line waits for Run, which shows it after the
    // run's first line.
    TPipelineResult Fail(const std::string& AText, TPipelineResult AResult) {
        FLastError = AText;
        if (FLocked)
            FForm.InsertStatusLine("ERROR: " + AText);
        else
            FFailureText = AText;
        return AResult;
    }

    // Saves every attachment into every local folder; each folder's names
    // start from the message number afresh. False (after an "ERROR: " line,
    // with everything saved removed again) when a file cannot be saved.
    bool Detach(const std::vector<TRecipientFolder>& AFolders) {
        const int count = FMsg.Parts().Count();
        for (int i = 0; i < count; ++i) {
            TIdMessagePart& part = FMsg.Parts()[i];
            auto* text = dynamic_cast<TIdText*>(&part);
            if (ShowsInMessageDisplay(part.ContentType, text != nullptr)) FForm.SetMemo1Lines(text->Body);
        }
        try {
            for (const TRecipientFolder& recipientFolder : AFolders) {
                const std::string folderPath = FForm.ProgramFolder() + recipientFolder.Name;
                const std::string folder = folderPath + "/";
                // A message with parts leaves its folder even without
                // attachments; one that cannot be made matters only to an
                // attachment.
                int folderError = ENOENT;
                bool haveFolder = count > 0 && Id::DirectoryExists(folderPath);
                if (count > 0 && !haveFolder) {
                    if (Id::CreateDir(folderPath)) {
                        FMadeFolders.push_back(folderPath);
                        haveFolder = true;
                    } else {
                        folderError = errno;
                    }
                }
                int64_t v = V;
                for (int i = 0; i < count; ++i) {
                    auto* attachment = dynamic_cast<TIdAttachment*>(&FMsg.Parts()[i]);
                    if (!attachment) continue;
                    if (!haveFolder && !(haveFolder = Id::DirectoryExists(folderPath))) {
                        // Something other than a folder holds the name (or the program
                        // folder refuses it): no retry helps until someone mends it.
                        const int err = Id::PathExists(folderPath) ? ENOTDIR : folderError;
                        throw EIdException("Error saving attachment. " + folderPath + ": " +
                                           std::strerror(err));
                    }
                    const std::string name = DetachedAttachmentName(
                        attachment->Filename, v,
                        [&](const std::string& n) { return Id::PathExists(folder + n); });
                    attachment->StoreToFile(folder + name);
                    FSaved.push_back({folder + name, recipientFolder.Recipients.front()});
                }
            }
        } catch (const std::exception& e) {
            Undo();
            FLastError = e.what();
            FForm.InsertStatusLine(std::string("ERROR: ") + e.what());
            return false;
        }
        return true;
    }

    // Removes every file this message saved and the folders it made.
    void Undo() {
        for (const TSavedFile& file : FSaved) Id::DeleteFile(file.Path);
        FSaved.clear();
        for (auto folder = FMadeFolders.rbegin(); folder != FMadeFolders.rend(); ++folder)
            Id::RemoveDir(*folder);
        FMadeFolders.clear();
    }

    // The relay to the outside recipients only, under the address the
    // message itself names (an address only in the envelope never reaches
    // a header).
    TPipelineResult Relay(const TSessionEnvelope& AEnvelope, const std::vector<std::string>& AOutside) {
        std::string names;
        for (const std::string& address : AOutside) names += (names.empty() ? "" : ", ") + address;
        FForm.ApplyConsoleRule();
        FForm.InsertStatusLine("Relaying for " + EscapeControlCharacters(names));
        TSessionEnvelope envelope = AEnvelope;
        envelope.Recipients = AOutside;
        FAddress = FirstToAddress(FMsg.Recipients);
        if (FAddress.empty()) FAddress = AOutside.front();
        const TAppSettings& settings = FForm.Settings();
        TRelayLimits limits;
        limits.Reply = std::chrono::seconds(settings.UpstreamTimeout);
        limits.Connect = std::min<std::chrono::milliseconds>(std::chrono::seconds(30), limits.Reply);
        limits.DataReply = std::max<std::chrono::milliseconds>(std::chrono::minutes(5), limits.Reply);
        limits.Deadline = FDeadline;
        TQueueDelivery* queue = FForm.RelayQueue();
        const TPipelineResult result =
            queue
                ? QueueRelayMessage(FForm, *queue, FMsg, FStored.Path(), FAddress, envelope, limits, FRefusal,
                                    FRelayed, FOutcome.QueueId)
                : RelayMessage(FForm, FMsg, FStored.Path(), FAddress, envelope, limits, FRefusal, &FRelayed);
        if (!FRelayed.Error.empty()) FLastError = FRelayed.Error;
        return result;
    }

    // The message is taken: the saved files are reported, every local
    // recipient without attachments is named, and the post-run program
    // starts once per file.
    void Announce(const std::vector<std::string>& ALocal) {
        FSavedNames = FSaved;
        for (const TSavedFile& file : FSaved) {
            FForm.ApplyConsoleRule();
            FForm.InsertStatusLine(file.Path + " Attachment saved");
        }
        if (FSaved.empty())
            for (const std::string& address : ALocal) {
                FForm.ApplyConsoleRule();
                FForm.InsertStatusLine(EscapeControlCharacters(address) + ": no attachment, nothing saved");
            }
        const std::string& postRun = FForm.Settings().PostRun;
        if (postRun.empty()) return;
        for (const TSavedFile& file : FSaved) {
            // A program that cannot start is the administrator's to mend; the
            // message itself is safely stored.
            std::string error;
            try {
                LaunchPostRun(postRun, file.Path, file.Recipient);
            } catch (const std::exception& e) {
                error = e.what();
            }
            FForm.InsertStatusLine("Execute " + postRun);
            if (!error.empty()) FForm.InsertStatusLine("ERROR: " + error);
        }
    }

    struct TSavedFile {
        std::string Path;
        std::string Recipient;  // the post-run program's second argument
    };

    TPipelineHost& FForm;
    TPipelineRefusal& FRefusal;
    std::chrono::steady_clock::time_point FDeadline;
    TRecycledFile FStored;
    TStream* FReceived = nullptr;
    bool FHeaderOnly = false;
    bool FLocked = false;
    std::optional<TPipelineResult> FFailure;  // what Prepare met, shown by Run
    std::string FFailureText;
    int64_t V = 0;
    TIdMessage FMsg;
    std::string FAddress;  // the relay's address for a rebuilt message's To
    std::vector<TSavedFile> FSaved;
    std::vector<TSavedFile> FSavedNames;  // what the taken message left, for its outcome
    std::vector<std::string> FMadeFolders;
    TRelayOutcome FRelayed;
    TMessageOutcome FOutcome;
    std::string FLastError;  // the text of the last "ERROR: " line
};

}  // namespace

TPipelineResult RunMessagePipeline(TPipelineHost& AHost, TStream& AMsg, const TSessionEnvelope& AEnvelope,
                                   TPipelineRefusal* ARefusal,
                                   std::chrono::steady_clock::time_point AStarted) {
    const auto deadline = AStarted + AHost.HandlingLimit();
    TPipelineRefusal refusal;
    TPipelineResult result = TPipelineResult::prLocalError;
    std::optional<TPipelineRun> run;
    // Says what became of the message, on every way out; never throws.
    const auto finish = [&](TPipelineResult AResult) {
        try {
            if (run) run->Finish(AResult, refusal, AStarted);
        } catch (...) {
        }
    };
    try {
        run.emplace(AHost, refusal, deadline);
        run->Prepare(AMsg, AEnvelope);
        std::unique_lock<TDeadlineLock> lock(AHost.PipelineLock(), std::defer_lock);
        if (!lock.try_lock_until(deadline)) {
            // The client must hear an answer before it gives up on its own.
            const std::string text = "The message could not be handled in time; the client will retry";
            try {
                AHost.InsertStatusLine("ERROR: " + text);
            } catch (...) {
            }
            run->Late(text);
            finish(TPipelineResult::prLocalError);
            if (ARefusal) *ARefusal = TPipelineRefusal{};
            return TPipelineResult::prLocalError;
        }
        try {
            result = run->Run(AEnvelope);
        } catch (const std::exception& e) {
            try {
                AHost.InsertStatusLine(std::string("ERROR: ") + e.what());
            } catch (...) {
            }
            run->Late(e.what());
            result = TPipelineResult::prLocalError;
        }
        // Under the lock: the outcome line follows the run's own lines.
        finish(result);
    } catch (const std::exception& e) {
        try {
            AHost.InsertStatusLine(std::string("ERROR: ") + e.what());
        } catch (...) {
        }
        result = TPipelineResult::prLocalError;
        if (run) run->Late(e.what());
        finish(result);
    }
    if (ARefusal) *ARefusal = result == TPipelineResult::prTransactionFailed ? refusal : TPipelineRefusal{};
    return result;
}
