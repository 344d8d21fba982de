// Script command base: options, value resolution, text forms, registry and
// user-command plug-ins.
#include "CommandABC.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "ChannelVariables.h"
#include "Globals.h"
#include "TarnLock.h"
#include "TarnUtils.h"
#include "VruLog.h"
#include "platform/ModuleLoader.h"

// m_Cmds and m_Commands hold the same pointers, one in order of AddCommand, the other by label,
// and g_RegistryLock guards both. A position in m_Cmds equals the command's number only while
// commands are added in the order SetUp numbered them; one numbered but not added would shift
// those after it.
std::vector<const CommandABC*> CommandABC::m_Cmds;
std::map<std::string, const CommandABC*> CommandABC::m_Commands;
TarnLock* CommandABC::m_pCmdsLock = nullptr;
// The next number to hand out. SetUp raises it without a lock, so script commands must be set up
// by one thread at a time.
int CommandABC::m_nMaxNumber = 0;

namespace {

// Lock tag of the global variables.
constexpr int kTagGlobalVariables = 5469;

// Counts a terminating null, so a streamed text holds at most 1023 characters.
constexpr size_t kStreamingBuffer = 1024;

VruLog* EngineLog() { return g_pGlobals != nullptr ? g_pGlobals->GetLog() : nullptr; }

// A line logged before the globals or their log exist is dropped. The arguments go on to a
// printf-style call, so strings must be passed as c_str().
template <typename... Args>
void Log(VruLog::LogLevel level, const char* format, Args... args) {
    if (VruLog* log = EngineLog()) {
        log->log(level, format, args...);
    }
}

// Holds a TarnLock for a scope (waiting as long as it takes).
class LockHold {
public:
    // A null lock makes the whole object a no-op, which lets GetValue use one code path with and
    // without locking.
    LockHold(TarnLock* lock, int tag) : m_pLock(lock), m_nTag(tag) {
        if (m_pLock != nullptr) {
            m_pLock->GetLockWait(static_cast<uint32_t>(m_nTag));
        }
    }
    ~LockHold() {
        if (m_pLock != nullptr) {
            m_pLock->Unlock(m_nTag);
        }
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    TarnLock* m_pLock;
    int m_nTag;
};

std::once_flag g_CmdsLockOnce;

// Guards the registry. Every worker looks commands up as its channels move
// on: readers share it, only loading and clearing a script take it alone.
std::shared_mutex g_RegistryLock;
using RegistryRead = std::shared_lock<std::shared_mutex>;
using RegistryWrite = std::unique_lock<std::shared_mutex>;

// Appends "'name'->'value'," for every option, made in one piece (a
// command's text is logged for every command a call runs).
void AppendOptionsText(std::string& text, const CommandABC::OptionMap& options) {
    // The 7 is the punctuation of one option: a quote, the four characters between name and value,
    // then a quote and a comma. Label with value Start takes 5 + 5 + 7 = 17. The caller must hold
    // the options lock, because the map is walked twice and must not change in between.
    size_t size = text.size();
    for (const auto& [name, value] : options) size += name.size() + value.size() + 7;
    text.reserve(size);
    for (const auto& [name, value] : options) {
        text += '\'';
        text += name;
        text += "'->'";
        text += value;
        text += "',";
    }
}

bool StartsWith(const std::string& text, char c) { return !text.empty() && text[0] == c; }

void ReportLongChain(const std::string& name, const std::string& text) {
    Log(VruLog::V_WARNING, "Value of '%s' refers on and on (%d steps), stopped at '%s'\n", name.c_str(),
        CommandABC::kMaxValueSteps, text.c_str());
}

// A "%Key" or "%Section[Key]" reference resolved once; false when it is
// malformed (the text is left as it is).
bool ResolveConfigReference(std::string& text) {
    // Without globals the reference resolves to nothing, and GetValue then falls back to the
    // option's name.
    if (g_pGlobals == nullptr) {
        text.clear();
        return true;
    }
    // "%Net[Port]" has open = 4 and close = 9, which gives section "Net" and key "Port". Anything
    // after the closing bracket is ignored.
    const size_t open = text.find('[', 1);
    if (open == std::string::npos) {
        text = g_pGlobals->GetConf(text.substr(1));
        return true;
    }
    const size_t close = text.find(']', open + 1);
    if (close == std::string::npos) {
        Log(VruLog::V_WARNING, "Malformed config reference '%s'\n", text.c_str());
        return false;
    }
    const std::string section = text.substr(1, open - 1);
    const std::string key = text.substr(open + 1, close - open - 1);
    std::string value = g_pGlobals->GetOption(section, key);
    Log(VruLog::V_VERBOSE, "Substituted '%s' for '%s'\n", value.c_str(), text.c_str());
    text = value;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

CommandABC::CommandABC() : TarnCounter("Command"), m_pOptionsLock(std::make_unique<std::shared_mutex>()) {}

// Delegating to the default constructor first creates the options lock, which SetUp needs for its
// first SetOption.
CommandABC::CommandABC(const OptionMap& options) : CommandABC() { SetUp(options); }

CommandABC::~CommandABC() {
    // Tested here as well as in Log, so that the text is not built when there is nowhere to write
    // it.
    if (EngineLog() != nullptr) {
        Log(VruLog::V_VERBOSE, "Destroyed cmd '%s'\n", CommandABC::GetAsString().c_str());
    }
}

void CommandABC::SetUp(const OptionMap& options) {
    for (const auto& [name, value] : options) {
        SetOption(name, value);
        Log(VruLog::V_INFO, "'%s'='%s'\n", name.c_str(), value.c_str());
    }
    m_sCommandName = GetOption("commandname");
    // A plug-in's command changes here from -1, the mark of a temporary command, to a script
    // number.
    m_nNumber = m_nMaxNumber++;
    m_sLabel = GetOption("Label");
    if (m_sLabel.empty()) {
        m_sLabel = "stmt_" + std::to_string(m_nNumber);
        // The made-up label, such as "stmt_7" for number 7, is stored as an option too: AddCommand
        // registers by the option, not by m_sLabel, and would otherwise file every unlabelled
        // command under "".
        SetOption("Label", m_sLabel);
    }
    m_sDestLabel = GetOption("DestLabel");
    m_Modifiers = ParseModifier(GetOption("Modifier"));
}

// ---------------------------------------------------------------------------
// Text forms

std::string CommandABC::GetAsString() { return static_cast<const CommandABC*>(this)->GetAsString(); }

// Options come out sorted by name, the map's order, not in script order. Number 7 gives "007 " in
// front.
std::string CommandABC::GetAsString() const {
    char number[32];
    snprintf(number, sizeof number, "%03d ", m_nNumber);
    std::string text(number);
    std::shared_lock<std::shared_mutex> hold(*m_pOptionsLock);
    AppendOptionsText(text, m_Options);
    return text;
}

std::string CommandABC::GetForStreaming() const {
    char head[64];
    std::string text;
    if (m_nNumber < 0) {
        text = "-|" + m_sCommandName + "|";
    } else {
        // Streamed numbers count from 1, so command 0 appears as "01|" here but as "000 " in
        // GetAsString.
        snprintf(head, sizeof head, "%02d|", m_nNumber + 1);
        text = head + m_sCommandName + "|";
    }
    {
        std::shared_lock<std::shared_mutex> hold(*m_pOptionsLock);
        AppendOptionsText(text, m_Options);
    }
    // The cut is by length alone and may fall in the middle of an option.
    if (text.size() > kStreamingBuffer - 1) {
        text.resize(kStreamingBuffer - 1);
    }
    return text;
}

void CommandABC::Finish(BroxChannel*) const {
    Log(VruLog::V_INFO, "Finished with '%s'\n", GetAsString().c_str());
}

void CommandABC::CheckThisCommand() const { (void)GetOption("SimulatedValue"); }

// ---------------------------------------------------------------------------
// Options

std::string CommandABC::GetOption(const std::string& name) const {
    std::shared_lock<std::shared_mutex> hold(*m_pOptionsLock);
    // Uses find because operator[] would insert a missing name, a write that a shared lock does
    // not permit. The value is returned as a copy, so it stays valid after the lock is released.
    auto found = m_Options.find(name);
    return found == m_Options.end() ? std::string() : found->second;
}

std::string CommandABC::GetValueWithoutInterpretation(const std::string& name, BroxChannel*) const {
    return GetOption(name);
}

void CommandABC::SetOption(const std::string& name, const std::string& value) {
    std::unique_lock<std::shared_mutex> hold(*m_pOptionsLock);
    // Changes the map only. The label, command name, destination label and modifiers that SetUp
    // copied into fields keep their earlier values.
    m_Options[name] = value;
}

// The stages run once each, in the order "$", "@", then "#" and "%". A channel variable may
// therefore lead to a global one, but a global value that starts with "$" is not looked up again.
std::string CommandABC::GetValue(const std::string& name, const ChannelVariables* channel, bool lock) const {
    std::string text = GetOption(name);
    if (text.empty()) {
        // With no such option the name itself is resolved, so a caller can pass "$a" directly and
        // get that variable's value.
        text = name;
    }

    // Channel variables chain: "$a" may hold "$b".
    for (int step = 0; channel != nullptr && StartsWith(text, '$'); ++step) {
        // Stops a variable that refers to itself, directly or through others, from looping for
        // ever; the text reached so far is used.
        if (step == kMaxValueSteps) {
            ReportLongChain(name, text);
            break;
        }
        std::string value = channel->GetVariable(text);
        // An unset variable leaves its own reference as the text, so "$x" comes back as "$x".
        if (value.empty()) {
            break;
        }
        text = value;
    }

    // Global variables chain; the lock is held for one look-up at a time.
    if (StartsWith(text, '@') && g_pGlobals != nullptr) {
        for (int step = 0;; ++step) {
            if (step == kMaxValueSteps) {
                ReportLongChain(name, text);
                break;
            }
            std::string value;
            {
                LockHold hold(lock ? g_pGlobals->GetVariablesLock() : nullptr, kTagGlobalVariables);
                value = g_pGlobals->GetVariable(text);
            }
            if (value.empty()) {
                break;
            }
            text = value;
        }
    }

    // Environment variables ("#NAME") and configuration references.
    for (int step = 0; text.size() > 1; ++step) {
        if (step == kMaxValueSteps) {
            ReportLongChain(name, text);
            break;
        }
        if (text[0] == '#') {
            text = TarnUtils::GetEnvVar(text.substr(1));
            continue;
        }
        // Shares step with the outer loop, so both kinds of reference count towards one limit.
        // Once this loop ends the outer one ends too: a configuration value that starts with "#"
        // is not taken as an environment variable.
        for (; text.size() > 1 && text[0] == '%'; ++step) {
            if (step == kMaxValueSteps) {
                ReportLongChain(name, text);
                break;
            }
            if (!ResolveConfigReference(text)) {
                break;
            }
        }
        break;
    }

    // Escapes are undone only after all look-ups, so "\$5" ends as the literal "$5" and is not
    // resolved. Replace starts over after each change, so a run of backslashes shrinks to one.
    Replace(text, "\\$", "$");
    Replace(text, "\\\\", "\\");
    Replace(text, "\\#", "#");

    // The length test keeps a single quote character from counting as both the opening and the
    // closing one. A value of just two quotes becomes empty and so yields the name.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        text = text.substr(1, text.size() - 2);
    }
    return text.empty() ? name : text;
}

// ---------------------------------------------------------------------------
// Registry

void CommandABC::CreateCmdsLock() {
    std::call_once(g_CmdsLockOnce, [] {
        if (m_pCmdsLock == nullptr) {
            m_pCmdsLock = new TarnLock();  // lives as long as the process
        }
    });
}

void CommandABC::AddCommand(const CommandABC* command) {
    if (command == nullptr) {
        return;
    }
    const std::string label = command->GetOption("Label");
    // GetCommand takes and releases the registry lock itself, so this must come before the write
    // lock below: the mutex is not recursive.
    if (const CommandABC* previous = GetCommand(label)) {
        const char* format = "Label '%s' of cmd #%d is already used. Previous definition (cmd #%d).\n";
        if (VruLog* log = EngineLog()) {
            log->log(VruLog::V_WARNING, format, label.c_str(), command->GetNumber(), previous->GetNumber());
        } else {
            printf(format, label.c_str(), command->GetNumber(), previous->GetNumber());
        }
        Globals::brox_user_exit(20);
    }
    // Both containers change under one hold, so a reader cannot find a command by label and miss
    // it by number.
    RegistryWrite hold(g_RegistryLock);
    m_Commands[label] = command;
    m_Cmds.push_back(command);
}

const CommandABC* CommandABC::GetCommand(unsigned number) {
    RegistryRead hold(g_RegistryLock);
    // The lock covers the look-up only. The pointer returned stays valid until ClearCommands
    // deletes the command.
    return number < m_Cmds.size() ? m_Cmds[number] : nullptr;
}

const CommandABC* CommandABC::GetCommand(const std::string& label) {
    RegistryRead hold(g_RegistryLock);
    auto found = m_Commands.find(label);
    return found == m_Commands.end() ? nullptr : found->second;
}

int CommandABC::GetCommandsSize() {
    RegistryRead hold(g_RegistryLock);
    return static_cast<int>(m_Cmds.size());
}

void CommandABC::DumpCommands() {
    static int dumps = 0;
    const std::string instance = g_pGlobals != nullptr ? g_pGlobals->GetOption("Instance", "Name") : std::string();
    // The counter gives each dump of a run its own log name, ending in "-commands_0", then
    // "-commands_1".
    const std::string name = instance + "-commands_" + std::to_string(dumps++);
    VruLog log(0, name.c_str());
    std::vector<const CommandABC*> commands;
    {
        RegistryRead hold(g_RegistryLock);
        // Copies the pointers so that the log is written without holding up the registry. The
        // commands themselves are not copied and must not be cleared during a dump.
        commands = m_Cmds;
    }
    for (const CommandABC* command : commands) {
        log.log(VruLog::V_INFO, "Command - %s\n", command->GetAsString().c_str());
    }
}

// Empties the registry under the lock but deletes afterwards, since each destructor may format and
// log its command. Pointers obtained earlier from GetCommand dangle from then on, so no channel
// may still be running a command.
void CommandABC::ClearCommands() {
    std::vector<const CommandABC*> commands;
    {
        RegistryWrite hold(g_RegistryLock);
        commands.swap(m_Cmds);
        m_Commands.clear();
    }
    for (const CommandABC* command : commands) {
        delete command;
    }
}

void CommandABC::CleanGlobals() {
    // Numbering restarts with the emptied registry, so that number and position agree again for
    // the next script.
    m_nMaxNumber = 0;
    ClearCommands();
}

// ---------------------------------------------------------------------------
// Helpers

std::string CommandABC::ToLower(const std::string& text) { return TarnUtils::ToLower(text); }

void CommandABC::Replace(std::string& text, const std::string& sought, const std::string& replacement) {
    // An empty string is found at every position, so the loops below would not end.
    if (sought.empty()) {
        return;
    }
    if (replacement.find(sought) != std::string::npos) {
        // Searching from the start again would never end: one pass.
        for (size_t at = text.find(sought); at != std::string::npos;
             at = text.find(sought, at + replacement.size())) {
            text.replace(at, sought.size(), replacement);
        }
        return;
    }
    // Starting over lets a replacement form a new match with its neighbours: "aa" to "a" turns
    // "aaaa" into "aaa", "aa" and finally "a".
    for (size_t at = text.find(sought); at != std::string::npos; at = text.find(sought)) {
        text.replace(at, sought.size(), replacement);
    }
}

// With a comma, ",a,,b," gives "", "a" and "b".
std::vector<std::string> CommandABC::Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string piece;
    bool afterSeparator = false;
    for (char c : text) {
        if (c != separator) {
            piece += c;
            afterSeparator = false;
            continue;
        }
        if (!afterSeparator) {
            pieces.push_back(piece);
        }
        piece.clear();
        afterSeparator = true;
    }
    if (!piece.empty()) {
        pieces.push_back(piece);
    }
    return pieces;
}

std::vector<std::string> CommandABC::ParseModifier(const std::string& text) {
    if (text.empty() || g_pGlobals == nullptr) {
        return {};
    }
    const size_t colon = text.find(':');
    const std::string architecture = text.substr(0, colon);
    // An empty architecture is refused before the comparison, or ":m1" would match an engine whose
    // UseArchitecture is empty. Without a colon the whole text is the architecture and no
    // modifiers result.
    if (architecture.empty() || architecture != g_pGlobals->GetConf("UseArchitecture")) {
        return {};
    }
    return colon == std::string::npos ? std::vector<std::string>() : Split(text.substr(colon + 1), ',');
}

CommandABC* CommandABC::LoadUserCommand(const std::string& keyword) {
    // The keyword is lower-cased for the file name: "Beep" loads "UserCommand_beep.dll".
    const std::string file = "UserCommand_" + TarnUtils::ToLower(keyword) + ".dll";
    std::string error;
    // The library stays loaded for the life of the process: its commands
    // live in the registry.
    tarn::plat::ModuleHandle module = tarn::plat::LoadModule(file, &error);
    if (!module) {
        printf("Unable to load user command '%s' (%s) '%s', will use files\n", keyword.c_str(), error.c_str(),
               file.c_str());
        return nullptr;
    }
    typedef CommandABC* (*CreateFunction)();
    auto create = reinterpret_cast<CreateFunction>(tarn::plat::GetSymbol(module, "CreateObject", &error));
    if (create == nullptr) {
        printf("User command library '%s' has no 'CreateObject' (%s)\n", file.c_str(), error.c_str());
        Log(VruLog::V_WARNING, "User command library '%s' has no 'CreateObject' (%s)\n", file.c_str(),
            error.c_str());
        // Unloading is possible here because no object was made yet. Once CreateObject has run,
        // the command's virtual functions, its destructor included, may lie in the library.
        tarn::plat::UnloadModule(module);
        return nullptr;
    }
    return create();
}
