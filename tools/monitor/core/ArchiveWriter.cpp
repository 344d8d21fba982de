/*
 * Writes lines as length-prefixed strings, one after another; the line ending is added before
 * Encode measures, so the prefix includes it.
 */
#include "ArchiveWriter.h"

#include <cstdint>
#include <fstream>

namespace pelk {

static void PutLittle(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
}

std::string ArchiveWriter::Encode(std::string_view bytes) {
    std::string out;
    uint64_t n = bytes.size();
    if (n < 255) {
        PutLittle(out, n, 1);
    } else if (n < 65534) {
        PutLittle(out, 255, 1);
        // A length of 300 is stored as 255, 44, 1, since 44 + 256 = 300.
        PutLittle(out, n, 2);
    } else {
        PutLittle(out, 255, 1);
        PutLittle(out, 65535, 2);
        PutLittle(out, n, 4);
    }
    out.append(bytes);
    return out;
}

bool ArchiveWriter::Write(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    for (const std::string& line : lines) {
        std::string encoded = Encode(line + "\r\n");
        file.write(encoded.data(), std::streamsize(encoded.size()));
    }
    file.close();
    // Closing flushes the buffer, so a late error such as a full disk shows only here.
    return !file.fail();
}

}  // namespace pelk
