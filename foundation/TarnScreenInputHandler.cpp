/*
 * Polls the console on its own thread: each pass of MainLoop takes at most one line through
 * CheckInput, gives it to ProcessCommand and sleeps, until a stop is requested.
 */
#include "TarnScreenInputHandler.h"

#include "TarnLog.h"
#include "platform/Clock.h"
#include "platform/ConsoleInput.h"

TarnScreenInputHandler::TarnScreenInputHandler(TarnXercesHelper* config) : TarnThread("tarn-input", config) {}

// Must come before this class's members go, as the loop uses them.
TarnScreenInputHandler::~TarnScreenInputHandler() { StopAndWait(); }

std::string TarnScreenInputHandler::CheckInput() {
    std::string line;
    if (tarn::plat::ConsoleInput::Standard().ReadLine(line)) return line;
    return kNoInput;
}

void TarnScreenInputHandler::ProcessCommand(const std::string& command) {
    if (m_pLog) m_pLog->log(LOG_WARNING, "Received input command '%s'\n", command.c_str());
    // Loaded once, so unregistering between the test and the call cannot make it null.
    TarnScreenCommandHandler handler = m_pHandler.load();
    if (handler) handler(command);
}

CRV TarnScreenInputHandler::MainLoop() {
    m_pLog->log(LOG_INFO, "IHDR: up");
    while (!m_bStopRequested) {
        MainLoopHook();
        const std::string command = CheckInput();
        if (command != kNoInput) {
            ProcessCommand(command);
            ++m_nSecondCounter;
        }
        tarn::plat::SleepMillis(kPassMs);
    }
    m_pLog->log(LOG_INFO, "IHDR: exiting.");
    return CRV_OK;
}
