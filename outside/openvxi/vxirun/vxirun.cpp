// vxirun: runs a VoiceXML page from a file or HTTP on console implementations
// of the prompt, recognizer, telephony, object and log interfaces, without
// telephony. A line per interface call, then the value the page returned.
//
//   vxirun [--digits D] [--say WORDS] [--transfer RESULT] [--hangup-after N]
//          [--sessions N --repeat M] page|URL
//
// Standard input takes digits, "say <words>", "hangup", "stop" (asks the
// interpreter to stop) and empty lines (silence). Exit 0 when Run gives 0.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleInput.h"
#include "ConsoleLog.h"
#include "ConsolePlatform.h"
#include "ConsoleRec.h"
#include "ConsoleText.h"
#include "SBcache.h"
#include "SBinet.h"
#include "SBjsi.h"
#include "VXIinterpreter.h"

using namespace vxirun;

namespace {

const char kUsage[] =
    "Usage: vxirun [--digits D] [--say WORDS] [--transfer RESULT] [--hangup-after N]\n"
    "              [--sessions N --repeat M] page|URL\n";

// Asked for (--help): the usage on standard output, exit 0.
int usage() {
  std::cout << kUsage;
  return 0;
}

// A bad command line: one line naming the problem and the usage on
// standard error, exit 2.
int refuse(const std::string &problem) {
  std::cerr << "vxirun: " << problem << "\n" << kUsage;
  return 2;
}

// The working directory wins over the directory of the executable, which is found through the
// Linux /proc/self/exe link. An empty string means neither place has the file.
std::wstring defaultsFile() {
  namespace fs = std::filesystem;
  if (fs::exists("defaults.xml")) return L"defaults.xml";
  std::error_code ec;
  // The error_code overload reports a failed read in ec instead of throwing, so ec has to be
  // tested before the derived path is used.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path beside = exe.parent_path() / "defaults.xml";
  if (!ec && fs::exists(beside)) return beside.wstring();
  return L"";
}

// One session: its interfaces, its fetch and script resources, its interpreter.
class Session {
 public:
  // Resources are created in order of need: inet takes the cache, and the interpreter takes
  // everything. Any failure that prevents an interpreter leaves interp null, which ok() reports.
  Session(const Options &o, std::ostream *out) : io(o, out), log(&io), rec(&io), prompt(&io), tel(&io), object(&io) {
    SBjsiCreateResource(&log, &jsi);
    SBcacheCreateResource(&log, &cache);
    SBinetCreateResource(&log, cache, &inet);
    VXIresources r{&log, inet, jsi, &rec, &prompt, &tel, &object, cache};
    // Only jsi and inet are required here; a null cache is passed on and does not by itself end
    // the set-up.
    if (jsi && inet) VXIinterpreterCreateResource(&r, &interp);
    if (!interp) return;
    vxi::MapHandle props(VXIMapCreate());
    vxi::setString(props.get(), VXI_PLATFORM_DEFAULTS, defaultsFile());
    interp->SetProperties(interp, props.get());
  }
  // Runs in reverse order of creation, so the interpreter goes before the resources it was given,
  // and inet before the cache it was created with.
  ~Session() {
    VXIinterpreterDestroyResource(&interp);
    if (inet) SBinetDestroyResource(&inet);
    if (cache) SBcacheDestroyResource(&cache);
    if (jsi) SBjsiDestroyResource(&jsi);
  }
  bool ok() const { return interp != nullptr; }
  // Call only when ok() is true, since interp is dereferenced unchecked. The caller destroys the
  // value left in result.
  VXIinterpreterResult run(const std::wstring &page, VXIValue **result) {
    return interp->Run(interp, page.c_str(), L"var telephone = new Object();\ntelephone.ani = 'vxirun';\n", result);
  }

  // Members are built in declaration order and destroyed in reverse, so io must stay first: the
  // console interfaces below take its address.
  ConsoleInput io;
  ConsoleLog log;
  ConsoleRec rec;
  ConsolePrompt prompt;
  ConsoleTel tel;
  ConsoleObject object;
  VXIjsiInterface *jsi = nullptr;
  VXIcacheInterface *cache = nullptr;
  VXIinetInterface *inet = nullptr;
  VXIinterpreterInterface *interp = nullptr;
};

int runOnce(const Options &o) {
  Session s(o, &std::cout);
  if (!s.ok()) {
    std::cerr << "vxirun: cannot create the interpreter\n";
    return 155;
  }
  // Set only after ok(), so interp is not null. The lambda refers to s but is stored inside s.io,
  // so it does not outlive the session.
  s.io.onStop = [&] { s.interp->RequestStop(s.interp, 1); };
  VXIValue *result = nullptr;
  VXIinterpreterResult rc = s.run(vxi::fromUtf8(o.page), &result);
  std::cout << "Run " << rc << "\n";
  std::cout << "result " << valueText(result) << "\n";
  VXIValueDestroy(&result);
  // The interpreter's code becomes the exit status, of which Linux keeps the low 8 bits: -1 is
  // seen as 255 by the shell.
  return rc == VXIinterp_RESULT_SUCCESS ? 0 : (rc == 1 ? 1 : int(rc));
}

// Runs o.sessions threads, each doing o.repeat sessions one after another, then prints one line of
// totals. The threads share only the options, which they read, and the two atomic counters.
int runMany(const Options &o) {
  std::atomic<long> ok{0}, failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < o.sessions; ++i) {
    threads.emplace_back([&] {
      Options mine = o;
      // The copy keeps the other options but turns standard input off, as concurrent sessions
      // would otherwise compete for the same lines.
      mine.readStdin = false;
      for (int r = 0; r < o.repeat; ++r) {
        Session s(mine, nullptr);  // a fresh caller for every run
        VXIValue *result = nullptr;
        // A session that could not be created counts as a failed run, with result still null.
        VXIinterpreterResult rc = s.ok() ? s.run(vxi::fromUtf8(o.page), &result) : VXIinterp_RESULT_FAILURE;
        VXIValueDestroy(&result);
        (rc == VXIinterp_RESULT_SUCCESS ? ok : failed)++;
      }
    });
  }
  // The threads hold references to this function's locals, so all must be joined before the
  // counters are read or the function returns.
  for (auto &t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  VXIcacheStats st{};
  VXIcacheInterface *cache = nullptr;
  // This cache resource exists only to read the statistics. If it cannot be created, st stays
  // zeroed and the line shows zeros.
  if (SBcacheCreateResource(nullptr, &cache) == VXIcache_RESULT_SUCCESS) {
    cache->GetStats(cache, &st);
    SBcacheDestroyResource(&cache);
  }
  // Failed runs count towards the rate: 4 sessions with repeat 25 make 100 runs, and in 2.5
  // seconds that is 40.0 pages/s. The stale count is printed as "revalidated".
  printf("sessions %d repeat %d runs %ld ok %ld failed %ld seconds %.3f pages/s %.1f cache lookups %llu fresh %llu "
         "revalidated %llu misses %llu\n",
         o.sessions, o.repeat, ok.load() + failed.load(), ok.load(), failed.load(), secs,
         double(ok.load() + failed.load()) / (secs > 0 ? secs : 1), (unsigned long long)st.lookups,
         (unsigned long long)st.fresh, (unsigned long long)st.stale, (unsigned long long)st.misses);
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  // Help is looked for before anything is parsed, so it wins over a bad option elsewhere, and even
  // over its use as a value, as in "--say --help".
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") return usage();
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it takes, so with "--digits 12 page" the next turn of the loop
    // reads page.
    auto value = [&](std::string &to) {
      if (i + 1 >= argc) return false;
      to = argv[++i];
      return true;
    };
    std::string v;
    const bool valued = a == "--digits" || a == "--say" || a == "--transfer" || a == "--hangup-after" ||
                        a == "--sessions" || a == "--repeat";
    // Values are fetched here for all valued options, so a missing one is refused before any
    // option is set from v.
    if (valued && !value(v)) return refuse(a + " needs a value");
    if (a == "--digits") {
      o.digits = v;
    } else if (a == "--say") {
      o.say = v;
    } else if (a == "--transfer") {
      o.transfer = v;
    } else if (a == "--hangup-after") {
      o.hangupAfter = std::atol(v.c_str());
    } else if (a == "--sessions") {
      o.sessions = std::atoi(v.c_str());
      if (o.sessions < 0) return refuse("--sessions needs a number of 0 or more, not '" + v + "'");
    } else if (a == "--repeat") {
      o.repeat = std::atoi(v.c_str());
      // atoi gives 0 for text that is not a number, so "x" is refused here just as 0 is.
      if (o.repeat < 1) return refuse("--repeat needs a number of 1 or more, not '" + v + "'");
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not get here; it is taken as the page name.
      return refuse("unknown option '" + a + "'");
    } else if (!o.page.empty()) {
      return refuse("one page only, not '" + a + "' too");
    } else {
      o.page = a;
    }
  }
  if (o.page.empty()) return refuse("no page or URL named");
  // The || chain stops at the first library that fails, and nothing runs without all three.
  if (VXIinterpreterInit(nullptr, 100000, nullptr) != VXIinterp_RESULT_SUCCESS ||
      SBjsiInit(nullptr, 102000, 16 << 20, 128 << 10, 100000) != VXIjsi_RESULT_SUCCESS ||
      SBinetInit(nullptr, 103000, nullptr, 0, L"VESK-vxirun", 0, 0) != VXIinet_RESULT_SUCCESS) {
    std::cerr << "vxirun: cannot initialise the interpreter libraries\n";
    return 155;
  }
  // The document cache is optional: failure gives a warning and the run goes on.
  if (SBcacheInit(nullptr, 101000, L"./cache", 200, 20, 3600, 1, 1) != VXIcache_RESULT_SUCCESS)
    std::cerr << "vxirun: no document cache (./cache)\n";
  // Both functions return only after their sessions are destroyed, so the shutdowns below find no
  // session of theirs still using the libraries.
  int rc = o.sessions > 0 ? runMany(o) : runOnce(o);
  SBcacheShutdown();
  SBinetShutdown();
  SBjsiShutdown();
  return rc;
}
