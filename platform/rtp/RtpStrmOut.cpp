#include "RtpStrmOut.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "PlatformRtp.h"
#include "RtpSendBatch.h"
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

int64_t Now() { return tarn::plat::Clock::MonoMicros(); }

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
    // A test that moves the clock has the due times looked at again.
    m_nHook = tarn::plat::Clock::AddMoveHook([this] { ClockMoved(); });
}

RtpStrmOut::~RtpStrmOut() {
    tarn::plat::Clock::RemoveMoveHook(m_nHook);
    {
        std::lock_guard<std::mutex> hold(m_WakeMutex);
        m_bStopping = true;
    }
    m_Sleeper.Wake();
    StopAndWait();
}

std::string RtpStrmOut::GetAsString() {
    return "RtpStrmOut " + std::to_string(m_nIndex) + ", platforms " + std::to_string(GetPlatformCount());
}

void RtpStrmOut::PrintThreadState() {
    std::lock_guard<std::mutex> hold(m_WakeMutex);
    if (m_pLog) m_pLog->log(LOG_WARNING, "RtpStrmOut %d, rounds %llu\n", m_nIndex,
                            static_cast<unsigned long long>(m_nRoundDone));
}

void RtpStrmOut::ClockMoved() {
    {
        std::lock_guard<std::mutex> hold(m_WakeMutex);
        m_bRecheck = true;
    }
    m_Sleeper.Wake();
}

void RtpStrmOut::Join(PlatformRtp* platform) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    if (m_Members.count(platform) != 0) return;
    uint32_t slot;
    if (!m_FreeSlots.empty()) {
        slot = m_FreeSlots.back();
        m_FreeSlots.pop_back();
    } else {
        slot = static_cast<uint32_t>(m_Slots.size());
        m_Slots.emplace_back();
    }
    m_Slots[slot] = Slot{platform, 0};
    m_Members.emplace(platform, slot);
    platform->m_nOutDue = 0;
    platform->m_nOutStreamed = PlatformRtp::kNoStep;
    platform->m_bOutIdle = false;
}

void RtpStrmOut::Leave(PlatformRtp* platform) {
    // Its entries in the due times are stale from now on: their ticket is
    // not the slot's.
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = m_Members.find(platform);
    if (found != m_Members.end()) {
        m_Slots[found->second] = Slot{};
        m_FreeSlots.push_back(found->second);
        m_Members.erase(found);
    }
    std::lock_guard<std::mutex> wake(m_WakeMutex);
    m_Activated.erase(std::remove_if(m_Activated.begin(), m_Activated.end(),
                                     [platform](const Activation& item) { return item.platform == platform; }),
                      m_Activated.end());
}

void RtpStrmOut::Activate(PlatformRtp* platform) {
    const int64_t at = Now();
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_WakeMutex);
        // A streamer already told, running a pass, or waking within the
        // activation's millisecond comes for it without a wake-up.
        wake = m_Activated.empty() && m_nSleepsUntil > at + kEarlyMicros;
        m_Activated.push_back(Activation{platform, at});
    }
    if (wake) m_Sleeper.Wake();
}

std::unique_lock<std::mutex> RtpStrmOut::HoldSends() { return std::unique_lock<std::mutex>(m_Mutex); }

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

std::vector<uint64_t> RtpStrmOut::GetSendErrors() const {
    std::vector<uint64_t> counts;
    for (const auto& count : m_SendErrors) counts.push_back(count.load(std::memory_order_relaxed));
    return counts;
}

bool RtpStrmOut::WaitServed(int timeoutMs) {
    std::unique_lock<std::mutex> hold(m_WakeMutex);
    // A round under way may have read the clock before the caller moved
    // it: wait for one that begins after this call.
    const uint64_t want = m_nRoundBegun + 1;
    m_bRecheck = true;
    m_Sleeper.Wake();
    return m_ServedCv.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_nRoundDone >= want; });
}

CRV RtpStrmOut::MainLoop() {
    pthread_setname_np(pthread_self(), ("rtp-out-" + std::to_string(m_nIndex)).c_str());
    IncreasePriority();
    PlatformRtp::t_bOnStreamer = true;
    m_pSendBatch = std::make_unique<RtpSendBatch>();
    int64_t nextAt = 0;  // the earliest due time, 0 when none
    int64_t wakeAt = 0;  // when the next pass begins
    std::vector<Activation> activated;
    for (;;) {
        uint64_t round;
        {
            std::unique_lock<std::mutex> hold(m_WakeMutex);
            for (;;) {
                if (m_bStopping || IsStopRequested()) {
                    m_ServedCv.notify_all();
                    if (m_pLog) m_pLog->log(LOG_INFO, "Rtp streamer main loop exited\n");
                    return CRV_OK;
                }
                if (m_bRecheck || !m_Activated.empty()) break;
                if (nextAt == 0) {
                    m_nSleepsUntil = kWaitsUntimed;
                    m_Sleeper.Sleep(hold, -1);
                    continue;
                }
                const int64_t wait = wakeAt - Now();
                if (wait <= 0) break;
                // A clock set by a test moves only when moved, and its hook
                // wakes the loop: no need to look at it in between (and an
                // activation always wakes it).
                const bool driven = tarn::plat::Clock::GetSource() != nullptr;
                const int64_t real = driven ? 100000 : std::max<int64_t>(wait, 1);
                m_nSleepsUntil = driven ? kWaitsUntimed : wakeAt;
                m_Sleeper.Sleep(hold, real);
            }
            m_nSleepsUntil = 0;
            m_bRecheck = false;
            activated.swap(m_Activated);
            round = ++m_nRoundBegun;
        }
        MainLoopHook();
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            const int64_t now = Now();
            TakeActivated(activated, now);
            PlatformRtp* first = ServeDue(now);
            nextAt = m_Dues.empty() ? 0 : m_Dues.top().at;
            // A pass serves what falls due within the next millisecond
            // (everything due before now + 1 ms has gone): the next begins a
            // millisecond before the earliest due time, but not within a
            // millisecond of this one. Wake-ups stay at one per
            // millisecond at most however the streams' phases fall, and a
            // busy streamer keeps serving a millisecond ahead.
            wakeAt = std::max(nextAt - kEarlyMicros, now + kEarlyMicros);
            // The conference mixer is driven by the streamers' rounds, at
            // most once per loop interval.
            if (first != nullptr && now - m_nLastConference >= m_nInterval.load() * 1000LL) {
                m_nLastConference = now;
                ClassChannel* channel = first->GetChannel();
                if (PlatformBaseMedia* media = channel != nullptr ? channel->GetMedia() : nullptr)
                    media->ConferenceDataOut(m_nIndex);
            }
        }
        activated.clear();
        {
            std::lock_guard<std::mutex> hold(m_WakeMutex);
            m_nRoundDone = round;
        }
        m_ServedCv.notify_all();
    }
}

void RtpStrmOut::Schedule(uint32_t slot, int64_t at) {
    m_Slots[slot].ticket = ++m_nTicket;
    m_Slots[slot].platform->m_nOutDue = at;
    m_Dues.push(Due{at, m_nTicket, slot});
}

void RtpStrmOut::TakeActivated(const std::vector<Activation>& activated, int64_t now) {
    for (const Activation& item : activated) {
        auto found = m_Members.find(item.platform);
        if (found == m_Members.end()) continue;
        item.platform->m_bOutIdle = false;
        // Due when it was activated, not when this pass began (a step
        // already due keeps its own time): streams started while a pass ran
        // keep the moments they started at. Given the pass's moment, all of
        // them would fall due together from then on, and their packets would
        // leave in one burst every frame.
        const int64_t due = item.platform->m_nOutDue;
        if (due == 0 || due > now) Schedule(found->second, std::min(item.at, now));
    }
}

PlatformRtp* RtpStrmOut::ServeDue(int64_t now) {
    // The wall clock of a step is its due time moved by the offset between
    // the clocks, kept while it holds (read afresh it jitters by the read's
    // own microseconds, which moves a step across a millisecond).
    const int64_t offset = tarn::plat::Clock::WallMicros() - now;
    if (m_nWallOffset == 0 || offset - m_nWallOffset > 2000 || m_nWallOffset - offset > 2000) m_nWallOffset = offset;
    const int64_t wallOffset = m_nWallOffset;
    PlatformRtp::m_nCurTime = static_cast<long>((now + wallOffset) / 1000000);
    PlatformRtp* first = nullptr;
    // The steps due are taken in batches, in due order: while one is
    // served, the memory of the next ones is on its way (a step of one of
    // thousands of streams would otherwise wait for each of its lines).
    // Nothing else changes the schedule meanwhile (the list lock is held);
    // a step scheduled into this window by its own serving comes in the
    // next batch.
    std::vector<Due>& batch = m_Batch;
    while (!m_Dues.empty() && m_Dues.top().at < now + kEarlyMicros) {
        batch.clear();
        while (!m_Dues.empty() && m_Dues.top().at < now + kEarlyMicros && batch.size() < kBatch) {
            const Due due = m_Dues.top();
            m_Dues.pop();
            // Superseded, or its platform left (and may be gone).
            if (m_Slots[due.slot].ticket != due.ticket) continue;
            batch.push_back(due);
        }
        const size_t count = batch.size();
        // Their datagrams go out together when the batch has been served.
        RtpSendBatch::Scope sends(m_pSendBatch.get());
        for (size_t i = 0; i < count && i < 2; ++i) m_Slots[batch[i].slot].platform->Prefetch();
        if (count > 0) m_Slots[batch[0].slot].platform->PrefetchOutputChannel();
        for (size_t i = 0; i < count; ++i) {
            if (i + 2 < count) m_Slots[batch[i + 2].slot].platform->Prefetch();
            if (i + 1 < count) m_Slots[batch[i + 1].slot].platform->PrefetchOutputChannel();
            // (Looked at again: serving one step never changes another's.)
            if (m_Slots[batch[i].slot].ticket != batch[i].ticket) continue;
            PlatformRtp* platform = m_Slots[batch[i].slot].platform;
            Serve(batch[i].slot, batch[i].at, now, wallOffset);
            if (first == nullptr) first = platform;
        }
    }
    return first;
}

void RtpStrmOut::Serve(uint32_t slot, int64_t due, int64_t now, int64_t wallOffset) {
    PlatformRtp* platform = m_Slots[slot].platform;
    m_Slots[slot].ticket = 0;
    platform->m_nOutDue = 0;
    if (platform->m_bCloseOut.load()) platform->CloseOutputSockets();
    // No output session: nothing until the next one activates it.
    if (platform->m_nRtpOut.load() < 0 && platform->m_nRtcpOut.load() < 0) return;
    const int endpoint = platform->GetEndpoint();
    const bool out = endpoint == ClassChannel::CLIENT_OUT || endpoint == ClassChannel::SERVER_OUT;
    const bool streams =
        out && platform->IsStreaming() && platform->m_nRtpOut.load() >= 0 && !platform->m_bCloseIn.load();
    // A step keeps its stream's schedule; one so late that the far end has
    // run dry starts the schedule again, at the last moment before now that
    // is whole top-ups (high mark - low mark) after its due time: streams
    // held up together (a stall of the machine) keep their own moments,
    // instead of all starting again at the same instant.
    const bool late = now - due > PlatformRtp::m_nLowMark.load() * 1000LL;
    const int64_t topUp =
        std::max(PlatformRtp::m_nHighMark.load() - PlatformRtp::m_nLowMark.load(), 1) * 1000LL;
    const int64_t step = late ? due + (now - due) / topUp * topUp : due;
    m_nSteps.fetch_add(1, std::memory_order_relaxed);
    if (late) m_nLateSteps.fetch_add(1, std::memory_order_relaxed);
    const int64_t wall = step + wallOffset;
    // Every OutCycle-th pass of the loop: a stream is stepped no sooner than
    // that many loop intervals after its last step (a step due earlier, an
    // activation or a report, waits for it).
    const int64_t spacing = StreamSpacing();
    const bool held = streams && spacing > 0 && step < platform->m_nOutStreamed + spacing;
    if (streams && !held) {
        platform->m_nOutStreamed = step;
        RtpTime time;
        time.time = static_cast<long>(wall / 1000000);
        time.millitm = static_cast<unsigned short>((wall / 1000) % 1000);
        platform->StreamOut(time);
        const int64_t bucket = std::clamp<int64_t>((Now() - due + 1000) / 100, 0, kErrorBuckets - 1);
        m_SendErrors[bucket].fetch_add(1, std::memory_order_relaxed);
    }
    const bool reports = platform->m_nRtcpOut.load() >= 0 && platform->m_bSessionActive.load();
    if (reports && wall >= ReportDue(platform)) {
        platform->SendRtcpPacket(false);
        platform->m_nLastRtcp = static_cast<long>(wall / 1000000);
    }
    // A held step sent nothing: the stream's data left is as its last step
    // left it, and the next step counts from there.
    int64_t next = streams ? NextStep(platform, held ? platform->m_nOutStreamed : step) : 0;
    if (streams && next == 0) {
        // Nothing to send until a block is queued; one queued meanwhile is
        // taken now.
        platform->m_bOutIdle = true;
        if (!platform->IsPlayQueueEmpty() && platform->m_bOutIdle.exchange(false)) next = step + 1000;
    }
    if (next != 0 && spacing > 0) next = std::max(next, platform->m_nOutStreamed + spacing);
    if (reports) {
        const int64_t report = ReportDue(platform) - wallOffset;
        if (next == 0 || report < next) next = std::max(report, step + 1000);
    }
    if (next != 0) Schedule(slot, next);
}

int64_t RtpStrmOut::ReportDue(PlatformRtp* platform) {
    // More than 4 s after the last report (in whole seconds), at the
    // channel's own moment of that second: the reports of streams started
    // together are not all due at once.
    const int64_t number = platform->GetChannelNumber();
    return (platform->m_nLastRtcp.load() + 5) * 1000000LL + number * 618034 % 1000000;
}

int64_t RtpStrmOut::StreamSpacing() const {
    const int cycle = m_nCycle.load();
    return cycle > 1 ? static_cast<int64_t>(cycle) * std::max(m_nInterval.load(), 1) * 1000 : 0;
}

int64_t RtpStrmOut::NextStep(PlatformRtp* platform, int64_t step) const {
    const int left = platform->GetDataLeft();
    const int low = PlatformRtp::m_nLowMark.load();
    const int silence = PlatformRtp::m_nSilenceMark.load();
    const int interval = m_nInterval.load();
    int64_t next = 0;
    auto at = [&](int ms) {
        const int64_t time = step + std::max(ms, 1) * 1000LL;
        if (next == 0 || time < next) next = time;
    };
    // Telephone events hold the play: look again when the next may have gone.
    if (platform->GetPendingDtmfs() > 0) {
        at(interval);
        return next;
    }
    // Data to send (or a play whose end is noticed on the steps): when the
    // data left falls to the low mark.
    if (!platform->IsPlayQueueEmpty() || platform->WatchesPlay()) at(left > low ? left - low : interval);
    // Padding: when the data left falls below the silence mark.
    if (platform->PadsSilence()) at(left >= silence ? left - silence + 1 : 1);
    // A conference member's output: the mixer is driven by the rounds.
    if (platform->m_bConference.load()) at(interval);
    return next;
}
