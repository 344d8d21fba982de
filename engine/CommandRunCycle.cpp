// The command run cycle: a command's State starts its work (PrepareState,
// InvokeAsyncMode), its completion arrives as an engine event (Event), and
// AdvanceThreads chooses the next command and runs its State. Everything
// here runs on the worker thread that owns the channel.
#include <atomic>
#include <cstdlib>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CallPacer.h"
#include "CallRecord.h"
#include "CommandABC.h"
#include "CommandSync.h"
#include "ExecutionThread.h"
#include "Globals.h"
#include "OurTime.h"
#include "TarnLock.h"
#include "ThreadABC.h"
#include "VruLog.h"
#include "Wserver.h"
#include "platform/Clock.h"

namespace {

constexpr int kTagChannel = 8010;
// Commands that complete inside their own State nest State -> Event ->
// State on the stack; past this depth the next State runs from the
// worker's queue instead, so a script of such commands never exhausts the
// stack.
constexpr int kMaxStateDepth = 48;
// A channel whose commands have run this many times kMaxStateDepth in a row
// without waiting for anything is in a chain that may never wait (a GOTO to
// itself): it is logged once, and a channel being stopped leaves it for the
// end of its call. The worker serves its other work between the pieces.
constexpr int kLongChainResumes = 200;

bool BeginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

const char* EventName(EventAbstr::Event event) { return EventAbstr::GetEventName(event).c_str(); }

// Holds the channel lock for a scope.
class ChannelHold {
public:
    explicit ChannelHold(TarnLock* lock) : m_pLock(lock) {
        if (m_pLock != nullptr) m_pLock->GetLockWait(kTagChannel);
    }
    ~ChannelHold() {
        if (m_pLock != nullptr) m_pLock->Unlock(kTagChannel);
    }
    ChannelHold(const ChannelHold&) = delete;
    ChannelHold& operator=(const ChannelHold&) = delete;

private:
    TarnLock* m_pLock;
};

void NoteFirstCall(BroxChannel* channel) {
    long expected = 0;
    if (!ThreadABC::m_nFirstCallTime.compare_exchange_strong(expected, tarn::plat::Clock::WallSeconds())) return;
    channel->log(VruLog::V_WARNING, "Time of the first call is set\n");
    if (g_pGlobals != nullptr) g_pGlobals->StartCpuMeasure();
    Wserver::Manifest("First call");
}

// The chain goes on from the worker's queue, so the worker serves its other
// work in between; a chain that never waits is logged once and, when the
// channel is being stopped, goes to the end of the call.
void ResumeLater(BroxChannel* channel, ExecutionThread* thread) {
    const int resumes = ++channel->ChainResumes();
    if (resumes == kLongChainResumes) {
        channel->log(VruLog::V_WARNING, "Channel ran %d commands in a row without waiting (cmd #%d)\n",
                     kLongChainResumes * kMaxStateDepth,
                     thread->GetCurrentCommand() != nullptr ? thread->GetCurrentCommand()->GetNumber() : -1);
    }
    if (resumes >= kLongChainResumes && channel->GetStatus() == BroxChannel::Stopping) {
        if (const CommandABC* end = CommandABC::GetCommand(std::string("BROXEndCall"))) {
            channel->log(VruLog::V_WARNING, "Stopping: the chain ends, going to the end of the call\n");
            channel->ChainResumes() = 0;
            thread->SetCurrentCommand(end);
        }
    }
    channel->GetWorker()->PostChannelResume(channel);
}

// A call offered to us starts its setup; an answer, ours or the far end's,
// ends it.
void NoteCallEvent(CallRecord& record, EventAbstr::Event event) {
    if (event == EventAbstr::E_RING) record.SetupStarted();
    if (event == EventAbstr::E_CONNECT || event == EventAbstr::E_ANSWERED) record.Connected();
}

}  // namespace

bool CommandABC::PrepareState(BroxChannel* channel) const {
    if (channel == nullptr) return false;
    const std::string& label = m_sLabel;
    const bool startCall = BeginsWith(label, "BROXStartCall");
    const bool endCall = BeginsWith(label, "BROXEndCall");
    const bool errorCall = BeginsWith(label, "BROXError");
    AppBaseABC* app = channel->GetPrimary();
    if (app != nullptr) app->SetStatusAtCommandStart(app->GetStatus());

    const bool noMoreCalls = Globals::m_bNoMoreCalls.load();
    if (noMoreCalls || channel->GetStatus() == BroxChannel::Stopping) {
        if (endCall || (startCall && channel->IsWaitingToStart())) {
            // No new call: one that waited for its start does not begin.
            channel->BecomeIdle();
        } else {
            channel->log(VruLog::V_INFO, "Continuing to the end of call to stop BroxChannel\n");
        }
    } else if (startCall && CallPacer::IsOn() && channel->GetStatus() == BroxChannel::Running &&
               !channel->PaceCallStart(this)) {
        return false;  // it runs again at its moment, or the channel has stopped
    }
    if (errorCall) {
        channel->GetCallRecord().Error("the script went to BROXError");
        channel->IncrementErrorCount();
    }

    bool result = false;
    const int status = channel->GetStatus();
    if (status == BroxChannel::Running || status == BroxChannel::Stopping) {
        const int timeout = atoi(GetValue("Timeout", channel, true).c_str());
        channel->SetLaunched(false);
        const bool async = channel->StartThreads(this);
        const bool simulated = app == nullptr || app->GetKind() == 0;
        const bool mgcp = m_sCommandName == "MGCP";
        channel->log(VruLog::V_VERBOSE, "Timeout %d, async %d, sim %d, mgcp %d\n", timeout, async ? 1 : 0,
                     simulated ? 1 : 0, mgcp ? 1 : 0);
        ThreadABC* worker = channel->GetWorker();
        if (timeout != 0 && !async && (!simulated || mgcp) && worker != nullptr) {
            auto* due = new OurTime();
            const OurTime now;
            now.Add(static_cast<long>(timeout), *due);
            // A command that handles its own time-out sees event 2; for any
            // other the time-out is a backstop that ends the call.
            worker->AddTimeout(channel, due, channel->GetCurrentThread(), !HandlesTimeoutEvent());
        }
        result = true;
    } else {
        channel->log(VruLog::V_INFO, "Channel is being stopped or not used (%d), not continuing to the next state\n",
                     status);
    }

    if (startCall && result) {
        channel->ReportCall("+");
        channel->SetCallId(Globals::m_nCurrCallId.fetch_add(1));
        channel->BeginCallRecord();
        NoteFirstCall(channel);
    }
    if (app != nullptr && BroxChannel::IsStreamed(channel->GetNumber())) {
        const std::string text = GetForStreaming();
        BroxChannel::StreamData(text.c_str(), static_cast<int>(text.size()), BroxChannel::SCP_COMMAND);
    }
    if (!result) channel->log(VruLog::V_INFO, "Not continuing\n");
    return result;
}

void CommandABC::InvokeAsyncMode(BroxChannel* channel) const {
    if (GetValue("Mode", channel, true) == "Asynchronous") Event(EventAbstr::E_ARTIFICIAL, channel, "");
}

void CommandABC::Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const {
    if (channel == nullptr) return;
    ChannelHold hold(channel->GetLock());
    if (channel->IsWaitingToStart()) {
        // The call has not begun: nothing of it can end or go on.
        channel->log(VruLog::V_INFO, "Event '%s' before the call began ignored\n", EventName(event));
        return;
    }
    channel->log(VruLog::V_VERBOSE, "Generic event handler for '%s'\n", EventName(event));
    NoteCallEvent(channel->GetCallRecord(), event);
    const int status = channel->GetStatus();
    if (status == BroxChannel::Running || status == BroxChannel::Stopping) {
        channel->SetLaunched(false);
        AdvanceThreads(event, channel, label);
        while (channel->IsLaunched()) {
            channel->SetLaunched(false);
            channel->SetCurrentThread(channel->GetMainThread());
            channel->log(VruLog::V_INFO, "Launched previous async, continuing.\n");
            AdvanceThreads(EventAbstr::E_ARTIFICIAL, channel, "");
        }
    } else {
        channel->log(VruLog::V_WARNING, "Channel not running, status %d\n", status);
    }
    channel->log(VruLog::V_VERBOSE, "Handling of '%s' is completed\n", EventName(event));
}

CommandABC::EVENT_TYPE_CHECKING_RESULT CommandABC::CheckEventType(EventAbstr::Event event,
                                                                  BroxChannel* channel) const {
    EVENT_TYPE_CHECKING_RESULT result = ETC_CONTINUE;
    if (event == EventAbstr::E_DISCONNECT) {
        channel->log(VruLog::V_INFO, "Hangup - see if it is expected\n");
        if (m_sCommandName != "WAITEVENT" && m_sCommandName != "HANGUP") {
            channel->log(VruLog::V_WARNING, "Unexpected hangup (%d-cmd #%d)\n", static_cast<int>(event), m_nNumber);
            return ETC_UNEXPECTED_HANGUP;
        }
        channel->log(VruLog::V_INFO, "Expected hangup, will continue to the next\n");
    }
    if (const std::vector<EventAbstr::Event>* expected = GetExpectedEvents()) {
        bool listed = false;
        for (EventAbstr::Event one : *expected) listed = listed || one == event;
        if (listed) {
            channel->log(VruLog::V_INFO, "Event '%s' verified\n", EventName(event));
        } else {
            channel->log(VruLog::V_INFO, "Event '%s' wrong for cmd %d, continuing.\n", EventName(event), m_nNumber);
        }
    }
    return result;
}

void CommandABC::AdvanceThreads(EventAbstr::Event event, BroxChannel* channel, const std::string& label) {
    ExecutionThread* thread = channel->GetCurrentThread();
    if (thread == nullptr) {
        thread = channel->GetMainThread();
        channel->SetCurrentThread(thread);
    }
    if (thread == nullptr) return;
    channel->log(VruLog::V_VERBOSE, "Advancing, context '%s'\n", thread->GetName().c_str());
    const CommandABC* old = thread->GetCurrentCommand();

    if (old != nullptr && old->CheckEventType(event, channel) == ETC_UNEXPECTED_HANGUP) {
        if (!channel->TransferInternal("BROXHangup")) {
            channel->log(VruLog::V_ERROR, "BROXHangup label is not specified, triggering soft error\n");
            channel->ResetCallError("BROXHangup not specified");
        }
        return;
    }

    // The next command: the completion's label, else a pending handler,
    // else the next number (wrapping to the first command).
    const CommandABC* next = nullptr;
    if (!label.empty()) {
        next = GetCommand(label);
        if (next == nullptr) {
            // A label that names no command (one taken from a variable):
            // the call ends as a jump to a missing label does.
            channel->TransferInternal(label);
            if (old != nullptr && old->GetNumber() == -1) channel->RetireTemporary(old);
            return;
        }
        thread->SetCurrentCommand(next);
        channel->log(VruLog::V_VERBOSE, "Label '%s' specified, cmd at %p found\n", label.c_str(),
                     static_cast<const void*>(next));
    }
    const int pending = thread->GetPendingHandler();
    if (pending != -1) {
        if (const CommandABC* handler = GetCommand(static_cast<unsigned>(pending))) next = handler;
        thread->SetPendingHandler(-1);
        channel->log(VruLog::V_INFO, "Continuing with event handler at cmd #%d\n", pending);
    }
    if (next == nullptr) {
        const CommandABC* current = thread->GetCurrentCommand();
        const int number = current != nullptr ? current->GetNumber() + 1 : 0;
        next = number >= 0 ? GetCommand(static_cast<unsigned>(number)) : nullptr;
        if (next == nullptr) {
            channel->log(VruLog::V_INFO, "Next command does not exist, going to the first\n");
            next = GetCommand(0u);
        }
        thread->SetCurrentCommand(next);
        channel->log(VruLog::V_VERBOSE, "No label specified, next cmd #%d at %p found\n",
                     next != nullptr ? next->GetNumber() : -1, static_cast<const void*>(next));
    }
    const CommandABC* current = thread->GetCurrentCommand();
    if (current != nullptr && current->GetNumber() >= 1 && current->GetNumber() >= GetCommandsSize()) {
        channel->log(VruLog::V_INFO, "Hit the end of script, will go to beginning unless branch requested.\n");
        next = GetCommand(0u);
        thread->SetCurrentCommand(next);
    }

    if (ThreadABC* worker = channel->GetWorker()) worker->RemoveBroxChannelTimeouts(1, channel, thread, -1, true);

    if (next == nullptr) {
        channel->log(VruLog::V_ERROR, "Cannot determine next state - BroxChannel error\n");
        channel->ResetCallError("Cannot determine next state - bug");
    } else {
        if (BeginsWith(next->GetLabel(), "BROXEndCall")) {
            channel->ResetCall();
            // The call's end may have removed a launched script thread.
            thread = channel->GetCurrentThread() != nullptr ? channel->GetCurrentThread() : channel->GetMainThread();
            channel->SetCurrentThread(thread);
        }
        AppBaseABC* app = channel->GetPrimary();
        // The command's text is made only when the line is written.
        if (VruLog::V_INFO <= channel->GetLogLevel()) {
            channel->log(VruLog::V_INFO, "----%d/%d-%s-'%s'-e%d(%s,%s)-Cmd #%d - '%s'\n", channel->GetErrorCount(),
                         channel->GetCalls(), thread->GetName().c_str(), label.c_str(), thread->GetPendingHandler(),
                         BroxChannel::GetStatusName(channel, 0).c_str(),
                         app != nullptr ? app->GetAppStatus().c_str() : "", next->GetNumber(),
                         next->GetAsString().c_str());
        }
        thread->SetCurrentCommand(next);
        int& depth = channel->StateDepth();
        if (depth >= kMaxStateDepth && channel->GetWorker() != nullptr) {
            ResumeLater(channel, thread);
        } else {
            // The outermost State of a pass: when it returns without having
            // handed the chain on, the channel waits for something.
            const bool outermost = depth == 0;
            const int resumes = channel->ChainResumes();
            ++depth;
            next->State(channel);
            --depth;
            if (outermost && channel->ChainResumes() == resumes) channel->ChainResumes() = 0;
        }
    }
    if (old != nullptr && old->GetNumber() == -1) channel->RetireTemporary(old);
}
