// MGCP: endpoints and texts (tables), and the command and the listener
// against a gateway played by a UDP socket on 127.0.0.1: transactions
// numbered from 1, replies routed back by id (200 and 250 go on, others go
// to BROXError), the gateway's RSIP answered from the listener port.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BroxMessage.h"
#include "CommandMgcp.h"
#include "MgcpExchanger.h"
#include "ScriptRig.h"
#include "UdpPeer.h"

namespace {

using rig::Append;

// The media gateway: a datagram socket on loopback.
using Gateway = vesk::test::UdpPeer;

// The rows fit one rule: offset + channel - 1 is a zero-based index, divided by perBoard for the
// trunk, with the remainder added to slot0. Channel 31 with 30 per board has index 30, so trunk 0
// + 1 and ds 1 + 0. Offset 1 with channel 1 has index 1, so the base trunk 2 stays and ds becomes
// 2.
TEST(MgcpTexts, Endpoints) {
    struct Case {
        int offset, channel, trunk0, slot0, perBoard, trunk, ds;
    };
    const Case cases[] = {
        {0, 1, 0, 1, 30, 0, 1}, {0, 30, 0, 1, 30, 0, 30}, {0, 31, 0, 1, 30, 1, 1},
        {1, 1, 2, 1, 30, 2, 2}, {0, 5, 3, 1, 0, 3, 5},  // no boards configured: one board, no division
    };
    for (const Case& c : cases) {
        // No row expects -1, so an output that Endpoint leaves unwritten fails the comparison.
        int trunk = -1;
        int ds = -1;
        CommandMgcp::Endpoint(c.offset, c.channel, c.trunk0, c.slot0, c.perBoard, trunk, ds);
        EXPECT_EQ(trunk, c.trunk) << c.channel;
        EXPECT_EQ(ds, c.ds) << c.channel;
    }
}

// The texts are compared byte for byte, including the space before each line end. The caller's id
// already holds the transaction number and the endpoint, so each builder puts just its verb in
// front of it.
TEST(MgcpTexts, Messages) {
    const std::string id = "7 trunk0/ds1@[10.0.0.1]";
    EXPECT_EQ(CommandMgcp::RsipText("10.0.0.1"), "RSIP *[10.0.0.1] MGCP 1.0 \nRM: restart \n");
    EXPECT_EQ(CommandMgcp::CreateText(id, "eng5", "20", "PCMU", true, "1.2.3.4", 2427, "v=0\n"),
              "CRCX 7 trunk0/ds1@[10.0.0.1] MGCP 1.0 \nC: eng5 \nL: p:20, a:PCMU \nM: sendrecv \nN: 1.2.3.4:2427\n\nv=0\n");
    // The same SDP is passed as above, but with the flag false the mode is recvonly and the text
    // ends after the N line: neither the blank line nor the SDP is expected.
    EXPECT_EQ(CommandMgcp::CreateText(id, "eng5", "20", "PCMU", false, "1.2.3.4", 2427, "v=0\n"),
              "CRCX 7 trunk0/ds1@[10.0.0.1] MGCP 1.0 \nC: eng5 \nL: p:20, a:PCMU \nM: recvonly \nN: 1.2.3.4:2427\n");
    EXPECT_EQ(CommandMgcp::CreateText(id, "eng5", "20", "PCMU", true, "1.2.3.4", 2427, ""),
              "CRCX 7 trunk0/ds1@[10.0.0.1] MGCP 1.0 \nC: eng5 \nL: p:20, a:PCMU \nM: sendrecv \nN: 1.2.3.4:2427\n\n")
        << "a missing SDP is sent empty";
    EXPECT_EQ(CommandMgcp::ModifyText(id, "eng5", "c1", "v=0\n"),
              "MDCX 7 trunk0/ds1@[10.0.0.1] MGCP 1.0 \nC: eng5 \nI: c1 \nM: sendrecv \n\nv=0\n");
    EXPECT_EQ(CommandMgcp::DeleteText(id, "eng5", "c1"), "DLCX 7 trunk0/ds1@[10.0.0.1] MGCP 1.0 \nC: eng5 \nI: c1 \n");
}

TEST(MgcpTexts, RepliesAndRestarts) {
    struct Reply {
        std::string text;
        int code;
        bool hasConnection;
        std::string connection, sdp;
    };
    // The connection id ends at white space, so "I:c9 more" gives "c9", and the SDP is what
    // follows the blank line with its line ends kept. A bare "I:" counts as a connection with an
    // empty id. A code too large for an int comes out as 1 << 30 instead of wrapping.
    const Reply replies[] = {
        {"200 4 OK\r\nI: abc\r\n\r\nv=0\r\no=x\r\n", 200, true, "abc", "v=0\r\no=x\r\n"},
        {"250 4 OK\r\n", 250, false, "", ""},
        {"200 4 OK\nI:c9 more\n", 200, true, "c9", ""},
        {"I:", 0, true, "", ""},
        {"", 0, false, "", ""},
        {"99999999999999 x", 1 << 30, false, "", ""},
    };
    for (const Reply& r : replies) {
        int code = -5;
        // The flag starts as the opposite of the expected value, and the other outputs start with
        // values no row expects. The parser therefore has to write all four outputs, even for an
        // empty text.
        bool has = !r.hasConnection;
        std::string connection = "old";
        std::string sdp = "old";
        BroxMessage::ParseMgcpReply(r.text, code, has, connection, sdp);
        EXPECT_EQ(code, r.code) << r.text;
        EXPECT_EQ(has, r.hasConnection) << r.text;
        EXPECT_EQ(connection, r.connection) << r.text;
        EXPECT_EQ(sdp, r.sdp) << r.text;
    }
    struct Restart {
        std::string text;
        std::string id;
        int failure;
    };
    // Failure 1 means that no space follows RSIP, so there is no id to read. Failure 2 covers an
    // id that no space ends, as in "RSIP 4711\r\n", and one that is too long: 99 characters pass,
    // 100 do not. Both give an empty id.
    const Restart restarts[] = {
        {"RSIP 4711 aaln/1@gw MGCP 1.0\r\nRM: restart\r\n", "4711", 0},
        {"RSIP\r\nRM:restart", "", 1},
        {"RSIP 4711\r\nRM:restart", "", 2},
        {"RSIP " + std::string(100, '1') + " x", "", 2},
        {"RSIP " + std::string(99, '1') + " x", std::string(99, '1'), 0},
    };
    for (const Restart& r : restarts) {
        int failure = -1;
        EXPECT_EQ(MgcpExchanger::RsipTransactionId(r.text, failure), r.id) << r.text;
        EXPECT_EQ(failure, r.failure) << r.text;
    }
}

class MgcpTest : public rig::ScriptRig {
protected:
    // The gateway socket is a member and is open before SetUp runs, so its port can be written
    // into the configuration. Base trunk 0 and base slot 1 are what turn the second channel into
    // trunk0/ds2 in the create test.
    std::string Properties() const override {
        return rig::ScriptRig::Properties() + "<NumberOfChannels Value=\"2\"/><ChannelsPerBoardN Value=\"30\"/>" +
               "<MGCPGateway1 Host=\"127.0.0.1\" Port=\"" + std::to_string(m_Gateway.Port()) +
               "\" BaseTrunk=\"0\" BaseTimeSlot=\"1\" PacketPeriod=\"20\" AudioType=\"PCMU\"/>"
               "<MGCPGateway2 Host=\"192.0.2.1\" Port=\"9\"/>";
    }
    // Transaction numbers and waiting transactions are static and outlive a fixture. They are
    // cleared here because the tests match literal ids, starting with "CRCX 1".
    void SetUp() override {
        ScriptRig::SetUp();
        CommandMgcp::ResetStatics();
        BroxMessage::ClearMgcpTransactions();
        Globals::m_Status = Globals::Running;
    }
    // The order matters: the status leaves Running first, then the listener goes while the rig
    // still stands, and the static socket is set to -1 so that it does not keep a descriptor of
    // the listener just destroyed.
    void TearDown() override {
        Globals::m_Status = Globals::Reloading;
        m_pListener.reset();
        CommandMgcp::m_socket = -1;
        ScriptRig::TearDown();
    }
    void Listen() {
        bool ok = false;
        Gateway probe;  // a free port
        m_pListener = std::make_unique<MgcpExchanger>(probe.Port(), ok, "MGCP");
        ASSERT_TRUE(ok);
        ASSERT_TRUE(m_pListener->Start());
    }
    // Waits for the listener's delivery and runs it on the worker.
    void Arrive(ThreadABC* worker) {
        // The reply is queued by the listener while the test runs on, so the queue is polled
        // before pumping; pumping at once could find it still empty.
        ASSERT_TRUE(vesk::test::Eventually([&] { return worker->GetActiveQueueSize() > 0; }, 10));
        Pump(worker);
    }
    Gateway m_Gateway;
    std::unique_ptr<MgcpExchanger> m_pListener;
};

TEST_F(MgcpTest, CreateModifyDeleteAgainstAGateway) {
    Listen();
    // Each Append adds its letter to $t, which makes the variable a trace of the path taken. "cmE"
    // means create and modify went on to the next command while the delete jumped to BROXError,
    // past Append("d").
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"MGCP", {{"Message", "Create"}, {"Destination", "Gateway1"}, {"SDP", "False"}, {"Timeout", "50"}}},
            Append("c"),
            {"MGCP", {{"Message", "Modify"}, {"Destination", "Gateway1"}, {"Timeout", "50"}}},
            Append("m"),
            {"MGCP", {{"Message", "Delete"}, {"Destination", "Gateway1"}, {"Timeout", "50"}}},
            Append("d"),
            {"STOP", {}},
            Append("E", "BROXError"),
            {"STOP", {}}});
    ThreadABC* worker = AddWorker(2);
    // Channel index 1 is the second of worker 0, hence ds2 in the endpoint expected below.
    BroxChannel* channel = Channel(0, 1);
    StartChannel(channel);
    int from = 0;
    const std::string create = m_Gateway.Receive(10000, &from);
    EXPECT_EQ(create.rfind("CRCX 1 trunk0/ds2@[127.0.0.1] MGCP 1.0 \nC: rig", 0), 0u) << create;
    EXPECT_NE(create.find("M: recvonly \nN: "), std::string::npos) << create;
    EXPECT_EQ(from, m_pListener->GetPort()) << "sent from the listener's socket";

    m_Gateway.SendTo(m_pListener->GetPort(), "100 1 pending\r\n");  // provisional: dropped
    m_Gateway.SendTo(m_pListener->GetPort(), "200 1 OK\r\nI: conn-A\r\n\r\nv=0\r\nc=IN IP4 127.0.0.1\r\n");
    Arrive(worker);
    EXPECT_EQ(channel->GetVariable("$t"), "c");
    EXPECT_EQ(channel->m_sMgcpConn1, "conn-A");

    const std::string modify = m_Gateway.Receive();
    EXPECT_EQ(modify.rfind("MDCX 2 ", 0), 0u) << modify;
    EXPECT_NE(modify.find("I: conn-A \nM: sendrecv \n\nv=0\r\n"), std::string::npos) << modify;
    m_Gateway.SendTo(m_pListener->GetPort(), "200 2 OK\r\n");
    Arrive(worker);

    const std::string remove = m_Gateway.Receive();
    EXPECT_EQ(remove.rfind("DLCX 3 ", 0), 0u) << remove;
    m_Gateway.SendTo(m_pListener->GetPort(), "400 3 Unknown\r\n");
    Arrive(worker);
    EXPECT_EQ(channel->GetVariable("$t"), "cmE") << "a code other than 200 or 250 goes to BROXError";
    m_Gateway.SendTo(m_pListener->GetPort(), "200 3 OK\r\n");  // answered already: not routed
    // An empty string here means that nothing arrived within the wait, so the late reply did not
    // make the script send another command.
    EXPECT_EQ(m_Gateway.Receive(200), "");
}

TEST_F(MgcpTest, GatewayRestartIsAnsweredFromTheListenerPort) {
    Listen();
    m_Gateway.SendTo(m_pListener->GetPort(), "RSIP 4711 aaln/1@gw MGCP 1.0\r\nRM: restart\r\n");
    int from = 0;
    // The answer repeats the gateway's own transaction id, 4711, and needs neither a script nor a
    // worker.
    EXPECT_EQ(m_Gateway.Receive(10000, &from), "200 4711 OK\r\n");
    EXPECT_EQ(from, m_pListener->GetPort());
    m_Gateway.SendTo(m_pListener->GetPort(), "RSIP\r\nRM: restart\r\n");  // no transaction id: logged only
    EXPECT_EQ(m_Gateway.Receive(200), "");
}

TEST_F(MgcpTest, RsipCompletesAtOnceAndNothingIsSentWithoutAListener) {
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"MGCP", {{"Message", "RSIP"}, {"Destination", "Gateway1"}, {"Timeout", "10"}}},
            Append("r"),
            {"MGCP", {{"Message", "Create"}, {"Destination", "Gateway1"}, {"Timeout", "10"}}},
            Append("t"),
            {"STOP", {}}});
    AddWorker(2);
    BroxChannel* channel = Channel(0, 0);
    // -1 stands for having no listener. The script then stays at its first MGCP command, so $t is
    // still empty after the start.
    CommandMgcp::m_socket = -1;
    StartChannel(channel);
    EXPECT_EQ(channel->GetVariable("$t"), "") << "without a listener the RSIP is not sent and waits";
    Advance(1100);
    Listen();
    // Starting the channel again runs the script from the top, this time with a socket to send on.
    // The RSIP text has no transaction number, unlike the create, modify and delete texts.
    StartChannel(channel);
    EXPECT_EQ(m_Gateway.Receive(), "RSIP *[127.0.0.1] MGCP 1.0 \nRM: restart \n");
}

}  // namespace
