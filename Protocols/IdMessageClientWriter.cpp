// Writing members of TIdMessageClient: the header block, the body layouts and
// the per-part sections, streamed onto the connection's I/O handler.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "Core/IdExceptionCore.h"
#include "Core/IdIOHandler.h"
#include "Platform/IdCharset.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdLocale.h"
#include "Platform/IdScopeExit.h"
#include "Platform/IdStream.h"
#include "Protocols/IdAttachment.h"
#include "Protocols/IdCoderBinHex4.h"
#include "Protocols/IdCoderHeader.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdCoderQuotedPrintable.h"
#include "Protocols/IdMessageClient.h"
#include "Protocols/IdMessageCoderMIME.h"
#include "Protocols/IdMessageCoderQuotedPrintable.h"
#include "Protocols/IdMessageCoderUUE.h"
#include "Protocols/IdMessageEncoderList.h"
#include "Protocols/IdTCPStream.h"
#include "Protocols/IdText.h"

namespace {

// RFC 5322 allows 998 characters before CR LF.
constexpr std::size_t kMaxLine = 998;
// A run without blanks in an unstructured value the writer builds may not be
// longer than this, or no folding could keep its line within kMaxLine.
constexpr std::size_t kMaxWord = 900;
// Content is read, encoded and handed over in steps of about this size.
constexpr std::size_t kStep = 64 * 1024;

const char* const kPreamble = "This is a multi-part message in MIME format";

bool IsBlankChar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsBlankLines(const TPackedStrings& ALines) {
    for (const std::string& line : ALines)
        for (char c : line)
            if (!IsBlankChar(c)) return false;
    return true;
}

bool IsAnyOf(std::string_view AValue, std::initializer_list<const char*> ANames) {
    for (const char* name : ANames)
        if (Id::TextIsSame(AValue, name)) return true;
    return false;
}

// The process-wide random generator, seeded from the clock on first use.
std::mutex& RandomLock() {
    static std::mutex lock;
    return lock;
}
std::mt19937_64& Generator() {
    static std::mt19937_64 generator(
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    return generator;
}
double RandomLocked() {
    return std::uniform_real_distribution<double>(0.0, 1.0)(Generator());
}

// r in 1..62 onto 0-9, A-Z, a-z in this order.
char BoundaryCharFrom(double ARandom) {
    const int r = static_cast<int>(ARandom * 61 + 1.5);
    int code = r + 47;
    if (code > 83)
        code += 13;
    else if (code > 57)
        code += 7;
    return static_cast<char>(code);
}

// A file name as a quoted parameter value: backslash and double quote escaped.
std::string QuotedParam(std::string_view AValue) {
    std::string result = "\"";
    for (char c : AValue) {
        if (c == '"' || c == '\\') result += '\\';
        result += c;
    }
    return result + '"';
}

bool IsPrintableAscii(std::string_view AValue) {
    for (unsigned char c : AValue)
        if (c < 32 || c > 126) return false;
    return true;
}

// RFC 2231 value: charset''%XX-escaped bytes.
std::string ExtendedParamValue(std::string_view ACharSet, std::string_view AValue) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string result = std::string(ACharSet) + "''";
    for (unsigned char c : AValue) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
            result += static_cast<char>(c);
        } else {
            result += '%';
            result += kHex[c >> 4];
            result += kHex[c & 15];
        }
    }
    return result;
}

// The name of an attachment for its "name=" and "filename=" lines: quoted as
// it is when it is printable ASCII; otherwise encoded words in the quotes and
// the RFC 2231 form for the file name, which readers take first.
// ACharSet labels a name that is not UTF-8.
void NameParams(std::string_view AName, std::string_view ACharSet, std::string& AName8,
                std::string& AFilename) {
    if (IsPrintableAscii(AName)) {
        AName8 = "name=" + QuotedParam(AName);
        AFilename = "filename=" + QuotedParam(AName);
        return;
    }
    // The whole name as B words of whole characters, on one line inside the quotes.
    const bool utf8 = Id::IsUtf8(AName);
    const std::string label = utf8 ? std::string("UTF-8") : std::string(ACharSet);
    std::string words;
    TIdEncoderMIME base64;
    for (std::size_t at = 0; at < AName.size();) {
        std::size_t n = std::min<std::size_t>(45, AName.size() - at);
        while (utf8 && at + n < AName.size() && (static_cast<unsigned char>(AName[at + n]) & 0xC0) == 0x80)
            --n;
        if (!words.empty()) words += ' ';
        words += "=?" + label + "?B?" + base64.EncodeText(AName.substr(at, n)) + "?=";
        at += n;
    }
    AName8 = "name=\"" + words + "\"";
    AFilename = "filename*=" + ExtendedParamValue(label, AName);
}

// Folds a copied header line that is too long at its blanks (never between
// the name and the start of its value, nor inside leading blanks); a line
// without such a blank is passed on as it is.
void FoldLongLine(TIdHeaderList& AHeaders, int AIndex) {
    std::string line = AHeaders[AIndex];
    std::vector<std::string> pieces;
    std::size_t textFrom = line.find(':');
    if (textFrom == std::string::npos) return;
    while (line.size() > kMaxLine) {
        while (textFrom < line.size() &&
               (line[textFrom] == ' ' || line[textFrom] == '\t' || line[textFrom] == ':'))
            ++textFrom;
        std::size_t cut = std::string::npos;
        for (std::size_t k = kMaxLine; k > textFrom; --k)
            if (line[k] == ' ' || line[k] == '\t') {
                cut = k;
                break;
            }
        if (cut == std::string::npos) break;
        pieces.push_back(line.substr(0, cut));
        line.erase(0, cut);
        textFrom = 0;
    }
    if (pieces.empty()) return;
    pieces.push_back(std::move(line));
    AHeaders[AIndex] = pieces[0];
    for (std::size_t k = 1; k < pieces.size(); ++k) AHeaders.Insert(AIndex + static_cast<int>(k), pieces[k]);
}

bool HasLongLine(const TPackedStrings& ALines) {
    for (const std::string& line : ALines)
        if (line.size() > kMaxLine) return true;
    return false;
}

// Collects output and hands it to the handler in steps.
class TLineSink {
public:
    explicit TLineSink(TIdIOHandler& AOut) : FOut(AOut) {}
    ~TLineSink() = default;
    void Line(std::string_view ALine, bool AStuff) {
        if (AStuff && !ALine.empty() && ALine[0] == '.') FBuffer += '.';
        FBuffer.append(ALine);
        FBuffer += "\r\n";
        if (FBuffer.size() >= kStep) Flush();
    }
    void Flush() {
        if (FBuffer.empty()) return;
        FOut.WriteText(FBuffer);
        FBuffer.clear();
    }

private:
    TIdIOHandler& FOut;
    std::string FBuffer;
};

// Hands encoder output on with a "." at the start of a line doubled: a UUE
// line of 14 bytes begins with one, and the receiving server would take it.
class TDotStuffingStream : public TStream {
public:
    explicit TDotStuffingStream(TIdIOHandler& AOut) : FOut(AOut) {}
    std::size_t Read(void*, std::size_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    std::size_t Write(const void* ABuffer, std::size_t ACount) override {
        std::string_view data(static_cast<const char*>(ABuffer), ACount);
        std::size_t from = 0;
        for (std::size_t at = 0; at < data.size();) {
            if (FLineStart && data[at] == '.') {
                FOut.WriteText(data.substr(from, at - from));
                FOut.WriteText(".");
                from = at;
            }
            const std::size_t lf = data.find('\n', at);
            if (lf == std::string_view::npos) {
                FLineStart = false;
                break;
            }
            at = lf + 1;
            FLineStart = true;
        }
        FOut.WriteText(data.substr(from));
        return ACount;
    }

private:
    TIdIOHandler& FOut;
    bool FLineStart = true;
};

// Whether content copied line by line, as 7bit or 8bit, reads back as the
// same bytes and may travel in DATA: CR and LF only as CR LF pairs, no NUL,
// no line over kMaxLine, and for 7bit no byte above 127. A missing last line
// break is no obstacle: the break before the next delimiter belongs to it.
bool CopiesExactly(TStream& AContent, bool ASevenBit) {
    std::unique_ptr<char[]> block(new char[kStep]);
    std::size_t lineLength = 0;
    bool afterCR = false;
    for (std::size_t got; (got = AContent.Read(block.get(), kStep)) != 0;) {
        for (std::size_t i = 0; i < got; ++i) {
            const unsigned char c = static_cast<unsigned char>(block[i]);
            if (afterCR != (c == '\n')) return false;
            afterCR = c == '\r';
            if (c == '\n') {
                lineLength = 0;
                continue;
            }
            if (c == 0 || (ASevenBit && c > 127)) return false;
            if (c != '\r' && ++lineLength > kMaxLine) return false;
        }
    }
    return !afterCR;
}

// AWork on the part's content; the content is closed again also when AWork throws.
template <class TWork>
void WithReadStream(TIdAttachment& APart, TWork AWork) {
    TStream& content = APart.OpenReadStream();
    TIdScopeExit close([&APart] { APart.CloseReadStream(); });
    AWork(content);
}

// A part's extra header lines as "Name: value", whatever separator the list keeps.
void AddExtraHeaderLines(const TIdHeaderList& AExtra, TStrings& ALines) {
    const std::string& separator = AExtra.NameSeparator;
    for (const std::string& extra : AExtra) {
        const std::size_t at = extra.find(separator);
        ALines.Add(at == std::string::npos
                       ? extra
                       : extra.substr(0, at) + ": " + extra.substr(at + separator.size()));
    }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string RemoveHeaderParam(std::string_view AValue, std::string_view AName) {
    const std::string upper = Id::UpperCase(AValue);
    const std::size_t at = upper.find(Id::UpperCase(AName));
    if (at == std::string::npos) return std::string(AValue);
    const std::size_t semi = AValue.find(';', at + AName.size());
    if (semi != std::string::npos)
        return std::string(AValue.substr(0, at)) + std::string(AValue.substr(semi + 1));
    std::string result = Id::Trim(AValue.substr(0, at));
    if (!result.empty() && result.back() == ';') result.pop_back();
    return result;
}

std::string TIdMessageClient::ProcessBoundary() {
    static std::once_flag once;
    static std::string boundary;
    std::call_once(once, [] {
        std::lock_guard<std::mutex> lock(RandomLock());
        Generator().seed(
            static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
        std::string result(34, '0');
        for (char& c : result) c = BoundaryCharFrom(RandomLocked());
        const int p = static_cast<int>(32 * RandomLocked() + 1.5);  // 1..33
        result[p - 1] = '=';
        result[p] = '_';
        boundary = std::move(result);
    });
    return boundary;
}

char TIdMessageClient::RandomBoundaryChar() {
    std::lock_guard<std::mutex> lock(RandomLock());
    return BoundaryCharFrom(RandomLocked());
}

std::string TIdMessageClient::FormatInternetDate(TDateTime ADate, bool AIsGMT) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int offset = 0;
    if (!Id::LocalOffsetOfLocal(ADate, offset)) throw EIdFailedToRetreiveTimeZoneInfo();
    int y, mo, d, h, mi, s, ms;
    Id::DecodeDateTime(ADate, y, mo, d, h, mi, s, ms);
    // Day 0 of the date-time scale, 1899-12-30, was a Saturday.
    const long long day = static_cast<long long>(std::floor(ADate));
    const int weekday = static_cast<int>(((day + 6) % 7 + 7) % 7);
    std::string zone;
    if (AIsGMT && offset == 0) {
        zone = "GMT";
    } else {
        char text[16];
        std::snprintf(text, sizeof text, " %02d%02d", std::abs(offset) / 60, std::abs(offset) % 60);
        zone = text;
        zone[0] = offset >= 0 ? '+' : '-';
    }
    char result[96];
    std::snprintf(result, sizeof result, "%s, %d %s %d %02d:%02d:%02d %s", kDays[weekday], d, kMonths[mo - 1],
                  y, h, mi, s, zone.c_str());
    return result;
}

TIdIOHandler& TIdMessageClient::Out() const {
    if (!IOHandler()) throw EIdNotConnected();
    return *IOHandler();
}

void TIdMessageClient::WriteMessage(TIdMessage& AMsg, bool AHeadersOnly) {
    if (AMsg.NoEncode) {
        TIdIOHandler& out = Out();
        BeginWork(wmWrite);
        TIdScopeExit end([this] { EndWork(wmWrite); });
        // Stuffed all the same: a line "." would end the DATA phase early.
        WriteStuffedLines(static_cast<const TStrings&>(AMsg.RawHeaders));
        out.WriteLine();
        if (!AHeadersOnly) WriteStuffedLines(AMsg.Body);
        return;
    }
    WriteHeaderBlock(AMsg);
    if (!AHeadersOnly) WriteMessageBody(AMsg);
}

void TIdMessageClient::WriteHeaderBlock(TIdMessage& AMsg) {
    BuildHeaderBlock(AMsg);
    WriteStuffedLines(static_cast<const TStrings&>(AMsg.LastGeneratedHeaders));
}

namespace {

// Transfer encodings the kind of message can carry: anything else of a MIME
// part goes base64, of a plain message's part UUE; a message of parts is
// never transfer-encoded itself beyond 7bit, 8bit or binary.
void NormalizeTransferEncodings(TIdMessage& AMsg, bool AMime) {
    TIdMessageParts& parts = AMsg.Parts();
    for (int i = 0; i < parts.Count(); ++i) {
        std::string& cte = parts[i].ContentTransfer;
        if (cte.empty()) continue;
        if (AMime) {
            if (!IsAnyOf(cte, {"7bit", "8bit", "binary", "base64", "quoted-printable", "binhex40"}))
                cte = "base64";
        } else if (!IsAnyOf(cte, {"UUE", "XXE"})) {
            cte = "UUE";
        }
    }
    if (parts.Count() > 0 && !AMsg.ContentTransferEncoding.empty() &&
        !IsAnyOf(AMsg.ContentTransferEncoding, {"7bit", "binary", "8bit"}))
        AMsg.ContentTransferEncoding.clear();
}

// The Newsgroups value: the groups separated by commas, a group with blanks,
// controls, commas or quotes quoted.
std::string NewsgroupsValue(const TStrings& AGroups) {
    std::string groups;
    for (int i = 0; i < AGroups.Count(); ++i) {
        const std::string& group = AGroups[i];
        bool quote = false;
        for (unsigned char c : group)
            if (c <= ' ' || c == 127 || c == ',' || c == '"') quote = true;
        if (i > 0) groups += ',';
        if (!quote) {
            groups += group;
            continue;
        }
        groups += '"';
        for (char c : group) groups += c == '"' ? std::string("\"\"") : std::string(1, c);
        groups += '"';
    }
    return groups;
}

// Content-Type, Content-Transfer-Encoding and MIME-Version of the header
// block; a MIME message of one part without body text is that part alone.
void SetContentHeaders(TIdHeaderList& AHeaders, TIdMessage& AMsg, bool AMime, const std::string& ABoundary) {
    const TIdMessageParts& parts = AMsg.Parts();
    if (!AMime) {
        AHeaders.SetValue("Content-Transfer-Encoding", AMsg.ContentTransferEncoding);
        AHeaders.SetValue("Content-Type", AMsg.ContentType);
    } else if (parts.Count() == 1 && IsBlankLines(AMsg.Body)) {
        AMsg.SingleEntity = true;
        AHeaders.SetValue("Content-Type", "");
        AHeaders.SetValue("Content-Transfer-Encoding", "");
        AHeaders.SetValue("MIME-Version", "1.0");
    } else {
        AMsg.SingleEntity = false;
        AHeaders.SetValue("Content-Type", AMsg.ContentType);
        if (!AMsg.CharSet.empty())
            AHeaders.SetValue("Content-Type",
                              AHeaders.ValueOf("Content-Type") + ";\r\n\tcharset=\"" + AMsg.CharSet + "\"");
        if (parts.Count() > 0)
            AHeaders.SetValue("Content-Type",
                              AHeaders.ValueOf("Content-Type") + "; boundary=\"" + ABoundary + "\"");
        AHeaders.SetValue("MIME-Version", "1.0");
        AHeaders.SetValue("Content-Transfer-Encoding", AMsg.ContentTransferEncoding);
    }
}

}  // namespace

void TIdMessageClient::BuildHeaderBlock(TIdMessage& AMsg) {
    TIdMessageParts& parts = AMsg.Parts();
    parts.CountParts();
    if (AMsg.Encoding() == meDefault) AMsg.SetEncoding(parts.Count() > 0 ? meMIME : mePlainText);
    const bool mime = AMsg.Encoding() == meMIME;
    NormalizeTransferEncodings(AMsg, mime);

    std::string boundary;
    if (mime) {
        boundary = ProcessBoundary();
        if (AMsg.ContentType.empty()) {
            const bool attachments = parts.AttachmentCount() > 0;
            if (parts.TextPartCount() < 2)
                AMsg.ContentType = attachments ? "multipart/mixed" : "text/plain";
            else
                AMsg.ContentType = attachments ? "multipart/mixed" : "multipart/alternative";
        }
        if (const TIdMessageEncoderInfo* info = parts.MessageEncoderInfo()) info->InitializeHeaders(AMsg);
    }

    TTransfer transfer = trEightBit;
    char encoding = 'B';
    std::string charset;
    ChooseHeaderCoding(AMsg, transfer, encoding, charset);

    TIdHeaderList& h = AMsg.LastGeneratedHeaders;
    h.Clear();
    h.AddStrings(AMsg.RawHeaders);

    auto list = [&](TIdEMailAddressList& AList, bool AUseAddress) {
        return FormatMailboxList(AList, encoding, transfer, charset, AUseAddress, kMaxWord);
    };
    auto text = [&](std::string_view AValue) {
        return EncodeHeaderValue(AValue, "", encoding, transfer, charset, kMaxWord);
    };
    h.SetValue("From", list(AMsg.FromList, true));
    h.SetValue("Subject", text(AMsg.Subject));
    h.SetValue("To", list(AMsg.Recipients, false));
    h.SetValue("Cc", list(AMsg.CCList, false));
    h.SetValue("Bcc", AMsg.WriteBccHeader ? list(AMsg.BccList, false) : std::string());
    h.SetValue("Newsgroups", NewsgroupsValue(AMsg.NewsGroups));
    SetContentHeaders(h, AMsg, mime, boundary);
    {
        std::string sender = AMsg.Sender.Text();
        // A display name outside ASCII goes out as encoded words, like every other name.
        if (!IsPrintableAscii(sender)) {
            TIdEMailAddressItem copy(AMsg.Sender);
            sender = FormatMailbox(copy, encoding, transfer, charset, false, kMaxWord);
        }
        h.SetValue("Sender", sender);
    }
    h.SetValue("Reply-To", list(AMsg.ReplyTo, false));
    h.SetValue("Organization", text(AMsg.Organization));
    h.SetValue("Disposition-Notification-To",
               FormatMailbox(AMsg.ReceiptRecipient, encoding, transfer, charset, false, kMaxWord));
    h.SetValue("References", AMsg.References);
    h.SetValue("Date", FormatInternetDate(AMsg.UseNowForDate() ? Id::Now() : AMsg.Date, false));
    h.SetValue("X-Priority",
               AMsg.Priority == mpNormal ? std::string() : std::to_string(int(AMsg.Priority) + 1));
    h.AddStrings(AMsg.ExtraHeaders);
    // Only a real reply says what it answers: the message's own Message-ID
    // would make it claim to answer itself.
    if (!AMsg.InReplyTo().empty()) h.SetValue("In-Reply-To", AMsg.InReplyTo());
    for (int i = 0; i < h.Count(); ++i)
        if (h[i].size() > kMaxLine) FoldLongLine(h, i);
}

void TIdMessageClient::WriteStuffedLines(const TStrings& ALines) {
    TLineSink sink(Out());
    for (const std::string& line : ALines) sink.Line(line, true);
    sink.Flush();
}

void TIdMessageClient::WriteStuffedLines(const TPackedStrings& ALines) {
    TLineSink sink(Out());
    for (const std::string& line : ALines) sink.Line(line, true);
    sink.Flush();
}

void TIdMessageClient::CopyStuffedContent(TStream& AStream) {
    TIdIOHandler& out = Out();
    std::unique_ptr<char[]> in(new char[kStep]);
    std::string buffer;
    buffer.reserve(kStep + kStep / 8);
    bool lineStart = true, afterCR = false;
    for (;;) {
        const std::size_t got = AStream.Read(in.get(), kStep);
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) {
            const char c = in[i];
            if (afterCR) {
                afterCR = false;
                if (c == '\n') continue;  // the LF of CR LF
            }
            if (c == '\r' || c == '\n') {
                buffer += "\r\n";
                lineStart = true;
                afterCR = c == '\r';
                continue;
            }
            if (lineStart && c == '.') buffer += '.';
            lineStart = false;
            buffer += c;
        }
        if (buffer.size() >= kStep) {
            out.WriteText(buffer);
            buffer.clear();
        }
    }
    out.WriteText(buffer);
}

void TIdMessageClient::WriteEncodedBody(TIdMessage& AMsg, bool ABase64) {
    TMemoryStream source(AMsg.Body.Text());
    TDotStuffingStream destination(Out());
    if (ABase64) {
        TIdMessageEncoderMIME encoder;
        encoder.WriteEncoded(source, destination);
    } else {
        TIdMessageEncoderQuotedPrintable encoder;
        encoder.WriteEncoded(source, destination);
    }
}

void TIdMessageClient::WriteMessageBody(TIdMessage& AMsg) {
    TTransfer transfer = trEightBit;
    char encoding = 'B';
    std::string charset;
    ChooseHeaderCoding(AMsg, transfer, encoding, charset);
    TIdIOHandler& out = Out();
    TIdMessageParts& parts = AMsg.Parts();
    BeginWork(wmWrite);
    TIdScopeExit end([this] { EndWork(wmWrite); });
    const std::string& cte = AMsg.ContentTransferEncoding;
    // A plain message read with an encoded body holds it decoded: it must
    // go out encoded again, as its header says.
    if ((!AMsg.SingleEntity || AMsg.Encoding() == mePlainText) && parts.Count() == 0 &&
        IsAnyOf(cte, {"base64", "quoted-printable"})) {
        out.WriteLine();
        DoStatus(hsStatusText, "Encoding text");
        WriteEncodedBody(AMsg, Id::TextIsSame(cte, "base64"));
    } else if (AMsg.Encoding() == mePlainText) {
        WritePlainTextBody(AMsg, transfer);
    } else {
        WriteMimeBody(AMsg);
    }
}

// The body of a message without MIME: its text, then every part inline,
// texts between markers and files UUE- or XXE-encoded.
void TIdMessageClient::WritePlainTextBody(TIdMessage& AMsg, TTransfer ATransfer) {
    TIdIOHandler& out = Out();
    TIdMessageParts& parts = AMsg.Parts();
    out.WriteLine();
    DoStatus(hsStatusText, "Encoding text");
    const std::string body = AMsg.Body.Text();
    if (ATransfer == trIso2022Jp && !Id::IsUtf8(body)) {
        TLineSink sink(out);
        for (const std::string& line : AMsg.Body) sink.Line(ShiftJisToJis(line), true);
        sink.Flush();
    } else {
        WriteStuffedLines(AMsg.Body);
    }
    out.WriteLine();
    for (int i = 0; i < parts.Count(); ++i) {
        TIdMessagePart& part = parts[i];
        if (auto* text = dynamic_cast<TIdText*>(&part)) {
            out.WriteLine();
            out.WriteLine("------- Start of text attachment -------");
            DoStatus(hsStatusText, "Encoding text");
            WriteTextSection(*text);
            out.WriteLine("------- End of text attachment -------");
        } else if (auto* attachment = dynamic_cast<TIdAttachment*>(&part)) {
            DoStatus(hsStatusText, "Encoding attachment");
            if (part.ContentTransfer.empty()) {
                const std::string& kind = AMsg.AttachmentEncoding();
                part.ContentTransfer = kind == "UUE" || kind == "XXE" ? kind : "UUE";
            }
            std::unique_ptr<TIdMessageEncoderUUEBase> encoder;
            if (Id::TextIsSame(part.ContentTransfer, "XXE"))
                encoder = std::make_unique<TIdMessageEncoderXXE>();
            else
                encoder = std::make_unique<TIdMessageEncoderUUE>();
            encoder->Filename = attachment->Filename;
            TDotStuffingStream destination(out);
            WithReadStream(*attachment,
                           [&](TStream& AContent) { encoder->WriteEncoded(AContent, destination); });
        }
        out.WriteLine();
    }
}

// The body of a MIME message: the preamble, then every part between its
// boundaries, nested multiparts opening and closing their own levels.
void TIdMessageClient::WriteMimeBody(TIdMessage& AMsg) {
    TIdIOHandler& out = Out();
    TIdMessageParts& parts = AMsg.Parts();
    std::string B;
    int last = parts.Count() - 1;
    bool converted = false;
    AMsg.BoundaryStack.Clear();
    if (!AMsg.SingleEntity) {
        out.WriteLine();
        if (IsBlankLines(AMsg.Body)) {
            if (parts.Count() > 0) out.WriteLine(kPreamble);
        } else if (AMsg.ConvertPreamble && parts.TextPartCount() == 0 && parts.Count() > 0) {
            TIdText& text = parts.Add<TIdText>();
            text.Body = AMsg.Body;
            text.ContentType = "text/plain";
            text.ContentTransfer = "7bit";
            converted = true;
            out.WriteLine(kPreamble);
        } else {
            WriteStuffedLines(AMsg.Body);
        }
        out.WriteLine();
        B = ProcessBoundary();
        AMsg.BoundaryStack.PushBoundary(B, -1);
    }
    if (converted) {
        out.WriteLine("--" + B);
        DoStatus(hsStatusText, "Encoding text");
        WriteTextSection(static_cast<TIdText&>(parts[parts.Count() - 1]));
        out.WriteLine();
        last = parts.Count() - 2;
    }
    for (int i = 0; i <= last; ++i) {
        TIdMessagePart& part = parts[i];
        if (!AMsg.SingleEntity) {
            // A part after a nested multipart closes the levels it is
            // not inside, multipart parts too; the message's own level
            // stays open whatever the part's parent says.
            while (part.ParentPart != AMsg.BoundaryStack.CurrentParentPart() &&
                   AMsg.BoundaryStack.Count() > 1) {
                out.WriteLine("--" + B + "--");
                out.WriteLine();
                AMsg.BoundaryStack.PopBoundary();
                B = AMsg.BoundaryStack.CurrentBoundary();
            }
        }
        if (Id::TextStartsWith(part.ContentType, "multipart/")) {
            out.WriteLine("--" + B);
            B += RandomBoundaryChar();
            AMsg.BoundaryStack.PushBoundary(B, i);
            out.WriteLine("Content-Type: " + part.ContentType + ";");
            out.WriteLine("        boundary=\"" + B + "\"");
            out.WriteLine();
            continue;
        }
        if (!AMsg.SingleEntity) out.WriteLine("--" + B);
        if (auto* text = dynamic_cast<TIdText*>(&part)) {
            DoStatus(hsStatusText, "Encoding text");
            WriteTextSection(*text);
            out.WriteLine();
        } else if (auto* attachment = dynamic_cast<TIdAttachment*>(&part)) {
            WriteAttachmentSection(*attachment);
            out.WriteLine();
        }
    }
    if (parts.Count() > 0) {
        while (AMsg.BoundaryStack.Count() > 0) {
            out.WriteLine("--" + AMsg.BoundaryStack.CurrentBoundary() + "--");
            out.WriteLine();
            AMsg.BoundaryStack.PopBoundary();
        }
    }
}

void TIdMessageClient::WriteTextSection(TIdText& APart) {
    TIdIOHandler& out = Out();
    if (APart.ContentType.empty()) APart.ContentType = "text/plain";
    if (APart.ContentTransfer.empty()) APart.ContentTransfer = "quoted-printable";
    TStrings lines;
    if (APart.CharSet.empty())
        lines.Add("Content-Type: " + APart.ContentType);
    else
        lines.Add("Content-Type: " + RemoveHeaderParam(APart.ContentType, "charset") + " ; charset=\"" +
                  APart.CharSet + "\"");
    if (!IsAnyOf(APart.ContentTransfer, {"quoted-printable", "base64"})) {
        if (APart.IsBodyEightBit()) APart.ContentTransfer = "8bit";
        // A line too long for SMTP goes out quoted-printable, which breaks it softly.
        if (HasLongLine(APart.Body)) APart.ContentTransfer = "quoted-printable";
    }
    lines.Add("Content-Transfer-Encoding: " + APart.ContentTransfer);
    if (const std::string id = APart.ContentID(); !id.empty()) lines.Add("Content-ID: " + id);
    AddExtraHeaderLines(APart.ExtraHeaders, lines);
    lines.Add(std::string());
    WriteStuffedLines(lines);
    if (Id::TextIsSame(APart.ContentTransfer, "quoted-printable")) {
        TIdEncoderQuotedPrintable encoder;
        std::string buffer;
        for (const std::string& line : APart.Body) {
            buffer += encoder.EncodeText(line + "\r\n");
            if (buffer.size() >= kStep) {
                out.WriteText(buffer);
                buffer.clear();
            }
        }
        out.WriteText(buffer);
    } else if (Id::TextIsSame(APart.ContentTransfer, "base64")) {
        TMemoryStream source(APart.Body.Text());
        TDotStuffingStream destination(out);
        TIdMessageEncoderMIME encoder;
        encoder.WriteEncoded(source, destination);
    } else {
        WriteStuffedLines(APart.Body);
    }
}

void TIdMessageClient::WriteAttachmentSection(TIdAttachment& APart) {
    TIdIOHandler& out = Out();
    DoStatus(hsStatusText, "Encoding attachment");
    // Raw bytes cannot travel in the lines of DATA: "binary" goes as base64.
    if (APart.ContentTransfer.empty() || Id::TextIsSame(APart.ContentTransfer, "binary"))
        APart.ContentTransfer = "base64";
    if (APart.ContentDisposition().empty()) APart.SetContentDisposition("attachment");
    // A copy of lines would change content it cannot carry (lone CR or LF,
    // NUL, long lines): quoted-printable keeps every byte and stays readable.
    if (!IsAnyOf(APart.ContentTransfer, {"base64", "quoted-printable", "binhex40"})) {
        const bool sevenBit = !Id::TextIsSame(APart.ContentTransfer, "8bit");
        bool exact = true;
        WithReadStream(APart, [&](TStream& AContent) { exact = CopiesExactly(AContent, sevenBit); });
        if (!exact) APart.ContentTransfer = "quoted-printable";
    }
    if (APart.ContentType.empty())
        APart.ContentType =
            Id::TextIsSame(APart.ContentTransfer, "base64") ? "application/octet-stream" : "text/plain";
    std::string name = APart.Filename;
    if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
        name.erase(0, slash + 1);
    TTransfer transfer = trEightBit;
    char encoding = 'B';
    std::string charset;
    if (const TIdMessage* msg = APart.OwnerMessage())
        ChooseHeaderCoding(*msg, transfer, encoding, charset);
    else
        HeaderCodingForLocale(Id::StartupLocaleName(), transfer, encoding, charset);
    std::string nameParam, filenameParam;
    NameParams(name, charset, nameParam, filenameParam);
    TStrings lines;
    const bool binhex = Id::TextIsSame(APart.ContentTransfer, "binhex40");
    if (binhex) {
        APart.ContentType = "application/mac-binhex40";
        lines.Add(APart.CharSet.empty()
                      ? "Content-Type: " + APart.ContentType + ";"
                      : "Content-Type: " + APart.ContentType + "; charset=\"" + APart.CharSet + "\";");
        lines.Add("        " + nameParam);
    } else {
        lines.Add(APart.CharSet.empty() ? "Content-Type: " + APart.ContentType + ";"
                                        : "Content-Type: " + RemoveHeaderParam(APart.ContentType, "charset") +
                                              "; charset=\"" + APart.CharSet + "\";");
        lines.Add("        " + nameParam);
        lines.Add("Content-Transfer-Encoding: " + APart.ContentTransfer);
        lines.Add("Content-Disposition: " + APart.ContentDisposition() + ";");
        lines.Add("        " + filenameParam);
    }
    if (const std::string id = APart.ContentID(); !id.empty()) lines.Add("Content-ID: " + id);
    AddExtraHeaderLines(APart.ExtraHeaders, lines);
    lines.Add(std::string());
    WriteStuffedLines(lines);
    TDotStuffingStream destination(out);
    WithReadStream(APart, [&](TStream& AContent) {
        if (Id::TextIsSame(APart.ContentTransfer, "base64")) {
            TIdMessageEncoderMIME encoder;
            encoder.Filename = APart.Filename;
            encoder.WriteEncoded(AContent, destination);
        } else if (Id::TextIsSame(APart.ContentTransfer, "quoted-printable")) {
            TIdMessageEncoderQuotedPrintable encoder;
            encoder.Filename = APart.Filename;
            encoder.Binary = true;
            encoder.WriteEncoded(AContent, destination);
        } else if (binhex) {
            EncodeBinHexFile(APart.Filename, AContent, destination);
        } else {
            CopyStuffedContent(AContent);
        }
    });
}
