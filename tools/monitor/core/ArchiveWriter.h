// The saved-file format: every line with "\r\n" as one archive string, a
// little-endian length prefix (one byte below 255; else 255 and 16 bits
// below 65534; else 255, 65535 and 32 bits) followed by the bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk {

class ArchiveWriter {
public:
    static std::string Encode(std::string_view bytes);
    // Writes the lines to the file, replacing it; false when it cannot be written.
    static bool Write(const std::string& path, const std::vector<std::string>& lines);
};

}  // namespace pelk
