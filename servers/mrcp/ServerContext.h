// The speech server's context: the two session pools (synthesizer and
// recognizer), the engines, the version 2 session table and the server
// threads.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MrcpSession.h"

class AppHandler;
class AsrBase;
class ClassInstance;
class ClientListener;
class HouseKeeper;
class TarnXercesHelper;
class TtsBase;

class ServerContext {
public:
    // Reads the Environment keys of the instance and builds the pools of
    // the loaded engines (either may be null).
    ServerContext(ClassInstance* instance, TtsBase* tts, AsrBase* asr);
    virtual ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    // Starts the housekeeper and the listener (version 1) or the
    // application handler (version 2), and the call platform once.
    void StartThreads();
    // Stops the threads (the sessions stay).
    void StopThreads();
    // Stops the threads and clears every session (the engines stay).
    void Shutdown();

    ClassInstance* GetInstance() const { return m_pInstance; }
    // Environment/key of the instance ("" when absent).
    std::string GetOption(const std::string& key) const;
    std::string GetInstanceOption(const std::string& section, const std::string& key) const;
    int GetVersion() const { return m_nVersion; }
    TtsBase* GetTts() const { return m_pTts; }
    AsrBase* GetAsr() const { return m_pAsr; }
    ClientListener* GetListener() const { return m_pListener.get(); }
    HouseKeeper* GetHouseKeeper() const { return m_pHouseKeeper.get(); }
    AppHandler* GetAppHandler() const { return m_pAppHandler.get(); }
    // Version 2: the SIP port of the call platform (0 when none).
    int GetSipPort() const;
    // The address and port the server names in its events ("SERV").
    std::string GetServerAddress() const;

    // ---- Pools ----
    MrcpSession* TakeSession(MrcpSession::Kind kind);
    void ReturnSession(MrcpSession* session);
    size_t FreeCount(MrcpSession::Kind kind);
    // "%d.%d": the most sessions of each kind ever in use at once.
    std::string UsagePeak();
    const std::vector<std::unique_ptr<MrcpSession>>& GetSessions() const { return m_Sessions; }
    std::vector<MrcpSession*> GetPoolSessions(MrcpSession::Kind kind);

    // ---- Version 2 table ----
    MrcpSession* FindById(const std::string& id);
    void InsertId(const std::string& id, MrcpSession* session);
    void EraseId(const std::string& id);
    size_t CountIds();

    // ---- Calls (version 2) ----
    void OfferCall(MrcpSession* session);
    void CallConnected(MrcpSession* session);
    void CallReleased(MrcpSession* session);

    // ---- Reports ----
    void ReportSessions();
    // Server sequence for version 1 events.
    int NextServerSequence() { return m_nServerSequence.fetch_add(1); }
    // Synthesis operations in progress.
    std::atomic<int> m_nSynthesizing{0};

private:
    ClassInstance* m_pInstance;
    TtsBase* m_pTts;
    AsrBase* m_pAsr;
    int m_nVersion = 1;
    std::vector<std::unique_ptr<MrcpSession>> m_Sessions;

    std::mutex m_PoolMutex;
    std::deque<MrcpSession*> m_Pools[2];
    size_t m_nPoolSize[2] = {0, 0};
    size_t m_nLowestFree[2] = {0, 0};

    std::mutex m_TableMutex;
    std::map<std::string, MrcpSession*> m_Table;

    std::atomic<int> m_nServerSequence{0};
    std::unique_ptr<HouseKeeper> m_pHouseKeeper;
    std::unique_ptr<ClientListener> m_pListener;
    std::unique_ptr<AppHandler> m_pAppHandler;
};
