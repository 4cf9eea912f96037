#include "Core/IdCustomTCPServer.h"

#include <chrono>
#include <typeinfo>

#include "Core/IdIOHandlerSocket.h"
#include "Core/IdSchedulerOfThread.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdScopeExit.h"

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer& AServer, TIdSocketHandle& ABinding,
                                     std::string AName)
    : TIdThread(true, std::move(AName)), FServer(AServer), FBinding(ABinding) {}

TIdListenerThread::~TIdListenerThread() {
    WaitForEnd();
}

void TIdListenerThread::PrepareRun() {
    FServer.NotifyBeforeListenerRun(*this);
}

void TIdListenerThread::FinishRun() {
    FBinding.CloseSocket();
}

void TIdListenerThread::RunOnce() {
    FServer.ListenerStep(*this);
}

TIdCustomTCPServer::TIdCustomTCPServer() = default;

TIdCustomTCPServer::~TIdCustomTCPServer() {
    try {
        SetActive(false);
    } catch (...) {
    }
    SetScheduler(nullptr);
    SetIOHandler(nullptr);
    SetIntercept(nullptr);
}

void TIdCustomTCPServer::SetActive(bool AValue) {
    if (Loading()) {
        FStreamedActive = AValue;
        return;
    }
    if (AValue == FActive) return;
    if (AValue) {
        PrepareSessions();
        VerifyCanStart();
        StartListening();
    } else {
        StopListening();
    }
}

void TIdCustomTCPServer::Loaded() {
    TIdComponent::Loaded();
    if (FStreamedActive) SetActive(true);
}

void TIdCustomTCPServer::Notification(TIdComponent& AComponent) {
    TIdComponent::Notification(AComponent);
    if (&AComponent == FIntercept) FIntercept = nullptr;
    if (&AComponent == FIOHandler) FIOHandler = nullptr;
    if (&AComponent == FScheduler) {
        FScheduler = nullptr;
        if (FIOHandler) FIOHandler->AttachScheduler(nullptr);
    }
}

void TIdCustomTCPServer::SetIntercept(TIdServerIntercept* AValue) {
    if (FIntercept == AValue) return;
    if (FIntercept) RemoveFreeNotification(*FIntercept);
    FIntercept = AValue;
    if (FIntercept) FreeNotification(*FIntercept);
}

void TIdCustomTCPServer::SetIOHandler(TIdServerIOHandler* AValue) {
    if (FIOHandler == AValue) return;
    if (FIOHandler && FIOHandler != FOwnIOHandler.get()) RemoveFreeNotification(*FIOHandler);
    FOwnIOHandler.reset();
    FIOHandler = AValue;
    if (FIOHandler) {
        FreeNotification(*FIOHandler);
        FIOHandler->AttachScheduler(FScheduler);
    }
}

void TIdCustomTCPServer::SetScheduler(TIdScheduler* AValue) {
    if (FActive) throw EIdException("Cannot change the scheduler while the server is Active.");
    if (FScheduler == AValue) return;
    if (FScheduler && FScheduler != FOwnScheduler.get()) RemoveFreeNotification(*FScheduler);
    FOwnScheduler.reset();
    FScheduler = AValue;
    if (FScheduler) FreeNotification(*FScheduler);
    if (FIOHandler) FIOHandler->AttachScheduler(FScheduler);
}

void TIdCustomTCPServer::StartListening() {
    if (FBindings.Count() == 0) {
        FBindings.Add();
        if (TIdStack::Instance().SupportsIPv6()) FBindings.Add().SetIPVersion(Id_IPv6);
    }
    if (!FIOHandler) {
        FOwnIOHandler = std::make_unique<TIdServerIOHandlerStack>();
        FIOHandler = FOwnIOHandler.get();
        FIOHandler->AttachScheduler(FScheduler);
    }
    FIOHandler->InitHandler();
    if (!FScheduler) {
        FOwnScheduler = std::make_unique<TIdSchedulerOfThreadDefault>();
        FOwnScheduler->SetName(Name() + "Scheduler");
        FScheduler = FOwnScheduler.get();
        FIOHandler->AttachScheduler(FScheduler);
    }
    FScheduler->InitScheduler();

    // A failure on the way up closes the bindings touched so far and takes
    // down whatever else was started.
    int reached = -1;
    auto undo = Id::OnFailure([&] {
        for (int j = reached; j >= 0; --j) FBindings[j].CloseSocket();
        FActive = true;
        StopListening();
    });
    for (int i = 0; i < FBindings.Count(); ++i) {
        TIdSocketHandle& binding = FBindings[i];
        reached = i;
        binding.AllocateSocket();
        // On Linux the option only lets a listener rebind over connections
        // still in TIME_WAIT (a server switched off and on again), never
        // share a port with another listener, so the system-dependent
        // choice here is to set it.
        if (FReuseSocket != rsFalse) binding.SetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, 1);
        binding.Bind();
    }
    // Before the listeners run: a connection waiting for a slot is admitted
    // only while the server is active.
    FActive = true;
    NotifyAfterBind();
    for (int i = 0; i < FBindings.Count(); ++i) {
        TIdSocketHandle& binding = FBindings[i];
        binding.Listen(FListenQueue);
        auto thread =
            std::make_unique<TIdListenerThread>(*this, binding, Name() + " Listener #" + Id::IntToStr(i + 1));
        thread->SetPriority(tpHighest);
        TIdListenerThread* started = thread.get();
        {
            std::lock_guard g(FListenersLock);
            FListeners.push_back(std::move(thread));
        }
        started->StartThread();
    }
    FActive = true;
}

void TIdCustomTCPServer::StopListening() {
    FActive = false;
    {
        std::lock_guard g(FListenersLock);
        for (auto& listener : FListeners) {
            listener->TerminateThread();
            listener->Binding().CloseSocket();
            listener->TerminateAndWait();
        }
        FListeners.clear();
    }
    TIdScopeExit shutdown([this] {
        if (FOwnScheduler) SetScheduler(nullptr);
        if (FIOHandler) FIOHandler->ShutdownHandler();
    });
    CloseConnectionsAndWait();
}

void TIdCustomTCPServer::CloseConnectionsAndWait() {
    {
        TIdListLock lock(FContexts);
        for (TIdContext* context : lock.Items()) {
            // Only the socket is closed from this thread: it wakes a read blocked
            // on the connection's thread, which then ends the connection itself
            // (its handler and events belong to that thread).
            if (auto* handler = dynamic_cast<TIdIOHandlerSocket*>(context->Connection()->IOHandler()))
                if (handler->Binding()) handler->Binding()->CloseSocket();
        }
    }
    if (FScheduler) FScheduler->EndAllYarns();
}

void TIdCustomTCPServer::ListenerStep(TIdListenerThread& AThread) {
    TIdYarn* yarn = nullptr;
    std::unique_ptr<TIdTCPConnection> connection;
    std::unique_ptr<TIdContext> context;
    try {
        yarn = FScheduler->TakeYarn();
        std::unique_ptr<TIdIOHandler> handler = FIOHandler->AcceptClient(AThread.Binding(), AThread, yarn);
        if (!handler) {
            AThread.StopThread();
            FScheduler->EndYarn(yarn);
            return;
        }
        connection = std::make_unique<TIdTCPConnection>();
        connection->SetIOHandler(std::move(handler));
        // Before the limit is counted: a refused peer must not hold a slot.
        if (!PeerAllowed(*connection)) {
            RejectPeer(*connection->IOHandler());
            connection->Disconnect();
            connection.reset();
            FScheduler->EndYarn(yarn);
            AThread.LastReported().clear();
            return;
        }
        context = EnterContext(connection, yarn);
        // The client of a session that has just ended sees it closed a moment
        // before its context leaves the list; when it connects again at once
        // it is served once the slot is free, not turned away. That wait
        // happens on the connection's own thread: here it would hold up every
        // client behind this one.
        const bool waiting = !context && FOverLimitWaiting.fetch_add(1) < MaxOverLimitWaiting;
        if (waiting) {
            context = MakeContext(std::move(connection), yarn);
            context->OnAdmit = [this](TIdContext& c) { return AdmitLate(c); };
        } else if (!context) {
            --FOverLimitWaiting;
            RejectOverLimit(*connection->IOHandler());
            connection->Disconnect();
            connection.reset();
            FScheduler->EndYarn(yarn);
            AThread.LastReported().clear();
            return;
        }
        ContextMade(*context);
        TIdContext* made = context.get();
        TIdYarn* running = yarn;
        yarn = nullptr;  // from here the yarn's thread owns the context and frees the yarn
        {
            // No thread: the yarn still holds the context, never run. Tell the
            // client, then free both (the context leaves the list).
            auto noThread = Id::OnFailure([&] {
                if (waiting) --FOverLimitWaiting;
                try {
                    RejectNoThread(*made->Connection()->IOHandler());
                    made->Connection()->Disconnect();
                } catch (...) {
                }
                FScheduler->EndYarn(running);
            });
            FScheduler->RunYarn(running, std::move(context));
        }
        AThread.LastReported().clear();
    } catch (const std::exception& e) {
        context.reset();
        connection.reset();
        if (yarn) FScheduler->EndYarn(yarn);
        ReportListenError(AThread, e);
        AThread.SleepUnlessStopped(ListenErrorBackOffMs);
    }
}

bool TIdCustomTCPServer::PeerAllowed(TIdTCPConnection& AConnection) const {
    if (!OnCheckPeer) return true;
    std::string peer;
    if (auto* handler = dynamic_cast<TIdIOHandlerSocket*>(AConnection.IOHandler()))
        if (handler->Binding()) peer = handler->Binding()->PeerIP();
    bool allowed = true;
    OnCheckPeer(peer, allowed);
    return allowed;
}

void TIdCustomTCPServer::ReportListenError(TIdListenerThread& AThread, const std::exception& AException) {
    std::string key = std::string(typeid(AException).name()) + '\n' + AException.what();
    if (key == AThread.LastReported()) return;
    AThread.LastReported() = std::move(key);
    if (OnListenException) OnListenException(AThread, AException);
}

std::unique_ptr<TIdContext> TIdCustomTCPServer::MakeContext(std::unique_ptr<TIdTCPConnection> AConnection,
                                                            TIdYarn* AYarn) {
    std::unique_ptr<TIdContext> context = NewContext(std::move(AConnection), AYarn, &FContexts);
    // The thread runs the whole life in one step, the same call a session
    // without a socket makes.
    context->OnRun = [this](TIdContext& c) {
        RunContext(c);
        return false;
    };
    return context;
}

std::unique_ptr<TIdContext> TIdCustomTCPServer::EnterContext(std::unique_ptr<TIdTCPConnection>& AConnection,
                                                             TIdYarn* AYarn) {
    // Counting and entering the list under one lock holds the limit against
    // bursts and against the other binding's listener.
    TIdListLock lock(FContexts);
    if (FMaxConnections > 0 && static_cast<int>(lock.Items().size()) >= FMaxConnections) return nullptr;
    std::unique_ptr<TIdContext> context = MakeContext(std::move(AConnection), AYarn);
    lock.Items().push_back(context.get());
    return context;
}

bool TIdCustomTCPServer::AdmitLate(TIdContext& AContext) {
    TIdScopeExit leave([this] { --FOverLimitWaiting; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(OverLimitGraceMs);
    while (true) {
        {
            // Checked under the list's lock: a switch-off marks the server
            // inactive before it walks the list to close every connection, so
            // a context listed here is either seen by that walk or not listed.
            TIdListLock lock(FContexts);
            if (!FActive) break;
            if (FMaxConnections <= 0 || static_cast<int>(lock.Items().size()) < FMaxConnections) {
                lock.Items().push_back(&AContext);
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            !FContexts.WaitForCountBelow(std::size_t(FMaxConnections), int(left.count())))
            break;
    }
    RejectOverLimit(*AContext.Connection()->IOHandler());
    AContext.Connection()->Disconnect();
    return false;
}

std::unique_ptr<TIdContext> TIdCustomTCPServer::NewContext(std::unique_ptr<TIdTCPConnection> AConnection,
                                                           TIdYarn* AYarn, TIdContextThreadList* AList) {
    return std::make_unique<TIdContext>(std::move(AConnection), AYarn, AList);
}

void TIdCustomTCPServer::RunContext(TIdContext& AContext) {
    BeginContext(AContext);
    TIdScopeExit end([this, &AContext] { EndContext(AContext); });
    while (ExecuteContext(AContext)) {
    }
}

void TIdCustomTCPServer::RunSession(TIdIOHandler& AIOHandler) {
    PrepareSessions();
    VerifyCanStart();
    auto connection = std::make_unique<TIdTCPConnection>();
    connection->SetIOHandler(&AIOHandler);
    std::unique_ptr<TIdContext> context = NewContext(std::move(connection), nullptr, nullptr);
    ContextMade(*context);
    RunContext(*context);
}

void TIdCustomTCPServer::BeginContext(TIdContext& AContext) {
    if (FIntercept) {
        TIdTCPConnection& connection = *AContext.Connection();
        std::unique_ptr<TIdConnectionIntercept> intercept = FIntercept->AcceptConnection(connection);
        if (intercept && connection.IOHandler()) {
            connection.IOHandler()->SetIntercept(intercept.get());
            AContext.SetConnectionIntercept(std::move(intercept));
            AContext.ConnectionIntercept()->ConnectHook(connection);
        }
    }
    NotifyConnect(AContext);
}

void TIdCustomTCPServer::EndContext(TIdContext& AContext) {
    // The connection's intercept goes also when OnDisconnect fails.
    TIdScopeExit detach([&AContext] {
        TIdIOHandler* handler = AContext.Connection() ? AContext.Connection()->IOHandler() : nullptr;
        if (handler && handler->Intercept()) {
            try {
                handler->Intercept()->DisconnectHook();
            } catch (...) {
            }
            handler->SetIntercept(nullptr);
        }
        AContext.SetConnectionIntercept(nullptr);
    });
    NotifyDisconnect(AContext);
}

void TIdCustomTCPServer::NotifyAfterBind() {
    if (OnAfterBind) OnAfterBind(*this);
}

void TIdCustomTCPServer::NotifyBeforeListenerRun(TIdThread& AThread) {
    if (OnBeforeListenerRun) OnBeforeListenerRun(AThread);
}

void TIdCustomTCPServer::NotifyConnect(TIdContext& AContext) {
    if (OnConnect) OnConnect(AContext);
}

void TIdCustomTCPServer::NotifyDisconnect(TIdContext& AContext) {
    if (OnDisconnect) OnDisconnect(AContext);
}

bool TIdCustomTCPServer::ExecuteContext(TIdContext& AContext) {
    if (OnExecute) OnExecute(AContext);
    return AContext.Connection() && AContext.Connection()->IsConnected();
}

void TIdCustomTCPServer::WriteGreeting(TIdContext& AContext, TIdReply& AReply) {
    AContext.Connection()->IOHandler()->WriteLines(AReply.FormatReply());
}
