// The console commands of a loaded script: set (globals, log levels for
// channel lists), log, display channels and timers, application commands,
// exit while running, and kill.
#include <gtest/gtest.h>

#include <string>

#include "ExecutionThread.h"
#include "ScriptRig.h"
#include "ThreadNT.h"
#include "UserCommand.h"

namespace {

// Feeds console lines to UserCommand and checks what they do to globals, channels and logs. Run
// returns what a command prints to standard output, while EngineLogText reads what it wrote to the
// engine log, so each check must look in the right place. Workers added by a test supply the
// channels; without one, some commands answer that no configuration is loaded. Lines that depend
// on the previous line go through ThreadNT::ExecuteLine instead. The last test needs no rig and
// covers the event registry of a script thread.
class UserApp : public rig::TestApp {
public:
    explicit UserApp(BroxChannel* channel) : TestApp(channel) {}
    // Keeps the text so that a test can see what reached the application.
    void ProcessUserCommand(std::string command) override { m_sLast = command; }
    std::string m_sLast;
};
AppBaseABC* CreateUserApp(BroxChannel* channel, bool) { return new UserApp(channel); }

class ConsoleTest : public rig::ScriptRig {
protected:
    // The factory is set before a test adds workers, because the application command test casts a
    // channel's primary application to UserApp.
    void SetUp() override {
        ScriptRig::SetUp();
        BroxChannel::SetFactory(&CreateUserApp);
    }
    // The global status is static and one test sets it to Running, so it is put back before the
    // rig is taken down.
    void TearDown() override {
        Globals::SetGlobalStatus(Globals::Unused);
        ScriptRig::TearDown();
    }
    // The warning level here is what the log level test expects of channels that a command leaves
    // alone.
    std::string Properties() const override {
        return "<Instance Name=\"rig\"/><UseArchitecture Value=\"test\"/><NumberOfChannels Value=\"4\"/>"
               "<LogLevel Value=\"warning\"/>";
    }
    // Returns the whole log file, so lines from earlier commands of the same test are in it too.
    static std::string EngineLogText() { return vesk::test::ReadFile(g_pGlobals->GetLog()->GetFileName()); }
    // The capture covers just this one command. Text that goes to the engine log is not part of
    // the result.
    static std::string Run(const std::string& line) {
        vesk::test::StdoutCapture capture;
        UserCommand(line).Process();
        return capture.Take();
    }
};

TEST_F(ConsoleTest, SetGlobalAndLogLevels) {
    AddWorker(4);
    AddWorker(4);
    // The name is stored in lower case: @Count is found as @count.
    Run("set @Count 5");
    EXPECT_EQ(g_pGlobals->GetVariable("@count"), "5");
    EXPECT_NE(EngineLogText().find("Global '@count' is set to '5'"), std::string::npos);

    // Channel numbers start at 1 and run on across workers, so 7 is the third channel of the
    // second worker. The list mixes a range with a single number: 2, 3, 4 and 7 change and the
    // rest stay at warning.
    Run("set log info 2-4,7");
    for (int number = 1; number <= 8; ++number) {
        const bool set = (number >= 2 && number <= 4) || number == 7;
        EXPECT_EQ(ThreadABC::GetChan(number)->GetLogLevel(), set ? VruLog::V_INFO : VruLog::V_WARNING) << number;
    }
    // An unknown level is logged and ignored, so channel 1 keeps its level.
    Run("set log foo 1");
    EXPECT_NE(EngineLogText().find("Attempt to set log level to 'foo' ignored"), std::string::npos);
    EXPECT_EQ(ThreadABC::GetChan(1)->GetLogLevel(), VruLog::V_WARNING);

    // Without a channel list the level applies to all eight channels and also to the worker and
    // engine logs.
    Run("set log verbose");
    for (int number = 1; number <= 8; ++number) EXPECT_EQ(ThreadABC::GetChan(number)->GetLogLevel(), VruLog::V_VERBOSE);
    EXPECT_EQ(m_Workers[1]->GetLog()->GetLevel(), VruLog::V_VERBOSE);
    EXPECT_EQ(g_pGlobals->GetLog()->GetLevel(), VruLog::V_VERBOSE);
}

TEST_F(ConsoleTest, LogNamesAWorker) {
    AddWorker(4);
    AddWorker(4);
    // Numbers outside the range, 0 included, and a missing number fall back to thread 1, with
    // different messages for the two cases.
    const struct {
        const char* line;
        const char* logged;
        int worker;  // 0-based worker whose log gets the channel state
    } rows[] = {
        {"log x 99", "Thread number is too big, logging thread 1", 0},
        {"log x 0", "Thread number is too big, logging thread 1", 0},
        {"log x", "Thread number not specified, logging thread 1", 0},
        {"log x 2", "Thread 2 is logged.", 1},
    };
    for (const auto& row : rows) {
        Run(row.line);
        EXPECT_NE(EngineLogText().find(row.logged), std::string::npos) << row.line;
    }
    // The bare command lacks even the function word and gets a message of its own.
    Run("log");
    EXPECT_NE(EngineLogText().find("Function has to be specified"), std::string::npos);
}

TEST_F(ConsoleTest, DisplayChannelsCutsLongLists) {
    g_pGlobals->SetConf("NumberOfChannels", "30");
    AddWorker(30);
    Run("display channels");
    const std::string log = EngineLogText();
    EXPECT_NE(log.find("Channel summary for thread 1 - 'Created'"), std::string::npos) << log;
    // Channels that share a status are put on one line. With 30 of them the count is still the
    // full 30, but only the first ten numbers are listed before the dots.
    EXPECT_NE(log.find("Status 'NotReady/OnHook' - 30 Channels - 1 2 3 4 5 6 7 8 9 10 ..."), std::string::npos) << log;
    EXPECT_NE(log.find("--- End of display --- "), std::string::npos);
}

TEST_F(ConsoleTest, ShortListHasNoSuffix) {
    AddWorker(4);
    // The indexes are 0-based, so this is channel number 4. Its different status splits the
    // summary into two lines, one with three channels and one with a single channel.
    Channel(0, 3)->SetStatus(BroxChannel::Ready);
    Run("display channels");
    const std::string log = EngineLogText();
    EXPECT_NE(log.find("Status 'NotReady/OnHook' - 3 Channels - 1 2 3 \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Status 'Ready/OnHook' - 1 Channels - 4 \r\n"), std::string::npos) << log;
}

TEST_F(ConsoleTest, ApplicationCommandGoesToChannelOne) {
    EXPECT_NE(Run(".reset").find("Configuration is not loaded"), std::string::npos);
    AddWorker(4);
    // The leading dot marks the line for the application and is removed; the letter case and the
    // rest of the words are passed on unchanged.
    Run(".Reset now");
    EXPECT_EQ(static_cast<UserApp*>(Channel()->GetPrimary())->m_sLast, "Reset now");
}

TEST_F(ConsoleTest, StartWithoutScriptAndExitWhileRunning) {
    EXPECT_NE(Run("start").find("Configuration is not loaded, cannot execute."), std::string::npos);
    AddWorker(4);
    // The status is set by hand, so no script has to run. The exit command is then refused with a
    // log line and the test process goes on.
    Globals::SetGlobalStatus(Globals::Running);
    Run("exit");
    EXPECT_NE(EngineLogText().find("Running - unable to exit. Do a complete stop first."), std::string::npos);
    EXPECT_NE(Run("bogus").find("Unknown command 'bogus'"), std::string::npos);
}

TEST_F(ConsoleTest, EmptyLineRepeatsADisplay) {
    ThreadNT::ExecuteLine("display off");
    // Raising the flag by hand makes a repeat visible: if the empty line runs display off again,
    // the value drops back to 0.
    Globals::m_DisplayStatus.store(1);
    ThreadNT::ExecuteLine("");
    EXPECT_EQ(Globals::m_DisplayStatus.load(), 0) << "the display line ran again";
    // Help replaces display off as the previous line, so the empty lines that follow must leave
    // the flag at 1.
    ThreadNT::ExecuteLine("help");
    Globals::m_DisplayStatus.store(1);
    ThreadNT::ExecuteLine("");
    ThreadNT::ExecuteLine("");
    EXPECT_EQ(Globals::m_DisplayStatus.load(), 1) << "only display lines repeat";
}

TEST_F(ConsoleTest, KillEndsWithCodeOne) {
    AddWorker(4);
    // The command ends the process, so it runs in a child. The empty pattern accepts any output;
    // only the exit code counts.
    EXPECT_EXIT(UserCommand("kill").Process(), ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------
// Script threads' event registry

TEST(ExecutionThreadTest, Registry) {
    // A new thread reports -1 for both its launch command and its pending handler.
    ExecutionThread thread("t", 7);
    EXPECT_EQ(thread.GetLaunchCommand(), -1);
    EXPECT_EQ(thread.GetPendingHandler(), -1);
    // False does not prove that an event was stored: a refused empty label returns it too. That is
    // why the count is checked as well.
    EXPECT_FALSE(thread.Register(EventAbstr::E_RING, "", nullptr)) << "an empty label is refused";
    EXPECT_EQ(thread.GetEventCount(), 0);
    EXPECT_FALSE(thread.Register(EventAbstr::E_TIMEOUT_EXP, "", nullptr)) << "but not for the time-out";
    EXPECT_FALSE(thread.Register(EventAbstr::E_RING, "first", nullptr));
    // True means the event already has a label. The first one stays in place and the count does
    // not grow.
    EXPECT_TRUE(thread.Register(EventAbstr::E_RING, "second", nullptr)) << "a second label is declined";
    EXPECT_EQ(thread.GetLabel(EventAbstr::E_RING), "first");
    EXPECT_EQ(thread.GetEventCount(), 2);
    EXPECT_EQ(thread.GetEvent(0), EventAbstr::E_TIMEOUT_EXP);
    EXPECT_EQ(thread.GetEvent(1), EventAbstr::E_RING);
    // An index past the end gives E_UNUSED, and for names an empty string, instead of failing.
    EXPECT_EQ(thread.GetEvent(2), EventAbstr::E_UNUSED);
    EXPECT_EQ(thread.GetEventName(1), "first");
    EXPECT_EQ(thread.GetEventName(5), "");
    // Here true means that nothing was registered for the event, and false that the label was
    // removed.
    EXPECT_TRUE(thread.Unregister(EventAbstr::E_PLAY_DONE, nullptr));
    EXPECT_FALSE(thread.Unregister(EventAbstr::E_RING, nullptr));
    EXPECT_EQ(thread.GetLabel(EventAbstr::E_RING), "");
    // The time-out event is still registered at this point, so this shows that cleaning empties
    // the registry.
    thread.CleanEvents();
    EXPECT_EQ(thread.GetEventCount(), 0);
    // Listed in event-number order whatever the order of registration.
    EXPECT_FALSE(thread.Register(EventAbstr::E_RING, "ring", nullptr));
    EXPECT_FALSE(thread.Register(EventAbstr::E_TIMEOUT_EXP, "", nullptr));
    EXPECT_EQ(thread.GetEvent(0), EventAbstr::E_TIMEOUT_EXP);
    EXPECT_EQ(thread.GetEventName(1), "ring");
}

}  // namespace
