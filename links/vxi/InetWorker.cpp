/*
 * Runs fetches one at a time on the worker's own thread, through an OpenVXI resource made in the
 * constructor. ProcessRequest leaves a request in a single slot and sets the event; MainLoop takes
 * it out, serves it and reports the worker idle to the manager. Serve reads the document, offers
 * it to the cache, calls the callback and finishes the completion last. GetHttpData chooses
 * between two ways of reading by the size reported, and both read through ReadSome.
 */
#include "InetWorker.h"

#include <atomic>
#include <mutex>

#include "ClassGlobals.h"
#include "InetRequest.h"
#include "InetWrapper.h"
#include "SBcache.h"
#include "SBinet.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "VXIinet.h"
#include "platform/Clock.h"

namespace {

constexpr uint32_t kIdleWaitMs = 30000;
constexpr int kChunkBytes = 10000;
constexpr int kSlack = 1000;
// With the limit below, the pauses of one transfer add up to at most 600 x 50 ms = 30 s.
constexpr int kWouldBlockPauseMs = 50;
// A read that would block is tried again, but not for ever.
constexpr int kMostWouldBlock = 600;

// The cache comes first because the fetch resource is created with it. A failure may leave the
// cache made; the constructor then releases it.
int MakeResources(VXIinetInterface** inet, VXIcacheInterface** cache) {
    // Once per process: later calls find the library set up and change nothing.
    const VXIinetResult initialized = SBinetInit(nullptr, 103000, nullptr, 0, L"Korvane/VESK", 0, 0);
    if (initialized != VXIinet_RESULT_SUCCESS) return initialized;
    const VXIcacheResult cacheRc = SBcacheCreateResource(nullptr, cache);
    if (cacheRc != VXIcache_RESULT_SUCCESS) *cache = nullptr;  // fetches go on without it
    return SBinetCreateResource(nullptr, *cache, inet);
}

std::wstring Unescaped(std::wstring url) {
    // The search goes on behind the ampersand just written, so text is unescaped only once:
    // x&amp;amp;y becomes x&amp;y, not x&y.
    for (size_t at = url.find(L"&amp;"); at != std::wstring::npos; at = url.find(L"&amp;", at + 1))
        url.replace(at, 5, L"&");
    return url;
}

// A missing or non-integer property gives 0 as well; present tells it from a reported 0.
long IntegerOf(const VXIMap* map, const wchar_t* key, bool& present) {
    const VXIValue* value = VXIMapGetProperty(map, key);
    present = value != nullptr && VXIValueGetType(value) == VALUE_INTEGER;
    return present ? VXIIntegerValue(reinterpret_cast<const VXIInteger*>(value)) : 0;
}

// Running average of the read time, kept in the channel layer's statistics.
void NoteReadTime(int64_t ms) {
    if (g_class == nullptr) return;
    const int64_t before = g_class->m_nInetAverageRead.load();
    // A new time weighs one eighth: an average of 800 ms and a read of 1600 ms give (5600 + 1600)
    // / 8 = 900. A stored 0 counts as no average yet.
    g_class->m_nInetAverageRead = before == 0 ? ms : (before * 7 + ms) / 8;
}

}  // namespace

InetWorker::InetWorker(int index, InetManager* manager, TarnLog* log)
    : TarnThread("inet-worker-" + std::to_string(index), nullptr, log), m_nIndex(index), m_pManager(manager) {
    InetResourceMaker maker = manager->GetSettings().maker != nullptr ? manager->GetSettings().maker : &MakeResources;
    m_nFailure = maker(&m_pInet, &m_pCache);
    if (m_nFailure != 0) {
        if (m_pInet != nullptr) SBinetDestroyResource(&m_pInet);
        if (m_pCache != nullptr) SBcacheDestroyResource(&m_pCache);
        return;
    }
    m_pLog->log(LOG_INFO, "Constructed Inet Worker thread %d\n", index);
}

InetWorker::~InetWorker() {
    // The stop is requested before the event is set so that the woken loop sees it, and the thread
    // has ended before the resources it reads with are destroyed.
    RequestStop();
    m_Event.Set();
    StopAndWait();
    if (m_pInet != nullptr) SBinetDestroyResource(&m_pInet);
    if (m_pCache != nullptr) SBcacheDestroyResource(&m_pCache);
}

std::string InetWorker::GetAsString() { return "InetWorker " + std::to_string(m_nIndex); }

// The slot holds one request, and a second handed over before the loop took the first would
// replace it. Call this only for a worker taken off the idle list.
void InetWorker::ProcessRequest(std::shared_ptr<InetRequest> request) {
    m_pLog->log(LOG_VERBOSE, "Taking request #%llu\n", static_cast<unsigned long long>(request->m_nNumber));
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_pRequest = std::move(request);
    }
    m_Event.Set();
}

CRV InetWorker::MainLoop() {
    while (!IsStopRequested()) {
        MainLoopHook();
        m_Event.Wait(kIdleWaitMs);
        std::shared_ptr<InetRequest> request;
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            // The move empties the slot, so a wake-up by time-out or stop finds null and returns
            // to the loop condition.
            request = std::move(m_pRequest);
        }
        if (request == nullptr) continue;
        Serve(request);
        m_pManager->AddWorker(this);
    }
    return CRV_OK;
}

void InetWorker::Serve(const std::shared_ptr<InetRequest>& request) {
    const unsigned long long number = request->m_nNumber;
    m_pLog->log(LOG_VERBOSE, "Taking request for #%llu call %d\n", number, request->m_nCall);
    std::vector<char> data;
    if (GetHttpData(request->m_sUrl, data) != CRV_OK) data.clear();
    request->SetData(std::move(data));
    // Called for a failed fetch too, since it also strikes the request off those in flight. Coming
    // before the callback, it lets a callback that asks for the same URL find the document in the
    // cache.
    InetWrapper::Fetched(*request, m_pLog);
    const int length = static_cast<int>(request->GetData().size());
    if (request->m_Callback != nullptr) {
        // The buffer is the request's: it goes with the request.
        char* bytes = request->HasData() ? const_cast<char*>(request->GetData().data()) : nullptr;
        request->m_Callback(bytes, length, request->m_pUser, request->m_nCall);
    }
    InetWrapper::MaintainCache(m_pManager->GetSettings().cacheLimit, m_pLog);
    m_pLog->log(LOG_VERBOSE, "Worker %d completed request #%llu, data size %d\n", m_nIndex, number, length);
    // Must stay last: the waiter then takes the data out of the request, which the steps above
    // still read.
    if (request->m_pCompletion != nullptr) request->m_pCompletion->Finish(request->m_nNumber);
}

CRV InetWorker::GetHttpData(const std::wstring& wanted, std::vector<char>& data) {
    const std::wstring url = Unescaped(wanted);
    const std::string narrow = TarnUtils::w2s(url);
    if (m_pInet == nullptr) return CRV_FAILED;
    const int64_t start = tarn::plat::Clock::MonoMillis();
    VXIMap* info = VXIMapCreate();
    VXIinetStream* stream = nullptr;
    // A fetch still under way when the pool stops is given up (within a
    // second): the worker's fetch resources go with the pool.
    const VXIinetGiveUp giveUp{[](void* self) -> VXIbool { return static_cast<InetWorker*>(self)->IsStopRequested(); },
                               this};
    VXIMap* props = VXIMapCreate();
    // The property points to giveUp on this stack frame, so every path below that has an open
    // stream closes it before returning.
    VXIMapSetProperty(props, INET_GIVE_UP,
                      reinterpret_cast<VXIValue*>(VXIPtrCreate(const_cast<VXIinetGiveUp*>(&giveUp))));
    const VXIinetResult opened =
        m_pInet->Open(m_pInet, L"vesk", url.c_str(), INET_METHOD_GET, nullptr, INET_MODE_READ, props, info, &stream);
    VXIMapDestroy(&props);
    bool present = false;
    const long status = IntegerOf(info, INET_INFO_HTTP_STATUS, present);
    if (opened != VXIinet_RESULT_SUCCESS) {
        m_pLog->log(LOG_WARNING, "Error %d opening url '%s', status %ld\n", opened, narrow.c_str(), status);
        VXIMapDestroy(&info);
        return CRV_FAILED;
    }
    const long size = IntegerOf(info, INET_INFO_SIZE_BYTES, present);
    VXIMapDestroy(&info);
    if (!present || size < 0) {
        m_pInet->Close(m_pInet, &stream);
        m_pLog->log(LOG_WARNING, "Unable to get size of url '%s'\n", narrow.c_str());
        return CRV_FAILED;
    }
    int length = static_cast<int>(size);
    // A reported 0 is taken as a length not known beforehand, and the stream is read to its end;
    // any other size bounds the read.
    const CRV read = size == 0 ? DoChunkedTransfer(length, data, stream) : DoRestrictedTransfer(length, data, stream);
    m_pInet->Close(m_pInet, &stream);
    const int64_t took = tarn::plat::Clock::MonoMillis() - start;
    NoteReadTime(took);
    m_pLog->log(LOG_INFO, "Read in %lld msec. %d/%ld bytes from '%s'\n", static_cast<long long>(took), length, size,
                narrow.c_str());
    if (read != CRV_OK) return CRV_FAILED;
    if (data.empty()) {
        m_pLog->log(LOG_WARNING, "No data in '%s'\n", narrow.c_str());
        return CRV_FAILED;
    }
    return CRV_OK;
}

InetWorker::ReadResult InetWorker::ReadSome(char* into, int room, int& got, int& blocked, VXIinetStream* stream) {
    VXIulong n = 0;
    const VXIinetResult rc = m_pInet->Read(m_pInet, reinterpret_cast<VXIbyte*>(into), static_cast<VXIulong>(room), &n, stream);
    got = static_cast<int>(n);
    if (m_pLog->ShouldLog(LOG_VERBOSE)) m_pLog->log(LOG_VERBOSE, "Read %d bytes, result %d\n", got, rc);
    if (rc == VXIinet_RESULT_END_OF_STREAM) return kReadEnd;
    if (rc == VXIinet_RESULT_SUCCESS) return kReadMore;
    // The count covers the whole transfer and a good read does not reset it, so the 601st blocked
    // read fails the transfer.
    if (rc == VXIinet_RESULT_WOULD_BLOCK && ++blocked <= kMostWouldBlock) {
        tarn::plat::SleepMillis(kWouldBlockPauseMs);
        return kReadMore;
    }
    m_pLog->log(LOG_WARNING, "Unable to read url\n");
    return kReadFailed;
}

CRV InetWorker::DoRestrictedTransfer(int& length, std::vector<char>& data, VXIinetStream* stream) {
    const int size = length;
    data.assign(static_cast<size_t>(size) + kSlack, '\0');
    int total = 0;
    int blocked = 0;
    while (total < size) {
        int got = 0;
        const ReadResult result = ReadSome(data.data() + total, size - total, got, blocked, stream);
        total += got;
        if (result == kReadEnd) break;
        if (result == kReadFailed) {
            data.clear();
            return CRV_FAILED;
        }
    }
    // A stream that ends early is accepted: with 5000 reported and reads of 3000 and 1500, data is
    // cut to 4500 bytes and the result is CRV_OK.
    if (total < size) m_pLog->log(LOG_WARNING, "Data size reported is %d, got %d bytes\n", size, total);
    data.resize(static_cast<size_t>(total));
    length = total;
    return CRV_OK;
}

CRV InetWorker::DoChunkedTransfer(int& length, std::vector<char>& data, VXIinetStream* stream) {
    std::vector<std::vector<char>> chunks;
    int total = 0;
    int blocked = 0;
    length = 0;
    data.clear();
    // A chunk is stored before the loop condition is tested, so bytes delivered together with the
    // end are kept. A document of 25000 bytes may come as 10000, 10000 and 5000, joined once the
    // total is known. On failure data stays empty and length 0.
    for (ReadResult result = kReadMore; result == kReadMore;) {
        std::vector<char> chunk(kChunkBytes);
        int got = 0;
        result = ReadSome(chunk.data(), kChunkBytes, got, blocked, stream);
        if (result == kReadFailed) return CRV_FAILED;
        chunk.resize(static_cast<size_t>(got));
        total += got;
        if (got > 0) chunks.push_back(std::move(chunk));
    }
    data.reserve(static_cast<size_t>(total));
    for (const std::vector<char>& chunk : chunks) data.insert(data.end(), chunk.begin(), chunk.end());
    m_pLog->log(LOG_VERBOSE, "Read %d bytes, in %d chunks\n", total, static_cast<int>(chunks.size()));
    length = total;
    return CRV_OK;
}
