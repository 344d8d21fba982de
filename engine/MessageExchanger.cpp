/*
 * Receives engine messages by UDP and hands each to the channel it names. ServiceWork reads one
 * datagram and Dispatch parses it, lets HandleSpecialMessage take "ping" and "msg", and queues the
 * rest with a fresh transmission number. The message belongs to Dispatch until AppendMessage takes
 * it, so an early return frees it.
 */
#include "MessageExchanger.h"

#include <memory>

#include "BroxChannel.h"
#include "BroxMessage.h"
#include "EngineLog.h"
#include "ThreadABC.h"
#include "WorkerListUse.h"
#include "Wserver.h"

std::atomic<int> MessageExchanger::m_ref_ctr{0};
std::atomic<int> MessageExchanger::m_nFirstPort{0};
std::atomic<long long> MessageExchanger::m_nMessageId{0};

namespace {

// The monitor line of a "msg" message is cut to this many characters.
constexpr size_t kMaxMonitorText = 900;

std::string DefaultName(int number) {
    const std::string instance = g_pGlobals != nullptr ? g_pGlobals->GetOption("Instance", "Name") : std::string();
    return "mex-" + instance + "-" + std::to_string(number);
}

}  // namespace

// The default name is built before the counter goes up, hence the + 1: the first exchanger gets
// number 1.
MessageExchanger::MessageExchanger(int port, bool& ok, const std::string& name)
    : UdpExchanger(port, ok, name.empty() ? DefaultName(m_ref_ctr.load() + 1) : name) {
    // Counted even when the start failed, because the destructor always counts down.
    ++m_ref_ctr;
    if (!ok) {
        Log(VruLog::V_WARNING, "MEX: error initializing\n");
        return;
    }
    int none = 0;
    // Takes effect only while the entry is 0, so a later exchanger doesn't replace the first one's
    // port.
    m_nFirstPort.compare_exchange_strong(none, m_nPort);
    IncreasePriority();
}

MessageExchanger::~MessageExchanger() {
    Stop();
    int mine = m_nPort;
    // Clears the entry only if it holds this exchanger's port.
    m_nFirstPort.compare_exchange_strong(mine, 0);
    --m_ref_ctr;
}

void MessageExchanger::ServiceWork() {
    std::string sender;
    if (!UdpGet(sender)) return;
    Dispatch(m_Buffer, m_nLength, sender);
}

void MessageExchanger::Dispatch(const char* data, int length, const std::string& sender) {
    bool ok = false;
    auto message = std::make_unique<BroxMessage>(data, length, m_MessageSeparator, ok);
    if (!ok) {
        Log(VruLog::V_WARNING, "Message is not valid - ignored\n");
        return;
    }
    message->SetOrigin(sender);
    if (message->GetType() == BroxMessage::PM_MGCP) return;
    // Comes before the script check, so "ping" and "msg" are served even when no script runs.
    if (HandleSpecialMessage(*message)) return;
    const int number = message->GetDestination();
    // The channels stay put only while a script runs (a load or reload
    // rebuilds them), and while the message is handed to its channel the
    // list is held (a reload waits).
    const WorkerListUse use;
    const Globals::Status status = Globals::m_Status.load();
    const bool running = use && (status == Globals::Running || status == Globals::Stopping);
    // The channel is looked up only while the list is held and a script runs; otherwise the
    // message takes the "ignored" path below.
    BroxChannel* channel = running && number >= 1 ? ThreadABC::GetChan(number) : nullptr;
    if (channel == nullptr) {
        // Stream blocks without a channel are logged at the lower level, other messages as
        // warnings.
        Log(message->GetType() == BroxMessage::PM_STREAM ? VruLog::V_INFO : VruLog::V_WARNING,
            "Message for channel # '%s/%d' ignored.\n", message->GetField(3).c_str(), number);
        return;
    }
    Log(VruLog::V_INFO, "Creating info block.\n");
    ActiveChannelInfo info(channel, EventAbstr::E_MSG_ARRIVED);
    const long long id = ++m_nMessageId;
    message->SetTransmission(id);
    // Message and info block carry the same number, which ties the two together.
    info.m_nTransmission = id;
    BroxChannel::PlayBuffer* buffer = nullptr;
    if (message->GetType() == BroxMessage::PM_STREAM) {
        // On false the message is dropped here; its number stays used.
        if (!channel->CreatePlayBuffer(info, buffer, *message)) return;
    } else if (message->GetType() != BroxMessage::PM_BROX && message->GetType() != BroxMessage::PM_EXTERNAL) {
        channel->log(VruLog::V_WARNING, "A message of unknown type %d arrived, treated as brox message\n",
                     static_cast<int>(message->GetType()));
    }
    channel->AppendMessage(message.release(), info, buffer);
}

bool MessageExchanger::HandleSpecialMessage(const BroxMessage& message) {
    if (message.GetFields().size() < 2) return false;
    const std::string kind = message.GetField(1);
    if (kind == "ping") {
        Wserver::UdpSend(message.GetOrigin(), kPongPort, "Pong", 4);
        return true;
    }
    if (kind != "msg") return false;
    std::string text;
    const auto& fields = message.GetFields();
    // Joins the fields from index 4 on with commas again: "a" and "b" become "a,b".
    for (size_t i = 4; i < fields.size(); ++i) text += (i == 4 ? "" : ",") + fields[i];
    EngineLogLine(VruLog::V_WARNING, "%s\n", text.c_str());
    // Cut only after logging, so the log gets the full text.
    if (text.size() > kMaxMonitorText) text.resize(kMaxMonitorText);
    Wserver::Manifest("Msg '" + text + "' from '" + message.GetOrigin() + "'\n");
    return true;
}
