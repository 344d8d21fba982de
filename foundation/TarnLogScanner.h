// The "log-scan" thread: takes every written log line from a ring, parses
// it and hands it to the log listener.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "TarnLock.h"
#include "TarnThread.h"

class TarnLogListener;

class TARN_API TarnLogScanner : public TarnThread {
public:
    explicit TarnLogScanner(const std::string& name);
    ~TarnLogScanner() override;

    void AppendToLogArea(const char* line);
    CRV MainLoop() override;
    void ProcessLines(unsigned first, unsigned end);
    void ProcessLine(const char* line);
    // Hands every line waiting in the ring to the listener (the work of one
    // pass of MainLoop); returns how many lines were taken.
    unsigned ScanRing();
    // Reads a ring dimension text "<lines>x<length>"; a wrong text or value
    // is reported and replaced by 1024. False when anything was replaced.
    static bool ParseDimensions(const std::string& text, unsigned& lines, unsigned& length);

    void SetListener(TarnLogListener* listener) { m_pListener = listener; }
    bool HasRing() const { return m_pRing != nullptr; }
    unsigned GetLines() const { return m_nLines; }
    unsigned GetLength() const { return m_nLength; }

private:
    std::unique_ptr<char[]> m_pRing;
    unsigned m_nLines = 0;
    unsigned m_nLength = 0;
    // Serialises appends from several logging threads and guards the
    // indices and the slots between them. A full ring refuses a line rather
    // than overwrite one the scanner has not read; refusals are counted and
    // reported to the listener.
    std::mutex m_RingMutex;
    std::atomic<unsigned> m_nWrite{0};
    unsigned m_nRead = 0;
    unsigned m_nDropped = 0;
    std::mutex m_ScanMutex;  // one ScanRing at a time
    TarnLock m_RingLatch;
    TarnLogListener* m_pListener = nullptr;
};
