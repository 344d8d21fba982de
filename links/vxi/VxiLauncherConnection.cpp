/*
 * Gathers the bytes of one launcher connection and cuts them into whole lines. Each Append feeds
 * the connection's own line cutter, which keeps an unfinished line until a later read completes
 * it. The static cutter applies the same rule with a fresh cutter per call, so its leftover
 * travels in the caller's buffer instead.
 */
#include "VxiLauncherConnection.h"

#include "TarnUtils.h"
#include "platform/Clock.h"

const LineRule VxiLauncherConnection::kLines = {"launcher", LineEnd::Cr, LineSkip::Unprintable, kMaxPending};

namespace {

// Every whole line of framing, in order; false when it refused the stream.
bool TakeAll(LineFraming& framing, std::vector<std::string>& lines) {
    lines.clear();
    std::string line;
    std::string reason;
    LineFraming::Result result;
    while ((result = framing.Take(line, reason)) == LineFraming::Result::Line) lines.push_back(line);
    // Lines cut before a refusal stay in the list, so it may hold some even when the result is
    // false.
    return result != LineFraming::Result::Refused;
}

}  // namespace

VxiLauncherConnection::VxiLauncherConnection(int socket, const std::string& peer)
    : TarnCounter("VxiLauncherConnection"),
      m_nSocket(socket),
      m_sPeer(peer),
      m_nLastHeard(tarn::plat::Clock::MonoMillis()) {}

// The object owns its socket; a copy would close the same descriptor twice.
VxiLauncherConnection::~VxiLauncherConnection() {
    if (m_nSocket >= 0) TarnUtils::CloseSocket(m_nSocket, "launcher connection", false);
}

std::string VxiLauncherConnection::GetAsString() {
    return "VxiLauncherConnection " + std::to_string(m_nSocket) + " from '" + m_sPeer + "', " +
           std::to_string(m_Lines.Pending().size()) + " bytes pending";
}

std::vector<std::string> VxiLauncherConnection::TakeLines(std::string& buffer) {
    LineFraming framing(kLines);
    framing.Append(buffer);
    std::vector<std::string> lines;
    TakeAll(framing, lines);
    buffer = std::string(framing.Pending());
    return lines;
}

bool VxiLauncherConnection::Append(const std::string& data, std::vector<std::string>& lines) {
    m_Lines.Append(data);
    return TakeAll(m_Lines, lines);
}
