// UDP pass-through input: a thread that receives datagrams on a port and
// hands their text to the program's handler. The port is opened by the
// constructor; when it cannot be opened the thread does not run.
#pragma once

#include <atomic>
#include <string>

#include "TarnThread.h"
#include "TarnTypes.h"

class TarnXercesHelper;

// Called on the input thread with the text of one datagram.
typedef void (*TarnPacketHandler)(const std::string& packet);

class TARN_API TarnUdpCommunicator : public TarnThread {
public:
    static constexpr int kMaxPacket = 2000;
    static constexpr int kWaitMicros = 100000;  // one pass of the loop

    TarnUdpCommunicator(unsigned port, TarnXercesHelper* config);
    // Stops the loop, then closes the socket.
    ~TarnUdpCommunicator() override;

    CRV MainLoop() override;

    void RegisterCommandHandler(TarnPacketHandler handler) { m_pHandler = handler; }
    void UnregisterPacketHandler() { m_pHandler = nullptr; }
    // Datagrams handed to the handler.
    uint64_t GetCommandCount() const { return m_nSecondCounter.load(); }
    unsigned GetPort() const { return m_nPort; }
    // The listening socket, -1 when it could not be opened.
    TSOCKET GetSocket() const { return m_nSocket; }

private:
    void ServeOnePass();

    const unsigned m_nPort;
    TSOCKET m_nSocket = TARN_INVALID_SOCKET;  // set by the constructor only
    std::atomic<TarnPacketHandler> m_pHandler{nullptr};
};
