/*
 * Builds MGCP requests as text and sends them by UDP to one of two gateways, whose settings are
 * read once and shared through statics. State picks the gateway and the message; for Create,
 * Modify and Delete it also takes a new transaction id and registers it for the channel before
 * sending. The reply comes back as an event: Event has the queued message processed, then looks at
 * the reply code and either lets the script go on or transfers to "BROXError". Nothing goes out
 * until the listener's socket is set.
 */
#include "CommandMgcp.h"

#include <cstdlib>
#include <mutex>

#include "BroxChannel.h"
#include "BroxMessage.h"
#include "CommandHelpers.h"
#include "EngineLog.h"
#include "Globals.h"
#include "TarnLockHold.h"
#include "TarnUtils.h"
#include "Wserver.h"

std::atomic<int> CommandMgcp::m_ref_ctr{0};
std::atomic<unsigned long> CommandMgcp::m_nTransId{1};
std::string CommandMgcp::m_sDestHost1;
std::string CommandMgcp::m_sDestHost2;
int CommandMgcp::m_nDestPort1 = 0;
int CommandMgcp::m_nDestPort2 = 0;
int CommandMgcp::m_nBaseTrunk1 = 0;
int CommandMgcp::m_nBaseTrunk2 = 0;
int CommandMgcp::m_nBaseTimeSlot1 = 0;
int CommandMgcp::m_nBaseTimeSlot2 = 0;
std::atomic<int> CommandMgcp::m_nListenerPort{0};
std::atomic<int> CommandMgcp::m_socket{-1};

namespace {

constexpr int kTagChannel = 8010;
// Set when the first endpoint is formed, so the manifest line is written once until ResetStatics
// clears it.
std::atomic<bool> g_bEndpointShown{false};

// Gives 0 for a value without a leading number, and also when there are no globals.
int Option(const char* section, const char* key) {
    return g_pGlobals != nullptr ? std::atoi(g_pGlobals->GetOption(section, key).c_str()) : 0;
}

int Conf(const char* key) { return g_pGlobals != nullptr ? std::atoi(g_pGlobals->GetConf(key).c_str()) : 0; }

std::string Instance() { return g_pGlobals != nullptr ? g_pGlobals->GetInstanceName() : std::string(); }

}  // namespace

CommandMgcp::CommandMgcp(const OptionMap& options) : CommandSendMessage(options) {
    // Only the construction that finds the count at 0 reads the settings; the count is not lowered
    // again except by ResetStatics, so later commands reuse what was read.
    if (m_ref_ctr++ != 0) return;
    m_nTransId = 1;
    m_sDestHost1 = g_pGlobals != nullptr ? g_pGlobals->GetOption("MGCPGateway1", "Host") : std::string();
    if (m_sDestHost1.empty()) {
        EngineLogOrPrint(VruLog::V_ERROR, "MGCPGateway1->Host has to be specified");
        Globals::brox_user_exit(2);
    }
    m_sDestHost2 = g_pGlobals->GetOption("MGCPGateway2", "Host");
    if (m_sDestHost2.empty()) {
        EngineLogOrPrint(VruLog::V_ERROR, "MGCPGateway2->Host has to be specified");
        Globals::brox_user_exit(2);
    }
    m_nDestPort1 = Option("MGCPGateway1", "Port");
    m_nDestPort2 = Option("MGCPGateway2", "Port");
    m_nBaseTrunk1 = Option("MGCPGateway1", "BaseTrunk");
    m_nBaseTrunk2 = Option("MGCPGateway2", "BaseTrunk");
    m_nBaseTimeSlot1 = Option("MGCPGateway1", "BaseTimeSlot");
    m_nBaseTimeSlot2 = Option("MGCPGateway2", "BaseTimeSlot");
    EngineLogLine(VruLog::V_WARNING, "MGCP: TS %lu, %s:%d-%d/%d<->%s:%d-%d/%d\n", m_nTransId.load(), m_sDestHost1.c_str(),
                  m_nDestPort1, m_nBaseTrunk1, m_nBaseTimeSlot1, m_sDestHost2.c_str(), m_nDestPort2, m_nBaseTrunk2,
                  m_nBaseTimeSlot2);
}

void CommandMgcp::ResetStatics() {
    // The hosts, ports and bases keep their old values; the zero count makes the next construction
    // read them again.
    m_ref_ctr = 0;
    m_nTransId = 1;
    g_bEndpointShown = false;
}

std::string CommandMgcp::GetAsString() const { return "MGCP command: " + CommandABC::GetAsString(); }

std::string CommandMgcp::GetIpAddress() {
    // A function-local static: the address is looked up at the first call, once even with several
    // threads, and then kept for the life of the process.
    static const std::string address = TarnUtils::GetMyIpAddress();
    return address;
}

void CommandMgcp::Endpoint(int offset, int channel, int baseTrunk, int baseTimeSlot, int perBoard, int& trunk,
                           int& ds) {
    // Zero-based position of the channel, as channel and base time slot both count from 1. With
    // offset 0, channel 25, base time slot 1 and 24 per board, v is 24, which gives trunk
    // baseTrunk + 1 and ds 1; channel 24 gives v 23, hence trunk baseTrunk and ds 24.
    const int v = offset + channel + baseTimeSlot - 2;
    // This branch also keeps a zero divisor away from the division below.
    if (perBoard <= 0) {
        trunk = baseTrunk;
        ds = v + 1;
        return;
    }
    trunk = v / perBoard + baseTrunk;
    ds = v % perBoard + 1;
}

std::string CommandMgcp::FormTransidEndpoint(BroxChannel* channel, bool first) const {
    // Sender and receiver have separate channel offsets; any nonzero BROXSender selects the
    // sender's.
    const int offset = Conf("BROXSender") != 0 ? Conf("SenderChannelOffset") : Conf("ReceiverChannelOffset");
    int trunk = 0;
    int ds = 0;
    Endpoint(offset, channel->GetNumber(), first ? m_nBaseTrunk1 : m_nBaseTrunk2,
             first ? m_nBaseTimeSlot1 : m_nBaseTimeSlot2, Conf("ChannelsPerBoardN"), trunk, ds);
    // The atomic increment gives channels that run at the same time different ids.
    const unsigned long id = m_nTransId++;
    // The gateway is known before the id is registered: the reply may come at once.
    (first ? channel->m_nMgcpTrans1 : channel->m_nMgcpTrans2) = static_cast<int>(id);
    BroxMessage::MgcpSetChannelTrans(channel, std::to_string(id));
    const std::string& host = first ? m_sDestHost1 : m_sDestHost2;
    char text[512];
    // Id 7 on trunk 1, ds 3 gives "7 trunk1/ds3@[host]", the part that follows the verb in the
    // request line.
    snprintf(text, sizeof text, "%lu trunk%d/ds%d@[%s]", id, trunk, ds, host.c_str());
    // exchange returns the previous value, so just one of several competing threads sees false and
    // writes the line.
    if (!g_bEndpointShown.exchange(true)) {
        Wserver::Manifest(std::string(text) + " " + m_sDestHost1 + ":" + std::to_string(m_nDestPort1) + " " +
                          std::to_string(m_nBaseTrunk1) + "/" + std::to_string(m_nBaseTimeSlot1) + "<->" +
                          m_sDestHost2 + ":" + std::to_string(m_nDestPort2) + std::to_string(m_nBaseTrunk2) + "/" +
                          std::to_string(m_nBaseTimeSlot2));
    }
    return text;
}

std::string CommandMgcp::RsipText(const std::string& host) { return "RSIP *[" + host + "] MGCP 1.0 \nRM: restart \n"; }

std::string CommandMgcp::CreateText(const std::string& idEndpoint, const std::string& callId,
                                    const std::string& period, const std::string& audio, bool withSdp,
                                    const std::string& address, int port, const std::string& sdp) {
    // With SDP the mode is sendrecv, and an empty line separates the headers from the session
    // description; without it the mode is recvonly and the text ends after the N: line.
    return "CRCX " + idEndpoint + " MGCP 1.0 \nC: " + callId + " \nL: p:" + period + ", a:" + audio + " \nM: " +
           (withSdp ? "sendrecv" : "recvonly") + " \nN: " + address + ":" + std::to_string(port) +
           (withSdp ? "\n\n" : "") + (withSdp ? sdp : "\n");
}

std::string CommandMgcp::ModifyText(const std::string& idEndpoint, const std::string& callId, const std::string& conn,
                                    const std::string& sdp) {
    return "MDCX " + idEndpoint + " MGCP 1.0 \nC: " + callId + " \nI: " + conn + " \nM: sendrecv \n\n" + sdp;
}

std::string CommandMgcp::DeleteText(const std::string& idEndpoint, const std::string& callId, const std::string& conn) {
    return "DLCX " + idEndpoint + " MGCP 1.0 \nC: " + callId + " \nI: " + conn + " \n";
}

// True means that the text was handed to UdpSend, not that the gateway received it.
bool CommandMgcp::Send(BroxChannel* channel, bool first, const std::string& text, const char* what) const {
    const int socket = m_socket.load();
    if (socket < 0) {
        channel->log(VruLog::V_WARNING, "No MGCP listener socket, '%s' not sent\n", what);
        return false;
    }
    const std::string& host = first ? m_sDestHost1 : m_sDestHost2;
    const int port = first ? m_nDestPort1 : m_nDestPort2;
    // Sending from the listener's own socket makes its port the source port, so a gateway that
    // answers the sender reaches the listener.
    Wserver::UdpSend(host, static_cast<uint16_t>(port), text.data(), static_cast<int>(text.size()), 0, socket);
    channel->log(VruLog::V_INFO, "MGCP %s '%s'\n", what, text.c_str());
    return true;
}

void CommandMgcp::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) return;
    const std::string message = GetOption("Message");
    const bool withSdp = GetOption("SDP") == "True";
    const std::string destination = GetOption("Destination");
    if (destination != "Gateway1" && destination != "Gateway2") {
        channel->log(VruLog::V_WARNING, "MGCP destination '%s' is illegal, 'Gateway2' assumed\n", destination.c_str());
    }
    const bool first = destination == "Gateway1";
    const char* section = first ? "MGCPGateway1" : "MGCPGateway2";
    // Stays the same for all requests of one call, which ties a Modify or Delete to the Create
    // before it.
    const std::string callId = Instance() + std::to_string(channel->GetCallId());
    // The connection id belongs to the chosen gateway; only Modify and Delete use it.
    const std::string conn = first ? channel->m_sMgcpConn1 : channel->m_sMgcpConn2;
    if (message == "RSIP") {
        const bool sent = Send(channel, first, RsipText(first ? m_sDestHost1 : m_sDestHost2), "Reset");
        // No transaction id: its answer cannot come back to the channel.
        if (sent) CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, "");
        return;
    }
    if (message == "Create") {
        const std::string period = g_pGlobals->GetOption(section, "PacketPeriod");
        const std::string audio = g_pGlobals->GetOption(section, "AudioType");
        // FormTransidEndpoint runs while the arguments are built, so the id is registered before
        // the request leaves.
        Send(channel, first,
             CreateText(FormTransidEndpoint(channel, first), callId, period, audio, withSdp, GetIpAddress(),
                        m_nListenerPort.load(), channel->m_sMgcpSdp),
             "Create");
    } else if (message == "Modify") {
        Send(channel, first, ModifyText(FormTransidEndpoint(channel, first), callId, conn, channel->m_sMgcpSdp),
             "Modify");
    } else if (message == "Delete") {
        Send(channel, first, DeleteText(FormTransidEndpoint(channel, first), callId, conn), "Delete");
    } else {
        channel->log(VruLog::V_WARNING, "MGCP message '%s' not found, command ignored\n", message.c_str());
    }
}

void CommandMgcp::Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const {
    if (channel == nullptr) return;
    // A timeout is logged and then falls through to the end, where the script goes on as after a
    // good reply.
    if (event == EventAbstr::E_TIMEOUT_EXP) {
        channel->log(VruLog::V_INFO, "Message receive time out\n");
    } else if (event == EventAbstr::E_MGCP_MSG_ARRIVED) {
        if (channel->GetMessageCount() == 0) {
            channel->log(VruLog::V_WARNING, "MGCP Message event with empty queue, continuing\n");
        } else {
            channel->ProcessQueuedMessage(this);
            const int code = channel->m_nMgcpCode;
            // In MGCP 200 reports success and 250 a deleted connection, the usual answer to DLCX.
            if (code != 200 && code != 250) {
                TarnLockHold hold(channel->GetLock(), kTagChannel);
                channel->TransferInternal("BROXError");
                // Returning here keeps the event below from moving the script on after the
                // transfer.
                return;
            }
        }
    } else {
        channel->log(VruLog::V_WARNING, "Event at GetMessage is not handled\n");
    }
    // The base method is named outright: a virtual call would come back here with E_ARTIFICIAL and
    // recurse without end.
    CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, label);
}
