// The eater's core: averages, the pump's blocks per channel, and the pump
// thread on a loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "PumpEngine.h"
#include "PumpThread.h"
#include "RateHistory.h"

// Checks the ticks around which a window fills. At tick 1 the averages are 1000 / 30 = 33 and 1000
// / 300 = 3. At tick 31 the total of tick 1 is 30 back, so (31000 - 1000) / 30 = 1000, while the
// long average still divides the whole total: 31000 / 300 = 103.
TEST(EaterRates, AveragesAtTicks) {
    struct Row {
        int tick;
        int64_t one, thirty, threeHundred;
    };
    // The total grows by 1000 a tick; missing history counts as 0.
    const Row rows[] = {
        {1, 1000, 33, 3},      {2, 1000, 66, 6},       {30, 1000, 1000, 100}, {31, 1000, 1000, 103},
        {300, 1000, 1000, 1000}, {301, 1000, 1000, 1000}, {302, 1000, 1000, 1000},
    };
    RateHistory history;
    size_t next = 0;
    for (int tick = 1; tick <= 302; ++tick) {
        RateHistory::Rates r = history.Tick(int64_t(tick) * 1000);
        // Rows must be sorted by tick, since next moves on only at a match; the check after the
        // loop shows that no row was skipped.
        if (next < std::size(rows) && rows[next].tick == tick) {
            SCOPED_TRACE(tick);
            EXPECT_EQ(r.oneSecond, rows[next].one);
            EXPECT_EQ(r.thirtySeconds, rows[next].thirty);
            EXPECT_EQ(r.threeHundredSeconds, rows[next].threeHundred);
            ++next;
        }
    }
    EXPECT_EQ(next, std::size(rows));
    // After 302 ticks the oldest total has been dropped.
    EXPECT_EQ(history.Size(), 301u);
    // A jump shows in the one-second rate only for its own tick.
    EXPECT_EQ(history.Tick(303000 + 5000).oneSecond, 6000);
    // The jump is now in both totals: 309000 - 308000 = 1000.
    EXPECT_EQ(history.Tick(304000 + 5000).oneSecond, 1000);
}

namespace {
// Builds the bytes by shifting, so the request is little-endian whatever the host's byte order.
std::string Request(int32_t type, int32_t flags, int32_t channel, int32_t chunks) {
    std::string r(16, '\0');
    int32_t v[4] = {type, flags, channel, chunks};
    for (int i = 0; i < 4; ++i) {
        for (int b = 0; b < 4; ++b) r[size_t(i * 4 + b)] = char((uint32_t(v[i]) >> (8 * b)) & 0xff);
    }
    return r;
}

struct Block {
    std::string counter, name, last, channel, data;
};

Block Parse(const std::string& datagram) {
    Block b;
    std::string* fields[] = {&b.counter, &b.name, &b.last, &b.channel};
    size_t at = 0;
    for (std::string* f : fields) {
        size_t end = datagram.find('\x01', at);
        *f = datagram.substr(at, end - at);
        at = end + 1;
    }
    b.data = datagram.substr(at);
    return b;
}

// Byte i is 7 * i + 1 modulo 256, a pattern that repeats every 256 bytes.
std::string FileOf(size_t n) {
    std::string image(n, '\0');
    for (size_t i = 0; i < n; ++i) image[i] = char(i * 7 + 1);
    return image;
}

// The counters come before the engine because it is built with a reference to them. Blocks are
// parsed and stored while HandleRequest runs, so sent is complete when Ask returns.
struct PumpRig {
    EaterCounters counters;
    PumpEngine engine{counters};
    std::vector<Block> sent;
    void Ask(const std::string& request) {
        engine.HandleRequest(request.data(), request.size(), [this](const std::string& d) { sent.push_back(Parse(d)); });
    }
    std::string Lengths() const {
        std::string out;
        for (const Block& b : sent) out += std::to_string(b.data.size()) + "/" + b.last + " ";
        return out;
    }
};
}  // namespace

// Asks three times on one channel: from the start, continuing, and rewound. With 2500 bytes and 2
// chunks the first request stops at 2048, the second gets the remaining 452 bytes, and the third
// starts over.
TEST(EaterPump, BlocksOfAFile) {
    struct Row {
        size_t fileSize;
        int chunks;
        std::string first, second, rewound;  // "length/last " per block
    };
    const Row rows[] = {
        {2500, 5, "1024/0 1024/0 452/1 ", "", "1024/0 1024/0 452/1 "},
        {2500, 2, "1024/0 1024/0 ", "452/1 ", "1024/0 1024/0 "},
        {1024, 5, "1024/0 0/1 ", "", "1024/0 0/1 "},
        {1024, 1, "1024/0 ", "0/1 ", "1024/0 "},
        {0, 3, "0/1 ", "", "0/1 "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.fileSize) + " bytes, chunks " + std::to_string(r.chunks));
        PumpRig rig;
        std::string image = FileOf(r.fileSize);
        rig.engine.SetImage(image);
        rig.Ask(Request(0, 0, 7, r.chunks));
        EXPECT_EQ(rig.Lengths(), r.first);
        std::string joined;
        for (const Block& b : rig.sent) joined += b.data;
        // Compares only as much of the file as the allowed chunks covered.
        EXPECT_EQ(joined, image.substr(0, joined.size()));
        for (const Block& b : rig.sent) EXPECT_EQ(b.name, "Pump");
        rig.sent.clear();
        // No rewind flag: the channel goes on from its position, and stays silent if its last
        // block already went out.
        rig.Ask(Request(0, 0, 7, r.chunks));
        EXPECT_EQ(rig.Lengths(), r.second);
        rig.sent.clear();
        rig.Ask(Request(0, 1, 7, r.chunks));
        EXPECT_EQ(rig.Lengths(), r.rewound);
    }
}

// The header takes 11 bytes here: one digit each for counter, flag and channel, four for "Pump",
// and four separators.
TEST(EaterPump, CountersAndBlockNumbers) {
    PumpRig rig;
    rig.engine.SetImage(FileOf(2500));
    rig.Ask(Request(1, 0, 1, 5));        // not a pump request
    rig.Ask(Request(0, 0, 1, 5).substr(0, 15));  // too short
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(rig.counters.transm, 2);
    // Rejected datagrams still count with their full length: 16 + 15.
    EXPECT_EQ(rig.counters.totalBytes, 31u);
    // Neither of them may leave an entry in the channel table.
    EXPECT_EQ(rig.counters.channels, 0);
    rig.Ask(Request(0, 0, 1, 5));
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.sent[0].counter, "0");
    EXPECT_EQ(rig.sent[2].counter, "2");
    EXPECT_EQ(rig.sent[2].channel, "1");
    // 16 received, then each block with its header (counter, "Pump", flag, channel).
    EXPECT_EQ(rig.counters.totalBytes, 31u + 16 + (1024 + 11) + (1024 + 11) + (452 + 11));
}

// Channels 0 and 65536 share their low 16 bits, so they would become one entry if the number were
// cut to 16 bits. The second request on 65536 must continue at byte 1024 and leave channel 0 where
// it was.
TEST(EaterPump, ChannelsKeepTheirOwnPositions) {
    PumpRig rig;
    rig.engine.SetImage(FileOf(2500));
    for (int32_t channel : {1, 2, 0, 65536}) rig.Ask(Request(0, 0, channel, 1));
    rig.Ask(Request(0, 0, 65536, 1));
    EXPECT_EQ(rig.counters.channels, 4);
    ASSERT_EQ(rig.sent.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.sent[size_t(i)].data.size(), 1024u) << i;
    EXPECT_EQ(rig.sent[3].channel, "65536");
    EXPECT_EQ(rig.sent[4].channel, "65536");
    EXPECT_EQ(rig.sent[4].data, FileOf(2500).substr(1024, 1024));
    ASSERT_NE(rig.engine.Channel(0), nullptr);
    EXPECT_EQ(rig.engine.Channel(0)->position, 1024u);
    EXPECT_EQ(rig.engine.Channel(65536)->position, 2048u);
}

// The image is one byte longer than 100000 full blocks, so block 100001 carries that byte and ends
// the file. One multiple of 100000 is passed, which gives one line.
TEST(EaterPump, ProgressLineEveryHundredThousandBlocks) {
    PumpRig rig;
    std::vector<std::string> lines;
    rig.engine.SetImage(std::string(100000 * 1024 + 1, 'a'));
    rig.engine.Describe("UDP", "Supplier", 26560, 26561, [&](const std::string& t) { lines.push_back(t); });
    size_t blocks = 0;
    std::string request = Request(0, 0, 1, 200000);
    // Calls the engine directly with a callback that only counts; Ask would keep about 100 MB of
    // parsed blocks.
    rig.engine.HandleRequest(request.data(), request.size(), [&](const std::string&) { ++blocks; });
    EXPECT_EQ(blocks, 100001u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "0 STRM-Running- 100000 blks, UDP Supplier, lstn 26560, out 26561");
}

// Without SetImage the engine counts the datagram and returns before it looks at the channel
// table.
TEST(EaterPump, ConsumerAnswersNothing) {
    PumpRig rig;
    rig.Ask(Request(0, 0, 1, 5));
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(rig.counters.transm, 1);
}

namespace {
int BoundUdp(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

// The time limit turns a missing block into a failed comparison rather than a test that hangs.
std::string ReceiveOne(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "<none>";
    char buffer[2048];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n < 0 ? "<error>" : std::string(buffer, size_t(n));
}
}  // namespace

// The client's port is given as the destination port, so the blocks return to the socket that
// asked.
TEST(EaterPumpThread, AnswersAtTheDestinationPortAndStopsOnClose) {
    EaterCounters counters;
    PumpEngine engine(counters);
    engine.SetImage(FileOf(2500));
    uint16_t pumpPort = 0, clientPort = 0;
    int pumpFd = BoundUdp(pumpPort);
    int clientFd = BoundUdp(clientPort);
    PumpThread pump(engine);
    pump.Start(pumpFd, clientPort, counters.pumpLoops);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(pumpPort);
    std::string request = Request(0, 0, 3, 5);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(sendto(clientFd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 16);
        std::string lengths;
        for (int i = 0; i < 3; ++i) {
            Block b = Parse(ReceiveOne(clientFd));
            lengths += std::to_string(b.data.size()) + "/" + b.last + " ";
            // Later rounds must rewind, since the first one took channel 3 to the end of the file;
            // without the flag they would get no block.
            request = Request(0, 1, 3, 5);
        }
        EXPECT_EQ(lengths, "1024/0 1024/0 452/1 ");
        // The window reads the counters while the pump runs.
        EXPECT_GE(counters.totalBytes.load(), uint64_t(16 * (round + 1)));
    }
    // Stop joins the thread, so the counters are final for the checks below. It also closes
    // pumpFd.
    pump.Stop();
    EXPECT_EQ(counters.transm, 3);
    // The receive woken by Stop counts as a loop too, so there may be more loops than requests.
    EXPECT_GE(counters.pumpLoops, 3);
    EXPECT_EQ(counters.channels, 1);
    close(clientFd);
}
