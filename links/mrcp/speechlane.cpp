// speechlane: the MRCP link, made by the manager library.
#include "MrcpClient.h"

extern "C" __attribute__((visibility("default"))) ClientInterface* CreateObject(Manager* manager) {
    return new MrcpClient(manager);
}
