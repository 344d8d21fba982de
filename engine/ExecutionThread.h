// A script thread of a channel: a named position in the call script (its
// current command) with its own registry of event-to-label handlers. Every
// channel has the thread "main"; commands with a BranchOn option launch
// more of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "BroxTypes.h"
#include "EventAbstr.h"

class BroxChannel;
class CommandABC;
class VruLog;

class BROX_API ExecutionThread {
public:
    // An empty thread: no name, no handlers, no current command.
    ExecutionThread();
    // A named thread positioned at command 0 of the script; the integer has
    // no effect.
    ExecutionThread(const std::string& name, int unused);
    virtual ~ExecutionThread();

    // Registers label as this thread's handler of event on channel. False
    // when the pair was added (or an empty label was refused, which is
    // allowed only for E_TIMEOUT_EXP); true when the event already had a
    // handler (the first label stays).
    bool Register(EventAbstr::Event event, const std::string& label, BroxChannel* channel);
    // False when the event was removed; true when it was not registered.
    bool Unregister(EventAbstr::Event event, BroxChannel* channel);
    bool IsRegistered(EventAbstr::Event event, BroxChannel* channel) const;
    // The same question without a log line.
    bool HasEvent(EventAbstr::Event event) const { return Find(event) != m_Handlers.end(); }
    // The label of the event's handler, "" when none.
    std::string GetLabel(EventAbstr::Event event) const;

    int GetEventCount() const { return m_nEventCount; }
    // The i-th registered event in number order; E_UNUSED past the end.
    EventAbstr::Event GetEvent(unsigned i) const;
    // The label of the i-th registration in event-number order; "" past the end.
    std::string GetEventName(unsigned i) const;
    void ListEvents(VruLog* log) const;
    void CleanEvents();

    const std::string& GetName() const { return m_sName; }
    void SetName(const std::string& name) { m_sName = name; }

    // The command this thread stands at (the thread never changes the
    // command itself).
    const CommandABC* GetCurrentCommand() const { return m_pCurrentCommand; }
    void SetCurrentCommand(const CommandABC* command) { m_pCurrentCommand = command; }
    // The number of the command that launched this thread (-1: none).
    int GetLaunchCommand() const { return m_nLaunchCommand; }
    void SetLaunchCommand(int number) { m_nLaunchCommand = number; }
    // The command number of a pending event handler, consumed by the run
    // cycle's advance (-1: none).
    int GetPendingHandler() const { return m_nPendingHandler; }
    void SetPendingHandler(int number) { m_nPendingHandler = number; }

private:
    std::string m_sName;
    const CommandABC* m_pCurrentCommand = nullptr;
    int m_nLaunchCommand = -1;
    int m_nPendingHandler = -1;
    using Handlers = std::vector<std::pair<int, std::string>>;
    // The pair of event, or the place where it would go.
    Handlers::const_iterator LowerBound(int event) const;
    Handlers::const_iterator Find(int event) const;

    // (event number, label) in event-number order; a few at most, and their
    // room stays when a handler goes.
    Handlers m_Handlers;
    int m_nEventCount = 0;
};
