/*
 * Sets the name, extension and payload number of a passthrough coder.
 */
#include "RtpCoderUlaw.h"

namespace {
constexpr int kPcmuPayload = 0;
}

RtpCoderUlaw::RtpCoderUlaw(void* clientIn, void* channel)
    : RtpCoderPassthru(clientIn, channel, "PCMU", ".ulaw", kPcmuPayload) {}
