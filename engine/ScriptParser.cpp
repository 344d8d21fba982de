// The call-script parser (command elements to registered commands) and the
// check of a parsed script.
#include "ScriptParser.h"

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

typedef std::map<std::string, CommandABC::Factory> KeywordTable;

std::mutex g_TableGuard;

// The built-in keywords and their command classes.
KeywordTable& Keywords() {
    static KeywordTable table = {
        {"VARIABLE", &MakeCommand<CommandVariable>},
        {"DELAY", &MakeCommand<CommandDelay>},
        {"LOOP", &MakeCommand<CommandLoop>},
        {"COMPARE", &MakeCommand<CommandCompare>},
        {"TIMER", &MakeCommand<CommandTimer>},
        {"GOTO", &MakeCommand<CommandGoto>},
        {"WAITEVENT", &MakeCommand<CommandWaitEvent>},
        {"STOP", &MakeCommand<CommandStop>},
        {"ENDTHREAD", &MakeCommand<CommandEndthread>},
        {"OUTPUT", &MakeCommand<CommandOutput>},
        {"SYNC", &MakeCommand<CommandSync>},
        {"NOOP", &MakeCommand<CommandNoop>},
        {"MAKECALL", &MakeCommand<CommandCall>},
        {"ANSWER", &MakeCommand<CommandGoOffhook>},
        {"HANGUP", &MakeCommand<CommandHangup>},
        {"TRANSFER-CALL", &MakeCommand<CommandTransferCall>},
        {"WAITCALL", &MakeCommand<CommandWaitRing>},
        {"ROUTE", &MakeCommand<CommandRoute>},
        {"KILL", &MakeCommand<CommandKill>},
        {"CLEANUP", &MakeCommand<CommandCleanup>},
        {"CONFERENCE", &MakeCommand<CommandConference>},
        {"PLAY-MESSAGE", &MakeCommand<CommandPlay>},
        {"PLAY-DTMF", &MakeCommand<CommandDial>},
        {"HEAR", &MakeCommand<CommandWaitTouchtone>},
        {"RECORD", &MakeCommand<CommandRecord>},
        {"RECORD-MESSAGE", &MakeCommand<CommandRecord>},
        {"RECOGNIZE", &MakeCommand<CommandRecognize>},
        {"VXML", &MakeCommand<CommandVxml>},
        {"FAX-SEND", &MakeCommand<CommandFaxSend>},
        {"FAX-RECEIVE", &MakeCommand<CommandFaxReceive>},
        {"TCP-SEND", &MakeCommand<CommandTcpSend>},
        {"TCP-GET", &MakeCommand<CommandTcpGet>},
        {"MSG-SEND", &MakeCommand<CommandSendMessage>},
        {"MSG-GET", &MakeCommand<CommandGetMessage>},
        {"DB-EXEC", &MakeCommand<CommandDbExec>},
        {"MGCP", &MakeCommand<CommandMgcp>},
        {"PLAY-STREAM", &MakeCommand<CommandPlayStream>},
        {"RECORD-STREAM", &MakeCommand<CommandRecordStream>},
    };
    return table;
}

CommandABC::OptionMap ElementOptions(const DOMNode* element, const std::string& keyword) {
    CommandABC::OptionMap options;
    if (const DOMNamedNodeMap* attributes = element->getAttributes()) {
        for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
            const DOMNode* attribute = attributes->item(i);
            options[TarnXercesHelper::X2s(attribute->getNodeName())] =
                TarnXercesHelper::X2s(attribute->getNodeValue());
        }
    }
    options["commandname"] = keyword;
    return options;
}

// The command of one element: a built-in keyword, else a user-command
// plug-in given the element's options, number and label as a built-in
// command gets them; null when neither knows the keyword.
CommandABC* MakeCommandFor(const std::string& keyword, const CommandABC::OptionMap& options) {
    if (CommandABC::Factory factory = FindCommandFactory(keyword)) {
        return factory(options);
    }
    CommandABC* command = CommandABC::LoadUserCommand(keyword);
    if (command != nullptr) {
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
    long long low;
    long long high;
    bool required;
};

const NumericProperty kNumericProperties[] = {
    {nullptr, "NumberOfThreads", 1, Globals::kMaxThreads, true},
    {nullptr, "NumberOfChannels", 1, Globals::kMaxChannels, true},
    {nullptr, "ChannelStartupDelay", 0, 3600000, false},
    {nullptr, "TimeServer", 0, 1000000, false},
    {nullptr, "MaxErrorsAllowed", 0, 2147483647, false},
    {nullptr, "MaxErrorsAllowedPerChan", 0, 2147483647, false},
    {nullptr, "MaxLogfileSize", 0, 2147483647, false},
    {nullptr, "NumberLogFiles", 0, 1000, false},
    {"StatsDb", "Port", 0, 65535, false},
    {"RemoteMonitor", "Port", 0, 65535, false},
    {"CallMonitor", "MonitoringChannel", 0, Globals::kMaxChannels, false},
};

std::string PropertyName(const NumericProperty& property) {
    return property.section != nullptr ? std::string(property.section) + "/" + property.key : property.key;
}

// False, with one line, for a numeric property that is no number within its bounds.
bool CheckNumeric(const Globals& globals, const NumericProperty& property, long long& value) {
    const std::string text =
        property.section != nullptr ? globals.GetOption(property.section, property.key) : globals.GetConf(property.key);
    value = 0;
    if (text.empty() && !property.required) return true;
    if (TarnUtils::ParseDecimal(text, property.low, property.high, value)) return true;
    printf("%s has to be a whole number from %lld to %lld, not '%s'\n", PropertyName(property).c_str(),
           property.low, property.high, text.c_str());
    return false;
}

// The numeric properties; the two counts together make at most kMaxChannels channels.
bool CheckNumbers(const Globals& globals) {
    bool ok = true;
    long long threads = 0;
    long long channels = 0;
    for (const NumericProperty& property : kNumericProperties) {
        long long value = 0;
        if (!CheckNumeric(globals, property, value)) {
            ok = false;
            continue;
        }
        if (property.section == nullptr && std::string(property.key) == "NumberOfThreads") threads = value;
        if (property.section == nullptr && std::string(property.key) == "NumberOfChannels") channels = value;
    }
    if (threads * channels > Globals::kMaxChannels) {
        printf("NumberOfThreads x NumberOfChannels has to be at most %d, not %lld\n", Globals::kMaxChannels,
               threads * channels);
        ok = false;
    }
    return ok;
}

}  // namespace

CommandABC::Factory FindCommandFactory(const std::string& keyword) {
    std::lock_guard<std::mutex> lock(g_TableGuard);
    auto found = Keywords().find(keyword);
    return found == Keywords().end() ? nullptr : found->second;
}

void RegisterCommandFactory(const std::string& keyword, CommandABC::Factory factory) {
    std::lock_guard<std::mutex> lock(g_TableGuard);
    if (factory == nullptr) {
        Keywords().erase(keyword);
    } else {
        Keywords()[keyword] = factory;
    }
}

void Globals::ParseCallScript(DOMNode* first) {
    for (DOMNode* node = first; node != nullptr; node = node->getNextSibling()) {
        const std::string keyword = TarnXercesHelper::X2s(node->getNodeName());
        if (keyword.empty() || keyword[0] == '#' || node->getNodeType() != DOMNode::ELEMENT_NODE) {
            continue;  // text, comments and the like
        }
        CommandABC* command = MakeCommandFor(keyword, ElementOptions(node, keyword));
        if (command == nullptr) {
            printf("Unable to handle command '%s'\n", keyword.c_str());
            continue;
        }
        CommandABC::AddCommand(command);
        if (VruLog* log = g_pGlobals != nullptr ? g_pGlobals->GetLog() : nullptr) {
            log->log(VruLog::V_VERBOSE, "%s\n", command->GetAsString().c_str());
        }
    }
    CommandABC::DumpCommands();
}

bool Globals::CheckScript() {
    bool ok = true;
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

    const int count = CommandABC::GetCommandsSize();
    for (int number = 0; number < count; ++number) {
        const CommandABC* command = CommandABC::GetCommand(static_cast<unsigned>(number));
        if (command == nullptr || command->GetDestLabel().empty()) {
            continue;
        }
        for (const std::string& label : CommandABC::Split(command->GetDestLabel(), ':')) {
            if (!label.empty() && CommandABC::GetCommand(label) == nullptr) {
                printf("Label '%s' is referenced, but not defined\n", label.c_str());
                ok = false;
            }
        }
    }
    return ok;
}
