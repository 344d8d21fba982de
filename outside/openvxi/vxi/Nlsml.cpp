/*
 * Pulls the parts of an NLSML recognition result out of its text by substring search; no XML tree
 * is built, and the first matching element is the one read. parseNlsml settles noinput and nomatch
 * first, then takes element content through between and attributes through attrOf. Content has its
 * tags stripped before entities are decoded, so an escaped "&lt;" in the speech text is not taken
 * for markup.
 */
#include "Nlsml.h"

#include <cwctype>

namespace vxi {

namespace {

// The open string comes without its '>', so the start tag may carry attributes. pos moves past the
// element only when one is found; an empty return means absent, unclosed or empty alike.
std::wstring between(const std::wstring &t, const std::wstring &open, const std::wstring &close, size_t &pos) {
  size_t a = t.find(open, pos);
  if (a == std::wstring::npos) return L"";
  size_t gt = t.find(L'>', a);
  if (gt == std::wstring::npos) return L"";
  if (t[gt - 1] == L'/') {  // empty element
    pos = gt + 1;
    return L"";
  }
  size_t b = t.find(close, gt + 1);
  if (b == std::wstring::npos) return L"";
  pos = b + close.size();
  return t.substr(gt + 1, b - gt - 1);
}

// The value comes back still escaped, and ends at whichever quote character opened it.
std::wstring attrOf(const std::wstring &t, const std::wstring &element, const std::wstring &name) {
  size_t a = t.find(L"<" + element);
  if (a == std::wstring::npos) return L"";
  size_t gt = t.find(L'>', a);
  std::wstring tag = t.substr(a, gt == std::wstring::npos ? std::wstring::npos : gt - a);
  size_t n = tag.find(name + L"=");
  if (n == std::wstring::npos) return L"";
  size_t q = n + name.size() + 1;
  if (q >= tag.size()) return L"";
  wchar_t quote = tag[q];
  size_t end = tag.find(quote, q + 1);
  return end == std::wstring::npos ? L"" : tag.substr(q + 1, end - q - 1);
}

std::wstring stripTags(const std::wstring &s) {
  std::wstring out;
  bool in = false;
  for (wchar_t c : s) {
    if (c == L'<') in = true;
    else if (c == L'>') in = false;
    else if (!in) out += c;
  }
  size_t b = out.find_first_not_of(L" \t\r\n");
  if (b == std::wstring::npos) return L"";
  return out.substr(b, out.find_last_not_of(L" \t\r\n") - b + 1);
}

}  // namespace

std::wstring xmlUnescape(const std::wstring &s) {
  std::wstring out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != L'&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(L';', i);
    if (semi == std::wstring::npos) {
      out += s[i];
      continue;
    }
    std::wstring ent = s.substr(i + 1, semi - i - 1);
    if (ent == L"lt") out += L'<';
    else if (ent == L"gt") out += L'>';
    else if (ent == L"amp") out += L'&';
    else if (ent == L"quot") out += L'"';
    else if (ent == L"apos") out += L'\'';
    else {
      // Unknown entities, numeric references among them, pass through unchanged.
      out += s.substr(i, semi - i + 1);
    }
    // Resuming after the semicolon decodes once only: "&amp;lt;" gives "&lt;", not "<".
    i = semi;
  }
  return out;
}

// Apostrophes stay as they are, so an attribute holding the result needs double quotes.
std::wstring xmlEscape(const std::wstring &s) {
  std::wstring out;
  for (wchar_t c : s) {
    switch (c) {
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'&': out += L"&amp;"; break;
      case L'"': out += L"&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

NlsmlResult parseNlsml(const std::wstring &t) {
  NlsmlResult r;
  size_t pos = 0;
  std::wstring input = between(t, L"<input", L"</input>", pos);
  if (input.find(L"<noinput") != std::wstring::npos || t.find(L"<noinput") != std::wstring::npos) {
    r.noinput = true;
    return r;
  }
  if (input.find(L"<nomatch") != std::wstring::npos || t.find(L"<nomatch") != std::wstring::npos ||
      t.find(L"<interpretation") == std::wstring::npos) {
    r.nomatch = true;
    return r;
  }
  r.input = xmlUnescape(stripTags(input));
  r.mode = attrOf(t, L"input", L"mode");
  if (r.mode.empty()) r.mode = L"voice";
  r.grammar = attrOf(t, L"interpretation", L"grammar");
  std::wstring conf = attrOf(t, L"interpretation", L"confidence");
  if (!conf.empty()) {
    double c = wcstod(conf.c_str(), nullptr);
    // Values above 1 are read as percentages: 85 becomes 0.85, while 0.85 and 1 stay.
    r.confidence = c > 1.0 ? c / 100.0 : c;
  }
  // Search from the start again, as the instance may stand before the input element.
  pos = 0;
  std::wstring raw = between(t, L"<instance", L"</instance>", pos);
  if (raw.find(L'<') != std::wstring::npos) r.instanceXml = raw;
  r.instance = xmlUnescape(stripTags(raw));
  if (r.instance.empty()) r.instance = r.input;
  return r;
}

}  // namespace vxi
