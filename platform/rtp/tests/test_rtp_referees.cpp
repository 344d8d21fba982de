// Real tools as referees on loopback: tshark captures a paced prompt and
// decodes telephone events and RTCP; soxi reads recordings; sipp's shipped
// captures are replayed into a receiving endpoint.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include "ChildProcess.h"
#include "PcapRtpSender.h"
#include "PlatformRtpProbe.h"
#include "RtpCoderBase.h"
#include "RtpRig.h"
#include "TarnUtils.h"

namespace {

using namespace rtptest;

// The path must be absolute: access() does not search PATH as a shell would.
bool Installed(const char* program) { return access(program, X_OK) == 0; }

// What a command prints.
std::string Shell(const std::string& command) {
    // Error output is folded into the text so that a failed expectation can print it. The exit
    // status is dropped, so callers judge a command by its text; if popen fails, that text is
    // empty.
    std::string text;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    return text;
}

// A live capture by tshark of the datagrams to some loopback ports. It is
// known to be capturing once a probe datagram shows in its output; it ends
// on SIGINT (tshark then completes its file).
class Capture {
public:
    // Returns only after the wait for the first probe has ended, so a test that checks Ready()
    // before it sends cannot lose its first packets. The probe port is part of the capture filter,
    // otherwise no probe would ever show.
    Capture(const std::string& name, const std::vector<int>& ports) : m_sFile(name + ".pcap") {
        std::string filter = "udp dst port " + std::to_string(m_Probe.Port());
        for (int port : ports) filter += " or udp dst port " + std::to_string(port);
        const std::string output = name + ".txt";
        // With -w alone tshark prints no packet lines; -P brings them back and -l flushes them
        // line by line. ProbeSeen() reads those lines while the capture runs, so it needs both
        // options.
        std::vector<std::string> words = {"/usr/bin/tshark", "-i", "lo", "-f", filter, "-l", "-P", "-w", m_sFile};
        m_nPid = fork();
        if (m_nPid == 0) {
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the test process; the parent then sees no probe and Ready() stays false.
            _exit(121);
        }
        // Must be set before ProbeSeen(), which reads the output through this member.
        m_sOutput = output;
        m_bReady = ProbeSeen();
    }
    ~Capture() { Finish(); }
    bool Ready() const { return m_bReady; }
    // Ends the capture once all that went before a last probe is in; the
    // file, read without the probes.
    std::string Finish() {
        // The pid goes back to -1 after the first call, so the destructor does nothing more when a
        // test has already called Finish(), and a failed fork is never signalled.
        if (m_nPid > 0) {
            EXPECT_TRUE(ProbeSeen());
            kill(m_nPid, SIGINT);
            // tshark completes the file while it exits, so the file may be read only after this
            // wait.
            waitpid(m_nPid, nullptr, 0);
            m_nPid = -1;
        }
        // This is more than a path: it is the file name with a quoted display filter behind it,
        // ready to be put after "tshark -r" in a shell command.
        return m_sFile + " -Y \"udp.dstport != " + std::to_string(m_Probe.Port()) + "\"";
    }

private:
    // Sends probes (one per 50 ms) until tshark prints one more line for
    // the probe port than before.
    bool ProbeSeen() {
        const std::string port = std::to_string(m_Probe.Port());
        // Counts how often the port number occurs in the output so far. Probes from the
        // constructor are still in there when Finish() asks again, so the test is whether the
        // count grows, not whether the port is present.
        auto seen = [&] {
            const std::string text = vesk::test::ReadFile(m_sOutput);
            int count = 0;
            for (size_t at = text.find(port); at != std::string::npos; at = text.find(port, at + 1)) ++count;
            return count;
        };
        const int before = seen();
        return vesk::test::Eventually([&] {
            m_Probe.SendTo(m_Probe.Port());
            // poll ignores a negative descriptor, so this is a plain 50 ms pause between probes.
            pollfd none{-1, 0, 0};
            poll(&none, 0, 50);
            return seen() > before;
        }, 20);
    }
    // Sends through the sink's own socket, so no second one is needed. The datagrams go to the
    // probe port, which the filter from Finish() removes again.
    struct Probe : UdpSink {
        void SendTo(int port) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<uint16_t>(port));
            sendto(Fd(), "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
    };
    Probe m_Probe;
    std::string m_sFile;
    std::string m_sOutput;
    // -1 stands for no child to stop.
    pid_t m_nPid = -1;
    bool m_bReady = false;
};

// u-law of a 440 Hz tone at a third of full scale.
std::string Tone(int samples) {
    // One byte per sample, 8000 samples a second. Sample 4, for example, is 10000 * sin(1.382),
    // cut to 9822 before it is coded as u-law.
    std::string audio(static_cast<size_t>(samples), '\0');
    for (int i = 0; i < samples; ++i)
        audio[static_cast<size_t>(i)] =
            static_cast<char>(TarnUtils::linear2ulaw(static_cast<int>(10000 * std::sin(2 * M_PI * 440 * i / 8000.0))));
    return audio;
}

class RtpRefereeTest : public RtpRig {
protected:
    std::string RtpAttributes() const override {
        return "Streamers=\"1\" LowMark=\"20\" HighMark=\"40\" LoopInterval=\"5\"";
    }
    void SetUp() override {
        // The rig is set up before the tools are looked for. A skip here keeps the test body from
        // running, but a derived SetUp() goes on after this one returns and has to check
        // IsSkipped() itself.
        RtpRig::SetUp();
        if (!Installed("/usr/bin/tshark") || !Installed("/usr/bin/soxi"))
            GTEST_SKIP() << "tshark and sox are the referees here (dev/deps.sh installs them)";
    }
    // Cuts the audio into play elements of block bytes: 16000 bytes at 160 make 100 elements. The
    // audio's length must be a multiple of block, since the last element is given a full block
    // too.
    static void Queue(PlatformRtp* out, const std::string& audio, int block) {
        for (size_t at = 0; at < audio.size(); at += static_cast<size_t>(block))
            out->AddPlayElement(ClassPlayElement::New(audio.data() + at, block, false, L"", "cm"));
    }
    // The row of tshark's RTP stream table for the stream of ssrc.
    static std::vector<std::string> StreamRow(const std::string& table, uint32_t ssrc) {
        // Zero-padded to eight digits, so 0xAB is looked up as 0x000000ab.
        char hex[16];
        snprintf(hex, sizeof(hex), "0x%08x", ssrc);
        std::istringstream lines(table);
        std::string line;
        while (std::getline(lines, line)) {
            std::string lowered = line;  // tshark writes the SSRC's hex digits in capitals
            for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (lowered.find(hex) == std::string::npos) continue;
            std::istringstream words(line);
            std::vector<std::string> row;
            std::string word;
            while (words >> word) row.push_back(word);
            return row;
        }
        // No line names the stream. The caller's check of the row's size turns this into a failure
        // that shows the table.
        return {};
    }
};

TEST_F(RtpRefereeTest, APromptGoesOutAtFiftyPacketsASecondWithoutLoss) {
    UdpSink sink;
    Capture capture("prompt", {sink.Port()});
    // Nothing may be sent before this holds, or the packet count below could come out short.
    ASSERT_TRUE(capture.Ready());
    PlatformRtp* out = Endpoint(Channel(7), ClassChannel::CLIENT_OUT);
    OpenOut(out, sink, 160);
    out->StartStreaming(false);
    Queue(out, Tone(16000), 160);  // 2 s, 100 blocks
    // Waits for the whole prompt at the receiver, so the capture is not ended halfway through it.
    ASSERT_EQ(sink.Take(100).size(), 100u);
    const std::string file = capture.Finish();
    // The sink's port is arbitrary, so tshark has to be told with -d to decode it as RTP. The -q
    // option leaves out the packet list and keeps the stream table.
    const std::string table =
        Shell("tshark -r " + file + " -d udp.port==" + std::to_string(sink.Port()) + ",rtp -q -z rtp,streams");
    // Start, end, source, port, destination, port, SSRC, payload, packets, lost, ...
    std::vector<std::string> row = StreamRow(table, out->GetSsrc());
    ASSERT_GE(row.size(), 14u) << table;
    const double seconds = std::stod(row[1]) - std::stod(row[0]);
    const int packets = std::stoi(row[8]);
    EXPECT_EQ(packets, 100) << table;
    EXPECT_EQ(row[9].substr(0, 1), "0") << table;  // lost
    // A hundred packets span 99 intervals: first to last in 1.98 s gives exactly 50 a second.
    const double rate = (packets - 1) / seconds;
    EXPECT_GT(rate, 45.0) << table;
    EXPECT_LT(rate, 55.0) << table;
    // Max delta, ms: packets go out every 20 ms (the pacing loop's 5 ms
    // aside); a generous bound, the machine's scheduling is not measured here.
    EXPECT_LT(std::stod(row[12]), 100.0) << table;
    std::printf("tshark rtp,streams: %s packets, lost %s, max delta %s ms\n", row[8].c_str(), row[9].c_str(),
                row[12].c_str());
}

TEST_F(RtpRefereeTest, TelephoneEventsAndReportsDecodeCleanly) {
    UdpSink sink;
    const std::string port = std::to_string(sink.Port()), rtcp = std::to_string(sink.Port() + 1);
    // RTCP goes to the port above the RTP port, so both are captured.
    Capture capture("events", {sink.Port(), sink.Port() + 1});
    ASSERT_TRUE(capture.Ready());
    PlatformRtp* out = Endpoint(Channel(7), ClassChannel::CLIENT_OUT);
    OpenOut(out, sink, 160, "101");
    out->StartStreaming(false);
    out->PlayTone("4", "");
    // The first event is completely out before the second is queued, which keeps the sixteen
    // packets in two clean groups of eight.
    ASSERT_TRUE(vesk::test::Eventually([&] { return out->GetPendingDtmfs() == 0; }));
    out->PlayTone("#", "");
    ASSERT_TRUE(vesk::test::Eventually([&] { return out->GetPendingDtmfs() == 0; }));
    out->StopStreaming(false);
    ASSERT_EQ(sink.Take(16).size(), 16u);
    out->EndSession(nullptr);  // the report has gone out before the sockets close
    const std::string file = capture.Finish();
    const std::string decode = "tshark -r " + file + " -d udp.port==" + port + ",rtp -d udp.port==" + rtcp + ",rtcp";
    const std::string ids = Shell(decode + " -T fields -e rtpevent.event_id -e rtpevent.end_of_event");
    std::vector<std::string> events;
    std::istringstream lines(ids);
    std::string line;
    // Packets without an event, such as the RTCP report, give a line that starts with a tab, and
    // tshark's own messages start with text. The leading digit picks out the event packets.
    while (std::getline(lines, line))
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) events.push_back(line);
    ASSERT_EQ(events.size(), 16u) << ids;
    // Event code, a tab, then the end flag. Index 7 is the last packet of the first event and
    // index 8 the first of the second, where # travels as code 11.
    EXPECT_EQ(events.front(), "4\t0");
    EXPECT_EQ(events[7], "4\t1");
    EXPECT_EQ(events[8], "11\t0");
    EXPECT_EQ(events.back(), "11\t1");
    const std::string full = Shell(decode + " -V");
    // The missing first letter lets the search match both Malformed and malformed.
    EXPECT_EQ(full.find("alformed"), std::string::npos) << full;
    EXPECT_NE(full.find("Sender Report"), std::string::npos);
    EXPECT_NE(full.find("vesk-chan-0007@"), std::string::npos);
    EXPECT_NE(full.find("-VESK rtp ended-"), std::string::npos);
}

// One endpoint sends, another receives and records.
class RtpRoundTripTest : public RtpRefereeTest {
protected:
    struct Pair {
        PlatformRtp* out;
        PlatformRtp* in;
        // Atomic because the test polls it while the data hook may be adding to it.
        std::atomic<int> bytes{0};
    };
    // Only counts: the length and the other reference are left as they came, so the audio passes
    // through unchanged.
    static void Count(void* user, const char*, int& length, int&) { static_cast<Pair*>(user)->bytes += length; }

    // The recording of the audio sent from one channel's ClientOut to
    // another's ClientIn with the coder (none: u-law as it is).
    std::string RoundTrip(const std::string& audio, int payloadType, const char* coder) {
        Pair pair;
        ClassChannel* sender = Channel(1);
        ClassChannel* receiver = Channel(2);
        receiver->SetCallId(std::string("rt") + (coder != nullptr ? coder : "ulaw"));
        pair.out = Endpoint(sender, ClassChannel::CLIENT_OUT);
        pair.in = Endpoint(receiver, ClassChannel::CLIENT_IN);
        if (coder != nullptr) {
            // Each end gets a coder object of its own under the same payload type, one to encode
            // and one to decode.
            pair.out->AddCoder(payloadType, RtpCoderBase::CreateCoder(nullptr, nullptr, "", coder));
            pair.in->AddCoder(payloadType, RtpCoderBase::CreateCoder(nullptr, nullptr, "", coder));
        }
        pair.out->SetAudioPayload(static_cast<uint8_t>(payloadType));
        pair.in->m_DataHook = &Count;
        pair.in->m_pDataHookUser = &pair;
        // The receiver opens first because its port goes into the sender's parameters below. Hook
        // and recording are also in place before the first packet is sent.
        const int port = OpenIn(pair.in);
        std::string path;
        pair.in->OpenRecordingFiles(path, false);
        TarnParameters bag = Bag({"BeginSession", "ClientOut", "127.0.0.1", std::to_string(port), "160"});
        pair.out->StartSession(&bag);
        pair.out->StartStreaming(false);
        Queue(pair.out, audio, 160);
        // The hook's count is compared with the u-law size, one byte per sample, whichever coder
        // was on the wire. EXPECT is used because ASSERT cannot return from a function with a
        // result.
        EXPECT_TRUE(vesk::test::Eventually([&] { return pair.bytes.load() >= static_cast<int>(audio.size()); }));
        pair.out->StopStreaming(false);
        // Ends the session before the path is handed back for reading, and before the hook's
        // pointer to the local pair goes stale.
        pair.in->EndSession(nullptr);
        return path;
    }
    static std::string Soxi(const std::string& path) { return Shell("soxi " + path); }
};

TEST_F(RtpRoundTripTest, AULawStreamIsRecordedByteForByte) {
    const std::string audio = Tone(8000);
    const std::string path = RoundTrip(audio, 0, nullptr);
    const std::string info = Soxi(path);
    EXPECT_NE(info.find("Sample Rate    : 8000"), std::string::npos) << info;
    EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
    EXPECT_NE(info.find("u-law"), std::string::npos) << info;
    EXPECT_NE(info.find("8000 samples"), std::string::npos) << info;
    // The audio starts at byte 46 of the recording; from there on it has to equal what was sent.
    EXPECT_EQ(vesk::test::ReadFile(path).substr(46), audio);
}

TEST_F(RtpRoundTripTest, AnALawStreamDecodesBackWithinG711Error) {
    const std::string audio = Tone(8000);
    const std::string path = RoundTrip(audio, 8, "PCMA");
    EXPECT_NE(Soxi(path).find("8000 samples"), std::string::npos) << Soxi(path);
    const std::string recorded = vesk::test::ReadFile(path).substr(46);
    ASSERT_EQ(recorded.size(), audio.size());
    // The allowed error grows with the level: a sample of 8000 may be off by 1016, while near
    // silence the fixed 16 is what remains.
    for (size_t i = 0; i < audio.size(); ++i) {
        const int sent = TarnUtils::ulaw2linear(static_cast<unsigned char>(audio[i]));
        const int back = TarnUtils::ulaw2linear(static_cast<unsigned char>(recorded[i]));
        // One quantisation step of each law at that level.
        ASSERT_LE(std::abs(sent - back), std::abs(sent) / 8 + 16) << i;
    }
}

// sipp's shipped captures: an A-law stream and RFC 2833 digits.
class RtpSippCaptureTest : public RtpRoundTripTest {
protected:
    void SetUp() override {
        RtpRoundTripTest::SetUp();
        // A skip in the base SetUp() returns from that function only, so it has to be noticed
        // here.
        if (IsSkipped()) return;
        if (access("/usr/share/sip-tester/g711a.pcap", R_OK) != 0)
            GTEST_SKIP() << "sipp's captures come with the package sip-tester";
    }
};

TEST_F(RtpSippCaptureTest, TheG711ACaptureIsReceivedAndRecorded) {
    std::vector<vesk::test::CapturedDatagram> stream = vesk::test::ReadPcapUdp("/usr/share/sip-tester/g711a.pcap");
    ASSERT_FALSE(stream.empty());
    Pair pair;
    ClassChannel* receiver = Channel(3);
    receiver->SetCallId("sipp-g711a");
    pair.in = Endpoint(receiver, ClassChannel::CLIENT_IN);
    pair.in->AddCoder(8, RtpCoderBase::CreateCoder(nullptr, nullptr, "", "PCMA"));
    pair.in->m_DataHook = &Count;
    pair.in->m_pDataHookUser = &pair;
    const int port = OpenIn(pair.in);
    std::string path;
    pair.in->OpenRecordingFiles(path, false);
    // What the recording should hold: each A-law byte behind the RTP header taken to linear and on
    // to u-law with the same TarnUtils functions, which allows an exact comparison below.
    std::string expected;
    for (const auto& datagram : stream) {
        // A packet of another payload type would not go through the PCMA coder, and the expected
        // bytes would be wrong.
        ASSERT_EQ(rtpwire::PayloadType(Bytes(datagram.payload)), 8);
        for (size_t i = rtpwire::kHeaderSize; i < datagram.payload.size(); ++i)
            expected += static_cast<char>(
                TarnUtils::linear2ulaw(TarnUtils::alaw2linear(static_cast<unsigned char>(datagram.payload[i]))));
    }
    EXPECT_EQ(vesk::test::SendCaptured(stream, port, 4.0), static_cast<int>(stream.size()));
    EXPECT_TRUE(vesk::test::Eventually([&] { return pair.bytes.load() >= static_cast<int>(expected.size()); }));
    pair.in->EndSession(nullptr);
    EXPECT_NE(Soxi(path).find(std::to_string(expected.size()) + " samples"), std::string::npos) << Soxi(path);
    EXPECT_EQ(vesk::test::ReadFile(path).substr(46), expected);
    EXPECT_EQ(PlatformRtpProbe::StatLoss().load(), 0u);
}

TEST_F(RtpSippCaptureTest, EachCapturedDigitIsReportedOnce) {
    ClassChannel* receiver = Channel(4);
    PlatformRtp* in = Endpoint(receiver, ClassChannel::CLIENT_IN);
    // Port 0 leaves the choice of a port to the system, so the actual one is asked for after the
    // session has started.
    TarnParameters bag = Bag({"BeginSession", "ClientIn", "127.0.0.1", "0", "160", "101"});
    in->StartSession(&bag);
    const int port = in->GetLocalRtpPort();
    const char* names[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "pound", "star"};
    // In the order of the file names above: pound is code 11 and star is 10, so the last two are
    // not ascending.
    std::vector<unsigned char> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10};
    for (const char* name : names) {
        auto digit = vesk::test::ReadPcapUdp(std::string("/usr/share/sip-tester/dtmf_2833_") + name + ".pcap");
        ASSERT_FALSE(digit.empty()) << name;
        vesk::test::SendCaptured(digit, port, 4.0);
    }
    // Waits for at least the expected number; the exact comparison after Settle() then shows a
    // digit that was reported twice.
    ASSERT_TRUE(vesk::test::Eventually([&] { return receiver->GetDigitCount() >= expected.size(); }));
    Settle(receiver);
    EXPECT_EQ(receiver->TakeDigits(), expected);
    EXPECT_EQ(EventsOf(CE_DIGIT_AVAIL).size(), expected.size());
}

}  // namespace
