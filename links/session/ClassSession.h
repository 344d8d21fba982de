// One call session of the session link: a session of the manager library
// tied to one channel of the channel layer (the session owns the channel)
// and to the client that owns the pool. It carries the state of the
// client's transition table, sets and clears time-outs on the client's
// timer, reports CSTA events and carries out external dial requests.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "TarnCounter.h"
#include "VeskSession.h"

#define CHANBRIDGE_API __attribute__((visibility("default")))

class ClassChannel;
class ClassClient;

// A time-out kind, below 100; 1 in ClearTimeout means all of the session's.
typedef int ClassSessionTimeoutType;

class CHANBRIDGE_API ClassSession : public VeskSession, public TarnCounter {
public:
    // The channel records the session (user attribute 102).
    ClassSession(ClassClient* client, ClassChannel* channel);
    // Deletes the channel (when it still has it).
    ~ClassSession() override;

    std::string GetAsString() override;
    // VeskSession's text + " cs " + the state.
    std::string GetSessionInfo() override;
    void TransactionEnd() override;
    void TransactionNew() override;
    virtual size_t GetSize() { return sizeof(ClassSession); }
    virtual void TimeoutExpired(ClassSessionTimeoutType type, const std::string& comment);
    // Only "Dial" [transaction id, digits] does something; always 0.
    int ExecuteExternal(const std::string& operation, const std::vector<std::string>& data) override;

    // Timer id = type + channel number * 1000.
    void SetTimeout(ClassSessionTimeoutType type, unsigned ms, const std::string& comment);
    void ClearTimeout(ClassSessionTimeoutType type);
    // Also raises the channel's last activity to now when it is older.
    void SetLastActivityTime();
    void SendCstaEvent(int type, const std::vector<std::string>& data);
    void ReportCstaEvent(int event);

    ClassClient* GetClient() const { return m_pClient; }
    ClassChannel* GetChannel() const { return m_pChannel; }
    // Gives the channel up (to a session that replaces this one).
    ClassChannel* ReleaseChannel();
    std::string GetDevice() const;

    // The state of the client's transition table.
    std::atomic<int> m_nState{0};
    // Kept out of the watchdog, and ended by it.
    std::atomic<bool> m_bUncontrolled{false};
    std::atomic<bool> m_bTerminated{false};
    // The transaction came from a peer (a launched page), not from a call
    // on the channel: the peer's end of it ends it here too.
    std::atomic<bool> m_bPeerStarted{false};
    long long GetSerial() const { return m_nSerial; }

private:
    void RaiseChannelActivity();

    ClassClient* m_pClient;
    ClassChannel* m_pChannel;
    long long m_nSerial;
};
