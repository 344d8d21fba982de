/*
 * Passes a VoiceXML request to the application that PrepareOnSendTo yields and hands the
 * application's answer to CompleteStarted. With no application, State ends before it reads the
 * options of the request.
 */
#include "CommandVxml.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "Globals.h"

using brox::cmd::CompleteStarted;
using brox::cmd::PrepareOnSendTo;

CommandVxml::CommandVxml(const OptionMap& options) : CommandABC(options) {}

std::string CommandVxml::GetAsString() const { return "Vxml command: " + CommandABC::GetAsString(); }

void CommandVxml::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, "Start vxml command on %s at %p\n");
    if (app == nullptr) {
        return;
    }
    const std::string operation = GetValue("Operation", channel, true);
    const std::string page = GetValue("Page", channel, true);
    const std::string uui = GetValue("Uui", channel, true);
    const std::string dnis = GetValue("Dnis", channel, true);
    const std::string ani = GetValue("Ani", channel, true);
    AppBaseABC::VxmlOperation kind;
    // The match is exact: "start" in lower case takes the unknown branch.
    if (operation == "Start") {
        kind = AppBaseABC::VXML_START;
    } else if (operation == "Stop") {
        kind = AppBaseABC::VXML_STOP;
    } else {
        channel->log(VruLog::V_WARNING, "Unknown vxml operation '%s' ignored\n", operation.c_str());
        Globals::brox_user_exit(1);
    }
    // The order differs from the reads above: ani comes before dnis and page is last. All four are
    // strings, so the compiler would accept a swap.
    CompleteStarted(*this, channel, app->HandleVxml(kind, ani, dnis, uui, page));
}
