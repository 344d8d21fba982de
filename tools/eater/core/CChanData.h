// One pumped channel: where it reads in the file and how many blocks it
// may still send for the current request.
#pragma once

#include <cstddef>

struct CChanData {
    int channel = 0;
    int remaining = 0;
    size_t position = 0;
    int spare = 0;
    bool endSent = false;  // the block flagged last went out
};
