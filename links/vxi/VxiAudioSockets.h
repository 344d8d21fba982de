// The audio of one session that a streamer serves when the call handler
// runs on another host: the socket the caller's audio streams in on while
// it records, the socket a wave is played out on (-1 when closed), the
// latch the in socket's release pulses, the streamer that serves them and
// whether the call handler is local (its channel layer then takes
// recordings and waves by their handles, no socket is used).
//
// Threads: the channel's thread hands sockets over; the streamer reads,
// writes and releases them; the interpreter thread waits for the release.
// Every member is an atomic or a latch: no lock.
#pragma once

#include <atomic>

#include "VxiLatch.h"

class VxiSession;
class VxiStreamer;

class VxiAudioSockets {
public:
    explicit VxiAudioSockets(VxiSession& session) : m_Session(session) {}
    ~VxiAudioSockets();
    VxiAudioSockets(const VxiAudioSockets&) = delete;
    VxiAudioSockets& operator=(const VxiAudioSockets&) = delete;

    int GetInSocket() const { return m_nInSocket.load(); }
    int ExchangeInSocket(int value) { return m_nInSocket.exchange(value); }
    int GetOutSocket() const { return m_nOutSocket.load(); }
    int ExchangeOutSocket(int value) { return m_nOutSocket.exchange(value); }
    // True when the socket was still the session's (it is no longer: the
    // caller closes it). The in socket's release pulses InSocketClosed.
    bool ReleaseInSocket(int socket);
    bool ReleaseOutSocket(int socket) { return m_nOutSocket.compare_exchange_strong(socket, -1); }
    // Closes both sockets.
    void CloseAudioSockets();
    // The streamed-in audio's socket was let go.
    VxiLatch& InSocketClosed() { return m_InSocketClosed; }

    VxiStreamer* GetStreamer() const { return m_pStreamer.load(); }
    void SetStreamer(VxiStreamer* streamer) { m_pStreamer = streamer; }
    // The streamer, no longer the session's.
    VxiStreamer* TakeStreamer() { return m_pStreamer.exchange(nullptr); }

    // Whether the call handler of the call runs on this host (its service's
    // address is this host's, or loopback). Sets and gives the local
    // stream flag.
    bool DecideLocalStream();
    bool IsLocalStream() const { return m_bLocalStream.load(); }

private:
    VxiSession& m_Session;
    std::atomic<int> m_nInSocket{-1};
    std::atomic<int> m_nOutSocket{-1};
    VxiLatch m_InSocketClosed;
    std::atomic<VxiStreamer*> m_pStreamer{nullptr};
    std::atomic<bool> m_bLocalStream{true};
};
