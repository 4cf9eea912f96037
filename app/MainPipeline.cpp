#include "app/MainPipeline.h"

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
#include "Protocols/IdSMTPServer.h"
#include "Protocols/IdText.h"
#include "app/ExternalPrograms.h"
#include "app/Main.h"
#include "app/MainRelay.h"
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

// The route of a message: the first address of its To header; when that
// header holds none (Bcc only, an empty group), the envelope's first
// recipient, which the client named with RCPT TO.
std::string RouteAddress(const TIdEMailAddressList& ATo, std::string_view AEnvelopeRecipient,
                         bool& AFromEnvelope) {
    AFromEnvelope = false;
    for (int i = 0; i < ATo.Count(); ++i)
        if (!ATo[i].Address().empty()) return ATo[i].Address();
    AFromEnvelope = true;
    return std::string(AEnvelopeRecipient);
}

// One message's run. Prepare (any time, outside the pipeline lock) stores the
// message under a name of its own and reads it; Run (under the lock) does
// everything that touches shared things: the console, the folders, the
// labels and the relay. The console shows a run's lines together and in the
// order of its steps, whatever Prepare met.
class TPipelineRun {
public:
    TPipelineRun(TForm1& AForm, TPipelineRefusal& ARefusal, std::chrono::steady_clock::time_point ADeadline)
        : FForm(AForm), FRefusal(ARefusal), FDeadline(ADeadline) {}

    void Prepare(TStream& AMsg, const TSessionEnvelope& AEnvelope) {
        // A message relayed as received needs only its header read: its
        // parts are never looked at.
        FHeaderOnly = !Id::Trim(FForm.HostText()).empty() && AEnvelope.Password.empty() &&
                      FForm.FromAddress().empty() && FForm.Subject().empty() && FForm.BodyText().empty();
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

    TPipelineResult Run(const TSessionEnvelope& AEnvelope) {
        FLocked = true;
        const std::string AEnvelopeRecipient =
            AEnvelope.Recipients.empty() ? std::string() : AEnvelope.Recipients[0];
        FForm.ApplyConsoleRule();
        FForm.InsertStatusLine(NowDateTimeText() + " Message Received");
        if (FFailure) {
            FForm.InsertStatusLine("ERROR: " + FFailureText);
            return *FFailure;
        }

        bool fromEnvelope = false;
        FAddress = RouteAddress(FMsg.Recipients, AEnvelopeRecipient, fromEnvelope);
        if (FAddress.empty()) return Refuse("5.1.3", "The message has no address in its To header");
        TStrings pieces;
        Split('@', FAddress, pieces);
        const std::string host = FForm.HostText();
        // Without a relay host every message stays here, so an address
        // without a domain still names its folder.
        if (pieces.Count() < 2 && !Id::Trim(host).empty())
            return Refuse("5.1.3",
                          std::string(fromEnvelope ? "The first RCPT TO address" : "The first To address") +
                              " has no domain: " + FAddress);
        const std::string local = pieces.Count() > 0 ? pieces[0] : std::string();
        const std::string domain = pieces.Count() > 1 ? pieces[1] : std::string();

        TPipelineResult result = TPipelineResult::prAccepted;
        const bool detach = DetachDecision(host, domain, FForm.DetachDomain());
        TPipelineResult failed;
        if (detach && FHeaderOnly && !ReadStored(false, failed)) return failed;
        if (detach && !Detach(local)) result = TPipelineResult::prLocalError;

        FForm.SetToLabel(EscapeControlCharacters(FAddress));
        FForm.SetFromLabel(EscapeControlCharacters(FMsg.From().Address()));
        FForm.SetSubjectLabel(EscapeControlCharacters(FMsg.Subject));

        if (!detach) {
            const TAppSettings& settings = FForm.Settings();
            TRelayLimits limits;
            limits.Reply = std::chrono::seconds(settings.UpstreamTimeout);
            limits.Connect = std::min<std::chrono::milliseconds>(std::chrono::seconds(30), limits.Reply);
            limits.DataReply = std::max<std::chrono::milliseconds>(std::chrono::minutes(5), limits.Reply);
            limits.Deadline = FDeadline;
            result = RelayMessage(FForm, FMsg, FStored.Path(), FAddress, AEnvelope, limits, FRefusal);
        }
        return result;
    }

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
            AResult =
                IsLocalFailure(e) ? Fail(e.what(), TPipelineResult::prLocalError) : Refuse("5.6.0", e.what());
            return false;
        }
    }

    // A message that no retry will mend: the client is told why.
    TPipelineResult Refuse(const char* AEnhancedCode, const std::string& AText) {
        FRefusal.EnhancedCode = AEnhancedCode;
        FRefusal.Text = AText;
        return Fail(AText, TPipelineResult::prTransactionFailed);
    }

    // Before the lock the line waits for Run, which shows it after the
    // run's first line.
    TPipelineResult Fail(const std::string& AText, TPipelineResult AResult) {
        if (FLocked)
            FForm.InsertStatusLine("ERROR: " + AText);
        else
            FFailureText = AText;
        return AResult;
    }

    // Saves every attachment into the recipient's folder, all or nothing:
    // when one cannot be saved, the files saved for this message are removed
    // again, so that the client's retry neither doubles them nor starts the
    // post-run program twice for them. Only then are the post-run programs
    // started. False (after an "ERROR: " line) when a save failed.
    bool Detach(const std::string& ALocalPart) {
        const std::string folderPath = FForm.ProgramFolder() + FolderNameOf(ALocalPart);
        const std::string folder = folderPath + "/";
        bool madeFolder = false;
        bool haveFolder = false;  // known to exist: spares asking again per part
        int folderError = ENOENT;
        std::vector<std::string> saved;
        try {
            const int count = FMsg.Parts().Count();
            for (int i = 0; i < count; ++i) {
                TIdMessagePart& part = FMsg.Parts()[i];
                auto* text = dynamic_cast<TIdText*>(&part);
                if (ShowsInMessageDisplay(part.ContentType, text != nullptr)) FForm.SetMemo1Lines(text->Body);
                // A message without attachments needs no folder to succeed.
                if (!haveFolder && !(haveFolder = Id::DirectoryExists(folderPath))) {
                    if (Id::CreateDir(folderPath))
                        madeFolder = haveFolder = true;
                    else
                        folderError = errno;
                }
                auto* attachment = dynamic_cast<TIdAttachment*>(&part);
                if (!attachment) continue;
                if (!haveFolder && !(haveFolder = Id::DirectoryExists(folderPath))) {
                    // Something other than a folder holds the name (or the program
                    // folder refuses it): no retry helps until someone mends it.
                    const int err = Id::PathExists(folderPath) ? ENOTDIR : folderError;
                    throw EIdException("Error saving attachment. " + folderPath + ": " + std::strerror(err));
                }
                const std::string name =
                    DetachedAttachmentName(attachment->Filename, V,
                                           [&](const std::string& n) { return Id::PathExists(folder + n); });
                attachment->StoreToFile(folder + name);
                saved.push_back(folder + name);
            }
        } catch (const std::exception& e) {
            for (const std::string& path : saved) Id::DeleteFile(path);
            if (madeFolder) Id::RemoveDir(folderPath);
            FForm.InsertStatusLine(std::string("ERROR: ") + e.what());
            return false;
        }
        FStored.Remove();
        for (const std::string& path : saved) {
            FForm.ApplyConsoleRule();
            FForm.InsertStatusLine(path + " Attachment saved");
        }
        const std::string& postRun = FForm.PostRun();
        if (postRun.empty()) return true;
        for (const std::string& path : saved) {
            // A program that cannot start is the administrator's to mend; the
            // message itself is safely stored.
            std::string error;
            try {
                LaunchPostRun(postRun, path, FAddress);
            } catch (const std::exception& e) {
                error = e.what();
            }
            FForm.InsertStatusLine("Execute " + postRun);
            if (!error.empty()) FForm.InsertStatusLine("ERROR: " + error);
        }
        return true;
    }

    TForm1& FForm;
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
    std::string FAddress;
};

}  // namespace

TPipelineResult RunMessagePipeline(TForm1& AForm, TStream& AMsg, const TSessionEnvelope& AEnvelope,
                                   TPipelineRefusal* ARefusal,
                                   std::chrono::steady_clock::time_point AStarted) {
    const auto deadline = AStarted + AForm.HandlingLimit();
    TPipelineRefusal refusal;
    TPipelineResult result;
    try {
        TPipelineRun run(AForm, refusal, deadline);
        run.Prepare(AMsg, AEnvelope);
        std::unique_lock<TDeadlineLock> lock(AForm.PipelineLock(), std::defer_lock);
        if (!lock.try_lock_until(deadline)) {
            // The client must hear an answer before it gives up on its own.
            try {
                AForm.InsertStatusLine(
                    "ERROR: The message could not be handled in time; the client will retry");
            } catch (...) {
            }
            if (ARefusal) *ARefusal = TPipelineRefusal{};
            return TPipelineResult::prLocalError;
        }
        result = run.Run(AEnvelope);
    } catch (const std::exception& e) {
        try {
            AForm.InsertStatusLine(std::string("ERROR: ") + e.what());
        } catch (...) {
        }
        result = TPipelineResult::prLocalError;
    }
    if (ARefusal) *ARefusal = result == TPipelineResult::prTransactionFailed ? refusal : TPipelineRefusal{};
    return result;
}

void TForm1::IdSMTPServer1MsgReceive(TIdSMTPServerContext& ASender, TStream& AMsg, TIdDataReply& LAction) {
    const auto started = std::chrono::steady_clock::now();
    TSessionEnvelope envelope;
    envelope.From = ASender.Sender();
    for (int i = 0; i < ASender.Recipients().Count(); ++i)
        envelope.Recipients.push_back(ASender.Recipients()[i].Address());
    envelope.Password = ASender.Password();
    TPipelineRefusal refusal;
    switch (RunMessagePipeline(*this, AMsg, envelope, &refusal, started)) {
        case TPipelineResult::prAccepted:
            LAction = drAccepted;
            break;
        case TPipelineResult::prLocalError:
            LAction = drLocalProcessingError;
            break;
        case TPipelineResult::prTransactionFailed:
            LAction = drTransactionFailed;
            ASender.SetDataReplyText(refusal.EnhancedCode, refusal.Text);
            break;
    }
}
