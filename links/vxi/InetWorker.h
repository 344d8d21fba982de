// A thread of the fetch pool: it owns one OpenVXI fetch resource (with a
// cache resource of its own), reads one requested document into memory at
// a time, stores it in the fetch cache and tells the caller.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InetManager.h"
#include "TarnThread.h"
#include "platform/Event.h"

class InetRequest;
struct VXIinetStream;

class InetWorker : public TarnThread {
public:
    InetWorker(int index, InetManager* manager, TarnLog* log);
    ~InetWorker() override;
    InetWorker(const InetWorker&) = delete;
    InetWorker& operator=(const InetWorker&) = delete;

    std::string GetAsString() override;
    CRV MainLoop() override;

    // Non-zero when the resources could not be made.
    int GetFailure() const { return m_nFailure; }
    int GetIndex() const { return m_nIndex; }
    // Hands the request to the worker and wakes it.
    void ProcessRequest(std::shared_ptr<InetRequest> request);
    // The document at url: 0 with its bytes, 1 when it could not be had
    // (an error status, a failed read, nothing at all).
    CRV GetHttpData(const std::wstring& url, std::vector<char>& data);

    // Stream reads: 0 done (length holds what was read), 1 failed.
    CRV DoRestrictedTransfer(int& length, std::vector<char>& data, VXIinetStream* stream);
    CRV DoChunkedTransfer(int& length, std::vector<char>& data, VXIinetStream* stream);

private:
    enum ReadResult { kReadMore, kReadEnd, kReadFailed };
    void Serve(const std::shared_ptr<InetRequest>& request);
    // One read of at most room bytes into into (got: how many); a read
    // that would block is tried again after a pause, a bounded number of times.
    ReadResult ReadSome(char* into, int room, int& got, int& blocked, VXIinetStream* stream);

    const int m_nIndex;
    InetManager* const m_pManager;
    tarn::plat::Event m_Event;
    std::mutex m_Mutex;
    std::shared_ptr<InetRequest> m_pRequest;
    VXIinetInterface* m_pInet = nullptr;
    VXIcacheInterface* m_pCache = nullptr;
    int m_nFailure = 0;
};
