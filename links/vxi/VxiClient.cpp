/*
 * Runs VoiceXML pages on the sessions of a call-handling service. Start-up sets up the interpreter
 * with its script, cache and fetch libraries, then puts a VxiSession with its own interpreter
 * thread in place of pooled sessions, up to the configured capacity. A ring stores the call's data
 * and leads, through the session state table, to HandleCallStart, which releases the waiting
 * interpreter thread. Later channel events update the session and pulse the latches that thread
 * waits on. Shared lists have a lock apiece, and sessions must be running before they are offered
 * as free.
 */
#include "VxiClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include "ClassChannel.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassPlayElement.h"
#include "ClassVormManager.h"
#include "InetFetcher.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "ManagerProcess.h"
#include "PlatformBase.h"
#include "SBcache.h"
#include "SBinet.h"
#include "SBjsi.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "VeskLog.h"
#include "VeskVxiLog.h"
#include "VxiCallData.h"
#include "VXIinet.h"
#include "VXIinterpreter.h"
#include "VxiLauncher.h"
#include "VxiSession.h"
#include "VxiStreamer.h"
#include "VxiTalkItem.h"
#include "VxiThread.h"
#include "platform/Clock.h"

// Counts the calls answered automatically; a manual answer leaves it unchanged. HandleStartRtpIn
// also uses its lowest bit to choose between two port blocks, so changing when it is incremented
// changes the ports that calls get.
std::atomic<unsigned> VxiClient::m_nCallCtr{0};

namespace {

// The channel's user attribute slot that holds its VxiSession. ClientInitSessions writes it and
// SessionOf casts it back without a check, so nothing else may be stored under this number.
constexpr int kVxiAttr = 103;
// Milliseconds a channel's thread is given to swap in its new session during ClientInitSessions:
// 60000 is one minute per channel.
constexpr int kDrainMs = 60000;
// Both periods are compared with ">", in whole seconds: a refresh 4 seconds after the last one is
// still skipped, one after 5 seconds runs.
constexpr long kRefreshSeconds = 4;
constexpr long kScanSeconds = 30;
// As the service has always had it: 60,000,000 seconds, not 60.
constexpr long kStuckTransactionSeconds = 60000000;
constexpr int kScanTag = 3065;
// The exit code of the process when the configured embedded library cannot be loaded. It differs
// from the 155 used for interpreter failures, so the two can be told apart from outside.
constexpr int kEmbeddedExit = 3;
constexpr int kLaunchTag = 2108;

// The time of the last scan for stuck transactions, shared by the clients of this process, unlike
// m_nLastRefresh, which belongs to one client. ClassClientHook claims a scan by changing it
// atomically.
std::atomic<long> g_nLastScan{0};

// The prefix of the resource paths published to the vorm manager. The "<#...>" parts are handed
// over as they stand; nothing here replaces them.
const char* const kService = "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/";

// A console line for the operator (wellhost prints it), else standard output.
void ConsoleLine(const std::string& text) {
    if (g_pProc != nullptr && g_pProc->HasOutput()) {
        g_pProc->Print(text);
    } else {
        fputs((text + "\n").c_str(), stdout);
    }
}

// Prefers the log of the class layer and falls back to the process log. The result can be null,
// which is why its callers test it before logging.
TarnLog* LayerLog() { return g_class != nullptr ? g_class->GetLog() : g_pLog; }

}  // namespace

// ---------------------------------------------------------------------------
// Life

static_assert(static_cast<int>(VxiStateEvent::Connected) == CE_CONNECTED);
static_assert(static_cast<int>(VxiStateEvent::RecognizerResponse) == CE_RECOGNIZER_RESPONSE);
static_assert(static_cast<int>(VxiStateEvent::SynthesizerResponse) == CE_SYNTHESIZER_RESPONSE);
static_assert(static_cast<int>(VxiStateEvent::RtpResponse) == CE_RTP_RESPONSE);

// The interpreter must come up or the process ends with 155, while a failing script, cache or
// fetch library is logged and the set-up goes on. The client stays in CLIENT_STARTING until
// ClientInitSessions has made the sessions and sets CLIENT_UP.
VxiClient::VxiClient(Manager* manager) : ClassClient(manager, true), m_PageStacks(VXI_INTERPRETER_STACK_BYTES) {
    m_pManager->m_nClientState = CLIENT_STARTING;
    const int rc = VXIinterpreterInit(nullptr, 100000, nullptr);
    if (rc != 0) {
        GetLog()->log(10501, nullptr, "!Unable to initialize vxi - %d, exiting", rc);
        fprintf(stderr, "Unable to initialize vxi - %d, exiting\n", rc);
        ExitProcess(155);
    }
    // The session state table's rows of channel events (VxiEndpoints holds the table).
    for (const VxiEndpoints::Row& row : VxiEndpoints::ChannelRows()) {
        // The row's event is cast straight to a channel event number. The static_asserts above
        // keep the two enumerations equal for the events both have; if one drifted, a transition
        // would wait for the wrong channel event.
        AddTransition(row.state, static_cast<int>(row.event), row.handler, static_cast<int>(row.next));
    }
    m_sDefaultRecognize = GetConfig("DefaultRecognizeCapability");
    m_sDefaultSpeak = GetConfig("DefaultSpeakCapability");
    // At least one streamer is made: a setting of 0 or -3 is raised to 1, as is an absent one by
    // its default. ClientInitSessions shares the sessions out among these by a modulo on their
    // number.
    const long streamers = GetConfigNumber("Streamers", 1);
    for (long i = 0; i < std::max(streamers, 1L); ++i) {
        m_Streamers.push_back(std::make_unique<VxiStreamer>(this, static_cast<int>(i)));
        m_Streamers.back()->Run();
    }
    m_sDefaultLanguage = GetConfig("DefaultLanguage");
    m_sAcceptableDigits = GetConfig("AcceptableDigits");
    m_sMrcpDtmfPayload = GetConfig("MrcpDtmfPayload");
    // Made before the three libraries below because they receive its raw pointer. It has to
    // outlive them, which holds as the destructor's body shuts them down before the members are
    // destroyed.
    m_pGlobalLog = std::make_unique<VeskVxiLog>(GetServiceName() + "-global", nullptr, GetServiceName());
    int result = SBjsiInit(m_pGlobalLog.get(), 102000, 16777216, 131072, 100000);
    if (result != 0) GetLog()->log(10503, nullptr, "!Unable to initialize jsi - %d\n", result);
    result = SBcacheInit(m_pGlobalLog.get(), 101000, L"./cache", 200, 20, 3600, 1, 1);
    if (result != 0) GetLog()->log(10503, nullptr, "!Unable to initialize cache - %d\n", result);
    result = SBinetInit(m_pGlobalLog.get(), 103000, nullptr, 0, L"Korvane/VESK", 0, 0);
    if (result != 0) GetLog()->log(10503, nullptr, "!Unable to initialize inet - %d\n", result);
    // No name means no embedded library, which is normal. With a name the library has to load, as
    // LoadEmbedded ends the process if it cannot.
    const std::string embedded = GetConfig("Embedded");
    if (!embedded.empty()) LoadEmbedded(embedded);
    // The channels fetch through the pool of this module (their wrappers
    // are made on first use).
    InetFetcher::Install(GetLog()->GetLog());
    // 0, also the default, quietly means no launcher. Ports 1 to 65535 start one; a value outside
    // that range, such as 70000 or -1, is logged and the service runs on without a launcher.
    const long launcherPort = GetConfigNumber("LauncherPort", 0);
    if (launcherPort > 0 && launcherPort <= 65535) {
        m_pLauncher = std::make_unique<VxiLauncher>(this, static_cast<int>(launcherPort));
        m_pLauncher->Run();
    } else if (launcherPort != 0) {
        GetLog()->log(10588, nullptr, "!LauncherPort %ld is no port, no launcher\n", launcherPort);
    }
    ReleasePool();  // the pool's set-up may run from here on
}

VxiClient::~VxiClient() {
    // Nothing is launched any more.
    m_pLauncher.reset();
    // No channel event reaches a session from here on. The interpreter
    // threads end while the timer is there: a page waiting in a field
    // clears its time-outs on it as it goes. The interpreters and the
    // interfaces go once no timer handler can reach them; the sessions
    // themselves go with the base.
    StopChannelCallbacks();
    // A copy of the list, used both before and after the timer stops, so m_SessionsLock is not
    // held while interpreter threads are ending. The threads of the whole list are stopped before
    // the first Shutdown takes an interpreter away.
    const std::vector<VxiSession*> sessions = GetVxiSessions();
    for (VxiSession* session : sessions) session->StopThread();
    StopTimer();
    for (VxiSession* session : sessions) session->Shutdown();
    // Nothing fetches through this module once it goes; the libraries set
    // up for it are let go (the document cache with what it holds).
    InetFetcher::Remove();
    // The reverse of the constructor's order: fetching, cache and script engine, then the
    // interpreter that was set up first. The global log they write to still exists here.
    SBinetShutdown();
    SBcacheShutdown();
    SBjsiShutdown();
    VXIinterpreterShutdown(nullptr);
    {
        // After RequestStop this list is already empty and nothing happens. Without that call, the
        // streamers end here.
        std::lock_guard<std::mutex> hold(m_StreamersLock);
        m_Streamers.clear();
    }
    // Last in the body, because the addresses kept in m_Embedded.functions point into this module
    // and are worthless once it is unloaded.
    if (m_Embedded.module) tarn::plat::UnloadModule(m_Embedded.module);
}

// Stops the launcher first, so that no new page comes in while the streamers go, and leaves the
// base class's stop for last. The launcher object itself stays until the destructor. A second call
// finds no streamers left and just repeats the other two stops.
void VxiClient::RequestStop() {
    if (m_pLauncher) m_pLauncher->Stop();
    std::vector<std::unique_ptr<VxiStreamer>> streamers;
    {
        std::lock_guard<std::mutex> hold(m_StreamersLock);
        // The streamers are moved out under the lock but destroyed after it is released, so a
        // thread that needs m_StreamersLock does not have to wait for them to end.
        streamers.swap(m_Streamers);
    }
    for (auto& streamer : streamers) {
        GetLog()->log(10505, nullptr, "Deleting streamer");
        streamer.reset();
        GetLog()->log(10506, nullptr, "Deleted streamer");
    }
    ClassClient::RequestStop();
}

// Gives null for an index past the end. The streamer stays owned by m_Streamers, so the pointer is
// good only until RequestStop or the destructor destroys the streamers.
VxiStreamer* VxiClient::GetStreamer(size_t index) const {
    return index < m_Streamers.size() ? m_Streamers[index].get() : nullptr;
}

// Returns a copy made under the lock, so callers can walk it, and do slow work on its sessions,
// without holding m_SessionsLock. It is empty until ClientInitSessions has published its sessions.
// The pointers carry no ownership.
std::vector<VxiSession*> VxiClient::GetVxiSessions() const {
    std::lock_guard<std::mutex> hold(m_SessionsLock);
    return m_VxiSessions;
}

// The way from a channel event to its session. The cast is right because ClientInitSessions stores
// a VxiSession under kVxiAttr; the event handlers treat a null result as "not ours" and return.
VxiSession* VxiClient::SessionOf(ClassChannel* channel) {
    return channel != nullptr ? static_cast<VxiSession*>(channel->GetUserAttr(kVxiAttr)) : nullptr;
}

// Reads an option from the "Environment" section of the channel's instance. An absent class layer,
// channel or instance gives an empty text, the same as an option not set, so callers apply their
// own default, for example port base 43000 in HandleInitRecognizerSession.
std::string VxiClient::Environment(ClassChannel* channel, const std::string& key) {
    ClassInstance* instance = channel != nullptr ? channel->GetInstance() : nullptr;
    if (g_class == nullptr || instance == nullptr) return "";
    return g_class->GetOption(instance->GetName(), "Environment", key);
}

// Works in three stages: take the old sessions off the free list, build a VxiSession with
// streamer, interpreter and thread object for each usable slot, then start the threads and offer
// the sessions. Work can reach the sessions only in the last stage, so new set-up steps belong
// before it.
void VxiClient::ClientInitSessions() {
    // No call may reach a session before it is a VoiceXML session with its
    // interpreter thread running: each joins the free list once it is.
    for (int index = 0; index < GetPoolSize(); ++index) {
        if (ClassSession* old = GetSession(index)) m_pManager->TakeOffFreeList(old);
    }
    GetLog()->log(10502, nullptr, "Initializing VXI sessions\n");
    // The number of VoiceXML sessions, limited by the pool: 100 with a pool of 60 gives 60.
    // Without the setting it is 0 and none are made, although the pool's old sessions have already
    // left the free list.
    const long capacity = GetConfigNumber("Capacity", 0);
    std::vector<VxiSession*> made;
    for (int index = 0; index < capacity && index < GetPoolSize(); ++index) {
        ClassSession* old = GetSession(index);
        ClassChannel* channel = old != nullptr ? old->GetChannel() : nullptr;
        // A slot without a channel gets no VoiceXML session. Its old session stays off the free
        // list, so no call is given to it.
        if (channel == nullptr) continue;
        // On the channel's own thread: no handler of the channel holds the
        // old session while it goes.
        VxiSession* session = nullptr;
        channel->Post([&] {
            session = new VxiSession(this, channel);
            ReplaceSession(index, session);
            // The new session is kept off the free list too. It has no interpreter and no running
            // thread yet; FreeSession below offers it once both are there.
            m_pManager->TakeOffFreeList(session);
            // The attribute goes in before the handler is registered: the handler finds its
            // session through it and drops an event for which SessionOf gives null.
            channel->SetUserAttr(kVxiAttr, session);
            channel->RegisterEventHandler(&ClassClient::ClassEventHandler);
        });
        // The posted work fills in the local variable session on the channel's thread, so it may
        // be read only after this wait. If it is still null, the slot is passed over.
        channel->Drain(kDrainMs);
        if (session == nullptr) continue;
        if (!m_Streamers.empty()) {
            // Hands the sessions out in turn. With 3 streamers, indexes 0, 3 and 6 go to streamer
            // 0, and index 7 goes to streamer 1 (7 % 3). The session and the streamer each learn
            // of the other, since the event handlers wake the streamer through the session.
            VxiStreamer* streamer = m_Streamers[static_cast<size_t>(index) % m_Streamers.size()].get();
            session->AudioSockets().SetStreamer(streamer);
            streamer->AddSession(session);
            session->log(10584, "Session handed to streamer %d\n", index % static_cast<int>(m_Streamers.size()));
        }
        VXIinterpreterInterface* interpreter = nullptr;
        // One interpreter per session, built on that session's own resources. It must be set
        // before the thread is started, and a failure here ends the whole process, not just this
        // session.
        const int rc = VXIinterpreterCreateResource(session->GetResources(), &interpreter);
        if (rc != 0) {
            GetLog()->log(10503, session, "!Unable to initialize vxi instance - %d, exiting", rc);
            fprintf(stderr, "Unable to initialize vxi instance - %d, exiting\n", rc);
            ExitProcess(155);
        }
        session->SetInterpreter(interpreter);
        auto thread = std::make_unique<VxiThread>(session);
        thread->SetClient(this);
        session->SetThread(std::move(thread));
        made.push_back(session);
    }
    // Returns once Run has returned for the whole list, so the sessions freed on the next line
    // have their threads. Swapping the two lines would let a call take a session that nobody
    // serves.
    StartThreads(made);
    for (VxiSession* session : made) m_pManager->FreeSession(session);
    {
        std::lock_guard<std::mutex> hold(m_SessionsLock);
        // Published after the threads run. Until here GetVxiSessions gives an empty list, so the
        // stuck-transaction scan and the start page find no sessions.
        m_VxiSessions = made;
    }
    m_pManager->m_nClientState = CLIENT_UP;
    PlatformBase::ProcessPlatformEvent(1, GetInstance(), "Set:Vxi started");
    // The capabilities are sent out after the sessions are free and the state is up, so a request
    // that follows at once can be served.
    m_pManager->SendOurCapabilities("");
    GetLog()->log(10504, nullptr, "Client sessions initialized\n");
    m_bStarted = true;
    // Held while waking, so RequestStop cannot move the streamers out and destroy them in the
    // middle of the loop.
    std::lock_guard<std::mutex> hold(m_StreamersLock);
    for (auto& streamer : m_Streamers) streamer->Wake();
}

void VxiClient::StartThreads(const std::vector<VxiSession*>& sessions) {
    // A thread takes a moment to start and signal it: they start side by
    // side, a batch at a time.
    constexpr size_t kBatch = 64;
    // For 150 sessions the batches are 0-63, 64-127 and 128-149. A batch is joined before the next
    // one begins, so no more than 64 helper threads exist at a time, and the function returns
    // after the last Run has come back.
    for (size_t first = 0; first < sessions.size(); first += kBatch) {
        std::vector<std::thread> starters;
        for (size_t i = first; i < std::min(first + kBatch, sessions.size()); ++i) {
            // The session pointer is copied into the lambda, because i has moved on by the time
            // the helper thread runs.
            starters.emplace_back([session = sessions[i]] { session->GetThread()->Run(); });
        }
        for (std::thread& starter : starters) starter.join();
    }
}

// ---------------------------------------------------------------------------
// Manager messages

void VxiClient::HandleClientRequest(ManagerMsg* message, const std::string& sessionId) {
    // The cast gives null both for an unknown id and for a session that is not a VoiceXML one. In
    // either case the message is logged and dropped.
    auto* session = dynamic_cast<VxiSession*>(m_pManager->FindSession(sessionId));
    if (session == nullptr) {
        GetLog()->log(10537, nullptr, "Unable to determine session 7 context for '%s'", sessionId.c_str());
        return;
    }
    GetLog()->log(10538, session, "~Client request %d ", message->m_nType);
    switch (message->m_nType) {
        case MM_REQUEST:
        case MM_REPLY:
            return;
        case MM_NEW_TRANSACTION: {
            std::shared_ptr<const RemoteService> origin = m_pManager->GetRemoteManager(message->m_sSourceInstance);
            if (!origin) {
                GetLog()->log(10577, session, "!Unable to find transaction originator for '%s' at '%s', msg '%s'\n",
                              message->m_sReplyAddress.c_str(), message->m_sSourceInstance.c_str(),
                              message->GetAsString().c_str());
            }
            // Set also when the originator was not found: nullopt then replaces the reply service
            // of the session's former transaction, so no answer goes to an earlier caller. A found
            // service is copied, so the session does not depend on the manager's entry.
            session->SetReplyService(origin ? std::optional<RemoteService>(*origin) : std::nullopt);
            GetLog()->log(10539, session, "New vxi session, reply addr for '%s' is %p",
                          message->m_sSourceInstance.c_str(), static_cast<const void*>(origin.get()));
            return;
        }
        case MM_REFUSED:
            session->RefuseTransaction(message, message->m_sSourceInstance);
            return;
        case MM_END_TRANSACTION:
            // Not lost: the call's end is acted on once the object is done.
            if (session->ObjectService().HoldEndForObject()) {
                message->m_nType = 0;
                GetLog()->log(10585, session, "Incoming end trans while talking to object ignored\n");
                return;
            }
            // The hangup mark comes before the request to end: with it set,
            // ClassClientEventHandler no longer relays the channel's events to an object but
            // handles them itself.
            session->SetHangup(true);
            session->RequestEndTrans();
            return;
        default:
            GetLog()->log(10542, session, "!Unable to react to msg %d in VxiClient", message->m_nType);
    }
}

// ---------------------------------------------------------------------------
// Hook, resources, sizes

std::string VxiClient::GetSizes() {
    // CheckAddGrammar grows the cache under this same lock, so the size cannot be read halfway
    // through an insertion.
    std::lock_guard<std::mutex> hold(m_ClientLock);
    return "Gr cache " + std::to_string(m_GrammarCache.size());
}

std::string VxiClient::GetVersion() { return TarnUtils::GetVersion("VESK VXI 2.0 "); }

// Called again and again, it limits its own work with two clocks: the published settings are
// refreshed per client, the scan for stuck transactions runs once per period for the whole
// process.
void VxiClient::ClassClientHook() {
    const long now = tarn::plat::Clock::WallSeconds();
    if (now - m_nLastRefresh > kRefreshSeconds) {
        m_nLastRefresh = now;
        ClassCientUpdateVormResources();
    }
    long last = g_nLastScan.load();
    // The exchange lets one caller win. Say the last scan was at 100 and two clients come at 131:
    // both see 31 > 30, the first changes 100 to 131, the second no longer finds 100 there and
    // skips the scan.
    if (now - last > kScanSeconds && g_nLastScan.compare_exchange_strong(last, now)) ScanStuckTransactions();
}

void VxiClient::ScanStuckTransactions() {
    const long now = tarn::plat::Clock::WallSeconds();
    std::vector<VxiSession*> collected;
    {
        // The long transactions are collected under the manager's session lock and cleaned up
        // after it is released, so the teardown calls below do not run while holding it.
        TarnLockHold hold(m_pManager->GetSessionLock(), kScanTag);
        for (VxiSession* session : GetVxiSessions()) {
            // A start time of 0 means that the session has no transaction. Without this test an
            // idle session would appear to have been busy since time 0.
            const long start = session->m_nTransactionStart.load();
            if (start == 0 || now - start <= kStuckTransactionSeconds) continue;
            session->log(10562, "!Transaction '%s' lasts for %ld seconds\n", session->GetTransactionId().c_str(),
                         now - start);
            TarnLog::FlushAll();
            collected.push_back(session);
        }
    }
    for (VxiSession* session : collected) {
        session->log(10576, "!Attempt to clean out session %d\n", session->GetChannelNumber());
        // Set before TransactionEnd, as HandleEndSession does, so that whatever runs during the
        // teardown already sees the end as requested. ClearAfterTransaction comes last and leaves
        // the session ready for other use.
        session->m_bEndRequested = true;
        session->TransactionEnd();
        session->ClearAfterTransaction();
    }
}

// Registers the resources under kService, each with a path, a name and a description. Without an
// instance or vorm manager nothing is registered. The two alarms start as empty texts here,
// because the periodic update leaves them alone.
void VxiClient::ClassCientAddVormResources() {
    ClassVormManager* vorm = GetInstance() != nullptr ? GetInstance()->GetVormManager() : nullptr;
    if (vorm == nullptr) return;
    const std::string base = kService;
    const std::pair<const char*, std::pair<const char*, const char*>> resources[] = {
        {"Version", {"Version", "Service Version"}},
        {"DefaultRecognizeCapability", {"DefaultRecognizeCapability", "Default Recognize Capability"}},
        {"DefaultSpeakCapability", {"DefaultSpeakCapability", "Default Speak Capability"}},
        {"DefaultLanguage", {"Default Language", "Default Language"}},
        {"Page", {"VXML Page", "VXML Page currently being processed"}},
        {"Alarm/Vxi/Warning", {"Warning Alarm", "Warning Alarm"}},
        {"Alarm/Vxi/Error", {"Error Alarm", "Error Alarm"}},
    };
    for (const auto& [path, names] : resources) vorm->AddResource(base + path, names.first, names.second);
    vorm->UpdateResource(base + "Alarm/Vxi/Warning", "");
    vorm->UpdateResource(base + "Alarm/Vxi/Error", "");
}

// Runs every few seconds from ClassClientHook and asks GetConfig anew each time, whereas
// m_sDefaultRecognize, m_sDefaultSpeak and m_sDefaultLanguage keep what the constructor read. The
// page and alarm resources are not touched here.
void VxiClient::ClassCientUpdateVormResources() {
    ClassVormManager* vorm = GetInstance() != nullptr ? GetInstance()->GetVormManager() : nullptr;
    if (vorm == nullptr) return;
    const std::string base = kService;
    vorm->UpdateResource(base + "Version", GetVersion());
    vorm->UpdateResource(base + "DefaultRecognizeCapability", GetConfig("DefaultRecognizeCapability"));
    vorm->UpdateResource(base + "DefaultSpeakCapability", GetConfig("DefaultSpeakCapability"));
    vorm->UpdateResource(base + "DefaultLanguage", GetConfig("DefaultLanguage"));
}

// ---------------------------------------------------------------------------
// Grammar cache, embedded library, variables

uint32_t VxiClient::GrammarHash(const std::wstring& text) {
    uint32_t hash = 0;
    // Adds up the character codes, each shifted left by its position modulo 24, in 32-bit
    // arithmetic that wraps around. "ab" gives 97 + (98 << 1) = 293; character 24 is shifted by 0
    // again, and an empty text gives 0.
    for (size_t i = 0; i < text.size(); ++i) hash += static_cast<uint32_t>(text[i]) << (i % 24);
    return hash;
}

unsigned VxiClient::CheckAddGrammar(const std::wstring& text, bool& added) {
    added = false;
    const uint32_t hash = GrammarHash(text);
    std::lock_guard<std::mutex> hold(m_ClientLock);
    // The index operator creates a missing entry with value 0, which marks it as new. The cache
    // already counts it at that point, so the first grammar is numbered 1, the second 2, and a
    // stored number is never 0. The function returns the number of entries in the cache, for new
    // and known texts alike.
    unsigned& entry = m_GrammarCache[hash];
    if (entry == 0) {
        added = true;
        entry = static_cast<unsigned>(m_GrammarCache.size());
    }
    return static_cast<unsigned>(m_GrammarCache.size());
}

void VxiClient::LoadEmbedded(const std::string& name) {
    // The lock and the function table are made before the module is loaded, so GetEmbeddedFunction
    // finds both in place whenever there is a module. They exist only if an embedded library is
    // configured.
    m_Embedded.lock = std::make_unique<std::mutex>();
    m_Embedded.functions = std::make_unique<std::map<std::string, void*>>();
    const std::string file = "libembedded_" + name + ".dll";
    std::string why;
    int code = 0;
    m_Embedded.module = tarn::plat::LoadModule(file, &why, &code);
    if (!m_Embedded.module) {
        // The loader's explanation is cut to 1000 characters. It goes to the log, if there is one,
        // and also to standard error, as the process ends right after.
        const std::string text = why.empty() ? std::string("no detail") : why.substr(0, 1000);
        if (TarnLog* log = LayerLog()) {
            log->log(LOG_ERROR, "Failed to load dynamic library 1 '%s' err %d - '%s'\n", file.c_str(), code,
                     text.c_str());
        }
        fprintf(stderr, "Failed to load dynamic library 1 '%s' err %d - '%s'\n", file.c_str(), code, text.c_str());
        ExitProcess(kEmbeddedExit);
    }
    m_Embedded.handle = m_Embedded.module.handle;
}

void* VxiClient::GetEmbeddedFunction(const std::string& name) {
    // Without a loaded library there is no lock to take either, so this test has to come first;
    // the caller gets null.
    if (!m_Embedded.module || !m_Embedded.lock) return nullptr;
    std::lock_guard<std::mutex> hold(*m_Embedded.lock);
    auto found = m_Embedded.functions->find(name);
    if (found != m_Embedded.functions->end()) return found->second;
    void* address = tarn::plat::GetSymbol(m_Embedded.module, name.c_str());
    // Only an address that was found is remembered. A name the library does not have gives null
    // and is looked up again next time.
    if (address != nullptr) (*m_Embedded.functions)[name] = address;
    return address;
}

// An unknown name gives an empty text, just like a variable set to one. It looks with find and not
// with the index operator, so asking for a name does not add it to what the "vars" command lists.
std::string VxiClient::GetEmbeddedVariable(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_VariablesLock);
    auto found = m_EmbeddedVariables.find(name);
    return found != m_EmbeddedVariables.end() ? found->second : std::string();
}

void VxiClient::SetEmbeddedVariable(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> hold(m_VariablesLock);
    m_EmbeddedVariables[name] = value;
}

// ---------------------------------------------------------------------------
// Launching pages

std::string VxiClient::Launch(TarnParameters* launch, TarnParameters* reply) {
    // The outcome is given twice: as a "res=..." item in reply and as the returned text. During
    // shutdown it is refused before a session is taken, so there is nothing to give back.
    if (m_pManager->m_nClientState.load() == CLIENT_SHUTTING_DOWN) {
        reply->m_Items = {"res=shutdown"};
        GetLog()->log(10588, nullptr, "Shutting down, will not launch\n");
        return "shutdown";
    }
    // Takes a session from the manager for this page. Null means that none was available or that
    // the one given is not a VoiceXML session.
    auto* session = dynamic_cast<VxiSession*>(m_pManager->TransactionStart("", nullptr, nullptr));
    if (session == nullptr) {
        reply->m_Items = {"res=no-session"};
        GetLog()->log(10588, nullptr, "No session for launch\n");
        return "no session";
    }
    GetLog()->log(10588, session, "Found session at %p, num %d, launching\n", static_cast<void*>(session),
                  session->GetChannelNumber());
    const std::string result = session->StartLaunched(launch, false, reply);
    // A page that could not start leaves its session free again.
    if (result != "ok") session->ClearAfterTransaction();
    return result;
}

void VxiClient::LaunchStartPage(VxiSession* session) {
    // Having no start page is a normal set-up: it is logged and the service simply waits for
    // calls.
    const std::string page = GetConfig("StartPage");
    if (page.empty()) {
        GetLog()->log(10585, session, "No vesk start page configured\n");
        return;
    }
    TarnParameters launch(__FILE__, __LINE__);
    TarnParameters reply(__FILE__, __LINE__);
    launch.m_Items = {"page=" + TarnUtils::w2t(TarnUtils::s2w(page))};
    GetLog()->log(10585, session, "!Launching start page '%s'\n", page.c_str());
    // The mark goes on the session that runs the page (StartLaunched), not
    // on one that stays free.
    std::string result;
    VxiSession* launched = session->Launch(&launch, &reply, true, result);
    if (launched != nullptr) {
        launched->SetStartPage(true);
    } else {
        GetLog()->log(10586, session, "Unable to launch start page - no session\n");
    }
}

bool VxiClient::HasSpeakService() const {
    // Receives the service that was found, but only whether there is one counts here.
    RemoteService found;
    return m_pManager->FindRemote({"Speak"}, found, nullptr, false) != nullptr;
}

// Passes each state change on to the session's endpoints. Sessions that are not VoiceXML ones,
// such as pool slots beyond the configured capacity, are passed over.
void VxiClient::StateChanged(ClassSession* session, int from, int event, int to, bool held) {
    if (auto* vxi = dynamic_cast<VxiSession*>(session)) vxi->Endpoints().NoteChange(from, event, to, held);
}

void VxiClient::SystemStartupHook() {
    // Every service of the process is loaded by now.
    if (!HasSpeakService()) {
        GetLog()->log(10589, nullptr, "No service offers Speak: text prompts will be skipped\n");
        ConsoleLine(GetServiceName() + ": no service offers Speak: text prompts will be skipped, file prompts play");
    }
    const std::vector<VxiSession*> sessions = GetVxiSessions();
    // The first session only serves as the place to launch from: Launch returns the session that
    // really runs the page, and that one gets the start page mark.
    if (!sessions.empty()) LaunchStartPage(sessions.front());
}

// ---------------------------------------------------------------------------
// Operator commands

void VxiClient::HandleCommand(const std::vector<std::string>& words) {
    // The command is the third word: in "client vxi setvar name value" it is words[2] and the
    // arguments start at words[3], so fewer than three words hold no command.
    if (words.size() < 3) {
        ConsoleLine("vxi: What?");
        return;
    }
    // The base class sees the command first, and the comparisons below run whatever it did with
    // it. A word that both know would therefore be carried out twice.
    ClassClient::HandleCommand(words);
    const std::string& command = words[2];
    TarnLog* log = LayerLog();
    if (command == "returns") {
        VxiSession::PrintResultStats();
        for (const auto& [text, count] : VxiSession::GetResultStats()) {
            std::string quoted = "'" + text + "'";
            // Short texts are filled up to 50 characters so the counts line up: 'ok' with its
            // quotes is 4 characters and gets 46 blanks. Longer texts are printed whole.
            if (quoted.size() < 50) quoted.append(50 - quoted.size(), ' ');
            ConsoleLine(quoted + " - " + std::to_string(count));
        }
    } else if (command == "setvar") {
        if (words.size() != 5) {
            if (log != nullptr) log->log(LOG_WARNING, "Format: client vxi setvar <var_name> <var_value>\n");
            return;
        }
        SetEmbeddedVariable(words[3], words[4]);
    } else if (command == "launch") {
        LaunchCommand(words);
    } else if (command == "vars") {
        if (log != nullptr) log->log(LOG_WARNING, "Variables list:\n");
        std::map<std::string, std::string> variables;
        {
            // The variables are copied under the lock and listed after it is released, so slow
            // logging does not hold up the channel threads that set variables in
            // HandlePlatformMessage.
            std::lock_guard<std::mutex> hold(m_VariablesLock);
            variables = m_EmbeddedVariables;
        }
        for (const auto& [name, value] : variables) {
            if (log != nullptr) log->log(LOG_WARNING, "Variable '%s', value '%s'\n", name.c_str(), value.c_str());
        }
    }
}

void VxiClient::LaunchCommand(const std::vector<std::string>& words) {
    TarnLog* log = LayerLog();
    if (words.size() != 4) {
        if (log != nullptr) log->log(LOG_WARNING, "Format: client vxi launch <page>\n");
        return;
    }
    // Held until the function returns, so the session picked from the manager's list is used under
    // the same lock as the list was read.
    TarnLockHold hold(m_pManager->GetSessionLock(), kLaunchTag);
    const std::vector<VeskSession*> sessions = m_pManager->GetSessions();
    auto* session = sessions.empty() ? nullptr : dynamic_cast<VxiSession*>(sessions.front());
    if (session == nullptr) {
        if (log != nullptr) log->log(LOG_WARNING, "Unable to find a free session\n");
        return;
    }
    TarnParameters launch(__FILE__, __LINE__);
    TarnParameters reply(__FILE__, __LINE__);
    launch.m_Items = {"page=" + TarnUtils::w2t(TarnUtils::s2w(words[3]))};
    if (ClassChannel* channel = session->GetChannel()) {
        channel->log(LOG_WARNING, "Launching '%s' on %d\n", words[3].c_str(), session->GetChannelNumber());
    }
    std::string result;
    session->Launch(&launch, &reply, false, result);
}

// ---------------------------------------------------------------------------
// The channel events and speech responses of the service's channels: each
// updates its session and releases what the interpreter thread waits for.
// They run on the channels' threads and never wait for the interpreter.

namespace {

std::atomic<bool> g_bChannelReady{false};

// The value of a header line ("Name:" then an optional blank), up to its
// line end and at most limit characters.
std::string HeaderValue(const std::string& text, const std::string& name, size_t limit = 1000) {
    size_t at = text.find(name);
    if (at == std::string::npos) return "";
    at += name.size();
    if (at < text.size() && text[at] == ' ') ++at;
    const size_t end = text.find_first_of("\r\n", at);
    // With name "Proxy-Sync-Id:" the line "Proxy-Sync-Id: 17" gives "17". A header that ends the
    // text without a line break is read to the end of the text. An absent header and an empty one
    // both give an empty text.
    return text.substr(at, std::min(limit, (end == std::string::npos ? text.size() : end) - at));
}

// A speech response as the channel's event carries it, read.
struct Response {
    // Keeps the raw reply besides the parsed fields, because the handlers also look in it for
    // words such as IN-PROGRESS that decide what the reply means. The other fields hold their zero
    // or empty defaults until Read has run.
    explicit Response(std::string reply) : text(std::move(reply)) {}
    std::string text;
    int requestId = 0;
    int status = 0;
    std::string eventName;
    std::string state;
    std::string body;
    bool Read(VxiSession* session) {
        return VxiSession::GetResponseData(text, requestId, status, eventName, state, body, session);
    }
};

int CSeqOf(const std::string& text) {
    // The 6 skips "CSeq: " itself, so "CSeq: 42" gives 42. A reply without the header gives 0,
    // which is why the caller checks for 0 before comparing with a stored sequence number.
    const size_t at = text.find("CSeq: ");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + 6);
}

}  // namespace

// The entry point for channel events: finds the session, notes the activity, relays to an object
// where one has the call, then passes the event to its handler. It runs on the channel's thread,
// so a handler that blocked here would hold up the channel's further events.
void VxiClient::ClassClientEventHandler(int event, ClassChannel* channel) {
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    session->SetLastActivityTime();
    // Asks first whether the line would be logged, as joining the event's items into one text
    // costs time on each event.
    if (session->Logs(10531, LOG_INFO)) {
        session->log(10531, "Processing in VxiClient '%s', %d data items, os %d, h %d\n", EventItems(channel).c_str(),
                     static_cast<int>(EventItemCount(channel)), session->ObjectService().IsObjectSession() ? 1 : 0,
                     session->IsHangup() ? 1 : 0);
    }
    // While an object has the call, the events belong to it, with two exceptions: the object's own
    // answer, which the page waits for, and everything after a hangup, which the session must
    // handle itself.
    if (session->ObjectService().IsObjectSession() && event != CE_OBJECT_RESPONSE && !session->IsHangup()) {
        session->RelayToObject(channel, event);
        session->log(10570, "Event '%s' relayed to object\n", ClassEventAbstr::GetEventName(event).c_str());
        channel->SetState(CS_IN_CALL);
        // Events numbered from CE_PLAY_DONE up to 31 are handled here as well after the relay, so
        // plays and similar operations still finish in the session. The others are left to the
        // object.
        if (event < CE_PLAY_DONE || event > 31) return;
    }
    switch (event) {
        case CE_RING:
            NewCallHandler(channel);
            break;
        case CE_DIGIT_AVAIL:
            // The -1 tells the handler to take the digit from the current event.
            // TransferCompletedHandler passes the character itself instead.
            HandleDigitAvailable(session, -1);
            break;
        case CE_FAILURE:
            HandleFailure(channel);
            break;
        case CE_USER_EVENT: {
            session->log(10536, "User event\n");
            const std::vector<std::string>& user = channel->GetUserEventData();
            if (!user.empty() && user[0].rfind("Vxi", 0) == 0 && user[0] == "VxiSessionClear") {
                session->ClearAfterTransaction();
            }
            break;
        }
        case CE_CHANNEL_READY:
            g_bChannelReady = true;
            break;
        case CE_TRANSFER_RESULT:
            TransferCompletedHandler(session, channel);
            break;
        case CE_PLAY_DONE:
        case CE_PLAY_FILE_DONE:
            // Item 3 is the number of the talk item that ended. An event without it gives -1, and
            // PlayCompletedHandler then takes the end as that of the current play.
            PlayCompletedHandler(channel, false, EventItemCount(channel) >= 3 ? atoll(EventItem(channel, 3).c_str()) : -1);
            break;
        case CE_STREAM_STARTED:
            HandleStreamingStart(session, channel);
            break;
        case CE_RECORD_STOPPED:
            RecordingStopped(session, channel);
            break;
        case CE_RECORD_STARTED:
            RecordingStarted(session, channel);
            break;
        case CE_RECOGNIZER_RESPONSE:
            RecognizerResponseHandler(channel);
            break;
        case CE_SYNTHESIZER_RESPONSE:
            SynthesizerResponseHandler(channel);
            break;
        case CE_OBJECT_RESPONSE:
            ObjectResponseHandler(channel);
            break;
        case CE_RTP_RESPONSE:
            // Logged only: what an RTP answer sets off is done by the handlers of the session
            // state table further down, which read the same event.
            session->log(10532, "Rtp response\n");
            break;
        case CE_PLATFORM_MESSAGE:
            HandlePlatformMessage(session, channel);
            break;
        default:
            break;
    }
}

std::string VxiClient::EventItem(ClassChannel* channel, size_t n) {
    // Items are counted from 1. They come from the event the channel is handling at this moment,
    // so this must be called during that handling and not kept for later.
    return channel != nullptr ? ClassEventAbstr::GetItem(channel->GetCurrentEvent(), channel->GetEventData(), n)
                              : std::string();
}

size_t VxiClient::EventItemCount(ClassChannel* channel) {
    return channel != nullptr ? ClassEventAbstr::GetItemCount(channel->GetCurrentEvent(), channel->GetEventData()) : 0;
}

std::string VxiClient::EventItems(ClassChannel* channel) {
    std::string text;
    for (size_t n = 1; n <= EventItemCount(channel); ++n) text += (n == 1 ? "" : "|") + EventItem(channel, n);
    return text;
}

// ---------------------------------------------------------------------------
// Completion causes

std::string VxiClient::GetCompletionCause(const std::string& text, int& code, VxiSession* session) {
    code = 0;
    if (text.empty()) return "";
    // The header's name is looked for in a lower-case copy and so matches in any spelling, while
    // the value is cut from the original text at the same position.
    const std::string lower = TarnUtils::ToLower(text);
    size_t at = lower.find("completion-cause:");
    if (at == std::string::npos) return "";
    // 17 is the length of "completion-cause:". From "Completion-Cause: 000 normal" and a line end,
    // the code becomes 0 and "normal" is returned.
    at += 17;
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return "";
    std::string value = TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(text.substr(at, end - at), true), false);
    std::vector<std::string> words;
    for (const std::string& word : TarnUtils::Split(value, ' ')) {
        if (!word.empty()) words.push_back(word);
    }
    // Exactly a code and one word are accepted. With more or fewer words the result is empty and
    // the code stays 0, so callers must test the text and not the code.
    if (words.size() != 2) return "";
    code = atoi(words[0].c_str());
    if (session != nullptr) session->log(10567, "Mrcp operation - code %d, cause '%s'\n", code, words[1].c_str());
    return words[1];
}

// ---------------------------------------------------------------------------
// Speech responses

void VxiClient::RecognizerResponseHandler(ClassChannel* channel) {
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    // An answer can arrive after its call has ended. Acting on it would release a latch or change
    // the state for a transaction it does not belong to.
    if (!session->m_bInTransaction) {
        session->log(10507, "Not in transaction, rec repsponse ignored\n");
        return;
    }
    if (session->IsInPage()) session->SetRecogInitTime(tarn::plat::Clock::WallSeconds());
    Response response(channel->GetEventReply());
    // Stored before it is parsed and before the tests below, so that the interpreter thread finds
    // the reply there when the completion latch releases it.
    session->Recognition().SetRecogResponse(response.text);
    if (!response.Read(session)) return;
    const std::string& text = response.text;
    const int requestId = response.requestId;
    const int status = response.status;
    const int cseq = CSeqOf(text);
    // The failure is reported but does not end the handling: unless one of the tests below stops
    // it, an error reply still releases the waiting page. A 402 raises this alarm too and is then
    // ignored further down.
    if (status > 399) {
        Alarm(CC_ALARM_EVENT, "warning", 4, session, "MRCP recognition operation failure, rc " + std::to_string(status));
        session->log(10568, "MRCP error %d\n", status);
    }
    // The reply to a set-params request says nothing about the recognition, so it must not release
    // the page. The test for 0 keeps a reply without an id from matching when no such request was
    // made.
    if (requestId == session->Recognition().GetRecogParamsSeq() && requestId != 0) {
        session->log(10508, "Mrcp set-params recognizer response ignored\n");
        return;
    }
    if (session->Digits().IsCollecting()) {
        session->log(10509, "!Recognizer response while recognizing on KORVANE DTMF grammar\n");
    }
    if (text.find("START-OF-SPEECH") != std::string::npos || text.find("START-OF-INPUT") != std::string::npos) {
        session->log(10586, "Start of speech\n");
        // The caller has begun to speak over the prompt: the speech named by the sync id is cut
        // off. This does not end the recognition, so the handling goes on.
        session->Talk().KillSpeech(HeaderValue(text, "Proxy-Sync-Id:"), true);
    }
    if (text.find("IN-PROGRESS") != std::string::npos) {
        // The recognizer is now at work, so keys pressed before this moment can be passed on to
        // it. The page keeps waiting for the final result.
        session->Recognition().SubmitAccumulatedDigits();
        session->log(10510, "Operation is still in progress\n");
        return;
    }
    const bool complete = text.find("RECOGNITION-COMPLETE") != std::string::npos;
    if (complete) {
        // Cleared before the tests below, two of which hold replies back as long as a recognition
        // is marked as running. Without this the completion would be ignored as well.
        session->Recognition().SetRecognizing(false);
        session->log(10511, "Operation is completed\n");
    }
    if (status == 402) {
        session->log(10512, "402 recognizer response ignored\n");
        return;
    }
    // The reply to the timers started after the last prompt (see PlayCompletedHandler) has its own
    // sequence number and must not be taken for a result.
    if (cseq == session->Recognition().GetStartTimersSeq() && cseq != 0 && session->Recognition().IsRecognizing()) {
        session->log(10514, "Reply to the Start Timers packet received, seq %d\n", cseq);
        return;
    }
    // While a recognition runs, nothing but its completion may release the page. Otherwise a mere
    // start-of-speech event would wake it without a result.
    if (session->Recognition().IsRecognizing() && !complete) {
        session->log(10512, "Ignoring '%s'\n", text.substr(0, text.find("\r\n")).c_str());
        return;
    }
    // Two latches, as the end of the operation and the recognizer being idle again are waited for
    // separately. Both are pulsed after the reply is stored and the recognizing mark is cleared.
    session->Endpoints().CompletionEvent().Pulse(10515);
    session->Endpoints().RecogIdleEvent().Pulse(10515);
    session->log(10515, "Releasing recog operation and sequence locks\n");
}

void VxiClient::SynthesizerResponseHandler(ClassChannel* channel) {
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    if (!session->m_bInTransaction) {
        session->log(10519, "Not in transaction, synth repsponse ignored\n");
        return;
    }
    if (session->IsInPage()) session->SetSynthInitTime(tarn::plat::Clock::WallSeconds());
    Response response(channel->GetEventReply());
    session->Talk().SetSynthResponse(response.text);
    if (!response.Read(session)) return;
    const std::string& text = response.text;
    int requestId = response.requestId;
    const int status = response.status;
    if (status > 400) {
        Alarm(CC_ALARM_EVENT, "warning", 5, session, "MRCP speak operation failure, rc " + std::to_string(status));
        session->log(10569, "MRCP synthesizer error %d\n", status);
    }
    // As with the recognizer, the reply to a parameter change carries no news about speech. Ids of
    // 0 are left out of the comparison.
    if (requestId == session->Recognition().GetSynthParamsSeq() && requestId != 0) {
        session->log(10520, "Mrcp set-params synthesizer response ignored\n");
        return;
    }
    // The text is being spoken or still queued in the synthesizer: speech is not over, so the
    // marks and the talk queue stay as they are.
    if (text.find("IN-PROGRESS") != std::string::npos || text.find("PENDING") != std::string::npos) {
        session->log(10521, "Operation is still in progress\n");
        return;
    }
    const int highest = session->Talk().GetMaxSpeakSeq();
    session->log(10522, "Cur seq %d, max %d, parm %d\n", requestId, highest, session->Recognition().GetSynthParamsSeq());
    if (text.find("COMPLETE") == std::string::npos) return;
    // The reply to the request that stopped speech for a barge-in. It ends the speaking even with
    // an id lower than the highest one, since what was queued behind is cut off too.
    const bool barge = requestId == session->Talk().GetBargeSeq() && requestId != 0;
    if (barge) session->log(10523, "Barge reply received\n");
    if (requestId > highest) {
        session->log(10524, "Current requests exceeds max %d-%d, barge %d\n", requestId, highest, barge ? 1 : 0);
        const std::string list = HeaderValue(text, "Active-Request-Id-List:");
        // A reply to a later request lists the speak requests it touched. With a highest speak id
        // of 12, a reply numbered 14 and the list "11,12", the id becomes 12, so the test below
        // sees the last text as finished. Without a list the id stays 14, which passes that test
        // too.
        if (!list.empty()) {
            int largest = 0;
            for (const std::string& id : TarnUtils::Split(list, ',')) largest = std::max(largest, atoi(id.c_str()));
            requestId = largest;
            session->log(10580, "Set seqence to max in the list - %d, max %d\n", requestId, highest);
        }
    }
    // If 10 has finished and 12 was the last one sent, texts are still to come and the session
    // goes on counting as speaking. Acting now would start the next prompt over them.
    if (requestId < highest && !barge) {
        session->log(10526, "More requests in the server, will wait %d-%d\n", requestId, highest);
        return;
    }
    session->Talk().SetSpeakingMrcp(false);
    // The synthesizer is done but its audio is still being played to the caller. MrcpLastWait, if
    // set, gives that rest some time through a time-out; otherwise the last play element is sent
    // at once to close the play.
    if (session->Talk().IsTalkingLocal()) {
        const std::string lastWait = Environment(channel, "MrcpLastWait");
        if (!lastWait.empty()) {
            session->SetTimeout(VxiSession::TO_MRCP_LAST_WAIT, static_cast<unsigned>(atol(lastWait.c_str())),
                                "Mrcp speak end delay");
            // The exchange reads the mark and clears it in one step, so a requested disconnect is
            // carried out once. The 0 closes the current synthesizer, not a previous one.
            if (session->Recognition().ExchangeMrcpDisconnectAfter(false)) HandleCloseMrcpSynthesizerSession(session, 0);
        } else {
            session->Talk().SendLastPlayElement();
        }
    }
    int code = 0;
    // A code of 0 can mean a cause such as "000 normal" or no cause at all, so the returned text
    // tells whether one was found.
    const bool found = !GetCompletionCause(text, code, session).empty();
    // The speech ended (also with a text it could not read, or an error of
    // the synthesizer): the queue plays on; otherwise it is dropped.
    const auto cause = static_cast<SpeakCause>(code);
    if ((found && (cause == SpeakCause::Normal || cause == SpeakCause::ParseFailure || cause == SpeakCause::Error)) ||
        barge) {
        session->Talk().StartTalking();
    } else {
        session->Talk().ClearTalkQueue();
    }
}

void VxiClient::ObjectResponseHandler(ClassChannel* channel) {
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    // The answer as a list behind the event's name, whatever form the event
    // came in.
    std::vector<std::string> items = {"CE_OBJECT_RESPONSE"};
    for (size_t n = 1; n <= EventItemCount(channel); ++n) items.push_back(EventItem(channel, n));
    session->ObjectService().SetObjectResponse(items);
    // Pulsed after the answer is stored, so the thread it wakes finds the items in place.
    session->ObjectService().ObjectEvent().Pulse(10516);
    session->log(10516, "Received object execution event\n");
}

// ---------------------------------------------------------------------------
// Plays

void VxiClient::PlayCompletedHandler(ClassChannel* channel, bool, int64_t talkItem) {
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    // Item 1 is "1" for success, item 2 gives the reason in words. The end of a failed play is
    // handled as well, since the page waits for either.
    const bool ok = EventItem(channel, 1) == "1";
    session->log(10527, "Play completed - %s, reason %s, pl at %p\n", ok ? "ok" : "failed", EventItem(channel, 2).c_str(),
                 static_cast<void*>(session->Talk().GetWaveData()));
    const int64_t current = session->Talk().GetLastFileItem();
    // A barge-in that reached the call handler before the play it cut
    // short had started there ends with the number of the item before: that
    // end is the killed item's (once), else the page would wait for it.
    const int64_t killed = talkItem != -1 ? session->Talk().TakeKilledFileItem() : 0;
    // Take 7 as the current item. An end numbered 6 is a late one and is ignored, as acting on it
    // would stop item 7 for the page too early. If item 7 was killed before it played, the same 6
    // counts as its end. A number of -1 skips the test.
    if (talkItem != -1 && talkItem < current && killed != current) {
        session->log(10578, "Insufficient talk item number %lld-%lld event ignored\n", static_cast<long long>(talkItem),
                     static_cast<long long>(current));
        return;
    }
    if (talkItem != -1 && talkItem < current) {
        session->log(10578, "End of talk item %lld cut short before it played, reported as %lld\n",
                     static_cast<long long>(current), static_cast<long long>(talkItem));
    }
    // The marks and the play's data are cleared before the speech-end latch is pulsed, so that
    // whoever waits on it does not see the old play as still running.
    session->Talk().SetTalkingLocal(false);
    session->Talk().DeleteWaveData(4);
    session->Talk().SetBargeableNow(false);
    const std::wstring files = session->Talk().TakePlayedFiles(talkItem);
    // A prompt file the call handler could not play (not found, or empty):
    // the operator hears of it (the call handler's channel log says why).
    // A fetch the play's stop cancelled is no fault.
    if (!ok && !files.empty() && EventItem(channel, 2) != "Download cancelled") {
        session->log(10527, "!Prompt file '%s' was not played (%s)\n", TarnUtils::w2t(files).c_str(),
                     EventItem(channel, 2).c_str());
    }
    if (session->IsInPage()) {
        std::wstring endText;
        std::wstring failText;
        session->Talk().TakePromptTexts(failText, endText);
        const std::string headers = session->Talk().GetPromptHeaders();
        // The end text is queued before the failure text, and the latter only if the play failed.
        // Empty ones are passed over. TakePromptTexts hands them out, and they join the talk queue
        // as further items for StartTalking below.
        for (const std::wstring& text : {endText, ok ? std::wstring() : failText}) {
            if (text.empty()) continue;
            if (VxiTalkItem* item = session->Talk().AddTalkItem(text, false, false, -1, -1, headers, true, nullptr)) {
                session->Talk().MakeReady(item);
            }
        }
    }
    session->Talk().SpeechEndEvent().Pulse(10583);
    session->log(10583, "Produced Speak Operation Event for VeskWait\n");
    session->Talk().WithQueueLength([&](size_t queued) {
        // A collection of digits is no MRCP recognition: its no-input
        // timer starts when the last prompt ends.
        if (queued != 0 || (!session->Recognition().IsRecognizing() && !session->Digits().IsCollecting())) {
            session->log(10529, "Not recognizing or q not empty - not sending StartRecogTimers packet\n");
        } else if (session->Digits().IsCollecting()) {
            const int initial = session->Digits().GetSettings().initialMs;
            // An initial time of 0 means no limit. The started mark keeps the timer from being set
            // again when several plays end during one collection.
            if (initial != 0 && !session->Digits().InitialTimerStarted()) {
                session->SetTimeout(VxiSession::TO_DTMF_INITIAL, static_cast<unsigned>(initial),
                                    "DTMF Initial timeout 2");
                session->Digits().SetInitialTimerStarted(true);
            } else {
                session->log(10528, "Wait until the last prompt starting initial timeout. to %d to %d, item at %p\n",
                             initial, session->Digits().InitialTimerStarted() ? 1 : 0, nullptr);
            }
        } else {
            // The recognizer has been listening during the prompts; with the queue empty it is now
            // told to start its own timers. RecognizerResponseHandler drops the reply to this
            // packet.
            session->Recognition().SendStartTimers();
        }
    });
    // Inside a page the queue plays on with its next item. After the page has ended, what is left
    // has nobody to hear it and is dropped.
    if (session->IsInPage()) {
        session->Talk().StartTalking();
    } else {
        session->log(10530, "No longer in page, will not keep talking\n");
        session->Talk().ClearTalkQueue();
    }
}

int VxiClient::HandleStreamingStart(VxiSession* session, ClassChannel* channel) {
    // Here and below 0 means done or nothing to do, 1 means that the stream could not be set up.
    // Without a local wave to stream the event is not for this session.
    if (!session->Talk().IsWaveStreaming()) {
        session->log(10564, "Not playing local stream, not reacting.\n");
        return 0;
    }
    const int port = atoi(EventItem(channel, 2).c_str());
    // The items are host, port and at least one more. A port text that is not a number is read as
    // 0 and falls through to the malformed case.
    if (EventItemCount(channel) >= 3 && port != 0) {
        const std::string host = EventItem(channel, 1);
        const int socket = TarnUtils::GetConnectedSocket(host, port);
        if (socket < 0) {
            session->log(10565, "!Unable to connect to '%s:%d' for playing local wave.\n", host.c_str(), port);
            return 1;
        }
        // The new socket takes the old one's place before the old one is closed, so the session
        // never holds a closed socket. A negative number means that there was none.
        const int old = session->AudioSockets().ExchangeOutSocket(socket);
        if (old >= 0) TarnUtils::CloseSocket(old, "vxi session", false);
        session->log(10566, "Connected for streaming to '%s:%d', sock %d\n", host.c_str(), port, socket);
        session->Talk().SetTalkingLocal(true);
        // Woken last, when socket and talking mark are both set, so the streamer finds the work as
        // soon as it looks.
        if (VxiStreamer* streamer = session->AudioSockets().GetStreamer()) streamer->Wake();
        return 0;
    }
    session->log(10564, "!Malformed data for playing local wave '%s'\n", EventItems(channel).c_str());
    return 1;
}

// ---------------------------------------------------------------------------
// Recordings

void VxiClient::RecordingStopped(VxiSession* session, ClassChannel* channel) {
    if (session->Recognition().IsRecognizing()) {
        session->log(10533, "Recognizing, starting rcs again\n");
        session->Recording().RecordingEvent().Clean(24);
        session->Recording().SetRecording(true);
        session->Submit(CCR_RECORD, {"", "", "audio/basic"});
    } else {
        session->Recording().SetRecording(false);
    }
    session->log(10534, "Recording stopped\n");
    // The end character is a key the caller pressed: not the mark of a
    // final silence, nothing after the maximum time.
    const std::string end = EventItem(channel, 2);
    const std::string why = EventItem(channel, 3);
    const bool silence = why.find("Final Silence") != std::string::npos;
    const bool key = !end.empty() && std::string("0123456789*#ABCD").find(end[0]) != std::string::npos;
    // If "#" ended the recording, '#' is kept. If the reason says "Final Silence", 0 is kept
    // whatever stands in the item, and so it is for an empty item or a character that is not a
    // key.
    session->Recording().SetRecordEndChar(key && !silence ? end[0] : 0);
    // The limit may show in the event's reason or as the session's own time-out; either one
    // counts. It overrides an end character set just above.
    const bool maxTime = why.find("Max function time") != std::string::npos || session->Recording().IsRecordTimedOut();
    session->Recording().SetRecordMaxTime(maxTime);
    if (maxTime) session->Recording().SetRecordEndChar(0);
    // Comes last, so a page waiting for the recording reads an end character and a maximum time
    // mark that belong to this recording.
    session->Recording().RecordingEvent().Pulse(10534);
}

void VxiClient::RecordingStarted(VxiSession* session, ClassChannel* channel) {
    session->Recording().SetRecording(true);
    // An event without host and port still marks the session as recording but opens no socket, so
    // the streamer has nothing new to read.
    if (EventItemCount(channel) >= 2) {
        const std::string host = EventItem(channel, 1);
        const int port = atoi(EventItem(channel, 2).c_str());
        // The caller's audio comes in on this socket: the session's
        // streamer turns it into play elements.
        const int socket = TarnUtils::GetConnectedSocket(host, port);
        const int old = session->AudioSockets().ExchangeInSocket(socket);
        if (old >= 0) TarnUtils::CloseSocket(old, "vxi session", false);
        session->log(10535, "Connected to remote streamer at %s:%d sock %d, strid %d\n", host.c_str(), port, socket,
                     atoi(EventItem(channel, 3).c_str()));
        if (VxiStreamer* streamer = session->AudioSockets().GetStreamer()) streamer->Wake();
    }
    session->log(10536, "Recording started\n");
}

// ---------------------------------------------------------------------------
// Digits, transfers, platform messages, failures

void VxiClient::HandleDigitAvailable(VxiSession* session, int digit) {
    // Both kinds of prompt count: files played locally and speech from the synthesizer. During one
    // that may not be interrupted the key is thrown away, not stored for later.
    const bool playing = session->Talk().IsTalkingLocal() || session->Talk().IsSpeakingMrcp();
    if (!session->Talk().IsBargeableNow() && playing) {
        session->log(10577, "Playing non bargeable prompt, ignoring dtmf\n");
        return;
    }
    char key = 0;
    if (digit == -1) {
        ClassChannel* channel = session->GetChannel();
        int code = 0;
        if (EventItemCount(channel) < 1) {
            session->log(10577, "!Digit event, data not available\n");
        } else {
            code = atoi(EventItem(channel, 1).c_str());
        }
        // The event carries a code and not a character: 5 gives '5', 10 gives ':' and 11 gives
        // ';', the characters after '9'. The two lines below turn these into '*' and '#'.
        key = static_cast<char>('0' + code);
    } else {
        key = static_cast<char>(digit);
    }
    if (key == ':') key = '*';
    if (key == ';') key = '#';
    const std::string& acceptable = GetAcceptableDigits();
    // The check comes after the mapping, so the setting lists '*' and '#' as such. An empty
    // setting accepts every key.
    if (!acceptable.empty() && acceptable.find(key) == std::string::npos) {
        session->log(10577, "Digit %c not in range '%s', ignoring\n", key, acceptable.c_str());
        return;
    }
    // Stored before looking at who is waiting, so a key pressed early is still there for a later
    // collection or recognition.
    session->Digits().AddDigit(key);
    if (session->Digits().IsCollecting()) {
        // A barge-in: the prompts queued behind the one that plays are the
        // caller's to skip as well.
        session->Talk().KillSpeech("", true);
        // A key restarts the waiting: the timers of the previous state are cleared here, and the
        // branches below set the one that fits the new number of digits.
        session->ClearTimeout(VxiSession::TO_DTMF_INITIAL);
        session->ClearTimeout(VxiSession::TO_DTMF_INTERDIGIT);
        session->ClearTimeout(VxiSession::TO_DTMF_TERMINATOR);
        session->Digits().SetInitialTimerStarted(false);
        const int n = static_cast<int>(session->Digits().GetDigitsSize());
        const VxiDigits::Settings settings = session->Digits().GetSettings();
        const int minimum = settings.minimum;
        const int maximum = settings.maximum;
        const int exact = settings.exact;
        const char term = settings.terminator;
        // A limit of 0 is switched off. With a maximum of 4 the fourth digit sets maxR. The count
        // includes the key just added and, if it has been pressed, the terminator.
        const bool maxR = maximum != 0 && n >= maximum;
        const bool minR = minimum != 0 && n >= minimum;
        const bool exactR = exact != 0 && n >= exact;
        const bool termR = term != 0 && session->Digits().HaveTerminator(term);
        session->log(10563, "Digit %c(%d,%d,%d), min %d, max %d, term %d, exact %d, tc %c, maxp %d, minp %d\n", key,
                     minimum, maximum, exact, minR ? 1 : 0, maxR ? 1 : 0, termR ? 1 : 0, exactR ? 1 : 0,
                     term != 0 ? term : ' ', maximum != 0 && n >= maximum + 1 ? 1 : 0,
                     minimum != 0 && n >= minimum + 1 ? 1 : 0);
        bool done = false;
        // Say 4 digits are the minimum, '#' the terminator and terminatorMs 2000. The fourth digit
        // starts a wait of 2 seconds for more keys or '#', unless 4 is also the maximum or exact
        // number, which ends the collection at once. From the fifth digit on, the branches below
        // decide.
        if (n == minimum && term != 0 && settings.terminatorMs != 0) {
            if (maxR || exactR) {
                done = true;
            } else {
                session->SetTimeout(VxiSession::TO_DTMF_TERMINATOR, static_cast<unsigned>(settings.terminatorMs),
                                    "DTMF Terminator timeout");
                return;
            }
        } else if (maxR || termR || exactR) {
            done = true;
        } else {
            // Not enough digits yet: wait for the next key. With an interdigit time of 0 no timer
            // is set, and the collection goes on until a limit or the terminator is reached.
            if (settings.interdigitMs != 0) {
                session->SetTimeout(VxiSession::TO_DTMF_INTERDIGIT,
                                    static_cast<unsigned>(settings.interdigitMs), "DTMF Interdigit timeout");
            }
            return;
        }
        if (done) {
            ClassChannel* channel = session->GetChannel();
            ClassInstance* instance = channel != nullptr ? channel->GetInstance() : nullptr;
            // Reports the digits under "<instance>_<channel>", so instance "vxi" on channel 12
            // sends "vxi_12". Without an instance the name part is empty.
            session->SendCstaEvent(8, {(instance != nullptr ? instance->GetName() : std::string()) + "_" +
                                           std::to_string(session->GetChannelNumber()),
                                       session->Digits().GetAllDigits()});
            session->log(10579, "Digit collection completed, processing result\n");
            // The recognition waits on the completion latch.
            session->Endpoints().CompletionEvent().Pulse(10579);
        }
        return;
    }
    if (session->Recognition().IsRecognizing()) {
        session->log(10587, "Got dtmf while MRCP recognizing, sending to server\n");
        session->Recognition().SubmitAccumulatedDigits();
        return;
    }
    session->log(10577, "Digit event not expected, ignored (data put in queue)\n");
}

void VxiClient::TransferCompletedHandler(VxiSession* session, ClassChannel* channel) {
    auto item = [channel](size_t n) { return EventItem(channel, n); };
    const std::string digits = session->Transfer().GetPostTransferDigits();
    // Without digits to send, the event is the transfer's answer for the page. It is stored first;
    // only the codes "1" and "0" release the waiting page, other codes are recorded and the wait
    // goes on.
    if (digits.empty()) {
        session->Transfer().SetTransferResult(item(1), item(2));
        session->log(10517, "Received scripted transfer response - code '%s', res '%s'\n", item(1).c_str(),
                     item(2).c_str());
        // A refused transfer ("0" and the refusal's code) ends the wait too.
        if (item(1) == "1" || item(1) == "0") {
            session->Transfer().TransferEvent().Pulse(10517);
            session->log(10517, "Received scripted transfer completion\n");
        }
        return;
    }
    if (item(2) == "405") {
        session->log(10543, "Transfer code %s, sending them '%s'\n", item(1).c_str(), digits.c_str());
        // The old digits are dropped so that they do not count with the new ones. The stored
        // digits then go in one by one as if the caller had pressed them, so the limits, timers
        // and barge-in rules of HandleDigitAvailable apply to them as well.
        session->Digits().ClearDigits();
        for (char key : digits) HandleDigitAvailable(session, key);
    }
}

int VxiClient::HandlePlatformMessage(VxiSession* session, ClassChannel* channel) {
    std::map<std::string, std::string> pairs;
    for (size_t n = 1; n <= EventItemCount(channel); ++n) {
        const std::string pair = EventItem(channel, n);
        const std::vector<std::string> parts = TarnUtils::Split(pair, '=');
        // An item must split into exactly one name and one value. A value that itself holds "="
        // gives more parts, and then the whole message is refused, with nothing stored or
        // inserted. If a name comes twice, the last value counts.
        if (parts.size() != 2) {
            session->log(10571, "!Wrong item format '%s' on splitting\n", pair.c_str());
            return 1;
        }
        pairs[parts[0]] = parts[1];
    }
    const std::string kind = pairs["var1"];
    if (kind == "PlatformEvent") {
        const std::string number = std::to_string(session->GetChannelNumber());
        // The names start with the channel number, "12-call_log-i" for channel 12, so the calls of
        // different channels do not overwrite each other's log names. GetEmbeddedVariable reads
        // them back by the same name.
        SetEmbeddedVariable(number + "-call_log-i", pairs["ifname"]);
        SetEmbeddedVariable(number + "-call_log-o", pairs["ofname"]);
        session->log(10506, "Set embedded variable for input log '%s'='%s'\n", (number + "-call_log-i").c_str(),
                     pairs["ifname"].c_str());
        session->log(10506, "Set embedded variable for output log '%s'='%s'\n", (number + "-call_log-o").c_str(),
                     pairs["ofname"].c_str());
        return 0;
    }
    if (kind == "VxmlEvent") {
        // The message has the form var1=VxmlEvent, var2=EventName, val2=(name), var3=EventString,
        // val3=(text). A name that is absent reads as empty and is refused here, as the order of
        // the two pairs is fixed.
        if (pairs["var2"] != "EventName" || pairs["var3"] != "EventString") {
            session->log(10573, "!Wrong VxmlEvent parameters '%s', '%s'\n", pairs["var2"].c_str(),
                         pairs["var3"].c_str());
            return 1;
        }
        if (VXIinterpreterInterface* interpreter = session->GetInterpreter()) {
            interpreter->InsertEvent(interpreter, TarnUtils::t2w(pairs["val2"]).c_str(),
                                     TarnUtils::t2w(pairs["val3"]).c_str());
        }
        session->log(10574, "Inserted event '%s', string '%s'\n", pairs["val2"].c_str(), pairs["val3"].c_str());
        return 0;
    }
    session->log(10572, "!Unknown platform message '%s'\n", kind.c_str());
    return 1;
}

void VxiClient::HandleFailure(ClassChannel* channel) {
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    session->log(10557, "!Terminating call\n");
    // Set before the interpreter is stopped, so the session is already marked as ending when its
    // thread comes out of the page. The transaction itself is not ended here, unlike in
    // HandleEndSession.
    session->m_bEndRequested = true;
    session->StopInterpreter();
}

void VxiClient::HandleEndSession(VxiSession* session) {
    session->log(10556, "Ending session, tearing down.\n");
    session->m_bEndRequested = true;
    session->TransactionEnd();
    session->Talk().ClearTalkQueue();
}

// ---------------------------------------------------------------------------
// The session state table's handlers: the call's start, and the two
// sequences that attach a recognizer (MRCP first, then the caller's audio
// out) or a synthesizer (the audio in first, then MRCP) to a call.

namespace {

// Gives null for a session of another kind. The state handlers below then return CRV_OK and leave
// that session alone.
VxiSession* Vxi(ClassSession* session) { return dynamic_cast<VxiSession*>(session); }

// Item n of the event the session's channel handles now.
std::string SessionItem(VxiSession* session, size_t n) { return VxiClient::EventItem(session->GetChannel(), n); }

std::string Lower(const std::string& text) { return TarnUtils::ToLower(text); }

// The address to offer for audio: the one configured for the channel's instance under key, else
// the machine's own. The setting matters on hosts with several addresses.
std::string LocalAddress(VxiSession* session, const char* key) {
    const std::string configured = VxiClient::Environment(session->GetChannel(), key);
    return configured.empty() ? TarnUtils::GetMyIpAddress() : configured;
}

}  // namespace

std::string VxiClient::AttributeText(const std::vector<std::pair<std::string, std::string>>& attributes) {
    std::string text;
    // One pair gives ServerType="speechrecognizer" and a blank behind it. The closing handlers
    // rely on that blank when they append an Instance attribute directly. Values are written as
    // they stand.
    for (const auto& [name, value] : attributes) text += name + "=\"" + value + "\" ";
    return text;
}

// ---------------------------------------------------------------------------
// A new call

void VxiClient::NewCallHandler(ClassChannel* channel) {
    // Turns the ring's attributes into the session's call data, empties the cookies and then
    // either answers or starts the page unanswered. The data must be in the session before that
    // last step, because the page may run from then on.
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    std::map<std::string, std::string> data = VxiCallData::ReadAttributes(EventItem(channel, 1));
    auto value = [&](const char* key) {
        // Looks with find, so asking for an absent attribute does not add an empty one to data,
        // which goes to the session as the connect data further down.
        auto found = data.find(key);
        return found != data.end() ? found->second : std::string();
    };
    VxiSession::CallCopies copies;
    copies.page = VxiCallData::PageName(value("uri"));
    copies.ani = value("ani");
    copies.dnis = value("dnis");
    copies.uui = value("uui");
    for (const auto& [name, text] : VxiCallData::ReadVars(value("vars"))) session->SetVariable(name, text);
    channel->m_sCallUri = copies.page;
    channel->m_sCallingParty = copies.ani;
    channel->m_sCalledParty = copies.dnis;
    session->SetCc(value("cc") == "true");
    session->SetCallCopies(copies);
    session->SetConnectData(data);
    session->log(10518, "New call %d, url '%s', platform id '%s', ani '%s', dnis '%s', uui '%s', cc %d, xml at %p\n",
                 static_cast<int>(m_nCallCtr.load()), copies.page.c_str(), value("cliid").c_str(), copies.ani.c_str(),
                 copies.dnis.c_str(), copies.uui.c_str(), session->IsCc() ? 1 : 0, static_cast<void*>(&data));
    // Runs unless the setting says "false" in any spelling, so also when it is not set. An empty
    // jar replaces the cookies of the previous call on this session, which would otherwise be sent
    // along with this caller's fetches. The vector is destroyed right after it has been handed
    // over.
    if (Lower(GetConfig("Cookies")) != "false") {
        VXIinetInterface* inet = session->GetResources()->inet;
        if (inet != nullptr && inet->SetCookieJar != nullptr) {
            VXIVector* jar = VXIVectorCreate();
            inet->SetCookieJar(inet, jar);
            VXIVectorDestroy(&jar);
        }
    }
    // Anything but "manual" answers at once, including no setting. The page is then started by the
    // state table through HandleCallStart and not from here.
    if (Lower(GetConfig("Answer")) != "manual") {
        session->Submit(CCR_ANSWER, {"auto"});
        session->Endpoints().Fire(VxiStateEvent::AutoAnswer);
        ++m_nCallCtr;
        return;
    }
    session->Endpoints().Fire(VxiStateEvent::ManualAnswer);
    // Called directly, because with manual answering the page has to start while the call is still
    // unanswered.
    HandleCallStart(session, 0);
    session->log(10518, "Manual answer, will not answer automatically\n");
}

CRV VxiClient::HandleCallStart(ClassSession* base, int) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    const std::string data = SessionItem(session, 1);
    session->log(10552, "Launching page, conn data '%s'\n", data.c_str());
    // The data is merged before the page request is pulsed, as the interpreter thread may start
    // the page at once and needs the variables by then.
    session->MergeXMLIntoSessVars(data);
    session->PageRequest().Pulse(10552);
    return CRV_OK;
}

// ---------------------------------------------------------------------------
// Recognizer: MRCP session, then the caller's audio out

CRV VxiClient::HandleInitRecognizerSession(ClassSession* base, int) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    const std::optional<RemoteService> endpoint = session->Endpoints().GetRecogEndpoint();
    const std::string kind = endpoint ? endpoint->m_sKind : std::string();
    std::string portBase = Environment(session->GetChannel(), "RecognizeRtpPortBase");
    if (portBase.empty()) portBase = "43000";
    const long port = atol(portBase.c_str());
    // A pair of neighbouring ports: the default gives "43000-43001".
    const std::string range = portBase + "-" + std::to_string(port + 1);
    // A server of kind "Nuance1" gets no media description. Others are offered PCMU audio as
    // payload 0 and telephone events, which carry the keys, as payload 98.
    const std::string sdp = kind == "Nuance1" ? std::string()
                                              : "a=rtpmap:98 telephone-event/8000\r\na=fmtp:98 0-15\r\n"
                                                "a=rtpmap:0 PCMU/8000\r\n";
    const std::string attributes = AttributeText({{"PortRange", range},
                                                  {"ServerType", "speechrecognizer"},
                                                  {"HostIpAddress", LocalAddress(session, "RecogSdpAddr")}});
    session->SetRecogInitTime(tarn::plat::Clock::WallSeconds());
    session->Submit(CCR_RECOGNIZER, {"BeginTransactionRecog", sdp, attributes});
    session->log(10543, "Submitted  MRCP init request, server '%s'\n", kind.c_str());
    return CRV_OK;
}

CRV VxiClient::HandleStartRtpOut(ClassSession* base, int) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    session->log(10554, "Init rtp out\n");
    if (ClassChannel* channel = session->GetChannel()) {
        channel->log(LOG_INFO, "MRCP session init completed, initializing output stream\n");
    }
    const std::string data = SessionItem(session, 1);
    if (data.empty()) {
        session->log(10555, "!Missing out rtp info\n");
        return CRV_FAILED;
    }
    const std::vector<std::string> parts = TarnUtils::Split(data, ':');
    // The item reads "host:port:payload", for example "host:5004:101". Fewer than three parts is a
    // failure, as the stream needs both address and port.
    if (parts.size() < 3) {
        session->log(10556, "!Malformed rtp data item '%s' - ignoring\n", data.c_str());
        return CRV_FAILED;
    }
    // An empty payload becomes "96". The configured MrcpDtmfPayload, if there is one, overrides
    // both this default and what the server named.
    std::string payload = parts[2].empty() ? std::string("96") : parts[2];
    const std::string configured = session->GetVxiClient()->GetMrcpDtmfPayload();
    if (!configured.empty()) {
        payload = configured;
        session->log(10556, "Setting dtmf payload to '%s' due to config option\n", payload.c_str());
    }
    session->Submit(CCR_STREAM, {"BeginSession", "ServerOut", parts[0], parts[1], "240", payload});
    return CRV_OK;
}

CRV VxiClient::HandleEndpointOutChangeComplete(ClassSession* base, int) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    // Another thread waits to hear whether the recognizer was refused. It is released first and
    // the change is not completed here, so the previous endpoint stays known.
    if (session->RefusalEvent().IsWaiting()) {
        session->log(10550, "Get resource object is waiting, releasing for recog\n");
        session->RefusalEvent().Pulse(10550);
        return CRV_OK;
    }
    // Closing the former stream also produces an RTP answer, which may come in before that of the
    // new one. CRV_PENDING keeps the state waiting for the ServerOut answer.
    if (SessionItem(session, 1) != "ServerOut") {
        if (SessionItem(session, 2) == "StreamEnded") {
            session->log(10550, "Results of closing of previous stream received\n");
        } else {
            session->log(10550, "!Rtp event for wrong direction (not ServerOut), will wait\n");
        }
        return CRV_PENDING;
    }
    // The old recognizer is forgotten only now, when the audio really flows to the new one. After
    // that the change is declared over.
    session->Endpoints().ForgetPrevRecogEndpoint();
    session->log(10551, "Endpoint out change completed\n");
    session->Endpoints().EndRecogChange();
    return CRV_OK;
}

CRV VxiClient::HandleCloseMrcpRecogSession(ClassSession* base, int named) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    // Named: the old recognizer of a change (the new one stays).
    const std::optional<RemoteService> endpoint = named != 0 ? session->Endpoints().GetPrevRecogEndpoint() : session->Endpoints().GetRecogEndpoint();
    const std::string instance = named != 0 && endpoint ? endpoint->m_sName : std::string();
    session->log(10558, "Shutting down recog MRCP session, instance '%s'\n", instance.c_str());
    // Nothing to close counts as success, so closing twice does no harm: the first time forgets
    // the endpoint at the end.
    if (!endpoint) {
        session->log(10559, "MRCP recog does not exist\n");
        return CRV_OK;
    }
    std::string attributes = AttributeText({{"ServerType", "speechrecognizer"}});
    if (!instance.empty()) attributes += "Instance=\"" + instance + "\"";
    // The recognizer's transaction is ended before the audio stream that feeds it. Both requests
    // are built from a copy of the endpoint, which the session then forgets according to named.
    session->Submit(CCR_RECOGNIZER, {"EndTransactionRecog", "", attributes});
    session->Submit(CCR_STREAM, {"EndSession", "ServerOut"});
    if (named != 0) {
        session->Endpoints().ForgetPrevRecogEndpoint();
    } else {
        session->Endpoints().ForgetRecogEndpoints();
    }
    return CRV_OK;
}

// ---------------------------------------------------------------------------
// Synthesizer: the audio in, then the MRCP session

CRV VxiClient::HandleStartRtpIn(ClassSession* base, int) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    session->log(10553, "Init rtp in\n");
    ClassChannel* channel = session->GetChannel();
    const std::string address = LocalAddress(session, "SpeakSdpAddr");
    std::string portBase = Environment(channel, "SpeakRtpPortBase");
    if (portBase.empty()) {
        ClassInstance* instance = channel != nullptr ? channel->GetInstance() : nullptr;
        session->log(10573, "!%s: Environment/%s is not specified in class.xml, %s assumed\n",
                     instance != nullptr ? instance->GetName().c_str() : "", "SpeakRtpPortBase", "53000");
        portBase = "53000";
    }
    // With base 53000, call counter 7 and channel 12 the port is 53000 + 1000 + 24 = 54024; with
    // counter 8 it is 53024. A channel has two ports because a port and its neighbour are offered
    // together. Channel numbers below 500 stay within their block of 1000.
    const long first = atol(portBase.c_str());
    // A base of 0 asks for a port the system picks (the RTP answer names it).
    const long port = first == 0 ? 0
                                 : first + 1000 * static_cast<long>(m_nCallCtr.load() & 1) +
                                       2 * static_cast<long>(session->GetChannelNumber());
    session->Submit(CCR_STREAM, {"BeginSession", "ServerIn", address, std::to_string(port)});
    return CRV_OK;
}

CRV VxiClient::HandleInitSynthesizerSession(ClassSession* base, int) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    // The audio in must stand before the synthesizer is asked, since its port goes into that
    // request. An answer for the other direction leaves the state waiting.
    if (SessionItem(session, 1) != "ServerIn") {
        session->log(10544, "!Rtp event for wrong direction (not ServerIn), will wait\n");
        return CRV_PENDING;
    }
    const std::optional<RemoteService> endpoint = session->Endpoints().GetSpeakEndpoint();
    if (!endpoint) session->log(10545, "!Class session cleaned in state routine\n");
    const std::string kind = endpoint ? endpoint->m_sKind : std::string();
    const std::string sdp = "a=rtpmap:0 PCMU/8000\r\na=rtpmap:98 telephone-event/8000\r\na=fmtp:98 0-15\r\n\r\n";
    const std::string voice = Environment(session->GetChannel(), "VoiceType");
    if (VxiClient::EventItemCount(session->GetChannel()) < 1) {
        session->log(10546, "!Missing in rtp info\n");
        return CRV_FAILED;
    }
    const std::string data = SessionItem(session, 2);
    const std::vector<std::string> parts = TarnUtils::Split(data, ':');
    // Item 2 names the address and port the stream really got, which also covers a port picked by
    // the system. Port 53024 is passed on as the range "53024-53025".
    if (parts.size() < 2) {
        session->log(10547, "!Malformed rtp data '%s'\n", data.c_str());
        return CRV_FAILED;
    }
    const std::string range = parts[1] + "-" + std::to_string(atol(parts[1].c_str()) + 1);
    const std::string attributes = AttributeText({{"PortRange", range},
                                                  {"ServerType", "speechsynthesizer"},
                                                  {"HostIpAddress", parts[0]},
                                                  {"VoiceType", voice}});
    session->SetSynthInitTime(tarn::plat::Clock::WallSeconds());
    session->Submit(CCR_SYNTHESIZER, {"BeginTransactionSpeak", kind == "Nuance1" ? std::string() : sdp, attributes});
    session->log(10548, "Requested MRCP sessions, rtp data '%s', MRCP server '%s'\n", data.c_str(), kind.c_str());
    return CRV_OK;
}

CRV VxiClient::HandleEndpointInChangeComplete(ClassSession* base, int) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    // As with the recognizer, a thread waiting for a possible refusal is released first, and the
    // rest of the change is left undone here.
    if (session->RefusalEvent().IsWaiting()) {
        session->log(10550, "Get resource object is waiting, releasing for speak\n");
        session->RefusalEvent().Pulse(10550);
        return CRV_OK;
    }
    session->Endpoints().ForgetPrevSpeakEndpoint();
    // The time-out guards the change of synthesizer. It is cleared before talking resumes, so it
    // cannot strike during the prompts that were held back for the change.
    session->ClearTimeout(VxiSession::TO_ENDPOINT_CHANGE);
    session->log(10549, "Endpoint in change completed\n");
    session->Talk().StartTalkingAfterEndpointChange();
    return CRV_OK;
}

CRV VxiClient::HandleCloseMrcpSynthesizerSession(ClassSession* base, int named) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    // Named: the old synthesizer of a change (the new one stays).
    const std::optional<RemoteService> endpoint = named != 0 ? session->Endpoints().GetPrevSpeakEndpoint() : session->Endpoints().GetSpeakEndpoint();
    // The synthesizer's instance is given as name and address joined by "@", the recognizer's by
    // its name alone. It is sent only for the old one of a change; without it the request concerns
    // the current synthesizer.
    const std::string instance = named != 0 && endpoint ? endpoint->m_sName + "@" + endpoint->m_sAddress : std::string();
    session->log(10560, "Shutting down speak MRCP session, instance '%s'\n", instance.c_str());
    if (!endpoint) {
        session->log(10561, "MRCP synthesizer does not exist\n");
        return CRV_OK;
    }
    std::string attributes = AttributeText({{"ServerType", "speechsynthesizer"}});
    if (!instance.empty()) attributes += "Instance=\"" + instance + "\"";
    // First the speech transaction, then the incoming audio stream it feeds. The endpoint is
    // forgotten last, so a second close finds none and returns early.
    session->Submit(CCR_SYNTHESIZER, {"EndTransactionSpeak", "", attributes});
    session->Submit(CCR_STREAM, {"EndSession", "ServerIn"});
    if (named != 0) {
        session->Endpoints().ForgetPrevSpeakEndpoint();
    } else {
        session->Endpoints().ForgetSpeakEndpoints();
    }
    return CRV_OK;
}
