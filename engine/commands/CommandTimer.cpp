/*
 * Runs one step of a named timer kept by the channel and then lets the script go on. A missing
 * type, a missing name or a type other than Start and Stop counts as a script error and goes to
 * brox_user_exit with code 1.
 */
#include "CommandTimer.h"

#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "Globals.h"
#include "VTimer.h"

using brox::cmd::ToInt;
using brox::cmd::ValueOrEmpty;

CommandTimer::CommandTimer(const OptionMap& options) : CommandABC(options) {}

std::string CommandTimer::GetAsString() const { return "Timer command: " + CommandABC::GetAsString(); }

void CommandTimer::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    const std::string type = ValueOrEmpty(*this, "TimerType", channel);
    if (type.empty()) {
        channel->log(VruLog::V_ERROR, "Timer in cmd #%d has to have a type spcified ty 'TimerType'\n", m_nNumber);
        Globals::brox_user_exit(1);
    }
    const std::string name = ValueOrEmpty(*this, "TimerName", channel);
    if (name.empty()) {
        channel->log(VruLog::V_ERROR, "Timer in cmd #%d has to have a name spcified ty 'TimerName'\n", m_nNumber);
        Globals::brox_user_exit(1);
    }
    const int maxPeriod = ToInt(GetValue("MaxPeriod", channel, true));
    const int minPeriod = ToInt(GetValue("MinPeriod", channel, true));
    const int buckets = ToInt(GetValue("Buckets", channel, true));

    // Start and Stop both get their timer here by name, so a Stop must carry the TimerName of its
    // Start. This also happens before the type is checked for a valid word.
    VTimer* timer = channel->AddTimer(name, buckets, minPeriod, maxPeriod);
    if (type == "Start") {
        timer->Start();
    } else if (type == "Stop") {
        // The result goes into the channel's output variable, where the next command can read it.
        channel->SetVariable("$BROXOutputValue", std::to_string(timer->End()));
    } else {
        channel->log(VruLog::V_ERROR, "Timer command '%s' is not valid.\n", type.c_str());
        Globals::brox_user_exit(1);
    }
    Event(EventAbstr::E_ARTIFICIAL, channel, "");
}
