// A call on the VoiceXML service in process, driven the way the call
// handler and the speech controller drive it: the exact requests that go
// out for a page of file prompts, a hang-up in the middle of a prompt, the
// two speech endpoint sequences, and a synthesizer that never answers.
#include <atomic>
#include <memory>
#include <thread>

#include "ManagerMsg.h"
#include "VxiFixture.h"
#include "VxiTalkItem.h"

namespace {

using vxitest::Request;
using vxitest::VxiFixture;

const char* const kTwoPrompts =
    "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\"><form><block>"
    "<prompt><audio src=\"one.ulaw\"/></prompt><prompt><audio src=\"two.ulaw\"/></prompt>"
    "</block></form></vxml>\n";

const char* const kCallData = "<calldata uri=\"two\" ani=\"5550001\" dnis=\"5550002\" cc=\"true\">";

// The page results counted when the session's hang-up went out (-1: none
// went out): whoever sees the call end must find its page's result counted.
std::atomic<long> g_nCountedAtHangup{-1};

bool RecordCountingResults(PlatformRemote* platform, ClassClientRequest request, int value,
                           const TarnParameters* params) {
    if (request == CCR_HANGUP) g_nCountedAtHangup = VxiSession::GetResultStats()[""];
    return vxitest::RecordRelay(platform, request, value, params);
}

class VxiSessionTest : public VxiFixture {
protected:
    // Answered and connected: the page runs.
    void Connect(int index) {
        ASSERT_TRUE(WaitRequests(index, 1));
        EXPECT_EQ(Requests(index)[0], (Request{index, CCR_ANSWER, {"auto"}, ""}));
        Event(index, "CE_CONNECTED", {"<connect_data connect_result=\"ok\" coder=\"PCMU\"/>"});
    }
};

TEST_F(VxiSessionTest, PageOfTwoFilePromptsSendsEachPlayAndEndsTheCall) {
    Start(1);
    PlatformRemote::m_RelayHook = &RecordCountingResults;
    // The counts are the process's: this page adds one (other cases and
    // repeats of this one in the same process count theirs).
    const long counted = VxiSession::GetResultStats()[""];
    vesk::test::WriteFile("vxml_scripts/two.vxml", kTwoPrompts);
    Call(0, kCallData);
    Connect(0);
    ASSERT_TRUE(WaitRequests(0, 7));
    std::vector<Request> plays = RequestsFrom(0, 1);
    ASSERT_GE(plays.size(), 6u);
    const std::string first = plays[1].items.size() > 1 ? plays[1].items[1] : "";
    const std::string second = plays[4].items.size() > 1 ? plays[4].items[1] : "";
    const std::vector<Request> expected = {
        {0, CCR_STREAM, {"EndStream", "ServerIn"}, ""},
        {0, CCR_PLAY_ELEMENT, {"vxml_scripts/one.ulaw", first}, ""},
        {0, CCR_PLAY, {"StartEmpty"}, "vesk_mm+SeparateItem"},
        {0, CCR_STREAM, {"EndStream", "ServerIn"}, ""},
        {0, CCR_PLAY_ELEMENT, {"vxml_scripts/two.ulaw", second}, ""},
        {0, CCR_PLAY, {"StartEmpty"}, "vesk_mm+SeparateItem"},
    };
    EXPECT_EQ(std::vector<Request>(plays.begin(), plays.begin() + 6), expected);
    EXPECT_LT(atoll(first.c_str()), atoll(second.c_str()));
    // The first play's end is stale (a later item was sent): the page waits on.
    Event(0, "CE_RTP_RESPONSE", {"ServerIn", "StreamEnded"});
    Event(0, "CE_PLAY_FILE_DONE", {"1", "End of Data", first});
    EXPECT_TRUE(WaitLog("Insufficient talk item number"));
    EXPECT_FALSE(Session(0)->GetTransactionId().empty());
    Event(0, "CE_PLAY_FILE_DONE", {"1", "End of Data", second});
    ASSERT_TRUE(Cleared(0));
    const std::vector<Request> end = RequestsFrom(0, 7);
    const std::vector<Request> expectedEnd = {
        {0, CCR_PLATFORM_PARAMETER, {"InfoMessageRidSystem", "var1=VxmlDisconnect"}, ""},
        {0, CCR_PLATFORM_PARAMETER,
         {"InfoMessageRidSystem", "var1=VxmlExit", "val1=0", "var2=VxmlExpr", "val2=\"NOTHING\""}, ""},
        {0, CCR_HANGUP, {}, ""},
    };
    EXPECT_EQ(end, expectedEnd);
    EXPECT_TRUE(WaitLog("Transaction cleared"));
    EXPECT_EQ(VxiSession::GetResultStats()[""], counted + 1);
    EXPECT_EQ(g_nCountedAtHangup.load(), counted + 1);
}

// What the page is given of the call goes to the session's log: its
// session variables and the call's headers, each part on its own.
TEST_F(VxiSessionTest, SessionVariablesAndHeaderValuesAreLogged) {
    Start(1);
    vesk::test::WriteFile("vxml_scripts/two.vxml",
                          "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">"
                          "<form><block><exit expr=\"session.a.b\"/></block></form></vxml>\n");
    Call(0, "<calldata uri=\"two\" ani=\"5550001\" dnis=\"5550002\" cc=\"true\" vars=\"v:a.b,7\" "
            "headers=\"X-Tag\\001blue\\002\\003\">");
    Connect(0);
    ASSERT_TRUE(Cleared(0));
    ASSERT_TRUE(WaitLog("Vxi page exited, result '7'"));
    TarnLog::FlushAll();
    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("logs")) {
        if (entry.path().string().find("-swlog") != std::string::npos) log += vesk::test::ReadFile(entry.path().string());
    }
    const size_t variables = log.find("Session variables: ");
    ASSERT_NE(variables, std::string::npos) << log;
    const std::string expected = "Session variables: \n'var a = new Object();\nsession.a.b = '7' ;\n";
    EXPECT_EQ(log.substr(variables, expected.size()), expected);
    const size_t headers = log.find("Header values: ");
    ASSERT_NE(headers, std::string::npos) << log;
    EXPECT_NE(log.substr(headers, 200).find("connection.header[0].name='X-Tag'"), std::string::npos)
        << log.substr(headers, 200);
}

// With no service offering Speak in the process, the start says so once
// and a page's text prompts are skipped with a warning: its file prompts
// play and the call goes on to the page's end.
TEST_F(VxiSessionTest, WithoutASpeakServiceTextPromptsAreSkippedAndTheCallGoesOn) {
    Start(1);
    const auto printed = CollectPrinted();
    m_pClient->SystemStartupHook();
    EXPECT_EQ(printed->Lines(),
              std::vector<std::string>{"vxi: no service offers Speak: text prompts will be skipped, file prompts play"});
    vesk::test::WriteFile("vxml_scripts/two.vxml",
                          "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">"
                          "<form><block><prompt>Welcome to the menu.</prompt><prompt><audio src=\"one.ulaw\"/>"
                          "</prompt><exit expr=\"'went on'\"/></block></form></vxml>\n");
    Call(0, kCallData);
    Connect(0);
    ASSERT_TRUE(WaitLog("text prompt skipped"));
    ASSERT_TRUE(WaitRequests(0, 4));
    const std::vector<Request> plays = RequestsFrom(0, 1);
    ASSERT_GE(plays.size(), 3u);
    EXPECT_EQ(plays[1].code, CCR_PLAY_ELEMENT);
    EXPECT_EQ(plays[1].items.at(0), "vxml_scripts/one.ulaw");
    Event(0, "CE_PLAY_FILE_DONE", {"1", "End of Data", plays[1].items.at(1)});
    ASSERT_TRUE(Cleared(0));
    EXPECT_TRUE(WaitLog("Vxi page exited, result 'went on'"));
    EXPECT_FALSE(LogHas("Unable to find service with caps"));
    for (const Request& request : Requests(0)) EXPECT_NE(request.code, CCR_SYNTHESIZER);
    // With a synthesizer in the process, nothing is said at the start.
    AddSpeechService("tts", "Speak", "tts-a");
    printed->Clear();
    m_pClient->SystemStartupHook();
    EXPECT_TRUE(printed->Lines().empty());
}

// A prompt file the call handler cannot play is named in a warning (the
// console shows warnings); the page goes on, as VoiceXML has it for audio
// that cannot be played.
TEST_F(VxiSessionTest, APromptFileThatCannotBePlayedIsNamed) {
    Start(1);
    vesk::test::WriteFile("vxml_scripts/two.vxml",
                          "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">"
                          "<form><block><prompt><audio src=\"menu.wav\"/></prompt><prompt><audio src=\"two.ulaw\"/>"
                          "</prompt><exit expr=\"'after'\"/></block></form></vxml>\n");
    Call(0, kCallData);
    Connect(0);
    ASSERT_TRUE(WaitRequests(0, 7));
    const std::vector<Request> plays = RequestsFrom(0, 1);
    EXPECT_EQ(plays[1].items.at(0), "vxml_scripts/menu.wav");
    // The call handler found no such file.
    Event(0, "CE_PLAY_FILE_DONE", {"0", "No Data"});
    EXPECT_TRUE(WaitLog("Prompt file 'vxml_scripts/menu.wav' was not played (No Data)"));
    Event(0, "CE_PLAY_FILE_DONE", {"1", "End of Data", plays[4].items.at(1)});
    ASSERT_TRUE(Cleared(0));
    EXPECT_TRUE(WaitLog("Vxi page exited, result 'after'"));
    EXPECT_FALSE(LogHas("Prompt file 'vxml_scripts/two.ulaw' was not played")) << "a play that ended well";
}

TEST_F(VxiSessionTest, HangupInTheMiddleOfAPromptGivesThePageItsHangupEvent) {
    Start(1);
    vesk::test::WriteFile(
        "vxml_scripts/two.vxml",
        "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">"
        "<catch event=\"connection.disconnect.hangup\"><exit expr=\"'hung up'\"/></catch>"
        "<form><block><prompt><audio src=\"one.ulaw\"/></prompt></block>"
        "<transfer name=\"t\" dest=\"tel:+1\"/><block><prompt><audio src=\"two.ulaw\"/></prompt></block>"
        "</form></vxml>\n");
    Call(0, kCallData);
    Connect(0);
    ASSERT_TRUE(WaitRequests(0, 4));
    // The call handler's transaction ended (its caller hung up).
    m_pProcess->GetManager("vxi")->Enqueue(new ManagerMsg(MM_END_TRANSACTION, Session(0)->GetId(), ""));
    ASSERT_TRUE(Cleared(0));
    const std::vector<Request> all = Requests(0);
    EXPECT_EQ(all.back(), (Request{0, CCR_HANGUP, {}, ""}));
    EXPECT_EQ(all[all.size() - 2], (Request{0, CCR_PLATFORM_PARAMETER,
                                           {"InfoMessageRidSystem", "var1=VxmlExit", "val1=0", "var2=VxmlExpr",
                                            "val2=\"hung up\""},
                                           ""}));
    // The second prompt never went out.
    for (const Request& request : all) {
        for (const std::string& item : request.items) EXPECT_EQ(item.find("two.ulaw"), std::string::npos);
    }
}

TEST_F(VxiSessionTest, SynthesizerSetUpOpensTheStreamBeforeMrcpThenSpeaks) {
    Start(1);
    AddSpeechService("tts", "Speak", "tts-a");
    vesk::test::WriteFile("vxml_scripts/two.vxml",
                          "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">"
                          "<form><block><prompt>hello world</prompt></block></form></vxml>\n");
    Call(0, kCallData);
    Connect(0);
    ASSERT_TRUE(WaitRequests(0, 2));
    // The call counter is odd after one answered call: port block 54000.
    const std::string port = std::to_string(53000 + 1000 * (VxiClient::m_nCallCtr.load() & 1));
    EXPECT_EQ(Requests(0)[1], (Request{0, CCR_STREAM, {"BeginSession", "ServerIn", "127.0.0.1", port}, ""}));
    EXPECT_EQ(Session(0)->m_nState.load(), 6);
    // An answer for the other direction changes nothing.
    Event(0, "CE_RTP_RESPONSE", {"ServerOut", "127.0.0.1:40000"});
    EXPECT_EQ(Session(0)->m_nState.load(), 6);
    Event(0, "CE_RTP_RESPONSE", {"ServerIn", "127.0.0.1:40000"});
    ASSERT_TRUE(WaitRequests(0, 3));
    EXPECT_EQ(Requests(0)[2],
              (Request{0, CCR_SYNTHESIZER,
                       {"BeginTransactionSpeak",
                        "a=rtpmap:0 PCMU/8000\r\na=rtpmap:98 telephone-event/8000\r\na=fmtp:98 0-15\r\n\r\n",
                        "PortRange=\"40000-40001\" ServerType=\"speechsynthesizer\" HostIpAddress=\"127.0.0.1\" "
                        "VoiceType=\"\" "},
                       ""}));
    Reply(0, CE_SYNTHESIZER_RESPONSE, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: s1\r\n\r\n");
    ASSERT_TRUE(WaitRequests(0, 7));
    const std::vector<Request> speak = RequestsFrom(0, 3);
    ASSERT_EQ(speak.size(), 4u) << ::testing::PrintToString(speak);
    EXPECT_EQ(speak[0], (Request{0, CCR_PLAY, {"StartEmpty"}, ""}));
    EXPECT_EQ(speak[1], (Request{0, CCR_STREAM, {"BeginStream", "ServerIn"}, ""}));
    EXPECT_EQ(speak[2].code, CCR_SYNTHESIZER);
    ASSERT_EQ(speak[2].items.size(), 5u);
    EXPECT_EQ(speak[2].items[0], "VeskSpeak");
    EXPECT_NE(speak[2].items[1].find("hello world"), std::string::npos);
    EXPECT_EQ(speak[2].items[2], "ServerType=\"speechsynthesizer\" MrcpSequenceNumber=\"101\" ");
    EXPECT_EQ(speak[2].items[4], "true") << "bargein is on by default";
    EXPECT_EQ(speak[3], (Request{0, CCR_PLAY, {"StartEmpty"}, ""}));
    Reply(0, CE_SYNTHESIZER_RESPONSE, "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\nMRCP/1.0 101 200 IN-PROGRESS\r\n\r\n");
    Reply(0, CE_SYNTHESIZER_RESPONSE,
          "ANNOUNCE rtsp://h/synthesizer RTSP/1.0\r\nCSeq: 9\r\n\r\nSPEAK-COMPLETE 101 COMPLETE MRCP/1.0\r\n"
          "Completion-Cause: 000 normal\r\n\r\n");
    ASSERT_TRUE(WaitRequests(0, 8));
    EXPECT_EQ(Requests(0)[7], (Request{0, CCR_PLAY_ELEMENT, {"", "", "true"}, ""}));
    // The end of the relayed speech comes back as a play end.
    Event(0, "CE_PLAY_DONE", {"1", "End of Data"});
    ASSERT_TRUE(Cleared(0));
    const std::vector<Request> end = RequestsFrom(0, 8);
    ASSERT_GE(end.size(), 4u);
    EXPECT_EQ(end[0], (Request{0, CCR_SYNTHESIZER, {"EndTransactionSpeak", "", "ServerType=\"speechsynthesizer\" "}, ""}));
    EXPECT_EQ(end[1], (Request{0, CCR_STREAM, {"EndSession", "ServerIn"}, ""}));
    EXPECT_EQ(end.back(), (Request{0, CCR_HANGUP, {}, ""}));
}

TEST_F(VxiSessionTest, RecognizerSetUpOpensMrcpBeforeTheStream) {
    Start(1);
    AddSpeechService("asr", "Recognize", "asr-a");
    Begin(0);
    VxiSession* session = Session(0);
    session->m_nState = 12;
    CRV result = CRV_PENDING;
    std::thread asker([&] { result = session->Endpoints().SetRecogEndpoint("", true); });
    ASSERT_TRUE(WaitRequests(0, 1));
    EXPECT_EQ(Requests(0)[0],
              (Request{0, CCR_RECOGNIZER,
                       {"BeginTransactionRecog",
                        "a=rtpmap:98 telephone-event/8000\r\na=fmtp:98 0-15\r\na=rtpmap:0 PCMU/8000\r\n",
                        "PortRange=\"43000-43001\" ServerType=\"speechrecognizer\" HostIpAddress=\"127.0.0.1\" "},
                       ""}));
    EXPECT_EQ(session->m_nState.load(), 5);
    Channel(0)->SetLastReply("RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: r1\r\n\r\n");
    const std::vector<std::string> data = {"CE_RECOGNIZER_RESPONSE", "127.0.0.1:41002:101"};
    Channel(0)->ProcessEvent(CE_RECOGNIZER_RESPONSE, &data);
    ASSERT_TRUE(WaitRequests(0, 2));
    EXPECT_EQ(Requests(0)[1],
              (Request{0, CCR_STREAM, {"BeginSession", "ServerOut", "127.0.0.1", "41002", "240", "101"}, ""}));
    Event(0, "CE_RTP_RESPONSE", {"ServerIn", "x"});
    EXPECT_EQ(session->m_nState.load(), 7) << "an answer for the other direction is waited past";
    Event(0, "CE_RTP_RESPONSE", {"ServerOut", "127.0.0.1:41002"});
    asker.join();
    EXPECT_EQ(result, CRV_OK);
    EXPECT_EQ(session->m_nState.load(), 12);
    EXPECT_EQ(Channel(0)->m_RecognizerCaps, (std::vector<std::string>{"Recognize", "asr-a"}));
    // The same recognizer again: nothing to do.
    EXPECT_EQ(session->Endpoints().SetRecogEndpoint("asr-a", true), CRV_OK);
    EXPECT_EQ(Requests(0).size(), 2u);
}

// A recognizer asked for while another change is under way is asked for
// again as soon as the session is ready (no clock moves meanwhile); each
// change of the session's state is logged by the names of both states.
TEST_F(VxiSessionTest, ARecognizerAskedForDuringAChangeIsAskedAgainOnceTheSessionIsReady) {
    Start(1);
    AddSpeechService("asr", "Recognize", "asr-a");
    AddSpeechService("asr2", "Recognize", "asr-b");
    Begin(0);
    VxiSession* session = Session(0);
    session->m_nState = 12;
    // The first change is not waited for (as a synthesizer's change is not).
    EXPECT_EQ(session->Endpoints().SetRecogEndpoint("asr-a", false), CRV_PENDING);
    ASSERT_TRUE(WaitRequests(0, 1));
    EXPECT_TRUE(WaitLog("State Ready -> RecogMrcpStarting on FirstRecog"));
    CRV second = CRV_PENDING;
    std::thread waiter([&] {
        second = session->Endpoints().SetRecogEndpointWhenReady("asr-b", 51, 50, 10406, "Busy, will retry\n");
    });
    ASSERT_TRUE(WaitLog("Busy, will retry"));
    Channel(0)->SetLastReply("RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: r1\r\n\r\n");
    const std::vector<std::string> data = {"CE_RECOGNIZER_RESPONSE", "127.0.0.1:41002:101"};
    Channel(0)->ProcessEvent(CE_RECOGNIZER_RESPONSE, &data);
    ASSERT_TRUE(WaitRequests(0, 2));
    Event(0, "CE_RTP_RESPONSE", {"ServerOut", "127.0.0.1:41002"});
    EXPECT_TRUE(WaitLog("State RecogStreamStarting -> Ready on RtpResponse"));
    ASSERT_TRUE(WaitRequests(0, 3)) << "asked again without a pause of its own";
    EXPECT_EQ(Requests(0)[2], (Request{0, CCR_STREAM, {"EndSession", "ServerOut"}, ""}));
    EXPECT_TRUE(WaitLog("State Ready -> RecogStreamEnding on RecogChange"));
    Advance(11010);
    waiter.join();
    EXPECT_EQ(second, CRV_FAILED) << "the new recognizer never answered";
}

TEST_F(VxiSessionTest, SilentSynthesizerRaisesTheAlarmAndStopsThePageAfter11003Ms) {
    Start(1);
    AddSpeechService("tts", "Speak", "tts-a");
    vesk::test::WriteFile("vxml_scripts/two.vxml",
                          "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">"
                          "<form><block><prompt>hello</prompt><prompt>again</prompt></block></form></vxml>\n");
    Call(0, kCallData);
    Connect(0);
    ASSERT_TRUE(WaitRequests(0, 2));
    ASSERT_TRUE(WaitLog("Adding timeout type 13, delay 11003"));
    // The session timers count hundredths of a second and may fall due one early.
    Advance(10980);
    m_pClient->GetTimer()->Wake();
    EXPECT_FALSE(LogHas("Unable to change endpoint, requesting stop"));
    Advance(30);
    EXPECT_TRUE(WaitLog("Unable to change endpoint, requesting stop"));
    ASSERT_TRUE(Cleared(0));
    for (const Request& request : Requests(0)) EXPECT_NE(request.items.empty() ? "" : request.items[0], "VeskSpeak");
}

}  // namespace
