// The call-control face of a platform.
#pragma once

#include <atomic>
#include <string>

#include "PlatformBase.h"

// PlatformBase is a virtual base: the most derived class constructs it.
class CLASS_API PlatformBaseCc : public virtual PlatformBase {
public:
    explicit PlatformBaseCc(ClassChannel* channel);
    ~PlatformBaseCc() override;

    virtual CRV WaitCall();
    virtual CRV AnswerCall(TarnParameters* params);
    virtual CRV HangupCall(bool flag);
    virtual CRV RejectCall(TarnParameters* params);
    virtual CRV AcceptCall(TarnParameters* params);
    virtual CRV Conference(TarnParameters* request, bool sendEvent);
    virtual CRV MakeCall(TarnParameters* params);
    virtual CRV Transfer(TarnParameters* params);
    virtual long GetCurrentCallId();
    virtual void GetCallId(std::string& id);
    virtual CRV InitRtpStream(const char* host, int port, const char* streamName, int blockSize, const char* payload);

    // Called with a channel a call is about to take (null: none).
    static std::atomic<RequestChannelHookFn> m_RequestChannelHook;
    // Every platform asks here before a call takes a channel: false when
    // the channel's owner refused it (a launch took it a moment ago), and
    // the call must go elsewhere; true without a hook.
    static bool RequestChannel(ClassChannel* channel);
    // The operator took every line out of service.
    static std::atomic<bool> m_bBusyOut;

    // The call's SDP as received and as it goes out.
    std::string m_sReceivedSdp;
    std::string m_sOutgoingSdp;
    bool m_bSdpReady = false;
    // The call is simulated (no media on the wire).
    bool m_bSimulated = false;
};
