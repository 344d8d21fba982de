// The call-script parser (command elements to registered commands) and the
// check of a parsed script.
#include "ScriptParser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <xercesc/dom/DOM.hpp>

#include "CommandCall.h"
#include "CommandCleanup.h"
#include "CommandCompare.h"
#include "CommandConference.h"
#include "CommandDbExec.h"
#include "CommandDelay.h"
#include "CommandDial.h"
#include "CommandEndthread.h"
#include "CommandFaxReceive.h"
#include "CommandFaxSend.h"
#include "CommandGetMessage.h"
#include "CommandGoOffhook.h"
#include "CommandGoto.h"
#include "CommandHangup.h"
#include "CommandKill.h"
#include "CommandLoop.h"
#include "CommandMgcp.h"
#include "CommandNoop.h"
#include "CommandOutput.h"
#include "CommandPlay.h"
#include "CommandPlayStream.h"
#include "CommandRecognize.h"
#include "CommandRecord.h"
#include "CommandRecordStream.h"
#include "CommandRoute.h"
#include "CommandSendMessage.h"
#include "CommandStop.h"
#include "CommandSync.h"
#include "CommandTcpGet.h"
#include "CommandTcpSend.h"
#include "CommandTimer.h"
#include "CommandTransferCall.h"
#include "CommandVariable.h"
#include "CommandVxml.h"
#include "CommandWaitEvent.h"
#include "CommandWaitRing.h"
#include "CommandWaitTouchtone.h"
#include "Globals.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "VruLog.h"

using xercesc::DOMNamedNodeMap;
using xercesc::DOMNode;

namespace {

// The built-in keywords: each one's command class and the options it reads
// besides those every command takes (kCommonOptions). The loader names any
// other attribute of a built-in command when it reads the script, and the
// script reference (docs/scripts.md) is checked against this table.
struct BuiltIn {
    // Matched whole and case-sensitively by FindBuiltIn, so "delay" does not find DELAY.
    const char* keyword;
    // Only seeds the keyword table in Keywords(); a factory replaced later through
    // RegisterCommandFactory leaves this entry as it is.
    CommandABC::Factory factory;
    // Attribute names in their exact spelling. An empty list is still a list: STOP has no options
    // of its own, yet its attributes are checked.
    std::vector<std::string> options;
};

// A keyword's own list may repeat a name from here (LOOP has DestLabel, HEAR has Timeout);
// CheckOptions accepts a name found in either list.
const std::vector<std::string> kCommonOptions = {"Label", "DestLabel", "Timeout", "Mode",
                                                 "Modifier", "BranchOn", "SimulatedValue"};

// The table is made on the first call and never changes afterwards, so it needs no lock, and
// pointers to its entries and option lists stay valid. Its order counts: BuiltInKeywords returns
// it, and UnknownCommand suggests the first entry that fits.
const std::vector<BuiltIn>& BuiltIns() {
    static const std::vector<BuiltIn> table = {
        {"VARIABLE", &MakeCommand<CommandVariable>,
         {"VariableName", "Operation", "Value", "Format", "ValueType", "From", "Length", "MinValue", "MaxValue"}},
        {"DELAY", &MakeCommand<CommandDelay>, {"Duration"}},
        {"LOOP", &MakeCommand<CommandLoop>, {"LoopName", "DestLabel", "LoopCount"}},
        {"COMPARE", &MakeCommand<CommandCompare>,
         {"CompareFieldName", "CompareWith", "MatchLabel", "NoMatchLabel", "LessLabel", "GreaterLabel"}},
        {"TIMER", &MakeCommand<CommandTimer>, {"TimerType", "TimerName", "MaxPeriod", "MinPeriod", "Buckets"}},
        {"GOTO", &MakeCommand<CommandGoto>, {"DestLabel", "Type"}},
        {"WAITEVENT", &MakeCommand<CommandWaitEvent>, {"SendTo"}},
        {"STOP", &MakeCommand<CommandStop>, {}},
        {"ENDTHREAD", &MakeCommand<CommandEndthread>, {"CancelHandlers"}},
        {"OUTPUT", &MakeCommand<CommandOutput>, {"Format", "Values"}},
        {"SYNC", &MakeCommand<CommandSync>, {}},
        {"NOOP", &MakeCommand<CommandNoop>, {}},
        {"MAKECALL", &MakeCommand<CommandCall>, {"SendTo", "Dnis", "Ani"}},
        {"ANSWER", &MakeCommand<CommandGoOffhook>, {"SendTo"}},
        {"HANGUP", &MakeCommand<CommandHangup>, {"SendTo", "SendToType"}},
        {"TRANSFER-CALL", &MakeCommand<CommandTransferCall>, {"SendTo", "Dnis"}},
        {"WAITCALL", &MakeCommand<CommandWaitRing>, {"SendTo"}},
        {"ROUTE", &MakeCommand<CommandRoute>,
         {"Listener", "ListenTo", "ListenerType", "ListenToType", "ListenMode", "TimeSlot"}},
        {"KILL", &MakeCommand<CommandKill>, {"SendTo", "Target"}},
        {"CLEANUP", &MakeCommand<CommandCleanup>, {"SendTo", "Goto", "Delay"}},
        {"CONFERENCE", &MakeCommand<CommandConference>,
         {"Operation", "Channel", "Dsp", "Method", "MinCallers", "MaxCallers", "Name"}},
        {"PLAY-MESSAGE", &MakeCommand<CommandPlay>, {"Timeout", "Message"}},
        {"PLAY-DTMF", &MakeCommand<CommandDial>, {"SendTo", "DTMFString"}},
        {"HEAR", &MakeCommand<CommandWaitTouchtone>, {"Timeout", "ClearDTMF", "NumberOfChars"}},
        {"RECORD", &MakeCommand<CommandRecord>, {"Message", "Terminate", "Timeout"}},
        {"RECORD-MESSAGE", &MakeCommand<CommandRecord>, {"Message", "Terminate", "Timeout"}},
        {"RECOGNIZE", &MakeCommand<CommandRecognize>, {"SendTo", "Format", "Grammar"}},
        {"VXML", &MakeCommand<CommandVxml>, {"SendTo", "Operation", "Page", "Uui", "Dnis", "Ani"}},
        {"FAX-SEND", &MakeCommand<CommandFaxSend>,
         {"SendTo", "FaxFile", "FaxFormat", "NumberOfPages", "FaxResolution", "StreamFax"}},
        {"FAX-RECEIVE", &MakeCommand<CommandFaxReceive>, {"SendTo", "FaxFile", "FaxFormat", "StreamFax"}},
        {"TCP-SEND", &MakeCommand<CommandTcpSend>, {"Target", "LocalState", "Data"}},
        {"TCP-GET", &MakeCommand<CommandTcpGet>, {"LocalState", "PreviousTcpSend", "Elements"}},
        {"MSG-SEND", &MakeCommand<CommandSendMessage>, {"Values", "ToChannel", "Host", "Port"}},
        {"MSG-GET", &MakeCommand<CommandGetMessage>, {"Host", "Number", "FromChannel", "FromName", "Values"}},
        {"DB-EXEC", &MakeCommand<CommandDbExec>,
         {"Procedure", "User", "Database", "Service", "Values", "ToChannel", "Host", "Port", "Number",
          "FromChannel", "FromName"}},
        {"MGCP", &MakeCommand<CommandMgcp>, {"Message", "SDP", "Destination"}},
        {"PLAY-STREAM", &MakeCommand<CommandPlayStream>,
         {"SendTo", "Message", "BufMin", "BufMax", "BlockSize", "Host", "Port", "Fill", "Label"}},
        {"RECORD-STREAM", &MakeCommand<CommandRecordStream>,
         {"Terminate", "Protocol", "Port", "Host", "BlockSize", "StreamTo"}},
    };
    return table;
}

// Searches the fixed table, not Keywords(): a keyword known only through RegisterCommandFactory
// gives null here. The result points into the table and is not the caller's to free.
const BuiltIn* FindBuiltIn(const std::string& keyword) {
    for (const BuiltIn& entry : BuiltIns()) {
        if (keyword == entry.keyword) return &entry;
    }
    return nullptr;
}

typedef std::map<std::string, CommandABC::Factory> KeywordTable;

// Guards the map in Keywords(), which can change at run time. Both functions that use the map take
// this lock first and hold it until they are done with the map.
std::mutex g_TableGuard;

// The factories of the keywords: the built-in ones, as tests may replace
// or add them.
KeywordTable& Keywords() {
    // The lambda runs once, on the first call, so a built-in keyword erased later is not put back
    // by the next lookup.
    static KeywordTable table = [] {
        KeywordTable made;
        for (const BuiltIn& entry : BuiltIns()) made[entry.keyword] = entry.factory;
        return made;
    }();
    return table;
}

// The separator goes in front of each name but the first: Host and Port give "Host, Port", and an
// empty list gives an empty text.
std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// "line N: " for an element whose line is known.
std::string LinePrefix(const DOMNode* element) {
    const int line = TarnXercesHelper::LineOf(element);
    return line > 0 ? "line " + std::to_string(line) + ": " : std::string();
}

// One line on the console: through the parse log (which shows warnings)
// when there is one.
void ScriptProblem(const std::string& text) {
    VruLog* log = g_pGlobals != nullptr ? g_pGlobals->GetLog() : nullptr;
    if (log != nullptr) {
        // The text goes in as an argument and not as the format, because it quotes script names
        // and values that may hold a '%'.
        log->log(VruLog::V_WARNING, "%s\n", text.c_str());
    } else {
        printf("%s\n", text.c_str());
    }
    // Counted whether the line went to the log or to the console, since the strict check in
    // CheckScript goes by a number of problems.
    if (g_pGlobals != nullptr) g_pGlobals->AddScriptProblem();
}

// One line for each attribute of a built-in command that the command does
// not read: it stays an option (GetValue may still name it), but nothing
// in the engine acts on it.
void CheckOptions(const DOMNode* element, const std::string& keyword, const CommandABC::OptionMap& options) {
    const std::vector<std::string>* known = FindKeywordOptions(keyword);
    // A plug-in command has no list to compare with, so its attributes pass without a word.
    if (known == nullptr) return;
    const std::vector<std::string>& common = CommonCommandOptions();
    for (const auto& [name, value] : options) {
        // ElementOptions puts commandname into every map, so without this test each built-in
        // command would be reported. A colon marks a prefixed XML name such as xml:space.
        if (name == "commandname" || name.find(':') != std::string::npos) continue;  // ours; namespaced
        // The comparison is exact: DELAY with "duration" is reported, because its list has
        // "Duration".
        if (std::find(known->begin(), known->end(), name) != known->end()) continue;
        if (std::find(common.begin(), common.end(), name) != common.end()) continue;
        ScriptProblem(LinePrefix(element) + keyword + " has no option '" + name + "'; its options are " +
                      (known->empty() ? std::string("none of its own") : JoinNames(*known)) +
                      ", and every command's " + JoinNames(common));
    }
}

// An option that names a channel variable ($name) after the start of its
// text: only a whole value that begins with the variable is resolved, so
// such a text is used as written. Said once per option (a warning: the
// script still loads). OUTPUT's and MSG-SEND's Values and VARIABLE's
// expressions resolve the variables in them.
void CheckEmbeddedVariables(const DOMNode* element, const std::string& keyword,
                            const CommandABC::OptionMap& options) {
    for (const auto& [name, value] : options) {
        // These two names are passed over whatever the keyword is, so the Values of DB-EXEC and
        // MSG-GET are not looked at either.
        if (name == "Values" || name == "VariableName") continue;
        // A VARIABLE's Value is exempt only when Operation is exactly "Expr"; with another
        // operation, or with none, it is checked like any other text.
        if (keyword == "VARIABLE" && name == "Value") {
            auto operation = options.find("Operation");
            if (operation != options.end() && operation->second == "Expr") continue;
        }
        // npos means that no embedded variable has been found yet; the loop below stops at the
        // first one, so a value with several gets a single line.
        size_t at = std::string::npos;
        // Starts at 1 because a '$' at position 0 begins the value and is the allowed case. The
        // bound i + 1 keeps the look at the next character inside the text, and values of fewer
        // than three characters are never entered.
        for (size_t i = 1; i + 1 < value.size() && at == std::string::npos; ++i) {
            const bool marker = value[i] == '$';
            // A letter or underscore has to follow, so "costs $5" passes. The cast is needed
            // because isalpha is undefined for negative char values, which bytes outside ASCII can
            // have.
            if (marker && (isalpha(static_cast<unsigned char>(value[i + 1])) || value[i + 1] == '_')) at = i;
        }
        if (at == std::string::npos) continue;
        // Finds the end of the name for the message. In "Hi $name!" at is 3 and end stops at 8, on
        // the '!', so the five characters "$name" are quoted.
        size_t end = at + 1;
        while (end < value.size() && (isalnum(static_cast<unsigned char>(value[end])) || value[end] == '_')) ++end;
        const std::string text = LinePrefix(element) + keyword + " " + name + "=\"" + value + "\": '" +
                                 value.substr(at, end - at) +
                                 "' is not filled in inside a text (only a value that is the variable alone is); "
                                 "build the text with VARIABLE Operation=\"Concat\" and name that variable";
        // Written here and not through ScriptProblem, which would also count it: this warning must
        // not make a script fail the strict check.
        VruLog* log = g_pGlobals != nullptr ? g_pGlobals->GetLog() : nullptr;
        if (log != nullptr) {
            log->log(VruLog::V_WARNING, "%s\n", text.c_str());
        } else {
            printf("%s\n", text.c_str());
        }
    }
}

// Upper case without '-' and '_': PlayDtmf, play_dtmf and PLAY-DTMF meet.
std::string Folded(const std::string& keyword) {
    // Used only to find a suggestion for an unknown keyword; the lookup of commands itself stays
    // exact.
    std::string folded;
    for (char c : keyword) {
        if (c != '-' && c != '_') folded += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return folded;
}

// Reports a keyword that gave no command, with one line and one count. "TransferCall" folds to
// TRANSFERCALL, as TRANSFER-CALL does, so that keyword is suggested. The return after the first
// fit keeps the general message from being added as a second problem.
void UnknownCommand(const DOMNode* element, const std::string& keyword) {
    std::string text = LinePrefix(element) + "unknown command '" + keyword + "'";
    for (const BuiltIn& entry : BuiltIns()) {
        if (Folded(entry.keyword) == Folded(keyword)) {
            text += " (did you mean " + std::string(entry.keyword) + "?)";
            ScriptProblem(text);
            return;
        }
    }
    // The plug-in is named in lower case: for a keyword MyStep the line speaks of
    // UserCommand_mystep.so.
    ScriptProblem(text + ": no built-in command and no user-command plug-in UserCommand_" +
                  CommandABC::ToLower(keyword) + ".so have that name");
}

// Turns the element's attributes into the option map that the factories, SetUp and both option
// checks work on. Names keep their case, and an attribute that is present but empty becomes an
// entry with an empty value.
CommandABC::OptionMap ElementOptions(const DOMNode* element, const std::string& keyword) {
    CommandABC::OptionMap options;
    if (const DOMNamedNodeMap* attributes = element->getAttributes()) {
        for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
            const DOMNode* attribute = attributes->item(i);
            options[TarnXercesHelper::X2s(attribute->getNodeName())] =
                TarnXercesHelper::X2s(attribute->getNodeValue());
        }
    }
    // Set after the attributes, so that an attribute of the same name in the script cannot replace
    // the element's real keyword.
    options["commandname"] = keyword;
    return options;
}

// The command of one element: a built-in keyword, else a user-command
// plug-in given the element's options, number and label as a built-in
// command gets them; null when neither knows the keyword.
CommandABC* MakeCommandFor(const std::string& keyword, const CommandABC::OptionMap& options) {
    // The table is asked first, so a plug-in cannot take over a keyword that has a factory. Only a
    // keyword without one goes on to LoadUserCommand.
    if (CommandABC::Factory factory = FindCommandFactory(keyword)) {
        return factory(options);
    }
    CommandABC* command = CommandABC::LoadUserCommand(keyword);
    if (command != nullptr) {
        // A built-in command gets its options through its constructor; a plug-in object is made
        // without them and needs this call before it can be used.
        command->SetUp(options);
    }
    return command;
}

// Whole-number script properties: each, when given (and the two counts
// always), is a plain decimal number within its bounds. The engine reads
// them as numbers, so text or a huge value would otherwise pass as 0 or as
// something that starts millions of threads. (TimeoutGranularity may have a
// fraction; a value out of its range gives the default period.)
struct NumericProperty {
    const char* section;  // a plain key when null
    const char* key;
    // The bounds are handed to ParseDecimal and printed in the message, so a changed bound changes
    // both.
    long long low;
    long long high;
    // When true, an empty text is not let through as unset but goes to the number check like any
    // other text.
    bool required;
};

// CheckNumbers walks the whole table, so a new property needs only a new row. 65535 is the highest
// port number, and 2147483647 the largest 32-bit signed integer. Rows without a section are read
// with GetConf, the others with GetOption.
const NumericProperty kNumericProperties[] = {
    {nullptr, "NumberOfThreads", 1, Globals::kMaxThreads, true},
    {nullptr, "NumberOfChannels", 1, Globals::kMaxChannels, true},
    {nullptr, "ChannelStartupDelay", 0, 3600000, false},
    {nullptr, "TimeServer", 0, 1000000, false},
    {nullptr, "MaxErrorsAllowed", 0, 2147483647, false},
    {nullptr, "MaxErrorsAllowedPerChan", 0, 2147483647, false},
    {nullptr, "MaxLogfileSize", 0, 2147483647, false},
    {nullptr, "NumberLogFiles", 0, 1000, false},
    {nullptr, "HttpPort", 0, 65535, false},
    {nullptr, "StreamHostPortNumber", 0, 65535, false},
    {"Messaging", "Port", 0, 65535, false},
    {"MGCPListener", "Port", 0, 65535, false},
    {"MGCPGateway1", "Port", 0, 65535, false},
    {"MGCPGateway2", "Port", 0, 65535, false},
    {"CallMonitor", "Port", 0, 65535, false},
    {"StatsDb", "Port", 0, 65535, false},
    {"RemoteMonitor", "Port", 0, 65535, false},
    {"VORM", "RequestPort", 0, 65535, false},
    {"VORM", "UpdatePort", 0, 65535, false},
    {"CallMonitor", "MonitoringChannel", 0, Globals::kMaxChannels, false},
};

// Gives the name a script writer can look for: "Messaging/Port" with a section, plain "HttpPort"
// without one.
std::string PropertyName(const NumericProperty& property) {
    return property.section != nullptr ? std::string(property.section) + "/" + property.key : property.key;
}

// False, with one line, for a numeric property that is no number within its bounds.
bool CheckNumeric(const Globals& globals, const NumericProperty& property, long long& value) {
    const std::string text =
        property.section != nullptr ? globals.GetOption(property.section, property.key) : globals.GetConf(property.key);
    // An optional property that is not set leaves 0 here and counts as correct.
    value = 0;
    if (text.empty() && !property.required) return true;
    if (TarnUtils::ParseDecimal(text, property.low, property.high, value)) return true;
    printf("%s has to be a whole number from %lld to %lld, not '%s'\n", PropertyName(property).c_str(),
           property.low, property.high, text.c_str());
    return false;
}

// The numeric properties; the two counts together make at most kMaxChannels channels.
bool CheckNumbers(const Globals& globals) {
    // A bad property does not end the walk, so one run names all of them.
    bool ok = true;
    long long threads = 0;
    long long channels = 0;
    for (const NumericProperty& property : kNumericProperties) {
        long long value = 0;
        if (!CheckNumeric(globals, property, value)) {
            ok = false;
            // A count that failed stays 0, which makes the product below 0 as well; the product is
            // then not reported on top of the count's own line.
            continue;
        }
        // The section is tested too, so that a key of the same name inside a section would not be
        // taken for the engine's count.
        if (property.section == nullptr && std::string(property.key) == "NumberOfThreads") threads = value;
        if (property.section == nullptr && std::string(property.key) == "NumberOfChannels") channels = value;
    }
    // Each count can be within its own bounds and the product still too large: NumberOfChannels
    // equal to kMaxChannels passes its row, but with two threads it makes twice the limit.
    if (threads * channels > Globals::kMaxChannels) {
        printf("NumberOfThreads x NumberOfChannels has to be at most %d, not %lld\n", Globals::kMaxChannels,
               threads * channels);
        ok = false;
    }
    return ok;
}

}  // namespace

// Null and an empty list mean different things: null is a keyword outside the built-in table, an
// empty list a built-in command without options of its own. Registering or removing a factory does
// not change the answer.
const std::vector<std::string>* FindKeywordOptions(const std::string& keyword) {
    const BuiltIn* entry = FindBuiltIn(keyword);
    return entry != nullptr ? &entry->options : nullptr;
}

const std::vector<std::string>& CommonCommandOptions() { return kCommonOptions; }

// Returns a copy taken from the fixed table, so keywords added with RegisterCommandFactory are
// missing and removed ones are still listed.
std::vector<std::string> BuiltInKeywords() {
    std::vector<std::string> keywords;
    for (const BuiltIn& entry : BuiltIns()) keywords.push_back(entry.keyword);
    return keywords;
}

// The factory is returned by value and the lock ends with the call, so the caller makes its
// command outside the lock.
CommandABC::Factory FindCommandFactory(const std::string& keyword) {
    std::lock_guard<std::mutex> lock(g_TableGuard);
    auto found = Keywords().find(keyword);
    return found == Keywords().end() ? nullptr : found->second;
}

// A null factory removes the keyword, even a built-in one; MakeCommandFor then tries a plug-in of
// that name. Otherwise the entry is added or overwritten.
void RegisterCommandFactory(const std::string& keyword, CommandABC::Factory factory) {
    std::lock_guard<std::mutex> lock(g_TableGuard);
    if (factory == nullptr) {
        Keywords().erase(keyword);
    } else {
        Keywords()[keyword] = factory;
    }
}

// Walks the given node and its following siblings, one level only; child elements are not visited.
// Each element becomes an option map, then a command, then passes the two option checks and is
// added, so commands are added in document order. Problems are reported but do not stop the walk.
void Globals::ParseCallScript(DOMNode* first) {
    for (DOMNode* node = first; node != nullptr; node = node->getNextSibling()) {
        const std::string keyword = TarnXercesHelper::X2s(node->getNodeName());
        // DOM names text and comment nodes "#text" and "#comment". The type test is still needed
        // for nodes such as processing instructions, whose names look like keywords.
        if (keyword.empty() || keyword[0] == '#' || node->getNodeType() != DOMNode::ELEMENT_NODE) {
            continue;  // text, comments and the like
        }
        const CommandABC::OptionMap options = ElementOptions(node, keyword);
        CommandABC* command = MakeCommandFor(keyword, options);
        // The element adds no command, and the walk goes on so that one run can name every unknown
        // keyword. Whether the script is refused for it is decided in CheckScript.
        if (command == nullptr) {
            printf("Unable to handle command '%s'\n", keyword.c_str());
            UnknownCommand(node, keyword);
            continue;
        }
        // The checks come after the command was made, so an unknown keyword is not also reported
        // for its options. They only report: the command is added whatever they find.
        CheckOptions(node, keyword, options);
        CheckEmbeddedVariables(node, keyword, options);
        // The pointer is used once more for the log line below, so AddCommand has to leave the
        // object alive.
        CommandABC::AddCommand(command);
        if (VruLog* log = g_pGlobals != nullptr ? g_pGlobals->GetLog() : nullptr) {
            log->log(VruLog::V_VERBOSE, "%s\n", command->GetAsString().c_str());
        }
    }
    CommandABC::DumpCommands();
}

// Meant to run after ParseCallScript, as it looks at the commands added there and at the problems
// counted. Each failed test prints its line and clears ok while the later tests still run.
bool Globals::CheckScript() {
    bool ok = true;
    // The three tests form one chain, so only the first thing missing is named: without
    // BROXStartCall nothing is said about BROXEndCall or the instance name.
    if (CommandABC::GetCommand(std::string("BROXStartCall")) == nullptr) {
        printf("BROXStartCall is not found\n");
        ok = false;
    } else if (CommandABC::GetCommand(std::string("BROXEndCall")) == nullptr) {
        printf("BROXEndCall is not found\n");
        ok = false;
    } else if (GetOption("Instance", "Name").empty()) {
        printf("Instance name has to be specified\n");
        ok = false;
    }

    if (!CheckNumbers(*this)) ok = false;

    const char* check = getenv("VESK_SCRIPT_CHECK");
    // Only the exact value "strict" turns the counted problems into a refusal; unset or with
    // another value they stay warnings. The null test must come before the string is made from
    // check.
    if (m_nScriptProblems > 0 && check != nullptr && std::string(check) == "strict") {
        printf("The script has %d unknown command%s or option%s (named above) and VESK_SCRIPT_CHECK is strict\n",
               m_nScriptProblems, m_nScriptProblems == 1 ? "" : "s", m_nScriptProblems == 1 ? "" : "s");
        ok = false;
    }

    const int count = CommandABC::GetCommandsSize();
    for (int number = 0; number < count; ++number) {
        const CommandABC* command = CommandABC::GetCommand(static_cast<unsigned>(number));
        if (command == nullptr || command->GetDestLabel().empty()) {
            continue;
        }
        // DestLabel may list several labels with ':' between them: "Busy:NoAnswer" is looked up as
        // Busy and NoAnswer. Empty pieces are ignored, and each label that is not found gets its
        // own line.
        for (const std::string& label : CommandABC::Split(command->GetDestLabel(), ':')) {
            if (!label.empty() && CommandABC::GetCommand(label) == nullptr) {
                printf("Label '%s' is referenced, but not defined\n", label.c_str());
                ok = false;
            }
        }
    }
    return ok;
}
