// An instance's link to its application's server: one TCP connection on
// which the layer writes lines for the application (criteria and the like)
// and reads the server's lines, each handed to the instance's application
// examiner (message type 2) on the thread of the instance's first channel.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "ClassTypes.h"
#include "LineFraming.h"

class CLASS_API ClassApplicationLink {
public:
    // How the server's lines end: a line feed (a carriage return before it
    // is the line end's); empty lines are no lines. A line may hold 1 MiB.
    static const LineRule kLines;

    ClassApplicationLink(ClassInstance* instance, const std::string& host, int port);
    // Closes the connection and joins the reader.
    ~ClassApplicationLink();
    ClassApplicationLink(const ClassApplicationLink&) = delete;
    ClassApplicationLink& operator=(const ClassApplicationLink&) = delete;

    bool IsConnected() const { return m_nSocket >= 0; }
    // One line ("\n" added); false when the link is down or the send failed.
    bool Send(const std::string& line);
    size_t GetLinesReceived() const { return m_nReceived.load(); }
    // Takes what one read gave: each whole line goes to the instance's
    // application examiner; false when the server sent a line longer than
    // the rule allows (the link is then given up).
    bool Take(const char* data, size_t size);

private:
    void Read();
    void Hand(const std::string& line);

    ClassInstance* m_pInstance;
    int m_nSocket = -1;
    int m_nWake[2] = {-1, -1};
    std::mutex m_SendMutex;
    std::atomic<size_t> m_nReceived{0};
    LineFraming m_Lines{kLines};  // the reader's own
    std::thread m_Reader;
};
