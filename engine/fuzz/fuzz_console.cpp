// libFuzzer target: a console line as the engine's console (or a ?cmd= of
// the status server) hands it over: cut into words, and every word read
// as a channel list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "UserCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const UserCommand command(std::string(reinterpret_cast<const char*>(data), size));
    for (const std::string& word : command.GetWords()) UserCommand::GetBroxChannels(word);
    return 0;
}
