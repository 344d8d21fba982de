/*
 * Fills both 256-entry tables by decoding every code to its linear sample and encoding that in the
 * other law.
 */
#include "G711Transcoder.h"

#include "G711.h"

const G711Transcoder& G711Transcoder::Instance() {
    static const G711Transcoder tables;  // built once, thread-safe
    return tables;
}

G711Transcoder::G711Transcoder() {
    for (int code = 0; code < 256; ++code) {
        const auto byte = static_cast<unsigned char>(code);
        m_UlawToAlaw[code] = linear2alaw(ulaw2linear(byte));
        m_AlawToUlaw[code] = linear2ulaw(alaw2linear(byte));
    }
}
