#pragma once
// The outgoing TCP connection: connection settings copied into the I/O
// handler, Connect (with an optional time limit), and the command/reply
// exchange of TIdTCPConnection. Used by one thread at a time, except Abort.
#include <mutex>
#include <string>

#include "Core/IdIOHandlerStack.h"
#include "Core/IdTCPConnection.h"

class TIdTCPClientCustom : public TIdTCPConnection {
public:
    TIdTCPClientCustom();

    // Connects to Host:Port: makes a managed TIdIOHandlerStack when there is
    // no handler, copies the settings into it, opens it (bind, resolve,
    // connect), runs the intercept's connect hook, raises status
    // "Connected." and OnConnected. After any failure the client is not
    // connected and holds no managed handler. Throws EIdAlreadyConnected,
    // EIdHostRequired, EIdPortRequired, EIdConnectTimeout, EIdSocketError,
    // EIdCouldNotBindSocket.
    virtual void Connect();
    // Sets Host and Port, then Connect.
    void Connect(const std::string& AHost, int APort);

    // Copies the settings into the handler as it is attached.
    void SetIOHandler(TIdIOHandler* AValue) override;
    using TIdTCPConnection::SetIOHandler;

    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& AValue);
    int Port() const { return FPort; }
    void SetPort(int AValue);
    // "host:port"; copied into the handler before Host and Port when set.
    const std::string& Destination() const { return FDestination; }
    void SetDestination(const std::string& AValue);
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue);
    // Milliseconds; 0: no limit of its own, -1: none either.
    int ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int AValue);
    // Read back from the handler when there is one.
    int ReadTimeout() const;
    void SetReadTimeout(int AValue);
    // Longest time in milliseconds one send may take (see the handler's
    // SendTimeout); -1 or 0: none.
    int SendTimeout() const { return FSendTimeout; }
    void SetSendTimeout(int AValue);
    // The moment the connect and every later receive and send end by, whatever
    // the time-outs allow (see the handler's Deadline); IdNoDeadline: none.
    TIdDeadline Deadline() const { return FDeadline; }
    void SetDeadline(TIdDeadline AValue);

    // Any thread: cuts the connection in progress at once, a blocked connect,
    // receive or send failing with EIdConnectionAborted, and makes every
    // later Connect fail with it until ResetAbort (so an abort that comes
    // before the connect is not lost). The owning thread still disconnects.
    void Abort();
    // Owning thread: Connect works again after an Abort.
    void ResetAbort();
    bool Aborted() const;
    const std::string& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const std::string& AValue);
    int BoundPort() const { return FBoundPort; }
    void SetBoundPort(int AValue);
    int BoundPortMin() const { return FBoundPortMin; }
    void SetBoundPortMin(int AValue);
    int BoundPortMax() const { return FBoundPortMax; }
    void SetBoundPortMax(int AValue);
    // Read back from a socket handler when there is one.
    TIdReuseSocket ReuseSocket() const;
    void SetReuseSocket(TIdReuseSocket AValue);

    // Raised on the connecting thread, with the client as sender.
    TNotifyEvent OnBeforeBind;
    TNotifyEvent OnAfterBind;
    TNotifyEvent OnSocketAllocated;
    TNotifyEvent OnConnected;

protected:
    virtual void DoOnConnected();
    // Copies every setting into the handler (the socket ones only into a
    // socket handler).
    void CopySettings();

private:
    std::string FHost;
    int FPort = 0;
    std::string FDestination;
    TIdIPVersion FIPVersion = Id_IPv4;
    int FConnectTimeout = 0;
    int FReadTimeout = IdTimeoutDefault;
    int FSendTimeout = IdTimeoutDefault;
    TIdDeadline FDeadline = IdNoDeadline;
    // Guards the handler pointer against Abort, and the flag.
    mutable std::mutex FAbortLock;
    bool FAborted = false;
    std::string FBoundIP;
    int FBoundPort = 0;
    int FBoundPortMin = 0;
    int FBoundPortMax = 0;
    TIdReuseSocket FReuseSocket = rsOSDependent;
};

class TIdTCPClient : public TIdTCPClientCustom {};
