// The launches of one session (see VxiLaunches.h).
#include "VxiLaunches.h"

#include <algorithm>

void VxiLaunches::AddLaunched(VxiSession* launched) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Launched.push_back(launched);
}

void VxiLaunches::RemoveLaunched(VxiSession* launched) {
    std::lock_guard<std::mutex> hold(m_Lock);
    // Erases every entry equal to the pointer, so a session added twice is gone after one call;
    // one that is not listed, as after TakeLaunched, changes nothing.
    m_Launched.erase(std::remove(m_Launched.begin(), m_Launched.end(), launched), m_Launched.end());
}

std::vector<VxiSession*> VxiLaunches::TakeLaunched() {
    std::vector<VxiSession*> launched;
    std::lock_guard<std::mutex> hold(m_Lock);
    // The swap empties the member under the lock, so no two callers get the same entry, and the
    // caller walks its own vector with the lock released.
    launched.swap(m_Launched);
    return launched;
}

void VxiLaunches::SetLauncher(VxiSession* launcher, const std::string& terminationEvent) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_pLauncher = launcher;
    m_sTerminationEvent = terminationEvent;
}

std::pair<VxiSession*, std::string> VxiLaunches::TakeLauncher() {
    std::lock_guard<std::mutex> hold(m_Lock);
    std::pair<VxiSession*, std::string> taken(m_pLauncher, std::move(m_sTerminationEvent));
    m_pLauncher = nullptr;
    // A moved-from string has an unspecified value, hence the explicit clear: a second call
    // returns null and no keys.
    m_sTerminationEvent.clear();
    return taken;
}

void VxiLaunches::SetRefusedLaunch(const std::string& transaction) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_sRefusedLaunch = transaction;
}

std::string VxiLaunches::GetRefusedLaunch() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_sRefusedLaunch;
}
