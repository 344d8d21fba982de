// Console commands: a thread that hands every line typed on the console to
// the program's handler.
//
// Lines are read through the portable console input
// (tarn::plat::ConsoleInput::Standard()): the terminal stays in canonical
// mode and does the echo and the editing, and each pass of the loop takes
// one complete line that is waiting, not one key. When standard input ends
// (or there is none, as under CI) the thread stops reading and keeps
// running idle until it is stopped.
#pragma once

#include <atomic>
#include <string>

#include "TarnCounter.h"
#include "TarnThread.h"
#include "TarnTypes.h"

class TarnXercesHelper;

// Called on the input thread with one command line.
typedef void (*TarnScreenCommandHandler)(const std::string& command);

class TARN_API TarnScreenInputHandler : public TarnThread {
public:
    // The text CheckInput gives when no whole line is waiting.
    static constexpr const char* kNoInput = "<empty>";
    static constexpr int kPassMs = 100;

    explicit TarnScreenInputHandler(TarnXercesHelper* config);
    ~TarnScreenInputHandler() override;

    CRV MainLoop() override;
    std::string GetAsString() override { return std::string(); }

    void RegisterCommandHandler(TarnScreenCommandHandler handler) { m_pHandler = handler; }
    void UnregisterCommandHandler() { m_pHandler = nullptr; }
    // One step of line reading: the next complete line waiting on the
    // console (without its ending), else "<empty>".
    std::string CheckInput();
    // Logs the command and hands it to the handler, when there is one.
    void ProcessCommand(const std::string& command);
    // Commands taken by the loop.
    uint64_t GetCommandCount() const { return m_nSecondCounter.load(); }

private:
    std::atomic<TarnScreenCommandHandler> m_pHandler{nullptr};
    // Lists the object in the registry under its own class name too (the
    // thread base lists it as "TarnThread").
    TarnCounter m_RegistryEntry{"Tarn-Screen-Input-Handler"};
};
