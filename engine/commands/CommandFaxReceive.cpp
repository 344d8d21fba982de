/*
 * Asks the application that SendTo selects to receive a fax, with the file, format and streaming
 * choice read from the options, and passes its answer to CompleteStarted.
 */
#include "CommandFaxReceive.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::FaxFormat;
using brox::cmd::PrepareOnSendTo;

CommandFaxReceive::CommandFaxReceive(const OptionMap& options) : CommandABC(options) {}

std::string CommandFaxReceive::GetAsString() const { return "Receive Fax: " + CommandABC::GetAsString(); }

void CommandFaxReceive::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, "Fax receive on %s at %p\n");
    if (app == nullptr) {
        return;
    }
    const std::string file = GetValue("FaxFile", channel, true);
    const std::string format = FaxFormat(*this, channel);
    // The flag is inverted: exactly "True" gives false, and other text, "true" included, means not
    // streamed.
    const bool notStreamed = GetValue("StreamFax", channel, true) != "True";
    app->SetStatus(AppBaseABC::Operation);
    CompleteStarted(*this, channel, app->ReceiveFax(file, format, notStreamed));
}
