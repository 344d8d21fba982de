// An input streamer: waits on the listeners of the endpoints of the
// channels whose number mod N is its index (epoll: no cap on sockets, the
// cost follows the ready sockets) and hands each datagram to its platform.
// Listeners are closed only here, on a platform's request.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "MediawireApi.h"
#include "TarnThread.h"

class ClassInstance;
class PlatformRtp;

class MEDIAWIRE_API RtpStrm : public TarnThread {
public:
    RtpStrm(int index, ClassInstance* instance);
    ~RtpStrm() override;

    std::string GetAsString() override;
    CRV MainLoop() override;
    void PrintThreadState() override;

    void Join(PlatformRtp* platform);
    void Leave(PlatformRtp* platform);
    bool IsMember(PlatformRtp* platform);
    size_t GetPlatformCount();
    // Starts waiting on a listener of the platform (rtcp: its RTCP one).
    void Watch(PlatformRtp* platform, int socket, bool rtcp);
    // Stops waiting on a listener (on this thread, before it is closed).
    void Unwatch(int socket);
    // The platform set its close flag: wakes the thread to close.
    void RequestClose(PlatformRtp* platform);
    // Closes the platform's listeners on the calling thread, between two
    // passes of this one (which then reads none of them): no hand-off.
    void CloseNow(PlatformRtp* platform);

    void SetParms(int interval, int cycle);
    int GetInterval() const { return m_nInterval.load(); }
    int GetCycle() const { return m_nCycle.load(); }
    int GetIndex() const { return m_nIndex; }
    uint64_t GetHandled() const { return m_nSecondCounter.load(); }

private:
    void Wake();

    int m_nIndex;
    int m_nEpoll = -1;
    int m_nWake = -1;
    std::atomic<int> m_nInterval{10};
    std::atomic<int> m_nCycle{2};
    std::mutex m_Mutex;  // the list lock
    std::unordered_set<PlatformRtp*> m_Members;
    std::atomic<uint64_t> m_nLeaves{0};  // platforms that left so far
    std::vector<PlatformRtp*> m_Closing;
};
