// Registration with one registrar, kept fresh by the shared timer and the
// retransmitter's upkeep, and digest answers to 401 and 407 challenges.
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "MDString.h"
#include "PlatformBaseCc.h"
#include "PlatformSip.h"
#include "SipLog.h"
#include "SipTemplates.h"
#include "SipText.h"
#include "TarnLog.h"
#include "TarnTimer.h"
#include "TarnUtils.h"
#include "TcpClient.h"
#include "TcpHandler.h"
#include "UdpHandler.h"
#include "platform/Clock.h"

namespace {

// Carries a SIP registration from request to answer, and builds digest answers for registrations
// and for other requests such as INVITE. Register obtains a channel object and posts
// StartRegistration to it, which fills the dialog and sends the REGISTER. The final answer lands
// in HandleRegisterOk or HandleRegister, which release the channel through CleanAfterRegister and
// may set the next attempt with RequestRegistration. The atomics below are shared by the whole
// process, so ManageRegistrations can notice a stuck or overdue registration from outside the
// channel that ran it. ResubmitWithAuth works on the saved text of the last request, not on the
// template.
const char* const kRegistrationTimeout = "sip registration";

// True after a REGISTER with a non-zero expiry was sent.
std::atomic<bool> g_bRegistered{false};
// Seconds granted by the last successful answer, and when a REGISTER was
// last sent or last failed (process clock, seconds).
std::atomic<long> g_nRegistrationPeriod{0};
std::atomic<long> g_nLastRegistration{0};
// Registrations granted since the process started.
std::atomic<long> g_nGranted{0};

// Used for two checks in ManageRegistrations: how long one attempt may run before it is reset, and
// how old a channel's start time must be before an overdue registration is requested again.
constexpr long kStuckSeconds = 60;
// Floor for the period passed to ManageRegistrations; a caller's 30 becomes 120.
constexpr long kLeastPeriod = 120;

long Now() { return tarn::plat::Clock::WallSeconds(); }

using sip_text::Lower;
using sip_text::Trim;

// The buffer holds 32 hex digits and the terminator. The text is passed as a C string, so it ends
// at the first NUL byte.
std::string Md5(const std::string& text) {
    char out[33] = {0};
    MDString(text.c_str(), out);
    return out;
}

// The whole header line (name included) of the first line that starts
// with name, compared without case; "" when none.
std::string HeaderLine(const std::string& packet, const std::string& name) {
    // Positions found in the lowered copy are used on the original text, so Lower must keep the
    // length unchanged.
    const std::string lowered = Lower(packet);
    const std::string sought = Lower(name);
    // The name counts only at the start of the packet or right after a line feed, so the same text
    // inside another header's value is not taken for a header. Callers include the colon in the
    // name, which rules out longer names with the same beginning.
    size_t at = lowered.compare(0, sought.size(), sought) == 0 ? 0 : lowered.find("\n" + sought);
    if (at == std::string::npos) return "";
    // Steps over the line feed that was part of the search text.
    if (at != 0) ++at;
    const size_t end = packet.find("\r\n", at);
    return packet.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The line that starts with name (case-insensitive) removed, with its CRLF.
void RemoveHeaderLines(std::string& packet, const std::string& name) {
    // Repeats until no such header is left. Each pass erases the line it found, so the loop ends.
    for (;;) {
        const std::string line = HeaderLine(packet, name);
        if (line.empty()) return;
        const size_t at = packet.find(line);
        packet.erase(at, line.size() + 2);
    }
}

// The real status code of a response (the event may stand for its class).
int StatusCode(const SipMessage& packet, const SipEvent& event) {
    const int real = packet.StatusCode();
    return real > 0 ? real : SipEvent::GetResponseCode(event.Get());
}

// The user part of a URI (of a header value), "" when it has none.
std::string UserOf(const std::string& value) {
    const std::string uri = PlatformSip::StripTag(value);
    const size_t sip = uri.find(':');
    const size_t at = uri.find('@');
    if (sip == std::string::npos || at == std::string::npos || at < sip) return "";
    return uri.substr(sip + 1, at - sip - 1);
}

}  // namespace

// Goes back to 0 after an answer that grants nothing, be it an unregistration or a 200 without a
// matching contact.
long PlatformSip::GetRegistrationPeriod() { return g_nRegistrationPeriod.load(); }

long PlatformSip::CountGrantedRegistrations() { return g_nGranted.load(); }

bool PlatformSip::IsRegistered() { return g_bRegistered.load(); }

// Cancels the waiting timeout before adding its own, so requests from the answer handlers and the
// upkeep replace one another instead of piling up. The latest delay wins, even when it is longer
// than the one it replaces.
void PlatformSip::RequestRegistration(uint32_t ms) {
    TarnTimer* timer = m_pTimer;
    if (timer == nullptr) return;
    timer->CancelTimeouts(kRegistrationTimeout);
    timer->AddTimeout(0, ms, kRegistrationTimeout, nullptr);
}

// A negative expires means the configured value, or 3600 when that is missing or not positive.
// Zero is passed through unchanged and unregisters. Without a configured target nothing is sent
// and no retry is set.
void PlatformSip::Register(int expires) {
    ClassInstance* instance = m_pInstance;
    if (instance == nullptr) return;
    const std::string target = instance->GetOption("Sip-Reg", "Target");
    if (target.empty()) return;
    // The generator repeats itself within a second: a counter keeps each
    // registration's Call-ID apart from those the registrar saw before.
    static std::atomic<long> s_nCounter{0};
    const std::string callId = std::to_string(TarnUtils::RandomId()) + "_" + std::to_string(TarnUtils::RandomId()) + "_" +
                               std::to_string(++s_nCounter);
    SipLog(LOG_INFO, "Registering ...\n");
    ClassChannel* channel = nullptr;
    PlatformSip* platform = AssignNew(callId, instance, true, nullptr, &channel);
    if (platform == nullptr) {
        SipLog(LOG_INFO, "No session, will retry\n");
        RequestRegistration(1000);
        return;
    }
    if (expires < 0) {
        expires = atoi(instance->GetOption("Sip-Reg", "Expires").c_str());
        if (expires <= 0) expires = 3600;
    }
    // Set before the registrar has answered. It records what was asked for, not what was granted;
    // g_nRegistrationPeriod holds the granted time.
    g_bRegistered = expires != 0;
    // Seen at once by the router and the upkeep; the dialog itself starts
    // on the channel's thread.
    platform->m_bRegistering = true;
    platform->m_nRegistrationStart = Now();
    g_nLastRegistration = Now();
    // The call ID and expiry are captured by value because the task runs after this method may
    // have returned.
    platform->PostToChannel([platform, callId, expires] { platform->StartRegistration(callId, expires); });
}

// Runs on the channel's thread, posted by Register. It fills the dialog first, since the template
// is expanded from those fields, and sends last.
void PlatformSip::StartRegistration(const std::string& callId, int expires) {
    {
        std::lock_guard<std::mutex> hold(m_PendingMutex);
        // Clears the pending mark only if it still names this call, so a mark set for a different
        // call ID stays.
        if (m_sPendingCallId == callId) {
            m_sPendingCallId.clear();
            m_bPendingClient = false;
        }
    }
    m_pChannel->log(LOG_INFO, "Registering ...\n");
    m_State.Set(SipState::SSSentRegister);
    const std::string target = Option("Sip-Reg", "Target");
    std::string address = Option("Sip-Reg", "TargetAddress");
    // TargetAddress lets the packets go to another host or port while the dialog's target stays
    // the configured registrar.
    if (address.empty()) address = target;
    m_Dialog.m_sReplyHost = GetIpAddr(address);
    m_Dialog.m_nReplyPort = GetPort(address);
    m_Dialog.m_sTarget = target;
    m_Dialog.m_nExpires = expires;
    m_Dialog.m_sCallId = callId;
    m_Dialog.m_sLocalUri = Option("Sip-Reg", "From") + ";tag=" + std::to_string(TarnUtils::RandomId());
    m_Dialog.m_sRemoteUri = Option("Sip-Reg", "To");
    m_sRemoteAddress = GetIpAddr(m_Dialog.m_sRemoteUri);
    // The configured transport: UDP when the instance has it, else a TCP
    // connection to the registrar.
    const bool overTcp = m_pUdpHandler == nullptr && m_pTcpHandler != nullptr;
    if (overTcp) {
        TcpClient* client = m_pTcpHandler->AddClient(m_Dialog.m_sReplyHost, m_Dialog.m_nReplyPort, true);
        // When no new connection comes back, the current one is kept. Otherwise this object leaves
        // the old client's list before it joins the new one, so it is not listed with both.
        if (client != nullptr && client != m_pTcpClient) {
            RemovePlatformFromTcpClient(m_pTcpClient);
            m_pTcpClient = client;
            AddPlatformToTcpClient(client);
        }
    }
    m_Dialog.m_sVia = NewVia(m_Dialog.m_sLocalIp);
    m_Dialog.m_sContact = Option("Sip-Reg", "Contact");
    if (m_Dialog.m_sContact.empty()) {
        // The registered user at our address and SIP port.
        std::string user = UserOf(Option("Sip-Reg", "To"));
        if (user.empty()) user = UserOf(Option("Sip-Reg", "From"));
        if (user.empty()) user = "vesk";
        m_Dialog.m_sContact =
            "<sip:" + user + "@" + m_Dialog.m_sLocalIp + ":" + std::to_string(TransportPort()) + ">";
    }
    // Ties the call ID to this object before the request goes out, so that an early answer can
    // already be matched to it.
    SetPlatform(callId, this);
    // Restarts the clock that Register set, so time spent waiting in the channel's queue does not
    // count towards the 60-second limit.
    m_nRegistrationStart = Now();
    g_nLastRegistration = Now();
    SendTemplate(SipTemplates::Register, true);
    m_pChannel->log(LOG_INFO, "Registration initiated\n");
}

// Shared ending for granted, refused and stuck registrations. Setting m_nRegistrationStart to 0
// matters to the upkeep, which reads 0 as "no registration running here".
void PlatformSip::CleanAfterRegister() {
    m_State.Set(SipState::SSReady);
    CleanupCall(true);
    m_Dialog.m_sReplyHost.clear();
    m_pChannel->log(LOG_INFO, "Cleaning after registration\n");
    m_nRegistrationStart = 0;
    m_Dialog.m_nReplyPort = 0;
    m_bRegistering = false;
    m_pChannel->SetState(CS_WAITING);
}

// The port our Contact carries: that of the configured transport's handler.
int PlatformSip::TransportPort() const {
    // UDP wins when both handlers exist, matching the choice in StartRegistration; 0 means there
    // is no transport.
    if (m_pUdpHandler != nullptr) return m_pUdpHandler->GetPort();
    return m_pTcpHandler != nullptr ? m_pTcpHandler->GetPort() : 0;
}

// Tells whether a contact listed by the registrar is the one we registered. Both port and host
// must match. The host may be our own address or the one configured as AlsoAcceptIp, and in the
// second case note says so for the log.
bool PlatformSip::IsOurBinding(const std::string& item, const std::string& ourIp, int port, const std::string& alsoIp,
                               std::string& note) {
    const std::string uri = StripTag(item);
    const std::string host = GetIpAddr(uri);
    // The port we registered, also 5060 (named or left out).
    const bool portOk = GetPort(uri) == port;
    // An empty host is refused explicitly, otherwise it would equal an ourIp that is still empty.
    bool addressOk = !host.empty() && host == ourIp;
    if (!addressOk && !alsoIp.empty() && host == alsoIp) {
        addressOk = true;
        note = ("as " + alsoIp).substr(0, 100);
    }
    if (!portOk || !addressOk) SipLog(LOG_INFO, "Register: not us - %d, %d\n", addressOk ? 1 : 0, portOk ? 1 : 0);
    return portOk && addressOk;
}

// Finds the granted time, then sets the refresh. An Expires header takes precedence; without one,
// the expires parameter of our own contact is used, since the answer may also list other devices'
// bindings.
void PlatformSip::HandleRegisterOk(const SipMessage& packet, const std::string&, const SipEvent&) {
    CleanAfterRegister();
    int expires = 0;
    bool matched = false;
    std::string note;
    if (packet.Has("expires")) {
        expires = atoi(packet.Header("expires").substr(0, 3999).c_str());
        matched = true;
    } else {
        const int port = TransportPort();
        const std::string also = Option("Sip-Reg", "AlsoAcceptIp");
        for (const std::string& contact : packet.Headers("contact")) {
            // The inner loop's break leaves only one header's list, so the outer loop has to stop
            // here as well.
            if (matched) break;
            for (const std::string& item : SipMessage::SplitList(contact)) {
                m_pChannel->log(LOG_INFO, "Register: item '%s', ip '%s', port %d\n", item.c_str(), m_Dialog.m_sLocalIp.c_str(),
                                port);
                std::string itemNote;
                // A fresh itemNote per contact keeps the remark of a rejected one out of the final
                // log line.
                if (!IsOurBinding(item, m_Dialog.m_sLocalIp, port, also, itemNote)) continue;
                const std::vector<std::string> parameters = TarnUtils::Split(item, ';');
                // Starts at 1 because piece 0 is the URI itself.
                for (size_t i = 1; i < parameters.size(); ++i) {
                    const size_t equals = parameters[i].find('=');
                    // A parameter without "=" yields npos, and substr(0, npos) is then the whole
                    // piece, so the name can be compared before the check for "=".
                    if (Lower(Trim(parameters[i].substr(0, equals))) != "expires" || equals == std::string::npos) {
                        continue;
                    }
                    expires = atoi(Trim(parameters[i].substr(equals + 1)).c_str());
                    matched = true;
                    note = itemNote;
                    break;
                }
                if (matched) break;
            }
        }
    }
    if (expires > 0) {
        // Again 10 s before the registration runs out (halfway for a
        // registration of 20 s or less).
        const long ms = static_cast<long>(expires) * 1000;
        // For 3600 s this is 3,600,000 - 10,000 = 3,590,000 ms. For 20 s the limit is not
        // exceeded, so it is 20,000 / 2 = 10,000 ms.
        RequestRegistration(static_cast<uint32_t>(ms > 20000 ? ms - 10000 : ms / 2));
        m_pChannel->log(LOG_INFO, "Registered with '%s', expiration %d %s\n", Option("Sip-Reg", "Target").c_str(),
                        expires, note.c_str());
    } else if (matched) {
        m_pChannel->log(LOG_WARNING, "Unregistered from the proxy\n");
    } else {
        m_pChannel->log(LOG_WARNING, "Unable to find matching Contact record in register response '%s'\n",
                        packet.Text().c_str());
    }
    g_nRegistrationPeriod = expires > 0 ? expires : 0;
    if (expires > 0) ++g_nGranted;
}

// Handles the REGISTER answers that do not grant it. Provisional answers and challenges already
// answered leave the registration running; anything else ends it and tries again in 5 seconds.
void PlatformSip::HandleRegister(const SipMessage& packet, const std::string&, const SipEvent& event) {
    const int code = StatusCode(packet, event);
    // The start time is left alone, so a registrar that sends nothing but provisional answers
    // still runs into the 60-second limit.
    if (code >= 100 && code <= 199) {
        m_pChannel->log(LOG_INFO, "Informational registration response, keep waiting\n");
        return;
    }
    // ResubmitWithAuth sets the flag once the request with credentials is out. If it gave up, the
    // flag is false and the challenge falls through to the failure path below.
    if ((code == 401 || code == 407) && m_bAuthResubmitted) {
        m_pChannel->log(LOG_INFO, "Registration challenged, responding\n");
        return;
    }
    CleanAfterRegister();
    g_nLastRegistration = Now();
    m_pChannel->log(LOG_WARNING, "SIP registration failed - '%s', will retry\n",
                    SipEvent::GetName(event.Get()).c_str());
    RequestRegistration(5000);
}

// Upkeep pass over the instance's channels. It resets a registration that hangs, requests one when
// none was sent for a whole period, and, if neither applied, compares the registered state with
// the busy-out state.
void PlatformSip::ManageRegistrations(TarnLog* log, long period) {
    ClassInstance* instance = m_pInstance;
    if (instance == nullptr) return;
    if (period < kLeastPeriod) period = kLeastPeriod;
    const long now = Now();
    PlatformSip* last = nullptr;
    const bool acted = instance->FindListed([&](ClassChannel* channel) {
        auto* platform = dynamic_cast<PlatformSip*>(channel->GetCallControl());
        if (platform == nullptr) return false;
        // Remembers some SIP channel, whichever came last, to look up the transport handlers after
        // the search.
        last = platform;
        const long start = platform->m_nRegistrationStart.load();
        if (start != 0 && now - start > kStuckSeconds) {
            if (log != nullptr) log->log(LOG_WARNING, "Sip registration lasting longer then 60 sec - reset\n");
            // The cleanup is only posted and may run later. Moving the start to now keeps the next
            // pass from finding the same old time and resetting the channel twice.
            platform->m_nRegistrationStart = now;
            channel->Post([platform] { platform->CleanAfterRegister(); });
            RequestRegistration(3000);
            return true;
        }
        const long lastSent = g_nLastRegistration.load();
        // An idle channel has start 0, so now - start is simply the clock value and passes. A
        // channel whose registration began within the last 60 seconds does not.
        if (lastSent != 0 && now - lastSent > period && now - start > kStuckSeconds &&
            !PlatformBaseCc::m_bBusyOut.load()) {
            // Only a registration is started again: a channel that carries
            // a call is left alone.
            if (log != nullptr) log->log(LOG_WARNING, "No Sip registration in %ld seconds - initiating\n", period);
            // Counts the request as a send, so the next passes wait another full period instead of
            // pushing the 5-second timeout back each time.
            g_nLastRegistration = now;
            RequestRegistration(5000);
            return true;
        }
        return false;
    });
    if (acted || last == nullptr || instance->GetOption("Sip-Reg", "Target").empty()) return;
    // UDP needs an open socket. TCP needs only its handler, because StartRegistration makes the
    // connection itself.
    const bool transport = (last->m_pUdpHandler != nullptr && last->m_pUdpHandler->GetSocket() >= 0) ||
                           (last->m_pUdpHandler == nullptr && last->m_pTcpHandler != nullptr);
    // Equal flags mean the state is the wrong way round: not registered while available, or still
    // registered while busied out. If they differ, nothing needs to change.
    if (transport && g_bRegistered.load() == PlatformBaseCc::m_bBusyOut.load()) RequestRegistration(1000);
}

// ---------------------------------------------------------------------------
// Digest

std::map<std::string, std::string> PlatformSip::ParseDigestChallenge(const std::string& text) {
    std::map<std::string, std::string> values;
    std::string name;
    std::string value;
    bool inName = true;
    bool quoted = false;
    const auto flush = [&] {
        const std::string key = Lower(Trim(name));
        // An empty name, as after a trailing comma, is dropped.
        if (!key.empty()) values[key] = Trim(value);
        name.clear();
        value.clear();
        inName = true;
    };
    for (char c : text) {
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                value += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            // Only the first equals sign ends the name. Later ones are kept in the value, so an
            // unquoted nonce=abc== gives "abc==".
            flush();
        } else if (c == '=' && inName) {
            inName = false;
        } else if (inName) {
            name += c;
        } else if (c != ' ' && c != '\t') {
            value += c;
        }
    }
    // The last pair has no comma after it, so it is stored here.
    flush();
    return values;
}

// The digest form without qop: no client nonce or request counter enters the hash, and
// AuthorizationHeader sends none either. The uri hashed here must be the same text that goes into
// the header, or the server computes a different result.
std::string PlatformSip::DigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                                        const std::string& method, const std::string& uri, const std::string& nonce) {
    const std::string ha1 = Md5(user + ":" + realm + ":" + password);
    const std::string ha2 = Md5(method + ":" + uri);
    return Md5(ha1 + ":" + nonce + ":" + ha2);
}

std::string PlatformSip::AuthorizationHeader(bool proxy, const std::string& user, const std::string& realm,
                                             const std::string& uri, const std::string& nonce,
                                             const std::string& response, const std::string& opaque) {
    std::string header = std::string(proxy ? "Proxy-" : "") + "Authorization: Digest username=\"" + user + "\"";
    const std::pair<const char*, const std::string*> pieces[] = {
        {"realm", &realm}, {"algorithm", nullptr}, {"uri", &uri},
        {"nonce", &nonce}, {"response", &response}, {"opaque", &opaque},
    };
    for (const auto& [name, value] : pieces) {
        header += std::string(", ") + name + "=\"" + (value != nullptr ? *value : std::string("MD5")) + "\"";
    }
    return header;
}

// Answers a challenge by patching the saved request: new credentials, Via and CSeq, with the other
// headers and the body kept. It returns false when it cannot or should not answer, and
// m_bAuthResubmitted then stays false, which HandleRegister relies on.
bool PlatformSip::ResubmitWithAuth(const SipMessage& challenge) {
    m_bAuthResubmitted = false;
    // The kind of challenge decides which header answers it: Proxy-Authenticate gets
    // Proxy-Authorization, WWW-Authenticate gets Authorization. The proxy's is looked for first.
    bool proxy = true;
    std::string line = challenge.Header("proxy-authenticate");
    if (line.empty()) {
        proxy = false;
        line = challenge.Header("www-authenticate");
    }
    const std::string request = m_sLastRequest;
    // Method and request URI: the first two words of the request line.
    const std::vector<std::string> words = TarnUtils::Split(request.substr(0, request.find("\r\n")), ' ');
    const std::string method = words.size() >= 2 ? words[0] : "";
    const std::string requestUri = words.size() >= 2 ? Trim(words[1]) : "";
    // atoi stops at the space, so "2 INVITE" gives 2. It must be set before the ACK template below
    // is expanded.
    m_Dialog.m_nErrorSeq = atoi(challenge.Header("cseq").c_str());
    // The ACK of a challenged INVITE is made now, with the challenge's To tag.
    const std::string ack = method == "INVITE" ? SubstituteTokens(SipTemplates::Get(SipTemplates::ErrorAck)) : "";

    const size_t digest = line.find("Digest");
    if (digest == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "This is not a digest authenticaion - rejected\n");
        return false;
    }
    // Skips the six letters of "Digest". Looking up a missing name in values yields "", so absent
    // parameters need no separate check.
    std::map<std::string, std::string> values = ParseDigestChallenge(line.substr(digest + 6));
    const std::string algorithm = Lower(values["algorithm"]);
    // A missing algorithm means MD5. Others, MD5-sess included, are refused because DigestResponse
    // computes plain MD5 only.
    if (!algorithm.empty() && algorithm != "md5") {
        m_pChannel->log(LOG_WARNING, "Algorithm '%s' not supported for authentication\n", algorithm.c_str());
        return false;
    }
    // Credentials already sent for this request were refused: a fresh
    // nonce (stale) is the only reason to try them again.
    if (!HeaderLine(request, proxy ? "Proxy-Authorization:" : "Authorization:").empty() &&
        Lower(values["stale"]) != "true") {
        m_pChannel->log(LOG_WARNING, "Failed authorization, will not resubmit\n");
        return false;
    }
    std::string realm = values["realm"];
    // The challenge's own realm comes first, with the channel's and the configured one as
    // fallbacks.
    if (realm.empty()) realm = m_sAuthRealm;
    if (realm.empty()) realm = Option("Sip-Auth", "Realm");
    if (realm.empty()) {
        m_pChannel->log(LOG_WARNING, "Realm mising \n");
        return false;
    }
    const std::string nonce = values["nonce"];
    if (nonce.empty()) {
        m_pChannel->log(LOG_WARNING, "Unable to get auth challenge value\n");
        return false;
    }
    const std::string user = !m_sAuthUser.empty() ? m_sAuthUser : Option("Sip-Auth", "Username");
    const std::string password = !m_sAuthPwd.empty() ? m_sAuthPwd : Option("Sip-Auth", "Password");
    // Here the order is the reverse of the realm's: the channel's and configured values override
    // the challenge, and the request line's URI is the last resort.
    std::string uri = m_sAuthUri;
    if (uri.empty()) uri = Option("Sip-Auth", "Uri");
    if (uri.empty()) uri = values["uri"];
    if (uri.empty()) uri = requestUri;
    if (uri.empty() || method.empty()) {
        m_pChannel->log(LOG_WARNING, "Unable to get uri from all sources\n");
        return false;
    }
    const std::string response = DigestResponse(user, realm, password, method, uri, nonce);
    const std::string header = AuthorizationHeader(proxy, user, realm, uri, nonce, response, values["opaque"]);

    std::string resubmitted = request;
    // The proxy lines go first. RemoveHeaderLines locates a line by its text, and a plain
    // Authorization line could otherwise be found inside a Proxy-Authorization line with the same
    // content.
    RemoveHeaderLines(resubmitted, "Proxy-Authorization:");
    RemoveHeaderLines(resubmitted, "Authorization:");
    const size_t firstLine = resubmitted.find("\r\n");
    // Last point of refusal. The dialog's Via, sequence number and remote URI change only after
    // it.
    if (firstLine == std::string::npos) return false;
    resubmitted.insert(firstLine + 2, header + "\r\n");
    m_Dialog.m_sVia = NewVia(m_Dialog.m_sLocalIp);
    const std::string via = HeaderLine(resubmitted, "Via:");
    // The old line is replaced together with its CRLF, so m_sVia has to bring its own line end.
    // The CSeq replacement below leaves the CRLF in place.
    if (!via.empty()) resubmitted.replace(resubmitted.find(via), via.size() + 2, m_Dialog.m_sVia);
    const std::string cseq = HeaderLine(resubmitted, "CSeq:");
    if (!cseq.empty()) {
        // The new request needs a higher number than the challenged one. With m_nNextSeq at 5 the
        // line becomes "CSeq: 5 REGISTER" and the next request gets 6.
        resubmitted.replace(resubmitted.find(cseq), cseq.size(), "CSeq: " + std::to_string(m_Dialog.m_nNextSeq++) + " " + method);
    }
    // The answer to the resubmitted request brings its own To tag.
    const size_t tag = m_Dialog.m_sRemoteUri.find(";tag=");
    if (tag != std::string::npos) {
        // The search starts after the five characters of ";tag=", so it finds the tag's end and
        // not its own semicolon. "<sip:a@h>;tag=xy;p=1" becomes "<sip:a@h>;p=1".
        const size_t end = m_Dialog.m_sRemoteUri.find_first_of(";>", tag + 5);
        m_Dialog.m_sRemoteUri.erase(tag, end == std::string::npos ? std::string::npos : end - tag);
    }
    // The challenged INVITE's transaction ends with its ACK before the new
    // request starts one (a peer may insist on that order).
    if (!ack.empty()) SendPacket(ack, m_Dialog.m_sReplyHost, false);
    SendPacket(resubmitted, m_Dialog.m_sReplyHost, true);
    m_bAuthResubmitted = true;
    m_pChannel->log(LOG_INFO, "Resubmitted packet with authentication\n");
    return true;
}
