// The u-law <-> A-law code tables, built once per process on first use
// (through the linear sample, as sox converts between the two).
#pragma once

#include <array>

class G711Transcoder {
public:
    static const G711Transcoder& Instance();

    unsigned char UlawToAlaw(unsigned char code) const { return m_UlawToAlaw[code]; }
    unsigned char AlawToUlaw(unsigned char code) const { return m_AlawToUlaw[code]; }

    G711Transcoder(const G711Transcoder&) = delete;
    G711Transcoder& operator=(const G711Transcoder&) = delete;

private:
    G711Transcoder();

    std::array<unsigned char, 256> m_UlawToAlaw{};
    std::array<unsigned char, 256> m_AlawToUlaw{};
};
