/*
 * Compares two option values and sends the script to the label that fits the result. The
 * constructor collects the labels for the script check. State reads the values, picks numeric or
 * text order, chooses one destination and passes it to Event, even when it is empty.
 */
#include "CommandCompare.h"

#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::ToLongLong;
using brox::cmd::ValueOrEmpty;

CommandCompare::CommandCompare(const OptionMap& options) : CommandABC(options) {
    // The branch labels are checked with the script like DestLabel.
    for (const char* option : {"MatchLabel", "NoMatchLabel", "LessLabel", "GreaterLabel"}) {
        // Each label given is appended after a colon: MatchLabel "yes" and LessLabel "low" add
        // ":yes:low".
        const std::string label = GetOption(option);
        if (!label.empty()) {
            m_sDestLabel += ":" + label;
        }
    }
}

std::string CommandCompare::GetAsString() const { return "Compare command: " + CommandABC::GetAsString(); }

void CommandCompare::State(BroxChannel* channel) const {
    // Taken before PrepareState and put back after it, so a comparison that reads $BROXOutputValue
    // sees the value from before this command.
    const std::string outputValue = channel->GetVariable("$BROXOutputValue");
    if (!PrepareState(channel)) {
        return;
    }
    channel->SetVariable("$BROXOutputValue", outputValue);

    const std::string left = GetValue("CompareFieldName", channel, true);
    const std::string right = GetValue("CompareWith", channel, true);
    const long long a = ToLongLong(left);
    const long long b = ToLongLong(right);

    // With "10" and "9" the numbers decide and greater is true, while text order would put "10"
    // first. When both convert to 0, the text decides.
    const bool numeric = a != 0 || b != 0;
    bool match, less, greater;
    if (numeric) {
        match = a == b;
        less = a < b;
        greater = a > b;
    } else {
        const int order = left.compare(right);
        match = order == 0;
        less = order < 0;
        greater = order > 0;
    }

    const std::string matchLabel = ValueOrEmpty(*this, "MatchLabel", channel);
    const std::string noMatchLabel = ValueOrEmpty(*this, "NoMatchLabel", channel);
    const std::string lessLabel = ValueOrEmpty(*this, "LessLabel", channel);
    const std::string greaterLabel = ValueOrEmpty(*this, "GreaterLabel", channel);

    // A less or greater result without its own label falls through to NoMatchLabel: 3 against 5
    // with just GreaterLabel and NoMatchLabel set goes to NoMatchLabel.
    std::string destination;
    if (match) {
        destination = matchLabel;
    } else if (less && !greater && !lessLabel.empty()) {
        destination = lessLabel;
    } else if (greater && !less && !greaterLabel.empty()) {
        destination = greaterLabel;
    } else {
        destination = noMatchLabel;
    }

    channel->log(VruLog::V_INFO, "Compare '%s'-'%s', num %d, match %d, less %d, greater %d going to '%s'\n",
                 left.c_str(), right.c_str(), numeric ? 1 : 0, match ? 1 : 0, less ? 1 : 0, greater ? 1 : 0,
                 destination.c_str());
    if (destination.empty()) {
        channel->log(VruLog::V_INFO, "No comparison action specified, continuing\n");
    }
    Event(EventAbstr::E_ARTIFICIAL, channel, destination);
}
