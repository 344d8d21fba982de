// Basic types shared by every module of the suite.
#pragma once

#include <cstdint>

// Result code of platform, link, session, socket and thread operations.
typedef int CRV;
enum : int {
    CRV_OK = 0,          // success
    CRV_FAILED = 1,      // failure
    CRV_PENDING = 3,     // not handled, pending, or the peer closed
};

// A socket is a plain descriptor; -1 is the only invalid one (0 is a
// valid descriptor when standard input is closed).
typedef int TSOCKET;
constexpr TSOCKET TARN_INVALID_SOCKET = -1;

#define TARN_API __attribute__((visibility("default")))
