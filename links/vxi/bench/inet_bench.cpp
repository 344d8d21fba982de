// The fetch pool's cache under calls: every call fetches the page's prompt
// through its channel's front end, as a talk item does (the caller waits).
// Prints the hit ratio and the latency of a fetch (p50, p99, max) over the
// calls. The prompt comes from the loopback HTTP peer of the tests.
//
//   inet_bench [calls] [channels]      (1000 calls on 240 channels)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "InetFetcher.h"
#include "InetManager.h"
#include "InetWrapper.h"
#include "PyServer.h"
#include "SBcache.h"
#include "SBinet.h"
#include "TarnGlobals.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    const int channels = argc > 2 ? std::max(1, atoi(argv[2])) : 240;
    TarnGlobals::InitStatic();
    char folder[] = "/tmp/inet-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;
    std::filesystem::create_directories("www");
    std::ofstream("www/prompt.ulaw") << std::string(16000, 'p');  // two seconds of audio
    PyServer server({"--root", "www"});
    if (server.port() == 0) {
        fprintf(stderr, "no HTTP peer\n");
        return 1;
    }
    InetSettings settings;
    settings.cacheLimit = 10 * 1048576;
    settings.cacheLifetime = 600;
    settings.threads = 5;
    InetFetcher::Install(nullptr, &settings);
    std::vector<char> keys(static_cast<size_t>(channels));
    std::vector<int64_t> micros;
    micros.reserve(static_cast<size_t>(calls));
    const uint64_t hitsBefore = InetWrapper::m_nHits.load();
    int failed = 0;
    for (int call = 0; call < calls; ++call) {
        auto* channel = reinterpret_cast<ClassChannel*>(&keys[static_cast<size_t>(call % channels)]);
        char* data = nullptr;
        int length = 0;
        const int64_t start = tarn::plat::Clock::MonoMicros();
        const CRV rc = InetFetcher::Fetch(channel, server.url("/prompt.ulaw"), data, length, nullptr, nullptr, 0);
        micros.push_back(tarn::plat::Clock::MonoMicros() - start);
        if (rc != CRV_OK || length != 16000) ++failed;
        if (data != nullptr) TarnUtils::tarn_delete(data, true, __FILE__, __LINE__);
    }
    const uint64_t hits = InetWrapper::m_nHits.load() - hitsBefore;
    const int fetched = server.count("GET /prompt.ulaw");
    InetFetcher::Remove();
    SBcacheShutdown();
    SBinetShutdown();
    std::sort(micros.begin(), micros.end());
    auto at = [&](double share) { return micros[std::min(micros.size() - 1, static_cast<size_t>(share * micros.size()))]; };
    printf("calls %d on %d channels, failed %d, fetched from the peer %d\n", calls, channels, failed, fetched);
    printf("hit ratio %.2f %% (%llu of %d)\n", 100.0 * static_cast<double>(hits) / calls,
           static_cast<unsigned long long>(hits), calls);
    printf("latency us: p50 %lld, p99 %lld, max %lld\n", static_cast<long long>(at(0.50)),
           static_cast<long long>(at(0.99)), static_cast<long long>(micros.back()));
    std::filesystem::remove_all(folder);
    return failed == 0 ? 0 : 1;
}
