// Host facilities: settings read from a small file tree, the hardware
// address of network interfaces, processor load, and the current drive.
#pragma once

#include <string>
#include <vector>

#include "TarnTypes.h"

class TARN_API WinUtils {
public:
    // Reads the value at "key/key/.../name" below the settings root (see
    // WinUtils.cpp for where the root lies).
    static std::string GetRegistryKey(const std::string& path, bool quiet);
    static std::string GetMacAddress(std::string adapter);
    static std::vector<std::string> PrintAdapters();
    static int GetCpuUse();
    static char GetCurrentDrive();
};
