/*
 * Turns an Operation word into a conference request on the channel's primary application. State
 * reads the options and KindOf maps the word. The application's answer decides what follows: a
 * refusal goes to ResetCallError, while success moves the script on at once unless the application
 * reports that it waits.
 */
#include "CommandConference.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::ToInt;

CommandConference::CommandConference(const OptionMap& options) : CommandABC(options) {}

AppBaseABC::CAType CommandConference::KindOf(const std::string& operation) {
    if (operation == "Establish") return AppBaseABC::CA_CREATE;
    if (operation == "Close") return AppBaseABC::CA_DESTROY;
    if (operation == "Add") return AppBaseABC::CA_ADD;
    if (operation == "Remove") return AppBaseABC::CA_REMOVE;
    return AppBaseABC::CA_NONE;
}

std::string CommandConference::GetAsString() const { return "Conference command: " + CommandABC::GetAsString(); }

void CommandConference::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    AppBaseABC* app = channel->GetPrimary();
    if (app == nullptr) {
        return;
    }
    const std::string operation = GetValue("Operation", channel, true);
    // GetValue gives back the option's own name when the option is missing, so this equality means
    // that no Operation was given.
    if (operation == "Operation") {
        channel->log(VruLog::V_WARNING, "Conferencing operation has to be specified\n");
        Event(EventAbstr::E_ARTIFICIAL, channel, "");
        return;
    }
    const int number = ToInt(GetValue("Channel", channel, true));
    const int dsp = ToInt(GetValue("Dsp", channel, true));
    const std::string method = ToLower(GetValue("Method", channel, true));
    const AppBaseABC::CAType kind = KindOf(operation);
    const int minCallers = ToInt(GetValue("MinCallers", channel, true));
    const int maxCallers = ToInt(GetValue("MaxCallers", channel, true));
    // CA_CREATE takes the Dsp number, the other kinds the Channel number: "Add" with Channel 7 and
    // Dsp 2 passes 7.
    const int parameter = kind == AppBaseABC::CA_CREATE ? dsp : number;
    channel->log(VruLog::V_INFO, "Conferencing request '%s', parm %d\n", operation.c_str(), parameter);
    const std::string name = GetValue("Name", channel, true);
    // Starts as false, so after a success the script goes on unless Conference sets it.
    bool waits = false;
    if (!app->Conference(kind, parameter, method, waits, name, minCallers, maxCallers)) {
        channel->ResetCallError("");
    } else if (!waits) {
        Event(EventAbstr::E_ARTIFICIAL, channel, "");
    }
}
