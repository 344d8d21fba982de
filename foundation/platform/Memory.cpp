/*
 * With glibc this trims the heap; elsewhere it does nothing.
 */
#include "Memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarn::plat {

void ReturnFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace tarn::plat
