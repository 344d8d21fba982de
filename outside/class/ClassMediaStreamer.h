// A media streamer of the layer: a thread shared by the media faces added
// to it. Every 20 ms it lets each face that is in a conference send its
// conference output (ConferenceDataOut with the streamer's index).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ClassTypes.h"

class PlatformBaseMedia;

class CLASS_API ClassMediaStreamer {
public:
    static constexpr int kPeriodMs = 20;

    ClassMediaStreamer(ClassInstance* instance, int index);
    // Stops and joins the thread.
    ~ClassMediaStreamer();
    ClassMediaStreamer(const ClassMediaStreamer&) = delete;
    ClassMediaStreamer& operator=(const ClassMediaStreamer&) = delete;

    // Starts the thread (once).
    void Run();
    void AddPlatform(PlatformBaseMedia* platform);
    // After it returns the streamer never touches the platform again.
    void DeletePlatform(PlatformBaseMedia* platform);
    size_t GetPlatformCount() const;
    int GetIndex() const { return m_nIndex; }
    ClassInstance* GetInstance() const { return m_pInstance; }
    uint64_t GetPasses() const { return m_nPasses.load(); }

private:
    void Loop();

    ClassInstance* m_pInstance;
    int m_nIndex;
    mutable std::mutex m_Mutex;  // the platforms; held through a pass
    std::vector<PlatformBaseMedia*> m_Platforms;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_nPasses{0};
    std::thread m_Thread;
};
