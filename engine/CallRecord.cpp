/*
 * Gathers the moments, errors and output of one call and derives its result from them. Begin wipes
 * the object, the event methods do nothing unless a call is open, and End closes it and adds to
 * the run's counts. Durations use the monotonic clock and shown times the wall clock, so setting
 * the system clock does not distort the setup time.
 */
#include "CallRecord.h"

#include "CallResults.h"

#include "platform/Clock.h"

namespace {

// OUTPUT lines kept for one call; a script that writes more in one call
// keeps its first lines and a count of the rest.
constexpr size_t kMaxOutputLines = 100;

}  // namespace

void CallRecord::Begin(int channel, long call) {
    *this = CallRecord();
    m_bOpen = true;
    m_nChannel = channel;
    m_nCall = call;
    m_nStartWall = tarn::plat::Clock::WallMicros();
}

void CallRecord::SetupStarted() {
    if (!m_bOpen || m_nSetupMono >= 0) return;
    // Whichever of setup and connection comes first counts the call as placed, so it is counted
    // once.
    if (m_nConnectMono < 0) CallResults::CountPlaced();
    m_nSetupMono = tarn::plat::Clock::MonoMicros();
    m_nSetupWall = tarn::plat::Clock::WallMicros();
}

void CallRecord::Connected() {
    if (!m_bOpen || m_nConnectMono >= 0) return;
    if (m_nSetupMono < 0) CallResults::CountPlaced();  // an offered call, answered
    CallResults::CountConnected();
    m_nConnectMono = tarn::plat::Clock::MonoMicros();
    m_nConnectWall = tarn::plat::Clock::WallMicros();
}

void CallRecord::Error(const std::string& reason) {
    if (!m_bOpen) return;
    // An empty first reason does not block a later one that has text.
    if (!m_bError || m_sReason.empty()) m_sReason = reason;
    m_bError = true;
}

void CallRecord::SetCause(const std::string& cause) {
    if (m_bOpen) m_sCause = cause;
}

void CallRecord::AddOutput(const std::string& line) {
    if (!m_bOpen) return;
    if (m_Output.size() < kMaxOutputLines) {
        m_Output.push_back(line);
    } else {
        ++m_nMoreOutput;
    }
}

bool CallRecord::End() {
    if (!m_bOpen) return false;
    if (m_bHeld) {
        m_bHeld = false;
        return false;
    }
    m_bOpen = false;
    m_nEndWall = tarn::plat::Clock::WallMicros();
    // After 103 lines the list holds the first 100 and "(and 3 more lines)".
    if (m_nMoreOutput > 0) m_Output.push_back("(and " + std::to_string(m_nMoreOutput) + " more lines)");
    const bool worth = m_nSetupMono >= 0 || m_nConnectMono >= 0 || m_bError;
    if (!worth) return false;
    if (m_nSetupMono < 0 && m_nConnectMono < 0) CallResults::CountPlaced();  // an error before any setup
    CallResults::CountEnded(static_cast<int>(GetResult()));
    return worth;
}

CallRecord::Result CallRecord::GetResult() const {
    // Tested before m_bError: a call that was set up, never connected and also erred is Failed. An
    // error without any setup falls through to Error.
    if (m_nSetupMono >= 0 && m_nConnectMono < 0) return Result::Failed;
    if (m_bError) return Result::Error;
    return Result::Done;
}

const char* CallRecord::ResultName(Result result) {
    switch (result) {
        case Result::Done:
            return "done";
        case Result::Failed:
            return "failed";
        case Result::Error:
            return "error";
    }
    return "error";
}

std::string CallRecord::GetCause() const {
    switch (GetResult()) {
        case Result::Done:
            return "";
        case Result::Failed:
            if (!m_sCause.empty()) return m_sCause;
            // For a failed call the reported cause goes before the script's reason; for an error
            // the order is reversed.
            return m_bError && !m_sReason.empty() ? m_sReason : "not connected";
        case Result::Error:
            if (!m_sReason.empty()) return m_sReason;
            return m_sCause.empty() ? "the script went to BROXError" : m_sCause;
    }
    return "";
}

int64_t CallRecord::GetSetupMicros() const {
    if (m_nSetupMono < 0 || m_nConnectMono < 0) return -1;
    return m_nConnectMono - m_nSetupMono;
}
