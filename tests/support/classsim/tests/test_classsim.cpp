// The simulated far end on instances of the channel layer: calls offered,
// answered, made and hung up, plays, tones and recordings ended with their
// events, the far end's own digits and hang-up, operator words; and
// classhost run as a program on a script of commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassUserCommand.h"
#include "PlatformBaseCc.h"
#include "PlatformBaseMedia.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "ChildProcess.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using vesk::test::Eventually;

// How long Next waits for events that are expected. It is spent in full only when a test fails, so
// it can be generous.
constexpr int kWaitSeconds = 10;
constexpr int kDrainMs = 5000;
// The last four of these bytes hold the size of the audio data, which the media test reads back.
constexpr int kWaveHeaderBytes = 46;

// The global Sim values serve "lines"; the other instances change some.
const char* const kConfig =
    "<ClassConfig><Configuration Name=\"simtest\">"
    "<Sim OfferDelay=\"5\" AnswerDelay=\"5\" DropDelay=\"5\" PlayDelay=\"5\" ToneDelay=\"5\" RecordMs=\"50\"/>"
    "<Services>"
    "<Lines Instance=\"lines\" CallControl=\"classsim\" Media=\"classsim\"/>"
    "<Far Instance=\"far\" CallControl=\"classsim\">"
    "<Sim Ani=\"100\" Dnis=\"200\" Digits=\"12*#\" DigitDelay=\"100\" FarEndHangup=\"200\"/></Far>"
    "<Quiet Instance=\"quiet\" CallControl=\"classsim\"><Sim OfferDelay=\"-1\"/></Quiet>"
    "<Link Instance=\"link\" CallControl=\"classsim\" Media=\"classsim\"><Sim OfferDelay=\"-1\"/></Link>"
    "<Slow Instance=\"slow\" CallControl=\"classsim\"><Sim PlayDelay=\"60000\" RecordMs=\"60000\"/></Slow>"
    "<Odd Instance=\"odd\" CallControl=\"classsim\"><Sim OfferDelay=\"soon\" AnswerDelay=\"99999999\"/></Odd>"
    "</Services></Configuration></ClassConfig>\n";

// ---------------------------------------------------------------------------
// The events of each channel, as "NAME item|item"; a digit event carries
// the digit the handler took off the buffer, as "(code)".

struct Seen {
    // Held by the handler on the channels' threads and by Next and Quiet on the test's thread. The
    // map goes by address and not by number, since channels of different instances may share a
    // number.
    std::mutex mutex;
    std::map<const ClassChannel*, std::deque<std::string>> events;
};
// The handler is a plain function without a context of its own, so it finds the running test's
// record through this pointer. SetUp sets it; TearDown clears it once the channels are gone.
Seen* g_seen = nullptr;

long Handler(ClassEvent event, ClassChannel* channel) {
    std::string text = ClassEventAbstr::GetEventName(event);
    const auto& items = channel->GetEventData();
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? " " : "|") + items[i];
    unsigned char code = 0;
    // Takes one digit for each digit event, so that the expectations can name them by code: '9'
    // shows as (9), '*' as (10) and '#' as (11).
    if (event == CE_DIGIT_AVAIL && channel->GetDigit(code) == CRV_OK) text += " (" + std::to_string(code) + ")";
    // Next compares whole texts, so this suffix makes any expectation fail whose event came on
    // another thread. That way each test checks the thread as well, without saying so.
    if (!channel->IsChannelThread()) text += " off the channel's thread";
    // The text is complete by now; the lock is held just for the append.
    std::lock_guard<std::mutex> hold(g_seen->mutex);
    g_seen->events[channel].push_back(text);
    return 0;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += "\n  " + line;
    return all;
}

TarnParameters* Bag(const std::vector<std::string>& items) {
    auto* bag = new TarnParameters("test");  // the layer's with the request
    bag->m_Items = items;
    return bag;
}

// A fatal failure in here leaves this function but not the calling test. The result is CRV_OK for
// words no channel acts on, too: the tests send "platform sim digits" without a channel through
// here.
void Operator(const std::string& words) { ASSERT_EQ(ClassUserCommand(words).Execute(""), CRV_OK) << words; }

// Gives each test its own configuration, globals and channels. A test gets channels from Channel,
// submits requests and checks events with Next, which consumes them in order, and with Quiet,
// which demands that none are left.
class SimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }

    void SetUp() override {
        g_seen = &m_Seen;
        // Has to be written before the globals are made, as they read it from the working folder.
        vesk::test::WriteFile("class.xml", kConfig);
        ClassGlobals::InitStatic();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("simtest", ok);
        // When this fails, GoogleTest skips the test's body but still calls TearDown.
        ASSERT_TRUE(ok);
    }
    void TearDown() override {
        // The order matters: a channel may raise events until it is destroyed, and the handler
        // needs g_seen for them; the channels also have to go before the globals.
        m_Channels.clear();
        m_pGlobals.reset();
        g_seen = nullptr;
    }

    // Returns null when the instance or the channel cannot be made. The fixture keeps the
    // ownership, and the handler is registered before the test can submit anything. The instance
    // is not started as classhost does it, and no expectation here contains CE_CHANNEL_READY.
    ClassChannel* Channel(const std::string& instanceName, int number) {
        ClassInstance* instance = m_pGlobals->AddInstance(instanceName);
        if (instance == nullptr) return nullptr;
        ClassChannel* channel = instance->AddChannel(number);
        if (channel == nullptr) return nullptr;
        m_Channels.emplace_back(channel);
        channel->RegisterEventHandler(&Handler);
        return channel;
    }

    // Waits for the channel's next events and takes them.
    ::testing::AssertionResult Next(ClassChannel* channel, const std::vector<std::string>& expected) {
        // Takes the lock for each look and releases it between looks, so the handler can add
        // events while the test waits.
        auto count = [&] {
            std::lock_guard<std::mutex> hold(m_Seen.mutex);
            return m_Seen.events[channel].size();
        };
        // The result of the wait is not needed: if events are missing, the comparison below fails
        // and prints what did arrive. With nothing expected the condition holds at once.
        Eventually([&] { return count() >= expected.size(); }, kWaitSeconds);
        std::vector<std::string> got;
        {
            std::lock_guard<std::mutex> hold(m_Seen.mutex);
            auto& events = m_Seen.events[channel];
            // Takes no more than was asked for. With two expected and three raised, the third
            // stays for the following Next or Quiet, so extra events do not go unnoticed.
            while (!events.empty() && got.size() < expected.size()) {
                got.push_back(events.front());
                events.pop_front();
            }
        }
        if (got == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "channel " << channel->GetNumber() << " raised" << Joined(got)
                                             << "\ninstead of" << Joined(expected);
    }

    // Nothing more was raised on the channel.
    ::testing::AssertionResult Quiet(ClassChannel* channel) {
        // Lets queued work run first, so that an event about to be raised is counted. It does not
        // sit out distant timers: the tests on "slow" drain while a play of 60000 ms is pending.
        channel->Drain(kDrainMs);
        std::lock_guard<std::mutex> hold(m_Seen.mutex);
        const auto& events = m_Seen.events[channel];
        if (events.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "channel " << channel->GetNumber() << " also raised"
                                             << Joined({events.begin(), events.end()});
    }

    // Members are destroyed in reverse order, so the channels go before the globals, and both
    // before the record that the handler writes to.
    Seen m_Seen;
    std::unique_ptr<ClassGlobals> m_pGlobals;
    std::vector<std::unique_ptr<ClassChannel>> m_Channels;
};

// ---------------------------------------------------------------------------

TEST_F(SimTest, OfferedCallIsAnsweredAndHungUp) {
    // "lines" names the simulation for call control and for media, and sets no Ani or Dnis, so the
    // ring carries the platform's default numbers.
    ClassChannel* channel = Channel("lines", 0);
    ASSERT_NE(channel, nullptr);
    // One far end in both slots; the endpoints are media faces of their own.
    PlatformBase* callControl = channel->GetCallControl();
    ASSERT_NE(callControl, nullptr);
    // The platform derives from two base classes, and pointers to the two faces of one object may
    // differ. Both are therefore compared as PlatformBase.
    EXPECT_EQ(callControl, static_cast<PlatformBase*>(channel->GetMedia()));
    EXPECT_STREQ(callControl->GetVersion(), "sim");
    EXPECT_STREQ(callControl->GetTypeString(), "Sim far end");
    for (int endpoint = 0; endpoint < ClassChannel::ENDPOINTS; ++endpoint) {
        ASSERT_NE(channel->GetEndpoint(endpoint), nullptr);
        EXPECT_STREQ(channel->GetEndpoint(endpoint)->GetTypeString(), "Sim endpoint");
    }

    channel->SubmitClientRequest(CCR_WAIT_CALL, 0);
    ASSERT_TRUE(Next(channel, {"CE_RING <calldata ani=\"5550001\" dnis=\"5550002\"/>"}));
    EXPECT_EQ(channel->GetState(), CS_OFFERED);
    channel->SubmitClientRequest(CCR_ANSWER, 0);
    ASSERT_TRUE(Next(channel, {"CE_CONNECTED <connect_data connect_result=\"ok\"/>"}));
    EXPECT_EQ(channel->GetState(), CS_IN_CALL);
    channel->SubmitClientRequest(CCR_HANGUP, 0);
    ASSERT_TRUE(Next(channel, {"CE_CALL_ENDED 200", "CE_CALL_GONE"}));
    // CE_CALL_GONE is recorded from inside the handler, while the channel may still be finishing
    // the call. The state is read once that work is done.
    ASSERT_TRUE(channel->Drain(kDrainMs));
    EXPECT_EQ(channel->GetState(), CS_RELEASED);
    // No call to answer any more.
    channel->SubmitClientRequest(CCR_ANSWER, 0);
    // The failure event carries the name of the request that could not be carried out.
    EXPECT_TRUE(Next(channel, {"CE_FAILURE CCRAnswer"}));
    EXPECT_TRUE(Quiet(channel));
}

// "soon" is no number, and 99999999 lies above the upper bound of 3600000. In both cases the
// platform goes on with its default of 20 ms and logs the option, the refused text, the bounds and
// the value used.
TEST_F(SimTest, OptionsThatAreNoNumberInBoundsAreRefusedByName) {
    ClassChannel* channel = Channel("odd", 0);
    ASSERT_NE(channel, nullptr);
    // The defaults stand in: the call is offered and answered all the same.
    channel->SubmitClientRequest(CCR_WAIT_CALL, 0);
    ASSERT_TRUE(Next(channel, {"CE_RING <calldata ani=\"5550001\" dnis=\"5550002\"/>"}));
    channel->SubmitClientRequest(CCR_ANSWER, 0);
    ASSERT_TRUE(Next(channel, {"CE_CONNECTED <connect_data connect_result=\"ok\"/>"}));
    // The log is read from its file, so lines still waiting to be written have to get there first.
    TarnLog::FlushAll();
    const std::string log = vesk::test::ReadFile(channel->GetLog()->GetFilename());
    for (const char* line : {"Sim: option OfferDelay 'soon' refused: not a number from -1 to 3600000; 20 used",
                             "Sim: option AnswerDelay '99999999' refused: not a number from -1 to 3600000; 20 used"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(SimTest, MediaOperationsEndWithTheirEvents) {
    ClassChannel* channel = Channel("lines", 3);
    ASSERT_NE(channel, nullptr);
    // Item 0 is the origin and item 1 the destination; the latter comes back as dest in the
    // connect data.
    channel->SubmitClientRequest(CCR_MAKE_CALL, Bag({"5000", "6000", "", ""}));
    ASSERT_TRUE(Next(channel, {"CE_CONNECTED <connect_data connect_result=\"ok\" dest=\"6000\"/>"}));

    const std::string block(160, 'x');
    struct Step {
        const char* what;
        std::function<void()> request;
        std::vector<std::string> events;
    };
    // One step for each kind of media operation, with the events that have to end it. The lambdas
    // hold channel and block by reference, which is fine as the steps run within this function.
    const std::vector<Step> steps = {
        {"named prompts",
         [&] {
             // Two prompts are queued, but the play raises one event: the third argument, true on
             // the second element, marks the last one. The closing -1 in the event means that no
             // talk item number was given.
             channel->AddPlayElement(nullptr, 0, false, L"hello", "c=play");
             channel->AddPlayElement(nullptr, 0, true, L"world", "c=play");
             channel->SubmitClientRequest(CCR_PLAY, Bag({"StartEmpty"}));
         },
         {"CE_PLAY_FILE_DONE 1|End of Data|-1"}},
        {"data blocks",
         [&] {
             // Elements with data and no name are the other kind of play and end with CE_PLAY_DONE
             // instead of CE_PLAY_FILE_DONE.
             channel->AddPlayElement(block.data(), 160, false, L"", "stream");
             channel->AddPlayElement(block.data(), 160, true, L"", "stream");
             channel->SubmitClientRequest(CCR_PLAY, Bag({"StartEmpty"}));
         },
         {"CE_PLAY_DONE 1|End of Data|-1"}},
        {"tones", [&] { channel->SubmitClientRequest(CCR_DIAL, Bag({"123#"})); }, {"CE_TONES_SENT"}},
        {"record stream",
         [&] { channel->SubmitClientRequest(CCR_RECORD, Bag({"memo", "", "audio/basic"})); },
         {"CE_RECORD_DATA", "CE_RECORD_STOPPED not saved|A|Final Silence"}},  // ended by its final silence
        {"file recording",
         [&] { channel->SubmitClientRequest(CCR_RECORD, Bag({"greeting", "recordings", "audio/x-dialogic-vox"})); },
         {"CE_RECORD_DONE recordings/greeting-003.wav|max time"}},
    };
    for (const Step& step : steps) {
        // After its events each step has to leave the play list empty and both states at 1, the
        // idle value (2 while running), so that the next step starts from rest.
        step.request();
        EXPECT_TRUE(Next(channel, step.events)) << step.what;
        ASSERT_TRUE(channel->Drain(kDrainMs));
        EXPECT_EQ(channel->GetPlayListSize(), 0u) << step.what;
        EXPECT_EQ(channel->GetPlayState(), 1) << step.what;
        EXPECT_EQ(channel->GetRecordState(), 1) << step.what;
    }

    // RecordMs 50: 400 bytes of silence, in the record buffer and in the file.
    const std::string silence(400, '\xff');
    // Taken after both recordings have run, and still just 400 bytes: the recording to a file
    // added nothing to the buffer.
    const std::vector<char> buffer = channel->TakeRecordBuffer();
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), silence);
    // The file name ends in the channel's number with three digits, so channel 3 gives "-003".
    const std::string file = vesk::test::ReadFile("recordings/greeting-003.wav");
    // 46 bytes of header and 400 of audio make 446.
    ASSERT_EQ(file.size(), kWaveHeaderBytes + silence.size());
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(file.substr(8, 4), "WAVE");
    uint32_t dataSize = 0;
    // The size field starts at 46 - 4 = 42 and is copied out rather than read through a cast
    // pointer, as the text need not be aligned for it. WAVE stores it low byte first, as the usual
    // hosts do.
    memcpy(&dataSize, file.data() + kWaveHeaderBytes - 4, sizeof(dataSize));
    EXPECT_EQ(dataSize, silence.size());
    EXPECT_EQ(file.substr(kWaveHeaderBytes), silence);

    channel->SubmitClientRequest(CCR_HANGUP, 0);
    EXPECT_TRUE(Next(channel, {"CE_CALL_ENDED 200", "CE_CALL_GONE"}));
    EXPECT_TRUE(Quiet(channel));
}

// Two channels of "far" get the same plan: press 12*#, then hang up. The first is hung up before
// its far end can act; the second runs the whole plan and so measures out the time in which a
// leftover of the first would show.
TEST_F(SimTest, FarEndPressesDigitsAndHangsUpAfterConnectUnlessTheCallEndsFirst) {
    ClassChannel* early = Channel("far", 1);
    ClassChannel* channel = Channel("far", 0);
    ASSERT_NE(early, nullptr);
    ASSERT_NE(channel, nullptr);
    // Hung up at once: nothing the far end had planned follows.
    early->SubmitClientRequest(CCR_MAKE_CALL, Bag({"", "42", "", ""}));
    ASSERT_TRUE(Next(early, {"CE_CONNECTED <connect_data connect_result=\"ok\" dest=\"42\"/>"}));
    // Follows at once on the connect, well within the digit delay of 100 ms, so no digit event may
    // come before the end of the call.
    early->SubmitClientRequest(CCR_HANGUP, 0);
    ASSERT_TRUE(Next(early, {"CE_CALL_ENDED 200", "CE_CALL_GONE"}));

    channel->SubmitClientRequest(CCR_WAIT_CALL, 0);
    ASSERT_TRUE(Next(channel, {"CE_RING <calldata ani=\"100\" dnis=\"200\"/>"}));
    channel->SubmitClientRequest(CCR_ANSWER, 0);
    // The far end's digits arrive one event each and in order, '*' as 10 and '#' as 11, followed
    // by its hang-up, which raises the same two events as one of our own.
    ASSERT_TRUE(Next(channel, {"CE_CONNECTED <connect_data connect_result=\"ok\"/>", "CE_DIGIT_AVAIL (1)",
                               "CE_DIGIT_AVAIL (2)", "CE_DIGIT_AVAIL (10)", "CE_DIGIT_AVAIL (11)",
                               "CE_CALL_ENDED 200", "CE_CALL_GONE"}));
    ASSERT_TRUE(channel->Drain(kDrainMs));
    EXPECT_EQ(channel->GetState(), CS_RELEASED);
    EXPECT_TRUE(Quiet(channel));
    // The far end of the first call would have pressed and hung up by now.
    EXPECT_TRUE(Quiet(early));
    EXPECT_EQ(early->GetState(), CS_RELEASED);
}

// "quiet" sets OfferDelay to -1, so a waiting channel gets no call by itself, and the rings seen
// here come from the operator words.
TEST_F(SimTest, OperatorWordsReachTheirChannelOnly) {
    ClassChannel* other = Channel("quiet", 0);
    ClassChannel* channel = Channel("quiet", 1);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(channel, nullptr);
    other->SubmitClientRequest(CCR_WAIT_CALL, 0);
    channel->SubmitClientRequest(CCR_WAIT_CALL, 0);
    // An offer reaches a channel only while it waits, so both wait requests have to be carried out
    // before the first one is sent.
    ASSERT_TRUE(other->Drain(kDrainMs));
    ASSERT_TRUE(channel->Drain(kDrainMs));
    ASSERT_EQ(channel->GetState(), CS_WAITING);

    Operator("platform sim offer 1 777 888");
    ASSERT_TRUE(Next(channel, {"CE_RING <calldata ani=\"777\" dnis=\"888\"/>"}));
    channel->SubmitClientRequest(CCR_ANSWER, 0);
    ASSERT_TRUE(Next(channel, {"CE_CONNECTED <connect_data connect_result=\"ok\"/>"}));
    Operator("platform sim digits 1 9#");
    ASSERT_TRUE(Next(channel, {"CE_DIGIT_AVAIL (9)", "CE_DIGIT_AVAIL (11)"}));
    Operator("platform sim digits");  // too few words: nobody's
    Operator("platform sim hangup 1");
    ASSERT_TRUE(Next(channel, {"CE_CALL_ENDED 200", "CE_CALL_GONE"}));
    ASSERT_TRUE(channel->Drain(kDrainMs));
    EXPECT_EQ(channel->GetState(), CS_RELEASED);
    Operator("platform sim offer 1");  // not waiting: no call
    EXPECT_TRUE(Quiet(channel));

    // The other channel heard none of it, and still waits.
    EXPECT_TRUE(Quiet(other));
    EXPECT_EQ(other->GetState(), CS_WAITING);
    // Shows that the other channel was left in working order. Without numbers in the words, the
    // default ones are used.
    Operator("platform sim offer 0");
    EXPECT_TRUE(Next(other, {"CE_RING <calldata ani=\"5550001\" dnis=\"5550002\"/>"}));
    EXPECT_TRUE(Quiet(other));
}

// The channel's owner refuses the channel (a launch took it a moment ago):
// the offer rings nobody and the channel still waits; once it is given up,
// the next offer rings.
std::atomic<int> g_nAsked{0};
bool RefuseEveryChannel(ClassChannel*) {
    ++g_nAsked;
    return false;
}

TEST_F(SimTest, AnOfferOnAChannelItsOwnerRefusesRingsNobody) {
    ClassChannel* channel = Channel("quiet", 0);
    ASSERT_NE(channel, nullptr);
    channel->SubmitClientRequest(CCR_WAIT_CALL, 0);
    ASSERT_TRUE(channel->Drain(kDrainMs));
    // A guard that clears the hook however the test ends, also when an assertion returns early;
    // the hook is static and would otherwise refuse calls in later tests. The channel merely
    // serves as a pointer that is not null, since a unique_ptr does not run its deleter for null.
    const std::unique_ptr<void, void (*)(void*)> restore(channel,
                                                         [](void*) { PlatformBaseCc::m_RequestChannelHook = nullptr; });
    g_nAsked = 0;
    PlatformBaseCc::m_RequestChannelHook = &RefuseEveryChannel;
    Operator("platform sim offer 0");
    // Waiting until the hook was asked proves that the offer got that far. Without it Quiet could
    // succeed simply because nothing had happened yet.
    ASSERT_TRUE(Eventually([] { return g_nAsked.load() == 1; }, kWaitSeconds));
    EXPECT_TRUE(Quiet(channel));
    EXPECT_EQ(channel->GetState(), CS_WAITING);
    // Without a hook there is no owner to ask, so the same words now ring.
    PlatformBaseCc::m_RequestChannelHook = nullptr;
    Operator("platform sim offer 0");
    EXPECT_TRUE(Next(channel, {"CE_RING <calldata ani=\"5550001\" dnis=\"5550002\"/>"}));
}

// What a VoiceXML link on the simulated far end relies on: call data of an
// offered call, play ends numbered by the talk item of request 12, the end
// of relayed speech, and the events of stream and session requests.
TEST_F(SimTest, ALinksCallSeesItsCallDataTalkItemsAndStreamEvents) {
    // "link" has the simulation in both slots and makes no offers of its own, so the test decides
    // what call data the call brings.
    ClassChannel* channel = Channel("link", 2);
    ASSERT_NE(channel, nullptr);
    channel->SubmitClientRequest(CCR_WAIT_CALL, 0);
    ASSERT_TRUE(channel->Drain(kDrainMs));
    // The second word after the channel is already a name=value pair, so only ani is given and
    // dnis keeps its default. The unknown name bogus is dropped, "%41" passes through undecoded,
    // and the hyphen in the header comes out as \045, its character code in decimal.
    Operator("platform sim offer 2 301 uri=menu%41 vars=session:a,1 bogus=x cc=true headers=X-A:1");
    ASSERT_TRUE(Next(channel, {"CE_RING <calldata ani=\"301\" dnis=\"5550002\" uri=\"menu%41\" "
                               "vars=\"session:a,1\" cc=\"true\" headers=\"X\\045A:1\"/>"}));
    channel->SubmitClientRequest(CCR_ANSWER, 0);
    ASSERT_TRUE(Next(channel, {"CE_CONNECTED <connect_data connect_result=\"ok\"/>"}));

    struct Step {
        const char* what;
        std::function<void()> request;
        std::vector<std::string> events;
    };
    // The steps build on each other and have to stay in this order: the end of relayed speech
    // reports the talk item of the prompts before it, and the last step closes the session that
    // the synthesizer step began.
    const std::vector<Step> steps = {
        {"numbered prompts",
         [&] {
             // The second item of the bag is the talk item number. Two prompts with 4 and 5 end in
             // one event, which carries the number of the last one, 5.
             channel->SubmitClientRequest(CCR_PLAY_ELEMENT, Bag({"a.ulaw", "4"}));
             channel->SubmitClientRequest(CCR_PLAY_ELEMENT, Bag({"b.ulaw", "5"}));
             channel->SubmitClientRequest(CCR_PLAY, Bag({"StartEmpty"}));
         },
         {"CE_PLAY_FILE_DONE 1|End of Data|5"}},
        {"end of relayed speech",
         [&] { channel->SubmitClientRequest(CCR_PLAY_ELEMENT, Bag({"", "", "true"})); },
         {"CE_PLAY_DONE 1|End of Data|5"}},
        {"synthesizer stream",
         [&] { channel->SubmitClientRequest(CCR_STREAM, Bag({"BeginSession", "ServerIn", "127.0.0.1", "53004"})); },
         {"CE_RTP_RESPONSE ServerIn|127.0.0.1:53004"}},
        {"recognizer stream",
         [&] {
             // Three requests in a row, each answered by one event in the same order. A begun
             // output session is answered with its endpoint alone, whereas the input session above
             // also got address and port.
             channel->SubmitClientRequest(CCR_STREAM, Bag({"BeginSession", "ServerOut", "127.0.0.1", "4000"}));
             channel->SubmitClientRequest(CCR_STREAM, Bag({"EndStream", "ServerOut"}));
             channel->SubmitClientRequest(CCR_STREAM, Bag({"EndSession", "ServerIn"}));
         },
         {"CE_RTP_RESPONSE ServerOut", "CE_RTP_RESPONSE ServerOut|StreamEnded", "CE_RTP_RESPONSE ServerIn|SessionClosed"}},
    };
    for (const Step& step : steps) {
        step.request();
        EXPECT_TRUE(Next(channel, step.events)) << step.what;
        ASSERT_TRUE(channel->Drain(kDrainMs));
        EXPECT_EQ(channel->GetPlayListSize(), 0u) << step.what;
    }
    EXPECT_TRUE(Quiet(channel));
}

// On "slow" plays and recordings would run for 60000 ms, so the events seen here within the
// waiting time can only come from the stop requests.
TEST_F(SimTest, KilledPlaysAndRecordingsEndAtOnce) {
    ClassChannel* channel = Channel("slow", 0);
    ASSERT_NE(channel, nullptr);
    channel->SubmitClientRequest(CCR_MAKE_CALL, Bag({"", "42", "", ""}));
    ASSERT_TRUE(Next(channel, {"CE_CONNECTED <connect_data connect_result=\"ok\" dest=\"42\"/>"}));

    channel->AddPlayElement(nullptr, 0, true, L"long", "c=play");
    channel->SubmitClientRequest(CCR_PLAY, Bag({"StartEmpty"}));
    // Makes sure that the play has started before it is stopped; state 2 confirms that it is
    // running.
    ASSERT_TRUE(channel->Drain(kDrainMs));
    EXPECT_EQ(channel->GetPlayState(), 2);
    channel->SubmitClientRequest(CCR_STOP_PLAY, 0);
    ASSERT_TRUE(Next(channel, {"CE_VOICE_KILLED"}));
    EXPECT_EQ(channel->GetPlayState(), 1);

    // This recording goes to a file. Stopping it raises its own end, with "stopped" as the reason,
    // before the general CE_VOICE_KILLED.
    channel->SubmitClientRequest(CCR_RECORD, Bag({"cut", "recordings", "audio/x-dialogic-vox"}));
    ASSERT_TRUE(channel->Drain(kDrainMs));
    EXPECT_EQ(channel->GetRecordState(), 2);
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
    ASSERT_TRUE(Next(channel, {"CE_RECORD_DONE recordings/cut-000.wav|stopped", "CE_VOICE_KILLED"}));
    EXPECT_EQ(channel->GetRecordState(), 1);
    // Nothing but the header: unlike a stopped stream recording, one to a file gets no silence for
    // the time it ran.
    EXPECT_EQ(vesk::test::ReadFile("recordings/cut-000.wav").size(), static_cast<size_t>(kWaveHeaderBytes));
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 3);  // nothing left to stop: no event

    channel->SubmitClientRequest(CCR_HANGUP, 0);
    EXPECT_TRUE(Next(channel, {"CE_CALL_ENDED 200", "CE_CALL_GONE"}));
    EXPECT_TRUE(Quiet(channel));
}

// A recording given options ends on the far end's key unless dtmfterm is
// false; one its owner stops ends as cut by its time. Either keeps the
// silence of the time it ran (on the driven clock).
TEST_F(SimTest, RecordingsEndOnAKeyOrWhenStoppedWithTheSilenceOfTheirTime) {
    // Time stands still until the test advances it, so the length of each recording, and with it
    // the number of bytes, is exact.
    tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    // Runs before clock is destroyed, as it is declared after it. The channels go first, since
    // they use the clock, and then the normal time source comes back. The pointer held is not
    // used; it just must not be null for the deleter to run.
    const std::unique_ptr<void, std::function<void(void*)>> restore(this, [this](void*) {
        m_Channels.clear();
        tarn::plat::Clock::SetSource(nullptr);
    });
    ClassChannel* channel = Channel("slow", 0);  // RecordMs 60000: nothing ends by itself here
    ASSERT_NE(channel, nullptr);
    channel->SubmitClientRequest(CCR_MAKE_CALL, Bag({"", "42", "", ""}));
    // The request has to be carried out, and its answer timer set, before the clock moves.
    // Advancing by the AnswerDelay of 5 ms then makes that timer due.
    ASSERT_TRUE(channel->Drain(kDrainMs));
    clock.AdvanceMillis(5);
    ASSERT_TRUE(Next(channel, {"CE_CONNECTED <connect_data connect_result=\"ok\" dest=\"42\"/>"}));

    // What an owner's stop raises for a stream recording: its audio, its end with an empty key,
    // and the general kill event.
    const std::vector<std::string> stoppedByOwner = {"CE_RECORD_DATA", "CE_RECORD_STOPPED not saved||Max function time",
                                                     "CE_VOICE_KILLED"};
    // One way to start a recording, with the events expected after the key, those expected after
    // the stop that follows, and the bytes kept.
    struct Case {
        const char* name;
        std::vector<std::string> record;
        std::vector<std::string> onKey;
        std::vector<std::string> onStop;
        size_t bytes;
    };
    // The audio amounts to 8 bytes for each millisecond. With dtmfterm:true the key ends the
    // recording after 300 ms, giving 2400 bytes. In the other two cases the key is just a digit,
    // and the stop after 300 + 200 ms leaves 4000.
    const Case cases[] = {
        {"options",
         {"", "", "audio/basic", "", "", "dtmfterm:true"},
         {"CE_DIGIT_AVAIL (11)", "CE_RECORD_DATA", "CE_RECORD_STOPPED not saved|#|DTMF"},
         {},
         300 * 8},
        {"dtmfterm false", {"", "", "audio/basic", "", "", "dtmfterm:false"}, {"CE_DIGIT_AVAIL (11)"}, stoppedByOwner, 500 * 8},
        {"no options", {"", "", "audio/basic"}, {"CE_DIGIT_AVAIL (11)"}, stoppedByOwner, 500 * 8},
    };
    for (const Case& c : cases) {
        channel->SubmitClientRequest(CCR_RECORD, Bag(c.record));
        // The recording has to be running before the clock moves, or the 300 ms would not count in
        // full.
        ASSERT_TRUE(channel->Drain(kDrainMs));
        clock.AdvanceMillis(300);
        Operator("platform sim digits 0 #");
        EXPECT_TRUE(Next(channel, c.onKey)) << c.name;
        clock.AdvanceMillis(200);
        // Sent in the first case too, where the key has already ended the recording: then there is
        // nothing to stop, and Quiet checks that no event came.
        channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
        EXPECT_TRUE(Next(channel, c.onStop)) << c.name;
        EXPECT_TRUE(Quiet(channel)) << c.name;
        EXPECT_EQ(channel->GetRecordState(), 1) << c.name;
        // Taking the buffer also empties it, so each case counts its own bytes only.
        EXPECT_EQ(channel->TakeRecordBuffer().size(), c.bytes) << c.name;
    }
}

// A barge-in (kill 2) of a numbered play, as a SIP call's stream does it:
// the end of the terminator left in its place carries the talk item it cut
// short, so the play's owner takes it as that item's end (on the driven clock).
TEST_F(SimTest, AKilledPlaysEndCarriesTheTalkItemItCutShort) {
    tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    // The same guard as in the test before: channels first, then the time source, both before
    // clock goes.
    const std::unique_ptr<void, std::function<void(void*)>> restore(this, [this](void*) {
        m_Channels.clear();
        tarn::plat::Clock::SetSource(nullptr);
    });
    ClassChannel* channel = Channel("slow", 0);  // PlayDelay 60000
    ASSERT_NE(channel, nullptr);
    channel->SubmitClientRequest(CCR_MAKE_CALL, Bag({"", "42", "", ""}));
    ASSERT_TRUE(channel->Drain(kDrainMs));
    clock.AdvanceMillis(5);
    ASSERT_TRUE(Next(channel, {"CE_CONNECTED <connect_data connect_result=\"ok\" dest=\"42\"/>"}));
    // The talk item 7 given here is the number that has to reappear in the last event.
    channel->SubmitClientRequest(CCR_PLAY_ELEMENT, Bag({"a.ulaw", "7"}));
    channel->SubmitClientRequest(CCR_PLAY, Bag({"StartEmpty"}));
    ASSERT_TRUE(channel->Drain(kDrainMs));
    // Stops the play at once with CE_VOICE_KILLED, yet leaves a terminator in the play list, whose
    // end is still to come.
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 2);
    ASSERT_TRUE(Next(channel, {"CE_VOICE_KILLED"}));
    // The terminator takes the play delay of "slow" in full. Its end is a CE_PLAY_DONE and not the
    // CE_PLAY_FILE_DONE of a named prompt.
    clock.AdvanceMillis(60000);
    EXPECT_TRUE(Next(channel, {"CE_PLAY_DONE 1|End of Data|7"}));
    EXPECT_TRUE(Quiet(channel));
}

// ---------------------------------------------------------------------------
// classhost as a program

// classhost started in folder: standard input a pipe, standard output in
// out.txt, the error stream in err.txt.
class HostProcess : public vesk::test::ChildProcess {
public:
    HostProcess(const std::string& folder, const std::vector<std::string>& args)
        : ChildProcess(CLASSHOST_PROGRAM, folder, args, true) {}

    void Type(const std::string& text) { Write(text); }
    // The exit code, -1 when the program did not end in time.
    int Wait(int seconds) { return WaitExit(seconds); }
    std::vector<std::string> Output() const { return OutputLines(); }
    bool Printed(const std::string& line) const {
        const std::vector<std::string> lines = Output();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// A fresh folder with a class.xml for the host.
std::string HostFolder(const std::string& name, const std::string& services) {
    const std::string folder = vesk::test::ScratchFolder() + "/" + name;
    // Files of an earlier run, the logs among them, would otherwise be taken for those of this
    // one.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    // OfferDelay is -1, so calls come in only when a script offers them; the other delays are 10
    // ms, far below the 100 ms a script sleeps between steps.
    vesk::test::WriteFile(folder + "/class.xml",
                          "<ClassConfig><Configuration Name=\"hosttest\">"
                          "<Sim OfferDelay=\"-1\" AnswerDelay=\"10\" DropDelay=\"10\" PlayDelay=\"10\" ToneDelay=\"10\"/>"
                          "<Services>" + services + "</Services></Configuration></ClassConfig>\n");
    return folder;
}

// Names the simulation for call control alone; the play and dial commands of the script work with
// that as well.
const char* const kSimService = "<Lines Instance=\"hostlines\" CallControl=\"classsim\"/>";

// Runs the real program on a whole script: an incoming call on channel 0, an outgoing one with
// media on channel 1, then two commands that have to be refused.
TEST(HostTest, ScriptPrintsTheEventsOfEachChannel) {
    HostProcess host(HostFolder("script", kSimService), {"hosttest", "2"});
    ASSERT_TRUE(host.Started());
    // Each step waits for the far end (10 ms) before the next.
    host.Type("wait 0\n"
              "platform sim offer 0 111 222\n"
              "sleep 100\n"
              "answer 0\n"
              "sleep 100\n"
              "digits 0 12#\n"
              "sleep 100\n"
              "hangup 0\n"
              "sleep 100\n"
              "call 1 7000 6000\n"
              "sleep 100\n"
              "play 1 hello\n"
              "sleep 100\n"
              "dial 1 5\n"
              "sleep 100\n"
              "hangup 1\n"
              "sleep 100\n"
              "answer 7\n"
              "bogus 1\n"
              "quit\n");
    host.CloseInput();
    // The output is read after the program has ended, so it is complete by then.
    ASSERT_EQ(host.Wait(60), 0) << host.Errors();

    std::map<std::string, std::vector<std::string>> lines;  // by channel, and the errors
    // Sorted by the first word of each line, because the order is fixed within a channel but not
    // between the channels, whose threads print independently.
    for (const std::string& line : host.Output()) lines[line.substr(0, line.find(' '))].push_back(line);
    // The two channels and "error:" make three. A line printed by a library to standard output
    // would add another key and fail here.
    EXPECT_EQ(lines.size(), 3u) << Joined(host.Output());
    // The digit events carry no code, since the program's handler, unlike the one in these tests,
    // does not take the digits off the buffer.
    EXPECT_EQ(lines["0"], (std::vector<std::string>{
                              "0 CE_CHANNEL_READY",
                              "0 CE_RING <calldata ani=\"111\" dnis=\"222\"/>",
                              "0 CE_CONNECTED <connect_data connect_result=\"ok\"/>",
                              "0 CE_DIGIT_AVAIL",
                              "0 CE_DIGIT_AVAIL",
                              "0 CE_DIGIT_AVAIL",
                              "0 CE_CALL_ENDED 200",
                              "0 CE_CALL_GONE",
                          }));
    // "call 1 7000 6000" names the destination first, so dest is 7000 and 6000 was the origin.
    EXPECT_EQ(lines["1"], (std::vector<std::string>{
                              "1 CE_CHANNEL_READY",
                              "1 CE_CONNECTED <connect_data connect_result=\"ok\" dest=\"7000\"/>",
                              "1 CE_PLAY_FILE_DONE 1|End of Data|-1",
                              "1 CE_TONES_SENT",
                              "1 CE_CALL_ENDED 200",
                              "1 CE_CALL_GONE",
                          }));
    // "answer 7" is a known command for a channel that does not exist, as the program was started
    // with channels 0 and 1.
    EXPECT_EQ(lines["error:"],
              (std::vector<std::string>{"error: no channel '7'", "error: unknown command 'bogus'"}));
}

TEST(HostTest, TakesCommandsFromDatagramsUntilOneSaysQuit) {
    // A port that was free a moment ago.
    int port = 0;
    {
        const int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        // Binding to port 0 lets the system pick a free port, which getsockname then reads. The
        // probe is closed so that the program can bind the same number.
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
        close(probe);
    }
    HostProcess host(HostFolder("udp", kSimService), {"hosttest", "1", "--udp", std::to_string(port)});
    ASSERT_TRUE(host.Started());
    // Listening before the channels are ready; standard input stays open.
    ASSERT_TRUE(Eventually([&] { return host.Printed("0 CE_CHANNEL_READY"); }, kWaitSeconds)) << host.Errors();
    auto send = [port](const std::string& text) {
        const int sender = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(sender, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        close(sender);
    };
    // One datagram is one command, with or without a line end: this one has none, the "quit" below
    // has one.
    send("call 0 42");
    EXPECT_TRUE(Eventually(
        [&] { return host.Printed("0 CE_CONNECTED <connect_data connect_result=\"ok\" dest=\"42\"/>"); },
        kWaitSeconds));
    send("quit\n");
    // Standard input is still open here, so it was the datagram that ended the program.
    EXPECT_EQ(host.Wait(30), 0) << host.Errors();
}

// Three setups that cannot work: a configuration name the file does not have, no file at all, and
// a platform library that cannot be loaded. Each has to end with code 1 and a reason on the error
// stream.
TEST(HostTest, EndsWithCodeOneWhenItCannotSetUpSayingWhy) {
    struct Case {
        const char* folder;
        std::string services;  // "": no class.xml at all
        const char* configuration;
        const char* reason;
        const char* logged;  // in the layer's log
    };
    const std::vector<Case> cases = {
        {"noconfig", kSimService, "nosuch", "classhost: cannot read configuration 'nosuch' from class.xml",
         "Unable to read configuration 'nosuch': 'class.xml' has no configuration of that name"},
        {"nofile", "", "hosttest", "classhost: cannot read configuration 'hosttest' from class.xml",
         "Unable to read configuration 'hosttest': there is no file 'class.xml' in the working folder"},
        {"nolibrary", "<Lines Instance=\"hostlines\" CallControl=\"nolibrary\"/>", "hosttest",
         "classhost: cannot make channel 0 of instance 'hostlines'", ""},
    };
    for (const Case& c : cases) {
        const std::string folder = HostFolder(c.folder, c.services);
        // HostFolder writes the file in any case, so it is removed again for the case without one.
        if (c.services.empty()) std::filesystem::remove(folder + "/class.xml");
        HostProcess host(folder, {c.configuration, "1"});
        ASSERT_TRUE(host.Started());
        // A program that came up against expectation would read the end of its input and leave
        // with 0, instead of keeping the test waiting.
        host.CloseInput();
        EXPECT_EQ(host.Wait(30), 1) << c.folder;
        EXPECT_NE(host.Errors().find(c.reason), std::string::npos) << c.folder << ":\n" << host.Errors();
        // The reason belongs on the error stream; standard output is kept for events and refused
        // commands.
        EXPECT_TRUE(host.Output().empty()) << c.folder;
        // The log is named after the configuration asked for, even when no such configuration was
        // found.
        const std::string log = vesk::test::ReadFile(folder + "/logs/" + c.configuration + "-class_01.txt");
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.folder << ":\n" << log;
    }
}

}  // namespace
