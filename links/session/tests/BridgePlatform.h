// The session link's test platform (see BridgePlatform.cpp).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "PlatformBaseCc.h"
#include "PlatformBaseMedia.h"

// Serves a channel as both its call control and its media part with one object, turning what it is
// asked to do into lines of text that a test can compare.
class BridgePlatform : public PlatformBaseCc, public PlatformBaseMedia {
public:
    explicit BridgePlatform(ClassChannel* channel)
        : PlatformBase(channel, "BridgePlatform"), PlatformBaseCc(channel), PlatformBaseMedia(channel) {}
    const char* GetVersion() override { return "bridgerec"; }
    CRV PeekAtRequest(ClassClientRequest request, int value, TarnParameters* params) override;
    CRV RejectCall(TarnParameters* params) override;
    CRV CleanupCall(bool flag) override;
    CRV WaitCall() override;

    // The notes so far, joined by " "; "platform bridgerec clear" forgets them.
    std::string GetStats() override;
    void ExecutePlatformCmd(const std::vector<std::string>& words) override;

private:
    static std::string Items(const TarnParameters* params);
    void Note(const std::string& note);
    std::mutex m_Mutex;
    // Filled from the channel's thread and from direct calls on other threads while a test reads
    // it, so each access holds m_Mutex.
    std::vector<std::string> m_Notes;
};
