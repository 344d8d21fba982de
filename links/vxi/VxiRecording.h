// The recording of one session: the registered list the channel layer
// appends the caller's audio to while a recording (or a recognition that
// keeps its utterance) runs, whether one runs, how it ended (the key that
// ended it, its maximum time) and the latch its end releases.
//
// Threads: the interpreter thread starts a recording and takes its audio;
// the channel's thread reports its start and end; the timer thread marks
// its maximum time. The flags are atomics; the list has its own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "VxiLatch.h"

class VxiSession;
class VxiWaveData;

class VxiRecording {
public:
    explicit VxiRecording(VxiSession& session);
    ~VxiRecording();
    VxiRecording(const VxiRecording&) = delete;
    VxiRecording& operator=(const VxiRecording&) = delete;

    // The recorded audio: the layer appends the caller's audio to this
    // registered list while request 11 names it.
    VxiWaveData* GetRecorded() const { return m_pRecorded.get(); }
    // The recorded audio as one buffer (taken off the list).
    std::string TakeRecorded(size_t* chunks = nullptr);

    bool IsRecording() const { return m_bRecording.load(); }
    void SetRecording(bool value) { m_bRecording = value; }
    // The key that ended the recording (0: none).
    char GetRecordEndChar() const { return m_cRecordEndChar.load(); }
    void SetRecordEndChar(char value) { m_cRecordEndChar = value; }
    // The recording ended at its maximum time.
    bool IsRecordMaxTime() const { return m_bRecordMaxTime.load(); }
    void SetRecordMaxTime(bool value) { m_bRecordMaxTime = value; }
    // The session's own timer for the maximum time ran out.
    bool IsRecordTimedOut() const { return m_bRecordTimedOut.load(); }
    void SetRecordTimedOut(bool value) { m_bRecordTimedOut = value; }
    // Released when a recording ends.
    VxiLatch& RecordingEvent() { return m_RecordingEvent; }

    // The transaction is over: no recording, no audio kept.
    void Clear();

private:
    VxiSession& m_Session;
    std::unique_ptr<VxiWaveData> m_pRecorded;
    VxiLatch m_RecordingEvent;
    std::atomic<bool> m_bRecording{false};
    std::atomic<char> m_cRecordEndChar{0};
    std::atomic<bool> m_bRecordMaxTime{false};
    std::atomic<bool> m_bRecordTimedOut{false};
};
