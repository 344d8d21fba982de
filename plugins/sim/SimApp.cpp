/*
 * Simulates telephone lines: an operation only books the event that will report its success, and
 * the worker's loop delivers it after the configured delay. Schedule() numbers the operation and
 * queues a completion in the worker's SimContext, which the applications on its channels share.
 * Run() lets the worker act, has FireDue() hand over what is due and waits until the next one.
 * Complete() sets the status kept for the operation and passes the event to the channel, but drops
 * a completion whose number is no longer the latest.
 */
#include "SimApp.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "BroxChannel.h"
#include "CommandABC.h"
#include "ExecutionThread.h"
#include "Globals.h"
#include "TarnUtils.h"
#include "VruLog.h"
#include "platform/Clock.h"

// ---------------------------------------------------------------------------
// The worker's completions

SimContext* SimContext::Of(ThreadABC* worker) {
    // The context is made on first use and handed to the worker, so later calls find the same
    // queue. The result is null only for a null worker.
    if (worker == nullptr) return nullptr;
    auto* context = dynamic_cast<SimContext*>(worker->GetContext());
    if (context == nullptr) {
        context = new SimContext(worker);
        worker->SetContext(context);
    }
    return context;
}

int SimContext::FireDue() {
    int delivered = 0;
    // Read once, so that time spent firing does not make further entries due in this turn.
    const int64_t now = tarn::plat::Clock::MonoMicros();
    // Only what is due now: completions that firing schedules wait a turn.
    std::vector<Completion> due;
    // Relies on m_Due being sorted by time: the first entry still in the future ends the search.
    while (!m_Due.empty() && m_Due.begin()->first <= now) {
        due.push_back(m_Due.begin()->second);
        m_Due.erase(m_Due.begin());
    }
    for (const Completion& one : due) {
        // An application removed meanwhile has had its entries forgotten.
        one.app->Complete(one.event, one.operation, 0);
        ++delivered;
    }
    return delivered;
}

// Drops the entries of one application from the queue; its destructor calls this because they hold
// a bare pointer to it.
void SimContext::Forget(const SimApp* app) {
    for (auto it = m_Due.begin(); it != m_Due.end();) {
        it = it->second.app == app ? m_Due.erase(it) : std::next(it);
    }
}

// ---------------------------------------------------------------------------
// The application

SimApp::SimApp(BroxChannel* channel, bool primary) : AppBaseABC(channel), m_bPrimary(primary) {
    m_nKind = kKind;
    if (g_pGlobals == nullptr) return;
    const std::string delay = g_pGlobals->GetConf("SimDelay");
    if (delay.empty()) return;
    long long value = 0;
    // Both ends are allowed, 0 for completion without delay. An empty or refused setting leaves
    // m_nDelayMs at its initial value.
    if (TarnUtils::ParseDecimal(delay, 0, kMaxDelayMs, value)) {
        m_nDelayMs = static_cast<int>(value);
        return;
    }
    // Said once for each text refused, not once for every channel.
    static std::mutex refusedMutex;
    // Remembers only the last refused text and is shared by all channels, hence the lock. A
    // different text is reported again.
    static std::string refused;
    std::lock_guard<std::mutex> hold(refusedMutex);
    if (refused == delay) return;
    refused = delay;
    if (VruLog* log = g_pGlobals->GetLog()) {
        log->log(VruLog::V_WARNING, "SimDelay '%s' refused: not a number from 0 to %d; %d used\n", delay.c_str(),
                 kMaxDelayMs, m_nDelayMs);
    }
}

SimApp::~SimApp() {
    BroxChannel* channel = GetChannel();
    ThreadABC* worker = channel != nullptr ? channel->GetWorker() : nullptr;
    if (worker != nullptr) {
        if (auto* context = dynamic_cast<SimContext*>(worker->GetContext())) context->Forget(this);
    }
}

// Returns false without a channel or worker, as nothing could deliver the event then. A
// statusAfter of 0 leaves the status as it is.
bool SimApp::Schedule(EventAbstr::Event event, int statusAfter) {
    BroxChannel* channel = GetChannel();
    if (channel == nullptr) return false;
    SimContext* context = SimContext::Of(channel->GetWorker());
    if (context == nullptr) return false;
    // A new operation supersedes one still pending: only the latest completes.
    const uint64_t operation = ++m_nOperation;
    // Keeps at most one entry. The older completion stays in the queue but no longer counts: with
    // operation 4 pending, a new one gets 5, and 4 fails the comparison in Complete().
    m_StatusAfter.clear();
    m_StatusAfter[operation] = statusAfter;
    // The queue counts in microseconds: a delay of 200 ms is 200000. The cast comes before the
    // multiplication, which is thus done in 64 bits.
    context->Add(tarn::plat::Clock::MonoMicros() + static_cast<int64_t>(m_nDelayMs) * 1000,
                 SimContext::Completion{this, event, operation});
    channel->log(VruLog::V_VERBOSE, "SIM: operation #%llu will complete with '%s' in %d ms\n",
                 static_cast<unsigned long long>(operation), EventAbstr::GetEventName(event).c_str(), m_nDelayMs);
    return true;
}

void SimApp::Complete(EventAbstr::Event event, uint64_t operation, int) {
    BroxChannel* channel = GetChannel();
    if (channel == nullptr || operation != m_nOperation) return;  // superseded
    auto status = m_StatusAfter.find(operation);
    if (status != m_StatusAfter.end()) {
        // Set before the event goes out, so that whoever handles it already sees the new status.
        if (status->second != 0) SetStatus(status->second);
        m_StatusAfter.erase(status);
    }
    channel->log(VruLog::V_VERBOSE, "SIM: operation #%llu completed with '%s'\n",
                 static_cast<unsigned long long>(operation), EventAbstr::GetEventName(event).c_str());
    // Comes last because handling the event may start the next operation, which changes
    // m_nOperation and clears m_StatusAfter.
    channel->DeliverApplicationEvent(this, event);
}

bool SimApp::Run(ThreadABC* worker) {
    SimContext* context = SimContext::Of(worker);
    // The simulated lines are there at once.
    for (BroxChannel* channel : worker->GetChannels()) {
        if (AppBaseABC* primary = channel->GetPrimary()) primary->SetStatus(OnHook);
        if (AppBaseABC* secondary = channel->GetSecondary()) secondary->SetStatus(OnHook);
        // Only channels not yet ready are changed; one in another status keeps it.
        if (channel->GetStatus() == BroxChannel::NotReady) channel->SetStatus(BroxChannel::Ready);
    }
    // Due completions are fired after the worker has acted, so one booked with no delay can go out
    // in the same turn. The wait ends at the next due time at the latest.
    while (!worker->PerformActions()) {
        context->FireDue();
        worker->WaitForWork(context->NextDue());
    }
    return true;
}

// Every operation succeeds; those a command waits for complete later.
// A stopped operation ends as an aborted one does.
bool SimApp::Kill(KillType) { return Schedule(EventAbstr::E_RESET); }
// The status changes with the event, not at the call: the line counts as off the hook until the
// drop is delivered.
bool SimApp::Hangup(std::string) { return Schedule(EventAbstr::E_DROPPED, OnHook); }
bool SimApp::Answer() { return Schedule(EventAbstr::E_ANSWERED, OffHook); }
bool SimApp::TransferCall(std::string) { return Schedule(EventAbstr::E_DIALED); }
bool SimApp::Dial(std::string) { return Schedule(EventAbstr::E_DIALED); }
bool SimApp::MakeCall(std::string, std::string) { return Schedule(EventAbstr::E_CONNECT, OffHook); }
bool SimApp::PlayPrompts(std::string, int) { return Schedule(EventAbstr::E_PLAY_DONE); }
bool SimApp::Record(std::string, std::string, std::string) { return Schedule(EventAbstr::E_RECORD_DONE); }
bool SimApp::Recognize(std::string, std::string) { return Schedule(EventAbstr::E_RECOGNITION_DONE); }
bool SimApp::GetDigits(int, int, bool) { return Schedule(EventAbstr::E_DIGIT_AVAIL); }
bool SimApp::WaitCall() { return Schedule(EventAbstr::E_RING, OffHook); }
bool SimApp::SendFax(std::string, std::string, std::string, std::string, bool) {
    return Schedule(EventAbstr::E_FAX_SEND_DONE);
}
bool SimApp::ReceiveFax(std::string, std::string, bool) { return Schedule(EventAbstr::E_FAX_RECV_DONE); }
bool SimApp::PlayStream(int, std::string) { return Schedule(EventAbstr::E_PLAY_STREAM_FINISHED); }
// Reports a ring like WaitCall(), but leaves the status alone.
bool SimApp::WaitEvent() { return Schedule(EventAbstr::E_RING); }
bool SimApp::Route(std::string, std::string, std::string, std::string, std::string, std::string) {
    return Schedule(EventAbstr::E_CONNECT, OffHook);
}
// The engine cleans up on its own way to a new call: nothing to wait for.
// A CLEANUP command of the script waits for the line to drop.
bool SimApp::Cleanup() {
    const BroxChannel* channel = GetChannel();
    const CommandABC* command = channel != nullptr ? channel->GetCurrentCommand() : nullptr;
    // Told apart by the channel's current command. Only the script's CLEANUP gets an event; in the
    // other case the status is set at once.
    if (command != nullptr && command->GetCommandName() == "CLEANUP") return Schedule(EventAbstr::E_DROPPED, OnHook);
    // Raising the number without booking anything is enough: the pending completion no longer
    // matches and is dropped when it comes due.
    ++m_nOperation;  // whatever was pending is void now
    SetStatus(OnHook);
    return true;
}
bool SimApp::Conference(CAType action, long, std::string, bool& result, std::string, int, int) {
    // Set at once, ahead of the event that reports the end of the action.
    result = true;
    // An action other than create, add or remove is reported as the end of the conference.
    const EventAbstr::Event event = action == CA_CREATE   ? EventAbstr::E_CONFERENCE_STARTED
                                    : action == CA_ADD    ? EventAbstr::E_CONFERENCE_ADDED
                                    : action == CA_REMOVE ? EventAbstr::E_CONFERENCE_REMOVED
                                                          : EventAbstr::E_CONFERENCE_ENDED;
    return Schedule(event);
}
bool SimApp::RecordStream(int, bool, bool, int, bool) { return Schedule(EventAbstr::E_RECORD_DONE); }
bool SimApp::HandleVxml(VxmlOperation, std::string, std::string, std::string, std::string) {
    return Schedule(EventAbstr::E_VXML_DONE);
}

void SimApp::ProcessUserCommand(std::string command) {
    // Logged only: no event is booked, so a pending operation is not disturbed.
    if (GetChannel() != nullptr) GetChannel()->log(VruLog::V_WARNING, "SIM: user command '%s'\n", command.c_str());
}

// The plug-in's factory.
extern "C" __attribute__((visibility("default"))) AppBaseABC* CreateObject(BroxChannel* channel, bool primary) {
    return new SimApp(channel, primary);
}
