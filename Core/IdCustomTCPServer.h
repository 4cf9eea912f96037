#pragma once
// The listening half of the connection runtime. Switched on, it listens on
// every binding with one listener thread each, runs every accepted connection
// as a context on a thread of its own from the scheduler, and switched off it
// closes every connection and returns once every connection thread has ended.
//
// Threads: Active is written by one controlling thread; listener threads
// accept; connection threads run RunContext: BeginContext, the ExecuteContext
// loop and EndContext (and the events they raise). An error on a connection thread
// ends that connection quietly; an accept error goes to OnListenException.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Core/IdComponent.h"
#include "Core/IdContext.h"
#include "Core/IdIntercept.h"
#include "Core/IdReply.h"
#include "Core/IdReuseSocket.h"
#include "Core/IdScheduler.h"
#include "Core/IdServerIOHandler.h"
#include "Core/IdSocketHandle.h"
#include "Core/IdThread.h"

class TIdCustomTCPServer;
class TIdListenerThread;

using TIdServerThreadEvent = std::function<void(TIdContext& AContext)>;
using TIdServerThreadExceptionEvent =
    std::function<void(TIdContext& AContext, const std::exception& AException)>;
using TIdCheckPeerEvent = std::function<void(const std::string& APeerIP, bool& VAllowed)>;
using TIdListenExceptionEvent =
    std::function<void(TIdListenerThread& AThread, const std::exception& AException)>;

// One binding's accept loop.
class TIdListenerThread : public TIdThread {
public:
    // AServer, ABinding: borrowed; the server owns the thread.
    TIdListenerThread(TIdCustomTCPServer& AServer, TIdSocketHandle& ABinding, std::string AName);
    ~TIdListenerThread() override;

    TIdCustomTCPServer& Server() const { return FServer; }
    TIdSocketHandle& Binding() const { return FBinding; }

    // The error last reported to OnListenException (class and message); a
    // repeat is not reported again until a connection is served.
    std::string& LastReported() { return FLastReported; }

protected:
    // Raises the server's NotifyBeforeListenerRun.
    void PrepareRun() override;
    // Closes the binding's socket.
    void FinishRun() override;
    // Takes a yarn, accepts one connection and starts its context; errors go
    // to the server's OnListenException.
    void RunOnce() override;

private:
    TIdCustomTCPServer& FServer;
    TIdSocketHandle& FBinding;
    std::string FLastReported;
};

class TIdCustomTCPServer : public TIdComponent {
public:
    TIdCustomTCPServer();
    // Switches off as a last resort. Owners switch the server off before they
    // destroy it: connection threads call its virtual hooks, and once a derived
    // destructor has started they would reach half-destroyed parts.
    ~TIdCustomTCPServer() override;

    bool Active() const { return FActive; }
    // True: VerifyCanStart, then StartListening (its errors reach the caller,
    // the server stays off). False: StopListening. The current value does
    // nothing; while loading the value is only stored. Controlling thread.
    virtual void SetActive(bool AValue);

    // The addresses to listen on; when empty at switch-on, one IPv4 and (where
    // the system has IPv6) one IPv6 wildcard binding on DefaultPort are added
    // and kept. Change only while inactive.
    TIdSocketHandles& Bindings() { return FBindings; }
    void SetBindings(const TIdSocketHandles& AValue) { FBindings.Assign(AValue); }
    // Port of bindings added from now on.
    int DefaultPort() const { return FBindings.DefaultPort(); }
    void SetDefaultPort(int AValue) { FBindings.SetDefaultPort(AValue); }

    // Makes one connection intercept per connection; borrowed, may be null.
    TIdServerIntercept* Intercept() const { return FIntercept; }
    void SetIntercept(TIdServerIntercept* AValue);
    // Accepts connections; borrowed. When none at switch-on the server makes
    // (and owns) a TIdServerIOHandlerStack.
    TIdServerIOHandler* IOHandler() const { return FIOHandler; }
    void SetIOHandler(TIdServerIOHandler* AValue);
    // Hands out connection threads; borrowed. When none at switch-on the
    // server makes (and owns, until switch-off) a TIdSchedulerOfThreadDefault.
    // Throws EIdException "Cannot change the scheduler while the server is Active."
    TIdScheduler* Scheduler() const { return FScheduler; }
    void SetScheduler(TIdScheduler* AValue);

    int ListenQueue() const { return FListenQueue; }
    void SetListenQueue(int AValue) { FListenQueue = AValue; }
    // Most connections served at one time; 0 or less: no limit. A connection
    // over the limit gets RejectOverLimit and is closed; it never becomes a
    // context and raises no event. A connection that finds the limit reached
    // waits up to OverLimitGraceMs for a context to leave first, so that a
    // client whose session has just ended can connect again at once. It waits
    // on its own connection thread, so the listener goes on accepting; beyond
    // MaxOverLimitWaiting such waits at one time, the rest are refused at once.
    static constexpr int OverLimitGraceMs = 250;
    static constexpr int MaxOverLimitWaiting = 16;
    // After an accept error (descriptors or threads running out, say) the
    // listener waits this long before it tries again, instead of spinning.
    static constexpr int ListenErrorBackOffMs = 100;
    int MaxConnections() const { return FMaxConnections; }
    void SetMaxConnections(int AValue) { FMaxConnections = AValue; }
    // Address reuse on the listening sockets: set for rsTrue and (on Linux,
    // where it only allows rebinding over TIME_WAIT) for rsOSDependent.
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }

    // The life of one connection on the calling thread: BeginContext (the
    // connection intercept, OnConnect, a greeting), ExecuteContext while it
    // returns true, then EndContext, also when the loop ended with an error
    // (never when BeginContext failed). Errors pass on to the caller after
    // EndContext; a connection thread ends its connection quietly on them.
    void RunContext(TIdContext& AContext);
    // A session over AIOHandler (borrowed, opened by the caller) without a
    // listener or a thread: the context of the server's class (not listed in
    // Contexts; ContextMade applied), RunContext, then the context is freed.
    // The server is prepared as at its first switch-on and may be off. The
    // controlling thread; errors as RunContext.
    void RunSession(TIdIOHandler& AIOHandler);

    // The contexts being served. Lock it (TIdListLock) to walk it.
    TIdContextThreadList& Contexts() { return FContexts; }

    // Raised on the listener thread for every accepted connection, before it
    // counts against MaxConnections, with the peer's address as the socket
    // layer writes it (empty when the connection has no socket); VAllowed
    // starts true. A refused connection gets RejectPeer and is closed; it
    // never becomes a context and raises no other event. Empty: all allowed.
    TIdCheckPeerEvent OnCheckPeer;
    // Raised on the controlling thread after every binding is bound.
    TNotifyEvent OnAfterBind;
    // Raised on each listener thread as it starts.
    TIdNotifyThreadEvent OnBeforeListenerRun;
    // Raised on the connection thread before its loop; an error ends the
    // connection quietly without OnDisconnect.
    TIdServerThreadEvent OnConnect;
    // Raised on the connection thread after its loop, also when the loop ended
    // with an error.
    TIdServerThreadEvent OnDisconnect;
    // Raised on the connection thread once per loop step.
    TIdServerThreadEvent OnExecute;
    // Raised on a listener thread for an error while accepting; an error that
    // repeats (same class and message) is raised once until a connection is
    // served again.
    TIdListenExceptionEvent OnListenException;
    // Settable, never raised.
    TIdServerThreadExceptionEvent OnException;

protected:
    friend class TIdListenerThread;

    virtual void VerifyCanStart() {}
    // What must be made once before the first connection is served; called
    // at switch-on (before VerifyCanStart) and by RunSession. Nothing here.
    virtual void PrepareSessions() {}
    virtual void ContextMade(TIdContext& AContext) {}
    // Attaches the connection intercept, then NotifyConnect.
    virtual void BeginContext(TIdContext& AContext);
    // NotifyDisconnect, then detaches and frees the connection intercept.
    virtual void EndContext(TIdContext& AContext);
    virtual void NotifyAfterBind();
    virtual void NotifyBeforeListenerRun(TIdThread& AThread);
    virtual void NotifyConnect(TIdContext& AContext);
    virtual void NotifyDisconnect(TIdContext& AContext);
    // One loop step: raises OnExecute; false (connection gone) ends the loop.
    virtual bool ExecuteContext(TIdContext& AContext);
    // Writes what a connection over the limit gets before it is closed;
    // nothing here. Listener thread, or the connection's own thread when it
    // waited for a slot.
    virtual void RejectOverLimit(TIdIOHandler& AIOHandler) {}
    // Writes what a connection refused by OnCheckPeer gets before it is
    // closed; nothing here. Listener thread.
    virtual void RejectPeer(TIdIOHandler& AIOHandler) {}
    // Writes what a connection gets when no thread could be started for it,
    // before it is closed; nothing here. Listener thread.
    virtual void RejectNoThread(TIdIOHandler& AIOHandler) {}
    // Writes AReply's formatted lines in one send.
    virtual void WriteGreeting(TIdContext& AContext, TIdReply& AReply);
    virtual void StartListening();
    virtual void StopListening();
    // The context class: a new context for an accepted connection.
    virtual std::unique_ptr<TIdContext> NewContext(std::unique_ptr<TIdTCPConnection> AConnection,
                                                   TIdYarn* AYarn, TIdContextThreadList* AList);

    void Notification(TIdComponent& AComponent) override;
    void Loaded() override;

private:
    void ListenerStep(TIdListenerThread& AThread);
    bool PeerAllowed(TIdTCPConnection& AConnection) const;
    // Makes the connection's context and lists it when the limit allows
    // (counted and listed under one lock); empty, connection untouched, when not.
    std::unique_ptr<TIdContext> EnterContext(std::unique_ptr<TIdTCPConnection>& AConnection, TIdYarn* AYarn);
    // A context made over the limit: not listed; its thread waits for a slot
    // first (AdmitLate).
    std::unique_ptr<TIdContext> MakeContext(std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn);
    // Connection thread of an over-limit context: waits up to OverLimitGraceMs
    // for a slot and lists the context in it; else (or when the server is
    // being switched off) RejectOverLimit and the close. False: not admitted.
    bool AdmitLate(TIdContext& AContext);
    void ReportListenError(TIdListenerThread& AThread, const std::exception& AException);
    void CloseConnectionsAndWait();

    // Read by connection threads that wait for a slot.
    std::atomic<bool> FActive{false};
    std::atomic<int> FOverLimitWaiting{0};
    bool FStreamedActive = false;
    TIdSocketHandles FBindings;
    TIdServerIntercept* FIntercept = nullptr;
    TIdServerIOHandler* FIOHandler = nullptr;
    std::unique_ptr<TIdServerIOHandler> FOwnIOHandler;
    TIdScheduler* FScheduler = nullptr;
    std::unique_ptr<TIdScheduler> FOwnScheduler;
    int FListenQueue = 15;
    int FMaxConnections = 0;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    TIdContextThreadList FContexts;
    std::mutex FListenersLock;
    std::vector<std::unique_ptr<TIdListenerThread>> FListeners;
};
