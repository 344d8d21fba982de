// Load program of the audio conferences: M members of SIP channels in
// conferences of K, each member's far end sending a 20 ms G.711 tone over
// loopback, the members hearing their mix. Reports the CPU the media
// threads (input and output streamers, the mixer runs on the latter) and
// the process use per member, and the mixed packets that went out.
//
//   conf_load [members=10] [per conference=5] [seconds=10]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "LoadCpu.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "RtpStrm.h"
#include "RtpStrmOut.h"
#include "RtpWire.h"
#include "TarnGlobals.h"
#include "TarnParameters.h"
#include "TarnUtils.h"

namespace {

using vesk::test::ThreadCpuSeconds;

// Sums the CPU time of the input and output streamers' threads, looked up by thread id. main
// samples it before and after the measured interval and keeps the difference, so what the threads
// used while settling drops out.
double MediaCpuSeconds() {
    double cpu = 0;
    for (RtpStrm* streamer : PlatformRtp::GetStreamers()) cpu += ThreadCpuSeconds(streamer->GetThreadId());
    for (RtpStrmOut* streamer : PlatformRtp::GetStreamersOut()) cpu += ThreadCpuSeconds(streamer->GetThreadId());
    return cpu;
}

// Requests to the endpoints and conferences are positional lists: the request word comes first,
// its arguments follow in a fixed order. Callers keep the result in a local variable because the
// requests take a pointer to it.
TarnParameters Bag(const std::vector<std::string>& items) {
    TarnParameters bag("load");
    bag.m_Items = items;
    return bag;
}

// Binds to port 0, so the kernel picks a free port, and hands that port back through the
// reference. The caller owns the descriptor and closes it.
int LoopbackSocket(int& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // 8 << 20 asks for 8388608 bytes, so that packets of many members can wait while the reading
    // thread is not scheduled. Datagrams dropped here would be missing from the heard count. Linux
    // caps the request at its system limit without failing the call.
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 10;
    const int size = argc > 2 ? atoi(argv[2]) : 5;
    const int seconds = argc > 3 ? atoi(argv[3]) : 10;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array. The
    // same text names the folder to remove at the end.
    char folder[] = "/tmp/conf_load_XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the layer starts. Its relative name depends on the chdir above.
    std::ofstream("class.xml") << "<ClassConfig><Configuration Name=\"load\">"
                                  "<Rtp Streamers=\"1\"/><Sip FileBlockSize=\"160\"/><Conference/>"
                                  "<Log Level=\"Warning\"/>"
                                  "<Services><Line Instance=\"lines\" CallControl=\"callwire\" Media=\"mediawire\"/>"
                                  "</Services></Configuration></ClassConfig>\n";
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>("load", ok);
    ClassInstance* instance = ok ? globals->AddInstance("lines") : nullptr;
    if (instance == nullptr) {
        fprintf(stderr, "no layer configuration\n");
        return 1;
    }
    // One sink takes the output of every member, since only the number of packets matters, and one
    // socket sends for all far ends.
    int sinkPort = 0, senderPort = 0;
    const int sink = LoopbackSocket(sinkPort);
    const int sender = LoopbackSocket(senderPort);

    std::vector<std::unique_ptr<ClassChannel>> channels;
    std::vector<PlatformSip*> members;
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        ClassChannel* channel = instance->AddChannel(i);
        if (channel == nullptr) return 1;
        // The vector owns the channel from here on. The PlatformSip pointers collected in members
        // belong to the channels and are valid only until channels is cleared.
        channels.emplace_back(channel);
        auto* sip = dynamic_cast<PlatformSip*>(channel->GetCallControl());
        auto* in = dynamic_cast<PlatformRtp*>(channel->GetEndpoint(ClassChannel::CLIENT_IN));
        auto* out = dynamic_cast<PlatformRtp*>(channel->GetEndpoint(ClassChannel::CLIENT_OUT));
        // Port 0 is asked for, so the port the far end must send to is known only after
        // StartSession; GetLocalRtpPort reads it below.
        TarnParameters listen = Bag({"BeginSession", "ClientIn", "127.0.0.1", "0"});
        in->StartSession(&listen);
        TarnParameters send = Bag({"BeginSession", "ClientOut", "127.0.0.1", std::to_string(sinkPort), "160"});
        out->StartSession(&send);
        members.push_back(sip);
        ports.push_back(in->GetLocalRtpPort());
    }
    for (int i = 0; i < count; ++i) {
        // Integer division groups the members: with 10 members in conferences of 5, members 0 to 4
        // get conf-0 and 5 to 9 get conf-1. The first of each group creates the conference before
        // it joins. With 12 members the last conference, conf-2, holds two.
        const std::string name = "conf-" + std::to_string(i / size);
        if (i % size == 0) {
            TarnParameters create = Bag({"create", name});
            members[static_cast<size_t>(i)]->Conference(&create, false);
        }
        TarnParameters join = Bag({"join", name, "full", "nobeep", ""});
        members[static_cast<size_t>(i)]->Conference(&join, false);
        // No call is set up in this program, so the connected flag is set by hand.
        members[static_cast<size_t>(i)]->m_bConfConnected = true;
        dynamic_cast<PlatformRtp*>(channels[static_cast<size_t>(i)]->GetEndpoint(ClassChannel::CLIENT_OUT))
            ->StartStreaming(false);
    }

    // Both threads capture these locals and the sockets by reference, so they are joined before
    // the sockets are closed and main returns.
    std::atomic<bool> running{true};
    std::atomic<long> heard{0};
    std::thread drain([&] {
        char buffer[2048];
        while (running.load()) {
            pollfd wait{sink, POLLIN, 0};
            // A timeout leads back to the test of running, so a silent sink delays the join by
            // about 100 ms at most. After a wakeup the inner loop reads without blocking until the
            // backlog is gone.
            if (poll(&wait, 1, 100) <= 0) continue;
            while (recv(sink, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) ++heard;
        }
    });
    // Every member's far end: a tone of its own, one packet per 20 ms.
    std::thread far([&] {
        auto next = std::chrono::steady_clock::now();
        for (uint32_t k = 0; running.load(); ++k) {
            for (int i = 0; i < count; ++i) {
                unsigned char packet[rtpwire::kHeaderSize + 160];
                // Payload type 0 is G.711 u-law, with one byte per sample. The timestamp counts
                // samples, so it grows by 160 per packet: round k = 2 carries sequence 3 and
                // timestamp 320. Each member gets its own source id, starting from 0x1000.
                rtpwire::PutHeader(packet, false, 0, k + 1, 160 * k, 0x1000 + static_cast<uint32_t>(i));
                // Tones differ within a conference and repeat across conferences: with five per
                // conference they are 300, 400, 500, 600 and 700 Hz.
                const double frequency = 300.0 + 100.0 * (i % size);
                // The sample number runs on across packets, so the sine has no jump at a packet
                // boundary: k = 1, s = 0 is sample 160, at 0.02 s. Writing 160.0 keeps the product
                // out of 32-bit integer arithmetic.
                for (int s = 0; s < 160; ++s)
                    packet[rtpwire::kHeaderSize + s] = TarnUtils::linear2ulaw(
                        static_cast<int>(4000 * std::sin(2 * M_PI * frequency * (160.0 * k + s) / 8000.0)));
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(ports[static_cast<size_t>(i)]));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                sendto(sender, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            }
            // The deadline advances from the previous deadline, not from the current time, so the
            // time spent building and sending packets does not slow the rate. A late round is
            // followed by shorter sleeps until the schedule is met again.
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let every conference settle
    const double cpuStart = vesk::test::ProcessCpuSeconds();
    const double mediaStart = MediaCpuSeconds();
    const long heardStart = heard.load();
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = vesk::test::ProcessCpuSeconds() - cpuStart;
    const double media = MediaCpuSeconds() - mediaStart;
    // Read while the threads still run, so the shutdown below adds nothing to the measured
    // figures.
    const long packets = heard.load() - heardStart;
    running = false;
    far.join();
    drain.join();
    // A member sent one packet every 20 ms shows 50.0 here: 5000 packets for 10 members over 10 s.
    // Half a second of CPU in those 10 s prints as 5% of one core, or 0.5% per member.
    printf("members %d in conferences of %d, %.1f s: mixed packets heard %ld (%.1f per member per second)\n", count,
           size, wall, packets, static_cast<double>(packets) / count / wall);
    printf("CPU: media threads %.2f%% of one core (%.4f%% per member); process %.2f%% (%.4f%% per member, with "
           "the far ends' sender and the sink)\n",
           100 * media / wall, 100 * media / wall / count, 100 * cpu / wall, 100 * cpu / wall / count);
    fflush(stdout);
    // Teardown runs against the order of creation: members leave their conferences while their
    // channels exist, then the channels go, then the globals whose instance made them.
    for (PlatformSip* member : members) member->RemoveFromConference();
    channels.clear();
    globals.reset();
    close(sink);
    close(sender);
    std::string remove = std::string("rm -rf ") + folder;
    return system(remove.c_str()) == 0 ? 0 : 0;
}
