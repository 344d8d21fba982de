// Channel streaming: stream blocks received for a channel's play list, and
// the call monitor.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "BroxMessage.h"
#include "CommandABC.h"
#include "EngineLog.h"
#include "ThreadABC.h"
#include "Wserver.h"

namespace {
std::atomic<long> g_PlayBufferSerial{0};
}  // namespace

bool BroxChannel::CreatePlayBuffer(ActiveChannelInfo& info, PlayBuffer*& buffer, const BroxMessage& block) {
    buffer = nullptr;
    const bool last = block.IsLastBlock();
    info.m_Event = last ? EventAbstr::E_LAST_BUFFER_ARRIVED : EventAbstr::E_BUFFER_ARRIVED;
    int state = m_nStreamState.load();
    if (state != 2 && state != 3 && state != 4 && state != 6) {
        log(VruLog::V_INFO, "State %d, block ignored\n", state);
        return false;
    }
    if (last) {
        if (state == 4) m_nStreamState.compare_exchange_strong(state, 5);
        else if (state == 3) m_nStreamState.compare_exchange_strong(state, 6);
        if (state == 2 || state == 6) log(VruLog::V_INFO, "Last block in state %d\n", state);
    }
    auto made = std::make_unique<PlayBuffer>();
    const std::string& audio = block.GetPayload();
    made->data.assign(audio.begin(), audio.end());
    made->serial = g_PlayBufferSerial++;
    if (m_pWorker != nullptr && m_pWorker->GetLog() != nullptr) {
        m_pWorker->GetLog()->log(VruLog::V_INFO, "Play buffer '%s/%lld', chan %d, flags %d, evt %d, len %d, #%ld PLL %d\n",
                                 block.GetField(0).c_str(), block.GetTransmission(), m_nNumber,
                                 std::atoi(block.GetField(2).c_str()), static_cast<int>(info.m_Event),
                                 static_cast<int>(audio.size()), info.m_nSerial, static_cast<int>(GetPlayListSize()));
    }
    buffer = made.release();
    return true;
}

// ---------------------------------------------------------------------------
// The call monitor

namespace {

constexpr int kCallMonitorPort = 26558;
constexpr size_t kShownBytes = 50;

std::mutex g_StreamMutex;
std::string g_StreamAddress;  // guarded by g_StreamMutex

int CallMonitorPort() {
    const int port = g_pGlobals != nullptr ? std::atoi(g_pGlobals->GetOption("CallMonitor", "Port").c_str()) : 0;
    return port > 0 && port <= 65535 ? port : kCallMonitorPort;
}

}  // namespace

std::string BroxChannel::GetStreamAddress() {
    std::lock_guard<std::mutex> hold(g_StreamMutex);
    return g_StreamAddress;
}

bool BroxChannel::IsStreamed(int number) {
    if (m_stream_num.load() != number) return false;
    std::lock_guard<std::mutex> hold(g_StreamMutex);
    return !g_StreamAddress.empty();
}

void BroxChannel::StartStreaming(int number, const std::string& address, bool withVoice) {
    BroxChannel* channel = ThreadABC::GetChan(number);
    if (channel == nullptr) return;
    const bool stop = CommandABC::ToLower(address) == "stop";
    std::string now;
    {
        std::lock_guard<std::mutex> hold(g_StreamMutex);
        if (stop) {
            g_StreamAddress.clear();
            m_stream_num = number;
        } else if (AppBaseABC::m_stream_parm != nullptr) {
            channel->log(VruLog::V_WARNING, "Streaming is already in progress, please stop it first\n");
            return;
        } else {
            g_StreamAddress = address;
            m_stream_num = channel->GetNumber();
        }
        now = g_StreamAddress;
    }
    channel->log(VruLog::V_WARNING, "%s streaming to %s %s voice\n", stop ? "Stopped" : "Started",
                 stop ? "host" : address.c_str(), withVoice ? "with" : "without");
    AppBaseABC* app = channel->GetPrimary();
    if (withVoice && app != nullptr) app->StartStreaming();
    if (!now.empty()) return;
    if (AppBaseABC::m_stream_parm != nullptr && app != nullptr) {
        app->StopStreaming();
    } else {
        channel->log(VruLog::V_WARNING, "Streaming is not active\n");
    }
}

std::string BroxChannel::FormStreamDatagram(const char* data, int length, StreamCallPhase phase) {
    const int size = std::max(length, 0);
    char header[32];
    snprintf(header, sizeof header, "%06d%06d", size, static_cast<int>(phase));
    std::string datagram(header, 12);
    if (data != nullptr) datagram.append(data, static_cast<size_t>(size));
    return datagram;
}

void BroxChannel::StreamData(const char* data, int length, StreamCallPhase phase) {
    const std::string address = GetStreamAddress();
    if (address.empty()) return;
    const int port = CallMonitorPort();
    const std::string datagram = FormStreamDatagram(data, length, phase);
    Wserver::UdpSend(address, static_cast<uint16_t>(port), datagram.data(), static_cast<int>(datagram.size()));
    std::string shown;
    for (size_t i = 0; data != nullptr && i < static_cast<size_t>(std::max(length, 0)) && i < kShownBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        shown += std::isprint(c) ? static_cast<char>(c) : '.';
    }
    EngineLogLine(VruLog::V_VERBOSE, "Packet '%s' - %d bytes, event %d is sent to player '%s', port %d\n",
                  shown.c_str(), static_cast<int>(datagram.size()), static_cast<int>(phase), address.c_str(), port);
}
