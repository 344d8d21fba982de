// Recognition, its results and recording for the recognizer interface
// (VeskVxiRec's Recognize and Record entries): an MRCP RECOGNIZE on the
// session's recognizer or the digits collected against the active DTMF
// grammar; the NLSML result with the fixed no-match and no-input results
// the completion cause asks for; the utterance kept with a result; the
// recording of the caller for the record element. Runs on the session's
// interpreter thread.
//
// An instance is a session's recognizer state: whether a recognition runs
// or waits, the request its timers start, the sequence numbers of the
// parameter and start-timers requests it sent (their answers are told
// apart by them), the time of its last request, whether the recognizer's
// MRCP session ends after the recognition, the recognizer's last answer
// and the recognition's result. The channel's thread reads the numbers
// and flags (atomics); the texts have a lock each (leaves).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "ClassSession.h"
#include "VXIrec.h"
#include "VxiLatch.h"

class VxiSession;

class CHANBRIDGE_API VxiRecognition {
public:
    explicit VxiRecognition(VxiSession& session);
    VxiRecognition(const VxiRecognition&) = delete;
    VxiRecognition& operator=(const VxiRecognition&) = delete;

    // ---- The session's recognizer state ----
    bool IsRecognizing() const { return m_bRecognizing.load(); }
    void SetRecognizing(bool value) { m_bRecognizing = value; }
    bool IsRecognitionPending() const { return m_bRecognitionPending.load(); }
    void SetRecognitionPending(bool value) { m_bRecognitionPending = value; }
    // The RECOGNIZE request the start-timers request names.
    int GetRecogTarget() const { return m_nRecogTarget.load(); }
    void SetRecogTarget(int value) { m_nRecogTarget = value; }
    int GetRecogParamsSeq() const { return m_nRecogParamsSeq.load(); }
    int GetSynthParamsSeq() const { return m_nSynthParamsSeq.load(); }
    int GetStartTimersSeq() const { return m_nStartTimersSeq.load(); }
    void SetStartTimersSent(bool value) { m_bStartTimersSent = value; }
    long GetLastRecogRequestTime() const { return m_nLastRecogRequestTime.load(); }
    void SetLastRecogRequestTime(long value) { m_nLastRecogRequestTime = value; }
    bool IsMrcpDisconnectAfter() const { return m_bMrcpDisconnectAfter.load(); }
    void SetMrcpDisconnectAfter(bool value) { m_bMrcpDisconnectAfter = value; }
    bool ExchangeMrcpDisconnectAfter(bool value) { return m_bMrcpDisconnectAfter.exchange(value); }
    std::string GetRecogResponse();
    void SetRecogResponse(const std::string& text);
    std::string GetRecognitionResult();
    void SetRecognitionResult(const std::string& text);

    // ---- Requests to the recognizer ----
    // SET-PARAMS to the recognizer or the synthesizer (its sequence number
    // kept to know its answer).
    void SetMrcpParameters(const std::string& text, bool recognizer);
    // START-INPUT-TIMERS for the recognition under way, once.
    void SendStartTimers();
    // The digits keyed so far go to the recognizer one by one, 70 ms of
    // the process clock apart; a hang-up stops them.
    void SubmitAccumulatedDigits();
    // The line is gone: a wait between digits ends at once.
    void Release() { m_DigitSpacing.Pulse(10590); }

    // The transaction is over: nothing runs, no number is kept.
    void Clear();

    // ---- The recognizer interface's entries ----
    static VXIrecResult Recognize(VxiSession* session, const VXIMap* properties, VXIrecRecognitionResult** result);
    static VXIrecResult Record(VxiSession* session, const VXIMap* properties, VXIrecRecordResult** result);

    // ---- Results (texts are NLSML) ----
    static const std::wstring& NoMatchResult();
    static const std::wstring& NoInputResult();
    static const char* const kDtmfNoInputCause;
    static const char* const kDtmfNoMatchCause;
    // The result of the digits collected for the active DTMF grammar; text
    // comes in as the session's result text ("timeout", ...), goes out as
    // the result, or a completion cause line.
    static void BuildDtmfResult(VxiSession* session, std::wstring& text);
    // The value of a built-in grammar for the digits, as a result.
    static void BuildBuiltinDtmfResult(const std::string& digits, VxiSession* session, std::wstring& text);
    // The fixed result a completion cause asks for (text replaced) and the
    // code the recognition returns; false when the cause asks for nothing.
    static bool ApplySpecialResult(std::wstring& text, int& code, VxiSession* session);

    // ---- Recorded audio ----
    // Where a recording named by rec_filename is stored: $(CN), $(TID),
    // $(COD) replaced, the project's file-name characters kept, always in
    // the folder "recordings".
    static std::string RecordingPath(const std::string& pattern, int channel, const std::string& transactionId,
                                     const std::string& format);
    // How many bytes CutOffEnd (ms) takes off a recording of size bytes.
    static size_t CutOffBytes(long cutOffMs, size_t size);
    // The audio as handed to the interpreter: a WAVE header for the record
    // type (none for audio/basic), then the data without its cut-off end.
    static std::string WithHeader(const std::string& data, const std::string& recordType, long cutOffMs,
                                  VxiSession* session);
    // Stores the audio (a WAVE file gets a header when the audio has none).
    static bool StoreRecording(const std::string& path, const std::string& audio, const std::string& recordType,
                               VxiSession* session);

private:
    static VXIrecResult BuildRecognitionResult(const VXIMap* properties, const std::string& recordType,
                                               VxiSession* session, VXIrecRecognitionResult** result);
    static void CreateDummyResult(VxiSession* session, VXIrecRecognitionResult** result);
    // A recording a remote call handler streamed in: waits (at most 10 s of
    // the process clock) for it to close the stream, then takes the audio.
    static void WaitForStreamedIn(VxiSession* session);
    static bool RecognizeDtmf(VxiSession* session, const VXIMap* properties);
    static VXIrecResult RecognizeVoice(VxiSession* session, const VXIMap* properties, const std::string& grammars);

    VxiSession& m_Session;
    std::atomic<bool> m_bRecognizing{false};
    std::atomic<bool> m_bRecognitionPending{false};
    std::atomic<bool> m_bStartTimersSent{false};
    std::atomic<bool> m_bMrcpDisconnectAfter{false};
    std::atomic<int> m_nRecogTarget{0};
    std::atomic<int> m_nRecogParamsSeq{0};
    std::atomic<int> m_nSynthParamsSeq{0};
    std::atomic<int> m_nStartTimersSeq{0};
    std::atomic<long> m_nLastRecogRequestTime{0};
    std::mutex m_ResponseLock;
    std::string m_sRecogResponse;
    std::mutex m_ResultLock;
    std::string m_sRecognitionResult;
    VxiLatch m_DigitSpacing;  // released by a hang-up
};
