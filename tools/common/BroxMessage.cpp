/*
 * Builds each datagram as one string with kSeparator between the fields; of the two, only the
 * engine message runs its text through CleanText.
 */
#include "BroxMessage.h"

namespace tools {

std::string BroxMessage::CleanText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') continue;
        // A comma splits the text into further fields: "a,b" leaves as a, 0x01, b.
        out.push_back(c == ',' ? kSeparator : c);
    }
    return out;
}

std::string BroxMessage::EngineMessage(int counter, int from, int to, std::string_view text) {
    std::string out = std::to_string(counter);
    out += kSeparator;
    out += "pelk";
    out += kSeparator;
    out += std::to_string(from);
    out += kSeparator;
    out += std::to_string(to);
    out += kSeparator;
    out += CleanText(text);
    return out;
}

std::string BroxMessage::PumpBlock(int counter, bool last, int channel, const char* data, size_t length) {
    std::string out = std::to_string(counter);
    out += kSeparator;
    out += "Pump";
    out += kSeparator;
    out += last ? '1' : '0';
    out += kSeparator;
    out += std::to_string(channel);
    out += kSeparator;
    // Appended by length and uncleaned, so zero bytes, commas and line ends in the block survive.
    out.append(data, length);
    return out;
}

}  // namespace tools
