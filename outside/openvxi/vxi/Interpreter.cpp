/*
 * Runs VoiceXML pages: fetches and parses a document, picks a dialog and visits its items until an
 * exit, stop or failure ends the run. run builds a Session and loads the first document,
 * runDocuments enters each document with its application root, and runDialog selects items,
 * executes them and handles events. Control leaves page content through thrown signals: runDialog
 * turns events and gotos into a pending event or an Outcome, while exit, return and stop travel
 * further up. Script scopes have to be pushed and popped in step with application, document,
 * dialog and handler.
 */
#include "Interpreter.h"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "Nlsml.h"
#include "VxiMemory.h"
#include "VxiUri.h"

namespace vxi {

// ---------------------------------------------------------------------------
// Signals carried through the C++ stack inside one Run (never across the C API)

struct ThrowSignal {
  VxiEvent ev;
};
// Either item is set, for a move inside the form, or uri, for another dialog or document;
// runDialog looks at item first.
struct GotoSignal {
  std::wstring uri;  // document and/or #dialog
  std::wstring item; // nextitem within the form
  bool submit = false;
  std::wstring method, enctype;
  MapHandle args;
  // Points into the tree of the page being left. That works because the new document is loaded
  // before runDocuments replaces s.doc.
  const XmlNode *element = nullptr;  // the goto, submit or choice, for its fetch attributes
};
// Passes through runDialog uncaught and ends the run in runDocuments; the guards on the way free
// grammars and pop scopes.
struct ExitSignal {
  VXIinterpreterResult rc = VXIinterp_RESULT_SUCCESS;
  ValueHandle value;
};
// Caught by runSubdialog and not by runDocuments, so it crosses the whole document loop of the
// subdialog. A non-empty event wins over value.
struct ReturnSignal {
  ValueHandle value;
  std::wstring event, message;
};
// Thrown by checkpoint once m_stop is set; runDocuments turns it into VXIinterp_RESULT_STOPPED,
// and runSubdialog throws it anew so that the outer run stops as well.
struct StopSignal {};

struct Interpreter::Session {
  VXIjsiContext *js = nullptr;
  std::wstring sessionScript;
  std::wstring appName;  // the root as its leaf named it, made absolute: the same name keeps the application
  std::wstring appUrl;   // where the root came from
  std::unique_ptr<XmlNode> appRoot;
  std::unique_ptr<XmlNode> doc;
  std::wstring docUrl;
  bool hungUp = false;
  // Set when something is queued and cleared by flushPrompts, which moves the state on to played.
  bool promptsQueued = false;
  bool played = false;  // played since the last Wait
  long selections = 0;  // form-item selections since the last input
  long documents = 0;   // documents fetched since the last input or played prompt
  int depth = 0;        // subdialog nesting

  // Each document keeps the rights and the base of where it came from: an
  // element of the application root names what the root may name, relative
  // to the root, whichever leaf runs it.
  bool inRoot(const XmlNode *element) const {
    // A null element, or one whose topmost ancestor is not the root's tree, counts as belonging to
    // the leaf document.
    if (!element || !appRoot) return false;
    while (element->parent) element = element->parent;
    return element == appRoot.get();
  }
  const std::wstring &urlOf(const XmlNode *element) const { return inRoot(element) ? appUrl : docUrl; }
  const XmlNode *documentOf(const XmlNode *element) const { return inRoot(element) ? appRoot.get() : doc.get(); }
};

// One entry the dialog loop can visit, with its counters and grammars. The vector of items is
// filled before the loop starts and not resized afterwards, so pointers to an Item stay good for
// the whole dialog.
struct Interpreter::Item {
  const XmlNode *node = nullptr;
  std::wstring name;
  int promptCount = 0;
  // Keyed by the full event name, so "noinput" and "nomatch" count separately; dispatchEvent
  // compares the number with a handler's count attribute.
  std::map<std::wstring, int> eventCounts;
  std::vector<VXIrecGrammar *> grammars;
  std::map<std::wstring, const XmlNode *> choiceByValue;  // menus
};

struct Interpreter::Dialog {
  const XmlNode *node = nullptr;
  std::vector<Item> items;
  std::vector<VXIrecGrammar *> grammars;  // form level
  // Set by a goto that names an item and emptied by the next selection, which it overrides once.
  std::wstring nextItem;
  bool isMenu = false;
  bool quiet = false;     // a catch ran without <reprompt>: the next item queues no prompts
  // Cleared before a handler runs and set by <reprompt>; dispatchEvent derives quiet from it.
  bool reprompted = false;
};

// Tells runDocuments what follows a dialog. doc and url are filled for NextDocument only; an empty
// dialogId there means the document's first dialog.
struct Interpreter::Outcome {
  enum Kind { End, NextDocument, NextDialog } kind = End;
  std::unique_ptr<XmlNode> doc;
  std::wstring url, dialogId;
};

namespace {

std::wstring trim(const std::wstring &s) {
  size_t b = s.find_first_not_of(L" \t\r\n");
  if (b == std::wstring::npos) return L"";
  return s.substr(b, s.find_last_not_of(L" \t\r\n") - b + 1);
}

// White space runs become one blank; none at the ends.
std::wstring collapse(const std::wstring &s) {
  std::wstring out;
  bool blank = false;
  for (wchar_t c : s) {
    if (std::iswspace(c)) {
      // The blank is only remembered here and written before the next visible character. So "  a
      // b " gives "a b": leading white space finds out empty, and trailing white space has no
      // character after it.
      blank = !out.empty();
      continue;
    }
    if (blank) out += L' ';
    blank = false;
    out += c;
  }
  return out;
}

std::vector<std::wstring> words(const std::wstring &s) {
  std::vector<std::wstring> out;
  std::wistringstream in(s);
  for (std::wstring w; in >> w;) out.push_back(w);
  return out;
}

std::wstring lower(std::wstring s) {
  for (auto &c : s) c = wchar_t(std::towlower(c));
  return s;
}

// "5s" -> 5000, "300ms" -> 300, "2" -> 2000 (seconds by default); -1 when unreadable.
long timeMs(const std::wstring &v) {
  std::wstring t = trim(v);
  if (t.empty()) return -1;
  wchar_t *end = nullptr;
  double n = wcstod(t.c_str(), &end);
  if (end == t.c_str()) return -1;
  std::wstring unit = trim(end);
  if (unit == L"ms") return long(n);
  // A unit other than ms counts as seconds, so "1.5s" and "1.5" both give 1500.
  return long(n * 1000);
}

// The largest document or script a page may fetch: VoiceXML pages are far
// smaller, and a page is read, parsed and kept whole (many times its size).
constexpr long long kDocumentMaxBytes = 1LL << 20;
// Documents fetched one after another without input or a played prompt
// before the page hears error.semantic (a page that goes to itself).
constexpr long kDocumentBudget = 100;
// A run that read this much gives the memory it took back when it ends (its
// documents took many times their size while they were read and kept).
constexpr size_t kGiveBackBytes = 256u << 10;

// Indexed by the transfer status 0 to 6 in runTransfer, so the order here must follow the numbers
// of the telephony status codes.
const wchar_t *kTransferNames[] = {L"busy", L"noanswer", L"network_busy", L"near_end_disconnect",
                                   L"far_end_disconnect", L"network_disconnect", L"maxtime_disconnect"};

// The items that need a caller: once the line is gone, runDialog ends the run on reaching one,
// while blocks and other items still execute.
bool isInputItem(const std::wstring &n) {
  return n == L"field" || n == L"record" || n == L"transfer" || n == L"menu";
}

// A menu is missing here because it is a dialog of its own; runDialog makes a single item out of
// it.
bool isFormItem(const std::wstring &n) {
  return n == L"field" || n == L"block" || n == L"record" || n == L"transfer" || n == L"object" ||
         n == L"subdialog" || n == L"initial";
}

bool isCatch(const std::wstring &n) {
  return n == L"catch" || n == L"error" || n == L"noinput" || n == L"nomatch" || n == L"help";
}

// The short forms act as a <catch> for their own name: <noinput> gives {"noinput"}.
std::vector<std::wstring> catchNames(const XmlNode &c) {
  if (c.name == L"catch") return words(c.get(L"event"));
  if (c.name == L"error") return {L"error"};
  return {c.name};
}

bool eventMatches(const std::wstring &event, const std::vector<std::wstring> &names) {
  // A <catch> without an event attribute gives an empty list and takes every event.
  if (names.empty()) return true;
  for (auto &n : names) {
    std::wstring p = n;
    // A trailing dot is dropped, so "error." means the same as "error".
    if (!p.empty() && p.back() == L'.') p.pop_back();
    // A name matches itself and whatever lies below it at a dot. "error.badfetch" takes
    // "error.badfetch.http.404", but not "error.badfetches", since the character after the prefix
    // has to be a dot.
    if (event == p || (event.size() > p.size() && event.compare(0, p.size(), p) == 0 && event[p.size()] == L'.'))
      return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

Interpreter::Interpreter(const VXIresources &r) : m_r(r) {
  m_defaults = shareDefaults({{L"timeout", L"5s"}, {L"interdigittimeout", L"3s"}, {L"termtimeout", L"0s"},
                              {L"termchar", L"#"},  {L"bargein", L"true"},         {L"inputmodes", L"dtmf voice"},
                              {L"fetchtimeout", L"30s"}});
}

// Interpreters with equal defaults hold one map between them. It is const, so a change means
// building a new map and passing it through here again, as setProperties does.
std::shared_ptr<const Interpreter::Defaults> Interpreter::shareDefaults(Defaults &&defaults) {
  // Asked once per interpreter as it is set up, never while a page runs.
  static std::mutex lock;
  // Weak pointers, so that this list does not keep a map alive after the last interpreter using it
  // is gone; dead entries are swept out during the search.
  static std::vector<std::weak_ptr<const Defaults>> known;
  std::lock_guard<std::mutex> hold(lock);
  for (auto it = known.begin(); it != known.end();) {
    std::shared_ptr<const Defaults> alike = it->lock();
    if (!alike) {
      it = known.erase(it);
      continue;
    }
    if (*alike == defaults) return alike;
    ++it;
  }
  auto made = std::make_shared<const Defaults>(std::move(defaults));
  known.push_back(made);
  return made;
}

Interpreter::~Interpreter() = default;

// Text travels as an argument to a %ls and not as the format, so percent signs in a page's own
// text print as they are.
void Interpreter::log(const wchar_t *fmt, const std::wstring &a) {
  if (m_r.log && m_r.log->Diagnostic) m_r.log->Diagnostic(m_r.log, 0, L"vxi", fmt, a.c_str());
}

void Interpreter::error(unsigned id, const wchar_t *fmt, const std::wstring &a) {
  if (m_r.log && m_r.log->Error) m_r.log->Error(m_r.log, L"vxi", id, fmt, a.c_str());
}

// The lock lets another thread add an event during a run. It waits in the queue until checkpoint
// takes it, one event per call.
void Interpreter::insertEvent(const std::wstring &event, const std::wstring &message) {
  std::lock_guard<std::mutex> g(m_eventLock);
  m_events.push_back({event, message});
}

void Interpreter::clearEvents() {
  std::lock_guard<std::mutex> g(m_eventLock);
  m_events.clear();
}

VXIinterpreterResult Interpreter::setProperties(const VXIMap *props) {
  if (!props) return VXIinterp_RESULT_INVALID_ARGUMENT;
  std::wstring beep = getString(props, VXI_BEEP_AUDIO);
  // A beep given directly beats the one in the defaults file: further down, beep.uri is used only
  // while m_beep is still empty.
  if (!beep.empty()) m_beep = beep;
  std::wstring file = getString(props, VXI_PLATFORM_DEFAULTS);
  if (file.empty()) return VXIinterp_RESULT_SUCCESS;
  std::ifstream in(toUtf8(file), std::ios::binary);
  if (!in) {
    error(300, L"cannot read the defaults file %ls", file);
    return VXIinterp_RESULT_SUCCESS;  // built-in defaults stay
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<XmlNode> root;
  std::wstring err;
  if (!XmlTree::parse(bytes, file, root, err)) {
    error(301, L"defaults file: %ls", err);
    // The former defaults stay in force, though a beep taken from props above has already been
    // kept.
    return VXIinterp_RESULT_FAILURE;
  }
  // Works on a copy, because the map behind m_defaults may be shared with other interpreters. File
  // entries replace built-in ones of the same name, and the rest remain.
  Defaults defaults = *m_defaults;
  for (auto &k : root->kids)
    if (k->name == L"property" && k->attr(L"name")) defaults[k->get(L"name")] = k->get(L"value");
  auto fromFile = defaults.find(L"beep.uri");
  if (m_beep.empty() && fromFile != defaults.end()) m_beep = fromFile->second;
  m_defaults = shareDefaults(std::move(defaults));
  return VXIinterp_RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Scripts

ValueHandle Interpreter::evalExpr(Session &s, const std::wstring &expr) {
  VXIValue *v = nullptr;
  VXIjsiResult rc = m_r.jsi->Eval(m_r.jsi, s.js, expr.c_str(), &v);
  // A script error becomes an event for the page and not a return code, so callers get here only
  // values that evaluated.
  if (rc != VXIjsi_RESULT_SUCCESS) throwEvent(L"error.semantic", m_r.jsi->GetLastError(m_r.jsi, s.js));
  return ValueHandle(v);
}

std::wstring Interpreter::evalString(Session &s, const std::wstring &expr) {
  // The line break before the closing parenthesis ends a trailing // comment in the page's
  // expression, which would otherwise swallow the parenthesis.
  ValueHandle v = evalExpr(s, L"String(" + expr + L"\n)");
  if (!v || VXIValueGetType(v.get()) != VALUE_STRING) return L"";
  return VXIStringCStr(reinterpret_cast<const VXIString *>(v.get()));
}

bool Interpreter::isTrue(Session &s, const std::wstring &cond) {
  // A missing or blank cond holds, which is what lets callers pass the attribute without looking
  // whether it is there.
  if (trim(cond).empty()) return true;
  ValueHandle v = evalExpr(s, L"!!(" + cond + L"\n)");
  return v && VXIValueGetType(v.get()) == VALUE_BOOLEAN && VXIBooleanValue(reinterpret_cast<VXIBoolean *>(v.get()));
}

void Interpreter::declare(Session &s, const std::wstring &name, const std::wstring &expr) {
  // An empty expr goes in as null, meaning a variable without an initial expression, not as an
  // empty script.
  VXIjsiResult rc = m_r.jsi->CreateVarExpr(m_r.jsi, s.js, name.c_str(), expr.empty() ? nullptr : expr.c_str());
  if (rc != VXIjsi_RESULT_SUCCESS) throwEvent(L"error.semantic", L"var " + name + L": " + m_r.jsi->GetLastError(m_r.jsi, s.js));
}

void Interpreter::assign(Session &s, const std::wstring &name, const VXIValue *v) {
  VXIjsiResult rc = m_r.jsi->SetVarValue(m_r.jsi, s.js, name.c_str(), v);
  if (rc != VXIjsi_RESULT_SUCCESS) throwEvent(L"error.semantic", L"assign " + name);
}

void Interpreter::assignExpr(Session &s, const std::wstring &name, const std::wstring &expr) {
  VXIjsiResult rc = m_r.jsi->SetVarExpr(m_r.jsi, s.js, name.c_str(), expr.c_str());
  if (rc != VXIjsi_RESULT_SUCCESS) throwEvent(L"error.semantic", L"assign " + name + L": " + m_r.jsi->GetLastError(m_r.jsi, s.js));
}

// The caller owns the map returned; the handle inside frees it if a name turns out to be
// undeclared and the event is thrown.
VXIMap *Interpreter::namelistMap(Session &s, const std::wstring &names) {
  MapHandle m(VXIMapCreate());
  for (auto &n : words(names)) {
    VXIValue *v = nullptr;
    VXIjsiResult rc = m_r.jsi->GetVar(m_r.jsi, s.js, n.c_str(), &v);
    if (rc == VXIjsi_RESULT_NON_FATAL_ERROR || rc == VXIjsi_RESULT_INVALID_ARGUMENT)
      throwEvent(L"error.semantic", L"namelist: " + n + L" is not declared");
    // A declared variable with no value leaves v null and is sent as an empty string. The map
    // takes v over, so it is not destroyed here.
    VXIMapSetProperty(m.get(), n.c_str(), v ? v : asValue(VXIStringCreate(L"")));
  }
  return m.release();
}

void Interpreter::runScript(Session &s, const XmlNode &n) {
  std::wstring code;
  if (n.attr(L"src")) {
    // The element is passed along, so src resolves against the document the script stands in: a
    // script of the application root is found relative to the root, whichever leaf is active.
    Fetch f = fetch(s, n.get(L"src"), s.urlOf(&n), false, nullptr, L"", &n);
    if (f.rc != VXIinet_RESULT_SUCCESS) throwEvent(fetchError(f), n.get(L"src"));
    code = fromUtf8(f.bytes);
  } else {
    code = n.allText();
  }
  if (m_r.jsi->EvalScript(m_r.jsi, s.js, code.c_str(), nullptr) != VXIjsi_RESULT_SUCCESS)
    throwEvent(L"error.semantic", m_r.jsi->GetLastError(m_r.jsi, s.js));
}

void Interpreter::throwEvent(const std::wstring &name, const std::wstring &message) {
  // Never returns. Callers count on that: several go on to use a handle or a result they have just
  // checked with this call.
  throw ThrowSignal{{name, message}};
}

// ---------------------------------------------------------------------------
// Properties: defaults, then document, dialog and item <property> elements.

namespace {

// The <property> elements of holder into props (a later one over an earlier).
template <class Map>
void takeProperties(const XmlNode *holder, Map &props) {
  if (!holder) return;
  for (auto &k : holder->kids)
    if (k->name == L"property" && k->attr(L"name")) props[k->get(L"name")] = k->get(L"value");
}

// A property's value: the pages' own, else the default; null when neither has it.
template <class Map>
const std::wstring *propertyOf(const Map &own, const Map &defaults, const wchar_t *name) {
  auto it = own.find(name);
  // The pointer leads into one of the two maps and is good only while that map is unchanged.
  if (it != own.end()) return &it->second;
  auto dit = defaults.find(name);
  return dit == defaults.end() ? nullptr : &dit->second;
}

}  // namespace

MapHandle Interpreter::properties(Session &s, const Dialog *d, const XmlNode *item) {
  // What the pages set, over the defaults; the defaults are read in place
  // (a prompt, a grammar and a field each ask, on every call).
  Defaults own;
  // From widest to narrowest, so a later holder overrides: timeout 5s in the root and 2s on the
  // field leave 2s. Null holders are skipped.
  const XmlNode *holders[] = {s.appRoot.get(), s.doc.get(), d ? d->node : nullptr, item};
  for (const XmlNode *holder : holders) takeProperties(holder, own);
  const Defaults &base = *m_defaults;
  auto find = [&](const wchar_t *name) { return propertyOf(own, base, name); };
  MapHandle m(VXIMapCreate());
  // In name order, as one merged map would give them; a page's value wins.
  auto o = own.begin();
  // Walks two sorted maps side by side. With defaults {bargein, timeout} and page values {maxage,
  // timeout}, bargein comes from the defaults, maxage from the page, and timeout from the page
  // with the default passed over.
  for (auto b = base.begin(); b != base.end() || o != own.end();) {
    if (o == own.end() || (b != base.end() && b->first < o->first)) {
      setString(m.get(), b->first, b->second);
      ++b;
      continue;
    }
    if (b != base.end() && b->first == o->first) ++b;
    setString(m.get(), o->first, o->second);
    ++o;
  }
  std::wstring lang = s.doc ? s.doc->get(L"xml:lang", L"en-US") : L"en-US";
  // Written after the properties, so the document's language replaces a <property> that happens to
  // be named xml:lang.
  setString(m.get(), L"xml:lang", lang);
  // This key starts with a blank and holds the URL the document came from; the page's xml:base
  // goes under "base" without one, so neither overwrites the other.
  setString(m.get(), L" base", s.docUrl);
  if (s.doc && s.doc->attr(L"xml:base")) setString(m.get(), L"base", s.doc->get(L"xml:base"));
  static const std::pair<const wchar_t *, const wchar_t *> times[] = {
      {L"timeout", L"vxi.rec.timeout"},
      {L"interdigittimeout", L"vxi.rec.timeoutInterdigit"},
      {L"termtimeout", L"vxi.rec.timeoutTerminator"},
      {L"completetimeout", L"vxi.rec.timeoutComplete"},
      {L"incompletetimeout", L"vxi.rec.timeoutIncomplete"},
      {L"maxspeechtimeout", L"vxi.rec.maxSpeechTimeout"}};
  for (auto &[from, to] : times) {
    const std::wstring *value = find(from);
    // A missing or unreadable time gives -1 and sets no key, while "0s" gives 0 and is passed on.
    // "3s" for interdigittimeout becomes vxi.rec.timeoutInterdigit = 3000.
    const long ms = value != nullptr ? timeMs(*value) : -1;
    if (ms >= 0) setInt(m.get(), to, ms);
  }
  static const std::pair<const wchar_t *, const wchar_t *> texts[] = {
      {L"termchar", L"vxi.rec.terminatorChar"},
      {L"confidencelevel", L"vxi.rec.confidenceLevel"},
      {L"sensitivity", L"vxi.rec.sensitivity"},
      {L"speedvsaccuracy", L"vxi.rec.speedVsAccuracy"}};
  for (auto &[from, to] : texts)
    if (const std::wstring *value = find(from)) setString(m.get(), to, *value);
  setString(m.get(), L"vxi.rec.language", lang);
  return m;
}

// ---------------------------------------------------------------------------
// Fetching documents

Interpreter::Fetch Interpreter::fetch(Session &s, const std::wstring &uri, const std::wstring &base, bool post,
                                      const VXIMap *args, const std::wstring &enctype, const XmlNode *element) {
  Fetch f;
  MapHandle props(VXIMapCreate());
  // What an element names resolves against, and has the rights of, the
  // document it is in; base is for what no element names (a first document,
  // the root its leaf names).
  const std::wstring &from = element ? s.urlOf(element) : base;
  setString(props.get(), INET_URL_BASE, from);
  // The element's fetch attributes, else the document's properties, else the defaults.
  Defaults own;
  // Only the root and the document are asked: a fetch knows its element but not the dialog, so a
  // <property> inside a form has no effect on it.
  for (const XmlNode *holder : {s.appRoot.get(), s.doc.get()}) takeProperties(holder, own);
  auto property = [&](const wchar_t *name) -> std::wstring {
    const std::wstring *value = propertyOf(own, *m_defaults, name);
    return value != nullptr ? *value : L"";
  };
  // An attribute that is present wins even when it is empty; the property is looked up only when
  // the attribute is missing.
  auto setting = [&](const wchar_t *attr, const wchar_t *name) -> std::wstring {
    if (element && element->attr(attr)) return element->get(attr);
    return property(name);
  };
  // fetchtimeout "0s": nothing is waited for (a network fetch times out at once).
  long ms = timeMs(setting(L"fetchtimeout", L"fetchtimeout"));
  // An unreadable time leaves the key out, so no limit of ours reaches the fetcher.
  if (ms >= 0) setInt(props.get(), INET_TIMEOUT_IO, ms);
  setInt(props.get(), INET_MAX_BYTES, kDocumentMaxBytes);
  bool script = element && element->name == L"script";
  // A document asked for by the page plays its fetch audio while it comes.
  if (element && !script)
    playFetchAudio(s, setting(L"fetchaudio", L"fetchaudio"), setting(L"fetchaudiodelay", L"fetchaudiodelay"),
                   setting(L"fetchaudiominimum", L"fetchaudiominimum"), property(L"bargein"), from, element);
  // A script and a page use different properties for the same attribute: maxage on a <script>
  // falls back to scriptmaxage, elsewhere to documentmaxage.
  std::wstring maxage = setting(L"maxage", script ? L"scriptmaxage" : L"documentmaxage");
  std::wstring maxstale = setting(L"maxstale", script ? L"scriptmaxstale" : L"documentmaxstale");
  // maxage and maxstale are whole seconds
  if (!maxage.empty()) setInt(props.get(), INET_MAXAGE, wcstol(maxage.c_str(), nullptr, 10));
  if (!maxstale.empty()) setInt(props.get(), INET_MAXSTALE, wcstol(maxstale.c_str(), nullptr, 10));
  if (args && VXIMapNumProperties(args) > 0)
    VXIMapSetProperty(props.get(), INET_URL_QUERY_ARGS, asValue(VXIMapClone(args)));
  if (!enctype.empty()) setString(props.get(), INET_SUBMIT_MIME_TYPE, enctype);
  // A fetch started while the caller is there ends when the caller hangs
  // up (or the run stops): the page hears of it then, not at fetchtimeout.
  FetchWatch watch{this};
  // props carries only the address of this struct, which in turn holds the address of watch. Both
  // are locals that stay in place until the stream has been read and closed.
  const VXIinetGiveUp giveUp{&Interpreter::fetchGivenUp, &watch};
  // After a hangup a page may still submit what it gathered. With the watch installed such a fetch
  // would be given up at its first check, as the line is no longer active.
  if (!s.hungUp)
    VXIMapSetProperty(props.get(), INET_GIVE_UP,
                      reinterpret_cast<VXIValue *>(VXIPtrCreate(const_cast<VXIinetGiveUp *>(&giveUp))));
  MapHandle info(VXIMapCreate());
  VXIinetStream *stream = nullptr;
  f.rc = m_r.inet->Open(m_r.inet, L"vxi", uri.c_str(), post ? INET_METHOD_POST : INET_METHOD_GET, nullptr,
                        INET_MODE_READ, props.get(), info.get(), &stream);
  // Set only when the fetch failed and the watch saw the line go. A hangup during a fetch that
  // succeeded is left for the next checkpoint.
  f.hungUp = f.rc != VXIinet_RESULT_SUCCESS && watch.hungUp;
  f.status = (long)getInt(info.get(), INET_INFO_HTTP_STATUS, 0);
  // Falls back to the URI as asked for when the fetcher reports no absolute name.
  f.url = getString(info.get(), INET_INFO_ABSOLUTE_NAME, uri);
  if (f.rc != VXIinet_RESULT_SUCCESS) return f;
  VXIbyte buf[8192];
  VXIulong n = 0;
  VXIinetResult r;
  do {
    r = m_r.inet->Read(m_r.inet, buf, sizeof buf, &n, stream);
    // Bytes are appended before the result is examined, so data that arrives together with the end
    // of the stream is kept.
    f.bytes.append(reinterpret_cast<char *>(buf), n);
  } while (r == VXIinet_RESULT_SUCCESS);
  m_r.inet->Close(m_r.inet, &stream);
  // END_OF_STREAM is the only good way out of the loop; any other result turns the fetch into a
  // failure even though some bytes arrived.
  if (r != VXIinet_RESULT_END_OF_STREAM) f.rc = r;
  // Summed over all documents and scripts of a run, subdialogs included; run compares it with
  // kGiveBackBytes at the end.
  m_fetchedBytes += f.bytes.size();
  return f;
}

void Interpreter::playFetchAudio(Session &s, const std::wstring &given, const std::wstring &delay,
                                 const std::wstring &minimum, const std::wstring &bargein, const std::wstring &base,
                                 const XmlNode *element) {
  // Fetch audio is optional: without a source, a prompt service or its PlayFiller entry, the fetch
  // goes on in silence.
  if (given.empty() || !m_r.prompt || !m_r.prompt->PlayFiller) return;
  std::wstring src;
  if (!platformUri(s, given, src, element)) return;  // the fetch goes on without it
  MapHandle props(VXIMapCreate());
  if (!delay.empty()) setString(props.get(), L"fetchaudiodelay", delay);
  if (!bargein.empty()) setString(props.get(), L"bargein", bargein);
  setString(props.get(), L"base", base);
  // An unreadable minimum gives -1, which is raised to 0 here.
  const long least = minimum.empty() ? 0 : std::max(timeMs(minimum), 0L);
  m_r.prompt->PlayFiller(m_r.prompt, nullptr, src.c_str(), nullptr, props.get(), least);
}

// Asked by the fetcher while it waits; true ends the fetch. user is the FetchWatch of that one
// fetch.
VXIbool Interpreter::fetchGivenUp(void *user) {
  auto *watch = static_cast<FetchWatch *>(user);
  Interpreter *self = watch->self;
  // A stop ends the fetch but leaves hungUp false, so that loadDocument does not report a hangup
  // that did not happen.
  if (self->m_stop) return true;
  if (!self->m_r.tel) return false;
  VXItelStatus st = VXItel_STATUS_ACTIVE;
  self->m_r.tel->GetStatus(self->m_r.tel, &st);
  watch->hungUp = st != VXItel_STATUS_ACTIVE;
  return watch->hungUp;
}

// Returns false when the page may not name the resource. out then still holds the raw src, so a
// caller has to look at the result before using it.
bool Interpreter::platformUri(const Session &s, const std::wstring &src, std::wstring &out, const XmlNode *element) {
  const XmlNode *doc = s.documentOf(element);
  std::string origin = toUtf8(s.urlOf(element));
  std::string base = origin;
  // xml:base may itself be relative, so it is resolved against the place the document came from.
  if (doc && doc->attr(L"xml:base")) base = VxiUri::resolve(origin, toUtf8(doc->get(L"xml:base")));
  out = src;
  // The platform resolves a local leaf's names against the leaf; a root's
  // names are made whole here, against the root.
  if (!VxiUri::isRemote(origin) && !VxiUri::isRemote(base) && !s.inRoot(element)) return true;
  std::string absolute = VxiUri::resolve(base, toUtf8(src));
  // Rights are judged by origin and not by base: an xml:base written in the page changes where
  // names lead but not what the page may reach.
  if (!VxiUri::allowedFrom(origin, absolute)) {
    error(312, L"%ls refused: a page from the network may not name a local file", src);
    return false;
  }
  out = fromUtf8(absolute);
  return true;
}

std::wstring Interpreter::platformUri(const Session &s, const std::wstring &src, const XmlNode *element) {
  std::wstring out;
  // The variant for page content: a refused name becomes error.badfetch, whereas playFetchAudio
  // uses the other one and simply does without the audio.
  if (!platformUri(s, src, out, element)) throwEvent(L"error.badfetch", src);
  return out;
}

// Called after a match, a recording, a transfer or an object result. It restarts the two limits
// that stop a page looping without a caller's part in it.
void Interpreter::heardInput(Session &s) {
  s.selections = 0;
  s.documents = 0;
}

// Gives nothing while the budget lasts. The first 100 documents pass and the 101st gets the event;
// input or a played prompt sets the count back to 0.
std::optional<VxiEvent> Interpreter::countDocument(Session &s, const std::wstring &uri) {
  if (++s.documents <= kDocumentBudget) return std::nullopt;
  std::wstring what = std::to_wstring(kDocumentBudget) + L" documents fetched without input";
  error(342, L"%ls", what + L", not fetching " + uri);
  return VxiEvent{L"error.semantic", what};
}

std::wstring Interpreter::fetchError(const Fetch &f) const {
  // Status 404 gives "error.badfetch.http.404", which a handler for "error.badfetch" also takes. A
  // failure without an HTTP status keeps 0 and gets the plain name.
  if (f.status >= 400) return L"error.badfetch.http." + std::to_wstring(f.status);
  return L"error.badfetch";
}

// On failure err holds the event name, and the caller decides what becomes of it: runDialog makes
// it pending, others throw it.
bool Interpreter::loadDocument(Session &s, const std::wstring &uri, const std::wstring &base, bool post,
                               const VXIMap *args, const std::wstring &enctype, std::unique_ptr<XmlNode> &doc,
                               std::wstring &url, std::wstring &err, VXIinterpreterResult *topRc,
                               const XmlNode *element) {
  Fetch f = fetch(s, uri, base, post, args, enctype, element);
  if (f.rc != VXIinet_RESULT_SUCCESS) {
    err = fetchError(f);
    if (f.hungUp) {
      // What the page hears is the hangup (once, as checkpoint would).
      s.hungUp = true;
      err = L"connection.disconnect.hangup";
    }
    // Only run passes topRc, for its first document, where no dialog exists yet to hear an event
    // and the reason has to go back as a result code.
    if (topRc)
      *topRc = f.rc == VXIinet_RESULT_FETCH_TIMEOUT ? VXIinterp_RESULT_FETCH_TIMEOUT : VXIinterp_RESULT_FETCH_ERROR;
    error(310, L"cannot fetch %ls", uri);
    return false;
  }
  url = f.url;
  // The bytes are logged before they are parsed, so a malformed page is on record too.
  if (m_r.log && m_r.log->ContentOpen) {
    VXIString *key = nullptr, *value = nullptr;
    VXIlogStream *stream = nullptr;
    if (m_r.log->ContentOpen(m_r.log, L"vxi", L"text/xml", &key, &value, &stream) == VXIlog_RESULT_SUCCESS) {
      VXIulong written = 0;
      if (m_r.log->ContentWrite)
        m_r.log->ContentWrite(m_r.log, reinterpret_cast<const VXIbyte *>(f.bytes.data()), f.bytes.size(), &written, stream);
      if (m_r.log->ContentClose) m_r.log->ContentClose(m_r.log, &stream);
    }
    VXIStringDestroy(&key);
    VXIStringDestroy(&value);
  }
  std::wstring perr;
  if (!XmlTree::parse(f.bytes, url, doc, perr) || doc->name != L"vxml") {
    // perr is empty when the parse itself succeeded and only the document element was wrong.
    if (perr.empty()) perr = L"document element is not vxml";
    error(311, L"malformed document: %ls", perr);
    err = L"error.badfetch";
    if (topRc) *topRc = VXIinterp_RESULT_INVALID_DOCUMENT;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Run

VXIinterpreterResult Interpreter::run(const VXIchar *name, const VXIchar *sessionScript, VXIValue **result) {
  // Only the script engine and the fetcher are required. Prompt, recognizer, telephony, object and
  // log services may be missing and are tested where they are used.
  if (!name || !m_r.jsi || !m_r.inet) return VXIinterp_RESULT_INVALID_ARGUMENT;
  if (result) *result = nullptr;
  m_fetchedBytes = 0;
  Session s;
  if (m_r.jsi->CreateContext(m_r.jsi, &s.js) != VXIjsi_RESULT_SUCCESS) return VXIinterp_RESULT_FAILURE;
  s.sessionScript = sessionScript ? sessionScript : L"";
  // A failing session script is logged and the run goes on without what it would have set.
  if (!s.sessionScript.empty() &&
      m_r.jsi->EvalScript(m_r.jsi, s.js, s.sessionScript.c_str(), nullptr) != VXIjsi_RESULT_SUCCESS)
    error(320, L"session script: %ls", m_r.jsi->GetLastError(m_r.jsi, s.js));
  VXIinterpreterResult rc = VXIinterp_RESULT_SUCCESS;
  ValueHandle value;
  std::unique_ptr<XmlNode> doc;
  std::wstring url, err, target = name, dialogId;
  // "menu.vxml#main" is fetched as "menu.vxml" and entered at the dialog "main"; without a
  // fragment dialogId stays empty and the first dialog is taken.
  size_t hash = target.find(L'#');
  if (hash != std::wstring::npos) {
    dialogId = target.substr(hash + 1);
    target = target.substr(0, hash);
  }
  if (!loadDocument(s, target, L"", false, nullptr, L"", doc, url, err, &rc)) {
    m_r.jsi->DestroyContext(m_r.jsi, &s.js);
    // A stop request is used up by the run it ended; left set, it would end the next run at its
    // first checkpoint.
    m_stop = false;
    return rc;
  }
  rc = runDocuments(s, std::move(doc), url, dialogId, nullptr, value);
  // A stopped run must come back at once, so it does not wait for what is still playing.
  if (rc != VXIinterp_RESULT_STOPPED) {
    // waitPrompts throws when prompt audio failed. No dialog is left to handle that, and a signal
    // must not escape through the C interface above.
    try {
      waitPrompts(s);  // a run's end waits for its prompts
    } catch (...) {
    }
  }
  m_r.jsi->ClearScopes(m_r.jsi, s.js);
  m_r.jsi->DestroyContext(m_r.jsi, &s.js);  // collects the run's garbage
  m_stop = false;
  // Ownership of the value passes to the caller. If no result was asked for, the handle frees it.
  if (result) *result = value.release();
  s = Session{};  // the documents go before the memory is given back
  if (m_fetchedBytes >= kGiveBackBytes) giveBackMemory();
  return rc;
}

// Works in document order in whatever scope was pushed last, so a script can use the variables
// declared before it.
void Interpreter::initScopeContent(Session &s, const XmlNode &parent) {
  for (auto &k : parent.kids) {
    if (k->name == L"var") declare(s, k->get(L"name"), k->get(L"expr"));
    else if (k->name == L"script") runScript(s, *k);
  }
}

void Interpreter::enterApplication(Session &s, const XmlNode &doc, const std::wstring &url) {
  std::wstring app = doc.get(L"application");
  // The same root named from another folder is another root.
  std::wstring appName = app.empty() ? L"" : fromUtf8(VxiUri::resolve(toUtf8(url), toUtf8(app)));
  std::wstring appUrl;
  std::unique_ptr<XmlNode> root;
  // Leaves that name the same root share its variables; the comparison uses the absolute name
  // worked out above.
  bool sameApp = !app.empty() && s.appRoot && s.appName == appName;
  if (!app.empty() && !sameApp) {
    std::wstring err;
    // The new root is fetched before anything of the old application is touched. s.appRoot is
    // replaced only after that succeeded.
    if (!loadDocument(s, app, url, false, nullptr, L"", root, appUrl, err, nullptr)) throwEvent(err, app);
  }
  // The scopes are application, then document on top. Within one application only the document
  // scope goes and application variables live on; otherwise everything is cleared. A page that
  // names no root still gets an application scope, with nothing from a root in it.
  if (sameApp) {
    m_r.jsi->PopScope(m_r.jsi, s.js);  // the old document
  } else {
    m_r.jsi->ClearScopes(m_r.jsi, s.js);
    m_r.jsi->PushScope(m_r.jsi, s.js, L"application");
    m_r.jsi->CreateVarExpr(m_r.jsi, s.js, L"lastresult$", nullptr);
    s.appRoot = std::move(root);
    s.appName = appName;
    // Has to be set before initScopeContent runs, because a script in the root resolves its src
    // through urlOf, which returns appUrl for root elements.
    s.appUrl = appUrl;  // the root's base and rights: where it came from
    if (s.appRoot) initScopeContent(s, *s.appRoot);
  }
  m_r.jsi->PushScope(m_r.jsi, s.js, L"document");
}

VXIinterpreterResult Interpreter::runDocuments(Session &s, std::unique_ptr<XmlNode> doc, std::wstring url,
                                               std::wstring dialogId, const VXIMap *params, ValueHandle &result) {
  try {
    while (true) {
      // Frees the previous page. runDialog has returned by now, so none of its items or grammars
      // point into the old tree any more.
      s.doc = std::move(doc);
      s.docUrl = url;
      try {
        enterApplication(s, *s.doc, url);
        initScopeContent(s, *s.doc);
      } catch (ThrowSignal &t) {
        // No dialog is running yet, so no handler can take the event and the run ends as a
        // failure.
        error(330, L"document set-up failed: %ls", t.ev.name);
        return VXIinterp_RESULT_FAILURE;
      }
      while (true) {
        const XmlNode *dialog = nullptr;
        for (auto &k : s.doc->kids) {
          if (k->name != L"form" && k->name != L"menu") continue;
          // An empty id takes the first form or menu in the document; otherwise the first one
          // whose id is equal.
          if (dialogId.empty() || k->get(L"id") == dialogId) {
            dialog = k.get();
            break;
          }
        }
        if (!dialog) {
          error(331, L"no dialog %ls", dialogId);
          return VXIinterp_RESULT_FAILURE;
        }
        Outcome o = runDialog(s, *dialog, params);
        // Subdialog parameters belong to the first dialog entered and not to those it leads to.
        params = nullptr;
        if (o.kind == Outcome::End) return VXIinterp_RESULT_SUCCESS;
        // Stays in the inner loop, so the document is neither fetched nor set up again and its
        // variables keep their values.
        if (o.kind == Outcome::NextDialog) {
          dialogId = o.dialogId;
          continue;
        }
        doc = std::move(o.doc);
        url = o.url;
        dialogId = o.dialogId;
        break;
      }
    }
  } catch (ExitSignal &e) {
    // ReturnSignal is not caught here, so that it reaches the runSubdialog which started these
    // documents.
    result = std::move(e.value);
    return e.rc;
  } catch (StopSignal &) {
    return VXIinterp_RESULT_STOPPED;
  }
}

// ---------------------------------------------------------------------------
// Dialogs: the form interpretation algorithm

Interpreter::Outcome Interpreter::runDialog(Session &s, const XmlNode &node, const VXIMap *params) {
  Dialog d;
  d.node = &node;
  d.isMenu = node.name == L"menu";
  int anon = 0;
  if (d.isMenu) {
    Item it;
    it.node = &node;
    // The whole menu becomes one item, which lets the loop below treat forms and menus alike.
    it.name = L"$menu";
    d.items.push_back(std::move(it));
  } else {
    for (auto &k : node.kids) {
      if (!isFormItem(k->name)) continue;
      Item it;
      it.node = k.get();
      // The fallback name is built for each item, named or not, so the counter advances every
      // time: a block, a field named "city" and another block become $item1, city and $item3. The
      // names also serve as script variables that mark an item as visited.
      it.name = k->get(L"name", L"$item" + std::to_wstring(++anon));
      d.items.push_back(std::move(it));
    }
  }
  m_r.jsi->PushScope(m_r.jsi, s.js, L"dialog");
  // Runs on every way out, exit and stop signals included, so grammars are freed and the dialog
  // scope popped even when the stack unwinds.
  struct ScopeGuard {
    Interpreter *self;
    Session &s;
    Dialog &d;
    ~ScopeGuard() {
      self->freeGrammars(s, d);
      self->m_r.jsi->PopScope(self->m_r.jsi, s.js);
    }
  } guard{this, s, d};

  std::optional<VxiEvent> pending;
  // Runs one step and sorts out what it threw. An Outcome means the dialog is to be left; nothing
  // means carry on, after looking at pending. Exit, return and stop signals are not caught and
  // leave the dialog.
  auto guarded = [&](auto &&fn) -> std::optional<Outcome> {
    try {
      fn();
    } catch (ThrowSignal &t) {
      pending = t.ev;
    } catch (GotoSignal &g) {
      if (!g.item.empty()) {
        // The item is only noted here; the next selection checks that it exists.
        d.nextItem = g.item;
        return std::nullopt;
      }
      std::wstring uri = g.uri;
      // "#other" moves inside this document without a fetch. A submit goes to the fetcher even
      // then, because its arguments have to be sent.
      if (!g.submit && !uri.empty() && uri[0] == L'#') {
        Outcome o;
        o.kind = Outcome::NextDialog;
        o.dialogId = uri.substr(1);
        return o;
      }
      Outcome o;
      o.kind = Outcome::NextDocument;
      size_t hash = uri.find(L'#');
      if (hash != std::wstring::npos) {
        o.dialogId = uri.substr(hash + 1);
        uri = uri.substr(0, hash);
      }
      // The assignment is intended: over budget, pending gets the event and this dialog handles
      // it; otherwise pending is left empty.
      if ((pending = countDocument(s, uri))) return std::nullopt;
      std::wstring err;
      if (!loadDocument(s, uri, s.docUrl, g.submit && lower(g.method) == L"post", g.args.get(), g.enctype, o.doc,
                        o.url, err, nullptr, g.element)) {
        // The current page is still whole, since the new one was loaded into o first, so its own
        // handlers can deal with the failure.
        pending = VxiEvent{err, uri};
        return std::nullopt;
      }
      return o;
    }
    return std::nullopt;
  };

  if (auto o = guarded([&] {
        // Each item's variable is declared first. One whose expr gives it a value counts as filled
        // and is not visited until it is cleared.
        for (auto &it : d.items) declare(s, it.name, it.node->get(L"expr"));
        initScopeContent(s, node);
        if (params) {
          const VXIchar *k;
          const VXIValue *v;
          VXIMapIterator *iter = VXIMapGetFirstProperty(params, &k, &v);
          if (iter) {
            // Passed parameters come after the dialog's own variables and scripts, so a <var> of
            // the same name has its own value first and the caller's value after that.
            do m_r.jsi->CreateVarValue(m_r.jsi, s.js, k, v);
            while (VXIMapGetNextProperty(iter, &k, &v) == VXIvalue_RESULT_SUCCESS);
            VXIMapIteratorDestroy(&iter);
          }
        }
        // Loaded last, because a srcexpr may use the variables set up above.
        loadGrammars(s, d);
      }))
    return std::move(*o);

  Item *current = nullptr;
  while (true) {
    if (pending) {
      // Copied and cleared before dispatch, since the handler may throw again and put a new event
      // into pending.
      VxiEvent ev = *pending;
      pending.reset();
      // Shares its counter with item selection. Only input resets it, so a handler that keeps
      // throwing its own event is ended too.
      if (++s.selections > 10000) {  // handlers that throw again and again
        error(340, L"%ls", L"10000 events handled without input: ending the run");
        throw ExitSignal{VXIinterp_RESULT_FAILURE, nullptr};
      }
      if (auto o = guarded([&] { dispatchEvent(s, d, current, ev); })) return std::move(*o);
      continue;
    }
    // Looks for a stop, a queued event or a hangup before each selection, so none of them waits
    // for the form to come to an input.
    if (auto o = guarded([&] { checkpoint(s); })) return std::move(*o);
    if (pending) continue;
    if (++s.selections > 10000) {
      error(340, L"%ls", L"10000 form items selected without input: ending the run");
      throw ExitSignal{VXIinterp_RESULT_FAILURE, nullptr};
    }
    // Select: the named next item, else the first whose variable is undefined and whose cond holds.
    current = nullptr;
    auto o = guarded([&] {
      if (!d.nextItem.empty()) {
        for (auto &it : d.items)
          if (it.name == d.nextItem) current = &it;
        if (!current) throwEvent(L"error.badfetch", L"no item " + d.nextItem);
        d.nextItem.clear();
        return;
      }
      for (auto &it : d.items) {
        VXIValue *v = nullptr;
        VXIjsiResult rc = m_r.jsi->GetVar(m_r.jsi, s.js, it.name.c_str(), &v);
        VXIValueDestroy(&v);
        // Any value at all counts as filled, false and the empty string included; only an
        // undefined variable makes the item eligible.
        if (rc != VXIjsi_RESULT_UNDEFINED) continue;
        // A cond that is false now is tried again on the next pass, so an item can become eligible
        // later in the form.
        if (!isTrue(s, it.node->get(L"cond"))) continue;
        current = &it;
        return;
      }
    });
    if (o) return std::move(*o);
    if (pending) continue;
    // Outcome starts as End, so a form with nothing left to visit ends the run successfully.
    if (!current) return Outcome{};  // the form is done
    // After a hangup the loop keeps going so that blocks can do their closing work, but there is
    // no one left to answer an input item.
    if (s.hungUp && isInputItem(current->node->name)) throw ExitSignal{VXIinterp_RESULT_SUCCESS, nullptr};
    Item *item = current;
    if (auto o2 = guarded([&] { executeItem(s, d, *item); })) return std::move(*o2);
  }
}

void Interpreter::checkpoint(Session &s) {
  // The order sets the priority: a stop beats queued events, and those beat the state of the line.
  if (m_stop) throw StopSignal{};
  {
    std::lock_guard<std::mutex> g(m_eventLock);
    if (!m_events.empty()) {
      VxiEvent ev = m_events.front();
      // Taken off before the throw, otherwise the same event would be raised at each later
      // checkpoint. The lock guard releases the lock as the signal leaves.
      m_events.pop_front();
      throw ThrowSignal{ev};
    }
  }
  checkLine(s);
}

void Interpreter::checkLine(Session &s) {
  if (s.hungUp || !m_r.tel) return;
  VXItelStatus st = VXItel_STATUS_ACTIVE;
  m_r.tel->GetStatus(m_r.tel, &st);
  if (st != VXItel_STATUS_ACTIVE) {
    // Set before the throw, so the page hears of the hangup once and its handlers can run without
    // being interrupted by it again.
    s.hungUp = true;
    throwEvent(L"connection.disconnect.hangup");
  }
}

void Interpreter::dispatchEvent(Session &s, Dialog &d, Item *item, const VxiEvent &ev) {
  // The count belongs to the item and the exact event name. With no item selected, as during
  // dialog set-up, it is 1.
  int count = item ? ++item->eventCounts[ev.name] : 1;
  // From the innermost holder outwards. For a menu the item's node is the dialog itself, so the
  // second place stays empty to avoid searching it twice.
  const XmlNode *holders[] = {item ? item->node : nullptr, d.isMenu ? nullptr : d.node, s.doc.get(), s.appRoot.get()};
  const XmlNode *chosen = nullptr;
  for (const XmlNode *h : holders) {
    if (!h) continue;
    int best = -1;
    for (auto &k : h->kids) {
      if (!isCatch(k->name) || !eventMatches(ev.name, catchNames(*k))) continue;
      int c = k->attr(L"count") ? std::max(1, int(wcstol(k->get(L"count").c_str(), nullptr, 10))) : 1;
      // The highest count not above the event's wins, and the first in the document wins a tie.
      // With handlers for counts 1 and 3, the first and second noinput go to the former, the third
      // to the latter.
      if (c > count || c <= best) continue;
      // Evaluated last, only for a handler that would otherwise win.
      if (!isTrue(s, k->get(L"cond"))) continue;
      best = c;
      chosen = k.get();
    }
    // One match in an inner holder hides all handlers further out, even those with a better count.
    if (chosen) break;
  }
  log(L"event %ls", ev.name);
  if (!chosen) {
    if (ev.name == L"noinput" || ev.name == L"nomatch" || ev.name == L"help" || ev.name == L"maxspeechtimeout")
      return;  // the platform's default: reprompt
    // An unhandled error ends the run as a failure. Other events, a hangup for one, end it as a
    // success, after the queued prompts have been played.
    bool failure = ev.name.rfind(L"error", 0) == 0;
    error(341, L"uncaught event %ls", ev.name + (ev.message.empty() ? L"" : L": " + ev.message));
    waitPrompts(s);
    throw ExitSignal{failure ? VXIinterp_RESULT_FAILURE : VXIinterp_RESULT_SUCCESS, nullptr};
  }
  m_r.jsi->PushScope(m_r.jsi, s.js, L"");
  // Pops the handler's scope also when the handler leaves by a goto, exit or throw, so _event and
  // _message do not linger in the dialog.
  struct Pop {
    Interpreter *self;
    Session &s;
    ~Pop() { self->m_r.jsi->PopScope(self->m_r.jsi, s.js); }
  } pop{this, s};
  VXIString *n = VXIStringCreate(ev.name.c_str());
  m_r.jsi->CreateVarValue(m_r.jsi, s.js, L"_event", asValue(n));
  VXIStringDestroy(&n);
  VXIString *m = VXIStringCreate(ev.message.c_str());
  m_r.jsi->CreateVarValue(m_r.jsi, s.js, L"_message", asValue(m));
  VXIStringDestroy(&m);
  d.reprompted = false;
  execute(s, *chosen, &d);
  // Reached only when the handler ran to its end. Without <reprompt> the next item visited stays
  // silent, unless it is a block, whose own content is still spoken.
  d.quiet = !d.reprompted;
}

// ---------------------------------------------------------------------------
// Form items

void Interpreter::executeItem(Session &s, Dialog &d, Item &item) {
  const std::wstring &kind = item.node->name;
  // Counts silent visits too, and does so before prompts are chosen, so the first visit looks for
  // count 1.
  ++item.promptCount;
  bool quiet = d.quiet;
  // Spent by the first item visited after the handler, whatever its kind.
  d.quiet = false;
  if (kind == L"block") {
    VXIBoolean *t = VXIBooleanCreate(1);
    // The variable is set before the content runs. A block that throws or jumps to another item
    // therefore counts as visited and is not entered again.
    assign(s, item.name, asValue(t));
    VXIBooleanDestroy(&t);
    execute(s, *item.node, &d);
    return;
  }
  if (kind == L"initial") {
    VXIBoolean *t = VXIBooleanCreate(1);
    assign(s, item.name, asValue(t));
    VXIBooleanDestroy(&t);
    return;
  }
  if (!quiet) queuePrompts(s, *item.node, item.promptCount, &d);
  if (kind == L"field" || kind == L"menu") runField(s, d, item);
  else if (kind == L"record") runRecord(s, d, item);
  else if (kind == L"transfer") runTransfer(s, d, item);
  else if (kind == L"object") runObject(s, d, item);
  else if (kind == L"subdialog") runSubdialog(s, d, item);
}

void Interpreter::queuePrompts(Session &s, const XmlNode &holder, int count, Dialog *d) {
  // Prompts whose count is the highest not above the item's prompt counter.
  int best = 0;
  for (auto &k : holder.kids) {
    if (k->name != L"prompt") continue;
    int c = k->attr(L"count") ? int(wcstol(k->get(L"count").c_str(), nullptr, 10)) : 1;
    // With prompts for counts 1 and 3, visit 2 picks 1 and visit 3 picks 3. A prompt whose cond
    // fails cannot raise best, so a lower count may win.
    if (c <= count && c > best && isTrue(s, k->get(L"cond"))) best = c;
  }
  for (auto &k : holder.kids) {
    // An <audio> directly inside the item has no count of its own and is queued on every visit, in
    // its place among the prompts.
    if (k->name == L"audio") queuePrompt(s, *k, d, true);
    if (k->name != L"prompt") continue;
    int c = k->attr(L"count") ? int(wcstol(k->get(L"count").c_str(), nullptr, 10)) : 1;
    // All prompts that share the chosen count are queued, not only the first. If none qualified,
    // best is 0.
    if (c == best && isTrue(s, k->get(L"cond"))) queuePrompt(s, *k, d, true);
  }
}

// Writes the children of n as synthesis markup, with expressions already evaluated. Recorded audio
// cannot be written as text, so it goes into refs under a name and the markup carries a mark with
// that name.
void Interpreter::buildSsml(Session &s, const XmlNode &n, std::wstring &out, VXIMap *refs) {
  for (auto &k : n.kids) {
    if (k->isText()) {
      out += xmlEscape(k->text);
    } else if (k->name == L"value") {
      out += xmlEscape(evalString(s, k->get(L"expr")));
    } else if (k->name == L"audio") {
      if (k->attr(L"expr")) {
        ValueHandle v = evalExpr(s, k->get(L"expr"));
        if (v && VXIValueGetType(v.get()) == VALUE_CONTENT) {
          // Numbered by what refs already holds: the first recording is vxi.audio.1, the second
          // vxi.audio.2.
          std::wstring mark = L"vxi.audio." + std::to_wstring(VXIMapNumProperties(refs) + 1);
          VXIMapSetProperty(refs, mark.c_str(), v.release());
          out += L"<mark name=\"" + mark + L"\"/>";
          // A recording is at hand and needs no fallback, so the element's children are left out.
          continue;
        }
        std::wstring src = platformUri(s, evalString(s, k->get(L"expr")), k.get());
        out += L"<audio src=\"" + xmlEscape(src) + L"\">";
      } else {
        out += L"<audio src=\"" + xmlEscape(platformUri(s, k->get(L"src"), k.get())) + L"\">";
      }
      // The children of <audio> stay inside the element, as the content to use when the source
      // cannot be played.
      buildSsml(s, *k, out, refs);
      out += L"</audio>";
    } else if (k->name == L"enumerate" || k->name == L"foreach") {
      // These elements are left out of the markup together with their children.
      continue;
    } else {
      out += L"<" + k->name;
      for (auto &[a, v] : k->attrs) out += L" " + a + L"=\"" + xmlEscape(v) + L"\"";
      if (k->kids.empty()) {
        out += L"/>";
        continue;
      }
      out += L">";
      buildSsml(s, *k, out, refs);
      out += L"</" + k->name + L">";
    }
  }
}

void Interpreter::queuePrompt(Session &s, const XmlNode &prompt, Dialog *d, bool) {
  if (!m_r.prompt) return;
  MapHandle props = properties(s, d, nullptr);
  // The prompt's own attribute is written over the bargein that came from the properties.
  if (prompt.attr(L"bargein")) setString(props.get(), PROMPT_BARGEIN, prompt.get(L"bargein"));
  // Owned here until the prompt's properties take it: an expression that
  // throws while the text is built leaves nothing behind.
  MapHandle refs(VXIMapCreate());
  std::wstring body;
  if (prompt.name == L"audio") {
    // An audio element outside a prompt is a prompt of its own.
    std::wstring inner;
    buildSsml(s, prompt, inner, refs.get());
    if (prompt.attr(L"expr")) {
      ValueHandle v = evalExpr(s, prompt.get(L"expr"));
      if (v && VXIValueGetType(v.get()) == VALUE_CONTENT) {
        // The body is now this mark alone and the inner text is dropped, so replacing an entry of
        // the same name made by a nested audio loses nothing that is still referred to.
        VXIMapSetProperty(refs.get(), L"vxi.audio.1", v.release());
        body = L"<mark name=\"vxi.audio.1\"/>";
      } else {
        body = L"<audio src=\"" + xmlEscape(platformUri(s, evalString(s, prompt.get(L"expr")), &prompt)) + L"\">" + inner +
               L"</audio>";
      }
    } else {
      body = L"<audio src=\"" + xmlEscape(platformUri(s, prompt.get(L"src"), &prompt)) + L"\">" + inner + L"</audio>";
    }
  } else {
    buildSsml(s, prompt, body, refs.get());
  }
  // release hands the map to props, which frees it with its other entries. It is attached only
  // when there is something in it.
  if (VXIMapNumProperties(refs.get()) > 0) VXIMapSetProperty(props.get(), PROMPT_AUDIO_REFS, asValue(refs.release()));
  std::wstring lang = getString(props.get(), L"xml:lang", L"en-US");
  std::wstring ssml = L"<?xml version='1.0'?><speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='" +
                      lang + L"'>" + trim(body) + L"</speak>";
  if (m_r.prompt->Queue(m_r.prompt, L"application/synthesis+ssml", nullptr, ssml.c_str(), props.get()) !=
      VXIprompt_RESULT_SUCCESS) {
    // A channel refuses prompts once the caller is gone: that is the
    // hangup, and after it (the page's own handlers) nothing plays.
    if (s.hungUp) return;
    checkLine(s);
    throwEvent(L"error.noresource", L"prompt refused");
  }
  s.promptsQueued = true;
}

// Starts what is queued without waiting for the end; runField relies on this to listen while the
// prompt plays.
void Interpreter::flushPrompts(Session &s) {
  if (!s.promptsQueued || !m_r.prompt) return;
  s.promptsQueued = false;
  s.played = true;
  m_r.prompt->Play(m_r.prompt);
}

// Starts what is queued and waits for it to end. Steps that must not overlap a prompt call this
// first, such as recording, transfer, submit and exit.
void Interpreter::waitPrompts(Session &s) {
  if (!m_r.prompt) return;
  flushPrompts(s);
  if (!s.played) return;  // nothing to wait for
  // Cleared before the wait and its throws, so a handler for failed audio does not wait for the
  // same playback a second time.
  s.played = false;
  s.documents = 0;  // the page took the caller's time: no busy loop
  VXIpromptResult played = VXIprompt_RESULT_SUCCESS;
  m_r.prompt->Wait(m_r.prompt, &played);
  if (played == VXIprompt_RESULT_FETCH_ERROR) throwEvent(L"error.badfetch", L"prompt audio");
  if (played == VXIprompt_RESULT_UNSUPPORTED) throwEvent(L"error.unsupported.language");
  if (played == VXIprompt_RESULT_TTS_SYNTAX_ERROR) throwEvent(L"error.semantic", L"prompt");
}

// Grammars: loaded on dialog entry, activated around each recognition, freed on exit.
void Interpreter::loadGrammars(Session &s, Dialog &d) {
  if (!m_r.rec) return;
  // Checks a load and files its handle. A throw leaves the grammars already filed in their
  // vectors, where the dialog's guard frees them.
  auto keep = [&](std::vector<VXIrecGrammar *> &to, VXIrecResult rc, VXIrecGrammar *g, const std::wstring &what) {
    if (rc == VXIrec_RESULT_UNSUPPORTED_FORMAT) throwEvent(L"error.unsupported.format", what);
    if (rc != VXIrec_RESULT_SUCCESS) throwEvent(L"error.badfetch", what);
    if (g) to.push_back(g);  // success without a handle: nothing to activate
  };
  auto loadElement = [&](std::vector<VXIrecGrammar *> &to, const XmlNode &g, const XmlNode *item) {
    MapHandle props = properties(s, &d, item);
    VXIrecGrammar *h = nullptr;
    if (g.attr(L"src") || g.attr(L"srcexpr")) {
      std::wstring src = platformUri(s, g.attr(L"src") ? g.get(L"src") : evalString(s, g.get(L"srcexpr")), &g);
      VXIrecResult rc = m_r.rec->LoadGrammarURI(m_r.rec, props.get(), g.get(L"type", REC_MIME_SRGS).c_str(), src.c_str(), nullptr, &h);
      keep(to, rc, h, src);
    } else {
      std::wstring text;
      // Writes the parsed grammar back as text for the recognizer, with the escapes the parser had
      // resolved put in again.
      std::function<void(const XmlNode &)> dump = [&](const XmlNode &n) {
        for (auto &k : n.kids) {
          if (k->isText()) {
            text += xmlEscape(k->text);
            continue;
          }
          text += L"<" + k->name;
          for (auto &[a, v] : k->attrs) text += L" " + a + L"=\"" + xmlEscape(v) + L"\"";
          text += L">";
          dump(*k);
          text += L"</" + k->name + L">";
        }
      };
      text = L"<grammar";
      for (auto &[a, v] : g.attrs) text += L" " + a + L"=\"" + xmlEscape(v) + L"\"";
      text += L">";
      dump(g);
      text += L"</grammar>";
      VXIrecResult rc = m_r.rec->LoadGrammarString(m_r.rec, props.get(), g.get(L"type", REC_MIME_SRGS).c_str(), text.c_str(), &h);
      keep(to, rc, h, L"inline grammar");
    }
  };
  auto loadOptions = [&](Item &it, const std::wstring &tag, bool menu) {
    MapHandle props = properties(s, &d, it.node);
    // Parallel lists: entry i of voiceVals is the result for phrase i of voice, likewise for the
    // two key lists, so both of a pair have to grow together.
    VectorHandle voice(VXIVectorCreate()), voiceVals(VXIVectorCreate()), dtmf(VXIVectorCreate()),
        dtmfVals(VXIVectorCreate()), accept(VXIVectorCreate());
    int n = 0;
    bool autoDtmf = menu && it.node->get(L"dtmf") == L"true";
    for (auto &k : it.node->kids) {
      if (k->name != tag) continue;
      ++n;
      // A choice is known by its number, which runField looks up in choiceByValue. An <option>
      // returns its value attribute, or its text when it has none.
      std::wstring value = menu ? std::to_wstring(n) : k->get(L"value", trim(k->allText()));
      if (menu) it.choiceByValue[value] = k.get();
      std::wstring text = trim(k->allText());
      if (!text.empty()) {
        VXIVectorAddElement(voice.get(), asValue(VXIStringCreate(text.c_str())));
        VXIVectorAddElement(voiceVals.get(), asValue(VXIStringCreate(value.c_str())));
        VXIVectorAddElement(accept.get(), asValue(VXIStringCreate(k->get(L"accept", L"exact").c_str())));
      }
      std::wstring key = k->get(L"dtmf");
      // Counts all choices, those with keys of their own included: if the first choice sets dtmf
      // "0", the second still gets "2". From the tenth on no single key is left.
      if (key.empty() && autoDtmf && n <= 9) key = std::to_wstring(n);
      if (!key.empty()) {
        VXIVectorAddElement(dtmf.get(), asValue(VXIStringCreate(key.c_str())));
        VXIVectorAddElement(dtmfVals.get(), asValue(VXIStringCreate(value.c_str())));
      }
    }
    VXIrecGrammar *h = nullptr;
    if (VXIVectorLength(voice.get())) {
      // The argument before the handle tells spoken phrases, 0, from key sequences, 1 in the call
      // below.
      VXIrecResult rc = m_r.rec->LoadGrammarOption(m_r.rec, props.get(), voice.get(), voiceVals.get(), accept.get(), 0, &h);
      keep(it.grammars, rc, h, L"options");
    }
    h = nullptr;
    if (VXIVectorLength(dtmf.get())) {
      VXIrecResult rc = m_r.rec->LoadGrammarOption(m_r.rec, props.get(), dtmf.get(), dtmfVals.get(), accept.get(), 1, &h);
      keep(it.grammars, rc, h, L"dtmf options");
    }
  };
  // Form-level grammars go into the dialog's own list, and runField activates them along with
  // those of each field.
  for (auto &k : d.node->kids)
    if (k->name == L"grammar") loadElement(d.grammars, *k, nullptr);
  for (auto &it : d.items) {
    if (d.isMenu) {
      loadOptions(it, L"choice", true);
      continue;
    }
    // Among form items only fields get grammars here; runRecord and runTransfer call their
    // services without any.
    if (it.node->name != L"field") continue;
    std::wstring type = it.node->get(L"type");
    if (!type.empty()) {
      MapHandle props = properties(s, &d, it.node);
      std::wstring modes = getString(props.get(), L"inputmodes", L"dtmf voice");
      for (const wchar_t *mode : {L"dtmf", L"voice"}) {
        if (modes.find(mode) == std::wstring::npos) continue;
        // A type is offered once per allowed input mode: "digits" gives builtin:dtmf/digits and
        // builtin:grammar/digits.
        std::wstring uri = std::wstring(L"builtin:") + (std::wstring(mode) == L"dtmf" ? L"dtmf/" : L"grammar/") + type;
        VXIrecGrammar *h = nullptr;
        VXIrecResult rc = m_r.rec->LoadGrammarURI(m_r.rec, props.get(), L"application/srgs+xml", uri.c_str(), nullptr, &h);
        keep(it.grammars, rc, h, uri);
      }
    }
    for (auto &k : it.node->kids)
      if (k->name == L"grammar") loadElement(it.grammars, *k, it.node);
    loadOptions(it, L"option", false);
  }
}

void Interpreter::freeGrammars(Session &, Dialog &d) {
  if (!m_r.rec) return;
  auto freeAll = [&](std::vector<VXIrecGrammar *> &v) {
    for (VXIrecGrammar *g : v) m_r.rec->FreeGrammar(m_r.rec, &g);
    // Emptied after freeing, so no stale handle is left behind.
    v.clear();
  };
  for (auto &it : d.items) freeAll(it.grammars);
  freeAll(d.grammars);
}

void Interpreter::runField(Session &s, Dialog &d, Item &item) {
  if (!m_r.rec) throwEvent(L"error.noresource", L"no recognizer");
  MapHandle props = properties(s, &d, d.isMenu ? d.node : item.node);
  std::vector<VXIrecGrammar *> active = item.grammars;
  active.insert(active.end(), d.grammars.begin(), d.grammars.end());
  if (active.empty()) throwEvent(L"error.semantic", L"no grammar for " + item.name);
  for (VXIrecGrammar *g : active) m_r.rec->ActivateGrammar(m_r.rec, props.get(), g);
  // Prompts start only once the grammars are active and are not waited for, so the caller can
  // answer while they play.
  flushPrompts(s);
  VXIrecRecognitionResult *res = nullptr;
  VXIrecResult rc = m_r.rec->Recognize(m_r.rec, props.get(), &res);
  // Done before anything below can throw, otherwise these grammars would still be active for the
  // next field.
  for (VXIrecGrammar *g : active) m_r.rec->DeactivateGrammar(m_r.rec, g);
  // Frees the platform's result on every path out, the many throws below included.
  std::unique_ptr<VXIrecRecognitionResult, void (*)(VXIrecRecognitionResult *)> holder(
      res, [](VXIrecRecognitionResult *r) {
        if (r && r->Destroy) r->Destroy(&r);
      });
  // Comes before rc is examined: when the caller hung up, the page should hear that and not
  // whatever error the recognizer gave because of it.
  checkpoint(s);
  switch (rc) {
    case VXIrec_RESULT_SUCCESS: break;
    case VXIrec_RESULT_UNSUPPORTED_LANGUAGE:
    case VXIrec_RESULT_UNSUPPORTED_LANGUAGE_REC: throwEvent(L"error.unsupported.language");
    case VXIrec_RESULT_MAX_SPEECH_TIMEOUT: throwEvent(L"maxspeechtimeout");
    case VXIrec_RESULT_UNSUPPORTED_URI: throwEvent(L"error.unsupported.uri");
    default: throwEvent(L"error.noresource", L"recognizer");
  }
  if (!res || !res->xmlresult) throwEvent(L"error.noresource", L"no recognition result");
  const VXIchar *mime;
  const VXIbyte *bytes;
  VXIulong size;
  VXIContentValue(res->xmlresult, &mime, &bytes, &size);
  // size is in bytes while the text is in wide characters: with four-byte characters, 40 bytes
  // make 10. A terminator counted in the size is dropped on the next line.
  std::wstring text(reinterpret_cast<const VXIchar *>(bytes), size / sizeof(VXIchar));
  while (!text.empty() && text.back() == 0) text.pop_back();
  NlsmlResult r = parseNlsml(text);
  // Leaves before heardInput, so silence and misses keep adding to the count of selections and a
  // page that asks forever comes to an end.
  if (r.noinput) throwEvent(L"noinput");
  if (r.nomatch) throwEvent(L"nomatch");
  heardInput(s);
  VXIrecGrammar *matched = nullptr;  // the platform's view of the match, for its own accounting
  if (!r.grammar.empty()) m_r.rec->GetMatchedGrammar(m_r.rec, r.grammar.c_str(), &matched);
  // lastresult$ and the shadow variables
  MapHandle shadow(VXIMapCreate());
  setString(shadow.get(), L"utterance", r.input);
  setString(shadow.get(), L"inputmode", r.mode);
  VXIMapSetProperty(shadow.get(), L"confidence", asValue(VXIFloatCreate(r.confidence)));
  setString(shadow.get(), L"interpretation", r.instance);
  VectorHandle last(VXIVectorCreate());
  // The list takes a clone, because shadow is used again below for the field's own variable.
  VXIVectorAddElement(last.get(), asValue(VXIMapClone(shadow.get())));
  m_r.jsi->SetVarValue(m_r.jsi, s.js, L"application.lastresult$", asValue(last.get()));
  if (d.isMenu) {
    auto it = item.choiceByValue.find(r.instance);
    // An interpretation that is not one of the menu's numbers, for instance from another grammar,
    // is treated as no match.
    if (it == item.choiceByValue.end()) throwEvent(L"nomatch");
    const XmlNode &choice = *it->second;
    if (choice.attr(L"event")) throwEvent(choice.get(L"event"), choice.get(L"message"));
    std::wstring next = choice.attr(L"expr") ? evalString(s, choice.get(L"expr")) : choice.get(L"next");
    // The choice goes along as the element, so the next page is fetched with the choice's
    // attributes and relative to the document it stands in.
    throw GotoSignal{next, L"", false, L"", L"", nullptr, &choice};
  }
  // Makes the details available under the field's name with a $ added: for "city" they are read
  // from city$.
  m_r.jsi->CreateVarValue(m_r.jsi, s.js, (item.name + L"$").c_str(), asValue(shadow.get()));
  MapHandle slots(instanceSlots(r.instanceXml));
  // No elements in the interpretation: the field simply gets the text.
  if (!slots) {
    VXIString *v = VXIStringCreate(r.instance.c_str());
    assign(s, item.name, asValue(v));
    VXIStringDestroy(&v);
    runFilled(s, d, item);
    return;
  }
  // A structured interpretation fills the field from its slot, or with the
  // whole object; the form's other fields take the slots that name them.
  std::vector<Item *> filled;
  for (auto &other : d.items) {
    if (other.node->name != L"field") continue;
    std::wstring slot = other.node->get(L"slot", other.name);
    const VXIValue *v = VXIMapGetProperty(slots.get(), slot.c_str());
    if (&other == &item) {
      // For {drink: "tea", size: "large"} a field named drink gets "tea". A field whose slot is
      // not in the map gets the whole object, so the field that was asked is filled in any case.
      assign(s, other.name, v ? v : reinterpret_cast<const VXIValue *>(slots.get()));
      filled.push_back(&other);
    } else if (v) {
      VXIValue *old = nullptr;
      VXIjsiResult rc = m_r.jsi->GetVar(m_r.jsi, s.js, other.name.c_str(), &old);
      VXIValueDestroy(&old);
      // A slot fills another field only while that field is still undefined; an earlier answer is
      // not overwritten.
      if (rc != VXIjsi_RESULT_UNDEFINED) continue;
      assign(s, other.name, v);
      filled.push_back(&other);
    }
  }
  // Handlers run only after all slots are assigned, so each sees the complete set of answers.
  runFilled(s, d, filled);
}

// <drink>tea</drink><size>large</size> -> {drink: "tea", size: "large"}; nested
// elements give nested maps. Null when the instance holds no elements.
VXIMap *Interpreter::instanceSlots(const std::wstring &xml) {
  if (xml.empty()) return nullptr;
  std::unique_ptr<XmlNode> root;
  std::wstring err;
  // The instance may hold several elements side by side, which is no document by itself; the added
  // <i> gives them a single root.
  if (!XmlTree::parse("<i>" + toUtf8(xml) + "</i>", L"", root, err)) return nullptr;
  std::function<VXIValue *(const XmlNode &)> convert = [&](const XmlNode &n) -> VXIValue * {
    bool elements = false;
    for (auto &k : n.kids) elements = elements || !k->isText();
    // Without child elements a node is its text: "<size> large </size>" gives "large".
    if (!elements) return asValue(VXIStringCreate(trim(n.allText()).c_str()));
    VXIMap *m = VXIMapCreate();
    for (auto &k : n.kids)
      if (!k->isText()) VXIMapSetProperty(m, k->name.c_str(), convert(*k));
    return asValue(m);
  };
  VXIValue *v = convert(*root);
  // A bare text came back as a string, so there are no slots, and the value has to be freed here.
  if (VXIValueGetType(v) != VALUE_MAP) {
    VXIValueDestroy(&v);
    return nullptr;
  }
  return reinterpret_cast<VXIMap *>(v);
}

void Interpreter::runFilled(Session &s, Dialog &d, Item &item) {
  std::vector<Item *> one{&item};
  runFilled(s, d, one);
}

// The filled handlers of the items just filled, then each of the form's
// filled handlers once when it names one of them (or names none).
void Interpreter::runFilled(Session &s, Dialog &d, const std::vector<Item *> &items) {
  for (Item *item : items)
    for (auto &k : item->node->kids)
      if (k->name == L"filled") execute(s, *k, &d);
  if (d.isMenu) return;
  for (auto &k : d.node->kids) {
    if (k->name != L"filled") continue;
    std::vector<std::wstring> names = words(k->get(L"namelist"));
    // A handler without a namelist runs whichever item was filled.
    bool named = names.empty();
    for (Item *item : items) named = named || std::find(names.begin(), names.end(), item->name) != names.end();
    if (!named) continue;
    // Mode "all" holds the handler back until each item it names, or each but the blocks when it
    // names none, has a value. For any other mode one filled item is enough.
    if (k->get(L"mode") == L"all") {
      bool all = true;
      for (auto &it : d.items) {
        if (it.node->name == L"block") continue;
        if (!names.empty() && std::find(names.begin(), names.end(), it.name) == names.end()) continue;
        VXIValue *val = nullptr;
        if (m_r.jsi->GetVar(m_r.jsi, s.js, it.name.c_str(), &val) == VXIjsi_RESULT_UNDEFINED) all = false;
        VXIValueDestroy(&val);
      }
      if (!all) continue;
    }
    // Runs at most once per input even if several filled items are in its namelist. A goto or
    // throw inside it skips the handlers that follow.
    execute(s, *k, &d);
  }
}

void Interpreter::runRecord(Session &s, Dialog &d, Item &item) {
  if (!m_r.rec) throwEvent(L"error.noresource", L"no recognizer");
  // The prompts have to be over before the recorder starts, or they could end up in the recording.
  waitPrompts(s);
  checkpoint(s);
  const XmlNode &n = *item.node;
  if (n.get(L"beep") == L"true" && m_r.prompt && !m_beep.empty()) {
    MapHandle props = properties(s, &d, &n);
    m_r.prompt->Queue(m_r.prompt, nullptr, m_beep.c_str(), nullptr, props.get());
    s.promptsQueued = true;
    // Waits for the beep as well, for the same reason.
    waitPrompts(s);
  }
  MapHandle props = properties(s, &d, &n);
  // The names with a leading @ carry the element's attributes to the recorder as written; the
  // times are not converted to milliseconds here.
  setString(props.get(), L"@rectype", n.get(L"type", L"audio/basic"));
  if (n.attr(L"maxtime")) setString(props.get(), L"@maxtime", n.get(L"maxtime"));
  if (n.attr(L"finalsilence")) setString(props.get(), L"@finalsilence", n.get(L"finalsilence"));
  setString(props.get(), L"@dtmfterm", n.get(L"dtmfterm", L"true"));
  VXIrecRecordResult *res = nullptr;
  VXIrecResult rc = m_r.rec->Record(m_r.rec, props.get(), &res);
  std::unique_ptr<VXIrecRecordResult, void (*)(VXIrecRecordResult *)> holder(res, [](VXIrecRecordResult *r) {
    if (r && r->Destroy) r->Destroy(&r);
  });
  checkpoint(s);
  if (rc != VXIrec_RESULT_SUCCESS || !res) throwEvent(L"error.noresource", L"record");
  // The recorder succeeded but caught nothing, so the page hears noinput and may ask again.
  if (!res->waveform) throwEvent(L"noinput");
  heardInput(s);
  const VXIchar *mime;
  const VXIbyte *bytes;
  VXIulong size = 0;
  VXIContentValue(res->waveform, &mime, &bytes, &size);
  MapHandle shadow(VXIMapCreate());
  setInt(shadow.get(), L"duration", res->duration);
  setInt(shadow.get(), L"size", (long long)size);
  setString(shadow.get(), L"termchar", res->termchar ? std::wstring(1, res->termchar) : L"");
  VXIMapSetProperty(shadow.get(), L"maxtime", asValue(VXIBooleanCreate(res->maxtime)));
  m_r.jsi->CreateVarValue(m_r.jsi, s.js, (item.name + L"$").c_str(), asValue(shadow.get()));
  // The variable receives the recording itself, which a later <audio expr> can play through
  // buildSsml. The result keeps its own handle and frees it on return.
  assign(s, item.name, reinterpret_cast<const VXIValue *>(res->waveform));
  runFilled(s, d, item);
}

void Interpreter::runTransfer(Session &s, Dialog &d, Item &item) {
  if (!m_r.tel) throwEvent(L"error.noresource", L"no telephony");
  waitPrompts(s);
  checkpoint(s);
  const XmlNode &n = *item.node;
  std::wstring dest = n.attr(L"destexpr") ? evalString(s, n.get(L"destexpr")) : n.get(L"dest");
  MapHandle props = properties(s, &d, &n);
  if (n.attr(L"connecttimeout")) setInt(props.get(), TEL_CONNECTTIMEOUT, timeMs(n.get(L"connecttimeout")));
  if (n.attr(L"maxtime")) setInt(props.get(), TEL_MAXTIME, timeMs(n.get(L"maxtime")));
  std::wstring aai = n.attr(L"aaiexpr") ? evalString(s, n.get(L"aaiexpr")) : n.get(L"aai");
  if (!aai.empty()) setString(props.get(), TEL_AAI, aai);
  std::wstring type = lower(n.get(L"type"));
  // Either spelling asks for a bridge, but type "consultation" is tested first below and wins over
  // bridge="true".
  bool bridge = n.get(L"bridge") == L"true" || type == L"bridge";
  bool consult = type == L"consultation";
  VXIMap *resp = nullptr;
  VXItelResult rc;
  if (consult) rc = m_r.tel->TransferConsultation(m_r.tel, props.get(), dest.c_str(), &resp);
  else if (bridge) rc = m_r.tel->TransferBridge(m_r.tel, props.get(), dest.c_str(), &resp);
  else rc = m_r.tel->TransferBlind(m_r.tel, props.get(), dest.c_str(), &resp);
  MapHandle r(resp);
  // Looks at the line before the result, so a caller who hung up during the transfer is reported
  // as a hangup.
  checkpoint(s);
  if (rc != VXItel_RESULT_SUCCESS) throwEvent(L"error.connection", L"transfer");
  long status = (long)getInt(r.get(), TEL_TRANSFER_STATUS, VXItel_TRANSFER_UNKNOWN);
  // Status 0 to 6 picks from kTransferNames. Being connected is a final result only for a
  // consultation; for the other kinds it reads "unknown".
  std::wstring name = status >= 0 && status <= 6 ? kTransferNames[status]
                      : status == VXItel_TRANSFER_CONNECTED && consult ? L"connected"
                                                                       : L"unknown";
  heardInput(s);
  MapHandle shadow(VXIMapCreate());
  // Divided down to seconds and cut off: 12700 becomes 12.
  setInt(shadow.get(), L"duration", getInt(r.get(), TEL_TRANSFER_DURATION, 0) / 1000);
  m_r.jsi->CreateVarValue(m_r.jsi, s.js, (item.name + L"$").c_str(), asValue(shadow.get()));
  VXIString *v = VXIStringCreate(name.c_str());
  assign(s, item.name, asValue(v));
  VXIStringDestroy(&v);
  runFilled(s, d, item);
}

void Interpreter::runObject(Session &s, Dialog &d, Item &item) {
  if (!m_r.object) throwEvent(L"error.unsupported.objectname", item.node->get(L"classid"));
  // Prompts are started but not waited for, so the object may run while they play.
  flushPrompts(s);
  const XmlNode &n = *item.node;
  MapHandle props = properties(s, &d, &n);
  setString(props.get(), OBJECT_CLASS_ID, n.get(L"classid"));
  MapHandle params(VXIMapCreate());
  for (auto &k : n.kids) {
    if (k->name != L"param") continue;
    ValueHandle v = k->attr(L"expr") ? evalExpr(s, k->get(L"expr")) : ValueHandle(asValue(VXIStringCreate(k->get(L"value").c_str())));
    if (!v) v.reset(asValue(VXIStringCreate(L"")));
    // Each map owns its values, so one gets a clone and the other the original. props also
    // receives the parameters, and one named like a property replaces it there.
    VXIMapSetProperty(params.get(), k->get(L"name").c_str(), VXIValueClone(v.get()));
    VXIMapSetProperty(props.get(), k->get(L"name").c_str(), v.release());
  }
  VXIValue *result = nullptr;
  VXIobjResult rc = m_r.object->Execute(m_r.object, props.get(), params.get(), &result);
  ValueHandle res(result);
  checkpoint(s);
  if (rc == VXIobj_RESULT_OUT_OF_MEMORY) throwEvent(L"error.noresource", L"object");
  if (rc != VXIobj_RESULT_SUCCESS) throwEvent(L"error.semantic", L"object " + n.get(L"classid"));
  heardInput(s);
  // An object without a result still fills its item, with an empty map; left undefined, it would
  // be selected again and again.
  if (!res) res.reset(asValue(VXIMapCreate()));
  assign(s, item.name, res.get());
  runFilled(s, d, item);
}

void Interpreter::runSubdialog(Session &s, Dialog &d, Item &item) {
  const XmlNode &n = *item.node;
  std::wstring src = n.attr(L"srcexpr") ? evalString(s, n.get(L"srcexpr")) : n.get(L"src");
  MapHandle params(VXIMapCreate());
  for (auto &k : n.kids) {
    if (k->name != L"param") continue;
    ValueHandle v = k->attr(L"expr") ? evalExpr(s, k->get(L"expr")) : ValueHandle(asValue(VXIStringCreate(k->get(L"value").c_str())));
    VXIMapSetProperty(params.get(), k->get(L"name").c_str(), v ? v.release() : asValue(VXIStringCreate(L"")));
  }
  // The outermost run has depth 0, so levels 0 to 32 may open a subdialog and level 33 may not.
  if (s.depth > 32) throwEvent(L"error.semantic", L"subdialogs nested too deep");
  // A subdialog is a new execution context of the same session.
  Session sub;
  sub.depth = s.depth + 1;
  sub.sessionScript = s.sessionScript;
  if (m_r.jsi->CreateContext(m_r.jsi, &sub.js) != VXIjsi_RESULT_SUCCESS) throwEvent(L"error.noresource", L"script context");
  // The context is destroyed whichever way the subdialog ends, signals included.
  struct Drop {
    Interpreter *self;
    Session &sub;
    ~Drop() { self->m_r.jsi->DestroyContext(self->m_r.jsi, &sub.js); }
  } drop{this, sub};
  if (!sub.sessionScript.empty()) m_r.jsi->EvalScript(m_r.jsi, sub.js, sub.sessionScript.c_str(), nullptr);
  std::unique_ptr<XmlNode> doc;
  std::wstring url, err, dialogId;
  std::wstring target = src;
  size_t hash = target.find(L'#');
  if (hash != std::wstring::npos) {
    dialogId = target.substr(hash + 1);
    target = target.substr(0, hash);
  }
  // "#ask" alone names a dialog of the current page. That page is fetched again and runs as a
  // separate copy, so the caller's tree and variables stay as they are.
  if (target.empty()) target = s.docUrl;
  // Counted against the caller, so a page that calls a subdialog over and over without input meets
  // the same budget as one that goes to itself.
  if (auto over = countDocument(s, target)) throwEvent(over->name, over->message);
  flushPrompts(s);
  if (!loadDocument(s, target, s.docUrl, false, nullptr, L"", doc, url, err, nullptr, &n)) throwEvent(err, src);
  // The subdialog inherits the state of the prompts, so that a wait inside it also covers what the
  // caller started.
  sub.promptsQueued = s.promptsQueued;
  sub.played = s.played;
  ValueHandle result;
  try {
    VXIinterpreterResult rc = runDocuments(sub, std::move(doc), url, dialogId, params.get(), result);
    if (rc == VXIinterp_RESULT_STOPPED) throw StopSignal{};
    // A subdialog that ends without <return> ends the whole run.
    throw ExitSignal{rc, std::move(result)};
  } catch (ReturnSignal &r) {
    // What the subdialog left queued or playing, and a hangup it saw, become the caller's again,
    // even when an event is thrown next.
    s.promptsQueued = sub.promptsQueued || s.promptsQueued;
    s.played = sub.played || s.played;
    s.hungUp = s.hungUp || sub.hungUp;
    // The event is raised in the calling dialog, whose handlers get it; the item stays unfilled.
    if (!r.event.empty()) throwEvent(r.event, r.message);
    if (!r.value) r.value.reset(asValue(VXIMapCreate()));
    assign(s, item.name, r.value.get());
  }
  runFilled(s, d, item);
}

// ---------------------------------------------------------------------------
// Executable content

void Interpreter::execute(Session &s, const XmlNode &parent, Dialog *d) {
  if (parent.name == L"if") {
    // Run the branch whose condition holds: the if's own children up to the
    // first elseif/else, or the children after the chosen elseif/else.
    bool taking = isTrue(s, parent.get(L"cond"));
    // Remembers that a branch was chosen. With a false if, a true elseif and an else, the elseif
    // sets it, and the else then only switches taking off.
    bool done = taking;
    for (auto &k : parent.kids) {
      if (k->name == L"elseif" || k->name == L"else") {
        if (done) {
          taking = false;
          continue;
        }
        taking = k->name == L"else" || isTrue(s, k->get(L"cond"));
        done = taking;
        continue;
      }
      if (taking) executeOne(s, *k, d);
    }
    return;
  }
  for (auto &k : parent.kids) executeOne(s, *k, d);
}

void Interpreter::executeOne(Session &s, const XmlNode &n, Dialog *d) {
  const std::wstring &e = n.name;
  if (n.isText()) {
    // Text in executable content (a block, a filled or catch handler, and the
    // if branches in them) is a prompt.
    bool speakable = false;
    // Looks through all ancestors, so text in an <if> inside a block is spoken, while text outside
    // such content is ignored.
    for (const XmlNode *p = n.parent; p && !speakable; p = p->parent)
      speakable = p->name == L"block" || p->name == L"filled" || isCatch(p->name);
    if (!trim(n.text).empty() && speakable) {
      XmlNode p;
      p.name = L"prompt";
      auto t = std::make_unique<XmlNode>();
      t->text = n.text;
      // The made-up prompt lives on the stack and is gone after the call; queuePrompt finishes
      // building its markup before it returns.
      t->parent = &p;
      p.kids.push_back(std::move(t));
      queuePrompt(s, p, d, true);
    }
    return;
  }
  if (e == L"prompt" || e == L"audio") {
    if (isTrue(s, n.get(L"cond"))) queuePrompt(s, n, d, true);
  } else if (e == L"value") {
    XmlNode p;
    p.name = L"prompt";
    // Puts a copy of the <value> into a prompt of its own, so that buildSsml evaluates it like any
    // other child of a prompt.
    p.kids.push_back(std::make_unique<XmlNode>(XmlNode{n.name, n.text, n.attrs, {}, &p}));
    queuePrompt(s, p, d, true);
  } else if (e == L"var") {
    declare(s, n.get(L"name"), n.get(L"expr"));
  } else if (e == L"assign") {
    assignExpr(s, n.get(L"name"), n.get(L"expr"));
  } else if (e == L"clear") {
    std::vector<std::wstring> names = words(n.get(L"namelist"));
    // Without a namelist the whole form is cleared, blocks included, which makes them run again.
    if (names.empty() && d)
      for (auto &it : d->items) names.push_back(it.name);
    for (auto &name : names) {
      // An undefined variable is what selection looks for, so this puts the item up for another
      // visit.
      assignExpr(s, name, L"undefined");
      if (d)
        for (auto &it : d->items)
          if (it.name == name) {
            // Prompts and event handlers start again from count 1, as on a first visit. A plain
            // variable in the list has no item and no counters.
            it.promptCount = 0;
            it.eventCounts.clear();
          }
    }
  } else if (e == L"if") {
    execute(s, n, d);
  } else if (e == L"script") {
    runScript(s, n);
  } else if (e == L"log") {
    std::wstring text;
    for (auto &k : n.kids) text += k->isText() ? k->text : k->name == L"value" ? evalString(s, k->get(L"expr")) : L"";
    if (n.attr(L"expr")) text += evalString(s, n.get(L"expr"));
    text = collapse(text);
    if (m_r.log && m_r.log->Diagnostic)
      m_r.log->Diagnostic(m_r.log, 1, n.get(L"label").c_str(), L"%ls", text.c_str());
  } else if (e == L"reprompt") {
    // Nothing is queued here. The flag keeps dispatchEvent from silencing the next item, and the
    // rest of the handler still runs.
    if (d) d->reprompted = true;
  } else if (e == L"throw") {
    std::wstring ev = n.attr(L"eventexpr") ? evalString(s, n.get(L"eventexpr")) : n.get(L"event");
    std::wstring msg = n.attr(L"messageexpr") ? evalString(s, n.get(L"messageexpr")) : n.get(L"message");
    throwEvent(ev, msg);
  } else if (e == L"goto") {
    if (n.attr(L"nextitem") || n.attr(L"expritem")) {
      // Carries the item name and an empty uri, so runDialog stays in this form.
      std::wstring item = n.attr(L"nextitem") ? n.get(L"nextitem") : evalString(s, n.get(L"expritem"));
      throw GotoSignal{L"", item, false, L"", L"", nullptr};
    }
    std::wstring next = n.attr(L"expr") ? evalString(s, n.get(L"expr")) : n.get(L"next");
    throw GotoSignal{next, L"", false, L"", L"", nullptr, &n};
  } else if (e == L"submit") {
    std::wstring next = n.attr(L"expr") ? evalString(s, n.get(L"expr")) : n.get(L"next");
    std::wstring names = n.get(L"namelist");
    if (!n.attr(L"namelist") && d)  // without a namelist: the form's input item variables
      for (auto &it : d->items)
        if (it.node->name != L"block" && it.node->name != L"initial" && !d->isMenu) names += L" " + it.name;
    // Taken before the wait below, so the arguments are the values at the time of the submit. An
    // undeclared name throws before anything is played.
    MapHandle args(namelistMap(s, names));
    waitPrompts(s);
    // A hangup while the prompts played goes to the page's handlers instead of the submit.
    checkpoint(s);
    std::wstring method = n.get(L"method", L"get");
    // Only a post gets a default encoding; for a get it stays empty and fetch sets no type.
    std::wstring enctype = n.get(L"enctype", lower(method) == L"post" ? INET_SUBMIT_MIME_TYPE_DEFAULT : L"");
    throw GotoSignal{next, L"", true, method, enctype, std::move(args), &n};
  } else if (e == L"exit") {
    ValueHandle v;
    if (n.attr(L"expr")) v = evalExpr(s, n.get(L"expr"));
    else if (n.attr(L"namelist")) v.reset(asValue(namelistMap(s, n.get(L"namelist"))));
    // The last words of the page are heard before the run ends. The value is computed first, so an
    // error in it can still be handled.
    waitPrompts(s);
    throw ExitSignal{VXIinterp_RESULT_SUCCESS, std::move(v)};
  } else if (e == L"return") {
    ReturnSignal r;
    if (n.attr(L"event") || n.attr(L"eventexpr")) {
      // The plain attribute wins when both forms are given.
      r.event = n.attr(L"event") ? n.get(L"event") : evalString(s, n.get(L"eventexpr"));
      r.message = n.attr(L"messageexpr") ? evalString(s, n.get(L"messageexpr")) : n.get(L"message");
    } else {
      r.value.reset(asValue(namelistMap(s, n.get(L"namelist"))));
    }
    // Only runSubdialog catches a ReturnSignal. At depth 0 it would leave run altogether, so it
    // becomes an event here.
    if (s.depth == 0) throwEvent(L"error.semantic", L"return outside a subdialog");
    throw r;
  } else if (e == L"disconnect") {
    MapHandle names(namelistMap(s, n.get(L"namelist")));
    waitPrompts(s);
    if (m_r.tel) m_r.tel->Disconnect(m_r.tel, names.get());
    // Set by hand, because checkLine would otherwise report the same hangup a second time. The
    // page's handlers then run as after a hangup by the caller.
    s.hungUp = true;
    throwEvent(L"connection.disconnect.hangup");
  } else if (e == L"data" || e == L"foreach") {
    // Gives error.unsupported.data or error.unsupported.foreach, which a page can catch and work
    // around.
    throwEvent(L"error.unsupported." + e);
  }
  // Other elements (catch handlers, grammars, properties...) are not executable content.
}

}  // namespace vxi
