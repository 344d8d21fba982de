// The version 1 listener: accepts RTSP clients, reads their sockets and
// removes connections ten seconds after their client went. Without
// connections it waits for the next client alone; when the last connection
// has gone, the memory its clients took is given back to the system.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TarnThread.h"

class ClientConnection;
class ServerContext;

class ClientListener : public TarnThread {
public:
    ClientListener(ServerContext* context, TarnXercesHelper* config);
    ~ClientListener() override;

    // Opens the listening socket (Environment/Port, 5566 when 0 or absent;
    // bound to Environment/LocalIpAddress when it is set): false when it
    // cannot be opened.
    bool Open();
    int GetPort() const { return m_nPort; }
    CRV MainLoop() override;
    // One round: waits up to waitMs (-1: until something comes or Wake)
    // for traffic and serves it.
    void Round(int waitMs);
    // What the next round waits: without connections, until a client
    // comes; else a while, so closed connections go on time.
    int NextWaitMs();
    // Under the listener lock, with every connection.
    void ForEach(const std::function<void(ClientConnection&)>& action);
    size_t CountConnections();
    // Ends the current wait (a connection has output waiting).
    void Wake();
    // Ends the thread: its wait, which without connections has no end of
    // its own, is ended too.
    void Stop();

private:
    void Accept();
    void RemoveClosed();

    ServerContext* m_pContext;
    int m_nPort = 5566;
    int m_nSocket = -1;
    int m_nWakeFd = -1;
    std::recursive_mutex m_Mutex;
    std::vector<std::shared_ptr<ClientConnection>> m_Connections;
    bool m_bReturnMemory = false;  // the listener's thread only
};
