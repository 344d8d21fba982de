// G.711 A-law (PCMA, static payload 8): u-law codes become A-law codes
// through the linear sample and back.
#pragma once

#include "G711Transcoder.h"
#include "RtpCoderBase.h"

class RtpCoderAlaw : public RtpCoderBase {
public:
    RtpCoderAlaw(void* clientIn, void* channel);

    int Encode(const unsigned char* in, int length, unsigned char* out, int outSize) override;
    int Decode(const unsigned char* in, int length, unsigned char* out, int outSize) override;

private:
    const G711Transcoder& m_Tables;
};
