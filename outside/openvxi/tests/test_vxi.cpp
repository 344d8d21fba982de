// The interpreter against small platform interfaces of the test: what reaches
// the interfaces, stopping and inserted events from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "PyServer.h"
#include "SBcache.h"
#include "SBinet.h"
#include "SBjsi.h"
#include "VXIinterpreter.h"
#include "VxiText.h"

using namespace vxi;
namespace fs = std::filesystem;

namespace {

struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return open; });
  }
};

// A recognizer that keeps what it was given and answers "1234" (or blocks).
struct TestRec : VXIrecInterface {
  MapHandle lastProps{VXIMapCreate()};
  std::wstring lastGrammarUri;
  bool block = false;
  VXIrecResult code = VXIrec_RESULT_SUCCESS;
  std::wstring instance;  // the instance's content; empty: the input stands for it
  Latch entered, go;
  TestRec() : VXIrecInterface{} {
    GetVersion = [] { return VXIint32(0); };  // some platforms answer 0
    LoadGrammarURI = [](VXIrecInterface *self, const VXIMap *, const VXIchar *, const VXIchar *uri, const VXIMap *,
                        VXIrecGrammar **g) {
      static_cast<TestRec *>(self)->lastGrammarUri = uri ? uri : L"";
      *g = reinterpret_cast<VXIrecGrammar *>(uintptr_t(7));
      return VXIrec_RESULT_SUCCESS;
    };
    LoadGrammarOption = [](VXIrecInterface *, const VXIMap *, const VXIVector *, const VXIVector *, const VXIVector *,
                           VXIbool, VXIrecGrammar **g) {
      *g = nullptr;  // success without a handle: skipped
      return VXIrec_RESULT_SUCCESS;
    };
    ActivateGrammar = [](VXIrecInterface *, const VXIMap *, VXIrecGrammar *) { return VXIrec_RESULT_SUCCESS; };
    DeactivateGrammar = [](VXIrecInterface *, VXIrecGrammar *) { return VXIrec_RESULT_SUCCESS; };
    FreeGrammar = [](VXIrecInterface *, VXIrecGrammar **g) {
      *g = nullptr;
      return VXIrec_RESULT_SUCCESS;
    };
    GetMatchedGrammar = [](VXIrecInterface *, const VXIchar *, VXIrecGrammar **g) {
      *g = reinterpret_cast<VXIrecGrammar *>(uintptr_t(7));
      return VXIrec_RESULT_SUCCESS;
    };
    Recognize = [](VXIrecInterface *self, const VXIMap *props, VXIrecRecognitionResult **out) {
      auto *me = static_cast<TestRec *>(self);
      me->lastProps.reset(VXIMapClone(props));
      if (me->code != VXIrec_RESULT_SUCCESS) return me->code;
      if (me->block) {
        me->entered.release();
        me->go.wait();
      }
      std::wstring text =
          L"<result><interpretation grammar=\"session:7\" confidence=\"90\"><input mode=\"dtmf\">1234</input>"
          L"<instance>" + me->instance + L"</instance></interpretation></result>";
      auto *r = new VXIrecRecognitionResult{};
      r->xmlresult = VXIContentCreate(REC_MIME_NLSML, reinterpret_cast<VXIbyte *>(text.data()),
                                      text.size() * sizeof(VXIchar), nullptr, nullptr);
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

struct TestPrompt : VXIpromptInterface {
  VXIpromptResult waitResult = VXIprompt_RESULT_SUCCESS;
  std::wstring queued;   // the texts queued, one after another
  std::wstring fillers;  // the fetch audio asked for
  // Set: the line goes while a prompt is queued, and the queue refuses it
  // (as the channel does once the caller is gone).
  std::atomic<bool> *lineGoesOnQueue = nullptr;
  TestPrompt() : VXIpromptInterface{} {
    GetVersion = [] { return VXIint32(0x10000); };
    Queue = [](VXIpromptInterface *self, const VXIchar *, const VXIchar *, const VXIchar *text, const VXIMap *) {
      auto *me = static_cast<TestPrompt *>(self);
      if (me->lineGoesOnQueue) {
        *me->lineGoesOnQueue = true;
        return VXIprompt_RESULT_FAILURE;
      }
      if (text) me->queued += text;
      return VXIprompt_RESULT_SUCCESS;
    };
    PlayFiller = [](VXIpromptInterface *self, const VXIchar *, const VXIchar *src, const VXIchar *, const VXIMap *,
                    VXIlong) {
      static_cast<TestPrompt *>(self)->fillers += std::wstring(src ? src : L"") + L";";
      return VXIprompt_RESULT_SUCCESS;
    };
    Play = [](VXIpromptInterface *) { return VXIprompt_RESULT_SUCCESS; };
    Wait = [](VXIpromptInterface *self, VXIpromptResult *r) {
      *r = static_cast<TestPrompt *>(self)->waitResult;
      return VXIprompt_RESULT_SUCCESS;
    };
  }
};

struct TestTel : VXItelInterface {
  MapHandle lastProps{VXIMapCreate()};
  std::atomic<bool> down{false};  // the caller has hung up
  TestTel() : VXItelInterface{} {
    GetVersion = [] { return VXIint32(0x10000); };
    GetStatus = [](VXItelInterface *self, VXItelStatus *s) {
      *s = static_cast<TestTel *>(self)->down ? VXItel_STATUS_INACTIVE : VXItel_STATUS_ACTIVE;
      return VXItel_RESULT_SUCCESS;
    };
    TransferBridge = [](VXItelInterface *self, const VXIMap *props, const VXIchar *, VXIMap **resp) {
      static_cast<TestTel *>(self)->lastProps.reset(VXIMapClone(props));
      *resp = VXIMapCreate();
      setInt(*resp, TEL_TRANSFER_STATUS, VXItel_TRANSFER_CONNECTED);  // bridged: not a consultation
      return VXItel_RESULT_SUCCESS;
    };
  }
};

class Vxi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    VXIinterpreterInit(nullptr, 0, nullptr);
    SBjsiInit(nullptr, 0, 16 << 20, 0, 0);
    SBinetInit(nullptr, 0, nullptr, 0, nullptr, 0, 0);
  }
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vxi_pages_" + std::to_string(getpid()));
    fs::create_directories(dir);
    ASSERT_EQ(VXIjsi_RESULT_SUCCESS, SBjsiCreateResource(nullptr, &jsi));
    ASSERT_EQ(VXIinet_RESULT_SUCCESS, SBinetCreateResource(nullptr, nullptr, &inet));
    VXIresources r{nullptr, inet, jsi, &rec, &prompt, &tel, nullptr, nullptr};
    ASSERT_EQ(VXIinterp_RESULT_SUCCESS, VXIinterpreterCreateResource(&r, &interp));
  }
  void TearDown() override {
    VXIinterpreterDestroyResource(&interp);
    SBinetDestroyResource(&inet);
    SBjsiDestroyResource(&jsi);
    fs::remove_all(dir);
  }
  std::wstring page(const std::string &name, const std::string &body) {
    std::ofstream(dir / name) << "<?xml version='1.0'?><vxml version='2.1' xmlns='http://www.w3.org/2001/vxml'>"
                              << body << "</vxml>";
    return (dir / name).wstring();
  }
  std::string run(const std::wstring &url, VXIinterpreterResult want = VXIinterp_RESULT_SUCCESS) {
    VXIValue *v = nullptr;
    EXPECT_EQ(want, interp->Run(interp, url.c_str(), L"var telephone = new Object(); telephone.ani = '555';", &v));
    ValueHandle h(v);
    MapHandle m(VXIMapCreate());
    if (v) VXIMapSetProperty(m.get(), L"v", VXIValueClone(v));
    return toUtf8(getString(m.get(), L"v", L"<none>"));
  }
  fs::path dir;
  TestRec rec;
  TestPrompt prompt;
  TestTel tel;
  VXIjsiInterface *jsi = nullptr;
  VXIinetInterface *inet = nullptr;
  VXIinterpreterInterface *interp = nullptr;
};


// An application root keeps the rights and the base of where it came from,
// whoever names it: a root from the network named by a local page names no
// local file (its scripts, audio, documents and fetch audio are refused with
// error.badfetch, its rooted names go to its own server), and a root's
// relative names resolve against the root, not against the page that
// named it.
TEST_F(Vxi, AnApplicationRootKeepsTheRightsAndBaseOfWhereItCameFrom) {
  PyServer server({"--root", dir.string()});
  ASSERT_GT(server.port(), 0);
  const std::string file = "file://" + dir.string();
  page("local.vxml", "<form><block><exit expr=\"'local page ran'\"/></block></form>");
  std::ofstream(dir / "local.js") << "var fromFile = 'script ran';";
  auto leaf = [&](const std::string &name, const std::string &root) {
    std::ofstream(dir / name) << "<?xml version='1.0'?><vxml version='2.1' xmlns='http://www.w3.org/2001/vxml' "
                                 "application='" << root << "'><form><block><throw event='go'/></block></form></vxml>";
    return (dir / name).wstring();
  };
  struct Case {
    const char *name;
    std::string root;  // the root's content
    bool remote;       // the root comes from the network
    const char *result;
    std::string queued;  // a piece of the prompt text the platform got
  } cases[] = {
      {"script", "<script src='" + file + "/local.js'/><catch event='go'><exit expr='fromFile'/></catch>", true,
       "<none>", ""},
      {"audio", "<catch event='go'><audio src='" + file + "/x.ulaw'/><exit expr=\"'played'\"/></catch>", true,
       "badfetch", ""},
      {"rooted audio", "<catch event='go'><audio src='/path/a.ulaw'/><exit expr=\"'played'\"/></catch>", true,
       "played", "src=\"" + server.url("/path/a.ulaw") + "\""},
      {"goto", "<catch event='go'><goto next='" + file + "/local.vxml'/></catch>", true, "badfetch", ""},
      {"fetch audio", "<catch event='go'><goto next='/local.vxml' fetchaudio='" + file + "/x.ulaw'/></catch>", true,
       "local page ran", ""},
      {"local script", "<script src='" + file + "/local.js'/><catch event='go'><exit expr='fromFile'/></catch>", false,
       "script ran", ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    prompt.queued.clear();
    prompt.fillers.clear();
    std::string name = "root" + std::to_string(++n) + ".vxml";
    std::wstring local = page(name, "<catch event='error.badfetch'><exit expr=\"'badfetch'\"/></catch>" + c.root);
    std::wstring url = leaf("leaf" + std::to_string(n) + ".vxml", c.remote ? server.url("/" + name) : toUtf8(local));
    EXPECT_EQ(c.result, run(url, c.result == std::string("<none>") ? VXIinterp_RESULT_FAILURE : VXIinterp_RESULT_SUCCESS));
    EXPECT_NE(std::wstring::npos, prompt.queued.find(fromUtf8(c.queued))) << toUtf8(prompt.queued);
    if (c.remote) {
      EXPECT_EQ(std::wstring::npos, prompt.queued.find(L"file:")) << toUtf8(prompt.queued);
      EXPECT_EQ(L"", prompt.fillers);
    }
  }
  // A root's relative script name is the root's neighbour, from the network
  // and from the host alike; the leaf's neighbour of that name is not read.
  fs::create_directories(dir / "app");
  std::ofstream(dir / "app" / "lib.js") << "var from = 'root folder';";
  std::ofstream(dir / "lib.js") << "var from = 'leaf folder';";
  page("app/base.vxml", "<script src='lib.js'/><catch event='go'><exit expr='from'/></catch>");
  EXPECT_EQ("root folder", run(leaf("based.vxml", "app/base.vxml")));
  std::wstring remote = server.wurl("/based.vxml");
  EXPECT_EQ("root folder", run(remote));
  EXPECT_EQ(1, server.count("GET /app/lib.js"));
  EXPECT_EQ(0, server.count("GET /lib.js"));
}

}  // namespace

TEST_F(Vxi, PropertiesReachTheInterfacesRawAndConverted) {
  std::wstring url = page("p.vxml",
                          "<property name='timeout' value='7s'/>"
                          "<form><property name='interdigittimeout' value='250ms'/>"
                          "<field name='f' type='digits'><property name='termchar' value='*'/></field>"
                          "<transfer name='t' dest='tel:1' bridge='true' connecttimeout='20s' aai='x1'/>"
                          "<block><exit expr=\"f + ' ' + t + ' ' + session.telephone.ani\"/></block></form>");
  EXPECT_EQ("1234 unknown 555", run(url));
  const VXIMap *p = rec.lastProps.get();
  EXPECT_EQ(L"7s", getString(p, L"timeout"));
  EXPECT_EQ(7000, getInt(p, L"vxi.rec.timeout", -1));
  EXPECT_EQ(VALUE_INTEGER, VXIValueGetType(VXIMapGetProperty(p, L"vxi.rec.timeout")));
  EXPECT_EQ(250, getInt(p, L"vxi.rec.timeoutInterdigit", -1));
  EXPECT_EQ(L"*", getString(p, L"vxi.rec.terminatorChar"));
  EXPECT_EQ(url, getString(p, L" base"));
  EXPECT_EQ(L"en-US", getString(p, L"xml:lang"));
  EXPECT_EQ(20000, getInt(tel.lastProps.get(), TEL_CONNECTTIMEOUT, -1));
  EXPECT_EQ(L"x1", getString(tel.lastProps.get(), TEL_AAI));
}

// Each interpreter has the defaults its own files gave it, whoever else
// read the same or other files; a second file adds to the first.
TEST_F(Vxi, DefaultsFilesAreEachInterpretersOwn) {
  auto defaults = [&](const std::string &name, const std::string &properties) {
    std::ofstream(dir / name) << "<?xml version='1.0'?><defaults>" << properties << "</defaults>";
    return (dir / name).wstring();
  };
  const std::wstring nine = defaults("nine.xml", "<property name='timeout' value='9s'/>");
  const std::wstring two = defaults("two.xml", "<property name='timeout' value='2s'/>");
  const std::wstring digits = defaults("digits.xml", "<property name='interdigittimeout' value='400ms'/>");
  auto read = [](VXIinterpreterInterface *in, const std::wstring &file) {
    MapHandle props(VXIMapCreate());
    setString(props.get(), VXI_PLATFORM_DEFAULTS, file);
    EXPECT_EQ(VXIinterp_RESULT_SUCCESS, in->SetProperties(in, props.get()));
  };
  VXIresources r{nullptr, inet, jsi, &rec, &prompt, &tel, nullptr, nullptr};
  VXIinterpreterInterface *other = nullptr, *third = nullptr;
  ASSERT_EQ(VXIinterp_RESULT_SUCCESS, VXIinterpreterCreateResource(&r, &other));
  ASSERT_EQ(VXIinterp_RESULT_SUCCESS, VXIinterpreterCreateResource(&r, &third));
  read(interp, nine);
  read(other, two);
  read(third, nine);
  read(third, digits);
  const std::wstring url = page("f.vxml", "<form><field name='f' type='digits'/><block><exit expr='f'/></block></form>");
  struct Case {
    VXIinterpreterInterface *in;
    long timeout, interdigit;
  } cases[] = {{interp, 9000, 3000}, {other, 2000, 3000}, {third, 9000, 400}, {interp, 9000, 3000}};
  for (const Case &c : cases) {
    VXIValue *v = nullptr;
    EXPECT_EQ(VXIinterp_RESULT_SUCCESS, c.in->Run(c.in, url.c_str(), L"", &v));
    ValueHandle h(v);
    EXPECT_EQ(c.timeout, getInt(rec.lastProps.get(), L"vxi.rec.timeout", -1));
    EXPECT_EQ(c.interdigit, getInt(rec.lastProps.get(), L"vxi.rec.timeoutInterdigit", -1));
  }
  VXIinterpreterDestroyResource(&other);
  VXIinterpreterDestroyResource(&third);
}

TEST_F(Vxi, RequestStopFromAnotherThreadEndsTheRunWithThree) {
  std::wstring url = page("s.vxml", "<form><field name='f' type='digits'/><block><exit expr='f'/></block></form>");
  rec.block = true;
  std::thread stopper([&] {
    rec.entered.wait();
    interp->RequestStop(interp, 1);
    rec.go.release();
  });
  run(url, VXIinterp_RESULT_STOPPED);
  stopper.join();
  rec.block = false;
  EXPECT_EQ("1234", run(url));  // the next run is not stopped
}

TEST_F(Vxi, InsertedEventsAreThrownAtTheNextCheck) {
  std::wstring url = page("e.vxml",
                          "<catch event='com.example'><exit expr=\"_event + '/' + _message\"/></catch>"
                          "<form><field name='f' type='digits'/><block><exit expr='f'/></block></form>");
  interp->InsertEvent(interp, L"com.example.ping", L"hello");
  EXPECT_EQ("com.example.ping/hello", run(url));
  interp->InsertEvent(interp, L"com.example.ping", L"dropped");
  interp->ClearEventQueue(interp);
  EXPECT_EQ("1234", run(url));
}

TEST_F(Vxi, DocumentErrorsGiveTheirCodes) {
  std::ofstream(dir / "bad.vxml") << "<vxml><form>";
  run((dir / "bad.vxml").wstring(), VXIinterp_RESULT_INVALID_DOCUMENT);
  std::ofstream(dir / "ent.vxml") << "<?xml version='1.0'?><!DOCTYPE vxml [<!ENTITY a 'aaaaaaaaaa'>"
                                     "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
                                     "<!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>]><vxml><form><block>&d;</block></form></vxml>";
  run((dir / "ent.vxml").wstring(), VXIinterp_RESULT_INVALID_DOCUMENT);
  run((dir / "missing.vxml").wstring(), VXIinterp_RESULT_FETCH_ERROR);
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<if cond='true'>";
  for (int i = 0; i < 5000; ++i) deep += "</if>";
  run(page("deep.vxml", "<form><block>" + deep + "</block></form>"), VXIinterp_RESULT_INVALID_DOCUMENT);
  std::wstring url = page("sem.vxml", "<form><block><assign name='nothere' expr='1'/></block></form>");
  run(url, VXIinterp_RESULT_FAILURE);  // an uncaught error ends the run with a failure
  url = page("again.vxml", "<catch event='x'><throw event='x'/></catch><form><block><throw event='x'/></block></form>");
  run(url, VXIinterp_RESULT_FAILURE);  // a handler that throws its own event for ever
}

// A page at the interpreter's depth limits (subdialogs 31 deep, elements
// nearly 200 deep) whose script then recurses as far as it can, every way
// the script engine recurses on the machine stack: on a thread with the
// stack an interpreter thread gets, each ends in a RangeError the page can
// catch, never in a crash.
TEST_F(Vxi, ADeepPageFailsWithErrorsOnTheInterpreterThreadsStack) {
  std::string nested, closing;
  for (int i = 0; i < 185; ++i) nested += "<if cond='true'>", closing += "</if>";
  const std::string script =
      "<script><![CDATA[\n"
      "var names = [];\n"
      "function attempt(f) { try { f(); names.push('none'); } catch (e) { names.push(e.name); } }\n"
      "function native(n) { return [n].map(function (x) { return native(x + 1); })[0]; }\n"
      "function text(n, a, b) { var s = ''; for (var i = 0; i < n; i++) s += a; for (i = 0; i < n; i++) s += b; return s; }\n"
      "attempt(function () { native(0); });\n"
      "attempt(function () { eval(text(20000, '(', ')')); });\n"
      "attempt(function () { new RegExp(text(20000, '(', ')')); });\n"
      "attempt(function () { /(a|b)*c/.test(text(50000, 'a', '')); });\n"
      "attempt(function () { JSON.parse(text(20000, '[', ']')); });\n"
      "]]></script>";
  std::wstring url = page("deep.vxml",
                          "<form><var name='n' expr='0'/>"
                          "<subdialog name='s' cond='n &lt; 31' src='deep.vxml'><param name='n' expr='n + 1'/></subdialog>"
                          "<block><if cond='n == 31'>" + nested + script + "<exit expr=\"names.join()\"/>" + closing +
                          "</if><return namelist='n'/></block></form>");
  std::string result;
  auto body = [&] { result = run(url); };
  pthread_attr_t attributes;
  ASSERT_EQ(0, pthread_attr_init(&attributes));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attributes, VXI_INTERPRETER_STACK_BYTES));
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(
                   &thread, &attributes,
                   [](void *f) -> void * {
                     (*static_cast<decltype(body) *>(f))();
                     return nullptr;
                   },
                   &body));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ("RangeError,RangeError,RangeError,RangeError,RangeError", result);
}

TEST_F(Vxi, PlatformResultCodesBecomeEvents) {
  std::wstring url = page("codes.vxml",
                          "<catch><exit expr='_event'/></catch>"
                          "<form><block>Hello.</block><field name='f' type='digits'/><block><exit expr='f'/></block></form>");
  struct {
    VXIpromptResult wait;
    VXIrecResult rec;
    const char *event;
  } cases[] = {
      {VXIprompt_RESULT_FETCH_ERROR, VXIrec_RESULT_SUCCESS, "error.badfetch"},
      {VXIprompt_RESULT_UNSUPPORTED, VXIrec_RESULT_SUCCESS, "error.unsupported.language"},
      {VXIprompt_RESULT_TTS_SYNTAX_ERROR, VXIrec_RESULT_SUCCESS, "error.semantic"},
      {VXIprompt_RESULT_SUCCESS, VXIrec_RESULT_FAILURE, "error.noresource"},
      {VXIprompt_RESULT_SUCCESS, VXIrec_RESULT_UNSUPPORTED_LANGUAGE_REC, "error.unsupported.language"},
      {VXIprompt_RESULT_SUCCESS, VXIrec_RESULT_MAX_SPEECH_TIMEOUT, "maxspeechtimeout"},
      {VXIprompt_RESULT_SUCCESS, VXIrec_RESULT_UNSUPPORTED_URI, "error.unsupported.uri"},
      {VXIprompt_RESULT_SUCCESS, VXIrec_RESULT_SUCCESS, "1234"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.event);
    prompt.waitResult = c.wait;
    rec.code = c.rec;
    // A Wait failure shows at the exit's Wait; the catch handler's exit then has nothing to wait for.
    EXPECT_EQ(c.event, run(url));
  }
}

TEST_F(Vxi, APromptRefusedOnceTheCallerIsGoneIsTheHangupNotAMissingResource) {
  // The page's own hangup handler says something before it exits.
  std::wstring url = page("gone.vxml",
                          "<catch event='connection.disconnect.hangup'>Goodbye.<exit expr=\"'hangup'\"/></catch>"
                          "<catch><exit expr='_event'/></catch>"
                          "<form><block>Hello.</block><block><exit expr=\"'played'\"/></block></form>");
  struct {
    const char *when;
    bool downAtStart;
  } cases[] = {
      {"the line goes while the prompt is queued", false},
      {"the line is gone before the page starts", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.when);
    tel.down = c.downAtStart;
    prompt.lineGoesOnQueue = &tel.down;
    EXPECT_EQ("hangup", run(url));
  }
  prompt.lineGoesOnQueue = nullptr;
}

TEST_F(Vxi, FetchAttributesReachTheCache) {
  page("a.vxml", "<form><block><goto next='b.vxml' maxage='0'/></block></form>");
  page("b.vxml", "<form><block><goto next='c.vxml'/></block></form>");
  page("c.vxml", "<form><block><exit expr=\"'end'\"/></block></form>");
  PyServer server({"--root", dir.string(), "--file-cache-control", "max-age=3600"});
  ASSERT_GT(server.port(), 0);
  SBcacheShutdown();
  ASSERT_EQ(VXIcache_RESULT_SUCCESS, SBcacheInit(nullptr, 0, (dir / "cache").wstring().c_str(), 10, 1, 3600, 0, 0));
  VXIcacheInterface *cache = nullptr;
  VXIinetInterface *cachedInet = nullptr;
  VXIinterpreterInterface *cachedInterp = nullptr;
  ASSERT_EQ(VXIcache_RESULT_SUCCESS, SBcacheCreateResource(nullptr, &cache));
  ASSERT_EQ(VXIinet_RESULT_SUCCESS, SBinetCreateResource(nullptr, cache, &cachedInet));
  VXIresources r{nullptr, cachedInet, jsi, &rec, &prompt, &tel, nullptr, cache};
  ASSERT_EQ(VXIinterp_RESULT_SUCCESS, VXIinterpreterCreateResource(&r, &cachedInterp));
  for (int i = 0; i < 2; ++i) {
    VXIValue *v = nullptr;
    EXPECT_EQ(VXIinterp_RESULT_SUCCESS, cachedInterp->Run(cachedInterp, server.wurl("/a.vxml").c_str(), nullptr, &v));
    VXIValueDestroy(&v);
  }
  EXPECT_EQ(1, server.count("GET /a.vxml"));
  EXPECT_EQ(2, server.count("GET /b.vxml"));  // maxage 0 on the goto: asked every time
  EXPECT_EQ(1, server.count("GET /c.vxml"));
  VXIinterpreterDestroyResource(&cachedInterp);
  SBinetDestroyResource(&cachedInet);
  SBcacheDestroyResource(&cache);
  SBcacheShutdown();
}

TEST_F(Vxi, StructuredInterpretationsFillSlots) {
  std::wstring url = page("slots.vxml",
                          "<form><field name='drink' type='digits'/><field name='size' type='digits'/>"
                          "<field name='order' type='digits'/><var name='runs' expr='0'/>"
                          "<filled><assign name='runs' expr='runs + 1'/></filled>"
                          "<block><exit expr=\"drink + '/' + size + '/' + order.detail.qty + '/' + runs\"/></block></form>");
  rec.instance = L"<drink>tea</drink><size>large</size><detail><qty>2</qty></detail>";
  // drink and size come from their slots at the first recognition; order has
  // no slot of its own and takes the whole object at the next one. The form's
  // filled handler runs once per recognition.
  EXPECT_EQ("tea/large/2/2", run(url));
}

TEST_F(Vxi, HangupDuringAFetchGivesItUpAndThePageHearsTheHangup) {
  PyServer server({"--root", dir.string()});
  ASSERT_GT(server.port(), 0);
  page("after.vxml", "<form><block><exit expr=\"'hung up, then fetched'\"/></block></form>");
  // The page waits for a document that comes after a minute; its hangup
  // handler fetches another one, which must still come (a fetch that starts
  // after the hangup is the page's own business).
  std::wstring url = page("fetching.vxml",
                          "<property name='fetchtimeout' value='60s'/>"
                          "<catch event='connection.disconnect.hangup'><goto next='" + server.url("/after.vxml") +
                              "'/></catch>"
                          "<catch event='error.badfetch'><exit expr=\"'badfetch'\"/></catch>"
                          "<form><block><goto next='" + server.url("/slow?s=60") + "'/></block></form>");
  std::thread caller([&] {
    for (int i = 0; i < 3000 && server.count("GET /slow?s=60") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tel.down = true;
  });
  EXPECT_EQ("hung up, then fetched", run(url));
  caller.join();
  EXPECT_EQ(1, server.count("GET /after.vxml"));
}

// A page from the network names only the network: its relative and rooted
// names lead to its own server, and a local file it names (audio, fetch
// audio, grammars, documents, scripts, subdialogs, submits, through
// xml:base too) is refused with error.badfetch before anything is read. A
// local page still names local files.
TEST_F(Vxi, PagesFromTheNetworkNeverNameLocalFiles) {
  PyServer server({"--root", dir.string()});
  ASSERT_GT(server.port(), 0);
  const std::string file = "file://" + dir.string();
  page("local.vxml", "<form><block><exit expr=\"'local page ran'\"/></block></form>");
  page("next.vxml", "<form><block><exit expr=\"'next ran'\"/></block></form>");
  std::ofstream(dir / "local.js") << "var fromFile = 1;";
  std::ofstream(dir / "local.grxml") << "<grammar/>";
  struct Case {
    const char *name;
    std::string body;
    const char *result;
    std::string queued;  // a piece of the prompt text the platform got
  } cases[] = {
      {"rooted audio", "<block><audio src='/path/a.ulaw'/><exit expr=\"'played'\"/></block>", "played",
       "src=\"" + server.url("/path/a.ulaw") + "\""},
      {"relative audio", "<block><prompt><audio src='sub/../b.ulaw'/></prompt><exit expr=\"'played'\"/></block>",
       "played", "src=\"" + server.url("/b.ulaw") + "\""},
      {"file audio", "<block><prompt><audio src='" + file + "/x.ulaw'/></prompt><exit expr=\"'played'\"/></block>",
       "badfetch", ""},
      {"file audio by expr", "<block><audio expr=\"'" + file + "/x.ulaw'\"/><exit expr=\"'played'\"/></block>",
       "badfetch", ""},
      {"goto", "<block><goto next='" + file + "/local.vxml'/></block>", "badfetch", ""},
      {"rooted goto", "<block><goto next='/local.vxml'/></block>", "local page ran", ""},
      {"submit", "<block><submit next='" + file + "/local.vxml' namelist=''/></block>", "badfetch", ""},
      {"subdialog", "<subdialog name='s' src='" + file + "/local.vxml'/>", "badfetch", ""},
      {"script", "<block><script src='" + file + "/local.js'/><exit expr='fromFile'/></block>", "badfetch", ""},
      {"grammar", "<field name='f'><grammar src='" + file + "/local.grxml'/></field><block><exit expr='f'/></block>",
       "badfetch", ""},
      {"fetch audio", "<block><goto next='/next.vxml' fetchaudio='" + file + "/x.ulaw'/></block>", "next ran", ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    prompt.queued.clear();
    prompt.fillers.clear();
    std::string name = "remote" + std::to_string(++n) + ".vxml";
    page(name, "<catch event='error.badfetch'><exit expr=\"'badfetch'\"/></catch><form>" + c.body + "</form>");
    EXPECT_EQ(c.result, run(server.wurl("/" + name)));
    EXPECT_NE(std::wstring::npos, prompt.queued.find(fromUtf8(c.queued))) << toUtf8(prompt.queued);
    EXPECT_EQ(std::wstring::npos, prompt.queued.find(L"file:")) << toUtf8(prompt.queued);
    EXPECT_EQ(L"", prompt.fillers);
    EXPECT_EQ(std::wstring::npos, rec.lastGrammarUri.find(L"file:"));
  }
  // xml:base cannot lead a page from the network to the host's files either.
  std::ofstream(dir / "based.vxml") << "<?xml version='1.0'?><vxml version='2.1' xmlns='http://www.w3.org/2001/vxml' "
                                       "xml:base='" << file << "/'><catch event='error.badfetch'><exit "
                                       "expr=\"'badfetch'\"/></catch><form><block><audio src='x.ulaw'/>"
                                       "<exit expr=\"'played'\"/></block></form></vxml>";
  EXPECT_EQ("badfetch", run(server.wurl("/based.vxml")));
  // A local page names what it likes.
  prompt.queued.clear();
  std::wstring url = page("fromfile.vxml", "<form><block><audio src='" + file + "/x.ulaw'/><goto next='" + file +
                                               "/local.vxml' fetchaudio='" + file + "/wait.ulaw'/></block></form>");
  EXPECT_EQ("local page ran", run(url));
  EXPECT_NE(std::wstring::npos, prompt.queued.find(fromUtf8(file + "/x.ulaw")));
  EXPECT_EQ(fromUtf8(file + "/wait.ulaw;"), prompt.fillers);
}

// A page that goes to itself without input spends its budget of 100
// documents and hears error.semantic instead of a 101st fetch; documents
// between inputs are not limited.
TEST_F(Vxi, DocumentsWithoutInputHaveABudget) {
  PyServer server({"--root", dir.string()});
  ASSERT_GT(server.port(), 0);
  page("self.vxml", "<catch event='error.semantic'><exit expr=\"'loop: ' + _message\"/></catch>"
                    "<form><block><goto next='self.vxml'/></block></form>");
  EXPECT_EQ("loop: 100 documents fetched without input", run(server.wurl("/self.vxml")));
  EXPECT_EQ(101, server.count("GET /self.vxml"));
  page("root.vxml", "<var name='n' expr='0'/>");
  std::ofstream(dir / "asks.vxml") << "<?xml version='1.0'?><vxml version='2.1' xmlns='http://www.w3.org/2001/vxml' "
                                       "application='root.vxml'><form><field name='f' type='digits'/><block>"
                                       "<assign name='application.n' expr='application.n + 1'/>"
                                       "<if cond='application.n &gt;= 150'><exit expr=\"'inputs ' + application.n\"/>"
                                       "</if><goto next='asks.vxml'/></block></form></vxml>";
  EXPECT_EQ("inputs 150", run(server.wurl("/asks.vxml")));
}

// fetchtimeout 0s (or 0ms) waits for nothing: a fetch over the network times
// out at once (error.badfetch, the server never asked); a local document is
// at hand and is read.
TEST_F(Vxi, FetchTimeoutOfNoneTimesOutAtOnce) {
  PyServer server({"--root", dir.string()});
  ASSERT_GT(server.port(), 0);
  page("next.vxml", "<form><block><exit expr=\"'next ran'\"/></block></form>");
  const std::string catcher = "<catch event='error.badfetch'><exit expr=\"_event\"/></catch>";
  struct Case {
    std::string body;
    bool remote;
    const char *result;
  } cases[] = {
      {"<property name='fetchtimeout' value='0s'/>" + catcher + "<form><block><goto next='next.vxml'/></block></form>",
       true, "error.badfetch"},
      {catcher + "<form><block><goto next='next.vxml' fetchtimeout='0ms'/></block></form>", true, "error.badfetch"},
      {catcher + "<form><block><goto next='next.vxml' fetchtimeout='5s'/></block></form>", true, "next ran"},
      {"<property name='fetchtimeout' value='0s'/>" + catcher + "<form><block><goto next='next.vxml'/></block></form>",
       false, "next ran"},
  };
  int n = 0, asked = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    std::string name = "timeout" + std::to_string(++n) + ".vxml";
    std::wstring local = page(name, c.body);
    EXPECT_EQ(c.result, run(c.remote ? server.wurl("/" + name) : local));
    if (c.remote && std::string(c.result) == "next ran") ++asked;
    EXPECT_EQ(asked, server.count("GET /next.vxml"));
  }
}

namespace {

// A line of /proc/self/status in kB (VmRSS: resident now, VmHWM: its peak).
long statusKb(const std::string &key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// From here VmHWM counts again from what is resident now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

// A 50 MB page (or one holding a 50 MB string literal), over the network or
// from a file, is refused as it comes in: the run costs a few MB at its
// peak, not hundreds.
TEST_F(Vxi, LargePagesAreRefusedAsTheyComeIn) {
  PyServer server({"--root", dir.string()});
  ASSERT_GT(server.port(), 0);
  {
    std::ofstream big(dir / "big.vxml");
    big << "<?xml version='1.0'?><vxml version='2.1' xmlns='http://www.w3.org/2001/vxml'><form><block><script>"
           "var s = '";
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) big << chunk;
    big << "';</script><exit expr=\"'ran'\"/></block></form></vxml>";
  }
  page("goes.vxml", "<catch event='error.badfetch'><exit expr=\"'refused'\"/></catch>"
                    "<form><block><goto next='big.vxml'/></block></form>");
  run(server.wurl("/big.vxml"), VXIinterp_RESULT_FETCH_ERROR);  // the handle and its connection, once
  resetPeak();
  const long before = statusKb("VmHWM");
  run(server.wurl("/big.vxml"), VXIinterp_RESULT_FETCH_ERROR);
  EXPECT_EQ("refused", run(server.wurl("/goes.vxml")));
  run((dir / "big.vxml").wstring(), VXIinterp_RESULT_FETCH_ERROR);
  const long grown = statusKb("VmHWM") - before;
  EXPECT_LT(grown, 32 * 1024) << "peak grew by " << grown << " kB";
}

// What a run took is given back when it ends: after a run on its own thread
// whose page and scripts held tens of MB, the process is back within a few
// MB of where it was. (Checked without the sanitizers, whose allocator keeps
// what is freed.)
TEST_F(Vxi, ARunGivesItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps what is freed";
#endif
  std::wstring url = page("heavy.vxml", "<property name='filler' value='" + std::string(900 << 10, 't') + "'/>"
                                        "<catch event='error.semantic'><exit expr=\"'heap full'\"/></catch>"
                                        "<form><block><script>var a = []; for (var i = 0; i &lt; 16000; i++) "
                                        "a.push(new Array(1000).join('y') + i);</script>"
                                        "<exit expr=\"'built ' + a.length\"/></block></form>");
  const long before = statusKb("VmRSS");
  resetPeak();
  std::string result;
  std::thread session([&] { result = run(url); });  // as the link runs a page: on the session's thread
  session.join();
  const long peak = statusKb("VmHWM") - before, kept = statusKb("VmRSS") - before;
  EXPECT_TRUE(result == "heap full" || result == "built 16000") << result;
  EXPECT_GT(peak, 16 * 1024) << "the run did not take what it should have";
  EXPECT_LT(kept, 2 * 1024) << kept << " kB of the " << peak << " kB the run took stayed";
}
