// Channels made by the channel layer from a configuration whose instance
// uses callwire for call control and mediawire for the endpoints.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "SipRig.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TestSupport.h"

namespace sipt {

// "<event> item|item" as the channel's handler saw them.
struct MediaSeen {
    std::mutex mutex;
    std::vector<std::string> events;
};
inline MediaSeen& MediaEvents() {
    static MediaSeen seen;
    return seen;
}
inline long RecordMediaEvent(ClassEvent event, ClassChannel* channel) {
    std::string line = std::to_string(event);
    const auto& items = channel->GetEventData();
    for (size_t i = 0; i < items.size(); ++i) line += (i == 0 ? " " : "|") + items[i];
    std::lock_guard<std::mutex> hold(MediaEvents().mutex);
    MediaEvents().events.push_back(line);
    return 0;
}

class SdpRig {
public:
    // Attributes of the Rtp and Sip sections.
    SdpRig(const std::string& rtp, const std::string& sip, bool withMedia = true) {
        TarnGlobals::InitStatic();
        vesk::test::WriteFile("class.xml", "<ClassConfig><Configuration Name=\"sdp\"><Rtp Streamers=\"1\" " + rtp +
                                               "/><Sip " + sip + "/><Services><Line Instance=\"lines\" "
                                               "CallControl=\"callwire\"" + (withMedia ? " Media=\"mediawire\"" : "") +
                                               "/></Services></Configuration></ClassConfig>\n");
        ClassGlobals::InitStatic();
        PlatformRtp::ResetProcessSettings();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("sdp", ok);
        EXPECT_TRUE(ok);
        m_pInstance = m_pGlobals->AddInstance("lines");
        EXPECT_NE(m_pInstance, nullptr);
        if (m_pInstance == nullptr) return;
        m_pChannel.reset(m_pInstance->AddChannel(0));
        EXPECT_NE(m_pChannel, nullptr);
        if (m_pChannel == nullptr) return;
        m_pChannel->RegisterEventHandler(&RecordMediaEvent);
        std::lock_guard<std::mutex> hold(MediaEvents().mutex);
        MediaEvents().events.clear();
        PlatformSip::LoadCoders(m_pInstance->GetOption("Rtp", "Coders"));
    }
    // The events raised so far, once the channel's thread handled them.
    std::vector<std::string> Events() {
        m_pChannel->Drain(5000);
        std::lock_guard<std::mutex> hold(MediaEvents().mutex);
        return MediaEvents().events;
    }
    ~SdpRig() {
        m_pChannel.reset();
        m_pGlobals.reset();
    }

    ClassChannel* Channel() const { return m_pChannel.get(); }
    PlatformSip* Sip() const { return dynamic_cast<PlatformSip*>(m_pChannel->GetCallControl()); }
    PlatformRtp* Endpoint(int endpoint) const { return dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(endpoint)); }
    std::string Log() const {
        TarnLog::Flush(m_pChannel->GetLog());
        return vesk::test::ReadFile(m_pChannel->GetLog()->GetFilename());
    }

private:
    std::unique_ptr<ClassGlobals> m_pGlobals;
    ClassInstance* m_pInstance = nullptr;
    std::unique_ptr<ClassChannel> m_pChannel;
};

}  // namespace sipt
