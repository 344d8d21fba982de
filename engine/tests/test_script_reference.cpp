// The call-script reference (docs/scripts.md) against the engine: every
// built-in command and every option the loader knows is documented and
// nothing else is; every option a command's source reads is in the
// loader's table (so an option added to a command without the table, or to
// the table without the reference, fails here); every channel variable the
// engine and its applications set is documented; the numeric properties
// carry the bounds the check applies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Globals.h"
#include "ScriptParser.h"
#include "TestSupport.h"

namespace {

typedef std::set<std::string> Names;

std::string Source(const std::string& relative) {
    const std::string path = std::string(VESK_SOURCE_DIR) + "/" + relative;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    return vesk::test::ReadFile(path);
}

std::string Join(const Names& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

Names Minus(const Names& a, const Names& b) {
    Names rest;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(rest, rest.end()));
    return rest;
}

Names AllMatches(const std::string& text, const std::string& pattern) {
    Names found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1].str());
    }
    return found;
}

// The options a piece of source reads by name: GetValue("X", ...),
// GetOption("X") (one argument: the command's own; the configuration's
// takes two), GetValueWithoutInterpretation("X", ...), ValueOrEmpty(cmd,
// "X", ...), and an option naming a variable with its "$BROX..." default.
Names OptionsRead(const std::string& text) {
    Names found;
    for (const char* pattern :
         {R"re(GetValue\(\s*"(\w+)")re", R"re(GetOption\(\s*"(\w+)"\s*\))re",
          R"re(GetValueWithoutInterpretation\(\s*"(\w+)")re", R"re(ValueOrEmpty\([^,()]*,\s*"(\w+)")re",
          R"re(\(\s*"(\w+)",\s*"\$BROX)re"}) {
        const Names some = AllMatches(text, pattern);
        found.insert(some.begin(), some.end());
    }
    found.erase("commandname");
    return found;
}

// The reference, read as its sections and tables.
struct Reference {
    std::map<std::string, Names> commands;  // keyword -> options
    Names common;
    Names variables;
    std::map<std::string, std::string> properties;  // property -> its table row
};

// "| `Name` | ..." gives Name.
std::string FirstCell(const std::string& line) {
    static const std::regex cell(R"(^\|\s*`([^`]+)`)");
    std::smatch match;
    return std::regex_search(line, match, cell) ? match[1].str() : std::string();
}

Reference ReadReference() {
    Reference reference;
    std::string section;
    std::vector<std::string> keywords;
    std::istringstream in(Source("docs/scripts.md"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            section = line.substr(3);
            keywords.clear();
            continue;
        }
        if (line.rfind("### ", 0) == 0) {
            keywords.clear();
            if (section != "Commands") continue;
            static const std::regex keyword(R"([A-Z][A-Z-]+)");
            const std::string names = line.substr(4);
            for (auto it = std::sregex_iterator(names.begin(), names.end(), keyword); it != std::sregex_iterator();
                 ++it) {
                keywords.push_back(it->str());
                reference.commands[it->str()];
            }
            continue;
        }
        const std::string first = FirstCell(line);
        if (first.empty()) continue;
        if (section == "Commands") {
            for (const std::string& keyword : keywords) reference.commands[keyword].insert(first);
        } else if (section == "Options every command takes") {
            reference.common.insert(first);
        } else if (section == "Channel variables") {
            reference.variables.insert(first);
        } else if (section == "Properties") {
            reference.properties[first] = line;
        }
    }
    return reference;
}

// keyword -> command class, from the loader's table.
std::map<std::string, std::string> KeywordClasses() {
    std::map<std::string, std::string> classes;
    const std::string table = Source("engine/ScriptParser.cpp");
    const std::regex entry(R"re(\{"([A-Z-]+)",\s*&MakeCommand<(\w+)>)re");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it) {
        classes[(*it)[1].str()] = (*it)[2].str();
    }
    return classes;
}

Names Declared(const std::string& keyword) {
    const std::vector<std::string>* options = FindKeywordOptions(keyword);
    return options != nullptr ? Names(options->begin(), options->end()) : Names();
}

TEST(ScriptReferenceTest, EveryCommandAndOptionOfTheLoaderIsDocumentedAndNothingElse) {
    const Reference reference = ReadReference();
    const std::vector<std::string> keywords = BuiltInKeywords();
    ASSERT_FALSE(keywords.empty());
    Names documented;
    for (const auto& [keyword, options] : reference.commands) documented.insert(keyword);
    EXPECT_EQ(Join(documented), Join(Names(keywords.begin(), keywords.end())));
    for (const std::string& keyword : keywords) {
        SCOPED_TRACE(keyword);
        auto found = reference.commands.find(keyword);
        if (found == reference.commands.end()) continue;
        EXPECT_EQ(Join(found->second), Join(Declared(keyword))) << "the options of " << keyword;
    }
    const std::vector<std::string>& common = CommonCommandOptions();
    EXPECT_EQ(Join(reference.common), Join(Names(common.begin(), common.end())));
}

// What each command's source reads is what the loader's table declares: an
// option added to a command must be added to the table (and so to the
// reference), and nothing is declared that no code reads.
TEST(ScriptReferenceTest, TheLoadersTableIsWhatTheCommandsRead) {
    const std::map<std::string, std::string> classes = KeywordClasses();
    ASSERT_EQ(classes.size(), BuiltInKeywords().size());

    // Readers shared by several commands: the helpers, the message sender's
    // parts that DB-EXEC uses, and the taking of a queued engine message.
    const std::string helpers = Source("engine/commands/CommandHelpers.h");
    std::map<std::string, Names> helperReads;  // function -> options
    const std::regex function(R"(inline [^(\n]*?\b(\w+)\()");
    std::vector<std::pair<std::string, size_t>> starts;
    for (auto it = std::sregex_iterator(helpers.begin(), helpers.end(), function); it != std::sregex_iterator(); ++it) {
        starts.emplace_back((*it)[1].str(), static_cast<size_t>(it->position()));
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1].second : helpers.size();
        helperReads[starts[i].first] = OptionsRead(helpers.substr(starts[i].second, end - starts[i].second));
    }
    const Names sent = OptionsRead(Source("engine/commands/CommandSendMessage.cpp"));
    const Names received = OptionsRead(Source("engine/BroxMessage.cpp"));
    ASSERT_FALSE(received.empty());
    const std::vector<std::string>& commonList = CommonCommandOptions();
    const Names common(commonList.begin(), commonList.end());

    Names receivedDeclared;
    for (const auto& [keyword, className] : classes) {
        SCOPED_TRACE(keyword + " (" + className + ")");
        std::string text = Source("engine/commands/" + className + ".cpp");
        const std::string header = "engine/commands/" + className + ".h";
        if (std::filesystem::exists(std::string(VESK_SOURCE_DIR) + "/" + header)) text += Source(header);
        Names own = OptionsRead(text);
        for (const auto& [name, options] : helperReads) {
            if (text.find(name + "(") != std::string::npos) own.insert(options.begin(), options.end());
        }
        Names reachable = own;
        if (className != "CommandSendMessage" && text.find("CommandSendMessage::") != std::string::npos) {
            reachable.insert(sent.begin(), sent.end());
        }
        const bool takesMessages = text.find("ProcessQueuedMessage") != std::string::npos;
        if (takesMessages) reachable.insert(received.begin(), received.end());

        const Names declared = Declared(keyword);
        EXPECT_EQ(Join(Minus(Minus(own, declared), common)), "") << "read by the command, not in the table";
        EXPECT_EQ(Join(Minus(declared, reachable)), "") << "in the table, read by nothing";
        if (takesMessages) {
            const Names mine = Minus(received, Minus(received, declared));
            receivedDeclared.insert(mine.begin(), mine.end());
        }
    }
    EXPECT_EQ(Join(Minus(received, receivedDeclared)), "") << "a queued message's options no command declares";

    Names base;
    for (const char* file : {"engine/CommandABC.cpp", "engine/CommandRunCycle.cpp", "engine/BroxChannelFlow.cpp"}) {
        const Names some = OptionsRead(Source(file));
        base.insert(some.begin(), some.end());
    }
    EXPECT_EQ(Join(base), Join(common)) << "the options every command takes";
}

TEST(ScriptReferenceTest, ChannelVariablesAndCheckedPropertiesAreDocumented) {
    const Reference reference = ReadReference();
    Names set;
    for (const char* folder : {"engine", "plugins/class", "plugins/cli", "plugins/sim"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(VESK_SOURCE_DIR) + "/" + folder)) {
            const std::string path = entry.path().string();
            if (path.find("/tests/") != std::string::npos || path.find("/bench/") != std::string::npos) continue;
            if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
            const Names some = AllMatches(vesk::test::ReadFile(path), R"re("(\$BROX\w*))re");
            set.insert(some.begin(), some.end());
        }
    }
    ASSERT_TRUE(set.count("$BROXOutputValue"));
    // "$BROX" + a name the layer gives stands for a family.
    if (set.erase("$BROX") != 0) set.insert("$BROX<name>");
    EXPECT_EQ(Join(Minus(set, reference.variables)), "") << "set by the code, not documented";
    EXPECT_EQ(Join(Minus(reference.variables, set)), "") << "documented, set by nothing";

    // The numeric properties the check bounds, with their bounds.
    const std::string parser = Source("engine/ScriptParser.cpp");
    const std::regex entry(R"re(\{(?:nullptr|"(\w+)"),\s*"(\w+)",\s*([\w:]+),\s*([\w:]+),\s*(?:true|false)\})re");
    const std::map<std::string, long long> constants = {{"Globals::kMaxThreads", Globals::kMaxThreads},
                                                        {"Globals::kMaxChannels", Globals::kMaxChannels}};
    auto number = [&](const std::string& text) {
        auto found = constants.find(text);
        return found != constants.end() ? std::to_string(found->second) : text;
    };
    int checked = 0;
    for (auto it = std::sregex_iterator(parser.begin(), parser.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1].matched ? (*it)[1].str() + "/" + (*it)[2].str() : (*it)[2].str();
        SCOPED_TRACE(name);
        ++checked;
        auto row = reference.properties.find(name);
        ASSERT_NE(row, reference.properties.end()) << "a checked property that is not documented";
        EXPECT_NE(row->second.find(number((*it)[3].str()) + " to " + number((*it)[4].str())), std::string::npos)
            << row->second;
    }
    EXPECT_GE(checked, 10);
}

}  // namespace
