/*
 * Runs a service's pool of call sessions, each tied to one channel, between the telephony channels
 * and the peer reached through the Manager. Channel events enter at ClassEventHandler, which opens
 * or ends the transaction, moves the session through the transition table and forwards the event
 * to the peer. Messages from the peer take the opposite way and become requests submitted to the
 * channel. ClientHook is the watchdog that ends overdue or stuck sessions. The pool is filled
 * later from a timer callback, and on destruction channel callbacks stop before the timer, and
 * both before the sessions go.
 */
#include "ClassClient.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ClassChannel.h"
#include "ClassControllerBase.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassUserCommand.h"
#include "ClassVormManager.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "ManagerProcess.h"
#include "PlatformBaseCc.h"
#include "PlatformRemote.h"
#include "TarnLock.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnThread.h"
#include "TarnTimer.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "VeskLog.h"
#include "platform/Clock.h"

// Null until the first client is constructed. Shared by the clients of the process, so that their
// resource registrations do not mix.
TarnLock* ClassClient::m_pVormSerLock = nullptr;
// Gives a client its turn at construction: the number of clients made before it staggers its pool
// setup.
std::atomic<int> ClassClient::m_nClients{0};

namespace {

// The user attribute under which a channel carries its session. SessionOf casts the stored pointer
// unchecked, so nothing but a ClassSession may be kept under this number.
constexpr int kSessionAttr = 102;
// This and the next four numbers tell the lock who holds it; PrintClientState prints the holder's
// tag.
constexpr int kWatchTag = 5299;
constexpr int kWaitCheckTag = 5385;
constexpr int kDumpTag = 4245;
constexpr int kFreeListTag = 2103;
constexpr int kVormTag = 20001;
// In seconds, like the other limits compared with wall-clock time here.
constexpr long kInactivityDefault = 600;
constexpr long kSessionTimeoutDefault = 3600;
// Ages from this many seconds up, about eleven and a half days, are not taken for real ones. A
// time stamp still at 0 would give an age of well over a billion seconds, and without this bound
// such a session would be terminated at once.
constexpr long kCountedBelow = 1000000;
// How long a going client waits for each channel to finish its handler.
constexpr int kStopDrainMs = 2000;
constexpr long kStuckSeconds = 20;
// The gates compare with "greater than" on whole seconds, so 4 lets the next refresh through after
// 5 seconds at the earliest.
constexpr long kRefreshSeconds = 4;
constexpr long kPassSeconds = 10;
constexpr long kWaitCheckSeconds = 60;

// The placeholders in angle brackets are passed on as written. Resource names are appended
// directly, so the closing slash has to stay.
const char* const kService = "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/";
const char* const kConfig = "/Vesk/<#Host>/Config/<#ConfigName>/";

std::once_flag g_VormLockOnce;
// Stays 0 until the first UpdateVormInfo of any client sets it, so the reported uptime counts from
// that refresh and not from the start of the process.
std::atomic<long> g_nUptimeOrigin{0};

// Null for a null channel as well as for one that has no session yet; the callers test for it
// before they go on.
ClassSession* SessionOf(ClassChannel* channel) {
    return channel != nullptr ? static_cast<ClassSession*>(channel->GetUserAttr(kSessionAttr)) : nullptr;
}

// Recorded audio left in the channel's buffer once the client's handler
// had its turn: nobody takes it (a recording for a far side fills the list
// it names instead), and the buffer must not grow call after call.
void DropRecordedAudio(ClassChannel* channel) {
    const size_t dropped = channel->TakeRecordBuffer().size();
    if (dropped != 0) channel->log(LOG_VERBOSE, "Recorded %d bytes nobody takes, dropped\n", static_cast<int>(dropped));
}

// False also for a channel without call control, since dynamic_cast of a null pointer gives null.
bool IsRemote(ClassChannel* channel) { return dynamic_cast<PlatformRemote*>(channel->GetCallControl()) != nullptr; }

std::string Lower(std::string text) {
    // The detour through unsigned char is needed: tolower is undefined for negative values, which
    // a plain char above 127 can be.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// A bare pointer that the caller must place. It is either handed to SubmitClientRequest and not
// touched afterwards, or kept in a unique_ptr where the callee just borrows it, as for RejectCall.
TarnParameters* NewBag() { return new TarnParameters(__FILE__, __LINE__); }

// 3 for "Event", 2 for "Clear", 1 for "Set", 0 for anything else.
int AlarmActionOf(const std::string& text) {
    // The order decides when a text holds more than one of the words: "Clear Set" gives
    // CC_ALARM_CLEAR. The search minds case, so "event" is not found.
    if (text.find("Event") != std::string::npos) return ClassClient::CC_ALARM_EVENT;
    if (text.find("Clear") != std::string::npos) return ClassClient::CC_ALARM_CLEAR;
    if (text.find("Set") != std::string::npos) return ClassClient::CC_ALARM_SET;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

void ClassClient::ExitProcess(int code) {
    // _exit runs neither exit handlers nor static destructors and flushes no stdio buffer, so
    // output and logs are written out by hand first.
    fflush(nullptr);
    TarnLog::FlushAll();
    _exit(code);
}

// The pool is not held, so the setup goes ahead as soon as its timer fires.
ClassClient::ClassClient(Manager* manager) : ClassClient(manager, false) {}

// Builds up in a fixed order: name and log, the process-wide layer, this service's instance, the
// outgoing partner, then the timer and the handlers. A missing name, layer or instance ends the
// process instead of leaving a half-built client. With holdPool set, no session is made before
// ReleasePool.
ClassClient::ClassClient(Manager* manager, bool holdPool) : ClientInterface(manager), TarnCounter("ClassClient") {
    // Set before the timer exists, so the setup callback cannot see the wrong value.
    m_bPoolHeld = holdPool;
    std::call_once(g_VormLockOnce, [] { m_pVormSerLock = new TarnLock(); });
    ClassGlobals::InitStatic();
    const std::string name = GetConfigName();
    // For the first client of a process the layer is not there yet, so the log is made without its
    // configuration. It has to exist this early because the failures further down write to it.
    m_pLog = std::make_unique<VeskLog>(7000, (name.empty() ? std::string("class") : name) + "-client",
                                       g_class != nullptr ? g_class->GetConfig() : nullptr);
    if (name.empty()) {
        fprintf(stderr, "Unable to obtain class configuration for '%s'\n", name.c_str());
        ExitProcess(155);
    }
    if (g_class == nullptr) {
        bool ok = false;
        // The pointer is not kept: the constructor is relied on to set g_class, which is used
        // right below.
        new ClassGlobals(name, ok);  // the process's layer, for the rest of its life
        if (!ok) {
            fprintf(stderr, "Unable to initialize class, exiting\n");
            ExitProcess(1);
        }
    }
    m_pInstance = g_class->GetInstance(name);
    if (m_pInstance == nullptr) m_pInstance = g_class->AddInstance(name);
    if (m_pInstance == nullptr) {
        // A service without its layer instance can take no call.
        m_pLog->GetLog()->log(LOG_WARNING, "Unable to construct class instance '%s'\n", name.c_str());
        fprintf(stderr, "Unable to construct class instance '%s'\n", name.c_str());
        ExitProcess(155);
    }
    // The way back for static handlers that are given just an instance. The destructor clears it,
    // and they treat null as "no client".
    m_pInstance->m_pClient = this;
    // Only a configured one: asking the layer for any other is a warning.
    TarnXercesHelper* config = g_class->GetConfig();
    // Stops at the first match, as m_pOutgoing is then set. A service named "sales" looks for an
    // instance "sales-out".
    for (size_t i = 0; m_pOutgoing == nullptr && i < config->GetServOptionsCount(); ++i) {
        if (config->GetServOptionsInstance(static_cast<unsigned>(i)) == name + "-out") {
            m_pOutgoing = g_class->AddInstance(name + "-out");
        }
    }
    if (m_pOutgoing == nullptr) {
        m_pLog->GetLog()->log(LOG_INFO, "No outgoing instance configured\n");
    } else {
        m_pOutgoing->m_pPartner = m_pInstance;
        m_pInstance->m_pPartner = m_pOutgoing;
    }
    // Has to be set before the timer can fire, as InitSessions makes that many channels. A missing
    // or malformed setting gives 0 and thus an empty pool.
    m_pManager->Capacity = static_cast<int>(GetConfigNumber("Capacity", 0));
    m_pManager->SetClient(this);
    m_pTimer = std::make_unique<TarnTimer>(name + "-clnt-timer", GetConfigReader());
    // Registered before Run, so no time-out can fall due without a handler.
    m_pTimer->RegisterTimeoutHandler(&ClassClient::TimeoutHandler);
    m_pTimer->Run();
    // The watchdog's passes count from here, so the first one comes more than kPassSeconds after
    // construction.
    m_nConstructed = tarn::plat::Clock::WallSeconds();
    m_nLastPass = m_nConstructed;
    m_nLastWaitCheck = m_nConstructed;
    PlatformBase::RegisterPlatformEventHandler(5, &ClassClient::HandlePlatformWarning);
    if (ClassVormManager* vorm = m_pInstance->GetVormManager()) {
        vorm->SetRegistrationHandler(&ClassClient::AddVormResources, this);
        vorm->SetCommandHandler(&ClassClient::ProcessVormCommand);
    }
    // fetch_add returns the count before this client: the first one gets a delay of 0, the third
    // one of 2000. Added at the very end, because the callback may run on another thread at once
    // and uses the members set above.
    const int before = m_nClients.fetch_add(1);
    m_pTimer->AddTimeout(kPoolSetupId, static_cast<uint32_t>(1000 * before), name + "-sessions-init", this);
}

// The order matters: first stop those who call in, then cut the links that lead here from the
// instance, then empty the pool, and only after that delete the sessions.
ClassClient::~ClassClient() {
    StopCallbacks();
    if (m_pInstance != nullptr) {
        if (ClassVormManager* vorm = m_pInstance->GetVormManager()) {
            vorm->SetRegistrationHandler(nullptr, nullptr);
            vorm->SetCommandHandler(nullptr);
        }
        m_pInstance->m_pClient = nullptr;
    }
    std::vector<ClassSession*> sessions;
    {
        std::lock_guard<std::mutex> hold(m_PoolMutex);
        // Emptied under the mutex, so GetSession and SessionsNow find no session from here on; the
        // deletion itself runs without the lock.
        sessions.swap(m_Sessions);
    }
    // Out of the manager's table first: nobody starts a transaction on a
    // session that is going.
    for (ClassSession* session : sessions) m_pManager->RemoveSession(session);
    for (ClassSession* session : sessions) delete session;
    // Last: the channels' threads read the table until they stop.
    m_Transitions.clear();
}

// Lets callers walk the pool without holding its mutex. The copy holds bare pointers, which do not
// keep a session alive.
std::vector<ClassSession*> ClassClient::SessionsNow() const {
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    return m_Sessions;
}

void ClassClient::StopCallbacks() {
    StopChannelCallbacks();
    StopTimer();
}

// Waits for one channel after another, so with several busy ones the waits add up: three that do
// not finish take three times kStopDrainMs.
void ClassClient::StopChannelCallbacks() {
    const std::vector<ClassSession*> sessions = SessionsNow();
    // Cleared on each channel's own thread, in turn with its events: once
    // the channel is drained no handler runs or will run. The timer goes
    // after them: a handler still running may set or clear a time-out.
    for (ClassSession* session : sessions) {
        ClassChannel* channel = session->GetChannel();
        if (channel == nullptr) continue;
        // Posted to all intents as the last item before the wait: Drain below returns true once
        // the channel has worked through what was queued, this included.
        channel->Post([channel] { channel->RegisterEventHandler(nullptr); });
        if (!channel->Drain(kStopDrainMs)) {
            GetLog()->log(7104, session, "!Channel still busy after %d ms while the client goes\n", kStopDrainMs);
        }
    }
}

// Destroying the timer is what stops it. A second call finds a null pointer and does nothing, so
// the destructor may follow an earlier stop.
void ClassClient::StopTimer() { m_pTimer.reset(); }

std::string ClassClient::GetAsString() { return "ClassClient " + GetConfigName(); }

std::string ClassClient::GetConfig(const std::string& key) const { return m_pManager->GetOption(key); }

// The whole text must be a decimal number: "30" gives 30, while "30s", an empty text and "0" give
// the fallback. A setting of 0 therefore cannot switch a limit off; it selects the default.
long ClassClient::GetConfigNumber(const std::string& key, long fallback) const {
    const std::string text = GetConfig(key);
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    return text.empty() || *end != '\0' || value == 0 ? fallback : value;
}

int ClassClient::GetPoolSize() const {
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    return static_cast<int>(m_Sessions.size());
}

// Null when the index is outside the pool. The mutex covers the lookup, not the use of the session
// afterwards.
ClassSession* ClassClient::GetSession(int index) const {
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    return index >= 0 && index < static_cast<int>(m_Sessions.size()) ? m_Sessions[index] : nullptr;
}

// Puts a new session in the place of an old one. The session must not be null and must have a
// channel, as both are used unchecked. With an index outside the pool nothing happens and the
// session stays with the caller.
void ClassClient::ReplaceSession(int index, ClassSession* session) {
    ClassSession* old = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_PoolMutex);
        if (index < 0 || index >= static_cast<int>(m_Sessions.size())) return;
        old = m_Sessions[index];
        m_Sessions[index] = session;
    }
    // Called after the pool mutex is released. The old session leaves the manager and lets go of
    // its channel before it is deleted, and the new one is made known to the manager after that.
    m_pManager->RemoveSession(old);
    old->ReleaseChannel();
    delete old;
    m_pManager->AddSession(session);
    ClassChannel* channel = session->GetChannel();
    // A remote call control keeps a bare pointer to its session, which would otherwise still name
    // the deleted one.
    if (auto* remote = dynamic_cast<PlatformRemote*>(channel->GetCallControl())) {
        remote->m_pSession = static_cast<VeskSession*>(session);
    }
}

// Goes through the call control of the first session in the pool; while the pool is empty the
// request has no effect.
void ClassClient::RequestStop() {
    ClassSession* first = GetSession(0);
    if (first != nullptr && first->GetChannel() != nullptr && first->GetChannel()->GetCallControl() != nullptr) {
        first->GetChannel()->GetCallControl()->RequestStop();
    }
}

// Asks channel 0 of the instance, not the pool. Without that channel the state stays as it was;
// otherwise it is set before the platform is asked.
void ClassClient::RequestShutdown() {
    ClassChannel* channel = m_pInstance != nullptr ? m_pInstance->GetChannel(0) : nullptr;
    if (channel == nullptr) return;
    m_pInstance->SetState(ClassInstance::IS_SHUTDOWN);
    if (channel->GetCallControl() != nullptr) channel->GetCallControl()->RequestShutdown();
}

// ---------------------------------------------------------------------------
// The pool

void ClassClient::TimeoutHandler(uint64_t id, const std::string& comment, void* user) {
    // The id has to be tested before the cast, because user is the client for the pool setup and a
    // session for the others. A session's time-out carries its type in the last two decimal
    // digits: id 1204 gives type 4.
    if (id == kPoolSetupId) {
        auto* client = static_cast<ClassClient*>(user);
        client->GetLog()->log(7040, nullptr, "Initializing sessions\n");
        client->InitSessions();
        return;
    }
    auto* session = static_cast<ClassSession*>(user);
    if (session != nullptr) session->TimeoutExpired(static_cast<ClassSessionTimeoutType>(id % 100), comment);
}

// The flag changes under the mutex the waiting side tests it with, so the wake-up cannot be lost.
// If this runs before InitSessions gets to its wait, that wait returns at once.
void ClassClient::ReleasePool() {
    std::lock_guard<std::mutex> hold(m_HoldMutex);
    m_bPoolHeld = false;
    m_HoldCv.notify_all();
}

// Runs in the timer callback and blocks there while the pool is held. It makes the channels and
// their sessions, marks those kept from launches, and announces the service after that.
void ClassClient::InitSessions() {
    {
        std::unique_lock<std::mutex> lock(m_HoldMutex);
        m_HoldCv.wait(lock, [&] { return !m_bPoolHeld; });
    }
    const int capacity = m_pManager->Capacity;
    for (int index = 0; index < capacity; ++index) {
        ClassChannel* channel = m_pInstance->AddChannel(index);
        // A failed channel is left out and the pool closes up: if channel 1 of three fails,
        // channels 0 and 2 sit at pool indexes 0 and 1. Pool index and channel number may
        // therefore differ.
        if (channel == nullptr) {
            m_pLog->log(7040, nullptr, "!Unable to make channel %d\n", index);
            continue;
        }
        auto* session = new ClassSession(this, channel);
        // One static hook for the whole process; each round stores the same function.
        PlatformBaseCc::m_RequestChannelHook = &ClassClient::TakeOutOfFreeList;
        channel->log(LOG_INFO, "Class session set at %p\n", static_cast<void*>(session));
        if (m_pOutgoing != nullptr) {
            // The outgoing instance may have fewer channels than this one; a channel without a
            // counterpart stays without a partner.
            if (ClassChannel* partner = m_pOutgoing->GetChannel(index)) {
                partner->m_pPartner = channel;
                channel->m_pPartner = partner;
            }
        }
        // Comes after the session is made, because ClassEventHandler drops the events of a channel
        // that has none.
        channel->RegisterEventHandler(&ClassClient::ClassEventHandler);
        {
            // Held for the insertion alone. Elsewhere the manager's session lock is taken first
            // and this mutex inside it, so a manager call made under the mutex could reverse that
            // order.
            std::lock_guard<std::mutex> hold(m_PoolMutex);
            m_Sessions.push_back(session);
        }
        m_pManager->AddSession(session);
        if (auto* remote = dynamic_cast<PlatformRemote*>(channel->GetCallControl())) {
            remote->m_pSession = static_cast<VeskSession*>(session);
        }
    }
    const std::string launch = GetConfig("UseForLaunch");
    // A setting without a dash is ignored. "2-5" keeps pool indexes 2 to 5, both included, for
    // launch and bars the others; "-5" and "2-5-7" are malformed; "5-2" bars every session, since
    // each index is below 5 or above 2.
    if (launch.find('-') != std::string::npos) {
        const size_t dash = launch.find('-');
        const std::string first = launch.substr(0, dash);
        const std::string last = launch.substr(dash + 1);
        char* end1 = nullptr;
        char* end2 = nullptr;
        const long from = strtol(first.c_str(), &end1, 10);
        const long to = strtol(last.c_str(), &end2, 10);
        if (first.empty() || last.empty() || *end1 != '\0' || *end2 != '\0') {
            m_pLog->log(7050, nullptr, "Malformed UseForLaunch - '%s'\n", launch.c_str());
        } else {
            m_pLog->log(7050, nullptr, "Using sessions %d to %d for launch\n", static_cast<int>(from),
                        static_cast<int>(to));
            std::lock_guard<std::mutex> hold(m_PoolMutex);
            for (size_t i = 0; i < m_Sessions.size(); ++i) {
                const bool out = static_cast<long>(i) < from || static_cast<long>(i) > to;
                // The flag exists on the session and on the channel, and the two must agree.
                m_Sessions[i]->m_bNotForLaunch = out;
                m_Sessions[i]->GetChannel()->m_bNotForLaunch = out;
            }
        }
    }
    {
        std::lock_guard<std::mutex> hold(m_PoolMutex);
        for (ClassSession* session : m_Sessions) {
            m_pLog->log(7050, session, "Session is %s for launch\n", session->m_bNotForLaunch ? "not" : "");
        }
    }
    // Comes after the launch flags are set, so nobody is told of sessions whose use is still
    // undecided.
    AnnounceAvailability();
    ClientInitSessions();
    m_bInitialized = true;
}

// The hook that decides whether a channel may take a call; false refuses it. A session missing
// from the free list is no reason by itself: the call is refused when it is also in a transaction.
// A channel without a session has nothing to protect and passes.
bool ClassClient::TakeOutOfFreeList(ClassChannel* channel) {
    ClassSession* session = SessionOf(channel);
    if (session == nullptr) return true;
    Manager* manager = session->GetManager();
    TarnLockHold hold(manager->GetSessionLock(), kFreeListTag);
    // Under the lock a peer takes free sessions with: a transaction a peer
    // started on the session (a launched page) keeps the channel.
    if (!manager->TakeOffFreeList(session) && session->m_bInTransaction) {
        channel->log(LOG_WARNING, "Channel's session is in transaction '%s', no call taken\n",
                     session->GetTransactionId().c_str());
        return false;
    }
    channel->log(LOG_INFO, "Channel taken out of the free list\n");
    return true;
}

// Reaches the sessions in the pool at the time of the call. InitSessions registers
// ClassEventHandler on channels it adds later, so a replacement has to come after the setup.
void ClassClient::ReregisterEventHandler(ClassEventHandlerFn handler) {
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    for (ClassSession* session : m_Sessions) session->GetChannel()->RegisterEventHandler(handler);
}

// ---------------------------------------------------------------------------
// Transitions

void ClassClient::AddTransition(int state, int event, ClassTransitionHandler handler, int nextState) {
    // A second row for the same state and event replaces the first. The table has no lock and is
    // read on the channels' threads, so it must be complete before events arrive. The handler may
    // be null: the row then just changes the state.
    ClassSessionStateTransition row;
    row.m_nState = state;
    row.m_nEvent = event;
    row.m_Handler = handler;
    row.m_nNextState = nextState;
    m_Transitions[ClassSessionStateTransition::Key(state, event)] = row;
}

// Returns CRV_PENDING both when no row fits and when the handler asks for the change to be undone,
// so a caller cannot tell these apart by the result.
CRV ClassClient::MakeTransition(ClassSession* session, int event) {
    const int old = session->m_nState.load();
    auto found = m_Transitions.find(ClassSessionStateTransition::Key(old, event));
    if (found == m_Transitions.end()) return CRV_PENDING;
    const ClassSessionStateTransition& row = found->second;
    // Set before the handler runs, so the handler already sees the new state. With a row from 1 to
    // 4 it runs in state 4, and CRV_PENDING puts the session back to 1.
    session->m_nState = row.m_nNextState;
    StateChanged(session, old, event, row.m_nNextState, false);
    const bool inTransaction = session->m_bInTransaction.load();
    m_pLog->log(7034, session, "Transition found, next state %d, handler at %p, in trans %d\n", row.m_nNextState,
                reinterpret_cast<void*>(row.m_Handler), inTransaction ? 1 : 0);
    // Outside a transaction the state still changes, but the handler is not run.
    if (row.m_Handler == nullptr || !inTransaction) return CRV_OK;
    const CRV result = row.m_Handler(session, event);
    if (result == CRV_PENDING) {
        // The old state is written back whatever the handler did, so a state it set itself is
        // lost. StateChanged is told a second time, with its last argument true to mark the way
        // back.
        session->m_nState = old;
        StateChanged(session, row.m_nNextState, event, old, true);
    }
    return result;
}

std::string ClassClient::GetSizes() { return "Trans " + std::to_string(m_Transitions.size()); }

std::string ClassClient::GetVersion() { return TarnUtils::GetVersion("VESK CLASS 1.0  "); }

// ---------------------------------------------------------------------------
// Channel events

long ClassClient::ClassEventHandler(ClassEvent event, ClassChannel* channel) {
    // Order of work for an event: sort out late ones, do the bookkeeping of the transaction,
    // prepare the message for the peer, run transition and client handler, then send. A channel
    // without a session has its events ignored.
    ClassSession* session = SessionOf(channel);
    if (session == nullptr) return 0;
    ClassClient* client = session->GetClient();
    VeskLog* log = client->GetLog();
    Manager* manager = client->GetManager();
    const bool remote = IsRemote(channel);
    const std::string name = ClassEventAbstr::GetEventName(event);
    std::string transaction = session->GetTransactionId();
    // Without a transaction an event is a leftover of an ended call. The four exceptions can come
    // outside one: a ring starts it, and the others are handled without it.
    if (transaction.empty() && event != CE_RING && event != CE_ERROR && event != CE_USER_EVENT &&
        event != CE_CHANNEL_READY) {
        // Even a late end of call has to make the channel wait again, or it would take no further
        // call.
        if (event == CE_CALL_GONE) channel->SubmitClientRequest(remote ? CCR_WAIT_CALL_REMOTE : CCR_WAIT_CALL, 0);
        if (event == CE_RECORD_DATA) DropRecordedAudio(channel);
        channel->log(LOG_INFO, "Transaction cleared, event '%s' ignored\n", name.c_str());
        return 0;
    }
    const bool passThrough = channel->IsPassThrough();
    if (event != CE_RECORD_DATA) {
        std::string data;
        for (const std::string& item : channel->GetEventData()) data += (data.empty() ? "" : "|") + item;
        log->log(7020, session, "%c<- Fired %s '%s' for '%s', data '%s'\n", ' ', passThrough ? "passthru" : "local",
                 name.c_str(), transaction.c_str(), data.c_str());
    }
    // Filled before the handlers run and sent after them. If nothing is sent, the message is freed
    // on return.
    std::unique_ptr<ManagerMsg> pending;
    switch (event) {
        case CE_RING:
            // A call the far side passed through starts no transaction here.
            if (passThrough) break;
            if (manager->TransactionStart("", nullptr, session) == nullptr) {
                log->log(7020, session, "!No transaction for the call\n");
                break;
            }
            // Read again, as TransactionStart has just given the session its id.
            transaction = session->GetTransactionId();
            channel->log(LOG_INFO, "New transaction '%s'\n", transaction.c_str());
            channel->SetTransactionId(transaction);
            // Goes out ahead of the ring itself, so the peer hears of the transaction before its
            // first event. The manager takes over the message.
            manager->FindAndSend(session, new ManagerMsg(MM_NEW_TRANSACTION, session));
            // Puts the name in front of the data, the layout HandlePassthruRequest expects: item 0
            // names the event, the rest belongs to it. The handlers below see this changed list
            // too.
            channel->EventData().insert(channel->EventData().begin(), name);
            pending = std::make_unique<ManagerMsg>(MM_CHANNEL_EVENT, session, &channel->GetEventData());
            break;
        case CE_CALL_ENDED:
            // Besides its use by others, this flag starts the watchdog's count for a session that
            // was asked to end and does not.
            session->m_bEndRequested = true;
            break;
        case CE_CALL_GONE:
            session->m_bEndRequested = true;
            if (!remote) channel->SubmitClientRequest(CCR_WAIT_CALL, 0);
            // The peer gets the end of the transaction in place of the event; being set, this
            // message keeps the general one below from being built.
            pending = std::make_unique<ManagerMsg>(MM_END_TRANSACTION, session);
            break;
        case CE_DIGIT_AVAIL: {
            unsigned char digit = 0;
            // An event without a digit behind it is dropped entirely: no transition, no message,
            // no activity recorded.
            if (channel->GetDigit(digit) != CRV_OK) {
                log->log(7020, session, "Digit event with no digit\n");
                log->log(7020, session, "Ignoring event\n");
                return 0;
            }
            // The byte travels as its number in text: the character '5' is 53 in ASCII and goes as
            // "53", which HandlePassthruRequest turns back with atoi.
            channel->EventData().push_back(std::to_string(digit));
            log->log(7020, session, "Added digit %d to event vector, pe %d, repl at %p\n", digit, pending ? 1 : 0,
                     static_cast<void*>(pending.get()));
            break;
        }
        case CE_ERROR:
            HandlePlatformError(session, channel->GetEventItem(0));
            break;
        case CE_CHANNEL_READY:
            if (!remote) channel->SubmitClientRequest(CCR_WAIT_CALL, 0);
            break;
        default:
            break;
    }
    // Decides whether the general message is built. A message the switch has already prepared is
    // sent even if this is false, as long as there is a remote side.
    const bool forRemote = session->HasRemote() && !passThrough && event != CE_USER_EVENT &&
                           event != CE_CHANNEL_READY && event != 13 && event != CE_RECORD_DATA &&
                           event != CE_RECOGNIZER_RESPONSE && event != CE_SYNTHESIZER_RESPONSE;
    transaction = session->GetTransactionId();
    if (forRemote && !pending && !transaction.empty()) {
        std::vector<std::string> items = {name};
        items.insert(items.end(), channel->GetEventData().begin(), channel->GetEventData().end());
        log->log(7022, session, "Event '%s' %d elements for remote\n", name.c_str(), static_cast<int>(items.size()));
        pending = std::make_unique<ManagerMsg>(MM_CHANNEL_EVENT, session, &items);
    } else if (!forRemote) {
        log->log(7024, session, "~Not sending to remote: b %d, e %d, r %p, pe %d, e %d\n", passThrough ? 1 : 0, event,
                 static_cast<void*>(session), pending ? 1 : 0, event);
    }
    // The result is not used, so the client handler below runs whether or not a row matched.
    if (session->m_bInTransaction) client->MakeTransition(session, event);
    client->ClassClientEventHandler(event, channel);
    if (event == CE_RECORD_DATA) DropRecordedAudio(channel);
    // The peer may end its side of the call meanwhile: the call's end is
    // then no news to it.
    const bool endOfCall = event == CE_CALL_ENDED || event == CE_CALL_GONE;
    // Asked afresh, since the handlers that just ran may have changed the remote side. release()
    // hands the message to the manager.
    if (pending && session->HasRemote()) manager->FindAndSend(session, pending.release(), endOfCall);
    // The transaction has to last until here: a transition runs only inside one, so ending it in
    // the switch would skip the handlers for the call's end.
    if (event == CE_CALL_GONE) {
        log->log(7054, session, "Last event, ending transaction\n");
        session->TransactionEnd();
    }
    session->ReportCstaEvent(event);
    return 0;
}

// An event that gets this far counts as activity of the session. Those ClassEventHandler returns
// from early, such as late ones, do not.
void ClassClient::ClassClientEventHandler(int, ClassChannel* channel) {
    ClassSession* session = SessionOf(channel);
    if (session != nullptr) session->SetLastActivityTime();
}

// ---------------------------------------------------------------------------
// Manager messages

void ClassClient::HandlePassthruRequest(ManagerMsg* message, const std::string& sessionId) {
    // The cast also gives null for a session of another kind, which is then treated like a missing
    // one. A late RTP response is logged differently from the rest.
    auto* session = dynamic_cast<ClassSession*>(m_pManager->FindSession(sessionId));
    if (session == nullptr || session->GetChannel() == nullptr) {
        if (message->m_sPayload == "CE_RTP_RESPONSE") {
            m_pLog->log(7001, nullptr, "RTP response - session no longer exists, ignored");
        } else {
            m_pLog->log(7003, nullptr, "Unable to determine session 1 context for '%s'", sessionId.c_str());
        }
        return;
    }
    ClassChannel* channel = session->GetChannel();
    std::vector<std::string> items = message->GetItems();
    if (items.empty()) {
        m_pLog->log(7053, session, "!Not enough data elements, '%s' ignored\n", message->GetAsString().c_str());
        return;
    }
    // Item 0 may name a request or an event. A known request goes to HandlePassthruCCR, a known
    // event is submitted as CCR_EVENT with its items, and what is neither is logged and dropped.
    const ClassClientRequest request = ClassEventAbstr::GetClientRequest(items[0]);
    const ClassEvent event = ClassEventAbstr::GetEvent(items[0]);
    m_pLog->log(7005, session, "Client request %d, req %d, event %d", message->m_nType, request, event);
    if (event == CE_DIGIT_AVAIL) {
        int digit = 0;
        if (items.size() < 2) {
            m_pLog->log(7052, session, "!CE_DIGIT_AVAIL event without digit\n");
        } else {
            digit = atoi(items[1].c_str());
        }
        // Put into the channel before the event is submitted, because ClassEventHandler fetches it
        // with GetDigit when it handles CE_DIGIT_AVAIL.
        channel->AddDigit(static_cast<unsigned char>(digit));
    }
    if (request == 0 && event != 0) {
        TarnParameters* bag = NewBag();
        bag->m_Items = std::move(items);
        channel->SubmitClientRequest(CCR_EVENT, bag);
        return;
    }
    if (request == 0) {
        if (items.size() > 1) {
            m_pLog->log(7007, session, "!Unknown passthru '%s'\n", items[1].c_str());
        } else {
            m_pLog->log(7007, session, "!Unknown empty passthru '%s'\n", items[0].c_str());
        }
        return;
    }
    HandlePassthruCCR(message, channel);
}

// Turns a message into a channel request. The code decides the form: a single number, a bag of
// texts, or no argument.
void ClassClient::HandlePassthruCCR(ManagerMsg* message, ClassChannel* channel) {
    ClassSession* session = SessionOf(channel);
    if (session == nullptr) {
        m_pLog->log(7032, nullptr, "Unable to determine session 3 context for '%s'", message->m_sSessionId.c_str());
        return;
    }
    const std::vector<std::string> items = message->GetItems();
    const ClassClientRequest code = items.empty() ? 0 : ClassEventAbstr::GetClientRequest(items[0]);
    // A missing item counts as 0, and so does one that does not start with a number.
    auto number = [&](size_t index) { return index < items.size() ? atoi(items[index].c_str()) : 0; };
    // EndPeerTransaction later looks at this id: while it is empty, no call was placed on the
    // channel.
    if (code == CCR_MAKE_CALL) channel->SetCallId(message->m_sSessionId);
    if (code == 23 || code == CCR_STOP_PLAY || code == CCR_STOP_MEDIA) {
        // Requests that carry a number (a stop says what it stops: 2 is a
        // barge-in, 4 a recording).
        channel->SubmitClientRequest(code, number(1));
    } else if ((code >= 1 && code <= 3) || (code >= 9 && code <= 12) || code == CCR_DIAL || (code >= 24 && code <= 26) ||
               code == CCR_OBJECT || code == 33) {
        // Request 19's items are the digits and the endpoint they go out on
        // (a recognizer hears them on ServerOut).
        TarnParameters* bag = NewBag();
        // Skipping item 0 is sound because a code in this branch came from that item, so the list
        // is not empty.
        bag->m_Items.assign(items.begin() + 1, items.end());
        // A modifier is recognised in the last item alone. From "123" and "MOD:abc" the bag gets
        // the item "123" and the text "abc".
        if (!bag->m_Items.empty() && bag->m_Items.back().rfind("MOD:", 0) == 0) {
            bag->m_sText = bag->m_Items.back().substr(4);
            bag->m_Items.pop_back();
        }
        channel->log(LOG_INFO, "Submitting req '%s', %d parms, mod '%s'\n", items[0].c_str(),
                     static_cast<int>(bag->m_Items.size()), bag->m_sText.c_str());
        channel->SubmitClientRequest(code, bag);
    } else {
        channel->SubmitClientRequest(code, 0);
    }
    // For these three codes the first two parameters are also set as the channel's state, after
    // the request has been submitted.
    if (code >= 29 && code <= 31) channel->SetChanState(number(1), number(2));
}

// Handles messages about the transaction itself. Starting and ending by the peer work as a pair
// through m_bPeerStarted; an end for a session's own call merely marks it.
void ClassClient::HandleClientRequest(ManagerMsg* message, const std::string& sessionId) {
    auto* session = dynamic_cast<ClassSession*>(m_pManager->FindSession(sessionId));
    if (session == nullptr || session->GetChannel() == nullptr) {
        m_pLog->log(7009, nullptr, "Unable to determine session 2 context for '%s'", sessionId.c_str());
        return;
    }
    m_pLog->log(7011, session, "Client request %d", message->m_nType);
    switch (message->m_nType) {
        case MM_NEW_TRANSACTION:
            session->m_bPeerStarted = true;
            return;
        case MM_REFUSED: {
            // It names the transaction it refuses: a call that has ended
            // since is not followed by a busy for the channel's next one.
            const std::vector<std::string> refused = message->GetItems();
            // A refusal that names no transaction is taken to mean the current one.
            if (!refused.empty() && refused.front() != session->GetTransactionId()) {
                m_pLog->log(7014, session, "Refusal of '%s' ignored, the session serves '%s' now\n",
                            refused.front().c_str(), session->GetTransactionId().c_str());
                return;
            }
            PlatformBaseCc* platform = session->GetChannel()->GetCallControl();
            // RejectCall is lent the bag; the unique_ptr frees it, also when there is no platform
            // to reject with.
            std::unique_ptr<TarnParameters> bag(NewBag());
            bag->m_Items.push_back("486 Busy Here");
            if (platform != nullptr) platform->RejectCall(bag.get());
            m_pLog->log(7014, session, "!Rejected call due to lack of free channels\n");
            return;
        }
        case MM_REQUEST:
            // A remote channel's object of the call handler ("CcObject"):
            // its channel's platform carries it out.
            if (message->m_sPayload.rfind("CCRObjectExchange", 0) == 0) {
                HandlePassthruCCR(message, session->GetChannel());
                return;
            }
            m_pLog->log(7018, session, "!Unable to react to msg %d in ClassClient", message->m_nType);
            return;
        case MM_END_TRANSACTION:
            // The end of an object exchange arrives as the same type but leaves the call standing,
            // so it returns before the end mark is set.
            if (message->m_sPayload.find("CCRObjectExchange") != std::string::npos &&
                message->m_sPayload.find("CcObject") != std::string::npos) {
                m_pLog->log(7014, session, "Object request, will not tear down");
                return;
            }
            m_pLog->log(7015, session, "Received request of trans end");
            session->m_bEndRequested = true;
            // Reading and clearing in one step means that a repeated end message cannot end the
            // peer's transaction twice.
            if (session->m_bPeerStarted.exchange(false)) {
                // No call of ours carries it: nothing else would end it, nor
                // make the channel wait for a call again.
                m_pLog->log(7015, session, "Transaction of the peer ended");
                EndPeerTransaction(session);
            }
            return;
        default:
            m_pLog->log(7018, session, "!Unable to react to msg %d in ClassClient", message->m_nType);
    }
}

// Takes replies out of the message stream: 0 for a reply whose session was found, even if the
// channel has no controller to process it, and 3 for other types and for replies without a
// session.
int ClassClient::MessageExaminer(ManagerMsg* message) {
    if (message->m_nType != MM_REPLY) return 3;
    auto* session = dynamic_cast<ClassSession*>(m_pManager->FindSession(message->m_sSessionId));
    ClassControllerBase* controller =
        session != nullptr && session->GetChannel() != nullptr ? session->GetChannel()->GetController() : nullptr;
    if (session == nullptr) {
        m_pLog->log(7038, nullptr, "Unable to determine session 4 context for '%s'", message->m_sSessionId.c_str());
        return 3;
    }
    if (controller != nullptr) controller->ProcessReply(message);
    return 0;
}

// The manager gets the same handler as its delivery callback, so both have to be changed together,
// here.
void ClassClient::RegisterMessageHandler(ClassMessageHandler handler) {
    m_MessageHandler = handler;
    m_pManager->m_DeliveryCallback = handler;
}

void ClassClient::DeliverClientEvent(ManagerMsg* message) { ClientInterface::DeliverClientEvent(message); }

void ClassClient::HandleUserCommand(const std::string& text) { ClassUserCommand(text).Execute(GetConfigName()); }

// ---------------------------------------------------------------------------
// Watchdog

std::string ClassClient::WatchLine(ClassSession* session, long now, const std::string& criteria) const {
    // Builds the text for the watchdog's log lines, with ages in seconds: a transaction begun at
    // 940 shows 60 at 1000. One not started and a missing channel show 0. Text beyond 511
    // characters is cut off by snprintf.
    ClassChannel* channel = session->GetChannel();
    const long start = session->m_nTransactionStart.load();
    char text[512];
    snprintf(text, sizeof(text), "now %ld %d of '%s' with '%s' trans for %ld, sess %ld, chan %ld, - %s", now,
             session->GetChannelNumber(), GetConfigName().c_str(), session->GetTransactionId().c_str(),
             start != 0 ? now - start : 0L, now - session->m_nLastActivity.load(),
             channel != nullptr ? now - channel->m_nActivityTime.load() : 0L, criteria.c_str());
    return text;
}

// Meant to be called again and again; three time gates decide what is due. The limits are read
// from the configuration on each call. A pass judges the sessions under the session lock, collects
// them in two lists and acts after the lock is released.
void ClassClient::ClientHook() {
    ClassClientHook();
    const long inactivity = GetConfigNumber("InactivityTimeout", kInactivityDefault);
    const long channelInactivity = GetConfigNumber("ChannelInactivityTimeout", kInactivityDefault);
    const long sessionTimeout = GetConfigNumber("SessionTimeout", kSessionTimeoutDefault);
    const long now = tarn::plat::Clock::WallSeconds();
    if (now - m_nLastRefresh > kRefreshSeconds) {
        m_nLastRefresh = now;
        UpdateVormInfo();
    }
    if (now - m_nLastPass > kPassSeconds) {
        m_nLastPass = now;
        std::vector<ClassSession*> collected;
        std::vector<ClassSession*> stuck;
        {
            TarnLockHold hold(m_pManager->GetSessionLock(), kWatchTag);
            for (ClassSession* session : SessionsNow()) {
                ClassChannel* channel = session->GetChannel();
                if (channel == nullptr) continue;
                const bool mediaActive = channel->GetPlayState() == 2 || channel->GetRecordState() == 2;
                const long start = session->m_nTransactionStart.load();
                const long idle = session->m_nIdleSince.load();
                // While media is active the session does not count as idle. The channel's own idle
                // time below is not excused by this.
                const long sessionIdle = mediaActive ? 0 : now - session->m_nLastActivity.load();
                const long age = start != 0 ? now - start : 0;
                const long channelIdle = now - channel->m_nActivityTime.load();
                // A call allowed to be quiet until its channel's limit is not
                // inactive before it (its duration still counts).
                const bool mayIdle = now < channel->m_nInactivityLimit.load();
                std::string criteria;
                const bool uncontrolled = session->m_bUncontrolled;
                bool exceeded = false;
                if (!uncontrolled && !mayIdle) {
                    if (sessionIdle > inactivity && sessionIdle < kCountedBelow) {
                        criteria += "session inactivity ";
                        exceeded = true;
                    }
                    if (channelIdle > channelInactivity && channelIdle < kCountedBelow) {
                        criteria += "channel inactivity ";
                        exceeded = true;
                    }
                }
                // Stands outside the test above, so a call that may be quiet still ends by its
                // duration. With the default limit that is after more than 3600 seconds.
                if (!uncontrolled && age > sessionTimeout && age < kCountedBelow) {
                    criteria += "transaction duration ";
                    exceeded = true;
                }
                // Just a running transaction can be terminated: it has a start time and the
                // session is not marked idle.
                if (start != 0 && idle == 0 && !uncontrolled && exceeded) collected.push_back(session);
                bool isStuck = false;
                // The opposite case: no transaction, yet the channel has not gone back to waiting.
                // Idle since 100 qualifies from 121 on. It is then stuck if its call is old or,
                // for a local channel, if it has been silent past the limit.
                if (!uncontrolled && idle != 0 && now - idle > kStuckSeconds && start == 0 &&
                    session->GetTransactionId().empty() && channel->GetState() != CS_WAITING) {
                    const long callStart = channel->m_nCallStartTime.load();
                    const bool oldCall = callStart != 0 && now - callStart > kStuckSeconds;
                    const bool silent = !IsRemote(channel) && now - channel->m_nLastEventTime.load() > inactivity;
                    isStuck = oldCall || silent;
                }
                if (session->m_bEndRequested && idle == 0) {
                    // The first pass that finds the request notes the time, and a later one
                    // compares. Noted at 1000 with a limit of 600, the session is stuck on the
                    // first pass after 1600. This holds for uncontrolled sessions too.
                    const long asked = session->m_nEndRequestTime.load();
                    if (asked == 0) {
                        session->m_nEndRequestTime = now;
                    } else if (now - asked > inactivity) {
                        isStuck = true;
                    }
                }
                channel->log(LOG_VERBOSE, "Session %s: %s\n", uncontrolled ? "(uncontrolled)" : "",
                             WatchLine(session, now, uncontrolled ? "" : criteria).c_str());
                if (!isStuck) continue;
                channel->log(LOG_WARNING, "Stuck channel: %s\n", WatchLine(session, now, criteria).c_str());
                stuck.push_back(session);
            }
        }
        // What touches a channel runs on its thread, with no lock of ours held.
        for (ClassSession* session : stuck) {
            ClassChannel* channel = session->GetChannel();
            channel->Post([channel, session] {
                // The channel is cleaned up and waiting again before the transaction ends, so the
                // session does not become free with a channel that cannot take a call.
                channel->CleanupCall(true);
                channel->WaitCall();
                session->TransactionEnd();
            });
        }
        for (ClassSession* session : collected) TerminateSession(session);
    }
    if (now - m_nLastWaitCheck > kWaitCheckSeconds) {
        m_nLastWaitCheck = now;
        CheckWaitingList(now);
    }
}

// Repairs a mismatch: a channel that waits for calls whose session is not on the free list would
// not be picked for new work, so the session is freed.
void ClassClient::CheckWaitingList(long) {
    TarnLockHold hold(m_pManager->GetSessionLock(), kWaitCheckTag);
    // Taken inside the session lock, the same order as in ClientHook, where SessionsNow locks it.
    // The reverse order elsewhere could deadlock.
    std::lock_guard<std::mutex> pool(m_PoolMutex);
    for (ClassSession* session : m_Sessions) {
        ClassChannel* channel = session->GetChannel();
        if (channel == nullptr || channel->GetState() != CS_WAITING || m_pManager->IsOnFreeList(session)) continue;
        // A session in a transaction is rightly off the list and must not be offered to anyone
        // else.
        if (session->m_bInTransaction) continue;
        m_pLog->log(7044, session, "Waiting channel not on the waiting list, setting\n");
        m_pManager->FreeSession(session);
    }
}

// A transaction a peer started (a launched page) put the channel in call
// without a call: unless the peer placed one on it (whose end makes the
// channel wait), the channel waits for calls again before its session is
// free, both on the channel's thread.
void ClassClient::EndPeerTransaction(ClassSession* session) {
    ClassChannel* channel = session->GetChannel();
    channel->Post([channel, session] {
        // The id is set when a passed-on CCR_MAKE_CALL arrives. If it is there, the end of that
        // call makes the channel wait, and doing it here as well would interfere.
        if (channel->GetCallId().empty() && channel->GetState() != CS_WAITING) {
            channel->CleanupCall(true);
            channel->WaitCall();
        }
        session->TransactionEnd();
    });
}

// Ends an overdue session from our side: mark it, hang up, tell the peer, then end the
// transaction. The peer is told while the transaction still stands.
void ClassClient::TerminateSession(ClassSession* session) {
    const long now = tarn::plat::Clock::WallSeconds();
    m_pLog->log(7044, session, "!Terminating session: %s\n", WatchLine(session, now, "").c_str());
    const long maxRecoveries = GetConfigNumber("MaxRecoveries", 0);
    if (maxRecoveries > 0 && g_class != nullptr) {
        // The count lives in the layer, shared by its clients, and is raised only when a limit is
        // set. With a limit of 3, a returned 3 still goes on and a 4 ends the process.
        const int before = g_class->RaiseRecoveryCount();
        if (before > maxRecoveries) {
            m_pLog->log(7044, session, "!Maximum number of recoveries - %d reached, exiting\n",
                        static_cast<int>(maxRecoveries));
            fprintf(stderr, "Maximum number of recoveries - %d reached, exiting\n", static_cast<int>(maxRecoveries));
            ExitProcess(0);
        }
    }
    ++m_pManager->m_nTimeouts;
    session->m_bTerminated = true;
    if (session->GetChannel() != nullptr) session->GetChannel()->SubmitClientRequest(CCR_HANGUP, 0);
    session->m_bEndRequested = true;
    if (session->HasRemote()) m_pManager->FindAndSend(session, new ManagerMsg(MM_END_TRANSACTION, session));
    session->TransactionEnd();
}

// ---------------------------------------------------------------------------
// Operator commands

void ClassClient::HandleCommand(const std::vector<std::string>& words) {
    // The command is the third word, the two before it are not looked at. An unknown or missing
    // command does nothing.
    const std::string command = words.size() > 2 ? words[2] : std::string();
    if (command == "dump") {
        DumpSession(words);
    } else if (command == "busyout") {
        // A static flag, so it applies to the whole process and not just to this client.
        PlatformBaseCc::m_bBusyOut = true;
        m_pLog->log(7060, nullptr, "System is now busy\n");
    } else if (command == "unbusyout") {
        PlatformBaseCc::m_bBusyOut = false;
        m_pLog->log(7060, nullptr, "System is now available again\n");
    } else if (command == "unregister") {
        m_pLog->log(7060, nullptr, "System is now not registered\n");
    }
}

// Expects "session" and a pool index after the command, as in "dump session 3". atoi turns text
// that is no number into 0, so such a word selects the first session.
void ClassClient::DumpSession(const std::vector<std::string>& words) {
    if (words.size() < 4 || words[3] != "session") {
        m_pLog->log(7060, nullptr, "Dump what");
        return;
    }
    if (words.size() < 5) {
        m_pLog->log(7060, nullptr, "Which session ?\n");
        return;
    }
    const int index = atoi(words[4].c_str());
    // Held until the dump is written. GetSession takes the pool mutex inside it, in the usual
    // order.
    TarnLockHold hold(m_pManager->GetSessionLock(), kDumpTag);
    ClassSession* session = GetSession(index);
    if (session == nullptr) {
        m_pLog->log(7060, nullptr, "Session %d is out of range\n", index);
        return;
    }
    // The objects' own texts: nothing is read past what they hold.
    ClassChannel* channel = session->GetChannel();
    m_pLog->log(7060, session, "Dump of class session: %s\n", session->GetSessionInfo().c_str());
    if (channel != nullptr) {
        m_pLog->log(7060, session, "Dump of class channel: %s, transaction '%s', calling '%s', called '%s', uri '%s'\n",
                    channel->GetAsString().c_str(), channel->GetTransactionId().c_str(),
                    channel->m_sCallingParty.c_str(), channel->m_sCalledParty.c_str(), channel->m_sCallUri.c_str());
    }
    m_pLog->log(7060, session, "Session dumped\n");
}

// Reads the lock without taking it, so it answers even while the lock is stuck; the values may be
// outdated when printed. "sl 1/5299" means that the watchdog's pass holds it.
void ClassClient::PrintClientState() {
    TarnLock* lock = m_pManager->GetSessionLock();
    m_pLog->log(7061, nullptr, "Client State: sl %d/%d, wl %d/%d, tl %d/%d, rml %d/%d\n", lock->isLocked() ? 1 : 0,
                lock->GetHolderTag(), 0, 0, 0, 0, 0, 0);
}

// ---------------------------------------------------------------------------
// Management and alarms

void ClassClient::AddVormResources(ClassInstance* instance, void* user) {
    // The user pointer is the client given at registration. The destructor withdraws the handler,
    // so it is not called for a client that is gone.
    auto* client = static_cast<ClassClient*>(user);
    ClassVormManager* vorm = instance != nullptr ? instance->GetVormManager() : nullptr;
    if (client == nullptr || vorm == nullptr) return;
    // Kept to the end of the method, so the resources of the layer, of this list and of the
    // client's own hook go out in one piece.
    TarnLockHold hold(m_pVormSerLock, kVormTag);
    if (g_class != nullptr) g_class->AddVormResources(instance);
    const std::string base = kService;
    const std::pair<const char*, const char*> resources[] = {
        {"Handler", "Service Handler"},
        {"ServerVersion", "Server Version"},
        {"Errors", "Number of Errors"},
        {"Requests", "Number Of Requests"},
        {"Transactions", "Number Of Transactions"},
        {"Timeouts", "Number Of Timeouts"},
        {"ServiceState", "State Of The Service"},
        {"Capability", "Service Capabilities"},
        {"Capacity", "Service Capacity"},
        {"Alarm/Warning", "Warning Alarm"},
        {"Alarm/Error", "Error Alarm"},
    };
    // The path must match the one UpdateVormInfo writes to, so a tag changed here has to change
    // there as well.
    for (const auto& [tag, label] : resources) vorm->AddResource(base + tag, tag, label);
    const std::string config = kConfig;
    for (const char* tag : {"NumServices", "Uptime", "RestartedThreads", "RelaunchedThreads"}) {
        vorm->AddResource(config + tag, tag, tag);
    }
    // The operation names are what VormCommandLine compares with, in lower case.
    vorm->SendXml("<addResource tag=\"" + base +
                  "Command\" id=\"20\" displayName=\"Command\" description=\"Vesk command\">"
                  "<operation name=\"LogSetLevel\" displayName=\"Set Log Level\" description=\"Sets logging level\"/>"
                  "<operation name=\"LogSetFlush\" displayName=\"Sets LogFlush\" "
                  "description=\"Sets if logs are flushed after every write\"/></addResource>");
    client->ClassCientAddVormResources();
}

// Reports the current values under the paths registered in AddVormResources. Without a management
// link there is nothing to do.
void ClassClient::UpdateVormInfo() {
    ClassVormManager* vorm = m_pInstance != nullptr ? m_pInstance->GetVormManager() : nullptr;
    if (vorm == nullptr) return;
    if (g_class != nullptr) g_class->VormUpdateHandler(m_pInstance);
    const long now = tarn::plat::Clock::WallSeconds();
    long origin = 0;
    // Succeeds just once per process, when the origin is still 0. Later calls leave it alone: with
    // an origin of 5000, a refresh at 5042 reports 42.
    g_nUptimeOrigin.compare_exchange_strong(origin, now);
    const std::string base = kService;
    const std::string config = kConfig;
    vorm->UpdateResource(base + "Handler", GetConfig("Handler"));
    vorm->UpdateResource(base + "ServerVersion", "NYE");
    vorm->UpdateResource(base + "Errors", std::to_string(m_pManager->m_nErrors.load()));
    vorm->UpdateResource(base + "Requests", std::to_string(m_pManager->m_nRequests.load()));
    vorm->UpdateResource(base + "Transactions", std::to_string(m_pManager->m_nTransactions.load()));
    vorm->UpdateResource(base + "Timeouts", std::to_string(m_pManager->m_nTimeouts.load()));
    vorm->UpdateResource(base + "Capability", GetConfig("Capability"));
    vorm->UpdateResource(base + "Capacity", GetConfig("Capacity"));
    vorm->UpdateResource(base + "ServiceState", Manager::GetStatusName(m_pManager->GetStatus()));
    // Without a process object the client stands alone and counts as one service.
    const size_t services = g_pProc != nullptr ? g_pProc->m_Managers.size() : 1;
    vorm->UpdateResource(config + "NumServices", std::to_string(services));
    vorm->UpdateResource(config + "Uptime", std::to_string(now - g_nUptimeOrigin.load()));
    vorm->UpdateResource(config + "RestartedThreads", std::to_string(TarnThread::m_nRestarted.load()));
    vorm->UpdateResource(config + "RelaunchedThreads", std::to_string(TarnThread::m_nRestarted.load()));
}

// Translates a management command into a console line: "LogSetLevel" with "DEBUG" for "sales"
// becomes "set log level debug sales". Log tags keep their case. For an unknown command the
// argument itself is the line.
std::string ClassClient::VormCommandLine(const std::string& command, const std::string& argument,
                                         const std::string& instance) {
    const std::string lower = Lower(command);
    if (lower == "stop") return "stop " + argument;
    if (lower == "start") return "start " + argument;
    if (lower == "logtagon") return "set logtags " + argument + " +";
    if (lower == "logtagoff") return "set logtags " + argument + " -";
    if (lower == "logsetlevel") return "set log level " + Lower(argument) + " " + instance;
    if (lower == "logsetflush") return "set log flush " + Lower(argument) + " " + instance;
    if (lower == "exit") return "exit ";
    return argument;
}

void ClassClient::ProcessVormCommand(ClassInstance* instance, const std::string& command, const std::string& argument) {
    auto* client = instance != nullptr ? static_cast<ClassClient*>(instance->m_pClient) : nullptr;
    if (client == nullptr) return;
    client->GetLog()->log(7062, nullptr, "Received vorm command in class'%s'\n", instance->GetName().c_str());
    // Sent before the command runs, so it confirms that the command arrived, not that it worked.
    client->GetManager()->SendCommand("<result status=\"ok\"/>\n");
    const std::string line = VormCommandLine(command, argument, instance->GetName());
    // An unknown command without an argument leaves an empty line, which is not run.
    if (!line.empty() && g_pProc != nullptr) g_pProc->ScreenCommandHandler(line);
}

// Writes the alarm as action, code, transaction and text joined by colons, for example
// "Set:7:T1:line down". Without a session the third field stays empty. There is one resource per
// level, so a new alarm takes the place of the last one.
void ClassClient::Alarm(CCAlarmAction action, const std::string& level, unsigned code, ClassSession* session,
                        const std::string& text) {
    ClassVormManager* vorm = m_pInstance != nullptr ? m_pInstance->GetVormManager() : nullptr;
    if (vorm == nullptr) {
        m_pLog->log(7050, session, "Alarm specified, no handler, ignored\n");
        return;
    }
    std::string value;
    switch (action) {
        case CC_ALARM_SET:
            value = "Set:";
            break;
        case CC_ALARM_CLEAR:
            value = "Clear:";
            break;
        case CC_ALARM_EVENT:
            value = "Event:";
            break;
        default:
            m_pLog->log(7049, session, "!Unknown alarm action %d\n", static_cast<int>(action));
            // An unknown action is still reported, as an event, whereas an unknown level below
            // drops the alarm, because there is no resource to write it to.
            value = "Event:";
    }
    value += std::to_string(code) + ":" + (session != nullptr ? session->GetTransactionId() : std::string()) + ":" + text;
    const std::string lower = Lower(level);
    std::string which;
    if (lower == "warning") {
        which = "Warning";
    } else if (lower == "error") {
        which = "Error";
    } else {
        m_pLog->log(7050, session, "!Unknown alarm level '%s'\n", level.c_str());
        return;
    }
    vorm->UpdateResource(std::string(kService) + "Alarm/" + which, value);
}

// A static handler that finds its client through the instance. Before a client is set, or after
// its destructor cleared the link, the text goes to the layer's log instead.
void ClassClient::HandlePlatformWarning(ClassInstance* instance, const std::string& text) {
    auto* client = instance != nullptr ? static_cast<ClassClient*>(instance->m_pClient) : nullptr;
    if (client == nullptr) {
        if (g_class != nullptr && g_class->GetLog() != nullptr) {
            g_class->GetLog()->log(LOG_WARNING, "Unable to set client on platform message '%s'\n", text.c_str());
        }
        return;
    }
    // The action comes from the wording. A text with none of the three words is logged and raises
    // no alarm.
    const int action = AlarmActionOf(text);
    if (action == 0) {
        client->GetLog()->log(7051, nullptr, "!Unknown platform message in alarm handling'%s'\n", text.c_str());
        return;
    }
    client->Alarm(static_cast<CCAlarmAction>(action), "warning", 1, nullptr, "Platform warning '" + text + "'");
}

// Called by ClassEventHandler for CE_ERROR with the first data item. It differs from a warning in
// the level and in what an abandoned channel entails.
void ClassClient::HandlePlatformError(ClassSession* session, const std::string& text) {
    if (session == nullptr) return;
    ClassClient* client = session->GetClient();
    const int action = AlarmActionOf(text);
    if (action == 0) {
        client->GetLog()->log(7051, session, "!Unknown platform message in alarm handling '%s'\n", text.c_str());
        return;
    }
    if (text.find("BrackelChannelAbandoned") != std::string::npos) {
        // Sets the same pair of flags as InitSessions, so that session and channel keep agreeing
        // that they take no launch.
        session->m_bNotForLaunch = true;
        if (session->GetChannel() != nullptr) session->GetChannel()->m_bNotForLaunch = true;
    }
    client->Alarm(static_cast<CCAlarmAction>(action), "error", 7, nullptr, "Platform error '" + text + "'");
}

// ---------------------------------------------------------------------------

extern "C" CHANBRIDGE_API ClientInterface* CreateObject(Manager* manager) { return new ClassClient(manager); }
