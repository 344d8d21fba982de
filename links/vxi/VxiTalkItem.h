// One piece of a prompt in a session's talk queue: speech for the MRCP
// synthesizer, a platform file for the call handler to play, or a wave
// held in memory (fetched or recorded audio, cut into play elements). A
// filler (fetch audio) is an item with a bargeable delay of 0 or more.
// Items are queued not ready; the prompt interface's Play marks the queue
// ready. A started item belongs to the player.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ClassSession.h"
#include "TarnCounter.h"

class VxiSession;
class VxiWaveData;

class CHANBRIDGE_API VxiTalkItem : public TarnCounter {
public:
    enum Kind { KIND_NONE = 0, KIND_SPEECH = 1, KIND_FILE = 2, KIND_WAVE = 3 };

    VxiTalkItem(VxiSession* session, const std::wstring& text, bool bargeable, int bargeableDelay, int initialDelay,
                const std::string& headers);
    ~VxiTalkItem() override;
    VxiTalkItem(const VxiTalkItem&) = delete;
    VxiTalkItem& operator=(const VxiTalkItem&) = delete;

    // The text as narrow text.
    std::string GetAsString() override;
    // The item's number (its serial), as logs show it.
    int64_t GetNumber() const { return static_cast<int64_t>(GetSerial()); }
    bool IsFiller() const { return m_nBargeableDelay >= 0; }

    // Cuts the audio into play elements of the session's coder's block
    // (the last one flagged last); a wave the item had goes first.
    void MakeWaveData(const char* buffer, int length);
    // The audio the text's src names: an http name fetched through the
    // channel's fetcher (made absolute against base), any other read from
    // the prompts folder. 0 done, 1 the text names nothing, 3 no audio.
    int LoadAudio(const std::string& base);
    // The wave, taken over by the caller.
    VxiWaveData* TakeWaveData();
    bool HasWaveData() const { return m_pWaveData != nullptr; }
    // The audio cut into elements of block bytes, in order, the last one
    // flagged last (no empty element); the bytes added in total.
    static VxiWaveData* CutWave(const char* buffer, int length, int block, int* total = nullptr);
    // Bytes per element for a coder name.
    static int BlockSize(const std::string& coder);

    VxiSession* m_pSession;
    std::wstring m_sText;
    bool m_bBargeable;
    std::string m_sHeaders;
    std::string m_sCapability;
    int m_nInitialDelay;
    int m_nBargeableDelay;
    int m_nKind = KIND_NONE;
    bool m_bReady = false;
    bool m_bStarted = false;
    bool m_bFailOrAfter = false;

private:
    VxiWaveData* m_pWaveData = nullptr;  // owned
};
