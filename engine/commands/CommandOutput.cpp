/*
 * Fills a format from a list of values, then passes the finished line to the channel log, the call
 * record and, if OutputChan allows it, the statistics store.
 */
#include "CommandOutput.h"

#include <vector>

#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "Globals.h"
#include "TarnUtils.h"

using brox::cmd::ToInt;

CommandOutput::CommandOutput(const OptionMap& options) : CommandABC(options) {}

std::string CommandOutput::GetAsString() const { return "Output command: " + CommandABC::GetAsString(); }

void CommandOutput::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    std::string text = GetValue("Format", channel, true);
    // Format "a * b *" with Values "1:2" gives "a 1 b 2"; surplus items are dropped and surplus
    // "*" stay.
    const std::vector<std::string> items = TarnUtils::Split(GetValue("Values", channel, true), ':');

    // Each item fills the first "*" left; an item may itself hold a "*",
    // which the next item then fills.
    for (const std::string& item : items) {
        const size_t place = text.find('*');
        if (place == std::string::npos) {
            break;
        }
        // A leading "$" marks a variable; the empty check comes first because an empty item has no
        // first character.
        const std::string filler = !item.empty() && item[0] == '$' ? channel->GetVariable(item) : item;
        text.replace(place, 1, filler);
    }
    channel->log(VruLog::V_WARNING, "'%s'\n", text.c_str());
    channel->GetCallRecord().AddOutput(text);

    const int outputChannel = g_pGlobals != nullptr ? ToInt(g_pGlobals->GetOption("StatsDb", "OutputChan")) : 0;
    // OutputChan 0 records every channel under its number; another value records that channel
    // alone, under $BROXOutputValue.
    if (outputChannel == 0 || outputChannel == channel->GetNumber()) {
        const std::string third = outputChannel == 0 ? std::to_string(channel->GetNumber())
                                                     : channel->GetVariable("$BROXOutputValue") + " ";
        Globals::StoreDbStats(4, "output", third, text + " ");
    }
    Event(EventAbstr::E_ARTIFICIAL, channel, "");
}
