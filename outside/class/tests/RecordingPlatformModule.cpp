// The recording test platform as a library the layer loads by name.
#include "ClientMessage.h"
#include "RecordingPlatform.h"

extern "C" __attribute__((visibility("default"))) PlatformBase* CreateObject(ClassChannel* channel,
                                                                           PlatformBaseCc*& callControl,
                                                                           PlatformBaseMedia*& media) {
    auto* platform = new RecordingPlatform(channel);
    callControl = platform;
    media = platform;
    return platform;
}
