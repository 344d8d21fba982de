/*
 * Receives MGCP datagrams and sorts them in a fixed order: restarts are answered at once,
 * provisional "100" responses are dropped, and the rest is parsed and queued on its channel. The
 * constructor publishes the bound port and socket to CommandMgcp, so commands leave from the
 * socket on which their replies arrive. The destructor withdraws that socket again.
 */
#include "MgcpExchanger.h"

#include <cstdlib>
#include <memory>

#include "BroxChannel.h"
#include "BroxMessage.h"
#include "CommandMgcp.h"
#include "EngineLog.h"
#include "ThreadABC.h"
#include "WorkerListUse.h"
#include "Wserver.h"

// Separate from the base class's m_nMessageId, so the two number series can overlap.
std::atomic<long long> MgcpExchanger::m_nMgcpMessageId{0};

namespace {
constexpr size_t kMaxTransactionId = 99;
}  // namespace

MgcpExchanger::MgcpExchanger(int port, bool& ok, const std::string& name) : MessageExchanger(port, ok, name) {
    if (!ok) return;
    // The command sends from this socket; its own messages name the port it
    // actually bound.
    CommandMgcp::m_nListenerPort = m_nPort;
    CommandMgcp::m_socket = m_nSocket;
}

MgcpExchanger::~MgcpExchanger() {
    // Stop belongs here as well as in the base destructor: once this destructor is done, a virtual
    // call to ServiceWork would reach the base version.
    Stop();
    int mine = m_nSocket;
    // Withdraws the socket only if it is still this listener's; one published later by another
    // exchanger stays.
    CommandMgcp::m_socket.compare_exchange_strong(mine, -1);
}

void MgcpExchanger::ServiceWork() {
    std::string sender;
    if (!UdpGet(sender)) return;
    DispatchMgcp(m_Buffer, m_nLength, sender);
}

void MgcpExchanger::DispatchMgcp(const char* data, int length, const std::string& sender) {
    // A negative length becomes 0; cast directly, it would turn into a huge size.
    const std::string text(data, static_cast<size_t>(std::max(length, 0)));
    // Looks for "RM:" anywhere in the datagram, before any parsing.
    if (text.find("RM:") != std::string::npos) {
        ReplyToRsip(sender, text);
        return;
    }
    // Searching backwards from position 0 can match only at the start, so a "100" further in
    // doesn't count.
    if (text.rfind("100", 0) == 0) {
        Log(VruLog::V_INFO, "Disregarded '%s'\n", text.c_str());
        return;
    }
    bool ok = false;
    auto message = std::make_unique<BroxMessage>(BroxMessage::PM_MGCP, data, length, ok);
    if (!ok) {
        Log(VruLog::V_WARNING, "MGCP Message is not valid - ignored\n");
        return;
    }
    message->SetOrigin(sender);
    // Held while the message is handed to its channel (a reload waits).
    const WorkerListUse use;
    const Globals::Status status = Globals::m_Status.load();
    if (!use || (status != Globals::Running && status != Globals::Stopping)) return;  // no script runs
    BroxChannel* channel = ThreadABC::GetChan(message->GetDestination());
    // Dropped without a log line, unlike in MessageExchanger::Dispatch.
    if (channel == nullptr) return;
    Log(VruLog::V_INFO, "Creating info block.\n");
    ActiveChannelInfo info(channel, EventAbstr::E_MGCP_MSG_ARRIVED);
    const long long id = ++m_nMgcpMessageId;
    message->SetTransmission(id);
    info.m_nTransmission = id;
    channel->AppendMessage(message.release(), info, nullptr);
}

void MgcpExchanger::ReplyToRsip(const std::string& from, const std::string& datagram) {
    const std::string host1 = g_pGlobals != nullptr ? g_pGlobals->GetOption("MGCPGateway1", "Host") : std::string();
    const std::string host2 = g_pGlobals != nullptr ? g_pGlobals->GetOption("MGCPGateway2", "Host") : std::string();
    std::string host;
    int port = 0;
    // The sender is compared as text, so the Host option must be written in the same form. Gateway
    // 2 is tried first: if both options name one host, its port is used.
    if (from == host2) {
        host = host2;
        port = std::atoi(g_pGlobals->GetOption("MGCPGateway2", "Port").c_str());
    } else if (from == host1) {
        host = host1;
        port = std::atoi(g_pGlobals->GetOption("MGCPGateway1", "Port").c_str());
    } else {
        EngineLogLine(VruLog::V_WARNING, "RSIP from unknown gateway '%s' ignored\n", from.c_str());
        return;
    }
    int failure = 0;
    const std::string id = RsipTransactionId(datagram, failure);
    if (failure != 0) {
        Log(VruLog::V_WARNING, "Unable to parse trans. id in MGCP RSIP '%s' - %d\n", datagram.c_str(), failure);
        return;
    }
    // The restart's own id goes back: "RSIP 1234 *@gw MGCP 1.0" is answered "200 1234 OK".
    const std::string reply = "200 " + id + " OK\r\n";
    // From the listener's own socket: the gateway sees the listener port.
    Wserver::UdpSend(host, static_cast<uint16_t>(port), reply.data(), static_cast<int>(reply.size()), 0, m_nSocket);
    Log(VruLog::V_WARNING, "MGCP Reset from '%s' answered.\n", from.c_str());
}

std::string MgcpExchanger::RsipTransactionId(const std::string& datagram, int& failure) {
    failure = 0;
    const size_t first = datagram.find(' ');
    if (first == std::string::npos) {
        failure = 1;
        return "";
    }
    const size_t second = datagram.find(' ', first + 1);
    // The id's length is the gap between the blanks: in "RSIP 1234 *" they are at 4 and 9, so 9 -
    // 4 - 1 = 4 characters.
    if (second == std::string::npos || second - first - 1 > kMaxTransactionId) {
        failure = 2;
        return "";
    }
    return datagram.substr(first + 1, second - first - 1);
}
