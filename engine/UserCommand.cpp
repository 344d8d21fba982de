#include "UserCommand.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "CommandABC.h"
#include "Globals.h"
#include "TarnCounter.h"
#include "TarnLock.h"
#include "TarnUtils.h"
#include "ThreadABC.h"
#include "VruLog.h"
#include "Wserver.h"

namespace {

// Replies at warning level go to the engine log (which shows them on the
// console and copies them to the remote monitor), or to the console.
void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    VruLog* log = g_pGlobals ? g_pGlobals->GetLog() : nullptr;
    if (log) {
        log->log(VruLog::V_WARNING, "%s", text);
    } else {
        fputs(text, stdout);
        fflush(stdout);
    }
}

size_t Workers() { return g_threads ? g_threads->size() : 0; }

const char* const kHelp[] = {
    "display off|on                1 min summary on/off",
    "display globals               global variable values",
    "display timers chan#          timer values for chan #",
    "exit                          quit BROX back to command line",
    "help                          this screen",
    "kill\t\t\t\t\t\t   close channels immediately",
    "load -f script -r|-s          load a new 'script' as rec/sender",
    "set @global-var-name value    global-var-name = value",
    "set log Verbose|Info|Warning|Error [chan-list]",
    "                              change logging level [for selected chan#s]",
    "set XMLStats On|Off           begin/stop creating brox-results.xml",
    "start|stop chan-list          start loaded script [for selected chan#s]",
    "status                        display and write chan status to log files",
    "stop                          gracefully stop script, and unload",
    "stop ch-list                  gracefully stop script for chan-list",
    "stream chan# IP-addr/stop [voice]  stream live audio for chan# to IP addr",
    "Ctrl+c                        graceless stop",
    "[chan-list]                   e.g. 1,2,3-5,6,7,8-12 | all",
};

}  // namespace

UserCommand::UserCommand(const std::string& line) : m_sLine(line) {
    for (const std::string& word : CommandABC::Split(line, ' ')) {
        if (word.empty()) continue;
        m_Typed.push_back(word);
        m_Words.push_back(CommandABC::ToLower(word));
    }
    const std::string instance = g_pGlobals ? g_pGlobals->GetInstanceName() : "";
    Wserver::Manifest("0 BROX CMD '" + line + "'-" + instance);
    Globals::StoreDbStats(1, "cmd", " ", line);
}

void UserCommand::Process() {
    if (!m_sLine.empty() && m_sLine[0] == '.') {
        // Application commands need a loaded script's channels.
        printf("Configuration is not loaded\n");
        return;
    }
    if (m_Words.empty()) return;
    if (!Dispatch()) printf("Unknown command '%s'\n", m_Words[0].c_str());
    fflush(stdout);
}

bool UserCommand::Dispatch() {
    const std::string& word = m_Words[0];
    if (word == "start" || word == "stop" || word == "status") {
        Warn("Command '%s' received\n", word.c_str());
        ThreadCommand();
    } else if (word == "display") {
        HandleDisplay();
    } else if (word == "set") {
        HandleSet();
    } else if (word == "help") {
        HandleHelp();
    } else if (word == "kill") {
        HandleKill();
    } else if (word == "load") {
        HandleLoad();
    } else if (word == "memory") {
        // accepted; nothing to do
    } else if (word == "exit") {
        HandleExit();
    } else if (word == "assign") {
        HandleAssign();
    } else {
        return false;
    }
    return true;
}

void UserCommand::ThreadCommand() {
    if (Workers() == 0) {
        printf("Configuration is not loaded, cannot execute. Use 'load' command to load.\n");
    }
}

void UserCommand::HandleDisplay() {
    if (m_Words.size() < 2 || !g_pGlobals) return;
    const std::string what = m_Words[1];
    if (what == "vm") {
        Warn("Virtual memory : '%s'\n", Globals::GetMemoryStats().c_str());
    } else if (what == "alloc") {
        TarnCounter::PrintAllocations(Word(2), Word(3));
        TarnUtils::PrintAlloc(Word(2));
    } else if (what == "on" || what == "off") {
        Globals::m_DisplayStatus = what == "on" ? 1 : 0;
        Warn(what == "on" ? "Display is turned ON\n" : "Display is turned OFF\n");
    } else if (what == "globals") {
        g_pGlobals->DisplayGlobals();
    }
}

void UserCommand::HandleSet() {
    if (m_Words.size() < 3 || !g_pGlobals) return;
    const std::string what = m_Words[1];
    if (what == "log") {
        if (m_Words.size() > 3) {
            if (VruLog::GetLevelValue(m_Words[2]) == 0) {
                Warn("Attempt to set log level to '%s' ignored\n", m_Words[2].c_str());
            }
            return;  // channel logs come with the channels
        }
        if (VruLog* log = g_pGlobals->GetLog()) log->SetLevel(m_Words[2]);
        Warn("Set log level to %s for '%s'\n", m_Words[2].c_str(), "");
    } else if (what[0] == '@') {
        TarnLock* lock = g_pGlobals->GetVariablesLock();
        lock->GetLockWait(5472);
        g_pGlobals->SetVariable(what, m_Words[2]);
        lock->Unlock(5472);
        Warn("Global '%s' is set to '%s'\n", what.c_str(), m_Words[2].c_str());
    } else if (what == "displayaddress") {
        g_pGlobals->SetConf("DisplayAddress", m_Words[2]);
        Warn("Display address set to '%s'\n", m_Words[2].c_str());
    }
}

void UserCommand::HandleHelp() {
    for (const char* line : kHelp) printf("%s\n", line);
}

void UserCommand::HandleKill() {
    printf("Killing BROX\n");
    fflush(stdout);
    std::exit(1);
}

void UserCommand::HandleLoad() {
    if (!g_pGlobals) return;
    for (size_t i = 1; i < m_Words.size(); ++i) {
        const std::string option = m_Words[i];
        std::string value;
        if (i + 1 < m_Words.size() && m_Words[i + 1][0] != '-') value = m_Typed[++i];
        if (option == "-f" && !value.empty()) {
            // The file name keeps its case: file systems here are case-sensitive.
            g_pGlobals->SetScriptFileName(value);
            printf("Config file name is '%s'\n", value.c_str());
        } else if (option == "-s") {
            g_pGlobals->SetConf("BROXSender", "1");
            g_pGlobals->SetConf("BROXReceiver", "0");
            printf("Sender mode set\n");
        } else if (option == "-r") {
            g_pGlobals->SetConf("BROXSender", "0");
            g_pGlobals->SetConf("BROXReceiver", "1");
            printf("Receiver mode set\n");
        } else if (option == "-p") {
            g_pGlobals->SetConf("HttpPort", value);
            printf("Http port set to '%s'\n", value.c_str());
        }
    }
    if (g_pGlobals->GetConf("BROXSender") != "1" && g_pGlobals->GetConf("BROXReceiver") != "1") {
        g_pGlobals->SetConf("BROXSender", "1");
        g_pGlobals->SetConf("BROXReceiver", "0");
        printf("Sender mode set by default\n");
    }
    ThreadABC::m_bLoadCommandAccepted = true;
}

void UserCommand::HandleAssign() {
    if (m_Words.size() < 4 || m_Words[1] != "global" || !g_pGlobals) return;
    TarnLock* lock = g_pGlobals->GetVariablesLock();
    lock->GetLockWait(5473);
    g_pGlobals->SetVariable(m_Words[2], m_Words[3]);
    lock->Unlock(5473);
    Warn("Assigned global var '%s' value '%s'\n", m_Words[2].c_str(), m_Words[3].c_str());
}

void UserCommand::HandleExit() {
    if (Globals::m_Status == Globals::Reloading) Globals::brox_user_exit(0);
    VruLog* log = g_pGlobals ? g_pGlobals->GetLog() : nullptr;
    if (log) {
        log->log(VruLog::V_WARNING, "Running - unable to exit. Do a complete stop first.\n");
    } else {
        printf("Running (%d), do a complete stop first\n", static_cast<int>(Globals::m_Status));
    }
}
