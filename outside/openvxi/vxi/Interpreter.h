// The VoiceXML interpreter of one session: fetches and parses documents,
// keeps the ECMAScript scopes and runs the form interpretation algorithm,
// driving the prompt, recognizer, telephony and object interfaces it is given.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VXIinterpreter.h"
#include "VxiText.h"
#include "XmlTree.h"

namespace vxi {

struct VxiEvent {
  std::wstring name;
  std::wstring message;
};

class Interpreter : public VXIinterpreterInterface {
 public:
  explicit Interpreter(const VXIresources &r);
  ~Interpreter();

  VXIinterpreterResult run(const VXIchar *name, const VXIchar *sessionScript, VXIValue **result);
  VXIinterpreterResult setProperties(const VXIMap *props);
  void requestStop(bool stop) { m_stop = stop; }
  void insertEvent(const std::wstring &event, const std::wstring &message);
  void clearEvents();

  struct Session;
  struct Dialog;
  struct Item;

 private:
  // Document handling
  struct Fetch {
    std::string bytes;
    std::wstring url;
    long status = 0;
    VXIinetResult rc = VXIinet_RESULT_SUCCESS;
    bool hungUp = false;  // given up: the caller hung up while it waited
  };
  // Asked while a fetch waits: the caller hung up, or the run is to stop.
  struct FetchWatch {
    Interpreter *self;
    bool hungUp = false;
  };
  static VXIbool fetchGivenUp(void *watch);
  Fetch fetch(Session &s, const std::wstring &uri, const std::wstring &base, bool post, const VXIMap *args,
              const std::wstring &enctype, const XmlNode *element);
  std::wstring fetchError(const Fetch &f) const;
  // fetchaudio: the platform plays src after delay, for at least minimum.
  void playFetchAudio(Session &s, const std::wstring &src, const std::wstring &delay, const std::wstring &minimum,
                      const std::wstring &bargein, const std::wstring &base, const XmlNode *element);
  // A URI the element hands to the platform (audio, fetch audio, grammars). A
  // document from the network names network resources only: its relative
  // names become absolute against its base here, and a local file it names
  // is refused (false; the throwing form throws error.badfetch). The element
  // has the rights and base of its own document (the root's or the leaf's).
  bool platformUri(const Session &s, const std::wstring &src, std::wstring &out, const XmlNode *element);
  std::wstring platformUri(const Session &s, const std::wstring &src, const XmlNode *element);
  // One more document fetched without input: the event to throw once the
  // page's budget of such documents is spent.
  std::optional<VxiEvent> countDocument(Session &s, const std::wstring &uri);
  void heardInput(Session &s);
  bool loadDocument(Session &s, const std::wstring &uri, const std::wstring &base, bool post, const VXIMap *args,
                    const std::wstring &enctype, std::unique_ptr<XmlNode> &doc, std::wstring &url, std::wstring &err,
                    VXIinterpreterResult *topRc, const XmlNode *element = nullptr);
  VXIinterpreterResult runDocuments(Session &s, std::unique_ptr<XmlNode> doc, std::wstring url, std::wstring dialogId,
                                    const VXIMap *params, ValueHandle &result);
  void enterApplication(Session &s, const XmlNode &doc, const std::wstring &url);
  void initScopeContent(Session &s, const XmlNode &parent);

  // Dialogs and items
  struct Outcome;
  Outcome runDialog(Session &s, const XmlNode &dialog, const VXIMap *params);
  void executeItem(Session &s, Dialog &d, Item &item);
  void runField(Session &s, Dialog &d, Item &item);
  void runRecord(Session &s, Dialog &d, Item &item);
  void runTransfer(Session &s, Dialog &d, Item &item);
  void runObject(Session &s, Dialog &d, Item &item);
  void runSubdialog(Session &s, Dialog &d, Item &item);
  void runFilled(Session &s, Dialog &d, Item &item);
  void runFilled(Session &s, Dialog &d, const std::vector<Item *> &items);
  static VXIMap *instanceSlots(const std::wstring &xml);
  void dispatchEvent(Session &s, Dialog &d, Item *item, const VxiEvent &ev);
  void loadGrammars(Session &s, Dialog &d);
  void freeGrammars(Session &s, Dialog &d);

  // Executable content
  void execute(Session &s, const XmlNode &parent, Dialog *d);
  void executeOne(Session &s, const XmlNode &n, Dialog *d);
  void queuePrompt(Session &s, const XmlNode &prompt, Dialog *d, bool bargeinDefault);
  void queuePrompts(Session &s, const XmlNode &holder, int count, Dialog *d);
  void buildSsml(Session &s, const XmlNode &n, std::wstring &out, VXIMap *refs);
  void flushPrompts(Session &s);
  void waitPrompts(Session &s);
  void checkpoint(Session &s);
  // The line is gone: the hangup is thrown, once per session.
  void checkLine(Session &s);
  [[noreturn]] void throwEvent(const std::wstring &name, const std::wstring &message = L"");

  // Scripts and values
  bool isTrue(Session &s, const std::wstring &cond);
  ValueHandle evalExpr(Session &s, const std::wstring &expr);
  std::wstring evalString(Session &s, const std::wstring &expr);
  void declare(Session &s, const std::wstring &name, const std::wstring &expr);
  void assign(Session &s, const std::wstring &name, const VXIValue *v);
  void assignExpr(Session &s, const std::wstring &name, const std::wstring &expr);
  VXIMap *namelistMap(Session &s, const std::wstring &names);
  void runScript(Session &s, const XmlNode &n);

  // Properties
  MapHandle properties(Session &s, const Dialog *d, const XmlNode *item);
  void log(const wchar_t *fmt, const std::wstring &a);
  void error(unsigned id, const wchar_t *fmt, const std::wstring &a);

  VXIresources m_r;
  std::atomic<bool> m_stop{false};
  std::mutex m_eventLock;
  std::deque<VxiEvent> m_events;
  using Defaults = std::map<std::wstring, std::wstring, std::less<>>;
  // Interpreters whose defaults are alike (every session of a service reads
  // the same file) share one copy.
  static std::shared_ptr<const Defaults> shareDefaults(Defaults &&defaults);
  std::shared_ptr<const Defaults> m_defaults;  // defaults file and SetProperties
  std::wstring m_beep;
  size_t m_fetchedBytes = 0;  // by the run under way
};

}  // namespace vxi
