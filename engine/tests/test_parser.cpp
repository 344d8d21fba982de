// The call-script parser and checker on real script files: the role's
// command list, LocalProperties and Common, built-in and unknown keywords,
// user-command plug-ins, and the checks before a script runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CommandABC.h"
#include "Globals.h"
#include "ScriptParser.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnXercesHelper.h"
#include "TestSupport.h"

namespace {

// CommandABC needs a State before it can be instantiated. These tests load and check scripts
// without running them, so an empty one is enough; the inherited constructors let the factory
// build it.
class TestCommand : public CommandABC {
public:
    using CommandABC::CommandABC;
    void State(BroxChannel*) const override {}
};

// Shared is set to "global" so that a LocalProperties value can be seen to replace it. There are
// no line breaks in this text, which the line numbers expected below depend on.
const char* const kProperties =
    "<Instance Name=\"inst1\"/><NumberOfThreads Value=\"1\"/><NumberOfChannels Value=\"2\"/>"
    "<LogLevel Value=\"Verbose\"/><Shared Value=\"global\"/>";

std::string Script(const std::string& properties, const std::string& receiver, const std::string& after = "") {
    return "<?xml version=\"1.0\"?>\n<BROXScript>\n<Properties>" + properties +
           "</Properties>\n<CallScripts>\n<Sender><PLAY-MESSAGE Label=\"SenderOnly\"/></Sender>\n<Receiver>" +
           receiver + "</Receiver>\n" + after + "</CallScripts>\n</BROXScript>\n";
}

class ParserTest : public ::testing::Test {
protected:
    // The factory registry is shared by the whole suite, so it is filled once. From here on
    // PLAY-MESSAGE in a script builds a TestCommand, while the other keywords keep their own
    // factories.
    static void SetUpTestSuite() {
        TarnGlobals::InitStatic();
        TarnLog::MakeDir("logs");
        RegisterCommandFactory("PLAY-MESSAGE", &MakeCommand<TestCommand>);
    }

    void SetUp() override {
        char name[] = "brox-test";
        char* argv[] = {name, nullptr};
        g_pGlobals = new Globals(1, argv);
    }
    // The command list is static and not part of the Globals object, so it is emptied separately,
    // and before that object is deleted.
    void TearDown() override {
        CommandABC::CleanGlobals();
        delete g_pGlobals;
        g_pGlobals = nullptr;
    }

    // Parses the script text as the engine does; returns what it printed.
    static std::string Parse(const std::string& text) {
        // Each call starts from nothing: the old commands, the old configuration store and the old
        // problem count all go first. That is what lets one test parse several scripts in a row
        // without the first one's properties or problems showing up in the second.
        CommandABC::CleanGlobals();
        std::filesystem::create_directories("scripts");
        vesk::test::WriteFile("scripts/test-script.xml", text);
        g_pGlobals->ReplaceConfigStore(std::make_unique<TarnXercesHelper>());
        g_pGlobals->ClearScriptProblems();
        TarnXercesHelper* store = g_pGlobals->GetConfigStore();
        // The callback has to be set on the new store before parsing, because the store was just
        // replaced and the call script reaches ParseCallScript through it.
        store->SetCommandCallback(Globals::ParseCallScript);
        vesk::test::StdoutCapture capture;
        store->ParseBroxConfigFile("scripts/test-script.xml", false);
        return capture.Take();
    }

    static std::vector<std::string> Labels() {
        std::vector<std::string> labels;
        for (int i = 0; i < CommandABC::GetCommandsSize(); ++i) {
            const CommandABC* command = CommandABC::GetCommand(static_cast<unsigned>(i));
            // A command's number must equal its position in the list, also after commands were
            // dropped or Common was added.
            EXPECT_EQ(command->GetNumber(), i);
            labels.push_back(command->GetLabel());
        }
        return labels;
    }
};

TEST_F(ParserTest, RoleListAfterLocalPropertiesThenCommon) {
    const std::string printed = Parse(Script(kProperties,
                                             "<PLAY-MESSAGE Label=\"Before\"/>"
                                             "<LocalProperties><Shared Value=\"local\"/></LocalProperties>"
                                             "<!-- a comment --> text "
                                             "<PLAY-MESSAGE Label=\"BROXStartCall\" Message=\"a.wav\"/>"
                                             "<PLAY-MESSAGE Label=\"BROXEndCall\" DestLabel=\"BROXStartCall\"/>",
                                             "<Common><PLAY-MESSAGE Label=\"BROXError\"/><PLAY-MESSAGE/></Common>"));
    EXPECT_EQ(printed, "");
    // "Before" is missing because commands ahead of LocalProperties are not kept. Common is
    // appended after the role's own list, and its command without a label is named after its
    // position, 3.
    EXPECT_EQ(Labels(), (std::vector<std::string>{"BROXStartCall", "BROXEndCall", "BROXError", "stmt_3"}));
    const CommandABC* start = CommandABC::GetCommand(0u);
    // The element's name is stored as an option of its own, commandname. The options are listed
    // with upper-case names ahead of lower-case ones, after a number padded to three digits.
    EXPECT_EQ(start->GetAsString(), "000 'Label'->'BROXStartCall','Message'->'a.wav','commandname'->'PLAY-MESSAGE',");
    EXPECT_EQ(g_pGlobals->GetConf("Shared"), "local");
    EXPECT_EQ(g_pGlobals->GetOption("Instance", "Name"), "inst1");

    vesk::test::StdoutCapture capture;
    EXPECT_TRUE(g_pGlobals->CheckScript());
    EXPECT_EQ(capture.Take(), "");

    // The registry was written to a commands log.
    std::string dumped;
    // Just the start of the log's name is known here, and the directory may hold logs of earlier
    // parses, so every matching file is read and the text is searched in all of them together.
    for (const auto& entry : std::filesystem::directory_iterator("logs")) {
        if (entry.path().filename().string().rfind("inst1-commands_", 0) == 0) {
            dumped += vesk::test::ReadFile(entry.path().string());
        }
    }
    EXPECT_NE(dumped.find("Command - 003 'Label'->'stmt_3','commandname'->'PLAY-MESSAGE',"), std::string::npos)
        << dumped;
}

TEST_F(ParserTest, SenderRoleAndWholeListWithoutLocalProperties) {
    // BROXSender selects the Sender list, and the receiver's command is then not loaded at all.
    // The next parse drops the property and gets the Receiver again, which also shows that the
    // store was replaced.
    Parse(Script(std::string(kProperties) + "<BROXSender Value=\"1\"/>", "<PLAY-MESSAGE Label=\"ReceiverOnly\"/>"));
    EXPECT_EQ(Labels(), (std::vector<std::string>{"SenderOnly"}));

    Parse(Script(kProperties, "<PLAY-MESSAGE Label=\"R1\"/><PLAY-MESSAGE Label=\"R2\"/>"));
    // Without LocalProperties there is no point to start from, so the list is kept from its first
    // command and Shared keeps its global value.
    EXPECT_EQ(Labels(), (std::vector<std::string>{"R1", "R2"}));
    EXPECT_EQ(g_pGlobals->GetConf("Shared"), "global");
}

TEST_F(ParserTest, UnknownAndLowerCaseKeywordsAreDropped) {
    // Built-in keywords are matched by case, so play-message is treated like any unknown name and
    // looked up as a plug-in. The plug-in's file name uses the keyword in lower case: FOO becomes
    // UserCommand_foo.dll. The known command after them still loads, so one bad keyword does not
    // end the parse.
    const std::string printed =
        Parse(Script(kProperties, "<FOO Label=\"F\"/><play-message Label=\"lower\"/><PLAY-MESSAGE Label=\"X\"/>"));
    EXPECT_EQ(Labels(), (std::vector<std::string>{"X"}));
    // The match stops at the opening parenthesis because the words inside it come from the
    // system's loader and differ between systems.
    EXPECT_NE(printed.find("Unable to load user command 'FOO' ("), std::string::npos) << printed;
    EXPECT_NE(printed.find("'UserCommand_foo.dll', will use files\nUnable to handle command 'FOO'\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("'UserCommand_play-message.dll', will use files\nUnable to handle command 'play-message'\n"),
              std::string::npos)
        << printed;
}

// An option a command does not read, and a command nobody knows, are named
// at load with the line they are on; the script still loads as before,
// unless the environment asks for a strict check.
TEST_F(ParserTest, UnknownOptionsAndCommandsAreNamedWithTheirLine) {
    const std::string common = ", and every command's Label, DestLabel, Timeout, Mode, Modifier, BranchOn, SimulatedValue\n";
    const std::string receiver = "<PLAY-MESSAGE Label=\"BROXStartCall\" Message=\"a.wav\" Timeout=\"30\"/>\n"
                                 "<PLAY-DTMF Digits=\"1234#\" DTMFString=\"1\"\n SendTo=\"Primary\"/>\n"
                                 "<RECORD Duration=\"50\" Mode=\"Asynchronous\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"x\"/>\n"
                                 "<PlayDtmf/><PLAY-MESSAGE Label=\"BROXEndCall\"/><NOOP Value=\"1\"/>\n";
    std::string printed = Parse(Script(kProperties, receiver));
    // (The user-command loader's own line carries the system's words.)
    const size_t loader = printed.find("Unable to load user command 'PlayDtmf'");
    // The loader's line is cut out up to and including its line end, so that the rest can be
    // compared exactly. The search may find nothing, and then nothing is erased.
    if (loader != std::string::npos) printed.erase(loader, printed.find('\n', loader) + 1 - loader);
    EXPECT_EQ(printed,
              "line 7: PLAY-DTMF has no option 'Digits'; its options are SendTo, DTMFString" + common +
                  "line 9: RECORD has no option 'Duration'; its options are Message, Terminate, Timeout" + common +
                  "Unable to handle command 'PlayDtmf'\nline 10: unknown command 'PlayDtmf' (did you mean PLAY-DTMF?)\n"
                  "line 10: NOOP has no option 'Value'; its options are none of its own" + common)
        << printed;
    // The commands load as the script wrote them.
    EXPECT_EQ(Labels(), (std::vector<std::string>{"BROXStartCall", "stmt_1", "stmt_2", "BROXEndCall", "stmt_4"}));
    // An unknown option is reported but still stored with its value. A dropped command is
    // different: it takes no number, which is why NOOP is stmt_4 and not stmt_5.
    EXPECT_EQ(CommandABC::GetCommand(1u)->GetOption("Digits"), "1234#");
    // The four are Digits, Duration, the command PlayDtmf and NOOP's Value.
    EXPECT_EQ(g_pGlobals->GetScriptProblems(), 4);

    struct Case {
        const char* check;
        bool ok;
    } cases[] = {{nullptr, true}, {"lenient", true}, {"strict", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check != nullptr ? c.check : "unset");
        if (c.check != nullptr) setenv("VESK_SCRIPT_CHECK", c.check, 1);
        vesk::test::StdoutCapture capture;
        // The script is parsed once and checked three times with different results, so the
        // variable is read when CheckScript runs, not at load. Lenient behaves like unset.
        EXPECT_EQ(g_pGlobals->CheckScript(), c.ok);
        EXPECT_EQ(capture.Take(), c.ok ? "" : "The script has 4 unknown commands or options (named above) and "
                                              "VESK_SCRIPT_CHECK is strict\n");
        // The environment belongs to the whole process; a value left set would reach the next
        // round and later tests.
        unsetenv("VESK_SCRIPT_CHECK");
    }

    // A script without such things passes the strict check; an unknown
    // command without a close built-in one says where it was looked for.
    setenv("VESK_SCRIPT_CHECK", "strict", 1);
    // The new parse sets the count back from 4 to 0, otherwise the strict check would still refuse
    // this script.
    EXPECT_EQ(Parse(Script(kProperties, "<PLAY-MESSAGE Label=\"BROXStartCall\"/><PLAY-MESSAGE Label=\"BROXEndCall\"/>")),
              "");
    EXPECT_TRUE(g_pGlobals->CheckScript());
    unsetenv("VESK_SCRIPT_CHECK");
    const std::string foo = Parse(Script(kProperties, "<FOO/>"));
    EXPECT_NE(foo.find("line 6: unknown command 'FOO': no built-in command and no "
                                                        "user-command plug-in UserCommand_foo.so have that name\n"),
              std::string::npos)
        << foo;
}

// A variable in the middle of an option's text is not filled in: the load
// says so with the line and the option, and the script still loads (not a
// problem for the strict check). Whole variables, OUTPUT's Values and
// VARIABLE's expressions are left alone.
TEST_F(ParserTest, AVariableInsideATextIsNamedAtLoad) {
    // Only the RECORD line is to be reported. "$prompt" is a variable alone, and the "$" in "5$"
    // has no name after it. RECORD holds two variables, but one line is expected, naming the first
    // of them.
    const std::string receiver =
        "<PLAY-MESSAGE Label=\"BROXStartCall\" Message=\"$prompt\"/>\n"
        "<RECORD Message=\"far-$BROXChannelNumber-$n\"/>\n"
        "<OUTPUT Format=\"call *\" Values=\"$a:$b\"/><VARIABLE VariableName=\"$w\" Operation=\"Expr\" Value=\"1 + $n\"/>\n"
        "<MAKECALL Dnis=\"sip:service@example.com\" Ani=\"5$\"/><PLAY-MESSAGE Label=\"BROXEndCall\"/>\n";
    const std::string printed = Parse(Script(kProperties, receiver));
    EXPECT_EQ(printed,
              "line 7: RECORD Message=\"far-$BROXChannelNumber-$n\": '$BROXChannelNumber' is not filled in inside a "
              "text (only a value that is the variable alone is); build the text with VARIABLE "
              "Operation=\"Concat\" and name that variable\n")
        << printed;
    // The hint is printed without being counted, so a strict check does not refuse a script
    // because of it.
    EXPECT_EQ(g_pGlobals->GetScriptProblems(), 0);
    EXPECT_EQ(Labels().size(), 6u);
}

TEST_F(ParserTest, UserCommandsGetOptionsNumbersAndLabels) {
    const std::string printed = Parse(Script(kProperties,
                                             "<PLAY-MESSAGE Label=\"BROXStartCall\"/>"
                                             "<INET Host=\"h\"/>"
                                             "<INET Mode=\"Asynchronous\"/>"
                                             "<INET Label=\"BROXEndCall\"/>"));
    EXPECT_EQ(printed, "");
    // Numbers run on across built-in and user commands: the two INET commands without a label
    // become stmt_1 and stmt_2, and a label given in the script, BROXEndCall, replaces the
    // generated one.
    EXPECT_EQ(Labels(), (std::vector<std::string>{"BROXStartCall", "stmt_1", "stmt_2", "BROXEndCall"}));
    const CommandABC* first = CommandABC::GetCommand(1u);
    EXPECT_EQ(first->GetAsString(), "Inet command: 001 'Host'->'h','Label'->'stmt_1','commandname'->'INET',");
    EXPECT_EQ(first->GetCommandName(), "INET");
    EXPECT_EQ(CommandABC::GetCommand(2u)->GetOption("Mode"), "Asynchronous");
    EXPECT_EQ(CommandABC::GetCommand(3u)->GetAsString().rfind("Inet command: 003 ", 0), 0u);
}

TEST_F(ParserTest, ScriptChecks) {
    const std::string good = "<PLAY-MESSAGE Label=\"BROXStartCall\" DestLabel=\"BROXEndCall\"/>"
                             "<PLAY-MESSAGE Label=\"BROXEndCall\"/>";
    struct Case {
        std::string name, properties, receiver, printed;
        bool ok;
    };
    // Label problems end the check before the properties are looked at: the second row also lacks
    // an instance name, yet no line about it is expected. Nor is the missing BROXEndCall named
    // there, since BROXStartCall is missing too. DestLabel is split at colons and empty parts are
    // skipped, so "A::B" refers to A and B, and ":BROXStartCall:" to one label. A property that is
    // absent reads as ''.
    const Case cases[] = {
        {"good", kProperties, good, "", true},
        {"no start, no instance name",
         "<NumberOfThreads Value=\"1\"/><NumberOfChannels Value=\"1\"/>",
         "<PLAY-MESSAGE DestLabel=\"Nowhere\"/>",
         "BROXStartCall is not found\nLabel 'Nowhere' is referenced, but not defined\n", false},
        {"no end", kProperties, "<PLAY-MESSAGE Label=\"BROXStartCall\"/>", "BROXEndCall is not found\n", false},
        {"no instance name", "<Instance Description=\"d\"/><NumberOfThreads Value=\"1\"/><NumberOfChannels Value=\"1\"/>",
         good, "Instance name has to be specified\n", false},
        {"two colons", kProperties,
         good + "<PLAY-MESSAGE Label=\"A\" DestLabel=\"A::B\"/><PLAY-MESSAGE DestLabel=\":BROXStartCall:\"/>",
         "Label 'B' is referenced, but not defined\n", false},
        {"no threads", "<Instance Name=\"i\"/><NumberOfThreads Value=\"0\"/><NumberOfChannels Value=\"3\"/>", good,
         "NumberOfThreads has to be a whole number from 1 to 1024, not '0'\n", false},
        {"no channels", "<Instance Name=\"i\"/><NumberOfThreads Value=\"2\"/>", good,
         "NumberOfChannels has to be a whole number from 1 to 100000, not ''\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading such a script prints nothing; these problems are found by CheckScript, whose
        // output is captured separately.
        EXPECT_EQ(Parse(Script(c.properties, c.receiver)), "");
        vesk::test::StdoutCapture capture;
        EXPECT_EQ(g_pGlobals->CheckScript(), c.ok);
        EXPECT_EQ(capture.Take(), c.printed);
    }
}

TEST_F(ParserTest, NumericPropertiesArePlainNumbersInTheirBounds) {
    const std::string good = "<PLAY-MESSAGE Label=\"BROXStartCall\"/><PLAY-MESSAGE Label=\"BROXEndCall\"/>";
    auto counts = [](const std::string& threads, const std::string& channels) {
        return "<Instance Name=\"i\"/><NumberOfThreads Value=\"" + threads + "\"/><NumberOfChannels Value=\"" +
               channels + "\"/>";
    };
    // The first row passes because 1024 x 97 is 99328. In contrast, 1000 and 101 are each within
    // bounds but make 101000, above the joint limit of 100000. A number too large for an int is
    // refused with its own text, and a leading space or a trailing letter is enough to refuse one.
    // An empty port passes, and TimeoutGranularity may be a fraction.
    const struct {
        std::string properties;
        std::string printed;  // "" when the script may run
    } cases[] = {
        {counts("1024", "97"), ""},
        {counts("99999999999", "1"), "NumberOfThreads has to be a whole number from 1 to 1024, not '99999999999'\n"},
        {counts("1025", "1"), "NumberOfThreads has to be a whole number from 1 to 1024, not '1025'\n"},
        {counts("2x", "1"), "NumberOfThreads has to be a whole number from 1 to 1024, not '2x'\n"},
        {counts(" 2", "1"), "NumberOfThreads has to be a whole number from 1 to 1024, not ' 2'\n"},
        {counts("-1", "1"), "NumberOfThreads has to be a whole number from 1 to 1024, not '-1'\n"},
        {counts("4", "ten"), "NumberOfChannels has to be a whole number from 1 to 100000, not 'ten'\n"},
        {counts("1000", "101"), "NumberOfThreads x NumberOfChannels has to be at most 100000, not 101000\n"},
        {counts("1", "1") + "<ChannelStartupDelay Value=\"1s\"/>",
         "ChannelStartupDelay has to be a whole number from 0 to 3600000, not '1s'\n"},
        {counts("1", "1") + "<MaxErrorsAllowed Value=\"-3\"/>",
         "MaxErrorsAllowed has to be a whole number from 0 to 2147483647, not '-3'\n"},
        {counts("1", "1") + "<StatsDb Host=\"h\" Port=\"70000\"/>",
         "StatsDb/Port has to be a whole number from 0 to 65535, not '70000'\n"},
        {counts("1", "1") + "<RemoteMonitor Host=\"h\" Port=\"\"/><TimeoutGranularity Value=\"0.5\"/>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.properties);
        EXPECT_EQ(Parse(Script(c.properties, good)), "");
        vesk::test::StdoutCapture capture;
        EXPECT_EQ(g_pGlobals->CheckScript(), c.printed.empty());
        EXPECT_EQ(capture.Take(), c.printed);
    }
}

// Every port the engine reads from its script: one that is no port refuses
// the script with a line naming it; the largest port passes.
TEST_F(ParserTest, PortsThatAreNoPortsAreRefusedNamingTheKey) {
    const std::string good = "<PLAY-MESSAGE Label=\"BROXStartCall\"/><PLAY-MESSAGE Label=\"BROXEndCall\"/>";
    const std::string counts = "<Instance Name=\"i\"/><NumberOfThreads Value=\"1\"/><NumberOfChannels Value=\"1\"/>";
    const struct {
        const char* element;
        const char* attribute;
        const char* name;
    } ports[] = {
        {"HttpPort", "Value", "HttpPort"},           {"StreamHostPortNumber", "Value", "StreamHostPortNumber"},
        {"Messaging", "Port", "Messaging/Port"},     {"MGCPListener", "Port", "MGCPListener/Port"},
        {"MGCPGateway1", "Port", "MGCPGateway1/Port"}, {"MGCPGateway2", "Port", "MGCPGateway2/Port"},
        {"CallMonitor", "Port", "CallMonitor/Port"}, {"StatsDb", "Port", "StatsDb/Port"},
        {"RemoteMonitor", "Port", "RemoteMonitor/Port"}, {"VORM", "RequestPort", "VORM/RequestPort"},
        {"VORM", "UpdatePort", "VORM/UpdatePort"},
    };
    // Each text fails for a different reason: just above the range, too large for an int,
    // negative, the largest int, a trailing letter, a leading space.
    const char* const bad[] = {"65536", "99999999999", "-1", "2147483647", "12x", " 80"};
    // VORM appears twice in the table with different attributes. Collecting them by element gives
    // one VORM element with both ports instead of two elements of the same name.
    std::map<std::string, std::string> largest;  // element: its attributes
    size_t n = 0;
    for (const auto& port : ports) {
        // The texts are dealt out in turn: with eleven ports and six texts, each text is used at
        // least once, and CallMonitor, the seventh port, gets "65536" again.
        const std::string text = bad[n++ % std::size(bad)];
        SCOPED_TRACE(std::string(port.name) + " = '" + text + "'");
        // The string stops inside the attribute's open quote; the bad value and the closing quote
        // are added when the script is put together.
        const std::string element = std::string("<") + port.element + " " + port.attribute + "=\"";
        largest[port.element] += std::string(" ") + port.attribute + "=\"65535\"";
        EXPECT_EQ(Parse(Script(counts + element + text + "\"/>", good)), "");
        vesk::test::StdoutCapture capture;
        EXPECT_FALSE(g_pGlobals->CheckScript());
        EXPECT_EQ(capture.Take(), std::string(port.name) + " has to be a whole number from 0 to 65535, not '" + text + "'\n");
    }
    // All ports go into one script at 65535, the upper bound, so a single silent check shows that
    // none of them is refused there.
    std::string all = counts;
    for (const auto& [name, attributes] : largest) all += "<" + name + attributes + "/>";
    EXPECT_EQ(Parse(Script(all, good)), "");
    vesk::test::StdoutCapture capture;
    EXPECT_TRUE(g_pGlobals->CheckScript());
    EXPECT_EQ(capture.Take(), "");
}

}  // namespace
