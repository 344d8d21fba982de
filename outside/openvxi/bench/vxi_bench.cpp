// Load figures of the interpreter libraries (printed, never asserted):
//   context    a page's script context set up and dropped
//   pages      pages started and run to their exit per second on one core
//   waiting    sessions waiting in a field at once, and memory per session
//   cache      hit ratio of 10,000 runs of a three-document application with
//              max-age, and the latency of cache hits
//   validators requests and body bytes moved when pages carry ETags only
// Usage: vxi_bench PAGES_DIR SERVER_SCRIPT [sessions]
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleInput.h"
#include "ConsoleLog.h"
#include "ConsolePlatform.h"
#include "ConsoleRec.h"
#include "SBcache.h"
#include "SBinet.h"
#include "SBjsi.h"
#include "VXIinterpreter.h"
#include "VxiText.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The second field of statm is the resident size in pages; with 4096-byte pages each counts as 4
// KB. Yields 0 when the file cannot be read.
long rssKb() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The interfaces one interpreter needs. The cache is made before the fetcher, which takes its
// pointer, and the interpreter comes last because it uses them all; the destructor goes the
// opposite way. The recognizer, prompt and telephone objects are borrowed and must outlive this
// object.
struct Resources {
  VXIjsiInterface *jsi = nullptr;
  VXIinetInterface *inet = nullptr;
  VXIcacheInterface *cache = nullptr;
  VXIinterpreterInterface *interp = nullptr;
  Resources(VXIrecInterface *rec, VXIpromptInterface *prompt, VXItelInterface *tel, bool withCache) {
    SBjsiCreateResource(nullptr, &jsi);
    if (withCache) SBcacheCreateResource(nullptr, &cache);
    SBinetCreateResource(nullptr, cache, &inet);
    VXIresources r{nullptr, inet, jsi, rec, prompt, tel, nullptr, cache};
    VXIinterpreterCreateResource(&r, &interp);
  }
  ~Resources() {
    VXIinterpreterDestroyResource(&interp);
    SBinetDestroyResource(&inet);
    if (cache) SBcacheDestroyResource(&cache);
    SBjsiDestroyResource(&jsi);
  }
};

// A Python web server run as a child process for the lifetime of this object. The port stays 0
// unless the server announces one.
struct Server {
  pid_t pid = -1;
  int in = -1, port = 0;
  std::string log;
  // The child gets pipe a as its input and pipe b as its output. The constructor then blocks until
  // the server prints its first line, so a port that is set belongs to a server that has already
  // reported itself. "PORT 8123" gives 8123.
  Server(const std::string &script, const std::string &root, const std::string &cc) {
    log = "/tmp/vxi_bench_log_" + std::to_string(getpid()) + "_" + std::to_string(rand());
    int a[2], b[2];
    if (pipe(a) || pipe(b)) return;
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      close(a[1]);  // the server ends when the bench closes its input
      close(b[0]);
      std::vector<std::string> args = {"python3", script, "--root", root, "--log", log};
      if (!cc.empty()) args.insert(args.end(), {"--file-cache-control", cc});
      std::vector<char *> argv;
      for (auto &s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
      // from the parent.
      _exit(127);
    }
    // The parent drops the child's pipe ends. If it kept b[1] open, the read below would not see
    // end of file when the child dies early.
    close(a[0]);
    close(b[1]);
    in = a[1];
    std::string line;
    char c;
    // The 20 seconds apply to the wait for each byte, not to the whole line.
    pollfd p{b[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(b[0], &c, 1) == 1 && c != '\n') line += c;
    close(b[0]);
    if (line.rfind("PORT ", 0) == 0) port = std::stoi(line.substr(5));
  }
  // The input must be closed before waitpid, since its end is what tells the server to stop. The
  // log goes too, so requests() has to be called while the object lives.
  ~Server() {
    close(in);
    int st;
    waitpid(pid, &st, 0);
    unlink(log.c_str());
  }
  std::vector<std::string> requests() const {
    std::ifstream f(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
};

// What the VoiceXML link tells a page about its call (its usual shape).
const VXIchar *kCallScript =
    L"var telephone = new Object();\ntelephone.ani = '1000';\ntelephone.dnis = '2000';\n"
    L"var navigator = new Object();\nnavigator.appName = 'bench';\nnavigator.userAgent = 'OpenVXI/2.0';\n"
    L"var connection = new Object();\nconnection.local = new Object();\nconnection.local.uri = 'sip:2000@127.0.0.1';\n"
    L"connection.remote = new Object();\nconnection.remote.uri = 'sip:1000@127.0.0.1';\n"
    L"connection.protocol = new Object();\nconnection.protocol.name = 'sip';\nconnection.protocol.version = '1';\n"
    L"connection.aai = '';\nconnection.originator = 'remote';\nvar environment = new Object();\n"
    L"environment.chan_num = '7';\nenvironment.trans_id = 'bench-7';\n";

// One interpreter serves all the runs, so its creation stays outside the timed part. 5000 runs in
// 2.5 s would print 2000 pages/s.
void pages(const fs::path &dir) {
  fs::path page = dir / "three.vxml";
  std::ofstream(page) << "<?xml version='1.0'?><vxml version='2.1' xmlns='http://www.w3.org/2001/vxml'>"
                         "<var name='a' expr='1'/><form><block><exit expr='a'/></block></form></vxml>";
  Resources r(nullptr, nullptr, nullptr, false);
  const int n = 5000;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    VXIValue *v = nullptr;
    r.interp->Run(r.interp, page.wstring().c_str(), kCallScript, &v);
    VXIValueDestroy(&v);
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  printf("pages: %d runs of a three-element page (with a call's session script) in %.2f s = %.0f pages/s on one thread\n",
         n, s, n / s);
}

// A page's script context set up and taken down: the context, the call's
// session script, the application and document scopes.
void contexts() {
  VXIjsiInterface *jsi = nullptr;
  SBjsiCreateResource(nullptr, &jsi);
  const int n = 5000;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    VXIjsiContext *c = nullptr;
    jsi->CreateContext(jsi, &c);
    jsi->EvalScript(jsi, c, kCallScript, nullptr);
    jsi->PushScope(jsi, c, L"application");
    jsi->PushScope(jsi, c, L"document");
    jsi->CreateVarExpr(jsi, c, L"a", L"1");
    jsi->DestroyContext(jsi, &c);
  }
  // Seconds become microseconds per context: 0.5 s for 5000 contexts is 100 us each.
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  printf("context: %d script contexts set up (session script, two scopes, a variable) and dropped: %.1f us each\n", n,
         s * 1e6 / n);
  SBjsiDestroyResource(&jsi);
}

// A recognizer that holds every caller in Recognize until released.
struct Gate {
  // Guards both fields below; cv signals a change of either.
  std::mutex m;
  std::condition_variable cv;
  // Counts arrivals and is never lowered. As open is never reset either, the gate serves one call
  // of waiting() per process.
  int waiting = 0;
  bool open = false;
};
// Global because the recognizer's functions are lambdas without captures, stored as plain function
// pointers.
Gate g_gate;

// Fills the recognizer's function table by hand. The base is value-initialised first, so entries
// not set here are null.
struct WaitingRec : VXIrecInterface {
  WaitingRec() : VXIrecInterface{} {
    GetVersion = [] { return VXIint32(0x10000); };
    // The grammar handle is a dummy non-null value. No function here dereferences it, and
    // FreeGrammar only clears it.
    LoadGrammarURI = [](VXIrecInterface *, const VXIMap *, const VXIchar *, const VXIchar *, const VXIMap *, VXIrecGrammar **g) {
      *g = reinterpret_cast<VXIrecGrammar *>(uintptr_t(1));
      return VXIrec_RESULT_SUCCESS;
    };
    ActivateGrammar = [](VXIrecInterface *, const VXIMap *, VXIrecGrammar *) { return VXIrec_RESULT_SUCCESS; };
    DeactivateGrammar = [](VXIrecInterface *, VXIrecGrammar *) { return VXIrec_RESULT_SUCCESS; };
    FreeGrammar = [](VXIrecInterface *, VXIrecGrammar **g) {
      *g = nullptr;
      return VXIrec_RESULT_SUCCESS;
    };
    GetMatchedGrammar = [](VXIrecInterface *, const VXIchar *, VXIrecGrammar **g) {
      *g = nullptr;
      return VXIrec_RESULT_SUCCESS;
    };
    // Counts the caller in, then blocks it until waiting() opens the gate. Afterwards every caller
    // gets the same result, the key 1, which lets its page run on to the exit.
    Recognize = [](VXIrecInterface *, const VXIMap *, VXIrecRecognitionResult **out) {
      {
        std::unique_lock<std::mutex> l(g_gate.m);
        ++g_gate.waiting;
        // notify_all, because the sessions and the counting thread sleep on the same condition
        // variable; notify_one could wake another session and leave the counter asleep.
        g_gate.cv.notify_all();
        g_gate.cv.wait(l, [] { return g_gate.open; });
      }
      std::wstring t = L"<result><interpretation grammar='session:1'><input mode='dtmf'>1</input><instance/></interpretation></result>";
      auto *r = new VXIrecRecognitionResult{};
      // The length is in bytes, not characters, and leaves out the terminating null.
      r->xmlresult = VXIContentCreate(REC_MIME_NLSML, reinterpret_cast<VXIbyte *>(t.data()), t.size() * sizeof(VXIchar), nullptr, nullptr);
      // The result was made with new here, so it is deleted here; its content goes first because
      // it is reached through the result.
      r->Destroy = [](VXIrecRecognitionResult **p) {
        VXIContentDestroy(&(*p)->xmlresult);
        delete *p;
        *p = nullptr;
      };
      *out = r;
      return VXIrec_RESULT_SUCCESS;
    };
  }
};

// The baseline is read before the interpreters and threads exist, so their memory counts as part
// of a session. With 500 sessions, growth from 20000 KB to 270000 KB prints 500 KB each.
void waiting(const fs::path &dir, int sessions) {
  fs::path page = dir / "wait.vxml";
  std::ofstream(page) << "<?xml version='1.0'?><vxml version='2.1' xmlns='http://www.w3.org/2001/vxml'>"
                         "<form><field name='f' type='digits'/><block><exit expr='f'/></block></form></vxml>";
  WaitingRec rec;
  long before = rssKb();
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Resources>> res;
  // All entries exist before the first thread starts, so the vector cannot reallocate while
  // threads index into it.
  for (int i = 0; i < sessions; ++i) res.push_back(std::make_unique<Resources>(&rec, nullptr, nullptr, false));
  for (int i = 0; i < sessions; ++i)
    threads.emplace_back([&, i] {
      VXIValue *v = nullptr;
      res[i]->interp->Run(res[i]->interp, page.wstring().c_str(), nullptr, &v);
      VXIValueDestroy(&v);
    });
  {
    std::unique_lock<std::mutex> l(g_gate.m);
    // There is no time limit: the measurement is taken only once every session is inside
    // Recognize.
    g_gate.cv.wait(l, [&] { return g_gate.waiting == sessions; });
  }
  long during = rssKb();
  {
    std::lock_guard<std::mutex> l(g_gate.m);
    // Set under the mutex, so a session cannot test the flag, miss the notification and then
    // sleep.
    g_gate.open = true;
    g_gate.cv.notify_all();
  }
  // The threads use rec, res and page by reference, so they must end before these go out of scope.
  for (auto &t : threads) t.join();
  printf("waiting: %d sessions waiting in a field at once; RSS %ld KB -> %ld KB = %.0f KB a session "
         "(its thread, script heap, fetch handle and interpreter)\n",
         sessions, before, during, double(during - before) / sessions);
}

// Each run builds a new set of interfaces, as a new call would. What carries over between runs is
// the cache set up by SBcacheInit in main.
void cache(const std::string &script, const fs::path &pagesDir) {
  Server server(script, pagesDir.string(), "max-age=3600");
  std::wstring url = vxi::fromUtf8("http://127.0.0.1:" + std::to_string(server.port) + "/app1.vxml");
  const int runs = 10000;
  long failed = 0;
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    vxirun::Options o;
    o.digits = "42";
    o.readStdin = false;
    // The recognizer, prompt and telephone all take a pointer to io, so it is declared first and
    // destroyed last; r, which uses them, is destroyed before them.
    vxirun::ConsoleInput io(o, nullptr);
    vxirun::ConsoleRec rec(&io);
    vxirun::ConsolePrompt prompt(&io);
    vxirun::ConsoleTel tel(&io);
    Resources r(&rec, &prompt, &tel, true);
    VXIValue *v = nullptr;
    if (r.interp->Run(r.interp, url.c_str(), nullptr, &v) != VXIinterp_RESULT_SUCCESS) ++failed;
    VXIValueDestroy(&v);
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  VXIcacheInterface *c = nullptr;
  SBcacheCreateResource(nullptr, &c);
  VXIcacheStats st{};
  // Taken before the latency loop, whose 10,000 fetches would otherwise be counted in the hit
  // ratio.
  c->GetStats(c, &st);
  // Hit latency: the fetch of a kept document, timed one by one.
  VXIinetInterface *inet = nullptr;
  SBinetCreateResource(nullptr, c, &inet);
  std::vector<double> us;
  for (int i = 0; i < 10000; ++i) {
    // The timed span covers opening, reading to the end and closing. A fetch that yields no stream
    // is still recorded.
    auto t0 = Clock::now();
    VXIinetStream *stream = nullptr;
    vxi::MapHandle info(VXIMapCreate());
    inet->Open(inet, L"bench", url.c_str(), INET_METHOD_GET, nullptr, INET_MODE_READ, nullptr, info.get(), &stream);
    VXIbyte buf[4096];
    VXIulong n;
    while (stream && inet->Read(inet, buf, sizeof buf, &n, stream) == VXIinet_RESULT_SUCCESS) {
    }
    if (stream) inet->Close(inet, &stream);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Sorted so that percentiles can be read by index: of 10,000 times, p50 is entry 5000 and p99
  // entry 9900.
  std::sort(us.begin(), us.end());
  SBinetDestroyResource(&inet);
  SBcacheDestroyResource(&c);
  // The ratio prints as 0 when there were no lookups, which avoids dividing by zero. The request
  // count is read from the log here, so it also includes requests caused by the latency loop.
  printf("cache: %d runs of a three-document application (%ld failed) in %.1f s; %llu lookups, %llu fresh hits = %.3f %%; "
         "origin saw %zu requests; hit latency p50 %.0f us, p99 %.0f us\n",
         runs, failed, s, (unsigned long long)st.lookups, (unsigned long long)st.fresh,
         st.lookups ? 100.0 * double(st.fresh) / double(st.lookups) : 0.0, server.requests().size(), us[us.size() / 2],
         us[us.size() * 99 / 100]);
}

// The empty cache-control argument makes Server leave out that option. The savings are then worked
// out from the request log and the file sizes on disk.
void validators(const std::string &script, const fs::path &pagesDir) {
  Server server(script, pagesDir.string(), "");
  std::wstring url = vxi::fromUtf8("http://127.0.0.1:" + std::to_string(server.port) + "/app1.vxml");
  const int runs = 1000;
  for (int i = 0; i < runs; ++i) {
    vxirun::Options o;
    o.digits = "42";
    o.readStdin = false;
    vxirun::ConsoleInput io(o, nullptr);
    vxirun::ConsoleRec rec(&io);
    vxirun::ConsolePrompt prompt(&io);
    vxirun::ConsoleTel tel(&io);
    Resources r(&rec, &prompt, &tel, true);
    VXIValue *v = nullptr;
    r.interp->Run(r.interp, url.c_str(), nullptr, &v);
    VXIValueDestroy(&v);
  }
  long full = 0, conditional = 0, bytes = 0, without = 0;
  for (auto &l : server.requests()) {
    // Skips a four-character method prefix and takes the text up to the next space: "GET
    // /app1.vxml conditional" gives "/app1.vxml".
    std::string path = l.substr(4, l.find(' ', 4) - 4);
    // The leading slash is removed because joining an absolute path would replace pagesDir. Each
    // request must name an existing file there, or file_size throws.
    long size = long(fs::file_size(pagesDir / path.substr(1)));
    // Every request adds its full size here, but only unconditional ones add to bytes. A 1000-byte
    // page asked for once in full and twice conditionally gives 1000 of 3000.
    without += size;
    if (l.find(" conditional") != std::string::npos) ++conditional;
    else {
      ++full;
      bytes += size;
    }
  }
  printf("validators: %d runs with ETags only: %ld full answers, %ld conditional (304, no body); body bytes moved %ld "
         "of %ld without a cache\n",
         runs, full, conditional, bytes, without);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: vxi_bench PAGES_DIR SERVER_SCRIPT [sessions]\n");
    return 2;
  }
  // Line buffering shows each figure as soon as it is printed, even when the output goes to a pipe
  // or file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path pagesDir = argv[1];
  std::string script = argv[2];
  int sessions = argc > 3 ? atoi(argv[3]) : 500;
  // The process id keeps benches running at the same time out of each other's folders.
  fs::path work = fs::temp_directory_path() / ("vxi_bench_" + std::to_string(getpid()));
  fs::create_directories(work);
  // The libraries are initialised once, before any section creates resources from them.
  VXIinterpreterInit(nullptr, 0, nullptr);
  SBjsiInit(nullptr, 0, 16 << 20, 128 << 10, 100000);
  SBinetInit(nullptr, 0, nullptr, 0, L"vxi-bench", 0, 0);
  SBcacheInit(nullptr, 0, (work / "cache").wstring().c_str(), 200, 20, 3600, 0, 1);
  contexts();
  pages(work);
  waiting(work, sessions);
  cache(script, pagesDir);
  SBcacheShutdown();
  // The cache is restarted in a second folder, so validators() does not begin with documents
  // stored by cache().
  SBcacheInit(nullptr, 0, (work / "cache2").wstring().c_str(), 200, 20, 3600, 0, 1);
  validators(script, pagesDir);
  // Takes away the generated pages and both cache folders, which all lie under work.
  fs::remove_all(work);
  return 0;
}
