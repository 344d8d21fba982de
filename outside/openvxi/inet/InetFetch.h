// One fetch resource: a libcurl handle (connections and cookies live with it),
// local files, the shared document cache, and the stream handed to Read.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "VXIcache.h"
#include "VXIinet.h"
#include "VXIlog.h"

struct VXIinetStream {
  std::vector<VXIbyte> data;
  size_t pos = 0;
};

namespace vxi {

struct InetSettings {
  std::string userAgent = "VESK-vxi/1.0";
  std::string proxy;
  long timeoutOpenMs = 30000;
  long timeoutIoMs = 30000;
};

// Process-wide settings from SBinetInit.
InetSettings &inetSettings();

std::string mimeForPath(const std::string &path);

class InetFetch : public VXIinetInterface {
 public:
  InetFetch(VXIlogInterface *log, VXIcacheInterface *cache);
  ~InetFetch();
  InetFetch(const InetFetch &) = delete;
  InetFetch &operator=(const InetFetch &) = delete;

  VXIinetResult open(const VXIchar *name, const VXIchar *method, const VXIchar *mimeType,
                     const VXIMap *props, VXIMap *info, VXIinetStream **stream);
  VXIinetResult setCookieJar(const VXIVector *jar);
  VXIinetResult getCookieJar(VXIVector **jar, VXIbool *changed);

 private:
  struct Response {
    long status = 0;
    std::vector<VXIbyte> body;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, last response
    std::string effectiveUrl;
    std::string contentType;
    long long contentLength = -1;
    size_t maxBytes = 0;
    bool tooLarge = false;
  };

  // The session's HTTP handle (connections and cookies kept between
  // requests), made when first needed; null when it cannot be made.
  CURL *handle();
  VXIinetResult openFile(const std::string &path, const VXIMap *props, VXIMap *info, VXIinetStream **stream);
  VXIinetResult perform(const std::string &url, bool post, const VXIMap *props,
                        const std::vector<std::string> &extraHeaders, Response &r);
  void fillInfo(VXIMap *info, long status, long long size, const std::string &mime,
                const std::string &absolute, bool fromCache);
  VXIMap *metaOf(const Response &r, long long reqTime, long long respTime) const;
  void error(const wchar_t *fmt, const std::string &a, long b);

  static size_t onBody(char *p, size_t sz, size_t n, void *self);
  static size_t onHeader(char *p, size_t sz, size_t n, void *self);
  // The fetch's give-up check (INET_GIVE_UP) and when it is next asked.
  struct GiveUpWatch {
    const VXIinetGiveUp *giveUp;
    CURL *curl;
    curl_off_t nextUs;  // of the transfer's time
  };
  static constexpr curl_off_t kGiveUpCheckUs = 1000000;
  static int onProgress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static const VXIinetGiveUp *giveUpOf(const VXIMap *props);

  VXIlogInterface *m_log;
  VXIcacheInterface *m_cache;
  CURL *m_curl = nullptr;
  std::string m_lastJar;
  Response *m_current = nullptr;
};

}  // namespace vxi
