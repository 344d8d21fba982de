// The hardware device interface: a counted object that an outside device
// library implements. Nothing in the suite calls its operations; the
// process-wide handlers are set by an implementation that needs them.
#pragma once

#include <cstdint>
#include <string>

#include "TarnCounter.h"
#include "TarnTypes.h"

class TARN_API HwBase : public TarnCounter {
public:
    enum HwEvent {
        HW_EVENT_NONE = 0,
        HW_EVENT_OPENED = 1,
        HW_EVENT_CLOSED = 2,
        HW_EVENT_STARTED = 3,
        HW_EVENT_STOPPED = 4,
        HW_EVENT_DIGIT = 5,
        HW_EVENT_ERROR = 6,
    };
    typedef void (*EventHandler)(HwBase* device, HwEvent event, char** texts);
    typedef void (*MediaHandler)(HwBase* device, void* data, uint32_t length);

    explicit HwBase(const char* className);
    ~HwBase() override;

    virtual CRV Open(const std::string& address) = 0;
    virtual CRV Close() = 0;
    virtual CRV Start() = 0;
    virtual CRV Stop() = 0;
    virtual CRV Play(const void* data, uint32_t length) = 0;
    virtual CRV Record(uint32_t maxBytes) = 0;
    virtual CRV SendDigits(const std::string& digits) = 0;
    virtual CRV SetOption(const std::string& name, const std::string& value) = 0;

    // None until an implementation sets them.
    static EventHandler m_EventHandler;
    static MediaHandler m_MediaHandler;

protected:
    void* m_pDevice = nullptr;
};
