// A channel-layer instance of SIP platforms for tests: channels with their
// platforms, a UDP receiver on 127.0.0.1 (read by the test, not by a
// thread), or a TCP one instead, and a far end that sends from and reads on
// its own loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "PlatformSip.h"
#include "TarnGlobals.h"
#include "TcpHandler.h"
#include "UdpHandler.h"

namespace sipt {

// \n in a readable text becomes \r\n.
inline std::string Crlf(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c == '\n') result += '\r';
        result += c;
    }
    return result;
}

class FarEnd {
public:
    FarEnd() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
    }
    ~FarEnd() { close(m_fd); }
    int Port() const { return m_nPort; }
    void SendTo(int port, const std::string& text) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // The next datagram; "" when none came within waitMs (0: only what is there).
    std::string Receive(int waitMs) const {
        int port = 0;
        return ReceiveFrom(waitMs, port);
    }
    // The same, with the port it came from.
    std::string ReceiveFrom(int waitMs, int& port) const {
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, waitMs) <= 0) return "";
        std::string buffer(70000, '\0');
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        const ssize_t got = recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        port = ntohs(from.sin_port);
        return got > 0 ? buffer.substr(0, static_cast<size_t>(got)) : "";
    }

private:
    int m_fd = -1;
    int m_nPort = 0;
};

struct Seen {
    std::mutex mutex;
    std::vector<std::string> events;  // "<channel> <event> item|item"
};

inline Seen& Events() {
    static Seen seen;
    return seen;
}

// The events seen so far, taken (the list is empty afterwards).
inline std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> hold(Events().mutex);
    std::vector<std::string> events = std::move(Events().events);
    Events().events.clear();
    return events;
}

inline long RecordEvent(ClassEvent event, ClassChannel* channel) {
    std::string line = std::to_string(channel->GetNumber()) + " " + std::to_string(event);
    const auto& items = channel->GetEventData();
    for (size_t i = 0; i < items.size(); ++i) line += (i == 0 ? " " : "|") + items[i];
    std::lock_guard<std::mutex> hold(Events().mutex);
    Events().events.push_back(line);
    return 0;
}

class Rig {
public:
    enum Transport { UDP, TCP };

    explicit Rig(int channels, const std::string& name = "sipt", Transport transport = UDP) : m_Instance(nullptr, name) {
        TarnGlobals::InitStatic();
        PlatformSip::InitStaticTables();
        if (transport == TCP) {
            // The test serves the receiver (ServeOnce).
            m_pTcp = std::make_unique<TcpHandler>(&m_Instance, 0, "127.0.0.1");
            m_pTcp->Open();
            ++m_pTcp->m_nUsers;  // the rig's own use
        } else {
            m_pUdp = std::make_unique<UdpHandler>(&m_Instance, 0, "127.0.0.1");
            m_pUdp->Open();
            ++m_pUdp->m_nUsers;  // the rig's own use
        }
        for (int i = 0; i < channels; ++i) {
            auto channel = std::make_unique<ClassChannel>(&m_Instance, i);
            PlatformBase* platform = CreateObject(channel.get(), channel->CallControlSlot(), channel->MediaSlot());
            channel->AdoptPlatform(platform);
            Platform(channel.get())->UseHandlers(m_pUdp.get(), m_pTcp.get());
            channel->RegisterEventHandler(&RecordEvent);
            m_Instance.AddExistingChannel(channel.get());
            channel->SetState(CS_WAITING);
            m_Channels.push_back(std::move(channel));
        }
        m_Instance.SetState(ClassInstance::IS_READY);
        std::lock_guard<std::mutex> hold(Events().mutex);
        Events().events.clear();
    }
    ~Rig() {
        for (auto& channel : m_Channels) channel->Drain(5000);
        m_Channels.clear();
        // The platforms dropped their use of the receiver; the rig's is the last.
        if (m_pUdp != nullptr && --m_pUdp->m_nUsers == 0) m_pUdp.reset();
        if (m_pTcp != nullptr && --m_pTcp->m_nUsers == 0) m_pTcp.reset();
    }

    static PlatformSip* Platform(ClassChannel* channel) { return dynamic_cast<PlatformSip*>(channel->GetCallControl()); }
    PlatformSip* Platform(int index) { return Platform(m_Channels[static_cast<size_t>(index)].get()); }
    ClassChannel* Channel(int index) { return m_Channels[static_cast<size_t>(index)].get(); }
    ClassInstance* Instance() { return &m_Instance; }
    UdpHandler* Udp() { return m_pUdp.get(); }
    TcpHandler* Tcp() { return m_pTcp.get(); }
    int Port() const { return m_pUdp != nullptr ? m_pUdp->GetPort() : m_pTcp->GetPort(); }

    // What the receiver's thread would do with one datagram from the far end.
    ClassChannel* Deliver(const FarEnd& far, const std::string& packet) {
        ClassChannel* channel =
            PlatformSip::HandlePacket(packet, "127.0.0.1:" + std::to_string(far.Port()), &m_Instance, nullptr, m_pUdp.get());
        DrainAll();
        return channel;
    }
    void DrainAll() {
        for (auto& channel : m_Channels) channel->Drain(5000);
    }
    int CountWaiting() const {
        int count = 0;
        for (const auto& channel : m_Channels) count += channel->GetState() == CS_WAITING ? 1 : 0;
        return count;
    }

private:
    ClassInstance m_Instance;
    std::unique_ptr<UdpHandler> m_pUdp;
    std::unique_ptr<TcpHandler> m_pTcp;
    std::vector<std::unique_ptr<ClassChannel>> m_Channels;
};

// A request from the far end at 127.0.0.1:port.
inline std::string Request(const std::string& method, int port, const std::string& callId, int cseq,
                           const std::string& extra = "", const std::string& cseqMethod = "") {
    return Crlf(method + " sip:vesk@127.0.0.1 SIP/2.0\n"
                "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK-" + callId + "-" +
                std::to_string(cseq) + "\n"
                "From: <sip:far@127.0.0.1:" + std::to_string(port) + ">;tag=far1\n"
                "To: <sip:vesk@127.0.0.1>\n"
                "Call-ID: " + callId + "\n"
                "CSeq: " + std::to_string(cseq) + " " + (cseqMethod.empty() ? method : cseqMethod) + "\n"
                "Contact: <sip:far@127.0.0.1:" + std::to_string(port) + ">\n"
                "Max-Forwards: 70\n" + extra +
                "Content-Length: 0\n\n");
}

}  // namespace sipt
