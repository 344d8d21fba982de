// G.711 sample conversions (ITU-T G.711) between 16-bit linear samples and
// u-law or A-law codes. Linear input beyond the 16-bit range saturates.
// The encoders round to the coder's own resolution (14 bits for u-law, 13
// for A-law) as sox does, so both give the same code for every sample.
#pragma once

#include "SqueezerApi.h"

extern "C++" {

SQUEEZER_API unsigned char linear2ulaw(int pcm);
SQUEEZER_API int ulaw2linear(unsigned char code);
SQUEEZER_API unsigned char linear2alaw(int pcm);
SQUEEZER_API int alaw2linear(unsigned char code);

}
