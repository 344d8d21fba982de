/*
 * Turns one typed line into an action on the engine. The constructor splits the line into words,
 * kept both as typed and in lower case, and records it. Process then hands a line that begins with
 * a dot to the first channel's application and sends other lines to Dispatch, which picks a
 * handler by the first word. Start, stop and status are passed on to the workers, while the other
 * handlers work on the globals, the worker list or the results file. Processing is serialized
 * across threads by one mutex.
 */
#include "UserCommand.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CallResults.h"
#include "CommandABC.h"
#include "Globals.h"
#include "TarnCounter.h"
#include "TarnLock.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "ThreadABC.h"
#include "VruLog.h"
#include "Wserver.h"

namespace {

// Replies at warning level go to the engine log (which shows them on the
// console and copies them to the remote monitor), or to the console.
void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 2047 characters is cut. The finished text is logged through "%s", so percent signs
// in user input are not read as formats a second time.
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

// Gives 0 while there is no worker list, so loops and range checks need no null test of their own.
size_t Workers() { return g_threads ? g_threads->size() : 0; }

// "display channels" shows at most this many characters of a channel list.
constexpr size_t kListWidth = 22;
// A chan-list range never expands past this many numbers.
constexpr size_t kMaxListed = 100000;
// Milliseconds the kill command allows the workers to stop.
constexpr int64_t kKillWaitMs = 2000;

// Printed line by line by HandleHelp. Nothing ties this table to Dispatch, so a new command needs
// an entry in both.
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

// Repeated spaces give empty words, which are skipped in both lists, so an index means the same
// word in each: "Load  -f My.txt" becomes "Load", "-f", "My.txt" and "load", "-f", "my.txt".
UserCommand::UserCommand(const std::string& line) : m_sLine(line) {
    for (const std::string& word : CommandABC::Split(line, ' ')) {
        if (word.empty()) continue;
        m_Typed.push_back(word);
        m_Words.push_back(CommandABC::ToLower(word));
    }
    const std::string instance = g_pGlobals ? g_pGlobals->GetInstanceName() : "";
    // Recorded on construction, so a line is noted even if it turns out to be unknown.
    Wserver::Manifest("0 BROX CMD '" + line + "'-" + instance);
    Globals::StoreDbStats(1, "cmd", " ", line);
}

void UserCommand::Process() {
    // One console command at a time, whichever thread hands it over.
    static std::recursive_mutex serial;
    // Recursive, so a command that leads to another one on the same thread does not block itself.
    std::lock_guard<std::recursive_mutex> hold(serial);
    if (!m_sLine.empty() && m_sLine[0] == '.') {
        BroxChannel* first = Workers() > 0 && !(*g_threads)[0]->GetChannels().empty()
                                 ? (*g_threads)[0]->GetChannels().front()
                                 : nullptr;
        if (first == nullptr || first->GetPrimary() == nullptr) {
            printf("Configuration is not loaded\n");
            fflush(stdout);
            return;
        }
        // Passes the line without its dot, with case and spacing as typed.
        first->GetPrimary()->ProcessUserCommand(m_sLine.substr(1));
        return;
    }
    // Blank lines have no words. Dispatch reads the first word unchecked and depends on this
    // return.
    if (m_Words.empty()) return;
    bool known = false;
    // An exception from a handler is caught here, so it does not reach the caller's console loop.
    try {
        known = Dispatch();
    } catch (...) {
        Warn("Error handling user input\n");
    }
    if (!known) printf("Unknown command '%s'\n", m_Words[0].c_str());
    fflush(stdout);
}

// False means that no branch matched the first word. A handler that ignores missing or bad
// arguments still counts as a known command.
bool UserCommand::Dispatch() {
    const std::string& word = m_Words[0];
    if (word == "start" || word == "stop" || word == "status") {
        Warn("Command '%s' received\n", word.c_str());
        CallMonitorStep();
        ThreadCommand();
    } else if (word == "display") {
        HandleDisplay();
    } else if (word == "set") {
        HandleSet();
    } else if (word == "help") {
        HandleHelp();
    } else if (word == "kill") {
        HandleKill();
    } else if (word == "log") {
        HandleLog();
    } else if (word == "load") {
        HandleLoad();
    } else if (word == "stream") {
        HandleStream();
    } else if (word == "xmlsend") {
        HandleXMLSend();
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
        return;
    }
    // The workers receive a reference to this object. ExecuteLine keeps the command on its stack,
    // so the reference must not be used after that call.
    for (ThreadABC* worker : *g_threads) worker->Command(*this);
}

// Expands a list such as "3,5-7" into numbers, keeping order and duplicates. With 2 workers of 10
// channels the last number is 20, so "3,18-40" gives 3, 18, 19 and 20.
std::vector<int> UserCommand::GetBroxChannels(const std::string& list) {
    std::vector<int> numbers;
    // Only channels that exist are listed: 1 .. workers x channels each.
    const int perWorker = g_pGlobals ? atoi(g_pGlobals->GetConf("NumberOfChannels").c_str()) : 0;
    // A missing or negative channel count makes this 0, and the resulting list is empty.
    const long last = static_cast<long>(Workers()) * std::max(perWorker, 0);
    if (list == "all") {
        for (long n = 1; n <= last; ++n) numbers.push_back(static_cast<int>(n));
        return numbers;
    }
    for (const std::string& item : CommandABC::Split(list, ',')) {
        const size_t dash = item.find('-');
        if (dash == std::string::npos) {
            // Text that is not a number reads as 0 and is dropped by the range test.
            const long number = atol(item.c_str());
            if (number >= 1 && number <= last) numbers.push_back(static_cast<int>(number));
            continue;
        }
        // An open start counts from 1, so "-5" means 1 to 5. An open end reads as 0, so "8-" adds
        // nothing, and neither does a reversed range.
        const long from = std::max(atol(item.substr(0, dash).c_str()), 1L);
        const long to = std::min(atol(item.substr(dash + 1).c_str()), last);
        // The limit applies to the whole list collected so far, not to this range alone.
        for (long n = from; n <= to && numbers.size() < kMaxListed; ++n) numbers.push_back(static_cast<int>(n));
    }
    return numbers;
}

// Needs a second word and the globals; an unknown topic is ignored without a message.
void UserCommand::HandleDisplay() {
    if (m_Words.size() < 2 || !g_pGlobals) return;
    const std::string what = m_Words[1];
    if (what == "loops") {
        for (size_t i = 0; i < Workers(); ++i) {
            ThreadABC* worker = (*g_threads)[i];
            printf("Thread '%s', loop count %ld\n", worker->GetName().c_str(), worker->GetLoopCount());
        }
    } else if (what == "vm") {
        Warn("Virtual memory : '%s'\n", Globals::GetMemoryStats().c_str());
    } else if (what == "alloc") {
        TarnCounter::PrintAllocations(Word(2), Word(3));
        TarnUtils::PrintAlloc(Word(2));
    } else if (what == "on" || what == "off") {
        Globals::m_DisplayStatus.store(what == "on" ? 1 : 0);
        Warn(what == "on" ? "Display is turned ON\n" : "Display is turned OFF\n");
    } else if (what == "globals") {
        g_pGlobals->DisplayGlobals();
    } else if (what == "threads") {
        ThreadABC::PrintThreadStats();
    } else if (what == "timers") {
        // Channel 1 is the default. Channel numbers are taken to run on from worker to worker.
        const int number = m_Words.size() > 2 ? atoi(m_Words[2].c_str()) : 1;
        const int perWorker = atoi(g_pGlobals->GetConf("NumberOfChannels").c_str());
        // Also keeps the division below from meeting a zero channel count.
        if (number < 1 || perWorker < 1) return;
        // With 10 channels per worker, channel 23 gives 22 / 10 = 2 and 22 % 10 = 2: the third
        // channel of the third worker.
        const size_t worker = static_cast<size_t>((number - 1) / perWorker);
        const size_t position = static_cast<size_t>((number - 1) % perWorker);
        if (worker >= Workers() || position >= (*g_threads)[worker]->GetChannels().size()) return;
        (*g_threads)[worker]->GetChannels()[position]->DisplayTimers();
    } else if (what == "channels") {
        HandleDisplayChannels();
    }
}

// Groups each worker's channels by status name and application status, then prints one line per
// group in key order, with the full count but a shortened number list.
void UserCommand::HandleDisplayChannels() {
    for (size_t i = 0; i < Workers(); ++i) {
        ThreadABC* worker = (*g_threads)[i];
        std::map<std::string, std::vector<int>> groups;
        for (BroxChannel* channel : worker->GetChannels()) {
            const std::string key = BroxChannel::GetStatusName(channel, 0) + "/" +
                                    (channel->GetPrimary() ? channel->GetPrimary()->GetAppStatus() : std::string());
            groups[key].push_back(channel->GetNumber());
        }
        Warn("Channel summary for thread %d - '%s'\n", worker->GetNumber(), worker->GetStatusAsString().c_str());
        for (const auto& [key, numbers] : groups) {
            std::string list;
            for (int number : numbers) list += std::to_string(number) + " ";
            // Cuts at a space so that no number is split. Channels 1 to 12 make a 27-character
            // list; the last space within the first 22 is at position 20, so 1 to 10 are shown.
            const size_t cut = list.substr(0, kListWidth).rfind(' ');
            const std::string shown = cut == std::string::npos ? std::string() : list.substr(0, cut);
            // The list ends in a space, so a cut at its last position means everything was shown
            // and no dots are needed.
            const bool more = cut == std::string::npos || cut < list.size() - 1;
            Warn("Status '%s' - %d Channels - %s %s\n", key.c_str(), static_cast<int>(numbers.size()), shown.c_str(),
                 more ? "..." : "");
        }
    }
    Warn("--- End of display --- \n");
}

// Each form needs at least three words. Fewer words, or an unknown setting, change nothing and
// give no reply.
void UserCommand::HandleSet() {
    if (m_Words.size() < 3 || !g_pGlobals) return;
    const std::string what = m_Words[1];
    if (what == "log") {
        HandleSetLog();
    } else if (what == "xmlstats") {
        // On: brox-results.xml in the working folder (unless results are
        // already being written); off: the file is closed whole.
        const bool on = m_Words[2] == "on";
        // Results already being written are left alone. Any third word other than "on" counts as
        // off.
        if (on && !CallResults::IsOn()) CallResults::Start(".", "");
        if (!on) CallResults::Stop();
        Warn("XML config info is %s being written\n", on && CallResults::IsOn() ? "" : "not");
    } else if (what[0] == '@') {
        TarnLock* lock = g_pGlobals->GetVariablesLock();
        // The variables lock covers only the change itself; the reply is sent after the release.
        lock->GetLockWait(5472);
        g_pGlobals->SetVariable(what, m_Words[2]);
        lock->Unlock(5472);
        Warn("Global '%s' is set to '%s'\n", what.c_str(), m_Words[2].c_str());
    } else if (what == "displayaddress") {
        g_pGlobals->SetConf("DisplayAddress", m_Words[2]);
        Warn("Display address set to '%s'\n", m_Words[2].c_str());
    }
}

// With a channel list only those channels change; without one, the level goes to all workers and
// to the engine log.
void UserCommand::HandleSetLog() {
    const std::string level = m_Words[2];
    if (m_Words.size() > 3) {
        const VruLog::LogLevel value = VruLog::GetLevelValue(level);
        // An unknown level is refused before any channel is touched.
        if (value == VruLog::V_NULL) {
            Warn("Attempt to set log level to '%s' ignored\n", level.c_str());
            return;
        }
        for (int number : GetBroxChannels(m_Words[3])) {
            BroxChannel* channel = ThreadABC::GetChan(number);
            // The first number without a channel ends the loop; channels set before it keep the
            // new level.
            if (channel == nullptr) break;
            channel->SetLogLevel(value);
        }
        Warn("Set log level to %s for '%s'\n", level.c_str(), m_Words[3].c_str());
        return;
    }
    for (size_t i = 0; i < Workers(); ++i) (*g_threads)[i]->SetLogLevel(level);
    if (VruLog* log = g_pGlobals->GetLog()) log->SetLevel(level);
    Warn("Set log level to %s for '%s'\n", level.c_str(), "");
}

void UserCommand::HandleHelp() {
    for (const char* line : kHelp) printf("%s\n", line);
}

void UserCommand::HandleKill() {
    printf("Killing BROX\n");
    fflush(stdout);
    // Workers are stopped and joined (a bounded wait) before their channels
    // go; one that does not end in time is left alone rather than freed
    // under its feet.
    if (!ThreadABC::StopAllWorkers(kKillWaitMs)) printf("Exception deleting threads\n");
    // Reached whether or not the workers stopped in time, so the results are closed before the
    // process ends.
    CallResults::Stop();
    Globals::EndProcess(1);
}

// The second word only has to be present; its value is not examined. The third is a thread number
// counted from 1, so 3 selects index 2, and one out of range falls back to thread 1.
void UserCommand::HandleLog() {
    if (m_Words.size() < 2) {
        Warn("Function has to be specified\n");
        return;
    }
    int index = 0;
    if (m_Words.size() < 3) {
        Warn("Thread number not specified, logging thread 1\n");
    } else {
        index = atoi(m_Words[2].c_str()) - 1;
        // The sign is tested before the cast, which would turn a negative index into a huge one.
        if (index < 0 || static_cast<size_t>(index) >= Workers()) {
            Warn("Thread number is too big, logging thread 1\n");
            index = 0;
        }
    }
    // Catches the case of no workers at all, where even the fallback index 0 is out of range.
    if (static_cast<size_t>(index) >= Workers() || (*g_threads)[index] == nullptr) {
        Warn("Thread number %d not found\n", index + 1);
        return;
    }
    (*g_threads)[index]->LogChannelState();
    Warn("Thread %d is logged.\n", index + 1);
}

// Stores the options and raises a flag; no script is read here. In "load -f My.txt -r" the first
// option takes "My.txt" as its value and the loop goes on at "-r".
void UserCommand::HandleLoad() {
    if (!g_pGlobals) return;
    for (size_t i = 1; i < m_Words.size(); ++i) {
        const std::string option = m_Words[i];
        std::string value;
        // The next word is the value unless it begins with a dash. It is consumed even by an
        // option that has no use for it.
        if (i + 1 < m_Words.size() && m_Words[i + 1][0] != '-') value = m_Typed[++i];
        if (option == "-f" && !value.empty()) {
            // The file name keeps its case: file systems here are case-sensitive.
            g_pGlobals->SetScriptFileName(value);
            printf("Config file name is '%s'\n", value.c_str());
        } else if (option == "-s") {
            // Both settings are written together so that sender and receiver exclude each other.
            // If both options are given, the later one wins.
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
    // The default applies only if neither mode is set, so one chosen earlier is kept.
    if (g_pGlobals->GetConf("BROXSender") != "1" && g_pGlobals->GetConf("BROXReceiver") != "1") {
        g_pGlobals->SetConf("BROXSender", "1");
        g_pGlobals->SetConf("BROXReceiver", "0");
        printf("Sender mode set by default\n");
    }
    // Raised last, so whoever acts on the flag finds the settings already stored.
    ThreadABC::m_bLoadCommandAccepted = true;
}

// Accepts only the form "assign global name value"; anything else is ignored without a reply.
// Unlike the set command, it does not ask for a leading @ in the name.
void UserCommand::HandleAssign() {
    if (m_Words.size() < 4 || m_Words[1] != "global" || !g_pGlobals) return;
    TarnLock* lock = g_pGlobals->GetVariablesLock();
    lock->GetLockWait(5473);
    g_pGlobals->SetVariable(m_Words[2], m_Words[3]);
    lock->Unlock(5473);
    Warn("Assigned global var '%s' value '%s'\n", m_Words[2].c_str(), m_Words[3].c_str());
}

void UserCommand::HandleExit() {
    // RunNT sets this status after its wait for the workers to end, so exit is accepted between
    // runs. In other states the user is told to stop first.
    if (Globals::m_Status.load() == Globals::Reloading) Globals::brox_user_exit(0);
    VruLog* log = g_pGlobals ? g_pGlobals->GetLog() : nullptr;
    if (log) {
        log->log(VruLog::V_WARNING, "Running - unable to exit. Do a complete stop first.\n");
    } else {
        printf("Running (%d), do a complete stop first\n",
               static_cast<int>(Globals::m_Status.load()));
    }
}
