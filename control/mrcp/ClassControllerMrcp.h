// The MRCP controller of a channel (speechhub's "CreateCtrlObject"): it
// turns the channel's recognizer and synthesizer requests (24 and 25) into
// MRCP version 1 requests inside RTSP or version 2 requests, passes them
// through the target service's adapter and sends them to the MRCP link as
// manager messages; replies from the link come back through the adapter as
// channel events 34 and 35.
//
// Threads: requests arrive on the channel's thread, replies on the
// manager's delivery thread; the session ids, set-up flags and targets are
// kept under one lock. The CSeq and request-id counters are process-wide
// atomics.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassControllerBase.h"
#include "MrcpAdapter.h"
#include "RemoteService.h"
#include "TarnUtils.h"

class Manager;
class VeskSession;

class SPEECHHUB_API ClassControllerMrcp : public ClassControllerBase {
public:
    explicit ClassControllerMrcp(ClassChannel* channel);
    std::wstring ConvertRecogResult(const std::wstring& result, const std::string& adapter) override;
    ~ClassControllerMrcp() override;
    CRV Recognize(TarnParameters* params) override;
    CRV Speak(TarnParameters* params) override;
    CRV ProcessReply(ManagerMsg* message) override;
    CRV ResetSession() override;
    int GetParameter(int which) override;
    std::string GetResult() override;

    // 0 handled, 1 no adapter, 3 not handled.
    CRV CheckAndSend(TarnParameters* params, const std::vector<std::string>& capabilities);
    std::string MakeMrcpPacket(TarnParameters* params);
    void SendList(MrcpMessageList& messages, const std::vector<std::string>& capabilities);
    void ReceiveList(MrcpMessageList& messages);
    static std::string ParseRecogResponseData(const std::string& text);
    // Rewrites the values of the first two Content-Length headers by the
    // length rule (the adapter may have changed the packet).
    static void CorrectContentLength(std::string& packet);
    // The template with its tokens replaced in one pass; token values are
    // never scanned again. Lengths (tokens 2 and 8) come from the finished
    // text.
    std::string PreprocessPacket(const std::string& packetTemplate, TarnParameters* params);

    MrcpAdapter* GetAdapter(const std::string& name);
    std::vector<std::string> GetAdapterNames();

    // Session ids (tests and the link's end-to-end runs).
    std::string GetRecogSessionId();
    std::string GetSpeakSessionId();

    // Process-wide counters (pre-incremented) and their base, read once.
    static std::atomic<long> m_nCurRtspSeq;
    static std::atomic<long> m_nCurMrcpSeq;
    // Forgets the base and the Environment values read once (tests).
    static void ResetStatics();

private:
    struct Target {
        bool set = false;
        RemoteService record;
    };

    std::string DecodeToken(int token, TarnParameters* params, TarnStringMap* attributes,
                            const std::string& operation);
    std::string NextRtspSeq(TarnStringMap* attributes);
    std::string NextMrcpSeq(TarnStringMap* attributes);
    void EnsureSeqBase();
    void LoadAdapters();
    MrcpAdapter* LoadAdapter(const std::string& file);
    void ReadReplacements();
    Manager* GetManagerOf(VeskSession* session);
    VeskSession* GetSession() const;
    bool IsVersion1(bool recognizer) const;

    std::mutex m_Mutex;  // the ids, flags and targets below
    std::string m_sRecogSessionId;
    std::string m_sSpeakSessionId;
    bool m_bRecogSetupPending = false;
    bool m_bSpeakSetupPending = false;
    Target m_RecogTarget;
    Target m_SpeakTarget;

    int m_nVersionTts = 1;
    int m_nVersionAsr = 1;
    std::atomic<Manager*> m_pManager{nullptr};

    std::mutex m_AdapterMutex;
    std::map<std::string, std::unique_ptr<MrcpAdapter>> m_Adapters;
    std::unique_ptr<MrcpAdapter> m_pFallback;
    std::vector<std::pair<std::string, std::string>> m_Replacements;
};
