// What the speech engines share beyond their parameters: a session is
// added, reset, silenced and deleted the same way whatever makes its audio.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "TestEngineSessions.h"
#include "TtsBase.h"

// Session derives from TestEngineParams and has Silence(), which drops
// whatever it still has to say.
template <typename Session>
class TestTtsSessions : public TestEngineSessions<TtsBase, Session> {
public:
    explicit TestTtsSessions(const std::set<std::string>& known) : TestEngineSessions<TtsBase, Session>(known) {}

    void AddSession(MrcpSession* session) override {
        std::lock_guard<std::mutex> guard(this->m_mutex);
        this->m_Sessions[session];
    }

    // Forgets the parameters of the request in progress and stops speaking.
    void ResetSession(MrcpSession* session) override {
        std::lock_guard<std::mutex> guard(this->m_mutex);
        Session* state = this->Find(session);
        if (!state) return;
        state->request.clear();
        state->Silence();
    }

    void StopSpeaking(MrcpSession* session) override {
        std::lock_guard<std::mutex> guard(this->m_mutex);
        Session* state = this->Find(session);
        if (state) state->Silence();
    }

    void DeleteSession(MrcpSession* session) override {
        std::lock_guard<std::mutex> guard(this->m_mutex);
        this->m_Sessions.erase(session);
    }
};
