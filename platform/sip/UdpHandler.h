// The SIP UDP receiver of a channel-layer instance: owns the instance's UDP
// socket, hands every datagram to the router and sends what the platforms
// send (so replies come back to the same port).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "CallwireApi.h"
#include "SipEndedCalls.h"
#include "TarnThread.h"

class ClassInstance;

class CALLWIRE_API UdpHandler : public TarnThread {
public:
    // The largest datagram read: a whole UDP payload.
    static constexpr size_t kMaxDatagram = 65535;

    // port 0 takes a free port (tests); bindIp "" binds every address.
    UdpHandler(ClassInstance* instance, int port, const std::string& bindIp);
    ~UdpHandler() override;

    CRV MainLoop() override;
    // Opens the socket now (the thread opens it when it is not open yet).
    bool Open();
    // One poll and read of the socket (at most waitMs, -1: until a datagram
    // or Wake); false when nothing came.
    bool ReceiveOne(int waitMs);
    // Ends a wait of ReceiveOne at once.
    void Wake();
    void Send(const std::string& host, int port, const std::string& text);
    // The dotted IPv4 address of a host (a dotted address as it is, a name
    // resolved); "" when it has none.
    static std::string Resolve(const std::string& host);
    int GetPort() const { return m_nPort.load(); }
    int GetSocket() const { return m_nSocket.load(); }

    std::atomic<int> m_nUsers{0};
    std::atomic<int64_t> m_nHandedOn{0};
    // The dialogs of this receiver that ended a moment ago (requests sent
    // again are answered as before).
    SipEndedCalls m_EndedCalls;

private:
    void Close();
    // Reads the ICMP errors queued on the socket; a port unreachable ends
    // the unanswered INVITE sent there.
    void ReadErrors(int fd);

    ClassInstance* m_pInstance;
    std::atomic<int> m_nPort;
    std::string m_sBindIp;
    std::atomic<int> m_nSocket{-1};
    std::mutex m_OpenMutex;
    int m_nWakeFd = -1;
};
