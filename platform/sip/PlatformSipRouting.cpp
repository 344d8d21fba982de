// The call table and the router of every received message, with the
// answers that receivers send on their own to messages of no dialog.
#include <shared_mutex>
#include <unordered_map>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "PlatformSip.h"
#include "SipLog.h"
#include "SipTemplates.h"
#include "SipVia.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TcpClient.h"
#include "TcpHandler.h"
#include "UdpHandler.h"
#include "platform/Clock.h"

namespace {

// The call table, split by Call-ID over shards of their own lock, so that
// no lock of the whole process is taken per message or per call. Readers
// (every routed message) share their shard's lock; a new or ended dialog
// takes it alone. A platform leaves every shard before it goes: a reader
// holding its shard's lock may use the platform it found.
struct alignas(64) CallShard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, PlatformSip*> calls;
};
constexpr size_t kCallShards = 64;
CallShard g_CallShards[kCallShards];

CallShard& ShardOf(const std::string& callId) { return g_CallShards[std::hash<std::string>{}(callId) % kCallShards]; }

// A line about a call: in the log of its platform's channel, or in the
// process-wide one when no platform is at hand.
void LogForCall(PlatformSip* platform, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogForCall(PlatformSip* platform, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ClassChannel* channel = platform != nullptr ? platform->GetChannel() : nullptr;
    if (channel != nullptr) {
        channel->vlog(LOG_INFO, format, args);
    } else if (g_pLog != nullptr) {
        g_pLog->vlog(LOG_INFO, format, args);
    }
    va_end(args);
}

constexpr int kMessageSource = 10001;
constexpr int kMessageRequest = 34;

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    for (const std::string& word : TarnUtils::Split(text, ' ')) {
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

// The host and port of a source text ("host:port").
void SplitSource(const std::string& source, std::string& host, int& port) {
    const size_t colon = source.rfind(':');
    host = source.substr(0, colon);
    port = colon == std::string::npos ? 0 : TarnUtils::LeadingPort(source.c_str() + colon + 1, 0);
}

// Where a stateless answer goes over UDP: where the request's top Via,
// marked on arrival, says; where it came from when its Via says nothing.
void AnswerAddress(const SipMessage& packet, const std::string& source, std::string& host, int& port) {
    if (PlatformSip::AnswerDestination(packet, host, port)) return;
    SplitSource(source, host, port);
    if (port == 0) port = 5060;
}

// Our address as the receivers name it: Sip/ViaIp (else the machine's)
// and the port of the transport the message came on.
void OurAddress(ClassInstance* instance, TcpClient* client, UdpHandler* udp, std::string& ip, int& port) {
    ip = instance != nullptr ? instance->GetOption("Sip", "ViaIp") : std::string();
    if (ip.empty()) ip = TarnUtils::GetMyIpAddress();
    if (client != nullptr) {
        port = client->GetHandler() != nullptr ? client->GetHandler()->GetPort() : 0;
    } else {
        port = udp != nullptr ? udp->GetPort() : 0;
    }
}

// The Contact of an answer the router gives for a channel: Sip/Contact,
// else ours, with the transport, as a channel's answer names it.
std::string OurContact(ClassInstance* instance, TcpClient* client, UdpHandler* udp) {
    std::string contact = instance != nullptr ? instance->GetOption("Sip", "Contact") : std::string();
    if (contact.empty()) {
        std::string ip;
        int port = 0;
        OurAddress(instance, client, udp, ip, port);
        contact = "sip:vesk@" + ip + ":" + std::to_string(port);
    }
    return "<" + PlatformSip::StripTag(contact) + ";transport=" + (client != nullptr ? "tcp" : "udp") + ">";
}

std::string NewTag() { return std::to_string(TarnUtils::RandomId()) + "_" + std::to_string(TarnUtils::RandomId()); }

void SendStateless(const std::string& text, const std::string& host, int port, TcpClient* client, UdpHandler* udp) {
    SipLog(LOG_INFO, "<==(%s, stateless)'%s' to '%s:%d'\n", client != nullptr ? "TCP" : "UDP", text.c_str(),
           host.c_str(), port);
    if (client != nullptr) {
        client->Send(text);
    } else if (udp != nullptr) {
        udp->Send(host, port, text);
    }
}

void AnswerStateless(const SipMessage& packet, const std::string& source, const std::string& status, TcpClient* client,
                     UdpHandler* udp) {
    std::string host;
    int port = 0;
    AnswerAddress(packet, source, host, port);
    SendStateless(PlatformSip::MakeStatelessResponse(packet, status, NewTag()), host, port, client, udp);
}

// The router's own answer to a request outside a dialog that finds no free
// channel: the answer a channel gives (with our Contact, and to OPTIONS the
// methods and bodies we take). Nothing waits for a channel.
void AnswerWithoutChannel(const SipMessage& packet, const std::string& source, int32_t event, ClassInstance* instance,
                          TcpClient* client, UdpHandler* udp) {
    const bool registration = event == SipEvent::SEregister;
    const std::string text = PlatformSip::MakeStatelessResponse(
        packet, registration ? "488 Not Acceptable Here" : "200 OK", NewTag(),
        registration ? std::string() : OurContact(instance, client, udp),
        event == SipEvent::SEoptions ? SipTemplates::Capabilities() : std::string());
    std::string host;
    int port = 0;
    AnswerAddress(packet, source, host, port);
    SipLog(LOG_INFO, "No free channel: answered without one\n");
    SendStateless(text, host, port, client, udp);
}

// Queues while the channel is listed in its instance (it cannot go away
// meanwhile).
bool Queue(ClassInstance* instance, ClassChannel* channel, const std::shared_ptr<const SipMessage>& packet,
           const std::string& source, int* queuedTo) {
    auto queue = [&] {
        if (queuedTo != nullptr) *queuedTo = channel->GetNumber();
        channel->GetMessageQueue().AddMsg(channel->GetNumber(), packet->Text(), instance, kMessageSource,
                                          kMessageRequest, strdup(source.c_str()), packet);
    };
    if (instance == nullptr) {
        queue();
        return true;
    }
    return instance->IfListed(channel, queue);
}

// A request of a dialog that ended a moment ago, sent again over UDP by a
// far end that did not hear our answer: answered as the dialog answered it
// (a late copy of an INVITE whose call was answered is dropped: its 2xx
// was the call's own). False when the dialog gave no final answer to it.
bool AnswerAsBefore(const SipMessage& packet, const std::string& callId, const std::string& source, UdpHandler* udp) {
    const std::vector<std::string> cseq = Words(packet.Header("cseq"));
    if (udp == nullptr || cseq.size() != 2) return false;
    const std::optional<SipEndedCalls::Answer> answer =
        udp->m_EndedCalls.Find(callId, atol(cseq[0].c_str()), TarnUtils::ToUpper(cseq[1]),
                               SipEndedCalls::TopVia(packet.Header("via")), tarn::plat::Clock::MonoMicros());
    if (!answer) return false;
    if (answer->method == "INVITE" && answer->status.compare(0, 1, "2") == 0) {
        SipLog(LOG_INFO, "Late copy of the INVITE of ended call '%s' dropped\n", callId.c_str());
        return true;
    }
    std::string host;
    int port = 0;
    AnswerAddress(packet, source, host, port);
    SipLog(LOG_INFO, "Request of ended call '%s' sent again: answered as before\n", callId.c_str());
    SendStateless(PlatformSip::MakeStatelessResponse(packet, answer->status, answer->toTag), host, port, nullptr, udp);
    return true;
}

// A malformed request can be answered when it names its transaction.
bool CanAnswer(const SipMessage& packet) {
    for (const char* name : {"via", "from", "to", "call-id", "cseq"}) {
        if (packet.Header(name).empty()) return false;
    }
    return true;
}

bool IsNewDialogRequest(int32_t event) {
    return event == SipEvent::SEinvite || event == SipEvent::SEnotify || event == SipEvent::SEoptions ||
           event == SipEvent::SEregister;
}

// Out of a dialog we take NOTIFYs of the message-waiting package only.
bool IsAcceptedNotify(const SipMessage& packet) {
    std::string package = TarnUtils::ToLower(packet.Header("event"));
    package = package.substr(0, package.find(';'));
    while (!package.empty() && package.back() == ' ') package.pop_back();
    return package == "message-summary";
}

}  // namespace

std::string PlatformSip::MakeStatelessResponse(const SipMessage& request, const std::string& status,
                                               const std::string& toTag, const std::string& contact,
                                               const std::string& lines) {
    std::string to = request.Header("to");
    if (!toTag.empty() && TagParam(to).empty()) to += ";tag=" + toTag;
    return "SIP/2.0 " + status + "\r\n" + GetVia(request) + "To: " + to + "\r\nFrom: " + request.Header("from") +
           "\r\nCall-ID: " + request.Header("call-id") + "\r\n" + (contact.empty() ? "" : "Contact: " + contact + "\r\n") +
           "CSeq: " + request.Header("cseq") + "\r\n" + lines + "Content-Length: 0\r\n\r\n";
}

bool PlatformSip::AnswerDestination(const SipMessage& message, std::string& host, int& port) {
    const SipVia via(message.Header("via"));
    if (via.Transport().empty()) return false;
    host = via.AnswerHost();
    port = via.AnswerPort();
    return true;
}

std::vector<std::string> PlatformSip::MakeStrayAckAndBye(const SipMessage& response, const std::string& ourVia) {
    const std::vector<std::string> cseq = Words(response.Header("cseq"));
    // A CSeq number is below 2**31 (RFC 3261 8.1.1.5); any other reads as 1.
    long long number = 1;
    if (!cseq.empty() && !TarnUtils::ParseDecimal(cseq[0], 0, 0x7FFFFFFF, number)) number = 1;
    std::string target = StripTag(response.Header("contact"));
    if (target.empty()) target = StripTag(response.Header("to"));
    auto make = [&](const std::string& method, long long seq) {
        return method + " " + target + " SIP/2.0\r\nVia: " + ourVia + MakeBranch() +
               "\r\nMax-Forwards: 70\r\nFrom: " + response.Header("from") + "\r\nTo: " + response.Header("to") +
               "\r\nCall-ID: " + response.Header("call-id") + "\r\nCSeq: " + std::to_string(seq) + " " + method +
               "\r\nContent-Length: 0\r\n\r\n";
    };
    return {make("ACK", number), make("BYE", number + 1)};
}

ClassChannel* PlatformSip::HandlePacket(const std::string& text, const std::string& source, ClassInstance* instance,
                                        TcpClient* client, UdpHandler* udp, int* queuedTo) {
    // Read once here; the channel's thread reads the same index. A
    // request's top Via is marked with where it came from (received,
    // rport): every answer to it goes back there.
    auto packet = std::make_shared<const SipMessage>(text);
    const bool response = packet->IsResponse();
    if (!response) {
        std::string host;
        int port = 0;
        SplitSource(source, host, port);
        std::string marked;
        if (SipVia::MarkReceived(*packet, host, port, marked)) packet = std::make_shared<const SipMessage>(std::move(marked));
    }
    if (!packet->Problem().empty()) {
        SipLog(LOG_WARNING, "Malformed sip message from '%s' dropped: %s\n", source.c_str(), packet->Problem().c_str());
        if (!response && packet->Method() != "ACK" && CanAnswer(*packet)) {
            AnswerStateless(*packet, source, "400 Bad Request", client, udp);
        }
        return nullptr;
    }
    const int32_t event = packet->Event().Get();
    if (event == 0) {
        SipLog(LOG_WARNING, "Unknown sip message '%s' ignored\n", packet->Text().c_str());
        if (!response) AnswerStateless(*packet, source, "501 Not Implemented", client, udp);
        return nullptr;
    }
    const std::string callId = packet->Header("call-id");
    if (callId.empty()) SipLog(LOG_WARNING, "Sip msg without call id ignored\n");
    if (!callId.empty()) {
        CallShard& shard = ShardOf(callId);
        std::shared_lock<std::shared_mutex> hold(shard.mutex);
        auto found = shard.calls.find(callId);
        if (found != shard.calls.end()) {
            // The platform cannot go while its shard is read.
            ClassChannel* channel = found->second->GetChannel();
            return Queue(channel->GetInstance(), channel, packet, source, queuedTo) ? channel : nullptr;
        }
    }
    if (response) {
        // A response of no dialog of ours is never answered; a 2xx to an
        // INVITE is acknowledged and ended, so the far end stops resending.
        const std::vector<std::string> cseq = Words(packet->Header("cseq"));
        const int code = packet->StatusCode();
        if (code >= 200 && code < 300 && cseq.size() == 2 && cseq[1] == "INVITE" && instance != nullptr) {
            std::string ourIp;
            int ourPort = 0;
            OurAddress(instance, client, udp, ourIp, ourPort);
            const std::string via =
                std::string("SIP/2.0/") + (client != nullptr ? "TCP " : "UDP ") + ourIp + ":" + std::to_string(ourPort);
            const std::string contact = StripTag(packet->Header("contact"));
            std::string host = GetIpAddr(contact);
            int port = GetPort(contact);
            if (host.empty()) {
                SplitSource(source, host, port);
                if (port == 0) port = 5060;
            }
            for (const std::string& stray : MakeStrayAckAndBye(*packet, via)) {
                SendStateless(stray, host, port, client, udp);
            }
        }
        SipLog(LOG_INFO, "Response of no dialog dropped: '%.40s'\n", text.c_str());
        return nullptr;
    }
    if (!callId.empty() && client == nullptr && event != SipEvent::SEack && AnswerAsBefore(*packet, callId, source, udp)) {
        return nullptr;
    }
    if (!callId.empty() && IsNewDialogRequest(event)) {
        if (event == SipEvent::SEnotify && !IsAcceptedNotify(*packet)) {
            AnswerStateless(*packet, source, "489 Bad Event", client, udp);
            return nullptr;
        }
        ClassChannel* channel = nullptr;
        if (AssignNew(callId, instance, false, client, &channel) == nullptr) {
            if (event != SipEvent::SEinvite) {
                AnswerWithoutChannel(*packet, source, event, instance, client, udp);
                return nullptr;
            }
            SipLog(LOG_WARNING, "Unable to find a sip channel for incoming call\n");
            return nullptr;
        }
        return Queue(instance, channel, packet, source, queuedTo) ? channel : nullptr;
    }
    // A request of no dialog: answered here, no channel taken.
    if (event != SipEvent::SEack) {
        AnswerStateless(*packet, source, "481 Call Leg/Transaction Does Not Exist", client, udp);
    }
    return nullptr;
}

PlatformSip* PlatformSip::GetPlatform(const std::string& callId) {
    CallShard& shard = ShardOf(callId);
    std::shared_lock<std::shared_mutex> hold(shard.mutex);
    auto found = shard.calls.find(callId);
    return found == shard.calls.end() ? nullptr : found->second;
}

void PlatformSip::SetPlatform(const std::string& callId, PlatformSip* platform) {
    {
        CallShard& shard = ShardOf(callId);
        std::unique_lock<std::shared_mutex> hold(shard.mutex);
        shard.calls[callId] = platform;
    }
    LogForCall(platform, "Set platform at %p, for call id '%s'\n", static_cast<void*>(platform), callId.c_str());
}

void PlatformSip::ClearPlatform(const std::string& callId, PlatformSip* asking) {
    if (callId.empty()) return;
    LogForCall(asking, "Erasing call id '%s'\n", callId.c_str());
    CallShard& shard = ShardOf(callId);
    std::unique_lock<std::shared_mutex> hold(shard.mutex);
    shard.calls.erase(callId);
}

std::vector<SipEndedCalls::Answer> PlatformSip::FinalAnswers() const {
    std::vector<SipEndedCalls::Answer> answers;
    for (const auto& [name, sent] : m_Answers) {
        SipEndedCalls::Answer answer;
        if (SipEndedCalls::ReadAnswer(sent.text, answer)) answers.push_back(std::move(answer));
    }
    return answers;
}

void PlatformSip::ClearPlatformEverywhere(PlatformSip* platform) {
    for (CallShard& shard : g_CallShards) {
        std::unique_lock<std::shared_mutex> hold(shard.mutex);
        for (auto it = shard.calls.begin(); it != shard.calls.end();) {
            it = it->second == platform ? shard.calls.erase(it) : std::next(it);
        }
    }
}

size_t PlatformSip::CountCalls() {
    size_t count = 0;
    for (CallShard& shard : g_CallShards) {
        std::shared_lock<std::shared_mutex> hold(shard.mutex);
        count += shard.calls.size();
    }
    return count;
}

void PlatformSip::LogPlatforms(TarnLog* log) {
    log->log(LOG_INFO, "List of current SIP calls\n");
    for (CallShard& shard : g_CallShards) {
        std::shared_lock<std::shared_mutex> hold(shard.mutex);
        for (const auto& [callId, platform] : shard.calls) {
            log->log(LOG_WARNING, "Platform at %p, call id '%s'\n", static_cast<void*>(platform), callId.c_str());
        }
    }
}

PlatformSip* PlatformSip::AssignNew(const std::string& callId, ClassInstance* instance, bool forRegistration,
                                    TcpClient* client, ClassChannel** channelOut) {
    if (instance == nullptr) return nullptr;
    auto noneFree = [forRegistration] {
        SipLog(LOG_WARNING, "Unable to find a free channel %s\n",
               forRegistration ? "for registration" : "for an incoming request");
    };
    if (instance->GetState() == ClassInstance::IS_READY && instance->CountWaiting() == 0) {
        // Every channel busy (a load beyond the channels): no walk past
        // them all under the instance's lock, which every routed message takes.
        if (instance->GetNumberOfChannels() > 0) noneFree();
        return nullptr;
    }
    PlatformSip* taken = nullptr;
    ClassChannel* takenChannel = nullptr;
    bool looked = false;
    // In turn: each new dialog goes to the next free channel after the one
    // taken last, so calls spread over every channel and worker. A channel
    // is claimed under its platform's pending lock, which a call placed on
    // it takes too: the one that comes first has it.
    instance->FindListedInTurn([&](ClassChannel* channel) {
        if (instance->GetState() != ClassInstance::IS_READY) return true;
        looked = true;
        // The state first: most channels a walk passes are busy.
        if (channel->GetState() != CS_WAITING) return false;
        auto* platform = dynamic_cast<PlatformSip*>(channel->GetCallControl());
        if (platform == nullptr) return false;
        if (platform->m_bRegistering.load() || platform->m_nRegistrationStart.load() != 0) return false;
        if (platform->m_bMwiPending.load()) return false;
        // Given a dialog whose first message its thread has not taken yet,
        // or taken for a call of its own since the look above.
        std::lock_guard<std::mutex> pending(platform->m_PendingMutex);
        if (!platform->m_sPendingCallId.empty() || channel->GetState() != CS_WAITING) return false;
        // The channel's owner has the last word, before anything is set: a
        // channel a launch took a moment ago is not free, the walk goes on.
        if (!RequestChannel(channel)) return false;
        channel->log(LOG_INFO, "Found free channel, status %d\n", channel->GetState());
        if (!forRegistration) channel->SetState(CS_IN_CALL);
        // Handed over while the channel cannot go away; the channel's
        // thread takes it with the first message.
        platform->m_sPendingCallId = callId;
        platform->m_pPendingClient = client;
        platform->m_bPendingClient = true;
        if (client != nullptr) client->AddPlatform(platform);
        taken = platform;
        takenChannel = channel;
        return true;
    });
    if (taken == nullptr) {
        if (looked) noneFree();
        return nullptr;
    }
    // Listed in the call table while the channel is still listed in its
    // instance (the shard's lock before the instance's, as a routed message
    // takes them): a channel that went meanwhile leaves no entry behind.
    {
        CallShard& shard = ShardOf(callId);
        std::unique_lock<std::shared_mutex> hold(shard.mutex);
        if (!instance->IfListed(takenChannel, [&] { shard.calls[callId] = taken; })) return nullptr;
    }
    takenChannel->log(LOG_INFO, "Set platform at %p, for call id '%s'\n", static_cast<void*>(taken), callId.c_str());
    if (channelOut != nullptr) *channelOut = takenChannel;
    takenChannel->log(LOG_INFO, "Chan %d, set call id '%s'\n", takenChannel->GetNumber(), callId.c_str());
    return taken;
}

bool PlatformSip::TakeForOutgoing(const std::string& callId, PlatformSip* platform) {
    {
        // The router may have given the channel a dialog a moment ago; once
        // offered, it gives it none.
        std::lock_guard<std::mutex> pending(platform->m_PendingMutex);
        if (!platform->m_sPendingCallId.empty()) return false;
        platform->GetChannel()->SetState(CS_OFFERED);
    }
    SetPlatform(callId, platform);
    return true;
}

int PlatformSip::CountFreeChannels(ClassInstance* instance, int atMost) {
    if (instance->GetState() != ClassInstance::IS_READY) return 0;
    return std::max(0, std::min(instance->CountWaiting(), atMost));
}
