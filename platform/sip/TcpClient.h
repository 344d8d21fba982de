// One SIP TCP connection of an instance's TCP handler, keyed by the peer's
// host and port: its receive buffer, framed by Content-Length, and the
// platforms whose calls run over it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "CallwireApi.h"
#include "LengthFraming.h"
#include "TarnCounter.h"
#include "TarnSendQueue.h"
#include "TarnTypes.h"

class ClassInstance;
class PlatformSip;
class TcpHandler;

class CALLWIRE_API TcpClient : public TarnCounter {
public:
    // The largest header block and the largest body of a message; beyond
    // them the connection is dropped.
    static constexpr size_t kMaxBuffer = 64 * 1024;
    // The most of our messages a peer may leave unread; beyond it the
    // connection is dropped. No thread ever waits for a peer to read.
    static constexpr size_t kMaxOutput = 256 * 1024;

    enum class Frame { NeedMore, Message, Refused };
    // How SIP frames a stream: Content-Length or "l", a missing one means
    // no body unless Content-Type (or "c") announces one.
    static const FramingRule kFraming;
    // Cuts the first whole message off the front of buffer (one look at a
    // text; a connection keeps a framer of its own). Content-Length (or
    // "l:") is read from that message's own header block; a missing length
    // frames the message at its empty line. Refused: reason says why.
    static Frame TakeMessage(std::string& buffer, std::string& message, std::string& reason);

    TcpClient(const std::string& host, int port, bool outbound, TcpHandler* handler, ClassInstance* instance);
    ~TcpClient() override;

    std::string GetAsString() override;
    // 3 when a closed connection cannot be reopened, else 0. Never waits:
    // what the socket cannot take yet waits in the connection's output and
    // the handler sends it on; a failed or overflowing connection is closed.
    CRV Send(const std::string& text);
    // Sends on what waits (the handler's thread, when the socket has room);
    // false when the connection failed and was closed.
    bool Flush();
    bool HasOutput();
    // Reads what the socket holds and hands on every whole message; false
    // when the connection failed (or was refused).
    bool ReadAndDispatch();
    void SetSocket(TSOCKET socket);
    TSOCKET GetSocket() const { return m_nSocket.load(); }
    void CloseSocket();

    void AddPlatform(PlatformSip* platform);
    void RemovePlatform(PlatformSip* platform);
    int CountPlatforms() const;

    const std::string& GetHost() const { return m_sHost; }
    int GetPort() const { return m_nPort; }
    bool IsOutbound() const { return m_bOutbound; }
    TcpHandler* GetHandler() const { return m_pHandler; }
    std::atomic<long> m_nMarkedTime{0};

private:
    void CloseLocked();
    // The answer to a keep-alive ping, not logged.
    void Pong();

    std::string m_sHost;
    int m_nPort;
    TcpHandler* m_pHandler;
    ClassInstance* m_pInstance;
    bool m_bOutbound;
    LengthFraming m_Framing;  // what the peer sent; the handler's thread only
    std::atomic<TSOCKET> m_nSocket{-1};
    std::mutex m_SocketMutex;  // guards opening, sending, reading and closing
    TarnSendQueue m_Output{kMaxOutput};
    mutable std::recursive_mutex m_PlatformsMutex;
    std::vector<PlatformSip*> m_Platforms;
};
