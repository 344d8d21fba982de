// Load figures of the MRCP controller and link against the fake MRCP
// server program (started beside this one):
//
//   mrcp_load roundtrip <sessions> [seconds] [info|verbose] [rate]
//       every agent session holds a synthesizer transaction on one shared
//       connection and speaks again as each SPEAK completes (with a rate:
//       all sessions together offer that many SPEAKs per second): round
//       trips per second and the latency from request 25 (VeskSpeak)
//       submitted to its event 35 (the IN-PROGRESS answer) delivered
//   mrcp_load hold <sessions> [single|per-session]
//       that many open transactions: RSS of the pools and of the open
//       transactions, per session
//   mrcp_load framing [megabytes]
//       one reply of that size read 9,999 bytes at a time and framed
//
// It runs in a scratch folder of its own under /tmp.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClassClient.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "LoadLatencies.h"
#include "Manager.h"
#include "ManagerProcess.h"
#include "MrcpClient.h"
#include "MrcpCommunicator.h"
#include "TarnGlobals.h"
#include "TarnParameters.h"
#include "VeskSession.h"
#include "platform/Clock.h"

namespace {

using tarn::plat::Clock;

using Latencies = vesk::test::LoadLatencies;

// Resident memory in kB, from the second field of statm, which counts pages: with 4,096-byte
// pages, 2,500 pages give 10,000 kB. Returns 0 when the file cannot be read.
long RssKb() {
    FILE* file = fopen("/proc/self/statm", "r");
    long pages = 0;
    long resident = 0;
    if (file != nullptr) {
        if (fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(file);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The fake server program, beside this one; ends when its input closes.
struct Server {
    pid_t pid = -1;
    int input = -1;
    std::string port;

    // Starts the program with pipes as its standard input and output and blocks until it prints
    // its first line. That line must look like "port 5060"; the number from offset 5 on becomes
    // port.
    bool Start() {
        const std::string program = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/fake_mrcp_server";
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must drop its copy of the write end, or its input would stay open after
            // the parent closes it and Stop would wait forever.
            close(in[1]);
            close(out[0]);
            execl(program.c_str(), program.c_str(), "0", static_cast<char*>(nullptr));
            // Reached when execl fails. The child's end of the output pipe closes with it, so the
            // parent's fgets meets end of file and Start returns false.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = in[1];
        char line[128] = {0};
        FILE* reader = fdopen(out[0], "r");
        if (reader == nullptr || fgets(line, sizeof(line), reader) == nullptr) return false;
        port = std::to_string(atoi(line + 5));
        return strncmp(line, "port ", 5) == 0;
    }
    // The input has to be closed before waitpid, since that close is what makes the server end.
    void Stop() {
        if (input >= 0) close(input);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// Makes a fresh folder, moves the process into it and writes the configuration there as class.xml.
// The program exits if the folder cannot be made or entered.
void EnterFolder(const std::string& config) {
    char pattern[] = "/tmp/mrcp-load-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
        perror("scratch folder");
        exit(1);
    }
    FILE* file = fopen("class.xml", "w");
    fputs(config.c_str(), file);
    fclose(file);
}

const char* const kSpeak = "ServerType=\"speechsynthesizer\" Instance=\"tts\" HostIpAddress=\"127.0.0.1\" PortRange=\"4000\"";

// Per agent channel: 0 waiting for the set-up answer, 1 speaking.
std::vector<std::atomic<int>>* g_phase = nullptr;
// Monotonic time in microseconds of each channel's latest SPEAK, indexed by channel number like
// g_phase.
std::vector<std::atomic<int64_t>>* g_sent = nullptr;
// True during the measured interval, so that answers during warm-up and after the end stay out of
// the figures.
std::atomic<bool> g_counting{false};
// Once false, a SPEAK-COMPLETE no longer leads to another SPEAK in Observe.
std::atomic<bool> g_running{true};
std::atomic<uint64_t> g_roundTrips{0};
// Channels whose first synthesizer event has arrived; OpenTransactions waits for this to reach the
// session count.
std::atomic<int> g_setUp{0};
std::atomic<int64_t> g_periodMs{0};  // per session, 0: at once
Latencies g_latency;

void Submit(ClassChannel* channel, const std::vector<std::string>& items) {
    auto* bag = new TarnParameters(__FILE__, __LINE__);
    bag->m_Items = items;
    channel->SubmitClientRequest(25, bag);
}

// The time is stored before the request is submitted, because the answer may be observed on
// another thread before Submit returns.
void Speak(ClassChannel* channel) {
    (*g_sent)[channel->GetNumber()] = Clock::MonoMicros();
    Submit(channel, {"VeskSpeak", "<speak>load</speak>", kSpeak});
}

// Drives the load from the agent's synthesizer events. A channel's first event counts as its
// set-up answer and moves it to phase 1. After that an event starting with "RTSP/1.0 " ends a
// latency measurement, and one with SPEAK-COMPLETE starts or schedules the next SPEAK. Other
// events and those of other instances are ignored.
long Observe(ClassEvent event, ClassChannel* channel) {
    if (event != CE_SYNTHESIZER_RESPONSE || channel->GetInstance()->GetName() != "agent") return 0;
    const int number = channel->GetNumber();
    const std::string& reply = channel->GetEventReply();
    std::atomic<int>& phase = (*g_phase)[number];
    if (phase == 0) {
        phase = 1;
        ++g_setUp;
        return 0;
    }
    if (reply.compare(0, 9, "RTSP/1.0 ") == 0) {
        if (g_counting) {
            g_latency.Add(Clock::MonoMicros() - (*g_sent)[number].load());
            ++g_roundTrips;
        }
        return 0;
    }
    if (!g_running || reply.find("SPEAK-COMPLETE") == std::string::npos) return 0;
    // The period runs from the last submission, not from the completion, so the time spent
    // speaking does not lower the offered rate. With a period of 2,000 ms, a completion after
    // 1,500 ms waits 500 ms more; one after 2,300 ms gives -300 and speaks at once.
    const int64_t wait = g_periodMs - (Clock::MonoMicros() - (*g_sent)[number].load()) / 1000;
    if (wait <= 0) {
        Speak(channel);
    } else {
        channel->StartPlatformTimer(wait, [channel] { Speak(channel); });
    }
    return 0;
}

struct Services {
    ClassGlobals* globals = nullptr;
    ManagerProcess* process = nullptr;
    ClassClient* agent = nullptr;
    MrcpClient* tts = nullptr;
    long agentRss = 0;  // kB once the agent's pool was built
};

// Writes the configuration, builds the agent and then the link, and returns true once both are
// initialized and the "tts" manager is SERVICE_UP. The agent and the link get the same capacity,
// one link session for each agent session.
bool StartServices(Services& services, int sessions, const std::string& port, const std::string& level,
                   bool single) {
    const std::string capacity = " Capacity=\"" + std::to_string(sessions) + "\"";
    EnterFolder("<VeskConfig><Configuration Name=\"load\"><Log Level=\"" + level + "\"/><Services>"
                "<Agent Instance=\"agent\" CallControl=\"remote\" Controller=\"speechhub\"" + capacity + "/>"
                "<Tts Instance=\"tts\" Capability=\"Speak,tts-a\"" + capacity + " Host=\"127.0.0.1\" Port=\"" + port +
                "\" SingleSocket=\"" + (single ? "true" : "false") + "\" PingInterval=\"600\"/>"
                "</Services></Configuration></VeskConfig>\n");
    bool ok = false;
    services.globals = new ClassGlobals("load", ok);
    if (!ok) return false;
    services.process = new ManagerProcess();
    // Set before any service exists, so that no set-up answer can arrive unobserved.
    ClassChannel::m_EventObserver = &Observe;
    services.agent = new ClassClient(services.process->AddManager("agent", "chanbridge"));
    // Waits at most 600 times 50 ms, which is 30 s; the final loop below has the same limit and
    // returns false when it runs out.
    for (int i = 0; i < 600 && !services.agent->IsInitialized(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before the link is created, so that Hold can tell the memory of the agent's pool from
    // that of the link's pool.
    services.agentRss = RssKb();
    services.tts = new MrcpClient(services.process->AddManager("tts", "speechlane"));
    for (int i = 0; i < 600; ++i) {
        if (services.agent->IsInitialized() && services.tts->IsInitialized() &&
            services.process->GetManager("tts")->GetStatus() == SERVICE_UP)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Starts one transaction on each agent session and asks for its synthesizer, then waits up to
// 1,200 times 50 ms, which is 60 s, for all set-up answers. It needs the services from
// StartServices, and g_phase must be set because Observe does the counting.
bool OpenTransactions(Services& services, int sessions) {
    Manager* agent = services.process->GetManager("agent");
    for (int i = 0; i < sessions; ++i) {
        ClassSession* session = services.agent->GetSession(i);
        if (agent->TransactionStart("", nullptr, session) == nullptr) return false;
        Submit(session->GetChannel(), {"BeginTransactionSpeak", "", kSpeak});
    }
    for (int i = 0; i < 1200 && g_setUp < sessions; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return g_setUp == sessions;
}

int RoundTrip(int sessions, int seconds, const std::string& level, int rate) {
    // Milliseconds between two SPEAKs of one session: 200 sessions at 50 per second give 200 *
    // 1000 / 50 = 4,000 ms. Without a rate it is 0 and each completion is followed by a SPEAK at
    // once.
    g_periodMs = rate > 0 ? static_cast<int64_t>(sessions) * 1000 / rate : 0;
    Server server;
    if (!server.Start()) return 1;
    std::vector<std::atomic<int>> phase(sessions);
    std::vector<std::atomic<int64_t>> sent(sessions);
    // Observe uses both arrays without a check, so they must be in place before the services
    // start.
    g_phase = &phase;
    g_sent = &sent;
    Services services;
    if (!StartServices(services, sessions, server.port, level, true) || !OpenTransactions(services, sessions)) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // With a rate the sessions start spread over one period, so they do not
    // speak in step.
    for (int i = 0; i < sessions; ++i) {
        ClassChannel* channel = services.agent->GetSession(i)->GetChannel();
        // Four sessions with a period of 4,000 ms start at 0, 1,000, 2,000 and 3,000 ms. Without a
        // rate every offset is 0 and all start here directly.
        const int64_t offset = g_periodMs * i / sessions;
        if (offset == 0) {
            Speak(channel);
        } else {
            channel->StartPlatformTimer(offset, [channel] { Speak(channel); });
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
    g_counting = true;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    g_counting = false;
    // Uses the measured time rather than the requested seconds, since the sleep may last longer
    // than asked.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_running = false;
    printf("roundtrip: %d sessions, log %s, offered %s: %llu round trips in %.2f s = %.0f/s; request 25 -> event 35 %s\n",
           sessions, level.c_str(), rate > 0 ? (std::to_string(rate) + "/s").c_str() : "as fast as answered",
           static_cast<unsigned long long>(g_roundTrips.load()), elapsed,
           g_roundTrips / elapsed, g_latency.Summary().c_str());
    fflush(stdout);
    // Leaves SPEAKs already under way half a second to finish before the services go down.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    services.process->Shutdown();
    server.Stop();
    _exit(0);  // the layer's globals stay for the process's life
}

// Reads the resident size at four points and divides each growth by the number of sessions. If
// 1,000 sessions take it from 50,000 to 130,000 kB, that step costs 80.0 kB per session. Nothing
// is spoken here; the transactions are just opened and held.
int Hold(int sessions, bool single) {
    Server server;
    if (!server.Start()) return 1;
    std::vector<std::atomic<int>> phase(sessions);
    std::vector<std::atomic<int64_t>> sent(sessions);
    g_phase = &phase;
    g_sent = &sent;
    // Read after the two arrays are allocated and the server is started, so neither is charged to
    // the agent's pool.
    const long before = RssKb();
    Services services;
    if (!StartServices(services, sessions, server.port, "info", single)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long pools = RssKb();
    if (!OpenTransactions(services, sessions)) {
        fprintf(stderr, "only %d of %d transactions opened\n", g_setUp.load(), sessions);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long open = RssKb();
    printf("hold: %d open transactions, %s: RSS %ld kB before, %ld kB with the agent's pool (%.1f kB per "
           "session), %ld kB with the link's pool (%.1f kB per link session, its channel included), %ld kB "
           "with the transactions open (%.1f kB per transaction, both sides)\n",
           sessions, single ? "one shared connection" : "one connection per session", before, services.agentRss,
           static_cast<double>(services.agentRss - before) / sessions, pools,
           static_cast<double>(pools - services.agentRss) / sessions, open, static_cast<double>(open - pools) / sessions);
    fflush(stdout);
    services.process->Shutdown();
    server.Stop();
    _exit(0);
}

// Sends one large message through a local socket pair 20 times and measures how long reading and
// cutting it takes, without the network or the rest of the link.
int Framing(int megabytes) {
    // The 200 bytes held back leave room for the headers. For 1 megabyte the body is 999,800 bytes
    // and the headers 97, so 999,897 in all, under the limit of 1,048,576; 2 megabytes exceed it
    // and are refused below.
    std::string body(static_cast<size_t>(megabytes) * 1000 * 1000 - 200, 'n');
    const std::string reply = "ANNOUNCE rtsp://127.0.0.1:1/recognizer RTSP/1.0\r\nCSeq: 4\r\nSession: S1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    if (reply.size() > MrcpCommunicator::kMaxBuffer) {
        fprintf(stderr, "a message over %zu bytes is refused by design\n", MrcpCommunicator::kMaxBuffer);
        return 1;
    }
    std::vector<double> times;
    for (int run = 0; run < 20; ++run) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
        // Asks for 4 MiB in each direction, more than the largest message accepted above, so that
        // the writer is held up less; the kernel may grant less.
        int size = 4 << 20;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        // The writer needs its own thread: send blocks once the socket buffers are full, and this
        // thread has to be reading to empty them.
        std::thread writer([&] {
            size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t n = send(pair[0], reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        });
        std::string buffer;
        std::string packet;
        char chunk[MrcpCommunicator::kReadSize];
        size_t reads = 0;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const ssize_t got = recv(pair[1], chunk, sizeof(chunk), 0);
            if (got <= 0) break;
            ++reads;
            buffer.append(chunk, static_cast<size_t>(got));
            // CutPacket is tried after every read, so the time includes its looks at a still
            // incomplete message. The 999,897-byte message takes at least 100 reads of 9,999
            // bytes.
            if (MrcpCommunicator::CutPacket(buffer, packet) == MrcpCommunicator::kPacket) break;
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // The writer still uses pair[0] until it is joined, so the sockets are closed after that.
        writer.join();
        close(pair[0]);
        close(pair[1]);
        // The message must come out whole, headers and body; a different size would make the
        // timing meaningless.
        if (packet.size() != reply.size()) {
            fprintf(stderr, "framed %zu of %zu bytes\n", packet.size(), reply.size());
            return 1;
        }
        if (run == 0) printf("framing: %zu bytes in %zu reads of at most %d bytes\n", reply.size(), reads, MrcpCommunicator::kReadSize);
    }
    std::sort(times.begin(), times.end());
    // With 20 sorted runs the median printed is element 10, the upper of the two middle values.
    printf("framing: read and framed in min %.2f ms, median %.2f ms, max %.2f ms (20 runs)\n", times.front(),
           times[times.size() / 2], times.back());
    return 0;
}

}  // namespace

// Picks the mode from the first argument. roundtrip defaults to 5 seconds, log level info and no
// rate; hold uses one shared connection unless the third argument is exactly "per-session";
// framing defaults to 1 megabyte. Anything else, or a missing session count, prints the usage and
// returns 2.
int main(int argc, char** argv) {
    // Writing to a closed pipe or socket then returns an error instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "roundtrip" && argc > 2) {
        return RoundTrip(atoi(argv[2]), argc > 3 ? atoi(argv[3]) : 5, argc > 4 ? argv[4] : "info",
                         argc > 5 ? atoi(argv[5]) : 0);
    }
    if (mode == "hold" && argc > 2) return Hold(atoi(argv[2]), !(argc > 3 && std::string(argv[3]) == "per-session"));
    if (mode == "framing") return Framing(argc > 2 ? atoi(argv[2]) : 1);
    fprintf(stderr,
            "usage: mrcp_load roundtrip <sessions> [seconds] [info|verbose] [rate]\n"
            "       mrcp_load hold <sessions> [single|per-session]\n"
            "       mrcp_load framing [megabytes]\n");
    return 2;
}
