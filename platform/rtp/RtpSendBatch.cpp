/*
 * Collects the datagrams one thread sends and passes them to the kernel through an io_uring ring,
 * many per system call. A Scope makes a batch current for its thread; PlatformRtp finds it through
 * Current, and Add stores a copy of the datagram with a round number. Flush runs when the scope
 * ends, when the batch is full and on destruction; it sends round by round and hands the results
 * to PlatformRtp::SentInBatch. There is no lock, so a batch belongs to one thread at a time. Once
 * the ring is missing or has failed, m_nRing is -1 and Add refuses, which leaves the send to the
 * caller.
 */
#include "RtpSendBatch.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PlatformRtp.h"

namespace {

thread_local RtpSendBatch* t_current = nullptr;

constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

// The ring indices are shared with the kernel. Acquire makes the completions written before the
// tail moved visible; release publishes what this side wrote or finished reading.
unsigned LoadAcquire(const unsigned* at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
void StoreRelease(unsigned* at, unsigned value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }

}  // namespace

std::atomic<bool> RtpSendBatch::s_bEnabled{true};

// Takes effect at the next Scope; one already open goes on collecting.
void RtpSendBatch::SetEnabled(bool enabled) { s_bEnabled = enabled; }
bool RtpSendBatch::IsEnabled() { return s_bEnabled.load(std::memory_order_relaxed); }

RtpSendBatch::RtpSendBatch() {
    io_uring_params params{};
    const long ring = syscall(__NR_io_uring_setup, kCapacity, &params);
    if (ring < 0) return;  // not offered here: sends go out one by one
    m_nRing = static_cast<int>(ring);
    // The rings of submissions and completions share one mapping where the
    // kernel allows it.
    const size_t sqSize = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    const size_t cqSize = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
    // Both rings lie in the one mapping, so it must reach to the end of the longer.
    m_nRingMapSize = single && cqSize > sqSize ? cqSize : sqSize;
    void* rings = mmap(nullptr, m_nRingMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_nRing,
                       IORING_OFF_SQ_RING);
    m_nSqeMapSize = params.sq_entries * sizeof(io_uring_sqe);
    void* sqes = mmap(nullptr, m_nSqeMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_nRing,
                      IORING_OFF_SQES);
    m_pRingMap = rings != MAP_FAILED ? rings : nullptr;
    m_pSqeMap = sqes != MAP_FAILED ? sqes : nullptr;
    // The completion ring is not mapped on its own, so a kernel without the single mapping gets no
    // batching.
    if (m_pRingMap == nullptr || m_pSqeMap == nullptr || !single) {
        CloseRing();
        return;
    }
    auto* base = static_cast<char*>(rings);
    m_pSqTail = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
    m_pSqMask = reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
    m_pSqArray = reinterpret_cast<unsigned*>(base + params.sq_off.array);
    m_pCqHead = reinterpret_cast<unsigned*>(base + params.cq_off.head);
    m_pCqTail = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
    m_pCqMask = reinterpret_cast<unsigned*>(base + params.cq_off.ring_mask);
    m_pCqes = base + params.cq_off.cqes;
    m_pSqes = sqes;
}

// Flush calls back into the platforms of entries still held, so those must outlive the batch or be
// flushed earlier.
RtpSendBatch::~RtpSendBatch() {
    Flush();
    CloseRing();
}

// Can run twice, since the fields are reset. The pointers into the rings keep their old values, so
// m_nRing must be checked before they are used, as SendRound does.
void RtpSendBatch::CloseRing() {
    if (m_pSqeMap != nullptr) munmap(m_pSqeMap, m_nSqeMapSize);
    if (m_pRingMap != nullptr) munmap(m_pRingMap, m_nRingMapSize);
    if (m_nRing >= 0) close(m_nRing);
    m_pSqeMap = nullptr;
    m_pRingMap = nullptr;
    m_nRing = -1;
}

RtpSendBatch* RtpSendBatch::Current() { return t_current; }

RtpSendBatch::Scope::Scope(RtpSendBatch* batch)
    : m_pBatch(batch != nullptr && batch->Ready() && IsEnabled() ? batch : nullptr) {
    t_current = m_pBatch;
}

RtpSendBatch::Scope::~Scope() {
    // Cleared before the flush, and to null rather than to an earlier batch: scopes on one thread
    // must not be nested.
    t_current = nullptr;
    if (m_pBatch != nullptr) m_pBatch->Flush();
}

bool RtpSendBatch::Add(PlatformRtp* platform, int socket, const char* data, size_t length, const sockaddr_in* to) {
    if (m_nRing < 0 || length > kMaxDatagram) return false;
    if (m_nCount == kCapacity) Flush();
    // A socket's later datagrams go in later rounds, each after the one
    // before it has gone (and been sent again if it failed).
    unsigned round = 0;
    // The last match wins and has the highest round of that socket: sockets 5, 7, 5, 5 get rounds
    // 0, 0, 1, 2.
    for (unsigned i = 0; i < m_nCount; ++i)
        if (m_Entries[i].socket == socket) round = m_Entries[i].round + 1;
    Entry& entry = m_Entries[m_nCount++];
    entry.platform = platform;
    entry.socket = socket;
    entry.length = static_cast<unsigned>(length);
    entry.bytes = m_Bytes + m_nUsed;
    // Rounded up to a multiple of 64: 172 bytes take 192. kMaxDatagram is itself such a multiple,
    // so a full batch of the largest exactly fills m_Bytes.
    m_nUsed += (length + 63) & ~size_t{63};
    memcpy(entry.bytes, data, length);
    entry.round = round;
    if (round + 1 > m_nRounds) m_nRounds = round + 1;
    entry.addressed = to != nullptr;
    if (to != nullptr) entry.to = *to;
    return true;
}

void RtpSendBatch::Flush() {
    const unsigned count = m_nCount;
    if (count == 0) return;
    unsigned list[kCapacity];
    for (unsigned round = 0; round < m_nRounds; ++round) {
        unsigned listed = 0;
        for (unsigned i = 0; i < count; ++i)
            if (m_Entries[i].round == round) list[listed++] = i;
        SendRound(list, listed);
    }
    // Reset only after the last round, because Submit checks completions against m_nCount.
    m_nCount = 0;
    m_nRounds = 0;
    m_nUsed = 0;
}

void RtpSendBatch::SendRound(const unsigned* list, unsigned count) {
    // Marks an entry as having no result yet; Submit and SendPlain both go by it.
    for (unsigned n = 0; n < count; ++n) m_Results[list[n]] = -EINPROGRESS;
    // One datagram costs one system call either way: the plain one is the
    // cheaper. (A ring that failed in an earlier round is gone.)
    if (count == 1 || m_nRing < 0) SendPlain(list, 0, count);
    else Submit(list, count);
    for (unsigned n = 0; n < count; ++n) {
        const Entry& entry = m_Entries[list[n]];
        entry.platform->SentInBatch(entry.socket, reinterpret_cast<const char*>(entry.bytes), entry.length,
                                    m_Results[list[n]], entry.addressed ? &entry.to : nullptr);
    }
}

void RtpSendBatch::Submit(const unsigned* list, unsigned count) {
    auto* sqes = static_cast<io_uring_sqe*>(m_pSqes);
    auto* cqes = static_cast<io_uring_cqe*>(m_pCqes);
    unsigned tail = *m_pSqTail;  // only this thread moves it
    const unsigned mask = *m_pSqMask;
    for (unsigned n = 0; n < count; ++n) {
        // The tail runs on without being reset, and the mask folds it into the ring: with 64
        // slots, tail 70 is slot 6. A round has at most kCapacity entries and the previous one has
        // completed, so the slots are free.
        const unsigned slot = tail & mask;
        io_uring_sqe& sqe = sqes[slot];
        // Slots are reused, and a field left from an earlier send would be taken as part of this
        // one.
        memset(&sqe, 0, sizeof(sqe));
        Entry& entry = m_Entries[list[n]];
        sqe.fd = entry.socket;
        sqe.msg_flags = kFlags;
        if (entry.addressed) {
            // A socket that also receives: the destination goes with the datagram.
            entry.data = iovec{entry.bytes, entry.length};
            // Kept in the entry rather than in a local, because the kernel follows this pointer
            // after the loop has moved on.
            entry.message = msghdr{};
            entry.message.msg_name = &entry.to;
            entry.message.msg_namelen = sizeof(entry.to);
            entry.message.msg_iov = &entry.data;
            entry.message.msg_iovlen = 1;
            sqe.opcode = IORING_OP_SENDMSG;
            sqe.addr = reinterpret_cast<uintptr_t>(&entry.message);
            sqe.len = 1;
        } else {
            sqe.opcode = IORING_OP_SEND;
            sqe.addr = reinterpret_cast<uintptr_t>(entry.bytes);
            sqe.len = entry.length;
        }
        // Completions may arrive in another order; the index into m_Entries leads each back to its
        // result.
        sqe.user_data = list[n];
        m_pSqArray[slot] = slot;
        ++tail;
    }
    StoreRelease(m_pSqTail, tail);
    // Submit all and wait for all: a send on a datagram socket that cannot
    // go at once fails at once (MSG_DONTWAIT), so the wait is short.
    unsigned submitted = 0, completed = 0;
    while (completed < count) {
        // The kernel may take fewer than offered: if it takes 6 of 10, the next pass offers 4.
        const unsigned toSubmit = count - submitted;
        const long entered = syscall(__NR_io_uring_enter, m_nRing, toSubmit, count - completed,
                                     IORING_ENTER_GETEVENTS, nullptr, 0);
        if (entered < 0 && errno != EINTR) break;
        if (entered > 0) submitted += static_cast<unsigned>(entered);
        unsigned head = *m_pCqHead;
        const unsigned cqTail = LoadAcquire(m_pCqTail);
        for (; head != cqTail; ++head) {
            const io_uring_cqe& cqe = cqes[head & *m_pCqMask];
            // Counts an entry's completion once, and passes over one that matches no waiting
            // entry.
            if (cqe.user_data < m_nCount && m_Results[cqe.user_data] == -EINPROGRESS) {
                m_Results[cqe.user_data] = cqe.res;
                ++completed;
            }
        }
        StoreRelease(m_pCqHead, head);
    }
    if (completed == count) return;
    // The ring failed (it should not): it is not used again. What it did not
    // take goes out one by one; what it took and did not report counts as
    // failed (and is sent once more by its platform).
    CloseRing();
    for (unsigned n = 0; n < submitted && n < count; ++n)
        if (m_Results[list[n]] == -EINPROGRESS) m_Results[list[n]] = -EIO;
    SendPlain(list, submitted, count);
}

void RtpSendBatch::SendPlain(const unsigned* list, unsigned from, unsigned count) {
    for (unsigned n = from; n < count; ++n) {
        const unsigned i = list[n];
        if (m_Results[i] != -EINPROGRESS) continue;
        const Entry& entry = m_Entries[i];
        const ssize_t sent = entry.addressed ? sendto(entry.socket, entry.bytes, entry.length, kFlags,
                                                      reinterpret_cast<const sockaddr*>(&entry.to), sizeof(entry.to))
                                             : send(entry.socket, entry.bytes, entry.length, kFlags);
        // The same form as a ring completion, so SentInBatch need not know which way the datagram
        // went.
        m_Results[i] = sent >= 0 ? static_cast<int>(sent) : -errno;
    }
}
