// One version 1 (RTSP) client: its socket, the sessions it set up (by
// session id: a synthesizer and a recognizer may share one id), and the
// cutting of its byte stream into messages.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LengthFraming.h"
#include "MrcpSession.h"
#include "TarnCounter.h"
#include "TarnSendQueue.h"

class ServerContext;

class ClientConnection : public TarnCounter, public std::enable_shared_from_this<ClientConnection> {
public:
    // A connection is closed when it holds more than this without a whole
    // message.
    static constexpr size_t kMaxBuffered = 4 * 1024 * 1024;
    // How an RTSP stream is framed: Content-Length, none means no body;
    // header block and body each at most kMaxBuffered.
    static const FramingRule kFraming;
    // A client that leaves more than this of our replies unread loses its
    // connection: no thread ever waits for a client to read.
    static constexpr size_t kMaxOutput = 1024 * 1024;

    ClientConnection(ServerContext* context, int socket, const std::string& address);
    ~ClientConnection() override;

    // Reads what the socket holds and routes each whole message: false
    // when the client disconnected (or sent too much).
    bool Receive();
    // Cuts the messages off what was received; false when the buffer
    // outgrew the limit. Each whole message goes to route.
    bool Frame(const std::string& bytes, const std::function<void(const std::string&)>& route);
    // Routes one message to its session (the listener's thread).
    void Route(const std::string& message);
    // Sends text on the socket, one sender at a time, never waiting: what
    // the socket cannot take yet waits in the connection's output (the
    // listener sends it on). False when the connection is closed, failed or
    // its output overflowed (it is closed then, once).
    bool Send(const std::string& text);
    // Sends on what waits (the listener's thread, when the socket can take
    // more); false when the connection failed and was closed.
    bool Flush();
    bool HasOutput();
    // Called when output starts to wait (the listener then watches the
    // socket for room).
    void SetOutputWaker(std::function<void()> waker) { m_Waker = std::move(waker); }
    // The client went: the socket is closed and its number is never used
    // again by this connection.
    void Close();
    bool IsOpen() const { return m_nSocket.load() >= 0; }
    int GetSocket() const { return m_nSocket.load(); }
    std::atomic<long> m_nClosedTime{0};  // process clock seconds of the close
    const std::string& GetAddress() const { return m_sAddress; }

    // Every session of the connection ends: each is dropped on its channel
    // and comes back to its pool through the session clear.
    void DropSessions();
    // A session whose channel went idle goes back to its pool.
    void ReturnSession(MrcpSession* session);
    MrcpSession* FindSession(const std::string& id, MrcpSession::Kind kind);
    bool HasId(const std::string& id);
    // Sessions held now, by kind.
    void CountSessions(int& synthesizers, int& recognizers);
    // Every session held (the housekeeper's walk).
    std::vector<MrcpSession*> GetSessions();

private:
    std::string NewId();
    bool AddSession(const std::string& id, MrcpSession* session);
    // Under m_SendMutex, which every change of m_nSocket holds.
    void CloseLocked();
    void SendRtspError(int code, const std::string& sequence, const std::string& session);

    ServerContext* m_pContext;
    std::atomic<int> m_nSocket;
    std::string m_sAddress;
    std::mutex m_SendMutex;
    TarnSendQueue m_Output{kMaxOutput};  // under m_SendMutex
    std::function<void()> m_Waker;
    std::recursive_mutex m_Mutex;
    std::map<std::string, std::array<MrcpSession*, 2>> m_Sessions;
    LengthFraming m_Framing{kFraming};  // the listener's thread only
};
