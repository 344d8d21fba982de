// One document of the fetch cache: its URL, its data (none while it is
// fetched for the first time), whether a fetch is filling it and when it
// expires (seconds of the process clock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TarnCounter.h"

class InetCacheDescr : public TarnCounter {
public:
    InetCacheDescr(const std::wstring& url, int64_t expiry) : TarnCounter("InetCacheDescr"), m_sUrl(url), m_nExpiry(expiry) {}

    int64_t GetSize() const { return static_cast<int64_t>(m_Data.size()); }

    const std::wstring m_sUrl;
    std::vector<char> m_Data;
    bool m_bHasData = false;
    bool m_bBusy = false;
    int64_t m_nExpiry;
};
