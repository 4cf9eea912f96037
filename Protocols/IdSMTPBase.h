#pragma once
// The SMTP client's transport side: the TLS settings, the greeting (EHLO with
// HELO as fallback), and one mail transaction (RSET, MAIL, RCPT, DATA, the
// text, "."), plain or pipelined. Replies are TIdReplySMTP; every refusal is
// raised as EIdSMTPReplyError. Used by one thread at a time.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/IdReplySMTP.h"
#include "Platform/IdStrings.h"
#include "Protocols/IdMessageClient.h"
#include "Protocols/IdUseTLS.h"

class TIdSMTPBase;

class EIdTLSClientException : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdTLSClientCanNotSetWhileConnected : public EIdTLSClientException {
public:
    EIdTLSClientCanNotSetWhileConnected()
        : EIdTLSClientException("This value can not be set while the client is connected.") {}
};

class EIdTLSClientSSLIOHandlerRequred : public EIdTLSClientException {
public:
    EIdTLSClientSSLIOHandlerRequred() : EIdTLSClientException("SSL IOHandler is required for this setting") {}
};

// TLS is required and the server does not offer STARTTLS.
class EIdTLSClientTLSNotAvailable : public EIdTLSClientException {
public:
    EIdTLSClientTLSNotAvailable() : EIdTLSClientException("SSL is not available on this server.") {}
};

// TLS is required and the server did not answer STARTTLS with 220.
class EIdTLSClientStartTLSFailed : public EIdTLSClientException {
public:
    EIdTLSClientStartTLSFailed() : EIdTLSClientException("Start SSL negotiation command failed.") {}
};

// An envelope address that cannot be written as an SMTP path: a control
// character anywhere, or a domain with blanks or "<", ">", quotes and the
// like. Raised before any command of the transaction is sent; the text shows
// controls escaped ("\r", "\x01").
class EIdSMTPInvalidAddress : public EIdException {
public:
    using EIdException::EIdException;
};

// A recipient was refused (code not 250 or 251). ACode is the reply's code
// text, AText its text lines each followed by CR LF. VContinue comes in true
// (a handler is assigned); leaving it true lets the transaction go on.
// Raised on the thread that sends the mail.
using TIdSMTPFailedRecipient =
    std::function<void(TIdSMTPBase& ASender, const std::string& AAddress, const std::string& ACode,
                       const std::string& AText, bool& VContinue)>;

class TIdSMTPBase : public TIdMessageClient {
public:
    static constexpr int IdPORT_SMTP = 25;
    static constexpr int IdPORT_SSMTP = 465;
    // Bytes collected before the DATA text goes out in one send.
    static constexpr int DataWriteBufferSize = 65536;

    // Port 25, UseEhlo on, no pipelining, no TLS.
    TIdSMTPBase();

    // The TCP connect (then the TLS handshake for utUseImplicitTLS), the 220
    // greeting and EHLO/HELO. On any failure after the TCP connect the client
    // disconnects (QUIT when still up) and the failure passes on; a failing
    // QUIT is raised instead. Throws the TCP client's errors,
    // EIdSMTPReplyError, EIdReadTimeout, the TLS handler's errors.
    void Connect() override;
    using TIdTCPClientCustom::Connect;

    // A handler that cannot do TLS resets UseTLS to utNoTLSSupport.
    void SetIOHandler(TIdIOHandler* AValue) override;
    using TIdTCPClientCustom::SetIOHandler;

    // ---- Settings -------------------------------------------------------
    bool UseEhlo() const { return FUseEhlo; }
    // False also turns off a required or explicit TLS (and then PipeLine).
    virtual void SetUseEhlo(bool AValue);
    bool PipeLine() const { return FPipeLine; }
    // True also sets UseEhlo.
    void SetPipeLine(bool AValue);
    // Name in EHLO/HELO; empty: the local host name.
    const std::string& HeloName() const { return FHeloName; }
    void SetHeloName(const std::string& AValue) { FHeloName = AValue; }
    // "X-Mailer" value SendMail puts into the message's ExtraHeaders; empty
    // removes that header there.
    const std::string& MailAgent() const { return FMailAgent; }
    void SetMailAgent(const std::string& AValue) { FMailAgent = AValue; }
    TIdUseTLS UseTLS() const { return FUseTLS; }
    // Throws EIdTLSClientCanNotSetWhileConnected when connected and
    // EIdTLSClientSSLIOHandlerRequred for any value but utNoTLSSupport
    // without a TLS-capable handler. Required or explicit TLS sets UseEhlo;
    // implicit TLS moves Port 25 to 465, leaving it moves 465 back to 25.
    void SetUseTLS(TIdUseTLS AValue);
    // Milliseconds the whole reply to the closing "." may take; <= 0: none
    // (ReadTimeout then applies as to every reply).
    int DataReplyTimeout() const { return FDataReplyTimeout; }
    void SetDataReplyTimeout(int AMs) { FDataReplyTimeout = AMs; }
    // Every reply is read whole (all its lines) within ReadTimeout, however
    // the bytes come, and every send (a command line, a flush of the DATA
    // text) must be taken by the peer within SendTimeout, or ReadTimeout when
    // SendTimeout is not set; the Deadline bounds all of it. Past a limit the
    // connection is closed and EIdReadTimeout (a reply) or EIdSocketError
    // 10060 (a send) is raised.

    // The RFC 5321 path of an envelope address, without the angle brackets:
    // a local part that is not a dot-atom is quoted ("\"" and "\\" escaped);
    // bytes 128 to 255 pass. Throws EIdSMTPInvalidAddress.
    static std::string PathOf(const std::string& AAddress);

    // ---- State ----------------------------------------------------------
    // The EHLO reply's lines after the first; empty after HELO.
    const TStrings& Capabilities() const { return FCapabilities; }
    // The last transaction got its 250 to the closing ".": false from every
    // Connect and the start of every transaction, true right after that reply.
    bool MessageAccepted() const { return FMessageAccepted; }
    // The error of the RSET or QUIT sent after a failure, which was
    // swallowed so that the failure itself is raised; empty when none.
    const std::string& LastCleanupError() const { return FLastCleanupError; }
    // The server's EHLO reply offers 8BITMIME.
    bool ServerOffers8BitMime() const;

    // One mail transaction for AMsg, the envelope from its From, Recipients,
    // CCList and BccList. Every refusal throws EIdSMTPReplyError (after RSET
    // when the refusal came after MAIL; an error of that RSET is swallowed);
    // write errors pass on without RSET. MAIL carries BODY=8BITMIME when the
    // server offers it and the written text holds 8-bit bytes; for a server
    // without it, 8-bit text parts are written quoted-printable. Throws
    // EIdSMTPInvalidAddress before anything is sent.
    virtual void SendMail(TIdMessage& AMsg);

    // AMsg as the DATA text of a transaction (dot-stuffed, without the
    // closing "."), written into AOut. Without AEightBitTaken (a server
    // without 8BITMIME, or one not known yet), 8-bit text parts are made
    // quoted-printable first.
    static void WriteMessageText(TIdMessage& AMsg, TStream& AOut, bool AEightBitTaken);

    TIdSMTPFailedRecipient OnFailedRecipient;

    // The reply read whole within its limit (see above).
    int ReadReply(const std::vector<int>& AAllowed = {}) override;
    using TIdMessageClient::ReadReply;
    // The command line sent within the send limit, then its reply.
    int SendCommand(std::string ACommand, const std::vector<int>& AAllowed = {}) override;
    using TIdMessageClient::SendCommand;

protected:
    std::unique_ptr<TIdReply> MakeReply() const override;
    // QUIT, allowed 221.
    void NotifyPeerOfDisconnect() override;
    // Whether the I/O handler can start TLS (a TIdSSLIOHandlerSocketOpenSSL).
    virtual bool TLSCapableHandler() const;
    // The TLS upgrade before the login: with a TLS-capable handler, UseTLS
    // explicit or required, and TLS not yet up: when Capabilities holds
    // STARTTLS, "STARTTLS" and on 220 the handshake (bytes the server sent
    // after its 220 are thrown away) and the greeting again. Required TLS
    // never goes on in clear text: throws EIdTLSClientTLSNotAvailable when
    // STARTTLS is not offered, EIdTLSClientStartTLSFailed when it is not
    // answered 220; plus the handshake's errors.
    void StartTLSIfAsked();
    // TLS is up on the I/O handler.
    bool TLSActive() const;

    // EHLO (when UseEhlo) and, unless it got 250, HELO; fills Capabilities.
    void SendGreeting();
    // The login before a transaction; nothing here.
    virtual void BeforeTransaction() {}
    // Sets "X-Mailer" in AMsg's ExtraHeaders from MailAgent.
    void SetMailer(TIdMessage& AMsg) const;
    // The transaction with the envelope AFrom (empty: "<>") and ARecipients;
    // AWriteData writes the dot-stuffed DATA text (without the closing ".")
    // into the I/O handler's open write buffer. AEightBit: the text holds
    // 8-bit bytes (BODY=8BITMIME when offered).
    void SendTransaction(const std::string& AFrom, const std::vector<std::string>& ARecipients,
                         const std::function<void()>& AWriteData, bool AEightBit = false);
    // The message written into memory first (8-bit text parts quoted-printable
    // for a server without 8BITMIME), then the transaction.
    void SendMessageTransaction(TIdMessage& AMsg, const std::string& AFrom,
                                const std::vector<std::string>& ARecipients);
    // AText from its position to its end onto the handler in 64 KB steps, with
    // CR LF added when it does not end with it (nothing for an empty text).
    void WriteStoredText(TStream& AText);
    // Whether AText holds a byte of 128 or more from its position on; the
    // position stays.
    static bool TextHasEightBit(TStream& AText);
    // Sends ACommand (RSET, QUIT) after a failure: its error is kept in
    // LastCleanupError, never raised.
    void CleanupCommand(const std::string& ACommand, int AAllowed = -1);

private:
    void PlainTransaction(const std::string& AMailFrom, const std::vector<std::string>& ARecipients,
                          const std::vector<std::string>& ARcptTo, const std::function<void()>& AWriteData);
    void PipelinedTransaction(const std::string& AMailFrom, const std::vector<std::string>& ARecipients,
                              const std::vector<std::string>& ARcptTo,
                              const std::function<void()>& AWriteData);
    // The send limit into the handler.
    void ApplySendLimit();
    // RCPT for every address; throws the refusal unless the handler lets it
    // pass, and the last refusal when every address was refused.
    void SendRecipients(const std::vector<std::string>& ARecipients, const std::vector<std::string>& ARcptTo);
    // Asks OnFailedRecipient about the refusal in LastCmdResult.
    bool ContinueAfterFailedRecipient(const std::string& AAddress);
    // The DATA text and the closing "." through one write buffer.
    void WriteData(const std::function<void()>& AWriteData);
    // Reads the reply to the closing "." under DataReplyTimeout.
    int SendEndOfData(const std::vector<int>& AAllowed);
    bool ServerOffersPipelining() const;
    std::string GreetingName() const;

    bool FUseEhlo = true;
    bool FPipeLine = false;
    std::string FHeloName;
    std::string FMailAgent;
    TIdUseTLS FUseTLS = utNoTLSSupport;
    int FDataReplyTimeout = 0;
    int FReplyLimit = 0;  // the running reply's own limit, when not ReadTimeout
    std::string FLastCleanupError;
    TStrings FCapabilities;
    bool FMessageAccepted = false;
};
