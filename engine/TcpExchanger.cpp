/*
 * Connects to the host in the constructor and reports the result through ok; the service thread
 * then receives from that socket into the line cutter. A closed or failed connection ends the loop
 * from inside Receive. SendRequest is static and works on whatever socket it is given.
 */
#include "TcpExchanger.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "BroxChannel.h"

const LineRule TcpExchanger::kLines = {"manager link", LineEnd::Lf, LineSkip::Nothing, kMaxLine};

TcpExchanger::TcpExchanger(const std::string& host, int port, bool& ok, const std::string& name)
    : OneDescrExchanger(host, port, ok, name) {
    Log(VruLog::V_INFO, "Starting XML Exchanger\n");
    m_nSocket = BroxChannel::GetConnectedSocket(host.c_str(), port, true);
    if (m_nSocket < 0) {
        Log(VruLog::V_WARNING, "Unable to connect to remote host\n");
        ok = false;
        return;
    }
    Log(VruLog::V_INFO, "Connected to the host, socket %d\n", m_nSocket);
    Log(VruLog::V_WARNING, "%s: host '%s' port %d UP, socket %d.\n", name.c_str(), host.c_str(), port, m_nSocket);
    ok = true;
}

TcpExchanger::~TcpExchanger() {
    // The thread is joined before the socket closes, so it never receives on a closed or reused
    // descriptor.
    Stop();
    if (m_nSocket >= 0) close(m_nSocket);
    m_nSocket = -1;
}

bool TcpExchanger::SendRequest(int socket, const char* data, int length, VruLog* log) {
    int sent = 0;
    while (socket >= 0 && sent < length) {
        // One send may take only part: of 1000 bytes, 600 may go now and 400 next round.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
        const ssize_t done = send(socket, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        sent += static_cast<int>(done);
    }
    if (log != nullptr) {
        if (sent == length) {
            log->log(VruLog::V_INFO, "TCP sent to %d %d bytes ok\n", socket, length);
        } else {
            log->log(VruLog::V_WARNING, "TCP send - error %d sending data\n", errno);
        }
    }
    return sent == length;
}

bool TcpExchanger::Receive() {
    ssize_t got;
    do {
        got = recv(m_nSocket, m_Buffer, kBufferSize, 0);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        Log(VruLog::V_WARNING, "TCP Sender disconnected\n");
        EndLoop();
        return false;
    }
    if (got < 0) {
        Log(VruLog::V_WARNING, "Error receiving from TCP server\n");
        EndLoop();
        return false;
    }
    m_nLength = static_cast<int>(got);
    // The buffer has one byte beyond kBufferSize, so a full receive still leaves room for the
    // terminator.
    m_Buffer[m_nLength] = '\0';
    Log(VruLog::V_WARNING, "TCP In - %d bytes\n", m_nLength);
    m_Lines.Append(m_Buffer, static_cast<size_t>(m_nLength));
    return true;
}

void TcpExchanger::ServiceWork() {
    if (Receive()) m_Lines.Clear();
}
