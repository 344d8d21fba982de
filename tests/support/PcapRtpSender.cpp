/*
 * Turns a capture read whole into memory into a list of UDP payloads with relative times, then
 * plays such a list out through one loopback socket. ReadPcapUdp walks the records, strips the
 * link header by the file's link type and hands the rest to UdpOfIp, which refuses what is not a
 * whole IPv4 UDP packet. SendCaptured turns the times into deadlines on the steady clock. The two
 * share nothing but the vector, so a test can filter or change it in between.
 */
#include "PcapRtpSender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace vesk::test {

namespace {

uint32_t Read32(const unsigned char* at, bool swap) {
    uint32_t value;
    memcpy(&value, at, 4);
    return swap ? __builtin_bswap32(value) : value;
}

// The UDP payload of one IPv4 packet, or false.
bool UdpOfIp(const unsigned char* ip, size_t size, int& port, std::string& payload) {
    if (size < 20 || (ip[0] >> 4) != 4 || ip[9] != 17) return false;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and IP options push the
    // UDP header further in.
    const size_t header = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if (size < header + 8) return false;
    const unsigned char* udp = ip + header;
    const size_t length = static_cast<size_t>(udp[4] << 8 | udp[5]);
    // The UDP length includes its own 8 bytes, so 8 means an empty payload. Frame padding after it
    // is left out, and a packet the capture cut short is refused.
    if (length < 8 || header + length > size) return false;
    port = udp[2] << 8 | udp[3];
    payload.assign(reinterpret_cast<const char*>(udp + 8), length - 8);
    return true;
}

}  // namespace

std::vector<CapturedDatagram> ReadPcapUdp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<CapturedDatagram> datagrams;
    if (data.size() < 24) return datagrams;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const uint32_t magic = Read32(bytes, false);
    const bool swap = magic == 0xD4C3B2A1 || magic == 0x4D3CB2A1;
    const bool nanos = magic == 0xA1B23C4D || magic == 0x4D3CB2A1;
    if (!swap && magic != 0xA1B2C3D4 && magic != 0xA1B23C4D) return datagrams;
    const uint32_t link = Read32(bytes + 20, swap);
    size_t at = 24;
    double first = -1;
    while (at + 16 <= data.size()) {
        const double stamp = Read32(bytes + at, swap) + Read32(bytes + at + 4, swap) / (nanos ? 1e9 : 1e6);
        const size_t captured = Read32(bytes + at + 8, swap);
        at += 16;
        // A last record that is cut off ends the reading; the datagrams before it are still
        // returned.
        if (at + captured > data.size()) break;
        const unsigned char* frame = bytes + at;
        at += captured;
        size_t offset = 0;
        if (link == 1) {  // Ethernet, with an optional VLAN tag
            offset = 14;
            if (captured >= 18 && frame[12] == 0x81 && frame[13] == 0x00) offset = 18;
        } else if (link == 113) {  // Linux cooked
            offset = 16;
        } else if (link != 101 && link != 228) {
            continue;
        }
        if (captured <= offset) continue;
        CapturedDatagram datagram;
        if (!UdpOfIp(frame + offset, captured - offset, datagram.destinationPort, datagram.payload)) continue;
        // Time zero is the first datagram kept, so skipped records ahead of it cause no wait:
        // stamps 10.5 and 10.75 become 0 and 0.25.
        if (first < 0) first = stamp;
        datagram.seconds = stamp - first;
        datagrams.push_back(std::move(datagram));
    }
    return datagrams;
}

int SendCaptured(const std::vector<CapturedDatagram>& datagrams, int port, double speedup) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    for (const CapturedDatagram& datagram : datagrams) {
        // Deadlines count from one start, so late wake-ups do not add up; 0.5 s at speedup 2 is
        // due 250000 microseconds after it.
        const auto due = start + std::chrono::microseconds(static_cast<int64_t>(datagram.seconds / speedup * 1e6));
        std::this_thread::sleep_until(due);
        if (sendto(sock, datagram.payload.data(), datagram.payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) == static_cast<ssize_t>(datagram.payload.size()))
            ++sent;
    }
    close(sock);
    return sent;
}

}  // namespace vesk::test
