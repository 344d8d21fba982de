/*
 * Makes the synthesizer and recognizer sessions, lends them out from two pools, runs the server
 * threads and answers version 2 calls. m_Sessions owns the sessions until Shutdown, while the
 * pools and the version 2 table hold plain pointers to them, each under a mutex of its own.
 * Construction fills the pools, StartThreads comes after it, and Shutdown stops the threads before
 * it destroys what they use. A version 2 call passes through OfferCall, CallConnected and
 * CallReleased: the first enters its channel identifier in the table and the last takes it out.
 */
#include "ServerContext.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AppHandler.h"
#include "AsrBase.h"
#include "ClassChannel.h"
#include "ClassInstance.h"
#include "ClientConnection.h"
#include "ClientListener.h"
#include "HouseKeeper.h"
#include "PlatformBase.h"
#include "PlatformBaseCc.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "UdpHandler.h"
#include "MrcpLog.h"
#include "TarnUtils.h"
#include "TtsBase.h"

namespace {

// The pool size when the key is 0 or absent.
constexpr int kDefaultChannels = 4;

const char* KindName(MrcpSession::Kind kind) { return kind == MrcpSession::SYNTHESIZER ? "a tts" : "an asr"; }

}  // namespace

ServerContext::ServerContext(ClassInstance* instance, TtsBase* tts, AsrBase* asr)
    : m_pInstance(instance), m_pTts(tts), m_pAsr(asr) {
    const std::string adapter = GetOption("Adapter");
    TarnUtils::m_sAdapter = adapter.empty() ? "0" : adapter;
    const std::string address = GetOption("LocalIpAddress");
    if (!address.empty()) TarnUtils::m_sMyIpAddress = address;
    // Only a value that reads as 2 selects version 2. An absent key reads as 0 and gives version
    // 1, and so does 3.
    m_nVersion = atoi(GetOption("MrcpVersion").c_str()) == 2 ? 2 : 1;
    const struct {
        MrcpSession::Kind kind;
        const char* technology;
        const char* channels;
        bool loaded;
    } pools[] = {{MrcpSession::SYNTHESIZER, "TtsTechnology", "TtsChannels", tts != nullptr},
                 {MrcpSession::RECOGNIZER, "AsrTechnology", "AsrChannels", asr != nullptr}};
    // The lock is held while sessions are built and handed to the engines. The mutex is not
    // recursive, so none of that code may call back into the pool methods on this thread.
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    for (const auto& pool : pools) {
        // A pool needs both the technology key and a loaded engine. Otherwise it stays empty and
        // TakeSession returns null for that kind.
        if (GetOption(pool.technology).empty() || !pool.loaded) continue;
        int count = atoi(GetOption(pool.channels).c_str());
        if (count <= 0) {
            MrcpLog(LOG_WARNING, "%s is 0 or absent, %d sessions made\n", pool.channels, kDefaultChannels);
            count = kDefaultChannels;
        }
        for (int i = 0; i < count; ++i) {
            auto session = std::make_unique<MrcpSession>(this, pool.kind);
            if (!session->IsUsable()) {
                MrcpLog(LOG_ERROR, "Unable to make the channel of session %d\n", i);
                // The first failure ends this pool but keeps what was made: with 8 wanted and a
                // failure at i = 5, the pool has 5 sessions. The other pool is still tried.
                break;
            }
            if (pool.kind == MrcpSession::SYNTHESIZER) {
                tts->AddSession(session.get());
            } else {
                asr->InitSession(session.get());
            }
            // ReturnSession ignores a session with this flag set, so a free session cannot enter
            // the pool twice.
            session->m_bPooled = true;
            // The plain pointer is taken before the move on the next line, which leaves session
            // null. The object itself stays where it is when m_Sessions grows.
            m_Pools[pool.kind].push_back(session.get());
            m_Sessions.push_back(std::move(session));
        }
        // The size is what was really made, not the configured count, so UsagePeak starts at 0.
        m_nPoolSize[pool.kind] = m_Pools[pool.kind].size();
        m_nLowestFree[pool.kind] = m_nPoolSize[pool.kind];
    }
}

ServerContext::~ServerContext() { Shutdown(); }

std::string ServerContext::GetOption(const std::string& key) const { return m_pInstance->GetOption("Environment", key); }

std::string ServerContext::GetInstanceOption(const std::string& section, const std::string& key) const {
    return m_pInstance->GetOption(section, key);
}

std::string ServerContext::GetServerAddress() const {
    // There is a listener only in version 1 after StartThreads. Before that, and in version 2, the
    // port is given as 0.
    const int port = m_pListener ? m_pListener->GetPort() : 0;
    return TarnUtils::GetMyIpAddress() + ":" + std::to_string(port);
}

void ServerContext::StartThreads() {
    TarnXercesHelper* config = m_pInstance->GetConfig();
    // The housekeeper exists before clients can get in, because the sessions' channels report
    // activity to it.
    m_pHouseKeeper = std::make_unique<HouseKeeper>(this, config);
    m_pHouseKeeper->Run();
    if (m_nVersion != 2) {
        m_pListener = std::make_unique<ClientListener>(this, config);
        m_pListener->Open();
        m_pListener->Run();
    } else {
        m_pAppHandler = std::make_unique<AppHandler>(this, config, m_pInstance->GetName() + "-app-hdlr");
        m_pAppHandler->Run();
    }
    // Picks the first recognizer session, or the first session when there is no recognizer. With
    // two synthesizers followed by two recognizers, the third session is chosen. Only its call
    // control finishes the initialization, so that happens once for all sessions.
    MrcpSession* first = nullptr;
    for (auto& session : m_Sessions)
        if (first == nullptr || (session->GetKind() == MrcpSession::RECOGNIZER && first->IsSynthesizer()))
            first = session.get();
    if (first != nullptr && first->GetChannel()->GetCallControl() != nullptr)
        first->GetChannel()->GetCallControl()->FinishInitialization();
    MrcpLog(LOG_INFO, "VESK MRCP V%d server: ready.\n", m_nVersion);
}

void ServerContext::StopThreads() {
    // The thread objects stay allocated here, so their getters keep working until Shutdown resets
    // them. Each is null if its thread was not started.
    if (m_pListener) m_pListener->Stop();
    if (m_pAppHandler) m_pAppHandler->StopAndWait();
    if (m_pHouseKeeper) m_pHouseKeeper->Stop();
}

void ServerContext::Shutdown() {
    StopThreads();
    // The sessions go before the engines: no channel thread calls an
    // engine afterwards.
    m_pListener.reset();
    m_pAppHandler.reset();
    {
        // Emptied under the lock before the sessions are destroyed, so TakeSession returns null
        // from here on and not a dead pointer.
        std::lock_guard<std::mutex> hold(m_PoolMutex);
        m_Pools[0].clear();
        m_Pools[1].clear();
    }
    m_Sessions.clear();
    // Last: a session's channel tells it of activity until it goes.
    m_pHouseKeeper.reset();
}

// ---------------------------------------------------------------------------
// Pools

MrcpSession* ServerContext::TakeSession(MrcpSession::Kind kind) {
    if ((kind == MrcpSession::SYNTHESIZER && m_pTts == nullptr) || (kind == MrcpSession::RECOGNIZER && m_pAsr == nullptr)) {
        MrcpLog(LOG_WARNING, "Request for tts/asr that does not exist\n");
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    std::deque<MrcpSession*>& pool = m_Pools[kind];
    MrcpSession* session = nullptr;
    if (!pool.empty()) {
        // Sessions leave at the front and come back at the back, so the one that has been free
        // longest goes out next.
        session = pool.front();
        pool.pop_front();
        session->m_bPooled = false;
    }
    // Keeps the low-water mark that UsagePeak subtracts from the pool size. It only falls, and
    // returns do not raise it.
    if (pool.size() < m_nLowestFree[kind]) m_nLowestFree[kind] = pool.size();
    MrcpLog(LOG_INFO, "%s %s session at %p, %d left\n", session != nullptr ? "Provided" : "Refused to provide",
        KindName(kind), static_cast<void*>(session), static_cast<int>(pool.size()));
    return session;
}

void ServerContext::ReturnSession(MrcpSession* session) {
    if (session == nullptr) return;
    // Done before the lock is taken, so nothing that SetState sets off runs with m_PoolMutex held.
    // It also happens for a session that is already in the pool.
    session->GetChannel()->SetState(CS_RELEASED);
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    // A session goes back once, however many paths end it.
    if (session->m_bPooled.exchange(true)) return;
    std::deque<MrcpSession*>& pool = m_Pools[session->GetKind()];
    pool.push_back(session);
    MrcpLog(LOG_INFO, "Returned %s session, now have %d\n", KindName(session->GetKind()), static_cast<int>(pool.size()));
}

size_t ServerContext::FreeCount(MrcpSession::Kind kind) {
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    return m_Pools[kind].size();
}

std::vector<MrcpSession*> ServerContext::GetPoolSessions(MrcpSession::Kind kind) {
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    // A copy, so the caller can walk it without the lock. A session in it may be taken meanwhile,
    // but the pointers stay valid until Shutdown.
    return std::vector<MrcpSession*>(m_Pools[kind].begin(), m_Pools[kind].end());
}

std::string ServerContext::UsagePeak() {
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    // A pool of 8 that once fell to 3 free, beside an untouched pool of 4, gives "5.0".
    return std::to_string(m_nPoolSize[0] - m_nLowestFree[0]) + "." + std::to_string(m_nPoolSize[1] - m_nLowestFree[1]);
}

// ---------------------------------------------------------------------------
// Version 2 table

MrcpSession* ServerContext::FindById(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_TableMutex);
    auto found = m_Table.find(id);
    if (found != m_Table.end()) return found->second;
    MrcpLog(LOG_INFO, "Unable to find MrcpSession by id '%s'\n", id.c_str());
    return nullptr;
}

void ServerContext::InsertId(const std::string& id, MrcpSession* session) {
    std::lock_guard<std::mutex> hold(m_TableMutex);
    // An id that is already present is pointed at the new session.
    m_Table[id] = session;
}

void ServerContext::EraseId(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_TableMutex);
    if (m_Table.erase(id) != 0) {
        MrcpLog(LOG_INFO, "Erased session with id '%s'\n", id.c_str());
    } else {
        MrcpLog(LOG_INFO, "Unable to find MrcpSession by id '%s' for deletion\n", id.c_str());
    }
}

size_t ServerContext::CountIds() {
    std::lock_guard<std::mutex> hold(m_TableMutex);
    return m_Table.size();
}

namespace {

// The value of an SDP attribute line "a=name:value" ("" when none).
std::string SdpAttribute(const std::string& sdp, const std::string& name) {
    const size_t at = sdp.find("a=" + name + ":");
    if (at == std::string::npos) return "";
    // The 3 counts "a=" and the colon: for "resource" the value begins 11 characters after the
    // match.
    const size_t begin = at + name.size() + 3;
    size_t end = begin;
    while (end < sdp.size() && sdp[end] != '\r' && sdp[end] != '\n') ++end;
    return TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(sdp.substr(begin, std::min<size_t>(end - begin, 1000)), true), false);
}

// A TCP listener on host:port; a port in use gives way to a free one.
int OpenAppListener(const std::string& host, int port, int& bound) {
    // Port 0 on the second attempt lets the system choose a free port. When both attempts fail,
    // bound keeps the caller's value.
    for (int attempt : {port, 0}) {
        const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) return -1;
        const int on = 1;
        // Lets a port be bound again while connections of an earlier call on it still linger in
        // TIME_WAIT.
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(attempt));
        if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) address.sin_addr.s_addr = INADDR_ANY;
        if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(sock, 4) == 0) {
            socklen_t size = sizeof address;
            // Reads back the real port, which is not known beforehand when the system chose it.
            getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
            bound = ntohs(address.sin_port);
            return sock;
        }
        ::close(sock);
    }
    return -1;
}

}  // namespace

int ServerContext::GetSipPort() const {
    for (const auto& session : m_Sessions) {
        // The cast gives null for a call control of another type, and for none at all, so such
        // sessions are passed over.
        auto* sip = dynamic_cast<PlatformSip*>(session->GetChannel()->GetCallControl());
        if (sip != nullptr && sip->GetUdpHandler() != nullptr) return sip->GetUdpHandler()->GetPort();
    }
    return 0;
}

void ServerContext::OfferCall(MrcpSession* session) {
    if (m_nVersion != 2) return;
    ClassChannel* channel = session->GetChannel();
    PlatformBaseCc* cc = channel->GetCallControl();
    if (cc == nullptr) return;
    // The resource the offer asks for decides what the session serves.
    const std::string resource = SdpAttribute(cc->m_sReceivedSdp, "resource");
    // "speechrecog" matches. Anything else, a missing resource line included, is served as a
    // synthesizer.
    const bool recognizer = resource.find("recog") != std::string::npos;
    session->SetKind(recognizer ? MrcpSession::RECOGNIZER : MrcpSession::SYNTHESIZER);
    if (recognizer && m_pAsr != nullptr) m_pAsr->InitSession(session);
    if (!recognizer && m_pTts != nullptr) m_pTts->AddSession(session);
    // This one string is the session's id, its key in the table and the a=channel value in the
    // answer, so the three have to stay equal for FindById to match what the client sends back.
    session->m_sChannelIdentifier = std::to_string(TarnUtils::RandomId()) + std::to_string(TarnUtils::RandomId()) +
                                    (recognizer ? "@speechrecog" : "@speechsynth");
    session->SetId(session->m_sChannelIdentifier);
    // The session is used for call after call, so bytes left from the last one must not run into
    // the new client's first message.
    session->m_ReceiveFraming.Clear();
    session->m_nClientClosed = 0;
    int base = atoi(GetOption("AppPortRange").c_str());
    if (base <= 0) base = 46000;
    // The exchange takes the old socket and marks the field empty in one step, so two threads
    // cannot both get it to close.
    const int old = session->m_nAppListener.exchange(-1);
    if (old >= 0) {
        channel->log(LOG_INFO, "Listener socket open, closing \n");
        TarnUtils::CloseSocket(old);
    }
    const std::string address = TarnUtils::GetMyIpAddress();
    int port = 0;
    // Each channel has its own port: with the default base, channel 3 tries 46003.
    const int listener = OpenAppListener(address, base + channel->GetNumber(), port);
    session->m_nAppListener = listener;
    channel->log(LOG_INFO, "Opened app listener, port %d, socket %d\n", port, listener);
    // The session is with the handler and in the table before the answer goes out, since the
    // client may connect as soon as it has the port.
    if (m_pAppHandler) m_pAppHandler->AddSession(session);
    InsertId(session->m_sChannelIdentifier, session);
    // The audio port is the one the call platform opens for ClientIn.
    std::string speakBase = m_pInstance->GetOption("Environment", "SpeakRtpPortBase");
    // Steps of two leave the odd port free for RTCP: channel 3 gets 44006 by default.
    const int audio = (speakBase.empty() ? 44000 : atoi(speakBase.c_str())) + 2 * channel->GetNumber();
    char sdp[2048];
    // The attributes describe the server's side: passive means the client opens the TCP
    // connection, a recognizer only receives audio and a synthesizer only sends it.
    std::snprintf(sdp, sizeof sdp,
                  "v=0\r\no=client_user 2890844526 2890842808 IN IP4 %s\r\ns=OSTREL VESK MRCPv2/TTS\r\n"
                  "m=application %d TCP/MRCPv2\r\nc=IN IP4 %s\r\na=setup:passive\r\na=connection:new\r\n"
                  "a=channel:%s\r\na=cmid:1\r\nm=audio %d RTP/AVP 0 96\r\nc=IN IP4 %s\r\n"
                  "a=rtpmap:0 pcmu/8000\r\na=%s\r\na=mid:1\r\n\r\n",
                  address.c_str(), port, address.c_str(), session->m_sChannelIdentifier.c_str(), audio, address.c_str(),
                  recognizer ? "recvonly" : "sendonly");
    // The text is stored before the flag and the request that announce it.
    cc->m_sOutgoingSdp = sdp;
    cc->m_bSdpReady = true;
    channel->log(LOG_INFO, "Outgoing sdp len %d\n", static_cast<int>(cc->m_sOutgoingSdp.size()));
    channel->SubmitClientRequest(CCR_ANSWER, 0);
}

void ServerContext::CallConnected(MrcpSession* session) {
    PlatformBaseCc* cc = session->GetChannel()->GetCallControl();
    if (cc == nullptr) return;
    session->Setup(SdpAttribute(cc->m_sReceivedSdp, "resource"));
}

void ServerContext::CallReleased(MrcpSession* session) {
    // A session that never got an offer has no identifier to erase. A repeated release only logs
    // that the id was not found.
    if (!session->m_sChannelIdentifier.empty()) EraseId(session->m_sChannelIdentifier);
    if (m_pAppHandler) m_pAppHandler->RemoveSession(session);
}

// ---------------------------------------------------------------------------
// Reports

void ServerContext::ReportSessions() {
    if (m_nVersion == 2) {
        MrcpLog(LOG_INFO, "Total %d trans ids in tables\n", static_cast<int>(CountIds()));
        MrcpLog(LOG_INFO, "App handler sessions %d\n", m_pAppHandler ? static_cast<int>(m_pAppHandler->CountSessions()) : 0);
        for (auto& session : m_Sessions)
            session->GetChannel()->log(LOG_INFO, "Session %d, chan status %s\n", session->GetChannel()->GetNumber(),
                                       session->GetChannel()->GetChanStatus().c_str());
        return;
    }
    int synthesizers = 0;
    int recognizers = 0;
    // Version 1 counts the sessions its connections hold rather than what is missing from the
    // pools. Without a listener both counts are 0.
    if (m_pListener) {
        m_pListener->ForEach([&](ClientConnection& connection) {
            int s = 0;
            int r = 0;
            connection.CountSessions(s, r);
            synthesizers += s;
            recognizers += r;
        });
    }
    MrcpLog(LOG_INFO, "Sessions in use: asr %d, tts %d\n", recognizers, synthesizers);
}
