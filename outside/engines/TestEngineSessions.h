// What the engines share: their sessions under one lock, and the header
// parameters each session keeps for the next request or for good.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "TarnUtils.h"

class MrcpSession;

// The parameters of one session (names in lower case).
struct TestEngineParams {
    std::map<std::string, std::string> persistent;
    std::map<std::string, std::string> request;

    // A header name as the engines keep it: lower case, without blanks or
    // the colon of a header label ("Voice-Name:" is "voice-name").
    static std::string KeyOf(const std::string& name) {
        std::string key = TarnUtils::ToLower(TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(name, true), false));
        while (!key.empty() && (key.back() == ':' || key.back() == ' ')) key.pop_back();
        return key;
    }

    // The value for the request in progress: a value for the next request
    // hides the session's own ("" when neither is set).
    std::string ValueOf(const std::string& key) const {
        for (const auto* params : {&request, &persistent}) {
            auto found = params->find(key);
            if (found != params->end()) return found->second;
        }
        return std::string();
    }
};

// Base is the engine interface (TtsBase or AsrBase); Session derives from
// TestEngineParams. Known names the parameters the engine takes.
template <typename Base, typename Session>
class TestEngineSessions : public Base {
public:
    explicit TestEngineSessions(const std::set<std::string>& known) : m_Known(known) {}

    int32_t SetParam(MrcpSession* session, const std::string& name, const std::string& value,
                     bool persistent) override {
        const std::string key = TestEngineParams::KeyOf(name);
        std::lock_guard<std::mutex> guard(m_mutex);
        Session* state = Find(session);
        if (!state || m_Known.count(key) == 0 || !Accepts(key, value)) return Base::kParamNotTaken;
        (persistent ? state->persistent : state->request)[key] = value;
        return 0;
    }

    // A value for the next request hides the session's own.
    void GetParam(MrcpSession* session, const std::string& name, std::string& value) override {
        const std::string key = TestEngineParams::KeyOf(name);
        std::lock_guard<std::mutex> guard(m_mutex);
        value.clear();
        Session* state = Find(session);
        if (state) value = state->ValueOf(key);
    }

protected:
    // Whether the engine takes that value of a known parameter.
    virtual bool Accepts(const std::string& key, const std::string& value) const { return true; }

    // The caller holds m_mutex.
    Session* Find(MrcpSession* session) {
        auto found = m_Sessions.find(session);
        return found == m_Sessions.end() ? nullptr : &found->second;
    }

    std::mutex m_mutex;
    std::map<MrcpSession*, Session> m_Sessions;

private:
    const std::set<std::string>& m_Known;
};
