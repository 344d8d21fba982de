// The session with scripted engines: pacing of the audio, engine failures
// and results, on the hand-driven clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsrBase.h"
#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClientListener.h"
#include "MrcpSession.h"
#include "PlatformRtp.h"
#include "ServerContext.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "RtspClient.h"
#include "TestSupport.h"
#include "TtsBase.h"
#include "platform/Clock.h"

namespace {

using vesk::test::Eventually;

// Hands out the audio it was given, in one piece, or refuses.
class ScriptedTts : public TtsBase {
public:
    void Init(TarnXercesHelper*) override {}
    // The text chooses the outcome: "refuse" fails at once, "nothing" succeeds with no audio, and
    // other text yields m_nBytes bytes. Clearing m_bGiven lets a second SPEAK on the same engine
    // get its audio.
    int32_t Synthesize(MrcpSession*, const std::string& text) override {
        std::lock_guard<std::mutex> hold(m_Mutex);
        if (text == "refuse") return 1;
        m_Audio.assign(text == "nothing" ? 0 : m_nBytes, 0x55);
        m_bGiven = false;
        return 0;
    }
    void AddSession(MrcpSession*) override {}
    int32_t SetParam(MrcpSession*, const std::string&, const std::string&, bool) override { return 0; }
    void GetParam(MrcpSession*, const std::string&, std::string& value) override { value.clear(); }
    void ResetSession(MrcpSession*) override {}
    // The first call gives the whole audio and already says done; a later one gives null and 0
    // until Synthesize runs again. The pointer goes into m_Audio, so it holds only until the next
    // Synthesize refills that vector. Cutting the audio into pieces is therefore left to the
    // session under test.
    void GetNextChunk(MrcpSession*, const unsigned char*& data, int32_t& length, bool& done) override {
        std::lock_guard<std::mutex> hold(m_Mutex);
        data = m_bGiven ? nullptr : m_Audio.data();
        length = m_bGiven ? 0 : static_cast<int32_t>(m_Audio.size());
        done = true;
        m_bGiven = true;
    }
    void StopSpeaking(MrcpSession*) override {}
    void DeleteSession(MrcpSession*) override {}

    // At 8000 bytes a second this is 2.5 seconds, enough for two full pieces and a shorter last
    // one.
    size_t m_nBytes = 20000;

private:
    std::mutex m_Mutex;
    std::vector<unsigned char> m_Audio;
    bool m_bGiven = false;
};

// Refuses grammars named "bad"; results are given by the test.
class ScriptedAsr : public AsrBase {
public:
    void Init() override {}
    void InitSession(MrcpSession*) override {}
    // A value other than 0 refuses the grammar; the id comes from the Content-Id of the grammar's
    // part.
    int32_t DefineGrammar(MrcpSession*, const std::string&, const std::string& id, const std::string&) override {
        return id == "bad" ? 5 : 0;
    }
    void Recognize(MrcpSession* session, const std::string&) override { m_pSession = session; }
    void AudioData(MrcpSession*, const unsigned char*, int32_t length) override { m_nAudio += length; }
    int32_t SetParam(MrcpSession*, const std::string&, const std::string&, bool) override { return 0; }
    void GetParam(MrcpSession*, const std::string&, std::string&) override {}
    void StartInputTimers(MrcpSession*) override {}
    void Digit(MrcpSession*, char) override {}
    void ResetSession(MrcpSession*) override {}

    std::atomic<MrcpSession*> m_pSession{nullptr};
    // Counts the bytes that reached the engine, so a test can show that none did. Atomic, as the
    // engine may be called from a thread other than the test's.
    std::atomic<int> m_nAudio{0};
};

using Client = mrcp_test::RtspClient;

// Wraps an MRCP message as the body of an RTSP request. The length is taken from the finished
// text, so callers can pass bodies of different sizes without counting.
std::string Announce(const std::string& resource, const std::string& session, const std::string& mrcp) {
    return "ANNOUNCE rtsp://127.0.0.1/" + resource + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session +
           "\r\nContent-Length: " + std::to_string(mrcp.size()) + "\r\n\r\n" + mrcp;
}

std::string SessionOf(const std::string& reply) {
    const size_t at = reply.find("Session: ");
    // 9 is the length of "Session: ". For "Session: 12" at position 0 the line ends at 11, so 11 -
    // 0 - 9 = 2 characters are taken. A reply without the header, such as a refusal, gives "".
    return at == std::string::npos ? "" : reply.substr(at + 9, reply.find("\r\n", at) - at - 9);
}

class MrcpEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        TarnGlobals::InitStatic();
        vesk::test::WriteFile("class.xml",
                              "<ClassConfig><Configuration Name=\"mrcp\"><Environment Port=\"0\" LocalIpAddress=\"127.0.0.1\" "
                              "TtsTechnology=\"scripted\" AsrTechnology=\"scripted\" TtsChannels=\"1\" AsrChannels=\"1\" "
                              "RecognizeRtpPortBase=\"0\"/><Rtp Streamers=\"1\"/><Sip Middleman=\"true\" ViaIp=\"127.0.0.1\"/>"
                              "<Services><Lines Instance=\"mrcp\" CallControl=\"callwire\" Media=\"mediawire\"/></Services>"
                              "</Configuration></ClassConfig>\n");
        ClassGlobals::InitStatic();
        PlatformRtp::ResetProcessSettings();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("mrcp", ok);
        // A fatal failure here skips the test's body but not TearDown, which then meets null
        // pointers and a socket of -1.
        ASSERT_TRUE(ok);
        // Set before the context exists, so its threads start on the hand-driven clock and no
        // timer is begun on real time.
        tarn::plat::Clock::SetSource(&m_Clock);
        m_pAsr->m_EventCallback = &MrcpSession::RecognitionEvent;
        // The context gets plain pointers to the engines, which stay the fixture's. They must
        // outlive it, which is why TearDown ends the context before the members go.
        m_pContext = std::make_unique<ServerContext>(m_pGlobals->GetFirstInstance(), &m_Tts, m_pAsr.get());
        m_pContext->StartThreads();
        // The configuration gives port 0, so the port to connect to is asked of the listener.
        m_pClient = std::make_unique<Client>(m_pContext->GetListener()->GetPort());
        // A place for the synthesizer's RTP.
        m_nRtp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_nRtp, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // No port was set before the bind, so the system picked a free one; getsockname reads it
        // back for the Transport header.
        socklen_t size = sizeof address;
        getsockname(m_nRtp, reinterpret_cast<sockaddr*>(&address), &size);
        m_nRtpPort = ntohs(address.sin_port);
    }
    // The order is the reverse of SetUp: the client leaves, then the context goes while its
    // configuration instance still exists, then the globals. The clock is given back last, so the
    // context's end still runs on m_Clock, and no pointer to it remains once the fixture is
    // destroyed.
    void TearDown() override {
        m_pClient.reset();
        m_pContext.reset();
        m_pGlobals.reset();
        tarn::plat::Clock::SetSource(nullptr);
        ::close(m_nRtp);
    }
    std::string Setup(const std::string& resource) {
        // Names the bound port for RTP and the next one for RTCP. The second is only announced,
        // not opened here.
        return SessionOf(m_pClient->Request("SETUP rtsp://127.0.0.1/" + resource + " RTSP/1.0\r\nCSeq: 1\r\n"
                                            "Transport: RTP/AVP;unicast;client_port=" + std::to_string(m_nRtpPort) +
                                            "-" + std::to_string(m_nRtpPort + 1) + "\r\n\r\n"));
    }
    MrcpSession* Session(MrcpSession::Kind kind) {
        // The kind is enough to find a session because the configuration has one channel of each.
        // The pointer stays the context's and ends with it.
        for (auto& session : m_pContext->GetSessions())
            if (session->GetKind() == kind) return session.get();
        return nullptr;
    }
    std::string ChannelLog(MrcpSession* session) {
        // The steps depend on each other: the channel's waiting work is finished first, then its
        // lines are flushed, then the file is read. In another order a line could be missing from
        // the text.
        session->GetChannel()->Drain(5000);
        TarnLog::Flush(session->GetChannel()->GetLog());
        return vesk::test::ReadFile(session->GetChannel()->GetLog()->GetFilename());
    }

    // Declared first and so destroyed last, after anything that might still read it.
    tarn::plat::ManualClock m_Clock;
    ScriptedTts m_Tts;
    std::unique_ptr<ScriptedAsr> m_pAsr = std::make_unique<ScriptedAsr>();
    std::unique_ptr<ClassGlobals> m_pGlobals;
    std::unique_ptr<ServerContext> m_pContext;
    std::unique_ptr<Client> m_pClient;
    int m_nRtp = -1;
    int m_nRtpPort = 0;
};

// The table fits 20 ms for each queued element above 100, but not less than 30 ms. 102 queued
// gives 2 * 20 = 40 and 150 gives 50 * 20 = 1000, while 101 would give 20 and is raised to 30. An
// element is 20 ms of audio, so 100 of them are the two seconds.
TEST(MrcpPacing, TheNextFetchKeepsAboutTwoSecondsQueued) {
    const struct {
        int queued;
        int wait;
    } cases[] = {{0, 30}, {101, 30}, {102, 40}, {150, 1000}};
    for (const auto& c : cases) EXPECT_EQ(c.wait, MrcpSession::NextFetchWaitMs(c.queued)) << c.queued;
}

// 20000 bytes go out as pieces of 8000, 8000 and 4000 bytes (50, 50 and
// 25 play elements), then one end element; its playing completes the SPEAK.
TEST_F(MrcpEngineTest, AudioIsFedInPiecesOfOneSecond) {
    const std::string session = Setup("synthesizer");
    ASSERT_NE("", session);
    EXPECT_NE(std::string::npos,
              m_pClient->Request(Announce("synthesizer", session, "SPEAK 3 MRCP/1.0\r\n\r\ntext")).find("IN-PROGRESS"));
    MrcpSession* synth = Session(MrcpSession::SYNTHESIZER);
    // Each timer of 30 ms fetches the next piece.
    ASSERT_TRUE(Eventually([&] {
        // Time moves only here, 10 ms a try, so the fetch timers come due while the log is being
        // watched.
        m_Clock.AdvanceMillis(10);
        return ChannelLog(synth).find("Done with this wave") != std::string::npos;
    }));
    const std::string log = ChannelLog(synth);
    // 20000 - 8000 leaves 12000, less 8000 leaves 4000, and the last piece takes the rest.
    EXPECT_NE(std::string::npos, log.find("Took next chunk, left 12000"));
    EXPECT_NE(std::string::npos, log.find("Took next chunk, left 4000"));
    EXPECT_NE(std::string::npos, log.find("Took last chunk, left 0"));
    // An element holds 160 bytes: 8000 / 160 = 50 and 4000 / 160 = 25.
    EXPECT_EQ(2u, vesk::test::Count(log, "Added 50 buffers"));
    EXPECT_EQ(1u, vesk::test::Count(log, "Added 25 buffers"));
    EXPECT_EQ(1u, vesk::test::Count(log, "Done with this wave"));
}

TEST_F(MrcpEngineTest, EngineRefusalsAndEmptySpeech) {
    const std::string session = Setup("synthesizer");
    const std::string refused = m_pClient->Request(Announce("synthesizer", session, "SPEAK 4 MRCP/1.0\r\n\r\nrefuse"));
    // The request is accepted before the engine's refusal is known to the client; the failure
    // follows as an event of its own.
    EXPECT_NE(std::string::npos, refused.find("IN-PROGRESS"));
    // This Read must come before the next Request, which returns whatever message is next and
    // would otherwise get this event in place of its reply.
    EXPECT_NE(std::string::npos, m_pClient->Read().find("Completion-Cause:002 synthesis failure"));
    EXPECT_NE(std::string::npos,
              m_pClient->Request(Announce("synthesizer", session, "SPEAK 5 MRCP/1.0\r\n\r\nnothing")).find("IN-PROGRESS"));
    const std::string complete = m_pClient->Read();
    // No audio is still a normal end: the SPEAK completes although the clock is not moved in this
    // test.
    EXPECT_NE(std::string::npos, complete.find("SPEAK-COMPLETE 5 COMPLETE"));
    EXPECT_NE(std::string::npos, complete.find("Completion-Cause:000 normal"));
}

TEST_F(MrcpEngineTest, GrammarsResultsAndAudioOnlyWhileRecognizing) {
    const std::string session = Setup("recognizer");
    ASSERT_NE("", session);
    MrcpSession* recognizer = Session(MrcpSession::RECOGNIZER);
    // One good and one bad part in a single request: the reply has to report a failure even though
    // the first grammar was taken.
    const std::string grammars =
        "DEFINE-GRAMMAR 6 MRCP/1.0\r\nContent-Type: multipart/mixed; boundary=\"g\"\r\n\r\n--g\r\nContent-Id: good\r\n\r\n"
        "<grammar/>\r\n--g\r\nContent-Id: bad\r\n\r\n<grammar/>\r\n--g--\r\n";
    const std::string defined = m_pClient->Request(Announce("recognizer", session, grammars));
    EXPECT_NE(std::string::npos, defined.find("MRCP/1.0 6 200 COMPLETE\r\nCompletion-Cause: 005 gram-comp-failure"));
    // A result while not recognizing is dropped.
    MrcpSession::RecognitionEvent(recognizer, AsrBase::kEventResult, "early");
    EXPECT_NE(std::string::npos,
              m_pClient->Request(Announce("recognizer", session, "RECOGNIZE 42 MRCP/1.0\r\n\r\n")).find("42 200 IN-PROGRESS"));
    // The reply can arrive before the session counts as recognizing, and a result given in that
    // gap would be dropped.
    ASSERT_TRUE(Eventually([&] { return recognizer->IsRecognizing(); }));
    MrcpSession::RecognitionEvent(recognizer, AsrBase::kEventResult, "<result>no-match</result>");
    const std::string noMatch = m_pClient->Read();
    EXPECT_NE(std::string::npos, noMatch.find("RECOGNITION-COMPLETE 42 COMPLETE MRCP/1.0\r\nCompletion-Cause: 001 no-match"));
    EXPECT_NE(std::string::npos, noMatch.find("Content-Length: 0\r\n\r\n"));
    // Shows that the early result was discarded, not kept for the next recognition.
    EXPECT_EQ(std::string::npos, noMatch.find("early"));
    m_pClient->Request(Announce("recognizer", session, "RECOGNIZE 43 MRCP/1.0\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return recognizer->IsRecognizing(); }));
    const std::string result = "<result>yes</result>";
    MrcpSession::RecognitionEvent(recognizer, AsrBase::kEventResult, result);
    const std::string success = m_pClient->Read();
    EXPECT_NE(std::string::npos, success.find("Completion-Cause: 000 success"));
    // The result has 20 characters and the length is 22, so the body is two bytes longer than the
    // result it begins with.
    EXPECT_NE(std::string::npos, success.find("Content-Length: " + std::to_string(result.size() + 2) + "\r\n\r\n" + result));
    // A second result of the same recognition is not reported.
    MrcpSession::RecognitionEvent(recognizer, AsrBase::kEventResult, result);
    int length = 160;
    int payload = 0;
    const char audio[160] = {};
    MrcpSession::AudioHook(recognizer, audio, length, payload);
    // The recognition ended with its result, so the 160 bytes given to the hook must not reach the
    // engine.
    EXPECT_EQ(0, m_pAsr->m_nAudio.load());
}

}  // namespace
