// A test rig for script commands: a Globals object with a small
// configuration, an engine log, a manual clock, workers whose channels get
// a do-nothing application, and a script registered through the parser's
// keyword table. The test thread plays each worker's thread (it runs the
// active-channel scan and the time-out queue itself) unless a test starts
// threads of its own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "ChannelVariables.h"
#include "CommandABC.h"
#include "Globals.h"
#include "ScriptParser.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnXercesHelper.h"
#include "TestSupport.h"
#include "ThreadABC.h"
#include "VruLog.h"
#include "WorkerListUse.h"
#include "platform/Clock.h"

namespace rig {

// An application that completes nothing by itself: the tests deliver the
// events. Its kind is not the simulated one, so commands arm time-outs.
class TestApp : public AppBaseABC {
public:
    explicit TestApp(BroxChannel* channel) : AppBaseABC(channel) {
        m_nKind = 1;
        SetStatus(OnHook);
    }
    bool Kill(KillType) override { return true; }
    bool Hangup(std::string) override { return true; }
    bool Answer() override { return true; }
    bool TransferCall(std::string) override { return true; }
    bool Dial(std::string) override { return true; }
    bool MakeCall(std::string, std::string) override { return true; }
    bool PlayPrompts(std::string, int) override { return true; }
    bool Record(std::string, std::string, std::string) override { return true; }
    bool Recognize(std::string, std::string) override { return true; }
    bool GetDigits(int, int, bool) override { return true; }
    bool WaitCall() override { return true; }
    bool SendFax(std::string, std::string, std::string, std::string, bool) override { return true; }
    bool ReceiveFax(std::string, std::string, bool) override { return true; }
    bool PlayStream(int, std::string) override { return true; }
    bool WaitEvent() override {
        ++m_nWaits;
        return true;
    }
    bool Route(std::string, std::string, std::string, std::string, std::string, std::string) override { return true; }
    bool Cleanup() override { return true; }
    bool Run(ThreadABC*) override { return true; }
    bool Conference(CAType, long, std::string, bool&, std::string, int, int) override { return true; }
    bool RecordStream(int, bool, bool, int, bool) override { return true; }
    bool HandleVxml(VxmlOperation, std::string, std::string, std::string, std::string) override { return true; }

    int m_nWaits = 0;
};

inline AppBaseABC* CreateTestApp(BroxChannel* channel, bool) { return new TestApp(channel); }

// An application that notes every operation a command asks of it, as
// "Name(arg|arg|...)@status" (the application's status when called), and
// answers each with m_bResult. Conference reports m_bConferenceWaits as
// its "done" flag. Local states set through SetLocalState are noted too.
class RecordingApp : public TestApp {
public:
    explicit RecordingApp(BroxChannel* channel, int kind = 1) : TestApp(channel) { m_nKind = kind; }

    bool Kill(KillType type) override { return Note("Kill", {N(type)}); }
    bool Hangup(std::string how) override { return Note("Hangup", {how}); }
    bool Answer() override { return Note("Answer", {}); }
    bool TransferCall(std::string to) override { return Note("TransferCall", {to}); }
    bool Dial(std::string digits) override { return Note("Dial", {digits}); }
    bool MakeCall(std::string ani, std::string dnis) override { return Note("MakeCall", {ani, dnis}); }
    bool PlayPrompts(std::string prompts, int timeout) override { return Note("PlayPrompts", {prompts, N(timeout)}); }
    bool Record(std::string message, std::string terminators, std::string maxTime) override {
        return Note("Record", {message, terminators, maxTime});
    }
    bool Recognize(std::string grammar, std::string format) override { return Note("Recognize", {grammar, format}); }
    bool GetDigits(int count, int timeout, bool clear) override {
        return Note("GetDigits", {N(count), N(timeout), N(clear)});
    }
    bool WaitCall() override { return Note("WaitCall", {}); }
    bool SendFax(std::string file, std::string format, std::string pages, std::string resolution,
                 bool notStreamed) override {
        return Note("SendFax", {file, format, pages, resolution, N(notStreamed)});
    }
    bool ReceiveFax(std::string file, std::string format, bool notStreamed) override {
        return Note("ReceiveFax", {file, format, N(notStreamed)});
    }
    bool Route(std::string a, std::string b, std::string c, std::string d, std::string e, std::string f) override {
        return Note("Route", {a, b, c, d, e, f});
    }
    bool Cleanup() override { return Note("Cleanup", {}); }
    bool Conference(CAType kind, long parameter, std::string method, bool& done, std::string name, int minimum,
                    int maximum) override {
        done = m_bConferenceWaits;
        return Note("Conference", {N(kind), N(parameter), method, name, N(minimum), N(maximum)});
    }
    bool HandleVxml(VxmlOperation operation, std::string ani, std::string dnis, std::string uui,
                    std::string page) override {
        return Note("HandleVxml", {N(operation), ani, dnis, uui, page});
    }
    void SetLocalState(LocalState state) override {
        m_States.push_back(state);
        SetLocalStateValue(state);
    }

    // The noted calls joined by " ".
    std::string Calls() const {
        std::string all;
        for (const std::string& call : m_Calls) all += (all.empty() ? "" : " ") + call;
        return all;
    }

    std::vector<std::string> m_Calls;
    std::vector<int> m_States;
    bool m_bResult = true;
    bool m_bConferenceWaits = true;

private:
    static std::string N(long long value) { return std::to_string(value); }
    bool Note(const std::string& name, const std::vector<std::string>& args) {
        std::string call = name + "(";
        for (size_t i = 0; i < args.size(); ++i) call += (i == 0 ? "" : "|") + args[i];
        m_Calls.push_back(call + ")@" + N(GetStatus()));
        return m_bResult;
    }
};

// One command of a test script: the keyword and its attributes.
struct Cmd {
    std::string keyword;
    CommandABC::OptionMap options;
};

// A VARIABLE command that appends text to "$t" (labelled when label is given).
inline Cmd Append(const std::string& text, const std::string& label = "") {
    Cmd cmd{"VARIABLE", {{"VariableName", "$t"}, {"Operation", "Concat"}, {"Value", text}}};
    if (!label.empty()) cmd.options["Label"] = label;
    return cmd;
}

// A command that starts nothing and waits for the test to complete it: its
// State notes its number in "$trail" and its channel's number in Order(),
// then completes at once only in Mode "Asynchronous".
class Probe : public CommandABC {
public:
    explicit Probe(const OptionMap& options) : CommandABC(options) {}
    void State(BroxChannel* channel) const override {
        if (!PrepareState(channel)) return;
        channel->SetVariable("$trail", channel->GetVariable("$trail") + std::to_string(GetNumber()) + ";");
        Order().push_back(channel->GetNumber());
        InvokeAsyncMode(channel);
    }
    static std::vector<int>& Order() {
        static std::vector<int> order;
        return order;
    }
};

// Channel variables from a map, for code that only reads them.
struct MapVariables : ChannelVariables {
    std::map<std::string, std::string> values;
    std::string GetVariable(const std::string& name) const override {
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }
};

class ScriptRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TarnGlobals::InitStatic();
        TarnLog::MakeDir("logs");
    }

    void SetUp() override {
        Probe::Order().clear();
        tarn::plat::Clock::SetSource(&m_Clock);
        char name[] = "brox-test";
        char* argv[] = {name, nullptr};
        g_pGlobals = new Globals(1, argv);
        LoadProperties(Properties());
        g_pGlobals->SetInstanceName("rig");
        g_pGlobals->SetLog(new VruLog(0, "rig"));
        CommandABC::CleanGlobals();
        BroxChannel::SetFactory(&CreateTestApp);
        if (g_threads == nullptr) {
            g_threads = new std::vector<ThreadABC*>();
        }
    }

    void TearDown() override {
        Reset();
        delete g_pGlobals;
        g_pGlobals = nullptr;
        tarn::plat::Clock::SetSource(nullptr);
    }

    // Forgets the workers, their channels and the script.
    void Reset() {
        // As the main thread between runs: no one else looks at the list.
        WorkerListUse::Close();
        g_threads->clear();
        m_Workers.clear();
        CommandABC::CleanGlobals();
    }

    // The configuration properties of the test (XML elements).
    virtual std::string Properties() const {
        return "<Instance Name=\"rig\"/><UseArchitecture Value=\"test\"/><NumberOfThreads Value=\"1\"/>"
               "<NumberOfChannels Value=\"1\"/><TimeoutGranularity Value=\"1\"/>"
               "<MaxErrorsAllowed Value=\"1000\"/><MaxErrorsAllowedPerChan Value=\"1000\"/><LogLevel Value=\"info\"/>";
    }

    static void LoadProperties(const std::string& properties) {
        vesk::test::WriteFile("props.xml", "<?xml version=\"1.0\"?>\n<BROXScript><Properties>" + properties +
                                               "</Properties><CallScripts><Receiver/></CallScripts></BROXScript>\n");
        g_pGlobals->ReplaceConfigStore(std::make_unique<TarnXercesHelper>());
        g_pGlobals->GetConfigStore()->ParseBroxConfigFile("props.xml", false);
    }

    // A worker with its channels, listed in g_threads.
    ThreadABC* AddWorker(int channels) {
        const int number = static_cast<int>(m_Workers.size()) + 1;
        m_Workers.push_back(std::make_unique<ThreadABC>(number, nullptr, channels));
        g_threads->push_back(m_Workers.back().get());
        WorkerListUse::Open();
        return m_Workers.back().get();
    }

    BroxChannel* Channel(size_t worker = 0, size_t position = 0) {
        return m_Workers.at(worker)->GetChannels().at(position);
    }

    // Registers the script through the parser's keyword table; returns the
    // commands in number order.
    static std::vector<const CommandABC*> Script(const std::vector<Cmd>& commands) {
        std::vector<const CommandABC*> made;
        for (const Cmd& cmd : commands) {
            CommandABC::Factory factory = FindCommandFactory(cmd.keyword);
            EXPECT_NE(factory, nullptr) << cmd.keyword;
            if (factory == nullptr) {
                continue;
            }
            CommandABC::OptionMap options = cmd.options;
            options["commandname"] = cmd.keyword;
            CommandABC* command = factory(options);
            CommandABC::AddCommand(command);
            made.push_back(command);
        }
        return made;
    }

    // Runs the worker's queued work (events, releases, resumed chains)
    // until none is left.
    static void Pump(ThreadABC* worker) {
        for (int round = 0; round < 10000 && worker->GetActiveQueueSize() > 0; ++round) {
            ThreadABC::ActiveChannelsScan(worker);
        }
    }
    void PumpAll() {
        for (int round = 0; round < 4; ++round) {
            for (auto& worker : m_Workers) Pump(worker.get());
        }
    }

    // Starts a channel on the calling thread (as the worker does) and runs
    // what follows from it.
    static void StartChannel(BroxChannel* channel) {
        channel->Start();
        Pump(channel->GetWorker());
    }

    // Moves the clock and fires the due time-outs of every worker.
    void Advance(int64_t ms) {
        m_Clock.AdvanceMillis(ms);
        for (auto& worker : m_Workers) {
            ThreadABC::ProcessTimeouts(worker.get());
            Pump(worker.get());
        }
    }

    // The text of a worker's log (channel lines go there).
    std::string WorkerLog(size_t worker = 0) const {
        return vesk::test::ReadFile(m_Workers.at(worker)->GetLog()->GetFileName());
    }

    tarn::plat::ManualClock m_Clock;
    std::vector<std::unique_ptr<ThreadABC>> m_Workers;
};

}  // namespace rig
