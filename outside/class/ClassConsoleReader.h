// The layer's console: a thread that takes whole lines from a console input
// and hands each to a handler (by default: a layer command). The end of the
// input only ends the reading; nothing exits.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "ClassTypes.h"

namespace tarn::plat {
class ConsoleInput;
}

typedef void (*ConsoleLineHandler)(const std::string& line);

class CLASS_API ClassConsoleReader {
public:
    // handler null: each line runs as a ClassUserCommand.
    ClassConsoleReader(tarn::plat::ConsoleInput& input, ConsoleLineHandler handler);
    // Stops and joins the thread.
    ~ClassConsoleReader();
    ClassConsoleReader(const ClassConsoleReader&) = delete;
    ClassConsoleReader& operator=(const ClassConsoleReader&) = delete;

    size_t GetLineCount() const { return m_nLines.load(); }

    static void RunAsLayerCommand(const std::string& line);

private:
    void Loop();

    tarn::plat::ConsoleInput& m_Input;
    ConsoleLineHandler m_Handler;
    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_nLines{0};
    std::thread m_Thread;
};
