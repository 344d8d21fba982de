// One connection of the launcher line protocol: its socket and the bytes
// it sent that make no whole line yet. Lines end with a carriage return;
// what is not printable before a line (the line feed after the carriage
// return) is dropped.
#pragma once

#include <string>
#include <vector>

#include "ClassSession.h"
#include "TarnCounter.h"

class CHANBRIDGE_API VxiLauncherConnection : public TarnCounter {
public:
    // The most a connection may send without ending a line.
    static constexpr size_t kMaxPending = 65536;

    VxiLauncherConnection(int socket, const std::string& peer);
    // Closes the socket.
    ~VxiLauncherConnection() override;
    VxiLauncherConnection(const VxiLauncherConnection&) = delete;
    VxiLauncherConnection& operator=(const VxiLauncherConnection&) = delete;

    std::string GetAsString() override;
    int GetSocket() const { return m_nSocket; }
    const std::string& GetPeer() const { return m_sPeer; }
    const std::string& GetPending() const { return m_sBuffer; }

    // Appends what was read and cuts off every whole line, in order; false
    // when what is left exceeds kMaxPending (the connection is to close).
    bool Append(const std::string& data, std::vector<std::string>& lines);
    // The line cutter: every whole line of buffer, in order; buffer keeps
    // the rest, without the unprintable characters in front of it.
    static std::vector<std::string> TakeLines(std::string& buffer);

private:
    int m_nSocket;
    std::string m_sPeer;
    std::string m_sBuffer;
};
