// Visibility of what callwire exports.
#pragma once

#define CALLWIRE_API __attribute__((visibility("default")))
