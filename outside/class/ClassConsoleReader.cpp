#include "ClassConsoleReader.h"

#include "ClassUserCommand.h"
#include "platform/Clock.h"
#include "platform/ConsoleInput.h"

namespace {
constexpr int kPollMs = 50;
}

ClassConsoleReader::ClassConsoleReader(tarn::plat::ConsoleInput& input, ConsoleLineHandler handler)
    : m_Input(input), m_Handler(handler != nullptr ? handler : &ClassConsoleReader::RunAsLayerCommand) {
    m_Thread = std::thread(&ClassConsoleReader::Loop, this);
}

ClassConsoleReader::~ClassConsoleReader() {
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
}

void ClassConsoleReader::RunAsLayerCommand(const std::string& line) {
    if (!line.empty()) (void)ClassUserCommand(line).Execute("");
}

void ClassConsoleReader::Loop() {
    std::string line;
    while (!m_bStop.load()) {
        if (m_Input.ReadLine(line)) {
            ++m_nLines;
            m_Handler(line);
            continue;
        }
        // Also once the input has ended: only a stop ends the thread.
        tarn::plat::SleepMillis(kPollMs);
    }
}
