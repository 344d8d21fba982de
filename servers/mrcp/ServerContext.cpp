#include "ServerContext.h"

#include <cstdlib>

#include "AsrBase.h"
#include "ClassChannel.h"
#include "ClassInstance.h"
#include "ClientConnection.h"
#include "ClientListener.h"
#include "HouseKeeper.h"
#include "PlatformBase.h"
#include "PlatformBaseCc.h"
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
    m_nVersion = atoi(GetOption("MrcpVersion").c_str()) == 2 ? 2 : 1;
    const struct {
        MrcpSession::Kind kind;
        const char* technology;
        const char* channels;
        bool loaded;
    } pools[] = {{MrcpSession::SYNTHESIZER, "TtsTechnology", "TtsChannels", tts != nullptr},
                 {MrcpSession::RECOGNIZER, "AsrTechnology", "AsrChannels", asr != nullptr}};
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    for (const auto& pool : pools) {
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
                break;
            }
            if (pool.kind == MrcpSession::SYNTHESIZER) {
                tts->AddSession(session.get());
            } else {
                asr->InitSession(session.get());
            }
            session->m_bPooled = true;
            m_Pools[pool.kind].push_back(session.get());
            m_Sessions.push_back(std::move(session));
        }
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
    const int port = m_pListener ? m_pListener->GetPort() : 0;
    return TarnUtils::GetMyIpAddress() + ":" + std::to_string(port);
}

void ServerContext::StartThreads() {
    TarnXercesHelper* config = m_pInstance->GetConfig();
    m_pHouseKeeper = std::make_unique<HouseKeeper>(this, config);
    m_pHouseKeeper->Run();
    if (m_nVersion != 2) {
        m_pListener = std::make_unique<ClientListener>(this, config);
        m_pListener->Open();
        m_pListener->Run();
    }
    MrcpSession* first = nullptr;
    for (auto& session : m_Sessions)
        if (first == nullptr || (session->GetKind() == MrcpSession::RECOGNIZER && first->IsSynthesizer()))
            first = session.get();
    if (first != nullptr && first->GetChannel()->GetCallControl() != nullptr)
        first->GetChannel()->GetCallControl()->FinishInitialization();
    MrcpLog(LOG_INFO, "VESK MRCP V%d server: ready.\n", m_nVersion);
}

void ServerContext::StopThreads() {
    if (m_pListener) m_pListener->StopAndWait();
    if (m_pHouseKeeper) m_pHouseKeeper->StopAndWait();
}

void ServerContext::Shutdown() {
    StopThreads();
    // The sessions go before the engines: no channel thread calls an
    // engine afterwards.
    m_pListener.reset();
    m_pHouseKeeper.reset();
    {
        std::lock_guard<std::mutex> hold(m_PoolMutex);
        m_Pools[0].clear();
        m_Pools[1].clear();
    }
    m_Sessions.clear();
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
        session = pool.front();
        pool.pop_front();
        session->m_bPooled = false;
    }
    if (pool.size() < m_nLowestFree[kind]) m_nLowestFree[kind] = pool.size();
    MrcpLog(LOG_INFO, "%s %s session at %p, %d left\n", session != nullptr ? "Provided" : "Refused to provide",
        KindName(kind), static_cast<void*>(session), static_cast<int>(pool.size()));
    return session;
}

void ServerContext::ReturnSession(MrcpSession* session) {
    if (session == nullptr) return;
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
    return std::vector<MrcpSession*>(m_Pools[kind].begin(), m_Pools[kind].end());
}

std::string ServerContext::UsagePeak() {
    std::lock_guard<std::mutex> hold(m_PoolMutex);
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

void ServerContext::OfferCall(MrcpSession*) {}
void ServerContext::CallConnected(MrcpSession*) {}
void ServerContext::CallReleased(MrcpSession*) {}

// ---------------------------------------------------------------------------
// Reports

void ServerContext::ReportSessions() {
    if (m_nVersion == 2) {
        MrcpLog(LOG_INFO, "Total %d trans ids in tables\n", static_cast<int>(CountIds()));
        return;
    }
    int synthesizers = 0;
    int recognizers = 0;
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
