// The session link on the channel layer and the manager library, the clock
// driven by hand: pool set-up times, the transition table, events outside
// a transaction, session time-outs, the watchdog and its recoveries,
// passed-through requests, external dialling, CSTA events, management
// commands, alarms and the session dump.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "ClassChannel.h"
#include "ClassClient.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassSession.h"
#include "ClassVormManager.h"
#include "CstaManager.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "ManagerProcess.h"
#include "PlatformBaseCc.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnTimer.h"
#include "TestSupport.h"
#include "VeskLog.h"
#include "platform/Clock.h"

namespace {

using vesk::test::Eventually;

// Naming a service here starts nothing: each test makes the clients it needs with MakeClient. The
// three limits of front differ (30, 40 and 100 seconds) so that a watchdog test can exceed one and
// stay below the others.
const char* const kConfig =
    "<VeskConfig><Configuration Name=\"well\"><Manager Csta=\"1\"/><Services>"
    "<Front Instance=\"front\" CallControl=\"bridgerec\" Handler=\"chanbridge\" Capacity=\"3\" Remote=\"agent\""
    " InactivityTimeout=\"30\" ChannelInactivityTimeout=\"40\" SessionTimeout=\"100\" MaxRecoveries=\"2\""
    " UseForLaunch=\"1-2\"/>"
    "<Agent Instance=\"agent\" CallControl=\"remote\" Handler=\"chanbridge\" Capacity=\"2\"/>"
    "<Third Instance=\"third\" CallControl=\"bridgerec\" Handler=\"chanbridge\" Capacity=\"1\"/>"
    "<ThirdOut Instance=\"third-out\" CallControl=\"bridgerec\"/>"
    "<SimFront Instance=\"simfront\" CallControl=\"classsim\" Handler=\"chanbridge\" Capacity=\"2\" Remote=\"agent\""
    " SessionTimeout=\"5\"><Sim OfferDelay=\"-1\" AnswerDelay=\"0\" DropDelay=\"0\"/></SimFront>"
    "</Services></Configuration></VeskConfig>\n";

// Transition handlers note what they were called with.
std::vector<std::string> g_handled;
// What Handler returns to MakeTransition, which decides whether the state moves on. SetUp puts it
// back to CRV_OK, so a test that changes it does not affect the next one.
CRV g_handlerResult = CRV_OK;
// Notes the session id and event, as in "front#1:6". The list has no lock, so tests read it after
// a call on their own thread or after draining the channel.
CRV Handler(ClassSession* session, int event) {
    g_handled.push_back(session->GetId() + ":" + std::to_string(event));
    return g_handlerResult;
}

// A session that notes its time-outs.
class TimedSession : public ClassSession {
public:
    using ClassSession::ClassSession;
    // Called from the client's timer while the test polls Expired, hence the lock. The note joins
    // type and comment, as in "5 five", so a time-out delivered with the wrong comment shows up
    // too.
    void TimeoutExpired(ClassSessionTimeoutType type, const std::string& comment) override {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Expired.push_back(std::to_string(type) + " " + comment);
    }
    std::vector<std::string> Expired() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Expired;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Expired;
};

// Digits a channel's own handler took, event by event.
std::mutex g_digitMutex;
std::vector<int> g_digits;
// Takes exactly one digit for each digit event. An event that comes with no digit waiting is noted
// as -1, so a surplus event changes the list just as a missing one does.
long DigitHandler(ClassEvent event, ClassChannel* channel) {
    if (event != CE_DIGIT_AVAIL) return 0;
    unsigned char code = 0;
    const int taken = channel->GetDigit(code) == CRV_OK ? code : -1;
    std::lock_guard<std::mutex> hold(g_digitMutex);
    g_digits.push_back(taken);
    return 0;
}

// Gives each test its own configuration, globals and process on a clock that moves only when told
// to. The work still runs on other threads, so tests move the clock and then wait with Eventually
// or Drain before they look at the outcome.
class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TarnGlobals::InitStatic();
        // The tests that end the process run while other threads are alive. In this style the
        // child starts the test program afresh and runs the one test up to its exit statement,
        // rather than carrying on from a fork of a threaded process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    void SetUp() override {
        // The clock is replaced before the globals and the process are made, so the times they
        // take at the start already come from the manual clock.
        tarn::plat::Clock::SetSource(&m_Clock);
        vesk::test::WriteFile("class.xml", kConfig);
        ClassGlobals::InitStatic();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("well", ok);
        ASSERT_TRUE(ok);
        m_pProcess = std::make_unique<ManagerProcess>();
        m_pProcess->SetOutput([this](const std::string& line) {
            std::lock_guard<std::mutex> hold(m_LinesMutex);
            m_Lines.push_back(line);
        });
        // The count of clients decides how many seconds a new client waits before building its
        // pool. It is static, so without the reset the first client of a later test would wait for
        // seconds that the test never puts on the clock.
        ClassClient::m_nClients = 0;
        g_handled.clear();
        g_handlerResult = CRV_OK;
    }

    // The process may be missing when SetUp stopped at its assertion. The clock source is restored
    // last, because threads of the process may read the time until they are shut down, and m_Clock
    // itself goes away with the fixture.
    void TearDown() override {
        if (m_pProcess) m_pProcess->Shutdown();
        m_pProcess.reset();
        m_pGlobals.reset();
        tarn::plat::Clock::SetSource(nullptr);
    }

    ClassClient* MakeClient(const std::string& name) {
        Manager* manager = m_pProcess->AddManager(name, "chanbridge");
        return new ClassClient(manager);  // the process deletes it
    }
    ClassClient* Client(const std::string& name) {
        return static_cast<ClassClient*>(m_pProcess->GetManager(name)->GetClient());
    }
    // A timer waiting in real time does not notice that the manual clock moved, so each client's
    // timer is woken to look at its due times again. Managers without a client are passed over;
    // the cast requires that the others have a ClassClient.
    void Advance(int64_t ms) {
        m_Clock.AdvanceMillis(ms);
        for (auto& manager : m_pProcess->m_Managers) {
            if (manager->GetClient() != nullptr) static_cast<ClassClient*>(manager->GetClient())->GetTimer()->Wake();
        }
    }
    // front and agent with their pools, every front channel waiting.
    void StartFrontAndAgent() {
        MakeClient("front");
        MakeClient("agent");
        Advance(1000);
        ASSERT_TRUE(Eventually([&] { return Client("front")->IsInitialized() && Client("agent")->IsInitialized(); }));
        for (int i = 0; i < 3; ++i) {
            ClassChannel* channel = Channel("front", i);
            ASSERT_TRUE(Eventually([&] { return channel->GetState() == CS_WAITING; }));
            // Waits for what set-up left queued and then forgets its notes, so that a test starts
            // with an empty record on the front channels.
            ASSERT_TRUE(channel->Drain(5000));
            Clear(channel);
        }
    }
    ClassSession* Session(const std::string& name, int index) { return Client(name)->GetSession(index); }
    ClassChannel* Channel(const std::string& name, int index) { return Session(name, index)->GetChannel(); }
    static std::string Notes(ClassChannel* channel) { return channel->GetCallControl()->GetStats(); }
    static void Clear(ClassChannel* channel) { channel->GetCallControl()->ExecutePlatformCmd({"platform", "bridgerec", "clear"}); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(m_LinesMutex);
        return m_Lines;
    }

    tarn::plat::ManualClock m_Clock;
    std::unique_ptr<ClassGlobals> m_pGlobals;
    std::unique_ptr<ManagerProcess> m_pProcess;
    std::mutex m_LinesMutex;
    std::vector<std::string> m_Lines;
};

// ---------------------------------------------------------------------------

TEST_F(BridgeTest, EachFurtherClientBuildsItsPoolOneSecondLater) {
    ClassClient* first = MakeClient("front");
    ClassClient* second = MakeClient("agent");
    ClassClient* third = MakeClient("third");
    // Moves no time and only wakes the timers: the first client's pool is due at once, while the
    // second is due at 1000 ms and the third at 2000 ms.
    Advance(0);
    ASSERT_TRUE(Eventually([&] { return first->IsInitialized(); }));
    EXPECT_EQ(first->GetPoolSize(), 3);
    EXPECT_EQ(m_pProcess->GetManager("front")->GetSessionCount(), 3);
    // At 980 ms the second client's entry must still be pending; the 20 ms that follow reach
    // exactly 1000. Steps of whole hundredths are used because the timer counts in them.
    Advance(980);
    EXPECT_EQ(second->GetTimer()->GetPendingCount(), 1u);  // due at 1000 ms (in hundredths)
    Advance(20);
    ASSERT_TRUE(Eventually([&] { return second->IsInitialized(); }));
    EXPECT_EQ(third->GetTimer()->GetPendingCount(), 1u);
    Advance(1000);
    ASSERT_TRUE(Eventually([&] { return third->IsInitialized(); }));
    EXPECT_EQ(Session("agent", 1)->GetId(), "agent#1");
    // An outgoing instance is used when it is configured, and only then.
    EXPECT_EQ(third->GetOutgoingInstance(), g_class->GetInstance("third-out"));
    EXPECT_EQ(g_class->GetInstance("third")->m_pPartner, g_class->GetInstance("third-out"));
    EXPECT_EQ(first->GetOutgoingInstance(), nullptr);
    // UseForLaunch 1-2: index 0 is kept out of launches.
    EXPECT_TRUE(Session("front", 0)->m_bNotForLaunch);
    EXPECT_TRUE(Channel("front", 0)->m_bNotForLaunch);
    EXPECT_FALSE(Session("front", 1)->m_bNotForLaunch);
    // With no session named, the manager picks one itself. Index 0 is free too but is kept out of
    // launches, so the first choice is index 1.
    EXPECT_EQ(m_pProcess->GetManager("front")->TransactionStart("", nullptr, nullptr), Session("front", 1));
}

TEST_F(BridgeTest, TransitionRowsByKey) {
    StartFrontAndAgent();
    ClassClient* client = Client("front");
    ClassSession* session = Session("front", 1);
    // Rows are stored by key: state 0 with event 6 gives 6000, state 1 with event 2 gives 1002000,
    // state 4 with event 7 gives 4007000. The second call has the key of the first and replaces
    // it, so four calls leave three rows.
    client->AddTransition(0, 6, nullptr, 9);     // replaced below
    client->AddTransition(0, 6, &Handler, 1);
    client->AddTransition(1, 2, nullptr, 4);     // no handler
    client->AddTransition(4, 7, &Handler, 5);
    EXPECT_EQ(client->GetSizes(), "Trans 3");
    struct Row {
        int state;
        int event;
        bool inTransaction;
        CRV handlerResult;
        CRV result;
        int nextState;
        bool handlerRan;
    };
    // Each row sets the state itself and does not build on the one before. The row for state 4 has
    // a handler in the table but runs outside a transaction, so the state goes to 5 and the
    // handler stays silent.
    const Row rows[] = {
        {0, 6, true, CRV_OK, CRV_OK, 1, true},           // the replacement
        {0, 6, true, CRV_PENDING, CRV_PENDING, 0, true}, // result 3 keeps the old state
        {0, 6, true, CRV_FAILED, CRV_FAILED, 1, true},   // any other result moves on
        {1, 2, true, CRV_OK, CRV_OK, 4, false},          // no handler
        {4, 7, false, CRV_OK, CRV_OK, 5, false},         // outside a transaction: state only
        {0, 7, true, CRV_OK, CRV_PENDING, 0, false},     // no row
    };
    for (const Row& row : rows) {
        if (row.inTransaction && !session->m_bInTransaction) {
            m_pProcess->GetManager("front")->TransactionStart("", nullptr, session);
        }
        if (!row.inTransaction && session->m_bInTransaction) session->TransactionEnd();
        // Set after the transaction was started or ended, so that the row's state holds whatever
        // those calls do to it.
        session->m_nState = row.state;
        g_handled.clear();
        g_handlerResult = row.handlerResult;
        EXPECT_EQ(client->MakeTransition(session, row.event), row.result) << row.state << "/" << row.event;
        EXPECT_EQ(session->m_nState.load(), row.nextState) << row.state << "/" << row.event;
        EXPECT_EQ(!g_handled.empty(), row.handlerRan) << row.state << "/" << row.event;
    }
}

// A row for state 0 and event 3 exists, yet the event raised on the channel must neither run the
// handler nor move the state to 5. The end of a call is the exception that still has an effect:
// without it the channel would not wait for the next one.
TEST_F(BridgeTest, EventsOutsideATransactionReachNoHandlerAndCallGoneStillWaits) {
    StartFrontAndAgent();
    Client("front")->AddTransition(0, 3, &Handler, 5);
    ClassChannel* front = Channel("front", 1);
    front->ProcessEvent(3);
    front->ProcessEvent(CE_CALL_GONE);
    ASSERT_TRUE(front->Drain(5000));
    // Handling the event can queue a further request on the same channel, here the wait. The
    // second drain covers work that was added while the first was under way.
    ASSERT_TRUE(front->Drain(5000));
    EXPECT_TRUE(g_handled.empty());
    EXPECT_EQ(Session("front", 1)->m_nState.load(), 0);
    EXPECT_EQ(Notes(front), "Cleanup R4(-)[] Wait");  // the layer cleans up, the client waits
    // A remote channel waits with 15 (here: without a transaction) ...
    ClassChannel* agent = Channel("agent", 0);
    // Put in a call by hand, so that finding the channel in CS_WAITING afterwards proves that the
    // wait request was made and carried out.
    agent->SetState(CS_IN_CALL);
    agent->ProcessEvent(CE_CALL_GONE);
    ASSERT_TRUE(Eventually([&] { return agent->Drain(100) && agent->GetState() == CS_WAITING; }));
    // ... and submits nothing at the end of a transaction.
    ClassChannel* busy = Channel("agent", 1);
    // The same event inside a transaction: it ends the transaction, and the channel is left in
    // CS_RELEASED rather than CS_WAITING.
    m_pProcess->GetManager("agent")->TransactionStart("", nullptr, Session("agent", 1));
    busy->ProcessEvent(CE_CALL_GONE);
    ASSERT_TRUE(Eventually([&] { return !Session("agent", 1)->m_bInTransaction; }));
    ASSERT_TRUE(busy->Drain(5000));
    EXPECT_EQ(busy->GetState(), CS_RELEASED);
}

TEST_F(BridgeTest, SessionTimeoutsCarryTheChannelAndClearByRange) {
    StartFrontAndAgent();
    ClassClient* client = Client("front");
    ClassSession* old = Session("front", 2);
    // A session deletes the channel it still has, so the channel must have left the old session
    // before that one goes. The rest of the test works with the same channel through its
    // replacement.
    auto* timed = new TimedSession(client, old->GetChannel());
    client->ReplaceSession(2, timed);
    auto* other = new TimedSession(client, Channel("front", 1));
    client->ReplaceSession(1, other);
    // On channel 2 the types 5, 7 and 9 get the timer ids 2005, 2007 and 2009; type 5 on channel 1
    // gets 1005. The thousands keep equal types of different sessions apart.
    timed->SetTimeout(5, 100, "five");
    timed->SetTimeout(7, 100, "seven");
    timed->SetTimeout(9, 5000, "nine");
    other->SetTimeout(5, 5000, "other");
    EXPECT_EQ(client->GetTimer()->GetPendingCount(), 4u);
    timed->ClearTimeout(7);  // only 2007
    EXPECT_EQ(client->GetTimer()->GetPendingCount(), 3u);
    // Only 2005 is due at 100 ms: 2007, set for the same time, was cleared, and 2009 waits until
    // 5000.
    Advance(100);
    ASSERT_TRUE(Eventually([&] { return !timed->Expired().empty(); }));
    EXPECT_EQ(timed->Expired(), (std::vector<std::string>{"5 five"}));
    // Removes 2009, the last one of this session, and leaves 1005 of the other. The count of one
    // and the single entry in Expired at the end show both sides of that.
    timed->ClearTimeout(1);  // 2000..2999: not 1005
    EXPECT_EQ(client->GetTimer()->GetPendingCount(), 1u);
    Advance(5000);
    ASSERT_TRUE(Eventually([&] { return !other->Expired().empty(); }));
    EXPECT_EQ(other->Expired(), (std::vector<std::string>{"5 other"}));
    EXPECT_EQ(timed->Expired().size(), 1u);
}

// Sets the three ages by hand for each row and runs one watchdog pass. The ages that should end a
// transaction lie one second over their limit (31, 41, 101), the others well below it, so each row
// shows which limit acted.
TEST_F(BridgeTest, TheWatchdogEndsSessionsPastTheirLimits) {
    StartFrontAndAgent();
    ClassClient* client = Client("front");
    Manager* manager = m_pProcess->GetManager("front");
    // InactivityTimeout 30, ChannelInactivityTimeout 40, SessionTimeout 100.
    struct Row {
        const char* name;
        long sessionIdle;
        long channelIdle;
        long age;
        bool uncontrolled;
        bool ended;
        long limit;  // the channel's inactivity limit from now (0: none)
    };
    const Row rows[] = {
        {"quiet", 10, 10, 50, false, false, 0},
        {"session inactivity", 31, 10, 50, false, true, 0},
        {"channel inactivity", 10, 41, 50, false, true, 0},
        {"transaction duration", 10, 10, 101, false, true, 0},
        {"uncontrolled", 31, 41, 101, true, false, 0},
        {"too old to count", 2000000, 10, 50, false, false, 0},
        {"quiet before the channel's limit", 31, 41, 50, false, false, 100},
        {"quiet past the channel's limit", 31, 41, 50, false, true, -1},
        {"the limit does not lengthen the transaction", 10, 10, 101, false, true, 100},
    };
    ClassSession* session = Session("front", 1);
    ClassChannel* channel = session->GetChannel();
    for (const Row& row : rows) {
        // A row that ended the transaction leaves the next one without any, while the rows that
        // did not end it carry it on.
        if (!session->m_bInTransaction) manager->TransactionStart("", nullptr, session);
        Clear(channel);
        Advance(11000);
        // Read after the clock has moved, so that the ages set below are exact at the time of the
        // pass.
        const long now = tarn::plat::Clock::WallSeconds();
        session->m_nLastActivity = now - row.sessionIdle;
        channel->m_nActivityTime = now - row.channelIdle;
        session->m_nTransactionStart = now - row.age;
        session->m_bUncontrolled = row.uncontrolled;
        // Turns the row's offset into a point in time: 100 lies ahead and holds off both
        // inactivity limits, -1 has just passed and holds off nothing, and 0 stays 0, which means
        // no limit.
        channel->m_nInactivityLimit = row.limit != 0 ? now + row.limit : 0;
        // The counter runs on through all the rows, so only its change during this pass counts.
        const long before = manager->m_nTimeouts.load();
        client->ClientHook();
        ASSERT_TRUE(channel->Drain(5000));
        EXPECT_EQ(manager->m_nTimeouts.load() - before, row.ended ? 1 : 0) << row.name;
        // When the watchdog ends a transaction it also hangs up the channel, request 8. A pass
        // that ends nothing must not touch the platform at all.
        EXPECT_EQ(Notes(channel), row.ended ? "R8(-)[]" : "") << row.name;
        EXPECT_EQ(session->m_bInTransaction.load(), !row.ended) << row.name;
        // The limit was the transaction's: it ends with it.
        if (row.ended) {
            EXPECT_EQ(channel->m_nInactivityLimit.load(), 0) << row.name;
        }
    }
}

TEST_F(BridgeTest, AStuckChannelIsRecoveredOnItsOwnThread) {
    StartFrontAndAgent();
    ClassClient* client = Client("front");
    ClassSession* session = Session("front", 2);
    ClassChannel* channel = session->GetChannel();
    // A call that ended without its channel going back to waiting.
    channel->SetState(CS_IN_CALL);
    // The channel is in a call while its session has no transaction. The idle time starts now, so
    // the 25 seconds that follow are what the watchdog measures.
    session->m_nIdleSince = tarn::plat::Clock::WallSeconds();
    Advance(25000);
    client->ClientHook();
    ASSERT_TRUE(Eventually([&] { return channel->GetState() == CS_WAITING; }));
    ASSERT_TRUE(channel->Drain(5000));
    // On the channel's thread (no "!"), after the watchdog let the lock go.
    EXPECT_EQ(Notes(channel), "Cleanup Wait");
    EXPECT_FALSE(m_pProcess->GetManager("front")->GetSessionLock()->isLocked());
    // An end requested but never carried out: found on a later pass.
    ClassSession* ending = Session("front", 1);
    m_pProcess->GetManager("front")->TransactionStart("", nullptr, ending);
    ending->m_nLastActivity = tarn::plat::Clock::WallSeconds();
    // Set by hand, with nothing behind it that would carry the end out. The first pass only notes
    // when it saw the request; the transaction is ended by a pass 31 seconds later.
    ending->m_bEndRequested = true;
    Clear(ending->GetChannel());
    Advance(11000);
    client->ClientHook();
    EXPECT_NE(ending->m_nEndRequestTime.load(), 0);
    EXPECT_TRUE(ending->m_bInTransaction);
    Advance(31000);
    // The three times are brought up to date so that none of the ordinary limits can end the
    // transaction. Without this the session would have been idle for 42 seconds, over its limit of
    // 30, and the test would prove nothing about the end request.
    ending->m_nLastActivity = tarn::plat::Clock::WallSeconds();
    ending->GetChannel()->m_nActivityTime = tarn::plat::Clock::WallSeconds();
    ending->m_nTransactionStart = tarn::plat::Clock::WallSeconds();
    client->ClientHook();
    ASSERT_TRUE(Eventually([&] { return !ending->m_bInTransaction; }));
    // A waiting channel whose session fell off the free list is put back.
    Manager* manager = m_pProcess->GetManager("front");
    ASSERT_EQ(Channel("front", 0)->GetState(), CS_WAITING);
    // Makes the mismatch by hand: the channel is waiting, but no launch could find its session.
    // The pass after 61 seconds has to notice it and put the session back.
    manager->TakeOffFreeList(Session("front", 0));
    Advance(61000);
    client->ClientHook();
    EXPECT_TRUE(manager->IsOnFreeList(Session("front", 0)));
}

TEST_F(BridgeTest, RecoveriesBeyondMaxRecoveriesEndTheProcessWithZero) {
    StartFrontAndAgent();
    ClassClient* client = Client("front");
    ClassSession* session = Session("front", 1);
    client->TerminateSession(session);
    client->TerminateSession(session);
    client->TerminateSession(session);  // MaxRecoveries 2: the count before was 2, not above
    EXPECT_EQ(g_class->GetRecoveryCount(), 3);
    // The fourth call finds a count of 3, above the limit of 2, and exits with 0. That happens in
    // the child process, so the test's own process goes on and shuts down normally.
    EXPECT_EXIT(client->TerminateSession(session), testing::ExitedWithCode(0),
                "Maximum number of recoveries - 2 reached");
}

TEST_F(BridgeTest, AClientWhoseInstanceCannotBeBuiltEndsTheProcessWith155) {
    // No service of the configuration has this name. The exit happens while the client is being
    // built, so MakeClient does not return in the child process.
    EXPECT_EXIT(MakeClient("nowhere"), testing::ExitedWithCode(155), "Unable to construct class instance 'nowhere'");
}

// Each row is a message as a peer sends it: the first item names a request or an event, the rest
// are its data. An item starting with MOD: leaves the list and becomes the modifier, so "a" and
// "MOD:m" arrive as R1(a)[m].
TEST_F(BridgeTest, PassedThroughRequestsAndEvents) {
    StartFrontAndAgent();
    ClassClient* client = Client("front");
    ClassChannel* channel = Channel("front", 0);
    struct Row {
        std::vector<std::string> items;
        const char* notes;
        std::vector<unsigned char> digits;
    };
    // "(-)" means that the request came without parameters and "()" that it had some with no
    // items. That tells apart requests whose surplus items are dropped, as with the hang-up, from
    // an answer that carries only a modifier.
    const Row rows[] = {
        {{"CCRAnswer", "a", "MOD:m"}, "R1(a)[m]", {}},
        {{"CCRAnswer", "MOD:only"}, "R1()[only]", {}},
        {{"CCRPlay", "f1", "f2"}, "R10(f1|f2)[]", {}},
        {{"CCRDial", "5", "ServerOut"}, "R19(5|ServerOut)[]", {}},  // the digit and where it goes
        {{"CCRHangup", "x"}, "R8(-)[]", {}},
        {{"CCRMakeCall", "x"}, "R5(-)[]", {}},
        {{"CCR_29", "3", "1"}, "R29(-)[]", {}},  // unnamed codes pass by number
        {{"CCR_23", "42"}, "R23#42(-)[]", {}},
        {{"CCRStopMedia", "2"}, "R14#2(-)[]", {}},  // a barge-in, not "stop everything"
        {{"CCRStopPlay", "0"}, "R13(-)[]", {}},
        {{"CCRRecordConfirm", "5", "2"}, "R31(-)[]", {}},
        {{"CE_DIGIT_AVAIL", "7"}, "R32(CE_DIGIT_AVAIL|7)[]", {7}},
        {{"CE_DIGIT_AVAIL"}, "R32(CE_DIGIT_AVAIL)[]", {0}},
        {{"CE_CONNECTED", "<connect_data/>"}, "R32(CE_CONNECTED|<connect_data/>)[]", {}},
        {{"bogus", "x"}, "", {}},
        {{"bogus"}, "", {}},
        {{}, "", {}},
    };
    for (const Row& row : rows) {
        // The message lives on the stack and is used again by nobody, so the handler must not take
        // ownership of it.
        ManagerMsg message(MM_CHANNEL_EVENT, "front#0", "");
        message.SetItems(row.items);
        client->HandlePassthruRequest(&message, "front#0");
        ASSERT_TRUE(channel->Drain(5000));
        EXPECT_EQ(Notes(channel), row.notes) << testing::PrintToString(row.items);
        // Taking the digits also empties the buffer, so a digit from one row cannot show up in the
        // next.
        EXPECT_EQ(channel->TakeDigits(), row.digits) << testing::PrintToString(row.items);
        Clear(channel);
    }
    EXPECT_EQ(channel->GetCallId(), "front#0");  // from the make-call request
    EXPECT_EQ(channel->GetState(), 5);         // from 31: state 5, play state 2
    EXPECT_EQ(channel->GetPlayState(), 2);
    // Passed-through events reach the host as the far side raised them.
    const std::vector<std::string> lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "front 0 CE_CONNECTED <connect_data/>"), lines.end());
    // A session that does not exist.
    ManagerMsg lost(MM_CHANNEL_EVENT, "front#9", "CCRAnswer");
    // The pool of front ends at index 2, so no session is found. There is nothing to compare; the
    // point is that the call comes back.
    client->HandlePassthruRequest(&lost, "front#9");
}

// A refusal acts on the transaction it names: the call it refused is
// rejected busy; one that arrives after that call ended leaves the
// channel's next call alone.
TEST_F(BridgeTest, ARefusalRejectsOnlyTheCallOfTheTransactionItNames) {
    StartFrontAndAgent();
    ClassSession* session = Session("front", 0);
    ClassChannel* channel = Channel("front", 0);
    ASSERT_NE(m_pProcess->GetManager("front")->TransactionStart("", nullptr, session), nullptr);
    const std::string current = session->GetTransactionId();
    struct Row {
        std::string refused;
        const char* notes;
    };
    // The refusal with the older id comes first, while the call it must not touch is still there.
    // The "!" is expected because the handler is called on the test's thread and rejects the call
    // from there.
    const Row rows[] = {{"front-earlier-1", ""}, {current, "Reject(486 Busy Here)!"}};  // from the message thread
    Clear(channel);
    for (const Row& row : rows) {
        const std::vector<std::string> items = {row.refused};
        ManagerMsg refusal(MM_REFUSED, session, &items);
        Client("front")->HandleClientRequest(&refusal, session->GetId());
        EXPECT_EQ(Notes(channel), row.notes) << row.refused;
        Clear(channel);
    }
}

TEST_F(BridgeTest, ARemoteChannelsRequestsReachThePeersChannelThroughTheRelay) {
    StartFrontAndAgent();
    Manager* front = m_pProcess->GetManager("front");
    ClassSession* caller = Session("front", 1);
    front->TransactionStart("", nullptr, caller);
    // This message pairs the caller with a session of agent. Only after it does the caller have a
    // peer id, and only then can requests on the agent's channel find their way back.
    ASSERT_TRUE(front->FindAndSend(caller, new ManagerMsg(MM_NEW_TRANSACTION, caller)));
    const std::string agentId = caller->GetPeer("default").id;
    ASSERT_FALSE(agentId.empty());
    // The manager chose the agent session, so it is looked up by the peer id and no index is
    // assumed.
    auto* paired = static_cast<ClassSession*>(m_pProcess->GetManager("agent")->FindSession(agentId));
    ASSERT_NE(paired, nullptr);
    ClassChannel* agent = paired->GetChannel();
    auto* play = new TarnParameters(__FILE__, __LINE__);
    play->m_Items = {"hello", "more"};
    play->m_sText = "bargein";
    agent->SubmitClientRequest(CCR_PLAY, play);
    agent->SubmitClientRequest(CCR_HANGUP, 0);
    agent->SubmitClientRequest(CCR_CLEAR_DIGITS, 0);  // not relayed
    agent->SubmitClientRequest(CCR_STOP_MEDIA, 2);    // the number goes along
    auto* digit = new TarnParameters(__FILE__, __LINE__);
    digit->m_Items = {"7", "ServerOut"};  // a digit for the recognizer
    agent->SubmitClientRequest(CCR_DIAL, digit);
    ClassChannel* channel = caller->GetChannel();
    // The whole text is compared, so it checks the order as well and that the clear-digits
    // request, submitted between the hang-up and the stop, left no note on the caller's channel.
    ASSERT_TRUE(Eventually(
        [&] { return Notes(channel) == "R10(hello|more)[bargein] R8(-)[] R14#2(-)[] R19(7|ServerOut)[]"; }, 10))
        << Notes(channel);
    // A speech response shows the first line of its reply.
    channel->SetLastReply("MRCP/2.0 100 1 200 COMPLETE\r\nChannel-Identifier: 1@speechrecog\r\n");
    // The event is raised on the caller's channel, and its line must end at the first line break
    // of the reply set above.
    channel->ProcessEvent(CE_RECOGNIZER_RESPONSE);
    ASSERT_TRUE(Eventually([&] {
        const std::vector<std::string> lines = Lines();
        return std::find(lines.begin(), lines.end(), "front 1 CE_RECOGNIZER_RESPONSE MRCP/2.0 100 1 200 COMPLETE") !=
               lines.end();
    }, 10));
}

// Recorded audio that the client's handler leaves in a channel's buffer is
// dropped, in a transaction or not: nothing piles up call after call.
TEST_F(BridgeTest, RecordedAudioNobodyTakesIsDropped) {
    StartFrontAndAgent();
    ClassSession* session = Session("front", 1);
    ClassChannel* channel = session->GetChannel();
    // The case with a transaction comes first, so that the second can simply end it and repeat the
    // check on the same channel.
    for (const bool inTransaction : {true, false}) {
        if (inTransaction) m_pProcess->GetManager("front")->TransactionStart("", nullptr, session);
        if (!inTransaction) session->TransactionEnd();
        channel->AddRecordElement("abc", 3, false, L"");
        ASSERT_TRUE(channel->Drain(5000));
        EXPECT_TRUE(channel->TakeRecordBuffer().empty()) << inTransaction;
    }
}

TEST_F(BridgeTest, ExternalDialAddsKeysOnlyAndRaisesOneEventEach) {
    StartFrontAndAgent();
    ClassSession* session = Session("front", 1);
    m_pProcess->GetManager("front")->TransactionStart("T1", nullptr, session);
    // The channel's own handler takes each digit as its event arrives, so the list shows both
    // which digits were added and how many events were raised.
    session->GetChannel()->RegisterEventHandler(&DigitHandler);
    struct Row {
        const char* operation;
        std::vector<std::string> data;
        std::vector<int> digits;
    };
    // Keys map to 0 to 9, with * as 10 and # as 11, so "1*#" gives 1, 10, 11. Digits are added
    // only when the first item is the id of the running transaction, here T1.
    const Row rows[] = {
        {"Dial", {"T1", "1*#"}, {1, 10, 11}},
        {"Dial", {"T1", "1-2"}, {1, 2}},  // no digit made up for "-"
        {"Dial", {"T2", "5"}, {}},        // another transaction
        {"Dial", {"T1"}, {}},
        {"Hangup", {"T1", "5"}, {}},
    };
    for (const Row& row : rows) {
        {
            // The lock is held only for the clearing. DigitHandler takes the same mutex on the
            // channel's thread, so holding it across the drain below would block both.
            std::lock_guard<std::mutex> hold(g_digitMutex);
            g_digits.clear();
        }
        EXPECT_EQ(session->ExecuteExternal(row.operation, row.data), 0);
        ASSERT_TRUE(session->GetChannel()->Drain(5000));
        std::lock_guard<std::mutex> hold(g_digitMutex);
        EXPECT_EQ(g_digits, row.digits) << row.operation << testing::PrintToString(row.data);
    }
}

TEST_F(BridgeTest, ChannelEventsBecomeCstaEvents) {
    StartFrontAndAgent();
    ClassSession* session = Session("front", 0);
    m_pProcess->GetManager("front")->TransactionStart("T9", nullptr, session);
    ClassChannel* channel = session->GetChannel();
    channel->m_sCallingParty = "ani";
    channel->m_sCalledParty = "dnis";
    struct Row {
        int event;
        const char* uri;
        const char* text;
        const char* reported;
    };
    // An empty last column means that nothing is reported. The ring shows the device where later
    // events show the call's URI; a transfer result counts only with an http address, and events
    // for played or spoken text only when there is a text.
    const Row rows[] = {
        {CE_RING, "sip:x", "", "1 front_0 |T9|front_0|front_0|ani|dnis"},
        {CE_CONNECTED, "sip:x", "", "2 front_0 |T9|front_0|sip:x|ani|dnis"},
        {CE_CALL_ENDED, "sip:x", "", "3 front_0 |T9|front_0|sip:x|ani|dnis"},
        {CE_TRANSFER_RESULT, "sip:x", "", ""},
        {CE_TRANSFER_RESULT, "http://a/b.vxml", "", "4 front_0 |T9|front_0"},
        {CE_PLAY_FILE_DONE, "sip:x", "", ""},
        {CE_PLAY_FILE_DONE, "sip:x", "t4", "6 front_0 |T9|front_0|t4"},
        {27, "sip:x", "t4", "5 front_0 |T9|front_0|t4"},
        {27, "sip:x", "", ""},
        {CE_DIGIT_AVAIL, "sip:x", "t4", ""},
    };
    CstaManager* csta = m_pProcess->GetCsta();
    // The CSTA manager exists because the configuration sets Csta to 1.
    ASSERT_NE(csta, nullptr);
    for (const Row& row : rows) {
        channel->m_sCallUri = row.uri;
        channel->m_sCallText = row.text;
        // The list of events keeps growing, so the size before the call tells a new event from the
        // last one of an earlier row.
        const size_t before = csta->GetEvents().size();
        session->ReportCstaEvent(row.event);
        const std::vector<std::string> events = csta->GetEvents();
        EXPECT_EQ(events.size() > before ? events.back() : std::string(), row.reported) << row.event << row.uri;
    }
}

TEST_F(BridgeTest, ManagementCommandsBecomeConsoleLines) {
    struct Row {
        const char* command;
        const char* argument;
        const char* line;
    };
    // Commands match in any case, and log levels and flags come out in lower case. "exit" drops
    // its argument but keeps the blank, and an unknown command gives way to its argument, which is
    // taken as the console line.
    const Row rows[] = {
        {"Stop", "front", "stop front"},
        {"start", "front", "start front"},
        {"LogTagOn", "rtp", "set logtags rtp +"},
        {"logtagoff", "rtp", "set logtags rtp -"},
        {"LogSetLevel", "VERBOSE", "set log level verbose front"},
        {"logsetflush", "TRUE", "set log flush true front"},
        {"exit", "x", "exit "},
        {"whatever", "client front busyout", "client front busyout"},
        {"whatever", "", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ClassClient::VormCommandLine(row.command, row.argument, "front"), row.line) << row.command;
    }
    StartFrontAndAgent();
    ClassInstance* instance = g_class->GetInstance("front");
    // The command is given to front's manager but names agent, so it acts on the other service,
    // while the reply is kept with front.
    EXPECT_TRUE(instance->GetVormManager()->Command("stop", "agent"));
    EXPECT_EQ(m_pProcess->GetManager("agent")->GetStatus(), SERVICE_DOWN);
    EXPECT_EQ(m_pProcess->GetManager("front")->GetLastCommandReply(), "<result status=\"ok\"/>\n");
    // The registration published the resources and the command resource.
    EXPECT_GE(instance->GetVormManager()->GetResourceCount(), 15u);
    ASSERT_FALSE(instance->GetVormManager()->GetSentXml().empty());
    EXPECT_NE(instance->GetVormManager()->GetSentXml().back().find("/Service/front/Command\" id=\"20\""),
              std::string::npos);
    Client("front")->UpdateVormInfo();
    EXPECT_EQ(instance->GetVormManager()->GetResource("/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/Capacity"),
              "3");
    // Agent was stopped above and still counts: the figure is the number of services in the
    // process, not of those that are up.
    EXPECT_EQ(instance->GetVormManager()->GetResource("/Vesk/<#Host>/Config/<#ConfigName>/NumServices"), "2");
}

TEST_F(BridgeTest, PlatformMessagesBecomeAlarms) {
    StartFrontAndAgent();
    ClassInstance* instance = g_class->GetInstance("front");
    ClassVormManager* vorm = instance->GetVormManager();
    const std::string warning = "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/Alarm/Warning";
    const std::string error = "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/Alarm/Error";
    struct Row {
        const char* text;
        const char* value;
    };
    // The word before the colon gives the kind, and the rest does not matter: "Event:Clear" is an
    // Event. A text without such a word raises no alarm, so the resource keeps the value of the
    // row before.
    const Row warnings[] = {
        {"Set:disk", "Set:1::Platform warning 'Set:disk'"},
        {"Clear:disk", "Clear:1::Platform warning 'Clear:disk'"},
        {"Event:Clear", "Event:1::Platform warning 'Event:Clear'"},
        {"nothing", "Event:1::Platform warning 'Event:Clear'"},  // unchanged
    };
    for (const Row& row : warnings) {
        PlatformBase::ProcessPlatformEvent(5, instance, row.text);
        EXPECT_EQ(vorm->GetResource(warning), row.value) << row.text;
    }
    ClassSession* session = Session("front", 1);
    // Besides raising the alarm with code 7, this particular error takes the session out of
    // launches.
    ClassClient::HandlePlatformError(session, "Set:BrackelChannelAbandoned");
    EXPECT_TRUE(session->m_bNotForLaunch);
    EXPECT_EQ(vorm->GetResource(error), "Set:7::Platform error 'Set:BrackelChannelAbandoned'");
    m_pProcess->GetManager("front")->TransactionStart("T5", nullptr, session);
    // With a session in a transaction the alarm carries its id, so the field that was empty in the
    // warnings above now holds T5.
    Client("front")->Alarm(ClassClient::CC_ALARM_CLEAR, "ERROR", 3, session, "x");
    EXPECT_EQ(vorm->GetResource(error), "Clear:3:T5:x");
    Client("front")->Alarm(ClassClient::CC_ALARM_SET, "fatal", 3, session, "y");  // no such level
    EXPECT_EQ(vorm->GetResource(error), "Clear:3:T5:x");
}

TEST_F(BridgeTest, ASessionDumpShowsTheObjectsOwnTexts) {
    StartFrontAndAgent();
    ClassClient* client = Client("front");
    m_pProcess->GetManager("front")->TransactionStart("T7", nullptr, Session("front", 1));
    client->HandleCommand({"client", "front", "dump", "session", "1"});
    // These three commands check the refusals: an index beyond the pool, no index, and nothing to
    // dump. Each one answers in the log instead of failing.
    client->HandleCommand({"client", "front", "dump", "session", "9"});
    client->HandleCommand({"client", "front", "dump", "session"});
    client->HandleCommand({"client", "front", "dump"});
    // The log is read back from its file, so what is still buffered has to be written first.
    TarnLog::Flush(client->GetLog()->GetLog());
    const std::string log = vesk::test::ReadFile(client->GetLog()->GetLog()->GetFilename());
    EXPECT_NE(log.find("Dump of class session: front#1 trans 'T7' in 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Dump of class channel: ClassChannel 1 state 5"), std::string::npos);
    EXPECT_NE(log.find("Session dumped"), std::string::npos);
    EXPECT_NE(log.find("Session 9 is out of range"), std::string::npos);
    EXPECT_NE(log.find("Which session ?"), std::string::npos);
    EXPECT_NE(log.find("Dump what"), std::string::npos);
    // The flag is static and so shared by all channels of the process. Taking it back is part of
    // the check and also keeps later tests from starting busied out.
    client->HandleCommand({"client", "front", "busyout"});
    EXPECT_TRUE(PlatformBaseCc::m_bBusyOut);
    client->HandleCommand({"client", "front", "unbusyout"});
    EXPECT_FALSE(PlatformBaseCc::m_bBusyOut);
}

TEST_F(BridgeTest, WatchdogRecoveriesRaceCallsWithoutHarm) {
    MakeClient("simfront");
    MakeClient("agent");
    Advance(1000);
    ASSERT_TRUE(Eventually([&] { return Client("simfront")->IsInitialized() && Client("agent")->IsInitialized(); }));
    ClassClient* client = Client("simfront");
    Manager* manager = m_pProcess->GetManager("simfront");
    constexpr int kRounds = 150;
    // Calls come and go on both channels while the watchdog ends every
    // transaction it finds (SessionTimeout 5 s, the clock 11 s on per pass).
    std::thread calls([&] {
        // Each round offers a call, sends a digit and hangs up without waiting for any of it,
        // alternating between channels 0 and 1. The watchdog can therefore strike at any stage of
        // a call.
        for (int i = 0; i < kRounds; ++i) {
            const std::string channel = std::to_string(i % 2);
            g_class->HandlePlatform({"platform", "sim", "offer", channel});
            g_class->HandlePlatform({"platform", "sim", "digits", channel, "1"});
            g_class->HandlePlatform({"platform", "sim", "hangup", channel});
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        m_Clock.AdvanceMillis(11000);
        client->ClientHook();
    }
    // No more calls come in after this, so the drains below wait for a finite amount of work.
    calls.join();
    // Whatever the race left, the tables stay whole and nothing hangs.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Channel("simfront", i)->Drain(20000));
    for (auto& each : m_pProcess->m_Managers) ASSERT_TRUE(each->Drain(20000));
    // The number of sessions must be exact. The free count has only an upper bound, since a
    // session may be off the list at that moment, but more than 2 would mean that one was entered
    // twice.
    EXPECT_EQ(manager->GetSessionCount(), 2);
    EXPECT_LE(manager->GetFreeCount(), 2);
    EXPECT_LE(m_pProcess->GetManager("agent")->GetFreeCount(), 2);
}

}  // namespace

// A transaction a peer started on a call handler's channel (a launched
// page, no call of the channel's): a call racing it for the channel is not
// taken, and once the peer ends it the channel waits again and takes the
// next call.
TEST_F(BridgeTest, APeersTransactionHoldsTheChannelUntilThePeerEndsIt) {
    MakeClient("simfront");
    MakeClient("agent");
    Advance(1000);
    ASSERT_TRUE(Eventually([&] { return Client("simfront")->IsInitialized() && Client("agent")->IsInitialized(); }));
    // Announces simfront under the capability CallHandler, so that a message asking for that
    // capability finds it. The agent's configuration names no Remote, so there is no other path to
    // it.
    RemoteService record;
    record.m_sName = "simfront";
    record.m_sKind = "chanbridge";
    record.m_sAddress = "127.0.0.1";
    record.m_Capabilities = {"CallHandler"};
    record.m_nStatus = SERVICE_UP;
    m_pProcess->SetRecord(record);
    Manager* front = m_pProcess->GetManager("simfront");
    Manager* agent = m_pProcess->GetManager("agent");
    ClassSession* launched = Session("agent", 0);
    // Both the start and the end of the transaction ask for the same capability, which is also the
    // key under which the peer is found afterwards.
    auto send = [&](int type) {
        auto* message = new ManagerMsg(type, launched);
        message->SetReqCapabilities({"CallHandler"});
        return agent->FindAndSend(launched, message);
    };
    // The second round shows that the first left the channel, the session and the pairing fit for
    // another launch.
    for (int round = 0; round < 2; ++round) {
        ASSERT_NE(agent->TransactionStart("", nullptr, launched), nullptr);
        ASSERT_TRUE(send(MM_NEW_TRANSACTION));
        auto* held = static_cast<ClassSession*>(front->FindSession(launched->GetPeer("CallHandler").id));
        ASSERT_NE(held, nullptr);
        ClassChannel* channel = held->GetChannel();
        // The mark is set while the message is handled on the other side, so the test waits for it
        // before it looks at the channel's state.
        ASSERT_TRUE(Eventually([&] { return held->m_bPeerStarted.load(); }));
        EXPECT_EQ(channel->GetState(), CS_IN_CALL);
        EXPECT_FALSE(ClassClient::TakeOutOfFreeList(channel)) << "a call racing the peer for the channel";
        // The end is sent while the launched session is still in its transaction and knows its
        // peer; its own transaction ends after that.
        ASSERT_TRUE(send(MM_END_TRANSACTION));
        launched->TransactionEnd();
        // Both conditions are needed: a waiting channel whose session is not on the free list
        // could not take a call, and a free session whose channel does not wait would never get
        // one.
        ASSERT_TRUE(Eventually([&] { return channel->GetState() == CS_WAITING && front->IsOnFreeList(held); }))
            << "round " << round << ", state " << channel->GetState();
        EXPECT_TRUE(held->GetTransactionId().empty());
        // The next call on that channel rings and starts a transaction of its own.
        const std::string number = std::to_string(channel->GetNumber());
        g_class->HandlePlatform({"platform", "sim", "offer", number});
        ASSERT_TRUE(Eventually([&] { return !held->GetTransactionId().empty(); })) << "round " << round;
        // Hangs up and waits for the same resting state as before, so that the next round does not
        // start on a channel that is still busy.
        g_class->HandlePlatform({"platform", "sim", "hangup", number});
        ASSERT_TRUE(Eventually([&] { return channel->GetState() == CS_WAITING && front->IsOnFreeList(held); }));
    }
}
