// Fetch helpers for the library tests.
#pragma once

#include <string>

#include "SBinet.h"
#include "VxiText.h"

// Runs one request through the fetch interface and keeps its result code, whole body and info map,
// so that a test can check them after the stream is closed.
struct Fetched {
  VXIinetResult rc = VXIinet_RESULT_FAILURE;
  std::string body;
  vxi::MapHandle info{VXIMapCreate()};
  // -1 means that the fetch set no status at all, which tests tell apart from a 404.
  long status() const { return (long)vxi::getInt(info.get(), INET_INFO_HTTP_STATUS, -1); }
  long long size() const { return vxi::getInt(info.get(), INET_INFO_SIZE_BYTES, -1); }
  std::string mime() const { return vxi::toUtf8(vxi::getString(info.get(), INET_INFO_MIME_TYPE)); }
  std::string absolute() const { return vxi::toUtf8(vxi::getString(info.get(), INET_INFO_ABSOLUTE_NAME)); }
  bool fromCache() const { return vxi::getInt(info.get(), INET_INFO_FROM_CACHE, 0) != 0; }
};

inline Fetched fetch(VXIinetInterface *inet, const std::wstring &url, const wchar_t *method = INET_METHOD_GET,
                     const VXIMap *props = nullptr) {
  Fetched f;
  VXIinetStream *s = nullptr;
  f.rc = inet->Open(inet, L"test", url.c_str(), method, nullptr, INET_MODE_READ, props, f.info.get(), &s);
  // A failed Open leaves the body empty, though the info map may already hold a status.
  if (f.rc != VXIinet_RESULT_SUCCESS) return f;
  VXIbyte buf[1000];
  VXIulong n = 0;
  VXIinetResult r;
  do {
    r = inet->Read(inet, buf, sizeof buf, &n, s);
    // Appended before the result is tested, because the read that ends the loop may still bring
    // bytes.
    f.body.append(reinterpret_cast<char *>(buf), n);
  } while (r == VXIinet_RESULT_SUCCESS);
  inet->Close(inet, &s);
  return f;
}
