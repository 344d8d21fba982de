// scriptgate: the VoiceXML link, made by the manager library. Besides its
// client it offers the fetch front end to whoever loads it by name: a
// wrapper per caller, and a fetch through one.
#include <string>

#include "InetWrapper.h"
#include "VxiClient.h"

#define SCRIPTGATE_EXPORT extern "C" __attribute__((visibility("default")))

SCRIPTGATE_EXPORT ClientInterface* CreateObject(Manager* manager) { return new VxiClient(manager); }

// The first argument is not read.
SCRIPTGATE_EXPORT InetWrapper* CreateInetWrapper(void*, TarnLog* log) { return new InetWrapper(log); }

SCRIPTGATE_EXPORT CRV GetHttpData(InetWrapper* wrapper, const wchar_t* url, char** data, int* length,
                                  HttpDataCallback callback, void* user, int call) {
    if (wrapper == nullptr || url == nullptr || data == nullptr || length == nullptr) return CRV_FAILED;
    return wrapper->GetHttpData(url, *data, *length, callback, user, call);
}
