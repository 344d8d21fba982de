// The launcher: a thread serving the launcher line protocol on Service
// LauncherPort. Each line "launch <id> <name=value;...>" starts a page on
// a free session of the service; the reply is "<id> <result>". Every whole
// line is answered at once, in the order it came; a connection that sends
// more than 64 KiB without a line end, or does not read its replies, is
// closed. It holds at most MaxConnections() connections: one more is
// closed as soon as it is accepted; a connection silent for kIdleMs is
// closed. When accepting fails (no descriptor left, say) the listener
// rests, longer after each failure in a row, with one log line per rest.
// The thread sleeps in poll until a connection, a time-out or its stop
// wakes it; its times come from the process clock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "ClassSession.h"
#include "TarnThread.h"
#include "VxiLatch.h"

class VxiClient;
class VxiLauncherConnection;

class CHANBRIDGE_API VxiLauncher : public TarnThread {
public:
    // Connections held at once: this many, or one per session of the
    // service when it has more.
    static constexpr size_t kMaxConnections = 256;
    // A connection that sends nothing for this long is closed.
    static constexpr int64_t kIdleMs = 30000;
    // After a failed accept the listener rests this long, twice as long
    // after each further failure in a row, at most kLongestRestMs.
    static constexpr int64_t kFirstRestMs = 100;
    static constexpr int64_t kLongestRestMs = 5000;

    // Accepts one connection from listener (as accept4 does): the socket,
    // or -1 with errno set.
    using AcceptCall = std::function<int(int listener, sockaddr_in& from)>;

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
    size_t MaxConnections() const;
    // Passes of the loop so far.
    uint64_t GetPasses() const { return m_nPasses.load(); }

    // Tests: a cap of their own instead of the one above (0: that one), and
    // an accept call of their own (an empty one: accept4).
    void SetMaxConnections(size_t most) { m_nMaxConnections = most; }
    void SetAcceptCall(AcceptCall call);

    // Failed listener openings of the process.
    static std::atomic<unsigned> m_nOpenFailures;

private:
    bool OpenListener();
    void Accept(int64_t nowMs);
    // Reads what the connection sent and answers its whole lines; false
    // when the connection is to go.
    bool Serve(VxiLauncherConnection& connection);
    bool Reply(VxiLauncherConnection& connection, const std::string& text);
    // Closes the connections silent for kIdleMs; the wait until the next
    // one falls silent that long (-1: none).
    int64_t CloseIdle(int64_t nowMs);
    void Wake();

    VxiClient* m_pClient;
    int m_nPort;
    int m_nListener = -1;
    int m_nWake = -1;  // an eventfd: Stop and clock moves write it
    int m_nMoveHook = -1;
    std::atomic<int> m_nBoundPort{0};
    std::atomic<size_t> m_nConnections{0};
    std::atomic<size_t> m_nMaxConnections{0};
    std::atomic<uint64_t> m_nPasses{0};
    std::list<std::unique_ptr<VxiLauncherConnection>> m_Connections;  // the thread's own
    bool m_bRefusing = false;    // said once until the count falls below the cap
    int64_t m_nRestUntil = 0;    // the listener rests until then (monotonic ms)
    int64_t m_nRestMs = 0;       // the length of the last rest, 0 after an accept
    std::mutex m_AcceptMutex;
    AcceptCall m_Accept;  // under m_AcceptMutex
    VxiLatch m_RetryPause;
};
