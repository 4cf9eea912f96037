#include "app/MainRelay.h"

#include <algorithm>
#include <exception>

#include "Core/IdReplySMTP.h"
#include "Core/IdSSLOpenSSL.h"
#include "Platform/IdDateTime.h"
#include "Platform/IdException.h"
#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdStream.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdSASLMechanisms.h"
#include "Protocols/IdSMTP.h"
#include "Protocols/IdText.h"
#include "app/ExternalPrograms.h"
#include "app/Main.h"
#include "app/PipelineRules.h"
#include "app/SecretMask.h"

bool IsPdfAttachment(const std::string& AFilename, const std::string& AContentType,
                     const std::string& AHead) {
    return Id::LowerCase(Id::ExtractFileExt(AFilename)) == ".pdf" ||
           Id::TextIsSame(Id::Trim(AContentType), "application/pdf") || AHead.rfind("%PDF-", 0) == 0;
}

namespace {

using std::chrono::steady_clock;

// The first bytes of a file, to tell a PDF by its content.
std::string FileHead(const std::string& APath) {
    TFileStream f(APath, fmOpenRead | fmShareDenyNone);
    std::string head(5, '\0');
    head.resize(f.Read(head.data(), head.size()));
    return head;
}

// Milliseconds left until ADeadline, at most ALimit, at least 1.
int Within(std::chrono::milliseconds ALimit, steady_clock::time_point ADeadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - steady_clock::now());
    if (ADeadline == steady_clock::time_point::max()) left = ALimit;
    return static_cast<int>(std::max<int64_t>(1, std::min(ALimit.count(), left.count())));
}

// The relay's temporary folder G and the clear copies in it, gone whatever happens.
class TRelayFolder {
public:
    TRelayFolder(TForm1& AForm) : FForm(AForm) {}
    ~TRelayFolder() { Remove(); }
    const std::string& Path() const { return FPath; }
    void Create(const std::string& APath) {
        FPath = APath;
        if (!Id::DirectoryExists(FPath)) Id::CreateDir(FPath);
    }
    void Remove() {
        if (FPath.empty() || !Id::DirectoryExists(FPath)) return;
        DeleteAllFilesInDir(FPath);
        if (Id::RemoveDir(FPath)) FForm.InsertStatusLine("RemoveDir OK");
        FPath.clear();
    }

private:
    TForm1& FForm;
    std::string FPath;
};

class TRelayRun {
public:
    TRelayRun(TForm1& AForm, TIdMessage& AMsg, const std::string& AStoredPath, const std::string& AAddress,
              const TSessionEnvelope& AEnvelope, const TRelayLimits& ALimits, TPipelineRefusal& ARefusal)
        : FForm(AForm),
          FMsg(AMsg),
          FStoredPath(AStoredPath),
          FAddress(AAddress),
          FEnvelope(AEnvelope),
          FLimits(ALimits),
          FRefusal(ARefusal),
          FSMTP(AForm.IdSMTP1),
          FFolder(AForm) {}

    TPipelineResult Run() {
        TPipelineResult result = TPipelineResult::prAccepted;
        try {
            Send();
        } catch (const EIdSMTPReplyError& e) {
            result = Failed(e.what(), e.ErrorCode() >= 500 && e.ErrorCode() < 600, EnhancedOf(e));
        } catch (const EIdPdfNotProtected& e) {
            result = Failed(e.what(), true, "5.6.0");
        } catch (const std::exception& e) {
            result = Failed(e.what(), false, {});
        }
        FFolder.Remove();
        Finish();
        return result;
    }

private:
    void Send() {
        const std::string host = FForm.HostText();
        int64_t port = 0;
        if (!Id::TryStrToInt(Id::Trim(FForm.PortText()), port) || port < 1 || port > 65535)
            throw EIdException("'" + FForm.PortText() + "' is not a valid port number");
        FSMTP.SetHost(Id::Trim(host));
        PrepareUpstream();  // before the port: implicit TLS moves the port
        FSMTP.SetPort(static_cast<int>(port));
        FForm.ApplyConsoleRule();
        FForm.InsertStatusLine("Connecting to server " + FSMTP.Host());

        std::string from = FEnvelope.From;
        if (!FForm.FromAddress().empty()) {
            TIdEMailAddressItem item;
            item.SetText(FForm.FromAddress());
            from = item.Address();
        }
        const bool rebuilt = !FEnvelope.Password.empty();
        const bool overrides =
            !FForm.FromAddress().empty() || !FForm.Subject().empty() || !FForm.BodyText().empty();
        if (rebuilt) {
            TIdMessage built;
            Build(built);
            ApplyOverrides(built, TextPartOf(built));
            Connect();
            FSMTP.SendMail(built, from, FEnvelope.Recipients);
        } else if (overrides) {
            ApplyOverrides(FMsg, nullptr);
            Connect();
            FSMTP.SendMail(FMsg, from, FEnvelope.Recipients);
        } else {
            // Unchanged means unchanged: the text as received, signatures intact.
            TFileStream text(FStoredPath, fmOpenRead | fmShareDenyWrite);
            Connect();
            FSMTP.SendMailText(text, from, FEnvelope.Recipients);
        }
    }

    void Connect() {
        FSMTP.SetConnectTimeout(Within(FLimits.Connect, FLimits.Deadline));
        FSMTP.SetReadTimeout(Within(FLimits.Reply, FLimits.Deadline));
        FSMTP.SetDataReplyTimeout(Within(FLimits.DataReply, FLimits.Deadline));
        FSMTP.Connect();
        Login();
    }

    // The TLS handler and the login mechanisms the settings ask for; the
    // secret is fetched before connecting, so a slow password program does
    // not hold the upstream connection. Nothing changes without them.
    void PrepareUpstream() {
        const TAppSettings& s = FForm.Settings();
        if (s.SMTPTLS != "none" && s.SMTPTLS != "starttls" && s.SMTPTLS != "implicit")
            throw EIdException("SMTPTLS must be none, starttls or implicit, not '" + s.SMTPTLS + "'");
        FTLS = s.SMTPTLS != "none";
        if (FTLS) {
            auto handler = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
            handler->SetCAFile(FForm.InProgramFolder(s.SMTPCAFile));
            FSMTP.SetIOHandler(std::move(handler));
            FSMTP.SetUseTLS(s.SMTPTLS == "implicit" ? utUseImplicitTLS : utUseRequireTLS);
        } else if (FSMTP.UseTLS() != utNoTLSSupport) {
            FSMTP.SetUseTLS(utNoTLSSupport);
        }
        if (s.SMTPUser.empty()) return;
        std::vector<TIdSASLUserPass*> mechanisms;
        if (s.SMTPAuth.empty())
            mechanisms = {&FPlain, &FLogin};  // tried from the last: LOGIN when offered
        else if (s.SMTPAuth == "login")
            mechanisms = {&FLogin};
        else if (s.SMTPAuth == "plain")
            mechanisms = {&FPlain};
        else if (s.SMTPAuth == "xoauth2")
            mechanisms = {&FXOAuth2};
        else
            throw EIdException("SMTPAuth must be login, plain or xoauth2, not '" + s.SMTPAuth + "'");
        std::string secret = s.SMTPPassword;
        if (!s.SMTPPasswordCommand.empty()) {
            try {
                secret =
                    ProgramOutputLine(FForm.InProgramFolder(s.SMTPPasswordCommand), PasswordCommandLimitMs);
            } catch (const std::exception& e) {
                throw EIdException(std::string("SMTPPasswordCommand: ") + e.what());
            }
        }
        FSMTP.SASLMechanisms().Clear();
        for (TIdSASLUserPass* m : mechanisms) {
            m->SetUsername(s.SMTPUser);
            m->SetPassword(secret);
            FSMTP.SASLMechanisms().Add(*m);
        }
        FSMTP.SetAuthType(atSASL);
        FMechanismNames.clear();
        for (TIdSASLUserPass* m : mechanisms) FMechanismNames.push_back(m->ServiceName());
    }

    // STARTTLS (when asked) and the login (when set), before the
    // transaction. A login that does not succeed ends the relay: the
    // upstream would only refuse the mail afterwards.
    void Login() {
        const bool login = !FMechanismNames.empty();
        if (!FTLS && !login) return;
        if (FSMTP.Authenticate() || !login) return;
        const std::vector<std::string> offered = FSMTP.ServerMechanisms();
        bool usable = false;
        for (const std::string& name : FMechanismNames)
            usable = usable || std::find(offered.begin(), offered.end(), name) != offered.end();
        if (!usable) {
            std::string list;
            for (const std::string& name : offered) list += " " + name;
            throw EIdException("Upstream login not possible: the server offers" +
                               (list.empty() ? std::string(" no AUTH") : " AUTH" + list));
        }
        const TIdReply& reply = FSMTP.LastCmdResult();
        std::string code = reply.Code();
        if (auto* smtp = dynamic_cast<const TIdReplySMTP*>(&reply); smtp && smtp->EnhancedCode().Available())
            code += " " + smtp->EnhancedCode().ReplyAsStr();
        throw EIdException("Upstream login refused: " + code + " " + Id::Trim(reply.Text().Text()));
    }

    // The new message of a logged-in client: one recipient, sender and
    // subject of the received one, its text, its files with every PDF locked.
    void Build(TIdMessage& AOut) {
        AOut.Recipients.Add().SetAddress(FAddress);
        AOut.From().SetAddress(FMsg.From().Address());
        AOut.Subject = FMsg.Subject;
        TIdText& text = AOut.Parts().Add<TIdText>();
        text.ContentType = "text/plain";
        text.ContentTransfer = "7bit";
        const int64_t v = DrawMessageNumber();
        FFolder.Create(FForm.ProgramFolder() + TimeText(Id::Now()) + HexForm(v) + "/");
        const std::string& folder = FFolder.Path();
        for (int i = 0; i < FMsg.Parts().Count(); ++i) {
            TIdMessagePart& part = FMsg.Parts()[i];
            auto* source = dynamic_cast<TIdText*>(&part);
            if (ShowsInMessageDisplay(part.ContentType, source != nullptr)) {
                FForm.SetMemo1Lines(source->Body);
                text.Body = source->Body;
                text.CharSet = source->CharSet;
            }
            auto* attachment = dynamic_cast<TIdAttachment*>(&part);
            if (!attachment) continue;
            std::string name =
                attachment->Filename.empty() ? std::string("attachment") : attachment->Filename;
            const std::string ext = Id::ExtractFileExt(name);
            const std::string base = name.substr(0, name.size() - ext.size());
            int64_t n = 1;
            name = FreeFileName(
                base, ext, n, [&](const std::string& c) { return Id::PathExists(folder + c); }, false);
            const std::string path = folder + name;
            attachment->StoreToFile(path);
            if (IsPdfAttachment(name, attachment->ContentType, FileHead(path)))
                ProtectPdf(path, FEnvelope.Password, FForm.ProgramFolder());
            TIdAttachmentFile& copy = AOut.Parts().Add<TIdAttachmentFile>(path);
            if (!attachment->ContentType.empty()) copy.ContentType = attachment->ContentType;
        }
    }

    static TIdText* TextPartOf(TIdMessage& AMsg) {
        return AMsg.Parts().Count() > 0 ? dynamic_cast<TIdText*>(&AMsg.Parts()[0]) : nullptr;
    }

    // "FromAddress", "Subject" and "BodyText"; the body is the new text part
    // when there is one.
    void ApplyOverrides(TIdMessage& AMsg, TIdText* AText) {
        if (!FForm.FromAddress().empty()) AMsg.From().SetText(FForm.FromAddress());
        if (!FForm.Subject().empty()) AMsg.Subject = FForm.Subject();
        if (!FForm.BodyText().empty()) {
            if (AText)
                AText->Body.SetText("\r\n" + FForm.BodyText());
            else
                AMsg.Body.SetText("\r\n" + FForm.BodyText());
        }
    }

    static std::string EnhancedOf(const EIdSMTPReplyError& AError) {
        const std::string code = AError.EnhancedCode().ReplyAsStr();
        return code.rfind("5.", 0) == 0 ? code : std::string("5.0.0");
    }

    // AForGood: the upstream refused the message for good (told as 554).
    TPipelineResult Failed(const std::string& AText, bool AForGood, const std::string& AEnhanced) {
        std::string text = Masked(Id::Trim(AText));
        for (char& c : text)
            if (c == '\r' || c == '\n') c = ' ';
        FForm.InsertStatusLine("ERROR: " + text);
        // Once the upstream has taken the message a retry would send it twice.
        if (FSMTP.MessageAccepted()) return TPipelineResult::prAccepted;
        if (!AForGood) return TPipelineResult::prLocalError;
        FRefusal.EnhancedCode = AEnhanced;
        FRefusal.Text = "Upstream server refused the message: " + text;
        return TPipelineResult::prTransactionFailed;
    }

    // The upstream's texts reach the console and the submitting client: an
    // upstream that echoes what it was sent must not pass a password on.
    std::string Masked(const std::string& AText) const {
        TSecretMask mask;
        mask.AddPassword(FEnvelope.Password);
        mask.AddPassword(FSMTP.Password(), FSMTP.Username());
        return mask.Apply(AText);
    }

    void Finish() {
        try {
            if (!FSMTP.IsConnected()) return;
            FForm.InsertStatusLine("Disconnecting from server " + FSMTP.Host());
            try {
                FSMTP.Disconnect();
            } catch (const std::exception& e) {
                FForm.InsertStatusLine("ERROR: " + Masked(e.what()));
            }
            FForm.InsertStatusLine("Message sent! ");
        } catch (...) {
        }
    }

    TForm1& FForm;
    TIdMessage& FMsg;
    const std::string& FStoredPath;
    const std::string& FAddress;
    const TSessionEnvelope& FEnvelope;
    const TRelayLimits& FLimits;
    TPipelineRefusal& FRefusal;
    TIdSMTP& FSMTP;
    TRelayFolder FFolder;
    bool FTLS = false;
    // The login mechanisms; the client's list borrows them for this run only.
    TIdSASLLogin FLogin;
    TIdSASLPlain FPlain;
    TIdSASLXOAuth2 FXOAuth2;
    std::vector<std::string> FMechanismNames;
    static constexpr int PasswordCommandLimitMs = 10000;
};

}  // namespace

TPipelineResult RelayMessage(TForm1& AForm, TIdMessage& AMsg, const std::string& AStoredPath,
                             const std::string& AAddress, const TSessionEnvelope& AEnvelope,
                             const TRelayLimits& ALimits, TPipelineRefusal& ARefusal) {
    TRelayRun run(AForm, AMsg, AStoredPath, AAddress, AEnvelope, ALimits, ARefusal);
    return run.Run();
}
