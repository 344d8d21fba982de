/*
 * Runs time-outs on one thread, in order of due time, through a registered handler. Pending
 * descriptors are spread by id over shards, each with its own lock and a published earliest due
 * time, so the thread picks the next one without locking. It sleeps until then, moves what is due
 * into a batch and calls the handler with no lock held. A cancel therefore looks in three places:
 * the pending list, the batch and the running call, whose end it awaits. No shard lock is held
 * while another is taken.
 */
#include "TarnTimer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "TarnLog.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

// Shared by every TarnTimer of the process, so drawn ids do not repeat from one timer to another.
// Ids that callers pass in are not checked against it.
std::atomic<uint64_t> TarnTimer::m_nNextId{TarnTimer::kFirstDrawnId};

namespace {

// Holder tags of the shard locks.
constexpr uint32_t kTagLoop = 9026;
constexpr uint32_t kTagDestroy = 9027;
constexpr uint32_t kTagAdd = 9028;
constexpr uint32_t kTagLog = 9029;
constexpr uint32_t kTagCancelId = 9031;
constexpr uint32_t kTagTake = 9052;
constexpr uint32_t kTagCancelComment = 9091;
constexpr int kLatchWho = 14;

// Hundredths of a second: the farthest a pending time-out can lie ahead,
// and the most it may be overdue.
constexpr int64_t kFarthestHundredths = 4000000;
constexpr int64_t kMostOverdueHundredths = 200;
// The wait with nothing pending: until an add wakes the thread.
constexpr uint32_t kWaitForeverMs = UINT32_MAX;

constexpr uint64_t kAllBits = ~static_cast<uint64_t>(0);

long long LL(int64_t value) { return static_cast<long long>(value); }
long long LL(uint64_t value) { return static_cast<long long>(value); }

}  // namespace

// ---- TimerDescriptor -----------------------------------------------------

TarnTimer::TimerDescriptor::TimerDescriptor(TarnTimer* timer, uint64_t id, uint32_t msec, int64_t due,
                                            const std::string& comment, void* userAttr)
    : TarnCounter("TarnTimerDescriptor"),
      m_nDue(due),
      m_sComment(comment),
      m_nId(id),
      m_pUserAttr(userAttr),
      m_pTimer(timer),
      m_nMsec(msec) {}

TarnTimer::TimerDescriptor::~TimerDescriptor() = default;

std::string TarnTimer::TimerDescriptor::GetAsString() { return std::to_string(m_nId) + m_sComment; }

// ---- Shards ----------------------------------------------------------------

TarnTimer::Shard::Shard() : front(kNothingDue) {}

// Retries until the lock is held, so callers need no failure path. A warning serves as the log
// format and must hold exactly one %s, for the name.
void TarnTimer::LockShard(Shard& shard, uint32_t tag, const char* warning) {
    while (!shard.lock.GetLock(tag, nullptr, false)) {
        if (warning && m_pLog) m_pLog->log(LOG_WARNING, warning, m_sName.c_str());
    }
}

// Call with the shard locked, after each change to its pending list: Earliest and TakeDue read
// front without the lock, and a stale value could make the thread sleep too long.
void TarnTimer::UpdateFront(Shard& shard) {
    shard.front.store(shard.pending.empty() ? kNothingDue : shard.pending.begin()->first.due);
}

// Hands ownership to the caller, who holds the shard lock and calls UpdateFront afterwards. The
// index entry goes first because its key is read through the list entry that is erased next.
std::unique_ptr<TarnTimer::TimerDescriptor> TarnTimer::Unlink(Shard& shard, PendingList::iterator it) {
    std::unique_ptr<TimerDescriptor> descriptor = std::move(it->second);
    shard.byId.erase({descriptor->m_nId, it->first.serial});
    shard.pending.erase(it);
    return descriptor;
}

// Reads the fronts without a lock, so the answer is only a hint and the caller must look again
// once it holds the lock. Null means that no shard has anything pending.
TarnTimer::Shard* TarnTimer::Earliest(int64_t& due) {
    Shard* earliest = nullptr;
    due = kNothingDue;
    for (Shard& shard : m_Shards) {
        const int64_t front = shard.front.load();
        if (front < due) {
            due = front;
            earliest = &shard;
        }
    }
    return earliest;
}

// ---- TarnTimer -----------------------------------------------------------

TarnTimer::TarnTimer(const std::string& name, TarnXercesHelper* config) : TarnThread(name, config) {}

// The base destructor calls its own StopAndWait, which does not wake this timer's latch, so a
// sleeping thread has to be ended here. One wait gives up after 5003 ms; the loop repeats it until
// a long handler has returned.
TarnTimer::~TarnTimer() {
    // The loop reads the shards: it must have ended before they go.
    RequestStop();
    while (IsRunning() && !IsEnded()) StopAndWait();
    m_Batch.clear();
    for (Shard& shard : m_Shards) {
        LockShard(shard, kTagDestroy, nullptr);
        shard.taken.clear();
        shard.byId.clear();
        shard.pending.clear();
        UpdateFront(shard);
        shard.lock.Unlock(kTagDestroy);
    }
}

int64_t TarnTimer::NowHundredths() { return tarn::plat::Clock::MonoMicros() / 10000; }

void TarnTimer::Wake() { m_WakeLatch.PulseEvent(nullptr, kLatchWho); }

// The flag is set before the wake so that the thread finds it on leaving its wait. The base call
// alone would leave it asleep until the next time-out.
CRV TarnTimer::StopAndWait() {
    RequestStop();
    Wake();
    return TarnThread::StopAndWait();
}

// The id is 0 until MainLoop has started. Cancel uses this test to keep a handler from waiting for
// its own end.
bool TarnTimer::OnTimerThread() const {
    const long tid = m_nTimerThreadId.load();
    return tid != 0 && tid == tarn::plat::CurrentThreadId();
}

size_t TarnTimer::GetPendingCount() {
    size_t count = 0;
    for (Shard& shard : m_Shards) {
        LockShard(shard, kTagLog, nullptr);
        count += shard.pending.size();
        shard.lock.Unlock(kTagLog);
    }
    return count;
}

// RunTaken copies the handler under the same mutex, so a call in progress finishes with the old
// one and this method does not wait for it.
void TarnTimer::RegisterTimeoutHandler(TarnTimeoutHandler handler) {
    std::lock_guard<std::mutex> guard(m_RunMutex);
    m_Handler = std::move(handler);
}

// Returns the id, or 0 when msec is above kMaxMsec. Adding an id that is already pending sets a
// second time-out, told apart by its serial, and does not replace the first.
uint64_t TarnTimer::AddTimeout(uint64_t id, uint32_t msec, const std::string& comment, void* userAttr) {
    if (msec > kMaxMsec) {
        m_pLog->log(LOG_WARNING, "Refused timeout of %d-'%s'\n", static_cast<int>(msec), comment.c_str());
        return 0;
    }
    if (id == 0) id = m_nNextId++;
    const int64_t now = NowHundredths();
    // 1 to 10 ms are due at once, 11 ms one hundredth later; 0 ms at once.
    const int64_t due = now + (msec == 0 ? 0 : (static_cast<int64_t>(msec) - 1) / 10);
    auto descriptor = std::make_unique<TimerDescriptor>(this, id, msec, due, comment, userAttr);
    // Address and serial are saved before the move. Once the lock is released the timer thread may
    // run and free the descriptor, so the log line must not follow the pointer.
    const TimerDescriptor* address = descriptor.get();
    const uint64_t serial = descriptor->GetSerial();

    Shard& shard = m_Shards[ShardOf(id)];
    LockShard(shard, kTagAdd, "Failed to get timer lock - %s\n");
    // Among equal due times the newest (highest serial) fires first.
    shard.byId.emplace(std::make_pair(id, serial), due);
    shard.pending.emplace(PendingKey{due, serial}, std::move(descriptor));
    UpdateFront(shard);
    shard.lock.Unlock(kTagAdd);

    m_pLog->log(LOG_INFO, "Set timeout at %p #%lld, id %lld, in %d msec. (%lld), now %lld for '%s' with uattr %p\n",
                static_cast<const void*>(address), LL(serial), LL(id), static_cast<int>(msec), LL(due), LL(now),
                comment.c_str(), userAttr);
    // The thread is woken only when this one falls due before the one it
    // sleeps towards (or when it is looking at its shards right now: it
    // may have looked at this one's shard already). The front was stored
    // before this load, and the thread stores kLooking before it reads
    // the fronts, so one of the two sees the other.
    const int64_t wakeAt = m_nWakeAt.load();
    if (wakeAt == kLooking || due < wakeAt) Wake();
    ++m_nSecondCounter;
    return id;
}

// Runs with the shard locked and hands descriptors and log data back, so that they are freed and
// reported after unlocking. When ids is given it must describe the same range as matches: the
// index walk uses ids alone, the checks on taken and running time-outs use matches.
void TarnTimer::CancelInShard(Shard& shard, const Matcher& matches, const IdRange* ids,
                              std::vector<std::unique_ptr<TimerDescriptor>>& removed,
                              std::vector<std::pair<uint64_t, uint64_t>>& lines, uint64_t& waitTicket) {
    if (ids) {
        auto it = shard.byId.lower_bound({ids->first, 0});
        while (it != shard.byId.end() && it->first.first <= ids->last) {
            const PendingKey key{it->second, it->first.second};
            ++it;  // Unlink erases the index entry
            auto pending = shard.pending.find(key);
            TimerDescriptor& descriptor = *pending->second;
            m_pLog->log(LOG_VERBOSE, "Descr #%lld for id %lld, req id %lld\n", LL(descriptor.GetSerial()),
                        LL(descriptor.m_nId), LL(ids->first));
            lines.emplace_back(descriptor.GetSerial(), descriptor.m_nId);
            removed.push_back(Unlink(shard, pending));
        }
    } else {
        for (auto it = shard.pending.begin(); it != shard.pending.end();) {
            if (!matches(*it->second)) {
                ++it;
                continue;
            }
            lines.emplace_back(it->second->GetSerial(), it->second->m_nId);
            removed.push_back(Unlink(shard, it++));
        }
    }
    UpdateFront(shard);
    // Taken for execution but not yet run: marked, and skipped when their
    // turn comes.
    for (TimerDescriptor* descriptor : shard.taken) {
        if (descriptor->m_bCancelled || !matches(*descriptor)) continue;
        descriptor->m_bCancelled = true;
        lines.emplace_back(descriptor->GetSerial(), descriptor->m_nId);
    }
    // A running time-out is not added to lines and so not counted. A shard visited later may
    // overwrite the ticket: tickets grow and runs end in that order, so waiting for the newest
    // covers the older ones.
    if (shard.running && matches(*shard.running)) waitTicket = shard.runningTicket;
}

int TarnTimer::Cancel(const Matcher& matches, const IdRange* ids, uint32_t tag, const std::string* comment) {
    std::vector<std::unique_ptr<TimerDescriptor>> removed;
    std::vector<std::pair<uint64_t, uint64_t>> lines;  // serial, id
    uint64_t waitTicket = 0;

    auto visit = [&](Shard& shard) {
        LockShard(shard, tag, nullptr);
        CancelInShard(shard, matches, ids, removed, lines, waitTicket);
        shard.lock.Unlock(tag);
    };
    const uint64_t firstBlock = ids ? ids->first / kIdBlock : 0;
    const uint64_t lastBlock = ids ? ids->last / kIdBlock : 0;
    // A range of at most kShards blocks touches each shard at most once, so only those are
    // visited; a wider one visits them all. This relies on ShardOf mapping an id to (id /
    // kIdBlock) % kShards.
    if (ids && lastBlock - firstBlock < kShards) {
        for (uint64_t block = firstBlock;; ++block) {
            visit(m_Shards[block % kShards]);
            if (block == lastBlock) break;
        }
    } else {
        for (Shard& shard : m_Shards) visit(shard);
    }

    for (const auto& [serial, id] : lines) {
        if (comment) {
            m_pLog->log(LOG_INFO, "Removed tarn timeout #%lld, id %lld, comment '%s'\n", LL(serial), LL(id),
                        comment->c_str());
        } else {
            m_pLog->log(LOG_INFO, "Removed tarn timeout #%lld, id %lld\n", LL(serial), LL(id));
        }
    }
    removed.clear();
    // The thread is not woken: it wakes when the removed one would have
    // been due, finds nothing and sleeps on.

    // The handler of a matching time-out is running now: it has begun and
    // cannot be taken back, but the caller must not return before it ends
    // (unless the caller is that handler, or another on the timer thread).
    if (waitTicket != 0 && !OnTimerThread()) {
        std::unique_lock<std::mutex> guard(m_RunMutex);
        m_RunCv.wait(guard, [&] { return m_nRunsDone >= waitTicket; });
    }
    return static_cast<int>(lines.size());
}

// Both ends are included. With last at kAllBits, a first of 7 means 7 to 7; a range of 20 to 10
// matches nothing. The result is CRV_OK in each case, so only the log tells whether something was
// removed.
CRV TarnTimer::CancelTimeouts(uint64_t first, uint64_t last) {
    const IdRange ids{first, last == kAllBits ? first : last};
    if (ids.last < ids.first) {
        m_pLog->log(LOG_VERBOSE, "Did not find timeout for the id %lld\n", LL(first));
        return CRV_OK;
    }
    const Matcher matches = [ids](const TimerDescriptor& d) { return d.m_nId >= ids.first && d.m_nId <= ids.last; };
    const int count = Cancel(matches, &ids, kTagCancelId, nullptr);
    if (count > 0) {
        m_pLog->log(LOG_INFO, "Removed %d timeout(s) for id %lld\n", count, LL(first));
    } else {
        m_pLog->log(LOG_VERBOSE, "Did not find timeout for the id %lld\n", LL(first));
    }
    return CRV_OK;
}

CRV TarnTimer::CancelTimeouts(const std::string& comment) {
    const Matcher matches = [&comment](const TimerDescriptor& d) { return d.m_sComment == comment; };
    const int count = Cancel(matches, nullptr, kTagCancelComment, &comment);
    if (count > 0) {
        m_pLog->log(LOG_INFO, "Removed %d timeout(s) for comment '%s'\n", count, comment.c_str());
    } else {
        m_pLog->log(LOG_VERBOSE, "Did not find timeout for the comment '%s'\n", comment.c_str());
    }
    return CRV_OK;
}

// Keys are copied under each lock, then sorted and logged without one. A shard whose lock is not
// obtained at the first try is left out. Seconds are cut, not rounded: 250 hundredths ahead show
// as 2.
void TarnTimer::LogTimeouts() {
    struct Line {
        PendingKey key;
        uint64_t id;
    };
    const int64_t now = NowHundredths();
    m_pLog->log(LOG_INFO, "     Timeout list. Now %d\n", static_cast<int>(now / 100));
    std::vector<Line> lines;
    for (Shard& shard : m_Shards) {
        if (!shard.lock.GetLock(kTagLog, nullptr, false)) continue;
        for (const auto& [key, descriptor] : shard.pending) lines.push_back({key, descriptor->m_nId});
        shard.lock.Unlock(kTagLog);
    }
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.key < b.key; });
    for (const Line& line : lines) {
        m_pLog->log(LOG_INFO, "Id %10lld, timeout #%lld in %lld sec \n", LL(line.id), LL(line.key.serial),
                    LL((line.key.due - now) / 100));
    }
}

CRV TarnTimer::MainLoop() {
    m_nTimerThreadId = tarn::plat::CurrentThreadId();
    m_pLog->log(LOG_INFO, "TMTH: up\n");
    while (!IsStopRequested()) {
        MainLoopHook();
        // From here until it sleeps every add wakes the thread; the latch
        // is re-armed before the shards are read, so no wake is missed.
        m_nWakeAt.store(kLooking);
        m_WakeLatch.CleanEvent(kLatchWho, nullptr);
        // A stop requested just before the latch was re-armed has lost its wake, but its flag was
        // set first, so this check catches it.
        if (IsStopRequested()) break;

        int64_t due = kNothingDue;
        Shard* first = Earliest(due);
        int64_t dur = 0;
        if (first) {
            m_pLog->log(LOG_INFO, "Getting ttll\n");
            if (!first->lock.GetLock(kTagLoop, nullptr, false)) {
                m_pLog->log(LOG_WARNING, "Unable to get tlist lock in %s\n", m_sName.c_str());
                tarn::plat::SleepMillis(1);
                continue;
            }
            if (first->pending.empty()) {  // cancelled since
                first->lock.Unlock(kTagLoop);
                continue;
            }
            auto front = first->pending.begin();
            due = front->first.due;
            const int64_t now = NowHundredths();
            dur = due - now;
            // Dropped without calling the handler. The limits are 40000 s ahead and 2 s overdue: a
            // dur of -200 still runs, -201 is removed. Only this front entry is tested, not the
            // others that TakeDue collects.
            if (dur > kFarthestHundredths || dur < -kMostOverdueHundredths) {
                std::unique_ptr<TimerDescriptor> dropped = Unlink(*first, front);
                UpdateFront(*first);
                first->lock.Unlock(kTagLoop);
                m_pLog->log(LOG_WARNING, "Removed erroneous timeout #%lld, dur %d\n", LL(dropped->GetSerial()),
                            static_cast<int>(dur));
                continue;
            }
            m_pLog->log(LOG_VERBOSE, "Next %lld, now %lld, mil %d, res %d, size %d, '%s'\n", LL(due), LL(now),
                        static_cast<int>(tarn::plat::Clock::MonoMillis() % 1000), static_cast<int>(dur),
                        static_cast<int>(first->pending.size()), front->second->m_sComment.c_str());
            first->lock.Unlock(kTagLoop);
        }

        if (!first || dur > 0) {
            // An add that came before this store saw kLooking and released the latch, so the wait
            // returns at once; a later one compares itself with due.
            m_nWakeAt.store(due);
            // A dur of 5 waits 60 ms: the extra hundredth lets the clock reach due before TakeDue
            // looks.
            const uint32_t wait = first ? static_cast<uint32_t>((dur + 1) * 10) : kWaitForeverMs;
            if (first) m_pLog->log(LOG_VERBOSE, "Waiting for %d msec for next timeout\n", static_cast<int>(wait));
            const bool woken = m_WakeLatch.WaitEvent(wait, nullptr, true);
            m_pLog->log(LOG_VERBOSE, "Wait ended - %s\n", woken ? "interrupted" : "elapsed");
        }
        TakeDue();
        RunTaken();
    }
    m_pLog->log(LOG_INFO, "TMTH: exiting.\n");
    return CRV_OK;
}

void TarnTimer::TakeDue() {
    // One clock reading serves all shards; what falls due after it waits for the next round.
    const int64_t now = NowHundredths();
    for (Shard& shard : m_Shards) {
        if (shard.front.load() > now) continue;
        LockShard(shard, kTagTake, nullptr);
        while (!shard.pending.empty()) {
            auto front = shard.pending.begin();
            const TimerDescriptor& descriptor = *front->second;
            m_pLog->log(LOG_VERBOSE, "Tim diff for #%lld: %lld-%lld =%lld\n", LL(descriptor.GetSerial()),
                        LL(descriptor.m_nDue), LL(now), LL(descriptor.m_nDue - now));
            if (descriptor.m_nDue > now) break;
            // Entered in taken and unlinked under one lock, so a cancel finds the descriptor in
            // one place or the other. The batch owns it; taken holds a plain pointer.
            shard.taken.push_back(front->second.get());
            m_Batch.push_back(Unlink(shard, front));
        }
        UpdateFront(shard);
        shard.lock.Unlock(kTagTake);
    }
    // In firing order across the shards: due time, then newest first.
    std::sort(m_Batch.begin(), m_Batch.end(), [](const auto& a, const auto& b) {
        return PendingKey{a->m_nDue, a->GetSerial()} < PendingKey{b->m_nDue, b->GetSerial()};
    });
}

void TarnTimer::RunTaken() {
    for (std::unique_ptr<TimerDescriptor>& descriptor : m_Batch) {
        Shard& shard = m_Shards[ShardOf(descriptor->m_nId)];
        uint64_t ticket = 0;
        LockShard(shard, kTagTake, nullptr);
        // Leaving taken and becoming the running one happen under one lock, so a cancel either
        // marks the descriptor before it starts or sees it running and waits.
        auto taken = std::find(shard.taken.begin(), shard.taken.end(), descriptor.get());
        if (taken != shard.taken.end()) shard.taken.erase(taken);
        // Cancelled since it was taken, or the timer is stopping: dropped.
        const bool skip = descriptor->m_bCancelled || IsStopRequested();
        if (!skip) {
            ticket = ++m_nRunTickets;
            shard.running = descriptor.get();
            shard.runningTicket = ticket;
        }
        shard.lock.Unlock(kTagTake);
        if (skip) {
            descriptor.reset();
            continue;
        }

        // The handler is called from a copy and with no lock held, so it may add or cancel
        // time-outs, or register another handler, without blocking itself.
        TarnTimeoutHandler handler;
        {
            std::lock_guard<std::mutex> guard(m_RunMutex);
            handler = m_Handler;
        }
        m_pLog->log(LOG_INFO, "Executing timeout id %lld #%lld, user attr %p\n", LL(descriptor->m_nId),
                    LL(descriptor->GetSerial()), descriptor->m_pUserAttr);
        if (handler) {
            handler(descriptor->m_nId, descriptor->m_sComment, descriptor->m_pUserAttr);
        } else {
            m_pLog->log(LOG_WARNING, "No timeout handler available for %lld\n", LL(descriptor->m_nId));
        }
        ++m_nSecondCounter;
        LockShard(shard, kTagTake, nullptr);
        // Cleared under the lock before the descriptor is freed, because a cancel reads the
        // running descriptor through this pointer.
        shard.running = nullptr;
        shard.lock.Unlock(kTagTake);
        {
            std::lock_guard<std::mutex> guard(m_RunMutex);
            // Stored under the mutex that the waiter checks it with, so a cancel about to sleep
            // cannot miss the notification.
            m_nRunsDone = ticket;
        }
        m_RunCv.notify_all();
        descriptor.reset();
    }
    m_Batch.clear();
}
