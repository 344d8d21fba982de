/*
 * Streams the audio of a call to a target outside the script. State works out duration, target and
 * block size, stores the stream settings in the channel, prepares the output and then starts the
 * recording on the primary application. From then on Event drives the command: data onset is
 * passed on, an ending event closes the stream and lets the script continue, and a time-out only
 * stops the recording. The settings must be in the channel before the output is opened or written.
 */
#include "CommandRecordStream.h"

#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "Globals.h"
#include "TarnLockHold.h"

using brox::cmd::ToInt;
using brox::cmd::ValueOrEmpty;

namespace {
constexpr int kTagStream = 8011;
constexpr int kDefaultDuration = 50;
constexpr int kDefaultBlock = 512;

// Gives an empty string when there are no globals, so the fallbacks in State then apply just as
// for a missing setting.
std::string Conf(const char* key) { return g_pGlobals != nullptr ? g_pGlobals->GetConf(key) : std::string(); }
}  // namespace

CommandRecordStream::CommandRecordStream(const OptionMap& options) : CommandABC(options) {}

std::string CommandRecordStream::GetAsString() const { return "RecordStream command: " + CommandABC::GetAsString(); }

void CommandRecordStream::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) return;
    // The duration comes from the Terminate option; 0 or a missing value gives 50.
    int duration = ToInt(ValueOrEmpty(*this, "Terminate", channel));
    if (duration == 0) duration = kDefaultDuration;
    std::string protocol = Conf("StreamProtocol");
    int port = ToInt(Conf("StreamHostPortNumber"));
    std::string host = Conf("StreamHostIPAddress");
    int block = ToInt(Conf("StreamBufferSize"));
    // The engine configuration wins; the command's own option counts only where the configuration
    // has nothing or 0. With StreamBufferSize 0 and BlockSize 1024 the block is 1024, with neither
    // it is 512.
    if (protocol.empty()) protocol = ValueOrEmpty(*this, "Protocol", channel);
    if (port == 0) port = ToInt(ValueOrEmpty(*this, "Port", channel));
    if (host.empty()) host = ValueOrEmpty(*this, "Host", channel);
    if (block == 0) block = ToInt(ValueOrEmpty(*this, "BlockSize", channel));
    if (block == 0) block = kDefaultBlock;
    const bool bargeIn = Conf("StreamBargeIn") == "True";
    const bool vad = Conf("StreamStart") == "VAD";
    const std::string to = GetValue("StreamTo", channel, true);
    // The comparison is exact, so "host" or an empty StreamTo gives kind 0.
    const int kind = to == "Host" ? 2 : to == "File" ? 4 : to == "Memory" ? 1 : to == "Brox" ? 3 : 0;
    channel->m_sStreamProtocol = protocol;
    channel->m_nStreamPort = port;
    channel->m_sStreamHost = host;
    channel->m_nStreamBlockSize = block;
    channel->m_nStreamTo = kind;
    // Raw blocks to a host, engine stream blocks to another engine.
    channel->m_nStreamMode = kind == 2 || kind == 3 ? kind : 0;
    channel->log(VruLog::V_INFO, "Streaming - dur %d, bargein %d, vad %d, blocksize %d \n", duration, bargeIn ? 1 : 0,
                 vad ? 1 : 0, block);
    channel->m_bRecording = false;
    if (kind == 4) {
        channel->OpenStreamOutputFile();
    } else {
        // Targets other than a file get an empty write here; Event makes the same empty write when
        // the stream ends.
        channel->WriteOutputStreamData(nullptr, 0);
    }
    AppBaseABC* app = channel->GetPrimary();
    if (app == nullptr) return;
    app->SetStatus(AppBaseABC::Operation);
    if (app->RecordStream(duration, bargeIn, vad, block, true)) {
        InvokeAsyncMode(channel);
    } else {
        channel->ResetCallError("");
    }
}

void CommandRecordStream::Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const {
    if (channel == nullptr) return;
    // Held until Event returns, so the base class handler also runs under the channel's lock.
    TarnLockHold hold(channel->GetLock(), kTagStream);
    channel->log(VruLog::V_INFO, "Handling '%s' in CRS Event\n", EventAbstr::GetEventName(event).c_str());
    switch (event) {
        case EventAbstr::E_STREAM_DATA:
            channel->log(VruLog::V_INFO, "Stream data onset reported\n");
            CommandABC::Event(EventAbstr::E_STREAM_DATA, channel, label);
            return;
        // All three endings close the stream in the same way and go on as E_ARTIFICIAL, so a
        // disconnect is not passed to the base class as such.
        case EventAbstr::E_STREAM_DONE:
        case EventAbstr::E_RECORD_DONE:
        case EventAbstr::E_DISCONNECT:
            channel->WriteOutputStreamData(nullptr, 0);
            channel->log(VruLog::V_INFO, "Finished recording stream\n");
            channel->FinishStreamTransmission();
            CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, label);
            return;
        // Only the application is told to stop. The script does not move on here; that takes one
        // of the ending events above.
        case EventAbstr::E_TIMEOUT_EXP:
            if (AppBaseABC* app = channel->GetPrimary()) app->Kill(AppBaseABC::KILL_STREAM);
            return;
        default:
            channel->log(VruLog::V_WARNING, "Unknown event '%s' while streaming ignored\n",
                         EventAbstr::GetEventName(event).c_str());
            return;
    }
}
