/*
 * Checks how connection intercepts chain: each may link one further intercept nearer the wire, and
 * hooks called on the outer one pass through the whole chain. Receives run from the wire inward
 * and sends outward toward it. Connects hand the component to each link, outer first, and
 * disconnects clear it inner first, with each hook still seeing it set. Linking refuses any cycle,
 * and a destroyed link drops out of the chain.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Core/IdIntercept.h"

namespace {

// Records the order in which hooks of a chain run and changes the bytes.
struct Chain {
    // Each hook appends its tag to both the bytes and the log, so the results show which link ran
    // first.
    Chain() {
        A.SetIntercept(&B);  // B is nearer to the wire
        for (auto* i : {&A, &B}) {
            std::string tag = i == &A ? "A" : "B";
            i->OnReceive = [this, tag](TIdConnectionIntercept&, std::string& b) {
                Log += "recv" + tag + " ";
                b += tag;
            };
            i->OnSend = [this, tag](TIdConnectionIntercept&, std::string& b) {
                Log += "send" + tag + " ";
                b += tag;
            };
            i->OnConnect = [this, tag](TIdConnectionIntercept& s) {
                Log += "conn" + tag + (s.Connection() ? "+ " : "- ");
            };
            i->OnDisconnect = [this, tag](TIdConnectionIntercept& s) {
                Log += "disc" + tag + (s.Connection() ? "+ " : "- ");
            };
        }
    }
    TIdConnectionIntercept A, B;
    std::string Log;
};

TEST(Intercept, ChainOrderNearestToWireSeesReceivesFirstAndSendsLast) {
    Chain c;
    TIdComponent conn;
    std::string in = "x";
    c.A.ReceiveHook(in);
    EXPECT_EQ(in, "xBA");
    std::string out = "y";
    c.A.SendHook(out);
    EXPECT_EQ(out, "yAB");
    c.A.ConnectHook(conn);
    EXPECT_EQ(c.B.Connection(), &conn);
    c.A.DisconnectHook();
    EXPECT_EQ(c.A.Connection(), nullptr);
    EXPECT_EQ(c.B.Connection(), nullptr);
    EXPECT_EQ(c.Log, "recvB recvA sendA sendB connA+ connB+ discB+ discA+ ");
}

// A link that would close a loop, directly or through others, throws and leaves the existing links
// as they were.
TEST(Intercept, CircularLinkRefused) {
    TIdConnectionIntercept a, b, c;
    a.SetIntercept(&b);
    b.SetIntercept(&c);
    try {
        c.SetIntercept(&a);
        FAIL();
    } catch (const EIdInterceptCircularLink& e) {
        EXPECT_STREQ(e.what(), "TIdConnectionIntercept: Circular links are not allowed");
    }
    EXPECT_EQ(c.Intercept(), nullptr);
    EXPECT_THROW(a.SetIntercept(&a), EIdInterceptCircularLink);
    EXPECT_EQ(a.Intercept(), &b);
}

TEST(Intercept, DestroyedLinkLeavesTheChain) {
    TIdConnectionIntercept a;
    {
        TIdConnectionIntercept b;
        a.SetIntercept(&b);
    }
    EXPECT_EQ(a.Intercept(), nullptr);
    std::string s = "z";
    EXPECT_NO_THROW(a.ReceiveHook(s));
    // Relinking after an unlink keeps only the current link alive.
    auto c = std::make_unique<TIdConnectionIntercept>();
    TIdConnectionIntercept d;
    // Relinking a to d must drop its tie to c, so destroying c afterwards leaves a's current link
    // intact.
    a.SetIntercept(c.get());
    a.SetIntercept(&d);
    c.reset();
    EXPECT_EQ(a.Intercept(), &d);
}

}  // namespace
