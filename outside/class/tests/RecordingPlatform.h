// A platform for tests: both faces in one object; it notes every operation
// the layer asks of it, with its values, as "Name(item|item)" (and "!" when
// it ran off the channel's thread), and answers each with m_nResult. With
// m_bAtOnce it says its requests return at once; it keeps the thread of
// its last operation.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClientMessage.h"
#include "PlatformBaseCc.h"
#include "PlatformBaseMedia.h"
#include "TarnParameters.h"

class RecordingPlatform : public PlatformBaseCc, public PlatformBaseMedia {
public:
    explicit RecordingPlatform(ClassChannel* channel)
        : PlatformBase(channel, "RecordingPlatform"), PlatformBaseCc(channel), PlatformBaseMedia(channel) {}

    // Every note so far, joined by " ".
    std::string GetStats() override {
        std::lock_guard<std::mutex> hold(m_Mutex);
        std::string all;
        for (const std::string& note : m_Notes) all += (all.empty() ? "" : " ") + note;
        return all;
    }
    const char* GetVersion() override { return "rec"; }
    const char* GetTypeString() override { return "Recording"; }

    void InitStatic() override { Note("InitStatic", {}); }
    void AllowCalls() override { Note("AllowCalls", {}); }
    CRV ProcessMessage(ClientMessage* message) override;
    CRV SendMsg(TarnParameters* words) override { return Note("SendMsg", Items(words)); }
    int ObjectExchange(TarnParameters* params) override { return Note("ObjectExchange", Items(params)); }
    CRV CleanupCall(bool flag) override { return Note("CleanupCall", {flag ? "1" : "0"}); }
    void ExecutePlatformCmd(const std::vector<std::string>& words) override { Note("Cmd", words); }

    CRV WaitCall() override { return Note("WaitCall", {}); }
    CRV AnswerCall(TarnParameters* params) override { return Note("AnswerCall", Items(params)); }
    CRV HangupCall(bool flag) override { return Note("HangupCall", {flag ? "1" : "0"}); }
    CRV RejectCall(TarnParameters* params) override { return Note("RejectCall", Items(params)); }
    CRV MakeCall(TarnParameters* params) override { return Note("MakeCall", Items(params)); }
    CRV Transfer(TarnParameters* params) override { return Note("Transfer", Items(params)); }

    CRV StartPlay(const std::string& name, std::list<ClassPlayElement*>* list, TarnLock*) override {
        return Note("StartPlay", {name, std::to_string(list != nullptr ? list->size() : 0)});
    }
    CRV StartRecord(TarnParameters* params) override { return Note("StartRecord", Items(params)); }
    int PlayTone(const char* digits, const char* where) override { return Note("PlayTone", {digits, where}); }
    CRV KillVoiceOperation(int type) override {
        // As the SIP platform does: a killed recording is reported (29).
        if (m_bKillReports && type == 3) m_pChannel->ProcessEvent(CE_VOICE_KILLED, nullptr);
        return Note("Kill", {std::to_string(type)});
    }
    CRV Rtp(const TarnParameters* params) override { return Note("Rtp", Items(params)); }
    CRV AddPlayBlockHook() override { return Note("AddPlayBlockHook", {}); }

    bool ReturnsAtOnce(ClassClientRequest) const override { return m_bAtOnce; }
    // As the SIP platform does: a call gone asks the channel to clean up.
    bool EventHook(ClassEvent event, std::vector<std::string>&) override {
        if (event == CE_CALL_GONE && m_bCleansUpWhenGone) m_pChannel->CleanupCall(true);
        return false;
    }
    std::atomic<bool> m_bKillReports{false};
    std::atomic<bool> m_bCleansUpWhenGone{false};
    std::string m_sCause;  // set before the request that fails with it
    std::thread::id LastThread() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_LastThread;
    }

    CRV m_nResult = CRV_OK;
    std::atomic<bool> m_bAtOnce{false};

private:
    static std::vector<std::string> Items(const TarnParameters* params) {
        return params != nullptr ? params->m_Items : std::vector<std::string>{"-"};
    }
    CRV Note(const std::string& name, const std::vector<std::string>& items) {
        std::string note = name + "(";
        for (size_t i = 0; i < items.size(); ++i) note += (i == 0 ? "" : "|") + items[i];
        note += ")";
        if (m_pChannel != nullptr && !m_pChannel->IsChannelThread()) note += "!";
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Notes.push_back(note);
        m_LastThread = std::this_thread::get_id();
        // A failure that says why, as a platform does.
        if (m_nResult == CRV_FAILED && !m_sCause.empty() && m_pChannel != nullptr) m_pChannel->SetFailureCause(m_sCause);
        return m_nResult;
    }

    std::mutex m_Mutex;
    std::vector<std::string> m_Notes;
    std::thread::id m_LastThread;
};

inline CRV RecordingPlatform::ProcessMessage(ClientMessage* message) {
    return Note("ProcessMessage", {message != nullptr ? message->GetText() : "-"});
}
