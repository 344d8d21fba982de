// speechhub: the channel layer's MRCP controller library.
#include "ClassControllerMrcp.h"

extern "C" __attribute__((visibility("default"))) ClassControllerBase* CreateCtrlObject(ClassChannel* channel) {
    return new ClassControllerMrcp(channel);
}
