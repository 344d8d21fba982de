/*
 * Keeps its own copy of at most 16 packet bytes and takes a serial number, counted from 1 across
 * the process.
 */
#include "DtmfRequest.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<int64_t> g_serials{0};
}

DtmfRequest::DtmfRequest(const char* packet, int length, PlatformRtp* platform)
    : TarnCounter("DtmfRequest"), m_nLength(length > 16 ? 16 : length), m_pPlatform(platform), m_nSerial(++g_serials) {
    memcpy(m_Packet, packet, static_cast<size_t>(m_nLength));
}

std::string DtmfRequest::GetAsString() { return "DtmfRequest #" + std::to_string(m_nSerial); }
