#include "JsiAssignments.h"

#include <cstdint>
#include <cstring>

namespace vxi {

namespace {

// Words an eval would refuse as a name (ES5 and its strict and future
// reserved words, and the literals).
const char *const kReserved[] = {
    "break",   "case",       "catch",  "class",      "const",      "continue",  "debugger", "default", "delete",
    "do",      "else",       "enum",   "export",     "extends",    "false",     "finally",  "for",     "function",
    "if",      "implements", "import", "in",         "instanceof", "interface", "let",      "new",     "null",
    "package", "private",    "protected", "public",  "return",     "static",    "super",    "switch",  "this",
    "throw",   "true",       "try",    "typeof",     "var",        "void",      "while",    "with",    "yield"};

constexpr size_t kNameChars = 64;

// What a pass over the script does: look only, make the declared names, or
// make everything.
enum class Pass { Check, Declare, Assign };

bool isReserved(const char *word) {
  for (const char *reserved : kReserved)
    if (std::strcmp(word, reserved) == 0) return true;
  return false;
}

bool isSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f'; }

void skipSpace(const wchar_t *&p) {
  while (isSpace(*p)) ++p;
}

bool isNameStart(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' || c == L'$'; }
bool isNamePart(wchar_t c) { return isNameStart(c) || (c >= L'0' && c <= L'9'); }

// An ASCII name into out (NUL-terminated); false when there is none or it
// is too long.
bool name(const wchar_t *&p, char (&out)[kNameChars]) {
  if (!isNameStart(*p)) return false;
  size_t n = 0;
  while (isNamePart(*p)) {
    if (n + 1 >= kNameChars) return false;
    out[n++] = static_cast<char>(*p++);
  }
  out[n] = 0;
  return true;
}

// The word, whole (not the start of a longer name).
bool word(const wchar_t *&p, const char *text) {
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != static_cast<wchar_t>(text[i])) return false;
  if (isNamePart(p[n])) return false;
  p += n;
  return true;
}

bool hex(const wchar_t *&p, int digits, unsigned &out) {
  out = 0;
  for (int i = 0; i < digits; ++i) {
    const wchar_t c = p[i];
    int v = -1;
    if (c >= L'0' && c <= L'9') v = c - L'0';
    else if (c >= L'a' && c <= L'f') v = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F') v = c - L'A' + 10;
    if (v < 0) return false;
    out = out * 16 + static_cast<unsigned>(v);
  }
  p += digits;
  return true;
}

// A string literal's text, pushed on c in pieces joined at the end (only
// when c is set).
class Text {
 public:
  explicit Text(duk_context *c) : m_c(c) {}

  void add(unsigned code) {
    if (!m_c) return;
    if (m_used + 3 > sizeof(m_buffer)) flush();
    if (code < 0x80) {
      m_buffer[m_used++] = static_cast<char>(code);
    } else if (code < 0x800) {
      m_buffer[m_used++] = static_cast<char>(0xC0 | (code >> 6));
      m_buffer[m_used++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      m_buffer[m_used++] = static_cast<char>(0xE0 | (code >> 12));
      m_buffer[m_used++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      m_buffer[m_used++] = static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  void finish() {
    if (!m_c) return;
    if (m_used > 0 || m_pieces == 0) flush();
    if (m_pieces > 1) duk_concat(m_c, m_pieces);
  }

 private:
  void flush() {
    duk_push_lstring(m_c, m_buffer, m_used);
    m_used = 0;
    // A long text is joined as it goes: the value stack stays short.
    if (++m_pieces == 8) {
      duk_concat(m_c, m_pieces);
      m_pieces = 1;
    }
  }

  duk_context *m_c;
  char m_buffer[256];
  size_t m_used = 0;
  duk_idx_t m_pieces = 0;
};

// A literal in quotes; its text pushed when text is for a context.
bool literal(const wchar_t *&p, Text &text) {
  const wchar_t quote = *p;
  if (quote != L'\'' && quote != L'"') return false;
  ++p;
  for (;;) {
    unsigned c = static_cast<unsigned>(*p);
    if (c == static_cast<unsigned>(quote)) {
      ++p;
      text.finish();
      return true;
    }
    // The end of the text or of a line ends no literal; characters from
    // the surrogates up are left to the compiler, which keeps them its own
    // way.
    if (c == 0 || c == L'\n' || c == L'\r' || c == 0x2028 || c == 0x2029 || c >= 0xD800) return false;
    ++p;
    if (c == L'\\') {
      const wchar_t e = *p++;
      switch (e) {
        case L'\\': case L'\'': case L'"': c = static_cast<unsigned>(e); break;
        case L'n': c = L'\n'; break;
        case L'r': c = L'\r'; break;
        case L't': c = L'\t'; break;
        case L'b': c = L'\b'; break;
        case L'f': c = L'\f'; break;
        case L'v': c = L'\v'; break;
        case L'0':
          if (*p >= L'0' && *p <= L'9') return false;  // an octal escape
          c = 0;
          break;
        case L'x':
          if (!hex(p, 2, c)) return false;
          break;
        case L'u':
          if (!hex(p, 4, c) || c >= 0xD800) return false;
          break;
        default:
          return false;
      }
    }
    text.add(c);
  }
}

// One part of an assignment's target: a name, or an index (name empty).
struct Part {
  char name[kNameChars];
  duk_uarridx_t index = 0;
};

// The part after a dot or in brackets.
bool part(const wchar_t *&p, Part &out) {
  if (*p++ == L'.') return name(p, out.name);
  out.name[0] = 0;
  // Decimal, no leading zero (an octal number to an eval).
  if (*p < L'0' || *p > L'9' || (*p == L'0' && p[1] >= L'0' && p[1] <= L'9')) return false;
  uint64_t index = 0;
  while (*p >= L'0' && *p <= L'9') {
    index = index * 10 + static_cast<uint64_t>(*p++ - L'0');
    if (index >= 0xFFFFFFFFull) return false;
  }
  if (*p++ != L']') return false;
  out.index = static_cast<duk_uarridx_t>(index);
  return true;
}

// With the object on top: its property named by part pushed.
void get(duk_context *c, const Part &at) {
  if (at.name[0] == 0) duk_get_prop_index(c, -1, at.index);
  else duk_get_prop_string(c, -1, at.name);
}

// With the object and the value on top: the value put, both popped.
void put(duk_context *c, const Part &at) {
  if (at.name[0] == 0) duk_put_prop_index(c, -2, at.index);
  else duk_put_prop_string(c, -2, at.name);
  duk_pop(c);
}

// One statement. On Assign a base that is no object throws; on Check and
// Declare nothing is assigned.
bool statement(const wchar_t *&p, Pass pass, duk_context *c) {
  const bool declared = word(p, "var");
  if (declared && !isSpace(*p)) return false;
  skipSpace(p);
  Part at;
  if (!name(p, at.name)) return false;
  // Looked at once, in the check before anything is applied. A script that
  // replaces a constructor it may call next is left to the compiler.
  if (pass == Pass::Check && (isReserved(at.name) || std::strcmp(at.name, "Object") == 0 ||
                              std::strcmp(at.name, "Array") == 0))
    return false;
  if (declared && pass == Pass::Declare) {
    // As an eval makes it: unless the global object (or one of its
    // prototypes) has the name, it is made, undefined.
    duk_push_global_object(c);
    if (!duk_has_prop_string(c, -1, at.name)) {
      duk_push_undefined(c);
      duk_put_prop_string(c, -2, at.name);
    }
    duk_pop(c);
  }
  const bool assign = pass == Pass::Assign;
  if (assign) duk_push_global_object(c);
  bool nested = false;
  while (*p == L'.' || *p == L'[') {
    Part next;
    if (!part(p, next)) return false;
    if (assign) {
      get(c, at);
      duk_remove(c, -2);
      if (!duk_is_object(c, -1)) (void)duk_type_error(c, "not an object");
    }
    at = next;
    nested = true;
  }
  if (declared && nested) return false;
  skipSpace(p);
  if (*p != L'=' || p[1] == L'=') return false;
  ++p;
  skipSpace(p);
  if (word(p, "new")) {
    if (!isSpace(*p)) return false;
    skipSpace(p);
    const bool object = word(p, "Object");
    if (!object && !word(p, "Array")) return false;
    skipSpace(p);
    if (*p == L'(') {
      ++p;
      skipSpace(p);
      if (*p++ != L')') return false;
      skipSpace(p);
    }
    if (assign) {
      if (object) duk_push_object(c);
      else duk_push_array(c);
    }
  } else {
    Text text(assign ? c : nullptr);
    if (!literal(p, text)) return false;
    skipSpace(p);
  }
  if (*p++ != L';') return false;
  if (assign) put(c, at);
  return true;
}

bool pass(const wchar_t *script, Pass kind, duk_context *c) {
  const wchar_t *p = script;
  skipSpace(p);
  if (*p == 0) return false;
  while (*p != 0) {
    if (!statement(p, kind, c)) return false;
    skipSpace(p);
  }
  return true;
}

duk_ret_t applyAll(duk_context *c, void *script) {
  const wchar_t *text = static_cast<const wchar_t *>(script);
  // Declarations first, as an evaluation makes them.
  pass(text, Pass::Declare, c);
  pass(text, Pass::Assign, c);
  return 0;
}

// The expression alone: one literal, spaces around it.
bool onlyLiteral(const wchar_t *expression, duk_context *c) {
  const wchar_t *p = expression;
  skipSpace(p);
  Text text(c);
  if (!literal(p, text)) return false;
  skipSpace(p);
  return *p == 0;
}

duk_ret_t pushText(duk_context *c, void *expression) {
  onlyLiteral(static_cast<const wchar_t *>(expression), c);
  return 1;
}

}  // namespace

bool JsiAssignments::pushLiteral(duk_context *c, const wchar_t *expression) {
  if (expression == nullptr || !onlyLiteral(expression, nullptr)) return false;
  // Protected: a text the heap has no room for is an error the compiler
  // reports in its own words.
  if (duk_safe_call(c, &pushText, const_cast<wchar_t *>(expression), 0, 1) == DUK_EXEC_SUCCESS) return true;
  duk_pop(c);
  return false;
}

bool JsiAssignments::apply(duk_context *c, const wchar_t *script) {
  if (script == nullptr || !pass(script, Pass::Check, nullptr)) return false;
  const bool done = duk_safe_call(c, &applyAll, const_cast<wchar_t *>(script), 0, 1) == DUK_EXEC_SUCCESS;
  duk_pop(c);
  return done;
}

}  // namespace vxi
