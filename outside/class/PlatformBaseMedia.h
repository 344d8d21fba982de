// The media face of a platform (the channel's media platform and its four
// endpoints ClientIn, ClientOut, ServerIn, ServerOut).
#pragma once

#include <atomic>
#include <list>
#include <string>

#include "PlatformBase.h"

class ClassPlayElement;
class TarnLock;

// Received audio handed to whoever listens to an endpoint: the listener's
// context, the block, its length and its payload type (both may be
// changed by the listener). The one form every listener adapts to.
typedef void (*MediaDataHookFn)(void* user, const char* data, int& length, int& payload);

// PlatformBase is a virtual base: the most derived class constructs it.
class CLASS_API PlatformBaseMedia : public virtual PlatformBase {
public:
    explicit PlatformBaseMedia(ClassChannel* channel);
    ~PlatformBaseMedia() override;

    // Plays the list (guarded by lock); the base takes the channel's
    // elements as they come.
    virtual CRV StartPlay(const std::string& name, std::list<ClassPlayElement*>* list, TarnLock* lock);
    virtual CRV StartRecord(TarnParameters* params);
    virtual int PlayTone(const char* digits, const char* where);
    virtual int GetResource();
    // 1, 2 stop a play; 3, 4 stop a recording.
    virtual CRV KillVoiceOperation(int type);
    virtual int ResetAudioPath();
    virtual int SetDigitEvents(bool flag);
    virtual int WriteData(const char* data, int length);
    // Stream and session control (request 26): item 0 the command, item 1
    // the endpoint, then the command's values.
    virtual CRV Rtp(const TarnParameters* params);
    virtual CRV AddPlayBlockHook();
    virtual int MediaRead(char* data, int length);
    virtual int MediaWrite(const char* data, int length);
    // The channel's next play element (taken off when pop is set).
    virtual ClassPlayElement* GetPlayElement(bool pop);
    virtual std::string GetPlayElementOrigin();
    virtual void ClearQueue(bool record);
    virtual void ConferenceDataIn(const char* data, int length);
    virtual void ConferenceDataOut(int streamerIndex);
    virtual void BridgeDtmf(unsigned char digit);

    // Stops output (and input, with flag) streaming of the channel's endpoints.
    void StopStreaming(bool flag);

    // The output rate, samples per second: 0 until streaming starts, and 0
    // holds the output. Read by streamer threads, hence atomic, as are the
    // flags below.
    std::atomic<int> m_nRate{0};
    std::atomic<int> m_nByteRate{0};
    std::atomic<bool> m_bConference{false};
    std::atomic<bool> m_bSpeech{false};
    std::atomic<bool> m_bEcho{false};
    std::atomic<bool> m_bBridgeDtmf{false};
    // The play flag: a play runs on this face.
    std::atomic<bool> m_bPlaying{false};
    // The endpoint carries no audio (events only).
    std::atomic<bool> m_bNoAudio{false};
    // Received blocks are also written to this platform.
    PlatformBaseMedia* m_pWriteBack = nullptr;
    MediaDataHookFn m_DataHook = nullptr;
    void* m_pDataHookUser = nullptr;
};
