// The manager library: remote services by capability, the free list and
// launches, pairing per kind of peer, refusals, and delivery in send order
// (on each service's own thread, or a channel event by its sender).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassVormManager.h"
#include "platform/Clock.h"
#include "ClientInterface.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "ManagerProcess.h"
#include "TarnGlobals.h"
#include "TestSupport.h"
#include "VeskSession.h"
#include "WellhostOptions.h"

namespace {

// Records what it is handed: "<type> <session> <payload>", and the thread.
class RecordingClient : public ClientInterface {
public:
    explicit RecordingClient(Manager* manager) : ClientInterface(manager) {}
    void HandlePassthruRequest(ManagerMsg* message, const std::string& id) override { Note(message, id); }
    void HandleClientRequest(ManagerMsg* message, const std::string& id) override { Note(message, id); }
    // No session id is passed along here, so the record takes the one in the message and looks
    // like those of the two handlers above.
    int MessageExaminer(ManagerMsg* message) override {
        Note(message, message->m_sSessionId);
        return 0;
    }
    // Gives a copy made under the lock, so a test can read it while other threads still add
    // records.
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Seen;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Threads;
    }

private:
    // Both vectors grow under one lock, so entry i of Threads is the thread that delivered entry i
    // of Seen. A channel event for agent#0 with the items CE_CONNECTED and x is kept as "2 agent#0
    // CE_CONNECTED|x".
    void Note(ManagerMsg* message, const std::string& id) {
        std::string payload = message->m_sPayload;
        for (char& c : payload) {
            // Only the copy is changed: the delimiter becomes a '|' that the expected strings can
            // spell out.
            if (c == ManagerMsg::PayloadDelimiter) c = '|';
        }
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Seen.push_back(std::to_string(message->m_nType) + " " + id + " " + payload);
        m_Threads.push_back(std::this_thread::get_id());
    }
    std::mutex m_Mutex;
    std::vector<std::string> m_Seen;
    std::vector<std::thread::id> m_Threads;
};

// Builds the same five services anew for each test, with real managers and sessions but a
// recording client in place of a handler. Tests start transactions and send messages through the
// managers, wait with DrainAll, and then compare what the clients recorded.
class ManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }

    void SetUp() override {
        // The services are chosen for the tests: asr and asr2 share their first capability but
        // differ in languages, agent has a single session so that it is easily busy, and front
        // alone names a Remote, which gets its messages that ask for no capability.
        vesk::test::WriteFile("class.xml",
                              "<VeskConfig><Configuration Name=\"well\"><Services>"
                              "<Front Instance=\"front\" Handler=\"none\" Remote=\"agent\" Capacity=\"2\"/>"
                              "<Agent Instance=\"agent\" Handler=\"none\" Capability=\"agent\" Capacity=\"1\"/>"
                              "<Asr Instance=\"asr\" Handler=\"none\" Capability=\"asr, en-US,de-DE\" Adapter=\"a1\"/>"
                              "<Asr2 Instance=\"asr2\" Handler=\"none\" Capability=\"asr,fr-FR\"/>"
                              "<Tts Instance=\"tts\" Handler=\"none\" Capability=\"tts,en-US\"/>"
                              "</Services></Configuration></VeskConfig>\n");
        // The file above has to be in place by now, since the globals are built for "well", the
        // Configuration it holds.
        ClassGlobals::InitStatic();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("well", ok);
        ASSERT_TRUE(ok);
        m_pProcess = std::make_unique<ManagerProcess>();
        for (const char* name : {"front", "agent", "asr", "asr2", "tts"}) {
            Manager* manager = m_pProcess->AddManager(name, "none");
            m_Clients.push_back(std::make_unique<RecordingClient>(manager));
            manager->SetClient(m_Clients.back().get());
            // A service without a Capacity still gets one session, so asr, asr2 and tts have a #0
            // to pair with, while front has #0 and #1.
            for (int i = 0; i < std::max(manager->Capacity, 1); ++i) {
                m_Sessions.push_back(std::make_unique<VeskSession>(manager, i));
                manager->AddSession(m_Sessions.back().get());
            }
        }
    }
    void TearDown() override {
        // Delivery stops on all managers before anything is destroyed, so no service thread hands
        // a message to a session or client that is gone.
        for (auto& manager : m_pProcess->m_Managers) manager->StopDelivery();
        // The sessions go while the managers still exist: their destructor tells the managers of
        // their peers and then calls RemoveSession on their own.
        m_Sessions.clear();
        // The managers let go of the clients here and are destroyed before them, so they hold no
        // pointer to a deleted client.
        for (auto& manager : m_pProcess->m_Managers) manager->SetClient(nullptr);
        m_pProcess.reset();
        m_Clients.clear();
        m_pGlobals.reset();
    }

    Manager* Get(const std::string& name) { return m_pProcess->GetManager(name); }
    // The cast is right only while the client from SetUp is in place; it must not be used on a
    // service whose client a test has replaced.
    RecordingClient* ClientOf(const std::string& name) {
        return static_cast<RecordingClient*>(Get(name)->GetClient());
    }
    // The service name is the part of the id before '#', so "asr2#0" is looked up in the manager
    // of asr2. The service must exist, as its manager is used unchecked.
    VeskSession* Session(const std::string& id) {
        const std::string service = id.substr(0, id.find('#'));
        return Get(service)->FindSession(id);
    }
    void DrainAll() {
        // A failed ASSERT leaves only this helper; the test that called it goes on to its own
        // checks.
        for (auto& manager : m_pProcess->m_Managers) ASSERT_TRUE(manager->Drain(5000));
    }

    std::unique_ptr<ClassGlobals> m_pGlobals;
    std::unique_ptr<ManagerProcess> m_pProcess;
    std::vector<std::unique_ptr<RecordingClient>> m_Clients;
    std::vector<std::unique_ptr<VeskSession>> m_Sessions;
};

TEST_F(ManagerTest, FindRemoteTakesTheFirstServiceOfferingEveryCapability) {
    struct Case {
        std::vector<std::string> wanted;
        bool upOnly;
        std::string found;
    };
    // With asr down, the rows that want a service that is up have to pass over it, while the other
    // rows still find it by its configured order.
    Get("asr")->SetStatus(SERVICE_DOWN);
    const Case cases[] = {
        {{"asr"}, false, "asr"},
        {{"asr", "de-DE"}, false, "asr"},
        {{"asr", "", "en-US"}, false, "asr"},  // empty items ask for nothing
        {{"asr", "fr-FR"}, false, "asr2"},
        {{"asr", "en-US", "fr-FR"}, false, ""},
        {{"en-US"}, false, ""},                // only the first capability names the kind
        {{"asr"}, true, "asr2"},               // the first is down
        {{"asr", "de-DE"}, true, ""},
        {{"tts", "en-US"}, true, "tts"},
        {{}, false, ""},
    };
    for (const Case& c : cases) {
        RemoteService out;
        // A null result is compared as an empty name, so "" in a row means that no service fits.
        // For {"asr", "en-US", "fr-FR"} neither service will do: asr lacks fr-FR and asr2 lacks
        // en-US.
        RemoteService* found = Get("front")->FindRemote(c.wanted, out, nullptr, c.upOnly);
        EXPECT_EQ(found != nullptr ? found->m_sName : "", c.found) << testing::PrintToString(c.wanted) << c.upOnly;
    }
    auto record = Get("front")->GetRemoteManager("asr");
    ASSERT_NE(record, nullptr);
    // The list is configured as "asr, en-US,de-DE"; the expected items show that the blank after
    // the comma is dropped.
    EXPECT_EQ(record->m_Capabilities, (std::vector<std::string>{"asr", "en-US", "de-DE"}));
    EXPECT_EQ(record->m_sAdapter, "a1");
    EXPECT_EQ(record->m_sKind, "none");
    EXPECT_EQ(record->m_sAddress, "127.0.0.1");
    EXPECT_EQ(record->m_nStatus, SERVICE_DOWN);
    EXPECT_EQ(Get("front")->GetRemoteManager("nobody"), nullptr);
    // Copies of one record are the same service; only the MRCP link's
    // services are speech servers (remote type 2).
    RemoteService first, second;
    ASSERT_NE(Get("front")->FindRemote({"asr"}, first, nullptr, false), nullptr);
    ASSERT_NE(Get("front")->FindRemote({"asr", "de-DE"}, second, nullptr, false), nullptr);
    EXPECT_NE(&first, &second);
    // Both searches end at asr, so two separate objects have to count as the same service.
    EXPECT_TRUE(first.SameService(second));
    EXPECT_FALSE(first.SameService(*Get("front")->GetRemoteManager("tts")));
    EXPECT_EQ(first.GetType(), 0);
    // Only this copy is changed, which shows that the type follows from the kind: 0 for "none" and
    // speech server for "speechlane".
    first.m_sKind = "speechlane";
    EXPECT_EQ(first.GetType(), RemoteService::kSpeechServer);
    // The list sent replaces the configured one for lookups from front: tts is configured with
    // en-US only, yet it is now found for de-DE.
    Get("tts")->SendOurCapabilities("tts,de-DE");
    RemoteService out;
    EXPECT_NE(Get("front")->FindRemote({"tts", "de-DE"}, out, nullptr, true), nullptr);
    Get("tts")->SendOurCapabilities("");  // back to the configured list
    EXPECT_EQ(Get("front")->FindRemote({"tts", "de-DE"}, out, nullptr, true), nullptr);
}

// Front has two sessions, so with one held back from launches there is exactly one left to launch
// on, and the free counts can be followed by hand.
TEST_F(ManagerTest, LaunchesSkipSessionsNotForLaunchAndEndedTransactionsFreeTheSession) {
    Manager* front = Get("front");
    Session("front#0")->m_bNotForLaunch = true;
    VeskSession* first = front->TransactionStart("", nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    // Session 0 comes first but is marked not for launch, so the launch falls on front#1.
    EXPECT_EQ(first->GetId(), "front#1");
    // No id was given, so the manager has to make one up.
    EXPECT_FALSE(first->GetTransactionId().empty());
    EXPECT_TRUE(first->m_bInTransaction);
    EXPECT_EQ(front->TransactionStart("", nullptr, nullptr), nullptr);  // only a not-for-launch one is left
    // Named explicitly, a session not for launch takes a transaction.
    EXPECT_EQ(front->TransactionStart("given", nullptr, Session("front#0")), Session("front#0"));
    EXPECT_EQ(Session("front#0")->GetTransactionId(), "given");
    // Both sessions now have a transaction, so none of the two is free, and the low-water mark has
    // gone down to 0 as well.
    EXPECT_EQ(front->GetFreeCount(), 0);
    EXPECT_EQ(front->GetFreeLowWater(), 0);
    first->TransactionEnd();
    EXPECT_TRUE(first->GetTransactionId().empty());
    EXPECT_FALSE(first->m_bInTransaction);
    EXPECT_NE(first->m_nIdleSince.load(), 0);
    EXPECT_TRUE(front->IsOnFreeList(first));
    first->TransactionEnd();  // twice: listed once
    // front#0 still serves "given", so the 1 is front#1 alone; a second entry for it would let one
    // session be handed out twice.
    EXPECT_EQ(front->GetFreeCount(), 1);
}

// Follows one caller paired with two services at once, agent as its default peer and asr2 under
// "asr", to show that messages and the end of a transaction act on the right pairing.
TEST_F(ManagerTest, PeersArePairedPerKindAndDissolvedWhenATransactionEnds) {
    Manager* front = Get("front");
    VeskSession* caller = front->TransactionStart("", nullptr, Session("front#0"));
    // Kept here because the id is cleared when the caller's transaction ends, and the peers are
    // checked against it.
    const std::string transaction = caller->GetTransactionId();
    // Default kind: the service's Remote; a capability: the service offering it.
    EXPECT_TRUE(front->FindAndSend(caller, new ManagerMsg(MM_NEW_TRANSACTION, caller)));
    auto* asr = new ManagerMsg(MM_NEW_TRANSACTION, caller);
    // The first item names the kind that the pairing is stored under, and fr-FR picks the service:
    // asr comes first but does not offer it, so asr2 is taken.
    asr->SetReqCapabilities({"asr", "fr-FR"});
    EXPECT_TRUE(front->FindAndSend(caller, asr));
    ASSERT_EQ(caller->GetPeer("default").id, "agent#0");
    ASSERT_EQ(caller->GetPeer("asr").id, "asr2#0");
    EXPECT_EQ(Session("agent#0")->GetTransactionId(), transaction);
    // The pairing is stored on both sides, but under different kinds: the caller keeps asr2#0
    // under "asr", and asr2#0 keeps the caller under "default".
    EXPECT_EQ(Session("asr2#0")->GetPeer("default").id, "front#0");
    // Later messages follow the pairing of their kind; either way back.
    const std::vector<std::string> items = {"CE_CONNECTED", "x"};
    EXPECT_TRUE(front->FindAndSend(caller, new ManagerMsg(MM_CHANNEL_EVENT, caller, &items)));
    auto* request = new ManagerMsg(MM_REQUEST, caller);
    // Only "asr" is asked for, which the service asr offers too and is listed first; the message
    // still goes to asr2 because the pairing decides.
    request->SetReqCapabilities({"asr"});
    EXPECT_TRUE(front->FindAndSend(caller, request));
    // The reply names no session; it finds the caller through the default peer of asr2#0 and
    // arrives as "5 front#0 done".
    EXPECT_TRUE(Get("asr2")->FindAndSend(Session("asr2#0"), new ManagerMsg(MM_REPLY, "", "done")));
    // Unpaired kinds and types other than 6 go nowhere.
    auto* unpaired = new ManagerMsg(MM_REQUEST, caller);
    unpaired->SetReqCapabilities({"tts"});
    EXPECT_FALSE(front->FindAndSend(caller, unpaired));
    EXPECT_FALSE(Get("tts")->FindAndSend(Session("tts#0"), new ManagerMsg(MM_CHANNEL_EVENT, "", "x")));
    // Messages may still be queued for the service threads, so the records are complete only after
    // the drain.
    DrainAll();
    EXPECT_EQ(ClientOf("agent")->Seen(),
              (std::vector<std::string>{"6 agent#0 ", "2 agent#0 CE_CONNECTED|x"}));
    EXPECT_EQ(ClientOf("asr2")->Seen(), (std::vector<std::string>{"6 asr2#0 ", "4 asr2#0 "}));
    EXPECT_EQ(ClientOf("front")->Seen(), (std::vector<std::string>{"5 front#0 done"}));
    // The peer's end dissolves its pairing on both sides; the other stays.
    Session("asr2#0")->TransactionEnd();
    // asr2#0 held the caller under "default", yet the caller loses its "asr" entry: ForgetPeer
    // matches by manager and session id, not by kind.
    EXPECT_FALSE(caller->GetPeer("asr"));
    EXPECT_EQ(caller->GetPeer("default").id, "agent#0");
    caller->TransactionEnd();
    EXPECT_FALSE(Session("agent#0")->HasRemote());
    // agent#0 did not end its own transaction, but the caller's end has removed its peer, so it
    // has nobody to send to.
    EXPECT_FALSE(Get("agent")->FindAndSend(Session("agent#0"), new ManagerMsg(MM_CHANNEL_EVENT, "", "x")));
}

// The peer ended its side first: the call's end that follows finds no
// peer, which is no fault (no error counted); any other message without
// its peer still is one.
TEST_F(ManagerTest, TheCallsEndAfterThePeerLeftIsNoError) {
    Manager* front = Get("front");
    VeskSession* caller = front->TransactionStart("", nullptr, Session("front#0"));
    ASSERT_TRUE(front->FindAndSend(caller, new ManagerMsg(MM_NEW_TRANSACTION, caller)));
    // This also removes the caller's pairing, while the caller's own transaction goes on; that is
    // the state the rest of the test needs.
    Session("agent#0")->TransactionEnd();
    ASSERT_FALSE(caller->HasRemote());
    // Taken after the setup, so only what the following sends add is compared.
    const long errors = front->m_nErrors.load();
    const std::vector<std::string> ended = {"CE_CALL_ENDED", "200"};
    // The last argument marks a message for which a missing peer is expected: the send still gives
    // false, but the error count stays as it was.
    EXPECT_FALSE(front->FindAndSend(caller, new ManagerMsg(MM_CHANNEL_EVENT, caller, &ended), true));
    EXPECT_FALSE(front->FindAndSend(caller, new ManagerMsg(MM_END_TRANSACTION, caller), true));
    EXPECT_EQ(front->m_nErrors.load(), errors);
    const std::vector<std::string> digit = {"CE_DIGIT_AVAIL", "5"};
    // The same kind of message without that argument adds exactly one error.
    EXPECT_FALSE(front->FindAndSend(caller, new ManagerMsg(MM_CHANNEL_EVENT, caller, &digit)));
    EXPECT_EQ(front->m_nErrors.load(), errors + 1);
    DrainAll();
    EXPECT_TRUE(ClientOf("agent")->Seen().size() == 1) << "only the new transaction reached the agent";
}

// Two callers compete for the single session of agent, so the second is refused until the first
// pairing is dissolved from the agent's side.
TEST_F(ManagerTest, ANewTransactionWithoutAFreeSessionComesBackRefused) {
    Manager* front = Get("front");
    VeskSession* one = front->TransactionStart("", nullptr, Session("front#0"));
    VeskSession* two = front->TransactionStart("", nullptr, Session("front#1"));
    EXPECT_TRUE(front->FindAndSend(one, new ManagerMsg(MM_NEW_TRANSACTION, one)));
    EXPECT_FALSE(front->FindAndSend(two, new ManagerMsg(MM_NEW_TRANSACTION, two)));  // agent has one session
    auto* nobody = new ManagerMsg(MM_NEW_TRANSACTION, two);
    nobody->SetReqCapabilities({"fax"});  // nobody offers it, and the Remote is busy
    EXPECT_FALSE(front->FindAndSend(two, nobody));
    // The refusals come back as messages to front's own client, so they too are there for certain
    // only after a drain.
    DrainAll();
    // Each refusal names the transaction it refuses.
    const std::string refused = "7 front#1 " + two->GetTransactionId();
    EXPECT_EQ(ClientOf("front")->Seen(), (std::vector<std::string>{refused, refused}));
    EXPECT_FALSE(two->HasRemote());
    // Once the agent's session ends, the next one is taken.
    Session("agent#0")->TransactionEnd();
    // Only the agent ended its transaction, yet the first caller has lost its peer as well, so it
    // cannot send into the next call that agent#0 takes.
    EXPECT_FALSE(one->HasRemote());
    EXPECT_TRUE(front->FindAndSend(two, new ManagerMsg(MM_NEW_TRANSACTION, two)));
    EXPECT_EQ(Session("agent#0")->GetTransactionId(), two->GetTransactionId());
}

TEST_F(ManagerTest, ClientEventsGoToTheDeliveryCallbackOrAreDropped) {
    // Static, so that the callback below can reach it without capturing anything; it is cleared
    // because it would keep its contents if the test ran again in this process.
    static std::vector<std::string> handed;
    handed.clear();
    RecordingClient* client = ClientOf("front");
    client->DeliverClientEvent(new ManagerMsg(MM_REQUEST, "x", "dropped"));  // no callback: deleted
    Get("front")->m_DeliveryCallback = [](Manager* manager, ManagerMsg* message) {
        handed.push_back(manager->GetConfigName() + " " + message->m_sPayload);
        // A callback takes over the message it is handed, so it has to delete it.
        delete message;
    };
    client->DeliverClientEvent(new ManagerMsg(MM_REQUEST, "x", "taken"));
    EXPECT_EQ(handed, (std::vector<std::string>{"front taken"}));
}

// Two threads flood agent through one pairing, to show that direct delivery by a sender never
// overtakes a message that is still queued.
TEST_F(ManagerTest, EachServiceDeliversInSendOrderOnItsThreadOrTheSenders) {
    Manager* front = Get("front");
    VeskSession* caller = front->TransactionStart("", nullptr, Session("front#0"));
    // There is no drain after this on purpose: the new transaction may still be queued when the
    // flood begins, and it has to arrive first all the same.
    ASSERT_TRUE(front->FindAndSend(caller, new ManagerMsg(MM_NEW_TRANSACTION, caller)));
    constexpr int kMessages = 2000;
    // Sent from two threads in turn, right behind the new transaction: each
    // thread's messages stay in order, and none overtakes the transaction.
    std::thread other([&] {
        for (int i = 0; i < kMessages; ++i) {
            const std::vector<std::string> items = {"B", std::to_string(i)};
            front->FindAndSend(caller, new ManagerMsg(MM_CHANNEL_EVENT, caller, &items));
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        const std::vector<std::string> items = {"A", std::to_string(i)};
        front->FindAndSend(caller, new ManagerMsg(MM_CHANNEL_EVENT, caller, &items));
    }
    // Read before the join, since a joined std::thread no longer has the id of the thread it ran.
    const std::thread::id otherId = other.get_id();
    other.join();
    DrainAll();
    const std::vector<std::string> seen = ClientOf("agent")->Seen();
    const std::vector<std::thread::id> threads = ClientOf("agent")->Threads();
    // One new transaction and 2000 events from each of the two threads make 4001 records, so
    // nothing is lost or delivered twice.
    ASSERT_EQ(seen.size(), 1u + 2 * kMessages);
    ASSERT_EQ(seen[0], "6 agent#0 ");
    // The service's own thread delivers what was queued; a channel event
    // finding nothing before it goes with its sender, and with no other.
    const std::thread::id service = threads[0];
    ASSERT_NE(service, std::this_thread::get_id());
    ASSERT_NE(service, otherId);
    int nextA = 0;
    int nextB = 0;
    for (size_t i = 1; i < seen.size(); ++i) {
        // The blank before the letter is the one between the session id and the payload, as in "2
        // agent#0 A|17".
        const bool a = seen[i].find(" A|") != std::string::npos;
        // Each letter has its own counter, because the order between the two senders is free and
        // only the order within one is checked.
        int& next = a ? nextA : nextB;
        ASSERT_EQ(seen[i], std::string("2 agent#0 ") + (a ? "A|" : "B|") + std::to_string(next)) << i;
        ++next;
        const std::thread::id sender = a ? std::this_thread::get_id() : otherId;
        // Either thread is right, depending on whether the queue was empty at that moment;
        // delivery by the other sender would be wrong.
        ASSERT_TRUE(threads[i] == service || threads[i] == sender) << i;
    }
    // Nothing queued: the sender hands it on itself.
    const std::vector<std::string> items = {"C", "0"};
    ASSERT_TRUE(front->FindAndSend(caller, new ManagerMsg(MM_CHANNEL_EVENT, caller, &items)));
    // No drain is needed here: the event is handed over within FindAndSend, so it is recorded by
    // the time the call returns.
    ASSERT_EQ(ClientOf("agent")->Seen().back(), "2 agent#0 C|0");
    ASSERT_EQ(ClientOf("agent")->Threads().back(), std::this_thread::get_id());
}

// A client that holds the first channel event it is handed until released.
class HoldingClient : public ClientInterface {
public:
    explicit HoldingClient(Manager* manager) : ClientInterface(manager) {}
    // The wait gives up the mutex, so Release and Done can get in while the event is held. Once
    // released the flag stays set, so later events pass straight through.
    void HandlePassthruRequest(ManagerMsg*, const std::string&) override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_bEntered = true;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_bReleased; });
        m_bDone = true;
    }
    // Returns at once if the event has already come in, since it waits for the flag and not just
    // for the notification.
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [this] { return m_bEntered; });
    }
    void Release() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_bReleased = true;
        // WaitEntered and the handler wait on one condition variable for different flags, so all
        // waiters are woken and each checks its own.
        m_Changed.notify_all();
    }
    bool Done() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_bDone;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bEntered = false;
    bool m_bReleased = false;
    bool m_bDone = false;
};

// Whether a thread of this process has the name.
bool ThreadNamed(const std::string& name) {
    // Linux lists one directory here for each thread of the process, and its comm file holds the
    // thread's name. A thread that ends during the walk has no readable file any more and is
    // passed over. Names are cut to 15 characters there, which "mgr-agent" fits.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Holds an event inside the client on the sender's thread and stops the service meanwhile. If
// StopDelivery returned before that sender was finished, a client could be destroyed while it is
// still being called.
TEST_F(ManagerTest, StoppingWaitsForASenderStillDelivering) {
    Manager* front = Get("front");
    Manager* agent = Get("agent");
    VeskSession* caller = front->TransactionStart("", nullptr, Session("front#0"));
    ASSERT_TRUE(front->FindAndSend(caller, new ManagerMsg(MM_NEW_TRANSACTION, caller)));
    // With the queue empty, the event below is delivered by its sender, so it is the sender that
    // gets held and not the service's own thread.
    DrainAll();
    HoldingClient holding(agent);
    ClientInterface* recording = agent->GetClient();
    agent->SetClient(&holding);
    // The send needs its own thread because it does not return until the event is released.
    std::thread sender([&] {
        const std::vector<std::string> items = {"held"};
        front->FindAndSend(caller, new ManagerMsg(MM_CHANNEL_EVENT, caller, &items));
    });
    // Stopping may begin only once the event is inside the client, or there would be no delivery
    // to wait for.
    holding.WaitEntered();
    bool doneWhenStopped = false;
    std::thread stopper([&] {
        agent->StopDelivery();
        // Read right after StopDelivery returns: true means that the handler had finished by then.
        // The plain bool is enough, as the test reads it only after joining this thread.
        doneWhenStopped = holding.Done();
    });
    // A drain ends once stopping has begun (the held event is not counted
    // as delivered before that); the event is let go once the service's
    // thread has ended too, when nothing but the wait holds the stopper.
    ASSERT_TRUE(agent->Drain(5000));
    while (ThreadNamed("mgr-agent")) std::this_thread::yield();
    holding.Release();
    stopper.join();
    sender.join();
    EXPECT_TRUE(doneWhenStopped);
    // The holding client is a local of this test, so the manager must get its former client back
    // before the local goes out of scope.
    agent->SetClient(recording);
}

// Steps a manual clock through one minute and counts the calls of an update handler with a fast
// period of 5 seconds and a slow one of 60.
TEST_F(ManagerTest, ManagementObjectsAreUpdatedByTheirTwoPeriods) {
    tarn::plat::ManualClock clock;
    // Installed before the handler is registered, so its periods are measured on this clock from
    // the start and the test does not have to wait in real time.
    tarn::plat::Clock::SetSource(&clock);
    static std::vector<std::string> updates;
    updates.clear();
    ClassVormManager* vorm = m_pGlobals->AddInstance("front")->GetVormManager();
    vorm->SetUpdateHandler([](ClassInstance* instance, void*, bool slow) {
        updates.push_back(instance->GetName() + (slow ? " slow" : " fast"));
    }, nullptr, 5, 60);
    m_pProcess->RunHooks();  // both due at first
    for (int second = 1; second <= 60; ++second) {
        clock.AdvanceSeconds(1);
        // Running the hooks after every second shows that a call before a period is over updates
        // nothing; otherwise the counts would be higher.
        m_pProcess->RunHooks();
    }
    // The source is taken out again because the clock is a local and would be gone when later code
    // asks for the time.
    tarn::plat::Clock::SetSource(nullptr);
    // 60 / 5 gives 12 updates, and the one at second 0 makes 13. At 0 and 60 both periods are due,
    // and both updates have to be made.
    EXPECT_EQ(std::count(updates.begin(), updates.end(), "front fast"), 13);  // 0, 5, ..., 60
    EXPECT_EQ(std::count(updates.begin(), updates.end(), "front slow"), 2);   // 0 and 60
}

// wellhost's command line, read before anything is written: each row a
// command line and what it gives.
TEST(WellhostOptionsTest, CommandLines) {
    struct Case {
        std::vector<const char*> words;
        WellhostOptions::Parse parse;
        // Holds the problem for a bad line and the configuration's name for a good one; for help
        // it is not compared.
        const char* problemOrConfiguration;
        // The port and the trace are compared only in rows that give Run, so the values in the
        // other rows have no effect.
        int udp;
        bool trace;
    };
    using P = WellhostOptions::Parse;
    const Case cases[] = {
        {{"well"}, P::Run, "well", -1, false},
        {{"well", "--udp", "0", "--trace"}, P::Run, "well", 0, true},
        {{"--trace", "well", "--udp", "65535"}, P::Run, "well", 65535, true},
        {{"--help"}, P::Help, "", -1, false},
        {{"-h"}, P::Help, "", -1, false},
        // Help wins over what else is wrong: it was asked for.
        {{"well", "--bogus", "--help"}, P::Help, "", -1, false},
        // Today's mistake: an option taken as the configuration's name.
        {{"--bogus"}, P::Bad, "unknown option '--bogus'", -1, false},
        {{}, P::Bad, "no configuration named", -1, false},
        {{"--trace"}, P::Bad, "no configuration named", -1, false},
        {{"well", "other"}, P::Bad, "one configuration only, not 'other' too", -1, false},
        {{"well", "--udp"}, P::Bad, "--udp needs a port number", -1, false},
        {{"well", "--udp", "65536"}, P::Bad, "--udp needs a port number from 0 to 65535, not '65536'", -1, false},
        {{"well", "--udp", "x1"}, P::Bad, "--udp needs a port number from 0 to 65535, not 'x1'", -1, false},
        {{""}, P::Bad, "the configuration name is empty", -1, false},
    };
    for (const Case& c : cases) {
        // Read starts at word 1, so the program's name has to come first or the first word of a
        // row would be skipped.
        std::vector<const char*> argv = {"wellhost"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        std::string line;
        // The quotes make an empty word visible when a failure prints the line.
        for (const char* word : c.words) line += std::string(" '") + word + "'";
        // A new object for each row, since Read keeps what it has stored: a second line would be
        // refused for naming a second configuration.
        WellhostOptions options;
        ASSERT_EQ(options.Read(static_cast<int>(argv.size()), argv.data()), c.parse) << line;
        if (c.parse == P::Bad) {
            EXPECT_EQ(options.Problem(), c.problemOrConfiguration) << line;
        }
        if (c.parse != P::Run) continue;
        EXPECT_EQ(options.Configuration(), c.problemOrConfiguration) << line;
        EXPECT_EQ(options.UdpPort(), c.udp) << line;
        EXPECT_EQ(options.Trace(), c.trace) << line;
    }
    // With a start position of 0, rfind can match only at the beginning, so this checks how the
    // text starts.
    EXPECT_EQ(std::string(WellhostOptions::Usage()).rfind("Usage: wellhost <configuration>", 0), 0u);
}

}  // namespace
