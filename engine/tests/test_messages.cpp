// Engine messages: the datagram parser (table), what a waiting MSG-GET
// stores, MSG-SEND's datagram as a UDP peer receives it, DB-EXEC's
// request, the MGCP transaction map, and the message exchanger on a real
// UDP socket (port walk, delivery to a waiting MSG-GET, ping, refusals).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "BroxMessage.h"
#include "CommandDbExec.h"
#include "CommandSendMessage.h"
#include "MessageExchanger.h"
#include "ScriptRig.h"
#include "ServiceSystem.h"
#include "ServiceThread.h"
#include "Wserver.h"
#include "MgcpExchanger.h"
#include "UdpPeer.h"

namespace {

using rig::Append;
using rig::Cmd;

// S is a char, so it has to be added to a std::string; a bare literal plus S would be pointer
// arithmetic. That is why the datagrams below begin with std::string(...).
const char S = '\x01';

using UdpPeer = vesk::test::UdpPeer;

std::unique_ptr<BroxMessage> Parse(const std::string& datagram, bool& ok) {
    // The size is passed along with the data, so NUL bytes inside a datagram reach the parser.
    return std::make_unique<BroxMessage>(datagram.data(), static_cast<int>(datagram.size()), S, ok);
}

// ---------------------------------------------------------------------------

TEST(BroxMessageParse, FieldsTypesAndRefusals) {
    // A datagram's header is the message number, the sender's name, the sender's channel and the
    // destination channel; the values follow. Type and destination are compared just for accepted
    // datagrams.
    struct Case {
        std::string datagram;
        bool ok;
        BroxMessage::PM_Type type;
        int destination;
        std::vector<std::string> fields;
    };
    const std::vector<Case> cases = {
        // MSG-SEND's format: every header field ended, no separator after the last value.
        {std::string("7") + S + "eng" + S + "3" + S + "2" + S + "a" + S + "b", true, BroxMessage::PM_BROX, 2,
         {"7", "eng", "3", "2", "a", "b"}},
        // Every field ended by a separator: no empty value after the last.
        {std::string("7") + S + "eng" + S + "3" + S + "2" + S + "a" + S + "b" + S, true, BroxMessage::PM_BROX, 2,
         {"7", "eng", "3", "2", "a", "b"}},
        // The monitor tool's "a,b" (commas became separators).
        {std::string("0") + S + "pelk" + S + "1" + S + "4" + S + "a" + S + "b", true, BroxMessage::PM_BROX, 4,
         {"0", "pelk", "1", "4", "a", "b"}},
        // No values at all.
        {std::string("1") + S + "x" + S + "1" + S + "1" + S, true, BroxMessage::PM_BROX, 1, {"1", "x", "1", "1"}},
        // Special messages are known by their second field, however short.
        {std::string("0") + S + "ping" + S, true, BroxMessage::PM_BROX, 0, {"0", "ping"}},
        {std::string("0") + S + "msg" + S + "0" + S + "0" + S + "hi", true, BroxMessage::PM_BROX, 0,
         {"0", "msg", "0", "0", "hi"}},
        // Fewer than four fields and not special: refused.
        {"hello", false, BroxMessage::PM_BROX, 0, {"hello"}},
        {std::string("1") + S + "x" + S + "2", false, BroxMessage::PM_BROX, 0, {"1", "x", "2"}},
        {"", false, BroxMessage::PM_UNUSED, 0, {}},
        // A NUL ends the values' text.
        {std::string("1") + S + "x" + S + "1" + S + "1" + S + "ab" + '\0' + "cd" + S + "e", true, BroxMessage::PM_BROX,
         1, {"1", "x", "1", "1", "ab"}},
        // A stream block: its audio stays raw (0x01 and NUL included).
        {std::string("5") + S + "Pump" + S + "1" + S + "3" + S + std::string("\x01\x00\xff", 3), true,
         BroxMessage::PM_STREAM, 3, {"5", "Pump", "1", "3"}},
        // A destination that is no number reads as 0; a huge one stays in range.
        {std::string("1") + S + "x" + S + "1" + S + "zz" + S, true, BroxMessage::PM_BROX, 0, {"1", "x", "1", "zz"}},
        {std::string("1") + S + "x" + S + "1" + S + "99999999999999" + S, true, BroxMessage::PM_BROX, 1 << 30,
         {"1", "x", "1", "99999999999999"}},
    };
    for (const Case& c : cases) {
        // ok starts as the opposite of the expected result, so a constructor that left it
        // untouched would fail the test.
        bool ok = !c.ok;
        auto message = Parse(c.datagram, ok);
        SCOPED_TRACE(c.datagram);
        EXPECT_EQ(ok, c.ok);
        // This holds for refused datagrams too: the fields that were split off stay readable, such
        // as the single field of "hello".
        EXPECT_EQ(message->GetFields(), c.fields);
        if (!c.ok) continue;
        EXPECT_EQ(message->GetType(), c.type);
        EXPECT_EQ(message->GetDestination(), c.destination);
    }
    bool ok = false;
    auto block = Parse(std::string("5") + S + "Pump" + S + "1" + S + "3" + S + std::string("\x01\x00\xff", 3), ok);
    // The audio is found in the payload, not among the fields, and its 0x01 byte is not taken for
    // a separator. The length 3 is given because the literal contains a NUL.
    EXPECT_EQ(block->GetPayload(), std::string("\x01\x00\xff", 3));
    EXPECT_TRUE(block->IsLastBlock());
}

TEST(BroxMessageParse, MgcpTransactionIds) {
    // The id is the second word of the reply and must be closed by a blank or a line end. A word
    // of 100 digits gives an empty id, just as a missing one does.
    EXPECT_EQ(BroxMessage::MgcpTransactionId("200 4713 OK\r\n"), "4713");
    EXPECT_EQ(BroxMessage::MgcpTransactionId("200 4713\r\nI: 1"), "4713");
    EXPECT_EQ(BroxMessage::MgcpTransactionId("200"), "");
    EXPECT_EQ(BroxMessage::MgcpTransactionId("200 4713"), "") << "no end of the word";
    EXPECT_EQ(BroxMessage::MgcpTransactionId("200 " + std::string(100, '9') + " OK"), "");
}

// ---------------------------------------------------------------------------

class MessageTest : public rig::ScriptRig {
protected:
    // Three channels make 1..3 the valid destinations. Channel(0, n) counts from zero while
    // datagrams count from one, so Channel(0, 1) is destination 2.
    std::string Properties() const override {
        return "<Instance Name=\"rig\"/><UseArchitecture Value=\"test\"/><NumberOfThreads Value=\"1\"/>"
               "<NumberOfChannels Value=\"3\"/><TimeoutGranularity Value=\"1\"/>"
               "<MaxErrorsAllowed Value=\"1000\"/><MaxErrorsAllowedPerChan Value=\"1000\"/><LogLevel Value=\"info\"/>";
    }
    void TearDown() override {
        // The transaction map is static and would carry its entries into the next test. It is
        // emptied before the rig is taken down.
        BroxMessage::ClearMgcpTransactions();
        ScriptRig::TearDown();
    }
    // A datagram as the exchanger would queue it for channel.
    static void Deliver(BroxChannel* channel, const std::string& datagram, const std::string& origin = "10.0.0.9") {
        bool ok = false;
        auto message = Parse(datagram, ok);
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(ok);
        message->SetOrigin(origin);
        // The next id from the exchanger's shared counter goes on both the message and its
        // announcement, so that the two can be matched.
        const long long id = ++MessageExchanger::m_nMessageId;
        message->SetTransmission(id);
        ActiveChannelInfo info(channel, EventAbstr::E_MSG_ARRIVED);
        info.m_nTransmission = id;
        // release() gives up ownership, so this helper must not touch the message after the call.
        channel->AppendMessage(message.release(), info, nullptr);
    }
};

TEST_F(MessageTest, WaitingMsgGetStoresTheValuesItNames) {
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"MSG-GET", {{"Values", "$x:$y:$z"}, {"FromName", "$who"}}},
            Append("after"),
            {"STOP", {}}});
    ThreadABC* worker = AddWorker(3);
    BroxChannel* channel = Channel(0, 1);
    // The datagram below brings two values for three names; the preset shows that a name without a
    // value is left as it was.
    channel->SetVariable("$z", "kept");
    StartChannel(channel);
    EXPECT_EQ(channel->GetVariable("$t"), "") << "MSG-GET waits for a message";

    Deliver(channel, std::string("7") + S + "eng2" + S + "3" + S + "2" + S + "a" + S + "b");
    // Deliver just queues the message. The script goes on when Pump lets the worker handle the
    // announcement.
    Pump(worker);
    EXPECT_EQ(channel->GetVariable("$x"), "a");
    EXPECT_EQ(channel->GetVariable("$y"), "b");
    EXPECT_EQ(channel->GetVariable("$z"), "kept");
    // This counts the values received, 2, not the three names listed in the command.
    EXPECT_EQ(channel->GetVariable("$BROXMsgNumValues"), "2");
    EXPECT_EQ(channel->GetVariable("$who"), "eng2");
    EXPECT_EQ(channel->GetVariable("$BROXMsgFromChannel"), "3");
    EXPECT_EQ(channel->GetVariable("$BROXMsgHost"), "10.0.0.9");
    EXPECT_EQ(channel->GetVariable("$t"), "after");
}

TEST_F(MessageTest, QueuedMessagesAreTakenOneByOneAndTimeoutGoesOn) {
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"MSG-GET", {{"Values", "$x"}}},
            Append("1"),
            {"MSG-GET", {{"Values", "$y"}}},
            Append("2"),
            {"MSG-GET", {{"Values", "$w"}, {"Timeout", "10"}}},
            Append("3"),
            {"STOP", {}}});
    ThreadABC* worker = AddWorker(3);
    BroxChannel* channel = Channel(0, 0);
    // Both messages are queued before the script starts, so the first two MSG-GETs take them
    // without waiting, oldest first, and no Pump is needed.
    Deliver(channel, std::string("1") + S + "e" + S + "1" + S + "1" + S + "first");
    Deliver(channel, std::string("2") + S + "e" + S + "1" + S + "1" + S + "second");
    StartChannel(channel);
    EXPECT_EQ(channel->GetVariable("$x"), "first");
    EXPECT_EQ(channel->GetVariable("$y"), "second");
    EXPECT_EQ(channel->GetVariable("$t"), "12") << "the third waits";
    EXPECT_EQ(worker->GetActiveQueueSize(), 0u) << "announcements of taken messages are gone";
    // This passes the Timeout of 10. The third MSG-GET then gives up, leaves $w empty and lets the
    // next command run.
    Advance(1100);
    EXPECT_EQ(channel->GetVariable("$t"), "123");
    EXPECT_EQ(channel->GetVariable("$w"), "");
}

TEST_F(MessageTest, MsgSendDatagramAsAPeerReceivesIt) {
    UdpPeer peer;
    const std::string port = std::to_string(peer.Port());
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"MSG-SEND", {{"Values", "a:b"}, {"Port", port}}},
            {"MSG-SEND", {{"Values", "$v:Plain:Port"}, {"ToChannel", "7"}, {"Host", "127.0.0.1"}, {"Port", port}}},
            {"MSG-SEND", {{"Port", port}}},
            {"STOP", {}}});
    AddWorker(3);
    BroxChannel* channel = Channel(0, 2);
    channel->SetVariable("$v", "val");
    // The message number is a static counter and the first field of the datagram, so it is set to
    // make the three numbers 0, 1 and 2.
    CommandSendMessage::m_nMsgNumber = 0;
    StartChannel(channel);
    // With neither ToChannel nor Host given, the destination is the sender's own channel 3 and the
    // datagram goes to the local machine.
    EXPECT_EQ(peer.Receive(), std::string("0") + S + "rig" + S + "3" + S + "3" + S + "a" + S + "b");
    // The parts of Values are resolved one by one: $v gives the variable's value, Port names an
    // option of this command and gives that option's value, and Plain, being neither, goes out as
    // written.
    EXPECT_EQ(peer.Receive(), std::string("1") + S + "rig" + S + "3" + S + "7" + S + "val" + S + "Plain" + S + port);
    EXPECT_EQ(peer.Receive(), std::string("2") + S + "rig" + S + "3" + S + "3" + S + "Values")
        << "a missing option stands for its own name";
}

TEST_F(MessageTest, DbExecRequestLayoutAndTimeout) {
    UdpPeer peer;
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"DB-EXEC",
             {{"Procedure", "sp_x"}, {"User", "u"}, {"Database", "d"}, {"Service", "s"}, {"Values", "$x"},
              {"Port", std::to_string(peer.Port())}, {"Timeout", "10"}}},
            Append("done"),
            {"STOP", {}}});
    AddWorker(3);
    BroxChannel* channel = Channel(0, 0);
    channel->SetVariable("$x", "42");
    CommandSendMessage::m_nMsgNumber = 5;
    StartChannel(channel);
    const std::string port = std::to_string(CommandSendMessage::DefaultPort());
    // After the four header fields, with channel 1 as both sender and destination, come a port,
    // the service, database, user, procedure and the values. The port is the one from
    // DefaultPort(), not the Port option that the datagram is sent to.
    EXPECT_EQ(peer.Receive(), std::string("5") + S + "rig" + S + "1" + S + "1" + S + port + S + "s" + S + "d" + S + "u" +
                                  S + "sp_x" + S + "42");
    // The request is out, but the script stays in DB-EXEC until an answer or the time-out.
    EXPECT_EQ(channel->GetVariable("$t"), "");
    Advance(1100);
    EXPECT_EQ(channel->GetVariable("$t"), "done") << "a time-out with an empty queue takes nothing and goes on";
}

TEST_F(MessageTest, MgcpTransactionsAreAnsweredOnceAndByGateway) {
    AddWorker(3);
    BroxChannel* channel = Channel(0, 1);
    // The channel has two transactions open. The reply carries 101, which equals m_nMgcpTrans2, so
    // its connection id goes to m_sMgcpConn2 and m_sMgcpConn1 stays empty.
    channel->m_nMgcpTrans1 = 100;
    channel->m_nMgcpTrans2 = 101;
    BroxMessage::MgcpSetChannelTrans(channel, "101");
    const std::string reply = "200 101 OK\r\nI: conn-9\r\n\r\nv=0\r\no=- 1 1 IN IP4 1.2.3.4\r\n";
    bool ok = false;
    BroxMessage message(BroxMessage::PM_MGCP, reply.data(), static_cast<int>(reply.size()), ok);
    ASSERT_TRUE(ok);
    // An MGCP reply has no channel field. The destination comes from the map entry for 101 made
    // above, and Channel(0, 1) counts as 2.
    EXPECT_EQ(message.GetDestination(), 2);
    EXPECT_EQ(channel->m_nMgcpGateway, 2);
    // The message needs its channel before ProcessMgcp, which stores the code, connection id and
    // SDP there.
    message.SetChannel(channel);
    EXPECT_TRUE(message.ProcessMgcp(nullptr));
    EXPECT_EQ(channel->m_nMgcpCode, 200);
    EXPECT_EQ(channel->m_sMgcpConn2, "conn-9");
    EXPECT_EQ(channel->m_sMgcpConn1, "");
    // rfind with position 0 tests for a prefix: the SDP begins right after the blank line of the
    // reply.
    EXPECT_EQ(channel->m_sMgcpSdp.rfind("v=0\r\n", 0), 0u);

    // ok is still true from the first message, so the false comes from this constructor. The first
    // reply used up the map entry for 101.
    BroxMessage again(BroxMessage::PM_MGCP, reply.data(), static_cast<int>(reply.size()), ok);
    EXPECT_FALSE(ok) << "each transaction is answered once";
}

// ---------------------------------------------------------------------------
// The exchanger on a real socket.

class ExchangerTest : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        // A port that is free now; the exchanger walks up from it if not.
        UdpPeer probe;
        // probe goes out of scope at the end of SetUp, which gives the port back before a test
        // starts its exchanger.
        m_nPort = probe.Port();
        Globals::m_Status = Globals::Running;  // messages reach channels while a script runs
    }
    void TearDown() override {
        // m_Status is static and outlives the fixture, so Running must not leak into the next
        // test.
        Globals::m_Status = Globals::Reloading;
        MessageTest::TearDown();
    }
    int m_nPort = 0;
};

TEST_F(ExchangerTest, MonitorDatagramReachesAWaitingMsgGet) {
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"MSG-GET", {{"Values", "$a:$b:$c"}}},
            Append("got"),
            {"STOP", {}}});
    ThreadABC* worker = AddWorker(3);
    BroxChannel* channel = Channel(0, 2);
    StartChannel(channel);

    bool ok = false;
    // The exchanger may end up on a higher port than m_nPort, which is why datagrams are sent to
    // GetPort().
    MessageExchanger exchanger(m_nPort, ok, "");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(exchanger.Start());
    UdpPeer monitor;
    Globals::m_Status = Globals::NotReady;  // a script being loaded: nothing is delivered
    monitor.SendTo(exchanger.GetPort(), std::string("9") + S + "pelk" + S + "1" + S + "3" + S + "early");
    // The log is where a dropped datagram shows. The wait has to end before the status becomes
    // Running, or the "early" message could still be delivered to the waiting channel.
    ASSERT_TRUE(vesk::test::Eventually([&] {
        return vesk::test::ReadFile(exchanger.GetLog()->GetFileName()).find("'3/3' ignored") != std::string::npos;
    }));
    Globals::m_Status = Globals::Running;
    // Refused and ignored datagrams first: too short, channel 0, channel past the last.
    monitor.SendTo(exchanger.GetPort(), "junk");
    // 0 and 4 lie just outside the valid 1..3. Sending the bad datagrams ahead of the good one
    // also shows that a refusal does not stop the listener.
    monitor.SendTo(exchanger.GetPort(), std::string("0") + S + "pelk" + S + "1" + S + "0" + S + "x");
    monitor.SendTo(exchanger.GetPort(), std::string("0") + S + "pelk" + S + "1" + S + "4" + S + "x");
    monitor.SendTo(exchanger.GetPort(), std::string("0") + S + "pelk" + S + "1" + S + "3" + S + "a" + S + "b");
    // The exchanger receives on its own thread, so the test polls until the announcement is queued
    // and then handles it here with Pump.
    ASSERT_TRUE(vesk::test::Eventually([&] { return worker->GetActiveQueueSize() > 0; }));
    Pump(worker);
    EXPECT_EQ(channel->GetVariable("$a"), "a");
    EXPECT_EQ(channel->GetVariable("$b"), "b");
    EXPECT_EQ(channel->GetVariable("$c"), "");
    EXPECT_EQ(channel->GetVariable("$BROXMsgNumValues"), "2");
    EXPECT_EQ(channel->GetVariable("$BROXMsgHost"), "127.0.0.1");
    EXPECT_EQ(channel->GetVariable("$t"), "got");
    // The service thread is stopped before the log is read, so the text is complete.
    exchanger.Stop();
    const std::string log = vesk::test::ReadFile(exchanger.GetLog()->GetFileName());
    EXPECT_NE(log.find("Message is not valid - ignored"), std::string::npos);
    EXPECT_NE(log.find("Message for channel # '0/0' ignored."), std::string::npos);
    EXPECT_NE(log.find("Message for channel # '4/4' ignored."), std::string::npos);
    // A find result of 0 means that the file name begins with this prefix.
    EXPECT_EQ(exchanger.GetLog()->GetFileName().find("logs/rig-mex-rig-"), 0u);
}

TEST_F(ExchangerTest, ListenerWalksUpFromATakenPort) {
    // taken stays bound for the whole test, so the exchanger cannot have this port and must settle
    // on a higher one.
    UdpPeer taken;
    bool ok = false;
    MessageExchanger exchanger(taken.Port(), ok, "walk");
    ASSERT_TRUE(ok);
    EXPECT_GT(exchanger.GetPort(), taken.Port());
    bool last = false;
    UdpPeer high(65535);
    // The check is made if this peer holds 65535 itself. There is no higher port left to try, so
    // the constructor reports failure.
    if (high.Bound()) {
        MessageExchanger none(65535, last, "top");
        EXPECT_FALSE(last) << "the walk stops at 65535";
    }
}

TEST_F(ExchangerTest, PingIsAnsweredWithPongOnTheMonitorPort) {
    // The answer goes to a fixed port, not back to the sender's, so this peer must hold that port.
    // If another program has it, the test is skipped.
    UdpPeer pong(MessageExchanger::kPongPort);
    if (!pong.Bound()) GTEST_SKIP() << "port 26557 is in use here";
    bool ok = false;
    MessageExchanger exchanger(m_nPort, ok, "");
    ASSERT_TRUE(ok);
    exchanger.Start();
    UdpPeer sender;
    sender.SendTo(exchanger.GetPort(), std::string("0") + S + "ping" + S);
    EXPECT_EQ(pong.Receive(), "Pong");
}

TEST(ServiceThreadLife, StopsAndJoinsWhetherStartedOrNot) {
    struct Counting : ServiceThread {
        Counting() : ServiceThread("count") {}
        // Stop has to be called here. By the time the base destructor runs, ServiceWork and
        // m_nWork of this class are gone, while a running thread could still use them.
        ~Counting() override { Stop(); }
        void ServiceWork() override { ++m_nWork; }
        // The service thread writes this while the test thread reads it, so it must be atomic.
        std::atomic<int> m_nWork{0};
    };
    { Counting never; }  // never started: nothing to join
    Counting service;
    ASSERT_TRUE(service.Start());
    service.Release();
    ASSERT_TRUE(vesk::test::Eventually([&] { return service.m_nWork.load() >= 1; }));
    service.Stop();
    EXPECT_EQ(service.GetStatus(), ServiceThread::Deleting);
    // The destructor calls Stop once more, so a repeated call is normal for this class.
    service.Stop();  // twice is harmless
}

}  // namespace

namespace {

class ServiceSystemTest : public MessageTest {
protected:
    std::string Properties() const override {
        // One free port number is given to the message exchangers, the HTTP server and the MGCP
        // listener alike. The exchangers still end on three different ports, as they walk up from
        // the same start.
        UdpPeer probe;
        return MessageTest::Properties() + "<Messaging Port=\"" + std::to_string(probe.Port()) +
               "\" Threads=\"3\"/><HttpPort Value=\"" + std::to_string(probe.Port()) +
               "\"/><MGCPListener Port=\"" + std::to_string(probe.Port()) +
               "\"/><MGCPGateway1 Host=\"127.0.0.1\" Port=\"9\"/><CallMonitor Port=\"9\"/>";
    }
};

TEST_F(ServiceSystemTest, MakesTheConfiguredServicesAndKeepsTheWorkerList) {
    ServiceSystem services;
    const auto& exchangers = services.GetMessageExchangers();
    // One exchanger is made for each of the three configured Threads. ASSERT stops the test here
    // on another size, since the next lines index the list.
    ASSERT_EQ(exchangers.size(), 3u);
    EXPECT_LT(exchangers[0]->GetPort(), exchangers[1]->GetPort());
    EXPECT_LT(exchangers[1]->GetPort(), exchangers[2]->GetPort());
    // The shared first port is the one the first exchanger really got, which can be higher than
    // the configured one.
    EXPECT_EQ(MessageExchanger::m_nFirstPort.load(), exchangers[0]->GetPort());
    EXPECT_NE(services.GetHttpServer(), nullptr);
    EXPECT_NE(services.GetMgcpListener(), nullptr) << "whatever the architecture";
    EXPECT_EQ(services.GetManager(), nullptr) << "no VORM host";
    ThreadABC* worker = AddWorker(1);
    services.AddAppThread(worker);
    // Adding the same worker again changes nothing: the list holds it once, so one removal empties
    // it and a second removal finds nothing to do.
    services.AddAppThread(worker);
    EXPECT_EQ(services.GetAppThreadCount(), 1u);
    services.DeleteAppThread(worker);
    services.DeleteAppThread(worker);
    EXPECT_EQ(services.GetAppThreadCount(), 0u);
    services.StopAll();
}

}  // namespace
