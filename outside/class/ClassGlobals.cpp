/*
 * Brings the channel layer up from its configuration, hands out its instances and library
 * factories, and takes it down again. The constructor parses the configuration, opens the log,
 * publishes g_class, checks the ports and makes the first instance; a failed parse or port check
 * leaves an object that has a log but no first instance. Further instances and libraries are made
 * on demand and kept in maps. One mutex guards those maps and the console reader, and it is
 * released before platform commands run or the reader is joined, since both may come back into the
 * layer.
 */
#include "ClassGlobals.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "ClassChannel.h"
#include "ClassConsoleReader.h"
#include "ClassInstance.h"
#include "ClassVormManager.h"
#include "PlatformBaseCc.h"
#include "PlatformBaseMedia.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "platform/Clock.h"
#include "platform/ConsoleInput.h"

ClassGlobals* g_class = nullptr;
std::atomic<HttpFetcherFn> ClassGlobals::m_HttpFetcher{nullptr};
AlarmHandlerFn ClassGlobals::m_SkellAlarmHandler = nullptr;
AlarmHandlerFn ClassGlobals::m_VormAlarmHandler = nullptr;

void ClassGlobals::InitStatic() {
    static std::once_flag once;
    std::call_once(once, [] { TarnXercesHelper::InitXerces(); });
}

ClassGlobals::ClassGlobals(const std::string& configName, bool& ok, const std::string& fileName)
    : m_sRunId(std::to_string(tarn::plat::Clock::WallSeconds()) + "-" + std::to_string(getpid())),
      m_sConfigName(configName),
      m_pConfig(std::make_unique<TarnXercesHelper>()) {
    InitStatic();
    // A file that is there but cannot be read ends the process (as every
    // configuration does); a missing one is the caller's to report.
    const bool present = access(fileName.c_str(), F_OK) == 0;
    ok = present && !m_pConfig->ParseConfigFile(fileName, configName);
    // Made even when the parse failed, because the error below is written to it.
    m_pLog = std::make_unique<TarnLog>(TarnUtils::SafeFileName(configName) + "-class", m_pConfig.get());
    // Set before the checks and before any instance is built. After a failure g_class therefore
    // still points here, until the destructor clears it, and GetFirstInstance gives null.
    g_class = this;
    if (!ok) {
        m_pLog->log(LOG_ERROR, present ? "Unable to read configuration '%s': '%s' has no configuration of that name\n"
                                       : "Unable to read configuration '%s': there is no file '%s' in the working folder\n",
                    configName.c_str(), fileName.c_str());
        return;
    }
    if (!CheckPorts()) {
        ok = false;
        m_pLog->log(LOG_ERROR, "Configuration '%s' refused: a port in it is no port\n", configName.c_str());
        return;
    }
    const std::string first = m_pConfig->GetServOptionsCount() != 0 ? m_pConfig->GetServOptionsInstance(0) : configName;
    m_pFirst = AddInstance(first);
    m_pLog->log(LOG_INFO, "Channel layer up: configuration '%s', first instance '%s'\n", configName.c_str(),
                first.c_str());
}

namespace {

// The ports the layer's services read from every instance of the
// configuration. (Sip's own ports are checked by the SIP platform: a bad
// one opens no listener.)
const char* const kPortKeys[][2] = {
    {"Environment", "Port"},          {"Environment", "SpeakRtpPortBase"}, {"Environment", "RecognizeRtpPortBase"},
    {"Environment", "AppPortRange"},  {"Application", "Port"},             {"Service", "Port"},
    {"Service", "LauncherPort"},
};

}  // namespace

bool ClassGlobals::CheckPorts() {
    // The configuration's own name goes first, so its values are checked even when it lists no
    // service instance.
    std::vector<std::string> instances{m_sConfigName};
    for (size_t i = 0; i < m_pConfig->GetServOptionsCount(); ++i) {
        instances.push_back(m_pConfig->GetServOptionsInstance(static_cast<unsigned>(i)));
    }
    std::set<std::string> refused;  // a global value is said once, not once per instance
    for (const std::string& instance : instances) {
        for (const auto& key : kPortKeys) {
            long long value = 0;
            // An empty result means the value was accepted; otherwise the text is the complaint to
            // log. The loops go on after a bad port, so one start reports them all.
            const std::string line = TarnUtils::ConfigNumber(std::string(key[0]) + "/" + key[1],
                                                             GetOption(instance, key[0], key[1]), 0, 65535, value);
            if (!line.empty() && refused.insert(line).second) m_pLog->log(LOG_ERROR, "%s", line.c_str());
        }
    }
    return refused.empty();
}

std::string ClassGlobals::GetVersionText() const {
    // Read once into a local, so a callback reset to null by another thread after the test cannot
    // lead to a call through null.
    VersionTextFn callback = m_VersionText.load();
    return callback != nullptr ? callback() : std::string();
}

ClassGlobals::~ClassGlobals() {
    // The console goes first, since a line in progress may still be using the instances. It is
    // stopped before the lock is taken because StopConsoleReader takes the same mutex, which is
    // not recursive.
    StopConsoleReader();
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        // The instances are destroyed with the lock held, so their destructors must not call
        // methods here that take it.
        m_Instances.clear();
        m_pFirst = nullptr;
    }
    // Platform libraries stay loaded: their code may still be referenced
    // by objects their owners keep.
    if (g_class == this) g_class = nullptr;
}

ClassInstance* ClassGlobals::GetInstance(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = m_Instances.find(name);
    // The map keeps ownership. Entries go only when this object is destroyed, so the pointer stays
    // good until then.
    return found != m_Instances.end() ? found->second.get() : nullptr;
}

ClassInstance* ClassGlobals::AddInstance(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = m_Instances.find(name);
    if (found != m_Instances.end()) return found->second.get();
    // The configuration's own name is accepted besides the listed services; the constructor relies
    // on this when no service is listed.
    bool known = name == m_sConfigName;
    for (size_t i = 0; !known && i < m_pConfig->GetServOptionsCount(); ++i) {
        known = m_pConfig->GetServOptionsInstance(static_cast<unsigned>(i)) == name;
    }
    if (!known) {
        if (m_pLog) m_pLog->log(LOG_WARNING, "No instance '%s' in configuration '%s'\n", name.c_str(), m_sConfigName.c_str());
        return nullptr;
    }
    // Built under the lock, so two threads asking for the same name cannot make two instances. The
    // constructor must not call back into methods that take the lock.
    auto instance = std::make_unique<ClassInstance>(this, name);
    ClassInstance* made = instance.get();
    m_Instances.emplace(name, std::move(instance));
    return made;
}

std::string ClassGlobals::GetOption(const std::string& instance, const std::string& section,
                                    const std::string& key) const {
    const char* value = m_pConfig->GetConfig(instance, section, key);
    // An empty value counts as missing, so an instance cannot blank out a global setting: with ""
    // in the instance and "5060" globally, the result is "5060".
    if (value != nullptr && *value != '\0') return value;
    value = m_pConfig->GetConfig(section, key);
    return value != nullptr ? value : "";
}

void* ClassGlobals::Symbol(const std::string& library, const char* symbol) {
    // Held during the load as well, so a library is loaded and entered once however many threads
    // ask. A failed load is not remembered: the next call tries again.
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = m_Modules.find(library);
    if (found == m_Modules.end()) {
        std::string error;
        tarn::plat::ModuleHandle module = tarn::plat::LoadModule(library + ".dll", &error);
        if (!module) {
            m_pLog->log(LOG_ERROR, "Unable to load '%s' - %s\n", library.c_str(), error.c_str());
            return nullptr;
        }
        found = m_Modules.emplace(library, module).first;
    }
    std::string error;
    void* address = tarn::plat::GetSymbol(found->second, symbol, &error);
    if (address == nullptr) {
        m_pLog->log(LOG_ERROR, "No '%s' in '%s' - %s\n", symbol, library.c_str(), error.c_str());
    }
    return address;
}

PlatformFactory ClassGlobals::GetPlatformFactory(const std::string& library) {
    // The cast checks nothing: the library's function must have exactly the signature of
    // PlatformFactory. A missing symbol passes through as null, which callers have to test.
    return reinterpret_cast<PlatformFactory>(Symbol(library, "CreateObject"));
}

ControllerFactory ClassGlobals::GetControllerFactory(const std::string& library) {
    return reinterpret_cast<ControllerFactory>(Symbol(library, "CreateCtrlObject"));
}

bool ClassGlobals::FirstUseOf(const std::string& library) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    // The insert reports true only when the name was not in the set, so of several threads asking
    // at once exactly one gets true.
    return m_Initialized.insert(library).second;
}

void ClassGlobals::HandlePlatform(const std::vector<std::string>& words) {
    // Word 1 is compared with the version and word 2 is used in the closing log line, so three
    // words are the least that can be handled.
    if (words.size() < 3) {
        m_pLog->log(LOG_WARNING, "platform <version> <command> ...: too few words\n");
        return;
    }
    std::vector<ClassInstance*> instances;
    {
        // Only the pointers are copied under the lock; the commands run without it, so a platform
        // may call back into the layer.
        std::lock_guard<std::mutex> hold(m_Mutex);
        for (auto& [name, instance] : m_Instances) instances.push_back(instance.get());
    }
    int reached = 0;
    for (ClassInstance* instance : instances) {
        for (ClassChannel* channel : instance->GetChannels()) {
            // Call control is tried first, and the break after a match limits each channel to one
            // command. An object that fills both slots does not run it twice, and the count is of
            // channels, not platforms.
            PlatformBase* platforms[] = {channel->GetCallControl(), channel->GetMedia()};
            for (PlatformBase* platform : platforms) {
                if (platform == nullptr || words[1] != platform->GetVersion()) continue;
                platform->ExecutePlatformCmd(words);
                ++reached;
                break;
            }
        }
    }
    m_pLog->log(LOG_INFO, "Platform command '%s' reached %d channels\n", words[2].c_str(), reached);
}

void ClassGlobals::StartConsoleReader(void (*handler)(const std::string& line)) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    // A second start while a reader exists does nothing, and its handler is ignored. Stop the
    // reader first to change the handler.
    if (!m_pConsole) m_pConsole = std::make_unique<ClassConsoleReader>(tarn::plat::ConsoleInput::Standard(), handler);
}

void ClassGlobals::StopConsoleReader() {
    std::unique_ptr<ClassConsoleReader> reader;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        // From here HasConsoleReader gives false, though the thread may still be finishing a line.
        // With no reader the swap leaves null and the call does nothing.
        reader.swap(m_pConsole);
    }
    // Joined outside the lock: a line it handles may need the layer.
}

bool ClassGlobals::HasConsoleReader() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_pConsole != nullptr;
}

namespace {
// Registration and refresh both name a resource by these paths, so they share the constants.
const char* const kChannelsPath = "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/Class/Channels";
const char* const kRecoveriesPath = "/Vesk/<#Host>/Config/<#ConfigName>/Class/Recoveries";
}  // namespace

void ClassGlobals::AddVormResources(ClassInstance* instance) {
    ClassVormManager* vorm = instance != nullptr ? instance->GetVormManager() : nullptr;
    if (vorm == nullptr) return;
    vorm->AddResource(kChannelsPath, "Channels", "Number of channels");
    vorm->AddResource(kRecoveriesPath, "Recoveries", "Recovered sessions");
}

void ClassGlobals::VormUpdateHandler(ClassInstance* instance) {
    ClassVormManager* vorm = instance != nullptr ? instance->GetVormManager() : nullptr;
    if (vorm == nullptr) return;
    vorm->UpdateResource(kChannelsPath, std::to_string(instance->GetNumberOfChannels()));
    // The channel count belongs to the instance, but recoveries are counted for the whole process,
    // so every instance reports the same number.
    vorm->UpdateResource(kRecoveriesPath, std::to_string(GetRecoveryCount()));
}
