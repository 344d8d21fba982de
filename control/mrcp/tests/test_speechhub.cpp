// The MRCP controller on remote channels of the session link: the bytes of
// every request in both versions, the length and sequence rules, replies
// raised as channel events 34 and 35, the reply replacements and the
// adapters. The MRCP link's place is taken by recording services.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClassClient.h"
#include "ClassControllerMrcp.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassSession.h"
#include "ClientInterface.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "ManagerProcess.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnTimer.h"
#include "TestSupport.h"
#include "VeskSession.h"
#include "platform/Clock.h"

namespace {

using vesk::test::Eventually;

struct Received {
    int type;
    std::string session;
    std::string payload;
};

// A speech service that keeps what it is sent.
class RecordingClient : public ClientInterface {
public:
    using ClientInterface::ClientInterface;
    // Runs on a delivery thread while the test reads the record, hence the lock here and in the
    // readers.
    void HandleClientRequest(ManagerMsg* message, const std::string& sessionId) override {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Received.push_back({message->m_nType, sessionId, message->m_sPayload});
    }
    // Returns a copy and empties nothing, so later calls of Take and Count still include the
    // earlier messages.
    std::vector<Received> Take() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Received;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Received.size();
    }

private:
    std::mutex m_Mutex;
    std::vector<Received> m_Received;
};

struct Seen {
    int event;
    std::vector<std::string> data;
    std::string result;
};
// The observer is a plain function with no context argument, so what it sees is kept in globals;
// TearDown empties them for the next test.
std::mutex g_seenMutex;
std::vector<Seen> g_seen;

// Keeps only the two speech events, so the tests can compare the number of events with the number
// of replies.
long Observer(ClassEvent event, ClassChannel* channel) {
    if (event != CE_RECOGNIZER_RESPONSE && event != CE_SYNTHESIZER_RESPONSE) return 0;
    // The reply of the event being handled, read in the handler.
    std::string result = channel->GetController()->GetResult();
    std::lock_guard<std::mutex> hold(g_seenMutex);
    g_seen.push_back({event, channel->GetEventData(), result});
    return 0;
}

std::vector<Seen> SeenEvents() {
    std::lock_guard<std::mutex> hold(g_seenMutex);
    return g_seen;
}

std::string ExecutableFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The built libraries lie beside the test program; the copy goes to a path relative to the current
// folder.
void CopyAdapter(const std::string& built, const std::string& as) {
    std::filesystem::copy_file(ExecutableFolder() + "/" + built, as,
                               std::filesystem::copy_options::overwrite_existing);
}

// Third item of a synthesizer request. Instance picks the service that gets it, and the address
// and port come back in the Transport header and the session description of the set-up.
const char* const kSpeakAttrs =
    "ServerType=\"speechsynthesizer\" Instance=\"tts\" HostIpAddress=\"10.1.2.3\" PortRange=\"4000\"";
// The recognizer's counterpart. ContentType and ContentId end up in the grammar's headers, and
// TargetRequest becomes the request id of the start-timers request.
const char* const kRecogAttrs =
    "ServerType=\"speechrecognizer\" Instance=\"asr\" HostIpAddress=\"10.1.2.3\" PortRange=\"4002\" "
    "ContentType=\"application/srgs+xml\" ContentId=\"g1\" TargetRequest=\"7\" ProxySyncId=\"p9\"";

// The values of a message's Content-Length headers must be the sizes of
// the bodies after their empty lines (RTSP first, then MRCP).
void ExpectLengthsMatch(const std::string& packet) {
    const size_t rtsp = packet.find("Content-Length: ");
    // A packet without the header, such as a TEARDOWN, has nothing to compare.
    if (rtsp == std::string::npos) return;
    const size_t head = packet.find("\r\n\r\n", rtsp);
    ASSERT_NE(head, std::string::npos) << packet;
    // The 16 skips "Content-Length: " and the 4 is the empty line's two line ends. stoul passes
    // over padding blanks before the number and stops after its digits, so both kinds of padding
    // are read.
    EXPECT_EQ(std::stoul(packet.substr(rtsp + 16)), packet.size() - head - 4) << packet;
    // Searching from the end of the RTSP headers finds the header of the MRCP message carried in
    // the body; a session description has none.
    const size_t mrcp = packet.find("Content-Length: ", head);
    if (mrcp == std::string::npos) return;
    const size_t body = packet.find("\r\n\r\n", mrcp);
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(std::stoul(packet.substr(mrcp + 16)), packet.size() - body - 4) << packet;
}

// Runs a whole agent in the process: a client with remote channels and, in place of the speech
// services, two managers whose clients record what they get. A test calls Start, then Begin for
// the transaction, and then alternates Request and Reply. The helpers wait for the queues, so the
// results can be read directly afterwards.
class SpeechhubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }

    void TearDown() override {
        // The process stops first, since its managers hold plain pointers to the sessions freed
        // next. The globals go last, after everything that was started on top of them.
        if (m_pProcess) m_pProcess->Shutdown();
        m_Sessions.clear();
        m_pProcess.reset();
        m_pGlobals.reset();
        ClassChannel::m_EventObserver = nullptr;  // no channel is left to read it
        // The clock is a member of the fixture and is about to be destroyed, so the global source
        // must not keep pointing at it.
        tarn::plat::Clock::SetSource(nullptr);
        std::lock_guard<std::mutex> hold(g_seenMutex);
        g_seen.clear();
    }

    // The agent's remote channels with the controller; tts (adapter acme)
    // and asr (an adapter nobody has) record what they get.
    void Start(const std::string& environment = "", const std::string& extra = "") {
        tarn::plat::Clock::SetSource(&m_Clock);
        // MrcpSeqBase 100 makes 101 the first number of both counters, as they are incremented
        // before use. The asr service names an adapter that no test installs, so it gets the
        // fallback.
        vesk::test::WriteFile(
            "class.xml",
            "<VeskConfig><Configuration Name=\"well\"><Defaults MrcpSeqBase=\"100\"/><Environment " + environment +
                "/>" + extra +
                "<Services>"
                "<Agent Instance=\"agent\" CallControl=\"remote\" Controller=\"speechhub\" Capacity=\"2\"/>"
                "<Tts Instance=\"tts\" Capability=\"Speak,tts-a\" Capacity=\"2\" Adapter=\"acme\"/>"
                "<Asr Instance=\"asr\" Capability=\"Recognize,asr-a\" Capacity=\"2\" Adapter=\"nosuch\"/>"
                "</Services></Configuration></VeskConfig>\n");
        // The base and the Environment values are read once for the process; without this reset a
        // test would go on with the numbers and options of the one before.
        ClassControllerMrcp::ResetStatics();
        ClassGlobals::InitStatic();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("well", ok);
        ASSERT_TRUE(ok);
        m_pProcess = std::make_unique<ManagerProcess>();
        ClassClient::m_nClients = 0;
        ClassChannel::m_EventObserver = &Observer;
        for (const char* name : {"tts", "asr"}) {
            Manager* manager = m_pProcess->AddManager(name, "recorder");
            manager->SetClient(new RecordingClient(manager));  // the process deletes it
            for (int i = 0; i < 2; ++i) {
                // The fixture owns the sessions and the manager gets only the pointer. There are
                // two for each service, as many as the configured Capacity.
                m_Sessions.push_back(std::make_unique<VeskSession>(manager, i));
                manager->AddSession(m_Sessions.back().get());
            }
        }
        Manager* agent = m_pProcess->AddManager("agent", "chanbridge");
        m_pAgent = new ClassClient(agent);
        // Time comes from the manual clock, so it is moved on by hand, and the client's timer is
        // woken at every try until the client reports that it is initialized.
        m_Clock.AdvanceMillis(1000);
        ASSERT_TRUE(Eventually([&] {
            m_pAgent->GetTimer()->Wake();
            return m_pAgent->IsInitialized();
        }));
    }

    ClassSession* Begin() {
        auto* session = static_cast<ClassSession*>(
            m_pProcess->GetManager("agent")->TransactionStart("", nullptr, m_pAgent->GetSession(0)));
        return session;
    }
    ClassChannel* Channel() { return m_pAgent->GetSession(0)->GetChannel(); }
    // The cast holds because the configuration names speechhub as the agent's controller.
    ClassControllerMrcp* Controller() { return static_cast<ClassControllerMrcp*>(Channel()->GetController()); }
    // Valid for "tts" and "asr" only; the agent's manager has a client of another type.
    RecordingClient* Service(const std::string& name) {
        return static_cast<RecordingClient*>(m_pProcess->GetManager(name)->GetClient());
    }

    // Submits the request and waits until the channel ran it.
    void Request(int code, const std::vector<std::string>& items) {
        auto* bag = new TarnParameters(__FILE__, __LINE__);
        bag->m_Items = items;
        Channel()->SubmitClientRequest(code, bag);
        // The order counts: the channel's work puts messages on the service managers, so draining
        // those first could return before the request had reached them.
        ASSERT_TRUE(Channel()->Drain(5000));
        ASSERT_TRUE(m_pProcess->GetManager("tts")->Drain(5000));
        ASSERT_TRUE(m_pProcess->GetManager("asr")->Drain(5000));
    }
    std::string Last(const std::string& service) {
        std::vector<Received> got = Service(service)->Take();
        // The placeholder makes a comparison fail with readable text when the service got nothing.
        return got.empty() ? "<none>" : got.back().payload;
    }
    // A reply of the service's session paired with the agent's.
    void Reply(const std::string& service, const std::string& text) {
        // The session comes from the last message the service received, so a reply is possible
        // only after at least one request to that service.
        std::vector<Received> got = Service(service)->Take();
        ASSERT_FALSE(got.empty());
        Manager* manager = m_pProcess->GetManager(service);
        VeskSession* session = manager->FindSession(got.back().session);
        ASSERT_NE(session, nullptr);
        const std::vector<std::string> items{text};
        manager->FindAndSend(session, new ManagerMsg(MM_REPLY, session, &items));
        // The reply passes through the agent's manager to the channel, so the two are drained in
        // that order.
        ASSERT_TRUE(m_pProcess->GetManager("agent")->Drain(5000));
        ASSERT_TRUE(Channel()->Drain(5000));
    }
    std::string ChannelLog() {
        // Log lines may still be buffered, so they are flushed before the files are read. The text
        // covers the whole run so far, not just the last request.
        TarnLog::FlushAll();
        std::string all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
            const std::string path = entry.path().string();
            if (path.find("agent-chan-000") != std::string::npos) all += vesk::test::ReadFile(path);
        }
        return all;
    }

    tarn::plat::ManualClock m_Clock;
    std::unique_ptr<ClassGlobals> m_pGlobals;
    std::unique_ptr<ManagerProcess> m_pProcess;
    std::vector<std::unique_ptr<VeskSession>> m_Sessions;
    ClassClient* m_pAgent = nullptr;
};

// Builds the expected RTSP wrapper around an MRCP message; the CSeq given here belongs to RTSP and
// is counted apart from the request id inside mrcp.
std::string Announce(const std::string& resource, const std::string& cseq, const std::string& session,
                     const std::string& mrcp) {
    std::string length = std::to_string(mrcp.size());
    // The RTSP length is right-aligned in 11 columns: 85 becomes nine blanks and "85".
    length.insert(0, 11 - length.size(), ' ');
    return "ANNOUNCE rtsp://000.000.000.000:00000/" + resource + " RTSP/1.0\r\nCSeq: " + cseq +
           "\r\nSession: " + session + "\r\nContent-Type: application/mrcp\r\nContent-Length: " + length +
           "\r\n\r\n" + mrcp;
}

TEST_F(SpeechhubTest, SynthesizerRequestsInRtspCarryTheirGoldenBytes) {
    CopyAdapter("lib_mrcp_adapter_acme.so", "lib_mrcp_adapter_acme.so");
    Start();
    Begin();
    Request(25, {"BeginTransactionSpeak", "", kSpeakAttrs});
    std::string sdp =
        "v=0\r\no=- 0 LLLLLLLLLLL IN IP4 10.1.2.3\r\ns=VESK\r\np=+1-800-555-1212\r\nc=IN IP4 10.1.2.3\r\nt=0 "
        "0\r\nm=audio 4000 RTP/AVP 0 98\r\n";
    const std::string sdpLength = std::to_string(sdp.size());
    sdp.replace(sdp.find("LLLLLLLLLLL"), 11, std::string(11 - sdpLength.size(), '0') + sdpLength);
    std::vector<Received> got = Service("tts")->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MM_NEW_TRANSACTION);
    EXPECT_EQ(got[0].payload,
              "SETUP rtsp://000.000.000.000:00000/synthesizer RTSP/1.0\r\nCSeq: 101\r\nTransport: "
              "RTP/AVP;unicast;destination=10.1.2.3;client_port=4000;mode=play\r\nContent-Type: "
              "application/sdp\r\nContent-Length:         " +
                  sdpLength + "\r\n\r\n" + sdp);
    // The adapter's state logic saw the set-up.
    EXPECT_EQ(reinterpret_cast<intptr_t>(Channel()->GetUserAttr(107)), 2);

    // The Session value of this answer is what the following requests must carry.
    Reply("tts", "RTSP/1.0 200 OK\r\nCSeq: 101\r\nSession: S1\r\n\r\n");
    EXPECT_EQ(Controller()->GetSpeakSessionId(), "S1");

    Request(25, {"VeskSpeak", "0123456789", kSpeakAttrs});
    // The set-up used CSeq 101 but no request id, so the first SPEAK has CSeq 102 and id 101, and
    // the two stay one apart. The inner length is left-aligned, with its blanks after the number.
    const std::string speak =
        "SPEAK 101 MRCP/1.0\r\nContent-Type: application/synthesis+ssml\r\nContent-Length: 10         "
        "\r\n\r\n0123456789";
    EXPECT_EQ(Last("tts"), Announce("synthesizer", "102", "S1", speak));

    // The fourth item is inserted as ready header lines, so it must bring its own line end. The
    // length is now 8 and has one more blank behind it than 10 had.
    Request(25, {"VeskSpeak", "<speak/>", kSpeakAttrs, "Voice-Name: x\r\n"});
    EXPECT_EQ(Last("tts"), Announce("synthesizer", "103", "S1",
                                     "SPEAK 102 MRCP/1.0\r\nVoice-Name: x\r\nContent-Type: "
                                     "application/synthesis+ssml\r\nContent-Length: 8          \r\n\r\n<speak/>"));
    // STOP takes a fresh id, 103, and does not repeat the id of the SPEAK before it.
    Request(25, {"KillSpeak", "", kSpeakAttrs});
    EXPECT_EQ(Last("tts"), Announce("synthesizer", "104", "S1", "STOP 103 MRCP/1.0\r\n\r\n"));
    Request(25, {"BargeSpeak", "", std::string(kSpeakAttrs) + " ProxySyncId=\"p7\""});
    EXPECT_EQ(Last("tts"),
              Announce("synthesizer", "105", "S1", "BARGE-IN-OCCURRED 104 MRCP/1.0\r\nProxy-Sync-Id: p7\r\n\r\n"));
    // This goes out because acme lists speedvsaccuracy among its set-parameters.
    Request(25, {"SetParamsSpeak", "speedvsaccuracy=0.5", kSpeakAttrs});
    EXPECT_EQ(Last("tts"), Announce("synthesizer", "106", "S1",
                                     "SET-PARAMS 105 MRCP/1.0\r\nVendor-Specific-Parameters:speedvsaccuracy=0.5\r\n"));
    Request(25, {"EndTransactionSpeak", "", kSpeakAttrs});
    got = Service("tts")->Take();
    EXPECT_EQ(got.back().type, MM_END_TRANSACTION);
    EXPECT_EQ(got.back().payload,
              "TEARDOWN rtsp://000.000.000.000:00000/synthesizer RTSP/1.0\r\nCSeq: 107\r\nSession: S1\r\n\r\n");
    // The id is forgotten once the end has been sent, without waiting for an answer from the
    // service.
    EXPECT_EQ(Controller()->GetSpeakSessionId(), "");
    for (const Received& one : got) ExpectLengthsMatch(one.payload);
}

TEST_F(SpeechhubTest, RecognizerRequestsInRtspCarryTheirGoldenBytes) {
    Start();
    Begin();
    Request(24, {"BeginTransactionRecog", "", kRecogAttrs});
    EXPECT_NE(Last("asr").find("SETUP rtsp://000.000.000.000:00000/recognizer RTSP/1.0\r\nCSeq: 101\r\n"
                               "Transport: RTP/AVP;unicast;destination=10.1.2.3;client_port=4002;mode=record\r\n"),
              std::string::npos);
    Reply("asr",
          "RTSP/1.0 200 OK\r\nCSeq: 101\r\nSession: R1\r\nTransport: RTP/AVP;unicast;client_port=4002;"
          "server_port=6000-6001\r\nContent-Length: 74\r\n\r\nv=0\r\nc=IN IP4 127.0.0.9\r\nm=audio 6000 RTP/AVP 0 "
          "101\r\na=rtpmap:101 telephone-event/8000\r\n");
    EXPECT_EQ(Controller()->GetRecogSessionId(), "R1");

    const std::string grammar = "<grammar>yes</grammar>";
    // The grammar has 22 characters and version 1 adds two line ends after it, so the length is
    // 26.
    Request(24, {"VeskLoadGrammar", grammar, kRecogAttrs});
    EXPECT_EQ(Last("asr"), Announce("recognizer", "102", "R1",
                                    "DEFINE-GRAMMAR 101 MRCP/1.0\r\nContent-Type: application/srgs+xml\r\nContent-Id: "
                                    "g1\r\nContent-Length: 26         \r\n\r\n" + grammar + "\r\n\r\n"));
    // Nothing is added after a URI list in version 1, so the length is the plain 10 of
    // "session:g1".
    Request(24, {"VeskRecognize", "session:g1", kRecogAttrs});
    EXPECT_EQ(Last("asr"), Announce("recognizer", "103", "R1",
                                    "RECOGNIZE 102 MRCP/1.0\r\nRecognizer-Start-Timers: false\r\nContent-Type: "
                                    "text/uri-list\r\nContent-Length: 10         \r\n\r\nsession:g1"));
    // The id 7 is the TargetRequest attribute, not a new number from the counter.
    Request(24, {"StartRecogTimers", "", kRecogAttrs});
    EXPECT_EQ(Last("asr"), Announce("recognizer", "104", "R1", "RECOGNITION-START-TIMERS 7 MRCP/1.0\r\n\r\n"));
    // The fallback adapter names no set-parameters: nothing goes (the
    // packet was made, so its CSeq is used up).
    const size_t before = Service("asr")->Count();
    Request(24, {"SetParamsRecog", "confidencelevel=0.5", kRecogAttrs});
    EXPECT_EQ(Service("asr")->Count(), before);
    // CSeq 105 went to the packet that was not sent, so the TEARDOWN has 106.
    Request(24, {"EndTransactionRecog", "", kRecogAttrs});
    EXPECT_EQ(Last("asr"),
              "TEARDOWN rtsp://000.000.000.000:00000/recognizer RTSP/1.0\r\nCSeq: 106\r\nSession: R1\r\n\r\n");
    for (const Received& one : Service("asr")->Take()) ExpectLengthsMatch(one.payload);
}

TEST_F(SpeechhubTest, VersionTwoRequestsKeepTheLengthFieldForTheAdapter) {
    CopyAdapter("lib_mrcp_adapter_acme.so", "lib_mrcp_adapter_acme.so");
    Start("MrcpVersionTts=\"2\" MrcpVersionAsr=\"2\"");
    Begin();
    Request(25, {"BeginTransactionSpeak", "", kSpeakAttrs});
    // In version 2 the set-up is not an RTSP request but a short text that carries the port.
    EXPECT_EQ(Last("tts"), "Placeholder Init, port=4000\r\n");
    // The Channel-Identifier takes the place of the RTSP Session value as the stored id.
    Reply("tts", "MRCP/2.0 0000000077 101 200 COMPLETE\r\nChannel-Identifier: ch1@speechsynth\r\n\r\n");
    EXPECT_EQ(Controller()->GetSpeakSessionId(), "ch1@speechsynth");
    Request(25, {"VeskSpeak", "0123456789", kSpeakAttrs});
    // acme fills in the total length.
    const std::string speak =
        " SPEAK 101\r\nChannel-Identifier: ch1@speechsynth\r\nContent-Type: application/synthesis+ssml\r\n"
        "Content-Length:          10\r\n\r\n0123456789";
    char length[16];
    // The total counts the whole message, including the 9 characters of "MRCP/2.0 " and the 10
    // digits of the length itself.
    snprintf(length, sizeof(length), "%010zu", std::string("MRCP/2.0 ").size() + 10 + speak.size());
    EXPECT_EQ(Last("tts"), std::string("MRCP/2.0 ") + length + speak);
    // Builds the expected message from the part after the length field. For the STOP below that
    // part has 50 bytes, so the field reads 9 + 10 + 50 = 0000000069.
    auto filled = [](const std::string& rest) {
        char field[16];
        snprintf(field, sizeof(field), "%010zu", 9 + 10 + rest.size());
        return "MRCP/2.0 " + std::string(field) + rest;
    };
    Request(25, {"SetParamsSpeak", "speedvsaccuracy=0.5", kSpeakAttrs});
    EXPECT_EQ(Last("tts"), filled(" SET-PARAMS 102\r\nVendor-Specific-Parameters:speedvsaccuracy=0.5\r\n"));
    Request(25, {"KillSpeak", "", kSpeakAttrs});
    EXPECT_EQ(Last("tts"), filled(" STOP 103\r\nChannel-Identifier: ch1@speechsynth\r\n\r\n"));
    Request(25, {"BargeSpeak", "", std::string(kSpeakAttrs) + " ProxySyncId=\"p7\""});
    EXPECT_EQ(Last("tts"),
              filled(" BARGE-IN-OCCURRED 104\r\nChannel-Identifier: ch1@speechsynth\r\nProxy-Sync-Id: p7\r\n\r\n"));
    Request(25, {"EndTransactionSpeak", "", kSpeakAttrs});
    EXPECT_EQ(Last("tts"), "Placeholder Teardown");

    // Without an adapter of its own the field goes out as it is.
    Request(24, {"BeginTransactionRecog", "", kRecogAttrs});
    Reply("asr", "MRCP/2.0 0000000077 101 200 COMPLETE\r\nChannel-Identifier: ch2@speechrecog\r\n\r\n");
    // Version 2 adds one line end after the body, so the length is 10 + 2 = 12. The id 105 follows
    // the synthesizer's 104, as both resources draw on the same counter.
    Request(24, {"VeskRecognize", "session:g1", kRecogAttrs});
    EXPECT_EQ(Last("asr"),
              "MRCP/2.0 $%#LEN$%^$ RECOGNIZE 105\r\nChannel-Identifier: ch2@speechrecog\r\nContent-Type: "
              "text/uri-list\r\nRecognizer-Start-Timers: false\r\nContent-Length:          12\r\n\r\nsession:g1\r\n");
    // The target id 7 is used again and takes nothing from the counter: the grammar request after
    // it gets 106.
    Request(24, {"StartRecogTimers", "", kRecogAttrs});
    EXPECT_EQ(Last("asr"), "MRCP/2.0 $%#LEN$%^$ START-INPUT-TIMERS 7\r\nChannel-Identifier: ch2@speechrecog\r\n\r\n");
    // The 22 characters and one line end give 24, where version 1 counts 26.
    Request(24, {"VeskLoadGrammar", "<grammar>yes</grammar>", kRecogAttrs});
    EXPECT_EQ(Last("asr"),
              "MRCP/2.0 $%#LEN$%^$ DEFINE-GRAMMAR 106\r\nChannel-Identifier: ch2@speechrecog\r\nContent-Type: "
              "application/srgs+xml\r\nContent-Id: g1\r\nContent-Length:          24\r\n\r\n<grammar>yes</grammar>\r\n");
}

TEST_F(SpeechhubTest, TokenTextInsideABodyGoesOutVerbatim) {
    Start();
    Begin();
    Request(25, {"BeginTransactionSpeak", "", kSpeakAttrs});
    Reply("tts", "RTSP/1.0 200 OK\r\nCSeq: 101\r\nSession: S1\r\n\r\n");
    // The body holds text that looks like template tokens, among them number 2, a length token. If
    // inserted values were scanned again, the body would be altered and would no longer match.
    const std::string body = "say $$%%**@@(3) and $$%%**@@(1) and $$%%**@@(2) and $$%%**@@";
    Request(25, {"VeskSpeak", body, kSpeakAttrs});
    const std::string sent = Last("tts");
    EXPECT_EQ(sent.substr(sent.size() - body.size()), body);
    // The header must also count the body as it was sent, with the token text unchanged.
    ExpectLengthsMatch(sent);
}

TEST_F(SpeechhubTest, EndWithoutSessionIdAndRequestsOutsideTheTransaction) {
    Start();
    ClassSession* session = Begin();
    Request(25, {"BeginTransactionSpeak", "", kSpeakAttrs});
    // No set-up answer yet: the end carries no packet, only the end of the
    // transaction.
    Request(25, {"EndTransactionSpeak", "", kSpeakAttrs});
    std::vector<Received> got = Service("tts")->Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].type, MM_END_TRANSACTION);
    EXPECT_EQ(got[1].payload, "");
    EXPECT_EQ(ChannelLog().find("packet is not determined"), std::string::npos);

    // Once the end is asked for, only end operations go.
    session->m_bEndRequested = true;
    Request(25, {"VeskSpeak", "hello", kSpeakAttrs});
    EXPECT_EQ(Service("tts")->Count(), 2u);
    Request(25, {"EndTransactionSpeak", "", kSpeakAttrs});
    // The end goes out once more, although one was sent before.
    EXPECT_EQ(Service("tts")->Count(), 3u);
    // Without a transaction nothing goes at all.
    session->TransactionEnd();
    Request(25, {"EndTransactionSpeak", "", kSpeakAttrs});
    EXPECT_EQ(Service("tts")->Count(), 3u);
}

TEST_F(SpeechhubTest, SetParamsFollowTheAdapterAndItsOption) {
    CopyAdapter("lib_mrcp_adapter_acme.so", "lib_mrcp_adapter_acme.so");
    // The options of an adapter stand in an element named "Adapter" followed by the adapter's
    // name, hence Adapteracme.
    Start("", "<Adapteracme MrcpSetparam=\"False\"/>");
    Begin();
    Request(25, {"BeginTransactionSpeak", "", kSpeakAttrs});
    Reply("tts", "RTSP/1.0 200 OK\r\nCSeq: 101\r\nSession: S1\r\n\r\n");
    const size_t before = Service("tts")->Count();
    Request(25, {"SetParamsSpeak", "speedvsaccuracy=0.5", kSpeakAttrs});  // "False": skipped
    Request(25, {"SetParamsSpeak", "volume=3", kSpeakAttrs});             // not the adapter's
    EXPECT_EQ(Service("tts")->Count(), before);
    const std::string log = ChannelLog();
    EXPECT_NE(log.find("Skipped sending mrcp set-params due to config option"), std::string::npos);
    // The text must match the controller's log message letter for letter, spelling included.
    EXPECT_NE(log.find("Ignord set parameters - wrong type"), std::string::npos);
}

TEST_F(SpeechhubTest, CountersRepeatNothingAcrossEightThreads) {
    Start();
    Begin();
    std::vector<std::set<long>> cseqs(8);
    // Each thread fills its own sets, so the inserts need no lock; they are merged after the join.
    std::vector<std::set<long>> ids(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Every thread has its own parameters, so the controller and its counters are what the
            // threads share.
            TarnParameters params(__FILE__, __LINE__);
            params.m_Items = {"VeskSpeak", "x", "ServerType=\"speechsynthesizer\""};
            for (int i = 0; i < 10000; ++i) {
                // Every tenth round takes the numbers through GetParameter, 2 for the CSeq and 1
                // for the request id, and the others through a packet. Either way a round uses one
                // number of each counter.
                if (i % 10 == 0) {
                    cseqs[t].insert(Controller()->GetParameter(2));
                    ids[t].insert(Controller()->GetParameter(1));
                    continue;
                }
                const std::string packet = Controller()->MakeMrcpPacket(&params);
                // Both "CSeq: " and "SPEAK " have 6 characters, and stol stops at the first
                // character after the number.
                cseqs[t].insert(std::stol(packet.substr(packet.find("CSeq: ") + 6)));
                ids[t].insert(std::stol(packet.substr(packet.find("SPEAK ") + 6)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<long> allCseqs;
    std::set<long> allIds;
    for (int t = 0; t < 8; ++t) {
        allCseqs.insert(cseqs[t].begin(), cseqs[t].end());
        allIds.insert(ids[t].begin(), ids[t].end());
    }
    // A set drops duplicates, so 8 threads with 10000 rounds give 80000 entries only if no number
    // came twice. With 101 as the lowest and 80100 as the highest CSeq, none was left out either.
    EXPECT_EQ(allCseqs.size(), 80000u);
    EXPECT_EQ(allIds.size(), 80000u);
    EXPECT_EQ(*allCseqs.begin(), 101);
    EXPECT_EQ(*allCseqs.rbegin(), 80100);
    EXPECT_EQ(ChannelLog().find("Returning the same"), std::string::npos);
}

TEST_F(SpeechhubTest, RepliesBecomeEventsWithTheirResult) {
    // Pairs are separated by commas, and each needs exactly one bar. "broken" has none and "a|b|c"
    // has two, so both are refused, while the first pair still works.
    Start("MrcpReplacements=\"IN-PROGRESS|IN-WORK,broken,a|b|c\"");
    Begin();
    Request(25, {"BeginTransactionSpeak", "", kSpeakAttrs});
    Reply("tts", "RTSP/1.0 200 OK\r\nCSeq: 101\r\nSession: S1\r\n\r\n");
    Request(25, {"VeskSpeak", "hi", kSpeakAttrs});
    Reply("tts", Announce("synthesizer", "102", "S1", "MRCP/1.0 101 200 IN-PROGRESS\r\n\r\n"));
    // A later reply with another id logs the mismatch and keeps the first.
    Reply("tts", "RTSP/1.0 200 OK\r\nCSeq: 0\r\nSession: S2\r\nContent-Length: 27\r\n\r\n"
                 "MRCP/1.0 101 200 COMPLETE\r\n");
    EXPECT_EQ(Controller()->GetSpeakSessionId(), "S1");
    // Each of the three replies raises an event, also the one with the wrong session id. The
    // observer reads the result while its event is handled, so each entry keeps its own reply's
    // text.
    ASSERT_TRUE(Eventually([] { return SeenEvents().size() == 3; }));
    std::vector<Seen> seen = SeenEvents();
    EXPECT_EQ(seen[0].event, CE_SYNTHESIZER_RESPONSE);
    EXPECT_EQ(seen[0].data, std::vector<std::string>{"CE_SYNTHESIZER_RESPONSE"});
    // The result is what follows the status code, including the blank before it.
    EXPECT_EQ(seen[1].result, " IN-WORK");  // replaced
    EXPECT_EQ(seen[2].result, " COMPLETE");
    const std::string log = ChannelLog();
    EXPECT_NE(log.find("Speak session id mismatch 'S1'-'S2'"), std::string::npos);
    EXPECT_NE(log.find("Mrcp replacement pair 'broken' is invalid"), std::string::npos);
    EXPECT_NE(log.find("Mrcp replacement pair 'a|b|c' is invalid"), std::string::npos);

    // Recognizer set-up: the server's address and port and the event payload.
    Request(24, {"BeginTransactionRecog", "", kRecogAttrs});
    Reply("asr",
          "RTSP/1.0 200 OK\r\nCSeq: 102\r\nSession: R1\r\nTransport: RTP/AVP;unicast;server_port=6000-6001\r\n"
          "Content-Length: 64\r\n\r\nv=0\r\nc=IN IP4 127.0.0.9\r\nm=audio 6000 RTP/AVP 0 101\r\n"
          "a=rtpmap:101 telephone-event/8000\r\n");
    ASSERT_TRUE(Eventually([] { return SeenEvents().size() == 4; }));
    EXPECT_EQ(SeenEvents()[3].event, CE_RECOGNIZER_RESPONSE);
    // The second item joins the server's address, its port and the payload number of
    // telephone-event with colons.
    EXPECT_EQ(SeenEvents()[3].data, (std::vector<std::string>{"CE_RECOGNIZER_RESPONSE", "127.0.0.9:6000:101"}));
}

TEST_F(SpeechhubTest, RecognizerSetUpWithoutServerPortAndRepliesOfUnknownServices) {
    Start();
    Begin();
    Request(24, {"BeginTransactionRecog", "", kRecogAttrs});
    // The answer has an address but no server_port. The event is still raised, with its name
    // alone, and the lack is logged.
    Reply("asr", "RTSP/1.0 200 OK\r\nCSeq: 101\r\nSession: R1\r\n\r\nc=IN IP4 127.0.0.9\r\n");
    ASSERT_TRUE(Eventually([] { return SeenEvents().size() == 1; }));
    EXPECT_EQ(SeenEvents()[0].data, std::vector<std::string>{"CE_RECOGNIZER_RESPONSE"});
    EXPECT_NE(ChannelLog().find("Recognition setup missing server port"), std::string::npos);

    // This reply is handed straight to the controller, because no manager called "gone" exists
    // that could deliver it.
    ManagerMsg stray(MM_REPLY, "agent#0", "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
    stray.m_sSourceInstance = "gone";
    EXPECT_EQ(Controller()->ProcessReply(&stray), CRV_OK);
    ASSERT_TRUE(Channel()->Drain(5000));
    // The count is still the one from the set-up: the call reports CRV_OK, but a reply from an
    // unknown service raises no event.
    EXPECT_EQ(SeenEvents().size(), 1u);
    EXPECT_NE(ChannelLog().find("MRCP disconnect, msg ignored"), std::string::npos);
}

TEST_F(SpeechhubTest, AdaptersLoadedSkippedAndFallenBackOn) {
    CopyAdapter("lib_mrcp_adapter_acme.so", "lib_mrcp_adapter_acme.so");
    // The same working library under a second name, which the list of adapters below must not
    // show.
    CopyAdapter("lib_mrcp_adapter_acme.so", "lib_mrcp_adapter_acmed.so");
    CopyAdapter("lib_mrcp_adapter_broken.so", "lib_mrcp_adapter_broken.so");
    // Two kinds of load failure are covered, a library with an unresolved symbol and a file that
    // is no library. Each is logged, and acme is loaded all the same.
    vesk::test::WriteFile("lib_mrcp_adapter_text.so", "not a library");
    Start();
    EXPECT_EQ(Controller()->GetAdapterNames(), std::vector<std::string>{"acme"});
    EXPECT_EQ(Controller()->GetAdapter("acme")->GetVersion(), "Acme MRCP adapter 2.1");
    // An unknown name gives the built-in adapter and not null, so a caller can use the result
    // directly.
    EXPECT_EQ(Controller()->GetAdapter("other")->GetName(), "Fallback adapter");
    const std::string log = ChannelLog();
    EXPECT_NE(log.find("Unable to load adapter 'lib_mrcp_adapter_broken.so'"), std::string::npos);
    EXPECT_NE(log.find("Unable to load adapter 'lib_mrcp_adapter_text.so'"), std::string::npos);
    EXPECT_NE(log.find("Acme MRCP adapter 2.1"), std::string::npos);
}

TEST(MrcpAdapterTest, ConvertTrimsElementTextAndKeepsWhatIsInside) {
    // Convert does not use the channel, so a null one will do.
    MrcpAdapter adapter(nullptr);
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } rows[] = {
        {L"<a> x </a>", L"<a>x</a>"},
        {L"<result>\r\n  <input>my account</input>\r\n</result>", L"<result><input>my account</input></result>"},
        {L"<i a=\"1  2\" b='x > y'>  two words  </i>", L"<i a=\"1  2\" b='x > y'>two words</i>"},
        {L"  plain text  ", L"plain text"},
        {L"", L""},
    };
    for (const auto& row : rows) EXPECT_EQ(adapter.Convert(row.in), row.out);
}

TEST(MrcpAdapterTest, RemoveTagStopsAtTheCountOrAnOpenTag) {
    std::wstring text = L"<b>1<x a='1'>2<x>3<x";
    // Two tags are removed, although five are allowed: the last "<x" has no '>' after it, so the
    // loop ends there and leaves it in the text.
    EXPECT_EQ(MrcpAdapter::RemoveTag(text, L"<x", 5), 2);
    EXPECT_EQ(text, L"<b>123<x");
}

}  // namespace
