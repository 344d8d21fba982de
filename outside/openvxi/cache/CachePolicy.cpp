/*
 * Decides from a response's headers and times whether it may be kept and whether a kept copy may
 * still be served. Storing asks storable, which wants explicit freshness or a validator; serving
 * asks usableWithoutValidation, which weighs freshnessLifetime against currentAge and the
 * request's limits. The functions hold no state and parse the raw headers again on each call.
 * Header lookups are exact, so names must already be in lower case.
 */
#include "CachePolicy.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

namespace vxi {

namespace {

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (auto &c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

// Takes digits alone: a sign, a space or a fraction gives nullopt. More than 12 digits are capped
// before stoll could overflow and throw; the cap, 1099511627776, still exceeds every 12-digit
// number.
std::optional<long long> seconds(const std::string &v) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), ::isdigit)) return std::nullopt;
  if (v.size() > 12) return 1LL << 40;  // larger than any lifetime we care about
  return std::stoll(v);
}

const std::string *header(const HeaderMap &h, const char *name) {
  auto it = h.find(name);
  return it == h.end() ? nullptr : &it->second;
}

}  // namespace

CacheControl parseCacheControl(const std::string &value) {
  CacheControl cc;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string item = trim(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    // After the last item pos goes one past the size, which ends the loop; a trailing comma gives
    // one more, empty item, which is skipped.
    pos = comma == std::string::npos ? value.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string name = lower(trim(item.substr(0, eq)));
    std::string arg = eq == std::string::npos ? "" : trim(item.substr(eq + 1));
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
    if (name == "no-store") cc.noStore = true;
    else if (name == "no-cache") cc.noCache = true;
    else if (name == "must-revalidate") cc.mustRevalidate = true;
    else if (name == "max-age") {
      auto s = seconds(arg);
      if (s) cc.maxAge = *s;
      else cc.maxAge = 0;  // an invalid max-age means stale
    }
  }
  return cc;
}

std::optional<long long> parseHttpDate(const std::string &text) {
  static const char *const forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                      "%a %b %e %H:%M:%S %Y"};
  std::string t = trim(text);
  for (const char *f : forms) {
    // Cleared for each form, because a strptime that fails halfway may leave fields set. A form
    // counts when it uses up the whole text.
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    const char *end = strptime(t.c_str(), f, &tm);
    if (end && *end == 0) return (long long)timegm(&tm);
  }
  return std::nullopt;
}

// max-age, even an invalid one read as 0, wins over Expires. An Expires 300 seconds after Date
// gives 300, one before Date gives 0; without a readable Date the local clock is the base.
std::optional<long long> CachePolicy::freshnessLifetime(const HeaderMap &h) {
  if (const std::string *cc = header(h, "cache-control")) {
    CacheControl c = parseCacheControl(*cc);
    if (c.maxAge) return c.maxAge;
  }
  const std::string *expires = header(h, "expires");
  if (!expires) return std::nullopt;
  auto exp = parseHttpDate(*expires);
  if (!exp) return 0;  // an invalid Expires is in the past
  const std::string *date = header(h, "date");
  auto d = date ? parseHttpDate(*date) : std::nullopt;
  long long base = d ? *d : (long long)time(nullptr);
  return std::max(0LL, *exp - base);
}

bool CachePolicy::hasValidator(const HeaderMap &h) {
  return header(h, "etag") || header(h, "last-modified");
}

bool CachePolicy::storable(const HeaderMap &h) {
  if (const std::string *cc = header(h, "cache-control"))
    if (parseCacheControl(*cc).noStore) return false;
  if (const std::string *vary = header(h, "vary"))
    if (trim(*vary) == "*") return false;
  return freshnessLifetime(h).has_value() || hasValidator(h);
}

// With Date 100, request 103, response 105, Age 10 and now 125, the apparent age is 5, the
// corrected one 10 + 2 = 12, and 20 seconds in the cache make 32. Clock differences that would
// give negative parts count as 0.
long long CachePolicy::currentAge(const HeaderMap &h, const ResponseTimes &t, long long now) {
  long long dateValue = t.responseTime;
  if (const std::string *d = header(h, "date"))
    if (auto v = parseHttpDate(*d)) dateValue = *v;
  long long ageValue = 0;
  if (const std::string *a = header(h, "age"))
    if (auto v = seconds(trim(*a))) ageValue = *v;
  long long apparent = std::max(0LL, t.responseTime - dateValue);
  long long delay = std::max(0LL, t.responseTime - t.requestTime);
  long long initial = std::max(apparent, ageValue + delay);
  return initial + std::max(0LL, now - t.responseTime);
}

bool CachePolicy::usableWithoutValidation(const HeaderMap &h, const ResponseTimes &t, long long now,
                                          long long maxAge, long long maxStale) {
  CacheControl cc;
  if (const std::string *v = header(h, "cache-control")) cc = parseCacheControl(*v);
  if (cc.noCache) return false;
  auto lifetime = freshnessLifetime(h);
  if (!lifetime) return false;  // validators only: ask every time
  long long age = currentAge(h, t, now);
  // Ages are whole seconds: a page's maxage of 0 always asks the origin.
  if (maxAge >= 0 && (maxAge == 0 || age > maxAge)) return false;
  // At lifetime 60 and age 75 the response is 15 seconds stale: a maxStale of 20 accepts it, 10
  // does not. must-revalidate overrules maxStale.
  if (*lifetime > age) return true;
  if (cc.mustRevalidate || maxStale < 0) return false;
  return age - *lifetime <= maxStale;
}

}  // namespace vxi
