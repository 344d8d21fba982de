// The media face of a SIP call over mediawire endpoints: prompts, their
// play elements, tones, stopping plays and starting streams.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "ClassPlayElement.h"
#include "ClassStreamRegistry.h"
#include "PlatformRtpProbe.h"
#include "TarnLock.h"
#include "RtpWire.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "SdpRig.h"

namespace {

using sipt::SdpRig;

constexpr int kPromptBytes = 20000;

// A u-law prompt whose every byte tells its position.
std::string PromptBytes() {
    std::string bytes(kPromptBytes, '\0');
    for (int i = 0; i < kPromptBytes; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i % 251);
    return bytes;
}

void WritePrompt() {
    mkdir("prompts", 0755);
    vesk::test::WriteFile("prompts/p.ulaw", PromptBytes());
}

struct Origins {
    std::vector<int> lengths;
    std::vector<std::string> origins;
};

// ClientOut as while a call streams, without a session to drain its
// queue: terminators are queued instead of ending the play at once.
PlatformRtp* StreamingOut(SdpRig& rig) {
    PlatformRtp* out = rig.Endpoint(ClassChannel::CLIENT_OUT);
    out->m_nRate = 8000;
    return out;
}

Origins Queue(PlatformRtp* stream) {
    Origins seen;
    for (ClassPlayElement* element : PlatformRtpProbe(stream).PlayQueue()) {
        seen.lengths.push_back(element->IsLast() ? -1 : element->GetLength());
        seen.origins.push_back(element->GetOrigin());
    }
    return seen;
}

struct PromptCase {
    std::string uri;
    long start;   // first byte of the file the data begin with
    long length;  // bytes (0: none)
    const char* logLine;
};

TEST(SipMedia, FilePromptsAndTheirParameters) {
    SdpRig rig("", "");
    WritePrompt();
    const std::string file = PromptBytes();
    const std::string absolute = vesk::test::ScratchFolder() + "/elsewhere/p.ulaw";
    const PromptCase cases[] = {
        {"p.ulaw?offset=1000&amp;duration=500", 8000, 4000, nullptr},
        {"p.ulaw", 0, kPromptBytes, nullptr},
        {"file://p.ulaw?offset=2000", 16000, 4000, nullptr},
        {absolute + "?duration=10", 0, 80, nullptr},
        {"p.ulaw?loop&duration=10", 0, 80, "Ignored malformed file prompt parameter 'loop'"},
        // Past the end: the rest less one byte, and nothing when under 8 bytes.
        {"p.ulaw?offset=2400&duration=500", 19200, 799, nullptr},
        {"p.ulaw?offset=5000&duration=100", 0, 0, "Skipping '"},
        // Looping: the tail, a whole copy, then the head.
        {"p.ulaw?offset=2000&duration=5000&loop=true", 16000, 40000, "Created multichunked wave: l 40000, n 1, e 16000"},
        {"missing.ulaw", 0, 0, "Failed to locate prompt file 'missing.ulaw'"},
    };
    for (const PromptCase& c : cases) {
        SCOPED_TRACE(c.uri);
        std::vector<char> data;
        PlatformSip::LoadFilePromptData(c.uri, data, rig.Channel());
        ASSERT_EQ(static_cast<size_t>(c.length), data.size());
        for (long i = 0; i < c.length; ++i) {
            ASSERT_EQ(file[static_cast<size_t>((c.start + i) % kPromptBytes)], data[static_cast<size_t>(i)]) << i;
        }
        if (c.logLine != nullptr) {
            EXPECT_NE(rig.Log().find(c.logLine), std::string::npos);
        }
    }
}

TEST(SipMedia, AudioIsCutIntoBlocksEndedByATerminator) {
    struct WaveCase {
        const char* sip;
        int length;
        std::vector<int> lengths;  // -1: the terminator
        std::vector<std::string> origins;
    };
    const WaveCase cases[] = {
        {"", 400, {160, 160, 80, -1}, {"file", "file", "file", "file"}},
        {"FileBlockSize=\"240\"", 480, {240, 240, -1}, {"file", "file", "file"}},
        {"", 0, {-1}, {"empty file"}},
    };
    for (const WaveCase& c : cases) {
        SCOPED_TRACE(c.length);
        SdpRig rig("", c.sip);
        PlatformRtp* out = StreamingOut(rig);
        const std::string audio(static_cast<size_t>(c.length), 'x');
        rig.Sip()->AddWave(audio.data(), c.length, out);
        const Origins seen = Queue(out);
        EXPECT_EQ(c.lengths, seen.lengths);
        EXPECT_EQ(c.origins, seen.origins);
    }
}

TEST(SipMedia, PromptNamesArePlayedOrReportedMissing) {
    SdpRig rig("", "");
    WritePrompt();
    PlatformRtp* out = StreamingOut(rig);
    rig.Channel()->AddPlayElement(nullptr, 0, false, L"p.ulaw?duration=100", "");
    rig.Channel()->AddPlayElement("abc", 3, false, L"", "");
    rig.Channel()->AddPlayElement(nullptr, 0, false, L"nothing.ulaw", "");

    rig.Sip()->AddPlayBlockHook();
    EXPECT_EQ((std::vector<int>{160, 160, 160, 160, 160, -1}), Queue(out).lengths);
    rig.Sip()->AddPlayBlockHook();  // audio goes to the queue as it is
    EXPECT_EQ(3, Queue(out).lengths.back());
    out->ClearPlayQueue();
    rig.Sip()->AddPlayBlockHook();
    EXPECT_EQ(std::vector<std::string>{"26 0|No Data"}, rig.Events());
    rig.Sip()->AddPlayBlockHook();
    EXPECT_NE(rig.Log().find("Told to play nothing, ignoring ..."), std::string::npos);
}

// A PCM wave of samples, 8 kHz mono.
std::string PcmWave(size_t samples) {
    std::string data;
    for (size_t i = 0; i < samples; ++i) {
        const int16_t sample = static_cast<int16_t>((i * 397) % 20000 - 10000);
        data.append(reinterpret_cast<const char*>(&sample), 2);
    }
    auto le32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    return "RIFF" + le32(static_cast<uint32_t>(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
           le32(8000) + le32(16000) + le16(2) + le16(16) + "data" + le32(static_cast<uint32_t>(data.size())) + data;
}

// What a play of the file's name queued on one channel: the first
// element's audio (and where it lies) and the elements' lengths.
struct Played {
    std::string audio;
    const char* at = nullptr;
    std::vector<int> lengths;
};

Played Play(ClassChannel* channel, const std::wstring& name) {
    PlatformRtp* out = dynamic_cast<PlatformRtp*>(channel->GetEndpoint(ClassChannel::CLIENT_OUT));
    out->m_nRate = 8000;
    out->ClearPlayQueue();
    channel->AddPlayElement(nullptr, 0, false, name, "");
    dynamic_cast<PlatformSip*>(channel->GetCallControl())->AddPlayBlockHook();
    Played played;
    played.lengths = Queue(out).lengths;
    if (!PlatformRtpProbe(out).PlayQueue().empty() && !PlatformRtpProbe(out).PlayQueue().front()->IsLast()) {
        ClassPlayElement* first = PlatformRtpProbe(out).PlayQueue().front();
        played.audio.assign(first->GetData(), static_cast<size_t>(first->GetLength()));
        played.at = first->GetData();
    }
    return played;
}

// A whole prompt file is read and converted once: every call that plays it
// queues the same audio (one element the stream plays a block at a time,
// then the terminator), until the file changes.
TEST(SipMedia, AWholePromptFileIsReadOnceAndSharedByEveryCall) {
    SdpRig rig("", "", true, 2);
    ClassChannel* channels[] = {rig.Channel(), rig.Instance()->GetChannel(1)};
    WritePrompt();
    std::string wave = PcmWave(4000);
    vesk::test::WriteFile("prompts/w.wav", wave);
    std::string converted = wave;
    int length = static_cast<int>(converted.size());
    int format = 0;
    const char* ulaw = TarnUtils::WaveToUlaw(converted.data(), length, format);
    struct PromptCase {
        const wchar_t* name;
        std::string audio;
    } cases[] = {{L"p.ulaw", PromptBytes()}, {L"w.wav", std::string(ulaw, static_cast<size_t>(length))}};
    for (const PromptCase& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        const Played first = Play(channels[0], c.name);
        const Played second = Play(channels[1], c.name);
        EXPECT_EQ(first.lengths, (std::vector<int>{static_cast<int>(c.audio.size()), -1}));
        EXPECT_EQ(first.audio, c.audio);
        EXPECT_EQ(second.at, first.at);  // one copy for both calls
    }
    EXPECT_NE(rig.Log().find("Loaded data for file 'prompts/p.ulaw', len 20000"), std::string::npos);

    // A new file of the name is read again.
    vesk::test::WriteFile("prompts/p.ulaw", "a shorter prompt");
    const Played changed = Play(channels[1], L"p.ulaw");
    EXPECT_EQ(changed.audio, "a shorter prompt");
    EXPECT_EQ(changed.lengths, (std::vector<int>{16, -1}));
    for (ClassChannel* channel : channels)
        dynamic_cast<PlatformRtp*>(channel->GetEndpoint(ClassChannel::CLIENT_OUT))->ClearPlayQueue();
}

TEST(SipMedia, StoppingAPlayLeavesOneTerminator) {
    struct KillCase {
        int type;
        std::vector<int> lengths;
        std::vector<std::string> origins;
        std::vector<std::string> events;
    };
    const KillCase cases[] = {
        {1, {-1}, {"filel"}, {}},
        {2, {-1}, {""}, {}},
        {3, {160, -1}, {"file", "file"}, {"29"}},
        {4, {160, -1}, {"file", "file"}, {"23"}},
        {7, {160, -1}, {"file", "file"}, {}},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.type);
        SdpRig rig("", "");
        PlatformRtp* out = StreamingOut(rig);
        const std::string audio(160, 'x');
        rig.Sip()->AddWave(audio.data(), 160, out);
        EXPECT_EQ(CRV_OK, rig.Sip()->KillVoiceOperation(c.type));
        const Origins seen = Queue(out);
        EXPECT_EQ(c.lengths, seen.lengths);
        EXPECT_EQ(c.origins, seen.origins);
        EXPECT_EQ(c.events, rig.Events());
    }
}

// The telephone events the sink received, each once, in order.
std::vector<int> ToneEvents(int fd, int payload, size_t wanted) {
    std::vector<int> codes;
    std::set<uint32_t> seenTimestamps;
    while (codes.size() < wanted) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 10000) <= 0) break;
        unsigned char packet[2048];
        const ssize_t n = recv(fd, packet, sizeof(packet), 0);
        if (n < rtpwire::kHeaderSize + 4 || rtpwire::PayloadType(packet) != payload) continue;
        if (seenTimestamps.insert(rtpwire::Timestamp(packet)).second) codes.push_back(packet[rtpwire::kHeaderSize]);
    }
    return codes;
}

TEST(SipMedia, TonesAreTelephoneEventsOnClientOut) {
    SdpRig rig("", "");
    int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    getsockname(sink, reinterpret_cast<sockaddr*>(&address), &size);

    PlatformRtp* out = rig.Endpoint(ClassChannel::CLIENT_OUT);
    TarnParameters session("test", 0);
    session.m_Items = {"BeginSession", "ClientOut", "127.0.0.1", std::to_string(ntohs(address.sin_port)), "160", "101"};
    out->StartSession(&session);
    rig.Sip()->PlayTone("12#A", "");
    EXPECT_EQ((std::vector<int>{1, 2, 11, 0}), ToneEvents(sink, 101, 4));
    const std::vector<std::string> events = rig.Events();
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "15"));
    out->EndSession(nullptr);
    close(sink);
}

TEST(SipMedia, StreamsStartOnlyForAMiddleman) {
    struct StreamCase {
        const char* sip;
        const char* host;
        const char* stream;
        CRV result;
        bool listening;
        const char* logLine;
    };
    const StreamCase cases[] = {
        {"", "127.0.0.1", "ClientIn", CRV_OK, false, "Rtp stream not started due to config option Sip/Rtp"},
        {"Middleman=\"true\"", "0.0.0.0", "ClientIn", CRV_OK, false, "Rtp stream not initialized - host 0.0.0.0"},
        {"Middleman=\"true\"", "127.0.0.1", "Nowhere", CRV_FAILED, false,
         "Failed to initialize rtp stream for 'Nowhere'"},
        {"Middleman=\"True\"", "127.0.0.1", "ClientIn", CRV_OK, true, "Initializing ClientIn rtp stream - '127.0.0.1:0'"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.sip + std::string(" ") + c.host + " " + c.stream);
        SdpRig rig("", c.sip);
        EXPECT_EQ(c.result, rig.Sip()->InitRtpStream(c.host, 0, c.stream, 160, "101"));
        PlatformRtp* in = rig.Endpoint(ClassChannel::CLIENT_IN);
        EXPECT_EQ(c.listening, in->GetLocalRtpPort() > 0);
        EXPECT_NE(rig.Log().find(c.logLine), std::string::npos);
        in->EndSession(nullptr);
    }
}

// Waiting for the next call leaves no socket of an endpoint open: those
// of a call that ended without its clean-up are closed then.
TEST(SipMedia, WaitingForACallClosesEveryEndpointsSockets) {
    SdpRig rig("", "Middleman=\"true\"");
    sipt::FarEnd far;
    ASSERT_EQ(CRV_OK, rig.Sip()->InitRtpStream("127.0.0.1", 0, "ClientIn", 160, "101"));
    ASSERT_EQ(CRV_OK, rig.Sip()->InitRtpStream("127.0.0.1", far.Port(), "ClientOut", 160, "101"));
    PlatformRtp* in = rig.Endpoint(ClassChannel::CLIENT_IN);
    PlatformRtp* out = rig.Endpoint(ClassChannel::CLIENT_OUT);
    ASSERT_GE(PlatformRtpProbe(in).RtpListener().load(), 0);
    ASSERT_GE(PlatformRtpProbe(in).RtcpListener().load(), 0);
    ASSERT_GE(PlatformRtpProbe(out).RtpOut().load(), 0);
    EXPECT_EQ(CRV_OK, rig.Channel()->SubmitClientRequest(CCR_WAIT_CALL, 0));
    rig.Channel()->Drain(5000);
    for (int endpoint : {ClassChannel::CLIENT_IN, ClassChannel::CLIENT_OUT, ClassChannel::SERVER_IN,
                         ClassChannel::SERVER_OUT}) {
        PlatformRtp* rtp = rig.Endpoint(endpoint);
        ASSERT_NE(rtp, nullptr);
        EXPECT_EQ(PlatformRtpProbe(rtp).RtpListener().load(), -1) << endpoint;
        EXPECT_EQ(PlatformRtpProbe(rtp).RtcpListener().load(), -1) << endpoint;
        EXPECT_EQ(PlatformRtpProbe(rtp).RtpOut().load(), -1) << endpoint;
        EXPECT_EQ(PlatformRtpProbe(rtp).RtcpOut().load(), -1) << endpoint;
    }
    EXPECT_EQ(in->GetLocalRtpPort(), 0);
}

}  // namespace

namespace {

TEST(SipMedia, RecordingOptionsAndCallAnalysisSetTheWindow) {
    struct WindowCase {
        std::vector<std::string> record;  // empty: call analysis with the next item
        std::string analysis;
        size_t slots;  // 0: no window started
        int mode;
        bool dtmfTerm;
    };
    const WindowCase cases[] = {
        {{"r", "recordings", "audio/basic", "0", "0", "finalsilence:2000,dtmfterm:false"}, "", 400, 2, false},
        {{"r", "recordings", "audio/basic", "0", "0", "dtmfterm:true,bad"}, "", 0, 1, true},
        {{}, "call_analysis", 1000, 4, true},
        {{}, "call_analysis:3000-1500", 600, 4, true},
        {{}, "call_analysis:1-2-3", 0, 1, true},
        {{}, "call_analysis:300-x", 0, 1, true},
        {{}, "no_analysis", 0, 1, true},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.analysis + (c.record.empty() ? "" : c.record.back()));
        SdpRig rig("", "");
        TarnParameters bag("test", 0);
        if (!c.record.empty()) {
            bag.m_Items = c.record;
            rig.Sip()->StartRecord(&bag);
        } else {
            bag.m_Items = {"sip:x@127.0.0.1", c.analysis};
            rig.Sip()->StartCallAnalysis(&bag);
        }
        ClassChannel::CallAnalysis& analysis = rig.Channel()->GetCallAnalysis();
        EXPECT_EQ(c.mode, analysis.mode);
        if (c.slots != 0) {
            EXPECT_EQ(c.slots, analysis.ring.size());
        }
        EXPECT_EQ(c.dtmfTerm, rig.Sip()->GetDtmfTerm());
    }
}

// A recording given options ends on the caller's next key unless dtmfterm
// is false (the key as item 2); one that its owner stops ends as cut by
// its time; one that no longer runs ends with nothing to say.
TEST(SipMedia, RecordingsEndOnAKeyOrAsCutByTheirTime) {
    struct KeyCase {
        const char* name;
        std::vector<std::string> record;
        std::vector<std::string> events;  // after the key #
        int recordState;
    };
    const KeyCase cases[] = {
        {"options", {"", "", "audio/basic", "", "", "dtmfterm:true"}, {"6", "23 not saved|#|DTMF"}, 1},
        {"final silence", {"", "", "audio/basic", "", "", "finalsilence:1000"}, {"6", "23 not saved|#|DTMF"}, 1},
        {"dtmfterm false", {"", "", "audio/basic", "", "", "finalsilence:1000,dtmfterm:false"}, {"6"}, 2},
        {"no options", {"", "", "audio/basic"}, {"6"}, 2},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        SdpRig rig("", "");
        ClassChannel* channel = rig.Channel();
        auto* bag = new TarnParameters("test", 0);
        bag->m_Items = c.record;
        channel->SubmitClientRequest(CCR_RECORD, bag);
        ASSERT_TRUE(channel->Drain(5000));
        ASSERT_EQ(2, channel->GetRecordState());
        channel->AddDigit(11);
        channel->ProcessEvent(CE_DIGIT_AVAIL);
        EXPECT_EQ(c.events, rig.Events());
        EXPECT_EQ(c.recordState, channel->GetRecordState());
        // Ended by the key: no final silence is awaited any more.
        if (c.recordState == 1) {
            EXPECT_EQ(1, channel->GetCallAnalysis().mode);
        }
        channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
        std::vector<std::string> events = c.events;
        events.push_back(c.recordState == 2 ? "23 not saved||Max function time" : "23");
        EXPECT_EQ(events, rig.Events());
        EXPECT_EQ(1, channel->GetRecordState());
    }
}

// The caller's final silence ends the recording, not what the caller hears:
// the call's outgoing stream goes on (a recording played back after it is
// heard, and its play ends when it has played).
TEST(SipMedia, FinalSilenceEndsTheRecordingAndTheCallerStillHearsWhatPlays) {
    SdpRig rig("", "");
    ClassChannel* channel = rig.Channel();
    PlatformRtp* out = rig.Endpoint(ClassChannel::CLIENT_OUT);
    PlatformRtp* in = rig.Endpoint(ClassChannel::CLIENT_IN);
    out->StartStreaming(false);
    auto* bag = new TarnParameters("test", 0);
    bag->m_Items = {"", "", "audio/basic", "", "", "finalsilence:1000"};
    channel->SubmitClientRequest(CCR_RECORD, bag);
    ASSERT_TRUE(channel->Drain(5000));
    const std::string silence(160, '\x7F');
    // 1000 ms of 160-byte blocks.
    for (int i = 0; i < 50; ++i) in->DoCallAnalysis(reinterpret_cast<const unsigned char*>(silence.data()), 160);
    EXPECT_EQ(rig.Events(), (std::vector<std::string>{"23 not saved|A|Final Silence"}));
    EXPECT_TRUE(out->IsStreaming());
    // A play's end now waits for the play.
    out->AddPlayElement(ClassPlayElement::New(" ", 1, true, std::wstring(), std::string()));
    EXPECT_EQ(rig.Events(), (std::vector<std::string>{"23 not saved|A|Final Silence"}));
    out->ClearPlayQueue();
}

// Stopping the recording of a call recorded both ways stops the recording,
// not what the caller hears: a prompt that plays meanwhile reaches the far
// end whole.
TEST(SipMedia, KillingARecordingLeavesThePromptPlaying) {
    SdpRig rig("", "");
    ClassChannel* channel = rig.Channel();
    sipt::FarEnd far;
    PlatformRtp* out = rig.Endpoint(ClassChannel::CLIENT_OUT);
    TarnParameters session("test", 0);
    session.m_Items = {"BeginSession", "ClientOut", "127.0.0.1", std::to_string(far.Port()), "160", "101"};
    out->StartSession(&session);
    out->StartStreaming(false);
    TarnParameters both("test", 0);
    both.m_Items = {"PlatformParameter", "CallRecording=true"};
    rig.Sip()->SendMsg(&both);
    auto* bag = new TarnParameters("test", 0);
    bag->m_Items = {"", "", "audio/basic"};
    channel->SubmitClientRequest(CCR_RECORD, bag);
    ASSERT_TRUE(channel->Drain(5000));
    const std::string prompt(1600, '\x55');
    rig.Sip()->AddWave(prompt.data(), static_cast<int>(prompt.size()), out);
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 4);
    ASSERT_TRUE(channel->Drain(5000));
    EXPECT_EQ(1, channel->GetRecordState());
    EXPECT_TRUE(out->IsStreaming());
    // The prompt's bytes among what the far end received (silence around them).
    const size_t header = rtpwire::kHeaderSize;
    size_t heard = 0;
    while (heard < prompt.size()) {
        const std::string got = far.Receive(3000);
        if (got.empty()) break;
        if (got.size() > header) heard += static_cast<size_t>(std::count(got.begin() + header, got.end(), '\x55'));
    }
    EXPECT_EQ(prompt.size(), heard);
    out->EndSession(nullptr);
}

}  // namespace

namespace {

// A fetcher for prompt names: "http://now/N" answers at once with N bytes,
// "http://later/N" queues (the test answers through the kept callback),
// anything else fails.
struct FetchRig {
    static inline HttpDataCallback callback = nullptr;
    static inline void* user = nullptr;
    static inline int call = 0;
    static inline std::vector<std::string> asked;
    static CRV Fetch(ClassChannel*, const std::string& url, char*& data, int& length, HttpDataCallback done,
                     void* who, int number) {
        asked.push_back(url);
        const size_t slash = url.rfind('/');
        const int bytes = atoi(url.c_str() + slash + 1);
        if (url.rfind("http://later/", 0) == 0) {
            callback = done;
            user = who;
            call = number;
            return CRV_PENDING;
        }
        if (url.rfind("http://now/", 0) != 0) return CRV_FAILED;
        data = static_cast<char*>(TarnUtils::tarn_new(static_cast<uint32_t>(bytes), __FILE__, __LINE__));
        memset(data, 'n', static_cast<size_t>(bytes));
        length = bytes;
        return CRV_OK;
    }
    // The fetcher's own thread answers the queued request.
    static void Answer(int bytes) {
        std::thread([bytes] {
            std::vector<char> data(static_cast<size_t>(bytes), 'l');
            callback(data.data(), bytes, user, call);
        }).join();
    }
    FetchRig() {
        asked.clear();
        callback = nullptr;
        ClassGlobals::m_HttpFetcher = &Fetch;
    }
    ~FetchRig() { ClassGlobals::m_HttpFetcher = nullptr; }
};

TEST(SipMedia, APlayTakesEveryQueuedTalkItem) {
    SdpRig rig("", "");
    WritePrompt();
    PlatformRtp* out = StreamingOut(rig);
    // As the channel-layer application queues a prompt: its wide name as
    // the data, size 0.
    rig.Channel()->AddPlayElement(L"platform://p.ulaw?duration=20", 0, false, L"", "c=play+cdb=1");
    rig.Channel()->AddPlayElement(nullptr, 0, false, L"p.ulaw?duration=40", "");
    EXPECT_EQ(CRV_OK, rig.Sip()->StartPlay("StartEmpty", nullptr, nullptr));
    EXPECT_EQ((std::vector<int>{160, -1, 160, 160, -1}), Queue(out).lengths);
    EXPECT_EQ(0u, rig.Channel()->GetPlayListSize());
}

TEST(SipMedia, HttpPromptsAreFetchedAndHoldBackTheItemsBehindThem) {
    SdpRig rig("", "");
    WritePrompt();
    FetchRig fetch;
    PlatformRtp* out = StreamingOut(rig);
    const uint64_t before = PlatformSip::DownloadedBytes();
    // At once: the data are played; a failure plays nothing and raises no
    // event; a name that only contains "http" is a file.
    rig.Channel()->AddPlayElement(nullptr, 0, false, L"xhttp://p.ulaw", "");
    rig.Channel()->AddPlayElement(nullptr, 0, false, L"http://now/200", "");
    rig.Channel()->AddPlayElement(nullptr, 0, false, L"http://bad/1", "");
    rig.Sip()->StartPlay("StartEmpty", nullptr, nullptr);
    EXPECT_EQ((std::vector<int>{160, 40, -1}), Queue(out).lengths);
    EXPECT_EQ((std::vector<std::string>{"http://now/200", "http://bad/1"}), fetch.asked);
    EXPECT_EQ((std::vector<std::string>{"26 0|No Data"}), rig.Events());
    out->ClearPlayQueue();

    // Queued: the file behind it waits for the answer from the fetcher's thread.
    rig.Channel()->AddPlayElement(nullptr, 0, false, L"http://later/320", "");
    rig.Channel()->AddPlayElement(nullptr, 0, false, L"p.ulaw?duration=20", "");
    rig.Sip()->StartPlay("StartEmpty", nullptr, nullptr);
    EXPECT_TRUE(rig.Sip()->IsFetching());
    EXPECT_TRUE(Queue(out).lengths.empty());
    EXPECT_EQ(1u, rig.Channel()->GetPlayListSize());
    FetchRig::Answer(320);
    rig.Events();  // the channel's thread handled the answer
    EXPECT_FALSE(rig.Sip()->IsFetching());
    EXPECT_EQ((std::vector<int>{160, 160, -1, 160, -1}), Queue(out).lengths);
    EXPECT_EQ(before + 320, PlatformSip::DownloadedBytes());  // fetches answered later
    EXPECT_NE(rig.Log().find("Async Inet download ended, 320 bytes"), std::string::npos);
    out->ClearPlayQueue();

    // Stopped while in flight: the answer is discarded.
    rig.Channel()->AddPlayElement(nullptr, 0, false, L"http://later/160", "");
    rig.Sip()->StartPlay("StartEmpty", nullptr, nullptr);
    rig.Sip()->KillVoiceOperation(2);
    FetchRig::Answer(160);
    const std::vector<std::string> events = rig.Events();
    EXPECT_EQ("26 0|Download cancelled", events.back());
    EXPECT_EQ((std::vector<int>{-1}), Queue(out).lengths);
}

TarnParameters* Items(std::vector<std::string> items) {
    auto* bag = new TarnParameters(__FILE__, __LINE__);
    bag->m_Items = std::move(items);
    return bag;
}

std::vector<int64_t> Counts(PlatformRtp* stream) {
    std::vector<int64_t> counts;
    for (ClassPlayElement* element : PlatformRtpProbe(stream).PlayQueue()) counts.push_back(element->GetCount());
    return counts;
}

// The link numbers its talk items (request 12) and drops completions of
// numbers below the one it plays: each prompt's blocks and terminator carry
// the number it was given, the end of relayed speech, a killed play and a
// registered list the number that plays now.
TEST(SipMedia, TalkItemsKeepTheNumbersTheirOwnerGaveThem) {
    SdpRig rig("", "");
    WritePrompt();
    PlatformRtp* out = StreamingOut(rig);
    ClassChannel* channel = rig.Channel();
    channel->SubmitClientRequest(CCR_PLAY_ELEMENT, Items({"p.ulaw?duration=20", "7"}));
    channel->SubmitClientRequest(CCR_PLAY_ELEMENT, Items({"p.ulaw?duration=20", "9"}));
    channel->SubmitClientRequest(CCR_PLAY, Items({"StartEmpty"}));
    rig.Events();
    EXPECT_EQ((std::vector<int>{160, -1, 160, -1}), Queue(out).lengths);
    EXPECT_EQ((std::vector<int64_t>{7, 7, 9, 9}), Counts(out));
    out->ClearPlayQueue();

    // The end of speech: a terminator behind what plays, without a play
    // request and without looking for a prompt.
    channel->SubmitClientRequest(CCR_PLAY_ELEMENT, Items({"", "", "true"}));
    rig.Events();
    EXPECT_EQ((std::vector<int>{-1}), Queue(out).lengths);
    EXPECT_EQ((std::vector<std::string>{ClassChannel::kEndOfPlay}), Queue(out).origins);
    EXPECT_EQ((std::vector<int64_t>{9}), Counts(out));
    EXPECT_EQ(0u, channel->GetPlayListSize());
    EXPECT_EQ(rig.Log().find("Failed to locate prompt file 'file'"), std::string::npos);
    out->ClearPlayQueue();

    // A list registered by another module of the process plays by its
    // handles; unknown handles are refused (event 7) and nothing plays.
    TarnLock lock;
    std::list<ClassPlayElement*> wave;
    const std::string audio(160, 'w');
    wave.push_back(ClassPlayElement::New(audio.data(), 160, false, L"", ""));
    wave.push_back(ClassPlayElement::New(audio.data(), 20, true, L"", ""));
    const ClassStreamRegistry::Handles handles = ClassStreamRegistry::Add(&wave, &lock);
    channel->SubmitClientRequest(
        CCR_PLAY, Items({"RemoteStream", std::to_string(handles.list), std::to_string(handles.lock)}));
    channel->SubmitClientRequest(
        CCR_PLAY, Items({"RemoteStream", std::to_string(handles.lock), std::to_string(handles.list)}));
    channel->SubmitClientRequest(CCR_PLAY, Items({"RemoteStream", "12abc", std::to_string(handles.lock)}));
    const std::vector<std::string> events = rig.Events();
    EXPECT_EQ((std::vector<int>{160, -1}), Queue(out).lengths);
    EXPECT_EQ((std::vector<int64_t>{9, 9}), Counts(out));
    EXPECT_TRUE(wave.empty());  // the layer took the elements over
    EXPECT_EQ(2, std::count(events.begin(), events.end(), "7 CCRPlay"));
    ClassStreamRegistry::Remove(handles);
    channel->SubmitClientRequest(
        CCR_PLAY, Items({"RemoteStream", std::to_string(handles.list), std::to_string(handles.lock)}));
    const std::vector<std::string> after = rig.Events();
    EXPECT_EQ(3, std::count(after.begin(), after.end(), "7 CCRPlay"));
    // A barge-in kills the play: the terminator left in its place ends the
    // talk item it cut short, so its owner takes that end.
    channel->SubmitClientRequest(CCR_PLAY_ELEMENT, Items({"p.ulaw?duration=20", "11"}));
    channel->SubmitClientRequest(CCR_PLAY, Items({"StartEmpty"}));
    rig.Events();
    channel->SubmitClientRequest(CCR_STOP_MEDIA, 2);
    rig.Events();
    EXPECT_EQ((std::vector<int>{-1}), Queue(out).lengths);
    EXPECT_EQ((std::vector<int64_t>{11}), Counts(out));
    out->ClearPlayQueue();
}

TEST(SipMedia, RemoteStreamDataGoesToClientOutIn400ByteElements) {
    SdpRig rig("", "");
    PlatformRtp* out = StreamingOut(rig);
    const std::string audio(1000, 'r');
    PlatformSip::HandleMediaData(rig.Sip(), audio.data(), 1000);
    PlatformSip::HandleMediaData(rig.Sip(), nullptr, 0);
    EXPECT_EQ((std::vector<int>{400, 400, 200, -1}), Queue(out).lengths);
}

}  // namespace

namespace {

// A short call that ended while its prompt still played leaves nothing
// queued for the next call on the channel.
TEST(SipMedia, TheCallsCleanUpEmptiesEveryPlayQueue) {
    SdpRig rig("", "");
    PlatformRtp* out = StreamingOut(rig);
    PlatformRtp* serverOut = rig.Endpoint(ClassChannel::SERVER_OUT);
    const std::string audio(4000, 'x');
    rig.Sip()->AddWave(audio.data(), 4000, out);
    serverOut->AddPlayElement(ClassPlayElement::New("abc", 3, false, std::wstring(), std::string()));
    EXPECT_EQ(CRV_OK, rig.Sip()->CleanupCall(true));
    EXPECT_TRUE(Queue(out).lengths.empty());
    EXPECT_TRUE(Queue(serverOut).lengths.empty());
}

}  // namespace
