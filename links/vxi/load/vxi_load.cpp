// Load figures of the VoiceXML link, in process: a call handler service on
// the simulated far end hands its calls to the VoiceXML service, whose
// page plays prompts and ends (as in the harness test, without wellhost).
//
//   vxi_load sequential N         N calls one after another; then the
//                                 counted objects must be back where they
//                                 were before the first call
//   vxi_load concurrent C N       N calls, C at a time; the same check
//   vxi_load rate SECONDS C       calls per second with C calls at a time
//                                 (a one-prompt page), CPU per call and
//                                 calls per second per CPU second
//   vxi_load hold C SECONDS       C calls held in a page (its prompt never
//                                 ends): RSS and CPU per held session
//   vxi_load latency N            call offered -> first play request of
//                                 the call handler, p50/p99 (one at a time)
//   vxi_load fetch N URL          a page from URL (http): fetch -> first
//                                 play request, the first call (cold) and
//                                 the others (cached)
//   vxi_load input C N            N calls, C at a time, through a DTMF menu
//                                 (the far end presses 2 once its prompt
//                                 played) and an embedded object, and
//                                 every tenth a launched page with the
//                                 object (on call handler channels kept
//                                 for launches); the counted objects back
//                                 where they were; with "early" the far
//                                 end presses 2 as the menu prompt's play
//                                 request goes out to it (the key meets
//                                 the play requests on their way)
//   vxi_load keys N               the far end's key -> the request that
//                                 plays the chosen branch's prompt, p50/p99
//                                 (one call at a time, no timer involved)
//   vxi_load launches SECONDS C   pages launched per second on C sessions
//   vxi_load waiting C SECONDS    C calls waiting in a DTMF field: RSS and
//                                 CPU of the held sessions
//
// It runs in a scratch folder of its own under /tmp, prints one line of
// figures (and, for sequential and concurrent, the counted objects before
// and after) and ends with 0 when every call ended and nothing was left.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClassClient.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "LoadCpu.h"
#include "LoadLatencies.h"
#include "Manager.h"
#include "ManagerProcess.h"
#include "PlatformRemote.h"
#include "TarnCounter.h"
#include "TarnGlobals.h"
#include "TarnParameters.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "platform/Clock.h"

namespace {

using tarn::plat::Clock;
using Latencies = vesk::test::LoadLatencies;

const char* const kCounted[] = {"VxiTalkItem", "VxiWaveData", "ClassPlayElement", "TarnParameters", "VeskVxiLog",
                                "InetRequest", "InetCacheDescr", "VxiLauncherConnection"};

std::atomic<uint64_t> g_gone{0};
std::vector<std::atomic<int64_t>>* g_offered = nullptr;
std::vector<std::atomic<bool>>* g_busy = nullptr;
std::atomic<bool> g_firstPlaySeen[4096];
Latencies g_firstPlay;
Latencies g_firstPlayCold;
std::atomic<int> g_played{0};
// The far end's key, and the first prompt of the branch it chose.
std::atomic<int64_t> g_keyAt[4096];
Latencies g_keyToBranch;
RemoteRelayFn g_relay = nullptr;
// The far end presses 2 once the call's first prompt (the menu's) played:
// its page runs then (a page's start empties the digit buffer, and under
// load it may start well after the call connected).
bool g_pressAfterFirstPrompt = false;
// Or as the menu prompt's play request leaves for the call handler.
bool g_pressWithMenuPlay = false;
std::atomic<bool> g_pressed[4096];

void Press(int front) { g_class->HandlePlatform({"platform", "sim", "digits", std::to_string(front), "2"}); }

long Observe(ClassEvent event, ClassChannel* channel) {
    if (channel->GetInstance()->GetName() != "front") return 0;
    const int number = channel->GetNumber();
    if (event == CE_RING) {
        (*g_offered)[number] = Clock::MonoMicros();
        g_firstPlaySeen[number] = false;
        g_pressed[number] = false;
    } else if (event == CE_CALL_GONE) {
        ++g_gone;
        (*g_busy)[number] = false;
    } else if (event == CE_DIGIT_AVAIL) {
        g_keyAt[number] = Clock::MonoMicros();
    } else if (event == CE_PLAY_FILE_DONE && g_pressAfterFirstPrompt && !g_pressed[number].exchange(true)) {
        Press(number);
    }
    return 0;
}

// The VoiceXML channel's requests on their way to the call handler: the
// first play request of each call is timed from the call's offer.
bool Relay(PlatformRemote* platform, ClassClientRequest request, int value, const TarnParameters* params) {
    if (request == CCR_PLAY_ELEMENT) {
        auto* session = dynamic_cast<VxiSession*>(static_cast<VeskSession*>(platform->m_pSession.load()));
        const std::string peer = session != nullptr ? session->GetPeer("default").id : std::string();
        const int front = peer.empty() ? -1 : atoi(peer.c_str() + peer.find('#') + 1);
        if (front >= 0 && !g_firstPlaySeen[front].exchange(true)) {
            const int64_t took = Clock::MonoMicros() - (*g_offered)[front].load();
            (g_played++ == 0 ? g_firstPlayCold : g_firstPlay).Add(took);
        }
        const int64_t key = front >= 0 ? g_keyAt[front].exchange(0) : 0;
        const std::string file = params != nullptr && !params->m_Items.empty() ? params->m_Items[0] : std::string();
        if (key != 0 && file.find("branch.ulaw") != std::string::npos) g_keyToBranch.Add(Clock::MonoMicros() - key);
        if (g_pressWithMenuPlay && front >= 0 && file.find("menu.ulaw") != std::string::npos &&
            !g_pressed[front].exchange(true)) {
            Press(front);
        }
    }
    return g_relay(platform, request, value, params);
}

struct Setup {
    std::string sim;  // more attributes of Sim
    std::string vxi;  // more attributes of the VoiceXML service
    int vxiSessions = 0;  // 0: twice the channels
    // Call handler channels kept for launched pages (after the callers'
    // ones): a launch and a call never race for one channel.
    int launchChannels = 0;
    std::map<std::string, std::string> pages;  // more pages
};

void EnterFolder(int channels, const std::string& page, const std::string& playDelay, const std::string& defaultUrl,
                 const Setup& setup = Setup()) {
    char pattern[] = "/tmp/vxi-load-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
        perror("scratch folder");
        exit(1);
    }
    std::filesystem::create_directories("vxml_scripts");
    std::ofstream("vxml_scripts/load.vxml") << page;
    for (const auto& [name, text] : setup.pages) std::ofstream("vxml_scripts/" + name) << text;
    const std::string front = std::to_string(channels + setup.launchChannels);
    const std::string forLaunch =
        setup.launchChannels > 0 ? " UseForLaunch=\"" + std::to_string(channels) + "-" +
                                       std::to_string(channels + setup.launchChannels - 1) + "\""
                                 : std::string();
    // Twice as many VoiceXML sessions: a session clears a moment after its
    // call handler's channel is free again.
    const std::string vxi = std::to_string(setup.vxiSessions > 0 ? setup.vxiSessions : 2 * channels);
    std::ofstream("class.xml")
        << "<VeskConfig><Configuration Name=\"load\"><Log Level=\"Warning\" Flush=\"false\"/>"
           "<Sim OfferDelay=\"-1\" AnswerDelay=\"0\" DropDelay=\"0\" PlayDelay=\"" +
               playDelay + "\" " + setup.sim +
               "/><Environment SpeakRtpPortBase=\"0\"/><Services>"
               "<Front Instance=\"front\" CallControl=\"classsim\" Media=\"classsim\" Handler=\"chanbridge\" "
               "Capability=\"CallHandler\" Remote=\"vxi\" Capacity=\"" +
               front + "\"" + forLaunch +
               "/><Vxi Instance=\"vxi\" CallControl=\"remote\" Handler=\"scriptgate\" Type=\"vxi\" Capacity=\"" +
               vxi + "\" " + setup.vxi + (defaultUrl.empty() ? "" : " DefaultUrl=\"" + defaultUrl + "\"") +
               "/></Services></Configuration></VeskConfig>\n";
}

std::string PageOf(int prompts) {
    std::string page = "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\"><form><block>";
    for (int i = 0; i < prompts; ++i) page += "<prompt><audio src=\"p" + std::to_string(i) + ".ulaw\"/></prompt>";
    return page + "</block></form></vxml>\n";
}

long RssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    }
    return 0;
}

class Run {
public:
    Run(int channels, int prompts, const std::string& playDelay = "0", const std::string& defaultUrl = "")
        : Run(channels, PageOf(prompts), playDelay, defaultUrl, Setup()) {}
    Run(int channels, const std::string& page, const std::string& playDelay, const std::string& defaultUrl,
        const Setup& setup)
        : m_nChannels(channels),
          m_nFrontChannels(channels + setup.launchChannels),
          m_Offered(m_nFrontChannels),
          m_Busy(m_nFrontChannels) {
        g_offered = &m_Offered;
        g_busy = &m_Busy;
        EnterFolder(channels, page, playDelay, defaultUrl, setup);
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("load", ok);
        m_pProcess = std::make_unique<ManagerProcess>();
        ClassChannel::m_EventObserver = &Observe;
        g_relay = PlatformRemote::m_RelayHook.load();
        PlatformRemote::m_RelayHook = &Relay;
        std::string error;
        if (!ok || !m_pProcess->LoadServices(error)) {
            fprintf(stderr, "cannot start: %s\n", error.c_str());
            exit(1);
        }
        m_pFront = static_cast<ClassClient*>(m_pProcess->GetManager("front")->GetClient());
        m_pVxi = static_cast<VxiClient*>(m_pProcess->GetManager("vxi")->GetClient());
        while (!m_pFront->IsInitialized() || !m_pVxi->IsStarted())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Every front channel waits for its call.
        while (!AllWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Run() {
        m_pProcess->Shutdown();
        ClassChannel::m_EventObserver = nullptr;
        m_pProcess.reset();
        m_pGlobals.reset();
    }

    bool AllWaiting() {
        for (int i = 0; i < m_nFrontChannels; ++i) {
            ClassChannel* channel = m_pFront->GetInstance()->GetChannel(i);
            if (channel == nullptr || channel->GetState() != CS_WAITING) return false;
        }
        return true;
    }
    bool Idle() {
        if (!AllWaiting()) return false;
        for (VxiSession* session : m_pVxi->GetVxiSessions())
            if (!session->GetTransactionId().empty()) return false;
        return true;
    }
    // Offers a call on channel i when it waits; false when it is busy.
    bool Offer(int i) {
        ClassChannel* channel = m_pFront->GetInstance()->GetChannel(i);
        if (m_Busy[i] || channel->GetState() != CS_WAITING) return false;
        // A VoiceXML session clears a moment after the call handler's call
        // ended: a call is offered only when one is free to take it.
        if (m_pProcess->GetManager("vxi")->GetFreeCount() == 0) return false;
        m_Busy[i] = true;
        g_class->HandlePlatform(
            {"platform", "sim", "offer", std::to_string(i), "5550001", "5550002", "uri=load", "cc=true"});
        return true;
    }
    // Keeps up to C calls going until total calls ended (or seconds passed).
    uint64_t Drive(int concurrent, uint64_t total, double seconds = 1e9) {
        const uint64_t start = g_gone.load();
        uint64_t offered = 0;
        const auto begin = std::chrono::steady_clock::now();
        while (g_gone.load() - start < total) {
            bool any = false;
            for (int i = 0; i < concurrent && offered < total; ++i) {
                if (Offer(i)) {
                    ++offered;
                    any = true;
                }
            }
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() > seconds) break;
            if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return g_gone.load() - start;
    }
    bool WaitIdle(int seconds) {
        for (int i = 0; i < seconds * 50; ++i) {
            if (Idle()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A launch channel of the call handler is free.
    bool LaunchChannelFree() {
        for (int i = m_nChannels; i < m_nFrontChannels; ++i) {
            if (m_pProcess->GetManager("front")->IsOnFreeList(m_pFront->GetSession(i))) return true;
        }
        return false;
    }

    int m_nChannels;  // the callers'
    int m_nFrontChannels;  // and the launches'
    std::vector<std::atomic<int64_t>> m_Offered;
    std::vector<std::atomic<bool>> m_Busy;
    std::unique_ptr<ClassGlobals> m_pGlobals;
    std::unique_ptr<ManagerProcess> m_pProcess;
    ClassClient* m_pFront = nullptr;
    VxiClient* m_pVxi = nullptr;
};

// Live objects of each counted class (0 for a class none was made of).
std::map<std::string, uint64_t> Counts() {
    std::map<std::string, uint64_t> counts;
    for (const char* name : kCounted) {
        TarnCounter::CounterDescriptor* descriptor = TarnCounter::GetDescriptor(name, true);
        counts[name] = descriptor != nullptr ? static_cast<uint64_t>(static_cast<int64_t>(descriptor->m_nLive)) : 0;
    }
    return counts;
}

int Calls(int concurrent, uint64_t total) {
    Run run(concurrent, 2);
    const std::map<std::string, uint64_t> before = Counts();
    const double cpu = vesk::test::ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const uint64_t done = run.Drive(concurrent, total);
    const bool idle = run.WaitIdle(30);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::map<std::string, uint64_t> after = Counts();
    printf("%s: %llu of %llu calls, %d at a time, in %.2f s = %.0f calls/s, %.3f ms CPU per call, idle %s\n",
           concurrent == 1 ? "sequential" : "concurrent", static_cast<unsigned long long>(done),
           static_cast<unsigned long long>(total), concurrent, elapsed, done / elapsed,
           1000 * (vesk::test::ProcessCpuSeconds() - cpu) / std::max<uint64_t>(done, 1), idle ? "yes" : "NO");
    bool same = true;
    for (const auto& [name, count] : before) {
        printf("  %-18s before %llu after %llu\n", name.c_str(), static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(after.at(name)));
        same = same && after.at(name) == count;
    }
    const auto stats = VxiSession::GetResultStats();
    long results = 0;
    for (const auto& [text, count] : stats) results += count;
    printf("  page results %ld\n", results);
    return done == total && idle && same && results == static_cast<long>(total) ? 0 : 1;
}

int Rate(int seconds, int concurrent) {
    Run run(concurrent, 1);
    run.Drive(concurrent, 1000000, 1.0);  // warm up
    run.WaitIdle(30);
    const double cpu = vesk::test::ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const uint64_t done = run.Drive(concurrent, 100000000, seconds);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = vesk::test::ProcessCpuSeconds() - cpu;
    printf("rate: %d at a time, %llu calls in %.2f s = %.0f calls/s, %.3f ms CPU per call = %.0f calls per CPU "
           "second\n",
           concurrent, static_cast<unsigned long long>(done), elapsed, done / elapsed, 1000 * used / std::max<uint64_t>(done, 1),
           done / std::max(used, 1e-9));
    run.WaitIdle(30);
    return 0;
}

int Hold(int concurrent, int seconds) {
    const long before = RssKb();
    Run run(concurrent, 1, "3600000");
    const long started = RssKb();
    for (int i = 0; i < concurrent; ++i) run.Offer(i);
    // Each call's page is in its prompt once its play element went out.
    while (g_played.load() < concurrent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long held = RssKb();
    const double cpu = vesk::test::ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double idleCpu = vesk::test::ProcessCpuSeconds() - cpu;
    printf("hold: %d calls in a page, RSS %ld kB before the service, %ld kB with it, %ld kB with the calls = "
           "%.1f kB per session (service and call), %.1f kB per call; CPU %.3f s in %d s held\n",
           concurrent, before, started, held, (held - before) / static_cast<double>(concurrent),
           (held - started) / static_cast<double>(concurrent), idleCpu, seconds);
    return 0;
}

int Latency(uint64_t total) {
    Run run(1, 1);
    run.Drive(1, 20);
    g_firstPlay.Clear();
    run.Drive(1, total);
    printf("latency: call offered -> first play request, %s\n", g_firstPlay.Summary(true).c_str());
    return 0;
}

int Fetch(uint64_t total, const std::string& url) {
    Run run(1, 1, "0", url);
    run.Drive(1, total);
    printf("fetch: %s -> first play request, first call (cold) %s; the others %s\n", url.c_str(),
           g_firstPlayCold.Summary().c_str(), g_firstPlay.Summary(true).c_str());
    return 0;
}

// A page whose menu the far end answers with its key 2, whose branch plays
// a prompt and asks an embedded object, and ends with the object's date.
std::string MenuPage() {
    return "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">"
           "<menu dtmf=\"true\"><prompt><audio src=\"menu.ulaw\"/></prompt>"
           "<choice next=\"#one\">one</choice><choice next=\"#two\">two</choice><noinput><reprompt/></noinput></menu>"
           "<form id=\"one\"><block><exit expr=\"'one'\"/></block></form>"
           "<form id=\"two\"><block><prompt><audio src=\"branch.ulaw\"/></prompt></block>"
           "<object name=\"d\" classid=\"com.korvane.vesk.embedded.get_date\"/>"
           "<block><exit expr=\"'two ' + d.when.year\"/></block></form></vxml>\n";
}

Setup MenuSetup() {
    Setup setup;
    setup.vxi = "Embedded=\"sample\"";
    g_pressAfterFirstPrompt = true;
    setup.pages["launched.vxml"] =
        "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\"><form>"
        "<object name=\"d\" classid=\"com.korvane.vesk.embedded.get_date\"/>"
        "<block><exit expr=\"'launched ' + d.when.year\"/></block></form></vxml>\n";
    return setup;
}

long ResultCount(const std::string& prefix) {
    long count = 0;
    for (const auto& [text, number] : VxiSession::GetResultStats())
        if (text.rfind(prefix, 0) == 0) count += number;
    return count;
}

std::string LaunchOne(VxiClient* client, const std::string& page) {
    TarnParameters launch(__FILE__, __LINE__);
    TarnParameters reply(__FILE__, __LINE__);
    launch.m_Items = {"page=" + page};
    return client->Launch(&launch, &reply);
}

int Input(int concurrent, uint64_t total, bool early) {
    Setup setup = MenuSetup();
    g_pressAfterFirstPrompt = !early;
    g_pressWithMenuPlay = early;
    setup.vxiSessions = 2 * concurrent + 10;
    setup.launchChannels = std::max(1, concurrent / 10);
    Run run(concurrent, MenuPage(), "0", "", setup);
    const std::map<std::string, uint64_t> before = Counts();
    const auto start = std::chrono::steady_clock::now();
    // Launches on their own thread, one for each ten calls.
    std::atomic<bool> stop{false};
    std::atomic<long> launched{0};
    std::thread launcher([&] {
        while (!stop && launched.load() < static_cast<long>(total / 10)) {
            // A launch the call handler has no session for runs no page.
            if (run.LaunchChannelFree() && LaunchOne(run.m_pVxi, "launched.vxml") == "ok") {
                ++launched;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    const uint64_t done = run.Drive(concurrent, total);
    stop = true;
    launcher.join();
    // The launched pages end by themselves.
    for (int i = 0; i < 1500 && ResultCount("launched ") < launched.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool idle = run.WaitIdle(30);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::map<std::string, uint64_t> after = Counts();
    const long two = ResultCount("two ");
    const long launchedDone = ResultCount("launched ");
    printf("input: %llu of %llu calls, %d at a time, in %.2f s: %ld took branch two with the object's answer, "
           "%ld of %ld launched pages ended, idle %s\n",
           static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), concurrent, elapsed, two,
           launchedDone, launched.load(), idle ? "yes" : "NO");
    bool same = true;
    for (const auto& [name, count] : before) {
        printf("  %-22s before %llu after %llu\n", name.c_str(), static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(after.at(name)));
        same = same && after.at(name) == count;
    }
    return done == total && two == static_cast<long>(total) && launchedDone == launched.load() && idle && same ? 0 : 1;
}

int Keys(uint64_t total) {
    Setup setup = MenuSetup();
    Run run(1, MenuPage(), "0", "", setup);
    run.Drive(1, 20);
    g_keyToBranch.Clear();
    run.Drive(1, total);
    printf("keys: the far end's key -> the branch's prompt request, %s\n", g_keyToBranch.Summary(true).c_str());
    return 0;
}

int Launches(int seconds, int sessions) {
    Setup setup = MenuSetup();
    setup.vxiSessions = sessions;
    // Each launched page takes a call handler channel too; those clear a
    // moment after the page's session: twice as many.
    Run run(2 * sessions, MenuPage(), "0", "", setup);
    const double cpu = vesk::test::ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    long ok = 0;
    long busy = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        if (LaunchOne(run.m_pVxi, "launched.vxml") == "ok") {
            ++ok;
        } else {
            ++busy;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < 1500 && ResultCount("launched ") < ok; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double used = vesk::test::ProcessCpuSeconds() - cpu;
    printf("launches: %d sessions, %ld pages launched in %.2f s = %.0f launches/s (%ld refused: no free session), "
           "%ld ended, %.3f ms CPU per launched page\n",
           sessions, ok, elapsed, ok / elapsed, busy, ResultCount("launched "), 1000 * used / std::max(ok, 1L));
    run.WaitIdle(30);
    return 0;
}

int Waiting(int concurrent, int seconds) {
    const long before = RssKb();
    Setup setup;
    setup.vxiSessions = concurrent + 2;
    const std::string page =
        "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">"
        "<property name=\"timeout\" value=\"36000s\"/><form><field name=\"n\" type=\"digits\">"
        "<filled><exit expr=\"n\"/></filled></field></form></vxml>\n";
    Run run(concurrent, page, "0", "", setup);
    const long started = RssKb();
    for (int i = 0; i < concurrent; ++i) run.Offer(i);
    // Each session waits once its collection started, its first-key timer
    // (ten hours, within what the timers take) pending.
    auto waiting = [&] {
        int count = 0;
        for (VxiSession* session : run.m_pVxi->GetVxiSessions()) count += session->Digits().IsCollecting() ? 1 : 0;
        return count;
    };
    for (int i = 0; i < 3000 && waiting() < concurrent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long held = RssKb();
    const double cpu = vesk::test::ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double idleCpu = vesk::test::ProcessCpuSeconds() - cpu;
    printf("waiting: %d of %d calls waiting in a DTMF field, RSS %ld kB before the service, %ld kB with it, %ld kB "
           "with the calls = %.1f kB per waiting call; CPU %.3f s in %d s (%.2f %% of a core)\n",
           waiting(), concurrent, before, started, held, (held - started) / static_cast<double>(concurrent), idleCpu,
           seconds, 100 * idleCpu / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    const std::string what = argc > 1 ? argv[1] : "";
    auto number = [&](int index, long fallback) { return argc > index ? atol(argv[index]) : fallback; };
    if (what == "sequential") return Calls(1, static_cast<uint64_t>(number(2, 10000)));
    if (what == "concurrent") return Calls(static_cast<int>(number(2, 200)), static_cast<uint64_t>(number(3, 10000)));
    if (what == "rate") return Rate(static_cast<int>(number(2, 10)), static_cast<int>(number(3, 240)));
    if (what == "hold") return Hold(static_cast<int>(number(2, 500)), static_cast<int>(number(3, 10)));
    if (what == "latency") return Latency(static_cast<uint64_t>(number(2, 1000)));
    if (what == "fetch" && argc > 3) return Fetch(static_cast<uint64_t>(number(2, 100)), argv[3]);
    if (what == "input") {
        return Input(static_cast<int>(number(2, 200)), static_cast<uint64_t>(number(3, 2000)),
                     argc > 4 && std::string(argv[4]) == "early");
    }
    if (what == "keys") return Keys(static_cast<uint64_t>(number(2, 1000)));
    if (what == "launches") return Launches(static_cast<int>(number(2, 10)), static_cast<int>(number(3, 240)));
    if (what == "waiting") return Waiting(static_cast<int>(number(2, 500)), static_cast<int>(number(3, 10)));
    fprintf(stderr,
            "usage: vxi_load sequential N | concurrent C N | rate SECONDS C | hold C SECONDS | latency N | "
            "fetch N URL | input C N [early] | keys N | launches SECONDS SESSIONS | waiting C SECONDS\n");
    return 2;
}
