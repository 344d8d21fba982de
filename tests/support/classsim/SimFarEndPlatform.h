// The far end of every call, simulated: a call-control and media platform
// for the channel layer that offers calls, answers the calls the channel
// makes, presses digits, hangs up and ends plays, tones and recordings
// after delays taken from the instance's "Sim" options. No media moves;
// every completion is an event.
//
// Everything it does for a call runs on the channel's thread, as platform
// timers of the channel (a delay of 0 goes through a timer as well), so a
// completion never overtakes the request behind it. Events are raised with
// no lock of ours held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PlatformBaseCc.h"
#include "PlatformBaseMedia.h"

class SimFarEndPlatform : public PlatformBaseCc, public PlatformBaseMedia {
public:
    explicit SimFarEndPlatform(ClassChannel* channel);
    ~SimFarEndPlatform() override;

    const char* GetVersion() override { return "sim"; }
    const char* GetTypeString() override { return "Sim far end"; }
    CRV CleanupCall(bool flag) override;
    // Every request only sets timers of the channel (its own locks are
    // held for a few instructions): none waits.
    bool ReturnsAtOnce(ClassClientRequest) const override { return true; }
    // "platform sim digits|hangup|offer <channel> ...": only for this
    // channel's number. "offer <channel> [ani [dnis]] [uri=|vars=|cc=|headers=value ...]"
    // adds those call data to the offered call's calldata.
    void ExecutePlatformCmd(const std::vector<std::string>& words) override;

    CRV WaitCall() override;
    CRV AnswerCall(TarnParameters* params) override;
    CRV HangupCall(bool flag) override;
    // Ends the offered call: event 4 with the status (item 0 of the bag,
    // else "486 Busy Here"), then 5.
    CRV RejectCall(TarnParameters* params) override;
    CRV MakeCall(TarnParameters* params) override;

    CRV StartPlay(const std::string& name, std::list<ClassPlayElement*>* list, TarnLock* lock) override;
    // A recording ends by itself after RecordMs as at a final silence
    // (event 23 ["not saved", "A", "Final Silence"], as the media platform says it), its audio RecordMs of
    // silence. One given options (item 5, as "dtmfterm:true") ends on the
    // far end's next key unless dtmfterm is false: ["not saved", key,
    // "DTMF"]; one that its owner stops (request 14, 4) ends as cut by its
    // time: ["not saved", "", "Max function time"]. Both keep the silence
    // of the time they ran.
    CRV StartRecord(TarnParameters* params) override;
    int PlayTone(const char* digits, const char* where) override;
    CRV KillVoiceOperation(int type) override;
    // The end of relayed speech (request 12 without a name, last): event 19
    // after the play delay, numbered by its talk item.
    CRV AddPlayBlockHook() override;

    // The option of the channel's instance ("Sim" section, then the
    // global one); the default when missing or not a number. The layer's
    // configuration stays as it was read while the layer runs: each
    // option is looked up once per channel.
    int Option(const char* key, int fallback) const;
    std::string TextOption(const char* key, const std::string& fallback) const;

    // The digit code of a key (0-9, '*' 10, '#' 11), -1 for no key.
    static int DigitCode(char key);

private:
    // Pending plays or recordings: the timer of each, by its token.
    typedef std::map<uint64_t, int64_t> Jobs;

    // Runs task on the channel's thread after ms, unless the call ends
    // first; the timer's id. (Templates: the task is wrapped once, not
    // once per layer of wrapping.)
    template <class Task>
    int64_t Later(int64_t ms, Task task);
    // Forgets everything pending for the call: its timers and jobs.
    void ForgetCall();
    // A job that finishes after ms (finish gets its token).
    template <class Finish>
    void AddJob(Jobs& jobs, int64_t ms, Finish finish);
    // Takes the job off the list; false when it was killed meanwhile.
    bool TakeJob(Jobs& jobs, uint64_t token);
    // Cancels every job of the list; false when there was none.
    bool KillJobs(Jobs& jobs);
    void CancelOffer();

    // more: further calldata attributes, as they are written.
    void Offer(const std::string& ani, const std::string& dnis, const std::string& more = "");
    void Connect(const std::string& connectData);
    void PressDigits(const std::string& digits);
    void FarEndHangsUp();
    void FinishPlay(uint64_t token);
    void FinishEndOfPlay(uint64_t token, int64_t count);
    void FinishRecord(uint64_t token, int ms);
    // Ends the running stream recording early: the silence of the time it
    // ran, then event 23 with the end character and the reason.
    void EndRecordingEarly(const std::string& key, const std::string& reason);
    void AddSilence(int ms);
    void Raise(ClassEvent event, const std::vector<std::string>& items = {});

    // An option as read from the configuration, and as a number.
    struct CachedOption {
        std::string key;
        std::string text;
        int number = 0;
        bool isNumber = false;
    };
    // The entry of key, read on first use (under m_OptionMutex).
    const CachedOption& Cached(const char* key) const;

    mutable std::mutex m_OptionMutex;
    // A channel reads a dozen options at most: a short list is quicker to
    // search than a tree. Entries never move (a deque).
    mutable std::deque<CachedOption> m_Options;

    std::mutex m_Mutex;
    // Raised by every end of a call: what was scheduled before does not run.
    uint64_t m_nCall = 0;
    uint64_t m_nLastToken = 0;
    int64_t m_nOfferTimer = 0;
    // The current call was connected (a rejection comes too late).
    bool m_bConnected = false;
    // The talk item number of the last prompt played (-1: none).
    int64_t m_nTalkItem = -1;
    Jobs m_Plays;
    Jobs m_Records;
    // The running recording: when it started (process clock, micros) and
    // whether a key ends it.
    int64_t m_nRecordStart = 0;
    bool m_bKeyEndsRecording = false;
};

// What the layer makes when the platform library serves a channel's media
// endpoints: a media face that does nothing.
// Stream and session requests (26) are answered with the event a media
// platform raises (38): [endpoint, "address:port"] for an input session
// begun, [endpoint] for an output one, [endpoint, "SessionClosed" |
// "StreamStarted" | "StreamEnded"].
class SimEndpoint : public PlatformBaseMedia {
public:
    SimEndpoint(ClassChannel* channel, const std::string& name);
    const char* GetTypeString() override { return "Sim endpoint"; }
    CRV Rtp(const TarnParameters* params) override;

private:
    std::string m_sName;
};
