// Load program of the media platform: N paced 20 ms G.711 streams, each
// sent by one channel's ClientOut to the same channel's ClientIn on
// loopback, sending and receiving at once. Reports the arrival error of
// the packets against their stream's 20 ms schedule (p50, p99, max), the
// packets lost, the CPU used per stream, and the spacing of the packets of
// a telephone event sent meanwhile.
//
// Calls begin at random times, so their 20 ms schedules fall at random
// phases: by default each stream starts at a random moment within one
// 20 ms frame. "same" starts every stream at the same instant instead (the
// worst case: all packets of a frame fall due in the same millisecond).
//
// An out cycle N (OutCycle) serves each stream as on every Nth pass of the
// loop: its steps at least N loop intervals apart (fewer, larger steps).
//
//   rtp_load [streams=100] [seconds=10] [streamers=1] [loop interval ms=10] [spread|same] [out cycle=1]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "LoadCpu.h"
#include "DtmfWriter.h"
#include "PlatformRtp.h"
#include "PlatformRtpProbe.h"
#include "RtpStrm.h"
#include "RtpStrmOut.h"
#include "RtpWire.h"
#include "TarnGlobals.h"
#include "TarnParameters.h"

namespace {

using vesk::test::ThreadCpuSeconds;

int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The arrival times of a stream's packets, written by the input streamer
// and published through the count (read by the main thread at the end).
// The streams lie in one array: the hook's own reads stay in the cache and
// cost the figures little.
struct Stream {
    void Reserve(size_t size) {
        times.reset(new int64_t[size]);
        capacity = size;
    }
    std::unique_ptr<int64_t[]> times;  // microseconds
    size_t capacity = 0;
    std::atomic<size_t> count{0};
    std::atomic<bool> recording{false};
    std::vector<int64_t> Arrivals() const {
        return std::vector<int64_t>(times.get(), times.get() + count.load(std::memory_order_acquire));
    }
};

void Arrived(void* user, const char*, int&, int&) {
    auto* stream = static_cast<Stream*>(user);
    if (!stream->recording.load(std::memory_order_relaxed)) return;
    const size_t at = stream->count.load(std::memory_order_relaxed);
    if (at == stream->capacity) return;
    stream->times[at] = NowMicros();
    stream->count.store(at + 1, std::memory_order_release);
}

// CPU seconds of the media threads: input streamers, output streamers and
// the event writer.
struct MediaCpu {
    double in = 0, out = 0, writer = 0;
    double Total() const { return in + out + writer; }
};
MediaCpu MediaCpuSeconds() {
    MediaCpu cpu;
    for (RtpStrm* streamer : PlatformRtp::GetStreamers()) cpu.in += ThreadCpuSeconds(streamer->GetThreadId());
    for (RtpStrmOut* streamer : PlatformRtp::GetStreamersOut()) cpu.out += ThreadCpuSeconds(streamer->GetThreadId());
    if (PlatformRtpProbe::Writer() != nullptr) cpu.writer = ThreadCpuSeconds(PlatformRtpProbe::Writer()->GetThreadId());
    return cpu;
}

// Ticks of the whole machine from /proc/stat: all, and those stolen from
// this (virtual) machine by its host. Stolen time stalls the streamers
// however little they have to do: the run reports it beside its figures.
struct MachineTicks {
    double total = 0, stolen = 0;
};
MachineTicks ReadMachineTicks() {
    std::ifstream stat("/proc/stat");
    std::string name;
    stat >> name;
    MachineTicks ticks;
    double value = 0;
    for (int i = 0; i < 8 && stat >> value; ++i) {
        ticks.total += value;
        if (i == 7) ticks.stolen = value;
    }
    return ticks;
}

// One datagram and the moment the kernel queued it (microseconds; the
// time of reading when the kernel gave none): the spacing of packets as
// they arrived, not as this thread got round to reading them.
ssize_t ReceiveStamped(int socket, unsigned char* buffer, size_t size, int64_t& arrived) {
    iovec part{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(socket, &message, 0);
    arrived = NowMicros();
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        memcpy(&stamp, CMSG_DATA(item), sizeof(stamp));
        arrived = static_cast<int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000;
    }
    return got;
}

TarnParameters Bag(const std::vector<std::string>& items) {
    TarnParameters bag("load");
    bag.m_Items = items;
    return bag;
}

double Percentile(std::vector<double>& values, double share) {
    if (values.empty()) return 0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    const int streams = argc > 1 ? atoi(argv[1]) : 100;
    const int seconds = argc > 2 ? atoi(argv[2]) : 10;
    const int streamers = argc > 3 ? atoi(argv[3]) : 1;
    const int interval = argc > 4 ? atoi(argv[4]) : 10;
    const bool spread = argc <= 5 || std::string(argv[5]) != "same";
    const int cycle = argc > 6 ? atoi(argv[6]) : 1;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    char folder[] = "/tmp/rtp_load_XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;
    std::ofstream("class.xml") << "<ClassConfig><Configuration Name=\"load\">"
                                  "<Rtp Streamers=\""
                               << streamers
                               << "\" LowMark=\"20\" HighMark=\"40\" LoopInterval=\"" << interval
                               << "\" OutCycle=\"" << cycle << "\" PadSilence=\"client\"/>"
                                  "<Log Level=\"Warning\" NumberOfFiles=\"1\"/>"
                                  "<Services><Line Instance=\"lines\" Media=\"mediawire\"/></Services>"
                                  "</Configuration></ClassConfig>\n";
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>("load", ok);
    ClassInstance* instance = ok ? globals->AddInstance("lines") : nullptr;
    if (instance == nullptr) {
        fprintf(stderr, "no layer configuration\n");
        return 1;
    }

    std::vector<std::unique_ptr<ClassChannel>> channels;
    std::unique_ptr<Stream[]> data(new Stream[static_cast<size_t>(streams)]);
    std::vector<PlatformRtp*> senders;
    for (int i = 0; i < streams; ++i) {
        // One channel per stream: its ClientOut sends to its own ClientIn
        // (the layer's channel threads are not what is measured here).
        ClassChannel* sender = instance->AddChannel(i);
        if (sender == nullptr) return 1;
        ClassChannel* receiver = sender;
        channels.emplace_back(sender);
        auto* in = dynamic_cast<PlatformRtp*>(receiver->GetEndpoint(ClassChannel::CLIENT_IN));
        auto* out = dynamic_cast<PlatformRtp*>(sender->GetEndpoint(ClassChannel::CLIENT_OUT));
        Stream& stream = data[static_cast<size_t>(i)];
        stream.Reserve(static_cast<size_t>(seconds) * 60 + 100);
        in->m_DataHook = &Arrived;
        in->m_pDataHookUser = &stream;
        TarnParameters listen = Bag({"BeginSession", "ClientIn", "127.0.0.1", "0"});
        in->StartSession(&listen);
        TarnParameters send =
            Bag({"BeginSession", "ClientOut", "127.0.0.1", std::to_string(in->GetLocalRtpPort()), "160"});
        out->StartSession(&send);
        senders.push_back(out);
    }
    // A telephone event towards a plain socket, sent while the streams run.
    // Its reports go to the port above: held by a socket of ours too.
    int toneSocket = -1, toneReports = -1;
    sockaddr_in toneAddress{};
    for (int attempt = 0; attempt < 50 && toneReports < 0; ++attempt) {
        if (toneSocket >= 0) close(toneSocket);
        toneSocket = socket(AF_INET, SOCK_DGRAM, 0);
        toneAddress = sockaddr_in{};
        toneAddress.sin_family = AF_INET;
        toneAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(toneSocket, reinterpret_cast<sockaddr*>(&toneAddress), sizeof(toneAddress));
        const int stamp = 1;
        setsockopt(toneSocket, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof(stamp));
        socklen_t size = sizeof(toneAddress);
        getsockname(toneSocket, reinterpret_cast<sockaddr*>(&toneAddress), &size);
        sockaddr_in reports = toneAddress;
        reports.sin_port = htons(static_cast<uint16_t>(ntohs(toneAddress.sin_port) + 1));
        toneReports = socket(AF_INET, SOCK_DGRAM, 0);
        if (bind(toneReports, reinterpret_cast<sockaddr*>(&reports), sizeof(reports)) != 0) {
            close(toneReports);
            toneReports = -1;
        }
    }
    ClassChannel* toneChannel = instance->AddChannel(streams);
    channels.emplace_back(toneChannel);
    auto* toneOut = dynamic_cast<PlatformRtp*>(toneChannel->GetEndpoint(ClassChannel::CLIENT_OUT));
    TarnParameters toneSession = Bag({"BeginSession", "ClientOut", "127.0.0.1",
                                      std::to_string(ntohs(toneAddress.sin_port)), "160", "101"});
    toneOut->StartSession(&toneSession);

    // Each stream at its own moment of one frame (a fixed seed: runs compare).
    std::vector<std::pair<int64_t, PlatformRtp*>> starts;
    std::mt19937 random(11);
    std::uniform_int_distribution<int64_t> phase(0, 19999);
    for (PlatformRtp* out : senders) starts.emplace_back(spread ? phase(random) : 0, out);
    std::sort(starts.begin(), starts.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto frame = std::chrono::steady_clock::now();
    for (const auto& [offset, out] : starts) {
        std::this_thread::sleep_until(frame + std::chrono::microseconds(offset));
        out->StartStreaming(false);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let every stream settle
    for (int i = 0; i < streams; ++i) data[static_cast<size_t>(i)].recording = true;
    const double cpuStart = vesk::test::ProcessCpuSeconds();
    const MediaCpu mediaStart = MediaCpuSeconds();
    const MachineTicks machineStart = ReadMachineTicks();
    const unsigned gapsStart = PlatformRtpProbe::StatLoss().load() - PlatformRtpProbe::StatSwap().load();
    std::vector<uint64_t> errorsStart(RtpStrmOut::kErrorBuckets, 0);
    for (RtpStrmOut* streamer : PlatformRtp::GetStreamersOut()) {
        const std::vector<uint64_t> counts = streamer->GetSendErrors();
        for (size_t i = 0; i < counts.size(); ++i) errorsStart[i] += counts[i];
    }
    const auto wallStart = std::chrono::steady_clock::now();
    std::vector<int> sentStart;
    for (PlatformRtp* out : senders) sentStart.push_back(PlatformRtpProbe(out).Seq().load());

    // Telephone events: one digit a second, each packet's arrival noted.
    std::vector<double> toneGaps;
    const auto end = wallStart + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        toneOut->PlayTone("5", "");
        std::vector<int64_t> arrivals;
        std::vector<uint16_t> durations;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < until) {
            pollfd wait{toneSocket, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0) continue;
            unsigned char packet[64];
            int64_t arrived = 0;
            if (ReceiveStamped(toneSocket, packet, sizeof(packet), arrived) < 16) continue;
            const uint16_t duration = rtpwire::Get16(packet + 14);
            // The step packets (the end packet's repeats go out with it).
            if (!durations.empty() && durations.back() == duration) continue;
            durations.push_back(duration);
            arrivals.push_back(arrived);
        }
        for (size_t i = 1; i < arrivals.size(); ++i) toneGaps.push_back((arrivals[i] - arrivals[i - 1]) / 1000.0);
    }
    for (int i = 0; i < streams; ++i) data[static_cast<size_t>(i)].recording = false;
    std::vector<uint64_t> sendErrors(RtpStrmOut::kErrorBuckets, 0);
    for (RtpStrmOut* streamer : PlatformRtp::GetStreamersOut()) {
        const std::vector<uint64_t> counts = streamer->GetSendErrors();
        for (size_t i = 0; i < counts.size(); ++i) sendErrors[i] += counts[i];
    }
    for (size_t i = 0; i < sendErrors.size(); ++i) sendErrors[i] -= errorsStart[i];
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = vesk::test::ProcessCpuSeconds() - cpuStart;
    const MediaCpu mediaEnd = MediaCpuSeconds();
    const MachineTicks machineEnd = ReadMachineTicks();
    const double media = mediaEnd.Total() - mediaStart.Total();
    long sent = 0;
    for (size_t i = 0; i < senders.size(); ++i) sent += PlatformRtpProbe(senders[i]).Seq().load() - sentStart[i];
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    long received = 0;
    std::vector<double> errors;
    std::vector<double> jitter;  // |gap between packets - 20 ms|
    for (size_t i = 0; i < senders.size(); ++i) {
        const std::vector<int64_t> arrivals = data[i].Arrivals();
        received += static_cast<long>(arrivals.size());
        // Against the earliest schedule the stream kept: every packet 20 ms
        // after the one before.
        int64_t base = INT64_MAX;
        for (size_t k = 0; k < arrivals.size(); ++k) base = std::min(base, arrivals[k] - static_cast<int64_t>(k) * 20000);
        for (size_t k = 0; k < arrivals.size(); ++k)
            errors.push_back((arrivals[k] - base - static_cast<int64_t>(k) * 20000) / 1000.0);
        for (size_t k = 1; k < arrivals.size(); ++k)
            jitter.push_back(std::abs((arrivals[k] - arrivals[k - 1]) - 20000) / 1000.0);
    }
    // Packets sent in the window that arrived after it closed are not lost:
    // count loss by the sequence gaps the receivers saw.
    const unsigned lost = PlatformRtpProbe::StatLoss().load() - PlatformRtpProbe::StatSwap().load() - gapsStart;
    std::vector<double> gaps = toneGaps;
    printf("start %s, loop interval %d ms, out cycle %d, ", spread ? "spread over 20 ms" : "same instant", interval,
           cycle);
    printf("streams %d, streamers %d, %.1f s: packets sent %ld, received %ld, lost %u (gaps seen by receivers)\n",
           streams, streamers, wall, sent, received, lost);
    printf("arrival error vs 20 ms schedule (ms): p50 %.2f, p99 %.2f, max %.2f\n", Percentile(errors, 0.5),
           Percentile(errors, 0.99), errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end()));
    printf("media threads: input %.1f%%, output %.1f%%, event writer %.1f%% of one core\n",
           100 * (mediaEnd.in - mediaStart.in) / wall, 100 * (mediaEnd.out - mediaStart.out) / wall,
           100 * (mediaEnd.writer - mediaStart.writer) / wall);
    const double ticks = machineEnd.total - machineStart.total;
    printf("machine: %.1f%% of its time stolen by the host during the run\n",
           ticks > 0 ? 100 * (machineEnd.stolen - machineStart.stolen) / ticks : 0.0);
    printf("gap between packets vs 20 ms (ms): p50 %.2f, p99 %.2f, max %.2f\n", Percentile(jitter, 0.5),
           Percentile(jitter, 0.99), jitter.empty() ? 0.0 : *std::max_element(jitter.begin(), jitter.end()));
    printf("CPU: process %.1f%% of one core (%.4f%% per stream); media threads %.1f%% (%.4f%% per stream, "
           "sending and receiving)\n",
           100 * cpu / wall, 100 * cpu / wall / streams, 100 * media / wall, 100 * media / wall / streams);
    // Send error of the output steps (when a step's packets left against
    // their due time), from the streamers' histograms.
    uint64_t total = 0;
    for (uint64_t count : sendErrors) total += count;
    auto sendPercentile = [&](double share) {
        uint64_t seen = 0;
        for (size_t i = 0; i < sendErrors.size(); ++i) {
            seen += sendErrors[i];
            if (total != 0 && static_cast<double>(seen) >= share * static_cast<double>(total))
                return static_cast<double>(i) / 10.0 - 1.0;
        }
        return 0.0;
    };
    printf("send error vs due time (ms, 0.1 ms buckets, served up to 1 ms early): p50 %.1f, p99 %.1f, max %.1f%s "
           "over %llu steps\n",
           sendPercentile(0.5), sendPercentile(0.99), sendPercentile(1.0),
           sendErrors.back() != 0 ? "+" : "", static_cast<unsigned long long>(total));
    uint64_t steps = 0, late = 0;
    for (RtpStrmOut* streamer : PlatformRtp::GetStreamersOut()) {
        steps += streamer->GetSteps();
        late += streamer->GetLateSteps();
    }
    printf("output steps %llu, late beyond the low mark %llu\n", static_cast<unsigned long long>(steps),
           static_cast<unsigned long long>(late));
    if (!gaps.empty()) {
        printf("telephone-event packet spacing (ms): min %.2f, p50 %.2f, max %.2f over %zu gaps\n",
               *std::min_element(gaps.begin(), gaps.end()), Percentile(gaps, 0.5),
               *std::max_element(gaps.begin(), gaps.end()), gaps.size());
    }
    fflush(stdout);
    for (PlatformRtp* out : senders) out->StopStreaming(false);
    channels.clear();
    globals.reset();
    close(toneSocket);
    close(toneReports);
    if (getenv("RTP_LOAD_KEEP") != nullptr) return 0;
    std::string remove = std::string("rm -rf ") + folder;
    return system(remove.c_str()) == 0 ? 0 : 0;
}
