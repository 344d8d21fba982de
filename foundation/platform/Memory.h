// Free heap memory given back to the system after a burst of work.
#pragma once

#include "../TarnTypes.h"

namespace tarn::plat {

// The allocator keeps the memory a burst freed for later use; this gives
// what it can of it back to the system. Call it when a burst has ended
// (the last connection closed, nothing left waiting): it walks the heap.
TARN_API void ReturnFreeMemory();

}  // namespace tarn::plat
