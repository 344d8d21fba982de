// sox as the reference converter of the G.711 tests: raw 8 kHz mono audio
// in one format is converted into another through files in the test's
// working folder.
#pragma once

#include <string>
#include <vector>

class SoxReference {
public:
    // Whether a sox program is on PATH.
    static bool Available();

    // Converts the bytes from one sox file type to another ("ul", "al",
    // "s16"), without dither. Fails the test (and returns nothing) when sox
    // does.
    static std::vector<unsigned char> Convert(const std::vector<unsigned char>& input, const std::string& from,
                                              const std::string& to);
};
