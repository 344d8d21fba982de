// The command base: numbering and labels, text forms, option value
// resolution, the text helpers, the registry and user-command plug-ins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChannelVariables.h"
#include "ScriptRig.h"
#include "CommandABC.h"
#include "Globals.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnXercesHelper.h"
#include "TestSupport.h"
#include "VruLog.h"

namespace {

// Tests the command base class through a minimal concrete subclass whose State does nothing. Each
// test starts with new Globals and a cleaned registry, so command numbers begin at 0. Add builds
// commands and hands them to the static registry, while commands built on the stack stay outside
// it and show how an unnumbered command behaves. Value resolution draws on four sources that a
// test must fill first: channel variables, global variables, environment variables and the config
// store that LoadProperties replaces. Failures are checked through captured console text or, where
// the engine ends, through a child process.
class TestCommand : public CommandABC {
public:
    using CommandABC::CommandABC;
    void State(BroxChannel*) const override {}
};

class CommandsTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the static state and the relative logs
    // directory exist before any Globals object is made.
    static void SetUpTestSuite() {
        TarnGlobals::InitStatic();
        TarnLog::MakeDir("logs");
    }

    // CleanGlobals resets the command numbering, which the tests rely on when they expect fixed
    // numbers and labels such as stmt_7.
    void SetUp() override {
        char name[] = "brox-test";
        char* argv[] = {name, nullptr};
        g_pGlobals = new Globals(1, argv);
        CommandABC::CleanGlobals();
    }
    // The commands are cleaned while g_pGlobals still points to a live object; only then is it
    // deleted and nulled.
    void TearDown() override {
        CommandABC::CleanGlobals();
        delete g_pGlobals;
        g_pGlobals = nullptr;
    }

    // Takes the options by value so that the command name can be added to its own copy. The
    // registry receives the raw pointer, and callers must not delete what is returned.
    static const CommandABC* Add(CommandABC::OptionMap options) {
        options.emplace("commandname", "TEST");
        CommandABC* command = new TestCommand(options);
        CommandABC::AddCommand(command);
        return command;
    }

    // Wraps the fragment in the smallest script document, with an empty Receiver, and parses it
    // into a new store. Properties of an earlier call therefore do not carry over, and props.xml
    // is overwritten each time.
    static void LoadProperties(const std::string& properties) {
        vesk::test::WriteFile("props.xml", "<?xml version=\"1.0\"?>\n<BROXScript><Properties>" + properties +
                                               "</Properties><CallScripts><Receiver/></CallScripts></BROXScript>\n");
        g_pGlobals->ReplaceConfigStore(std::make_unique<TarnXercesHelper>());
        g_pGlobals->GetConfigStore()->ParseBroxConfigFile("props.xml", false);
    }
};

// ---------------------------------------------------------------------------
// Numbers, labels and text forms

TEST_F(CommandsTest, NumbersLabelsAndTextForms) {
    // These seven take numbers 0 to 6, so the next command is number 7. It has no Label option and
    // gets the label stmt_7, made from its number.
    for (int i = 0; i < 7; ++i) Add({{"Label", "L" + std::to_string(i)}});
    const CommandABC* seventh = Add({{"DestLabel", "A:B"}, {"Other", "x"}});
    EXPECT_EQ(seventh->GetNumber(), 7);
    EXPECT_EQ(seventh->GetLabel(), "stmt_7");
    EXPECT_EQ(seventh->GetOption("Label"), "stmt_7");
    EXPECT_EQ(seventh->GetDestLabel(), "A:B");
    EXPECT_EQ(seventh->GetCommandName(), "TEST");
    // The number is padded to three digits. Options follow in key order, with capitals before
    // small letters, so commandname comes last, and each pair ends with a comma.
    EXPECT_EQ(seventh->GetAsString(), "007 'DestLabel'->'A:B','Label'->'stmt_7','Other'->'x','commandname'->'TEST',");
    // The streaming form shows 08 for command number 7, one above the number, followed by the
    // command name between bars.
    EXPECT_EQ(seventh->GetForStreaming(), "08|TEST|'DestLabel'->'A:B','Label'->'stmt_7','Other'->'x','commandname'->'TEST',");
    // Through the counted-object side the same text.
    EXPECT_EQ(const_cast<CommandABC*>(seventh)->GetAsString(), seventh->GetAsString());

    // A command that was never added has number -1 and no label. Padded to three characters
    // including the sign, the number reads -01.
    TestCommand temporary;
    EXPECT_EQ(temporary.GetNumber(), -1);
    EXPECT_EQ(temporary.GetLabel(), "");
    EXPECT_EQ(temporary.GetAsString(), "-01 ");
    temporary.SetOption("commandname", "TMP");
    // The name field between the bars stays empty even though the commandname option was set after
    // construction; the option shows only in the list.
    EXPECT_EQ(temporary.GetForStreaming(), "-||'commandname'->'TMP',");

    // The streaming text is cut to its 1024-byte buffer.
    temporary.SetOption("Long", std::string(2000, 'y'));
    // One byte of the 1024 is taken by the terminating zero, which leaves 1023 characters of the
    // much longer text.
    EXPECT_EQ(temporary.GetForStreaming().size(), 1023u);
}

TEST_F(CommandsTest, ModifiersOfTheCommandsArchitecture) {
    // The architecture is set before the command is built, because the text before the colon is
    // matched against it.
    g_pGlobals->SetConf("UseArchitecture", "cli");
    const CommandABC* command = Add({{"Modifier", "cli:m1,m2"}});
    EXPECT_EQ(command->GetModifiers(), (std::vector<std::string>{"m1", "m2"}));

    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    // Empty pieces between commas are dropped, so m1,,m2, gives two modifiers. Another
    // architecture, different letter case or a missing colon gives an empty list.
    const Case cases[] = {
        {"cli:m1,m2", {"m1", "m2"}}, {"cli:m1,,m2,", {"m1", "m2"}}, {"class:m1", {}}, {"", {}},
        {"cli", {}},                 {"cli:", {}},                  {"CLI:m1", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(CommandABC::ParseModifier(c.text), c.expected) << c.text;
    // An empty architecture does not match an empty prefix: :m1 still gives nothing.
    g_pGlobals->SetConf("UseArchitecture", "");
    EXPECT_TRUE(CommandABC::ParseModifier(":m1").empty());
}

// ---------------------------------------------------------------------------
// Value resolution

TEST_F(CommandsTest, ValueResolution) {
    LoadProperties(
        "<StatsDb Host=\"h1\" Port=\"9\"/><Plain Value=\"pv\"/><Chain Value=\"%Plain\"/>"
        "<Back Value=\"%Back\"/>");
    g_pGlobals->SetVariable("@g1", "@g2");
    g_pGlobals->SetVariable("@g2", "gv");
    g_pGlobals->SetVariable("@loop", "@loop");
    // Environment variables belong to the whole process and outlast the test, so existing values
    // are overwritten and the unset case is cleared explicitly.
    setenv("VESK_T_ENV", "envval", 1);
    setenv("VESK_T_ENV2", "#VESK_T_ENV", 1);
    setenv("VESK_T_LOOP", "#VESK_T_LOOP", 1);
    unsetenv("VESK_T_UNSET");
    rig::MapVariables channel;
    // $a leads through $b to x, while $c leads to $d, which has no value. $x does have one, so the
    // escaped form of $x would show it if it were looked up by mistake.
    channel.values = {{"$a", "$b"}, {"$b", "x"}, {"$c", "$d"}, {"$g", "@g1"}, {"$x", "should-not"},
                         {"$self", "$self"}, {"$p", "%Plain"}};

    struct Case {
        const char* value;  // null: the option is missing
        const char* expected;
    };
    // Missing or empty options, unset environment variables and unknown properties fall back to
    // the option name, while unknown channel and global variables keep their own text. Sources can
    // be mixed: $g goes to @g1, then @g2, then gv. Text after a closing bracket is ignored, and a
    // leading backslash keeps the rest from being resolved.
    const Case cases[] = {
        {nullptr, "Opt"},
        {"", "Opt"},
        {"plain", "plain"},
        {"$a", "x"},
        {"$c", "$d"},
        {"$g", "gv"},
        {"$p", "pv"},
        {"@g1", "gv"},
        {"@unset", "@unset"},
        {"#VESK_T_ENV", "envval"},
        {"#VESK_T_ENV2", "envval"},
        {"#VESK_T_UNSET", "Opt"},
        {"%Plain", "pv"},
        {"%Chain", "pv"},
        {"%StatsDb[Host]", "h1"},
        {"%StatsDb[Port]tail", "9"},
        {"%Missing", "Opt"},
        {"%StatsDb[Host", "%StatsDb[Host"},
        {"'abc'", "abc"},
        {"'", "'"},
        {"''", "Opt"},
        {"\\$x", "$x"},
        {"a\\\\\\b", "a\\b"},
        {"\\#VESK_T_ENV", "#VESK_T_ENV"},
        {"%", "%"},
        {"#", "#"},
    };
    // The results must be the same with and without the lock argument. A new command for each case
    // keeps the option of one case out of the next.
    for (bool lock : {false, true}) {
        for (const Case& c : cases) {
            TestCommand command;
            if (c.value != nullptr) command.SetOption("Opt", c.value);
            EXPECT_EQ(command.GetValue("Opt", &channel, lock), c.expected)
                << (c.value ? c.value : "(missing)") << " lock " << lock;
        }
    }

    TestCommand command;
    command.SetOption("Opt", "$a");
    EXPECT_EQ(command.GetValue("Opt", nullptr, true), "$a") << "no channel, no channel variables";
}

TEST_F(CommandsTest, ChainsThatReferToThemselvesEndWithAWarning) {
    LoadProperties("<Back Value=\"%Back\"/>");
    g_pGlobals->SetLog(new VruLog(0, "values"));
    g_pGlobals->SetVariable("@loop", "@loop");
    setenv("VESK_T_LOOP", "#VESK_T_LOOP", 1);
    rig::MapVariables channel;
    channel.values = {{"$self", "$self"}};

    // One self-reference for each kind of source. Resolution has to give up and return the text it
    // is stuck on instead of looping forever.
    const std::pair<const char*, const char*> cases[] = {
        {"$self", "$self"}, {"@loop", "@loop"}, {"#VESK_T_LOOP", "#VESK_T_LOOP"}, {"%Back", "%Back"}};
    for (const auto& [value, expected] : cases) {
        TestCommand command;
        command.SetOption("Opt", value);
        vesk::test::StdoutCapture capture;  // the log has no level yet: warnings go to the console
        EXPECT_EQ(command.GetValue("Opt", &channel, true), expected);
        const std::string shown = capture.Take();
        EXPECT_NE(shown.find("Value of 'Opt' refers on and on"), std::string::npos) << value << ": " << shown;
    }

    TestCommand command;
    // A missing closing bracket is not a chain: the text comes back unchanged with a warning of
    // its own.
    command.SetOption("Opt", "%StatsDb[Host");
    vesk::test::StdoutCapture capture;
    EXPECT_EQ(command.GetValue("Opt", &channel, true), "%StatsDb[Host");
    EXPECT_NE(capture.Take().find("Malformed config reference '%StatsDb[Host'"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Text helpers

TEST_F(CommandsTest, SplitEdges) {
    struct Case {
        const char* text;
        char separator;
        std::vector<std::string> expected;
    };
    // A leading empty piece is kept, but inner and trailing ones are dropped. So :a::b: gives an
    // empty piece, a and b, and :: gives a single empty piece.
    const Case cases[] = {
        {":a::b:", ':', {"", "a", "b"}},
        {"", ':', {}},
        {"a", ':', {"a"}},
        {"a:", ':', {"a"}},
        {":", ':', {""}},
        {"::", ':', {""}},
        {"a,b,,c", ',', {"a", "b", "c"}},
        {"A::B", ':', {"A", "B"}},
    };
    for (const Case& c : cases) EXPECT_EQ(CommandABC::Split(c.text, c.separator), c.expected) << c.text;
}

TEST_F(CommandsTest, ReplaceCollapsesRunsAndEnds) {
    struct Case {
        std::string text, sought, replacement, expected;
    };
    // Replacement goes on until the sought text is gone: aaaa becomes aa and then a. An empty
    // sought text changes nothing.
    const Case cases[] = {
        {"a\\\\\\b", "\\\\", "\\", "a\\b"},  // three backslashes become one
        {"x\\$y\\$", "\\$", "$", "x$y$"},
        {"aaaa", "aa", "a", "a"},
        {"aXa", "a", "aa", "aaXaa"},  // a replacement holding the text is done once
        {"abc", "", "z", "abc"},
    };
    // Each case is copied because Replace changes its first argument in place and the table is
    // const.
    for (Case c : cases) {
        CommandABC::Replace(c.text, c.sought, c.replacement);
        EXPECT_EQ(c.text, c.expected);
    }
    EXPECT_EQ(CommandABC::ToLower("TCP-Fancy"), "tcp-fancy");
}

// ---------------------------------------------------------------------------
// Registry

TEST_F(CommandsTest, RegistryLookups) {
    const CommandABC* first = Add({{"Label", "BROXStartCall"}});
    const CommandABC* second = Add({});
    EXPECT_EQ(CommandABC::GetCommandsSize(), 2);
    // The u suffix and the explicit std::string below choose between lookup by index and lookup by
    // label.
    EXPECT_EQ(CommandABC::GetCommand(0u), first);
    EXPECT_EQ(CommandABC::GetCommand(1u), second);
    // An index one past the end gives null, as an unknown label does.
    EXPECT_EQ(CommandABC::GetCommand(2u), nullptr);
    EXPECT_EQ(CommandABC::GetCommand(std::string("BROXStartCall")), first);
    EXPECT_EQ(CommandABC::GetCommand(std::string("stmt_1")), second);
    EXPECT_EQ(CommandABC::GetCommand(std::string("nothing")), nullptr);

    CommandABC::ClearCommands();
    EXPECT_EQ(CommandABC::GetCommandsSize(), 0);
    EXPECT_EQ(CommandABC::GetCommand(std::string("BROXStartCall")), nullptr);
    EXPECT_EQ(Add({})->GetNumber(), 2) << "clearing keeps the numbering";
    CommandABC::CleanGlobals();
    EXPECT_EQ(Add({})->GetNumber(), 0) << "a clean start numbers from 0";
}

TEST_F(CommandsTest, DuplicateLabelEndsTheEngine) {
    Add({{"Label", "L"}});
    // The statement runs in a child process, so the engine's exit leaves the test program alive.
    // The child sends standard output to standard error, since the pattern is matched against
    // standard error only.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Add({{"Label", "L"}});
        },
        ::testing::ExitedWithCode(155), "Label 'L' of cmd #1 is already used\\. Previous definition \\(cmd #0\\)\\.");
}

// ---------------------------------------------------------------------------
// User-command plug-ins

TEST_F(CommandsTest, UserCommandPlugins) {
    std::unique_ptr<CommandABC> inet(CommandABC::LoadUserCommand("INET"));
    ASSERT_NE(inet, nullptr);
    EXPECT_EQ(inet->GetNumber(), -1);
    // Searching backwards from position 0 makes this a prefix test. The plug-in's own text comes
    // before the usual form of an unregistered command.
    EXPECT_EQ(inet->GetAsString().rfind("Inet command: -01 ", 0), 0u) << inet->GetAsString();

    vesk::test::StdoutCapture capture;
    // Two different failures both give null: the first library cannot be loaded, the second loads
    // but lacks the factory function. File names use the command name in lower case.
    EXPECT_EQ(CommandABC::LoadUserCommand("TCP-FANCY"), nullptr);
    EXPECT_EQ(CommandABC::LoadUserCommand("NOFACTORY"), nullptr);
    const std::string shown = capture.Take();
    // The message is checked in two pieces because the loader's error text between the parentheses
    // is not fixed.
    EXPECT_NE(shown.find("Unable to load user command 'TCP-FANCY' ("), std::string::npos) << shown;
    EXPECT_NE(shown.find(") 'UserCommand_tcp-fancy.dll', will use files\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("User command library 'UserCommand_nofactory.dll' has no 'CreateObject'"),
              std::string::npos)
        << shown;
}

}  // namespace
