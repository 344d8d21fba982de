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
};
