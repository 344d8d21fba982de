/*
 * A recogniser without speech: it keeps grammars as tables of accepted inputs, takes the caller's
 * next input from ConsoleInput and answers in NLSML. The load functions build a Grammar, and store
 * files it under a number that crosses the C interface as a pointer. activate and deactivate
 * maintain the list of numbers that recognize searches in order, and the first grammar to match
 * wins. The result names that grammar by its number, which matched turns back into the handle.
 * Results carry their own destroy function for the caller to use.
 */
#include "ConsoleRec.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ConsoleText.h"
#include "VxiText.h"

namespace vxirun {

namespace {

ConsoleRec *self(VXIrecInterface *r) { return static_cast<ConsoleRec *>(r); }
// A handle is a number in the shape of a pointer: it is a key into grammars and must not be
// dereferenced.
uintptr_t handleOf(VXIrecGrammar *g) { return reinterpret_cast<uintptr_t>(g); }
VXIrecGrammar *grammarOf(uintptr_t h) { return reinterpret_cast<VXIrecGrammar *>(h); }

std::string lowerWords(const std::string &s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace((unsigned char)c)) {
      // A blank is only noted here and written before the next character, so blanks at either end
      // vanish and runs shrink to one: "  Yes   Please " becomes "yes please".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += char(std::tolower((unsigned char)c));
  }
  return out;
}

VXIint32 version() { return 0x10000; }
const VXIchar *name() { return L"vxirun.rec"; }
VXIrecResult begin(VXIrecInterface *, VXIMap *) { return VXIrec_RESULT_SUCCESS; }

VXIrecResult store(VXIrecInterface *r, ConsoleRec::Grammar g, VXIrecGrammar **out) {
  // recognize uses 0 for no match, so a grammar must not be numbered 0.
  uintptr_t h = self(r)->nextHandle++;
  // The label has to be written before g is moved into the map.
  self(r)->io->line("rec.Load " + g.label + " -> " + std::to_string(h));
  self(r)->grammars[h] = std::move(g);
  *out = grammarOf(h);
  return VXIrec_RESULT_SUCCESS;
}

VXIrecResult loadUri(VXIrecInterface *r, const VXIMap *, const VXIchar *, const VXIchar *uri, const VXIMap *,
                     VXIrecGrammar **out) {
  if (!uri || !out) return VXIrec_RESULT_FAILURE;
  *out = nullptr;
  std::string u = narrow(uri);
  ConsoleRec::Grammar g;
  g.label = "uri " + u;
  if (u.rfind("builtin:dtmf/", 0) != 0) {
    // Voice builtins and grammar files are not recognised here: loaded without a handle.
    self(r)->io->line("rec.LoadGrammarURI " + u + " -> no handle");
    return VXIrec_RESULT_SUCCESS;
  }
  g.dtmf = true;
  // 13 is the length of "builtin:dtmf/". From "builtin:dtmf/digits?minlength=2;maxlength=4" the
  // rest gives the builtin "digits", and the loop reads the two pairs, moving q from the question
  // mark to each semicolon.
  std::string rest = u.substr(13);
  g.builtin = rest.substr(0, rest.find('?'));
  size_t q = rest.find('?');
  while (q != std::string::npos) {
    size_t next = rest.find(';', q + 1);
    std::string kv = rest.substr(q + 1, next == std::string::npos ? std::string::npos : next - q - 1);
    size_t eq = kv.find('=');
    // A part without an equals sign is skipped. atoi turns text that is no number into 0, which
    // match takes as no limit.
    if (eq != std::string::npos) {
      int v = std::atoi(kv.c_str() + eq + 1);
      std::string k = kv.substr(0, eq);
      if (k == "length") g.length = v;
      else if (k == "minlength") g.minLen = v;
      else if (k == "maxlength") g.maxLen = v;
    }
    q = next;
  }
  return store(r, std::move(g), out);
}

// Literal items of an SRGS grammar: the text of every <item> without markup.
VXIrecResult loadString(VXIrecInterface *r, const VXIMap *, const VXIchar *type, const VXIchar *text,
                        VXIrecGrammar **out) {
  if (!text || !out) return VXIrec_RESULT_FAILURE;
  std::string t = narrow(text);
  ConsoleRec::Grammar g;
  g.label = "string " + narrow(type);
  // Found by exact text, with double quotes and no spaces; otherwise the grammar counts as voice.
  g.dtmf = t.find("mode=\"dtmf\"") != std::string::npos;
  size_t pos = 0;
  while ((pos = t.find("<item", pos)) != std::string::npos) {
    size_t gt = t.find('>', pos);
    size_t end = t.find("</item>", gt);
    if (gt == std::string::npos || end == std::string::npos) break;
    std::string inner = t.substr(gt + 1, end - gt - 1);
    std::string tag;
    size_t ts = inner.find("<tag>");
    // 5 is the length of the opening tag marker, so just the content between the markers is kept.
    if (ts != std::string::npos) tag = inner.substr(ts + 5, inner.find("</tag>") - ts - 5);
    std::string plain;
    bool in = false;
    // Reads only what stands before the tag and drops markup between angle brackets. An item with
    // the text One and the tag 1 is stored as "one" with the value "1".
    for (char c : inner.substr(0, ts)) {
      if (c == '<') in = true;
      else if (c == '>') in = false;
      else if (!in) plain += c;
    }
    plain = lowerWords(plain);
    // Without a tag the item's own normalised text is its value; an item with no text is left out.
    if (!plain.empty()) g.items[plain] = tag.empty() ? plain : tag;
    pos = end;
  }
  return store(r, std::move(g), out);
}

VXIrecResult loadOption(VXIrecInterface *r, const VXIMap *, const VXIVector *choices, const VXIVector *values,
                        const VXIVector *, VXIbool dtmf, VXIrecGrammar **out) {
  if (!choices || !values || !out) return VXIrec_RESULT_FAILURE;
  ConsoleRec::Grammar g;
  g.dtmf = dtmf;
  g.label = std::string(dtmf ? "dtmf" : "voice") + " options";
  // Stops at the end of the shorter vector, so each choice has a value. Keys are normalised as
  // match does with spoken input, and a repeated choice takes the later value.
  for (VXIunsigned i = 0; i < VXIVectorLength(choices) && i < VXIVectorLength(values); ++i) {
    auto *c = reinterpret_cast<const VXIString *>(VXIVectorGetElement(choices, i));
    auto *v = reinterpret_cast<const VXIString *>(VXIVectorGetElement(values, i));
    g.items[lowerWords(narrow(VXIStringCStr(c)))] = narrow(VXIStringCStr(v));
    g.label += " " + narrow(VXIStringCStr(c));
  }
  return store(r, std::move(g), out);
}

VXIrecResult activate(VXIrecInterface *r, const VXIMap *, VXIrecGrammar *g) {
  self(r)->io->line("rec.ActivateGrammar " + std::to_string(handleOf(g)));
  self(r)->active.push_back(handleOf(g));
  return VXIrec_RESULT_SUCCESS;
}
VXIrecResult deactivate(VXIrecInterface *r, VXIrecGrammar *g) {
  self(r)->io->line("rec.DeactivateGrammar " + std::to_string(handleOf(g)));
  auto &a = self(r)->active;
  // Removes every entry of the handle, even when it was activated more than once.
  a.erase(std::remove(a.begin(), a.end(), handleOf(g)), a.end());
  return VXIrec_RESULT_SUCCESS;
}
VXIrecResult freeGrammar(VXIrecInterface *r, VXIrecGrammar **g) {
  if (!g) return VXIrec_RESULT_FAILURE;
  self(r)->io->line("rec.FreeGrammar " + std::to_string(handleOf(*g)));
  // The active list is not touched; recognize skips numbers that no longer have a grammar.
  self(r)->grammars.erase(handleOf(*g));
  *g = nullptr;
  return VXIrec_RESULT_SUCCESS;
}

void destroyRecognition(VXIrecRecognitionResult **res) {
  if (!res || !*res) return;
  // The contents go first, as their pointers are lost with the struct.
  VXIContentDestroy(&(*res)->xmlresult);
  VXIContentDestroy(&(*res)->utterance);
  delete *res;
  *res = nullptr;
}

VXIrecRecognitionResult *nlsml(const std::wstring &text) {
  auto *res = new VXIrecRecognitionResult{};
  // The size is in bytes and includes the ending zero: 10 characters give 11 * sizeof(VXIchar).
  res->xmlresult = VXIContentCreate(REC_MIME_NLSML, reinterpret_cast<VXIbyte *>(const_cast<wchar_t *>(text.c_str())),
                                    (text.size() + 1) * sizeof(VXIchar), nullptr, nullptr);
  res->Destroy = destroyRecognition;
  return res;
}

// Value of the input for one grammar, or false.
bool match(const ConsoleRec::Grammar &g, bool digits, const std::string &in, std::string &value) {
  // Keyed input can match only dtmf grammars, and spoken input only voice grammars.
  if (g.dtmf != digits) return false;
  std::string key = digits ? in : lowerWords(in);
  // Listed items decide alone; the builtin rules below apply only to a grammar without any.
  if (!g.items.empty()) {
    auto it = g.items.find(key);
    if (it == g.items.end()) return false;
    value = it->second;
    return true;
  }
  if (g.builtin.empty()) return false;
  // The star is let through because number and currency use it as the decimal point.
  bool allDigits = !in.empty() && std::all_of(in.begin(), in.end(), [](char c) { return std::isdigit((unsigned char)c) || c == '*'; });
  if (!allDigits) return false;
  int n = int(in.size());
  if (g.builtin == "boolean") {
    if (in != "1" && in != "2") return false;
    value = in == "1" ? "true" : "false";
    return true;
  }
  if (g.builtin == "digits") {
    // A set length must be met exactly. Otherwise at least one digit is needed, and a maxLen of 0
    // sets no upper bound: with 2 and 4, "12" matches while "1" and "12345" do not.
    if (g.length ? n != g.length : (n < std::max(1, g.minLen) || (g.maxLen && n > g.maxLen))) return false;
  }
  value = in;
  // Keyed 12*50 becomes 12.50.
  if (g.builtin == "number" || g.builtin == "currency") std::replace(value.begin(), value.end(), '*', '.');
  return true;
}

VXIrecResult recognize(VXIrecInterface *r, const VXIMap *props, VXIrecRecognitionResult **out) {
  if (!out) return VXIrec_RESULT_FAILURE;
  ConsoleRec *rec = self(r);
  // How many digits to take from those of the command line. Items suggest the length of their
  // first key if nothing is set yet, while a fixed length replaces an earlier figure. If it stays
  // 0, next reads up to a # or to the end.
  size_t want = 0;
  for (uintptr_t h : rec->active) {
    auto it = rec->grammars.find(h);
    if (it == rec->grammars.end() || !it->second.dtmf) continue;
    if (!it->second.items.empty()) want = want ? want : it->second.items.begin()->first.size();
    else if (it->second.length) want = size_t(it->second.length);
  }
  rec->io->line("rec.Recognize" + propsText(props, {L"vxi.rec.timeout"}) + " active " + std::to_string(rec->active.size()));
  ConsoleInput::Input in = rec->io->next(want);
  std::wstring result;
  // A hangup gives the same noinput result as silence; the lost line itself shows in lineUp.
  if (in.kind == ConsoleInput::Input::Silence || in.kind == ConsoleInput::Input::Hangup) {
    result = L"<?xml version='1.0'?><result><interpretation><instance/><input><noinput/></input></interpretation></result>";
    rec->io->line(in.kind == ConsoleInput::Input::Hangup ? "  -> hangup" : "  -> noinput");
  } else {
    bool digits = in.kind == ConsoleInput::Input::Digits;
    std::string value;
    uintptr_t hit = 0;
    // Activation order decides between grammars that accept the same input.
    for (uintptr_t h : rec->active) {
      auto it = rec->grammars.find(h);
      if (it != rec->grammars.end() && match(it->second, digits, in.text, value)) {
        hit = h;
        break;
      }
    }
    if (!hit) {
      result = L"<?xml version='1.0'?><result><interpretation><instance/><input><nomatch/></input></interpretation></result>";
      rec->io->line("  -> nomatch '" + in.text + "'");
    } else {
      // The "session:" number written here is what matched parses to find the grammar again.
      result = L"<?xml version='1.0'?><result><interpretation grammar=\"session:" + std::to_wstring(hit) +
               L"\" confidence=\"100\"><input mode=\"" + (digits ? L"dtmf" : L"voice") + L"\">" +
               vxi::fromUtf8(in.text) + L"</input><instance>" + vxi::fromUtf8(value) +
               L"</instance></interpretation></result>";
      rec->io->line("  -> '" + in.text + "' grammar " + std::to_string(hit) + " value '" + value + "'");
    }
  }
  *out = nlsml(result);
  return VXIrec_RESULT_SUCCESS;
}

void destroyRecord(VXIrecRecordResult **res) {
  if (!res || !*res) return;
  VXIContentDestroy(&(*res)->waveform);
  delete *res;
  *res = nullptr;
}

VXIrecResult record(VXIrecInterface *r, const VXIMap *props, VXIrecRecordResult **out) {
  if (!out) return VXIrec_RESULT_FAILURE;
  self(r)->io->line("rec.Record" + propsText(props, {L"@rectype", L"@maxtime", L"@finalsilence", L"@dtmfterm"}));
  auto *res = new VXIrecRecordResult{};
  res->Destroy = destroyRecord;
  // With the caller gone the result still counts as a success, but has no waveform and a duration
  // of 0.
  if (!self(r)->io->lineUp()) {
    *out = res;
    return VXIrec_RESULT_SUCCESS;
  }
  std::string silence(8000, '\xFF');  // one second of u-law silence
  res->waveform = VXIContentCreate(L"audio/basic", reinterpret_cast<VXIbyte *>(silence.data()), silence.size(), nullptr, nullptr);
  // In milliseconds, in step with the waveform: 8000 bytes at 8000 per second.
  res->duration = 1000;
  res->termchar = L'#';
  *out = res;
  return VXIrec_RESULT_SUCCESS;
}

VXIrecResult matched(VXIrecInterface *r, const VXIchar *id, VXIrecGrammar **g) {
  if (!id || !g) return VXIrec_RESULT_FAILURE;
  std::string s = narrow(id);
  // For "session:7" the number is read after the colon and gives handle 7; without a colon it is
  // read from the start. Text that is no number gives 0, a null handle. The grammar itself is not
  // looked up.
  size_t colon = s.find(':');
  *g = grammarOf(uintptr_t(std::strtoull(s.c_str() + (colon == std::string::npos ? 0 : colon + 1), nullptr, 10)));
  self(r)->io->line("rec.GetMatchedGrammar " + s + " -> " + std::to_string(handleOf(*g)));
  return VXIrec_RESULT_SUCCESS;
}

// No transfer takes place and the response pointer is left as it was.
VXIrecResult hotword(VXIrecInterface *, VXItelInterface *, const VXIMap *, const VXIchar *, VXIMap **) {
  return VXIrec_RESULT_SUCCESS;
}
VXIrecResult supportsHotword(VXIrecInterface *, const VXIMap *, const VXIchar *) { return VXIrec_RESULT_SUCCESS; }

}  // namespace

// The table is zeroed before it is filled, and begin serves both ends of a session because no
// state depends on them.
ConsoleRec::ConsoleRec(ConsoleInput *in) : VXIrecInterface{}, io(in) {
  GetVersion = version;
  GetImplementationName = name;
  BeginSession = begin;
  EndSession = begin;
  LoadGrammarURI = loadUri;
  LoadGrammarString = loadString;
  ActivateGrammar = activate;
  DeactivateGrammar = deactivate;
  FreeGrammar = freeGrammar;
  Recognize = recognize;
  Record = record;
  GetMatchedGrammar = matched;
  LoadGrammarOption = loadOption;
  HotwordTransfer = hotword;
  SupportsHotwordTransfer = supportsHotword;
}

}  // namespace vxirun
