// An output streamer: paces the output of the endpoints of the channels
// whose number mod N is its index. A pass serves only the endpoints that
// have an output session (or a close request), so its cost follows the
// streams, not the channels; with none it sleeps until one starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "MediawireApi.h"
#include "TarnThread.h"

class ClassInstance;
class PlatformRtp;

class MEDIAWIRE_API RtpStrmOut : public TarnThread {
public:
    RtpStrmOut(int index, ClassInstance* instance);
    ~RtpStrmOut() override;

    std::string GetAsString() override;
    CRV MainLoop() override;
    void PrintThreadState() override;

    void Join(PlatformRtp* platform);
    void Leave(PlatformRtp* platform);
    // The platform has an output session or a close request: it is served
    // from the next pass on until it has neither.
    void Activate(PlatformRtp* platform);
    bool IsMember(PlatformRtp* platform);
    size_t GetPlatformCount();

    void SetParms(int interval, int cycle);
    int GetInterval() const { return m_nInterval.load(); }
    int GetCycle() const { return m_nCycle.load(); }
    int GetIndex() const { return m_nIndex; }
    // Passes made so far (tests wait for a pass after moving the clock).
    uint64_t GetPasses() const { return m_nPasses.load(); }
    // Waits until a pass that started after this call has ended.
    bool WaitForPass(int timeoutMs = 5000);

private:
    void Pass(uint64_t pass);

    int m_nIndex;
    std::atomic<int> m_nInterval{10};
    std::atomic<int> m_nCycle{2};
    std::atomic<uint64_t> m_nPasses{0};
    std::mutex m_Mutex;  // the list lock
    std::condition_variable m_Wake;
    std::unordered_set<PlatformRtp*> m_Members;
    std::vector<PlatformRtp*> m_Active;
    bool m_bStopping = false;
};
