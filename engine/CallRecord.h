// What one call of a channel did, from its "BROXStartCall" to its end: the
// figures of its record in the results file (CallResults). Kept by the
// channel and touched only on the channel's worker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BroxTypes.h"

class BROX_API CallRecord {
public:
    enum class Result { Done, Failed, Error };

    // A new call of the channel (the figures of the last one are gone).
    void Begin(int channel, long call);
    bool IsOpen() const { return m_bOpen; }
    // The call began to be set up: the first MAKECALL, or a call offered.
    void SetupStarted();
    // The far end answered (or our answer was taken): the setup time ends.
    void Connected();
    // The call went to "BROXError"; the first reason given is kept.
    void Error(const std::string& reason);
    // A cause the call's application reported (a final SIP status, ...).
    void SetCause(const std::string& cause);
    void AddOutput(const std::string& line);
    // The error handler's commands still belong to the call: the end that
    // comes with the error does not close the record, the next one does.
    void HoldOpen() { m_bHeld = true; }
    // The call now open was placed, offered or answered.
    bool BeganSetup() const { return m_bOpen && (m_nSetupMono >= 0 || m_nConnectMono >= 0); }
    // The call now open failed so far: it was set up and never connected,
    // or it erred.
    bool IsFailing() const { return m_bOpen && ((m_nSetupMono >= 0 && m_nConnectMono < 0) || m_bError); }
    // Closes the record; false when it stays open (held) or nothing was
    // open. A call that never began to be set up, never connected and had
    // no error (a channel stopped while it waited) is closed without
    // being worth a record: false as well.
    bool End();

    // The figures (valid after End gave true).
    Result GetResult() const;
    static const char* ResultName(Result result);
    // Why the call failed or erred; "" for a call that was done.
    std::string GetCause() const;
    int GetChannel() const { return m_nChannel; }
    long GetCall() const { return m_nCall; }
    int64_t GetStartMicros() const { return m_nStartWall; }
    int64_t GetEndMicros() const { return m_nEndWall; }
    // Wall micros of the setup's start (our INVITE, or the one offered to
    // us) and of the answer; 0 when there was none.
    int64_t GetSetupStartMicros() const { return m_nSetupWall; }
    int64_t GetAnswerMicros() const { return m_nConnectWall; }
    // Microseconds from the start of the setup to the answer; -1 when the
    // call never connected or its setup start is not known.
    int64_t GetSetupMicros() const;
    const std::vector<std::string>& GetOutput() const { return m_Output; }

private:
    bool m_bOpen = false;
    bool m_bHeld = false;
    int m_nChannel = 0;
    long m_nCall = 0;
    int64_t m_nStartWall = 0;
    int64_t m_nEndWall = 0;
    int64_t m_nSetupWall = 0;
    int64_t m_nConnectWall = 0;
    int64_t m_nSetupMono = -1;
    int64_t m_nConnectMono = -1;
    bool m_bError = false;
    std::string m_sReason;
    std::string m_sCause;
    std::vector<std::string> m_Output;
    long m_nMoreOutput = 0;
};
