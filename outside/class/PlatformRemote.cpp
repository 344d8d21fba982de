#include "PlatformRemote.h"

PlatformRemote::PlatformRemote(ClassChannel* channel) : PlatformBase(channel, "PlatformRemote"), PlatformBaseCc(channel) {}
