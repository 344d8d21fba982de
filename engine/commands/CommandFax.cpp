/*
 * Dials through CommandDial::DialFor and enters asynchronous mode whenever an application was
 * asked, whatever it answered.
 */
#include "CommandFax.h"

#include "CommandDial.h"

CommandFax::CommandFax(const OptionMap& options) : CommandABC(options) {}

std::string CommandFax::GetAsString() const { return "Send Fax: " + CommandABC::GetAsString(); }

void CommandFax::State(BroxChannel* channel) const {
    bool started = false;  // not checked
    if (CommandDial::DialFor(*this, channel, started)) {
        InvokeAsyncMode(channel);
    }
}
