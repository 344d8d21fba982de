// The MRCP link between the channels' controllers and a fake speech server
// on 127.0.0.1: whole transactions, routing of replies and server events,
// pings and reconnection, one connection per session, many writers on one
// connection, and what tshark reads of the requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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
#include "ClassSession.h"
#include "FakeMrcpServer.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "ManagerProcess.h"
#include "MrcpClient.h"
#include "MrcpCommunicator.h"
#include "MrcpSession.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnTimer.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using vesk::test::Eventually;
using vesk::test::FakeMrcpServer;

// The server keeps its answer to the method.
FakeMrcpServer::Script NoAnswer() {
    FakeMrcpServer::Script script;
    script.noAnswer = true;
    return script;
}

// The server answers the method with a body of bytes.
FakeMrcpServer::Script OversizedAnswer(size_t bytes) {
    FakeMrcpServer::Script script;
    script.oversizedBody = bytes;
    return script;
}

// One response event as Observer saw it. The strings are its own, so a test can read them after
// the channel has gone on to the next event.
struct Seen {
    int channel;
    int event;
    std::vector<std::string> data;
    std::string reply;
};
// Guards g_seen: events are added on a delivery thread while the test's thread reads and counts
// them.
std::mutex g_seenMutex;
std::vector<Seen> g_seen;

// Start installs this as ClassChannel::m_EventObserver. Events other than the two responses are
// dropped here, because the tests count exact numbers of responses per channel.
long Observer(ClassEvent event, ClassChannel* channel) {
    if (event != CE_RECOGNIZER_RESPONSE && event != CE_SYNTHESIZER_RESPONSE) return 0;
    std::lock_guard<std::mutex> hold(g_seenMutex);
    g_seen.push_back({channel->GetNumber(), event, channel->GetEventData(), channel->GetEventReply()});
    return 0;
}

// Returns a copy in order of arrival, so index 0 is the channel's first response since the test
// began and the lock is not held while the test looks at it.
std::vector<Seen> SeenOn(int channel) {
    std::lock_guard<std::mutex> hold(g_seenMutex);
    std::vector<Seen> out;
    for (const Seen& seen : g_seen) {
        if (seen.channel == channel) out.push_back(seen);
    }
    return out;
}

// Counts over the channels together, for the test with two hundred sessions, where waiting on one
// channel would say nothing of the others.
size_t SeenCount() {
    std::lock_guard<std::mutex> hold(g_seenMutex);
    return g_seen.size();
}

// The third item of a speak request. Its Instance must be the name that Start gives the Tts
// service in class.xml.
const char* const kSpeak = "ServerType=\"speechsynthesizer\" Instance=\"tts\" HostIpAddress=\"127.0.0.1\" PortRange=\"4000\"";
// The same for the recognizer. ContentId g1 is the name under which the tests load a grammar and
// then ask for it as session:g1.
const char* const kRecog =
    "ServerType=\"speechrecognizer\" Instance=\"asr\" HostIpAddress=\"127.0.0.1\" PortRange=\"4002\" "
    "ContentType=\"application/srgs+xml\" ContentId=\"g1\" TargetRequest=\"3\"";

// Returns what the command wrote to its standard output. A pipe that did not open also gives an
// empty string, so the caller looks for text that must be there.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

class SpeechlaneTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The death test at the end has no fixture and
    // makes this call itself.
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }

    // Also runs when an ASSERT in Start has failed, so the process may not exist yet. The process
    // is shut down and destroyed before the globals, and the observer and the clock are taken away
    // after both.
    void TearDown() override {
        if (m_pProcess) m_pProcess->Shutdown();
        m_pProcess.reset();
        m_pGlobals.reset();
        ClassChannel::m_EventObserver = nullptr;  // no channel is left to read it
        tarn::plat::Clock::SetSource(nullptr);
        std::lock_guard<std::mutex> hold(g_seenMutex);
        // The list is global and outlives the fixture: without this the next test's counts would
        // begin above zero.
        g_seen.clear();
    }

    // agent: remote channels with the controller; tts and asr: the link to
    // the fake server.
    void Start(int capacity = 2, const std::string& service = "") {
        // The clock is put in place before the globals, the process and the clients are made, so
        // that they start on the test's time. TearDown takes it out again, since it is a member of
        // the fixture.
        tarn::plat::Clock::SetSource(&m_Clock);
        // The service text is glued on right after a closing quote, so it must begin with a space,
        // as in the PingInterval a test passes. It goes to both tts and asr.
        const std::string server = " Host=\"127.0.0.1\" Port=\"" + std::to_string(m_Server.Port()) + "\"" + service;
        const std::string count = " Capacity=\"" + std::to_string(capacity) + "\"";
        vesk::test::WriteFile(
            "class.xml",
            "<VeskConfig><Configuration Name=\"well\"><Environment/><Services>"
            "<Agent Instance=\"agent\" CallControl=\"remote\" Controller=\"speechhub\"" + count + "/>"
            "<Tts Instance=\"tts\" Capability=\"Speak,tts-a\" Adapter=\"acme\"" + count + server + "/>"
            "<Asr Instance=\"asr\" Capability=\"Recognize,asr-a\"" + count + server + "/>"
            "</Services></Configuration></VeskConfig>\n");
        // tts's adapter (it names the set-parameters that may go).
        std::filesystem::copy_file(
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lib_mrcp_adapter_acme.so",
            "lib_mrcp_adapter_acme.so", std::filesystem::copy_options::overwrite_existing);
        // Several tests run in one process, so static state is put back before new globals are
        // built.
        ClassControllerMrcp::ResetStatics();
        ClassGlobals::InitStatic();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("well", ok);
        ASSERT_TRUE(ok);
        m_pProcess = std::make_unique<ManagerProcess>();
        // A static count, set to zero before the three clients of this test are made.
        ClassClient::m_nClients = 0;
        // Installed before any client exists, so no response can be missed.
        ClassChannel::m_EventObserver = &Observer;
        // The fixture holds these three clients as plain pointers and does not delete them. Tests
        // use them only until TearDown shuts the process down.
        m_pAgent = new ClassClient(m_pProcess->AddManager("agent", "chanbridge"));
        m_pTts = new MrcpClient(m_pProcess->AddManager("tts", "speechlane"));
        m_pAsr = new MrcpClient(m_pProcess->AddManager("asr", "speechlane"));
        // Time stands still unless the test moves it, so start-up is driven by hand: three rounds
        // of one second, with the three timers woken in each.
        for (int i = 0; i < 3; ++i) {
            m_Clock.AdvanceMillis(1000);
            for (ClassClient* client : {m_pAgent, static_cast<ClassClient*>(m_pTts), static_cast<ClassClient*>(m_pAsr)})
                client->GetTimer()->Wake();
        }
        // The clock no longer moves here. The timers are woken again on each try until the three
        // clients report that they are initialized.
        ASSERT_TRUE(Eventually([&] {
            for (ClassClient* client : {m_pAgent, static_cast<ClassClient*>(m_pTts), static_cast<ClassClient*>(m_pAsr)})
                client->GetTimer()->Wake();
            return m_pAgent->IsInitialized() && m_pTts->IsInitialized() && m_pAsr->IsInitialized();
        }));
        // Being initialized is not enough: both links must also report their service as up before
        // a request is sent.
        ASSERT_TRUE(Eventually([&] {
            return m_pProcess->GetManager("tts")->GetStatus() == SERVICE_UP &&
                   m_pProcess->GetManager("asr")->GetStatus() == SERVICE_UP;
        }));
        // The process's records of the services follow their status: a
        // transaction finds its service only once they say it is up.
        ASSERT_TRUE(Eventually([&] {
            RemoteService found;
            return m_pProcess->FindRemote({"Speak"}, found, nullptr, true) != nullptr &&
                   m_pProcess->FindRemote({"Recognize"}, found, nullptr, true) != nullptr;
        }));
    }

    // The tests use one index both here and in SeenOn, which compares it with GetNumber(), so a
    // session's index and its channel's number have to agree.
    ClassChannel* Channel(int index) { return m_pAgent->GetSession(index)->GetChannel(); }
    // An ASSERT in a helper leaves the helper only: the test goes on after a failed start, with
    // the failure recorded.
    void Begin(int index) {
        ASSERT_NE(m_pProcess->GetManager("agent")->TransactionStart("", nullptr, m_pAgent->GetSession(index)), nullptr);
    }
    // The items are the operation, its content and the attributes, in that order. The tests send
    // code 25 with synthesizer operations and 24 with recognizer ones. Nothing here waits for the
    // answer, so a test follows up with WaitEvents or WaitForRequests.
    void Request(int index, int code, const std::vector<std::string>& items) {
        auto* bag = new TarnParameters(__FILE__, __LINE__);
        bag->m_Items = items;
        Channel(index)->SubmitClientRequest(code, bag);
    }
    // The count is the channel's total since the test began, not the number of new events: a
    // set-up makes 1, a speak after it makes 3.
    bool WaitEvents(int index, size_t count) {
        return Eventually([&] { return SeenOn(index).size() >= count; });
    }
    // Flushes first, so that lines still held in memory can be found. It then looks through the
    // regular files below the working directory, and a caller need not know a log's name.
    bool LogHas(const std::string& piece) {
        TarnLog::FlushAll();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
            if (entry.is_regular_file() && vesk::test::ReadFile(entry.path().string()).find(piece) != std::string::npos)
                return true;
        }
        return false;
    }
    MrcpSession* TtsSession(int index) { return m_pTts->GetMrcpSessions().at(index); }
    // tts and asr each hold a connection to the server: tts's is the one
    // that carried the first request.
    int TtsConnection() { return m_Server.Requests().at(0).connection; }

    // Members are destroyed in reverse order, so the server and the clock, declared first, outlive
    // the globals and the process that use them.
    FakeMrcpServer m_Server;
    tarn::plat::ManualClock m_Clock;
    std::unique_ptr<ClassGlobals> m_pGlobals;
    std::unique_ptr<ManagerProcess> m_pProcess;
    ClassClient* m_pAgent = nullptr;
    MrcpClient* m_pTts = nullptr;
    MrcpClient* m_pAsr = nullptr;
};

TEST_F(SpeechlaneTest, ASpeakTransactionRoundTrip) {
    Start();
    Begin(0);
    Request(0, 25, {"BeginTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(WaitEvents(0, 1));
    Request(0, 25, {"VeskSpeak", "<speak>hello</speak>", kSpeak});
    // One speak brings two events, IN-PROGRESS and then SPEAK-COMPLETE, on top of the one from the
    // set-up: 1 + 2 = 3.
    ASSERT_TRUE(WaitEvents(0, 3));
    Request(0, 25, {"EndTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(WaitEvents(0, 4));
    std::vector<Seen> seen = SeenOn(0);
    for (const Seen& one : seen) EXPECT_EQ(one.data, std::vector<std::string>{"CE_SYNTHESIZER_RESPONSE"});
    EXPECT_NE(seen[0].reply.find("a=rtpmap:0"), std::string::npos);
    EXPECT_NE(seen[1].reply.find(" 200 IN-PROGRESS"), std::string::npos);
    EXPECT_NE(seen[2].reply.find("SPEAK-COMPLETE"), std::string::npos);
    EXPECT_EQ(seen[3].reply.compare(0, 15, "RTSP/1.0 200 OK"), 0);
    // The MRCP session's transaction ended with the teardown answer.
    ASSERT_TRUE(Eventually([&] { return !TtsSession(0)->m_bInTransaction; }));
    // The id the server gave is remembered after the end, so that a late message naming it can be
    // told from one for a live session.
    EXPECT_TRUE(m_pTts->IsOldSession("fake1"));
    // The requests the server framed, with the server's address in place.
    ASSERT_EQ(m_Server.RequestCount(), 3u);
    const auto speakRequests = m_Server.Requests();
    char token[32];
    snprintf(token, sizeof(token), "127.000.000.001:%05u", m_Server.Port());
    EXPECT_EQ(speakRequests[0].text.find(std::string("SETUP rtsp://") + token + "/synthesizer RTSP/1.0\r\n"), 0u);

    // The other synthesizer requests, and the recognizer's.
    Request(0, 25, {"BeginTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(WaitEvents(0, 5));
    Request(0, 25, {"SetParamsSpeak", "speedvsaccuracy=0.5", kSpeak});
    Request(0, 25, {"KillSpeak", "", kSpeak});
    Request(0, 25, {"BargeSpeak", "", std::string(kSpeak) + " ProxySyncId=\"p1\""});
    Request(0, 25, {"EndTransactionSpeak", "", kSpeak});
    // Four events so far, one for the new set-up and one for each of the four requests sent
    // without waiting in between: 4 + 1 + 4 = 9.
    ASSERT_TRUE(WaitEvents(0, 9));
    Request(0, 24, {"BeginTransactionRecog", "", kRecog});
    ASSERT_TRUE(WaitEvents(0, 10));
    Request(0, 24, {"VeskLoadGrammar", "<grammar>yes</grammar>", kRecog});
    Request(0, 24, {"VeskRecognize", "session:g1", kRecog});
    Request(0, 24, {"StartRecogTimers", "", kRecog});
    Request(0, 24, {"EndTransactionRecog", "", kRecog});
    // Three requests from the first transaction, five from the second and five from the recognizer
    // make 13.
    ASSERT_TRUE(m_Server.WaitForRequests(13));
    EXPECT_EQ(m_Server.MalformedCount(), 0);
    const auto requests = m_Server.Requests();

    // tshark reads every request as RTSP, none malformed.
    std::string hex;
    // Builds the dump that text2pcap reads: an offset in hex, then up to 16 bytes a line. The
    // offset starts at 000000 for each request, and that is what makes text2pcap begin a new
    // packet.
    for (const auto& request : requests) {
        char line[24];
        for (size_t i = 0; i < request.text.size(); ++i) {
            if (i % 16 == 0) {
                snprintf(line, sizeof(line), "%s%06zx", i == 0 ? "" : "\n", i);
                hex += line;
            }
            // Without the cast a byte of 0x80 or more could be sign-extended where char is signed,
            // and print as ffffff80 instead of 80.
            snprintf(line, sizeof(line), " %02x", static_cast<unsigned char>(request.text[i]));
            hex += line;
        }
        hex += "\n";
    }
    vesk::test::WriteFile("mrcp.hex", hex);
    const std::string port = std::to_string(m_Server.Port());
    // text2pcap puts made-up TCP headers before each request, from port 40000 to the server's
    // port. That port is then named to tshark as RTSP, since it is not the usual one.
    ASSERT_EQ(system(("text2pcap -q -T 40000," + port + " mrcp.hex mrcp.pcap").c_str()), 0);
    const std::string decoded = Shell("tshark -r mrcp.pcap -d tcp.port==" + port +
                                      ",rtsp -T fields -e rtsp.method -e rtsp.content-length -e _ws.malformed 2>/dev/null");
    // The first letter is left out so that the search matches both Malformed and malformed.
    EXPECT_EQ(decoded.find("alformed"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("SETUP\t"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("ANNOUNCE\t"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("TEARDOWN"), std::string::npos) << decoded;
    // With -T fields tshark prints one line per packet, so counting line ends counts packets.
    size_t lines = 0;
    for (char c : decoded) lines += c == '\n';
    EXPECT_EQ(lines, 13u) << decoded;  // one RTSP request per packet
}

TEST_F(SpeechlaneTest, ARecognitionRoundTripCarriesTheServerAddressAndTheResult) {
    Start();
    Begin(0);
    Request(0, 24, {"BeginTransactionRecog", "", kRecog});
    ASSERT_TRUE(WaitEvents(0, 1));
    // Unlike a speak event, the recognizer's set-up event has a second data item, which begins
    // with the server's address.
    EXPECT_EQ(SeenOn(0)[0].data, (std::vector<std::string>{"CE_RECOGNIZER_RESPONSE", "127.0.0.1:6002:101"}));
    Request(0, 24, {"VeskLoadGrammar", "<grammar>yes</grammar>", kRecog});
    Request(0, 24, {"VeskRecognize", "session:g1", kRecog});
    Request(0, 24, {"StartRecogTimers", "", kRecog});
    Request(0, 24, {"EndTransactionRecog", "", kRecog});
    // set-up, grammar, IN-PROGRESS, START-OF-SPEECH, RECOGNITION-COMPLETE,
    // timers, teardown.
    ASSERT_TRUE(WaitEvents(0, 7));
    const std::vector<Seen> seen = SeenOn(0);
    // Searches the whole list instead of one position, because the answer to the timers request
    // may come before or after the recognition result.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& one) {
        return one.reply.find("RECOGNITION-COMPLETE") != std::string::npos &&
               one.reply.find("<instance>yes</instance>") != std::string::npos;
    }));
    // The teardown answer must have been handled before the commands run, or the session would
    // still be in the list they print.
    ASSERT_TRUE(Eventually([&] { return !m_pAsr->GetMrcpSessions()[0]->m_bInTransaction; }));
    m_pAsr->HandleCommand({"client", "asr", "timing"});
    m_pAsr->HandleCommand({"client", "asr", "sessions"});
    // The clock did not move between the set-up request and its answer, so the one set-up is
    // counted under a duration of 0.
    EXPECT_TRUE(LogHas("Duration  0 -        1 times"));
    EXPECT_TRUE(LogHas("Total 0 sessions at"));
}

TEST_F(SpeechlaneTest, RepliesGoByCSeqAndEventsBySessionId) {
    Start();
    Begin(0);
    Request(0, 25, {"BeginTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(WaitEvents(0, 1));
    EXPECT_EQ(TtsSession(0)->GetRtspId(), "fake1");  // the SETUP answer by CSeq, then its id attached
    // SPEAK unanswered: its CSeq stays in the table while an event that
    // happens to carry the same CSeq goes by its session id.
    m_Server.SetScript("SPEAK", NoAnswer());
    Request(0, 25, {"VeskSpeak", "x", kSpeak});
    ASSERT_TRUE(m_Server.WaitForRequests(2));
    const std::string speak = m_Server.Requests()[1].text;
    // Takes the text between the header's name and the line end. With the name at 60 and the line
    // end at 68, the length is 68 - 60 - 6 = 2, as for a CSeq of 42.
    const std::string cseq = speak.substr(speak.find("CSeq: ") + 6, speak.find("\r\n", speak.find("CSeq: ")) - speak.find("CSeq: ") - 6);
    // One request waits for its answer, the SPEAK, and one session id is known, fake1.
    EXPECT_EQ(m_pTts->GetSizes(), "Seq 1, Sess 1, Old 0, Caps 2");
    // Content-Length must match the body for the framer to cut it rightly: 34 characters and three
    // line ends of two make 40.
    m_Server.SendRaw("ANNOUNCE rtsp://127.0.0.1/synthesizer RTSP/1.0\r\nCSeq: " + cseq +
                     "\r\nSession: fake1\r\nContent-Length: 40\r\n\r\nSPEAK-COMPLETE 2 COMPLETE MRCP/1.0\r\n\r\n\r\n", TtsConnection());
    ASSERT_TRUE(WaitEvents(0, 2));
    // Still one waiting: the event with the same CSeq reached the channel but did not use up the
    // SPEAK's entry. The real answer sent next does, and takes Seq to 0.
    EXPECT_EQ(m_pTts->GetSizes(), "Seq 1, Sess 1, Old 0, Caps 2");
    m_Server.SendRaw("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: fake1\r\n\r\n", TtsConnection());
    ASSERT_TRUE(WaitEvents(0, 3));
    EXPECT_EQ(m_pTts->GetSizes(), "Seq 0, Sess 1, Old 0, Caps 2");

    // A ping answer and a version 2 message go nowhere.
    m_Server.SendRaw("RTSP/1.0 200 OK\r\nCSeq: 990000005\r\n\r\nMRCP/2.0 0000000061 5 200 COMPLETE\r\nChannel-Identifier: c\r\n\r\n", TtsConnection());
    // Read on the link's own thread, in no order with what the channel does next.
    ASSERT_TRUE(Eventually([&] { return LogHas("Ping reply") && LogHas("Session cleared or not found - transm ignored"); }));
    // A teardown that the server does not answer yet: the end of the
    // transaction waits for the answer.
    m_Server.SetScript("TEARDOWN", NoAnswer());
    Request(0, 25, {"EndTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(m_Server.WaitForRequests(3));
    // The server may have the request before the session has noted its number. The answer made
    // below needs that number, so the test waits for it.
    ASSERT_TRUE(Eventually([&] { return TtsSession(0)->GetTeardownSeq() != 0; }));
    // Called by the test itself, while the answer is still held back, to show that the session
    // stays in its transaction.
    TtsSession(0)->TransactionEnd();
    EXPECT_TRUE(TtsSession(0)->m_bInTransaction);
    EXPECT_TRUE(LogHas("End of transaction, but no teardown yet, will wait"));
    EXPECT_EQ(SeenOn(0).size(), 3u);
    m_Server.SendRaw("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(TtsSession(0)->GetTeardownSeq()) +
                     "\r\nSession: fake1\r\n\r\n", TtsConnection());
    ASSERT_TRUE(Eventually([&] { return !TtsSession(0)->m_bInTransaction; }));

    // An answer that names the ended session is ignored as old.
    Begin(0);
    m_Server.SetScript("SETUP", NoAnswer());
    Request(0, 25, {"BeginTransactionSpeak", "", kSpeak});
    // The fourth request of the test, after a SETUP, a SPEAK and a TEARDOWN, and so at index 3
    // below.
    ASSERT_TRUE(m_Server.WaitForRequests(4));
    const std::string setup = m_Server.Requests()[3].text;
    const size_t at = setup.find("CSeq: ") + 6;
    // The CSeq is the one the new SETUP waits on, but the session id belongs to the ended
    // transaction. The id decides, and the answer is dropped.
    m_Server.SendRaw("RTSP/1.0 200 OK\r\nCSeq: " + setup.substr(at, setup.find("\r\n", at) - at) +
                     "\r\nSession: fake1\r\n\r\n", TtsConnection());
    ASSERT_TRUE(Eventually([&] { return LogHas("Old session, packet ignored"); }));
    // The teardown answer's event reaches the agent on its service's own
    // delivery thread.
    EXPECT_TRUE(Eventually([&] { return SeenOn(0).size() >= 4u; }));
    EXPECT_EQ(SeenOn(0).size(), 4u);  // the teardown answer's event, nothing since
}

// The caller's side ended before the server answered our teardown: the
// answer finds no peer, which is the normal end (no error counted).
TEST_F(SpeechlaneTest, TheTeardownAnswerAfterTheCallersSideEndedIsNoError) {
    Start();
    Begin(0);
    Request(0, 25, {"BeginTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(WaitEvents(0, 1));
    m_Server.SetScript("TEARDOWN", NoAnswer());
    Request(0, 25, {"EndTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(Eventually([&] { return TtsSession(0)->GetTeardownSeq() != 0; }));
    // The peer is read before it is forgotten, because ForgetPeer needs its manager and id.
    const VeskSession::Peer peer = TtsSession(0)->GetPeer("default");
    ASSERT_TRUE(peer);
    TtsSession(0)->ForgetPeer(peer.manager, peer.id);
    // Taken after the peer is gone and before the answer is sent, so a difference at the end could
    // come only from what happens after this point.
    const long errors = m_pTts->GetManager()->m_nErrors.load();
    m_Server.SendRaw("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(TtsSession(0)->GetTeardownSeq()) +
                     "\r\nSession: fake1\r\n\r\n", TtsConnection());
    ASSERT_TRUE(Eventually([&] { return !TtsSession(0)->m_bInTransaction; }));
    EXPECT_EQ(m_pTts->GetManager()->m_nErrors.load(), errors);
}

TEST_F(SpeechlaneTest, ALateSetUpAnswerIsNotCountedAndAnEmptyEndEndsAtOnce) {
    Start();
    m_Server.SetScript("SETUP", NoAnswer());
    Begin(0);
    Request(0, 25, {"BeginTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(m_Server.WaitForRequests(1));
    // Moved between the request and its answer, so the link measures a set-up of 100 seconds. The
    // caller still gets its event, but the duration is logged and left out of the list.
    m_Clock.AdvanceSeconds(100);
    const std::string setup = m_Server.Requests()[0].text;
    const size_t at = setup.find("CSeq: ") + 6;
    m_Server.SendRaw("RTSP/1.0 200 OK\r\nCSeq: " + setup.substr(at, setup.find("\r\n", at) - at) +
                     "\r\nSession: late\r\nContent-Length: 20\r\n\r\na=rtpmap:0 pcmu/8000", TtsConnection());
    ASSERT_TRUE(WaitEvents(0, 1));
    EXPECT_TRUE(LogHas("Incorrect setup duration 100"));
    EXPECT_TRUE(m_pTts->GetSetupDurations().empty());

    // No set-up answer on channel 1: its end has nothing to send and ends
    // the MRCP session's transaction without waiting for a time-out.
    Begin(1);
    Request(1, 25, {"BeginTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(Eventually([&] { return m_Server.CountOf("SETUP") == 2; }));
    // The session must be in its transaction before the end is sent, or the wait below would be
    // met by a session that had not begun.
    ASSERT_TRUE(Eventually([&] { return TtsSession(1)->m_bInTransaction.load(); }));
    Request(1, 25, {"EndTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(Eventually([&] { return !TtsSession(1)->m_bInTransaction; }));
    // Channel 0 was not ended and channel 1 had no session on the server to tear down.
    EXPECT_EQ(m_Server.CountOf("TEARDOWN"), 0u);
}

TEST_F(SpeechlaneTest, MissedPingsAndALostServerEndTransactionsAndReconnect) {
    // Set before Start, so that not even the first ping is answered.
    m_Server.SetScript("DESCRIBE", NoAnswer());
    Start(2, " PingInterval=\"30\"");
    Begin(0);
    Request(0, 25, {"BeginTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(WaitEvents(0, 1));
    ClassSession* agent = m_pAgent->GetSession(0);
    // The port is filled up to five digits, as in the requests. The CSeq stops before its last
    // digit, so the text fits successive pings, such as 990000001 and 990000002.
    const std::string ping = "DESCRIBE rtsp://127.000.000.001:" +
                             std::string(5 - std::to_string(m_Server.Port()).size(), '0') +
                             std::to_string(m_Server.Port()) + " RTSP/1.0 \r\nCSeq: 99000000";
    // Two links ping once per 30 seconds, so the server's total is 2, 4 and then 6. Waiting for it
    // before moving the clock keeps two intervals from running together.
    for (size_t round = 1; round <= 3; ++round) {
        m_Clock.AdvanceSeconds(30);
        // tts and asr each ping their connection.
        ASSERT_TRUE(Eventually([&] { return m_Server.CountOf(ping) == 2 * round; }));
    }
    // The third unanswered ping closes the connection: every open
    // transaction ends (the agent is told) and the link connects again.
    ASSERT_TRUE(Eventually([&] { return !TtsSession(0)->m_bInTransaction && agent->m_bEndRequested.load(); }));
    // Two connections from the start and two made after the missed pings.
    ASSERT_TRUE(Eventually([&] { return m_Server.AcceptedConnections() == 4; }));
    EXPECT_TRUE(LogHas("Closing server - missing pings"));

    // The server goes away: the link retries, raises its alarm and clears
    // it once the server is back.
    m_Server.Stop();
    ASSERT_TRUE(Eventually([&] { return LogHas("Unable to connect to MRCP server"); }));
    // The links keep the port they read from class.xml, so the server has to come back on the same
    // one.
    ASSERT_TRUE(m_Server.Start());
    // At least one more connection from each of the two links: 4 + 2 = 6.
    ASSERT_TRUE(Eventually([&] { return m_Server.AcceptedConnections() >= 6; }));
    ASSERT_TRUE(Eventually([&] { return LogHas("!Connected to MRCP server") || LogHas("Connected to MRCP server, host"); }));
    EXPECT_TRUE(LogHas("Closing server - Single socket disconnect"));
    ASSERT_TRUE(Eventually([&] { return m_pProcess->GetManager("tts")->GetStatus() == SERVICE_UP; }));
}

TEST_F(SpeechlaneTest, AnOversizedMessageClosesTheConnection) {
    m_Server.SetScript("SPEAK", OversizedAnswer(2 * 1024 * 1024));
    Start();
    Begin(0);
    Request(0, 25, {"BeginTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(WaitEvents(0, 1));
    Request(0, 25, {"VeskSpeak", "x", kSpeak});
    ASSERT_TRUE(Eventually([&] { return LogHas("Closing server - oversized packet"); }));
    ASSERT_TRUE(Eventually([&] { return !TtsSession(0)->m_bInTransaction; }));
    // Two connections from the start and one new one for tts. The connection of asr did not carry
    // the large message and stays open.
    ASSERT_TRUE(Eventually([&] { return m_Server.AcceptedConnections() == 3; }));
}

TEST_F(SpeechlaneTest, SixteenWritersShareOneConnectionCleanly) {
    m_Server.SetScript("X-LOAD", NoAnswer());
    Start();
    MrcpSession* session = TtsSession(0);
    std::vector<std::thread> writers;
    std::set<std::string> sent;
    std::mutex sentMutex;
    // Sixteen threads of 100 messages make the 1600 awaited below. Thread 3's message 7 has the
    // number 3007, CSeq 103007 and a filler of 2307 letters d, so mixed writes would show in the
    // text or its length.
    for (int t = 0; t < 16; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::string body = "X-LOAD " + std::to_string(t * 1000 + i) + " MRCP/1.0\r\n\r\n" +
                                         std::string(2000 + t * 100 + i, static_cast<char>('a' + t));
                const std::string text = "ANNOUNCE rtsp://000.000.000.000:00000/synthesizer RTSP/1.0\r\nCSeq: " +
                                         std::to_string(100000 + t * 1000 + i) + "\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body;
                m_pTts->SendRequestText(text, MM_REQUEST, session);
                // Held only for the set, not for the send above, so that the writers really do
                // meet on the connection.
                std::lock_guard<std::mutex> hold(sentMutex);
                // The server receives the text with its own address in place of the zeros, so that
                // form is kept for the comparison.
                sent.insert(m_pTts->ResolveHostToken(text));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    ASSERT_TRUE(m_Server.WaitForRequests(1600));
    EXPECT_EQ(m_Server.MalformedCount(), 0);
    // Sets, because the order in which the threads' messages arrive is not fixed.
    std::set<std::string> received;
    for (const auto& request : m_Server.Requests()) received.insert(request.text);
    EXPECT_EQ(received, sent);

    // A version 2 placeholder carries no CSeq: nothing waits for its answer.
    m_pAsr->SendRequestText("Placeholder Init, port=4000\r\n", MM_REQUEST, m_pAsr->GetMrcpSessions()[0]);
    EXPECT_EQ(m_pAsr->GetSizes(), "Seq 0, Sess 0, Old 0, Caps 2");
}

TEST_F(SpeechlaneTest, OneConnectionPerSessionForTwoHundredSessions) {
    Start(200, " SingleSocket=\"False\"");
    for (int i = 0; i < 200; ++i) {
        Begin(i);
        Request(i, 25, {"BeginTransactionSpeak", "", kSpeak});
    }
    ASSERT_TRUE(Eventually([&] { return SeenCount() >= 200; }, 60));
    for (int i = 0; i < 200; ++i) Request(i, 25, {"VeskSpeak", "hi", kSpeak});
    // Set-up gives 1 event per channel and speak 2 more: 200 * 3 = 600. The teardowns bring it to
    // 800.
    ASSERT_TRUE(Eventually([&] { return SeenCount() >= 600; }, 60));
    for (int i = 0; i < 200; ++i) Request(i, 25, {"EndTransactionSpeak", "", kSpeak});
    ASSERT_TRUE(Eventually([&] { return SeenCount() >= 800; }, 60));
    // One per session and none besides: with SingleSocket off, tts and asr open no shared
    // connection at start-up.
    EXPECT_EQ(m_Server.AcceptedConnections(), 200);
    EXPECT_EQ(m_Server.MalformedCount(), 0);
    m_Clock.AdvanceSeconds(100);  // connections of their own are not pinged
    EXPECT_EQ(m_Server.CountOf("DESCRIBE"), 0u);
    ASSERT_TRUE(Eventually([&] { return m_Server.OpenConnections() == 0; }));  // closed after each teardown

    // A session's connection that the server closes ends that session.
    Begin(0);
    Request(0, 25, {"BeginTransactionSpeak", "", kSpeak});
    // Channel 0 had four events from its first transaction, and the new set-up brings the fifth.
    // Its connection is open by then and can be closed by the server.
    ASSERT_TRUE(Eventually([&] { return SeenOn(0).size() >= 5; }));
    m_Server.CloseConnections();
    ASSERT_TRUE(Eventually([&] { return LogHas("Closed socket"); }));
}

TEST_F(SpeechlaneTest, ServerAddressesInRepliesBecomeTheConfiguredOne) {
    Start();
    const std::string rewritten = m_pTts->GetCommunicator()->RewriteReply(
        "v=0\r\no=- 1 1 IN IP4 10.9.9.9\r\nc=IN IP4 10.9.9.9\r\nm=audio 6000 RTP/AVP 0\r\n");
    // " IN IP4 " in the origin line; the connection line ("c=IN IP4") stays.
    EXPECT_EQ(rewritten, "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\nc=IN IP4 10.9.9.9\r\nm=audio 6000 RTP/AVP 0\r\n");
}

TEST(SpeechlaneDeathTest, APortOfZeroEndsTheProcess) {
    // The body runs in a child process, so the exit does not end the test program. It has no
    // fixture and sets up its own clock, globals and process.
    EXPECT_EXIT(
        {
            tarn::plat::ManualClock clock;
            tarn::plat::Clock::SetSource(&clock);
            TarnGlobals::InitStatic();
            vesk::test::WriteFile("class.xml",
                                  "<VeskConfig><Configuration Name=\"well\"><Services>"
                                  "<Tts Instance=\"tts\" Capability=\"Speak\" Capacity=\"1\" Host=\"127.0.0.1\" "
                                  "Port=\"0\"/></Services></Configuration></VeskConfig>\n");
            ClassGlobals::InitStatic();
            bool ok = false;
            ClassGlobals globals("well", ok);
            ManagerProcess process;
            auto* client = new MrcpClient(process.AddManager("tts", "speechlane"));
            for (;;) {
                // The loop has no end of its own: it moves time and wakes the timer until the
                // process exits with 155.
                clock.AdvanceMillis(1000);
                client->GetTimer()->Wake();
                // Real time, not the test's clock, so that other threads get to run between
                // rounds.
                tarn::plat::SleepMillis(100);
            }
        },
        ::testing::ExitedWithCode(155), "");
}

}  // namespace
