// A pool session of the MRCP link: one channel's MRCP transaction. It
// remembers the RTSP session id the server gave, the CSeq of its TEARDOWN,
// when its SETUP went out, and, when every session has a connection of its
// own, that connection and its receive buffer.
//
// Threads: requests are written on the manager's delivery thread (or any
// thread calling SendRequest), packets are handled on the communicator's
// thread; the fields below are guarded by the session's mutex, the socket
// by its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "ClassSession.h"
#include "LengthFraming.h"
#include "MrcpSocket.h"

class MrcpClient;

class MrcpSession : public ClassSession {
public:
    MrcpSession(MrcpClient* client, ClassChannel* channel);
    ~MrcpSession() override;

    void TransactionEnd() override;
    void TransactionNew() override;
    size_t GetSize() override { return sizeof(MrcpSession); }

    // A packet of this session (response: its start line is "RTSP/1.0 ").
    void ProcessPacket(const std::string& packet, bool response);

    std::string GetRtspId();
    void SetRtspId(const std::string& id);
    long GetTeardownSeq();
    void SetTeardownSeq(long seq);
    void SetSetupTime(long seconds);

    MrcpSocket& GetSocket() { return m_Socket; }
    std::atomic<bool> m_bSocketCloseRequest{false};
    // What the session's own connection sent, framed as it comes, and the
    // descriptor it was read from (communicator thread only).
    LengthFraming m_Framing;
    int m_nBufferFd = -1;

private:
    MrcpClient* m_pMrcpClient;
    std::mutex m_Mutex;
    std::string m_sRtspId;
    long m_nTeardownSeq = 0;
    long m_nSetupTime = 0;
    MrcpSocket m_Socket;
};
