// The call-control platform of a channel whose calls another process
// handles: the layer makes it itself (CallControl "remote"). It records
// the session that owns the channel's current transaction; its calls are
// driven by that session rather than by signalling of its own.
//
// Call requests (answer, reject, transfer, make call, drop, hang up, plays,
// records, stops, tones, stream control, objects, platform parameters) go
// to the session's far side through the relay that the session's manager
// installs; the rest are carried out here. Without a far side a drop still
// ends the call here (events 4 and 5); any other relayed request fails
// (event 7).
#pragma once

#include <atomic>

#include "PlatformBaseCc.h"

class PlatformRemote;

// Sends the request (its number, or its bag) to the far side of the
// platform's session; false when there is none. The bag stays the caller's.
typedef bool (*RemoteRelayFn)(PlatformRemote* platform, ClassClientRequest request, int value,
                              const TarnParameters* params);

class CLASS_API PlatformRemote : public PlatformBaseCc {
public:
    explicit PlatformRemote(ClassChannel* channel);

    const char* GetVersion() override { return "remote"; }
    const char* GetTypeString() override { return "Remote"; }
    // Nothing to answer, make or end here: the remote side does it.
    CRV AnswerCall(TarnParameters* params) override { return CRV_OK; }
    CRV HangupCall(bool flag) override { return CRV_OK; }
    CRV MakeCall(TarnParameters* params) override { return CRV_OK; }
    CRV PeekAtRequest(ClassClientRequest request, int value, TarnParameters* params) override;
    // A relayed request is queued for the far side and returns: it may run
    // on the thread that submits it. An object's requests may start a
    // transaction at another service: those stay on the strand.
    bool ReturnsAtOnce(ClassClientRequest request) const override {
        return request != CCR_OBJECT && IsRelayed(request);
    }

    // Whether the request goes to the far side.
    static bool IsRelayed(ClassClientRequest request);

    // The session the channel serves now (null: none).
    std::atomic<void*> m_pSession{nullptr};
    // Installed by the manager library.
    static std::atomic<RemoteRelayFn> m_RelayHook;
};
