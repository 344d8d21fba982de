// A coder that hands the bytes on unchanged, whatever they are ("passthru").
#pragma once

#include <string>

#include "RtpCoderBase.h"

class RtpCoderPassthru : public RtpCoderBase {
public:
    // payloadNumber is the static number until the call negotiates one.
    RtpCoderPassthru(void* clientIn, void* channel, std::string name, std::string extension = ".raw",
                     int payloadNumber = 0);

    int Encode(const unsigned char* in, int length, unsigned char* out, int outSize) override;
    int Decode(const unsigned char* in, int length, unsigned char* out, int outSize) override;

private:
    static int Copy(const unsigned char* in, int length, unsigned char* out, int outSize);
};
