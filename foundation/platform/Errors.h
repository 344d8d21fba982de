#pragma once

#include <string>

#include "../TarnTypes.h"

namespace tarn::plat {

// The calling thread's last system error (errno).
TARN_API int LastError();
// The system's text for an error code.
TARN_API std::string ErrorText(int code);

}  // namespace tarn::plat
