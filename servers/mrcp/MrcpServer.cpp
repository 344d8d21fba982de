/*
 * Loads the configured speech engines, builds the session context around them and ties the process
 * to the management layer. Start turns each engine word from the Environment options into a
 * library name, calls the factory found in that library and hands the engines to the context
 * before its threads run. The management handlers and the version callback are plain functions
 * without an object, so they reach the server through m_pServer. Stop takes the context down
 * before the engines, because the context holds raw pointers to them. Typed lines and management
 * commands both end in HandleLine.
 */
#include "MrcpServer.h"

#include "AsrBase.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassVormManager.h"
#include "MrcpLog.h"
#include "ServerContext.h"
#include "TarnCounter.h"
#include "TarnUtils.h"
#include "TtsBase.h"
#include "platform/Clock.h"

MrcpServer* MrcpServer::m_pServer = nullptr;

namespace {

// The ending slash lets resource names be appended directly; the part in angle brackets is passed
// on as it stands.
const char* const kRoot = "/Mrcp/<#Host>/System/";

}  // namespace

// Prefix "asr_" and word "Demo" give "libasr_demo.dll"; only the word is lowered, the prefix is
// taken as given.
std::string MrcpServer::EngineLibraryName(const std::string& prefix, const std::string& technology) {
    return "lib" + prefix + TarnUtils::ToLower(technology) + ".dll";
}

// The newest server takes over m_pServer, so the handlers always address the one built last.
MrcpServer::MrcpServer(ClassInstance* instance) : m_pInstance(instance) { m_pServer = this; }

// The pointer is cleared only while it still names this object; a server built later keeps its own
// registration.
MrcpServer::~MrcpServer() {
    Stop();
    if (m_pServer == this) m_pServer = nullptr;
}

// Answers "0.0" before Start has built the context and again after Stop has dropped it.
std::string MrcpServer::UsagePeak() {
    return m_pServer != nullptr && m_pServer->m_pContext ? m_pServer->m_pContext->UsagePeak() : std::string("0.0");
}

// Returns the bare address of the library's CreateObject; the caller casts it to the factory type
// of the engine kind. Null means the failure has already been logged and reported.
void* MrcpServer::LoadEngine(const std::string& prefix, const std::string& technology) {
    const std::string name = EngineLibraryName(prefix, technology);
    std::string error;
    tarn::plat::ModuleHandle module = tarn::plat::LoadModule(name, &error);
    if (!module) {
        // The loader may fail without leaving a text, and the log line should not end in empty
        // quotes.
        const std::string text = error.empty() ? "no detail" : error;
        MrcpLog(LOG_ERROR, "Failed to load dynamic library for tts '%s' err %d - '%s'\n", name.c_str(), 126,
                text.c_str());
        TarnUtils::Manifest("0 Failed to load dynamic library for tts '" + name + "'", "", 0);
        return nullptr;
    }
    void* factory = tarn::plat::GetSymbol(module, "CreateObject");
    if (factory == nullptr) {
        MrcpLog(LOG_ERROR, "Failed to get function '%s' address in ClassChannel in '%s'\n", "CreateObject", name.c_str());
        TarnUtils::Manifest("0 Failed to get function 'CreateObject' address in '" + name + "'", "", 0);
        return nullptr;
    }
    // The handles stay in the vector beyond the Stop call of the destructor, so they are still
    // held while the engine objects are deleted.
    m_Modules.push_back(module);
    return factory;
}

// An empty option means that this engine is not wanted: its pointer stays null and the context is
// built without it. When the second engine fails to load, the first one already exists and stays
// in m_pTts until Stop deletes it.
bool MrcpServer::Start() {
    const std::string tts = m_pInstance->GetOption("Environment", "TtsTechnology");
    const std::string asr = m_pInstance->GetOption("Environment", "AsrTechnology");
    if (!tts.empty()) {
        void* factory = LoadEngine("tts_", tts);
        if (factory == nullptr) return false;
        // The log is made before the factory runs, and one that exists from an earlier start is
        // kept.
        if (g_pTtsLog == nullptr) g_pTtsLog = new TarnLog("mrcp-tts", m_pInstance->GetConfig());
        m_pTts = reinterpret_cast<TtsCreateObject>(factory)();
        if (m_pTts != nullptr) m_pTts->Init(m_pInstance->GetConfig());
    }
    if (!asr.empty()) {
        void* factory = LoadEngine("asr_", asr);
        if (factory == nullptr) return false;
        if (g_pAsrLog == nullptr) g_pAsrLog = new TarnLog("mrcp-asr", m_pInstance->GetConfig());
        m_pAsr = reinterpret_cast<AsrCreateObject>(factory)();
        if (m_pAsr != nullptr) {
            m_pAsr->Init();
            // Set before the context and its threads exist, so no session can start a recognition
            // whose result has nowhere to go.
            m_pAsr->m_EventCallback = &MrcpSession::RecognitionEvent;
        }
    }
    // The context gets plain pointers; the server remains the owner of both engines.
    m_pContext = std::make_unique<ServerContext>(m_pInstance, m_pTts, m_pAsr);
    ClassVormManager* manager = m_pInstance->GetVormManager();
    if (manager != nullptr) {
        manager->SetRegistrationHandler([](ClassInstance*, void*) { if (m_pServer) m_pServer->RegisterResources(); },
                                        nullptr);
        manager->SetUpdateHandler([](ClassInstance*, void*, bool) { if (m_pServer) m_pServer->UpdateResources(); },
                                  nullptr, 5, 5);
        // Command and argument are joined by one blank to look like a typed line: "display" with
        // "sessions" becomes "display sessions".
        manager->SetCommandHandler([](ClassInstance*, const std::string& command, const std::string& argument) {
            MrcpLog(LOG_VERBOSE, "Received vorm command in class'%s'\n", command.c_str());
            if (m_pServer) m_pServer->HandleLine(argument.empty() ? command : command + " " + argument);
        });
    }
    if (g_class != nullptr) g_class->SetVersionTextCallback(&MrcpServer::UsagePeak);
    // Threads start last, when the context, the handlers and the callback are in place.
    m_pContext->StartThreads();
    return true;
}

void MrcpServer::Stop() {
    // The version callback reads the context, so it is taken away before the context goes. A
    // second Stop, as from the destructor, finds only null pointers and repeats just this step.
    if (g_class != nullptr) g_class->SetVersionTextCallback(nullptr);
    // Threads and sessions before the engines they call.
    m_pContext.reset();
    if (m_pAsr != nullptr) {
        MrcpLog(LOG_INFO, "Closing ASR channels\n");
        delete m_pAsr;
        m_pAsr = nullptr;
    }
    if (m_pTts != nullptr) {
        MrcpLog(LOG_INFO, "Closing TTS channels\n");
        delete m_pTts;
        m_pTts = nullptr;
    }
}

void MrcpServer::RegisterResources() {
    ClassVormManager* manager = m_pInstance->GetVormManager();
    if (manager == nullptr) return;
    const std::string root = kRoot;
    const struct {
        const char* name;
        const char* label;
        const char* description;
        std::string value;
    } resources[] = {
        {"TtsEngine", "Implementation", "Current TTS engine implementation",
         m_pInstance->GetOption("Environment", "TtsTechnology")},
        {"TtsVersion", "Version", "Version of the tts binaries", "0.3"},
        {"AsrEngine", "Implementation", "Current ASR engine implementation",
         m_pInstance->GetOption("Environment", "AsrTechnology")},
        {"AsrVersion", "Version", "Version of the Asr binaries", "0.1"},
        {"IpAddress", "Ip Address", "System Ip Address", TarnUtils::GetHostIpAddress("")},
        {"HostName", "Host Name", "System Host Name", TarnUtils::GetHostName()},
        {"Uptime", "Uptime", "Elapsed time since startup", ""},
        {"Requests", "Requests Received", "The number of mrcp requests received", ""},
        {"StreamOut", "Bytes Out", "Amount of data streamed out", ""},
        {"Errors", "Errors", "Number of errors", ""},
        {"CurrentSessions", "Sessions Now", "Number Of Sessions Now", "0"},
        {"TotalSessions", "Sessions Total", "Number Of Sessions Total", "0"},
        {"Connections", "Number Of Connections", "Number Of Connections", "0"},
    };
    // A resource is added before it gets a value. Rows with an empty value, such as Uptime or an
    // engine that is not configured, start without one.
    for (const auto& resource : resources) {
        manager->AddResource(root + resource.name, resource.label, resource.description);
        if (!resource.value.empty()) manager->UpdateResourceA(root + resource.name, resource.value);
    }
    const std::string sessions = "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/Sessions";
    manager->AddResource(sessions, "Sessions", "Current Sessions");
    manager->UpdateResourceA(sessions, "0");
    manager->AddResource(root + "AllChannels/Status", "All status", "Status of the all channels");
    // Must be the same path as the resource added just before.
    manager->SetAllChannelsStatusPath(root + "AllChannels/Status");
}

void MrcpServer::UpdateResources() {
    ClassVormManager* manager = m_pInstance->GetVormManager();
    if (manager == nullptr || g_class == nullptr) return;
    const long now = tarn::plat::Clock::WallSeconds();
    // Uptime counts from the first update, not from Start: a first call at second 1000 reports 0,
    // one at 1005 reports 5.
    if (m_nStarted == 0) m_nStarted = now;
    const std::string root = kRoot;
    manager->UpdateResourceA(root + "Uptime", std::to_string(now - m_nStarted));
    manager->UpdateResourceA(root + "Requests", std::to_string(g_class->m_nRequests.load()));
    manager->UpdateResourceA(root + "StreamOut", std::to_string(g_class->GetStreamOut()));
    manager->UpdateResourceA(root + "Errors", std::to_string(g_class->m_nErrors.load()));
    manager->UpdateResourceA(root + "TotalSessions", std::to_string(g_class->m_nTotalSessions.load()));
    manager->UpdateResourceA(root + "Connections", std::to_string(g_class->m_nConnections.load()));
    manager->UpdateResourceA("/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/Sessions",
                             std::to_string(m_pInstance->GetNumberOfChannels()));
}

bool MrcpServer::HandleLine(const std::string& given) {
    // An empty line repeats the last one that was not empty: after "display threads", a bare
    // return prints the threads again. With nothing to repeat, the word list stays empty and the
    // call returns false.
    const std::string line = given.empty() ? m_sLastLine : given;
    if (!given.empty()) m_sLastLine = given;
    std::vector<std::string> words;
    // Empty pieces are dropped, so several blanks between words count as one.
    for (const std::string& word : TarnUtils::Split(line, ' '))
        if (!word.empty()) words.push_back(word);
    if (words.empty()) return false;
    // Gives "" past the end, so the comparisons below need no length checks; words[0] exists
    // because of the return above.
    auto word = [&words](size_t i) { return i < words.size() ? words[i] : std::string(); };
    const std::string& command = words[0];
    if (command == "display") {
        if (word(1) == "alloc") TarnCounter::PrintAllocations(word(2), word(3));
        if (word(1) == "elements") TarnUtils::PrintAlloc(word(2));
        if (word(1) == "sessions" && m_pContext) m_pContext->ReportSessions();
        if (word(1) == "synth" && m_pContext)
            MrcpLog(LOG_INFO, "Processing %d synthesize requests\n", m_pContext->m_nSynthesizing.load());
        if (word(1) == "threads") TarnCounter::PrintThreads();
    } else if (command == "exit") {
        MrcpLog(LOG_INFO, "Server is exiting\n");
        // The only path that returns true; unknown commands fall through to false without a
        // message.
        return true;
    } else if (command == "platform" && g_class != nullptr) {
        g_class->HandlePlatform(words);
    } else if (command == "set" && word(1) == "log") {
        // The handler gets the whole list, with "set" and "log" still in front.
        TarnLog::SetLogCommandHandler(words);
    } else if (command == "deletetts" && m_pContext) {
        // The engine is asked to drop its side of each synthesizer session; the session objects
        // are not deleted here.
        if (m_pTts != nullptr)
            for (MrcpSession* session : m_pContext->GetPoolSessions(MrcpSession::SYNTHESIZER)) m_pTts->DeleteSession(session);
        MrcpLog(LOG_INFO, "All tts sessions deleted, server is no longer unusable\n");
    }
    return false;
}
