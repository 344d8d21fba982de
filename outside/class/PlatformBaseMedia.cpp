/*
 * Keeps the play and record bookkeeping of a media platform without producing audio itself.
 * Starting or killing an operation updates the channel's play and record states, and the queue
 * methods work on the channel's own play list. Most other operations return neutral results for
 * derived platforms to replace. The channel may be null, so it is tested before each use.
 */
#include "PlatformBaseMedia.h"

#include "ClassChannel.h"
#include "ClassPlayElement.h"

PlatformBaseMedia::PlatformBaseMedia(ClassChannel* channel) : PlatformBase(channel, "PlatformBaseMedia") {}
PlatformBaseMedia::~PlatformBaseMedia() = default;

CRV PlatformBaseMedia::StartPlay(const std::string&, std::list<ClassPlayElement*>*, TarnLock*) {
    m_bPlaying = true;
    if (m_pChannel != nullptr) m_pChannel->SetPlayState(2);
    return CRV_OK;
}

CRV PlatformBaseMedia::StartRecord(TarnParameters*) {
    if (m_pChannel != nullptr) m_pChannel->SetRecordState(2);
    return CRV_OK;
}

int PlatformBaseMedia::PlayTone(const char*, const char*) { return 0; }
int PlatformBaseMedia::GetResource() { return 0; }

CRV PlatformBaseMedia::KillVoiceOperation(int type) {
    if (m_pChannel == nullptr) return CRV_OK;
    // Plays and recordings stop independently: type 3 leaves m_bPlaying and the play state alone,
    // and a type outside 1 to 4 changes nothing yet still returns CRV_OK.
    if (type == 1 || type == 2) {
        m_bPlaying = false;
        m_pChannel->SetPlayState(1);
    }
    if (type == 3 || type == 4) m_pChannel->SetRecordState(1);
    return CRV_OK;
}

int PlatformBaseMedia::ResetAudioPath() { return 0; }
int PlatformBaseMedia::SetDigitEvents(bool) { return 0; }
int PlatformBaseMedia::WriteData(const char*, int length) { return length; }
CRV PlatformBaseMedia::Rtp(const TarnParameters*) { return CRV_PENDING; }
CRV PlatformBaseMedia::AddPlayBlockHook() { return CRV_PENDING; }
int PlatformBaseMedia::MediaRead(char*, int) { return 0; }

int PlatformBaseMedia::MediaWrite(const char* data, int length) {
    // A platform set as its own write-back is skipped. With nowhere to forward, the full length is
    // returned, so the caller sees no short write.
    return m_pWriteBack != nullptr && m_pWriteBack != this ? m_pWriteBack->WriteData(data, length) : length;
}

ClassPlayElement* PlatformBaseMedia::GetPlayElement(bool pop) {
    return m_pChannel != nullptr ? m_pChannel->GetPlayElement(pop) : nullptr;
}

std::string PlatformBaseMedia::GetPlayElementOrigin() {
    // Peeks with pop false, so the element stays queued for the play.
    ClassPlayElement* next = GetPlayElement(false);
    return next != nullptr ? next->GetOrigin() : std::string();
}

void PlatformBaseMedia::ClearQueue(bool record) {
    if (!record && m_pChannel != nullptr) m_pChannel->ClearPlayList();
}

void PlatformBaseMedia::ConferenceDataIn(const char*, int) {}
void PlatformBaseMedia::ConferenceDataOut(int) {}
void PlatformBaseMedia::BridgeDtmf(unsigned char) {}

void PlatformBaseMedia::StopStreaming(bool flag) {
    if (m_pChannel == nullptr) return;
    // Outputs come first because the loop bound selects by position: 2 covers CLIENT_OUT and
    // SERVER_OUT, 4 adds both inputs.
    const int endpoints[] = {ClassChannel::CLIENT_OUT, ClassChannel::SERVER_OUT, ClassChannel::CLIENT_IN,
                             ClassChannel::SERVER_IN};
    for (int i = 0; i < (flag ? 4 : 2); ++i) {
        if (PlatformBaseMedia* endpoint = m_pChannel->GetEndpoint(endpoints[i])) {
            endpoint->m_nRate = 0;
            endpoint->m_bPlaying = false;
        }
    }
}
