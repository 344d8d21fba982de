// Audio conferences of SIP calls: the conference requests and their
// results, the talking history of a member, the volume setting, the mix
// each member hears (everyone but itself, kept in the 16-bit range), the
// two-member bridge, the removal of a conference in two steps, and three
// members on loopback whose mixed recording holds all three tones.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ClassPlayElement.h"
#include "PlatformRtpProbe.h"
#include "RtpWire.h"
#include "SdpRig.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using sipt::SdpRig;

// A loopback UDP socket: sends RTP to a port, collects what comes to it.
class Peer {
public:
    Peer() {
        m_nFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        int size = 4 << 20;
        setsockopt(m_nFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        socklen_t length = sizeof(address);
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
    }
    ~Peer() { close(m_nFd); }
    int Port() const { return m_nPort; }
    void Send(int port, const std::string& packet) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_nFd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // Datagrams until count came (the bound only keeps a broken build from hanging).
    std::vector<std::string> Take(size_t count, int limitMs = 10000) {
        std::vector<std::string> got;
        while (got.size() < count) {
            pollfd wait{m_nFd, POLLIN, 0};
            if (poll(&wait, 1, limitMs) <= 0) break;
            char buffer[2048];
            const ssize_t n = recv(m_nFd, buffer, sizeof(buffer), 0);
            if (n > 0) got.emplace_back(buffer, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int m_nFd = -1;
    int m_nPort = 0;
};

std::string RtpPacket(int payloadType, uint16_t sequence, uint32_t timestamp, const std::string& payload,
                      bool marker = false) {
    std::string packet(rtpwire::kHeaderSize, '\0');
    rtpwire::PutHeader(reinterpret_cast<unsigned char*>(&packet[0]), marker, payloadType, sequence, timestamp, 0x4321);
    return packet + payload;
}

// 160 u-law samples of one value.
std::string Level(int sample) { return std::string(160, static_cast<char>(TarnUtils::linear2ulaw(sample))); }

// 160 u-law samples of a tone of the given frequency, from sample start on.
std::string Tone(double frequency, int start, int amplitude = 6000) {
    std::string block(160, '\0');
    for (int i = 0; i < 160; ++i)
        block[static_cast<size_t>(i)] = static_cast<char>(
            TarnUtils::linear2ulaw(static_cast<int>(amplitude * std::sin(2 * M_PI * frequency * (start + i) / 8000.0))));
    return block;
}

// Relative power of a frequency in 8 kHz u-law audio (Goertzel).
double Power(const std::string& ulaw, double frequency) {
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / 8000.0);
    double s1 = 0, s2 = 0;
    for (char c : ulaw) {
        const double s = TarnUtils::ulaw2linear(static_cast<unsigned char>(c)) + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return power / (static_cast<double>(ulaw.size()) * static_cast<double>(ulaw.size()));
}

TarnParameters Request(const std::vector<std::string>& items) {
    TarnParameters bag("test");
    bag.m_Items = items;
    return bag;
}

class ConferenceTest : public ::testing::Test {
protected:
    void SetUp() override { PlatformSip::ResetConferenceSettings(); }
    void TearDown() override {
        std::lock_guard<std::recursive_mutex> hold(PlatformSip::m_pConfLock);
        PlatformSip::m_Conferences.clear();
    }

    static std::unique_ptr<SdpRig> Rig(int channels, const std::string& conference = "") {
        return std::make_unique<SdpRig>("", "FileBlockSize=\"160\"", true, channels,
                                        "<Conference " + conference + "/>");
    }
    static std::vector<PlatformSip*> Members(SdpRig& rig) {
        std::vector<PlatformSip*> members;
        for (ClassChannel* channel : rig.Instance()->GetChannels())
            members.push_back(dynamic_cast<PlatformSip*>(channel->GetCallControl()));
        return members;
    }
    static PlatformRtp* Stream(PlatformSip* member, int endpoint) {
        return dynamic_cast<PlatformRtp*>(member->GetChannel()->GetEndpoint(endpoint));
    }
    // The request's result items, as event 37 carries them.
    static std::vector<std::string> Ask(PlatformSip* member, const std::vector<std::string>& items) {
        TarnParameters request = Request(items);
        member->Conference(&request, true);
        member->GetChannel()->Drain(5000);
        std::vector<std::string> items37;
        std::lock_guard<std::mutex> hold(sipt::MediaEvents().mutex);
        for (const std::string& line : sipt::MediaEvents().events)
            if (line.rfind("37", 0) == 0) items37.push_back(line.size() > 3 ? line.substr(3) : "");
        sipt::MediaEvents().events.clear();
        return items37;
    }
    // Members joined to conference "c", connected (unless asked not to),
    // their ClientOut streams taking elements.
    static void Join(const std::vector<PlatformSip*>& members, bool connected = true) {
        Ask(members[0], {"create", "c"});
        for (PlatformSip* member : members) {
            Ask(member, {"join", "c", "full", "nobeep", ""});
            member->m_bConfConnected = connected;
            PlatformRtp* out = Stream(member, ClassChannel::CLIENT_OUT);
            ASSERT_NE(out, nullptr);
            out->m_nRate = 8000;
        }
    }
    // Three talkers at levels and a silent listener: what each hears.
    void MixRow(const int* levels, const int* heardLevels, int listener);
    static std::vector<ClassPlayElement*> Mixed(PlatformSip* member) {
        std::vector<ClassPlayElement*> mixed;
        for (ClassPlayElement* element : PlatformRtpProbe(Stream(member, ClassChannel::CLIENT_OUT)).PlayQueue())
            if (element->GetOrigin() == "confmix") mixed.push_back(element);
        return mixed;
    }
};

TEST_F(ConferenceTest, RequestsGiveTheirResults) {
    auto rig = Rig(2);
    std::vector<PlatformSip*> members = Members(*rig);
    PlatformSip* a = members[0];
    EXPECT_EQ(Ask(a, {"create", "room"}), std::vector<std::string>{"0"});
    EXPECT_EQ(Ask(a, {"create", "room"}), std::vector<std::string>{"1"});  // counted, not refused
    EXPECT_EQ(Ask(a, {"get_count", "room"}), std::vector<std::string>{"0"});
    EXPECT_EQ(Ask(a, {"join", "nowhere", "full", "nobeep", ""}), std::vector<std::string>{"not_found"});
    EXPECT_EQ(Ask(a, {"get_count", "nowhere"}), std::vector<std::string>{"not_found"});
    EXPECT_EQ(Ask(a, {"unjoin", "nowhere"}), std::vector<std::string>{"not_found"});
    EXPECT_EQ(Ask(a, {"destroy", "nowhere"}), std::vector<std::string>{"not_found"});
    const std::vector<std::string> joined = Ask(a, {"join", "room", "full", "nobeep", ""});
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].substr(0, 2), "0|");  // added, then the platform's number
    EXPECT_EQ(Ask(members[1], {"join", "room", "listen", "nobeep", ""})[0].substr(0, 2), "0|");
    EXPECT_EQ(Ask(a, {"get_count", "room"}), std::vector<std::string>{"2"});
    EXPECT_TRUE(Stream(a, ClassChannel::CLIENT_IN)->m_bConference.load());
    EXPECT_EQ(Ask(a, {"unjoin", "room"}), std::vector<std::string>{"ok"});
    EXPECT_FALSE(Stream(a, ClassChannel::CLIENT_IN)->m_bConference.load());
    EXPECT_EQ(Ask(a, {"get_count", "room"}), std::vector<std::string>{"1"});
    EXPECT_EQ(Ask(a, {"dance", "room"}), std::vector<std::string>{""});
    TarnParameters tooShort = Request({"create"});
    EXPECT_EQ(a->Conference(&tooShort, true), CRV_FAILED);
}

// Destroyed, a conference is dormant under "<name>_tbr" and its members
// are free; the upkeep deletes it once its dormant second has passed.
TEST_F(ConferenceTest, ADestroyedConferenceIsDormantThenDeletedByTheUpkeep) {
    tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    {
        auto rig = Rig(2);
        std::vector<PlatformSip*> members = Members(*rig);
        Join(members);
        EXPECT_EQ(Ask(members[0], {"destroy", "c"}), std::vector<std::string>{"ok"});
        ASSERT_NE(PlatformSip::GetConference("c_tbr", true), nullptr);
        EXPECT_EQ(PlatformSip::GetConference("c", true), nullptr);
        EXPECT_TRUE(PlatformSip::GetConference("c_tbr", true)->m_bDormant);
        EXPECT_FALSE(members[0]->ConfMember().joined.load());
        EXPECT_EQ(Stream(members[0], ClassChannel::CLIENT_IN)->GetPeer(), nullptr);
        // An active conference is never removed for good by the upkeep path.
        EXPECT_FALSE(PlatformSip::RemoveConference("x", true, true));
        EXPECT_FALSE(PlatformSip::ManageConferences());  // dormant this very second
        clock.AdvanceSeconds(1);
        EXPECT_TRUE(PlatformSip::ManageConferences());
        EXPECT_EQ(PlatformSip::CountConferences(), 0u);
        EXPECT_FALSE(PlatformSip::ManageConferences());
    }
    tarn::plat::Clock::SetSource(nullptr);
}

// A recording is named after the creating call, every character outside
// [A-Za-z0-9_-] of its Call-ID made "_": it never leaves recordings/.
TEST_F(ConferenceTest, TheRecordingNameKeepsToTheRecordingsFolder) {
    auto rig = Rig(1, "Record=\"True\"");
    PlatformSip* member = Members(*rig)[0];
    member->m_Dialog.m_sCallId = "../x/a@b.c";
    Ask(member, {"create", "r"});
    const std::string name = PlatformSip::GetConference("r", true)->GetRecordingName();
    EXPECT_EQ(name.rfind("recordings/conf_result_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.find('-')), "-___x_a_b_c.wav");
    EXPECT_EQ(access(name.c_str(), F_OK), 0);
}

// A member whose call ends leaves its conference.
TEST_F(ConferenceTest, AMemberWhoseCallEndsLeaves) {
    auto rig = Rig(3);
    std::vector<PlatformSip*> members = Members(*rig);
    Join(members);
    std::vector<std::string> code = {"200"};
    members[2]->GetChannel()->ProcessEvent(CE_CALL_ENDED, &code);
    members[2]->GetChannel()->Drain(5000);
    EXPECT_FALSE(members[2]->ConfMember().joined.load());
    EXPECT_EQ(Ask(members[0], {"get_count", "c"}), std::vector<std::string>{"2"});
    EXPECT_NE(Stream(members[0], ClassChannel::CLIENT_IN)->GetPeer(), nullptr);  // two left: a bridge
}

// Volume outside 50..300 is taken as 100.
TEST_F(ConferenceTest, VolumeOutOfRangeIsOneHundred) {
    const std::pair<const char*, int> rows[] = {{"40", 100}, {"400", 100}, {"150", 150}, {"", 100}};
    for (const auto& [volume, expected] : rows) {
        SCOPED_TRACE(volume);
        PlatformSip::ResetConferenceSettings();
        {
            auto rig = Rig(1, std::string("Volume=\"") + volume + "\"");
            Ask(Members(*rig)[0], {"create", "v"});
            EXPECT_EQ(PlatformSip::GetConferenceVolume(), expected);
        }
        TearDown();
    }
}

// The talking history: loud blocks, quiet blocks and the silence
// durations (3 s) that end a talk.
TEST_F(ConferenceTest, TalkingFollowsTheHistoryOfLoudBlocks) {
    tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    struct Step {
        int magnitude;  // every sample's
        int advanceSeconds;  // before the block
        bool talking;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"one loud block starts a talk", {{30000, 0, true}}},
        {"quiet is no talk", {{0, 0, false}, {0, 0, false}, {0, 0, false}}},
        {"two loud blocks carry the talk over quiet ones", {{30000, 0, true}, {30000, 0, true}, {0, 0, true}}},
        {"a talk ends two silence durations after the history emptied",
         {{30000, 0, true}, {0, 0, true}, {0, 0, true}, {0, 3, true}, {0, 2, true}, {0, 1, false}}},
        {"low background noise lowers the threshold", {{100, 0, false}, {5000, 0, true}}},
    };
    {
        auto rig = Rig(1, "VoiceDetect=\"true\"");
        PlatformSip* member = Members(*rig)[0];
        Ask(member, {"create", "t"});  // reads the settings
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            SipConfMember& state = member->ConfMember();
            state.threshold = 20000;
            std::fill(std::begin(state.history), std::end(state.history), false);
            state.talking = false;
            state.talkStart = state.silenceStart = 0;
            for (size_t i = 0; i < row.steps.size(); ++i) {
                SCOPED_TRACE(i);
                clock.AdvanceSeconds(row.steps[i].advanceSeconds);
                std::vector<int16_t> block(160);
                for (size_t k = 0; k < block.size(); ++k)
                    block[k] = static_cast<int16_t>(k % 2 ? row.steps[i].magnitude : -row.steps[i].magnitude);
                EXPECT_EQ(member->IsTalking(block.data(), 160), row.steps[i].talking);
            }
        }
        EXPECT_EQ(member->ConfMember().threshold, 100 * 160 / 4);
    }
    tarn::plat::Clock::SetSource(nullptr);
}

// Each talking member hears the others, never itself; every other member
// hears everyone; sums beyond the 16-bit range are clamped, never wrapped.
TEST_F(ConferenceTest, EachMemberHearsTheMixWithoutItsOwnVoiceClamped) {
    struct Row {
        const char* name;
        int levels[3];
        int heard[3];    // what each member hears
        int listener;    // what a fourth, silent member hears
    } rows[] = {
        {"small", {1000, 2000, 4000}, {6000, 5000, 3000}, 7000},
        {"three loud talkers", {30000, 30000, 30000}, {32767, 32767, 32767}, 32767},
        {"opposite", {-30000, -30000, 20000}, {-10000, -10000, -32767}, -32767},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MixRow(row.levels, row.heard, row.listener);
        TearDown();
    }
}

void ConferenceTest::MixRow(const int* levels, const int* heardLevels, int listener) {
    {
        auto rig = Rig(4);
        std::vector<PlatformSip*> members = Members(*rig);
        Join(members);
        members[3]->ConfMember().talker = false;
        // Enough queued blocks to end the priming (more than half of 8).
        for (int block = 0; block < 5; ++block)
            for (int i = 0; i < 3; ++i) members[static_cast<size_t>(i)]->ConferenceDataIn(Level(levels[i]).data(), 160);
        members[3]->ConferenceDataIn("", 0);
        members[3]->ConfMember().lastData = tarn::plat::Clock::MonoMillis();  // its RTP flows
        members[3]->ConfMember().priming = false;
        members[0]->ConferenceDataOut(0);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            std::vector<ClassPlayElement*> mixed = Mixed(members[static_cast<size_t>(i)]);
            ASSERT_FALSE(mixed.empty());
            const int expected = i < 3 ? heardLevels[i] : listener;
            const auto* data = reinterpret_cast<const unsigned char*>(mixed[0]->GetData());
            const int heard = TarnUtils::ulaw2linear(data[0]);
            EXPECT_NEAR(heard, expected, std::abs(expected) / 16 + 64);
        }
    }
}

// Two members are bridged: audio crosses to the other's ClientOut as it
// came, digits go to the other as telephone events.
TEST_F(ConferenceTest, TwoMembersAreBridgedAudioAndDigitsCross) {
    auto rig = Rig(3);
    std::vector<PlatformSip*> all = Members(*rig);
    std::vector<PlatformSip*> members = {all[0], all[1]};
    Peer far;
    PlatformRtp* outB = Stream(members[1], ClassChannel::CLIENT_OUT);
    TarnParameters session = Request({"BeginSession", "ClientOut", "127.0.0.1", std::to_string(far.Port()), "160", "101"});
    outB->StartSession(&session);
    Join(members);
    EXPECT_EQ(Stream(members[0], ClassChannel::CLIENT_IN)->GetPeer(), outB);
    // Audio crossing (the stream does not send: the block stays queued).
    outB->m_nRate = 0;
    members[0]->ConferenceDataIn(Level(1000).data(), 160);
    EXPECT_EQ(outB->GetPlayQueueSize(), 0);  // a silent peer gets nothing
    outB->m_nRate = 8000;
    members[0]->ConferenceDataIn(Level(1000).data(), 160);
    EXPECT_EQ(outB->GetPlayQueueSize(), 1);
    // A digit of A goes out on B's stream as one event.
    members[0]->BridgeDtmf(7);
    std::vector<std::string> packets = far.Take(8);
    ASSERT_EQ(packets.size(), 8u);
    for (const std::string& packet : packets) {
        const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
        EXPECT_EQ(rtpwire::PayloadType(p), 101);
        EXPECT_EQ(p[12], 7);
    }
    // A third member ends the bridge: no peers, no digits across.
    Ask(all[2], {"join", "c", "full", "nobeep", ""});
    EXPECT_EQ(Stream(members[0], ClassChannel::CLIENT_IN)->GetPeer(), nullptr);
    EXPECT_EQ(Stream(members[1], ClassChannel::CLIENT_OUT)->GetPeer(), nullptr);
    // Back to two: bridged again.
    Ask(all[2], {"unjoin", "c"});
    EXPECT_EQ(Stream(members[0], ClassChannel::CLIENT_IN)->GetPeer(), outB);
}

// Three members on loopback, each sent a tone of its own over RTP: the
// conference's recording holds all three, and no member hears its own.
TEST_F(ConferenceTest, ThreeMembersOnLoopbackHearEachOtherAndTheRecordingHoldsAll) {
    const double tones[3] = {500, 1100, 1700};
    std::string recording;
    {
        auto rig = Rig(3, "Record=\"True\" Discard=\"60\"");
        std::vector<PlatformSip*> members = Members(*rig);
        std::vector<std::unique_ptr<Peer>> peers;
        std::vector<int> ports;
        for (PlatformSip* member : members) {
            peers.push_back(std::make_unique<Peer>());
            PlatformRtp* in = Stream(member, ClassChannel::CLIENT_IN);
            PlatformRtp* out = Stream(member, ClassChannel::CLIENT_OUT);
            TarnParameters listen = Request({"BeginSession", "ClientIn", "127.0.0.1", "0"});
            in->StartSession(&listen);
            ports.push_back(in->GetLocalRtpPort());
            TarnParameters send = Request({"BeginSession", "ClientOut", "127.0.0.1",
                                           std::to_string(peers.back()->Port()), "160"});
            out->StartSession(&send);
        }
        Join(members, false);
        const std::string name = PlatformSip::GetConference("c", true)->GetRecordingName();
        for (PlatformSip* member : members) Stream(member, ClassChannel::CLIENT_OUT)->StartStreaming(false);
        // Each far end sends two seconds of its tone at once: the members'
        // input queues take them, up to Discard (60) blocks. A member leaves
        // priming only past half of that, and one still priming is left out
        // of the rounds mixed meanwhile: the members are connected, all at
        // once, only when every queue is full. The mixer then catches up.
        for (int k = 0; k < 100; ++k)
            for (size_t i = 0; i < 3; ++i)
                peers[i]->Send(ports[i], RtpPacket(0, static_cast<uint16_t>(k + 1), static_cast<uint32_t>(160 * k),
                                                   Tone(tones[i], 160 * k)));
        for (PlatformSip* member : members) {
            ASSERT_TRUE(vesk::test::Eventually([member] {
                std::lock_guard<std::mutex> hold(member->ConfMember().inputLock);
                return member->ConfMember().input.size() == 60;
            }));
        }
        {
            std::lock_guard<std::recursive_mutex> mixing(PlatformSip::m_pConfLock);
            for (PlatformSip* member : members) member->m_bConfConnected = true;
        }
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // What the member hears, padding aside.
            std::string heard;
            for (int tries = 0; tries < 200 && heard.size() < 800; ++tries) {
                std::vector<std::string> packets = peers[i]->Take(1, 5000);
                if (packets.empty()) break;
                const std::string payload = packets[0].substr(rtpwire::kHeaderSize);
                if (payload != std::string(payload.size(), '\x7F')) heard += payload;
            }
            ASSERT_GE(heard.size(), 800u);
            const double own = Power(heard, tones[i]);
            for (size_t other = 0; other < 3; ++other) {
                if (other == i) continue;
                EXPECT_GT(Power(heard, tones[other]), 100 * own) << tones[other];
            }
        }
        // Deleting the conference closes the recording.
        ASSERT_TRUE(PlatformSip::RemoveConference("c", true, false));
        ASSERT_TRUE(PlatformSip::RemoveConference("c_tbr", true, true));
        std::ifstream file(name, std::ios::binary);
        recording.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(recording.size(), 46u + 8000u);
    EXPECT_EQ(recording.substr(0, 4), "RIFF");
    const std::string audio = recording.substr(46);
    const double off = Power(audio, 3000);
    for (double tone : tones) EXPECT_GT(Power(audio, tone), 100 * off) << tone;
}

}  // namespace
