// The SIP TCP receiver of a channel-layer instance: listens, keeps the
// instance's connections keyed by the peer's host and port, reads and
// frames them, and removes connections no platform has used for 10 s. It
// holds at most MaxConnections() accepted connections at once; one more is
// closed as soon as it is accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CallwireApi.h"
#include "TarnThread.h"

class ClassInstance;
class TcpClient;

class CALLWIRE_API TcpHandler : public TarnThread {
public:
    static constexpr long kReapSeconds = 10;
    // Accepted connections held at once: this many, or one per channel of
    // the instance when it has more.
    static constexpr size_t kMaxConnections = 256;

    // port 0 takes a free port (tests); bindIp "" binds every address.
    TcpHandler(ClassInstance* instance, int port, const std::string& bindIp);
    ~TcpHandler() override;

    CRV MainLoop() override;
    bool Open();
    // One poll of the listener and every connection (at most waitMs, -1:
    // until something comes or Wake).
    void ServeOnce(int waitMs);
    void Wake();
    // The connection to host and port, made (and connected when outbound)
    // when there is none.
    TcpClient* AddClient(const std::string& host, int port, bool outbound);
    void EraseClient(TcpClient* client);
    void ReapClients(long now);
    size_t CountClients() const;
    // Connections accepted from peers that are still open.
    size_t CountAccepted() const;
    void LogClients(TarnLog* log) const;
    int GetPort() const { return m_nPort.load(); }
    size_t MaxConnections() const;
    // Tests: a cap of their own instead of the one above (0: that one).
    void SetMaxConnections(size_t most) { m_nMaxConnections = most; }

    std::atomic<int> m_nUsers{0};
    std::atomic<uint64_t> m_nLoops{0};
    std::atomic<uint64_t> m_nServed{0};

private:
    void Accept();

    ClassInstance* m_pInstance;
    std::atomic<int> m_nPort;
    std::string m_sBindIp;
    std::atomic<int> m_nListener{-1};
    mutable std::recursive_mutex m_ClientsMutex;
    std::vector<std::unique_ptr<TcpClient>> m_Clients;
    long m_nLastReap = 0;
    int m_nWakeFd = -1;
    std::atomic<size_t> m_nMaxConnections{0};
    bool m_bRefusing = false;  // said once until the count falls below the cap
};
