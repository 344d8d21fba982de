// The MRCP link's connection thread: it connects to the speech server,
// reads what the server sends, cuts it into messages (a header block ended
// by an empty line, then the body its Content-Length announces), finds the
// session of each message and keeps an idle shared connection alive with
// DESCRIBE pings. Requests are written by the client on other threads.
//
// It sleeps in poll until a socket has data, a ping falls due, or it is
// woken (a new session connection, a clock move, a stop).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "MrcpSocket.h"
#include "LengthFraming.h"
#include "TarnThread.h"

class MrcpClient;
class MrcpSession;

class MrcpCommunicator : public TarnThread {
public:
    // A receive buffer never grows past this; a message that does not fit
    // closes its connection.
    static constexpr size_t kMaxBuffer = 1 << 20;
    static constexpr int kReadSize = 9999;
    static constexpr long kFirstPingSeq = 990000000;

    enum Frame { kNeedMore, kPacket, kTooLarge };
    enum ReadResult { kReadOpen, kReadClosed, kReadTooLarge };

    explicit MrcpCommunicator(MrcpClient* client);
    ~MrcpCommunicator() override;

    // Ends the thread and returns once it has ended.
    void Stop();

    std::string GetAsString() override;
    CRV MainLoop() override;

    // How the server's stream is framed: Content-Length, none means no body;
    // header block and body each at most kMaxBuffer.
    static const FramingRule kFraming;
    // Cuts the first whole message off buffer into packet (one look at a
    // text); kTooLarge also for a length that is refused (reason, when
    // given, says why).
    static Frame CutPacket(std::string& buffer, std::string& packet, std::string* reason = nullptr);
    // One read from the socket into the connection's framer, then every
    // whole message dispatched.
    ReadResult ReadPackets(MrcpSocket& socket, LengthFraming& framing, bool perSession);
    void DispatchPacket(const std::string& packet);
    std::string RewriteReply(const std::string& text) const;
    void SendPing();
    void CloseServer(const std::string& reason);

    void SetReady() { m_bReady = true; Wake(); }
    void Wake();
    bool IsSingleSocket() const { return m_bSingleSocket; }
    MrcpSocket& GetSharedSocket() { return m_Shared; }
    const std::string& GetHost() const { return m_sHost; }
    int GetPort() const { return m_nPort; }
    // The configured server address as the host token is written.
    const std::string& GetHostToken() const { return m_sHostToken; }
    bool IsConnected() const { return m_Shared.IsOpen(); }
    uint64_t GetPingsSent() const { return m_nPingsSent.load(); }

private:
    bool WaitMillis(int ms);
    bool Connect();
    void Serve();

    MrcpClient* m_pClient;
    std::string m_sHost;
    int m_nPort = 0;
    std::string m_sHostToken;
    bool m_bSingleSocket = true;
    long m_nPingInterval = 30;
    std::string m_sGetHeader;
    MrcpSocket m_Shared;
    LengthFraming m_SharedFraming{kFraming};
    int64_t m_nLastData = 0;  // process clock, ms
    int m_nMissed = 0;
    long m_nFailures = 0;
    std::atomic<bool> m_bReady{false};
    std::atomic<uint64_t> m_nPingsSent{0};
    int m_WakeFd = -1;
    int m_nMoveHook = -1;
};
