// The console of a host program of the layer (classhost, wellhost): lines
// in from standard input and, when asked, from datagrams on 127.0.0.1, in
// arrival order and trimmed; lines out, whole and in order from any thread,
// on the standard output the program was given: a line printed while the
// output was quiet goes out at once, lines that follow it closely go out
// together, 50 ms later at most (a busy host prints a dozen lines a call: a
// write each would cost more than the rest of its console). Descriptor 1
// becomes the error stream, so whatever the libraries print never mixes
// with them.
// A program that runs until it is stopped (StopOnSignals) keeps waiting
// after its standard input ends, until SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "ClassTypes.h"
#include "LineFraming.h"

class CLASS_API ClassHostConsole {
public:
    // How lines on the standard input end: a line feed (a carriage return
    // before it is the line end's). A line may hold 64 KiB; what is held
    // without a line end past that is dropped with a note on the error
    // stream.
    static const LineRule kLines;

    ClassHostConsole();
    ~ClassHostConsole();
    ClassHostConsole(const ClassHostConsole&) = delete;
    ClassHostConsole& operator=(const ClassHostConsole&) = delete;

    // Keeps the standard output for PrintLine; false when it cannot.
    bool SeparateOutput();
    void PrintLine(const std::string& line);

    // Also takes one line per datagram on 127.0.0.1:port (0: a free port);
    // false when the port cannot be bound (errno tells why).
    bool ListenUdp(int port);
    // The port bound by ListenUdp, 0 before.
    int UdpPort() const { return m_nUdpPort; }

    // From now on SIGINT, SIGTERM and SIGHUP end the waiting for lines
    // (Next gives false, StopSignal names the signal) instead of the
    // process, and the end of standard input no longer does. Call it
    // before the program starts any thread: threads started later inherit
    // the blocked signals, so the console alone takes them. False when the
    // signals cannot be watched (errno tells why).
    bool StopOnSignals();
    // The signal that ended the waiting, 0 while none did.
    int StopSignal() const { return m_nStopSignal; }

    // Waits for the next line; false when no line can come any more (the
    // standard input has ended and neither datagrams nor stop signals are
    // watched) or a stop signal came.
    bool Next(std::string& line);

    // What one read of the standard input gave: its whole lines, trimmed,
    // are the next lines. EndInput: the input has ended (what is left
    // without a line end is a line of its own).
    void TakeInput(const char* data, size_t size);
    void EndInput();

private:
    void Wait();
    void ReadStdin();
    void ReadDatagram();
    void ReadSignal();

    class Output;

    // Without a separate output: standard output, one line at a time.
    std::mutex m_OutputMutex;
    std::shared_ptr<Output> m_pLines;
    int m_nUdp = -1;
    int m_nUdpPort = 0;
    int m_nSignals = -1;
    int m_nStopSignal = 0;
    bool m_bStdinOpen = true;
    LineFraming m_Input{kLines};
    std::deque<std::string> m_Lines;
};
