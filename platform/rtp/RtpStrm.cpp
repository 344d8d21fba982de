#include "RtpStrm.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "PlatformRtp.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "platform/Clock.h"

namespace {

constexpr int kMaxEvents = 256;
// The epoll datum: the platform with the RTCP flag in its lowest bit
// (platforms are aligned), or 0 for the wake-up descriptor.
uint64_t Datum(PlatformRtp* platform, bool rtcp) {
    return reinterpret_cast<uintptr_t>(platform) | (rtcp ? 1u : 0u);
}

std::string ThreadName(ClassInstance* instance, int index) {
    return (instance != nullptr ? instance->GetName() : std::string()) + "-plt-rtp-strm-in-" + std::to_string(index);
}

}  // namespace

RtpStrm::RtpStrm(int index, ClassInstance* instance)
    // The streamer outlives any one configuration: it keeps none.
    : TarnThread(ThreadName(instance, index), nullptr, g_pLog), m_nIndex(index) {
    m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
    m_nWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    if (m_nEpoll >= 0 && m_nWake >= 0) epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nWake, &event);
}

RtpStrm::~RtpStrm() {
    RequestStop();
    Wake();
    StopAndWait();
    if (m_nEpoll >= 0) close(m_nEpoll);
    if (m_nWake >= 0) close(m_nWake);
}

std::string RtpStrm::GetAsString() {
    return "RtpStrm " + std::to_string(m_nIndex) + ", platforms " + std::to_string(GetPlatformCount());
}

void RtpStrm::PrintThreadState() {
    if (!m_pLog) return;
    std::string set;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        for (PlatformRtp* platform : m_Members) {
            char item[64];
            snprintf(item, sizeof(item), "c %d (%d/%d),",
                     platform->GetChannel() != nullptr ? platform->GetChannel()->GetNumber() : -1,
                     platform->m_nRtpListener.load(), platform->m_nRtcpListener.load());
            set += item;
        }
    }
    m_pLog->log(LOG_WARNING, "FD set '%s'\n", set.c_str());
}

void RtpStrm::Join(PlatformRtp* platform) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Members.insert(platform);
}

void RtpStrm::Leave(PlatformRtp* platform) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    if (m_Members.erase(platform) != 0) ++m_nLeaves;
    m_Closing.erase(std::remove(m_Closing.begin(), m_Closing.end(), platform), m_Closing.end());
}

bool RtpStrm::IsMember(PlatformRtp* platform) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Members.count(platform) != 0;
}

size_t RtpStrm::GetPlatformCount() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Members.size();
}

void RtpStrm::Watch(PlatformRtp* platform, int socket, bool rtcp) {
    if (socket < 0 || m_nEpoll < 0) return;
    // Level-triggered, one datagram per report: reading an edge-triggered
    // listener until it has no more costs a read that finds nothing per
    // datagram, dearer than the wait's second look at it.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Datum(platform, rtcp);
    epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, socket, &event);
}

void RtpStrm::Unwatch(int socket) {
    if (socket >= 0 && m_nEpoll >= 0) epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, socket, nullptr);
}

void RtpStrm::RequestClose(PlatformRtp* platform) {
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        if (std::find(m_Closing.begin(), m_Closing.end(), platform) == m_Closing.end()) m_Closing.push_back(platform);
    }
    Wake();
}

void RtpStrm::CloseNow(PlatformRtp* platform) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Closing.erase(std::remove(m_Closing.begin(), m_Closing.end(), platform), m_Closing.end());
    platform->DoCloseInputSockets();
}

void RtpStrm::Wake() {
    if (m_nWake < 0) return;
    const uint64_t one = 1;
    ssize_t written = write(m_nWake, &one, sizeof(one));
    (void)written;
}

void RtpStrm::SetParms(int interval, int cycle) {
    m_nInterval = interval;
    m_nCycle = cycle;
}

CRV RtpStrm::MainLoop() {
    pthread_setname_np(pthread_self(), ("rtp-in-" + std::to_string(m_nIndex)).c_str());
    IncreasePriority();
    PlatformRtp::t_bOnStreamer = true;
    epoll_event events[kMaxEvents];
    unsigned errors = 0;
    while (!IsStopRequested()) {
        // A platform can only be gone from the events of this wait when
        // one left meanwhile: then each is looked up before it is read.
        const uint64_t leaves = m_nLeaves.load();
        const int ready = epoll_wait(m_nEpoll, events, kMaxEvents, -1);
        MainLoopHook();
        PlatformRtp::m_nCurTime = tarn::plat::Clock::WallSeconds();
        if (ready < 0) {
            if (errno == EINTR) continue;
            if (++errors % 100 == 1 && m_pLog) m_pLog->log(LOG_WARNING, "Select error %d in rtp streamer\n", errno);
            tarn::plat::SleepMillis(10);
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            // Close requests first: a listener is closed here and nowhere else,
            // after it has left the wait set.
            for (PlatformRtp* platform : m_Closing) {
                if (m_Members.count(platform) != 0 && platform->m_bCloseIn.load()) platform->CloseInputSockets();
            }
            m_Closing.clear();
            const bool left = m_nLeaves.load() != leaves;
            // While one datagram is read and handled, the memory of the
            // next endpoints is on its way (see PlatformRtp::Prefetch).
            auto platformOf = [&](int i) {
                return reinterpret_cast<PlatformRtp*>(events[i].data.u64 & ~uint64_t{1});
            };
            // Three steps ahead its own fields, two its channel, one what it
            // relays to. A platform that left may be gone: then none is
            // looked ahead at.
            auto ahead = [&](int i, int stage) {
                if (left || i < 0 || i >= ready || events[i].data.u64 == 0) return;
                if (stage == 0) platformOf(i)->Prefetch();
                if (stage == 1) platformOf(i)->PrefetchChannel();
                if (stage == 2) platformOf(i)->PrefetchRelay();
            };
            for (int i = -3; i < ready; ++i) {
                ahead(i + 3, 0);
                ahead(i + 2, 1);
                ahead(i + 1, 2);
                if (i < 0) continue;
                const uint64_t datum = events[i].data.u64;
                if (datum == 0) {
                    uint64_t count = 0;
                    ssize_t got = read(m_nWake, &count, sizeof(count));
                    (void)got;
                    continue;
                }
                auto* platform = reinterpret_cast<PlatformRtp*>(datum & ~uint64_t{1});
                const bool rtcp = (datum & 1u) != 0;
                // A platform that left, or a listener closed in this pass, is
                // not read.
                if (left && m_Members.count(platform) == 0) continue;
                PlatformRtp::RtpEventHandler(platform, rtcp);
                ++m_nSecondCounter;
            }
        }
        // While datagrams flow, they are taken a millisecond's worth at a
        // time: a sender then finds no waiter to wake on each datagram.
        // Idle, the wait above blocks until one comes.
        if (ready > 0) tarn::plat::SleepMillis(1);
    }
    if (m_pLog) m_pLog->log(LOG_INFO, "Rtp streamer main loop exited\n");
    return CRV_OK;
}
