/*
 * Hosts the services: LoadServices makes a manager and a client per configured handler, a hook
 * thread drives the clients, and console lines are dispatched to commands on managers, sessions
 * and channels. The constructor installs two static hooks, through which channel requests become
 * messages for a session's far side and channel events become printed lines. Start-up waits on two
 * counters, clients loaded and availability reports, and is completed in a hook pass. Service
 * records sit behind a reader-writer lock and are replaced whole. Shutdown stops hooks and
 * deliveries before it deletes the clients.
 */
#include "ManagerProcess.h"

#include <algorithm>
#include <sstream>

#include "ClassChannel.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassVormManager.h"
#include "ClientInterface.h"
#include "CstaManager.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "PlatformRemote.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnXercesHelper.h"
#include "VeskLog.h"
#include "VeskSession.h"
#include "platform/Clock.h"
#include "platform/ModuleLoader.h"

// Set by the constructor; the destructor clears it only if it still points to the object being
// destroyed.
ManagerProcess* g_pProc = nullptr;

namespace {

// The signature a handler library's "CreateObject" must have, since the symbol is cast to it
// unchecked. The client it returns is deleted in Shutdown.
typedef ClientInterface* (*ClientFactory)(Manager* manager);

// Splits at white space, so runs of blanks leave no empty words.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Keeps empty items: "a||b" gives "a", "" and "b". An empty text gives one empty item, not none,
// so callers test for a missing argument first.
std::vector<std::string> SplitBar(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('|', start);
        items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return items;
        start = end + 1;
    }
}

// The whole text must be a decimal number: "12" is taken, "12x" and "" are refused. On refusal
// value keeps what it held.
bool ParseNumber(const std::string& text, int& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long number = strtol(text.c_str(), &end, 10);
    if (*end != '\0') return false;
    value = static_cast<int>(number);
    return true;
}

// Requests of a remote platform's channel go to the far side of the
// channel's session: [request name, items..., "MOD:" + modifier], or, for a
// request that carries a number instead of a bag, [request name, number]
// (a number of 0 is left out).
//
// An object's three requests ([phase, kind word, class id, name=value...])
// become a transaction of their own: messages 6, 4 and 9 to the service
// offering "Object", <name> (the fourth part of the class id) for a
// "VeskObject", to the call handler for a "CcObject". The service answers
// the session with its event; after the end the pairing is ours no longer.
int ObjectMessageType(const std::string& phase) {
    if (phase == "BeginTransactionObject") return MM_NEW_TRANSACTION;
    if (phase == "ExecuteObject") return MM_REQUEST;
    if (phase == "EndTransactionObject") return MM_END_TRANSACTION;
    return 0;
}

// Skips three dots and takes the text up to the next one: "a.b.c.Name.1" gives "Name". A class id
// with fewer than three dots gives an empty name.
std::string ObjectName(const std::string& classId) {
    size_t start = 0;
    for (int dots = 0; dots < 3; ++dots) {
        start = classId.find('.', start);
        if (start == std::string::npos) return "";
        ++start;
    }
    // Without a fourth dot the count is larger than what remains, and substr then takes everything
    // to the end.
    return classId.substr(start, classId.find('.', start) - start);
}

// Expects at least four items: request name, phase, kind word and class id. A dropped request also
// returns true, as it has been dealt with here and must not count as one without a far side.
bool RelayObject(VeskSession* session, const std::vector<std::string>& items) {
    const int type = ObjectMessageType(items[1]);
    Manager* manager = session->GetManager();
    if (type == 0) {
        manager->GetLog()->log(0, session, "!Object request '%s' unknown, dropped\n", items[1].c_str());
        return true;
    }
    auto message = std::make_unique<ManagerMsg>(type, session, &items);
    if (items[2] == "VeskObject") {
        const std::vector<std::string> wanted = {"Object", ObjectName(items[3])};
        RemoteService found;
        // Only the first message of a transaction looks for a service, and only when no "Object"
        // peer is set. The search serves as a test that such a service exists, whatever its
        // status; the record found is not used further.
        if (type == MM_NEW_TRANSACTION && !session->GetPeer("Object") &&
            manager->FindRemote(wanted, found, session, false) == nullptr) {
            manager->GetLog()->log(0, session, "!No service offers 'Object,%s', object '%s' dropped\n",
                                   wanted[1].c_str(), items[3].c_str());
            return true;
        }
        message->SetReqCapabilities(wanted);
    }
    // The raw pointer leaves the unique_ptr here, so the message must not be touched afterwards;
    // the next line reads the local type instead.
    manager->FindAndSend(session, message.release());
    if (type == MM_END_TRANSACTION && items[2] == "VeskObject") session->SetPeer("Object", VeskSession::Peer());
    return true;
}

// False means that the channel has no session or the session no far side, so nothing was relayed.
// Otherwise a parameter bag takes precedence over the number, which is read only when params is
// null.
bool RelayRemoteRequest(PlatformRemote* platform, ClassClientRequest request, int value,
                        const TarnParameters* params) {
    auto* session = static_cast<VeskSession*>(platform->m_pSession.load());
    if (session == nullptr || !session->HasRemote()) return false;
    std::vector<std::string> items = {ClassEventAbstr::GetClientRequestName(request)};
    // Three items in the bag make four with the request name in front, which is what RelayObject
    // indexes without checking. A shorter object request goes on as an ordinary channel event.
    if (request == CCR_OBJECT && params != nullptr && params->m_Items.size() >= 3) {
        items.insert(items.end(), params->m_Items.begin(), params->m_Items.end());
        return RelayObject(session, items);
    }
    if (params != nullptr) {
        items.insert(items.end(), params->m_Items.begin(), params->m_Items.end());
        if (!params->m_sText.empty()) items.push_back("MOD:" + params->m_sText);
    } else if (value != 0) {
        items.push_back(std::to_string(value));
    }
    return session->GetManager()->FindAndSend(session, new ManagerMsg(MM_CHANNEL_EVENT, session, &items));
}

// "<service> <chan> <EVENT> items"; speech responses show the reply's
// first line.
long ObserveEvent(ClassEvent event, ClassChannel* channel) {
    // Runs for channel events, so it leaves before building any text when there is no process or
    // nobody listens.
    ManagerProcess* process = g_pProc;
    if (process == nullptr || !process->HasOutput()) return 0;
    ClassInstance* instance = channel->GetInstance();
    std::string line;
    line.reserve(128);
    line.append(instance != nullptr ? instance->GetName() : std::string("?"))
        .append(" ")
        .append(std::to_string(channel->GetNumber()))
        .append(" ")
        .append(ClassEventAbstr::GetEventName(event));
    if (event == CE_RECOGNIZER_RESPONSE || event == CE_SYNTHESIZER_RESPONSE) {
        const std::string& reply = channel->GetEventReply();
        // A reply without a line break makes find_first_of return npos, and append then takes the
        // whole reply.
        line.append(" ").append(reply, 0, reply.find_first_of("\r\n"));
    } else {
        const std::vector<std::string>& items = channel->GetEventData();
        // The first item follows a blank and the others a bar: items "a" and "b" add " a|b".
        for (size_t i = 0; i < items.size(); ++i) line.append(i == 0 ? " " : "|").append(items[i]);
    }
    process->Print(line);
    return 0;
}

}  // namespace

// The log is made first because the CSTA manager keeps working with its raw pointer; m_pCsta is
// declared after m_pLog and so is destroyed before it. The CSTA manager exists only when the
// setting is present, not empty and not "0", so GetCsta can return null. The static hooks go in
// last, when g_pProc and the members they use are set.
ManagerProcess::ManagerProcess() : m_pLog(std::make_unique<TarnLog>("corewell", 5, LOG_INFO, false)) {
    g_pProc = this;
    const char* csta = g_class != nullptr ? g_class->GetConfig()->GetConfig("Manager", "Csta") : nullptr;
    if (csta != nullptr && *csta != '\0' && std::string(csta) != "0") m_pCsta = std::make_unique<CstaManager>(m_pLog.get());
    PlatformRemote::m_RelayHook = &RelayRemoteRequest;
    ClassChannel::m_EventObserver = &ObserveEvent;
}

// Shutdown has to come before the managers are cleared, because it stops the hook thread that
// walks m_Managers and deletes the clients the managers point to.
ManagerProcess::~ManagerProcess() {
    Shutdown();
    m_Managers.clear();
    PlatformRemote::m_RelayHook = nullptr;
    ClassChannel::m_EventObserver = nullptr;
    if (g_pProc == this) g_pProc = nullptr;
}

// ---------------------------------------------------------------------------
// Services

Manager* ManagerProcess::AddManager(const std::string& name, const std::string& handler) {
    // The vector holds pointers, so a Manager stays at its address when the vector grows and the
    // returned pointer remains valid until the destructor clears the list. The list itself has no
    // lock.
    m_Managers.push_back(std::make_unique<Manager>(this, name, handler));
    return m_Managers.back().get();
}

Manager* ManagerProcess::GetManager(const std::string& name) const {
    for (const auto& manager : m_Managers) {
        if (manager->GetConfigName() == name) return manager.get();
    }
    return nullptr;
}

// Stops at the first failure. The managers made up to then stay in the list, the failing one
// without a client, and m_nLoaded stays as it was.
bool ManagerProcess::LoadServices(std::string& error) {
    if (g_class == nullptr) {
        error = "no channel layer";
        return false;
    }
    TarnXercesHelper* config = g_class->GetConfig();
    for (size_t i = 0; i < config->GetServOptionsCount(); ++i) {
        const std::string name = config->GetServOptionsInstance(static_cast<unsigned>(i));
        const char* handler = config->GetConfig(name, "Service", "Handler");
        // A service without a handler is not hosted here and is no error.
        if (handler == nullptr || *handler == '\0') continue;
        Manager* manager = AddManager(name, handler);
        std::string why;
        tarn::plat::ModuleHandle module = tarn::plat::LoadModule(std::string(handler) + ".dll", &why);
        if (!module) {
            error = "unable to load '" + std::string(handler) + "' - " + why;
            return false;
        }
        auto factory = reinterpret_cast<ClientFactory>(tarn::plat::GetSymbol(module, "CreateObject", &why));
        if (factory == nullptr) {
            error = "no 'CreateObject' in '" + std::string(handler) + "' - " + why;
            return false;
        }
        ClientInterface* client = factory(manager);
        if (client == nullptr) {
            error = "'" + std::string(handler) + "' made no client for '" + name + "'";
            return false;
        }
        manager->SetClient(client);
        m_pLog->log(LOG_INFO, "Service '%s' with '%s'\n", name.c_str(), handler);
        // The library stays loaded for the life of the process.
    }
    // Counts over all managers, so clients set by a caller on managers from AddManager are
    // included.
    int clients = 0;
    for (const auto& manager : m_Managers) clients += manager->GetClient() != nullptr ? 1 : 0;
    // The count is stored before m_nAvailable is read, while NoteAvailability raises its counter
    // before it reads m_nLoaded. Whichever comes last sees both values, so start-up is not missed.
    // With two clients that both reported while loading, available is 2 and loaded becomes 2, and
    // the flag is set here. Without clients 0 >= 0 sets it as well.
    m_nLoaded = clients;
    if (m_nAvailable.load() >= clients) m_bStartupPending = true;
    return true;
}

// ---------------------------------------------------------------------------
// Records

void ManagerProcess::SetRecord(const RemoteService& record) {
    // Records are never changed in place: a new one takes the slot, so a pointer handed out by
    // GetRemoteManager keeps showing the old state. The copy is made before the lock to hold it
    // briefly.
    auto made = std::make_shared<const RemoteService>(record);
    std::unique_lock<std::shared_mutex> hold(m_RecordMutex);
    for (auto& existing : m_Records) {
        if (existing->m_sName == record.m_sName) {
            existing = made;
            return;
        }
    }
    m_Records.push_back(made);
}

// Changes a copy and swaps it in, for the same reason as SetRecord. The change function runs under
// the exclusive lock, so it must not call any of the record methods, or it would block on itself.
// An unknown name changes nothing.
void ManagerProcess::UpdateRecord(const std::string& name, const std::function<void(RemoteService&)>& change) {
    std::unique_lock<std::shared_mutex> hold(m_RecordMutex);
    for (auto& existing : m_Records) {
        if (existing->m_sName != name) continue;
        RemoteService copy = *existing;
        change(copy);
        existing = std::make_shared<const RemoteService>(std::move(copy));
        return;
    }
}

RemoteService* ManagerProcess::FindRemote(const std::vector<std::string>& capabilities, RemoteService& out,
                                          VeskSession*, bool flag) const {
    // Without a first capability there is nothing to match by, so the answer is none rather than
    // any service.
    if (capabilities.empty() || capabilities.front().empty()) return nullptr;
    std::shared_lock<std::shared_mutex> hold(m_RecordMutex);
    for (const auto& record : m_Records) {
        const std::vector<std::string>& offered = record->m_Capabilities;
        if (offered.empty() || offered.front() != capabilities.front()) continue;
        if (flag && record->m_nStatus != SERVICE_UP) continue;
        // Order and extra offers do not matter after the first item: {"Object", "X"} matches a
        // service offering {"Object", "W", "X"}. With {"Object", ""} the first service that leads
        // with "Object" is taken.
        const bool all = std::all_of(capabilities.begin() + 1, capabilities.end(), [&](const std::string& wanted) {
            return wanted.empty() || std::find(offered.begin(), offered.end(), wanted) != offered.end();
        });
        if (!all) continue;
        // Copied while the lock is held. The result points to the caller's own record, so it
        // outlives the lock; when null is returned, out is untouched.
        out = *record;
        return &out;
    }
    return nullptr;
}

std::shared_ptr<const RemoteService> ManagerProcess::GetRemoteManager(const std::string& name) const {
    std::shared_lock<std::shared_mutex> hold(m_RecordMutex);
    for (const auto& record : m_Records) {
        if (record->m_sName == name) return record;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Hooks

void ManagerProcess::NoteAvailability() {
    // Uses the value its own increment returned, so of several threads reporting together one
    // surely sees the full count. While m_nLoaded is -1 nothing is decided here; LoadServices
    // compares again when it is done.
    const int available = ++m_nAvailable;
    const int loaded = m_nLoaded.load();
    if (loaded >= 0 && available >= loaded) m_bStartupPending = true;
}

// Managers without a client do not hold up the start, and an empty list counts as ready.
bool ManagerProcess::ClientsReady() const {
    return std::all_of(m_Managers.begin(), m_Managers.end(), [](const std::unique_ptr<Manager>& manager) {
        return manager->GetClient() == nullptr || manager->GetClient()->IsReady();
    });
}

void ManagerProcess::RunHooks() {
    if (m_bShutDown) return;
    // "up" is said once every service takes calls: a call that comes at
    // once is not refused for want of a session still being built.
    if (m_bStartupPending.load() && ClientsReady() && m_bStartupPending.exchange(false) &&
        !m_bStartedUp.exchange(true)) {
        // Entered once. The pending flag is taken down only after the clients proved ready, so an
        // unready client leaves it set for the next pass. A later availability report can set it
        // again, but m_bStartedUp then keeps the start-up hooks from running twice.
        for (const auto& manager : m_Managers) {
            if (manager->GetClient() != nullptr) manager->GetClient()->SystemStartupHook();
        }
        Print("up " + std::to_string(m_Managers.size()) + " services");
    }
    // Runs in each pass, also before start-up is complete, so a ClientHook must not count on
    // SystemStartupHook having been called.
    for (const auto& manager : m_Managers) {
        if (manager->GetClient() != nullptr) manager->GetClient()->ClientHook();
    }
    RunVormUpdates();
}

void ManagerProcess::RunVormUpdates() {
    if (g_class == nullptr) return;
    const long now = tarn::plat::Clock::WallSeconds();
    for (const auto& manager : m_Managers) {
        ClassInstance* instance = g_class->GetInstance(manager->GetConfigName());
        ClassVormManager* vorm = instance != nullptr ? instance->GetVormManager() : nullptr;
        if (vorm == nullptr) continue;
        // The first access makes an entry with both times zero, so the first wait is measured from
        // zero and not from now.
        auto& [fast, slow] = m_VormUpdates[manager.get()];
        const int fastPeriod = vorm->GetFastPeriod();
        const int slowPeriod = vorm->GetSlowPeriod();
        // A period of zero or less turns this update off. With a period of 10 and a last run at
        // 100, the next is due in the first pass at 110 or later. The time is noted before the
        // update, so its duration does not lengthen the interval.
        if (fastPeriod > 0 && now - fast >= fastPeriod) {
            fast = now;
            vorm->Update(false);
        }
        if (slowPeriod > 0 && now - slow >= slowPeriod) {
            slow = now;
            vorm->Update(true);
        }
    }
}

void ManagerProcess::StartHookThread() {
    std::lock_guard<std::mutex> hold(m_HookMutex);
    // A running thread makes a second start do nothing. After StopHookThread has joined it, it is
    // no longer joinable and can be started again, which is why the stop flag is reset below.
    if (m_HookThread.joinable()) return;
    m_bHooksStopping = false;
    m_HookThread = std::thread([this] { HookLoop(); });
}

void ManagerProcess::StopHookThread() {
    {
        std::lock_guard<std::mutex> hold(m_HookMutex);
        m_bHooksStopping = true;
        m_HookCv.notify_all();
    }
    // Joined after the lock is released, because HookLoop takes the mutex again after a pass and
    // would otherwise never end. It waits for a running pass, so neither this nor Shutdown may be
    // called from within a hook.
    if (m_HookThread.joinable()) m_HookThread.join();
}

void ManagerProcess::HookLoop() {
    std::unique_lock<std::mutex> lock(m_HookMutex);
    while (!m_bHooksStopping) {
        // Once a second; stopping cuts the wait short.
        if (m_HookCv.wait_for(lock, std::chrono::seconds(1), [this] { return m_bHooksStopping; })) return;
        // The hooks run without the mutex, so StopHookThread can set its flag during a long pass;
        // the loop condition sees it once the lock is back.
        lock.unlock();
        RunHooks();
        lock.lock();
    }
}

// ---------------------------------------------------------------------------
// Console

void ManagerProcess::SetOutput(std::function<void(const std::string&)> output) {
    // Waits for lines being printed, so once it returns the former output is not called again. An
    // output function must therefore not call SetOutput itself.
    std::unique_lock<std::shared_mutex> hold(m_OutputMutex);
    m_Output = std::move(output);
    m_bHasOutput = static_cast<bool>(m_Output);
}

void ManagerProcess::Print(const std::string& line) {
    if (!m_bHasOutput) return;  // no lock for a process without output
    // Channels print at once: the output keeps its lines whole.
    std::shared_lock<std::shared_mutex> hold(m_OutputMutex);
    // Tested again under the lock, as the output may have been taken away since the check of the
    // flag. Several threads can be in here at once under the shared lock.
    if (m_Output) m_Output(line);
}

void ManagerProcess::TraceDelivery(Manager* manager, ManagerMsg* message) {
    if (!m_bTrace) return;
    Print("trace " + manager->GetConfigName() + " " + message->GetAsString());
}

// Commands get all words including their own name, so arguments start at words[1]. A blank line is
// ignored.
void ManagerProcess::ScreenCommandHandler(const std::string& line) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) return;
    m_pLog->log(LOG_INFO, "Console: '%s'\n", line.c_str());
    const std::string& command = words[0];
    if (command == "client") {
        Client(words);
    } else if (command == "set") {
        TarnLog::SetLogCommandHandler(words);
    } else if (command == "stop" || command == "start") {
        SetServiceStatus(words, command == "stop" ? SERVICE_DOWN : SERVICE_UP);
    } else if (command == "exit") {
        // Only raises the flag read through ExitRequested; nothing is stopped here.
        m_bExit = true;
    } else if (command == "platform") {
        if (g_class != nullptr) g_class->HandlePlatform(words);
    } else if (command == "begin") {
        Begin(words);
    } else if (command == "request") {
        Request(words);
    } else if (command == "end") {
        End(words);
    } else if (command == "external") {
        External(words);
    } else if (command == "vorm") {
        Vorm(words);
    } else {
        Print("error: unknown command '" + command + "'");
    }
}

void ManagerProcess::Client(const std::vector<std::string>& words) {
    if (words.size() < 2) {
        Print("error: client <kind or service> ...");
        return;
    }
    int reached = 0;
    for (const auto& manager : m_Managers) {
        if (manager->GetClient() == nullptr) continue;
        // A service by its name, its handler or its type (Service/Type).
        if (manager->GetConfigName() != words[1] && manager->GetHandler() != words[1] &&
            manager->GetOption("Type") != words[1])
            continue;
        // More than one service can match, for instance by a common handler, and each of them gets
        // the command.
        manager->GetClient()->HandleCommand(words);
        ++reached;
    }
    if (reached == 0) Print("error: no client '" + words[1] + "'");
}

void ManagerProcess::SetServiceStatus(const std::vector<std::string>& words, int status) {
    Manager* manager = words.size() > 1 ? GetManager(words[1]) : nullptr;
    if (manager == nullptr) {
        Print("error: no service '" + (words.size() > 1 ? words[1] : std::string()) + "'");
        return;
    }
    manager->SetStatus(status);
    Print(manager->GetConfigName() + " " + Manager::GetStatusName(status));
}

void ManagerProcess::Begin(const std::vector<std::string>& words) {
    Manager* manager = words.size() > 1 ? GetManager(words[1]) : nullptr;
    if (manager == nullptr) {
        Print("error: begin <service>");
        return;
    }
    VeskSession* session = manager->TransactionStart("", nullptr, nullptr);
    if (session == nullptr) {
        Print("error: no free session of '" + words[1] + "'");
        return;
    }
    Print(words[1] + " " + std::to_string(session->GetChannelNumber()) + " BEGIN " + session->GetTransactionId());
}

void ManagerProcess::Request(const std::vector<std::string>& words) {
    // The checks run in an order that guards the indexes: four words are required before any is
    // read, then the service, the channel number and the code must hold.
    int number = 0;
    int code = 0;
    ClassInstance* instance = words.size() > 3 && g_class != nullptr ? g_class->GetInstance(words[1]) : nullptr;
    ClassChannel* channel =
        instance != nullptr && ParseNumber(words[2], number) ? instance->GetChannel(number) : nullptr;
    if (channel == nullptr || !ParseNumber(words[3], code)) {
        Print("error: request <service> <chan> <code> [item|item...]");
        return;
    }
    auto* bag = new TarnParameters(__FILE__, __LINE__);
    // The items may hold blanks (attribute texts, speech): the rest of the
    // line from the fifth word on.
    std::string rest;
    // Words are joined again with single blanks: "request svc 3 12 a|b c" gives the items "a" and
    // "b c". Runs of blanks in the typed line shrink to one.
    for (size_t i = 4; i < words.size(); ++i) rest += (i == 4 ? "" : " ") + words[i];
    // The test keeps the bag empty when no items were typed; SplitBar would make one empty item of
    // an empty text.
    if (words.size() > 4) bag->m_Items = SplitBar(rest);
    channel->SubmitClientRequest(code, bag);
}

// Session ids have the form service, "#", channel, so the words "svc" and "3" look up "svc#3". The
// fixed test for more than two words protects words[2] even if least is smaller.
VeskSession* ManagerProcess::SessionNamed(const std::vector<std::string>& words, size_t least) {
    Manager* manager = words.size() >= least && words.size() > 2 ? GetManager(words[1]) : nullptr;
    return manager != nullptr ? manager->FindSession(words[1] + "#" + words[2]) : nullptr;
}

void ManagerProcess::End(const std::vector<std::string>& words) {
    VeskSession* session = SessionNamed(words, 3);
    if (session == nullptr) {
        Print("error: end <service> <chan>");
        return;
    }
    session->TransactionEnd();
    Print(words[1] + " " + words[2] + " END");
}

// "external <service> <chan> <operation> [item|item...]": the operation
// asked of the session from outside its call (an external dial or
// transfer); its result is printed.
void ManagerProcess::External(const std::vector<std::string>& words) {
    // Asks for four words, so words[3], the operation, can be read below.
    VeskSession* session = SessionNamed(words, 4);
    if (session == nullptr) {
        Print("error: external <service> <chan> <operation> [item|item...]");
        return;
    }
    std::string rest;
    for (size_t i = 4; i < words.size(); ++i) rest += (i == 4 ? "" : " ") + words[i];
    const std::vector<std::string> items = words.size() > 4 ? SplitBar(rest) : std::vector<std::string>();
    const int result = session->ExecuteExternal(words[3], items);
    Print(words[1] + " " + words[2] + " EXTERNAL " + words[3] + " " + std::to_string(result));
}

void ManagerProcess::Vorm(const std::vector<std::string>& words) {
    ClassInstance* instance = words.size() > 2 && g_class != nullptr ? g_class->GetInstance(words[1]) : nullptr;
    if (instance == nullptr || instance->GetVormManager() == nullptr) {
        Print("error: vorm <service> <command> <arg>");
        return;
    }
    // The argument may be left out and is then passed as an empty string.
    instance->GetVormManager()->Command(words[2], words.size() > 3 ? words[3] : std::string());
}

// ---------------------------------------------------------------------------

void ManagerProcess::Shutdown() {
    // Held to the end, so a second caller waits until the first has finished and then leaves by
    // the flag. The destructor can thus not clear the managers while another thread is still
    // shutting down.
    std::lock_guard<std::mutex> hold(m_ShutdownMutex);
    if (m_bShutDown.exchange(true)) return;
    // All managers show the new state before the first client is asked to stop, so no client is
    // stopping while another manager still looks active.
    for (const auto& manager : m_Managers) manager->m_nClientState = CLIENT_SHUTTING_DOWN;
    for (const auto& manager : m_Managers) {
        if (manager->GetClient() != nullptr) manager->GetClient()->RequestStop();
    }
    // Hooks and deliveries both reach into the clients, so they must have ended before the loop
    // below deletes them.
    StopHookThread();
    for (const auto& manager : m_Managers) manager->StopDelivery();
    for (auto it = m_Managers.rbegin(); it != m_Managers.rend(); ++it) {
        // The pointer is taken out of the manager before the delete, so the manager does not point
        // to a client that is being destroyed. A manager without a client gives null, which delete
        // accepts.
        ClientInterface* client = (*it)->GetClient();
        (*it)->SetClient(nullptr);
        delete client;
    }
    m_pLog->log(LOG_INFO, "Services stopped\n");
}
