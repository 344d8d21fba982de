// UDP commands: a thread that listens on a port and hands the text of each
// datagram, with the sender's address, to the program's handler.
#pragma once

#include <atomic>
#include <string>

#include "TarnThread.h"
#include "TarnTypes.h"

class TarnXercesHelper;

// Called on the input thread with the command text and the sender's
// dotted address.
typedef void (*TarnCmdHandler)(std::string command, std::string sender);

class TARN_API TarnCommandInputHandler : public TarnThread {
public:
    static constexpr int kRetryMs = 5000;   // between attempts to open the port
    static constexpr int kWaitMicros = 100000;  // one pass of the loop

    TarnCommandInputHandler(const std::string& name, unsigned port, TarnXercesHelper* config);
    // Stops the loop, then closes the socket.
    ~TarnCommandInputHandler() override;

    CRV MainLoop() override;

    void RegisterCmdHandler(TarnCmdHandler handler) { m_pHandler = handler; }
    // Clears the handler, whatever function is passed.
    void UnregisterCmdHandler(TarnCmdHandler handler) { m_pHandler = nullptr; }
    // Commands handed to the handler.
    uint64_t GetCommandCount() const { return m_nSecondCounter.load(); }
    unsigned GetPort() const { return m_nPort; }
    // The listening socket, -1 while none is open.
    TSOCKET GetSocket() const { return m_nSocket.load(); }

private:
    // Opens the listener, retrying until it opens or a stop is requested.
    bool OpenListener();
    // Waits up to ms, ending early when a stop is requested.
    void WaitUnlessStopped(int ms);
    void ServeOnePass();

    const unsigned m_nPort;
    std::atomic<TSOCKET> m_nSocket{TARN_INVALID_SOCKET};
    std::atomic<TarnCmdHandler> m_pHandler{nullptr};
};
