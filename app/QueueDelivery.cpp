/*
 * Runs the relay queue on one delivery thread. Start reads the stored entries into FEntries and
 * starts Loop, which picks the due ids under FLock, then drops the lock while DeliverEntry works
 * on a copy of each entry. DeliverEntry connects or reuses the open connection, and Transaction
 * sorts each due recipient into Delivered, Defer or Fail. Settle then writes the outcome to FStore
 * and puts the copy back. Stop sets FStop, aborts the connection through FCut and joins the
 * thread; Enqueue and RetryNow wake Loop through FWake, and FRetryAsked lets a retry asked
 * mid-round reach the round already running.
 */
#include "app/QueueDelivery.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>

#include <unistd.h>

#include "Core/IdReplySMTP.h"
#include "Platform/IdException.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdHostAddress.h"
#include "Platform/IdStream.h"
#include "Protocols/IdSMTP.h"
#include "app/DeliveryReport.h"
#include "app/MainPipeline.h"
#include "app/Outcome.h"
#include "app/PipelineHost.h"
#include "app/UpstreamClient.h"

namespace {

using TState = TQueueRecipient::TState;
using std::chrono::steady_clock;

// One line: control characters become blanks.
std::string OneLine(std::string AText) {
    // Bytes below 0x20, such as CR, LF and tab, become spaces so that a reply with several lines
    // fits one status line. DEL and bytes of 0x80 and above are kept; Trim then drops the blanks
    // at both ends.
    for (char& c : AText)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return Id::Trim(AText);
}

// "code [enhanced] text" of a reply.
std::string ReplyText(const TIdReply& AReply) {
    return OneLine(UpstreamReplyText(AReply));
}

// The enhanced code inside a reply text ("550 5.1.1 ..."), else AFallback.
std::string StatusOf(const std::string& AReply, const std::string& AFallback) {
    // Example: "550 5.1.1 No such user" has its first space at 3, and the text is longer than 8
    // bytes. Offset 4 holds '5' and offset 5 holds '.', so the result runs up to the next space at
    // 9, which gives "5.1.1". "250 OK" is only 6 bytes and gets AFallback. A code with no space
    // after it takes the rest of the text.
    const std::size_t space = AReply.find(' ');
    if (space != std::string::npos && AReply.size() > space + 5) {
        const char c = AReply[space + 1];
        if ((c == '4' || c == '5') && AReply[space + 2] == '.') {
            const std::size_t end = AReply.find(' ', space + 1);
            return AReply.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
        }
    }
    return AFallback;
}

// The header block of a queued text (its lines dot-stuffed), at most 64 KB.
std::string StoredHeader(const std::string& APath, int64_t AOffset) {
    std::string header;
    try {
        TFileStream f(APath, fmOpenRead | fmShareDenyNone);
        f.SetPosition(AOffset);
        // Only the first 65536 bytes after the envelope are read, so a longer header is cut where
        // the block ends.
        std::string block(65536, '\0');
        block.resize(f.Read(block.data(), block.size()));
        std::size_t from = 0;
        while (from < block.size()) {
            std::size_t lf = block.find('\n', from);
            // A last line without LF runs to the end of the block; setting lf to size - 1 makes
            // the view below include that final byte.
            if (lf == std::string::npos) lf = block.size() - 1;
            std::string_view line(block.data() + from, lf + 1 - from);
            // The empty line that ends the header may be CRLF or a bare LF; it is not copied into
            // the result.
            if (line == "\r\n" || line == "\n") break;
            // Undoes the dot-stuffing of the stored text, so a line that begins ".." loses one
            // dot.
            if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
            header.append(line);
            from = lf + 1;
        }
    } catch (const std::exception&) {
        // A report without the original header still tells the sender.
    }
    return header;
}

}  // namespace

// The store lies in the "queue/" subfolder of the host's program folder. Nothing is read or
// created until Start calls Open.
TQueueDelivery::TQueueDelivery(TPipelineHost& AHost)
    : FHost(AHost), FStore(AHost.ProgramFolder() + "queue/") {}

TQueueDelivery::~TQueueDelivery() {
    // Joins the thread before the members go, so Loop cannot run on a destroyed object.
    Stop();
}

// Example: ARetry 60 with AAttempts 3 doubles twice, giving 240. ARetry 600 with AAttempts 4 goes
// 600, 1200, 2400, 4800, and the doubling stops once the delay reaches the cap; the result is
// 3600. A zero or negative ARetry counts as 1. Stopping at the cap keeps a large AAttempts from
// overflowing.
int64_t TQueueDelivery::RetryDelay(int ARetry, int AAttempts) {
    int64_t delay = std::max(1, ARetry);
    for (int i = 1; i < AAttempts && delay < MaxRetrySeconds; ++i) delay *= 2;
    return std::min<int64_t>(delay, MaxRetrySeconds);
}

// The environment value is read in seconds; a text that parses to zero, a negative number or no
// number gives 1. Without it, QueueLifetime hours are turned into seconds, so 48 hours gives
// 172800.
int64_t TQueueDelivery::Lifetime() const {
    // Tests cannot wait an hour for a message to expire.
    if (const char* seconds = std::getenv("TARVIX_TEST_QUEUE_LIFETIME_SECONDS"))
        return std::max(1L, std::strtol(seconds, nullptr, 10));
    return int64_t(FHost.Settings().QueueLifetime) * 3600;
}

void TQueueDelivery::Start() {
    // Stop first: a second Start joins the old thread before FEntries is replaced under it.
    Stop();
    FStore.Open();
    std::vector<std::string> problems;
    std::vector<TQueueEntry> entries = FStore.Load(problems);
    // Load's problems are reported before FLock is taken.
    for (const std::string& line : problems) Line(line);
    {
        std::lock_guard<std::mutex> guard(FLock);
        FEntries.clear();
        for (TQueueEntry& entry : entries) FEntries.emplace(entry.Id, std::move(entry));
        FFailed = FStore.FailedCount();
        // Stop left FStop true; it must be cleared before the thread starts, or Loop would end at
        // once.
        FStop = false;
        FRetryNow = false;
        if (!FEntries.empty())
            Line("Queue: " + std::to_string(FEntries.size()) + " messages waiting in " + FStore.Folder());
    }
    ShowCounts();
    FThread = std::thread([this] { Loop(); });
}

void TQueueDelivery::Stop() {
    {
        // Stop sets FStop and aborts under the same lock that Connect holds while it installs
        // FCut. A connection being made at this moment therefore either gets aborted here or sees
        // FStop in Connect and throws.
        std::lock_guard<std::mutex> guard(FLock);
        FStop = true;
        if (FCut) FCut->SMTP().Abort();
    }
    FWake.notify_all();
    // The join waits for Loop, which ends with Disconnect(false), so no QUIT is sent when
    // stopping.
    if (FThread.joinable()) FThread.join();
}

std::string TQueueDelivery::Enqueue(TQueueEntry& AEntry, const std::function<void(TStream&)>& AWriteText) {
    // Every recipient is due at once: its first try is the entry's creation time.
    for (TQueueRecipient& r : AEntry.Recipients) r.NextTry = AEntry.Created;
    // Add assigns the Id, TextOffset and Size. If it throws, FEntries has not been touched, so a
    // message that could not be stored is not kept in memory either.
    FStore.Add(AEntry, AWriteText);
    {
        std::lock_guard<std::mutex> guard(FLock);
        FEntries.emplace(AEntry.Id, AEntry);
        // FRetryNow ends Loop's wait even when it waits for an hour or more.
        FRetryNow = true;
    }
    FWake.notify_all();
    ShowCounts();
    return AEntry.Id;
}

void TQueueDelivery::RetryNow() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FRetryNow = true;
        ++FRetryAsked;
        // NextTry is pulled back to 0 on every recipient, which makes each pending one due. The
        // entry being delivered at this moment is a copy outside FEntries; Settle sees the changed
        // FRetryAsked and pulls that copy back too.
        for (auto& [id, entry] : FEntries)
            for (TQueueRecipient& r : entry.Recipients) r.NextTry = std::min<int64_t>(r.NextTry, 0);
    }
    FWake.notify_all();
}

std::size_t TQueueDelivery::QueuedCount() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FEntries.size();
}

std::size_t TQueueDelivery::FailedCount() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FFailed;
}

void TQueueDelivery::ShowCounts() {
    std::size_t queued = 0, failed = 0;
    {
        // Both counts are read under one lock so that they match; the host is called outside the
        // lock.
        std::lock_guard<std::mutex> guard(FLock);
        queued = FEntries.size();
        failed = FFailed;
    }
    FHost.ShowQueueCounts(queued, failed);
}

void TQueueDelivery::Line(const std::string& AText) {
    // A failure to show the line is swallowed, so that it cannot end the delivery thread.
    try {
        FHost.ApplyConsoleRule();
        FHost.InsertStatusLine(AText);
    } catch (...) {
    }
}

// Called by Loop with FLock held. ANext is only lowered, never reset; the caller starts it at
// INT64_MAX.
std::vector<std::string> TQueueDelivery::DueEntries(int64_t ANow, int64_t& ANext) const {
    std::vector<std::string> due;
    const int64_t lifetime = Lifetime();
    for (const auto& [id, entry] : FEntries) {
        bool isDue = false;
        for (const TQueueRecipient& r : entry.Recipients) {
            if (r.State != TState::qsPending) continue;
            // An entry past its lifetime is due even when its next try is later, so that
            // DeliverEntry can fail it. Example: Created 1000, lifetime 3600 and NextTry 5000 give
            // 4600.
            const int64_t at = std::min(r.NextTry, entry.Created + lifetime);
            if (at <= ANow)
                isDue = true;
            else
                ANext = std::min(ANext, at);
        }
        if (isDue) due.push_back(id);
    }
    return due;
}

void TQueueDelivery::Loop() {
    // FLock is held for the whole loop except while entries are delivered and while an idle
    // connection is closed.
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStop) {
        int64_t next = INT64_MAX;
        const std::vector<std::string> due = DueEntries(QueueNow(), next);
        // Cleared while the lock is held and after the due list is taken. An Enqueue or RetryNow
        // that comes later sets it again, and the wait predicate catches it.
        FRetryNow = false;
        if (due.empty()) {
            // With no due entry the wait lasts at most an hour. It is shortened to the earliest
            // next try and, while a connection is open, to the moment it has been idle for
            // IdleQuit.
            auto wake = steady_clock::now() + std::chrono::hours(1);
            if (next != INT64_MAX)
                wake = steady_clock::now() + std::chrono::seconds(std::max<int64_t>(0, next - QueueNow()));
            if (FClient) wake = std::min(wake, FLastUse + IdleQuit);
            FWake.wait_until(lock, wake, [this] { return FStop || FRetryNow; });
            if (FClient && steady_clock::now() >= FLastUse + IdleQuit) {
                // Disconnect takes FLock itself, and the mutex is not recursive, so the lock has
                // to be released first.
                lock.unlock();
                Disconnect(true);
                lock.lock();
            }
            continue;
        }
        // The count of retry requests is taken before the lock is released, so a RetryNow during
        // the round can be told apart.
        std::uint64_t asked = FRetryAsked;
        lock.unlock();
        // A failed connection only speaks for the round that saw it.
        FDown.clear();
        for (const std::string& id : due) {
            {
                std::lock_guard<std::mutex> guard(FLock);
                // On Stop, the entries not yet reached are left untouched and stay queued.
                if (FStop) break;
                // A retry asked for now may find the upstream back: the
                // round's failed connection no longer speaks for the rest.
                if (FRetryAsked != asked) {
                    asked = FRetryAsked;
                    FDown.clear();
                }
            }
            DeliverEntry(id);
        }
        lock.lock();
    }
    lock.unlock();
    // The connection is dropped without QUIT when the thread ends.
    Disconnect(false);
}

void TQueueDelivery::DeliverEntry(const std::string& AId) {
    // A copy: other threads can read FEntries while this entry waits on the network, and Settle
    // writes the copy back.
    TQueueEntry entry;
    std::uint64_t asked = 0;
    {
        std::lock_guard<std::mutex> guard(FLock);
        const auto found = FEntries.find(AId);
        if (found == FEntries.end()) return;
        entry = found->second;
        asked = FRetryAsked;
    }
    // Only ENOENT counts as a removed message; any other error from access goes on to a normal
    // try.
    if (::access(FStore.TextPath(AId).c_str(), F_OK) != 0 && errno == ENOENT) {
        // Removed by hand while the program ran: nothing is left to send,
        // and the upstream must not be blamed for it.
        {
            std::lock_guard<std::mutex> guard(FLock);
            FEntries.erase(AId);
        }
        ::unlink((FStore.Folder() + AId + ".env").c_str());
        // The ".env" file is gone as well, so the next start does not bring the entry back.
        Line("ERROR: Queued message " + AId + " is gone from " + FStore.Folder() + "; it is no longer tried");
        ShowCounts();
        return;
    }
    const int64_t now = QueueNow();
    // Example: Created 1000 and a lifetime of 3600 make the entry expire from 4600 on. The reason
    // then reads "not delivered within 1 hours", or "90 seconds" when the test lifetime is 90. The
    // empty code makes Record use 4.4.7, and Report recognises the reason by its opening words.
    const bool expired = entry.Created + Lifetime() <= now;
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < entry.Recipients.size(); ++i) {
        TQueueRecipient& r = entry.Recipients[i];
        if (r.State != TState::qsPending) continue;
        if (expired) {
            Fail(entry, r,
                 "not delivered within " +
                     (Lifetime() % 3600 == 0 ? std::to_string(Lifetime() / 3600) + " hours"
                                             : std::to_string(Lifetime()) + " seconds") +
                     (r.LastReply.empty() ? std::string() : "; last: " + r.LastReply),
                 "");
            continue;
        }
        if (r.NextTry <= now) due.push_back(i);
    }
    if (!due.empty()) {
        // One connection failure in this round, for this entry or an earlier one, means no new
        // connect is tried.
        if (FDown.empty()) {
            try {
                Connect();
            } catch (const std::exception& e) {
                std::string text = FClient ? FClient->Explain(e) : std::string(e.what());
                // A refusal of the greeting or the login keeps its code.
                const std::string what = e.what();
                // For an SMTP reply error whose message does not already start with its numeric
                // code, the code from UpstreamReplyCode is put in front of the last place where
                // the message appears in the explanation.
                if (const auto* reply = dynamic_cast<const EIdSMTPReplyError*>(&e);
                    reply && what.rfind(std::to_string(reply->ErrorCode()), 0) != 0) {
                    if (const std::size_t at = text.rfind(what); at != std::string::npos)
                        text.insert(at, UpstreamReplyCode(*reply) + " ");
                }
                FDown = OneLine(text);
                if (FClient) FDown = FMask.Apply(FDown);
                // The failed client is dropped, so that the next round's Connect starts fresh.
                Disconnect(false);
            }
        }
        // With FDown set, the due recipients are all deferred with that one reason and are not
        // tried one by one.
        if (FDown.empty())
            Transaction(entry, due);
        else
            for (std::size_t i : due) Defer(entry, entry.Recipients[i], FDown);
    }
    // Settle runs even when nothing was sent, so that the failures of an expired entry are stored.
    Settle(entry, asked);
}

void TQueueDelivery::Connect() {
    // An open connection is reused, so several messages share it up to MessagesPerConnection.
    if (FClient && FClient->SMTP().IsConnected()) return;
    Disconnect(false);
    const TAppSettings& settings = FHost.Settings();
    // FMask is made fresh for each connection and is then passed to the new client.
    FMask = TSecretMask();
    auto client = std::make_unique<TUpstreamClient>(settings, FHost.ProgramFolder(), FMask);
    TUpstreamClient* raw = client.get();
    {
        std::lock_guard<std::mutex> guard(FLock);
        FClient = std::move(client);
        FCut = raw;
        // FClient and FCut are installed before the FStop check. A Stop that came first makes
        // Connect throw, and a Stop that comes later finds FCut and aborts it.
        if (FStop) throw EIdException("The server is being switched off");
    }
    raw->Prepare(FHost.HostText(), FHost.PortText());
    TIdSMTP& smtp = raw->SMTP();
    // Many messages over one connection: the envelope's commands go
    // together where the upstream offers PIPELINING (RFC 2920).
    smtp.SetPipeLine(true);
    const auto reply = std::chrono::seconds(settings.UpstreamTimeout);
    // Example: UpstreamTimeout 60 gives a 30000 ms connect timeout, because the connect timeout is
    // at most 30 s. Reads and sends get 60000 ms, and the reply after the message text gets 300000
    // ms, because that wait is at least five minutes.
    smtp.SetConnectTimeout(int(std::min<std::chrono::milliseconds>(std::chrono::seconds(30), reply).count()));
    smtp.SetReadTimeout(int(std::chrono::milliseconds(reply).count()));
    smtp.SetSendTimeout(int(std::chrono::milliseconds(reply).count()));
    smtp.SetDataReplyTimeout(
        int(std::max<std::chrono::milliseconds>(std::chrono::minutes(5), reply).count()));
    // The deadline bounds the connect and the login together by TransactionBound; Transaction sets
    // it again for each message.
    smtp.SetDeadline(steady_clock::now() + TransactionBound);
    raw->Connect();
    // Counts toward MessagesPerConnection; FLastUse starts the idle timer.
    FSentOnConnection = 0;
    FLastUse = steady_clock::now();
}

void TQueueDelivery::Disconnect(bool AQuit) {
    std::unique_ptr<TUpstreamClient> client;
    {
        std::lock_guard<std::mutex> guard(FLock);
        // The client is taken out under FLock, so Stop cannot abort it while it is being closed.
        // It is destroyed when this function returns.
        client = std::move(FClient);
        FCut = nullptr;
    }
    if (!client) return;
    try {
        // QUIT is sent only on request and only when still connected, with 10 seconds allowed for
        // it.
        if (AQuit && client->SMTP().IsConnected()) {
            client->SMTP().SetDeadline(steady_clock::now() + std::chrono::seconds(10));
            client->SMTP().Disconnect();
        } else {
            client->SMTP().Disconnect(false);
        }
    } catch (const std::exception&) {
        // The connection goes whatever it answers.
    }
}

void TQueueDelivery::Transaction(TQueueEntry& AEntry, const std::vector<std::size_t>& ADue) {
    // Called only after Connect succeeded in this round, so FClient is set.
    TIdSMTP& smtp = FClient->SMTP();
    std::vector<std::string> addresses;
    for (std::size_t i : ADue) addresses.push_back(AEntry.Recipients[i].Address);
    // Each recipient's own refusal; the others share the transaction's end.
    std::map<std::string, std::string> refused;
    // Each RCPT refusal is kept under its address, and VContinue lets the transaction go on with
    // the other recipients. The handler captures locals by reference, so it is cleared again once
    // the transaction ends.
    smtp.OnFailedRecipient = [&](TIdSMTPBase&, const std::string& AAddress, const std::string&,
                                 const std::string&, bool& VContinue) {
        refused[AAddress] = FMask.Apply(ReplyText(smtp.LastCmdResult()));
        VContinue = true;
    };
    std::string shared;   // the reply or error for every recipient not refused on its own
    bool broken = false;  // the connection cannot serve another message
    bool down = false;    // nor can another connection now: the rest of the round waits
    try {
        // Each message gets a fresh TransactionBound; the text is read from TextOffset on, past
        // the stored envelope.
        smtp.SetDeadline(steady_clock::now() + TransactionBound);
        TFileStream text(FStore.TextPath(AEntry.Id), fmOpenRead | fmShareDenyNone);
        text.SetPosition(AEntry.TextOffset);
        smtp.SendMailText(text, AEntry.From, addresses);
        shared = FMask.Apply(ReplyText(smtp.LastCmdResult()));
    } catch (const EIdSMTPReplyError& e) {
        // The refusal itself: a cleanup RSET may have replaced the last reply.
        shared = FMask.Apply(OneLine(UpstreamReplyCode(e) + " " + e.what()));
        // A refusal leaves the connection usable unless the cleanup after it failed or the link
        // closed.
        broken = !smtp.LastCleanupError().empty() || !smtp.IsConnected();
    } catch (const std::exception& e) {
        shared = FMask.Apply(OneLine(FClient->Explain(e)));
        // Any other error, such as a timeout or a dropped link, is taken to mean the upstream is
        // unreachable for the rest of the round.
        broken = down = true;
    }
    smtp.OnFailedRecipient = nullptr;
    // Example: an RCPT refusal "550 5.1.1 ..." fails that recipient with code "550". A shared "451
    // ..." defers the rest. Only a recipient with no refusal of its own, on an unbroken connection
    // whose message was accepted, is delivered.
    for (std::size_t i : ADue) {
        TQueueRecipient& r = AEntry.Recipients[i];
        const auto own = refused.find(r.Address);
        const std::string& reply = own != refused.end() ? own->second : shared;
        if (own == refused.end() && !broken && smtp.MessageAccepted())
            Delivered(AEntry, r, reply);
        else if (!reply.empty() && reply[0] == '5')
            Fail(AEntry, r, reply, reply.substr(0, 3));
        else
            Defer(AEntry, r, reply.empty() ? std::string("no reply") : reply);
    }
    // Restarts the idle timer that Loop uses to close the connection.
    FLastUse = steady_clock::now();
    if (broken) {
        // Only a broken link sets FDown, so that the round's other entries are deferred; a reply
        // error alone just makes the next entry reconnect.
        if (down) FDown = shared;
        Disconnect(false);
    } else if (++FSentOnConnection >= MessagesPerConnection) {
        Disconnect(true);
    }
}

void TQueueDelivery::Delivered(TQueueEntry& AEntry, TQueueRecipient& ARecipient, const std::string& AReply) {
    ARecipient.State = TState::qsDelivered;
    ARecipient.LastReply = AReply;
    // Attempts counts this successful try as well.
    ++ARecipient.Attempts;
    Line("Delivered " + AEntry.Id + " to " + ARecipient.Address + ": " + AReply);
    Record(AEntry, ARecipient, AReply.substr(0, 3));
}

void TQueueDelivery::Defer(TQueueEntry& AEntry, TQueueRecipient& ARecipient, const std::string& AReason) {
    bool stopping = false;
    {
        std::lock_guard<std::mutex> guard(FLock);
        stopping = FStop;
    }
    // A cut caused by Stop costs no attempt and keeps the last reply, and the recipient becomes
    // due at once on the next start.
    if (stopping) {
        // Cut by the switch, not refused: the next start tries it at once.
        ARecipient.NextTry = 0;
        Line("Deferred " + AEntry.Id + " for " + ARecipient.Address + ": the server was switched off");
        return;
    }
    ++ARecipient.Attempts;
    ARecipient.LastReply = AReason;
    // Example: QueueRetry 300 on the second attempt gives a delay of 600 seconds.
    ARecipient.NextTry = QueueNow() + RetryDelay(FHost.Settings().QueueRetry, ARecipient.Attempts);
    // The lifetime ends the tries: no next try is promised past it.
    const int64_t end = AEntry.Created + Lifetime();
    // Because NextTry is clipped to the end of the lifetime, DueEntries picks the entry at its
    // expiry and DeliverEntry then fails it.
    ARecipient.NextTry = std::min(ARecipient.NextTry, end);
    Line("Deferred " + AEntry.Id + " for " + ARecipient.Address + ": " + AReason + "; next try at " +
         QueueTimeText(ARecipient.NextTry));
}

void TQueueDelivery::Fail(TQueueEntry& AEntry, TQueueRecipient& ARecipient, const std::string& AReason,
                          const std::string& ACode) {
    // Attempts is not counted here.
    ARecipient.State = TState::qsFailed;
    ARecipient.LastReply = AReason;
    Line("Failed " + AEntry.Id + " for " + ARecipient.Address + ": " + AReason);
    Record(AEntry, ARecipient, ACode);
}

void TQueueDelivery::Record(const TQueueEntry& AEntry, const TQueueRecipient& ARecipient,
                            const std::string& ACode) {
    TMessageOutcome outcome;
    // One outcome is recorded per recipient, each with the entry's client, sender, size and
    // subject.
    outcome.Time = OutcomeTimeNow();
    outcome.Client = AEntry.Client;
    outcome.Login = AEntry.Login;
    outcome.From = AEntry.From;
    outcome.Recipients = {ARecipient.Address};
    outcome.Size = AEntry.Size;
    outcome.Subject = AEntry.Subject;
    outcome.MessageId = AEntry.MessageId;
    outcome.QueueId = AEntry.Id;
    // Worked out from whole seconds since Created, so the duration moves in steps of 1000 ms.
    outcome.DurationMs = std::max<int64_t>(0, QueueNow() - AEntry.Created) * 1000;
    TRecipientResult result;
    result.Recipient = ARecipient.Address;
    if (ARecipient.State == TState::qsDelivered) {
        result.Action = TRecipientResult::TAction::raRelayed;
        // The server is taken from the current connection and is empty when none is open.
        result.Server = FClient ? FClient->Server() : std::string();
        result.Reply = ARecipient.LastReply;
    } else {
        result.Action = TRecipientResult::TAction::raFailed;
        result.Code = ACode;
        // The code is taken from the reply when it holds one; otherwise an empty ACode, as with
        // expiry, gives 4.4.7 and any other code gives 5.0.0.
        result.EnhancedCode = StatusOf(ARecipient.LastReply, ACode.empty() ? "4.4.7" : "5.0.0");
        result.Reason = ARecipient.LastReply;
    }
    outcome.Results.push_back(std::move(result));
    try {
        // A failure to record must not end the delivery thread.
        FHost.RecordMessage(outcome);
    } catch (...) {
    }
}

void TQueueDelivery::Settle(TQueueEntry& AEntry, std::uint64_t AAsked) {
    bool failed = false;
    for (const TQueueRecipient& r : AEntry.Recipients) failed = failed || r.State == TState::qsFailed;
    try {
        // If some recipient is still pending, the envelope is rewritten. If the entry is done with
        // a failure, a report is queued and the entry moves to failed. If every recipient was
        // delivered, the entry is removed.
        if (AEntry.HasPending()) {
            FStore.Update(AEntry);
        } else if (failed) {
            std::string reason;
            // The reason note gets one block per failed recipient: a "recipient:", a "reply:" and
            // a "time:" line, then an empty line.
            for (const TQueueRecipient& r : AEntry.Recipients)
                if (r.State == TState::qsFailed)
                    reason += "recipient: " + r.Address + "\nreply: " + r.LastReply +
                              "\ntime: " + OutcomeTimeNow() + "\n\n";
            // The report is queued before the move, which is the order Load counts on when it
            // finishes a move cut short by a crash. No report is made for a report or for an empty
            // sender, so failures cannot loop.
            if (!AEntry.Notification && !AEntry.From.empty()) Report(AEntry);
            FStore.MoveToFailed(AEntry, reason);
        } else {
            FStore.Remove(AEntry.Id);
        }
    } catch (const std::exception& e) {
        // A store error is only reported; the in-memory state below is still updated.
        Line(std::string("ERROR: ") + e.what());
    }
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (AEntry.HasPending()) {
            // The states are the thread's own, but a retry asked for while
            // this try ran is not lost: the upstream may be back since.
            if (FRetryAsked != AAsked)
                for (TQueueRecipient& r : AEntry.Recipients) r.NextTry = std::min<int64_t>(r.NextTry, 0);
            // The thread's copy replaces the entry in FEntries, because this thread is the only
            // one that changes recipient states.
            FEntries[AEntry.Id] = AEntry;
        } else {
            FEntries.erase(AEntry.Id);
            // Entries that failed are counted here, matching the count read from the failed folder
            // at Start.
            if (failed) ++FFailed;
        }
    }
    ShowCounts();
}

void TQueueDelivery::Report(const TQueueEntry& AEntry) {
    TDeliveryReportInput input;
    std::string host, error;
    // If the local host name cannot be found, or it is empty, "localhost" is used.
    if (!Id::LocalHostName(host, error) || host.empty()) host = "localhost";
    input.ReportingHost = host;
    input.RemoteMta = Id::Trim(FHost.HostText());
    input.QueueId = AEntry.Id;
    input.OriginalSender = AEntry.From;
    input.ArrivalTime = AEntry.Created;
    input.ReportTime = QueueNow();
    input.OriginalHeader = StoredHeader(FStore.TextPath(AEntry.Id), AEntry.TextOffset);
    for (const TQueueRecipient& r : AEntry.Recipients) {
        if (r.State != TState::qsFailed) continue;
        TUndeliveredRecipient u;
        u.Recipient = r.Address;
        // Expiry is recognised by the reason text that DeliverEntry wrote.
        u.Expired = r.LastReply.rfind("not delivered within", 0) == 0;
        // A diagnostic code is attached only when the reason is a server reply such as "550 ...":
        // it starts with 4 or 5 and has a space at offset 3.
        const bool reply = !r.LastReply.empty() && (r.LastReply[0] == '4' || r.LastReply[0] == '5') &&
                           r.LastReply.size() > 3 && r.LastReply[3] == ' ';
        u.Status = u.Expired ? "4.4.7" : StatusOf(r.LastReply, "5.0.0");
        if (reply) u.DiagnosticCode = r.LastReply;
        u.Reason = r.LastReply;
        input.Recipients.push_back(std::move(u));
    }
    const std::string text = DeliveryReportText(input);
    TQueueEntry report;
    report.Created = QueueNow();
    // Notification marks it as a report, so a report that fails gets no report of its own; its
    // sole recipient is the original sender.
    report.Notification = true;
    report.Subject = "Undelivered Mail Returned to Sender";
    report.Recipients.emplace_back(AEntry.From);
    // The offset 14 is the length of the searched prefix; the id runs from there to the next CRLF.
    if (const std::size_t at = text.find("\r\nMessage-ID: "); at != std::string::npos)
        report.MessageId = text.substr(at + 14, text.find("\r\n", at + 14) - at - 14);
    try {
        TMemoryStream source(text);
        // Enqueue is called on the delivery thread itself. FLock is not held here, and the
        // FRetryNow it sets makes Loop look again after this round.
        const std::string id = Enqueue(report, [&](TStream& AOut) { WriteStoredMessage(source, AOut); });
        Line("Queued " + id + " for 1 recipients");
    } catch (const std::exception& e) {
        Line("ERROR: The delivery report for " + AEntry.Id + " cannot be queued: " + e.what());
    }
}
