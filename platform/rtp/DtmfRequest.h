// One telephone-event packet waiting in the writer's ring.
#pragma once

#include <cstdint>

#include "TarnCounter.h"

class PlatformRtp;

class DtmfRequest : public TarnCounter {
public:
    DtmfRequest(const char* packet, int length, PlatformRtp* platform);
    ~DtmfRequest() override = default;

    std::string GetAsString() override;

    char m_Packet[16] = {};
    int m_nLength;
    PlatformRtp* m_pPlatform;
    int64_t m_nSerial;
    // The sequence number and the timestamp are written when the packet
    // goes out: the event's first packet takes the stream's timestamp and
    // moves it on by the event's span (so the audio around the events keeps
    // its numbering); its last packet lets the next event of the platform go.
    bool m_bFirst = false;
    bool m_bLast = false;
    uint32_t m_nSpan = 0;
};
