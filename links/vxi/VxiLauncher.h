// The launcher: a thread serving the launcher line protocol on Service
// LauncherPort. Each line "launch <id> <name=value;...>" starts a page on
// a free session of the service; the reply is "<id> <result>". Every whole
// line is answered at once, in the order it came; a connection that sends
// more than 64 KiB without a line end, or does not read its replies, is
// closed. The thread sleeps in poll until a connection or its stop wakes it.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "ClassSession.h"
#include "TarnThread.h"
#include "VxiLatch.h"

class VxiClient;
class VxiLauncherConnection;

class CHANBRIDGE_API VxiLauncher : public TarnThread {
public:
    VxiLauncher(VxiClient* client, int port);
    ~VxiLauncher() override;

    CRV MainLoop() override;
    // Ends the loop and waits for it.
    void Stop();
    // The reply to one line, without its line end.
    std::string HandleCommand(const std::string& line);
    // The port listened on (the system's choice when asked for 0), 0 while
    // there is no listener.
    int GetPort() const { return m_nBoundPort.load(); }
    size_t GetConnectionCount() const { return m_nConnections.load(); }

    // Failed listener openings of the process.
    static std::atomic<unsigned> m_nOpenFailures;

private:
    bool OpenListener();
    void Accept();
    // Reads what the connection sent and answers its whole lines; false
    // when the connection is to go.
    bool Serve(VxiLauncherConnection& connection);
    bool Reply(VxiLauncherConnection& connection, const std::string& text);

    VxiClient* m_pClient;
    int m_nPort;
    int m_nListener = -1;
    int m_nWake = -1;  // an eventfd: Stop writes it
    std::atomic<int> m_nBoundPort{0};
    std::atomic<size_t> m_nConnections{0};
    std::list<std::unique_ptr<VxiLauncherConnection>> m_Connections;  // the thread's own
    VxiLatch m_RetryPause;
};
