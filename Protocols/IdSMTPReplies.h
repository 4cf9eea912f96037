#pragma once
// Every reply the SMTP server sends, in one table: code, enhanced code and
// text. Handlers name an entry; application code may name entries too. A
// text may hold %1 and %2, filled in one pass (a value is never searched for
// them). An empty text is a handler's own wording or an error's message.
#include <string>
#include <string_view>

#include "Core/IdReplySMTP.h"

struct TIdSMTPReplyText {
    int Code;
    const char* Enhanced;  // "" = none
    const char* Text;
    // Text with %1 and %2 replaced by A1 and A2.
    std::string Format(std::string_view A1 = {}, std::string_view A2 = {}) const;
};

namespace IdSMTPReplies {

// Connection
inline constexpr TIdSMTPReplyText Greeting{220, "", "Welcome to the SMTP Server"};
inline constexpr TIdSMTPReplyText ServiceUnavailable{421, "4.3.2",
                                                     "Service not available, closing transmission channel"};
inline constexpr TIdSMTPReplyText AccessDenied{554, "5.7.1", "Access denied"};
inline constexpr TIdSMTPReplyText TooManyConnections{300, "", "Too many connections. Try again later."};
inline constexpr TIdSMTPReplyText IdleTimeout{421, "4.4.2", "Idle timeout"};
inline constexpr TIdSMTPReplyText TooManyJunkCommands{421, "4.7.0", "Too many commands without a message"};

// Grammar. The unknown-command default lends its enhanced code to the
// not-understood reply of a session without EHLO.
inline constexpr TIdSMTPReplyText UnknownCommandDefault{500, "5.5.2", "Syntax Error"};
inline constexpr TIdSMTPReplyText NotUnderstood{500, "5.0.0", "'%1': command not understood."};
inline constexpr TIdSMTPReplyText BadSequence{503, "5.5.0", "Bad sequence of commands"};
inline constexpr TIdSMTPReplyText Polite{501, "5.5.0", "Polite people say HELO"};
inline constexpr TIdSMTPReplyText HandlerFailed{451, "", "Internal Error"};         // text: the error's
inline constexpr TIdSMTPReplyText ServerFailed{500, "", "Unknown Internal Error"};  // text: the error's

// Session commands
inline constexpr TIdSMTPReplyText Hello{250, "", "Hello %1"};
inline constexpr TIdSMTPReplyText HeloWithoutName{501, "", "Syntax error in parameters or arguments"};
inline constexpr TIdSMTPReplyText NoopOk{250, "2.0.0", "Ok"};
inline constexpr TIdSMTPReplyText Ok{250, "", "Ok"};
inline constexpr TIdSMTPReplyText SigningOff{221, "", "Signing Off"};
inline constexpr TIdSMTPReplyText ReadyToStartTLS{220, "2.0.0", "Ready to start TLS"};

// AUTH
inline constexpr TIdSMTPReplyText UserNamePrompt{334, "", "VXNlcm5hbWU6"};  // base64 "Username:"
inline constexpr TIdSMTPReplyText PasswordPrompt{334, "", "UGFzc3dvcmQ6"};  // base64 "Password:"
inline constexpr TIdSMTPReplyText PlainPrompt{334, "", ""};                 // an empty line
inline constexpr TIdSMTPReplyText AuthSucceeded{235, "2.7.0", " welcome %1"};
inline constexpr TIdSMTPReplyText AuthFailed{535, "5.7.0", "Authentication Failed"};
inline constexpr TIdSMTPReplyText AuthNeedsTLS{530, "5.7.0", "Must issue a STARTTLS command first"};
inline constexpr TIdSMTPReplyText AuthMechanismUnknown{504, "5.5.4", "Unrecognized authentication type"};
inline constexpr TIdSMTPReplyText AuthCancelled{501, "5.0.0", "Authentication cancelled"};
inline constexpr TIdSMTPReplyText AuthUndecodable{501, "5.5.2", "Cannot decode the response"};

// MAIL
inline constexpr TIdSMTPReplyText MailSyntax{501, "5.5.4", "Invalid Syntax"};
inline constexpr TIdSMTPReplyText MailBadAddress{501, "5.1.7", "%1"};  // the parser's message
inline constexpr TIdSMTPReplyText SenderOk{250, "2.1.0", "%1 Address Okay"};
inline constexpr TIdSMTPReplyText SenderRefused{550, "5.7.1", "%1 Sender Not Permitted"};
inline constexpr TIdSMTPReplyText MailFailed{451, "", ""};  // text: the error's

// RCPT
inline constexpr TIdSMTPReplyText RcptSyntax{501, "5.5.2",
                                             "Command parameter error! Example: rcpt to:<a@b.c>"};
inline constexpr TIdSMTPReplyText RcptBadAddress{550, "5.1.3", "%1"};  // the parser's or handler's words
inline constexpr TIdSMTPReplyText RcptOk{250, "2.1.5", "%1 Address Okay"};
inline constexpr TIdSMTPReplyText RelayDenied{550, "5.7.1", "We do not relay %1"};
inline constexpr TIdSMTPReplyText NotLocal{251, "2.1.5", "User %1 not local; no forwarding address"};
inline constexpr TIdSMTPReplyText NotLocalForward{521, "5.7.1", "User %1 not local; please try <%2>"};
inline constexpr TIdSMTPReplyText TooManyRecipients{452, "4.5.3", "Too Many recipients."};
inline constexpr TIdSMTPReplyText AccountDisabled{550, "5.2.1", "%1 Account Disabled"};
inline constexpr TIdSMTPReplyText AccountDisabledForNow{550, "4.2.1", "%1 Account Disabled"};
inline constexpr TIdSMTPReplyText AddressError{550, "5.1.3", "%1 Address Error"};
inline constexpr TIdSMTPReplyText UnknownRcptAction{500, "5.1.1", "%1 Address Error"};
inline constexpr TIdSMTPReplyText RcptFailed{550, "", ""};  // text: the error's

// DATA
inline constexpr TIdSMTPReplyText StartMailInput{354, "", "Start mail input; end with <CRLF>.<CRLF>"};
inline constexpr TIdSMTPReplyText MailboxFull{552, "4.2.2",
                                              "Requested mail action aborted: exceeded storage allocation"};
inline constexpr TIdSMTPReplyText StorageFull{452, "4.3.1",
                                              "Requested action not taken: insufficient system storage "};
inline constexpr TIdSMTPReplyText LocalProcessingError{451, "4.3.0", "Local Processing Error"};
// A permanent reply: its enhanced code is of class 5 too (RFC 3463).
inline constexpr TIdSMTPReplyText TransactionFailed{554, "5.0.0", " Transaction failed"};
inline constexpr TIdSMTPReplyText SizeLimitExceeded{552, "5.2.3",
                                                    "Message length exceeds administrative limit"};

// The program's own refusals of a recipient or a received message (the
// session policy, the pipeline and the relay).
inline constexpr TIdSMTPReplyText RcptWithoutDomain{
    550, "5.1.3", "%1 has no domain: only addresses with a domain are accepted"};
inline constexpr TIdSMTPReplyText NoRecipient{554, "5.5.1", "The message has no recipient"};
inline constexpr TIdSMTPReplyText RecipientWithoutDomain{554, "5.1.3",
                                                         "The RCPT TO address has no domain: %1"};
inline constexpr TIdSMTPReplyText MessageUnreadable{554, "5.6.0", "%1"};  // the reader's message
inline constexpr TIdSMTPReplyText UpstreamRefused{554, "5.0.0", "Upstream server refused the message: %1"};
inline constexpr TIdSMTPReplyText PdfNotProtected{554, "5.6.0", "A PDF attachment could not be protected"};
inline constexpr TIdSMTPReplyText ForwardedPdf{
    554, "5.6.0", "A forwarded message holds a PDF that cannot be protected; attach the PDF itself"};
inline constexpr TIdSMTPReplyText EnvelopeAddressInvalid{554, "5.1.3",
                                                         "An address of the envelope cannot be passed on"};

// A reply whose handler words it (or whose text is never sent): the code alone.
constexpr TIdSMTPReplyText Plain(int ACode) {
    return {ACode, "", ""};
}

// The enhanced-code rule: an EHLO session gets code, enhanced code and text;
// any other keeps the enhanced code AReply already has.
void Set(TIdReplySMTP& AReply, bool AEhlo, const TIdSMTPReplyText& AEntry, std::string_view A1 = {},
         std::string_view A2 = {});

}  // namespace IdSMTPReplies
