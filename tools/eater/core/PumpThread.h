// The pump: a thread that reads requests from a blocking UDP socket and
// answers each at the destination port of its sender. Only closing the
// socket ends it.
#pragma once

#include <atomic>
#include <thread>

#include "PumpEngine.h"

class PumpThread {
public:
    explicit PumpThread(PumpEngine& engine) : m_engine(engine) {}
    ~PumpThread() { Stop(); }
    PumpThread(const PumpThread&) = delete;
    PumpThread& operator=(const PumpThread&) = delete;

    // Takes the bound socket; blocks go to the sender's address at destPort.
    void Start(int fd, int destPort, std::atomic<long>& loops);
    // Closes the socket and joins the thread.
    void Stop();

private:
    void Loop(int destPort, std::atomic<long>& loops);

    PumpEngine& m_engine;
    int m_fd = -1;
    std::atomic<bool> m_closing{false};
    std::thread m_thread;
};
