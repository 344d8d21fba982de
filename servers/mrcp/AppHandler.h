// Version 2: watches the application listener and the MRCP/2.0 socket of
// every session with a call, cuts the byte streams into messages and hands
// each to the session its Channel-Identifier names; drops the call of a
// client whose socket closed and did not come back.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LengthFraming.h"
#include "TarnThread.h"

class MrcpSession;
class ServerContext;

class AppHandler : public TarnThread {
public:
    // A message longer than this (header or body) closes the socket.
    static constexpr size_t kMaxBuffered = 4 * 1024 * 1024;
    // How an MRCP version 2 stream is framed: Content-Length, none means no
    // body; header block and body each at most kMaxBuffered.
    static const FramingRule kFraming;

    AppHandler(ServerContext* context, TarnXercesHelper* config, const std::string& name);
    ~AppHandler() override;
    bool AddSession(MrcpSession* session);
    void RemoveSession(MrcpSession* session);
    size_t CountSessions();
    CRV MainLoop() override;
    // One round: waits up to waitMs for traffic and serves it.
    void Round(int waitMs);
    // Cuts the whole messages off what a connection sent: each goes to
    // route; false when the stream is refused (said in the log).
    static bool Frame(LengthFraming& framing, const std::function<void(const std::string&)>& route);

private:
    void Receive(MrcpSession* session);
    void Route(const std::string& message);
    void CheckClosed(MrcpSession* session, long nowMs);

    ServerContext* m_pContext;
    std::mutex m_Mutex;
    std::vector<MrcpSession*> m_Sessions;
};
