#pragma once
// The per-connection object of the TCP server: a task that owns the
// connection and runs the server's hooks on the connection's own thread.
#include <functional>
#include <memory>

#include "Core/IdIntercept.h"
#include "Core/IdTCPConnection.h"
#include "Core/IdTask.h"
#include "Core/IdThreadSafe.h"

class TIdContext;
using TIdContextThreadList = TIdThreadSafeList<TIdContext>;
using TIdContextEvent = std::function<void(TIdContext& AContext)>;
using TIdContextRunEvent = std::function<bool(TIdContext& AContext)>;

class TIdContext : public TIdTask {
public:
    // AConnection: owned, freed with the context. AList: the server's context
    // list, borrowed; the context is in it from PrepareTask (or earlier, when
    // the server adds it) until FinishTask or its destruction.
    TIdContext(std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn, TIdContextThreadList* AList);
    // Leaves the list (if still there), then frees the connection, which
    // closes its socket.
    ~TIdContext() override;

    // The connection; never null while the context is in the server's list.
    TIdTCPConnection* Connection() const { return FConnection.get(); }
    TIdContextThreadList* ContextList() const { return FContextList; }
    // The connection intercept the server made for this connection; owned,
    // freed after the connection.
    TIdConnectionIntercept* ConnectionIntercept() const { return FIntercept.get(); }
    void SetConnectionIntercept(std::unique_ptr<TIdConnectionIntercept> AValue) {
        FIntercept = std::move(AValue);
    }

    // The server's hooks, run on the connection's thread: admit first, before
    // the context enters the list (false ends the connection quietly, with no
    // other hook run; a context without the hook is admitted), before-run
    // after the context entered the list, run once per loop step (no hook: go
    // on), after-run before it leaves the list. Set before the thread starts.
    TIdContextRunEvent OnAdmit;
    TIdContextEvent OnBeforeRun;
    TIdContextRunEvent OnRun;
    TIdContextEvent OnAfterRun;

protected:
    void PrepareTask() override;
    bool RunTask() override;
    void FinishTask() override;

private:
    std::unique_ptr<TIdConnectionIntercept> FIntercept;
    std::unique_ptr<TIdTCPConnection> FConnection;
    TIdContextThreadList* FContextList;
};
