// A log of the test's own, put in place of the process log while alive.
#pragma once

#include <string>

#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TestSupport.h"

// Makes a log owned by the object the process log g_pLog for the object's lifetime and answers
// questions about its text by rereading the log's file on each query.
class LogCapture {
public:
    explicit LogCapture(const std::string& name) : m_name(name) {
        TarnGlobals::InitStatic();
        m_log = new TarnLog(name, 1, LOG_VERBOSE, true);
        m_saved = g_pLog;
        g_pLog = m_log;
    }
    ~LogCapture() {
        // The old pointer goes back before the log is deleted, so g_pLog is not left naming a
        // freed object.
        g_pLog = m_saved;
        delete m_log;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    TarnLog* log() const { return m_log; }
    std::string Text() const { return vesk::test::ReadFile(m_log->GetFilename()); }
    bool Contains(const std::string& piece) const { return Text().find(piece) != std::string::npos; }
    size_t Count(const std::string& piece) const { return vesk::test::Count(Text(), piece); }

private:
    std::string m_name;
    TarnLog* m_log = nullptr;
    TarnLog* m_saved = nullptr;
};
