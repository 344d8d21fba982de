#include "ClassApp.h"

#include <algorithm>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BroxChannel.h"
#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassUserCommand.h"
#include "EngineLog.h"
#include "Globals.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "ThreadABC.h"
#include "platform/Clock.h"

ClassChannel* ClassApp::m_pAlarmChan = nullptr;
ClassInstance* ClassApp::m_pFirstInstance = nullptr;
int ClassApp::m_nChannels = 0;
int ClassApp::m_nThreads = 0;
int ClassApp::m_nTotal = 0;
std::atomic<int> ClassApp::m_nCritPending{0};
std::string ClassApp::m_sStreamMimeType;

namespace {

constexpr int kDefaultBlock = 1024;
// A channel's first room for load samples (a few seconds of calls).
constexpr size_t kProbeRoom = 1024;
// The longest sleep of a worker: the status check's period (anything sooner wakes it).
constexpr int kWaitMs = 1000;

int ConfInt(const char* key) { return g_pGlobals != nullptr ? atoi(g_pGlobals->GetConf(key).c_str()) : 0; }
std::string Option(const char* section, const char* key) {
    return g_pGlobals != nullptr ? g_pGlobals->GetOption(section, key) : std::string();
}

const char* ProbeFile() {
    static const char* const file = getenv("VESK_CLASS_PROBE");
    return file != nullptr && *file != '\0' ? file : nullptr;
}
std::mutex g_ProbeMutex;

}  // namespace

// ---------------------------------------------------------------------------
// Life

ClassApp::ClassApp(BroxChannel* channel, bool primary, bool& ok) : AppBaseABC(channel) {
    m_nKind = kKind;
    ok = false;
    if (m_nTotal == 0) {
        m_nChannels = ConfInt("NumberOfChannels");
        m_nThreads = ConfInt("NumberOfThreads");
        m_nTotal = m_nChannels * m_nThreads;
    }
    const int number = channel != nullptr ? channel->GetNumber() : 0;
    if (number == 1 && !StartLayer()) {
        printf("Unable to initialize class, exiting\n");
        fflush(stdout);
        Globals::brox_user_exit(1);
    }
    if (m_pFirstInstance == nullptr) return;
    m_pLayerChannel = m_pFirstInstance->AddChannel(number - 1);
    if (m_pLayerChannel == nullptr) {
        EngineLogOrPrint(VruLog::V_ERROR, "Unable to make layer channel %d\n", number - 1);
        return;
    }
    m_pLayerChannel->RegisterEventHandler(&ClassApp::ClassEventHandler);
    // Both before the layer can raise anything on the channel: the handler
    // finds the application here (the engine channel may not hold it yet).
    m_pLayerChannel->SetUserAttr(kEngineChannelSlot, channel);
    m_pLayerChannel->SetUserAttr(kApplicationSlot, this);
    SetStatus(OnHook);
    m_pFirstInstance->AddExistingChannel(m_pLayerChannel);
    m_pLayerChannel->log(LOG_INFO, "Class channel constructed at %p by %lx\n", static_cast<void*>(m_pLayerChannel),
                         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
    ok = true;
    if (number == m_nTotal) {
        // Last: every channel is built, the layer may let calls in (its
        // events reach the applications from now on).
        m_pFirstInstance->SetState(ClassInstance::IS_READY);
        m_pLayerChannel->StartApplicationLink();
        EngineLogLine(VruLog::V_WARNING, "Channels initialization completed\n");
    }
}

bool ClassApp::StartLayer() {
    ClassGlobals::InitStatic();
    TarnUtils::vesk_config = Option("Class", "Configuration");
    bool ok = false;
    auto* globals = new ClassGlobals(TarnUtils::vesk_config, ok);
    if (!ok) return false;
    m_pFirstInstance = globals->GetFirstInstance();
    if (m_pFirstInstance == nullptr) return false;
    // The engine reads the console itself.
    globals->StopConsoleReader();
    globals->m_sAppName = "brox";
    m_pFirstInstance->RegisterMessageExaminer(CM_CHANNEL, &ClassApp::ChanMessageExaminer);
    m_pFirstInstance->RegisterMessageExaminer(CM_APPLICATION, &ClassApp::AppMessageExaminer);
    ClassGlobals::m_SkellAlarmHandler = &ClassApp::SkellAlarmHandler;
    ClassGlobals::m_VormAlarmHandler = &ClassApp::VormAlarmHandler;
    const std::string alarms = Option("Class", "AlarmConfiguration");
    if (!alarms.empty()) {
        if (ClassInstance* instance = globals->AddInstance(alarms)) m_pAlarmChan = instance->AddChannel(0);
    }
    // The status pages' "IO" token shows the layer's figures.
    Globals::SetIoCallback(&ClassApp::GetIo);
    // Computed once, before any worker runs.
    m_sStreamMimeType.clear();
    m_sStreamMimeType = GetStreamMimeType();
    return true;
}

ClassApp::~ClassApp() {
    // The layer channel's thread ends before the channel goes: no event
    // reaches this application after that.
    delete m_pLayerChannel;
    m_pLayerChannel = nullptr;
    ProbeSave();
    if (GetRefCount() == 1) {
        delete m_pAlarmChan;
        m_pAlarmChan = nullptr;
        m_pFirstInstance = nullptr;
        m_nTotal = 0;
        Globals::SetIoCallback(nullptr);
        delete g_class;  // the last application takes the layer with it
    }
}

// ---------------------------------------------------------------------------
// Helpers

TarnParameters* ClassApp::Bag(const char* file, int line, std::initializer_list<std::string> items) {
    auto* bag = new TarnParameters(file, line);
    bag->m_Items.assign(items.begin(), items.end());
    return bag;
}

void ClassApp::ProbeSample() {
    if (ProbeFile() == nullptr) return;
    // Nothing raised since the last sample: the common case costs one read.
    if (m_nProbeRaised.load(std::memory_order_relaxed) == 0) return;
    // Only the engine's requests: those the event handler makes on the
    // layer's thread are no answer to an event (and the samples are the
    // worker's).
    if (m_pLayerChannel != nullptr && m_pLayerChannel->IsChannelThread()) return;
    const int64_t raised = m_nProbeRaised.exchange(0);
    if (raised == 0) return;
    if (m_ProbeSamples.capacity() == 0) m_ProbeSamples.reserve(kProbeRoom);
    m_ProbeSamples.push_back(static_cast<int32_t>(tarn::plat::Clock::MonoMicros() - raised));
}

void ClassApp::ProbeSave() {
    if (ProbeFile() == nullptr || m_ProbeSamples.empty()) return;
    std::lock_guard<std::mutex> hold(g_ProbeMutex);
    if (FILE* file = fopen(ProbeFile(), "ab")) {
        fwrite(m_ProbeSamples.data(), sizeof(int32_t), m_ProbeSamples.size(), file);
        fclose(file);
    }
    m_ProbeSamples.clear();
}

void ClassApp::Request(ClassClientRequest request, int value) {
    ProbeSample();
    if (m_pLayerChannel != nullptr) m_pLayerChannel->SubmitClientRequest(request, value);
}

void ClassApp::Request(ClassClientRequest request, TarnParameters* params) {
    ProbeSample();
    if (m_pLayerChannel != nullptr) {
        m_pLayerChannel->SubmitClientRequest(request, params);
    } else {
        delete params;
    }
}

void ClassApp::Requests(ClassClientRequest request, std::vector<TarnParameters*> params) {
    ProbeSample();
    if (m_pLayerChannel != nullptr) {
        m_pLayerChannel->SubmitClientRequests(request, std::move(params));
        return;
    }
    for (TarnParameters* one : params) delete one;
}

void ClassApp::Submit(EventAbstr::Event event) {
    BroxChannel* channel = GetChannel();
    if (channel == nullptr || channel->GetWorker() == nullptr) return;
    if (channel->GetLogLevel() >= VruLog::V_INFO) {
        channel->log(VruLog::V_INFO, "Class submitted event '%s'\n", EventAbstr::GetEventName(event).c_str());
    }
    if (ProbeFile() != nullptr && m_pLayerChannel != nullptr && m_pLayerChannel->IsChannelThread()) {
        m_nProbeRaised = m_pLayerChannel->GetEventRaisedMicros();
    }
    channel->GetWorker()->PostApplicationEvent(channel, event, this);
}

// ---------------------------------------------------------------------------
// Operations

bool ClassApp::Kill(KillType type) {
    if (m_pLayerChannel == nullptr) return true;
    int value = -1;
    const int play = m_pLayerChannel->GetPlayState();
    const int record = m_pLayerChannel->GetRecordState();
    if (play == 2 && type == KILL_VOICE) value = 1;
    if (play == 3 && type == KILL_STREAM) value = 2;
    if (record == 2 && type == KILL_VOICE) value = 3;
    if (record == 3 && type == KILL_STREAM) value = 4;
    if (value != -1) Request(CCR_STOP_MEDIA, value);
    return true;
}

bool ClassApp::Hangup(std::string) {
    Request(CCR_HANGUP, 0);
    return true;
}

bool ClassApp::Answer() {
    m_bDisconnectSent = false;
    m_nDigitCount = 0;  // a digit request of the call before ends with it
    Request(CCR_ANSWER, 0);
    return true;
}

bool ClassApp::TransferCall(std::string destination) {
    Request(CCR_TRANSFER, Bag(__FILE__, __LINE__, {destination, "bridged"}));
    return true;
}

bool ClassApp::Dial(std::string digits) {
    Request(CCR_DIAL, Bag(__FILE__, __LINE__, {digits}));
    return true;
}

bool ClassApp::MakeCall(std::string first, std::string second) {
    m_bDisconnectSent = false;
    m_nDigitCount = 0;  // a digit request of the call before ends with it
    m_bCallOver = false;
    Request(CCR_MAKE_CALL, Bag(__FILE__, __LINE__, {first, second, "", ""}));
    return true;
}

bool ClassApp::PlayPrompts(std::string prompts, int) {
    if (m_pLayerChannel == nullptr) return true;
    // The text is copied by the layer: the room is the application's, kept
    // for the next play.
    m_sPlayText.assign(L"platform://");
    m_sPlayText.append(prompts.begin(), prompts.end());
    {
        std::lock_guard<std::mutex> hold(m_PlayPromptsMutex);
        m_sPlayPrompts = prompts;
    }
    m_pLayerChannel->AddPlayElement(m_sPlayText.c_str(), 0, false, L"", "c=play+cdb=1");
    Request(CCR_PLAY, Bag(__FILE__, __LINE__, {"StartEmpty"}));
    return true;
}

std::string ClassApp::GetPlayPrompts() const {
    std::lock_guard<std::mutex> hold(m_PlayPromptsMutex);
    return m_sPlayPrompts;
}

bool ClassApp::Record(std::string message, std::string, std::string) {
    m_bRecordEnded = false;
    Request(CCR_RECORD, Bag(__FILE__, __LINE__, {message, "recordings", "audio/x-dialogic-vox"}));
    return true;
}

bool ClassApp::GetDigits(int count, int, bool clear) {
    if (clear) Request(CCR_CLEAR_DIGITS, 0);
    m_nDigitCount = count;
    // Digits typed ahead are there already: no digit event will come for them.
    if (!clear && m_pLayerChannel != nullptr && count > 0 &&
        m_pLayerChannel->GetDigitCount() >= static_cast<size_t>(count)) {
        m_pLayerChannel->ProcessEvent(CE_DIGIT_AVAIL);
    }
    return true;
}

bool ClassApp::WaitCall() {
    m_bDisconnectSent = false;
    m_nDigitCount = 0;  // a digit request of the call before ends with it
    // A channel that waits for a call has none: on hook, also when the call
    // before ended while a command had just marked an operation (a stopping
    // receiver waits for every channel to be on hook).
    SetStatus(OnHook);
    Request(CCR_WAIT_CALL, 0);
    return true;
}

bool ClassApp::PlayStream(int block, std::string message) {
    if (m_pLayerChannel == nullptr) return true;
    if (block == 0) block = kDefaultBlock;
    const std::string path = g_pGlobals->GetConf("PathPrompts") + Globals::sep + message;
    char* buffer = nullptr;
    int length = 0;
    TarnUtils::LoadBuffer(buffer, path.c_str(), length);
    if (buffer == nullptr || length <= 0) {
        EngineLogLine(VruLog::V_WARNING, "Unable to load file '%s'\n", message.c_str());
        if (buffer != nullptr) TarnUtils::tarn_delete(buffer, true, __FILE__, __LINE__);
        return false;
    }
    // One element a block; the last one (short or not) carries the last flag.
    for (int offset = 0; offset < length; offset += block) {
        const int size = std::min(block, length - offset);
        const bool last = offset + size >= length;
        m_pLayerChannel->AddPlayElement(buffer + offset, size, last, L"", offset == block ? "c=play+str=1" : "");
    }
    TarnUtils::tarn_delete(buffer, true, __FILE__, __LINE__);
    Request(CCR_PLAY, Bag(__FILE__, __LINE__, {"StartEmpty"}));
    return true;
}

bool ClassApp::RecordStream(int, bool, bool, int, bool) {
    auto* bag = new TarnParameters("c=rec+sil=30", 0);
    bag->m_Items = {"", "", GetStreamMimeType()};
    Request(CCR_RECORD, bag);
    return true;
}

bool ClassApp::Cleanup() {
    m_bDisconnectSent = false;
    return true;
}

bool ClassApp::StopNotEndingOperation() {
    if (m_pLayerChannel != nullptr) m_pLayerChannel->Reset();
    return true;
}

bool ClassApp::Run(ThreadABC* worker) {
    while (true) {
        worker->WaitForWork(0, kWaitMs);
        if (worker->PerformActions()) break;
    }
    return true;
}

void ClassApp::ProcessUserCommand(std::string command) { (void)ClassUserCommand(command).Execute(""); }

// What the layer does not offer: accepted, nothing sent.
bool ClassApp::Recognize(std::string, std::string) { return true; }
bool ClassApp::SendFax(std::string, std::string, std::string, std::string, bool) { return true; }
bool ClassApp::ReceiveFax(std::string, std::string, bool) { return true; }
bool ClassApp::WaitEvent() { return true; }
bool ClassApp::Route(std::string, std::string, std::string, std::string, std::string, std::string) { return true; }
bool ClassApp::Conference(CAType, long, std::string, bool&, std::string, int, int) { return true; }
bool ClassApp::HandleVxml(VxmlOperation, std::string, std::string, std::string, std::string) { return true; }

// The plug-in's factory: null when the application could not be built.
extern "C" __attribute__((visibility("default"))) AppBaseABC* CreateObject(BroxChannel* channel, bool primary) {
    bool ok = false;
    auto* app = new ClassApp(channel, primary, ok);
    if (ok) return app;
    delete app;
    return nullptr;
}
