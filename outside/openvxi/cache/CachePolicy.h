// HTTP caching rules for a private cache: what may be kept, how old a kept
// response is and whether it may be used without asking the origin.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vxi {

struct CacheControl {
  bool noStore = false;
  bool noCache = false;
  bool mustRevalidate = false;
  std::optional<long long> maxAge;
};

// Parses a Cache-Control header value (directive names in any case).
CacheControl parseCacheControl(const std::string &value);

// An HTTP-date (IMF-fixdate, RFC 850 or asctime form) as seconds since the
// epoch; nullopt when it cannot be read.
std::optional<long long> parseHttpDate(const std::string &text);

// Headers by lower-case name.
using HeaderMap = std::map<std::string, std::string>;

struct ResponseTimes {
  long long requestTime = 0;
  long long responseTime = 0;
};

class CachePolicy {
 public:
  // Seconds the response stays fresh; nullopt when it gives no explicit freshness.
  static std::optional<long long> freshnessLifetime(const HeaderMap &h);
  static bool hasValidator(const HeaderMap &h);
  // May this 200 response to a GET be kept at all?
  static bool storable(const HeaderMap &h);
  // Current age at now (RFC 9111 section 4.2.3).
  static long long currentAge(const HeaderMap &h, const ResponseTimes &t, long long now);
  // May the kept response be used without validation? maxAge and maxStale are
  // the request's limits in seconds, -1 when none.
  static bool usableWithoutValidation(const HeaderMap &h, const ResponseTimes &t, long long now,
                                      long long maxAge, long long maxStale);
};

}  // namespace vxi
