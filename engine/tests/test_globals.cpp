// The engine's global object: command line, configuration store swap,
// global variables, status names, run identity, figures, and the
// statistics and remote-monitor datagrams.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommandABC.h"
#include "Globals.h"
#include "TarnGlobals.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "TestSupport.h"
#include "Wserver.h"
#include "platform/Clock.h"
#include "UdpPeer.h"

namespace {

// argv for the Globals constructor.
class Args {
public:
    // Builds an argv that behaves like the one main() gets: program name first, then the words,
    // then a null pointer. The pointers are taken only after the insertion, because inserting
    // moves the strings and would leave earlier pointers stale.
    explicit Args(std::vector<std::string> words) : m_Words(std::move(words)) {
        m_Words.insert(m_Words.begin(), "brox-test");
        for (auto& word : m_Words) m_Pointers.push_back(word.data());
        m_Pointers.push_back(nullptr);
    }
    // Counts the program name but not the closing null: for {"-s", "-r"} it is 3, while m_Pointers
    // holds 4 entries.
    int argc() const { return static_cast<int>(m_Words.size()); }
    char** argv() { return m_Pointers.data(); }

private:
    // Owns the characters that m_Pointers points into, so it must not change after construction,
    // and argv() is valid only while this object lives.
    std::vector<std::string> m_Words;
    std::vector<char*> m_Pointers;
};

using UdpListener = vesk::test::UdpPeer;

// Each test builds its own Globals on the stack, while much of what it checks lives in static
// members and global variables that outlast the object. The fixture puts back the ones named
// below; a test that changes other shared state has to restore it itself.
class GlobalsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }

    void SetUp() override {
        // A test that passed -f leaves this static set, and the next one would start with it.
        Globals::m_bConfigFileNameSpecified = false;
        Globals::m_run_id = 0;
    }
    void TearDown() override {
        // The Globals a test published was a local of the test body and is already destroyed here,
        // so the pointer must not stay behind.
        g_pGlobals = nullptr;
        Globals::m_run_id = 0;
    }

    // A fresh store holding the given property elements.
    static void LoadProperties(Globals& globals, const std::string& properties) {
        // The properties are pasted in as raw XML, so callers must pass well-formed elements. The
        // file goes to the working directory and is overwritten by each call.
        vesk::test::WriteFile("props.xml", "<?xml version=\"1.0\"?>\n<BROXScript><Properties>" + properties +
                                               "</Properties><CallScripts><Receiver/></CallScripts></BROXScript>\n");
        // The empty store goes in before the parse, so the file is read into the new store and
        // nothing carries over from the old one, not even the values set from the command line.
        globals.ReplaceConfigStore(std::make_unique<TarnXercesHelper>());
        globals.GetConfigStore()->ParseBroxConfigFile("props.xml", false);
    }
};

// ---------------------------------------------------------------------------
// Command line

struct ArgsCase {
    // The words after the program name; Args adds that one itself.
    std::vector<std::string> words;
    std::string sender, receiver, validation, configFile, scriptFile;
    bool specified;
};

TEST_F(GlobalsTest, CommandLineOptions) {
    // The rows pin these rules: of -s and -r the last one given wins; letters may be joined, so
    // "-sv" is -s plus -v; -f takes the rest of its word or the next word; and the first plain
    // word, "-" or "--" ends the options, which is why {"-s", "word", "-r"} stays a sender.
    const ArgsCase cases[] = {
        {{}, "", "", "1", "", "", false},
        {{"-s"}, "1", "", "1", "", "", false},
        {{"-r"}, "", "1", "1", "", "", false},
        {{"-s", "-r"}, "", "1", "1", "", "", false},
        {{"-r", "-s"}, "1", "", "1", "", "", false},
        {{"/s"}, "1", "", "1", "", "", false},
        {{"-sv"}, "1", "", "0", "", "", false},
        {{"-fMyScript.xml"}, "", "", "1", "myscript.xml", "MyScript.xml", true},
        {{"-f", "MyScript.xml"}, "", "", "1", "myscript.xml", "MyScript.xml", true},
        {{"/f", "Dir/Other.XML", "-s"}, "1", "", "1", "dir/other.xml", "Dir/Other.XML", true},
        {{"-vf", "X.xml"}, "", "", "0", "x.xml", "X.xml", true},
        {{"-s", "-f"}, "1", "", "1", "", "", false},
        {{"word", "-s"}, "", "", "1", "", "", false},
        {{"-s", "word", "-r"}, "1", "", "1", "", "", false},
        {{"--", "-s"}, "", "", "1", "", "", false},
        {{"-", "-s"}, "", "", "1", "", "", false},
    };
    for (const ArgsCase& c : cases) {
        std::string words;
        for (const auto& w : c.words) words += w + " ";
        SCOPED_TRACE(words);
        // SetUp runs once for the whole table, so the flag is cleared for each row. Otherwise
        // {"-s", "-f"}, where -f has no value, would still see the true left by the row before it.
        Globals::m_bConfigFileNameSpecified = false;
        Args args(c.words);
        Globals globals(args.argc(), args.argv());
        EXPECT_EQ(globals.GetConf("BROXSender"), c.sender);
        EXPECT_EQ(globals.GetConf("BROXReceiver"), c.receiver);
        EXPECT_EQ(globals.GetConf("BROXValidation"), c.validation);
        // The configuration keeps the file name in lower case, while GetScriptFileName() keeps it
        // as typed: "Dir/Other.XML" gives "dir/other.xml" here and is unchanged in the next check.
        EXPECT_EQ(globals.GetConf("ConfigFileName"), c.configFile);
        EXPECT_EQ(globals.GetScriptFileName(), c.scriptFile);
        EXPECT_EQ(Globals::m_bConfigFileNameSpecified, c.specified);
    }
}

TEST_F(GlobalsTest, UnknownOptionPrintsOneLineAndTheUsageAndExits2) {
    const std::vector<std::vector<std::string>> cases = {{"-x"}, {"-s", "/sx"}, {"-:"}};
    for (const auto& words : cases) {
        // The refused letter is the last character of the last word: for "/sx" the s is accepted
        // and x is reported. It goes into the pattern below unescaped, so a new case must not end
        // in a regular expression character.
        const std::string letter(1, words.back().back());
        // The statement runs in a child process, so the exit does not end the test program. The
        // pattern is matched against the child's stderr.
        EXPECT_EXIT(
            {
                Args args(words);
                Globals globals(args.argc(), args.argv());
            },
            ::testing::ExitedWithCode(2),
            "^brox-test: Incorrect argument \\(" + letter + "\\)\\.\nUsage: brox-test -s or -r \\[-f script\\] \\[-v\\]\n"
            "\t\t-s for sender\n\t\t-r for receiver\n\t\t-f script: .*\n\t\t-v .*\n\t\t-h, --help: this usage\n"
            "Exit codes: [^:]*\n[^:]*\n$");
    }
}

TEST_F(GlobalsTest, HelpIsAskedForAmongTheOptionsOnly) {
    // In {"-f", "x.xml", "--help"} the file name is taken as the value of -f, so the scan goes on
    // and finds --help. In {"script", "-h"} the plain word ends the options first.
    const struct {
        std::vector<std::string> words;
        bool help;
    } cases[] = {
        {{"-h"}, true},         {{"--help"}, true},        {{"-s", "-h"}, true},  {{"-f", "x.xml", "--help"}, true},
        {{"-s"}, false},        {{"script", "-h"}, false}, {{"--", "-h"}, false}, {{}, false},
    };
    for (const auto& c : cases) {
        Args args(c.words);
        EXPECT_EQ(Globals::WantsHelp(args.argc(), args.argv()), c.help) << ::testing::PrintToString(c.words);
    }
}

// ---------------------------------------------------------------------------
// Configuration and variables

TEST_F(GlobalsTest, ReplacedStoreStaysAliveForReaders) {
    Args args({"-f", "Keep.xml"});
    Globals globals(args.argc(), args.argv());
    TarnXercesHelper* old = globals.GetConfigStore();
    // A raw pointer into the first store, kept across all the replacements below to show that text
    // handed out earlier stays readable.
    const char* text = old->GetConfig("ConfigFileName");

    std::atomic<bool> stop{false};
    // Reads without a pause while the main thread swaps stores. The value is ignored because it
    // depends on timing: "keep.xml" before the first swap, empty after it. The thread uses globals
    // and stop by reference, so it has to be joined before they go out of scope.
    std::thread reader([&] {
        while (!stop) (void)globals.GetConf("ConfigFileName");
    });
    for (int i = 0; i < 20; ++i) LoadProperties(globals, "<Instance Name=\"i" + std::to_string(i) + "\"/>");
    stop = true;
    reader.join();

    EXPECT_STREQ(text, "keep.xml");  // the old store was not freed
    EXPECT_NE(globals.GetConfigStore(), old);
    EXPECT_EQ(globals.GetConf("ConfigFileName"), "");
    EXPECT_EQ(globals.GetOption("Instance", "Name"), "i19");
}

TEST_F(GlobalsTest, GlobalVariables) {
    Args args({});
    Globals globals(args.argc(), args.argv());
    g_pGlobals = &globals;
    EXPECT_EQ(Globals::GetGlobalVarData(0, "NAME"), "no variables present");
    // The names are set out of order and @b twice: the second set replaces the value, giving 2
    // variables, and the index follows the names, so 0 is @a and 1 is @b with value 3. Index 2 is
    // past the end and yields an empty text.
    globals.SetVariable("@b", "2");
    globals.SetVariable("@a", "1");
    globals.SetVariable("@b", "3");
    EXPECT_EQ(globals.GetVariable("@b"), "3");
    EXPECT_EQ(globals.GetVariable("@none"), "");
    EXPECT_EQ(globals.GetVarSize(), 2);
    EXPECT_EQ(globals.GetObjectCounter(2), 2);
    EXPECT_EQ(globals.GetObjectCounter(3), 2);
    EXPECT_EQ(Globals::GetGlobalVarData(0, "NAME"), "@a");
    EXPECT_EQ(Globals::GetGlobalVarData(1, "VALUE"), "3");
    EXPECT_EQ(Globals::GetGlobalVarData(2, "NAME"), "");

    vesk::test::StdoutCapture capture;
    globals.DisplayGlobals();
    const std::string shown = capture.Take();
    EXPECT_NE(shown.find("Global var '@a', value '1'\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("--- End of display --- \n"), std::string::npos) << shown;
}

// ---------------------------------------------------------------------------
// Status, identity and figures

TEST_F(GlobalsTest, StatusNames) {
    // The status is static and the fixture does not restore it, so the test does. The checks in
    // between are EXPECT, which lets a failure still reach the restore.
    const Globals::Status saved = Globals::m_Status;
    const std::pair<int, const char*> names[] = {{0, "Unused"},   {1, "NotReady"},  {2, "Ready"},  {3, "Running"},
                                                 {4, "Stopping"}, {5, "Reloading"}, {6, "Unknown"}, {7, "Unknown"}};
    for (const auto& [value, name] : names) {
        Globals::SetGlobalStatus(static_cast<Globals::Status>(value));
        EXPECT_EQ(Globals::GetStatus(), name);
    }
    Globals::SetGlobalStatus(saved);
}

TEST_F(GlobalsTest, ArchitectureAndRunId) {
    // The clock counts in microseconds, hence the seconds times 1'000'000. With a fixed time the
    // run id can be worked out exactly.
    tarn::plat::ManualClock clock(1'234'567'891LL * 1'000'000);
    tarn::plat::Clock::SetSource(&clock);
    Args args({});
    Globals globals(args.argc(), args.argv());
    g_pGlobals = &globals;
    snprintf(Architecture, sizeof Architecture, "%s", "cli");

    Globals::SetArchitecture();
    EXPECT_EQ(Globals::m_this_arch, "cli-RW");
    // 'c' 'l' 'i' '\0' as a little-endian number times the seconds,
    // wrapping in 32 bits, divided toward zero.
    const uint32_t word = 'c' | ('l' << 8) | ('i' << 16);
    // The product is reduced to 32 bits and then read as signed before the division: here
    // -423683175, divided by 10 gives -42368317, which as an unsigned number is 4252598979.
    // Dividing the unsigned product instead would give another id.
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(1'234'567'891u * word));
    EXPECT_EQ(Globals::m_run_id, static_cast<uint32_t>(product / 10));

    // With a VORM host configured the suffix changes from "-RW" to "NRW".
    LoadProperties(globals, "<VORM Host=\"vorm1\"/>");
    const unsigned long first = Globals::m_run_id;
    // Moves the time on so that an id computed again would differ from the first. The second call
    // reports the error and keeps the id, yet still updates the architecture text.
    clock.AdvanceSeconds(5);
    vesk::test::StdoutCapture capture;
    Globals::SetArchitecture();
    EXPECT_NE(capture.Take().find("ERROR: Run Id already set"), std::string::npos);
    EXPECT_EQ(Globals::m_this_arch, "cliNRW");
    EXPECT_EQ(Globals::m_run_id, first);

    // The clock is a local of this test, so the source must be detached before it goes out of
    // scope.
    tarn::plat::Clock::SetSource(nullptr);
    Architecture[0] = '\0';
}

TEST_F(GlobalsTest, EnvironmentMemoryAndCpuFigures) {
    EXPECT_THAT(Globals::GetEnvironment(),
                ::testing::MatchesRegex("[^@]*@[^(]+\\(LINUX-[0-9]+\\.[0-9]+\\.[0-9]+ [^)]+\\)"));

    const std::string memory = Globals::GetMemoryStats();
    unsigned load = 0, available = 0, total = 0, swapFree = 0, swapTotal = 0;
    char percent = 0;
    // Expects a text shaped like "37%, P100/200 F10/20". It is an ASSERT because the checks below
    // compare numbers that are meaningful only when all six were read.
    ASSERT_EQ(sscanf(memory.c_str(), "%u%c, P%u/%u F%u/%u", &load, &percent, &available, &total, &swapFree,
                     &swapTotal),
              6)
        << memory;
    EXPECT_EQ(percent, '%');
    EXPECT_LE(load, 100u);
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    EXPECT_LE(swapFree, swapTotal);

    const long before = Globals::brox_clock();
    EXPECT_GE(before, 0);
    EXPECT_GE(Globals::brox_clock(), before);

    // Five CPU seconds over ten wall seconds: 50 percent.
    tarn::plat::ManualClock clock(2'000'000'000LL * 1'000'000);
    tarn::plat::Clock::SetSource(&clock);
    // brox_clock() counts CPU time in milliseconds, so this mark lies 5 CPU seconds back, and the
    // next line's lies 10 wall seconds back. The upper bound of 55 leaves room for up to 500 ms of
    // CPU time used before the call reads the clock.
    long cpu = Globals::brox_clock() - 5000;
    long time = 2'000'000'000L - 10;
    const float result = Globals::GetAverageCPU(cpu, time, false);
    EXPECT_GE(result, 50.0f);
    EXPECT_LT(result, 55.0f);
    // The call moves the caller's time mark to now, so the next call measures from here and finds
    // no wall time passed.
    EXPECT_EQ(time, 2'000'000'000L);
    // Same second again, or nothing measured yet: 0.
    EXPECT_EQ(Globals::GetAverageCPU(cpu, time, false), 0.0f);
    long unset = 0;
    EXPECT_EQ(Globals::GetAverageCPU(cpu, unset, false), 0.0f);
    EXPECT_EQ(Globals::GetAverageCPU(cpu, time, true), 0.0f);
    tarn::plat::Clock::SetSource(nullptr);
}

TEST_F(GlobalsTest, SmallTextHelpers) {
    EXPECT_EQ(Globals::itos(-42), "-42");
    // Pads to the width: 5 minus the 2 letters leaves 3 blanks. Text as long as the width or
    // longer gets none.
    EXPECT_EQ(Globals::UniformSpaces(5, "ab"), "   ");
    EXPECT_EQ(Globals::UniformSpaces(2, "ab"), "");
    EXPECT_EQ(Globals::UniformSpaces(1, "abc"), "");
}

TEST_F(GlobalsTest, SecondGlobalsEndsTheEngine) {
    Args args({});
    Globals globals(args.argc(), args.argv());
    globals.CheckGlobalCounter();  // one is fine
    EXPECT_EXIT(
        {
            dup2(2, 1);
            // The exit path deletes the published object.
            g_pGlobals = new Globals(args.argc(), args.argv());
            g_pGlobals->CheckGlobalCounter();
        },
        ::testing::ExitedWithCode(155), "Multiple 'Globals' objects created");
}

// ---------------------------------------------------------------------------
// Datagrams

TEST_F(GlobalsTest, RemoteMonitorLines) {
    UdpListener monitor;
    Args args({});
    Globals globals(args.argc(), args.argv());
    g_pGlobals = &globals;
    const std::string port = std::to_string(monitor.Port());

    // Off: no host, or the placeholder host.
    LoadProperties(globals, "<Instance Name=\"inst1\"/><RemoteMonitor Port=\"" + port + "\"/>");
    Globals::SendRemoteMonitor(0, "off1");
    Wserver::Manifest("off2");
    LoadProperties(globals, "<Instance Name=\"inst1\"/><RemoteMonitor Host=\"Host\" Port=\"" + port + "\"/>");
    Globals::SendRemoteMonitor(0, "off3");
    Wserver::Manifest("off4");

    LoadProperties(globals, "<Instance Name=\"inst1\"/><RemoteMonitor Host=\"127.0.0.1\" Port=\"" + port + "\"/>");
    Globals::SendRemoteMonitor(0, "hello");
    EXPECT_EQ(monitor.Receive(), " -GLB-inst1-hello");  // the first line to arrive
    // The number is padded to four digits, so 7 becomes 0007, while 0 is shown as -GLB-.
    Globals::SendRemoteMonitor(7, "line 7");
    EXPECT_EQ(monitor.Receive(), " 0007-inst1-line 7");
    // The explicit length keeps the zero byte in the string, which would otherwise end at "a". The
    // byte is dropped from the line sent.
    Globals::SendRemoteMonitor(1234, std::string("a\0b", 3));
    EXPECT_EQ(monitor.Receive(), " 1234-inst1-ab");
    // Manifest sends its text as it is, without the number and instance name in front.
    Wserver::Manifest("0 BROX-Exiting");
    EXPECT_EQ(monitor.Receive(), "0 BROX-Exiting");
}

TEST_F(GlobalsTest, StatisticsRecord) {
    UdpListener store;
    Args args({});
    Globals globals(args.argc(), args.argv());
    g_pGlobals = &globals;
    globals.SetInstanceName("inst1");
    // Set directly instead of through SetArchitecture(), so that the record's fields are known in
    // advance.
    Globals::m_run_id = 4242;
    Globals::m_this_arch = "cli-RW";
    const std::string port = std::to_string(store.Port());

    // Port 0, and below it a missing host, both switch the record off. A record sent anyway would
    // arrive first and show "off" where "17" is expected.
    LoadProperties(globals, "<StatsDb Host=\"127.0.0.1\" Port=\"0\"/>");
    Globals::StoreDbStats(1, "off", " ", " ");
    LoadProperties(globals, "<StatsDb Port=\"" + port + "\"/>");
    Globals::StoreDbStats(1, "off", " ", " ");

    LoadProperties(globals, "<StatsDb Host=\"127.0.0.1\" Port=\"" + port + "\"/>");
    Globals::StoreDbStats(2, "17", "b", "c");
    const std::string record = store.Receive();
    std::vector<std::string> fields;
    size_t start = 0;
    // start moves only past a separator, so after the loop it equals the record's size exactly
    // when the last byte is 0x01. A tail without one would not be counted as a field.
    for (size_t end; (end = record.find('\x01', start)) != std::string::npos; start = end + 1) {
        fields.push_back(record.substr(start, end - start));
    }
    EXPECT_EQ(start, record.size()) << "every field ends with 0x01";
    // Stops the test here on a wrong count, since the checks below index up to 15.
    ASSERT_EQ(fields.size(), 16u) << record;
    const std::vector<std::string> expected = {"0",  "inst1", "0",  "0", "0", "db", "brox", "dbo", "brox_store_stats",
                                               "4242", "2"};
    // Indexes count from 0 but the message from 1: the run id 4242 is index 9, reported as field
    // 10, and the first argument of StoreDbStats follows it.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fields[i], expected[i]) << "field " << i + 1;
    EXPECT_EQ(fields[12], "cli-RW");
    EXPECT_EQ(fields[13], "17");
    EXPECT_EQ(fields[14], "b");
    EXPECT_EQ(fields[15], "c");

    Globals::SaveFinalStatsDb();
    const std::string final = store.Receive();
    // Only fixed parts of the text are searched for, because the CPU figures between them differ
    // from run to run.
    EXPECT_NE(final.find("Env '" + Globals::GetEnvironment() + "'cli-RW', 'inst1' \nCPU "), std::string::npos)
        << final;
    EXPECT_NE(final.find("Threads , chan , errors 0.\nDescr ''"), std::string::npos) << final;
    // TearDown resets the run id but not this static, so it is cleared here for the tests that
    // follow.
    Globals::m_this_arch.clear();
}

}  // namespace
