#include "Errors.h"

#include <cerrno>
#include <cstring>

namespace tarn::plat {

int LastError() { return errno; }

std::string ErrorText(int code) {
    char buffer[256] = {0};
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    return text ? text : "";
}

}  // namespace tarn::plat
