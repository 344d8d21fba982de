// Test rig of the media platform: a layer configuration whose instance
// loads mediawire for its endpoints, channels made through the layer, a
// UDP sink on loopback that collects what an endpoint sends, and the
// channel events as the channel's handler saw them.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassPlayElement.h"
#include "PlatformRtp.h"
#include "RtpWire.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace rtptest {

struct Event {
    int channel;
    int event;
    std::vector<std::string> items;
};

struct Seen {
    std::mutex mutex;
    std::vector<Event> events;
};
inline Seen*& SeenNow() {
    static Seen* seen = nullptr;
    return seen;
}

inline long Handler(ClassEvent event, ClassChannel* channel) {
    if (Seen* seen = SeenNow()) {
        std::lock_guard<std::mutex> hold(seen->mutex);
        seen->events.push_back({channel->GetNumber(), event, channel->GetEventData()});
    }
    return 0;
}

// Collects datagrams sent to a loopback port. The port and the one after
// it (where a stream sends its RTCP) are the sink's alone: a pair written
// down for this test (vesk::test::FreeUdpBlock), not ports handed out for
// port 0, which may be one after another test's sink, or one a stream of a
// closed sink still sends to.
class UdpSink {
public:
    UdpSink() {
        const int base = vesk::test::FreeUdpBlock(2);
        if (base > 0 && Bind(base, m_nFd)) {
            Bind(base + 1, m_nRtcpFd);
        } else {
            Bind(0, m_nFd);
        }
        int size = 4 << 20;
        setsockopt(m_nFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
    }
    ~UdpSink() {
        close(m_nFd);
        if (m_nRtcpFd >= 0) close(m_nRtcpFd);
    }
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;

    int Port() const { return m_nPort; }
    int Fd() const { return m_nFd; }

    // Waits for count datagrams (the bound only keeps a broken build from
    // hanging); what came.
    std::vector<std::string> Take(size_t count, int limitMs = 10000) {
        std::vector<std::string> got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            pollfd wait{m_nFd, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(left)) <= 0) break;
            char buffer[4096];
            const ssize_t n = recv(m_nFd, buffer, sizeof(buffer), 0);
            if (n >= 0) got.emplace_back(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // What is already there.
    std::vector<std::string> Drain() {
        std::vector<std::string> got;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(m_nFd, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0) got.emplace_back(buffer, size_t(n));
        return got;
    }

private:
    // A loopback socket bound to port into fd; false (fd closed) when the
    // port could not be bound.
    static bool Bind(int port, int& fd) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return true;
        if (fd >= 0) close(fd);
        fd = -1;
        return false;
    }

    int m_nFd = -1;
    int m_nRtcpFd = -1;  // holds the RTCP port; what comes there is not looked at
    int m_nPort = 0;
};

inline const unsigned char* Bytes(const std::string& packet) {
    return reinterpret_cast<const unsigned char*>(packet.data());
}

// An RTP packet: header and payload.
inline std::string Packet(int payloadType, uint16_t sequence, uint32_t timestamp, const std::string& payload,
                          bool marker = false, uint32_t ssrc = 0x1234) {
    std::string packet(rtpwire::kHeaderSize, '\0');
    rtpwire::PutHeader(reinterpret_cast<unsigned char*>(&packet[0]), marker, payloadType, sequence, timestamp, ssrc);
    return packet + payload;
}

// A telephone-event packet (RFC 4733).
inline std::string ToneEvent(int payloadType, uint16_t sequence, uint32_t timestamp, int code, int duration,
                             bool end, bool marker) {
    std::string payload(4, '\0');
    payload[0] = static_cast<char>(code);
    payload[1] = static_cast<char>((end ? 0x80 : 0) | 0x0A);
    payload[2] = static_cast<char>(duration >> 8);
    payload[3] = static_cast<char>(duration);
    return Packet(payloadType, sequence, timestamp, payload, marker);
}

inline TarnParameters Bag(const std::vector<std::string>& items) {
    TarnParameters bag("test");
    bag.m_Items = items;
    return bag;
}

class RtpRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }

    void SetUp() override {
        SeenNow() = &m_Seen;
        vesk::test::WriteFile("class.xml", "<ClassConfig><Configuration Name=\"rtp\"><Rtp " + RtpAttributes() +
                                               "/><Sip " + SipAttributes() +
                                               "/><Services><Line Instance=\"lines\" Media=\"mediawire\"/>"
                                               "</Services></Configuration></ClassConfig>\n");
        ClassGlobals::InitStatic();
        PlatformRtp::ResetProcessSettings();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("rtp", ok);
        ASSERT_TRUE(ok);
        m_pInstance = m_pGlobals->AddInstance("lines");
        ASSERT_NE(m_pInstance, nullptr);
    }

    void TearDown() override {
        tarn::plat::Clock::SetSource(nullptr);
        m_Channels.clear();
        m_pGlobals.reset();
        SeenNow() = nullptr;
    }

    // Attributes of the Rtp section (one streamer: every channel shares it).
    virtual std::string RtpAttributes() const { return "Streamers=\"1\" PadSilence=\"client\""; }
    virtual std::string SipAttributes() const { return ""; }

    ClassChannel* Channel(int number) {
        ClassChannel* channel = m_pInstance->AddChannel(number);
        EXPECT_NE(channel, nullptr);
        if (channel == nullptr) return nullptr;
        channel->RegisterEventHandler(&Handler);
        m_Channels.emplace_back(channel);
        return channel;
    }

    static PlatformRtp* Endpoint(ClassChannel* channel, int endpoint) {
        return dynamic_cast<PlatformRtp*>(channel->GetEndpoint(endpoint));
    }

    // An output session of the endpoint towards the sink.
    static void OpenOut(PlatformRtp* platform, const UdpSink& sink, int block, const std::string& tt = "") {
        std::vector<std::string> items = {"BeginSession", platform->GetName(), "127.0.0.1",
                                          std::to_string(sink.Port()), std::to_string(block)};
        if (!tt.empty()) items.push_back(tt);
        TarnParameters bag = Bag(items);
        platform->StartSession(&bag);
    }
    // An input session on a free loopback port; the port.
    static int OpenIn(PlatformRtp* platform) {
        TarnParameters bag = Bag({"BeginSession", platform->GetName(), "127.0.0.1", "0"});
        platform->StartSession(&bag);
        return platform->GetLocalRtpPort();
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> hold(m_Seen.mutex);
        return m_Seen.events;
    }
    std::vector<Event> EventsOf(int event) {
        std::vector<Event> found;
        for (const Event& seen : Events())
            if (seen.event == event) found.push_back(seen);
        return found;
    }
    bool WaitFor(int event, size_t count = 1) {
        return vesk::test::Eventually([&] { return EventsOf(event).size() >= count; }, 10);
    }
    // Everything the channel's thread had queued has run.
    static void Settle(ClassChannel* channel) { channel->Drain(5000); }

    static std::string ReadLog(ClassChannel* channel) {
        TarnLog::Flush(channel->GetLog());
        return vesk::test::ReadFile(channel->GetLog()->GetFilename());
    }

    // The process clock driven by the test: it outlives the test's body, so
    // the streamers and channels that still read the clock until TearDown
    // read a live one.
    tarn::plat::ManualClock& DriveClock() {
        tarn::plat::Clock::SetSource(&m_DrivenClock);
        return m_DrivenClock;
    }

    tarn::plat::ManualClock m_DrivenClock;
    Seen m_Seen;
    std::unique_ptr<ClassGlobals> m_pGlobals;
    ClassInstance* m_pInstance = nullptr;
    std::vector<std::unique_ptr<ClassChannel>> m_Channels;
};

}  // namespace rtptest
