/*
 * Plays a file directly, or plays a stream in two stages: State checks the settings, stores them
 * on the channel and asks for data, then Event counts the arriving blocks and starts the
 * application once enough are there. The channel's stream state links the two: 3 or 6 means
 * waiting to start, 4 or 5 started, 1 finished. The end of play is what completes the command.
 */
#include "CommandPlayStream.h"

#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "ExecutionThread.h"
#include "Globals.h"
#include "TarnLockHold.h"

using brox::cmd::AppBySendTo;
using brox::cmd::ToInt;
using brox::cmd::ValueOrEmpty;

namespace {
constexpr int kTagStream = 8011;

bool OnMain(const BroxChannel* channel) {
    const ExecutionThread* thread = channel->GetCurrentThread();
    // A channel without a current thread counts as running on the main one.
    return thread == nullptr || thread->GetName() == "main";
}
}  // namespace

CommandPlayStream::CommandPlayStream(const OptionMap& options) : CommandABC(options) {}

std::string CommandPlayStream::GetAsString() const { return "PlayStream command: " + CommandABC::GetAsString(); }

void CommandPlayStream::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) return;
    if (m_Options.count("Message") == 0) return;  // no Message: waits for stream events
    if (GetOption("Message").empty()) {
        RequestStreamStart(channel);
        return;
    }
    const std::string message = GetValue("Message", channel, true);
    channel->log(VruLog::V_INFO, "Streaming file '%s'\n", message.c_str());
    // A file goes with block size 0 and its name; the buffered start in Event passes the block
    // size and an empty name.
    if (AppBaseABC* app = channel->GetPrimary()) app->PlayStream(0, message);
}

bool CommandPlayStream::RequestStreamStart(BroxChannel* channel) const {
    const int bufMin = ToInt(ValueOrEmpty(*this, "BufMin", channel));
    const int bufMax = ToInt(ValueOrEmpty(*this, "BufMax", channel));
    const int blockSize = ToInt(ValueOrEmpty(*this, "BlockSize", channel));
    const std::string host = ValueOrEmpty(*this, "Host", channel);
    const int port = ToInt(ValueOrEmpty(*this, "Port", channel));
    const bool fill = GetValue("Fill", channel, true) == "True";
    // Missing or non-numeric values have become 0 or empty by now, so they are refused here too;
    // BlockSize is not checked.
    if (bufMin == 0 || bufMax == 0 || host.empty() || port == 0) {
        channel->log(VruLog::V_WARNING,
                     "PlayStream incorrect : BufMin %d, BufMax %d, Host '%s', Port %d. Command ignored.\n", bufMin,
                     bufMax, host.c_str(), port);
        // The base method is called directly because this class's own Event ignores E_ARTIFICIAL,
        // and the script would stop here.
        CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, "");
        return false;
    }
    const size_t queued = channel->GetPlayListSize();
    if (queued > 0) channel->log(VruLog::V_INFO, "Play list size on start play stream is %d blocks\n", static_cast<int>(queued));
    if (!OnMain(channel)) {
        const std::string label = ValueOrEmpty(*this, "Label", channel);
        if (label.empty()) {
            channel->log(VruLog::V_WARNING, "PlayStream command in a separate thread has to have a label\n");
            Globals::brox_user_exit(1);
        }
        ExecutionThread* thread = channel->GetCurrentThread();
        // Registered before any data is requested, so that the stream's events find this command
        // by its label from the first block on.
        for (EventAbstr::Event event :
             {EventAbstr::E_PLAY_DONE, EventAbstr::E_BUFFER_ARRIVED, EventAbstr::E_LAST_BUFFER_ARRIVED}) {
            thread->Register(event, label, channel);
        }
    }
    channel->m_nBufMin = bufMin;
    // Event drops buffers in states other than 3 and 6, so this has to come before the request for
    // data.
    channel->m_nStreamState = 3;
    channel->m_nBufMax = bufMax;
    channel->m_sStreamHost = host;
    channel->m_nStreamPort = port;
    channel->m_nStreamBlockSize = blockSize;
    channel->m_bStreamFill = fill;
    if (bufMax != bufMin) channel->RequestStreamData(bufMax, host, port, 1);
    InvokeAsyncMode(channel);
    return true;
}

void CommandPlayStream::Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const {
    if (channel == nullptr) return;
    // Held through the whole event, so that checking the state, counting blocks and starting the
    // play form one step for others that take this lock.
    TarnLockHold hold(channel->GetLock(), kTagStream);
    if (event == EventAbstr::E_LAST_BUFFER_ARRIVED) {
        channel->log(VruLog::V_INFO, "E_LAST_BUFFER_ARRIVED while playing stream\n");
    }
    if (event == EventAbstr::E_BUFFER_ARRIVED || event == EventAbstr::E_LAST_BUFFER_ARRIVED) {
        int state = channel->m_nStreamState.load();
        // Once the play has started the state is 4 or 5, and further blocks stop here instead of
        // starting it again.
        if (state != 3 && state != 6) return;
        const int have = static_cast<int>(channel->GetPlayListSize());
        // With BufMax 10 the play starts at 9 blocks; the last buffer starts it with fewer, since
        // no more will follow.
        if (have < channel->m_nBufMax - 1 && event != EventAbstr::E_LAST_BUFFER_ARRIVED) return;
        AppBaseABC* app = AppBySendTo(channel, GetValue("SendTo", channel, true));
        channel->log(VruLog::V_INFO, "Start playing stream. Have %d buffers\n", have);
        if (app != nullptr) app->PlayStream(channel->m_nStreamBlockSize, "");
        // Moves 3 to 4 and 6 to 5, but leaves a state alone that has changed since it was read
        // above.
        channel->m_nStreamState.compare_exchange_strong(state, state == 3 ? 4 : 5);
        return;
    }
    if (event == EventAbstr::E_PLAY_DONE || event == EventAbstr::E_PLAY_STREAM_FINISHED) {
        channel->m_nStreamState = 1;
        // Both end events reach the base class as E_PLAY_STREAM_FINISHED, so a file and a stream
        // complete the command alike.
        CommandABC::Event(EventAbstr::E_PLAY_STREAM_FINISHED, channel, label);
    }
}
