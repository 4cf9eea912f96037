#pragma once
// Loopback helpers shared by the runtime's socket tests.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Core/IdSocketHandle.h"

namespace LoopbackTest {

// A listening socket on 127.0.0.1 (or ::1) with a port chosen by the system.
struct Listener {
    explicit Listener(TIdIPVersion AVersion = Id_IPv4, int ABacklog = 15) {
        Handle.SetIPVersion(AVersion);
        Handle.SetIP(AVersion == Id_IPv4 ? "127.0.0.1" : "::1");
        Handle.AllocateSocket();
        Handle.Bind();
        Handle.Listen(ABacklog);
    }
    int Port() const { return Handle.Port(); }
    TIdSocketHandle Handle;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int UnusedPort() {
    TIdSocketHandle h;
    h.SetIP("127.0.0.1");
    h.AllocateSocket();
    h.Bind();
    return h.Port();
}

// A connected pair over loopback: Client connected to Server (accepted).
struct Pair {
    Pair() {
        Client.AllocateSocket();
        Client.SetPeer("127.0.0.1", L.Port(), Id_IPv4);
        Client.Connect();
        EXPECT_TRUE(Server.Accept(L.Handle));
    }
    Listener L;
    TIdSocketHandle Client;
    TIdSocketHandle Server;
};

// A listener that never accepts and whose backlog is full, so a further
// connect to it stays pending (the kernel drops its SYN).
struct FullBacklogListener {
    FullBacklogListener() : L(Id_IPv4, 0) {
        for (int i = 0; i < 64; ++i) {
            auto c = std::make_unique<TIdSocketHandle>();
            c->AllocateSocket();
            c->SetPeer("127.0.0.1", L.Port(), Id_IPv4);
            if (!c->ConnectWithin(300)) return;  // this one stayed pending: full
            Fillers.push_back(std::move(c));
        }
        ADD_FAILURE() << "backlog never filled";
    }
    int Port() const { return L.Port(); }
    Listener L;
    std::vector<std::unique_ptr<TIdSocketHandle>> Fillers;
};

}  // namespace LoopbackTest
