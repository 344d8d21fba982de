// The channel's script flow: script-thread contexts, launches, label jumps,
// call ends, errors, fired time-outs and received messages.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "AppBaseABC.h"
#include "BroxChannel.h"

#include "CallPacer.h"

#include "CallResults.h"
#include "BroxMessage.h"
#include "CommandABC.h"
#include "CommandGoto.h"
#include "CommandSync.h"
#include "ExecutionThread.h"
#include "Globals.h"
#include "TarnLockHold.h"
#include "ThreadABC.h"
#include "VruLog.h"

namespace {

// Runs a channel's calls as script threads that share one event map and one current-thread
// pointer. An application event or expired time-out first selects a context, which sets the
// current thread and its command, and that command then receives the event. Jumps to a label use a
// temporary goto command that the channel owns until nothing can still be running it. A call that
// ends is reported to the pacer first, then loses its time-outs and launched threads, and then has
// its record closed. The pacer in turn decides when the next call may start.
constexpr int kTagCompletion = 8010;

const char* EventName(EventAbstr::Event event) { return EventAbstr::GetEventName(event).c_str(); }

// atoi turns an empty or non-numeric setting into 0, the same value as having no globals, so a
// caller cannot tell these cases from a configured 0.
int ConfInt(const char* key) { return g_pGlobals != nullptr ? atoi(g_pGlobals->GetConf(key).c_str()) : 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Script-thread contexts

bool BroxChannel::DeliverApplicationEvent(AppBaseABC* source, EventAbstr::Event event) {
    // Errors and other events take separate paths. An error goes into the call record and becomes
    // a jump to BROXError. Another event switches to the thread registered for it and is handed to
    // that thread's current command; with no registered thread the current one stays. False means
    // there was no command to receive the event.
    SetEventSource(source);
    if (event == EventAbstr::E_ERROR) {
        const std::string reason = source != nullptr ? source->TakeErrorReason() : std::string();
        // The lock covers both the record and the jump, so the error text and the change of the
        // thread's command are made as one step.
        TarnLockHold hold(GetLock(), kTagCompletion);
        m_Record.Error(reason.empty() ? std::string("the application reported an error") : reason);
        if (!reason.empty()) log(VruLog::V_ERROR, "Application error: %s\n", reason.c_str());
        if (!TransferInternal("BROXError")) log(VruLog::V_ERROR, "Error occured, no error handler, continuing\n");
        return true;
    }
    if (ExecutionThread* handler = GetExecThread(event)) SetCurrentContext(handler, event);
    if (GetCurrentThread() == nullptr) SetCurrentThread(GetMainThread());
    const CommandABC* command = GetCurrentCommand();
    if (command == nullptr) return false;
    command->Event(event, this, "");
    // The command may have been a temporary jump that was retired while its Event ran. Retired
    // objects are destroyed here, after Event has returned, because freeing them earlier would
    // destroy an object whose method is still running.
    FreeRetiredCommands();
    return true;
}

// Makes the thread current and, if it has a label for the event, points it at that label's
// handler. The handler's number becomes the pending one, while the current command goes back to
// the one that launched the thread. With a launch in command 12 and a label at command 40, the
// current command is 12 and the pending handler 40. Without a launcher the handler itself becomes
// current. A label that names no command changes neither.
void BroxChannel::SetCurrentContext(ExecutionThread* thread, EventAbstr::Event event) {
    if (thread == nullptr) return;
    m_pCurrentThread = thread;
    const std::string label = thread->GetLabel(event);
    if (!label.empty()) {
        if (const CommandABC* handler = CommandABC::GetCommand(label)) {
            thread->SetPendingHandler(handler->GetNumber());
            const int launch = thread->GetLaunchCommand();
            const CommandABC* launcher = launch >= 0 ? CommandABC::GetCommand(static_cast<unsigned>(launch)) : nullptr;
            thread->SetCurrentCommand(launcher != nullptr ? launcher : handler);
        }
    }
    // A registration serves once: after the event has been looked up it is removed, so the same
    // event does not select this label again. The label is read before this step because
    // unregistering comes too late for a lookup. An expired time-out is unregistered even if it
    // had no label.
    if (!label.empty() || event == EventAbstr::E_TIMEOUT_EXP) {
        if (thread->HasEvent(event)) thread->Unregister(event, this);
    }
    const CommandABC* current = thread->GetCurrentCommand();
    log(event == EventAbstr::E_BUFFER_ARRIVED ? VruLog::V_VERBOSE : VruLog::V_INFO,
        "Event '%s', context thread '%s', label '%s', cmd %d, after that %d\n", EventName(event),
        thread->GetName().c_str(), label.c_str(), current != nullptr ? current->GetNumber() : -1,
        thread->GetPendingHandler());
}

// Chooses a thread by event alone. The result says whether there is a thread to run in, and found
// says whether the event had its own handler; falling back to main gives true with found false. An
// artificial event keeps the current thread and leaves found untouched, so the caller must set it
// beforehand.
bool BroxChannel::SetCurrentContext(EventAbstr::Event event, bool& found) {
    if (event == EventAbstr::E_ARTIFICIAL) {
        if (m_pCurrentThread == nullptr) m_pCurrentThread = GetMainThread();
        return true;
    }
    found = false;
    auto handler = m_EventHandlers.find(event);
    if (handler != m_EventHandlers.end() && handler->second != nullptr) {
        found = true;
        log(VruLog::V_INFO, "Setting thread context to '%s'\n", handler->second->GetName().c_str());
        SetCurrentContext(handler->second, event);
        return true;
    }
    log(VruLog::V_INFO, "Unable to locate context for event - '%s', defaulting to main\n", EventName(event));
    ExecutionThread* main = GetMainThread();
    if (main == nullptr) {
        log(VruLog::V_ERROR, "Unable to locate 'main' thread\n");
        return false;
    }
    // The fallback changes just the current thread. Main keeps its current command and pending
    // handler, unlike the handler case above, which may move both.
    m_pCurrentThread = main;
    return true;
}

// One thread per event: a second registration replaces the first, and a null thread removes the
// entry. The map holds plain pointers, so entries must be removed before their thread is
// destroyed.
void BroxChannel::SetEvtHandler(EventAbstr::Event event, ExecutionThread* thread) {
    if (thread == nullptr) {
        m_EventHandlers.erase(event);
    } else {
        m_EventHandlers[event] = thread;
    }
}

ExecutionThread* BroxChannel::GetExecThread(EventAbstr::Event event) const {
    auto found = m_EventHandlers.find(event);
    return found == m_EventHandlers.end() ? nullptr : found->second;
}

// Matching is by name and not by pointer, so threads that share a name lose their handlers
// together.
void BroxChannel::RemoveEvents(const std::string& threadName) {
    for (auto it = m_EventHandlers.begin(); it != m_EventHandlers.end();) {
        if (it->second != nullptr && it->second->GetName() == threadName) {
            log(VruLog::V_VERBOSE, "Removing '%s'-'%s' from event map\n",
                EventName(static_cast<EventAbstr::Event>(it->first)), threadName.c_str());
            // erase returns the next valid iterator; advancing the erased one would be undefined,
            // which is why the loop header has no increment.
            it = m_EventHandlers.erase(it);
        } else {
            ++it;
        }
    }
}

// Reads BranchOn as a comma-separated list of event:label pairs and registers all of them on one
// new thread, so whichever event arrives first runs in that same context. The thread is created at
// the first valid pair, so a list whose first pair is bad creates none. A bad pair ends the launch
// at once, but pairs registered before it stay. Past the null check, m_bLaunched is set to the
// returned value on each way out.
bool BroxChannel::StartThreads(const CommandABC* command) {
    if (command == nullptr) return false;
    const int timeout = atoi(command->GetValue("Timeout", this, true).c_str());
    const std::string descriptors = command->GetValue("BranchOn", this, true);
    bool launched = false;
    if (descriptors == "BranchOn") {
        m_bLaunched = false;
        return false;
    }
    const std::vector<std::string> items = CommandABC::Split(descriptors, ',');
    ExecutionThread* thread = nullptr;
    bool timeoutSet = false;
    for (const std::string& item : items) {
        const std::vector<std::string> parts = CommandABC::Split(item, ':');
        if (parts.size() != 2) {
            log(VruLog::V_ERROR, "Malformed event descriptor '%s', bl '%s'/'%s', ctr %d cmd %d - '%s'\n",
                item.c_str(), descriptors.c_str(), item.c_str(), static_cast<int>(items.size()),
                command->GetNumber(), command->GetAsString().c_str());
            CommandABC::DumpCommands();
            m_bLaunched = launched;
            return launched;
        }
        const std::string& eventName = parts[0];
        const std::string& label = parts[1];
        // The Label option names the thread. Without it the name comes from the command number
        // padded to three digits, so command 7 gives T$007.
        std::string name = command->GetOption("Label");
        if (name.empty()) {
            char text[32];
            snprintf(text, sizeof text, "T$%03d", command->GetNumber());
            name = text;
        }
        if (CommandABC::GetCommand(label) == nullptr) {
            log(VruLog::V_ERROR, "Thread start label '%s' not found, thread ignored\n", label.c_str());
            m_bLaunched = launched;
            return launched;
        }
        const EventAbstr::Event event = EventAbstr::GetEvent(eventName);
        if (event == EventAbstr::E_UNUSED) {
            log(VruLog::V_ERROR, "Thread start event '%s' not defined, thread ignored\n", eventName.c_str());
            m_bLaunched = launched;
            return launched;
        }
        if (thread == nullptr) {
            thread = AddScriptThread(name);
            thread->SetLaunchCommand(command->GetNumber());
            // The thread starts out standing at the launching command, which is also where
            // SetCurrentContext returns it when one of its labelled events fires.
            thread->SetCurrentCommand(command);
            thread->CleanEvents();
            m_pCurrentThread = thread;
            log(VruLog::V_INFO, "Created new thread '%s' launch in %d\n", name.c_str(), command->GetNumber());
        }
        thread->Register(event, label, this);
        launched = true;
        // A pair that names the time-out event gets its own entry, even when Timeout is 0, in
        // which case it is due at once. timeoutSet then keeps the guard below from being added as
        // well.
        if (event == EventAbstr::E_TIMEOUT_EXP && m_pWorker != nullptr) {
            auto* due = new OurTime();
            OurTime now;
            now.Add(static_cast<long>(timeout), *due);
            log(VruLog::V_INFO, "Adding timeout at '%s' for launched thread '%s'\n", due->GetAsString().c_str(),
                name.c_str());
            m_pWorker->AddTimeout(this, due, thread, false);
            timeoutSet = true;
        }
    }
    // With a nonzero Timeout and no time-out pair in the list, a guard is added so that the
    // launched thread does not wait without limit for its other events. Its flag is true where the
    // explicit one passes false.
    if (timeout != 0 && !timeoutSet && launched && thread != nullptr && m_pWorker != nullptr) {
        auto* due = new OurTime();
        OurTime now;
        now.Add(static_cast<long>(timeout), *due);
        log(VruLog::V_INFO, "Adding guard timeout at '%s' for '%s' thread\n", due->GetAsString().c_str(),
            thread->GetName().c_str());
        m_pWorker->AddTimeout(this, due, thread, true);
    }
    m_bLaunched = launched;
    return launched;
}

// Carries out a jump by building a goto command, making it the thread's current command and
// running its State. An unknown label is replaced by BROXEndCall, so the result is still true;
// false means that there is neither a current nor a main thread. In that case the new command is
// freed on return, since the channel has not yet taken it over.
bool BroxChannel::TransferInternal(const std::string& label) {
    std::string target = label;
    if (CommandABC::GetCommand(target) == nullptr) {
        log(VruLog::V_WARNING, "Attempt to go to nonexistant label '%s' ignored. Will go to 'BROXEndCall'\n",
            label.c_str());
        target = "BROXEndCall";
    }
    auto jump = std::make_unique<CommandGoto>(target);
    CommandGoto* command = jump.get();
    log(VruLog::V_INFO, "Allocated temporary GOTO command at %p\n", static_cast<void*>(command));
    if (m_pCurrentThread == nullptr) m_pCurrentThread = GetMainThread();
    if (m_pCurrentThread == nullptr) return false;
    // The channel owns the jump; the run cycle retires it once it has run,
    // and the worker frees it when no command of the channel runs.
    m_TempCommands.push_back(std::move(jump));
    // A handler left pending by an earlier event is dropped, so that it does not follow once the
    // jump has run.
    m_pCurrentThread->SetPendingHandler(-1);
    m_pCurrentThread->SetCurrentCommand(command);
    command->State(this);
    return true;
}

// Moves the command from the temporary list to the retired list without destroying it, because the
// caller may still be inside one of its methods. FreeRetiredCommands does the destroying later. A
// command that is not a temporary one is ignored, so script commands can be passed too.
void BroxChannel::RetireTemporary(const CommandABC* command) {
    for (auto it = m_TempCommands.begin(); it != m_TempCommands.end(); ++it) {
        if (it->get() != command) continue;
        log(VruLog::V_INFO, "Deleted temporary command at %p\n", static_cast<const void*>(command));
        m_RetiredCommands.push_back(std::move(*it));
        m_TempCommands.erase(it);
        return;
    }
}

// Call this when no retired command is still executing and no thread points at one, because the
// retired list is cleared without a check. The temporary list is checked, since a thread's current
// command may still be one of its entries.
void BroxChannel::FreeRetiredCommands() {
    m_RetiredCommands.clear();
    // A jump that never ran (the channel was stopped) and that no script
    // thread stands at any more goes too.
    for (auto it = m_TempCommands.begin(); it != m_TempCommands.end();) {
        const bool used = std::any_of(m_Threads.begin(), m_Threads.end(), [&](const auto& thread) {
            return thread->GetCurrentCommand() == it->get();
        });
        it = used ? std::next(it) : m_TempCommands.erase(it);
    }
}

void BroxChannel::PushReturnLabel(const std::string& label) { m_ReturnLabels.push_back(label); }

// Labels come back in reverse order of pushing, so nested calls return innermost first. An empty
// string means that nothing was left to return to.
std::string BroxChannel::PopReturnLabel() {
    if (m_ReturnLabels.empty()) return std::string();
    std::string label = m_ReturnLabels.back();
    m_ReturnLabels.pop_back();
    return label;
}

// Refuses null, main and threads this channel does not own. The erase at the end destroys the
// thread, so time-outs, event entries and the current-thread pointer that refer to it are dealt
// with first.
bool BroxChannel::DeleteScriptThread(ExecutionThread* thread) {
    if (thread == nullptr || thread == GetMainThread()) return false;
    auto it = std::find_if(m_Threads.begin(), m_Threads.end(), [&](const auto& one) { return one.get() == thread; });
    if (it == m_Threads.end()) return false;
    if (m_pWorker != nullptr) m_pWorker->RemoveBroxChannelTimeouts(1, this, thread, -1, true);
    RemoveEvents(thread->GetName());
    for (auto handler = m_EventHandlers.begin(); handler != m_EventHandlers.end();) {
        handler = handler->second == thread ? m_EventHandlers.erase(handler) : std::next(handler);
    }
    if (m_pCurrentThread == thread) m_pCurrentThread = GetMainThread();
    m_Threads.erase(it);
    return true;
}

// ---------------------------------------------------------------------------
// Call end and errors

void BroxChannel::ResetCall() {
    log(VruLog::V_VERBOSE, "------ Call %d ended ---------------------------\n", m_nCalls.load());
    // This has to come before EndCallRecord, because the pacer is told whether the call is failing
    // and that is read from the record while it still belongs to this call.
    PacedCallEnded();
    // A call that ends while waiting at a SYNC no longer counts as there.
    CommandSync::CancelWait(this);
    // Time-outs go before the threads, since an entry may carry a pointer to a thread that the
    // loop below destroys.
    if (m_pWorker != nullptr) m_pWorker->RemoveBroxChannelTimeouts(5, this, nullptr, -1, true);
    // The first thread is left alone, as is a later one named main. After an erase the next thread
    // slides into position i, so the index moves on just when a thread is kept.
    for (size_t i = 1; i < m_Threads.size();) {
        ExecutionThread* thread = m_Threads[i].get();
        if (thread->GetName() == "main") {
            ++i;
            continue;
        }
        if (thread->GetEventCount() != 0) {
            log(VruLog::V_INFO, "Terminating thread '%s' with active events\n", thread->GetName().c_str());
            thread->ListEvents(m_pLog);
        }
        thread->CleanEvents();
        for (auto handler = m_EventHandlers.begin(); handler != m_EventHandlers.end();) {
            handler = handler->second == thread ? m_EventHandlers.erase(handler) : std::next(handler);
        }
        if (m_pCurrentThread == thread) m_pCurrentThread = GetMainThread();
        m_Threads.erase(m_Threads.begin() + static_cast<long>(i));
    }
    EndCallRecord();
    // Reporting and counting come after the record has been ended, so a call is counted once per
    // reset.
    ReportCall("-");
    ++m_nCalls;
    if (m_pWorker != nullptr) m_pWorker->IncrementCalls();
    log(VruLog::V_VERBOSE, "Call reset completed.\n");
}

// Ends the call as failed and then jumps to the error handler. The recorded text joins the reason
// and the command's name: a reason "Timeout expired" at a command named X gives "Timeout expired
// (X)", a missing reason gives "X was refused", and with neither a general text is used.
void BroxChannel::ResetCallError(const std::string& reason) {
    log(VruLog::V_INFO, "Call error: %s\n", reason.c_str());
    // The command is looked up before ResetCall, which may destroy the current thread and fall
    // back to main, whose command would then be named instead.
    const CommandABC* command = GetCurrentCommand();
    const std::string where = command != nullptr ? command->GetCommandName() : std::string();
    m_Record.Error(reason.empty() ? (where.empty() ? std::string("an operation was refused") : where + " was refused")
                                  : (where.empty() ? reason : reason + " (" + where + ")"));
    // The error handler's commands still belong to this call.
    if (CommandABC::GetCommand(std::string("BROXError")) != nullptr) m_Record.HoldOpen();
    ResetCall();
    if (TransferInternal("BROXError")) return;
    log(VruLog::V_INFO, "No error handler, will cleanup\n");
    if (m_pPrimary) m_pPrimary->Cleanup();
    TransferInternal("BROXStartCall");
}

void BroxChannel::BeginCallRecord() {
    if (m_Record.IsOpen()) {
        // Still open: the last call's error handler never reached the end
        // of the call. Its record ends here (the first End lets go of it).
        m_Record.End();
        EndCallRecord();
    }
    m_Record.Begin(m_nNumber, m_nCallId + 1);  // the first call of the run is call 1
}

// Can be called repeatedly, since a record that is not open is skipped. The cause is stored before
// End so that it is part of what gets submitted. End returns true once the record is really
// finished, and just then is it handed over, which keeps a held record from being submitted early.
void BroxChannel::EndCallRecord() {
    if (!m_Record.IsOpen()) return;
    // Why a call that never connected failed: what its application left.
    const std::string code = GetVariable("$BROXDisconnectCode");
    if (!code.empty() && code != "0") m_Record.SetCause("disconnect code " + code);
    if (m_Record.End()) CallResults::Submit(m_Record);
}

// Checks two limits: the error total of all worker threads, which stops the program, and this
// channel's own count, which takes just the channel out of use. With a channel limit of 3 the
// third error makes it Unusable. A limit that reads as 0 is reached by the first error.
void BroxChannel::IncrementErrorCount() {
    const int errors = ++m_nErrors;
    const int maxPerChannel = ConfInt("MaxErrorsAllowedPerChan");
    const int maxAll = ConfInt("MaxErrorsAllowed");
    int sum = 0;
    // Before a worker list exists, the channel's own count stands in for the total.
    if (g_threads != nullptr && !g_threads->empty()) {
        for (ThreadABC* worker : *g_threads) sum += worker->GetErrorCount();
    } else {
        sum = errors;
    }
    log(VruLog::V_WARNING, "Channel error. Curr %d, max thread %d, max chan %d\n", sum, maxAll, maxPerChannel);
    if (sum >= maxAll) {
        log(VruLog::V_ERROR, "Max thread error count exceeded, will stop\n");
        Globals::brox_user_exit(155);
    }
    if (errors >= maxPerChannel) {
        log(VruLog::V_ERROR, "Max BroxChannel error count exceeded, will abandon the BroxChannel\n");
        if (m_pWorker != nullptr) m_pWorker->RemoveBroxChannelTimeouts(6, this, nullptr, -1, true);
        m_nStatus = Unusable;
    }
}

// An ordinary time-out is an event for the thread's command, while a backstop fails the whole
// call. The context is set first in both cases, so that the command fetched next is that of the
// thread whose time ran out. A null thread means main.
void BroxChannel::TimeoutExpired(ExecutionThread* thread, int64_t serial, bool backstop) {
    SetCurrentContext(thread != nullptr ? thread : GetMainThread(), EventAbstr::E_TIMEOUT_EXP);
    log(VruLog::V_INFO, "Timeout #%lld expired, thread '%s'\n", static_cast<long long>(serial),
        m_pCurrentThread != nullptr ? m_pCurrentThread->GetName().c_str() : "");
    const CommandABC* command = GetCurrentCommand();
    if (!backstop) {
        if (command != nullptr) command->Event(EventAbstr::E_TIMEOUT_EXP, this, "");
        return;
    }
    log(VruLog::V_WARNING, "Command timed out - '%s'\n", command != nullptr ? command->GetAsString().c_str() : "");
    ResetCallError("Timeout expired");
}

// ---------------------------------------------------------------------------
// Messages

bool BroxChannel::AppendMessage(BroxMessage* message, const ActiveChannelInfo& info, PlayBuffer* buffer) {
    // Both pointers belong to this method from here on, so they are freed on each path that does
    // not queue them, including a full queue. The caller must not use them afterwards, whatever
    // the result.
    std::unique_ptr<BroxMessage> owned(message);
    std::unique_ptr<PlayBuffer> block(buffer);
    if (owned) owned->SetChannel(this);
    if (m_pWorker == nullptr) return true;
    {
        std::lock_guard<std::mutex> hold(m_pWorker->m_InputMutex);
        const bool stream = owned && owned->GetType() == BroxMessage::PM_STREAM;
        // Stream blocks and other messages have separate queues, each with the same limit. The
        // test comes before the active entry is pushed, so a dropped message leaves no entry
        // behind that points at nothing.
        if ((stream ? m_PlayList.size() : m_Messages.size()) >= kMaxQueuedMessages) {
            // The first drop of a run of them, then every thousandth.
            if (m_nDroppedMessages++ % 1000 == 0) {
                log(VruLog::V_WARNING, "Message queue of channel %d full (%zu %s), %zu dropped so far\n", m_nNumber,
                    kMaxQueuedMessages, stream ? "stream blocks" : "messages", m_nDroppedMessages);
            }
            return false;
        }
        ActiveChannelInfo entry = info;
        entry.m_pChannel = this;
        entry.m_nKind = ActiveChannelInfo::Message;
        // The active entry and the queued item are added under one hold of the input mutex, so a
        // thread that takes this mutex sees both or neither.
        m_pWorker->PushActiveLocked(entry);
        if (owned && owned->GetType() == BroxMessage::PM_STREAM) {
            // For a stream just the audio block is queued; the message that brought it is freed on
            // return.
            if (block) m_PlayList.push_back(std::move(block));
            log(VruLog::V_VERBOSE, "Added buffer %ld to play list, new pl size %d\n",
                m_PlayList.empty() ? 0L : m_PlayList.back()->serial, static_cast<int>(m_PlayList.size()));
        } else if (owned) {
            if (m_pLog != nullptr) {
                m_pLog->log(VruLog::V_INFO, "MSG for %d org '%s'-'%s'\n", m_nNumber, owned->GetOrigin().c_str(),
                            owned->GetSender().c_str());
            }
            m_Messages.push_back(std::move(owned));
        }
        log(VruLog::V_VERBOSE, "Releasing thread input mutex.\n");
    }
    // Waking the worker after the mutex is released spares it from waking up just to wait for that
    // mutex.
    m_pWorker->Wake();
    return true;
}

// Takes the oldest message and handles it by type. The mutex covers just the removal from the
// queue, so the handling may take long or append new messages without blocking on it. The message
// is freed when the method returns.
void BroxChannel::ProcessQueuedMessage(const CommandABC* command) {
    log(VruLog::V_INFO, "Processing message in the queue.\n");
    std::unique_ptr<BroxMessage> message;
    {
        std::unique_lock<std::mutex> hold;
        if (m_pWorker != nullptr) hold = std::unique_lock<std::mutex>(m_pWorker->m_InputMutex);
        if (m_Messages.empty()) {
            log(VruLog::V_WARNING, "No message in the queue\n");
            return;
        }
        message = std::move(m_Messages.front());
        m_Messages.erase(m_Messages.begin());
        log(VruLog::V_VERBOSE, "Released the mutex.\n");
    }
    if (m_pWorker != nullptr && m_pWorker->RemoveActiveEntry(message->GetTransmission())) {
        log(VruLog::V_INFO, "Removed active channel element for transm #%lld\n", message->GetTransmission());
    }
    switch (message->GetType()) {
        case BroxMessage::PM_BROX: message->ProcessBroxInternal(command); break;
        case BroxMessage::PM_MGCP: message->ProcessMgcp(command); break;
        case BroxMessage::PM_EXTERNAL: message->ProcessExternal(command); break;
        case BroxMessage::PM_UNUSED:
            log(VruLog::V_WARNING, "Unused message type, msg '%s'\n", message->GetText().c_str());
            break;
        // Stream messages would land here as unknown, but AppendMessage puts their blocks on the
        // play list and never in this queue.
        default:
            log(VruLog::V_WARNING, "Unknown message type %d, msg '%s'\n", static_cast<int>(message->GetType()),
                message->GetText().c_str());
            break;
    }
}

// ---------------------------------------------------------------------------
// The call pacer

namespace {

int64_t NowMicros() { return OurTime().TotalMicros(); }

}  // namespace

// True means that the call may start now. On false the command stays where it is and is asked
// again after a resume, or the channel has gone idle because no calls are left.
bool BroxChannel::PaceCallStart(const CommandABC* command) {
    const int64_t now = NowMicros();
    // A nonzero m_nPacedDue is a start already granted for a later moment. It is waited for
    // without asking Admit again, which would take a second start for the same call.
    if (m_nPacedDue != 0) {
        if (now < m_nPacedDue) {
            HoldCallStart(command, m_nPacedDue);
            return false;
        }
        m_nPacedDue = 0;
        m_bWaitingToStart = false;
        m_bPacedCall = true;
        return true;
    }
    int64_t due = now;
    switch (CallPacer::Admit(now, m_nNextCallNotBefore, due)) {
        case CallPacer::Verdict::NoMore:
            m_bWaitingToStart = false;
            log(VruLog::V_INFO, "Every call of the run has started (%ld)\n", CallPacer::GetStarted());
            BecomeIdle();
            return false;
        case CallPacer::Verdict::Wait:
            // Nothing is reserved here: m_nPacedDue stays 0, so Admit is asked afresh after the
            // wait.
            HoldCallStart(command, due);
            return false;
        case CallPacer::Verdict::Go:
            m_nNextCallNotBefore = 0;
            // A start granted for later is kept as a reservation. With now at 5000000 and due at
            // 5250000 microseconds, the channel is held for 250 ms, and the first attempt at or
            // after due passes the check at the top.
            if (due > now) {
                m_nPacedDue = due;
                HoldCallStart(command, due);
                return false;
            }
            m_bWaitingToStart = false;
            m_bPacedCall = true;
            return true;
    }
    return false;
}

void BroxChannel::HoldCallStart(const CommandABC* command, int64_t due) {
    m_bWaitingToStart = true;
    if (m_pWorker == nullptr) return;
    log(VruLog::V_VERBOSE, "Call start of cmd #%d waits %lld ms\n", command != nullptr ? command->GetNumber() : -1,
        static_cast<long long>((due - NowMicros()) / 1000));
    m_pWorker->AddResume(this, due);
}

// Clearing the flag first means that a call is reported to the pacer once, even if its end is
// reached twice. The returned time is kept for this channel's next Admit.
void BroxChannel::PacedCallEnded() {
    if (!m_bPacedCall) return;
    m_bPacedCall = false;
    m_nNextCallNotBefore = CallPacer::CallEnded(NowMicros(), m_Record.IsFailing());
}

void BroxChannel::BecomeIdle() {
    if (m_nPacedDue != 0) {
        // A start it had reserved will not happen.
        m_nPacedDue = 0;
        CallPacer::Withdraw();
    }
    m_bWaitingToStart = false;
    SetStatus(Ready);
    ReportCall(".");
    log(VruLog::V_INFO, "Channel is now idle, no more calls\n");
    // A channel leaving the run may be the last one a SYNC waits for.
    if (CommandSync::CheckAndRelease()) {
        log(VruLog::V_INFO, "Sync completed\n");
    } else {
        log(VruLog::V_INFO, "No channels are waiting on sync\n");
    }
}

void BroxChannel::EndCallNow() {
    // Does nothing unless the run is stopping and a call record is open, so a channel between
    // calls is not disturbed.
    if (m_nStatus.load() != Stopping || !m_Record.IsOpen()) return;
    TarnLockHold hold(GetLock(), 8010);
    log(VruLog::V_WARNING, "The run is stopping: the call still going is ended now\n");
    // (A call not placed yet ends without a record.)
    if (m_Record.BeganSetup()) m_Record.Error("cut short: the run was stopped");
    if (m_pPrimary) m_pPrimary->Hangup("");
    TransferInternal("BROXEndCall");
}
