#include "RtpStrmOut.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ClassInstance.h"
#include "ClassChannel.h"
#include "PlatformRtp.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "platform/Clock.h"

namespace {

int ReadInt(ClassInstance* instance, const char* key) {
    return instance != nullptr ? atoi(instance->GetOption("Rtp", key).c_str()) : 0;
}

std::string ThreadName(ClassInstance* instance, int index) {
    return (instance != nullptr ? instance->GetName() : std::string()) + "-plt-rtp-strm-out-" +
           std::to_string(index);
}

}  // namespace

RtpStrmOut::RtpStrmOut(int index, ClassInstance* instance)
    // The streamer outlives any one configuration: it keeps none, and reads
    // its settings here.
    : TarnThread(ThreadName(instance, index), nullptr, g_pLog), m_nIndex(index) {
    int interval = ReadInt(instance, "LoopInterval");
    if (interval < 2 || interval > 130) {
        interval = 10;
        if (m_pLog) m_pLog->log(LOG_INFO, "Rtp streamer %d, loop interval set to %d\n", m_nIndex, interval);
    }
    const int cycle = ReadInt(instance, "OutCycle");
    m_nInterval = interval;
    m_nCycle = cycle <= 0 ? 1 : cycle;
}

RtpStrmOut::~RtpStrmOut() {
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_bStopping = true;
    }
    m_Wake.notify_all();
    StopAndWait();
}

std::string RtpStrmOut::GetAsString() {
    return "RtpStrmOut " + std::to_string(m_nIndex) + ", platforms " + std::to_string(GetPlatformCount());
}

void RtpStrmOut::PrintThreadState() {
    if (m_pLog) m_pLog->log(LOG_WARNING, "%s, passes %llu\n", GetAsString().c_str(),
                            static_cast<unsigned long long>(m_nPasses.load()));
}

void RtpStrmOut::Join(PlatformRtp* platform) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Members.insert(platform);
}

void RtpStrmOut::Leave(PlatformRtp* platform) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Members.erase(platform);
    m_Active.erase(std::remove(m_Active.begin(), m_Active.end(), platform), m_Active.end());
}

void RtpStrmOut::Activate(PlatformRtp* platform) {
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        if (m_Members.count(platform) == 0) return;
        if (std::find(m_Active.begin(), m_Active.end(), platform) != m_Active.end()) return;
        m_Active.push_back(platform);
    }
    m_Wake.notify_all();
}

bool RtpStrmOut::IsMember(PlatformRtp* platform) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Members.count(platform) != 0;
}

size_t RtpStrmOut::GetPlatformCount() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Members.size();
}

void RtpStrmOut::SetParms(int interval, int cycle) {
    m_nInterval = interval;
    m_nCycle = cycle;
}

bool RtpStrmOut::WaitForPass(int timeoutMs) {
    // A pass that is under way may have read the clock before the caller
    // moved it: wait for the end of the next one.
    const uint64_t target = m_nPasses.load() + 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_nPasses.load() < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        tarn::plat::SleepMillis(1);
    }
    return true;
}

CRV RtpStrmOut::MainLoop() {
    IncreasePriority();

    uint64_t pass = 0;
    auto next = std::chrono::steady_clock::now();
    while (!IsStopRequested()) {
        {
            // Nothing to serve: sleep until a platform is activated.
            std::unique_lock<std::mutex> hold(m_Mutex);
            if (m_Active.empty()) {
                m_Wake.wait(hold, [&] { return m_bStopping || IsStopRequested() || !m_Active.empty(); });
                next = std::chrono::steady_clock::now();
            }
            if (m_bStopping || IsStopRequested()) break;
        }
        MainLoopHook();
        Pass(++pass);
        ++m_nPasses;
        // Passes keep their period whatever a pass costs; a streamer far
        // behind starts its period again instead of running passes back to back.
        next += std::chrono::milliseconds(m_nInterval.load());
        const auto now = std::chrono::steady_clock::now();
        if (next < now - std::chrono::milliseconds(m_nInterval.load())) next = now;
        std::this_thread::sleep_until(next);
    }
    if (m_pLog) m_pLog->log(LOG_INFO, "Rtp streamer main loop exited\n");
    return CRV_OK;
}

void RtpStrmOut::Pass(uint64_t pass) {
    const long reportClock = PlatformRtp::m_nCurTime.load();
    const int64_t nowMs = tarn::plat::Clock::WallMillis();
    RtpTime now;
    now.time = static_cast<long>(nowMs / 1000);
    now.millitm = static_cast<unsigned short>(nowMs % 1000);
    PlatformRtp::m_nCurTime = now.time;
    const int cycle = std::max(1, m_nCycle.load());

    std::lock_guard<std::mutex> hold(m_Mutex);
    PlatformRtp* first = nullptr;
    for (size_t i = 0; i < m_Active.size();) {
        PlatformRtp* platform = m_Active[i];
        if (platform->m_bCloseOut.load()) {
            platform->CloseOutputSockets();
        }
        if (platform->m_nRtpOut.load() < 0 && platform->m_nRtcpOut.load() < 0 && !platform->m_bCloseOut.load()) {
            // No output session any more: out of the pass until the next one.
            m_Active[i] = m_Active.back();
            m_Active.pop_back();
            continue;
        }
        ++i;
        if (first == nullptr) first = platform;
        const int endpoint = platform->GetEndpoint();
        const bool out = endpoint == ClassChannel::CLIENT_OUT || endpoint == ClassChannel::SERVER_OUT;
        if (out && platform->IsStreaming() && platform->m_nRtpOut.load() >= 0 && pass % cycle == 0 &&
            !platform->m_bCloseIn.load()) {
            platform->StreamOut(now);
        }
        if (reportClock - platform->m_nLastRtcp > 4 && platform->m_nRtcpOut.load() >= 0 &&
            platform->m_bSessionActive.load()) {
            platform->SendRtcpPacket(false);
            platform->m_nLastRtcp = reportClock;
        }
    }
    if (first != nullptr && first->GetChannel() != nullptr) {
        if (PlatformBaseMedia* media = first->GetChannel()->GetMedia()) media->ConferenceDataOut(m_nIndex);
    }
}
