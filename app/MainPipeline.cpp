#include "app/MainPipeline.h"

#include <cstring>
#include <exception>
#include <mutex>

#include "Platform/IdDateTime.h"
#include "Platform/IdException.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdStream.h"
#include "Platform/IdStrings.h"
#include "Protocols/IdAttachment.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdSMTPServer.h"
#include "Protocols/IdText.h"
#include "app/ExternalPrograms.h"
#include "app/Main.h"
#include "app/PipelineRules.h"
#include "app/StatusConsole.h"

void WriteStoredMessage(TStream& AMsg, const std::string& APath, std::size_t ABlockSize) {
    AMsg.SetPosition(0);
    TFileStream out(APath, fmCreate);
    std::string in(ABlockSize, '\0');
    std::string stuffed;
    stuffed.reserve(ABlockSize + ABlockSize / 8);
    bool lineStart = true;
    for (;;) {
        const std::size_t n = AMsg.Read(in.data(), in.size());
        if (n == 0) break;
        stuffed.clear();
        for (const char *p = in.data(), *end = p + n; p < end;) {
            if (lineStart && *p == '.') stuffed += '.';
            auto* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
            const char* stop = nl ? nl + 1 : end;
            stuffed.append(p, stop);
            lineStart = nl != nullptr;
            p = stop;
        }
        out.WriteBuffer(stuffed.data(), stuffed.size());
    }
}

namespace {

// A failure of the program itself (files, memory), worth a retry, as opposed
// to text the reader rejects, which no retry will mend.
bool IsLocalFailure(const std::exception& AError) {
    if (dynamic_cast<const EIdStreamError*>(&AError) || dynamic_cast<const EIdMessageCannotLoad*>(&AError))
        return true;
    return !dynamic_cast<const EIdException*>(&AError);
}

class TPipelineRun {
public:
    TPipelineRun(TForm1& AForm) : FForm(AForm), FStoredPath() {}
    ~TPipelineRun() {
        if (!FStoredPath.empty()) Id::DeleteFile(FStoredPath);
    }

    TPipelineResult Run(TStream& AMsg) {
        FForm.ApplyConsoleRule();
        FForm.InsertStatusLine(NowDateTimeText() + " Message Received");

        V = DrawMessageNumber();
        const std::string stored = FForm.ProgramFolder() + StoredName(Id::Now(), V);
        FStoredPath = stored;
        try {
            WriteStoredMessage(AMsg, stored);
            FMsg.ReadFromFile(stored);
        } catch (const std::exception& e) {
            return Fail(e.what(), IsLocalFailure(e) ? TPipelineResult::prLocalError
                                                    : TPipelineResult::prTransactionFailed);
        }

        if (FMsg.Recipients.Empty())
            return Fail("The message has no address in its To header", TPipelineResult::prTransactionFailed);
        FAddress = FMsg.Recipients[0].Address();
        TStrings pieces;
        Split('@', FAddress, pieces);
        if (pieces.Count() < 2)
            return Fail("The first To address has no domain: " + FAddress,
                        TPipelineResult::prTransactionFailed);
        const std::string& local = pieces[0];
        const std::string& domain = pieces[1];

        TPipelineResult result = TPipelineResult::prAccepted;
        const bool detach = DetachDecision(FForm.HostText(), domain, FForm.DetachDomain());
        if (detach && !Detach(local)) result = TPipelineResult::prLocalError;

        FForm.SetToLabel(FAddress);
        FForm.SetFromLabel(FMsg.From().Address());
        FForm.SetSubjectLabel(FMsg.Subject);

        if (!detach) {
            // Relaying is not built yet: the client keeps the message and retries.
            FForm.InsertStatusLine("ERROR: Relaying is not available; the message for " + FAddress +
                                   " was not accepted");
            result = TPipelineResult::prLocalError;
        }
        return result;
    }

private:
    TPipelineResult Fail(const std::string& AText, TPipelineResult AResult) {
        FForm.InsertStatusLine("ERROR: " + AText);
        return AResult;
    }

    // Saves every attachment into the recipient's folder; false (after an
    // "ERROR: " line) when a step failed and the remaining parts were left.
    bool Detach(const std::string& ALocalPart) {
        const std::string folderPath = FForm.ProgramFolder() + FolderNameOf(ALocalPart);
        const std::string folder = folderPath + "/";
        const std::string& postRun = FForm.PostRun();
        try {
            const int count = FMsg.Parts().Count();
            for (int i = 0; i < count; ++i) {
                TIdMessagePart& part = FMsg.Parts()[i];
                auto* text = dynamic_cast<TIdText*>(&part);
                if (ShowsInMessageDisplay(part.ContentType, text != nullptr)) FForm.SetMemo1Lines(text->Body);
                // A failure here shows up as the attachment's save error below.
                if (!Id::DirectoryExists(folderPath)) Id::CreateDir(folderPath);
                auto* attachment = dynamic_cast<TIdAttachment*>(&part);
                if (!attachment) continue;
                const std::string name =
                    DetachedAttachmentName(attachment->Filename, V,
                                           [&](const std::string& n) { return Id::PathExists(folder + n); });
                attachment->StoreToFile(folder + name);
                FForm.ApplyConsoleRule();
                FForm.InsertStatusLine(folder + name + " Attachment saved");
                Id::DeleteFile(FStoredPath);
                if (!postRun.empty()) {
                    LaunchPostRun(postRun, folder + name, FAddress);
                    FForm.InsertStatusLine("Execute " + postRun);
                }
            }
            return true;
        } catch (const std::exception& e) {
            FForm.InsertStatusLine(std::string("ERROR: ") + e.what());
            return false;
        }
    }

    TForm1& FForm;
    std::string FStoredPath;
    int64_t V = 0;
    TIdMessage FMsg;
    std::string FAddress;
};

}  // namespace

TPipelineResult RunMessagePipeline(TForm1& AForm, TStream& AMsg) {
    std::lock_guard<std::mutex> lock(AForm.PipelineLock());
    try {
        TPipelineRun run(AForm);
        return run.Run(AMsg);
    } catch (const std::exception& e) {
        try {
            AForm.InsertStatusLine(std::string("ERROR: ") + e.what());
        } catch (...) {
        }
        return TPipelineResult::prLocalError;
    }
}

void TForm1::IdSMTPServer1MsgReceive(TIdSMTPServerContext& ASender, TStream& AMsg, TIdDataReply& LAction) {
    switch (RunMessagePipeline(*this, AMsg)) {
        case TPipelineResult::prAccepted:
            LAction = drAccepted;
            break;
        case TPipelineResult::prLocalError:
            LAction = drLocalProcessingError;
            break;
        case TPipelineResult::prTransactionFailed:
            LAction = drTransactionFailed;
            break;
    }
}
