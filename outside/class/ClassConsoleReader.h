// The layer's console: a thread that takes whole lines from a console input
// and hands each to a handler (by default: a layer command). It sleeps until
// the input has something or it is stopped. The end of the input ends the
// reading (the thread with it); nothing exits.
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
    // False once the input has ended (or a stop came).
    bool IsReading() const { return m_bReading.load(); }
    // Times the thread went to sleep for want of a line.
    size_t GetWaitCount() const { return m_nWaits.load(); }

    static void RunAsLayerCommand(const std::string& line);

private:
    void Loop();
    void Wake();

    tarn::plat::ConsoleInput& m_Input;
    ConsoleLineHandler m_Handler;
    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_nLines{0};
    std::atomic<size_t> m_nWaits{0};
    std::atomic<bool> m_bReading{true};
    int m_nWakeFd = -1;  // an eventfd a stop writes to
    std::thread m_Thread;
};
