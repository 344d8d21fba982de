/*
 * Each pass takes one off a named counter kept on the channel, then either jumps to DestLabel or
 * removes the counter and goes on.
 */
#include "CommandLoop.h"

#include <cstdio>

#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "Loop.h"

using brox::cmd::ToInt;
using brox::cmd::ValueOrEmpty;

CommandLoop::CommandLoop(const OptionMap& options) : CommandABC(options) {}

std::string CommandLoop::GetAsString() const { return "Loop command: " + CommandABC::GetAsString(); }

void CommandLoop::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    std::string name = ValueOrEmpty(*this, "LoopName", channel);
    if (name.empty()) {
        char generated[32];
        // Command 12 without a LoopName gets "$loop12", so two unnamed loops do not share a
        // counter.
        snprintf(generated, sizeof generated, "$loop%d", m_nNumber);
        name = generated;
    }
    const std::string destination = ValueOrEmpty(*this, "DestLabel", channel);
    const int count = ToInt(GetValue("LoopCount", channel, true));

    Loop* loop = channel->AddLoop(name, destination, count);
    // A null loop counts as used up, so the script goes on instead of jumping back.
    const int left = loop != nullptr ? loop->DecrementGetCount() : 0;
    if (left < 1) {
        // Removed so that a later arrival here begins a new count.
        channel->RemoveLoop(name);
        channel->log(VruLog::V_INFO, "%s: loop completed\n", name.c_str());
        Event(EventAbstr::E_ARTIFICIAL, channel, "");
        return;
    }
    channel->log(VruLog::V_INFO, "%s: counter decremented to %d, will continue\n", name.c_str(), left);
    Event(EventAbstr::E_ARTIFICIAL, channel, destination);
}
