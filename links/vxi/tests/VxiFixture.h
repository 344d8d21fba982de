// A VoiceXML service in the test process on remote channels, with what
// goes out of it recorded: the requests its channels relay to the call
// handler, and the speech requests its channels' controller is given (a
// recording stand-in). Events come in as the call handler passes them
// through (the layer's request 32), speech responses as the controller
// raises them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClassClient.h"
#include "ClassControllerBase.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "Manager.h"
#include "ManagerProcess.h"
#include "PlatformRemote.h"
#include "RemoteService.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnTimer.h"
#include "TestSupport.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "platform/Clock.h"

namespace vxitest {

struct Request {
    int channel;
    int code;
    std::vector<std::string> items;
    std::string modifier;
    int value = 0;  // a request given a number rather than items
    bool operator==(const Request& other) const {
        return channel == other.channel && code == other.code && items == other.items && modifier == other.modifier &&
               value == other.value;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Request& request) {
    out << "{" << request.channel << " " << request.code;
    for (const std::string& item : request.items) out << " [" << item << "]";
    if (!request.modifier.empty()) out << " MOD:" << request.modifier;
    if (request.value != 0) out << " =" << request.value;
    return out << "}";
}

class Recorder {
public:
    static Recorder& Get() {
        static Recorder recorder;
        return recorder;
    }
    void Add(int channel, int code, const TarnParameters* params, int value = 0) {
        Request request{channel, code, {}, "", value};
        if (params != nullptr) {
            request.items = params->m_Items;
            request.modifier = params->m_sText;
        }
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Requests.push_back(request);
    }
    std::vector<Request> On(int channel) {
        std::lock_guard<std::mutex> hold(m_Mutex);
        std::vector<Request> out;
        for (const Request& request : m_Requests) {
            if (request.channel == channel) out.push_back(request);
        }
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Requests.clear();
    }

private:
    std::mutex m_Mutex;
    std::vector<Request> m_Requests;
};

inline bool RecordRelay(PlatformRemote* platform, ClassClientRequest request, int value, const TarnParameters* params) {
    Recorder::Get().Add(platform->GetChannel()->GetNumber(), request, params, value);
    return true;
}

// The speech controller of a channel: records what it is given and
// numbers MRCP requests (1) and RTSP requests (2) from 100 and 500.
class RecordingController : public ClassControllerBase {
public:
    explicit RecordingController(ClassChannel* channel) : ClassControllerBase(channel) {}
    CRV Recognize(TarnParameters* params) override {
        Recorder::Get().Add(m_pChannel->GetNumber(), CCR_RECOGNIZER, params);
        return CRV_OK;
    }
    CRV Speak(TarnParameters* params) override {
        Recorder::Get().Add(m_pChannel->GetNumber(), CCR_SYNTHESIZER, params);
        return CRV_OK;
    }
    int GetParameter(int which) override { return which == 1 ? ++m_nMrcp : ++m_nRtsp; }

private:
    int m_nMrcp = 100;
    int m_nRtsp = 500;
};

// A property map of the interpreter (freed with the holder): texts, and
// integers where the interpreter gives integers.
struct Properties {
    Properties() : Properties(std::vector<std::pair<std::wstring, std::wstring>>()) {}
    explicit Properties(const std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
        map = VXIMapCreate();
        for (const auto& [key, value] : pairs) Set(key, value);
    }
    ~Properties() { VXIMapDestroy(&map); }
    Properties(const Properties&) = delete;
    Properties& operator=(const Properties&) = delete;
    Properties& Set(const std::wstring& key, const std::wstring& value) {
        VXIMapSetProperty(map, key.c_str(), reinterpret_cast<VXIValue*>(VXIStringCreate(value.c_str())));
        return *this;
    }
    Properties& Set(const std::wstring& key, int value) {
        VXIMapSetProperty(map, key.c_str(), reinterpret_cast<VXIValue*>(VXIIntegerCreate(value)));
        return *this;
    }
    VXIMap* map;
};

class VxiFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }

    void TearDown() override {
        if (m_pProcess) m_pProcess->Shutdown();
        m_HandlerSessions.clear();
        m_pProcess.reset();
        m_pGlobals.reset();
        std::filesystem::current_path(vesk::test::ScratchFolder());
        PlatformRemote::m_RelayHook = nullptr;
        tarn::plat::Clock::SetSource(nullptr);
        Recorder::Get().Clear();
    }

    // The service "vxi" with capacity channels; extra: more attributes of
    // its service element; environment: of the Environment section.
    void Start(int capacity = 2, const std::string& extra = "", const std::string& environment = "") {
        // A folder of the test's own: its logs and pages.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::filesystem::path folder =
            std::filesystem::path(vesk::test::ScratchFolder()) / (std::string(info->test_suite_name()) + "." + info->name());
        // Afresh: the logs of an earlier run of the case in this process
        // (a repeat) must not answer for this one's.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::filesystem::current_path(folder);
        tarn::plat::Clock::SetSource(&m_Clock);
        vesk::test::WriteFile(
            "class.xml",
            "<VeskConfig><Configuration Name=\"well\">"
            "<Environment SpeakRtpPortBase=\"53000\" SpeakSdpAddr=\"127.0.0.1\" RecogSdpAddr=\"127.0.0.1\" " +
                environment +
                "/><Services><Vxi Instance=\"vxi\" CallControl=\"remote\" Handler=\"scriptgate\" Type=\"vxi\" "
                "Capability=\"VoiceXML\" DefaultSpeakCapability=\"tts-a\" DefaultRecognizeCapability=\"asr-a\" "
                "Capacity=\"" +
                std::to_string(capacity) + "\" " + extra + "/></Services></Configuration></VeskConfig>\n");
        std::filesystem::create_directories("vxml_scripts");
        ClassGlobals::InitStatic();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("well", ok);
        ASSERT_TRUE(ok);
        m_pProcess = std::make_unique<ManagerProcess>();
        PlatformRemote::m_RelayHook = &RecordRelay;
        ClassClient::m_nClients = 0;
        m_pClient = new VxiClient(m_pProcess->AddManager("vxi", "scriptgate"));
        m_pProcess->GetManager("vxi")->SetClient(m_pClient);
        ASSERT_TRUE(vesk::test::Eventually([&] {
            m_pClient->GetTimer()->Wake();
            return m_pClient->IsInitialized();
        }));
        for (VxiSession* session : m_pClient->GetVxiSessions()) {
            session->GetChannel()->SetController(new RecordingController(session->GetChannel()));
        }
    }

    // A speech service the process knows (FindRemote finds it).
    void AddSpeechService(const std::string& name, const std::string& function, const std::string& capability,
                          int status = SERVICE_UP) {
        RemoteService record;
        record.m_sName = name;
        record.m_sKind = "speechlane";
        record.m_sAddress = "127.0.0.1";
        record.m_Capabilities = {function, capability};
        record.m_nStatus = status;
        m_pProcess->SetRecord(record);
    }

    // The session's recognizer (the speech service "asr") set up as a page
    // would have it; true when it is.
    bool AttachRecognizer(int index) {
        AddSpeechService("asr", "Recognize", "asr-a");
        VxiSession* session = Session(index);
        session->m_nState = 12;
        const size_t before = Requests(index).size();
        CRV result = CRV_PENDING;
        std::thread asker([&] { result = session->Endpoints().SetRecogEndpoint("", true); });
        if (WaitRequests(index, before + 1)) {
            Channel(index)->SetLastReply("RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: r1\r\n\r\n");
            const std::vector<std::string> data = {"CE_RECOGNIZER_RESPONSE", "127.0.0.1:41002:101"};
            Channel(index)->ProcessEvent(CE_RECOGNIZER_RESPONSE, &data);
            Channel(index)->Drain(10000);
        }
        if (WaitRequests(index, before + 2)) Event(index, "CE_RTP_RESPONSE", {"ServerOut", "127.0.0.1:41002"});
        asker.join();
        return result == CRV_OK;
    }

    // A call handler service "front" in the process with sessions that
    // take the transactions of launched pages (and do nothing else).
    void AddCallHandler(int sessions) {
        RemoteService record;
        record.m_sName = "front";
        record.m_sKind = "chanbridge";
        record.m_sAddress = "127.0.0.1";
        record.m_Capabilities = {"CallHandler"};
        record.m_nStatus = SERVICE_UP;
        Manager* front = m_pProcess->AddManager("front", "chanbridge");
        for (int i = 0; i < sessions; ++i) {
            m_HandlerSessions.push_back(std::make_unique<VeskSession>(front, i));
            front->AddSession(m_HandlerSessions.back().get());
        }
        m_pProcess->SetRecord(record);
    }

    VxiSession* Session(int index) { return m_pClient->GetVxiSessions().at(static_cast<size_t>(index)); }
    ClassChannel* Channel(int index) { return Session(index)->GetChannel(); }

    void Begin(int index) {
        ASSERT_NE(m_pProcess->GetManager("vxi")->TransactionStart("", nullptr, Session(index)), nullptr);
    }
    // A call in progress, its page running (as the interpreter thread would
    // have it), nothing sent yet.
    VxiSession* InCall(int index = 0) {
        Begin(index);
        VxiSession* session = Session(index);
        session->m_nState = 12;
        session->SetInPage(true);
        return session;
    }
    // An event of the call handler's channel, passed through.
    void Event(int index, const std::string& name, const std::vector<std::string>& items = {}) {
        auto* bag = new TarnParameters(__FILE__, __LINE__);
        bag->m_Items = {name};
        bag->m_Items.insert(bag->m_Items.end(), items.begin(), items.end());
        Channel(index)->SubmitClientRequest(CCR_EVENT, bag);
        Channel(index)->Drain(10000);
    }
    // A reply of the speech controller.
    void Reply(int index, int event, const std::string& text) {
        Channel(index)->SetLastReply(text);
        const std::string name = event == CE_RECOGNIZER_RESPONSE ? "CE_RECOGNIZER_RESPONSE" : "CE_SYNTHESIZER_RESPONSE";
        const std::vector<std::string> items = {name};
        Channel(index)->ProcessEvent(event, &items);
        Channel(index)->Drain(10000);
    }
    // A call offered and connected: its calldata as given.
    void Call(int index, const std::string& calldata) {
        Begin(index);
        Event(index, "CE_RING", {calldata});
    }

    std::vector<Request> Requests(int index) { return Recorder::Get().On(index); }
    bool WaitRequests(int index, size_t count) {
        return vesk::test::Eventually([&] { return Requests(index).size() >= count; });
    }
    // The requests from the count-th on.
    std::vector<Request> RequestsFrom(int index, size_t first) {
        std::vector<Request> all = Requests(index);
        return first < all.size() ? std::vector<Request>(all.begin() + static_cast<long>(first), all.end())
                                  : std::vector<Request>();
    }
    bool LogHas(const std::string& piece) {
        TarnLog::FlushAll();
        for (const auto& entry : std::filesystem::recursive_directory_iterator("logs")) {
            if (entry.is_regular_file() && vesk::test::ReadFile(entry.path().string()).find(piece) != std::string::npos)
                return true;
        }
        return false;
    }
    bool WaitLog(const std::string& piece) {
        return vesk::test::Eventually([&] { return LogHas(piece); });
    }
    bool Cleared(int index) {
        return vesk::test::Eventually([&] { return Session(index)->GetTransactionId().empty(); });
    }
    void Advance(int64_t ms) {
        m_Clock.AdvanceMillis(ms);
        m_pClient->GetTimer()->Wake();
    }

    // What the process prints, kept under a lock: channels print from
    // their own threads at once.
    class Printed {
    public:
        void Add(const std::string& line) {
            std::lock_guard<std::mutex> hold(m_Mutex);
            m_Lines.push_back(line);
        }
        std::vector<std::string> Lines() const {
            std::lock_guard<std::mutex> hold(m_Mutex);
            return m_Lines;
        }
        void Clear() {
            std::lock_guard<std::mutex> hold(m_Mutex);
            m_Lines.clear();
        }

    private:
        mutable std::mutex m_Mutex;
        std::vector<std::string> m_Lines;
    };
    // The process's output from now on.
    std::shared_ptr<Printed> CollectPrinted() {
        auto printed = std::make_shared<Printed>();
        m_pProcess->SetOutput([printed](const std::string& line) { printed->Add(line); });
        return printed;
    }

    tarn::plat::ManualClock m_Clock;
    std::vector<std::unique_ptr<VeskSession>> m_HandlerSessions;
    std::unique_ptr<ClassGlobals> m_pGlobals;
    std::unique_ptr<ManagerProcess> m_pProcess;
    VxiClient* m_pClient = nullptr;
};

}  // namespace vxitest
