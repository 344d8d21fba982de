// The call-script parser's keyword table: each built-in keyword names the
// factory of its command class (exact, case-sensitive match). A keyword
// outside the table is looked for as a user-command plug-in.
#pragma once

#include <string>
#include <vector>

#include "BroxTypes.h"
#include "CommandABC.h"

// The factory of a keyword, null when the keyword is not built in.
BROX_API CommandABC::Factory FindCommandFactory(const std::string& keyword);
// The options a built-in keyword reads besides the options every command
// takes; null for a keyword outside the built-in table.
BROX_API const std::vector<std::string>* FindKeywordOptions(const std::string& keyword);
// The options every command takes (Label, DestLabel, Timeout, ...).
BROX_API const std::vector<std::string>& CommonCommandOptions();
// The built-in keywords in table order.
BROX_API std::vector<std::string> BuiltInKeywords();
// Adds or replaces a keyword (before a script is parsed).
BROX_API void RegisterCommandFactory(const std::string& keyword, CommandABC::Factory factory);

// The factory of a command class made from the element's options.
template <class Command>
CommandABC* MakeCommand(const CommandABC::OptionMap& options) {
    return new Command(options);
}
