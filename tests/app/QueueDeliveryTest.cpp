#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "FakeHost.h"
#include "Platform/IdStream.h"
#include "Protocols/IdSMTPServer.h"
#include "TestFolder.h"
#include "app/MainPipeline.h"
#include "app/QueueDelivery.h"

namespace {

using namespace std::chrono_literals;

// The upstream: the program's own SMTP server on loopback, refusing
// "reject@" for good and "later@" for now, counting its connections.
class TUpstream {
public:
    TUpstream() {
        Server.OnConnect = [this](TIdContext&) {
            std::lock_guard<std::mutex> lock(Lock);
            ++Connections;
        };
        Server.OnMailFrom = [](TIdSMTPServerContext&, const std::string&, TIdMailFromReply& VAction) {
            VAction = mfAccept;
        };
        Server.OnRcptTo = [](TIdSMTPServerContext&, const std::string& AAddress, TIdRCPToReply& VAction,
                             std::string&) {
            VAction = AAddress.rfind("reject@", 0) == 0 ? rtRelayDenied : rtAccept;
        };
        Server.OnReceived = [](TIdSMTPServerContext&, std::string& AReceived) { AReceived.clear(); };
        Server.OnMsgReceive = [this](TIdSMTPServerContext& ASender, TStream& AMsg, TIdDataReply& LAction) {
            std::lock_guard<std::mutex> lock(Lock);
            std::string to;
            for (const auto& item : ASender.Recipients()) to += item->Text() + " ";
            Received.push_back({ASender.Sender(), to, AMsg.ReadRest()});
            LAction = drAccepted;
        };
        auto& binding = Server.Bindings().Add();
        binding.SetIP("127.0.0.1");
        binding.SetPort(0);
        Server.SetActive(true);
        Port = binding.Port();
        Server.SetActive(false);  // down until a test starts it
    }
    ~TUpstream() { Server.SetActive(false); }

    struct TMessage {
        std::string From, To, Text;
    };
    std::vector<TMessage> Messages() {
        std::lock_guard<std::mutex> lock(Lock);
        return Received;
    }
    int ConnectionCount() {
        std::lock_guard<std::mutex> lock(Lock);
        return Connections;
    }

    TIdSMTPServer Server;
    int Port = 0;

private:
    std::mutex Lock;
    std::vector<TMessage> Received;
    int Connections = 0;
};

template <class TCondition>
bool WaitFor(TCondition ACondition) {
    for (int i = 0; i < 500; ++i) {
        if (ACondition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ACondition();
}

std::size_t QueueFiles(const std::string& AFolder) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(AFolder))
        n += e.path().extension() == ".msg" ? 1 : 0;
    return n;
}

// One program's queue over a long life: messages taken while the upstream
// is down, delivered over one connection once it is up, then a recipient
// refused for good beside one accepted, with its report to the sender.
TEST(QueueDelivery, TakesWhileDownDeliversOnOneConnectionAndReportsRefusals) {
    TTestFolder dir;
    TUpstream upstream;
    TFakeHost host(dir.Path(), "SMTPHost=127.0.0.1\r\nSMTPPort=" + std::to_string(upstream.Port) +
                                   "\r\nDetachDomain=office.example\r\nQueue=on\r\nQueueRetry=3600\r\n");
    TQueueDelivery queue(host);
    struct TQueuedHost : TFakeHost {
        using TFakeHost::TFakeHost;
        TQueueDelivery* Queue = nullptr;
        TQueueDelivery* RelayQueue() override { return Queue; }
    };
    TQueuedHost door(dir.Path(), "SMTPHost=127.0.0.1\r\nSMTPPort=" + std::to_string(upstream.Port) +
                                     "\r\nDetachDomain=office.example\r\nQueue=on\r\nQueueRetry=3600\r\n");
    door.Queue = &queue;
    queue.Start();

    const auto send = [&](const std::string& ASubject, std::vector<std::string> ATo) {
        TMemoryStream msg("From: scanner@office.example\r\nTo: " + ATo[0] + "\r\nSubject: " + ASubject +
                          "\r\n\r\nText of " + ASubject + "\r\n");
        return RunMessagePipeline(door, msg, TSessionEnvelope{"scanner@office.example", std::move(ATo), {}});
    };
    for (const char* subject : {"one", "two", "three"})
        ASSERT_EQ(send(subject, {"boss@far.example"}), TPipelineResult::prAccepted) << subject;
    EXPECT_EQ(QueueFiles(dir.Path() + "queue"), 3u);
    ASSERT_TRUE(WaitFor([&] {
        const auto status = host.StatusNow();
        return std::count_if(status.begin(), status.end(),
                             [](const std::string& l) { return l.rfind("Deferred ", 0) == 0; }) >= 3;
    }));
    EXPECT_EQ(queue.QueuedCount(), 3u);
    ASSERT_EQ(door.Outcomes.size(), 3u);
    EXPECT_NE(OutcomeResultText(door.Outcomes[0]).find("queued " + door.Outcomes[0].QueueId),
              std::string::npos);
    // One removed by hand while it waits: dropped, and the upstream is not
    // blamed for it, so the message after it still goes in the same round.
    std::filesystem::remove(dir.Path() + "queue/" + door.Outcomes[1].QueueId + ".msg");

    upstream.Server.Bindings()[0].SetPort(upstream.Port);
    upstream.Server.SetActive(true);
    queue.RetryNow();
    ASSERT_TRUE(WaitFor([&] { return upstream.Messages().size() == 2 && queue.QueuedCount() == 0; }));
    EXPECT_EQ(upstream.ConnectionCount(), 1);
    std::vector<std::string> left;  // nor its state file
    for (const auto& e : std::filesystem::directory_iterator(dir.Path() + "queue"))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"failed"});
    EXPECT_NE(upstream.Messages()[0].Text.find("Subject: one"), std::string::npos);
    EXPECT_NE(upstream.Messages()[1].Text.find("Subject: three"), std::string::npos);
    const auto status = host.StatusNow();
    EXPECT_EQ(std::count(status.begin(), status.end(),
                         "ERROR: Queued message " + door.Outcomes[1].QueueId + " is gone from " + dir.Path() +
                             "queue/; it is no longer tried"),
              1);

    // One recipient refused for good, one taken: one delivery, one report.
    ASSERT_EQ(send("mixed", {"ok@far.example", "reject@far.example"}), TPipelineResult::prAccepted);
    ASSERT_TRUE(WaitFor([&] { return upstream.Messages().size() == 4 && queue.QueuedCount() == 0; }));
    const auto got = upstream.Messages();
    EXPECT_EQ(got[2].To, "ok@far.example ");
    EXPECT_EQ(got[3].From, "");
    EXPECT_EQ(got[3].To, "scanner@office.example ");
    EXPECT_NE(got[3].Text.find("report-type=delivery-status"), std::string::npos);
    EXPECT_NE(got[3].Text.find("Final-Recipient: rfc822; reject@far.example"), std::string::npos);
    EXPECT_NE(got[3].Text.find("Status: 5.7.1"), std::string::npos);
    EXPECT_EQ(queue.FailedCount(), 1u);
    EXPECT_EQ(QueueFiles(dir.Path() + "queue/failed"), 1u);

    // The whole folder tidied away while the program runs: the next message
    // makes it again, and so does the next one given up.
    std::filesystem::remove_all(dir.Path() + "queue");
    ASSERT_EQ(send("after", {"ok@far.example", "reject@far.example"}), TPipelineResult::prAccepted);
    ASSERT_TRUE(WaitFor([&] { return upstream.Messages().size() == 6 && queue.QueuedCount() == 0; }));
    EXPECT_NE(upstream.Messages()[4].Text.find("Subject: after"), std::string::npos);
    EXPECT_EQ(QueueFiles(dir.Path() + "queue/failed"), 1u);
    // The queue's own history lines: one per recipient, with the message's id.
    std::size_t delivered = 0, failed = 0;
    queue.Stop();
    for (const TMessageOutcome& o : host.Outcomes) {
        EXPECT_FALSE(o.QueueId.empty());
        ASSERT_EQ(o.Results.size(), 1u);
        delivered += o.Results[0].Action == TRecipientResult::TAction::raRelayed;
        failed += o.Results[0].Action == TRecipientResult::TAction::raFailed;
    }
    EXPECT_EQ(delivered, 6u);  // one, three, twice ok@ and a report
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(upstream.ConnectionCount(), 1);  // still the one connection
}

}  // namespace
