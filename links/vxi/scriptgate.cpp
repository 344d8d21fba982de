// scriptgate: the VoiceXML link, made by the manager library.
#include "VxiClient.h"

extern "C" __attribute__((visibility("default"))) ClientInterface* CreateObject(Manager* manager) {
    return new VxiClient(manager);
}
