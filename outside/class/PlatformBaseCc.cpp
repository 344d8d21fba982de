/*
 * Gives call control its neutral defaults: the request methods answer CRV_PENDING and change
 * nothing, so a derived platform overrides just what it carries out. WaitCall alone reports
 * CRV_OK. The hook and the busy-out flag are static, hence shared by all platforms in the process.
 */
#include "PlatformBaseCc.h"

std::atomic<RequestChannelHookFn> PlatformBaseCc::m_RequestChannelHook{nullptr};
std::atomic<bool> PlatformBaseCc::m_bBusyOut{false};

bool PlatformBaseCc::RequestChannel(ClassChannel* channel) {
    // Loaded once, so the pointer tested is the pointer called even if another thread swaps the
    // hook meanwhile.
    const RequestChannelHookFn hook = m_RequestChannelHook.load();
    return hook == nullptr || hook(channel);
}

PlatformBaseCc::PlatformBaseCc(ClassChannel* channel) : PlatformBase(channel, "PlatformBaseCc") {}
PlatformBaseCc::~PlatformBaseCc() = default;

CRV PlatformBaseCc::WaitCall() { return CRV_OK; }
CRV PlatformBaseCc::AnswerCall(TarnParameters*) { return CRV_PENDING; }
CRV PlatformBaseCc::HangupCall(bool) { return CRV_PENDING; }
CRV PlatformBaseCc::RejectCall(TarnParameters*) { return CRV_PENDING; }
CRV PlatformBaseCc::AcceptCall(TarnParameters*) { return CRV_PENDING; }
CRV PlatformBaseCc::Conference(TarnParameters*, bool) { return CRV_PENDING; }
CRV PlatformBaseCc::MakeCall(TarnParameters*) { return CRV_PENDING; }
CRV PlatformBaseCc::Transfer(TarnParameters*) { return CRV_PENDING; }
long PlatformBaseCc::GetCurrentCallId() { return 0; }
// Leaves the caller's string as it was.
void PlatformBaseCc::GetCallId(std::string&) {}
CRV PlatformBaseCc::InitRtpStream(const char*, int, const char*, int, const char*) { return CRV_PENDING; }
