// The engine given bad input as a new user gives it: numbers out of bounds
// in the script, files that cannot be read, console lines far too long,
// names that look like paths, a channel that never waits and a console
// that closes. Each is refused or survived with one clear line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BroxProcess.h"
#include "TestSupport.h"

using vesk::test::BroxProcess;

namespace {

using vesk::test::Count;

// Expected after a console "exit" and also when the script file cannot be read; kCheckFailed is
// expected when the script is readable but one of its values is out of bounds.
constexpr int kExitCode = 155;
constexpr int kCheckFailed = 1;
constexpr int kWaitSeconds = 60;

std::string Script(const std::string& properties, const std::string& sender) {
    return "<?xml version=\"1.0\"?>\n<BROXScript>\n  <Properties>\n" + properties +
           "    <UseArchitecture Value=\"sim\"/>\n    <SimDelay Value=\"10\"/>\n    <LogLevel Value=\"Warning\"/>\n"
           "  </Properties>\n  <CallScripts>\n    <Sender>\n      <NOOP Label=\"BROXStartCall\"/>\n" +
           sender +
           "      <NOOP Label=\"BROXEndCall\"/>\n    </Sender>\n    <Receiver>\n"
           "      <NOOP Label=\"BROXStartCall\"/>\n      <NOOP Label=\"BROXEndCall\"/>\n"
           "    </Receiver>\n  </CallScripts>\n</BROXScript>\n";
}

// The numbers are passed as text so that a case can give a value that is no number, such as
// 'many'. The name becomes the start of the log file names, hence the "bad-" that the first test
// looks for.
std::string Counts(const std::string& threads, const std::string& channels, const std::string& name = "bad") {
    return "    <Instance Name=\"" + name + "\"/>\n    <NumberOfThreads Value=\"" + threads +
           "\"/>\n    <NumberOfChannels Value=\"" + channels + "\"/>\n";
}

// Keeps runs apart: every test has a folder of its own name, and each Start makes a numbered
// folder in it, so a log left by one run cannot satisfy or spoil the check of another.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = vesk::test::ScratchFolder() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(m_root);
    }
    // A fresh folder of its own for each run, with the script as scripts/s.xml.
    std::unique_ptr<BroxProcess> Start(const std::string& script, const std::string& name = "s.xml") {
        // m_folder is that of the latest Start, so checks on log files have to come before the
        // next one.
        m_folder = m_root + "/" + std::to_string(++m_runs);
        std::filesystem::create_directories(m_folder + "/scripts");
        // An empty script writes no file, yet the name is still passed with -f; this is how the
        // missing file is tested.
        if (!script.empty()) vesk::test::WriteFile(m_folder + "/scripts/" + name, script);
        return std::make_unique<BroxProcess>(BROX_PROGRAM, m_folder, std::vector<std::string>{"-s", "-f", name});
    }
    std::string m_root;
    std::string m_folder;
    int m_runs = 0;
};

// In the fourth case both numbers are within their own bounds (1000 of 1024 and 1000 of 100000),
// and only the product, 1000000, is refused. This shows that the combined limit is checked apart
// from the single ones.
TEST_F(BadInput, NumbersOutOfBoundsEndTheCheckBeforeAnythingStarts) {
    const struct {
        std::string properties;
        std::string line;
    } cases[] = {
        {Counts("99999999999", "1"), "NumberOfThreads has to be a whole number from 1 to 1024, not '99999999999'"},
        {Counts("0", "1"), "NumberOfThreads has to be a whole number from 1 to 1024, not '0'"},
        {Counts("2", "many"), "NumberOfChannels has to be a whole number from 1 to 100000, not 'many'"},
        {Counts("1000", "1000"), "NumberOfThreads x NumberOfChannels has to be at most 100000, not 1000000"},
        {Counts("1", "1") + "    <ChannelStartupDelay Value=\"10 ms\"/>\n",
         "ChannelStartupDelay has to be a whole number from 0 to 3600000, not '10 ms'"},
        {Counts("1", "1") + "    <RemoteMonitor Host=\"127.0.0.1\" Port=\"99999\"/>\n",
         "RemoteMonitor/Port has to be a whole number from 0 to 65535, not '99999'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto brox = Start(Script(c.properties, ""));
        // An engine that accepted the value would find its console closed and wait for a start
        // command from elsewhere, as the last test shows, so it would not end with kCheckFailed.
        brox->CloseInput();
        ASSERT_EQ(brox->WaitExit(kWaitSeconds), kCheckFailed) << brox->Output();
        const std::string out = brox->Output();
        // The line end is part of the text counted, so the message has to stop right after the
        // quoted value.
        EXPECT_EQ(Count(out, c.line + "\n"), 1u) << out;
        EXPECT_NE(out.find("Exiting..."), std::string::npos) << out;
        EXPECT_EQ(out.find("Creating thread"), std::string::npos) << out;
        // A started engine writes this log for its first thread; its absence shows that the check
        // came before any thread had opened one.
        EXPECT_FALSE(std::filesystem::exists(m_folder + "/logs/bad-t_1_01.txt"));
    }
}

TEST_F(BadInput, ScriptsThatCannotBeReadSayWhy) {
    const std::string good = Script(Counts("1", "1"), "");
    // In latin.xml the byte E9 is announced as UTF-8, where it would need two continuation bytes
    // but is followed by a quote. In entities.xml each entity repeats the one before twenty times:
    // 20, 400, 8000 and then 160000 characters from a script of one line.
    const struct {
        std::string name;
        std::string text;  // "" : no file
        std::string line;
    } cases[] = {
        {"none.xml", "", "Unable to find the script file 'scripts/none.xml'\n"},
        {"cut.xml", good.substr(0, good.find("<CallScripts>") + 20),
         "Unable to parse the script file 'scripts/cut.xml', line 12, column "},
        {"latin.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BROXScript Name=\"caf\xe9\"/>\n",
         "Unable to parse the script file 'scripts/latin.xml', line "},
        {"entities.xml",
         "<?xml version=\"1.0\"?><!DOCTYPE BROXScript [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
         "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
         "<BROXScript>&d;</BROXScript>\n",
         "Unable to parse the script file 'scripts/entities.xml', line 1, column "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto brox = Start(c.text, c.name);
        brox->CloseInput();
        ASSERT_EQ(brox->WaitExit(kWaitSeconds), kExitCode) << brox->Output();
        const std::string out = brox->Output();
        EXPECT_EQ(Count(out, c.line), 1u) << out;
        // Starting one past the expected message skips that message itself, so for none.xml this
        // finds a second "Unable to find", and for the other files a wrong one that follows the
        // real reason.
        EXPECT_EQ(out.find("Unable to find the script file", out.find(c.line) + 1), std::string::npos) << out;
    }
    // A folder where the script should be.
    auto brox = Start("");
    std::filesystem::create_directories(m_folder + "/scripts/s.xml");
    brox->CloseInput();
    ASSERT_EQ(brox->WaitExit(kWaitSeconds), kExitCode) << brox->Output();
    EXPECT_NE(brox->Output().find("Unable to read the script file 'scripts/s.xml': it is a folder\n"),
              std::string::npos)
        << brox->Output();
}

// Both lines end in a real command. If the engine cut a line at 8192 bytes and read on, the first
// one, 8198 bytes long, would leave exactly "status" to be run.
TEST_F(BadInput, ConsoleLinesOverTheLimitAreDroppedWhole) {
    const std::string lines[] = {
        std::string(8192, '#') + "status",
        std::string(4 * 1024 * 1024, 'x') + "status",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.size());
        auto brox = Start(Script(Counts("1", "1", "console"), ""));
        ASSERT_TRUE(brox->WaitOutput("Ready to start", kWaitSeconds)) << brox->Output();
        brox->Write(line + "\n");
        // A later line that must come after the long one's effects.
        brox->Type("marker");
        // The output is cut to 4000 characters in these messages so that an echo of the 4 MiB line
        // cannot flood the test report.
        ASSERT_TRUE(brox->WaitOutput("Unknown command 'marker'", kWaitSeconds)) << brox->Output().substr(0, 4000);
        const std::string out = brox->Output();
        EXPECT_EQ(Count(out, "Console line longer than 8192 bytes discarded"), 1u) << out.substr(0, 4000);
        EXPECT_EQ(out.find("Command 'status' received"), std::string::npos);
        // The one unknown command is the marker; a second would mean that a piece of the long line
        // was taken as a command.
        EXPECT_EQ(Count(out, "Unknown command"), 1u) << out.substr(0, 4000);
        EXPECT_EQ(brox->StopAndExit(kWaitSeconds), kExitCode);
    }
}

// The leading dot and both slashes of "../../escaped" become underscores, which gives
// "_._.._escaped"; the dots left over are harmless to the path once no slash separates them.
TEST_F(BadInput, InstanceNamesThatLookLikePathsStayInsideLogs) {
    auto brox = Start(Script(Counts("1", "1", "../../escaped"), ""));
    ASSERT_TRUE(brox->WaitOutput("Ready to start", kWaitSeconds)) << brox->Output();
    EXPECT_EQ(brox->StopAndExit(kWaitSeconds), kExitCode);
    EXPECT_TRUE(std::filesystem::exists(m_folder + "/logs/_._.._escaped-t_1_01.txt"));
    EXPECT_TRUE(std::filesystem::exists(m_folder + "/logs/_._.._escaped-m_0_01.txt"));
    // Taken as a path from logs, the name would lead two folders up, to m_root, so the search
    // starts there and not in m_folder. It looks for names that begin with "escaped"; the expected
    // logs begin with an underscore and do not match.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root)) {
        EXPECT_EQ(entry.path().filename().string().rfind("escaped", 0), std::string::npos) << entry.path();
    }
}

// The GOTO jumps to its own label, so the call never reaches a step that waits and only the stop
// can end it. With two channels on one thread, it also shows that one spinning channel does not
// starve the other.
TEST_F(BadInput, AChannelThatNeverWaitsStillHearsTheConsoleStopsAndExits) {
    auto brox = Start(Script(Counts("1", "2", "spin"), "      <GOTO Label=\"L\" DestLabel=\"L\"/>\n"));
    ASSERT_TRUE(brox->WaitOutput("Ready to start", kWaitSeconds)) << brox->Output();
    brox->Type("start");
    // The warning proves that a channel is already spinning, so the status that follows is asked
    // of a busy thread and not of one about to start.
    ASSERT_TRUE(brox->WaitOutput("commands in a row without waiting", kWaitSeconds)) << brox->Output();
    brox->Type("status");
    ASSERT_TRUE(brox->WaitOutput("0002 Status 'Running'", kWaitSeconds)) << brox->Output();
    EXPECT_EQ(brox->StopAndExit(kWaitSeconds), kExitCode) << brox->Output();
    const std::string out = brox->Output();
    // Each channel's chain is logged once, and ends with the stop.
    EXPECT_EQ(Count(out, "commands in a row without waiting"), 2u) << out;
    // One line for each of the two channels: the stop has to break into both chains, and each goes
    // on to the end of its call.
    EXPECT_EQ(Count(out, "Stopping: the chain ends, going to the end of the call"), 2u) << out;
    EXPECT_NE(out.find("Thread  1 ended."), std::string::npos) << out;
}

// The end of input is no order to exit. What the engine then waits for depends on whether it has a
// script: a start command with one, a load command without.
TEST_F(BadInput, AClosedConsoleIsNoticedOnceAndTheEngineWaits) {
    const struct {
        bool script;  // started with -f
        const char* line;
    } cases[] = {
        {true, "Console input has ended; waiting for a start command from elsewhere"},
        {false, "Console input has ended; waiting for a load command from elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The second case bypasses Start, since that passes -f each time, and runs in m_root
        // itself.
        auto brox = c.script ? Start(Script(Counts("1", "1", "closed"), ""))
                             : std::make_unique<BroxProcess>(BROX_PROGRAM, m_root, std::vector<std::string>{"-s"});
        brox->CloseInput();
        ASSERT_TRUE(brox->WaitOutput(c.line, kWaitSeconds)) << brox->Output();
        EXPECT_FALSE(brox->HasExited());
        // An engine that kept reading the closed input could report its end again and again; one
        // line is expected.
        EXPECT_EQ(Count(brox->Output(), "Console input has ended"), 1u);
    }
}

}  // namespace
