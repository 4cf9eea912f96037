/*
 * Tests TIdComponent's work and status events: a source's work progress reaches its target's
 * handlers, nested begins report once, and status codes become fixed texts or carry their
 * argument.
 */
#include <gtest/gtest.h>

#include "Core/IdComponent.h"

namespace {

TEST(Component, WorkEventsNestAndForwardToTarget) {
    TIdComponent target, source;
    std::string log;
    target.OnWorkBegin = [&](TIdComponent& s, TWorkMode m, int64_t max) {
        log += "begin" + std::to_string(m) + "/" + std::to_string(max) + " ";
    };
    target.OnWork = [&](TIdComponent&, TWorkMode, int64_t pos) { log += std::to_string(pos) + " "; };
    target.OnWorkEnd = [&](TIdComponent&, TWorkMode m) { log += "end" + std::to_string(m) + " "; };
    source.SetWorkTarget(&target);
    source.DoWork(wmRead, 5);  // no begin open: nothing
    source.BeginWork(wmRead, 100);
    source.BeginWork(wmRead, 7);  // nested: no second begin
    source.DoWork(wmRead, 10);
    source.DoWork(wmRead, 5);
    source.EndWork(wmRead);
    // The inner EndWork only closed one nesting level, so this step still counts (15 + 1 = 16);
    // end0 follows the outer EndWork.
    source.DoWork(wmRead, 1);
    source.EndWork(wmRead);
    source.BeginWork(wmWrite);
    source.EndWork(wmWrite);
    // Positions are running totals (10, 15, 16); modes print as numbers (wmRead 0, wmWrite 1), and
    // a begin without a maximum shows 0.
    EXPECT_EQ(log, "begin0/100 10 15 16 end0 begin1/0 end1 ");
}

TEST(Component, StatusTexts) {
    TIdComponent c;
    std::vector<std::string> texts;
    c.OnStatus = [&](TIdComponent&, TIdStatus, const std::string& t) { texts.push_back(t); };
    c.DoStatus(hsResolving, "mail.example");
    c.DoStatus(hsConnecting, "127.0.0.1");
    c.DoStatus(hsConnected);
    c.DoStatus(hsDisconnecting);
    c.DoStatus(hsDisconnected);
    c.DoStatus(hsStatusText7, "free text");
    // hsResolving and hsConnecting put their argument into a fixed sentence, while hsStatusText7
    // passes its text through unchanged.
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Resolving hostname mail.example.", "Connecting to 127.0.0.1.",
                                        "Connected.", "Disconnecting.", "Disconnected.", "free text"}));
}

}  // namespace
