#pragma once
// The TCP server whose connections run the OnExecute event.
#include "Core/IdCustomTCPServer.h"

class EIdTCPNoOnExecute : public EIdException {
public:
    EIdTCPNoOnExecute() : EIdException("You must have an OnExecute event.") {}
};

class TIdTCPServer : public TIdCustomTCPServer {
protected:
    // Throws EIdTCPNoOnExecute when OnExecute is not set.
    void VerifyCanStart() override {
        TIdCustomTCPServer::VerifyCanStart();
        if (!OnExecute) throw EIdTCPNoOnExecute();
    }
};
