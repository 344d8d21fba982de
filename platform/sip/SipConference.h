// An audio conference of SIP calls: its members in join order, its
// creator, its state (active, dormant, deleted), the output streamer whose
// rounds mix it, its mix buffer and its recording. What a member keeps
// for its conference (SipConfMember) lives on the member's PlatformSip.
//
// Locks, in this order: the process-wide conference lock
// (PlatformSip::m_pConfLock), a conference's members lock, a member's
// input lock, an endpoint's play-queue lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CallwireApi.h"
#include "TarnCounter.h"

class PlatformSip;

class CALLWIRE_API SipConference : public TarnCounter {
public:
    static constexpr long kNoCall = 0x99999999L;

    SipConference(const std::string& name, PlatformSip* creator, long creatorCall, int streamer);
    // Closes the recording with its WAVE header.
    ~SipConference() override;

    std::string GetAsString() override;
    // Opens recordings/conf_result_<number>-<call text>.wav (every
    // character of the call text outside [A-Za-z0-9_-] becomes '_').
    bool OpenRecording(const std::string& callText);
    const std::string& GetRecordingName() const { return m_sRecordingName; }
    void WriteRecording(const unsigned char* data, size_t length);

    std::recursive_mutex m_MembersLock;
    std::mutex m_AnnounceLock;
    std::string m_sName;
    std::vector<PlatformSip*> m_Members;  // join order
    PlatformSip* m_pCreator;
    long m_nCreatorCall;
    bool m_bDormant = false;
    long m_nDormantTime = -1;
    long m_nCreated;
    int m_nSize = 0;
    int m_nStreamer;
    std::vector<int32_t> m_Mix;  // one sum per sample, allocated at the first round

private:
    FILE* m_pRecording = nullptr;
    std::string m_sRecordingName;
};

// A member's side of a conference (on its PlatformSip).
struct SipConfMember {
    struct Block {
        std::vector<int16_t> samples;
        size_t used = 0;
        bool announcement = false;
    };

    std::mutex lock;  // guards conference (the pointer) and started
    std::shared_ptr<SipConference> conference;
    std::atomic<bool> joined{false};
    std::string mode = "full";
    std::atomic<bool> fullMember{true};
    std::string beep = "beepall";
    std::string termPrompts;
    std::atomic<bool> talker{false};
    std::atomic<bool> active{false};
    std::atomic<bool> priming{false};
    std::atomic<int64_t> lastData{0};  // ms of the process clock when audio last came
    std::vector<std::string> started;  // names of the conferences it created

    // The input queue of decoded blocks, under inputLock.
    std::mutex inputLock;
    std::deque<Block> input;
    size_t Queued() const {
        size_t samples = 0;
        for (const Block& block : input) samples += block.samples.size() - block.used;
        return samples;
    }
    // The member's last mixed contribution, one sample per slot.
    std::vector<int32_t> ownVoice;

    // Voice detection.
    std::atomic<int> threshold{20000};
    bool history[10] = {};
    bool talking = false;
    long talkStart = 0;
    long silenceStart = 0;

    // Calls of this platform that ended (a creator is on its creating call
    // while this is the number it had then).
    std::atomic<long> callNumber{0};
    // Upkeep: since when (s) its channel is out of a call (0 = in one).
    long outOfCallSince = 0;
};
