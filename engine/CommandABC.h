// The base of every script command: its options, the resolution of option
// values, its text forms, and (in class statics) the command registry that
// the channels walk.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "BroxTypes.h"
#include "EventAbstr.h"
#include "TarnCounter.h"

class BroxChannel;
class TarnLock;
struct ChannelVariables;

class BROX_API CommandABC : public TarnCounter {
public:
    typedef std::map<std::string, std::string> OptionMap;
    // Makes the command of one script element from the element's options.
    typedef CommandABC* (*Factory)(const OptionMap& options);

    // A temporary command (number -1, no options); user-command plug-ins
    // make theirs this way and the parser completes them with SetUp.
    CommandABC();
    // A command of the script: see SetUp.
    explicit CommandABC(const OptionMap& options);
    ~CommandABC() override;
    CommandABC(const CommandABC&) = delete;
    CommandABC& operator=(const CommandABC&) = delete;

    // Stores every option, takes the next number, the label (Label, or
    // "stmt_" + number), the destination labels and the modifiers.
    void SetUp(const OptionMap& options);

    // "%03d " number, then "'name'->'value'," for every option.
    std::string GetAsString() override;
    virtual std::string GetAsString() const;
    // The completion entry point of the run cycle.
    virtual void Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const;
    virtual void State(BroxChannel* channel) const = 0;

    // Run cycle: called first by every State (false: do not run), and by a
    // State after it started its operation.
    bool PrepareState(BroxChannel* channel) const;
    void InvokeAsyncMode(BroxChannel* channel) const;
    // True for commands whose own Event handles the time-out event
    // (E_TIMEOUT_EXP): their Timeout is queued so that the command itself
    // sees event 2. Every other command's Timeout is a backstop that ends
    // the call through "BROXError".
    virtual bool HandlesTimeoutEvent() const { return false; }

    enum EVENT_TYPE_CHECKING_RESULT { ETC_CONTINUE = 0, ETC_UNEXPECTED_HANGUP = 2 };

    // ---- Options ----
    // The option's value, "" when absent.
    std::string GetOption(const std::string& name) const;
    std::string GetValueWithoutInterpretation(const std::string& name, BroxChannel* channel) const;
    void SetOption(const std::string& name, const std::string& value);
    // The option's value resolved: "$" channel variables (through channel,
    // which may be null), "@" global variables (taking the variables lock
    // for each look-up when lock is set), "#" environment variables, "%Key"
    // and "%Section[Key]" configuration values, the escapes \$ \\ \#, and
    // enclosing single quotes. A missing or empty result gives the name.
    std::string GetValue(const std::string& name, const ChannelVariables* channel, bool lock) const;
    // "%02d|name|" (number + 1; "-|name|" for a temporary command), then the
    // options as in GetAsString; at most 1023 characters.
    std::string GetForStreaming() const;
    void Finish(BroxChannel* channel) const;
    void CheckThisCommand() const;

    int GetNumber() const { return m_nNumber; }
    const std::string& GetLabel() const { return m_sLabel; }
    const std::string& GetDestLabel() const { return m_sDestLabel; }
    const std::string& GetCommandName() const { return m_sCommandName; }
    const std::vector<std::string>& GetModifiers() const { return m_Modifiers; }
    const std::vector<EventAbstr::Event>* GetExpectedEvents() const { return m_pExpectedEvents.get(); }

    // ---- Registry (owns every registered command) ----
    // Takes ownership. A label already registered ends the engine.
    static void AddCommand(const CommandABC* command);
    static const CommandABC* GetCommand(unsigned number);
    static const CommandABC* GetCommand(const std::string& label);
    static int GetCommandsSize();
    static void DumpCommands();
    static void ClearCommands();
    static void CleanGlobals();
    // Makes m_pCmdsLock once. The registry keeps its own reader-writer
    // lock; this one is free for callers that serialise with each other.
    static void CreateCmdsLock();

    // ---- Helpers ----
    static std::string ToLower(const std::string& text);
    // Replaces the first occurrence again and again, from the start, until
    // none is left (runs collapse).
    static void Replace(std::string& text, const std::string& sought, const std::string& replacement);
    // Pieces between separators; a run of separators counts as one, a
    // leading one gives an empty first piece, a trailing one adds nothing.
    static std::vector<std::string> Split(const std::string& text, char separator);
    // "arch:m1,m2" gives m1 and m2 when arch is this engine's UseArchitecture.
    static std::vector<std::string> ParseModifier(const std::string& text);
    // The command that the plug-in "UserCommand_<keyword>" makes, or null.
    static CommandABC* LoadUserCommand(const std::string& keyword);

    // Resolution chains longer than this are cut with a warning.
    static constexpr int kMaxValueSteps = 32;

    static std::vector<const CommandABC*> m_Cmds;                 // index = number
    static std::map<std::string, const CommandABC*> m_Commands;   // by label
    static TarnLock* m_pCmdsLock;

protected:
    std::string m_sDestLabel;
    int m_nNumber = -1;
    std::string m_sCommandName;
    std::vector<std::string> m_Modifiers;
    std::unique_ptr<std::vector<EventAbstr::Event>> m_pExpectedEvents;
    OptionMap m_Options;
    // Every worker reads a command's options as its channels run it:
    // readers share the lock, only a change takes it alone.
    std::unique_ptr<std::shared_mutex> m_pOptionsLock;
    std::string m_sLabel;

private:
    // Chooses the next command after a completion and runs its State.
    static void AdvanceThreads(EventAbstr::Event event, BroxChannel* channel, const std::string& label);
    EVENT_TYPE_CHECKING_RESULT CheckEventType(EventAbstr::Event event, BroxChannel* channel) const;

    static int m_nMaxNumber;
};
