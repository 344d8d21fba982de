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
    // Guards events, which the event handler appends to while tests read or clear it.
    std::mutex mutex;
    std::vector<std::string> events;
};
// One list serves the whole process, so rigs alive at the same time would mix their events in it.
inline MediaSeen& MediaEvents() {
    static MediaSeen seen;
    return seen;
}
// Event 37 with items 0 and 5 becomes "37 0|5"; without items it is just "37". Tests cut the items
// out by position, so the single space after the number matters. The line is built before the lock
// is taken, which keeps the lock short.
inline long RecordMediaEvent(ClassEvent event, ClassChannel* channel) {
    std::string line = std::to_string(event);
    const auto& items = channel->GetEventData();
    for (size_t i = 0; i < items.size(); ++i) line += (i == 0 ? " " : "|") + items[i];
    std::lock_guard<std::mutex> hold(MediaEvents().mutex);
    MediaEvents().events.push_back(line);
    return 0;
}

// Owns a whole layer: the globals, their instance, channel 0, any further channels and, after
// OpenCalls, a UDP receiver. Tests feed packets through Deliver and read the outcome from Events,
// Log or the platform objects.
class SdpRig {
public:
    // Attributes of the Rtp and Sip sections.
    SdpRig(const std::string& rtp, const std::string& sip, bool withMedia = true, int channels = 1,
           const std::string& more = "") {
        TarnGlobals::InitStatic();
        // The file must exist before the globals are made, since the configuration named "sdp"
        // comes from it. Without media the Media attribute is left out altogether.
        vesk::test::WriteFile("class.xml", "<ClassConfig><Configuration Name=\"sdp\"><Rtp Streamers=\"1\" " + rtp +
                                               "/><Sip " + sip + "/>" + more + "<Services><Line Instance=\"lines\" "
                                               "CallControl=\"callwire\"" + (withMedia ? " Media=\"mediawire\"" : "") +
                                               "/></Services></Configuration></ClassConfig>\n");
        ClassGlobals::InitStatic();
        PlatformRtp::ResetProcessSettings();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("sdp", ok);
        EXPECT_TRUE(ok);
        m_pInstance = m_pGlobals->AddInstance("lines");
        EXPECT_NE(m_pInstance, nullptr);
        // A constructor cannot use the ASSERT macros, which return a value-less failure from a
        // void function, so it records the failure and stops early. The members not yet made stay
        // null.
        if (m_pInstance == nullptr) return;
        m_pChannel.reset(m_pInstance->AddChannel(0));
        EXPECT_NE(m_pChannel, nullptr);
        if (m_pChannel == nullptr) return;
        m_pChannel->RegisterEventHandler(&RecordMediaEvent);
        std::lock_guard<std::mutex> hold(MediaEvents().mutex);
        // Drops what an earlier rig left in the shared list.
        MediaEvents().events.clear();
        // Starts at 1 because channel 0 is m_pChannel: channels = 3 gives numbers 0, 1 and 2.
        for (int i = 1; i < channels; ++i) {
            m_Others.emplace_back(m_pInstance->AddChannel(i));
            m_Others.back()->RegisterEventHandler(&RecordMediaEvent);
        }
        PlatformSip::LoadCoders(m_pInstance->GetOption("Rtp", "Coders"));
    }
    ClassInstance* Instance() const { return m_pInstance; }
    // Calls may come in: a loopback UDP receiver (read by the test) for
    // every platform, the instance ready and every channel waiting.
    UdpHandler* OpenCalls() {
        m_pUdp = std::make_unique<UdpHandler>(m_pInstance, 0, "127.0.0.1");
        m_pUdp->Open();
        // The rig's own use of the receiver, given back in the destructor.
        ++m_pUdp->m_nUsers;
        for (ClassChannel* channel : m_pInstance->GetChannels()) {
            dynamic_cast<PlatformSip*>(channel->GetCallControl())->UseHandlers(m_pUdp.get(), nullptr);
            channel->SetState(CS_WAITING);
        }
        m_pInstance->SetState(ClassInstance::IS_READY);
        return m_pUdp.get();
    }
    // What the receiver's thread does with a datagram from the far end;
    // the channel it went to.
    ClassChannel* Deliver(const FarEnd& far, const std::string& packet) {
        ClassChannel* channel = PlatformSip::HandlePacket(packet, "127.0.0.1:" + std::to_string(far.Port()),
                                                          m_pInstance, nullptr, m_pUdp.get());
        // The packet may have reached any of the channels, so all are drained and the test sees
        // its effects on return.
        m_pChannel->Drain(5000);
        for (auto& other : m_Others) other->Drain(5000);
        return channel;
    }
    // The events raised so far, once the channel's thread handled them.
    std::vector<std::string> Events() {
        // Drained before the lock is taken: the handler needs the same mutex, and waiting for it
        // while holding the lock would block it. The list is copied, not emptied, so later calls
        // return the earlier events again.
        m_pChannel->Drain(5000);
        std::lock_guard<std::mutex> hold(MediaEvents().mutex);
        return MediaEvents().events;
    }
    // Default destruction would delete the receiver before the channels, as it is declared last.
    // The explicit order lets the channels go first, while the receiver their platforms use still
    // exists.
    ~SdpRig() {
        m_pChannel.reset();
        m_Others.clear();
        // Deleted here only if the rig was the last user; otherwise release leaves it undeleted
        // for the remaining ones.
        if (m_pUdp != nullptr && --m_pUdp->m_nUsers == 0) m_pUdp.reset();
        m_pUdp.release();
        m_pGlobals.reset();
    }

    ClassChannel* Channel() const { return m_pChannel.get(); }
    PlatformSip* Sip() const { return dynamic_cast<PlatformSip*>(m_pChannel->GetCallControl()); }
    PlatformRtp* Endpoint(int endpoint) const { return dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(endpoint)); }
    std::string Log() const {
        // Flushed first, so that lines still buffered are in the file when it is read.
        TarnLog::Flush(m_pChannel->GetLog());
        return vesk::test::ReadFile(m_pChannel->GetLog()->GetFilename());
    }

private:
    std::unique_ptr<ClassGlobals> m_pGlobals;
    // Comes from m_pGlobals and is not deleted by the rig.
    ClassInstance* m_pInstance = nullptr;
    std::unique_ptr<ClassChannel> m_pChannel;
    std::vector<std::unique_ptr<ClassChannel>> m_Others;
    std::unique_ptr<UdpHandler> m_pUdp;
};

}  // namespace sipt
