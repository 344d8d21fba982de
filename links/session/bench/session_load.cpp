// Load figures of the manager library and the session link.
//
//   session_load relay [seconds]            type-2 messages relayed from one
//                                           service's session to its peer:
//                                           messages/s, delivery latency
//   session_load calls [seconds] [channels] [hold ms]
//                                           calls through "front" (the
//                                           simulated far end, no delays)
//                                           and "agent" (remote channels,
//                                           hanging each call up as it
//                                           rings, or 0.5 to 1.5 times hold
//                                           ms later):
//                                           calls/s, offer -> agent
//                                           CE_RING latency
//
// It runs in a scratch folder of its own under /tmp and prints one line of
// figures per run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClassClient.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClientInterface.h"
#include "LoadLatencies.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "ManagerProcess.h"
#include "TarnGlobals.h"
#include "TarnParameters.h"
#include "VeskSession.h"
#include "platform/Clock.h"

namespace {

using tarn::plat::Clock;

using Latencies = vesk::test::LoadLatencies;

// mkdtemp fills in the X's in place, so the pattern has to be a writable array. The working
// directory changes for the whole process, which puts class.xml in the new folder. Call it before
// ClassGlobals is constructed; nothing removes the folder afterwards.
void EnterFolder(const std::string& config) {
    char pattern[] = "/tmp/session-load-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
        perror("scratch folder");
        exit(1);
    }
    FILE* file = fopen("class.xml", "w");
    fputs(config.c_str(), file);
    fclose(file);
}

// ---------------------------------------------------------------------------
// relay

class CountingClient : public ClientInterface {
public:
    explicit CountingClient(Manager* manager) : ClientInterface(manager) {}
    void HandlePassthruRequest(ManagerMsg* message, const std::string&) override {
        // The latency goes in before the count goes up, so once WaitFor(n) returns, the figures of
        // those n messages are already in m_Latency and a summary misses none of them.
        m_Latency.Add(Clock::MonoMicros() - message->m_nSentMicros);
        std::lock_guard<std::mutex> hold(m_Mutex);
        ++m_nReceived;
        m_Cv.notify_all();
    }
    // Returns at once when the count is already reached. There is no time-out, so the caller may
    // only ask for a count that the messages already sent can reach.
    void WaitFor(uint64_t count) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cv.wait(lock, [&] { return m_nReceived >= count; });
    }
    Latencies m_Latency;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    uint64_t m_nReceived = 0;
};

// Sends in batches for the given time, then waits for the rest to arrive, so the rate is one of
// delivered messages. Sessions and clients are locals destroyed before the process, which decides
// the order of the teardown.
int Relay(int seconds) {
    EnterFolder("<VeskConfig><Configuration Name=\"load\"><Services>"
                "<A Instance=\"a\" Handler=\"none\" Remote=\"b\"/><B Instance=\"b\" Handler=\"none\"/>"
                "</Services></Configuration></VeskConfig>\n");
    bool ok = false;
    ClassGlobals globals("load", ok);
    ManagerProcess process;
    Manager* a = process.AddManager("a", "none");
    Manager* b = process.AddManager("b", "none");
    CountingClient clientA(a);
    CountingClient clientB(b);
    a->SetClient(&clientA);
    b->SetClient(&clientB);
    VeskSession sessionA(a, 0);
    VeskSession sessionB(b, 0);
    a->AddSession(&sessionA);
    b->AddSession(&sessionB);
    a->TransactionStart("", nullptr, &sessionA);
    a->FindAndSend(&sessionA, new ManagerMsg(MM_NEW_TRANSACTION, &sessionA));
    const std::vector<std::string> items = {"CE_DIGIT_AVAIL", "5"};
    constexpr uint64_t kWindow = 256;  // messages in flight at most
    uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
            a->FindAndSend(&sessionA, new ManagerMsg(MM_CHANNEL_EVENT, &sessionA, &items));
            ++sent;
        }
        // With 320 sent this waits until 64 have arrived, so at most 256 are outstanding when the
        // next batch starts and 320 once it is sent. The test on sent keeps the unsigned
        // subtraction from wrapping: 64 - 256 would be a count never reached.
        if (sent > kWindow) clientB.WaitFor(sent - kWindow);
    }
    clientB.WaitFor(sent);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("relay: %llu type-2 messages in %.2f s = %.0f messages/s; delivery %s\n",
           static_cast<unsigned long long>(sent), elapsed, sent / elapsed, clientB.m_Latency.Summary(true).c_str());
    // Delivery stops first, so that no message reaches a client or session while they are being
    // detached. The managers outlive these locals and must not keep pointers to them.
    for (auto& manager : process.m_Managers) manager->StopDelivery();
    a->RemoveSession(&sessionA);
    b->RemoveSession(&sessionB);
    for (auto& manager : process.m_Managers) manager->SetClient(nullptr);
    return 0;
}

// ---------------------------------------------------------------------------
// calls

std::atomic<bool> g_counting{false};
// Counted on the agent side and only while g_counting is set; g_refused has no such gate and also
// takes in refusals from outside the measured time.
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_refused{0};
std::atomic<int> g_holdMs{0};
// The time of the latest offer in microseconds, by front channel number. It points to a vector
// inside Calls, so it has to be set before the first front channel rings.
std::vector<std::atomic<int64_t>>* g_offered = nullptr;
Latencies g_ring;

// Sees the events of both services' channels. The front's ring stamps the offer; the agent's ring
// finds its front channel through the session's peer id, so front#12 leads to g_offered[12], and
// the difference is the latency.
long Observe(ClassEvent event, ClassChannel* channel) {
    const std::string& service = channel->GetInstance()->GetName();
    if (service == "front") {
        if (event == CE_RING) (*g_offered)[channel->GetNumber()] = Clock::MonoMicros();
        if (event == CE_CALL_ENDED && channel->GetEventItem(0) == "486 Busy Here") ++g_refused;
        return 0;
    }
    Manager* agent = g_pProc->GetManager("agent");
    VeskSession* session = agent->FindSession("agent#" + std::to_string(channel->GetNumber()));
    if (session == nullptr) return 0;
    if (event == CE_RING) {
        const std::string peer = session->GetPeer("default").id;
        const int front = atoi(peer.c_str() + peer.find('#') + 1);
        if (g_counting) g_ring.Add(Clock::MonoMicros() - (*g_offered)[front].load());
        // Spread over half to one and a half times the hold: calls that
        // started together do not stay in step.
        thread_local std::minstd_rand random(static_cast<unsigned>(channel->GetNumber() + 1));
        // A hold of 200 gives 100 plus 0 to 200, so 100 to 300 ms. A hold of 1 can still give 0,
        // which is why the drawn value, not g_holdMs, chooses between hanging up now and starting
        // a timer.
        const int hold = g_holdMs > 0 ? static_cast<int>(g_holdMs / 2 + random() % (g_holdMs + 1)) : 0;
        if (hold <= 0) {
            channel->SubmitClientRequest(CCR_HANGUP, new TarnParameters(__FILE__, __LINE__));
        } else {
            channel->StartPlatformTimer(hold, [channel] {
                channel->SubmitClientRequest(CCR_HANGUP, new TarnParameters(__FILE__, __LINE__));
            });
        }
    } else if (event == CE_CALL_ENDED) {
        if (g_counting) ++g_calls;
        session->TransactionEnd();
    }
    return 0;
}

int Calls(int seconds, int channels) {
    const std::string capacity = std::to_string(channels);
    // Twice as many agents: a front channel offers its next call at once,
    // before its last agent has heard that the call ended.
    const std::string agents = std::to_string(2 * channels);
    EnterFolder("<VeskConfig><Configuration Name=\"load\">"
                "<Log Level=\"Warning\" Flush=\"false\"/>"
                "<Sim OfferDelay=\"0\" AnswerDelay=\"0\" DropDelay=\"0\"/><Services>"
                "<Agent Instance=\"agent\" CallControl=\"remote\" Handler=\"chanbridge\" Capacity=\"" + agents + "\"/>"
                "<Front Instance=\"front\" CallControl=\"classsim\" Handler=\"chanbridge\" Capacity=\"" + capacity +
                "\" Remote=\"agent\"/></Services></Configuration></VeskConfig>\n");
    std::vector<std::atomic<int64_t>> offered(channels);
    g_offered = &offered;
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>("load", ok);
    auto process = std::make_unique<ManagerProcess>();
    // Installed before LoadServices, because with an offer delay of 0 calls can begin as soon as
    // the services are up.
    ClassChannel::m_EventObserver = &Observe;
    std::string error;
    if (!ok || !process->LoadServices(error)) {
        fprintf(stderr, "cannot start: %s\n", error.c_str());
        return 1;
    }
    auto* front = static_cast<ClassClient*>(process->GetManager("front")->GetClient());
    while (!front->IsInitialized()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // settle
    g_ring.Clear();
    // A call that rang before this point and ends after it is counted in g_calls without a latency
    // sample, so the two figures need not cover the same calls.
    g_counting = true;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    g_counting = false;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t calls = g_calls.load();
    printf("calls: hold %d ms, %d channels, %llu calls in %.2f s = %.0f calls/s (%llu refused); offer -> agent CE_RING %s\n",
           g_holdMs.load(), channels, static_cast<unsigned long long>(calls), elapsed, calls / elapsed,
           static_cast<unsigned long long>(g_refused.load()), g_ring.Summary(true).c_str());
    fflush(stdout);
    // Channels can still raise events during the shutdown, so the observer is cleared after it.
    // The process goes before the globals, which were there first.
    process->Shutdown();
    ClassChannel::m_EventObserver = nullptr;
    process.reset();
    globals.reset();
    return 0;
}

}  // namespace

// For example, "calls 10 50 200" measures 10 seconds with 50 front channels, 100 agents and holds
// of 100 to 300 ms. Without arguments it runs relay for 5 seconds; an unknown word returns 2.
int main(int argc, char** argv) {
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    const std::string what = argc > 1 ? argv[1] : "relay";
    const int seconds = argc > 2 ? atoi(argv[2]) : 5;
    if (what == "relay") return Relay(seconds);
    if (what == "calls") {
        g_holdMs = argc > 4 ? atoi(argv[4]) : 0;
        return Calls(seconds, argc > 3 ? atoi(argv[3]) : 200);
    }
    fprintf(stderr, "usage: session_load relay|calls [seconds] [channels]\n");
    return 2;
}
