// The fetch front end of the process's channels: installed as the channel
// layer's HTTP fetcher, it gives every channel a fetch wrapper of its own
// on the channel's first fetch. Removed (and the pool stopped) before the
// module that installed it goes.
#pragma once

#include <string>

#include "ClassTypes.h"

class ClassChannel;
class InetWrapper;
class TarnLog;
struct InetSettings;

class InetFetcher {
public:
    // Starts the fetch pool; settings: none reads the configuration.
    static void Install(TarnLog* log, const InetSettings* settings = nullptr);
    static void Remove();
    static bool IsInstalled();
    // The channel's wrapper (made on first use); null when not installed.
    static InetWrapper* GetWrapper(ClassChannel* channel);
    // The layer's HTTP fetcher: a synchronous fetch without a callback,
    // else a queued one.
    static CRV Fetch(ClassChannel* channel, const std::string& url, char*& data, int& length,
                     HttpDataCallback callback, void* user, int call);
};
