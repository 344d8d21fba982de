#include "VxiClient.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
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
#include "VXIinterpreter.h"
#include "VeskLog.h"
#include "VeskVxiLog.h"
#include "VxiLauncher.h"
#include "VxiSession.h"
#include "VxiStreamer.h"
#include "VxiThread.h"
#include "platform/Clock.h"

std::atomic<unsigned> VxiClient::m_nCallCtr{0};

namespace {

constexpr int kVxiAttr = 103;
constexpr int kDrainMs = 60000;
constexpr long kRefreshSeconds = 4;
constexpr long kScanSeconds = 30;
// As the service has always had it: 60,000,000 seconds, not 60.
constexpr long kStuckTransactionSeconds = 60000000;
constexpr int kScanTag = 3065;
constexpr int kEmbeddedExit = 3;
constexpr int kLaunchTag = 2108;

std::atomic<long> g_nLastScan{0};

const char* const kService = "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/";

// A console line for the operator (wellhost prints it), else standard output.
void ConsoleLine(const std::string& text) {
    if (g_pProc != nullptr && g_pProc->HasOutput()) {
        g_pProc->Print(text);
    } else {
        fputs((text + "\n").c_str(), stdout);
    }
}

TarnLog* LayerLog() { return g_class != nullptr ? g_class->GetLog() : g_pLog; }

}  // namespace

// ---------------------------------------------------------------------------
// Life

static_assert(static_cast<int>(VxiStateEvent::Connected) == CE_CONNECTED);
static_assert(static_cast<int>(VxiStateEvent::RecognizerResponse) == CE_RECOGNIZER_RESPONSE);
static_assert(static_cast<int>(VxiStateEvent::SynthesizerResponse) == CE_SYNTHESIZER_RESPONSE);
static_assert(static_cast<int>(VxiStateEvent::RtpResponse) == CE_RTP_RESPONSE);

VxiClient::VxiClient(Manager* manager) : ClassClient(manager, true) {
    m_pManager->m_nClientState = CLIENT_STARTING;
    const int rc = VXIinterpreterInit(nullptr, 100000, nullptr);
    if (rc != 0) {
        GetLog()->log(10501, nullptr, "!Unable to initialize vxi - %d, exiting", rc);
        fprintf(stderr, "Unable to initialize vxi - %d, exiting\n", rc);
        ExitProcess(155);
    }
    // The session state table's rows of channel events (VxiEndpoints holds the table).
    for (const VxiEndpoints::Row& row : VxiEndpoints::ChannelRows()) {
        AddTransition(row.state, static_cast<int>(row.event), row.handler, static_cast<int>(row.next));
    }
    m_sDefaultRecognize = GetConfig("DefaultRecognizeCapability");
    m_sDefaultSpeak = GetConfig("DefaultSpeakCapability");
    const long streamers = GetConfigNumber("Streamers", 1);
    for (long i = 0; i < std::max(streamers, 1L); ++i) {
        m_Streamers.push_back(std::make_unique<VxiStreamer>(this, static_cast<int>(i)));
        m_Streamers.back()->Run();
    }
    m_sDefaultLanguage = GetConfig("DefaultLanguage");
    m_sAcceptableDigits = GetConfig("AcceptableDigits");
    m_sMrcpDtmfPayload = GetConfig("MrcpDtmfPayload");
    m_pGlobalLog = std::make_unique<VeskVxiLog>(GetServiceName() + "-global", nullptr, GetServiceName());
    int result = SBjsiInit(m_pGlobalLog.get(), 102000, 16777216, 131072, 100000);
    if (result != 0) GetLog()->log(10503, nullptr, "!Unable to initialize jsi - %d\n", result);
    result = SBcacheInit(m_pGlobalLog.get(), 101000, L"./cache", 200, 20, 3600, 1, 1);
    if (result != 0) GetLog()->log(10503, nullptr, "!Unable to initialize cache - %d\n", result);
    result = SBinetInit(m_pGlobalLog.get(), 103000, nullptr, 0, L"Korvane/VESK", 0, 0);
    if (result != 0) GetLog()->log(10503, nullptr, "!Unable to initialize inet - %d\n", result);
    const std::string embedded = GetConfig("Embedded");
    if (!embedded.empty()) LoadEmbedded(embedded);
    // The channels fetch through the pool of this module (their wrappers
    // are made on first use).
    InetFetcher::Install(GetLog()->GetLog());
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
    const std::vector<VxiSession*> sessions = GetVxiSessions();
    for (VxiSession* session : sessions) session->StopThread();
    StopTimer();
    for (VxiSession* session : sessions) session->Shutdown();
    // Nothing fetches through this module once it goes; the libraries set
    // up for it are let go (the document cache with what it holds).
    InetFetcher::Remove();
    SBinetShutdown();
    SBcacheShutdown();
    SBjsiShutdown();
    VXIinterpreterShutdown(nullptr);
    {
        std::lock_guard<std::mutex> hold(m_StreamersLock);
        m_Streamers.clear();
    }
    if (m_Embedded.module) tarn::plat::UnloadModule(m_Embedded.module);
}

void VxiClient::RequestStop() {
    if (m_pLauncher) m_pLauncher->Stop();
    std::vector<std::unique_ptr<VxiStreamer>> streamers;
    {
        std::lock_guard<std::mutex> hold(m_StreamersLock);
        streamers.swap(m_Streamers);
    }
    for (auto& streamer : streamers) {
        GetLog()->log(10505, nullptr, "Deleting streamer");
        streamer.reset();
        GetLog()->log(10506, nullptr, "Deleted streamer");
    }
    ClassClient::RequestStop();
}

VxiStreamer* VxiClient::GetStreamer(size_t index) const {
    return index < m_Streamers.size() ? m_Streamers[index].get() : nullptr;
}

std::vector<VxiSession*> VxiClient::GetVxiSessions() const {
    std::lock_guard<std::mutex> hold(m_SessionsLock);
    return m_VxiSessions;
}

VxiSession* VxiClient::SessionOf(ClassChannel* channel) {
    return channel != nullptr ? static_cast<VxiSession*>(channel->GetUserAttr(kVxiAttr)) : nullptr;
}

std::string VxiClient::Environment(ClassChannel* channel, const std::string& key) {
    ClassInstance* instance = channel != nullptr ? channel->GetInstance() : nullptr;
    if (g_class == nullptr || instance == nullptr) return "";
    return g_class->GetOption(instance->GetName(), "Environment", key);
}

void VxiClient::ClientInitSessions() {
    // No call may reach a session before it is a VoiceXML session with its
    // interpreter thread running: each joins the free list once it is.
    for (int index = 0; index < GetPoolSize(); ++index) {
        if (ClassSession* old = GetSession(index)) m_pManager->TakeOffFreeList(old);
    }
    GetLog()->log(10502, nullptr, "Initializing VXI sessions\n");
    const long capacity = GetConfigNumber("Capacity", 0);
    std::vector<VxiSession*> made;
    for (int index = 0; index < capacity && index < GetPoolSize(); ++index) {
        ClassSession* old = GetSession(index);
        ClassChannel* channel = old != nullptr ? old->GetChannel() : nullptr;
        if (channel == nullptr) continue;
        // On the channel's own thread: no handler of the channel holds the
        // old session while it goes.
        VxiSession* session = nullptr;
        channel->Post([&] {
            session = new VxiSession(this, channel);
            ReplaceSession(index, session);
            m_pManager->TakeOffFreeList(session);
            channel->SetUserAttr(kVxiAttr, session);
            channel->RegisterEventHandler(&ClassClient::ClassEventHandler);
        });
        channel->Drain(kDrainMs);
        if (session == nullptr) continue;
        if (!m_Streamers.empty()) {
            VxiStreamer* streamer = m_Streamers[static_cast<size_t>(index) % m_Streamers.size()].get();
            session->AudioSockets().SetStreamer(streamer);
            streamer->AddSession(session);
            session->log(10584, "Session handed to streamer %d\n", index % static_cast<int>(m_Streamers.size()));
        }
        VXIinterpreterInterface* interpreter = nullptr;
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
    StartThreads(made);
    for (VxiSession* session : made) m_pManager->FreeSession(session);
    {
        std::lock_guard<std::mutex> hold(m_SessionsLock);
        m_VxiSessions = made;
    }
    m_pManager->m_nClientState = CLIENT_UP;
    PlatformBase::ProcessPlatformEvent(1, GetInstance(), "Set:Vxi started");
    m_pManager->SendOurCapabilities("");
    GetLog()->log(10504, nullptr, "Client sessions initialized\n");
    m_bStarted = true;
    std::lock_guard<std::mutex> hold(m_StreamersLock);
    for (auto& streamer : m_Streamers) streamer->Wake();
}

void VxiClient::StartThreads(const std::vector<VxiSession*>& sessions) {
    // A thread takes a moment to start and signal it: they start side by
    // side, a batch at a time.
    constexpr size_t kBatch = 64;
    for (size_t first = 0; first < sessions.size(); first += kBatch) {
        std::vector<std::thread> starters;
        for (size_t i = first; i < std::min(first + kBatch, sessions.size()); ++i) {
            starters.emplace_back([session = sessions[i]] { session->GetThread()->Run(); });
        }
        for (std::thread& starter : starters) starter.join();
    }
}

// ---------------------------------------------------------------------------
// Manager messages

void VxiClient::HandleClientRequest(ManagerMsg* message, const std::string& sessionId) {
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
    std::lock_guard<std::mutex> hold(m_ClientLock);
    return "Gr cache " + std::to_string(m_GrammarCache.size());
}

std::string VxiClient::GetVersion() { return TarnUtils::GetVersion("VESK VXI 2.0 "); }

void VxiClient::ClassClientHook() {
    const long now = tarn::plat::Clock::WallSeconds();
    if (now - m_nLastRefresh > kRefreshSeconds) {
        m_nLastRefresh = now;
        ClassCientUpdateVormResources();
    }
    long last = g_nLastScan.load();
    if (now - last > kScanSeconds && g_nLastScan.compare_exchange_strong(last, now)) ScanStuckTransactions();
}

void VxiClient::ScanStuckTransactions() {
    const long now = tarn::plat::Clock::WallSeconds();
    std::vector<VxiSession*> collected;
    {
        TarnLockHold hold(m_pManager->GetSessionLock(), kScanTag);
        for (VxiSession* session : GetVxiSessions()) {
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
        session->m_bEndRequested = true;
        session->TransactionEnd();
        session->ClearAfterTransaction();
    }
}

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
    for (size_t i = 0; i < text.size(); ++i) hash += static_cast<uint32_t>(text[i]) << (i % 24);
    return hash;
}

unsigned VxiClient::CheckAddGrammar(const std::wstring& text, bool& added) {
    added = false;
    const uint32_t hash = GrammarHash(text);
    std::lock_guard<std::mutex> hold(m_ClientLock);
    unsigned& entry = m_GrammarCache[hash];
    if (entry == 0) {
        added = true;
        entry = static_cast<unsigned>(m_GrammarCache.size());
    }
    return static_cast<unsigned>(m_GrammarCache.size());
}

void VxiClient::LoadEmbedded(const std::string& name) {
    m_Embedded.lock = std::make_unique<std::mutex>();
    m_Embedded.functions = std::make_unique<std::map<std::string, void*>>();
    const std::string file = "libembedded_" + name + ".dll";
    std::string why;
    int code = 0;
    m_Embedded.module = tarn::plat::LoadModule(file, &why, &code);
    if (!m_Embedded.module) {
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
    if (!m_Embedded.module || !m_Embedded.lock) return nullptr;
    std::lock_guard<std::mutex> hold(*m_Embedded.lock);
    auto found = m_Embedded.functions->find(name);
    if (found != m_Embedded.functions->end()) return found->second;
    void* address = tarn::plat::GetSymbol(m_Embedded.module, name.c_str());
    if (address != nullptr) (*m_Embedded.functions)[name] = address;
    return address;
}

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
    if (m_pManager->m_nClientState.load() == CLIENT_SHUTTING_DOWN) {
        reply->m_Items = {"res=shutdown"};
        GetLog()->log(10588, nullptr, "Shutting down, will not launch\n");
        return "shutdown";
    }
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
    RemoteService found;
    return m_pManager->FindRemote({"Speak"}, found, nullptr, false) != nullptr;
}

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
    if (!sessions.empty()) LaunchStartPage(sessions.front());
}

// ---------------------------------------------------------------------------
// Operator commands

void VxiClient::HandleCommand(const std::vector<std::string>& words) {
    if (words.size() < 3) {
        ConsoleLine("vxi: What?");
        return;
    }
    ClassClient::HandleCommand(words);
    const std::string& command = words[2];
    TarnLog* log = LayerLog();
    if (command == "returns") {
        VxiSession::PrintResultStats();
        for (const auto& [text, count] : VxiSession::GetResultStats()) {
            std::string quoted = "'" + text + "'";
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
