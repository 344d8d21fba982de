/*
 * Asks the application that SendTo selects to send a fax, after bringing the page count and
 * resolution options into a fixed form, and passes its answer to CompleteStarted.
 */
#include "CommandFaxSend.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::FaxFormat;
using brox::cmd::PrepareOnSendTo;

CommandFaxSend::CommandFaxSend(const OptionMap& options) : CommandABC(options) {}

std::string CommandFaxSend::GetAsString() const { return "Send Fax: " + CommandABC::GetAsString(); }

void CommandFaxSend::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, "Fax send command on %s at %p\n");
    if (app == nullptr) {
        return;
    }
    const std::string file = GetValue("FaxFile", channel, true);
    const std::string format = FaxFormat(*this, channel);
    std::string pages = GetValue("NumberOfPages", channel, true);
    // The page count travels as text, so an empty one is replaced by "0".
    if (pages.empty()) {
        pages = "0";
    }
    // Anything but exactly "High" counts as "Low", so "high" is sent as "Low" too.
    const std::string resolution = GetValue("FaxResolution", channel, true) == "High" ? "High" : "Low";
    const bool notStreamed = GetValue("StreamFax", channel, true) != "True";
    app->SetStatus(AppBaseABC::Operation);
    CompleteStarted(*this, channel, app->SendFax(file, format, pages, resolution, notStreamed));
}
