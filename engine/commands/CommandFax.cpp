#include "CommandFax.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::PrepareOnSendTo;

CommandFax::CommandFax(const OptionMap& options) : CommandABC(options) {}

std::string CommandFax::GetAsString() const { return "Send Fax: " + CommandABC::GetAsString(); }

void CommandFax::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, "Dial command on %s at %p\n");
    if (app == nullptr) {
        return;
    }
    const std::string digits = GetValue("DTMFString", channel, true);
    app->SetStatus(AppBaseABC::Operation);
    (void)app->Dial(digits);
    InvokeAsyncMode(channel);
}
