// The worker's time-out queue: one queue per worker, earliest due time
// first, guarded by the worker's (re-entrant) timeouts lock.
#include <algorithm>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandABC.h"
#include "ExecutionThread.h"
#include "TarnLock.h"
#include "ThreadABC.h"
#include "VruLog.h"

namespace {

// Tags handed to the timeouts lock. A hold passes the same tag when it takes and when it releases
// the lock; the read-only methods at the end share the removal tag.
constexpr int kTagProcess = 8004;
constexpr int kTagRemove = 8005;
constexpr int kTagAdd = 8006;
// Tested before an item is added, so the text can pass it by one item: 900 characters may still
// grow by up to 127, and the closing note comes on top.
constexpr size_t kPrintLimit = 901;

// Holds the timeouts lock for a scope.
class TimeoutsHold {
public:
    // The lock must not be null and must outlive the hold, since both ends use the pointer
    // unchecked.
    TimeoutsHold(TarnLock* lock, int tag) : m_pLock(lock), m_nTag(tag) { m_pLock->GetLockWait(m_nTag); }
    ~TimeoutsHold() { m_pLock->Unlock(m_nTag); }
    // A copy would release the lock a second time for a single acquisition.
    TimeoutsHold(const TimeoutsHold&) = delete;
    TimeoutsHold& operator=(const TimeoutsHold&) = delete;

private:
    TarnLock* m_pLock;
    int m_nTag;
};

// A null thread gives an empty string, so callers can pass the result straight to a %s format.
const char* ThreadName(const ExecutionThread* thread) { return thread != nullptr ? thread->GetName().c_str() : ""; }

}  // namespace

// The text is cut at 511 characters. A missing channel shows as #0 and a missing due time as an
// empty string.
std::string ThreadABC::TimQE::GetAsString() const {
    char text[512];
    snprintf(text, sizeof text, "TimQE - #%lld, chan #%d, thread '%s' end '%s' error '%s'",
             static_cast<long long>(serial), channel != nullptr ? channel->GetNumber() : 0, ThreadName(thread),
             due ? due->GetAsString().c_str() : "", backstop ? "yes" : "no");
    return text;
}

// Takes ownership of due, which is freed even when a null channel makes the call return early. The
// entry goes into the time-ordered queue and its iterator into the channel's list under one hold,
// because removal relies on the two agreeing.
void ThreadABC::AddTimeout(BroxChannel* channel, OurTime* due, ExecutionThread* thread, bool backstop) {
    std::unique_ptr<OurTime> owned(due);
    if (channel == nullptr || !owned) return;
    TimQE entry;
    entry.channel = channel;
    entry.number = channel->GetNumber();
    entry.thread = thread;
    entry.serial = m_nTimeoutSerial++;
    entry.backstop = backstop;
    entry.due = std::move(owned);
    // Kept apart because the entry is moved into the queue below, while the key and the last log
    // line still need the serial.
    const int64_t serial = entry.serial;
    // Formatted only for a channel that logs the line below.
    const std::string dueText = channel->GetLogLevel() >= VruLog::V_INFO ? entry.due->GetAsString() : std::string();
    // The channel's current thread gets the event and the launch command. The entry itself keeps
    // the thread passed in, and that is the one a removal by thread compares with.
    ExecutionThread* current = channel->GetCurrentThread() != nullptr ? channel->GetCurrentThread() : thread;
    {
        TimeoutsHold hold(m_pTimeoutsLock.get(), kTagAdd);
        m_pLog->log(VruLog::V_INFO, "Got1 timeouts lock at %p\n", static_cast<void*>(m_pTimeoutsLock.get()));
        // Among equal due times the newest comes first.
        const TimeoutKey key{{entry.due->GetSeconds(), entry.due->GetMicros()}, -serial};
        // With equal due times, serials 4 and 5 give keys ending in -4 and -5, so 5 sorts first.
        // The number is read out here because the next statement moves the entry away.
        const int number = entry.number;
        const auto at = InsertTimeout(key, std::move(entry));
        // The stored iterator stays valid while other entries come and go; it ends only when its
        // own entry is erased.
        m_TimeoutsByChannel[number].push_back(at);
        if (current != nullptr) {
            current->Register(EventAbstr::E_TIMEOUT_EXP, "", channel);
            // Filled in only while it is still -1, so a further time-out does not replace a launch
            // command that is already set.
            if (current->GetLaunchCommand() == -1 && current->GetCurrentCommand() != nullptr) {
                current->SetLaunchCommand(current->GetCurrentCommand()->GetNumber());
            }
        }
        m_pLog->log(VruLog::V_INFO, "Released1 timeouts lock at %p\n", static_cast<void*>(m_pTimeoutsLock.get()));
    }
    // The worker itself looks at its queue before it parks; any other
    // thread wakes it so that it does.
    if (m_nThreadId.load() != tarn::plat::CurrentThreadId()) Wake();
    // Works from the copies made earlier: the entry was moved from, and with the lock released the
    // worker may already have fired or removed it.
    channel->log(VruLog::V_INFO, "Schld cmd timeout as '%s' at '%s' qe #%lld, chan %d thread '%s', launcher %d\n",
                 backstop ? "backstop" : "delay", dueText.c_str(), static_cast<long long>(serial),
                 channel->GetNumber(), ThreadName(current), current != nullptr ? current->GetLaunchCommand() : -1);
}

// Posts due resumes first, then fires due time-outs from the head of the queue. The lock is held
// while handlers run; being re-entrant, it lets them add and remove time-outs on this thread,
// while other threads wait for the pass to end. The result is false in every case.
bool ThreadABC::ProcessTimeouts(ThreadABC* worker) {
    worker->ProcessResumes();
    TarnLock* lock = worker->m_pTimeoutsLock.get();
    TimeoutsHold hold(lock, kTagProcess);
    VruLog* log = worker->m_pLog.get();
    log->log(VruLog::V_INFO, "Got timeouts lock at %p\n", static_cast<void*>(lock));
    // Only the entries present now: time-outs that firing adds (even due
    // ones) wait for the next pass.
    const size_t present = worker->m_Timeouts.size();
    // The starting size bounds the number of looks. Emptiness is tested as well because a handler
    // can remove more entries than its own.
    for (size_t look = 0; look < present && !worker->m_Timeouts.empty(); ++look) {
        // Read again for each look, so an entry that falls due while an earlier handler runs can
        // still fire in this pass.
        const OurTime now;
        if (look == 0) {
            log->log(VruLog::V_VERBOSE, "Checking %d timeouts, now %s\n", static_cast<int>(present),
                     now.GetAsString().c_str());
        } else {
            log->log(VruLog::V_VERBOSE, "Continuing thru timeout queue, now %s\n", now.GetAsString().c_str());
        }
        const TimQE& head = worker->m_Timeouts.begin()->second;
        log->log(VruLog::V_VERBOSE, "---- Chan %d thread '%s', end %s, size %d\n", head.channel->GetNumber(),
                 ThreadName(head.thread), head.due->GetAsString().c_str(), static_cast<int>(worker->m_Timeouts.size()));
        // The queue is ordered by due time, so the first entry that is not due ends the pass. An
        // entry due exactly now fires.
        if (!(*head.due <= now)) break;
        // The handler may remove this very entry, which would leave head dangling, so everything
        // after this point uses a copy. The due time is owned by the entry and has to be cloned.
        TimQE copy;
        copy.channel = head.channel;
        copy.number = head.number;
        copy.thread = head.thread;
        copy.serial = head.serial;
        copy.backstop = head.backstop;
        copy.due = std::make_unique<OurTime>(*head.due);
        copy.channel->log(VruLog::V_VERBOSE, "Triggering timeout #%lld (%s-%s), chan %d, thread '%s'\n",
                          static_cast<long long>(copy.serial), copy.due->GetAsString().c_str(),
                          now.GetAsString().c_str(), copy.channel->GetNumber(), ThreadName(copy.thread));
        worker->HandleChannelTimeout(copy.channel, copy);
        log->log(VruLog::V_INFO, "Removing previous timeout #%lld\n", static_cast<long long>(copy.serial));
        // Looked up again by serial because the handler may have removed the entry already; in
        // that case nothing is left to erase. Only the channel's own list is searched.
        const auto fired = worker->FindTimeout(copy.number, copy.serial, false);
        if (fired != worker->m_Timeouts.end()) worker->EraseTimeout(fired);
        copy.channel->FreeRetiredCommands();
    }
    log->log(VruLog::V_INFO, "Released timeouts lock at %p\n", static_cast<void*>(lock));
    log->log(VruLog::V_VERBOSE, "Done with timer queue, %d timeouts left\n", static_cast<int>(worker->m_Timeouts.size()));
    return false;
}

// The due time is absolute, in microseconds on the scale of OurTime::TotalMicros. A null channel
// is ignored.
void ThreadABC::AddResume(BroxChannel* channel, int64_t due) {
    if (channel != nullptr) m_Resumes.emplace(due, channel);
}

// The time is read once for the whole pass. A channel that is no longer waiting to start when its
// resume falls due is dropped without a post.
void ThreadABC::ProcessResumes() {
    if (m_Resumes.empty()) return;
    const OurTime now;
    const int64_t micros = now.TotalMicros();
    while (!m_Resumes.empty() && m_Resumes.begin()->first <= micros) {
        BroxChannel* channel = m_Resumes.begin()->second;
        // Erased before the post, so the loop does not depend on what posting does to the queue.
        m_Resumes.erase(m_Resumes.begin());
        if (channel->IsWaitingToStart()) PostChannelResume(channel);
    }
}

// Without a recovery label the time-out goes to the channel as an ordinary expiry. With one, it
// marks the end of the recovery wait, and the channel starts again at the labelled command. The
// caller must hold the timeouts lock, as the restart removes entries.
void ThreadABC::HandleChannelTimeout(BroxChannel* channel, const TimQE& entry) {
    const std::string recovery = channel->GetRecoveryLabel();
    if (recovery.empty()) {
        channel->TimeoutExpired(entry.thread, entry.serial, entry.backstop);
        return;
    }
    if (AppBaseABC* primary = channel->GetPrimary()) primary->SetStatus(AppBaseABC::OnHook);
    const CommandABC* labelled = CommandABC::GetCommand(recovery);
    if (labelled == nullptr) {
        channel->log(VruLog::V_WARNING, "Recovery start label '%s' not found - abandoning channel\n",
                     recovery.c_str());
        return;
    }
    const CommandABC* command = CommandABC::GetCommand(static_cast<unsigned>(labelled->GetNumber()));
    if (command == nullptr) return;
    // A channel without a current thread restarts on its main thread, which then becomes the
    // current one.
    ExecutionThread* thread = channel->GetCurrentThread() != nullptr ? channel->GetCurrentThread()
                                                                     : channel->GetMainThread();
    if (thread == nullptr) return;
    channel->SetCurrentThread(thread);
    thread->SetCurrentCommand(command);
    thread->SetPendingHandler(-1);
    channel->log(VruLog::V_INFO, "Recovery complete, starting new run with '%s' #%d\n", recovery.c_str(),
                 command->GetNumber());
    // Clears all of the channel's time-outs, including the one now firing; ProcessTimeouts holds a
    // copy and accepts that its lookup finds nothing. This has to precede State, or time-outs
    // added by the new run would be removed too.
    RemoveTimeoutsLocked(3, channel, nullptr, -1);
    // With the label empty, the channel's next time-out takes the ordinary expiry path again.
    channel->SetRecoveryLabel("");
    channel->SetRecoveryDelay(0);
    channel->SetStatus(BroxChannel::Running);
    command->State(channel);
}

// The lock argument only decides whether the locking is logged.
void ThreadABC::RemoveBroxChannelTimeouts(int reason, const BroxChannel* channel, const ExecutionThread* thread,
                                          int64_t serial, bool lock) {
    TarnLock* timeoutsLock = m_pTimeoutsLock.get();
    if (lock && channel != nullptr) {
        m_pLog->log(VruLog::V_INFO, "Attempting to get timeout lock at %p\n", static_cast<void*>(timeoutsLock));
    }
    // The lock is re-entrant: taken always, so the queue is never touched
    // without it.
    TimeoutsHold hold(timeoutsLock, kTagRemove);
    if (lock && channel != nullptr) {
        m_pLog->log(VruLog::V_INFO, "Got past timeout lock at %p\n", static_cast<void*>(timeoutsLock));
    }
    RemoveTimeoutsLocked(reason, channel, thread, serial);
    if (lock) m_pLog->log(VruLog::V_INFO, "Released timeout lock at %p\n", static_cast<void*>(timeoutsLock));
}

// Selects the channel's entries, narrowed to one thread if given, and adds the entry with the
// given serial if that is not negative. For example, a channel with a null thread and serial -1
// loses all its time-outs. The caller must hold the timeouts lock; reason is only logged.
void ThreadABC::RemoveTimeoutsLocked(int reason, const BroxChannel* channel, const ExecutionThread* thread,
                                     int64_t serial) {
    // The worker's list keeps its room between calls (a nested call, should
    // one come, finds it taken and makes its own).
    std::vector<TimeoutQueue::iterator> doomed;
    doomed.swap(m_DoomedTimeouts);
    doomed.clear();
    // The channel's list, looked up once for its removals.
    std::vector<TimeoutQueue::iterator>* channelList = nullptr;
    if (channel != nullptr) {
        const auto listed = m_TimeoutsByChannel.find(channel->GetNumber());
        if (listed != m_TimeoutsByChannel.end()) {
            channelList = &listed->second;
            // The iterators are collected first because erasing an entry also edits this list.
            for (const auto entry : listed->second) {
                if (thread == nullptr || entry->second.thread == thread) doomed.push_back(entry);
            }
        }
    }
    if (serial >= 0) {
        // Searches the whole queue if the channel's list lacks the serial, so a null channel works
        // too.
        const auto found = FindTimeout(channel != nullptr ? channel->GetNumber() : 0, serial, true);
        // The channel pass may have picked this entry already; listing it twice would erase it
        // twice.
        if (found != m_Timeouts.end() && std::find(doomed.begin(), doomed.end(), found) == doomed.end()) {
            doomed.push_back(found);
        }
    }
    // Removed (and logged) in queue order.
    if (doomed.size() > 1) {
        std::sort(doomed.begin(), doomed.end(), [](const auto& a, const auto& b) { return a->first < b->first; });
    }
    for (const auto entry : doomed) {
        const TimQE& removed = entry->second;
        // Without a channel the entry goes silently and no event is unregistered. Logging comes
        // before the erase, which gives up the entry's contents.
        if (channel != nullptr) {
            removed.channel->log(VruLog::V_INFO, "Removed timeout #%lld (c %d, t '%s') in call %d.\n",
                                 static_cast<long long>(removed.serial), removed.channel->GetNumber(),
                                 ThreadName(removed.thread), reason);
            BroxChannel* owner = removed.channel;
            ExecutionThread* current = owner->GetCurrentThread();
            if (current != nullptr && current->HasEvent(EventAbstr::E_TIMEOUT_EXP)) {
                current->Unregister(EventAbstr::E_TIMEOUT_EXP, owner);
            }
        }
        // An entry found by serial can belong to another channel, and then its own list has to be
        // looked up instead.
        if (channelList != nullptr && entry->second.number == channel->GetNumber()) {
            EraseTimeout(entry, *channelList);
        } else {
            EraseTimeout(entry);
        }
    }
    doomed.clear();
    // Keeps the larger of the two buffers, as a nested call may have left its own in the member.
    if (doomed.capacity() > m_DoomedTimeouts.capacity()) doomed.swap(m_DoomedTimeouts);
}

// Gives end() when the serial is not found. The scan of the whole queue runs only if anywhere is
// set.
ThreadABC::TimeoutQueue::iterator ThreadABC::FindTimeout(int number, int64_t serial, bool anywhere) {
    const auto listed = m_TimeoutsByChannel.find(number);
    if (listed != m_TimeoutsByChannel.end()) {
        for (const auto entry : listed->second) {
            if (entry->second.serial == serial) return entry;
        }
    }
    for (auto entry = m_Timeouts.begin(); anywhere && entry != m_Timeouts.end(); ++entry) {
        if (entry->second.serial == serial) return entry;
    }
    return m_Timeouts.end();
}

void ThreadABC::EraseTimeout(TimeoutQueue::iterator entry) {
    // A channel's list stays once made: at most one per channel, and no
    // allocation each time a call adds its first time-out.
    EraseTimeout(entry, m_TimeoutsByChannel[entry->second.number]);
}

// The list must be the one of the entry's channel and must contain it, since the search result is
// erased unchecked.
void ThreadABC::EraseTimeout(TimeoutQueue::iterator entry, std::vector<TimeoutQueue::iterator>& listed) {
    listed.erase(std::find(listed.begin(), listed.end(), entry));
    // Nodes kept for the next adds: most time-outs are removed long before
    // they are due, one add for each removal.
    if (m_FreeTimeoutNodes.size() >= kFreeTimeoutNodes) {
        m_Timeouts.erase(entry);
        return;
    }
    auto node = m_Timeouts.extract(entry);
    // The due time is freed at once; the other fields stay stale until InsertTimeout overwrites
    // them.
    node.mapped().due.reset();
    m_FreeTimeoutNodes.push_back(std::move(node));
}

// A spare node can be given a new key because it is outside the map. The serial in the key tells
// entries with the same due time apart.
ThreadABC::TimeoutQueue::iterator ThreadABC::InsertTimeout(const TimeoutKey& key, TimQE&& entry) {
    if (m_FreeTimeoutNodes.empty()) return m_Timeouts.emplace(key, std::move(entry)).first;
    auto node = std::move(m_FreeTimeoutNodes.back());
    m_FreeTimeoutNodes.pop_back();
    node.key() = key;
    node.mapped() = std::move(entry);
    return m_Timeouts.insert(std::move(node)).position;
}

size_t ThreadABC::GetTimeoutCount() const {
    TimeoutsHold hold(m_pTimeoutsLock.get(), kTagRemove);
    return m_Timeouts.size();
}

// The serials come in queue order, earliest due time first.
std::vector<int64_t> ThreadABC::GetTimeoutSerials() const {
    TimeoutsHold hold(m_pTimeoutsLock.get(), kTagRemove);
    std::vector<int64_t> serials;
    for (const auto& [key, entry] : m_Timeouts) serials.push_back(entry.serial);
    return serials;
}

// The level is tested before the lock is taken, so a quieter log costs no waiting.
void ThreadABC::PrintTimeouts() {
    if (m_pLog->GetLevel() < VruLog::V_VERBOSE) return;
    TimeoutsHold hold(m_pTimeoutsLock.get(), kTagRemove);
    std::string text;
    for (const auto& [key, entry] : m_Timeouts) {
        if (text.size() >= kPrintLimit) {
            text += " (the rest is not provided) ";
            break;
        }
        char item[128];
        snprintf(item, sizeof item, "%d/%lld/%s ", entry.channel->GetNumber(), static_cast<long long>(entry.serial),
                 ThreadName(entry.thread));
        text += item;
    }
    m_pLog->log(VruLog::V_VERBOSE, "Tim q '%s'\n", text.c_str());
}
