// The launches of one session: the sessions whose pages it launched with
// the hang-up link (they end with it), the session that launched it that
// way with the keys its end sends back, and the transaction whose refusal
// by the call handler its launch answered.
//
// Threads: the launcher's and the launched session's threads; one lock
// (a leaf: nothing is called while it is held).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

class VxiSession;

class VxiLaunches {
public:
    VxiLaunches() = default;
    VxiLaunches(const VxiLaunches&) = delete;
    VxiLaunches& operator=(const VxiLaunches&) = delete;

    void AddLaunched(VxiSession* launched);
    void RemoveLaunched(VxiSession* launched);
    // Every launched session, the list left empty.
    std::vector<VxiSession*> TakeLaunched();

    // The session that launched this one and the keys its end sends it.
    void SetLauncher(VxiSession* launcher, const std::string& terminationEvent);
    // Both, taken (none left).
    std::pair<VxiSession*, std::string> TakeLauncher();

    void SetRefusedLaunch(const std::string& transaction);
    std::string GetRefusedLaunch();

private:
    std::mutex m_Lock;
    std::vector<VxiSession*> m_Launched;
    VxiSession* m_pLauncher = nullptr;
    std::string m_sTerminationEvent;
    std::string m_sRefusedLaunch;
};
