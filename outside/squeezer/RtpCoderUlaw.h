// G.711 u-law (PCMU, static payload 0): the platforms' own audio, so the
// bytes pass through unchanged.
#pragma once

#include "RtpCoderPassthru.h"

class RtpCoderUlaw : public RtpCoderPassthru {
public:
    RtpCoderUlaw(void* clientIn, void* channel);
};
