// The interface that a log-listener plug-in ("LogListener.dll") implements.
#pragma once

#include <string>

#include "TarnTypes.h"

class TARN_API TarnLogListener {
public:
    TarnLogListener() {}
    virtual ~TarnLogListener() {}
    virtual void GetName(std::string& name) = 0;
    // The scanner passes pointers into strings of its own that end with the call, so an
    // implementation copies whatever it wants to keep.
    virtual void Line(const char* time, const char* session, const char* source, int number, bool isError,
                      const char* text) = 0;
};

typedef TarnLogListener* (*TarnLogListenerFactory)();
