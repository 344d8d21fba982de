// Ends version 1 sessions that were idle (InactivityTimeout) or held
// (SessionTimeout) for too long.
#pragma once

#include "TarnThread.h"

class ServerContext;

class HouseKeeper : public TarnThread {
public:
    HouseKeeper(ServerContext* context, TarnXercesHelper* config);
    ~HouseKeeper() override;
    CRV MainLoop() override;
    // The check of every tenth round (seconds of the process clock).
    void Check();

private:
    ServerContext* m_pContext;
    long m_nInactivityTimeout = 0;
    long m_nSessionTimeout = 0;
    unsigned m_nRound = 0;
};
