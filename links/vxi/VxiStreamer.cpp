/*
 * Runs one thread that moves audio between sockets and the sessions' play elements. Each pass of
 * MainLoop gathers the open descriptors under m_Lock, polls them with the lock released, then
 * takes the lock again and serves the sessions that are still listed and still own the same
 * descriptor. Input goes through ReceiveFromSession into the session's streamed-in list; output
 * comes from its wave data through SendToSession, one element per call. Two locks are in play:
 * m_Lock guards the session list, m_WakeMutex the wake flag. With no descriptor to watch, the
 * thread sleeps in WaitForWork until Wake is called.
 */
#include "VxiStreamer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassPlayElement.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "VxiWaveData.h"

namespace {
// Wake does not interrupt a poll, so this bound is also the longest a newly opened socket or a
// stop request waits to be noticed while other sockets are quiet.
constexpr int kPollMs = 100;
// The most one recv takes, and so the largest play element built from streamed-in audio.
constexpr int kReceiveBytes = 10000;
constexpr int kSendTag = 15921;
}  // namespace

VxiStreamer::VxiStreamer(VxiClient* client, int index)
    : TarnThread(client->GetServiceName() + "-vxi-streamer-" + std::to_string(index), client->GetConfigReader()),
      m_pClient(client),
      m_nIndex(index) {}

// The stop is requested before the wake, so a thread leaving WaitForWork reads it and ends. Only
// after the thread is done are the sessions' links cleared, since they would otherwise point at a
// destroyed streamer.
VxiStreamer::~VxiStreamer() {
    RequestStop();
    Wake();
    StopAndWait();
    std::lock_guard<std::mutex> hold(m_Lock);
    for (VxiSession* session : m_Sessions) session->AudioSockets().SetStreamer(nullptr);
    m_Sessions.clear();
}

void VxiStreamer::AddSession(VxiSession* session) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Sessions.push_back(session);
}

// The loop uses a session only while holding m_Lock and after finding it in this list, so once
// this returns the streamer no longer touches the session. Every copy of the pointer goes, should
// it have been added twice.
void VxiStreamer::RemoveSession(VxiSession* session) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Sessions.erase(std::remove(m_Sessions.begin(), m_Sessions.end(), session), m_Sessions.end());
}

size_t VxiStreamer::GetSessionCount() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Sessions.size();
}

// The flag outlives the notification: a wake that comes while the thread is busy makes the next
// WaitForWork return at once. Several wakes before that count as one.
void VxiStreamer::Wake() {
    std::lock_guard<std::mutex> hold(m_WakeMutex);
    m_bWoken = true;
    m_WakeCv.notify_all();
}

// Returns false when the thread is to stop. True only means that someone called Wake, so callers
// look at the state again.
bool VxiStreamer::WaitForWork() {
    std::unique_lock<std::mutex> lock(m_WakeMutex);
    m_WakeCv.wait(lock, [this] { return m_bWoken || IsStopRequested(); });
    m_bWoken = false;
    return !IsStopRequested();
}

CRV VxiStreamer::MainLoop() {
    DropPriority();
    // The sessions exist once the client started.
    while (!m_pClient->IsStarted()) {
        if (!WaitForWork()) return CRV_OK;
    }
    struct Watched {
        VxiSession* session;
        int in;
        int out;
    };
    while (!IsStopRequested()) {
        MainLoopHook();
        std::vector<Watched> watched;
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            for (VxiSession* session : m_Sessions) {
                // A session without a transaction has its sockets closed here, before the
                // descriptors are read for the poll set.
                if (session->GetTransactionId().empty()) session->AudioSockets().CloseAudioSockets();
                const int in = session->AudioSockets().GetInSocket();
                const int out = session->AudioSockets().GetOutSocket();
                if (in < 0 && out < 0) continue;
                if (in >= 0) {
                    GetLog()->log(LOG_VERBOSE, "Added in sock %d, sess %d\n", in, session->GetChannelNumber());
                    fds.push_back({in, POLLIN, 0});
                }
                if (out >= 0) {
                    GetLog()->log(LOG_VERBOSE, "Added out sock %d, sess %d\n", out, session->GetChannelNumber());
                    fds.push_back({out, POLLOUT, 0});
                }
                watched.push_back({session, in, out});
            }
        }
        if (fds.empty()) {
            if (!WaitForWork()) break;
            continue;
        }
        const int ready = poll(fds.data(), fds.size(), kPollMs);
        if (ready < 0) {
            if (errno != EINTR) {
                GetLog()->log(LOG_ERROR, "Error %d selecting in VxiStreamer::MainLoop\n",
                              TarnUtils::GetLastSocketError("VxiStreamer::MainLoop - selecting"));
            }
            continue;
        }
        if (ready == 0) continue;
        // The lock was free during the poll, so adding or removing a session did not have to wait
        // for it.
        std::lock_guard<std::mutex> hold(m_Lock);
        for (const Watched& one : watched) {
            // The session may have gone since the sockets were read.
            if (std::find(m_Sessions.begin(), m_Sessions.end(), one.session) == m_Sessions.end()) continue;
            for (const pollfd& fd : fds) {
                if (fd.revents == 0) continue;
                // The descriptor is read again because the session may have closed it or opened
                // another one during the poll; an event for an old number is then ignored.
                if (fd.fd == one.in && one.session->AudioSockets().GetInSocket() == one.in) {
                    ReceiveFromSession(one.session);
                    ++m_nServiced;
                } else if (fd.fd == one.out && one.session->AudioSockets().GetOutSocket() == one.out &&
                           one.session->Talk().HasWaveData()) {
                    SendToSession(one.session);
                    ++m_nServiced;
                }
            }
        }
    }
    return CRV_OK;
}

// Sockets are read and written here directly and closed only by taking
// them out of the session (one owner closes each descriptor once).
void VxiStreamer::ReceiveFromSession(VxiSession* session) {
    const int socket = session->AudioSockets().GetInSocket();
    if (socket < 0) return;
    std::vector<char> buffer(kReceiveBytes);
    // The call must not block, as MainLoop holds m_Lock around it and the other sessions wait for
    // their turn.
    const ssize_t got = recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
        if (g_class != nullptr) g_class->m_nBytesIn += static_cast<uint64_t>(got);
        session->Talk().AddStreamedIn(ClassPlayElement::New(buffer.data(), static_cast<int>(got), false, L"VXIP O", ""));
        session->log(10590, "~Received play element for sess %d, len %d\n", session->GetChannelNumber(),
                     static_cast<int>(got));
        return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got < 0) session->log(10590, "!Error getting data in vxi streamer, chan %d\n", session->GetChannelNumber());
    // The peer closed (or the socket failed): a last element marks the end.
    const char none = 0;
    // The marker is a single zero byte with the last flag set; VxiTalk::TakeStreamedIn drops it,
    // so it does not end up in a recording.
    session->Talk().AddStreamedIn(ClassPlayElement::New(&none, 1, true, L"VXIP O", ""));
    if (session->AudioSockets().ReleaseInSocket(socket)) TarnUtils::CloseSocket(socket, "vxi streamer", false);
    session->log(10590, "Closed socket for sess %d\n", session->GetChannelNumber());
}

void VxiStreamer::SendToSession(VxiSession* session) {
    const int socket = session->AudioSockets().GetOutSocket();
    if (socket < 0) return;
    size_t left = 0;
    ClassPlayElement* element = session->Talk().TakeWaveElement(left);
    bool failed = false;
    if (element == nullptr) {
        session->log(10590, "!Nothing in the queue for streaming out\n");
    } else {
        session->log(10590, "~Sending a data block of %d bytes, to %d, %d left\n", element->GetLength(), socket,
                     static_cast<int>(left));
        // The element goes out whole.
        int sent = 0;
        // A send may take part of the element: of 8000 bytes with 5000 accepted, the next round
        // sends 3000 from offset 5000.
        while (sent < element->GetLength()) {
            const ssize_t n = send(socket, element->GetData() + sent, element->GetLength() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd fd{socket, POLLOUT, 0};
                if (poll(&fd, 1, kPollMs) >= 0) continue;
            }
            if (n <= 0) {
                failed = true;
                break;
            }
            sent += static_cast<int>(n);
        }
        if (failed) session->log(10590, "!Error sending data streaming out\n");
        if (g_class != nullptr) g_class->m_nBytesOut += static_cast<uint64_t>(sent);
        ClassPlayElement::Delete(element, kSendTag);
        // With elements left the socket stays open and the next writable moment sends the next
        // one. A failure, an empty queue or the last element goes on to the clean-up below.
        if (!failed && left > 0) return;
    }
    session->Talk().DeleteWaveData(4);
    // The close depends on the session still giving up this very descriptor, so two threads ending
    // the stream do not both close it.
    if (session->AudioSockets().ReleaseOutSocket(socket)) TarnUtils::CloseSocket(socket, "vxi streamer", false);
    session->Talk().SetWaveStreaming(false);
    session->log(10590, "Finished streaming out the wave\n");
}
