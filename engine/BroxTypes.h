// Basic definitions of the engine library.
#pragma once

#define BROX_API __attribute__((visibility("default")))
