// The bounded output of a non-blocking stream socket: order kept across
// partial sends, the bound, and a peer that went.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "TarnSendQueue.h"

namespace {

// Drives TarnSendQueue over a local stream socket pair whose reader the test controls. Pair asks
// for small kernel buffers, so that large texts cannot leave at once, and makes just the sending
// end non-blocking. The tests then read, hold back or close the other end, and check the results
// Sent, Queued, Overflow and Failed. Pair closes the ends it still holds.
struct Pair {
    int ours = -1;
    int theirs = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
        const int small = 4096;
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        TarnSendQueue::MakeNonBlocking(ours);
    }
    ~Pair() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
    // Blocks until at least count bytes are there and may return more, as it takes whatever a read
    // gives. It stops early at end of stream or on an error.
    std::string ReadAll(size_t count) const {
        std::string got;
        char buffer[65536];
        while (got.size() < count) {
            const ssize_t n = read(theirs, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
};

// Repeats 23 characters from first on, so lost or swapped pieces show; 'a' and 'A' give texts that
// share no character.
std::string Pattern(size_t size, char first) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 23);
    return text;
}

}  // namespace

TEST(SendQueue, WhatTheSocketCannotTakeWaitsAndLeavesInOrder) {
    Pair pair;
    ASSERT_GE(pair.ours, 0);
    TarnSendQueue queue(1 << 20);
    EXPECT_EQ(queue.Send(pair.ours, "small"), TarnSendQueue::Result::Sent);
    const std::string a = Pattern(300000, 'a');
    const std::string b = Pattern(1000, 'A');
    EXPECT_EQ(queue.Send(pair.ours, a), TarnSendQueue::Result::Queued);
    EXPECT_EQ(queue.Send(pair.ours, b), TarnSendQueue::Result::Queued);
    std::string got;
    while (!queue.Empty()) {
        // Reading makes room in the socket, and Flush then moves the next part of the queue into
        // it.
        got += pair.ReadAll(1);
        ASSERT_NE(queue.Flush(pair.ours), TarnSendQueue::Result::Failed);
    }
    // The total is 5 + 300000 + 1000 = 301005 bytes; what the loop has not read yet is still in
    // the socket.
    got += pair.ReadAll(5 + a.size() + b.size() - got.size());
    EXPECT_EQ(got, "small" + a + b);
}

TEST(SendQueue, AReaderBehindByMoreThanTheBoundOverflows) {
    Pair pair;
    TarnSendQueue queue(8192);
    TarnSendQueue::Result result = TarnSendQueue::Result::Sent;
    int sends = 0;
    // Nobody reads, so the socket fills first and the queue after it. The cap ends the loop if
    // Overflow does not come.
    while (result != TarnSendQueue::Result::Overflow && sends < 10000) {
        result = queue.Send(pair.ours, Pattern(300, 'x'));
        ++sends;
    }
    EXPECT_EQ(result, TarnSendQueue::Result::Overflow);
    EXPECT_LE(queue.Size(), queue.Limit());
    // One text alone larger than the bound and the socket's room.
    TarnSendQueue fresh(100);
    Pair other;
    EXPECT_EQ(fresh.Send(other.ours, Pattern(1 << 20, 'y')), TarnSendQueue::Result::Overflow);
}

TEST(SendQueue, APeerThatWentFailsWithoutASignal) {
    Pair pair;
    close(pair.theirs);
    // Keeps the destructor from closing this descriptor number a second time.
    pair.theirs = -1;
    TarnSendQueue queue(1024);
    EXPECT_EQ(queue.Send(pair.ours, "hello"), TarnSendQueue::Result::Failed);
    EXPECT_EQ(queue.Send(-1, "hello"), TarnSendQueue::Result::Failed);
}
