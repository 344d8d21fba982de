// speechlane's client: the MRCP link. It receives the MRCP requests the
// channels' controllers send as manager messages, writes them to the
// speech server over TCP (one shared connection, or one per session), and
// passes every reply and server event back to the controller of the right
// session as a manager message of type 5. Replies find their session by
// the CSeq of the request they answer, server events by their Session id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassClient.h"

class MrcpCommunicator;
class MrcpSession;

class CHANBRIDGE_API MrcpClient : public ClassClient {
public:
    explicit MrcpClient(Manager* manager);
    ~MrcpClient() override;

    void RequestStop() override;
    void HandleClientRequest(ManagerMsg* message, const std::string& sessionId) override;
    void HandleUserCommand(const std::string& text) override;
    std::string GetSizes() override;
    std::string GetVersion() override;
    void HandleCommand(const std::vector<std::string>& words) override;
    void ClassCientAddVormResources() override;
    void ClientInitSessions() override;
    void ClassClientHook() override;
    virtual void UpdateMrcpVormResources();

    void SendRequest(ManagerMsg* message, MrcpSession* session);
    void SendRequestText(const std::string& text, int type, MrcpSession* session);
    // The text with its first host token replaced by the server address,
    // encoded runs decoded into bytes.
    std::string ResolveHostToken(const std::string& text) const;

    void AttachSequence(long seq, MrcpSession* session);
    MrcpSession* DetachSequence(long seq);
    MrcpSession* FindSessionById(const std::string& id);
    void AttachSessionId(MrcpSession* session, const std::string& id);
    void ClearSessionId(const std::string& id);
    void EraseSessionId(MrcpSession* session);
    bool IsOldSession(const std::string& id);
    void AddOldSession(const std::string& id);
    void CountSetupDuration(long seconds);
    std::map<long, long> GetSetupDurations();

    MrcpCommunicator* GetCommunicator() const { return m_pCommunicator.get(); }
    std::vector<MrcpSession*> GetMrcpSessions() const;
    const std::vector<std::string>& GetCapabilities() const { return m_Capabilities; }
    long m_nDelayMs = 0;

private:
    void DeleteCommunicator();

    std::unique_ptr<MrcpCommunicator> m_pCommunicator;
    std::mutex m_SeqMutex;
    std::map<long, MrcpSession*> m_Sequences;
    std::mutex m_IdMutex;
    std::map<std::string, MrcpSession*> m_SessionIds;
    std::mutex m_OldMutex;
    std::map<std::string, long> m_OldSessions;
    long m_nLastPurge = 0;
    std::mutex m_DurationMutex;
    std::map<long, long> m_SetupDurations;
    std::vector<std::string> m_Capabilities;
    std::string m_sType;
    long m_nLastVormUpdate = 0;
    mutable std::mutex m_PoolMutex;
    std::vector<MrcpSession*> m_MrcpSessions;
};
