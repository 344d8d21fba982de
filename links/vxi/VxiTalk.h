// What a session says: the talk queue the prompt interface fills and its
// player (speech to the MRCP synthesizer, platform files to the call
// handler, waves from memory), fillers and their delays, barge-in, the
// wave being played and the audio streamed in while the caller records.
//
// Threads: the interpreter thread queues and waits for speech; channel
// threads report ends of plays and speech, keys and fillers' timers. Lock
// order: the talk start lock before the talk queue lock (both re-entrant);
// the wave, streamed-in and encoding locks are leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include "VxiLatch.h"
#include "VXIvalue.h"

class ClassPlayElement;
class VxiSession;
class VxiTalkItem;
class VxiWaveData;

class VxiTalk {
public:
    // Filler states.
    enum { FILLER_NONE = 0, FILLER_WAITING = 1, FILLER_READY = 2, FILLER_PLAYING = 3 };

    explicit VxiTalk(VxiSession& session);
    // Frees what is left (quietly: the session's log may be gone).
    ~VxiTalk();
    VxiTalk(const VxiTalk&) = delete;
    VxiTalk& operator=(const VxiTalk&) = delete;

    // ---- The queue ----
    VxiTalkItem* AddTalkItem(const std::wstring& text, bool atFront, bool bargeable, int bargeableDelay,
                             int initialDelay, const std::string& headers, bool addToQueue, const VXIMap* properties);
    VxiTalkItem* GetTalkItem(bool remove);
    size_t GetTalkQueueLength();
    void QueueTalkItem(VxiTalkItem* item, bool atFront);
    void ActivateQueue();
    void ClearTalkQueue();
    bool QueueBargeable();
    // Nothing plays and nothing waits in the queue; then runs the action
    // (under the queue lock, so no play starts meanwhile).
    template <typename Action>
    bool WhenQuiet(Action action) {
        std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
        if (m_bTalkingLocal || m_bSpeakingMrcp || !m_TalkQueue.empty()) return false;
        action();
        return true;
    }
    // Runs the action with the queue's length, under the queue lock.
    template <typename Action>
    void WithQueueLength(Action action) {
        std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
        action(m_TalkQueue.size());
    }
    // Marks the item ready to play (under the queue lock).
    void MakeReady(VxiTalkItem* item);
    // The text with its first src made absolute; "" when the page may not name it.
    std::wstring ConvertToAbsolute(const VXIMap* properties, const std::wstring& text);
    static bool ParseFileSpeakRequest(const std::wstring& text, std::wstring& files, std::wstring& failText,
                                      std::wstring& endText);

    // ---- Talking, fillers, barge-in ----
    void StartTalking();
    // The synthesizer's endpoint change is done: its speech starts.
    void StartTalkingAfterEndpointChange();
    bool ExecuteTalkItem(VxiTalkItem* item);
    void WaitForSpeechToEnd();
    void KillSpeech(const std::string& proxySyncId, bool clearQueue);
    void HandleSessionEvent(int event);
    void SendLastPlayElement();
    // Timer kinds 3 (the filler's delay) and 4 (it may be barged).
    void FillerTimeout(int type);
    void PlayWave(VxiTalkItem* item);
    // The files of a platform file item sent to the call handler, until its
    // play's end: named when the call handler could not play them. The
    // files of the item the end names (talkItem), or of the oldest one
    // when it names none; that item and the ones before are done.
    void NotePlayingFiles(int64_t item, const std::wstring& files);
    std::wstring TakePlayedFiles(int64_t talkItem);
    // The failure and end texts of the file prompt being played, taken.
    void TakePromptTexts(std::wstring& failText, std::wstring& endText);

    // ---- What plays ----
    bool IsTalkingLocal() const { return m_bTalkingLocal.load(); }
    void SetTalkingLocal(bool talking) { m_bTalkingLocal = talking; }
    bool IsSpeakingMrcp() const { return m_bSpeakingMrcp.load(); }
    void SetSpeakingMrcp(bool speaking) { m_bSpeakingMrcp = speaking; }
    bool IsBargeableNow() const { return m_bBargeableNow.load(); }
    void SetBargeableNow(bool bargeable) { m_bBargeableNow = bargeable; }
    int GetFillerState() const { return m_nFillerState.load(); }
    // The synthesizer's requests: the highest SPEAK and the last barge-in.
    int GetMaxSpeakSeq() const { return m_nMaxSpeakSeq.load(); }
    int GetBargeSeq() const { return m_nBargeSeq.load(); }
    void SetSpeakSeqs(int maxSpeak, int barge);
    long GetLastSpeakTime() const { return m_nLastSpeakTime.load(); }
    void SetLastSpeakTime(long seconds) { m_nLastSpeakTime = seconds; }
    // The last file talk item sent, and the one a barge-in cut short until
    // its end is reported (0: none; taken once).
    int64_t GetLastFileItem() const { return m_nLastFileItem.load(); }
    int64_t TakeKilledFileItem() { return m_nKilledFileItem.exchange(0); }
    VxiLatch& SpeechEndEvent() { return m_SpeechEndEvent; }
    const VxiLatch& SpeechEndEvent() const { return m_SpeechEndEvent; }
    bool IsKillFiller() const { return m_bKillFiller.load(); }
    // When the last kill of speech went (0: none since the last play).
    long GetLastKill() const { return m_nLastKill.load(); }

    // ---- The wave being played (the wave lock) ----
    VxiWaveData* GetWaveData();
    void SetWaveData(VxiWaveData* wave);
    bool HasWaveData();
    // The first element of the wave being played, taken off it (the
    // caller owns it), with the count left; null when none.
    ClassPlayElement* TakeWaveElement(size_t& left);
    void DeleteWaveData(int caller);
    // The wave streams out to a remote call handler.
    bool IsWaveStreaming() const { return m_bWaveStreaming.load(); }
    void SetWaveStreaming(bool streaming) { m_bWaveStreaming = streaming; }

    // ---- Streamed-in audio (the streamed-in lock) ----
    void AddStreamedIn(ClassPlayElement* element);
    size_t GetStreamedInCount();
    // The streamed-in audio, in order, moved to recorded (the final empty
    // element that marks the end is dropped); the count moved.
    size_t TakeStreamedIn(VxiWaveData& recorded);

    // The transaction is over: nothing queued, played or streamed stays.
    // The synthesizer's last answer, and the completion of the last speech
    // ("Completion-Cause: ..."; empty while none came).
    std::string GetSynthResponse();
    void SetSynthResponse(const std::string& text);
    std::string GetCompletion();
    void SetCompletion(const std::string& text);
    // The header lines the page's prompt properties give the synthesizer's
    // requests, and the capability the prompt asked for.
    std::string GetPromptHeaders();
    void SetPromptHeaders(const std::string& headers);
    void SetSpeakCapability(const std::string& capability);

    void ClearAfterTransaction();

private:
    void DropStreamedIn();

    VxiSession& m_Session;
    std::mutex m_ResponseLock;  // the synthesizer's answer, the completion, the prompt's headers
    std::string m_sSynthResponse;
    std::string m_sCompletion;
    std::string m_sPromptHeaders;
    std::string m_sSpeakCapability;
    std::recursive_mutex m_TalkStartLock;
    std::recursive_mutex m_TalkQueueLock;
    std::list<VxiTalkItem*> m_TalkQueue;                        // owned; m_TalkQueueLock
    std::list<std::pair<int64_t, std::wstring>> m_PlayingFiles;  // m_TalkQueueLock
    std::wstring m_sFailText;                                    // m_TalkQueueLock
    std::wstring m_sEndText;                                     // m_TalkQueueLock
    std::mutex m_EncodingLock;
    std::string m_sTtsEncoding;  // remembered across calls

    std::atomic<bool> m_bTalkingLocal{false};
    std::atomic<bool> m_bSpeakingMrcp{false};
    std::atomic<bool> m_bBargeableNow{false};
    std::atomic<bool> m_bKillFiller{false};
    std::atomic<int> m_nFillerState{FILLER_NONE};
    std::atomic<long> m_nLastKill{0};
    std::atomic<int> m_nSpeakSeq{0};
    std::atomic<int> m_nMaxSpeakSeq{0};
    std::atomic<int> m_nBargeSeq{0};
    std::atomic<long> m_nLastSpeakTime{0};
    std::atomic<int64_t> m_nLastFileItem{0};
    std::atomic<int64_t> m_nKilledFileItem{0};
    VxiLatch m_SpeechEndEvent;

    std::mutex m_WaveLock;
    VxiWaveData* m_pWaveData = nullptr;  // owned
    std::atomic<bool> m_bWaveStreaming{false};
    std::mutex m_StreamedInLock;
    std::list<ClassPlayElement*> m_StreamedIn;  // owned
};
