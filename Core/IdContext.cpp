/*
 * Runs one connection as a task: PrepareTask admits and lists the context, RunTask calls OnRun
 * once per step, and FinishTask runs OnAfterRun and then unlists it.
 */
#include "Core/IdContext.h"

#include "Platform/IdException.h"

TIdContext::TIdContext(std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn,
                       TIdContextThreadList* AList)
    : TIdTask(AYarn), FConnection(std::move(AConnection)), FContextList(AList) {}

TIdContext::~TIdContext() {
    if (FContextList) FContextList->Remove(this);
    FConnection.reset();
}

void TIdContext::PrepareTask() {
    if (OnAdmit && !OnAdmit(*this)) throw EIdSilentException("Not admitted");
    if (FContextList) {
        TIdListLock lock(*FContextList);
        auto& items = lock.Items();
        // The server may have listed the context already under its limit lock, so this check keeps
        // it from appearing in the list twice.
        if (std::find(items.begin(), items.end(), this) == items.end()) items.push_back(this);
    }
    if (OnBeforeRun) OnBeforeRun(*this);
}

bool TIdContext::RunTask() {
    return OnRun ? OnRun(*this) : true;
}

void TIdContext::FinishTask() {
    if (OnAfterRun) OnAfterRun(*this);
    if (FContextList) FContextList->Remove(this);
}
