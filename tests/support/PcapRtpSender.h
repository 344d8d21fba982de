// Replays the UDP payloads of a capture file (libpcap format: Ethernet,
// Linux cooked or raw IPv4 frames) to a loopback port, keeping the
// capture's order and, scaled, its timing. For feeding recorded RTP
// streams (such as the captures sipp ships) to a receiver under test.
#pragma once

#include <string>
#include <vector>

namespace vesk::test {

struct CapturedDatagram {
    double seconds = 0;  // since the capture's first packet
    int destinationPort = 0;
    std::string payload;
};

// The UDP datagrams of the file, in order; empty when it cannot be read.
std::vector<CapturedDatagram> ReadPcapUdp(const std::string& path);

// Sends each payload to 127.0.0.1:port, waiting the capture's gaps
// divided by speedup; the number sent.
int SendCaptured(const std::vector<CapturedDatagram>& datagrams, int port, double speedup = 1.0);

}  // namespace vesk::test
