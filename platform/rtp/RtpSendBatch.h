// The datagrams an output streamer sends in one batch of steps, put on the
// wire with one system call (an io_uring submission of one send per
// datagram, each on its endpoint's own socket) instead of one call each.
// Every send has completed when Flush returns: no descriptor is in flight
// once the batch is over (sockets close only on the streamer, between
// batches). Where the kernel offers no io_uring (a container that forbids
// it) or batching is switched off, nothing is collected and every send goes
// out at once as before.
//
// A datagram goes into a batch on a connected socket of the endpoint's own,
// or with its destination on the socket it shares with the endpoint that
// receives the same far end (that socket closes only while no batch is
// under way: RtpStrmOut::HoldSends). A socket's datagrams go in rounds: the
// first of every socket in one submission, then the second of every socket
// that has one, and so on (a step that tops a stream up by several packets
// costs a system call per round, not per packet). A send that fails is
// retried once by a plain send before the next round, so before the next
// datagram of that socket (a connected socket reports an ICMP error of its
// destination on its next send, which did not go).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "MediawireApi.h"

class PlatformRtp;

class MEDIAWIRE_API RtpSendBatch {
public:
    static constexpr unsigned kCapacity = 64;
    static constexpr size_t kMaxDatagram = 3072;

    RtpSendBatch();
    ~RtpSendBatch();
    RtpSendBatch(const RtpSendBatch&) = delete;
    RtpSendBatch& operator=(const RtpSendBatch&) = delete;

    // The kernel took the ring.
    bool Ready() const { return m_nRing >= 0; }

    // Takes a copy of the datagram for the platform's socket (to its
    // destination when the socket is not connected); false when it cannot
    // be batched (then the caller sends it itself).
    bool Add(PlatformRtp* platform, int socket, const char* data, size_t length, const sockaddr_in* to = nullptr);
    // Sends what was added and waits for every send to complete.
    void Flush();

    // The batch collecting on this thread, or null.
    static RtpSendBatch* Current();
    // While one lives, the thread's sends go into the batch (when it is
    // ready and batching is on); the batch is flushed when it ends.
    class Scope {
    public:
        explicit Scope(RtpSendBatch* batch);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RtpSendBatch* m_pBatch;
    };

    // Process-wide switch (on by default): off, every send goes out at once.
    static void SetEnabled(bool enabled);
    static bool IsEnabled();

private:
    struct Entry {
        PlatformRtp* platform;
        int socket;
        unsigned length;
        unsigned char* bytes;  // in m_Bytes
        unsigned round;        // how many datagrams of its socket are before it
        bool addressed;        // sent to "to" (the socket is not connected)
        sockaddr_in to;
        // What a send to "to" hands the kernel.
        iovec data;
        msghdr message;
    };
    // Sends the entries listed (one round) and hands each result to its
    // platform, in the order added.
    void SendRound(const unsigned* list, unsigned count);
    // Fills m_Results of the entries listed: bytes sent or a negative error
    // number.
    void Submit(const unsigned* list, unsigned count);
    void SendPlain(const unsigned* list, unsigned from, unsigned count);
    // Unmaps and closes the ring: sends go out one by one from then on.
    void CloseRing();

    int m_nRing = -1;
    void* m_pRingMap = nullptr;
    size_t m_nRingMapSize = 0;
    void* m_pSqeMap = nullptr;
    size_t m_nSqeMapSize = 0;
    unsigned* m_pSqTail = nullptr;
    unsigned* m_pSqMask = nullptr;
    unsigned* m_pSqArray = nullptr;
    unsigned* m_pCqHead = nullptr;
    unsigned* m_pCqTail = nullptr;
    unsigned* m_pCqMask = nullptr;
    void* m_pSqes = nullptr;
    void* m_pCqes = nullptr;

    unsigned m_nCount = 0;
    unsigned m_nRounds = 0;
    Entry m_Entries[kCapacity];
    // The datagrams one behind the other (a batch of small ones spans few
    // pages); room for a full batch of the largest.
    size_t m_nUsed = 0;
    unsigned char m_Bytes[kCapacity * kMaxDatagram];
    int m_Results[kCapacity];

    static std::atomic<bool> s_bEnabled;
};
