// One connection of the launcher line protocol: its socket, the bytes it
// sent that make no whole line yet, and when it was last heard from. Lines
// end with a carriage return; what is not printable before a line (the
// line feed after the carriage return) is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ClassSession.h"
#include "LineFraming.h"
#include "TarnCounter.h"

class CHANBRIDGE_API VxiLauncherConnection : public TarnCounter {
public:
    // The most a connection may send without ending a line.
    static constexpr size_t kMaxPending = 65536;
    // How launcher lines end.
    static const LineRule kLines;

    VxiLauncherConnection(int socket, const std::string& peer);
    // Closes the socket.
    ~VxiLauncherConnection() override;
    VxiLauncherConnection(const VxiLauncherConnection&) = delete;
    VxiLauncherConnection& operator=(const VxiLauncherConnection&) = delete;

    std::string GetAsString() override;
    int GetSocket() const { return m_nSocket; }
    const std::string& GetPeer() const { return m_sPeer; }
    std::string GetPending() const { return std::string(m_Lines.Pending()); }

    // Appends what was read and cuts off every whole line, in order; false
    // when no line ends within kMaxPending bytes (the connection is to
    // close).
    bool Append(const std::string& data, std::vector<std::string>& lines);
    // The line cutter: every whole line of buffer, in order; buffer keeps
    // the rest, without the unprintable characters in front of it.
    static std::vector<std::string> TakeLines(std::string& buffer);

    // When the connection was opened or last sent a byte (monotonic ms).
    int64_t GetLastHeard() const { return m_nLastHeard; }
    void Heard(int64_t nowMs) { m_nLastHeard = nowMs; }

private:
    int m_nSocket;
    std::string m_sPeer;
    LineFraming m_Lines{kLines};
    int64_t m_nLastHeard = 0;
};
