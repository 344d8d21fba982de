/*
 * Takes console lines on a thread of its own and runs the handler on that same thread, so lines
 * are handled one at a time and in order. The destructor returns only after a handler in progress
 * has finished, so a handler must not destroy its own reader: the thread would be joining itself.
 */
#include "ClassConsoleReader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "ClassUserCommand.h"
#include "platform/Clock.h"
#include "platform/ConsoleInput.h"

namespace {
// Only where the input cannot be waited on (see ConsoleInput::Wait).
constexpr int kPollMs = 50;
}

ClassConsoleReader::ClassConsoleReader(tarn::plat::ConsoleInput& input, ConsoleLineHandler handler)
    : m_Input(input),
      m_Handler(handler != nullptr ? handler : &ClassConsoleReader::RunAsLayerCommand),
      m_nWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    m_Thread = std::thread(&ClassConsoleReader::Loop, this);
}

ClassConsoleReader::~ClassConsoleReader() {
    // The flag goes up before the wake, so the woken thread sees it at its next check. The
    // descriptor is closed only after the join, when nothing waits on it.
    m_bStop = true;
    Wake();
    if (m_Thread.joinable()) m_Thread.join();
    if (m_nWakeFd >= 0) ::close(m_nWakeFd);
}

void ClassConsoleReader::Wake() {
    const uint64_t one = 1;
    if (m_nWakeFd >= 0) (void)!::write(m_nWakeFd, &one, sizeof one);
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
        // Nothing more can come.
        if (m_Input.Ended()) break;
        ++m_nWaits;
        if (m_nWakeFd < 0 || !m_Input.Wait(m_nWakeFd)) tarn::plat::SleepMillis(kPollMs);
    }
    m_bReading = false;
}
