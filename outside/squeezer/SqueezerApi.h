// The library is built with hidden symbols; what the platforms use is
// marked with SQUEEZER_API.
#pragma once

#define SQUEEZER_API __attribute__((visibility("default")))
