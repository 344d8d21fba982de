// The fetch library's C entry points.
#include "SBinet.h"

#include <mutex>
#include <new>

#include "InetFetch.h"
#include "VxiText.h"

namespace {

// Guards g_init and the writing of the process-wide settings.
std::mutex g_initLock;
bool g_init = false;

// Valid only for interfaces made by SBinetCreateResource, which are InetFetch objects.
vxi::InetFetch *self(VXIinetInterface *i) { return static_cast<vxi::InetFetch *>(i); }

VXIint32 getVersion() { return 0x10000; }
const VXIchar *getName() { return L"VESK.SBinet"; }

VXIinetResult prefetch(VXIinetInterface *, const VXIchar *, const VXIchar *, const VXIchar *, const VXIMap *) {
  return VXIinet_RESULT_SUCCESS;  // fetches happen on Open
}

VXIinetResult open(VXIinetInterface *i, const VXIchar *, const VXIchar *name, const VXIchar *method,
                   const VXIchar *mimeType, VXIinetOpenMode mode, const VXIMap *props, VXIMap *info,
                   VXIinetStream **stream) {
  // Streams can only be read; any other mode is refused before a fetch starts.
  if (!i || mode != INET_MODE_READ) return VXIinet_RESULT_INVALID_ARGUMENT;
  return self(i)->open(name, method, mimeType, props, info, stream);
}

VXIinetResult read(VXIinetInterface *, VXIbyte *buffer, VXIulong buflen, VXIulong *nread, VXIinetStream *s) {
  if (!buffer || !nread || !s) return VXIinet_RESULT_INVALID_ARGUMENT;
  // The end is reported together with the last bytes, not by a further empty read. Ten bytes read
  // four at a time give 4 and 4 with success, then 2 with END_OF_STREAM, so a caller must use
  // nread in both cases.
  size_t n = std::min<size_t>(buflen, s->data.size() - s->pos);
  std::copy(s->data.begin() + long(s->pos), s->data.begin() + long(s->pos + n), buffer);
  s->pos += n;
  *nread = n;
  if (s->pos >= s->data.size()) return VXIinet_RESULT_END_OF_STREAM;
  return VXIinet_RESULT_SUCCESS;
}

VXIinetResult write(VXIinetInterface *, const VXIbyte *, VXIulong, VXIulong *, VXIinetStream *) {
  return VXIinet_RESULT_INVALID_ARGUMENT;
}

VXIinetResult close(VXIinetInterface *, VXIinetStream **s) {
  if (!s || !*s) return VXIinet_RESULT_INVALID_ARGUMENT;
  // The stream owns its data, so this frees the document. The caller's pointer is then cleared,
  // and a second close is refused as an invalid argument.
  delete *s;
  *s = nullptr;
  return VXIinet_RESULT_SUCCESS;
}

VXIinetResult setJar(VXIinetInterface *i, const VXIVector *jar) { return self(i)->setCookieJar(jar); }
VXIinetResult getJar(VXIinetInterface *i, VXIVector **jar, VXIbool *changed) {
  return self(i)->getCookieJar(jar, changed);
}

}  // namespace

extern "C" {

VXIinetResult SBinetInit(VXIlogInterface *, VXIunsigned, const VXIchar *proxyServer, VXIulong proxyPort,
                         const VXIchar *userAgentName, VXIlong timeoutOpenMs, VXIlong timeoutIoMs) {
  std::lock_guard<std::mutex> g(g_initLock);
  // A repeated call succeeds but changes nothing: the settings of the first one stay.
  if (g_init) return VXIinet_RESULT_SUCCESS;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return VXIinet_RESULT_FAILURE;
  vxi::InetSettings &s = vxi::inetSettings();
  if (userAgentName && *userAgentName) s.userAgent = vxi::toUtf8(userAgentName);
  if (proxyServer && *proxyServer)
    s.proxy = vxi::toUtf8(proxyServer) + (proxyPort ? ":" + std::to_string(proxyPort) : "");
  // Zero or a negative value keeps the default of 30000 ms.
  if (timeoutOpenMs > 0) s.timeoutOpenMs = long(timeoutOpenMs);
  if (timeoutIoMs > 0) s.timeoutIoMs = long(timeoutIoMs);
  g_init = true;
  return VXIinet_RESULT_SUCCESS;
}

// Calls to SBinetInit are not counted, so a single shutdown undoes them all. Destroy the resources
// first, since their curl handles depend on libcurl's global state.
VXIinetResult SBinetShutdown(void) {
  std::lock_guard<std::mutex> g(g_initLock);
  if (!g_init) return VXIinet_RESULT_FAILURE;
  g_init = false;
  // Back to the defaults, so a later SBinetInit does not inherit the old proxy or agent name.
  vxi::inetSettings() = vxi::InetSettings{};
  curl_global_cleanup();
  return VXIinet_RESULT_SUCCESS;
}

VXIinetResult SBinetCreateResource(VXIlogInterface *log, VXIcacheInterface *cache, VXIinetInterface **inet) {
  if (!inet) return VXIinet_RESULT_INVALID_ARGUMENT;
  {
    // Held only for the test, not while the resource is made.
    std::lock_guard<std::mutex> g(g_initLock);
    if (!g_init) return VXIinet_RESULT_FAILURE;
  }
  auto *r = new (std::nothrow) vxi::InetFetch(log, cache);
  if (!r) return VXIinet_RESULT_FAILURE;
  // Callers reach the object only through these pointers, so each has to be set before it is
  // handed out.
  r->GetVersion = getVersion;
  r->GetImplementationName = getName;
  r->Prefetch = prefetch;
  r->Open = open;
  r->Read = read;
  r->Write = write;
  r->Close = close;
  r->SetCookieJar = setJar;
  r->GetCookieJar = getJar;
  *inet = r;
  return VXIinet_RESULT_SUCCESS;
}

VXIinetResult SBinetDestroyResource(VXIinetInterface **inet) {
  if (!inet || !*inet) return VXIinet_RESULT_INVALID_ARGUMENT;
  // Deleted as an InetFetch, so that its destructor runs and closes the curl handle.
  delete self(*inet);
  *inet = nullptr;
  return VXIinet_RESULT_SUCCESS;
}

}  // extern "C"
