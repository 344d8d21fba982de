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

bool AtLeastOne(const std::string& value) { return std::strtol(value.c_str(), nullptr, 10) >= 1; }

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

    for (const char* key : {"NumberOfThreads", "NumberOfChannels"}) {
        if (!AtLeastOne(GetConf(key))) {
            printf("%s has to be at least 1\n", key);
            ok = false;
        }
    }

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
