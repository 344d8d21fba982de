// The call-control platform of a channel whose calls another process
// handles: the layer makes it itself (CallControl "remote"). It records
// the session that owns the channel's current transaction; its calls are
// driven by that session rather than by signalling of its own.
#pragma once

#include "PlatformBaseCc.h"

class CLASS_API PlatformRemote : public PlatformBaseCc {
public:
    explicit PlatformRemote(ClassChannel* channel);

    const char* GetVersion() override { return "remote"; }
    const char* GetTypeString() override { return "Remote"; }
    // Nothing to answer, make or end here: the remote side does it.
    CRV AnswerCall(TarnParameters* params) override { return CRV_OK; }
    CRV HangupCall(bool flag) override { return CRV_OK; }
    CRV MakeCall(TarnParameters* params) override { return CRV_OK; }

    // The session the channel serves now (null: none).
    void* m_pSession = nullptr;
};
