/*
 * Fetches a document by name and hands it back as an in-memory stream, from a local file, the
 * shared cache or an HTTP exchange through libcurl. open resolves the name against its base, then
 * either reads the file or looks in the cache and, on a miss or a stale copy, has perform run the
 * transfer. The libcurl callbacks collect body and headers into a Response, from which open fills
 * the caller's info map, the cache entry and the stream. The curl handle lasts from request to
 * request and carries the cookies, which the two jar methods load and read back.
 */
#include "InetFetch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VxiText.h"
#include "VxiUri.h"

namespace vxi {

// Built on first use and shared by the whole process. perform reads it without a lock, so changes
// belong before the first fetch or after the last.
InetSettings &inetSettings() {
  static InetSettings s;
  return s;
}

namespace {

// A descriptor closed as it goes out of scope.
class OpenFile {
 public:
  // Takes over the descriptor; a negative one, from a failed open, is accepted and not closed.
  explicit OpenFile(int fd) : m_fd(fd) {}
  ~OpenFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor a second time.
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// The path a local name stands for: a plain path, or the path of a file:
// URL (no host, or localhost); "" for a file: URL of another host.
std::string localPath(const std::string &url) {
  if (VxiUri::scheme(url) != "file") return url;
  std::string rest = url.substr(5);
  if (rest.compare(0, 2, "//") == 0) {
    size_t slash = rest.find('/', 2);
    std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!host.empty() && host != "localhost") return "";
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  return rest;
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which UTF-8 bytes can be.
  for (auto &c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Text that is all white space ends here; substr would throw on npos.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Decodes in a single pass: "a%20b" gives "a b", and "%2541" gives "%41", not "A". A percent sign
// without two hex digits after it is kept as it is, so stoi only sees digits it can convert.
std::string percentDecode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
        std::isxdigit((unsigned char)s[i + 2])) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text form of a scalar for a submitted field. Pointers, contents and containers give "".
std::string valueText(const VXIValue *v) {
  switch (VXIValueGetType(v)) {
    case VALUE_STRING: return toUtf8(VXIStringCStr(reinterpret_cast<const VXIString *>(v)));
    case VALUE_INTEGER: return std::to_string(VXIIntegerValue(reinterpret_cast<const VXIInteger *>(v)));
    case VALUE_BOOLEAN:
      return VXIBooleanValue(reinterpret_cast<const VXIBoolean *>(v)) ? "true" : "false";
    case VALUE_FLOAT: {
      char b[64];
      // %g keeps six significant digits: 1234567.0 is sent as 1.23457e+06.
      snprintf(b, sizeof b, "%g", VXIFloatValue(reinterpret_cast<const VXIFloat *>(v)));
      return b;
    }
    default: return "";
  }
}

// Flattens the submitted map: nested maps give dotted names, vectors repeat the name.
void flatten(const std::string &prefix, const VXIValue *v,
             std::vector<std::pair<std::string, const VXIValue *>> &out) {
  // A map {user: {name: x}, tags: [a, b]} comes out as user.name=x, tags=a, tags=b. An empty map
  // or vector adds nothing. The pairs point at the caller's values, so they are valid only as long
  // as the submitted map is.
  if (VXIValueGetType(v) == VALUE_MAP) {
    auto *m = reinterpret_cast<const VXIMap *>(v);
    const VXIchar *k;
    const VXIValue *e;
    VXIMapIterator *it = VXIMapGetFirstProperty(m, &k, &e);
    if (!it) return;
    do flatten(prefix.empty() ? toUtf8(k) : prefix + "." + toUtf8(k), e, out);
    while (VXIMapGetNextProperty(it, &k, &e) == VXIvalue_RESULT_SUCCESS);
    VXIMapIteratorDestroy(&it);
  } else if (VXIValueGetType(v) == VALUE_VECTOR) {
    auto *vec = reinterpret_cast<const VXIVector *>(v);
    for (VXIunsigned i = 0; i < VXIVectorLength(vec); ++i) flatten(prefix, VXIVectorGetElement(vec, i), out);
  } else {
    out.emplace_back(prefix, v);
  }
}

// Joins the pairs as name=value with "&" between them, both sides percent-encoded (a space becomes
// %20). It serves the query of a GET as well as the body of a plain form POST.
std::string urlEncode(CURL *c, const std::vector<std::pair<std::string, const VXIValue *>> &pairs) {
  std::string q;
  for (auto &[k, v] : pairs) {
    if (VXIValueGetType(v) == VALUE_CONTENT) continue;  // audio goes only in multipart
    std::string val = valueText(v);
    char *ek = curl_easy_escape(c, k.c_str(), int(k.size()));
    char *ev = curl_easy_escape(c, val.c_str(), int(val.size()));
    if (!q.empty()) q += '&';
    q += std::string(ek) + "=" + ev;
    // libcurl allocated both strings, so they go back through curl_free, once copied into q.
    curl_free(ek);
    curl_free(ev);
  }
  return q;
}

long long nowSec() { return (long long)time(nullptr); }

// 64 * 1048576 = 67108864 bytes; INET_MAX_BYTES in the properties replaces it for one fetch.
constexpr long long kMaxBytes = 64LL << 20;  // the largest body fetched by default

// Owns a header list. libcurl does not copy the list it is given, so this object has to live until
// the transfer is over.
struct CurlList {
  curl_slist *list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void add(const std::string &s) { list = curl_slist_append(list, s.c_str()); }
};

// Owns a multipart body and, through it, its parts; freeing a null one does nothing.
struct CurlMime {
  curl_mime *mime = nullptr;
  ~CurlMime() { curl_mime_free(mime); }
};

}  // namespace

std::string mimeForPath(const std::string &path) {
  static const std::pair<const char *, const char *> types[] = {
      {".vxml", "application/voicexml+xml"}, {".xml", "text/xml"},         {".grxml", "application/srgs+xml"},
      {".wav", "audio/x-wav"},               {".ulaw", "audio/basic"},     {".au", "audio/basic"},
      {".js", "application/javascript"},     {".txt", "text/plain"},       {".html", "text/html"}};
  // Compares the lower-cased end of the path, so "HELLO.WAV" gives audio/x-wav. The leading dot
  // keeps ".xml" from matching "a.vxml", so the order of the table does not matter.
  std::string p = lower(path);
  for (auto &[ext, mime] : types)
    if (p.size() >= strlen(ext) && p.compare(p.size() - strlen(ext), std::string::npos, ext) == 0) return mime;
  return "application/octet-stream";
}

// Both interfaces are borrowed and must outlive this object. Either may be null: then nothing is
// logged, or nothing is cached.
InetFetch::InetFetch(VXIlogInterface *log, VXIcacheInterface *cache) : m_log(log), m_cache(cache) {}

CURL *InetFetch::handle() {
  // Made at the first request or cookie that needs it: a session whose
  // pages are files never holds one.
  if (m_curl) return m_curl;
  // If this fails m_curl stays null, and the next call tries again.
  m_curl = curl_easy_init();
  if (m_curl) curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, "");  // cookie engine on, empty jar
  return m_curl;
}

InetFetch::~InetFetch() {
  // The connections and the cookies held by the handle go with it.
  if (m_curl) curl_easy_cleanup(m_curl);
}

void InetFetch::error(const wchar_t *fmt, const std::string &a, long b) {
  // Both a and b are passed each time, so every format needs a %ls and then a %ld, in that order.
  if (m_log && m_log->Error) m_log->Error(m_log, L"SBinet", 200, fmt, fromUtf8(a).c_str(), b);
}

size_t InetFetch::onBody(char *p, size_t sz, size_t n, void *self) {
  auto *r = static_cast<Response *>(self);
  // Checked before the bytes are added, so body never grows past maxBytes. tooLarge lets perform
  // tell this stop from other write errors.
  if (r->body.size() + sz * n > r->maxBytes) {
    r->tooLarge = true;
    return 0;  // ends the transfer
  }
  r->body.insert(r->body.end(), p, p + sz * n);
  return sz * n;
}

int InetFetch::onProgress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *watch = static_cast<GiveUpWatch *>(self);
  // Asked once a second of the transfer's own time (a quick fetch never).
  curl_off_t elapsed = 0;
  curl_easy_getinfo(watch->curl, CURLINFO_TOTAL_TIME_T, &elapsed);
  // Time is counted in microseconds from the start of the transfer. The first question comes at
  // 1000000 or later; if that call happens at 1300000, the next comes no sooner than 2300000.
  if (elapsed < watch->nextUs) return 0;
  watch->nextUs = elapsed + kGiveUpCheckUs;
  return watch->giveUp->Check(watch->giveUp->user) ? 1 : 0;  // non-zero ends the transfer
}

// Gives null when the property is absent, is not a pointer or has no Check function; perform then
// leaves the progress callback off.
const VXIinetGiveUp *InetFetch::giveUpOf(const VXIMap *props) {
  const VXIValue *v = props ? VXIMapGetProperty(props, INET_GIVE_UP) : nullptr;
  if (!v || VXIValueGetType(v) != VALUE_PTR) return nullptr;
  const auto *giveUp = static_cast<const VXIinetGiveUp *>(VXIPtrValue(reinterpret_cast<const VXIPtr *>(v)));
  return giveUp && giveUp->Check ? giveUp : nullptr;
}

size_t InetFetch::onHeader(char *p, size_t sz, size_t n, void *self) {
  auto *r = static_cast<Response *>(self);
  std::string line(p, sz * n);
  // A status line starts each response, so after a redirect only the headers of the last one
  // remain.
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new response (after a redirect or 100)
    return sz * n;
  }
  // Splits at the first colon, so a value with colons of its own stays whole: "Content-Type:
  // text/xml" is kept as "content-type" and "text/xml". The blank line that ends the headers has
  // no colon and is passed over.
  size_t colon = line.find(':');
  if (colon != std::string::npos)
    r->headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return sz * n;
}

// Reads the whole file into a new stream. The info map is filled on success and for not found, but
// left alone on a fetch error; *stream is set only on success.
VXIinetResult InetFetch::openFile(const std::string &path, const VXIMap *props, VXIMap *info, VXIinetStream **stream) {
  // Plain descriptor calls: a page's document is read for every call, and
  // a file stream costs a buffer and a locale each time. O_NONBLOCK: a
  // FIFO's open does not wait for a writer (it is refused below).
  const OpenFile fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  const bool opened = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0;
  // Directories, FIFOs and devices count as not found, just like a missing name.
  if (!opened || !S_ISREG(st.st_mode)) {
    // A file there that cannot be read is an error; anything else is not found.
    if (!opened && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return VXIinet_RESULT_FETCH_ERROR;
    if (info) fillInfo(info, 404, 0, "", path, false);
    return VXIinet_RESULT_NOT_FOUND;
  }
  const long long maxBytes = getInt(props, INET_MAX_BYTES, kMaxBytes);
  // Compared before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<unsigned long long>(st.st_size) > static_cast<unsigned long long>(maxBytes)) {
    error(L"%ls is larger than allowed (%ld)", path, 0);
    return VXIinet_RESULT_FETCH_ERROR;
  }
  auto s = std::make_unique<VXIinetStream>();
  s->data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // To its end, as it is now (it may have grown or shrunk since fstat).
  for (;;) {
    // read must be offered some room, since a request for zero bytes returns 0 and would pass for
    // the end. A 10-byte file is read in full, the buffer grows to 4106, the next read returns 0
    // and the buffer is cut back to 10.
    if (got == s->data.size()) s->data.resize(got + 4096);
    const ssize_t n = ::read(fd.get(), &s->data[got], s->data.size() - got);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; it is simply tried again.
      if (errno == EINTR) continue;
      return VXIinet_RESULT_FETCH_ERROR;
    }
    got += static_cast<size_t>(n);
  }
  s->data.resize(got);
  if (info) fillInfo(info, 200, (long long)s->data.size(), mimeForPath(path), path, false);
  *stream = s.release();
  return VXIinet_RESULT_SUCCESS;
}

// Writes the same five properties for every outcome. A status of 0 means that no HTTP answer was
// received.
void InetFetch::fillInfo(VXIMap *info, long status, long long size, const std::string &mime,
                         const std::string &absolute, bool fromCache) {
  setInt(info, INET_INFO_HTTP_STATUS, status);
  setInt(info, INET_INFO_SIZE_BYTES, size);
  setString(info, INET_INFO_MIME_TYPE, fromUtf8(mime));
  setString(info, INET_INFO_ABSOLUTE_NAME, fromUtf8(absolute));
  VXIMapSetProperty(info, INET_INFO_FROM_CACHE, asValue(VXIBooleanCreate(fromCache)));
}

// Runs one HTTP exchange and fills r. Success means that an answer arrived, whatever its status;
// open judges the status.
VXIinetResult InetFetch::perform(const std::string &url, bool post, const VXIMap *props,
                                 const std::vector<std::string> &extraHeaders, Response &r) {
  CURL *c = handle();
  if (!c) {
    error(L"no HTTP handle could be made to fetch %ls", url, 0);
    return VXIinet_RESULT_FAILURE;
  }
  const InetSettings &s = inetSettings();
  // The handle is reused (connections, cookies); every option that differs
  // between requests is set on every request.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so an answer cannot lead the fetch on to a file:
  // URL.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, s.userAgent.c_str());
  if (!s.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, s.proxy.c_str());
  long openMs = (long)getInt(props, INET_TIMEOUT_OPEN, s.timeoutOpenMs);
  long ioMs = (long)getInt(props, INET_TIMEOUT_IO, s.timeoutIoMs);
  if (ioMs == 0) {
    // No time to wait: what is not at hand (a file, a fresh cached copy) times out at once.
    error(L"time-out fetching %ls (%ld ms)", url, 0);
    return VXIinet_RESULT_FETCH_TIMEOUT;
  }
  // A value of zero or less for opening, or a negative one for the transfer, falls back to 30
  // seconds; a transfer time of zero has already returned above.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, openMs > 0 ? openMs : 30000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ioMs > 0 ? ioMs : 30000L);
  r.maxBytes = size_t(getInt(props, INET_MAX_BYTES, kMaxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // Lives on this stack frame, which is enough because the callback runs only during
  // curl_easy_perform below.
  GiveUpWatch watch{giveUpOf(props), c, kGiveUpCheckUs};
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, watch.giveUp ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch.giveUp ? onProgress : nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, watch.giveUp ? &watch : nullptr);

  std::vector<std::pair<std::string, const VXIValue *>> args;
  // The pairs in args point into props, which has to stay unchanged until the request is built.
  if (const VXIValue *q = VXIMapGetProperty(props, INET_URL_QUERY_ARGS)) flatten("", q, args);
  std::string target = url;
  CurlList headers;
  for (auto &h : extraHeaders) headers.add(h);
  CurlMime mime;
  std::string form;
  if (!post) {
    std::string q = urlEncode(c, args);
    // Continues a query the URL already has: "page?x=1" with y=2 becomes "page?x=1&y=2", while
    // "page" becomes "page?y=2".
    if (!q.empty()) target += (target.find('?') == std::string::npos ? "?" : "&") + q;
    curl_easy_setopt(c, CURLOPT_MIMEPOST, nullptr);
    // Set last, so that the method is GET again on a handle that may have posted before.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (getString(props, INET_SUBMIT_MIME_TYPE).rfind(INET_SUBMIT_MIME_TYPE_MULTIPART, 0) == 0) {
    mime.mime = curl_mime_init(c);
    for (auto &[k, v] : args) {
      curl_mimepart *part = curl_mime_addpart(mime.mime);
      curl_mime_name(part, k.c_str());
      if (VXIValueGetType(v) == VALUE_CONTENT) {
        const VXIchar *type;
        const VXIbyte *bytes;
        VXIulong size;
        VXIContentValue(reinterpret_cast<const VXIContent *>(v), &type, &bytes, &size);
        // libcurl copies the data into the part, so neither the content nor val below has to
        // outlive this step.
        curl_mime_data(part, reinterpret_cast<const char *>(bytes), size);
        curl_mime_type(part, toUtf8(type).c_str());
        // The file name makes the part a file upload: field "rec" is sent as "rec.wav" for a type
        // containing "wav", otherwise as "rec.ulaw".
        curl_mime_filename(part, (k + (toUtf8(type).find("wav") != std::string::npos ? ".wav" : ".ulaw")).c_str());
      } else {
        std::string val = valueText(v);
        curl_mime_data(part, val.c_str(), val.size());
      }
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.mime);
  } else {
    form = urlEncode(c, args);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, which is why form is declared outside this branch and lives
    // until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(form.size()));
    headers.add("Content-Type: application/x-www-form-urlencoded");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());

  CURLcode rc = curl_easy_perform(c);
  // The list and the multipart body are freed when this function returns, but the handle lives on,
  // so its pointers to them are dropped first.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_MIMEPOST, nullptr);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    error(L"time-out fetching %ls (%ld)", target, long(rc));
    return VXIinet_RESULT_FETCH_TIMEOUT;
  }
  if (rc != CURLE_OK) {
    // Tested first, because libcurl reports the stop made by onBody as a mere write error.
    if (r.tooLarge) error(L"%ls is larger than allowed (%ld)", target, long(r.maxBytes));
    else if (rc == CURLE_ABORTED_BY_CALLBACK) error(L"fetch of %ls given up (%ld)", target, long(rc));
    else error(L"cannot fetch %ls (curl %ld)", target, long(rc));
    return VXIinet_RESULT_FETCH_ERROR;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char *eff = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  // The address after all redirects; it becomes the document's absolute name.
  r.effectiveUrl = eff ? eff : target;
  for (auto &[k, v] : r.headers) {
    // Parameters are cut off: "text/xml; charset=utf-8" gives "text/xml". If a header is repeated,
    // the last one counts.
    if (k == "content-type") r.contentType = v.substr(0, v.find(';'));
    if (k == "content-length") r.contentLength = std::atoll(v.c_str());
  }
  return VXIinet_RESULT_SUCCESS;
}

// Builds the map stored beside a cached body: headers, status, type, final address and the times
// of request and answer. The caller owns the result, and h passes to it.
VXIMap *InetFetch::metaOf(const Response &r, long long reqTime, long long respTime) const {
  VXIMap *meta = VXIMapCreate();
  VXIMap *h = VXIMapCreate();
  for (auto &[k, v] : r.headers) setString(h, fromUtf8(k), fromUtf8(v));
  VXIMapSetProperty(meta, CACHE_META_HEADERS, asValue(h));
  setInt(meta, CACHE_META_STATUS, r.status);
  setString(meta, CACHE_META_MIME, fromUtf8(r.contentType));
  setString(meta, CACHE_META_ABSOLUTE, fromUtf8(r.effectiveUrl));
  // Stored as floats, since a VXIInteger has only 32 bits and a double holds whole seconds
  // exactly.
  VXIMapSetProperty(meta, CACHE_META_REQUEST_TIME, asValue(VXIFloatCreate(double(reqTime))));
  VXIMapSetProperty(meta, CACHE_META_RESPONSE_TIME, asValue(VXIFloatCreate(double(respTime))));
  return meta;
}

// Local names go to openFile. Remote ones are answered from the cache if fresh, revalidated if
// stale, and fetched otherwise. On success the caller owns *stream; on failure it is null once the
// arguments have passed the first check.
VXIinetResult InetFetch::open(const VXIchar *name, const VXIchar *method, const VXIchar *,
                              const VXIMap *props, VXIMap *info, VXIinetStream **stream) {
  if (!name || !stream) return VXIinet_RESULT_INVALID_ARGUMENT;
  *stream = nullptr;
  std::string base = toUtf8(getString(props, INET_URL_BASE));
  std::string url = VxiUri::resolve(base, toUtf8(name));
  // A null method, or any other than INET_METHOD_POST, is treated as a GET.
  bool post = method && std::wstring(method) == INET_METHOD_POST;
  if (!VxiUri::allowedFrom(base, url)) {
    // A page from the network never reads the host's files.
    error(L"%ls refused: a page from the network may not name a local file (%ld)", url, 0);
    if (info) fillInfo(info, 0, 0, "", url, false);
    return VXIinet_RESULT_FETCH_ERROR;
  }
  if (!VxiUri::isRemote(url)) {
    std::string scheme = VxiUri::scheme(url);
    if (!scheme.empty() && scheme != "file") return VXIinet_RESULT_FETCH_ERROR;
    // Only a file: URL is percent-decoded; in a plain path "%20" is part of the file's name.
    std::string path = scheme.empty() ? url : percentDecode(localPath(url));
    if (path.empty()) return VXIinet_RESULT_FETCH_ERROR;
    return openFile(path, props, info, stream);
  }

  // Only plain GETs without submitted arguments are kept.
  bool cacheable = m_cache && !post && !VXIMapGetProperty(props, INET_URL_QUERY_ARGS) &&
                   getString(props, INET_CACHING) != L"safe";
  // The key is the resolved URL as asked for, before any redirect, so the next request for the
  // same name finds the entry.
  std::wstring key = fromUtf8(url);
  VXIcacheEntry entry{nullptr, nullptr, 0};
  VXIcacheResult cr = VXIcache_RESULT_NOT_FOUND;
  if (cacheable)
    cr = m_cache->Lookup(m_cache, key.c_str(), getInt(props, INET_MAXAGE, -1), getInt(props, INET_MAXSTALE, -1),
                         &entry);
  auto fromEntry = [&]() {
    auto s = std::make_unique<VXIinetStream>();
    // The body belongs to the cache until ReleaseEntry, so it is copied first; info is filled
    // before the release for the same reason.
    s->data.assign(entry.body, entry.body + entry.size);
    if (info)
      fillInfo(info, 200, (long long)entry.size, toUtf8(getString(entry.meta, CACHE_META_MIME)),
               toUtf8(getString(entry.meta, CACHE_META_ABSOLUTE, key)), true);
    m_cache->ReleaseEntry(m_cache, &entry);
    *stream = s.release();
    return VXIinet_RESULT_SUCCESS;
  };
  if (cr == VXIcache_RESULT_SUCCESS) return fromEntry();

  std::vector<std::string> extra;
  // A stale entry is offered to the server with its own validators. Without an etag or a
  // last-modified date the request is an ordinary one, and a full answer replaces the entry.
  if (cr == VXIcache_RESULT_STALE) {
    auto *h = reinterpret_cast<const VXIMap *>(VXIMapGetProperty(entry.meta, CACHE_META_HEADERS));
    std::wstring etag = getString(h, L"etag"), lm = getString(h, L"last-modified");
    if (!etag.empty()) extra.push_back("If-None-Match: " + toUtf8(etag));
    if (!lm.empty()) extra.push_back("If-Modified-Since: " + toUtf8(lm));
  }
  Response r;
  long long reqTime = nowSec();
  VXIinetResult rc = perform(url, post, props, extra, r);
  long long respTime = nowSec();
  if (rc != VXIinet_RESULT_SUCCESS) {
    // A stale entry is held during the transfer and released once on each path: here on failure,
    // in fromEntry after a 304, or below when a new answer came.
    if (cr == VXIcache_RESULT_STALE) m_cache->ReleaseEntry(m_cache, &entry);
    if (info) fillInfo(info, 0, 0, "", url, false);
    return rc;
  }
  if (cr == VXIcache_RESULT_STALE && r.status == 304) {
    MapHandle meta(metaOf(r, reqTime, respTime));
    // A 304 has no body: the cache gets the new headers and times, and the caller gets the body
    // that was already looked up.
    m_cache->Refresh(m_cache, key.c_str(), meta.get());
    return fromEntry();
  }
  if (cr == VXIcache_RESULT_STALE) m_cache->ReleaseEntry(m_cache, &entry);
  // The size comes from the Content-Length header, so it is 0 when the server sent none, even if
  // the body is not empty. This is filled before the status is judged, so the caller sees the code
  // of a failed request too.
  if (info)
    fillInfo(info, r.status, r.contentLength > 0 ? r.contentLength : 0, r.contentType, r.effectiveUrl, false);
  if (r.status >= 400 || r.status < 200) return r.status == 404 ? VXIinet_RESULT_NOT_FOUND : VXIinet_RESULT_FETCH_ERROR;
  if (cacheable) {
    MapHandle meta(metaOf(r, reqTime, respTime));
    // Must come before the body is moved into the stream below.
    m_cache->Store(m_cache, key.c_str(), meta.get(), r.body.data(), r.body.size());
  }
  auto s = std::make_unique<VXIinetStream>();
  s->data = std::move(r.body);
  *stream = s.release();
  return VXIinet_RESULT_SUCCESS;
}

// Replaces all cookies of the handle with those in jar; a null or empty jar just clears them.
VXIinetResult InetFetch::setCookieJar(const VXIVector *jar) {
  if (!m_curl && (!jar || VXIVectorLength(jar) == 0)) {
    m_lastJar.clear();  // no handle, no cookies: nothing to clear
    return VXIinet_RESULT_SUCCESS;
  }
  if (!handle()) return VXIinet_RESULT_FAILURE;
  // Erases what the handle holds, so cookies of an earlier jar do not mix with the new ones.
  curl_easy_setopt(m_curl, CURLOPT_COOKIELIST, "ALL");
  std::string all;
  for (VXIunsigned i = 0; jar && i < VXIVectorLength(jar); ++i) {
    auto *m = reinterpret_cast<const VXIMap *>(VXIVectorGetElement(jar, i));
    // Elements that are not maps, and cookies without a name, are skipped without an error.
    if (VXIValueGetType(reinterpret_cast<const VXIValue *>(m)) != VALUE_MAP) continue;
    std::string name = toUtf8(getString(m, INET_COOKIE_NAME));
    if (name.empty()) continue;
    std::string domain = toUtf8(getString(m, INET_COOKIE_DOMAIN));
    std::string path = toUtf8(getString(m, INET_COOKIE_PATH, L"/"));
    // Netscape cookie-file line: domain, subdomains, path, secure, expiry, name, value.
    std::string line = domain + "\t" + (domain.size() && domain[0] == '.' ? "TRUE" : "FALSE") + "\t" + path +
                       "\t" + (getInt(m, INET_COOKIE_SECURE, 0) ? "TRUE" : "FALSE") + "\t" +
                       std::to_string(getInt(m, INET_COOKIE_EXPIRES, 0)) + "\t" + name + "\t" +
                       toUtf8(getString(m, INET_COOKIE_VALUE));
    // A leading dot in the domain sets the subdomain field to TRUE. An expiry of 0, the default,
    // marks a session cookie.
    curl_easy_setopt(m_curl, CURLOPT_COOKIELIST, line.c_str());
    all += line + "\n";
  }
  // Kept for getCookieJar, which compares the handle's cookies with this text.
  m_lastJar = all;
  return VXIinet_RESULT_SUCCESS;
}

// Hands out a new vector, owned by the caller, with one map per cookie; it is empty when no handle
// was ever made.
VXIinetResult InetFetch::getCookieJar(VXIVector **jar, VXIbool *changed) {
  if (!jar) return VXIinet_RESULT_INVALID_ARGUMENT;
  curl_slist *list = nullptr;
  if (m_curl) curl_easy_getinfo(m_curl, CURLINFO_COOKIELIST, &list);
  VXIVector *out = VXIVectorCreate();
  std::string all;
  for (curl_slist *p = list; p; p = p->next) {
    std::string line = p->data;
    std::vector<std::string> f;
    size_t pos = 0;
    // Cuts the line at its tabs. The last field has no tab after it and is added below, so a
    // cookie with an empty value still has seven fields.
    for (size_t tab; (tab = line.find('\t', pos)) != std::string::npos; pos = tab + 1) f.push_back(line.substr(pos, tab - pos));
    f.push_back(line.substr(pos));
    if (f.size() < 7) continue;
    std::string domain = f[0];
    // libcurl puts this 10-character mark before the domain of an HttpOnly cookie; it is not part
    // of the domain.
    if (domain.rfind("#HttpOnly_", 0) == 0) domain = domain.substr(10);
    VXIMap *m = VXIMapCreate();
    setString(m, INET_COOKIE_NAME, fromUtf8(f[5]));
    setString(m, INET_COOKIE_VALUE, fromUtf8(f[6]));
    setString(m, INET_COOKIE_DOMAIN, fromUtf8(domain));
    setString(m, INET_COOKIE_PATH, fromUtf8(f[2]));
    setInt(m, INET_COOKIE_EXPIRES, std::atoll(f[4].c_str()));
    VXIMapSetProperty(m, INET_COOKIE_SECURE, asValue(VXIBooleanCreate(f[3] == "TRUE")));
    VXIVectorAddElement(out, asValue(m));
    all += line + "\n";
  }
  curl_slist_free_all(list);
  // A comparison of text, order included, with the jar last set. Reading does not move that
  // reference point, so a second call compares with the same jar.
  if (changed) *changed = all != m_lastJar;
  *jar = out;
  return VXIinet_RESULT_SUCCESS;
}

}  // namespace vxi
