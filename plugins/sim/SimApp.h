// The simulated application plug-in "lom_sim" (UseArchitecture "sim"):
// every operation succeeds and completes after a short delay (the
// configuration key SimDelay, in milliseconds; 20 when missing). It drives
// the engine's run cycle without telephony: test support and the engine's
// built-in demo.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "AppBaseABC.h"
#include "EventAbstr.h"
#include "ThreadABC.h"

class SimApp;

// The completions a worker owes its channels, earliest first.
class SimContext : public ThreadContext {
public:
    explicit SimContext(ThreadABC* worker) : ThreadContext(worker) {}

    struct Completion {
        SimApp* app = nullptr;
        EventAbstr::Event event = EventAbstr::E_UNUSED;
        uint64_t operation = 0;
    };

    void Add(int64_t dueMicros, const Completion& completion) { m_Due.emplace(dueMicros, completion); }
    // Delivers every completion due by now; returns how many were delivered.
    int FireDue();
    // Monotonic micros of the earliest completion (0: none).
    int64_t NextDue() const { return m_Due.empty() ? 0 : m_Due.begin()->first; }
    size_t Pending() const { return m_Due.size(); }
    // Forgets the completions of an application that goes away.
    void Forget(const SimApp* app);

    // The worker's context, made on first use (worker thread only).
    static SimContext* Of(ThreadABC* worker);

private:
    std::multimap<int64_t, Completion> m_Due;
};

class SimApp : public AppBaseABC {
public:
    // The kind of this application (not 0: commands arm their time-outs).
    static constexpr int kKind = 1;
    static constexpr int kDefaultDelayMs = 20;
    static constexpr int kMaxDelayMs = 3600000;

    SimApp(BroxChannel* channel, bool primary);
    ~SimApp() override;

    bool Kill(KillType type) override;
    bool Hangup(std::string how) override;
    bool Answer() override;
    bool TransferCall(std::string destination) override;
    bool Dial(std::string digits) override;
    bool MakeCall(std::string ani, std::string dnis) override;
    bool PlayPrompts(std::string prompts, int flags) override;
    bool Record(std::string message, std::string terminators, std::string maxTime) override;
    bool Recognize(std::string grammar, std::string options) override;
    bool GetDigits(int count, int timeout, bool clear) override;
    bool WaitCall() override;
    bool SendFax(std::string file, std::string a, std::string b, std::string c, bool flag) override;
    bool ReceiveFax(std::string file, std::string a, bool flag) override;
    bool PlayStream(int kind, std::string source) override;
    bool WaitEvent() override;
    bool Route(std::string a, std::string b, std::string c, std::string d, std::string e, std::string f) override;
    bool Cleanup() override;
    bool Run(ThreadABC* worker) override;
    bool Conference(CAType action, long id, std::string party, bool& result, std::string extra, int a,
                    int b) override;
    bool RecordStream(int kind, bool a, bool b, int c, bool d) override;
    bool HandleVxml(VxmlOperation operation, std::string a, std::string b, std::string c, std::string d) override;
    void ProcessUserCommand(std::string command) override;

    bool IsPrimary() const { return m_bPrimary; }
    int GetDelayMs() const { return m_nDelayMs; }
    // Operations started so far (each completes once, unless a later one
    // supersedes it first).
    uint64_t GetOperations() const { return m_nOperation; }
    // Called by the worker's context when a completion is due.
    void Complete(EventAbstr::Event event, uint64_t operation, int newStatus);

private:
    // Schedules the completion of a new operation.
    bool Schedule(EventAbstr::Event event, int statusAfter = 0);

    bool m_bPrimary;
    int m_nDelayMs = kDefaultDelayMs;
    uint64_t m_nOperation = 0;
    std::map<uint64_t, int> m_StatusAfter;  // operation -> status on completion (0: keep)
};
