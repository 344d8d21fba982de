/*
 * Runs one thread that walks the added media faces, pass after pass, until the destructor stops
 * it. The mutex is held through a pass, so adding or deleting a face waits for the pass to end.
 */
#include "ClassMediaStreamer.h"

#include <algorithm>

#include "PlatformBaseMedia.h"
#include "platform/Clock.h"

ClassMediaStreamer::ClassMediaStreamer(ClassInstance* instance, int index) : m_pInstance(instance), m_nIndex(index) {}

ClassMediaStreamer::~ClassMediaStreamer() {
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
}

void ClassMediaStreamer::Run() {
    if (m_Thread.joinable()) return;
    m_Thread = std::thread(&ClassMediaStreamer::Loop, this);
}

void ClassMediaStreamer::AddPlatform(PlatformBaseMedia* platform) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    // Null and repeated faces are ignored, so a face sends once a pass.
    if (platform != nullptr && std::find(m_Platforms.begin(), m_Platforms.end(), platform) == m_Platforms.end()) {
        m_Platforms.push_back(platform);
    }
}

// Must not be called from within ConferenceDataOut: the pass already holds this mutex.
void ClassMediaStreamer::DeletePlatform(PlatformBaseMedia* platform) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Platforms.erase(std::remove(m_Platforms.begin(), m_Platforms.end(), platform), m_Platforms.end());
}

size_t ClassMediaStreamer::GetPlatformCount() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Platforms.size();
}

void ClassMediaStreamer::Loop() {
    while (!m_bStop.load()) {
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            for (PlatformBaseMedia* platform : m_Platforms) {
                if (platform->m_bConference) platform->ConferenceDataOut(m_nIndex);
            }
        }
        ++m_nPasses;
        // The sleep comes on top of the pass's own work, and the destructor may wait it out.
        tarn::plat::SleepMillis(kPeriodMs);
    }
}
