// One of the client's audio streamer threads: it serves the audio sockets
// of the sessions handed to it, sending the wave a session plays out on
// its output socket, an element per writable moment, and turning what the
// call handler streams in on an input socket into play elements of the
// session. It sleeps while none of its sessions has a socket open (a
// session that opens one wakes it) and waits with poll otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ClassSession.h"
#include "TarnThread.h"

class VxiClient;
class VxiSession;

class CHANBRIDGE_API VxiStreamer : public TarnThread {
public:
    VxiStreamer(VxiClient* client, int index);
    // Stops the thread and forgets the sessions (their links cleared).
    ~VxiStreamer() override;

    CRV MainLoop() override;
    std::string GetAsString() override { return GetName(); }

    void AddSession(VxiSession* session);
    void RemoveSession(VxiSession* session);
    size_t GetSessionCount();
    // A session opened a socket, or the client started: look again.
    void Wake();
    uint64_t GetServiced() const { return m_nServiced.load(); }

    static void ReceiveFromSession(VxiSession* session);
    static void SendToSession(VxiSession* session);

private:
    bool WaitForWork();

    VxiClient* m_pClient;
    int m_nIndex;
    std::mutex m_Lock;  // the sessions
    std::vector<VxiSession*> m_Sessions;
    std::mutex m_WakeMutex;
    std::condition_variable m_WakeCv;
    bool m_bWoken = false;  // m_WakeMutex
    std::atomic<uint64_t> m_nServiced{0};
};
