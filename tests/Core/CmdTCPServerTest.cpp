#include <gtest/gtest.h>

#include <thread>

#include "Core/IdCmdTCPServer.h"
#include "Core/IdReplySMTP.h"
#include "FailingThreads.h"
#include "LoopbackClient.h"

using namespace std::chrono_literals;
using testing_loopback::Client;
using testing_loopback::EventCounter;

namespace {

// A small command server on 127.0.0.1 with a port chosen by the system.
class CmdServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.Bindings().Add().SetIP("127.0.0.1");
        server.OnConnect = [this](TIdContext&) { connects.Hit(); };
        server.OnDisconnect = [this](TIdContext&) { disconnects.Hit(); };

        TIdCommandHandler& quit = server.CommandHandlers().Add();
        quit.SetCommand("QUIT");
        quit.SetDisconnect(true);
        quit.NormalReply().SetReply(221, "Signing Off");

        TIdCommandHandler& mail = server.CommandHandlers().Add();
        mail.SetCommand("MAIL");
        mail.OnCommand = [](TIdCommand& c) {
            std::string words;
            for (const auto& p : c.Params()) words += "[" + p + "]";
            c.Reply().SetReply(250, c.UnparsedParams() + " " + words);
        };

        TIdCommandHandler& noop = server.CommandHandlers().Add();
        noop.SetCommand("NOOP");  // no event: the normal reply 200 with its default text

        TIdCommandHandler& boom = server.CommandHandlers().Add();
        boom.SetCommand("BOOM");
        boom.OnCommand = [](TIdCommand&) { throw EIdException("it broke\r\nbadly"); };

        TIdCommandHandler& own = server.CommandHandlers().Add();
        own.SetCommand("OWN");
        own.ExceptionReply().SetNumericCode(451);
        own.OnCommand = [](TIdCommand&) { throw EIdException("local error"); };

        TIdCommandHandler& data = server.CommandHandlers().Add();
        data.SetCommand("DATA");
        data.OnCommand = [](TIdCommand& c) {
            c.Reply().SetReply(354, "Go ahead");
            c.SendReply();  // intermediate reply
            std::string line = c.Context().Connection()->IOHandler()->ReadLine();
            if (line == "fail") throw EIdException("after the intermediate reply");
            c.Reply().SetReply(250, "Got " + line);
            c.SetPerformReply(true);  // the final reply goes out at the end again
        };

        TIdCommandHandler& list = server.CommandHandlers().Add();
        list.SetCommand("LIST");
        list.SetParamDelimiter(',');
        list.Response().Add(".hidden");
        list.Response().Add("plain");
        list.OnCommand = [](TIdCommand& c) {
            if (c.Params().Count() > 0) {
                c.Response().Add(c.Params()[0]);
                c.Response().Add(std::to_string(c.Params().Count()));
            }
        };

        TIdCommandHandler& off = server.CommandHandlers().Add();
        off.SetCommand("OFF");
        off.SetEnabled(false);
    }
    void TearDown() override { server.SetActive(false); }
    int Port() { return server.Bindings()[0].Port(); }

    TIdCmdTCPServer server;
    EventCounter connects, disconnects;
};

TEST_F(CmdServer, DispatchTable) {
    server.Greeting().SetReply(220, "Welcome to the SMTP Server");
    server.SetActive(true);
    Client c(Port());
    EXPECT_EQ(c.ReadLine(), "220 Welcome to the SMTP Server");
    struct {
        std::string line;
        std::vector<std::string> expected;
    } rows[] = {
        {"mail FROM:<x>", {"250 FROM:<x> [FROM:<x>]"}},
        {"MAIL  a  b", {"250  a  b [a][b]"}},  // blanks kept in the text, dropped between words
        {"MAIL", {"250  "}},                   // whole line equals the command
        {"MAILX", {"400-Unknown Command", "400 MAILX"}},
        {"MAIL\tx", {"400-Unknown Command", "400 MAIL\tx"}},
        {" ", {"400-Unknown Command", "400  "}},
        {"OFF", {"400-Unknown Command", "400 OFF"}},  // disabled handlers are skipped
        {"noop", {"200 Ok"}},
        {"BOOM", {"500-it broke", "500 badly"}},
        {"OWN", {"451 local error"}},
        {"LIST", {"200 Ok", "..hidden", "plain", "."}},
        {"LIST a,,b", {"200 Ok", "a", "3", "."}},
    };
    for (const auto& row : rows) {
        c.Send(row.line + "\r\n");
        for (const auto& want : row.expected) EXPECT_EQ(c.ReadLine(), want) << row.line;
    }
    c.Send("\r\nNOOP\r\n");  // an empty line gets no answer
    EXPECT_EQ(c.ReadLine(), "200 Ok");
    c.Send("QUIT now\r\n");
    EXPECT_EQ(c.ReadLine(), "221 Signing Off");
    EXPECT_EQ(c.ReadToEnd(), "");
    ASSERT_TRUE(disconnects.WaitFor(1));
}

TEST_F(CmdServer, IntermediateReplies) {
    server.SetActive(true);
    {
        Client c(Port());
        EXPECT_EQ(c.ReadLine(), "200 Welcome");
        c.Send("DATA\r\n");
        EXPECT_EQ(c.ReadLine(), "354 Go ahead");
        c.Send("body\r\n");
        EXPECT_EQ(c.ReadLine(), "250 Got body");  // the 354 is not sent again
    }
    Client c(Port());
    EXPECT_EQ(c.ReadLine(), "200 Welcome");
    c.Send("DATA\r\nfail\r\n");
    EXPECT_EQ(c.ReadLine(), "354 Go ahead");
    EXPECT_EQ(c.ReadToEnd(), "");  // a failure after an intermediate reply ends the session
    ASSERT_TRUE(disconnects.WaitFor(2));
}

TEST_F(CmdServer, BeforeAndAfterCommandEvents) {
    EventCounter after;
    server.OnBeforeCommandHandler = [](TIdCmdTCPServer&, std::string& line, TIdContext&) {
        if (line == "alias") line = "NOOP";
    };
    server.OnAfterCommandHandler = [&](TIdCmdTCPServer&, TIdContext&) { after.Hit(); };
    server.SetActive(true);
    Client c(Port());
    c.ReadLine();
    c.Send("alias\r\nBOOM\r\nnothing\r\n");
    EXPECT_EQ(c.ReadLine(), "200 Ok");
    EXPECT_EQ(c.ReadLine(), "500-it broke");
    EXPECT_EQ(c.ReadLine(), "500 badly");
    EXPECT_EQ(c.ReadLine(), "400-Unknown Command");
    EXPECT_EQ(c.ReadLine(), "400 nothing");
    EXPECT_TRUE(after.WaitFor(3));
}

TEST_F(CmdServer, HelpHandlerRegisteredOnceWhenHelpReplyHasCode) {
    server.CommandHandlers().Items(1).Description().Add("Sender");
    server.CommandHandlers().Items(1).SetHelpSuperScript(" FROM:");
    server.CommandHandlers().Items(0).SetHelpVisible(false);
    int before = server.CommandHandlers().Count();
    server.SetActive(true);
    server.SetActive(false);
    server.SetActive(true);
    EXPECT_EQ(server.CommandHandlers().Count(), before + 1);
    Client c(Port());
    c.ReadLine();
    c.Send("help\r\n");
    std::vector<std::string> got;
    for (std::string l = c.ReadLine(); l != "."; l = c.ReadLine()) got.push_back(l);
    std::vector<std::string> expected = {"100 Help follows",
                                         "BOOM",
                                         "",
                                         "DATA",
                                         "",
                                         "Help",
                                         "  Displays commands that the servers supports.",
                                         "",
                                         "LIST",
                                         "",
                                         "MAIL FROM:",
                                         "  Sender",
                                         "",
                                         "NOOP",
                                         "",
                                         "OFF",
                                         "",
                                         "OWN",
                                         ""};
    EXPECT_EQ(got, expected);
}

TEST_F(CmdServer, NoHelpHandlerWithoutHelpCode) {
    server.HelpReply().SetCode("");
    server.SetActive(true);
    Client c(Port());
    c.ReadLine();
    c.Send("HELP\r\n");
    EXPECT_EQ(c.ReadLine(), "400-Unknown Command");
}

TEST_F(CmdServer, OverLimitClientReadsOneLineAndCausesNoEvents) {
    server.SetMaxConnections(1);
    server.SetActive(true);
    auto first = std::make_unique<Client>(Port());
    EXPECT_EQ(first->ReadLine(), "200 Welcome");  // served: it is in the context list
    {
        Client over(Port());
        EXPECT_EQ(over.ReadToEnd(), "300 Too many connections. Try again later.\r\n");
    }
    first->Send("NOOP\r\n");
    EXPECT_EQ(first->ReadLine(), "200 Ok");  // the first one goes on
    first.reset();
    Client next(Port());
    EXPECT_EQ(next.ReadLine(), "200 Welcome");
    // Past the connect step: a switch-off during the greeting write would
    // (rightly) skip OnDisconnect.
    next.Send("NOOP\r\n");
    EXPECT_EQ(next.ReadLine(), "200 Ok");
    server.SetActive(false);
    EXPECT_EQ(connects.Count(), 2);
    EXPECT_EQ(disconnects.Count(), 2);
}

// A client that connects again as soon as its session ended may arrive while
// that session's thread is still in OnDisconnect; it must be served.
TEST_F(CmdServer, ClientConnectingAgainAtOnceIsServed) {
    server.SetMaxConnections(1);
    server.OnDisconnect = [this](TIdContext&) {
        std::this_thread::sleep_for(100ms);  // a slow handler keeps the context listed
        disconnects.Hit();
    };
    server.SetActive(true);
    for (int round = 1; round <= 3; ++round) {
        Client c(Port());
        EXPECT_EQ(c.ReadLine(), "200 Welcome") << round;
        c.Send("NOOP\r\n");
        EXPECT_EQ(c.ReadLine(), "200 Ok") << round;
    }
    ASSERT_TRUE(disconnects.WaitFor(3));
    server.SetActive(false);
    EXPECT_EQ(connects.Count(), 3);
}

// Over-limit clients once waited for a free slot one after another on the
// listener, 250 ms each: the twentieth read its 300 line after five seconds.
TEST_F(CmdServer, OverLimitClientsAreAnsweredWithoutWaitingForEachOther) {
    server.SetMaxConnections(1);
    server.SetListenQueue(64);  // all twenty connect at once: none waits for a second SYN
    server.SetActive(true);
    Client first(Port());
    EXPECT_EQ(first.ReadLine(), "200 Welcome");
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<Client>> over;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) over.push_back(std::make_unique<Client>(Port()));
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(over[i]->ReadToEnd(), "300 Too many connections. Try again later.\r\n") << i;
    const auto took = std::chrono::steady_clock::now() - started;
    // One after another they take kClients x 250 ms; side by side about one grace.
    EXPECT_LT(took, kClients * std::chrono::milliseconds(TIdCustomTCPServer::OverLimitGraceMs) / 2);
    first.Send("NOOP\r\n");
    EXPECT_EQ(first.ReadLine(), "200 Ok");
    server.SetActive(false);
    EXPECT_EQ(connects.Count(), 1);
    EXPECT_EQ(disconnects.Count(), 1);
}

// A connection whose thread cannot be started once stayed listed for good:
// it was never greeted, counted against the limit, and switch-off waited
// for its thread for ever.
TEST_F(CmdServer, ConnectionWithoutThreadIsAnswered421AndSwitchOffEnds) {
    testing_threads::ThreadsRunningOut scheduler(3);
    std::mutex lock;
    std::vector<std::string> reported;
    server.OnListenException = [&](TIdListenerThread&, const std::exception& e) {
        std::lock_guard g(lock);
        reported.push_back(e.what());
    };
    server.SetScheduler(&scheduler);
    server.SetMaxConnections(1);
    server.SetActive(true);
    for (int i = 0; i < 3; ++i) {
        Client refused(Port());
        EXPECT_EQ(refused.ReadToEnd(), "421 Service not available, closing transmission channel\r\n") << i;
    }
    Client served(Port());  // the one slot is free
    EXPECT_EQ(served.ReadLine(), "200 Welcome");
    served.Send("NOOP\r\n");
    EXPECT_EQ(served.ReadLine(), "200 Ok");
    EXPECT_EQ(server.Contexts().Count(), 1);
    server.SetActive(false);
    EXPECT_EQ(connects.Count(), 1);
    EXPECT_EQ(disconnects.Count(), 1);
    EXPECT_TRUE(scheduler.ActiveYarns().IsEmpty());
    std::lock_guard g(lock);
    EXPECT_EQ(reported.size(), 1u);  // the same failure three times running is reported once
}

TEST_F(CmdServer, SwitchOffWithBlockedClient) {
    server.SetActive(true);
    Client c(Port());
    EXPECT_EQ(c.ReadLine(), "200 Welcome");
    c.Send("NOOP\r\n");
    EXPECT_EQ(c.ReadLine(), "200 Ok");  // now blocked in its next read
    auto started = std::chrono::steady_clock::now();
    server.SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(disconnects.Count(), 1);
    EXPECT_EQ(c.ReadToEnd(), "");
}

// The SMTP form of the server: SMTP replies with enhanced codes.
class SMTPLikeServer : public TIdCmdTCPServer {
protected:
    std::unique_ptr<TIdReply> CreateReply() const override { return std::make_unique<TIdReplySMTP>(); }
    std::unique_ptr<TIdReplies> CreateReplyTexts() const override {
        return std::make_unique<TIdRepliesSMTP>();
    }
    void InitializeCommandHandlers() override {
        TIdCommandHandler& rcpt = CommandHandlers().Add();
        rcpt.SetCommand("RCPT");
        rcpt.OnCommand = [](TIdCommand& c) {
            static_cast<TIdReplySMTP&>(c.Reply()).SetEnhReply(550, "5.1.1", "No such user");
        };
    }
};

TEST(CmdServerReplies, ReplyClassAndGreetingWithoutText) {
    SMTPLikeServer server;
    server.Bindings().Add().SetIP("127.0.0.1");
    server.Greeting().SetNumericCode(220);  // no text: the default for 200 is filled in
    server.ReplyTexts().Add(200, "Service ready");
    server.ReplyUnknownCommand().SetNumericCode(500);
    static_cast<TIdReplySMTP&>(server.ReplyUnknownCommand()).EnhancedCode().SetReplyAsStr("5.5.2");
    server.ReplyUnknownCommand().Text().SetText("Syntax Error");
    server.SetActive(true);
    Client c(server.Bindings()[0].Port());
    EXPECT_EQ(c.ReadLine(), "220 Service ready");
    c.Send("RCPT TO:<x>\r\nWHAT\r\n");
    EXPECT_EQ(c.ReadLine(), "550 5.1.1 No such user");
    EXPECT_EQ(c.ReadLine(), "500-5.5.2 Syntax Error");
    EXPECT_EQ(c.ReadLine(), "500 5.5.2 WHAT");
    EXPECT_TRUE(server.Greeting().Text().Empty());  // the shared greeting is not changed
    server.SetActive(false);
}

}  // namespace
