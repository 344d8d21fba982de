// The speech controller of a channel (made by a library's
// "CreateCtrlObject"): the layer hands it requests 24 and 25.
#pragma once

#include <string>

#include "ClassTypes.h"

class ManagerMsg;

// The defaults make a controller that does no speech work: recognition text comes back unchanged,
// requests and replies answer CRV_PENDING, and a reset answers CRV_OK. A library's class overrides
// what it handles.
class CLASS_API ClassControllerBase {
public:
    // Keeps the bare pointer and never deletes it, so the channel must outlive its use here.
    explicit ClassControllerBase(ClassChannel* channel) : m_pChannel(channel) {}
    virtual std::wstring ConvertRecogResult(const std::wstring& result, const std::string& adapter) { return result; }
    virtual ~ClassControllerBase() = default;
    virtual CRV Recognize(TarnParameters* params) { return CRV_PENDING; }
    virtual CRV Speak(TarnParameters* params) { return CRV_PENDING; }
    virtual CRV ProcessReply(ManagerMsg* message) { return CRV_PENDING; }
    virtual CRV ResetSession() { return CRV_OK; }
    virtual int GetParameter(int which) { return 0; }
    virtual std::string GetResult() { return ""; }

    ClassChannel* GetChannel() const { return m_pChannel; }

protected:
    ClassChannel* m_pChannel;
};
