// The channel-layer application plug-in "lom_class" (UseArchitecture
// "class"): each engine channel owns one channel of the layer and places
// and answers calls through it. Requests go down as the layer's client
// requests; the layer's events come back on the layer's threads, become
// channel variables there, and reach the running command on the engine
// channel's own worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "AppBaseABC.h"
#include "ClassTypes.h"

class ClassChannel;
class ClassInstance;
class ClientMessage;
class TarnParameters;

class ClassApp : public AppBaseABC {
public:
    // The application kind of the channel-layer application.
    static constexpr int kKind = 5;
    // The layer channel's user attributes: the engine channel, this application.
    static constexpr int kEngineChannelSlot = 1;
    static constexpr int kApplicationSlot = 2;

    // ok becomes true only when the application is fully built.
    ClassApp(BroxChannel* channel, bool primary, bool& ok);
    ~ClassApp() override;

    bool Kill(KillType type) override;
    bool Hangup(std::string how) override;
    bool Answer() override;
    bool TransferCall(std::string destination) override;
    bool Dial(std::string digits) override;
    bool MakeCall(std::string first, std::string second) override;
    bool PlayPrompts(std::string prompts, int timeout) override;
    bool Record(std::string message, std::string terminate, std::string timeout) override;
    bool Recognize(std::string grammar, std::string options) override;
    bool GetDigits(int count, int timeout, bool clear) override;
    bool WaitCall() override;
    bool SendFax(std::string file, std::string format, std::string pages, std::string resolution,
                 bool fromFile) override;
    bool ReceiveFax(std::string file, std::string format, bool toFile) override;
    bool PlayStream(int block, std::string message) override;
    bool WaitEvent() override;
    bool Route(std::string a, std::string b, std::string c, std::string d, std::string e, std::string f) override;
    bool Cleanup() override;
    bool StopNotEndingOperation() override;
    bool Run(ThreadABC* worker) override;
    bool Conference(CAType action, long id, std::string party, bool& done, std::string extra, int a,
                    int b) override;
    bool RecordStream(int duration, bool bargeIn, bool vad, int size, bool repeat) override;
    bool HandleVxml(VxmlOperation operation, std::string a, std::string b, std::string c, std::string d) override;
    void ProcessUserCommand(std::string command) override;

    // ---- Layer callbacks (the layer's threads) ----
    static long ClassEventHandler(ClassEvent event, ClassChannel* layerChannel);
    static void SendCrit(int total);
    static CRV ChanMessageExaminer(ClientMessage* message, ClassChannel* channel);
    static CRV AppMessageExaminer(ClientMessage* message, ClassChannel* channel);
    static void SkellAlarmHandler(TarnParameters* alarm);
    static void VormAlarmHandler(TarnParameters* alarm);
    static std::string GetIo();
    static std::string GetStreamMimeType();

    ClassChannel* GetLayerChannel() const { return m_pLayerChannel; }
    int GetDigitCount() const { return m_nDigitCount.load(); }
    // The prompts of the latest play (any thread).
    std::string GetPlayPrompts() const;

private:
    // Builds the layer for the process (engine channel 1 only).
    static bool StartLayer();
    // Hands an engine event to the engine channel's worker.
    void Submit(EventAbstr::Event event);
    // Sends E_DIGIT_AVAIL when the layer channel holds the digits asked for.
    void CheckDigits();
    void Request(ClassClientRequest request, int value);
    void Request(ClassClientRequest request, TarnParameters* params);
    void Requests(ClassClientRequest request, std::vector<TarnParameters*> params);
    static TarnParameters* Bag(const char* file, int line, std::initializer_list<std::string> items);
    // Load measurement (VESK_CLASS_PROBE names the file): the time from a
    // layer event being raised to the engine's next request on the channel.
    void ProbeSample();
    void ProbeSave();

    std::atomic<int> m_nDigitCount{0};
    std::atomic<bool> m_bDisconnectSent{false};
    // The layer reported the call gone and no call has begun since: the end
    // of a play or recording the call had running belongs to no command.
    std::atomic<bool> m_bCallOver{false};
    // The end of the last recording went to the script: a killed recording
    // is reported twice by the layer (the kill, and the file's end), and its
    // one RECORD must get one end, not complete the next command as well.
    std::atomic<bool> m_bRecordEnded{false};
    ClassChannel* m_pLayerChannel = nullptr;
    std::atomic<int64_t> m_nProbeRaised{0};
    std::vector<int32_t> m_ProbeSamples;
    std::wstring m_sPlayText;  // the engine worker's
    mutable std::mutex m_PlayPromptsMutex;
    std::string m_sPlayPrompts;  // what m_sPlayText names, for the layer's threads

    static ClassChannel* m_pAlarmChan;
    static ClassInstance* m_pFirstInstance;
    static int m_nChannels;
    static int m_nThreads;
    static int m_nTotal;
    static std::atomic<int> m_nCritPending;
    static std::string m_sStreamMimeType;
};
