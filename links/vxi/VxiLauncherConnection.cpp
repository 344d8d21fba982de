#include "VxiLauncherConnection.h"

#include "TarnUtils.h"

namespace {

bool Printable(char c) { return static_cast<unsigned char>(c) > ' ' && c != 0x7F; }

void DropUnprintable(std::string& text) {
    size_t first = 0;
    while (first < text.size() && !Printable(text[first])) ++first;
    text.erase(0, first);
}

}  // namespace

VxiLauncherConnection::VxiLauncherConnection(int socket, const std::string& peer)
    : TarnCounter("VxiLauncherConnection"), m_nSocket(socket), m_sPeer(peer) {}

VxiLauncherConnection::~VxiLauncherConnection() {
    if (m_nSocket >= 0) TarnUtils::CloseSocket(m_nSocket, "launcher connection", false);
}

std::string VxiLauncherConnection::GetAsString() {
    return "VxiLauncherConnection " + std::to_string(m_nSocket) + " from '" + m_sPeer + "', " +
           std::to_string(m_sBuffer.size()) + " bytes pending";
}

std::vector<std::string> VxiLauncherConnection::TakeLines(std::string& buffer) {
    std::vector<std::string> lines;
    DropUnprintable(buffer);
    for (size_t end = buffer.find('\r'); end != std::string::npos; end = buffer.find('\r')) {
        lines.push_back(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        DropUnprintable(buffer);
    }
    return lines;
}

bool VxiLauncherConnection::Append(const std::string& data, std::vector<std::string>& lines) {
    m_sBuffer += data;
    lines = TakeLines(m_sBuffer);
    return m_sBuffer.size() <= kMaxPending;
}
