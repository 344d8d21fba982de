// The channel layer: configuration and instances, platform libraries by
// name, requests carried to the platform operations on the channel's
// thread, events delivered there in order, the call-gone clean-up, the
// controller's reply snapshot, application timers, messages and examiners,
// and file recordings.
#include <gtest/gtest.h>

#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ClassConsoleReader.h"
#include "ClassEventAbstr.h"
#include "FakeTestServer.h"
#include "ClassApplicationLink.h"
#include "ClassGlobals.h"
#include "ClassHostConsole.h"
#include "ClassMediaStreamer.h"
#include "ClassInstance.h"
#include "ClassPlayElement.h"
#include "ClassStreamRegistry.h"
#include "ClassUserCommand.h"
#include "ClassVormManager.h"
#include "PlatformRemote.h"
#include "RecordingPlatform.h"
#include "TarnGlobals.h"
#include "TarnLock.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnRecordingFile.h"
#include "SmallDisk.h"
#include "TestSupport.h"
#include "platform/Clock.h"
#include "platform/ConsoleInput.h"

namespace {

using vesk::test::Eventually;

// The process clock driven by a test, for as long as the test runs.
struct DrivenClock {
    explicit DrivenClock(tarn::plat::ManualClock* source) { tarn::plat::Clock::SetSource(source); }
    ~DrivenClock() { tarn::plat::Clock::SetSource(nullptr); }
    DrivenClock(const DrivenClock&) = delete;
    DrivenClock& operator=(const DrivenClock&) = delete;
};

// What the handler saw, event by event.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> events;  // "name[item|item]" ("!" when off the channel's thread)
    std::vector<std::string> replies;
    void Add(const std::string& text, const std::string& reply) {
        std::lock_guard<std::mutex> hold(mutex);
        events.push_back(text);
        replies.push_back(reply);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> hold(mutex);
        return events;
    }
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> hold(mutex);
        return std::find(events.begin(), events.end(), text) != events.end();
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mutex);
        events.clear();
        replies.clear();
    }
};
Seen* g_seen = nullptr;

long Handler(ClassEvent event, ClassChannel* channel) {
    std::string text = ClassEventAbstr::GetEventName(event) + "[";
    const auto& items = channel->GetEventData();
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : "|") + items[i];
    text += "]";
    if (channel->HasError()) text += "E";
    if (channel->IsPassThrough()) text += "P";
    if (!channel->IsChannelThread()) text += "!";
    if (g_seen != nullptr) g_seen->Add(text, channel->GetEventReply());
    return 0;
}

TarnParameters* Bag(const std::vector<std::string>& items) {
    auto* bag = new TarnParameters("test");
    bag->m_Items = items;
    return bag;
}

class ClassTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }

    void SetUp() override {
        g_seen = &m_Seen;
        vesk::test::WriteFile("class.xml", Config());
        ClassGlobals::InitStatic();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("test", ok);
        ASSERT_TRUE(ok);
    }
    void TearDown() override {
        m_Channels.clear();
        m_pGlobals.reset();
        g_seen = nullptr;
    }

    virtual std::string Config() const {
        return "<ClassConfig><Configuration Name=\"test\">"
               "<Rtp Streamers=\"2\" PlayRate=\"8000\"/>"
               "<Services>"
               "<Line Instance=\"lines\" CallControl=\"classrecording\" Media=\"classrecording\"><Rtp Streamers=\"5\"/></Line>"
               "<Bare Instance=\"bare\" ChannelInactivityTimeout=\"30\"/>"
               "<Far Instance=\"far\" CallControl=\"remote\"/>"
               "</Services></Configuration></ClassConfig>\n";
    }

    // A channel of the bare instance with a recording platform in both slots.
    ClassChannel* BareChannel(int number = 0) {
        ClassInstance* instance = m_pGlobals->AddInstance("bare");
        auto channel = std::make_unique<ClassChannel>(instance, number);
        auto* platform = new RecordingPlatform(channel.get());
        channel->CallControlSlot() = platform;
        channel->MediaSlot() = platform;
        channel->AdoptPlatform(platform);
        channel->RegisterEventHandler(&Handler);
        instance->AddExistingChannel(channel.get());
        m_Channels.push_back(std::move(channel));
        return m_Channels.back().get();
    }
    static std::string ReadLog(ClassChannel* channel) {
        TarnLog::Flush(channel->GetLog());
        return vesk::test::ReadFile(channel->GetLog()->GetFilename());
    }
    static std::string Notes(ClassChannel* channel) {
        return channel->GetCallControl() != nullptr ? channel->GetCallControl()->GetStats() : "";
    }

    Seen m_Seen;
    std::unique_ptr<ClassGlobals> m_pGlobals;
    std::vector<std::unique_ptr<ClassChannel>> m_Channels;
};

// ---------------------------------------------------------------------------

TEST_F(ClassTest, OptionsTakeTheInstanceValueBeforeTheGlobalOne) {
    EXPECT_EQ(m_pGlobals->GetFirstInstance()->GetName(), "lines");
    EXPECT_EQ(m_pGlobals->GetOption("lines", "Rtp", "Streamers"), "5");
    EXPECT_EQ(m_pGlobals->GetOption("bare", "Rtp", "Streamers"), "2");
    EXPECT_EQ(m_pGlobals->GetOption("lines", "Rtp", "PlayRate"), "8000");
    EXPECT_EQ(m_pGlobals->GetOption("lines", "Rtp", "Missing"), "");
    EXPECT_EQ(m_pGlobals->GetOption("lines", "Service", "Media"), "classrecording");
    EXPECT_EQ(m_pGlobals->AddInstance("nowhere"), nullptr);
    EXPECT_EQ(m_pGlobals->AddInstance("bare"), m_pGlobals->AddInstance("bare"));
    EXPECT_EQ(g_class, m_pGlobals.get());
    bool ok = true;
    ClassGlobals missing("test", ok, "no-such-file.xml");
    EXPECT_FALSE(ok);
}

// A port of the configuration that is no port refuses it, with a line
// naming the key, whether the value is the instance's own or the global one.
TEST_F(ClassTest, PortsThatAreNoPortsRefuseTheConfigurationNamingTheKey) {
    const struct {
        std::string key;
        std::string global;    // elements of the configuration, %s for the value
        std::string instance;  // attributes and elements of the instance's line
    } cases[] = {
        {"Environment/Port", "<Environment Port=\"%s\"/>", ""},
        {"Environment/SpeakRtpPortBase", "", "><Environment SpeakRtpPortBase=\"%s\"/></L"},
        {"Environment/RecognizeRtpPortBase", "<Environment RecognizeRtpPortBase=\"%s\"/>", ""},
        {"Environment/AppPortRange", "", "><Environment AppPortRange=\"%s\"/></L"},
        {"Application/Port", "<Application Host=\"127.0.0.1\" Port=\"%s\"/>", ""},
        {"Service/Port", "", " Port=\"%s\"/"},
        {"Service/LauncherPort", "", " LauncherPort=\"%s\"/"},
    };
    const char* const bad[] = {"65536", "99999999999", "-1", "2147483647", "12x"};
    size_t n = 0;
    for (const auto& c : cases) {
        const std::string value = bad[n++ % std::size(bad)];
        auto fill = [&value](std::string text) {
            const size_t at = text.find("%s");
            return at == std::string::npos ? text : text.replace(at, 2, value);
        };
        const std::string line = c.instance.empty() ? "<L Instance=\"x\"/>" : "<L Instance=\"x\"" + fill(c.instance) + ">";
        vesk::test::WriteFile("class.xml", "<ClassConfig><Configuration Name=\"ports\">" + fill(c.global) +
                                               "<Services>" + line + "</Services></Configuration></ClassConfig>\n");
        SCOPED_TRACE(c.key + " = '" + value + "'");
        bool ok = true;
        ClassGlobals refused("ports", ok);
        EXPECT_FALSE(ok);
        TarnLog::Flush(refused.GetLog());
        EXPECT_NE(vesk::test::ReadFile(refused.GetLog()->GetFilename())
                      .find("Configuration " + c.key + " '" + value + "' refused: not a whole number from 0 to 65535"),
                  std::string::npos);
    }
    vesk::test::WriteFile("class.xml", "<ClassConfig><Configuration Name=\"ports\"><Environment Port=\"65535\" "
                                       "SpeakRtpPortBase=\"0\"/><Services><L Instance=\"x\" LauncherPort=\"\"/>"
                                       "</Services></Configuration></ClassConfig>\n");
    bool ok = false;
    ClassGlobals accepted("ports", ok);
    EXPECT_TRUE(ok);
}

TEST_F(ClassTest, RequestsReachTheirPlatformOperationsOnTheChannelThread) {
    struct Case {
        ClassClientRequest request;
        int value;
        std::vector<std::string> items;  // empty: the number form
        std::string note;
    };
    const std::vector<Case> cases = {
        {CCR_ANSWER, 0, {}, "AnswerCall(-)"},
        {CCR_REJECT, 0, {"486 Busy Here"}, "RejectCall(486 Busy Here)"},
        {CCR_TRANSFER, 0, {"sip:x@y", "bridged"}, "Transfer(sip:x@y|bridged)"},
        {CCR_WAIT_CALL, 0, {}, "WaitCall()"},
        {CCR_WAIT_CALL_REMOTE, 0, {}, "WaitCall()"},
        {CCR_MAKE_CALL, 0, {"100", "200", "", ""}, "MakeCall(100|200||)"},
        {CCR_PLAY, 0, {"StartEmpty"}, "StartPlay(StartEmpty|0)"},
        {CCR_RECORD, 0, {"m", "", "audio/basic"}, "StartRecord(m||audio/basic)"},
        {CCR_STOP_PLAY, 0, {}, "Kill(1)"},
        {CCR_STOP_MEDIA, 2, {}, "Kill(2)"},
        {CCR_DIAL, 0, {"12#"}, "PlayTone(12#|)"},
        {CCR_DIAL, 0, {"5", "ServerOut"}, "PlayTone(5|ServerOut)"},
        {CCR_OBJECT, 0, {"BeginTransactionObject", "CcObject", "1"}, "ObjectExchange(BeginTransactionObject|CcObject|1)"},
        {CCR_PLATFORM_PARAMETER, 0, {"PlatformParameter", "CallRecording=true"},
         "SendMsg(PlatformParameter|CallRecording=true)"},
    };
    ClassChannel* channel = BareChannel();
    for (const Case& c : cases) {
        if (c.items.empty()) {
            channel->SubmitClientRequest(c.request, c.value);
        } else {
            channel->SubmitClientRequest(c.request, Bag(c.items));
        }
    }
    ASSERT_TRUE(channel->Drain(5000));
    std::string expected;
    for (const Case& c : cases) expected += (expected.empty() ? "" : " ") + c.note;
    EXPECT_EQ(Notes(channel), expected);

    // Stream control goes to the endpoint its second item names.
    auto* endpoint = new RecordingPlatform(channel);
    channel->EndpointSlot(ClassChannel::SERVER_OUT) = endpoint;
    channel->AdoptPlatform(endpoint);
    channel->SubmitClientRequest(CCR_STREAM, Bag({"BeginSession", "ServerOut", "127.0.0.1", "4000", "240", "101"}));
    channel->SubmitClientRequest(CCR_STREAM, Bag({"EndSession", "ClientIn"}));  // no such endpoint: nothing
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_EQ(endpoint->GetStats(), "Rtp(BeginSession|ServerOut|127.0.0.1|4000|240|101)");
    EXPECT_TRUE(m_Seen.Events().empty());
}

TEST_F(ClassTest, RequestsThatReturnAtOnceRunOnTheSubmitterWhenTheChannelIsIdle) {
    ClassChannel* channel = BareChannel();
    auto* platform = static_cast<RecordingPlatform*>(channel->GetCallControl());
    const std::thread::id me = std::this_thread::get_id();

    // A platform that does not say so: the request goes to the strand.
    channel->SubmitClientRequest(CCR_MAKE_CALL, Bag({"1", "2"}));
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_NE(platform->LastThread(), me);

    // It says so: done before the submit returns, on this thread, as a task
    // of the strand (no "!" in the note).
    platform->m_bAtOnce = true;
    channel->SubmitClientRequest(CCR_MAKE_CALL, Bag({"3", "4"}));
    EXPECT_EQ(platform->LastThread(), me);
    EXPECT_EQ(Notes(channel), "MakeCall(1|2) MakeCall(3|4)");

    // A recording makes its file with its first audio: at once as well.
    channel->SubmitClientRequest(CCR_RECORD, Bag({"m", "recordings", "audio/basic"}));
    EXPECT_EQ(platform->LastThread(), me);
    // One that ends a running recording writes and closes that one's file:
    // always the strand.
    channel->SubmitClientRequest(CCR_RECORD, Bag({"n", "recordings", "audio/basic"}));
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_NE(platform->LastThread(), me);

    // Busy channel: the request waits its turn behind the running task and
    // the one queued before it, on the strand.
    std::promise<void> entered;
    std::promise<void> gate;
    channel->Post([&entered, open = gate.get_future().share()] {
        entered.set_value();
        open.wait();
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    channel->SubmitClientRequest(CCR_ANSWER, 0);
    channel->SubmitClientRequest(CCR_STOP_PLAY, 0);
    EXPECT_EQ(Notes(channel),
              "MakeCall(1|2) MakeCall(3|4) StartRecord(m|recordings|audio/basic) StartRecord(n|recordings|audio/basic)");
    gate.set_value();
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_NE(platform->LastThread(), me);
    EXPECT_EQ(Notes(channel),
              "MakeCall(1|2) MakeCall(3|4) StartRecord(m|recordings|audio/basic) StartRecord(n|recordings|audio/basic) "
              "AnswerCall(-) Kill(1)");
}

TEST_F(ClassTest, RequestsWithoutAPlatformOperationAndFailures) {
    ClassChannel* channel = BareChannel();
    // Play elements, digits, user requests and passed-through events are the layer's own.
    channel->SubmitClientRequest(CCR_PLAY_ELEMENT, Bag({"hello.ulaw", "7"}));
    channel->SubmitClientRequest(CCR_PLAY_ELEMENT, Bag({"", "", "true"}));
    ASSERT_TRUE(channel->Drain(5000));
    ASSERT_EQ(channel->GetPlayListSize(), 2u);
    ClassPlayElement* first = channel->GetPlayElement(true);
    EXPECT_EQ(first->GetName(), L"hello.ulaw");
    EXPECT_EQ(first->GetCount(), 7);
    ClassPlayElement::Delete(first, 0);
    EXPECT_TRUE(channel->GetPlayElement(false)->IsLast());
    channel->AddDigit(1);
    channel->SubmitClientRequest(CCR_CLEAR_DIGITS, 0);
    channel->SubmitClientRequest(CCR_USER, Bag({"mrcp", "12345", "10"}));
    // A passed-through event: [name, data...]; an unknown name fails.
    channel->SubmitClientRequest(CCR_EVENT, Bag({"CE_TONES_SENT", "y", "z"}));
    // Drop without a call: the owner still hears that it ended.
    channel->SubmitClientRequest(CCR_HANGUP, 0);
    // No controller for speech requests; an unknown code.
    channel->SubmitClientRequest(CCR_RECOGNIZER, Bag({"RECOGNIZE"}));
    channel->SubmitClientRequest(99, 0);
    ASSERT_TRUE(channel->Drain(5000));
    ASSERT_TRUE(Eventually([&] { return m_Seen.Events().size() >= 6; }, 5));
    EXPECT_EQ(m_Seen.Events(), (std::vector<std::string>{"CE_USER_EVENT[mrcp|12345|10]", "CE_TONES_SENT[y|z]P",
                                                          "CE_CALL_ENDED[]", "CE_CALL_GONE[]",
                                                          "CE_FAILURE[CCRRecognizer]E", "CE_FAILURE[CCR_99]E"}));
    EXPECT_EQ(channel->GetDigitCount(), 0u);
    EXPECT_EQ(channel->GetPlayListSize(), 0u);  // the call's end cleared the play list
    // A platform operation that fails raises the failure event.
    auto* platform = static_cast<RecordingPlatform*>(channel->GetCallControl());
    platform->m_nResult = CRV_FAILED;
    channel->SubmitClientRequest(CCR_ANSWER, 0);
    EXPECT_TRUE(Eventually([&] { return m_Seen.Has("CE_FAILURE[CCRAnswer]E"); }, 5));
    // One that says why carries its cause after the request's name, and the
    // next failure does not inherit it.
    platform->m_sCause = "refused: no free channel";
    channel->SubmitClientRequest(CCR_MAKE_CALL, Bag({"0", "sip:a@b", "", ""}));
    ASSERT_TRUE(channel->Drain(5000));
    platform->m_sCause.clear();
    channel->SubmitClientRequest(CCR_WAIT_CALL, 0);
    ASSERT_TRUE(Eventually([&] { return m_Seen.Has("CE_FAILURE[CCRWaitCall]E"); }, 5));
    EXPECT_TRUE(m_Seen.Has("CE_FAILURE[CCRMakeCall|refused: no free channel]E"));
}

TEST_F(ClassTest, EventsFromOtherThreadsAreHandledOnTheChannelThreadInOrder) {
    ClassChannel* channel = BareChannel();
    constexpr int kEach = 200;
    std::vector<std::thread> raisers;
    for (int t = 0; t < 4; ++t) {
        raisers.emplace_back([channel, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::vector<std::string> items = {std::to_string(t), std::to_string(i)};
                channel->ProcessEvent(CE_DIGIT_AVAIL, &items);
            }
        });
    }
    for (auto& raiser : raisers) raiser.join();
    ASSERT_TRUE(channel->Drain(10000));
    const auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 4u * kEach);
    int next[4] = {0, 0, 0, 0};
    for (const std::string& event : events) {
        ASSERT_EQ(event.find('!'), std::string::npos) << event;  // always on the channel's thread
        const int t = event[strlen("CE_DIGIT_AVAIL[")] - '0';
        EXPECT_EQ(event, "CE_DIGIT_AVAIL[" + std::to_string(t) + "|" + std::to_string(next[t]) + "]");
        ++next[t];  // each raiser's events keep their order
    }
}

// Both for a platform that leaves the clean-up to the channel and for one
// whose hook asks for it (as the SIP platform does): one clean-up per call.
TEST_F(ClassTest, CallGoneCleansUpOnceUnlessANewCallCameMeanwhile) {
    for (const bool hookCleans : {false, true}) {
        SCOPED_TRACE(hookCleans ? "the hook cleans up" : "the channel cleans up");
        m_Seen.Clear();
        ClassChannel* channel = BareChannel(hookCleans ? 1 : 0);
        dynamic_cast<RecordingPlatform*>(channel->GetCallControl())->m_bCleansUpWhenGone = hookCleans;
        auto hold = [channel](std::mutex& gate) {
            // Keeps the channel's thread busy until the gate opens.
            channel->Post([&gate] { std::lock_guard<std::mutex> wait(gate); });
        };
        // The call of the event: cleaned up, and the channel is released.
        channel->SetState(CS_WAITING);
        channel->SetState(CS_IN_CALL);
        channel->ProcessEvent(CE_CALL_GONE);
        ASSERT_TRUE(channel->Drain(5000));
        EXPECT_EQ(Notes(channel), "CleanupCall(1)");
        EXPECT_EQ(channel->GetState(), CS_RELEASED);

        // A new call taken after the event was raised and before it was handled.
        channel->SetState(CS_WAITING);
        channel->SetState(CS_IN_CALL);
        std::mutex gate;
        gate.lock();
        hold(gate);
        channel->ProcessEvent(CE_CALL_GONE);
        channel->SetState(CS_WAITING);
        channel->SetState(CS_IN_CALL);
        gate.unlock();
        ASSERT_TRUE(channel->Drain(5000));
        EXPECT_EQ(Notes(channel), "CleanupCall(1)");  // no second clean-up
        EXPECT_EQ(channel->GetState(), CS_IN_CALL);
        EXPECT_EQ(m_Seen.Events(), (std::vector<std::string>{"CE_CALL_GONE[]", "CE_CALL_GONE[]"}));

        // A waiting channel stays waiting.
        channel->SetState(CS_WAITING);
        channel->ProcessEvent(CE_CALL_GONE);
        ASSERT_TRUE(channel->Drain(5000));
        EXPECT_EQ(channel->GetState(), CS_WAITING);
    }
}

// Thousands of channels are made at start and hold calls at once: a
// channel's log holds no descriptor, waiting or in a call, a call's lines
// are in the file once the channel waits again, and every line is kept
// (appended, never made afresh).
TEST_F(ClassTest, AChannelHoldsNoDescriptorForItsLogAndKeepsItsLines) {
    ClassChannel* channel = BareChannel(7);
    const std::string path = channel->GetLog()->GetFilename();
    EXPECT_EQ(vesk::test::OpenDescriptors(path), 0);  // made, headed and let go
    channel->log(LOG_INFO, "made\n");
    EXPECT_EQ(vesk::test::OpenDescriptors(path), 0);
    auto wait = [channel] {
        channel->SubmitClientRequest(CCR_WAIT_CALL, 0);
        return channel->Drain(5000);
    };
    ASSERT_TRUE(wait());
    EXPECT_EQ(vesk::test::OpenDescriptors(path), 0);
    for (const char* call : {"first call", "second call"}) {
        channel->log(LOG_INFO, "%s\n", call);
        channel->log(LOG_INFO, "%s goes on\n", call);
        EXPECT_EQ(vesk::test::OpenDescriptors(path), 0) << call;
        ASSERT_TRUE(wait());
        EXPECT_EQ(channel->GetState(), CS_WAITING);
        EXPECT_EQ(vesk::test::OpenDescriptors(path), 0) << call;
        // Whole once the channel waits again.
        EXPECT_NE(vesk::test::ReadFile(path).find(std::string(call) + " goes on"), std::string::npos) << call;
    }
    const std::string text = vesk::test::ReadFile(path);
    EXPECT_EQ(vesk::test::Count(text, "VESK Version"), 1u) << text;
    size_t at = 0;
    for (const char* line : {"made", "first call", "first call goes on", "second call", "second call goes on"}) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in " << text;
    }
}

TEST_F(ClassTest, SpeechResponsesCarryTheReplyAsItWasWhenRaised) {
    ClassChannel* channel = BareChannel();
    std::mutex gate;
    gate.lock();
    channel->Post([&gate] { std::lock_guard<std::mutex> wait(gate); });
    channel->SetLastReply("MRCP/2.0 77 COMPLETE");
    const std::vector<std::string> items = {"CE_RECOGNIZER_RESPONSE"};
    channel->ProcessEvent(CE_RECOGNIZER_RESPONSE, &items);
    channel->SetLastReply("");  // cleared by the controller before the handler runs
    gate.unlock();
    ASSERT_TRUE(channel->Drain(5000));
    ASSERT_EQ(m_Seen.Events().size(), 1u);
    EXPECT_EQ(m_Seen.replies.front(), "MRCP/2.0 77 COMPLETE");
}

TEST_F(ClassTest, ApplicationTimerRaisesEventElevenUnlessCancelled) {
    tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    ClassChannel* channel = BareChannel();
    auto timers = [&] {
        const auto events = m_Seen.Events();
        return static_cast<size_t>(std::count(events.begin(), events.end(), "CE_TIMER[]"));
    };
    // A marker due a millisecond earlier: once it has fired, the other was
    // looked at on the same clock and found not due.
    channel->SubmitClientRequest(CCR_APP_TIMER, 1000);
    channel->SubmitClientRequest(CCR_APP_TIMER, 999);
    ASSERT_TRUE(channel->Drain(5000));
    clock.AdvanceMillis(999);
    ASSERT_TRUE(Eventually([&] { return timers() >= 1; }, 5));
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_EQ(timers(), 1u);
    clock.AdvanceMillis(1);
    EXPECT_TRUE(Eventually([&] { return timers() == 2; }, 5));

    // A cancelled timer never fires, also once a later marker has.
    channel->SubmitClientRequest(CCR_APP_TIMER, 500);
    ASSERT_TRUE(channel->Drain(5000));
    channel->CancelAppTimeouts();
    channel->SubmitClientRequest(CCR_APP_TIMER, 600);
    ASSERT_TRUE(channel->Drain(5000));
    clock.AdvanceMillis(1000);
    ASSERT_TRUE(Eventually([&] { return timers() >= 3; }, 5));
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_EQ(timers(), 3u);
    m_Channels.clear();
    tarn::plat::Clock::SetSource(nullptr);
}

// Takes channel messages whose text starts with "mine".
std::atomic<int> g_examined{0};
CRV ExamineMine(ClientMessage* message, ClassChannel*) {
    ++g_examined;
    if (message->GetText() == "last") g_class->GetFirstInstance()->UnregisterMessageExaminer(CM_CHANNEL);
    return message->GetText().rfind("mine", 0) == 0 ? CRV_OK : CRV_PENDING;
}

TEST_F(ClassTest, QueuedMessagesReachThePlatformInOrderAfterTheExaminer) {
    g_examined = 0;
    ClassInstance* instance = m_pGlobals->GetFirstInstance();
    ClassChannel* channel = instance->AddChannel(0);
    ASSERT_NE(channel, nullptr);
    m_Channels.emplace_back(channel);
    instance->RegisterMessageExaminer(CM_CHANNEL, &ExamineMine);
    // Each message owns the copy of its source address, processed or taken
    // by the examiner (LeakSanitizer sees one that is lost).
    std::thread receiver([&] {
        for (const char* text : {"INVITE 1", "mine 2", "ACK 3", "last", "mine 5"}) {
            channel->GetMessageQueue().AddMsg(0, text, instance, 10001, 34, strdup("127.0.0.1:5060"));
        }
    });
    receiver.join();
    ASSERT_TRUE(channel->Drain(5000));
    // A channel without call control drops what it gets.
    ClassChannel* bare = m_pGlobals->AddInstance("bare")->AddChannel(1);
    ASSERT_NE(bare, nullptr);
    m_Channels.emplace_back(bare);
    ASSERT_EQ(bare->GetCallControl(), nullptr);
    bare->GetMessageQueue().AddMsg(1, "INVITE 6", bare->GetInstance(), 10001, 34, strdup("127.0.0.1:5060"));
    ASSERT_TRUE(bare->Drain(5000));
    EXPECT_NE(ReadLog(bare).find("for a channel without call control dropped"), std::string::npos);
    EXPECT_EQ(g_examined.load(), 4);  // the examiner went after "last"
    // Set-up runs on the thread that makes the channel; messages on the channel's own.
    EXPECT_EQ(Notes(channel), "InitStatic()! ProcessMessage(INVITE 1) ProcessMessage(ACK 3) ProcessMessage(last) "
                              "ProcessMessage(mine 5)");
}

TEST_F(ClassTest, ChannelsGetTheirLibrariesPlatformsAndTheInstanceStarts) {
    ClassInstance* instance = m_pGlobals->GetFirstInstance();
    for (int i = 0; i < 3; ++i) {
        ClassChannel* channel = instance->AddChannel(i);
        ASSERT_NE(channel, nullptr);
        channel->RegisterEventHandler(&Handler);
        m_Channels.emplace_back(channel);
        EXPECT_EQ(channel->GetNumber(), i);
        EXPECT_EQ(channel->GetState(), CS_RELEASED);
        EXPECT_EQ(channel->GetPlayState(), 1);
        EXPECT_EQ(channel->GetRecordState(), 1);
        for (int e = 0; e < ClassChannel::ENDPOINTS; ++e) EXPECT_NE(channel->GetEndpoint(e), nullptr);
        EXPECT_EQ(channel->GetAudioPlatform("ServerIn"), channel->GetEndpoint(ClassChannel::SERVER_IN));
    }
    EXPECT_EQ(instance->GetNumberOfChannels(), 3);
    // InitStatic ran once per library.
    EXPECT_EQ(Notes(m_Channels[0].get()), "InitStatic()!");
    EXPECT_EQ(Notes(m_Channels[1].get()), "");

    instance->Start();
    instance->Start();  // once only
    EXPECT_TRUE(Eventually([&] { return m_Seen.Events().size() == 3; }, 5));
    EXPECT_EQ(instance->GetState(), ClassInstance::IS_READY);
    EXPECT_EQ(m_Seen.Events(), (std::vector<std::string>(3, "CE_CHANNEL_READY[]")));
    EXPECT_EQ(Notes(m_Channels[0].get()), "InitStatic()! AllowCalls()");

    // Operator words reach the platforms of that version.
    EXPECT_EQ(ClassUserCommand("platform rec stats now").Execute(""), CRV_OK);
    EXPECT_EQ(ClassUserCommand("nonsense").Execute(""), CRV_FAILED);
    EXPECT_NE(Notes(m_Channels[2].get()).find("Cmd(platform|rec|stats|now)"), std::string::npos);

    // A missing library: no channel.
    vesk::test::WriteFile("class.xml",
                          "<ClassConfig><Configuration Name=\"gone\"><Services><L Instance=\"x\" CallControl=\"nolib\"/>"
                          "</Services></Configuration></ClassConfig>\n");
    m_Channels.clear();
    m_pGlobals.reset();
    bool ok = false;
    m_pGlobals = std::make_unique<ClassGlobals>("gone", ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(m_pGlobals->GetFirstInstance()->AddChannel(0), nullptr);
}

// The instance counts its waiting channels as they change state (the SIP
// platform's busy check of every incoming call reads it without a walk):
// only a change into or out of waiting counts, and a channel that goes away
// while waiting leaves the count.
TEST_F(ClassTest, TheInstanceCountsItsWaitingChannelsAsTheyChangeState) {
    ClassChannel* channels[] = {BareChannel(0), BareChannel(1)};
    ClassInstance* instance = channels[0]->GetInstance();
    EXPECT_EQ(instance->CountWaiting(), 0);
    struct Step {
        int channel;
        int state;
        int waiting;  // counted afterwards
    };
    const Step steps[] = {{0, CS_WAITING, 1}, {0, CS_WAITING, 1}, {1, CS_WAITING, 2}, {0, CS_OFFERED, 1},
                          {0, CS_IN_CALL, 1}, {0, CS_RELEASED, 1}, {1, CS_IN_CALL, 0}, {1, CS_RELEASED, 0},
                          {0, CS_WAITING, 1}, {1, CS_WAITING, 2}};
    for (const Step& step : steps) {
        channels[step.channel]->SetState(step.state);
        EXPECT_EQ(instance->CountWaiting(), step.waiting) << "channel " << step.channel << " state " << step.state;
    }
    m_Channels.pop_back();  // channel 1 goes while waiting
    EXPECT_EQ(instance->CountWaiting(), 1);
}

// Channels taken in turn: each walk starts after the channel it took last
// and goes round, skipping those the caller refuses; a channel that leaves
// is neither offered nor counted as listed.
TEST_F(ClassTest, ChannelsAreTakenInTurnAndGoRound) {
    ClassChannel* channels[] = {BareChannel(0), BareChannel(1), BareChannel(2)};
    ClassInstance* instance = channels[0]->GetInstance();
    std::set<ClassChannel*> busy;
    auto takeFree = [&](ClassChannel*& taken) {
        return instance->FindListedInTurn([&](ClassChannel* channel) {
            if (busy.count(channel) != 0) return false;
            taken = channel;
            return true;
        });
    };
    struct Turn {
        std::set<int> busy;  // channels refused this turn
        int taken;           // -1: none
    };
    const Turn turns[] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 0}, {{1}, 2}, {{}, 0}, {{0, 1, 2}, -1}, {{}, 1}};
    for (const Turn& turn : turns) {
        busy.clear();
        for (int number : turn.busy) busy.insert(channels[number]);
        ClassChannel* taken = nullptr;
        EXPECT_EQ(takeFree(taken), turn.taken >= 0);
        EXPECT_EQ(taken, turn.taken >= 0 ? channels[turn.taken] : nullptr);
    }
    EXPECT_TRUE(instance->IfListed(channels[1], [] {}));
    instance->RemoveChannel(channels[1]);
    EXPECT_FALSE(instance->IfListed(channels[1], [] {}));
    std::vector<ClassChannel*> offered;
    instance->FindListedInTurn([&](ClassChannel* channel) {
        offered.push_back(channel);
        return false;
    });
    std::sort(offered.begin(), offered.end());
    std::vector<ClassChannel*> listed = {channels[0], channels[2]};
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(offered, listed);
}

// A message routed to a channel does not wait for the instance's lock: a
// walk over the channels (a new call looking for a free one) may hold it
// while another thread hands work to a listed channel.
TEST_F(ClassTest, WorkReachesAListedChannelWhileTheInstanceIsWalked) {
    ClassChannel* channels[] = {BareChannel(0), BareChannel(1)};
    ClassInstance* instance = channels[0]->GetInstance();
    bool handed = false;
    std::future<bool> hand;
    instance->FindListed([&](ClassChannel*) {
        hand = std::async(std::launch::async, [&] { return instance->IfListed(channels[1], [] {}); });
        handed = hand.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        return true;
    });
    EXPECT_TRUE(handed);
    EXPECT_TRUE(hand.get());
}

TEST_F(ClassTest, FileRecordingsAreWaveFilesAndEndWithTheirPath) {
    // The process clock stands still: the recording lasts what it holds.
    tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    ClassChannel* channel = BareChannel(4);
    channel->SubmitClientRequest(CCR_RECORD, Bag({"greeting", "recordings", "audio/x-dialogic-vox"}));
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_TRUE(channel->IsRecordingToFile());
    const std::string audio(1600, '\x7f');
    for (int i = 0; i < 4; ++i) channel->AddRecordElement(audio.data(), 400, false, L"");
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
    ASSERT_TRUE(Eventually([&] { return m_Seen.Events().size() == 1; }, 5));
    EXPECT_EQ(m_Seen.Events().front(), "CE_RECORD_DONE[recordings/greeting-004.wav|stopped]");
    EXPECT_FALSE(channel->IsRecordingToFile());
    const std::string file = vesk::test::ReadFile("recordings/greeting-004.wav");
    ASSERT_EQ(file.size(), 46u + 1600u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    uint32_t dataSize = 0;
    memcpy(&dataSize, file.data() + 42, 4);
    EXPECT_EQ(dataSize, 1600u);
    EXPECT_EQ(file.substr(46), audio);
    // Without a file, received audio waits in the record buffer (event 14).
    channel->AddRecordElement("abc", 3, false, L"");
    EXPECT_TRUE(Eventually([&] { return m_Seen.Has("CE_RECORD_DATA[]"); }, 5));
    const std::vector<char> buffer = channel->TakeRecordBuffer();
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abc");
    tarn::plat::Clock::SetSource(nullptr);
}

// On a disk that fills, a file recording that cannot be made, or that the
// disk cuts short, fails its request with the cause in words (and leaves no
// empty file; one cut short stays a whole WAVE file of what was written);
// once the call is over, a recording cut short only ends.
TEST_F(ClassTest, FileRecordingsOnAFullDiskFailTheirRequestWithTheCause) {
    vesk::test::SmallDisk disk("recordings", 8);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of our own (mounting needs root)";
    tarn::plat::ManualClock clock;
    const DrivenClock driven(&clock);
    ClassChannel* channel = BareChannel(7);
    const std::string audio(400, '\x21');
    auto record = [&](const std::string& name) {
        channel->SubmitClientRequest(CCR_RECORD, Bag({name, "recordings", "audio/x-dialogic-vox"}));
        EXPECT_TRUE(channel->Drain(5000));
    };

    ASSERT_TRUE(disk.Fill());
    record("full");
    // The file is made with the recording's first block, or at its end.
    EXPECT_TRUE(channel->IsRecordingToFile());
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
    ASSERT_TRUE(Eventually([&] { return m_Seen.Events().size() == 1; }, 5));
    EXPECT_EQ(m_Seen.Events()[0],
              "CE_FAILURE[CCRRecord|recording 'recordings/full-007.wav' not made: No space left on device]E");
    EXPECT_FALSE(channel->IsRecordingToFile());
    struct stat info {};
    EXPECT_NE(stat("recordings/full-007.wav", &info), 0);

    ASSERT_TRUE(disk.Fill(4096));
    record("cut");
    ASSERT_TRUE(channel->IsRecordingToFile());
    for (size_t at = 0; at < 2 * TarnRecordingFile::kBlockBytes; at += audio.size())
        channel->AddRecordElement(audio.data(), static_cast<int>(audio.size()), false, L"");
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
    ASSERT_TRUE(Eventually([&] { return m_Seen.Events().size() == 2; }, 5));
    EXPECT_EQ(m_Seen.Events()[1],
              "CE_FAILURE[CCRRecord|recording 'recordings/cut-007.wav' not written whole: No space left on device]E");
    EXPECT_FALSE(channel->IsRecordingToFile());
    const std::string written = vesk::test::ReadFile("recordings/cut-007.wav");
    ASSERT_EQ(written.size(), 4096u);
    uint32_t dataSize = 0;
    memcpy(&dataSize, written.data() + 42, 4);
    EXPECT_EQ(dataSize, 4096u - 46u);

    ASSERT_EQ(std::remove("recordings/cut-007.wav"), 0);
    ASSERT_TRUE(disk.Fill(4096));
    record("over");
    for (size_t at = 0; at < 2 * TarnRecordingFile::kBlockBytes; at += audio.size())
        channel->AddRecordElement(audio.data(), static_cast<int>(audio.size()), false, L"");
    channel->EndRecording(ClassChannel::kRecordEndCallEnded);
    ASSERT_TRUE(Eventually([&] { return m_Seen.Events().size() == 3; }, 5));
    EXPECT_EQ(m_Seen.Events()[2], "CE_RECORD_DONE[recordings/over-007.wav|call ended]");
    EXPECT_TRUE(channel->Drain(5000));
    EXPECT_EQ(m_Seen.Events().size(), 3u);
}

// A file recording of a long call holds no descriptor while it goes on: the
// audio goes out in blocks, and the file is a whole recording after each.
TEST_F(ClassTest, AFileRecordingHoldsNoDescriptorBetweenItsBlocks) {
    tarn::plat::ManualClock clock;
    const DrivenClock driven(&clock);
    ClassChannel* channel = BareChannel(6);
    channel->SubmitClientRequest(CCR_RECORD, Bag({"held", "recordings", "audio/x-dialogic-vox"}));
    ASSERT_TRUE(channel->Drain(5000));
    const std::string path = "recordings/held-006.wav";
    const std::string audio(400 * (2 * TarnRecordingFile::kBlockBytes / 400 + 1), '\x21');
    for (size_t at = 0; at < audio.size(); at += 400) {
        channel->AddRecordElement(audio.data() + at, 400, false, L"");
        ASSERT_EQ(vesk::test::OpenDescriptors(path), 0) << at;
    }
    const std::string written = vesk::test::ReadFile(path);
    ASSERT_GE(written.size(), 46 + 2 * TarnRecordingFile::kBlockBytes);
    uint32_t dataSize = 0;
    memcpy(&dataSize, written.data() + 42, 4);
    EXPECT_EQ(dataSize, written.size() - 46);
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
    ASSERT_TRUE(Eventually([&] { return m_Seen.Has("CE_RECORD_DONE[" + path + "|stopped]"); }, 5));
    EXPECT_TRUE(vesk::test::ReadFile(path).substr(46) == audio);
}

// A file recording is made with its first block of audio, not when it is
// asked for; one that ends with no audio at all is still there at its end
// (its path is handed out): an empty WAVE file.
TEST_F(ClassTest, AFileRecordingIsMadeWithItsAudioAndAlwaysExistsAtItsEnd) {
    tarn::plat::ManualClock clock;
    const DrivenClock driven(&clock);
    ClassChannel* channel = BareChannel(5);
    channel->SubmitClientRequest(CCR_RECORD, Bag({"nothing", "recordings", "audio/x-dialogic-vox"}));
    ASSERT_TRUE(channel->Drain(5000));
    ASSERT_TRUE(channel->IsRecordingToFile());
    const std::string path = "recordings/nothing-005.wav";
    struct stat info {};
    EXPECT_NE(stat(path.c_str(), &info), 0) << "made before any audio";
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
    ASSERT_TRUE(Eventually([&] { return m_Seen.Has("CE_RECORD_DONE[" + path + "|stopped]"); }, 5));
    const std::string written = vesk::test::ReadFile(path);
    ASSERT_EQ(written.size(), 46u);
    EXPECT_EQ(written.substr(0, 4), "RIFF");
}

// A file recording covers the real time it ran, on the driven clock: the
// wait for the first block, what the stream's timestamps say went missing
// (never more than the time gone by) and the far end's silence up to the
// end are silence; a far end that never sends gives silence of that length.
TEST_F(ClassTest, FileRecordingsLastTheTimeTheyRan) {
    tarn::plat::ManualClock clock;
    const DrivenClock driven(&clock);
    ClassChannel* channel = BareChannel(5);
    // Its ClientIn streams: the recordings are of a received stream.
    RecordingPlatform in(channel);
    in.m_nRate = 8000;
    channel->EndpointSlot(ClassChannel::CLIENT_IN) = &in;
    struct Unplug {
        ClassChannel* channel;
        ~Unplug() { channel->EndpointSlot(ClassChannel::CLIENT_IN) = nullptr; }
    } unplug{channel};
    const std::string a(160, '\x11'), b(160, '\x22');
    auto silence = [](size_t ms8) { return std::string(ms8, '\x7f'); };
    struct Step {
        int advanceMs;  // before the block, which ends at that moment
        const std::string* block;
        int gap;  // bytes missing before it, by the timestamps
    };
    const Step steps[] = {
        {100, &a, 0},      // the first block 100 ms in: 80 ms of waiting before it
        {20, &a, 0},       // on time
        {1020, &b, 8000},  // a second missing
        {40, &b, 80000},   // 10 s missing by the timestamps, 20 ms by the clock
        {5, &a, 0},        // ahead of the clock: nothing missing
    };
    channel->SubmitClientRequest(CCR_RECORD, Bag({"timed", "recordings", "audio/x-dialogic-vox"}));
    ASSERT_TRUE(channel->Drain(5000));
    for (const Step& step : steps) {
        clock.AdvanceMillis(step.advanceMs);
        channel->ProcessIncomingDataBlock(step.block->data(), 160, 0, step.gap);
    }
    clock.AdvanceMillis(3000);  // the far end says nothing more
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
    ASSERT_TRUE(Eventually([&] { return m_Seen.Has("CE_RECORD_DONE[recordings/timed-005.wav|stopped]"); }, 5));
    const std::string expected = silence(640) + a + a + silence(8000) + b + silence(160) + b + a + silence(23880);
    EXPECT_EQ(expected.size(), 4185u * 8);
    EXPECT_EQ(vesk::test::ReadFile("recordings/timed-005.wav").substr(46), expected);

    // Nothing received: silence of the time asked for.
    channel->SubmitClientRequest(CCR_RECORD, Bag({"quiet", "recordings", "audio/x-dialogic-vox"}));
    ASSERT_TRUE(channel->Drain(5000));
    clock.AdvanceMillis(5000);
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
    ASSERT_TRUE(Eventually([&] { return m_Seen.Has("CE_RECORD_DONE[recordings/quiet-005.wav|stopped]"); }, 5));
    EXPECT_EQ(vesk::test::ReadFile("recordings/quiet-005.wav").substr(46), silence(40000));

    // A kill the media face reports ends the recording with that one event.
    static_cast<RecordingPlatform*>(channel->GetCallControl())->m_bKillReports = true;
    channel->SubmitClientRequest(CCR_RECORD, Bag({"killed", "recordings", "audio/x-dialogic-vox"}));
    ASSERT_TRUE(channel->Drain(5000));
    clock.AdvanceMillis(1000);
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 3);
    ASSERT_TRUE(channel->Drain(5000));
    ASSERT_TRUE(Eventually([&] { return m_Seen.Has("CE_VOICE_KILLED[]"); }, 5));
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_FALSE(m_Seen.Has("CE_RECORD_DONE[recordings/killed-005.wav|stopped]"));
    EXPECT_FALSE(channel->IsRecordingToFile());
    EXPECT_EQ(vesk::test::ReadFile("recordings/killed-005.wav").substr(46), silence(8000));
}

// A connected call whose far end sends nothing for the instance's
// ChannelInactivityTimeout (30 s here) is ended on the driven clock: the
// call control hangs up and the call's end says why; activity holds it off,
// and a call that ended is no longer watched.
TEST_F(ClassTest, ACallWhoseFarEndFellSilentEndsAfterTheInactivityLimit) {
    tarn::plat::ManualClock clock;
    const DrivenClock driven(&clock);
    ClassChannel* channel = BareChannel(6);
    EXPECT_EQ(channel->GetInactivityLimit(), 30);
    auto connect = [&] {
        channel->Post([channel] {
            channel->SetState(CS_WAITING);
            channel->SetState(CS_IN_CALL);
        });
        ASSERT_TRUE(channel->Drain(5000));
    };
    auto gone = [&] { return m_Seen.Has("CE_CALL_GONE[far end gone: no RTP for 30 s]"); };
    connect();
    clock.AdvanceMillis(20000);
    channel->m_nActivityTime = tarn::plat::Clock::WallSeconds();  // a packet 20 s in
    clock.AdvanceMillis(29000);
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_FALSE(gone());
    clock.AdvanceMillis(1000);  // 30 s after the last packet
    ASSERT_TRUE(Eventually(gone, 5));
    EXPECT_TRUE(m_Seen.Has("CE_CALL_ENDED[0]"));
    EXPECT_NE(Notes(channel).find("HangupCall(0)"), std::string::npos);
    EXPECT_EQ(channel->GetState(), CS_RELEASED);
    EXPECT_NE(ReadLog(channel).find("No activity on the channel for 30 s (ChannelInactivityTimeout 30 s)"),
              std::string::npos);

    // The next call ends normally before the limit: nothing more happens.
    const size_t events = m_Seen.Events().size();
    connect();
    clock.AdvanceMillis(10000);
    channel->Post([channel] { channel->CleanupCall(true); });
    ASSERT_TRUE(channel->Drain(5000));
    clock.AdvanceMillis(60000);
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_EQ(m_Seen.Events().size(), events);
}

// A recording that names a registered list (items 3 and 4, its handles)
// fills that list, in order, under its lock, and nothing else; handles that
// are not registered refuse the recording; once the owner removes the list
// nothing reaches it.
TEST_F(ClassTest, RecordingsFillTheRegisteredListTheyName) {
    ClassChannel* channel = BareChannel(5);
    std::list<ClassPlayElement*> chunks;
    TarnLock lock;
    const ClassStreamRegistry::Handles handles = ClassStreamRegistry::Add(&chunks, &lock);
    const std::string list = std::to_string(handles.list);
    const std::string held = std::to_string(handles.lock);
    auto take = [&] {
        std::string audio;
        TarnLockHold hold(&lock, 1);
        for (ClassPlayElement* chunk : chunks) {
            audio.append(chunk->GetData(), static_cast<size_t>(chunk->GetLength()));
            ClassPlayElement::Delete(chunk, 1);
        }
        chunks.clear();
        return audio;
    };

    channel->SubmitClientRequest(CCR_RECORD, Bag({"", "LocalStream", "audio/basic", list, held, "dtmfterm:true"}));
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_EQ(Notes(channel), "StartRecord(|LocalStream|audio/basic|" + list + "|" + held + "|dtmfterm:true)");
    channel->AddRecordElement("abc", 3, false, L"");
    channel->AddRecordElement("de", 2, false, L"");
    EXPECT_EQ(take(), "abcde");
    EXPECT_TRUE(channel->TakeRecordBuffer().empty());

    struct Refused {
        const char* name;
        std::string list;
        std::string lock;
    };
    const Refused refused[] = {
        {"a list handle that is not registered", std::to_string(handles.list + 1000), held},
        {"the lock of another list", list, std::to_string(handles.lock + 1000)},
        {"not a number", "0x10", held},
    };
    size_t failures = 0;
    for (const Refused& r : refused) {
        channel->SubmitClientRequest(CCR_RECORD, Bag({"", "LocalStream", "audio/basic", r.list, r.lock}));
        ++failures;
        ASSERT_TRUE(Eventually(
            [&] {
                const std::vector<std::string> events = m_Seen.Events();
                return static_cast<size_t>(std::count(events.begin(), events.end(), "CE_FAILURE[CCRRecord]E")) ==
                       failures;
            },
            5))
            << r.name;
    }
    EXPECT_EQ(Notes(channel).find("StartRecord", 1), std::string::npos);  // none of them started
    // No list ("0" is the address of nothing): the channel's own buffer.
    for (const std::vector<std::string>& items :
         {std::vector<std::string>{"", "", "audio/basic"}, std::vector<std::string>{"", "", "audio/basic", "0", "0"}}) {
        channel->SubmitClientRequest(CCR_RECORD, Bag(items));
        ASSERT_TRUE(channel->Drain(5000));
        channel->AddRecordElement("xy", 2, false, L"");
        EXPECT_EQ(take(), "");
        const std::vector<char> buffer = channel->TakeRecordBuffer();
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "xy");
    }
    // Removed while the channel still records into it: dropped.
    channel->SubmitClientRequest(CCR_RECORD, Bag({"", "LocalStream", "audio/basic", list, held}));
    ASSERT_TRUE(channel->Drain(5000));
    ClassStreamRegistry::Remove(handles);
    channel->AddRecordElement("late", 4, false, L"");
    EXPECT_TRUE(chunks.empty());
    EXPECT_TRUE(channel->TakeRecordBuffer().empty());
}

TEST_F(ClassTest, ConsoleLinesRunAsLayerCommandsUntilTheInputEnds) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    tarn::plat::ConsoleInput input(fds[0]);
    {
        ClassConsoleReader reader(input, nullptr);
        const std::string lines = "busyout\nnonsense words\n";
        ASSERT_EQ(write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        close(fds[1]);  // the input ends: the reading ends, nothing exits
        EXPECT_TRUE(Eventually([&] { return reader.GetLineCount() == 2; }, 5));
        EXPECT_TRUE(PlatformBaseCc::m_bBusyOut.load());
        EXPECT_TRUE(Eventually([&] { return input.Ended(); }, 5));
        // The thread is done: nothing polls the ended input any more.
        EXPECT_TRUE(Eventually([&] { return !reader.IsReading(); }, 5));
        const uint64_t polls = input.PollCount();
        std::string line;
        EXPECT_FALSE(input.ReadLine(line));
        EXPECT_EQ(polls, input.PollCount());
    }
    PlatformBaseCc::m_bBusyOut = false;
    close(fds[0]);
    // The globals keep one only when asked; stopping joins it.
    EXPECT_FALSE(m_pGlobals->HasConsoleReader());
    m_pGlobals->StopConsoleReader();
}

// An open input with nothing to read: the reader sleeps until a line comes
// (one look at the input per line, no polling meanwhile), and a stop wakes
// it.
TEST_F(ClassTest, AnIdleConsoleSleepsUntilALineOrTheStop) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    tarn::plat::ConsoleInput input(fds[0]);
    std::optional<ClassConsoleReader> reader(std::in_place, input, [](const std::string&) {});
    ASSERT_TRUE(Eventually([&] { return reader->GetWaitCount() == 1; }, 5));
    ASSERT_EQ(write(fds[1], "one\n", 4), 4);
    ASSERT_TRUE(Eventually([&] { return reader->GetLineCount() == 1 && reader->GetWaitCount() == 2; }, 5));
    // The line's read, and the look that found nothing after it.
    EXPECT_EQ(3u, input.PollCount());
    reader.reset();  // returns: the stop woke the sleeping thread
    EXPECT_EQ(3u, input.PollCount());
    EXPECT_FALSE(input.Ended());
    close(fds[1]);
    close(fds[0]);
}

// The application lines an examiner saw ("c=" values).
std::mutex g_linesMutex;
std::vector<std::string> g_lines;
CRV ExamineApplication(ClientMessage* message, ClassChannel*) {
    std::lock_guard<std::mutex> hold(g_linesMutex);
    g_lines.push_back(message->GetElement());
    return message->GetElement() == "/crit" ? CRV_OK : CRV_PENDING;
}

TEST_F(ClassTest, TheApplicationLinkCarriesLinesBothWays) {
    {
        std::lock_guard<std::mutex> hold(g_linesMutex);
        g_lines.clear();
    }
    vesk::test::FakeTestServer server;
    ASSERT_TRUE(server.Start());
    m_Channels.clear();
    m_pGlobals.reset();
    vesk::test::WriteFile("class.xml", "<ClassConfig><Configuration Name=\"linked\"><Services><L Instance=\"app\">"
                                       "<Application Host=\"127.0.0.1\" Port=\"" +
                                           std::to_string(server.ControlPort()) +
                                           "\"/></L></Services></Configuration></ClassConfig>\n");
    bool ok = false;
    m_pGlobals = std::make_unique<ClassGlobals>("linked", ok);
    ASSERT_TRUE(ok);
    ClassInstance* instance = m_pGlobals->GetFirstInstance();
    instance->RegisterMessageExaminer(CM_APPLICATION, &ExamineApplication);
    ClassChannel* channel = instance->AddChannel(0);
    ASSERT_NE(channel, nullptr);
    m_Channels.emplace_back(channel);
    channel->StartApplicationLink();
    ASSERT_NE(instance->GetApplicationLink(), nullptr);
    EXPECT_TRUE(instance->GetApplicationLink()->IsConnected());
    auto* bag = new TarnParameters("crit");
    bag->m_Items = {"c=crit", "critid=1", "rr=1-2"};
    EXPECT_EQ(channel->SendApplicationMessage(bag), CRV_OK);
    ASSERT_TRUE(server.WaitFor([&] { return server.CountVerb("crit") == 1; }, 5000));
    EXPECT_EQ(server.ClientLines().back(), "c=crit critid=1 rr=1-2");
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> hold(g_linesMutex);
        return g_lines == std::vector<std::string>{"/ops", "/crit"};
    }, 5));
    // No link: nothing is sent, and the caller hears it.
    auto* other = new TarnParameters("crit");
    other->m_Items = {"c=crit"};
    ClassChannel alone(nullptr, 9);
    EXPECT_EQ(alone.SendApplicationMessage(other), CRV_PENDING);
}

// The server's lines however the link's reads cut them: a line in two
// reads, two lines in one, a carriage return before the line feed, empty
// lines; a line longer than 1 MiB gives the link up.
TEST_F(ClassTest, TheApplicationLinkCutsTheServersLinesWhereverTheReadsEnd) {
    ClassChannel* channel = BareChannel();
    ClassInstance* instance = channel->GetInstance();
    instance->RegisterMessageExaminer(CM_APPLICATION, &ExamineApplication);
    const struct {
        std::vector<std::string> reads;
        std::vector<std::string> elements;
    } rows[] = {
        {{"c=/a\n"}, {"/a"}},
        {{"c=/", "a\n"}, {"/a"}},
        {{"c=/a\r\nc=/b\n"}, {"/a", "/b"}},
        {{"c=/a\r", "\nc=/b", "\n\n\r\nc=/c"}, {"/a", "/b"}},
        {{"\r\n", "\n"}, {}},
    };
    for (const auto& row : rows) {
        {
            std::lock_guard<std::mutex> hold(g_linesMutex);
            g_lines.clear();
        }
        // Nobody listens there: the link reads only what the test gives it.
        ClassApplicationLink link(instance, "127.0.0.1", vesk::test::FreeUdpTcpPort());
        ASSERT_FALSE(link.IsConnected());
        for (const std::string& read : row.reads) EXPECT_TRUE(link.Take(read.data(), read.size()));
        EXPECT_EQ(link.GetLinesReceived(), row.elements.size()) << ::testing::PrintToString(row.reads);
        channel->Drain(10000);
        std::lock_guard<std::mutex> hold(g_linesMutex);
        EXPECT_EQ(g_lines, row.elements) << ::testing::PrintToString(row.reads);
    }
    ClassApplicationLink link(instance, "127.0.0.1", vesk::test::FreeUdpTcpPort());
    const std::string longLine(ClassApplicationLink::kLines.maxLine + 1, 'x');
    EXPECT_FALSE(link.Take(longLine.data(), longLine.size()));
    EXPECT_EQ(link.GetLinesReceived(), 0u);
}

// The host console's standard input however the reads cut it: lines
// trimmed, empty lines kept, the rest a line of its own at the end.
TEST(ClassHostConsoleTest, StandardInputLinesWhereverTheReadsEnd) {
    const struct {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    } rows[] = {
        {{"load a\n"}, {"load a"}},
        {{"lo", "ad a\n"}, {"load a"}},
        {{"a\nb\r\n"}, {"a", "b"}},
        {{" a \r", "\n\n", "\tb"}, {"a", "", "b"}},
        {{"a\n", "   "}, {"a"}},
    };
    for (const auto& row : rows) {
        ClassHostConsole console;
        for (const std::string& read : row.reads) console.TakeInput(read.data(), read.size());
        console.EndInput();
        std::vector<std::string> lines;
        for (std::string line; console.Next(line);) lines.push_back(line);
        EXPECT_EQ(lines, row.lines) << ::testing::PrintToString(row.reads);
    }
}

// Gives the console's separate output the write end of a new pipe (made
// with flags): the read end, -1 when it cannot. The test's own output is
// its own again.
int SeparateOntoPipe(ClassHostConsole& console, int flags = 0) {
    int ends[2];
    if (pipe2(ends, flags) != 0) return -1;
    fflush(stdout);
    const int savedOut = dup(STDOUT_FILENO);
    const bool redirected = savedOut >= 0 && dup2(ends[1], STDOUT_FILENO) >= 0;
    close(ends[1]);
    const bool separated = redirected && console.SeparateOutput();
    fflush(stdout);
    if (savedOut >= 0) {
        dup2(savedOut, STDOUT_FILENO);
        close(savedOut);
    }
    if (separated) return ends[0];
    close(ends[0]);
    return -1;
}

// Lines printed by many threads at once reach the console's output whole,
// short ones and ones longer than one atomic pipe write alike.
TEST(ClassHostConsoleTest, LinesFromManyThreadsComeOutWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    const auto line = [](int t, int i) {
        const size_t length = i % 50 == 0 ? 3 * PIPE_BUF : 40;
        return std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(length, char('a' + t));
    };
    std::multiset<std::string> sent;
    std::string received;
    std::thread reader;
    {
        ClassHostConsole console;
        const int output = SeparateOntoPipe(console);
        ASSERT_GE(output, 0);
        // The pipe ends when the console goes.
        reader = std::thread([&received, output] { received = vesk::test::ReadToEnd(output); });
        std::vector<std::thread> printers;
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kLines; ++i) sent.insert(line(t, i));
            printers.emplace_back([&console, &line, t] {
                for (int i = 0; i < kLines; ++i) console.PrintLine(line(t, i));
            });
        }
        for (std::thread& printer : printers) printer.join();
    }
    reader.join();
    std::multiset<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1)
        lines.insert(received.substr(start, end - start));
    EXPECT_EQ(start, received.size()) << "output ends inside a line";
    EXPECT_TRUE(lines == sent) << lines.size() << " lines of " << sent.size();
}

// A line printed on a quiet console is in the output when PrintLine
// returns; the lines right behind it come out soon after, in order, with
// nothing more printed and the console still open.
TEST(ClassHostConsoleTest, AQuietLineGoesOutAtOnceAndTheLinesBehindItSoonAfter) {
    std::string received;
    std::string expected;
    int output = -1;
    {
        ClassHostConsole console;
        output = SeparateOntoPipe(console, O_NONBLOCK);
        ASSERT_GE(output, 0);
        const auto readSome = [&] {
            char buffer[4096];
            for (ssize_t got; (got = read(output, buffer, sizeof(buffer))) > 0;) received.append(buffer, got);
        };
        console.PrintLine("first");
        readSome();
        EXPECT_EQ(received, "first\n");
        expected = received;
        for (int i = 0; i < 100; ++i) {
            const std::string line = "line " + std::to_string(i) + (i == 50 ? std::string(2 * PIPE_BUF, 'x') : "");
            console.PrintLine(line);
            expected += line + "\n";
        }
        EXPECT_TRUE(Eventually([&] {
            readSome();
            return received.size() >= expected.size();
        }, 5));
    }
    // The console wrote nothing more as it went.
    char more = 0;
    EXPECT_LE(read(output, &more, 1), 0);
    EXPECT_EQ(received, expected);
    close(output);
}

// A media face that counts its conference output passes.
class ConferenceFace : public PlatformBaseMedia {
public:
    ConferenceFace() : PlatformBase(nullptr, "ConferenceFace"), PlatformBaseMedia(nullptr) {}
    void ConferenceDataOut(int index) override {
        ++m_nPasses;
        m_nIndex = index;
    }
    std::atomic<int> m_nPasses{0};
    std::atomic<int> m_nIndex{-1};
};

TEST_F(ClassTest, MediaStreamersDriveTheConferenceOutputOfTheirPlatforms) {
    ConferenceFace member;
    ConferenceFace alone;
    member.m_bConference = true;
    {
        ClassMediaStreamer streamer(m_pGlobals->GetFirstInstance(), 2);
        streamer.AddPlatform(&member);
        streamer.AddPlatform(&alone);
        streamer.AddPlatform(&member);  // once only
        EXPECT_EQ(streamer.GetPlatformCount(), 2u);
        streamer.Run();
        EXPECT_TRUE(Eventually([&] { return member.m_nPasses.load() >= 3; }, 5));
        EXPECT_EQ(member.m_nIndex.load(), 2);
        streamer.DeletePlatform(&member);
        const int passes = member.m_nPasses.load();
        const uint64_t rounds = streamer.GetPasses();
        EXPECT_TRUE(Eventually([&] { return streamer.GetPasses() >= rounds + 2; }, 5));
        EXPECT_EQ(member.m_nPasses.load(), passes);  // never after it left
    }
    EXPECT_EQ(alone.m_nPasses.load(), 0);
}

CRV FetchForTest(ClassChannel*, const std::string& url, char*& data, int& length, HttpDataCallback, void*, int call) {
    static char text[] = "abc";
    if (url == "http://later") return CRV_PENDING;
    data = text;
    length = call;  // the channel's number as call number
    return url == "http://now" ? CRV_OK : CRV_FAILED;
}

TEST_F(ClassTest, FetchesGoThroughTheLayersFetcher) {
    ClassChannel* channel = BareChannel(3);
    char* data = nullptr;
    int length = -1;
    EXPECT_FALSE(channel->GetHttpData("http://now", data, length, nullptr, nullptr));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0);
    ClassGlobals::m_HttpFetcher = &FetchForTest;
    EXPECT_FALSE(channel->GetHttpData("http://now", data, length, nullptr, nullptr));
    EXPECT_STREQ(data, "abc");
    EXPECT_EQ(length, 3);
    EXPECT_TRUE(channel->GetHttpData("http://later", data, length, nullptr, nullptr));
    EXPECT_FALSE(channel->GetHttpData("http://bad", data, length, nullptr, nullptr));
    ClassGlobals::m_HttpFetcher = nullptr;
}

// What the relay was handed.
std::vector<std::string> g_relayed;
bool g_relayHasPeer = true;
bool Relay(PlatformRemote* platform, ClassClientRequest request, int value, const TarnParameters* params) {
    if (!g_relayHasPeer) return false;
    std::string text = std::to_string(request) + (value != 0 ? "#" + std::to_string(value) : "") + ":" +
                       (params != nullptr ? params->m_sText : "");
    g_relayed.push_back(text);
    return true;
}

TEST_F(ClassTest, ARemotePlatformRelaysCallRequestsAndKeepsTheRestLocal) {
    ClassInstance* instance = m_pGlobals->AddInstance("far");
    ASSERT_NE(instance, nullptr);
    ClassChannel* channel = instance->AddChannel(0);
    ASSERT_NE(channel, nullptr);
    m_Channels.emplace_back(channel);
    ASSERT_NE(dynamic_cast<PlatformRemote*>(channel->GetCallControl()), nullptr);
    EXPECT_EQ(channel->GetMedia(), nullptr);
    channel->RegisterEventHandler(&Handler);
    g_relayed.clear();
    g_relayHasPeer = true;
    PlatformRemote::m_RelayHook = &Relay;
    channel->SubmitClientRequest(CCR_WAIT_CALL_REMOTE, 0);  // local
    auto* bag = Bag({"a"});
    bag->m_sText = "mod";
    channel->SubmitClientRequest(CCR_ANSWER, bag);
    channel->SubmitClientRequest(CCR_HANGUP, 0);
    channel->SubmitClientRequest(CCR_USER, Bag({"u"}));  // local
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 2);     // with its number
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_EQ(g_relayed, (std::vector<std::string>{"1:mod", "8:", "14#2:"}));
    EXPECT_EQ(channel->GetState(), CS_WAITING);
    ASSERT_TRUE(Eventually([&] { return m_Seen.Events().size() >= 1; }, 5));
    // A relayed request is only queued for the far side: an idle channel
    // relays it before the submit returns (no hand-over to a worker).
    channel->SubmitClientRequest(CCR_TRANSFER, Bag({"t"}));
    EXPECT_EQ(g_relayed.size(), 4u);
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_EQ(m_Seen.Events(), (std::vector<std::string>{"CE_USER_EVENT[u]"}));
    // Without a far side: a drop ends the call here, anything else fails.
    g_relayHasPeer = false;
    channel->SubmitClientRequest(CCR_DROP, 0);
    channel->SubmitClientRequest(CCR_PLAY, Bag({"p"}));
    ASSERT_TRUE(Eventually([&] { return m_Seen.Events().size() >= 4; }, 5));
    EXPECT_EQ(m_Seen.Events(), (std::vector<std::string>{"CE_USER_EVENT[u]", "CE_CALL_ENDED[]", "CE_CALL_GONE[]",
                                                          "CE_FAILURE[CCRPlay]"}));
    PlatformRemote::m_RelayHook = nullptr;
}

TEST_F(ClassTest, PlayElementsReachTheMediaFaceOneByOneWhenTheOwnerAsks) {
    ClassChannel* channel = BareChannel();
    channel->AddPlayElement("a", 1, false, L"", "");
    EXPECT_EQ("", Notes(channel));
    channel->m_bPlayBlockHook = true;
    channel->AddPlayElement("b", 1, false, L"", "");
    channel->AddPlayElement(" ", 1, true, L"", "");
    EXPECT_EQ("AddPlayBlockHook()! AddPlayBlockHook()!", Notes(channel));
    EXPECT_EQ(3u, channel->GetPlayListSize());  // the recording platform takes none

    EXPECT_EQ("", m_pGlobals->GetVersionText());
    m_pGlobals->SetVersionTextCallback([] { return std::string("3.1"); });
    EXPECT_EQ("3.1", m_pGlobals->GetVersionText());
    ClassVormManager* manager = m_pGlobals->GetFirstInstance()->GetVormManager();
    manager->SetAllChannelsStatusPath("/Mrcp/<#Host>/System/AllChannels/Status");
    EXPECT_EQ(std::string::npos, manager->GetAllChannelsStatusPath().find("<#Host>"));
}

// The transaction count a VoiceXML page sees is the calls offered to and
// made by the process's channels; the run id names this process run.
TEST_F(ClassTest, OfferedAndMadeCallsCountAsTransactions) {
    ClassChannel* channel = BareChannel();
    const uint64_t before = m_pGlobals->GetTransactionCount();
    channel->ProcessEvent(CE_RING);
    channel->ProcessEvent(CE_CONNECTED);
    channel->SubmitClientRequest(CCR_EVENT, Bag({"CE_RING", "<calldata/>"}));  // counted where it was offered
    channel->SubmitClientRequest(CCR_MAKE_CALL, Bag({"1"}));
    ASSERT_TRUE(channel->Drain(5000));
    ASSERT_TRUE(Eventually([&] { return m_pGlobals->GetTransactionCount() == before + 2; }, 5));
    const std::string run = m_pGlobals->GetRunId();
    const std::string pid = "-" + std::to_string(getpid());
    ASSERT_GT(run.size(), pid.size());
    EXPECT_EQ(run.substr(run.size() - pid.size()), pid);
    EXPECT_GT(std::stoll(run), 0);
}

TEST(ClassNamesTest, ItemNCountsFromOneAfterTheEventsNameInEveryForm) {
    struct Case {
        ClassEvent event;
        std::vector<std::string> data;
        std::vector<std::string> items;  // items 1, 2, 3
        size_t count;
    } cases[] = {
        // A speech response keeps its name.
        {CE_SYNTHESIZER_RESPONSE, {"CE_SYNTHESIZER_RESPONSE", "r1", "r2"}, {"r1", "r2", ""}, 2},
        // A play end passed through from the far side, and one of a platform.
        {CE_PLAY_FILE_DONE, {"1", "End of Data", "7"}, {"1", "End of Data", "7"}, 3},
        {CE_RTP_RESPONSE, {"ServerIn", "127.0.0.1:53000"}, {"ServerIn", "127.0.0.1:53000", ""}, 2},
        // Another event's name is data.
        {CE_USER_EVENT, {"CE_RING", "x"}, {"CE_RING", "x", ""}, 2},
        {CE_DIGIT_AVAIL, {}, {"", "", ""}, 0},
    };
    for (const Case& c : cases) {
        for (size_t n = 1; n <= 3; ++n) EXPECT_EQ(ClassEventAbstr::GetItem(c.event, c.data, n), c.items[n - 1]) << n;
        EXPECT_EQ(ClassEventAbstr::GetItem(c.event, c.data, 0), "");
        EXPECT_EQ(ClassEventAbstr::GetItemCount(c.event, c.data), c.count);
    }
}

TEST(ClassNamesTest, EventAndRequestNamesReadBackAsTheirNumbers) {
    for (int number = 1; number < 60; ++number) {
        EXPECT_EQ(ClassEventAbstr::GetEvent(ClassEventAbstr::GetEventName(number)), number);
        EXPECT_EQ(ClassEventAbstr::GetClientRequest(ClassEventAbstr::GetClientRequestName(number)), number);
    }
    EXPECT_EQ(ClassEventAbstr::GetEventName(27), "CE_EVENT_27");
    EXPECT_EQ(ClassEventAbstr::GetClientRequestName(29), "CCR_29");
    // Not names: a named number in its numbered form, other texts.
    for (const char* text : {"CE_EVENT_1", "CE_EVENT_", "CE_EVENT_x", "CE_EVENT_-3", "CCR_1", "CCR_29x", "", "CCRanswer"}) {
        EXPECT_EQ(ClassEventAbstr::GetEvent(text), 0) << text;
        EXPECT_EQ(ClassEventAbstr::GetClientRequest(text), 0) << text;
    }
}

TEST_F(ClassTest, EveryInstanceHasAManagementObjectWithExpandedPathsAndHandlers) {
    ClassInstance* instance = m_pGlobals->AddInstance("bare");
    ClassVormManager* vorm = instance->GetVormManager();
    ASSERT_NE(vorm, nullptr);
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(vorm->Expand("/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/X"),
              std::string("/Vesk/") + host + "/Config/test/Service/bare/X");
    m_pGlobals->AddVormResources(instance);
    EXPECT_EQ(m_pGlobals->RaiseRecoveryCount(), 0);
    m_pGlobals->VormUpdateHandler(instance);
    EXPECT_EQ(vorm->GetResource("/Vesk/<#Host>/Config/<#ConfigName>/Class/Recoveries"), "1");
    EXPECT_FALSE(vorm->UpdateResource("/never/added", "1"));
    static std::vector<std::string> calls;
    calls.clear();
    EXPECT_FALSE(vorm->Register());
    static std::string mark = "!";
    vorm->SetRegistrationHandler(
        [](ClassInstance* i, void* user) { calls.push_back("reg " + i->GetName() + *static_cast<std::string*>(user)); },
        &mark);
    vorm->SetUpdateHandler([](ClassInstance*, void*, bool slow) { calls.push_back(slow ? "slow" : "fast"); }, nullptr, 5, 60);
    vorm->SetCommandHandler([](ClassInstance*, const std::string& c, const std::string& a) { calls.push_back(c + "=" + a); });
    EXPECT_TRUE(vorm->Register());
    EXPECT_TRUE(vorm->Update(false));
    EXPECT_TRUE(vorm->Update(true));
    EXPECT_TRUE(vorm->Command("stop", "x"));
    EXPECT_EQ(calls, (std::vector<std::string>{"reg bare!", "fast", "slow", "stop=x"}));
    EXPECT_EQ(vorm->GetSlowPeriod(), 60);
    vorm->SendXml("<addResource tag=\"/<#Service>/Command\"/>");
    EXPECT_EQ(vorm->GetSentXml().back(), "<addResource tag=\"/bare/Command\"/>");
}

// A service's updates start before its resources are registered (a speech
// service that is not connected yet): those say nothing on the console; an
// update of a path never added after the registration is a warning.
TEST_F(ClassTest, UpdatesBeforeTheRegistrationAreQuiet) {
    TarnLog log("vorm-quiet", 1, LOG_INFO, true);
    ClassVormManager vorm(&log);
    {
        vesk::test::StdoutCapture console;
        EXPECT_FALSE(vorm.UpdateResource("/Service/Version", "1"));
        EXPECT_EQ(console.Take(), "");
    }
    vorm.SetRegistrationHandler([](ClassInstance*, void* user) {
        static_cast<ClassVormManager*>(user)->AddResource("/Service/Version", "Version", "Version");
    }, &vorm);
    ASSERT_TRUE(vorm.Register());
    {
        vesk::test::StdoutCapture console;
        EXPECT_TRUE(vorm.UpdateResource("/Service/Version", "2"));
        EXPECT_EQ(console.Take(), "");
    }
    vesk::test::StdoutCapture console;
    EXPECT_FALSE(vorm.UpdateResource("/Service/Versoin", "2"));
    EXPECT_NE(console.Take().find("Update of unknown resource '/Service/Versoin'"), std::string::npos);
}

}  // namespace
