/*
 * Drives a telephone channel by sending "c=..." text lines over its worker's socket and acting on
 * the fields kept from the last reply. An operation such as Dial stores its arguments, sets a
 * local state and asks for a resource; the table in InitStaticTables then names the handler that
 * each reply runs, and that handler sends the next line. When a chain ends in a script event,
 * ProcessEvent hands it to the script's current command. Audio and fax streams run on separate
 * sockets, opened by handlers and passed on with a wake-up of the stream manager. The manager,
 * stream format and word maps are shared by the applications of the process, so their setup and
 * teardown depend on the reference count.
 */
#include "TolvanApp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "BroxChannel.h"
#include "EngineLog.h"
#include "CommandABC.h"
#include "ExecutionThread.h"
#include "Globals.h"
#include "TarnLockHold.h"
#include "TarnUtils.h"
#include "TolvanStreamManager.h"
#include "VruLog.h"
#include "Wserver.h"

// Null whenever no manager was created, and again after FullStop or once the last application is
// gone, so code that uses it tests the pointer first.
TolvanStreamManager* TolvanApp::m_StreamManager = nullptr;
std::string TolvanApp::m_stream_format;
std::map<std::string, int> TolvanApp::m_event_map;
std::map<std::string, int> TolvanApp::m_local_event_map;

namespace {

constexpr int kTagChannel = 8010;
// Raised by both route handlers: by the first when one direction is enough, by the second after a
// full duplex route.
constexpr EventAbstr::Event kRouteDone = static_cast<EventAbstr::Event>(20);

// Gives an empty string while the globals do not exist, so ConfInt then yields 0 through atoi
// instead of dereferencing a null pointer.
std::string Conf(const char* key) { return g_pGlobals != nullptr ? g_pGlobals->GetConf(key) : std::string(); }
int ConfInt(const char* key) { return atoi(Conf(key).c_str()); }
bool IsSender() { return Conf("BROXSender") == "1"; }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// ---------------------------------------------------------------------------
// Life

TolvanApp::TolvanApp(BroxChannel* channel, bool primary) : AppBaseABC(channel), m_bPrimary(primary) {
    if (GetRefCount() == 1) {
        // The first application of the process: the statics that workers
        // only read are made here, before any worker runs.
        m_stream_format = GetStreamFormat();
        m_StreamManager = TolvanStreamManager::CreateTolvanStreamManager();
    }
    m_nKind = kKind;
    // Applications on one worker share a single context: the first that finds none of this type
    // creates it and later ones reuse it. With no worker nothing is assigned here, which is why
    // SendCommand and the destructor test m_pLink.
    ThreadABC* worker = channel != nullptr ? channel->GetWorker() : nullptr;
    if (worker != nullptr) {
        m_pLink = dynamic_cast<TolvanThreadContext*>(worker->GetContext());
        if (m_pLink == nullptr) {
            m_pLink = new TolvanThreadContext(worker);
            worker->SetContext(m_pLink);  // the worker owns it
        }
    }
    // exchange returns the previous value, so only the constructor that flips the flag fills the
    // tables. The destructor of the last application resets it, and a later first application
    // fills them again.
    if (!m_bStaticsInitialized.exchange(true)) InitStaticTables();
    Log("Creating %s TolvanApp for chan %d\n", m_bPrimary ? "primary" : "secondary",
        channel != nullptr ? channel->GetNumber() : 0);
    SetLocal(LS_IDLE);
    if (channel != nullptr) channel->SetStatus(BroxChannel::NotReady);
}

TolvanApp::~TolvanApp() {
    // Out of the stream manager first: its loop never touches the sockets
    // of an application it no longer knows.
    if (m_StreamManager != nullptr) m_StreamManager->RemoveClient(this);
    // A negative value means no socket is open, so descriptors are closed only when one was really
    // set.
    if (m_nRecordSocket >= 0) ::close(m_nRecordSocket);
    if (m_nPlaySocket >= 0) ::close(m_nPlaySocket);
    // The context belongs to the worker and can outlive this object, so every id that maps to it
    // has to go or the map would keep a dangling pointer. The search is by value because
    // m_nResourceId may have changed or been zeroed since an entry was made; erase returns the
    // next valid iterator.
    if (m_pLink != nullptr) {
        for (auto it = m_pLink->m_Ids.begin(); it != m_pLink->m_Ids.end();) {
            it = it->second == this ? m_pLink->m_Ids.erase(it) : std::next(it);
        }
    }
    // A count of 1 marks the last application. The shared manager is stopped only then, since
    // others would still rely on it, and clearing the flag lets the tables be built anew.
    if (GetRefCount() == 1) {
        TolvanStreamManager::StopTolvanStreamManager(m_StreamManager);
        m_StreamManager = nullptr;
        m_bStaticsInitialized = false;
    }
}

// Builds the two lookups from reply words to events and registers the rows of the local state
// machine. A new reply word needs an entry in one of the maps, and a new step in a chain needs a
// row as well.
void TolvanApp::InitStaticTables() {
    // Words that end an operation as far as the script is concerned. Several words may share one
    // event: "/c", "nans" and "/ans" all become E_CONNECT.
    static const std::pair<const char*, int> kEvents[] = {
        {"/c", EventAbstr::E_CONNECT},
        {"nans", EventAbstr::E_CONNECT},
        {"/ans", EventAbstr::E_CONNECT},
        {"/play", EventAbstr::E_PLAY_DONE},
        {"/end", EventAbstr::E_DROPPED},
        {"/ptone", EventAbstr::E_DIALED},
        {"/rec", EventAbstr::E_RECORD_DONE},
        {"/csp", EventAbstr::E_STREAM_DONE},
        {"/abort", EventAbstr::E_RESET},
        {"rend", EventAbstr::E_VXML_DONE},
        {"/conf_create", EventAbstr::E_CONFERENCE_STARTED},
        {"/conf_destroy", EventAbstr::E_CONFERENCE_ENDED},
        {"/conf_add", EventAbstr::E_CONFERENCE_ADDED},
        {"/conf_rm", EventAbstr::E_CONFERENCE_REMOVED},
        {"/fxsend", EventAbstr::E_FAX_SEND_DONE},
        {"/fxrecv", EventAbstr::E_FAX_RECV_DONE},
    };
    // Words that move the local state machine. "/fxsend" and "/fxrecv" stand in both maps, so one
    // word can have a script event and a local event.
    static const std::pair<const char*, int> kLocalEvents[] = {
        {"/reg", LE_REG},     {"/crit", LE_CRIT},     {"/get", LE_GET},        {"/cmode", LE_CMODE},
        {"ncall", LE_NCALL},  {"nrel", LE_NREL},      {"/lstn", LE_LSTN},      {"/dig", LE_DIG},
        {"/ops", LE_OPS},     {"rcrd", LE_RCRD},      {"recsst", LE_RECSST},   {"plrd", LE_PLRD},
        {"/fxsend", LE_FXSEND}, {"/fxrecv", LE_FXRECV}, {"fxsendrd", LE_FXSENDRD}, {"fxrecvrd", LE_FXRECVRD},
    };
    // This can run more than once in a process, so entries from an earlier round are dropped
    // first.
    m_event_map.clear();
    m_local_event_map.clear();
    for (const auto& [word, event] : kEvents) m_event_map[word] = event;
    for (const auto& [word, event] : kLocalEvents) m_local_event_map[word] = event;

    // One transition: in this state, this event runs the handler, and next is the state that goes
    // with it. The states and events are held as int and cast back when registered.
    struct Row {
        int state;
        int event;
        LocalHandler handler;
        int next;
    };
    // Dial shows how rows chain: it sets LS_DIAL_VOICE, "/get" runs LSTHLstnTN and leads to
    // LS_DIAL_LISTEN, then "/lstn" runs LSTHDialPtone and leads to LS_IDLE. LS_ANY rows serve
    // words that may come outside a particular chain, such as a release of the call or a fax
    // stream becoming ready.
    static const Row kRows[] = {
        {LS_MAKECALL_NETWORK, LE_GET, LSTHMakecallCall, LS_IDLE},
        {LS_WAITEVENT, LE_NREL, LSTHWaitevent, LS_IDLE},
        {LS_ANY, LE_NREL, LSTHWaitevent, LS_IDLE},
        {LS_ROUTE_LISTEN1, LE_LSTN, LSTHRouteLstn1, LS_ROUTE_LISTEN2},
        {LS_ROUTE_LISTEN2, LE_LSTN, LSTHRouteLstn2, LS_IDLE},
        {LS_DIAL_VOICE, LE_GET, LSTHLstnTN, LS_DIAL_LISTEN},
        {LS_DIAL_LISTEN, LE_LSTN, LSTHDialPtone, LS_IDLE},
        {LS_DIGITS_VOICE, LE_GET, LSTHLstnFN, LS_DIGITS_LISTEN},
        {LS_DIGITS_LISTEN, LE_LSTN, LSTHGetDig, LS_DIGITS_WAIT},
        {LS_DIGITS_WAIT, LE_DIG, LSTHGetRes, LS_IDLE},
        {LS_PLAY_VOICE, LE_GET, LSTHLstnTN, LS_PLAY_LISTEN},
        {LS_PLAY_LISTEN, LE_LSTN, LSTHPlayPlay, LS_IDLE},
        {LS_PLAYSTREAM_VOICE, LE_GET, LSTHLstnTN, LS_PLAYSTREAM_LISTEN},
        {LS_PLAYSTREAM_LISTEN, LE_LSTN, LSTHPlayStreamPlay, LS_PLAYSTREAM_READY},
        {LS_PLAYSTREAM_READY, LE_PLRD, LSTHStreamOutConnect, LS_IDLE},
        {LS_FAX_GRANT, LE_GET, LSTHLstnNF, LS_FAX_LISTEN1},
        {LS_FAX_LISTEN1, LE_LSTN, LSTHLstnVF, LS_FAX_LISTEN2},
        {LS_FAX_LISTEN2, LE_LSTN, LSTHFaxContinue, LS_IDLE},
        {LS_ANY, LE_FXSENDRD, LSTHStreamOutConnect, LS_IDLE},
        {LS_ANY, LE_FXRECVRD, LSTHStreamInConnect, LS_IDLE},
        {LS_RECORD_VOICE, LE_GET, LSTHLstnFN, LS_RECORD_LISTEN},
        {LS_RECORD_LISTEN, LE_LSTN, LSTHRecMRecM, LS_IDLE},
        {LS_RECSTREAM_VOICE, LE_GET, LSTHLstnFN, LS_RECSTREAM_LISTEN},
        {LS_RECSTREAM_LISTEN, LE_LSTN, LSTHRecSRecS, LS_RECSTREAM_READY},
        {LS_RECSTREAM_READY, LE_RCRD, LSTHStreamInConnect, LS_RECSTREAM_STARTED},
        {LS_RECSTREAM_STARTED, LE_RECSST, LSTHRecSConf, LS_IDLE},
        {LS_CONF_ADD, LE_GET, LSTHAddConf, LS_IDLE},
    };
    for (const Row& row : kRows) {
        AddLocalEvent(static_cast<LocalState>(row.state), static_cast<LocalEvent>(row.event), row.handler,
                      static_cast<LocalState>(row.next));
    }
}

// ---------------------------------------------------------------------------
// Helpers

void TolvanApp::Log(const char* format, ...) const {
    // The log belongs to the channel, so an application without one drops its messages.
    if (m_pChannel == nullptr) return;
    va_list args;
    va_start(args, format);
    m_pChannel->vlog(VruLog::V_INFO, format, args);
    va_end(args);
}

void TolvanApp::LogAt(VruLog::LogLevel level, const char* format, ...) const {
    if (m_pChannel == nullptr) return;
    va_list args;
    va_start(args, format);
    m_pChannel->vlog(level, format, args);
    va_end(args);
}

// An absent key reads as an empty string. Numeric fields passed through atoi then become 0, and a
// reply without "st" passes CheckResult.
std::string TolvanApp::LastValue(const char* key) const {
    auto it = m_LastReply.find(key);
    return it != m_LastReply.end() ? it->second : std::string();
}

// Composes and sends one line. With both flags, "c=end" on channel 3 with resource id 42 goes out
// as "c=end id=42 uid=3". An id of 0 means none is held and is left out. The result of the send is
// discarded, so callers go on as if the line had left.
void TolvanApp::SendCommand(const std::string& text, bool withId, bool withUid) {
    std::string line = text;
    if (withId && m_nResourceId != 0) line += " id=" + std::to_string(m_nResourceId);
    if (withUid && m_pChannel != nullptr) line += " uid=" + std::to_string(m_pChannel->GetNumber());
    Log("<- '%s'\n", line.c_str());
    // Added after logging, so the log shows the command without its line terminator.
    line += "\n";
    if (m_pLink != nullptr) (void)BroxChannel::SendData(m_pLink->m_nSocket, line);
}

// Builds the range of resource numbers a "c=get" may choose from. The base depends on whether this
// side is sender or receiver; a voice or fax offset replaces it if that setting is not empty.
std::string TolvanApp::GenerateRr(bool whole, RRType type) const {
    const bool sender = IsSender();
    int base = ConfInt(sender ? "SenderChannelOffset" : "ReceiverChannelOffset");
    const char* special = nullptr;
    if (type == RR_VOICE) special = sender ? "VoiceSenderChannelOffset" : "VoiceReceiverChannelOffset";
    if (type == RR_FAX) special = sender ? "FaxSenderChannelOffset" : "FaxReceiverChannelOffset";
    if (special != nullptr && !Conf(special).empty()) base = ConfInt(special);
    // Placed after the voice and fax choice on purpose: a secondary application uses this offset
    // whatever the resource type.
    if (!m_bPrimary) base = ConfInt("DISenderChannelOffset");
    int first = base;
    int last = base;
    // Without fixed mapping the range spans the channels of all threads: 2 threads of 24 channels
    // with base 101 give "rr=101-148". With fixed mapping channel 5 gets just its own number,
    // "rr=105-105". Channel numbers count from 1 here, hence the minus 1.
    if (whole || !BroxChannel::ModifierPresent(nullptr, "FixedResourceMapping", true)) {
        last = ConfInt("NumberOfThreads") * ConfInt("NumberOfChannels") + base - 1;
    } else {
        const int number = m_pChannel != nullptr ? m_pChannel->GetNumber() : 1;
        first = last = base + number - 1;
    }
    return "rr=" + std::to_string(first) + "-" + std::to_string(last);
}

// Maps two settings to the format name used in stream commands. For ADPCM the voice type does not
// matter; an unknown pair falls back to "alaw64" with a warning, so the result is never empty. The
// constructor stores it once, so a later change of the settings has no effect while applications
// exist.
std::string TolvanApp::GetStreamFormat() {
    const std::string sample = Conf("VoiceSampleType");
    const std::string voice = Conf("VoiceType");
    if (sample == "PCM" && voice == "Alaw") return "alaw64";
    if (sample == "PCM" && voice == "Ulaw") return "ulaw64";
    if (sample == "ADPCM") return "oki32";
    EngineLogLine(VruLog::V_WARNING, "CLI format cannot be set from '%s','%s', '%s' assumed\n", sample.c_str(),
               voice.c_str(), "alaw64");
    return "alaw64";
}

// Joins pairs as key=value, quoting a value only if it contains a space: c=play and file=a b
// become "c=play file='a b' ". The trailing space stays.
std::string TolvanApp::ConstructMessage(Pairs pairs) {
    std::string text;
    for (const auto& [key, value] : pairs) {
        text += key + "=";
        text += value.find(' ') != std::string::npos ? "'" + value + "'" : value;
        text += " ";
    }
    return text;
}

// Judges the last reply. Only st equal to "0" is a failure; a missing or different value counts as
// success. Handlers return on false, so a failed step sends no further command and raises no
// script event.
bool TolvanApp::CheckResult(const char* label) {
    const std::string st = LastValue("st");
    const std::string rc = LastValue("rc");
    const bool failed = st == "0";
    const char* status = failed ? "FAILED - NOT continuing" : "- success";
    if (failed) Wserver::Manifest(std::string(label) + "'" + rc + "'" + status);
    LogAt(failed ? VruLog::V_WARNING : VruLog::V_INFO, "%s (%s) %s\n", label, rc.c_str(), status);
    return !failed;
}

// Asks for a voice resource, or goes on at once if the call already has one. In the second case no
// reply will come, so LE_GET is raised locally and the same table row runs. Callers therefore set
// their local state before calling this; set afterwards, it would overwrite the state the handler
// has moved to.
void TolvanApp::GetVoice() {
    if (m_bVoiceTaken) {
        LogAt(VruLog::V_VERBOSE, "Skipping getting voice id\n");
        HandleLocalEvent(static_cast<LocalEvent>(LE_GET));
        return;
    }
    Send("c=get rt=voice " + GenerateRr(false, RR_VOICE));
    // Set when the request is sent, not when it is granted, and cleared by Hangup so that the next
    // call asks again.
    m_bVoiceTaken = true;
}

// Like GetVoice, but with a fax resource in hand the two listen steps are skipped too: the state
// jumps to LS_FAX_LISTEN2 and LE_LSTN runs LSTHFaxContinue straight away. The fax fields must thus
// be complete before this is called.
void TolvanApp::GetFax() {
    if (m_bFaxTaken) {
        LogAt(VruLog::V_VERBOSE, "Skipping getting voice id\n");
        SetLocal(LS_FAX_LISTEN2);
        HandleLocalEvent(static_cast<LocalEvent>(LE_LSTN));
        return;
    }
    Send("c=get rt=fax " + GenerateRr(false, RR_FAX));
    m_bFaxTaken = true;
    SetLocal(LS_FAX_GRANT);
}

// The map entry is removed first, because the id that keys it is lost once it is zeroed. With an
// id of 0, SendCommand adds no id to later lines.
void TolvanApp::CleanupCall(std::map<int, TolvanApp*>& ids) {
    ids.erase(m_nResourceId);
    m_nResourceId = 0;
    Log("Cleaned up the channel for new call\n");
}

// Passes a finished event to the script. It chooses the script thread that will receive the event,
// makes sure that thread has a command, and lets this command react.
void TolvanApp::ProcessEvent(EventAbstr::Event event) {
    BroxChannel* channel = m_pChannel;
    if (channel == nullptr) return;
    const CommandABC* current = channel->GetCurrentCommand();
    LogAt(VruLog::V_VERBOSE, "Chan %d, '%s', event '%s', cur cmd %d\n", channel->GetNumber(),
          m_bPrimary ? "primary" : "secondary", EventAbstr::GetEventName(event).c_str(),
          current != nullptr ? current->GetNumber() : -1);
    // Done before the command runs, since the command may start a new operation with its own local
    // state, which a later reset would wipe out.
    SetLocal(LS_IDLE);
    channel->SetEventSource(this);
    if (event == EventAbstr::E_ACCEPT) channel->SetVariable("$BROXOutputValue", m_bPrimary ? "Primary" : "Secondary");
    // Errors do not reach the current command. The script is moved to its BROXError handler under
    // the channel lock, and if it has none the error is only logged.
    if (event == EventAbstr::E_ERROR) {
        TarnLockHold hold(channel->GetLock(), kTagChannel);
        if (!channel->TransferInternal("BROXError")) {
            LogAt(VruLog::V_ERROR, "Error occured, no error handler, continuing\n");
        }
        return;
    }
    // A script thread that registered for this event takes it.
    if (ExecutionThread* handler = channel->GetExecThread(event)) channel->SetCurrentContext(handler, event);
    // With no thread current, neither from before nor from the registration above, the main thread
    // takes the event.
    if (channel->GetCurrentThread() == nullptr) channel->SetCurrentThread(channel->GetMainThread());
    ExecutionThread* thread = channel->GetCurrentThread();
    // A thread that has not yet run anything has no command to receive the event, so command 0
    // stands in for it.
    if (thread != nullptr && thread->GetCurrentCommand() == nullptr) {
        LogAt(VruLog::V_WARNING, "Setting command number to 0. May be ok.\n");
        thread->SetCurrentCommand(CommandABC::GetCommand(0u));
    }
    const CommandABC* command = channel->GetCurrentCommand();
    if (command == nullptr) return;
    command->Event(event, channel, "");
    // Comes last, after the command pointer has had its final use.
    channel->FreeRetiredCommands();
}

// ---------------------------------------------------------------------------
// Operations

const std::string TolvanApp::GetAppStatus() const {
    // The base class text has no fixed length; snprintf cuts the result to the buffer and always
    // terminates it.
    char text[200];
    snprintf(text, sizeof(text), "App: %s, CLI : lcrn %d, lstt %d\n", AppBaseABC::GetAppStatus().c_str(),
             m_nResourceId, static_cast<int>(m_LocalState.load()));
    return text;
}

// Stops the manager for the whole process, not just for this channel. With the pointer null,
// PlayStream, RecordStream and streamed faxes refuse to start, and the destructor skips its
// RemoveClient call.
void TolvanApp::FullStop() {
    TolvanStreamManager::StopTolvanStreamManager(m_StreamManager);
    m_StreamManager = nullptr;
}

// Ignores the kind of kill and only sends the request. The answering word "/abort" stands for
// E_RESET in m_event_map.
bool TolvanApp::Kill(KillType) {
    Log("Kill\n");
    Send("c=abort");
    return true;
}

bool TolvanApp::Hangup(std::string) {
    Log("Hangup\n");
    SetStatus(OnHook);
    // Resources are held per call. If these flags survived the hangup, GetVoice and GetFax would
    // skip the request in the next call.
    m_bVoiceTaken = false;
    m_bFaxTaken = false;
    m_nFaxOperation = FAX_NONE;
    Send("c=end");
    SetLocal(LS_IDLE);
    StreamCallState(static_cast<BroxChannel::StreamCallPhase>(2), nullptr);
    return true;
}

// Leaves the local state alone, because the answer needs no further step: "/ans" maps directly to
// E_CONNECT.
bool TolvanApp::Answer() {
    Log("Answer\n");
    SetStatus(OffHook);
    Send("c=ans");
    StreamCallState(static_cast<BroxChannel::StreamCallPhase>(1), nullptr);
    return true;
}

bool TolvanApp::TransferCall(std::string) {
    Log("Transfer Call - not implemented\n");
    return true;
}

// The digits wait in a member until LSTHDialPtone sends them, two replies later or one if the
// voice resource is already held.
bool TolvanApp::Dial(std::string digits) {
    Log("Dial '%s'\n", digits.c_str());
    m_sDialDigits = digits;
    SetLocal(LS_DIAL_VOICE);
    GetVoice();
    return true;
}

// Starts by asking for an id. LSTHMakecallGetVPath stores that id and asks for a network resource,
// then LSTHMakecallCall places the call with the numbers saved here, ani as "orig" and dnis as
// "dest".
bool TolvanApp::MakeCall(std::string ani, std::string dnis) {
    Log("Makecall\n");
    m_sCalling = ani;
    m_sCalled = dnis;
    Send("c=get rt=id " + GenerateRr(false, RR_PLAIN));
    SetLocal(LS_MAKECALL_ID);
    StreamCallState(static_cast<BroxChannel::StreamCallPhase>(1), nullptr);
    return true;
}

// The comma separated list is split here and joined again in LSTHPlayPlay, once the listen step
// has succeeded.
bool TolvanApp::PlayPrompts(std::string prompts, int) {
    Log("PlayPrompts '%s'\n", prompts.c_str());
    m_Prompts = CommandABC::Split(prompts, ',');
    SetLocal(LS_PLAY_VOICE);
    GetVoice();
    return true;
}

// Only stores the arguments; RecordLine decides later whether terminate is a length or a mode. A
// timeout that is not a number becomes 0.
bool TolvanApp::Record(std::string message, std::string terminate, std::string timeout) {
    Log("Record, prompt '%s', term '%s'\n", message.c_str(), terminate.c_str());
    m_sRecordMessage = message;
    m_sRecordTerminate = terminate;
    m_nTimeout = atoi(timeout.c_str());
    SetLocal(LS_RECORD_VOICE);
    GetVoice();
    return true;
}

bool TolvanApp::Recognize(std::string, std::string) {
    Log("Recognize - not implemented\n");
    return true;
}

// The duration goes into the command as given, unlike RecordStream, which divides its own by 10.
// The digits arrive through LSTHGetRes.
bool TolvanApp::GetDigits(int count, int duration, bool clear) {
    Log("GetDigits\n");
    m_nDigitCount = count;
    m_nTimeout = duration;
    m_bDigitClear = clear;
    SetLocal(LS_DIGITS_VOICE);
    GetVoice();
    return true;
}

// Sends nothing and returns at once; the state merely records what the script is waiting for.
bool TolvanApp::WaitCall() {
    Log("Waitcall\n");
    SetLocal(LS_WAITCALL);
    return true;
}

// Only marks the wait. A release word "nrel" then runs LSTHWaitevent, which reports E_DISCONNECT.
bool TolvanApp::WaitEvent() {
    Log("Waitevent\n");
    SetLocal(LS_WAITEVENT);
    return true;
}

bool TolvanApp::SendFax(std::string file, std::string format, std::string pages, std::string resolution,
                        bool fromFile) {
    // These members are filled before GetFax, which may run LSTHFaxContinue within the same call
    // and build the command from them.
    m_nFaxOperation = fromFile ? FAX_SEND_FILE : FAX_SEND_STREAM;
    m_sFaxFile = file;
    m_sFaxFormat = format;
    m_sFaxPages = pages;
    m_sFaxResolution = resolution;
    // A streamed fax is read on this side, so the file is registered with the manager before the
    // exchange begins. For a file fax the name and path go into the command instead.
    if (m_nFaxOperation == FAX_SEND_STREAM) {
        if (m_StreamManager == nullptr) {
            LogAt(VruLog::V_ERROR, "No stream manager: the script has no streaming command\n");
            return false;
        }
        m_StreamManager->AddPlayStream("faxes" + Globals::sep + file, this);
    }
    GetFax();
    return true;
}

bool TolvanApp::ReceiveFax(std::string file, std::string format, bool toFile) {
    m_nFaxOperation = toFile ? FAX_RECV_FILE : FAX_RECV_STREAM;
    m_sFaxFile = file;
    m_sFaxFormat = format;
    if (m_nFaxOperation == FAX_RECV_STREAM) {
        if (m_StreamManager == nullptr) {
            LogAt(VruLog::V_ERROR, "No stream manager: the script has no streaming command\n");
            return false;
        }
        // Registered before the resource is requested, so the manager knows this client by the
        // time a record socket is set. The result of mkdir is ignored since it also fails when the
        // directory already exists.
        m_StreamManager->AddRecordClient(this);
        ::mkdir("faxes", 0755);
        // The output stream belongs to the channel, so without a channel none is opened.
        if (m_pChannel != nullptr) {
            (void)m_pChannel->OpenOutputStream("faxes" + Globals::sep + TarnUtils::SafeFileName(file));
        }
    }
    GetFax();
    return true;
}

// Queues the file and starts the chain get, listen, play. The reply "plrd" then carries the
// address to which LSTHStreamOutConnect opens the play socket. The block number is only logged.
bool TolvanApp::PlayStream(int block, std::string message) {
    Log("PlayStream, block %d, file '%s'\n", block, message.c_str());
    if (message.empty()) {
        LogAt(VruLog::V_WARNING, "PlayStream without a prompt name refused\n");
        return false;
    }
    if (m_StreamManager == nullptr) {
        LogAt(VruLog::V_ERROR, "No stream manager: the script has no streaming command\n");
        return false;
    }
    m_StreamManager->AddPlayStream("prompts" + Globals::sep + message, this);
    SetLocal(LS_PLAYSTREAM_VOICE);
    GetVoice();
    return true;
}

// Turns a party from the script into a resource id. A text starting with a nonzero number is that
// id, so "42" gives 42. "Secondary" gives the id of the channel's secondary application, or 0 if
// there is none of this type. Other text, an empty string included, means this application.
int TolvanApp::PartyId(const std::string& party) const {
    const int id = atoi(party.c_str());
    if (id != 0) return id;
    if (party == "Secondary") {
        const auto* secondary =
            m_pChannel != nullptr ? dynamic_cast<const TolvanApp*>(m_pChannel->GetSecondary()) : nullptr;
        return secondary != nullptr ? secondary->m_nResourceId : 0;
    }
    return m_nResourceId;
}

// The listener goes into "id" and the source into "idt": listener 5 and source 7 give "c=lstn
// rt=network idt=7 rtt=network id=5".
std::string TolvanApp::RouteLine(int listenerId, int listenToId) const {
    return "c=lstn rt=network idt=" + std::to_string(listenToId) + " rtt=network id=" + std::to_string(listenerId);
}

bool TolvanApp::Route(std::string first, std::string second, std::string mode, std::string, std::string,
                      std::string) {
    Log("Route\n");
    m_sRouteMode = mode;
    // Kept only for full duplex, where LSTHRouteLstn1 needs the parties again to send the opposite
    // direction.
    if (mode == "FullDuplex") {
        m_sRouteFirst = first;
        m_sRouteSecond = second;
    }
    // The line already has an "id" naming the listener, so SendCommand must not append this
    // application's own id as a second one.
    SendCommand(RouteLine(PartyId(first), PartyId(second)), false, true);
    SetLocal(LS_ROUTE_LISTEN1);
    return true;
}

// Sends the same request as Hangup but leaves the hook status, resource flags and local state
// untouched.
bool TolvanApp::Cleanup() {
    Log("Cleanup\n");
    Send("c=end ");
    return true;
}

bool TolvanApp::Conference(CAType action, long channelNumber, std::string method, bool& done, std::string name,
                           int minCallers, int maxCallers) {
    // Set before the switch, so the caller sees it even when a channel is not found and false is
    // returned.
    done = true;
    switch (action) {
        case CA_CREATE:
            Log("Establishing Conference\n");
            Send("c=conf_create conf=" + Quoted(name) + " minc=" + std::to_string(minCallers) +
                 " maxc=" + std::to_string(maxCallers));
            return true;
        case CA_DESTROY:
            Log("Conference closed\n");
            Send("c=conf_destroy ");
            return true;
        // Adding takes two steps: a conference resource is requested here, and its reply runs
        // LSTHAddConf, which sends "c=conf_add" with the method saved in lower case.
        case CA_ADD: {
            m_sConferenceMethod = CommandABC::ToLower(method);
            m_pConferenceChannel = ThreadABC::GetChan(static_cast<int>(channelNumber));
            if (m_pConferenceChannel == nullptr) {
                LogAt(VruLog::V_WARNING, "Could not find channel %ld\n", channelNumber);
                return false;
            }
            Send("c=get rt=conference conf=" + Quoted(name) + " mthd=" + m_sConferenceMethod);
            SetLocal(LS_CONF_ADD);
            return true;
        }
        case CA_REMOVE: {
            BroxChannel* removed = ThreadABC::GetChan(static_cast<int>(channelNumber));
            if (removed == nullptr) {
                LogAt(VruLog::V_WARNING, "Could not find channel %ld\n", channelNumber);
                return false;
            }
            // The member is identified by the resource id of the other channel's primary
            // application; 0 is sent if that application is missing or of another type.
            const auto* other = dynamic_cast<const TolvanApp*>(removed->GetPrimary());
            const int id = other != nullptr ? other->m_nResourceId : 0;
            Send("c=conf_rm idc=" + std::to_string(id));
            Log("Conference remove chan %d, id %d\n", removed->GetNumber(), id);
            // Follows the removal, so the conference resource is released only after the member
            // has been asked to leave.
            Send("c=free rt=conference");
            return true;
        }
        default:
            return true;
    }
}

bool TolvanApp::RecordStream(int duration, bool bargeIn, bool vad, int size, bool repeat) {
    Log("RecordStream, duration %d, barge %d, vad %d, size %d, rep %d\n", duration, bargeIn ? 1 : 0, vad ? 1 : 0,
        size, repeat ? 1 : 0);
    if (m_StreamManager == nullptr) {
        LogAt(VruLog::V_ERROR, "No stream manager: the script has no streaming command\n");
        return false;
    }
    // Integer division: 605 becomes 60, and values below 10 become 0.
    m_nRecStreamDuration = duration / 10;
    m_bBargeIn = bargeIn;
    m_bVad = vad;
    m_nBufferSize = size;
    m_nRepeat = repeat ? 1 : 0;
    // Done before the voice request, so the manager already knows this client when
    // LSTHStreamInConnect sets the record socket and wakes it.
    m_StreamManager->AddRecordClient(this);
    SetLocal(LS_RECSTREAM_VOICE);
    GetVoice();
    return true;
}

bool TolvanApp::HandleVxml(VxmlOperation operation, std::string, std::string, std::string, std::string) {
    if (operation != VXML_START && operation != VXML_STOP) {
        LogAt(VruLog::V_WARNING, "Unrecognized vxml operation is not handled\n");
        Globals::brox_user_exit(1);
    }
    return true;
}

void TolvanApp::SetLocalState(LocalState state) { m_LocalState = state; }

void TolvanApp::ProcessUserCommand(std::string) {
    EngineLogLine(VruLog::V_WARNING, "TolvanApp: User commands are not implemented\n");
}

// ---------------------------------------------------------------------------
// Composed lines

std::string TolvanApp::RecordLine() const {
    // Reads m_sRecordTerminate in two ways. A number gives a length, so "300" yields " dur=30 ".
    // "TT" gives a "#" terminator and a length from the timeout, so 120 yields " term=# dur=10 ".
    // Other text, and numbers below 10 because of the division, add no timing.
    std::string timing;
    const int tenths = atoi(m_sRecordTerminate.c_str()) / 10;
    if (tenths != 0) {
        timing = " dur=" + std::to_string(tenths) + " ";
    } else if (m_sRecordTerminate == "TT") {
        timing = " term=# dur=" + std::to_string(m_nTimeout / 10 - 2) + " ";
    }
    // The timing text has a space on both sides; when it is empty a single space takes its place,
    // or "cdb=1" and "file=" would run together.
    return "c=rec app=0 cdb=1" + (timing.empty() ? std::string(" ") : timing) + "file=" + m_sRecordMessage +
           " path=" + Conf("PathRecordings");
}

std::string TolvanApp::RecordStreamLine() const {
    std::string line = "c=rec str=1 sfmt=" + m_stream_format + " dur=" + std::to_string(m_nRecStreamDuration);
    // The modifier is looked up per channel, so without a channel csp=1 is requested.
    if (m_pChannel != nullptr && BroxChannel::ModifierPresent(m_pChannel, "no_CSP", false)) {
        Log("no_CSP modifier present, csp is not used\n");
    } else {
        line += " csp=1";
    }
    line += " term=# nd=1 ";
    line += m_bVad ? "vad=1 " : " ";
    if (m_bBargeIn) line += "bgin=1";
    return line;
}

std::string TolvanApp::FaxLine() const {
    // Chooses the command from the stored operation. File transfers name the file and its
    // directory, while the streamed ones name neither, since the data passes through a socket. An
    // unknown operation gives an empty string, which LSTHFaxContinue treats as nothing to send.
    switch (m_nFaxOperation) {
        case FAX_SEND_FILE: {
            // Only the exact text "High" asks for high resolution; any other value sends 0.
            std::string line = "c=fxsend file=" + m_sFaxFile + " hires=" + (m_sFaxResolution == "High" ? "1" : "0");
            if (m_sFaxPages != "0") line += " offset=" + m_sFaxPages;
            return line + " path=" + Conf("PathPrompts") + " fmt=" + m_sFaxFormat;
        }
        case FAX_SEND_STREAM:
            return "c=fxsend str=1 ctime=3 sfmt=" + m_sFaxFormat + " hires=" + (m_sFaxResolution == "High" ? "1" : "0");
        case FAX_RECV_FILE:
            return "c=fxrecv file=" + m_sFaxFile + " path=" + Conf("PathRecordings");
        case FAX_RECV_STREAM:
            return "c=fxrecv str=1 ctime=3 sfmt=" + m_sFaxFormat;
        default:
            return "";
    }
}

std::string TolvanApp::GetDigitsLine() const {
    // Four digits with a duration of 50 and clearing on give "c=dig nd=4 dur=50 cdb=1".
    return "c=dig nd=" + std::to_string(m_nDigitCount) + " dur=" + std::to_string(m_nTimeout) +
           " cdb=" + (m_bDigitClear ? "1" : "0");
}

// ---------------------------------------------------------------------------
// Stream connections

bool TolvanApp::WriteId(int socket, unsigned id) {
    // Returns true on failure and false on success, so OpenStream reads a true result as an error.
    // For a descriptor of 0 or -1 it also moves the script to its BROXError handler, under the
    // channel lock.
    if (socket == 0 || socket == -1) {
        EngineLogLine(VruLog::V_WARNING, "Socket closed - %d, will not write ID\n", socket);
        if (m_pChannel != nullptr) {
            TarnLockHold hold(m_pChannel->GetLock(), kTagChannel);
            m_pChannel->TransferInternal("BROXError");
        }
        return true;
    }
    // The id travels as four bytes in network order: 258 is sent as 00 00 01 02 whatever the byte
    // order of this machine.
    const uint32_t wire = htonl(id);
    // MSG_NOSIGNAL makes a connection closed by the peer come back as an error; otherwise SIGPIPE
    // would by default end the process. A partial write counts as failure too.
    const ssize_t sent = ::send(socket, &wire, sizeof(wire), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(sizeof(wire))) {
        Log("Unable to write id to the server, error %d\n", errno);
        return true;
    }
    Log("Wrote an id of %d:%lx(%lx) to socket %d - %d bytes\n", m_nResourceId,
        static_cast<unsigned long>(m_nResourceId), static_cast<unsigned long>(wire), socket, static_cast<int>(sent));
    return false;
}

int TolvanApp::OpenStream(bool fromServer) {
    // Opens a stream connection from the host, port and stream id in the last reply, so it must
    // run before another reply replaces them. Returns the connected socket, or -1 with nothing
    // left open. The flag changes only the log text.
    const std::string host = LastValue("host");
    const int port = atoi(LastValue("port").c_str());
    const auto id = static_cast<unsigned>(atoi(LastValue("strid").c_str()));
    const int socket = BroxChannel::GetConnectedSocket(host.c_str(), port, true);
    if (socket < 0) {
        LogAt(VruLog::V_WARNING, "Unable to connect to remote host for streaming - %d\n", socket);
        return -1;
    }
    if (fromServer) {
        Log("Connected to '%s:%d', socket %d\n", host.c_str(), port, socket);
    } else {
        Log("Created socket %d to '%s:%d' for play stream\n", socket, host.c_str(), port);
    }
    // The id is written before the socket is handed out, so it precedes any stream data. On
    // failure the socket is closed here, since the caller never sees it.
    if (WriteId(static_cast<unsigned>(socket), id)) {
        LogAt(VruLog::V_WARNING, "Unable to write an ID to the server\n");
        ::close(socket);
        return -1;
    }
    return socket;
}

// ---------------------------------------------------------------------------
// Handlers of the local state machine

void TolvanApp::LSTHMakecallGetVPath(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Get CRN")) return;
    // Stored before the next line is sent, because SendCommand adds the id from this member.
    self->m_nResourceId = atoi(self->LastValue("id").c_str());
    self->Send("c=get rt=network " + self->GenerateRr(false, RR_PLAIN));
}

void TolvanApp::LSTHMakecallCall(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Get network")) return;
    const int resource = atoi(self->LastValue("res").c_str());
    // Makes the granted resource number readable by the script; a reply without "res" sets it to
    // 0.
    self->m_pChannel->SetVariable("CLIResourceId", std::to_string(resource));
    self->Log("Set 0 CLIResourceId = %d\n", resource);
    self->Send("c=call dest=" + self->m_sCalled + " orig=" + self->m_sCalling);
}

void TolvanApp::LSTHWaitcall(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Incoming call")) return;
    BroxChannel* channel = self->m_pChannel;
    // Takes over the id and the numbers of an incoming call. The script variables must be set
    // before ProcessEvent, as the script command runs inside that call and may read them.
    self->m_nResourceId = atoi(self->LastValue("id").c_str());
    channel->SetVariable("$CLIId", std::to_string(self->m_nResourceId));
    channel->SetVariable("$BROXOutputValue", self->m_bPrimary ? "primary" : "secondary");
    channel->SetVariable("$BROXAni", self->LastValue("orig"));
    channel->SetVariable("$BROXDnis", self->LastValue("dest"));
    self->ProcessEvent(EventAbstr::E_CONNECT);
}

// Serves "nrel" both while the script waits for an event and, through the LS_ANY row, in other
// states.
void TolvanApp::LSTHWaitevent(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Incoming hangup")) return;
    self->ProcessEvent(EventAbstr::E_DISCONNECT);
}

// Lets the network side listen to the voice resource, the direction needed when this side produces
// the sound: dialing, playing prompts and play streams.
void TolvanApp::LSTHLstnTN(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Listen: previous 1")) return;
    const int resource = atoi(self->LastValue("res").c_str());
    self->m_pChannel->SetVariable("CLIResourceId", std::to_string(resource));
    self->Log("Set 1 CLIResourceId = %d\n", resource);
    self->Send("c=lstn rt=network rtt=voice");
}

// The reverse of LSTHLstnTN: the voice resource listens to the network, as needed for digits and
// recordings.
void TolvanApp::LSTHLstnFN(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Listen: previous 2")) return;
    const int resource = atoi(self->LastValue("res").c_str());
    self->m_pChannel->SetVariable("CLIResourceId", std::to_string(resource));
    self->Log("Set 2 CLIResourceId = %d\n", resource);
    self->Send("c=lstn rtt=network rt=voice");
}

// First half of the fax connection. LSTHLstnVF adds the opposite direction on the next "/lstn",
// and only then does LSTHFaxContinue send the fax command.
void TolvanApp::LSTHLstnNF(AppBaseABC* app) { Self(app)->Send("c=lstn rt=fax rtt=voxpath"); }

void TolvanApp::LSTHLstnVF(AppBaseABC* app) { Self(app)->Send("c=lstn rtt=fax rt=voxpath"); }

void TolvanApp::LSTHRouteLstn1(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Route: Listen 1")) return;
    // In other modes one direction is all that was asked for, so the route is complete here.
    if (self->m_sRouteMode != "FullDuplex") {
        self->ProcessEvent(kRouteDone);
        return;
    }
    // The parties are resolved again and swapped: if the first line made 5 listen to 7, this one
    // makes 7 listen to 5.
    const int first = self->PartyId(self->m_sRouteFirst);
    const int second = self->PartyId(self->m_sRouteSecond);
    self->SendCommand(self->RouteLine(second, first), false, true);
    self->SetLocal(LS_ROUTE_LISTEN2);
    // Both applications of the channel are put into the same state, so LSTHRouteLstn2 can run on
    // either of them.
    if (AppBaseABC* secondary = self->m_pChannel->GetSecondary()) {
        secondary->SetLocalStateValue(static_cast<LocalState>(LS_ROUTE_LISTEN2));
    }
}

void TolvanApp::LSTHRouteLstn2(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Route: Listen 2")) return;
    // The handler may be running on the secondary, but the route is reported through the primary;
    // this application is used only when there is no primary of this type.
    auto* primary = dynamic_cast<TolvanApp*>(self->m_pChannel->GetPrimary());
    (primary != nullptr ? primary : self)->ProcessEvent(kRouteDone);
}

void TolvanApp::LSTHPlayPlay(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Play:Listen")) return;
    std::string list;
    // Each prompt gets a comma after it, and the last one is cut off below: prompts a and b end up
    // as "file=a,b".
    for (const std::string& prompt : self->m_Prompts) list += prompt + ",";
    std::string line = "c=play cdb=1 nd=1 path=" + Conf("PathPrompts") + " file=" + list;
    line.pop_back();  // the last "," (or, for an empty list, the "=")
    self->Send(line);
}

void TolvanApp::LSTHPlayStreamPlay(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("PlayStream:Listen")) return;
    // No file is named: PlayStream has already registered it with the manager, which feeds the
    // socket opened on "plrd".
    self->Send("c=play str=1 sfmt=" + m_stream_format);
}

void TolvanApp::LSTHDialPtone(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Dialing: Listen")) return;
    // The digits are quoted so that a space among them does not split the field.
    self->Send("c=ptone dur=10 di=" + Quoted(self->m_sDialDigits));
}

void TolvanApp::LSTHGetDig(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Get digits: Listen")) return;
    self->Send(self->GetDigitsLine());
}

void TolvanApp::LSTHGetRes(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Get digits: Get Digit")) return;
    // Digits come separated by commas, so "1,2,3" is handed to the script as "123". The variable
    // is set before ProcessEvent because the command that reads it runs there.
    std::string digits = self->LastValue("di");
    std::erase(digits, ',');
    self->m_pChannel->SetVariable("$BROXOutputValue", digits);
    self->ProcessEvent(EventAbstr::E_DIGIT_AVAIL);
}

void TolvanApp::LSTHRecMRecM(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Recording: listen")) return;
    self->Send(self->RecordLine());
}

void TolvanApp::LSTHRecSRecS(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    if (!self->CheckResult("Recording stream: listen")) return;
    self->Send(self->RecordStreamLine());
}

void TolvanApp::LSTHRecSConf(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    // Nothing is left to do at this point: the record socket was already set by
    // LSTHStreamInConnect one step earlier.
    self->Log("Connect confirmed, streaming , socket %d\n", self->m_nRecordSocket.load());
}

void TolvanApp::LSTHStreamInConnect(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    // Opens the socket for incoming data, for recordings ("rcrd") and received faxes ("fxrecvrd").
    // The manager is woken after the socket is set, so its loop can find it; the wake-up is sent
    // even if the connection failed.
    const int socket = self->OpenStream(true);
    if (socket >= 0) self->SetRecordSocket(socket);
    if (m_StreamManager != nullptr) m_StreamManager->Wake();
}

void TolvanApp::LSTHStreamOutConnect(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    // The outgoing counterpart, for play streams ("plrd") and sent faxes ("fxsendrd"). It sets the
    // play socket in the same order, socket first and wake-up second.
    const int socket = self->OpenStream(false);
    if (socket >= 0) self->SetPlaySocket(socket);
    if (m_StreamManager != nullptr) m_StreamManager->Wake();
}

void TolvanApp::LSTHFaxContinue(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    // Reached from a "/lstn" reply or directly from GetFax when the fax resource is already held.
    // An empty line means the operation was reset, as Hangup does, and no command is sent.
    const std::string line = self->FaxLine();
    if (line.empty()) {
        EngineLogLine(VruLog::V_WARNING, "Wrong fax operation %d\n", self->m_nFaxOperation);
        return;
    }
    self->Send(line);
}

void TolvanApp::LSTHAddConf(AppBaseABC* app) {
    TolvanApp* self = Self(app);
    self->Log("Conference add chan %d, id %d\n",
              self->m_pConferenceChannel != nullptr ? self->m_pConferenceChannel->GetNumber() : 0,
              self->m_nResourceId);
    // The member added is this application's own network resource; the channel found by Conference
    // is used here only for the log, hence its null check.
    self->Send("c=conf_add rtc=network mthd=" + self->m_sConferenceMethod);
}

// The plug-in's factory.
extern "C" __attribute__((visibility("default"))) AppBaseABC* CreateObject(BroxChannel* channel, bool primary) {
    // C linkage keeps the name unmangled and default visibility exports it, so a loader can find
    // the function by its plain name.
    return new TolvanApp(channel, primary);
}
