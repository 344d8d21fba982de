// Channel streaming: stream blocks received for a channel's play list, and
// the call monitor.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "BroxMessage.h"
#include "CommandABC.h"
#include "EngineLog.h"
#include "ServiceSystem.h"
#include "ThreadABC.h"
#include "Wserver.h"

namespace {
// Handles a channel's audio in both directions. Received blocks become play buffers, which wait on
// the play list until TakePlayBuffer removes them. Outgoing blocks enter through
// ChanStreamDataCallback, which can pass the same data to a recording, to the call monitor and to
// a remote host. The monitor's address and its chunk queue are shared by all channels, each under
// its own mutex. FinishStreamTransmission has to follow the last outgoing block, since it sends
// the end marker if one is still owed and closes the socket.
std::atomic<long> g_PlayBufferSerial{0};
}  // namespace

// Turns a received block into a buffer if the stream state accepts it, which 2, 3, 4 and 6 do. On
// true the caller owns the raw pointer and can pass it to AppendMessage, which takes it over. On
// false the pointer is null, though the event in info has already been set.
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
        // The last block moves state 4 to 5, which refuses further blocks, and state 3 to 6, which
        // still accepts them. The exchange succeeds just if the state is unchanged since it was
        // read, so a change made by another thread in between is not overwritten.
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
    // An absent or non-numeric port reads as 0 and, like one above 65535, gives way to the
    // default.
    const int port = g_pGlobals != nullptr ? std::atoi(g_pGlobals->GetOption("CallMonitor", "Port").c_str()) : 0;
    return port > 0 && port <= 65535 ? port : kCallMonitorPort;
}

}  // namespace

// Returns a copy made under the mutex, so the caller can use it after another thread has changed
// the address.
std::string BroxChannel::GetStreamAddress() {
    std::lock_guard<std::mutex> hold(g_StreamMutex);
    return g_StreamAddress;
}

bool BroxChannel::IsStreamed(int number) {
    // The atomic number is compared first, so blocks of channels that are not monitored never wait
    // for the mutex.
    if (m_stream_num.load() != number) return false;
    std::lock_guard<std::mutex> hold(g_StreamMutex);
    return !g_StreamAddress.empty();
}

// Starts or stops monitoring, with the address "stop" in any letter case meaning stop. A second
// start is refused while AppBaseABC holds a stream parameter. The shared address changes under the
// mutex, and the application is called after its release, so the mutex is not held during that
// work.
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
    // A nonempty copy means that monitoring was just started; what follows belongs to stopping.
    if (!now.empty()) return;
    if (AppBaseABC::m_stream_parm != nullptr && app != nullptr) {
        app->StopStreaming();
    } else {
        channel->log(VruLog::V_WARNING, "Streaming is not active\n");
    }
}

// Puts a 12-digit header before the data: six digits of length and six of phase. With 160 bytes
// and phase 1 it reads 000160000001. A negative length counts as 0.
std::string BroxChannel::FormStreamDatagram(const char* data, int length, StreamCallPhase phase) {
    const int size = std::max(length, 0);
    char header[32];
    snprintf(header, sizeof header, "%06d%06d", size, static_cast<int>(phase));
    std::string datagram(header, 12);
    if (data != nullptr) datagram.append(data, static_cast<size_t>(size));
    return datagram;
}

// Sends one datagram to the monitor, or does nothing if no address is set. The address is copied
// once, so the packet and the log line agree even if monitoring is changed meanwhile.
void BroxChannel::StreamData(const char* data, int length, StreamCallPhase phase) {
    const std::string address = GetStreamAddress();
    if (address.empty()) return;
    const int port = CallMonitorPort();
    const std::string datagram = FormStreamDatagram(data, length, phase);
    Wserver::UdpSend(address, static_cast<uint16_t>(port), datagram.data(), static_cast<int>(datagram.size()));
    std::string shown;
    // The log shows at most the first 50 bytes, with a dot for each unprintable one.
    for (size_t i = 0; data != nullptr && i < static_cast<size_t>(std::max(length, 0)) && i < kShownBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        shown += std::isprint(c) ? static_cast<char>(c) : '.';
    }
    EngineLogLine(VruLog::V_VERBOSE, "Packet '%s' - %d bytes, event %d is sent to player '%s', port %d\n",
                  shown.c_str(), static_cast<int>(datagram.size()), static_cast<int>(phase), address.c_str(), port);
}

// ---------------------------------------------------------------------------
// The channel's outgoing stream

namespace {

// Shared by all channels: the first block of the whole process is logged as a warning so that it
// stands out, and later ones are verbose.
std::atomic<bool> g_bFirstBlock{true};
// A pump block never exceeds one datagram.
constexpr int kMaxPumpData = 65000;

std::mutex g_CallmonMutex;
std::deque<std::string> g_CallmonQueue;
constexpr size_t kMaxCallmonQueue = 10000;

}  // namespace

// Four fields, each ended by the byte 1, come before the data: block number, the word Pump, the
// last flag and the channel. Block 7 of channel 3 that is not the last has the fields 7, Pump, 0
// and 3. The receiver finds the data after the fourth separator, so the data may itself contain
// that byte.
std::string BroxChannel::FormPumpBlock(int number, bool last, int channel, const char* data, int length) {
    char header[64];
    snprintf(header, sizeof header, "%d%c%s%c%d%c%d%c", number, '\x01', "Pump", '\x01', last ? 1 : 0, '\x01', channel,
             '\x01');
    std::string block(header);
    if (data != nullptr && length > 0) block.append(data, static_cast<size_t>(length));
    return block;
}

int BroxChannel::ChanStreamDataCallback(const char* data, unsigned length) {
    // The returned size is the clamped one, so a caller that offers more than 65000 bytes learns
    // how much was taken.
    const int size = static_cast<int>(std::min<unsigned>(length, kMaxPumpData));
    const bool first = g_bFirstBlock.exchange(false);
    log(first ? VruLog::V_WARNING : VruLog::V_VERBOSE, "Data block, len %d streaming channel data\n", size);
    if (m_sStreamProtocol.empty()) m_sStreamProtocol = "UDP";
    if (!m_bStreamingStarted) {
        log(VruLog::V_INFO, "Started streaming data to '%s' protocol '%s'\n", m_sStreamHost.c_str(),
            m_sStreamProtocol.c_str());
        m_bStreamingStarted = true;
    }
    // The recording and the monitor come before the mode check, so they get the data even if
    // nothing is sent to a remote host.
    if (HasOutputStream()) WriteOutputStreamData(data, size);
    if (IsStreamed(m_nNumber)) QueueCallmonChunk(data, size);
    if (m_nStreamMode != 2 && m_nStreamMode != 3) return size;
    if (m_sStreamProtocol == "TCP") {
        // The connection is made when the first block needs it. After a failed attempt the mode is
        // unchanged, so the next block tries again; this block is lost for the remote host.
        // Passing true keeps a failed connection from ending the program.
        if (m_nStreamSocket < 0) {
            m_nStreamSocket = GetConnectedSocket(m_sStreamHost.c_str(), m_nStreamPort, true);
            if (m_nStreamSocket < 0) {
                log(VruLog::V_ERROR, "Unable to connect to the streaming destination, host '%s'\n",
                    m_sStreamHost.c_str());
                return size;
            }
        }
        if (!SendData(m_nStreamSocket, data, size)) {
            // The destination went away: the engine goes on without that stream.
            log(VruLog::V_ERROR, "Stream to '%s:%d' lost, streaming stopped\n", m_sStreamHost.c_str(), m_nStreamPort);
            close(m_nStreamSocket);
            m_nStreamSocket = -1;
            // Mode 0 makes later blocks stop at the mode check, so there is no reconnect after a
            // loss in mid-stream. Recording and monitoring carry on.
            m_nStreamMode = 0;
        }
        return size;
    }
    if (m_sStreamProtocol != "UDP") {
        log(VruLog::V_ERROR, "Unimplemented protocol '%s'\n", m_sStreamProtocol.c_str());
        return size;
    }
    log(VruLog::V_VERBOSE, "Sent (UDP) block %d of %d to '%s:%d'\n", m_nPumpCounter, size, m_sStreamHost.c_str(),
        m_nStreamPort);
    // Mode 2 sends the bare data, while mode 3 goes on to wrap it in a numbered pump block.
    if (m_nStreamMode == 2) {
        Wserver::UdpSend(m_sStreamHost, static_cast<uint16_t>(m_nStreamPort), data, size);
        return size;
    }
    // A block of any other size than the agreed one marks the end. With a block size of 160,
    // blocks of 160, 160 and 80 flag the third as last.
    const bool last = size != m_nStreamBlockSize;
    if (last) log(VruLog::V_INFO, "Last buffer sent, len %d\n", size);
    const std::string block = FormPumpBlock(m_nPumpCounter++, last, m_nNumber, data, size);
    Wserver::UdpSend(m_sStreamHost, static_cast<uint16_t>(m_nStreamPort), block.data(), static_cast<int>(block.size()));
    m_bPumpLastSent = last;
    return size;
}

void BroxChannel::FinishStreamTransmission() {
    // A pumped stream whose length was a multiple of the block size has not
    // told its receiver the end yet: an empty block flagged last does.
    if (m_nStreamMode == 3 && m_sStreamProtocol == "UDP" && m_bStreamingStarted && !m_bPumpLastSent) {
        const std::string block = FormPumpBlock(m_nPumpCounter++, true, m_nNumber, nullptr, 0);
        Wserver::UdpSend(m_sStreamHost, static_cast<uint16_t>(m_nStreamPort), block.data(),
                         static_cast<int>(block.size()));
        log(VruLog::V_INFO, "Last buffer sent, len %d\n", 0);
    }
    // Resetting both flags makes a second call send no further end marker and lets the next stream
    // log its start again.
    m_bPumpLastSent = true;
    m_bStreamingStarted = false;
    if (m_nStreamSocket > 0) {
        close(m_nStreamSocket);
        m_nStreamSocket = -1;
        EngineLogLine(VruLog::V_INFO, "Closed streaming socket.\n");
    }
}

// Sends four 32-bit numbers: 0, last, the channel number and first. This order differs from that
// of the parameters.
void BroxChannel::RequestStreamData(int first, const std::string& host, int port, int last) {
    log(VruLog::V_VERBOSE, "Sending request for more stream data to '%s:%d'\n", host.c_str(), port);
    const int32_t values[4] = {0, last, m_nNumber, first};
    unsigned char bytes[16];
    for (int i = 0; i < 4; ++i) {
        const uint32_t v = static_cast<uint32_t>(values[i]);
        // Bytes are written lowest first by shifting, so the packet is the same on any machine.
        // Channel 258 goes out as 02 01 00 00 in bytes 8 to 11.
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    Wserver::UdpSend(host, static_cast<uint16_t>(port), reinterpret_cast<const char*>(bytes), 16);
}

// The name depends on just the counter, the channel and the configuration, so an older recording's
// name can be rebuilt from its counter. Channel 7 with counter 12 and instance a gives
// a-strm0007_0000012.pcm in the recordings folder.
std::string BroxChannel::StreamRecordingName(int counter) const {
    std::string folder = g_pGlobals != nullptr ? g_pGlobals->GetConf("PathRecordings") : std::string();
    if (folder.empty()) folder = "recordings";
    const bool adpcm = g_pGlobals != nullptr && g_pGlobals->GetConf("VoiceSampleType") == "ADPCM";
    const std::string instance = g_pGlobals != nullptr ? g_pGlobals->GetInstanceName() : std::string();
    char name[512];
    snprintf(name, sizeof name, "%s%s%s-strm%04d_%07d%s", folder.c_str(), Globals::sep.c_str(), instance.c_str(),
             m_nNumber, counter, adpcm ? ".vox" : ".pcm");
    return name;
}

void BroxChannel::OpenStreamOutputFile() {
    const std::string name = StreamRecordingName(m_nRecordCounter++);
    const size_t slash = name.rfind('/');
    // Opening a file does not create its folders, so they are made first.
    if (slash != std::string::npos) std::filesystem::create_directories(name.substr(0, slash));
    if (!OpenOutputStream(name)) {
        log(VruLog::V_ERROR, "Unable to open file '%s' for streaming - %d-'%s'\n", name.c_str(), errno,
            strerror(errno));
        return;
    }
    SetVariable("$BROXRecordedFileName", name);
    // The counter already points to the next recording. After recording 3 it is 4, so recording 0
    // is removed and 1, 2 and 3 stay.
    if (m_nRecordCounter < 4) return;
    // The three most recent recordings of the channel stay.
    const std::string old = StreamRecordingName(m_nRecordCounter - 4);
    if (!std::filesystem::exists(old)) {
        log(VruLog::V_INFO, "File '%s' is missing, cannot remove old recording\n", old.c_str());
    } else if (std::remove(old.c_str()) != 0) {
        log(VruLog::V_WARNING, "Unalble to remove stream recording file '%s' - %d\n", old.c_str(), errno);
    } else {
        log(VruLog::V_INFO, "Removed old stream recording '%s'\n", old.c_str());
    }
}

// Hands over the oldest block and its ownership, or null if none is waiting. The lock is the
// worker's input mutex and is skipped when the channel has no worker.
std::unique_ptr<BroxChannel::PlayBuffer> BroxChannel::TakePlayBuffer() {
    std::unique_lock<std::mutex> hold;
    if (m_pWorker != nullptr) hold = std::unique_lock<std::mutex>(m_pWorker->GetInputMutex());
    if (m_PlayList.empty()) return nullptr;
    std::unique_ptr<PlayBuffer> first = std::move(m_PlayList.front());
    m_PlayList.pop_front();
    return first;
}

// Copies the data, since the caller's buffer may be reused before the monitor reads the chunk. The
// monitor is woken after the mutex is released, so it can take the chunk at once.
void BroxChannel::QueueCallmonChunk(const char* data, int length) {
    if (data == nullptr || length <= 0) return;
    {
        std::lock_guard<std::mutex> hold(g_CallmonMutex);
        if (g_CallmonQueue.size() >= kMaxCallmonQueue) return;  // the monitor cannot keep up: dropped
        g_CallmonQueue.emplace_back(data, static_cast<size_t>(length));
    }
    if (ServiceSystem* services = ServiceSystem::Get()) services->WakeCallMonitor();
}

// Takes at most the given number of chunks, oldest first. The remaining count is read under the
// same hold of the mutex, so it matches what was taken, and a caller can use it to decide whether
// to come back.
std::vector<std::string> BroxChannel::TakeCallmonChunks(size_t most, size_t& left) {
    std::vector<std::string> taken;
    std::lock_guard<std::mutex> hold(g_CallmonMutex);
    while (!g_CallmonQueue.empty() && taken.size() < most) {
        taken.push_back(std::move(g_CallmonQueue.front()));
        g_CallmonQueue.pop_front();
    }
    left = g_CallmonQueue.size();
    return taken;
}
