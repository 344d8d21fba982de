// libFuzzer target: the one line framer under every line protocol's rule,
// the bytes cut into reads where the first byte says. No line holds its
// rule's line end or is longer than the rule allows, nothing is taken
// twice, and the lines do not depend on where the reads were cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "LineFraming.h"

namespace {

const LineRule kRules[] = {
    {"launcher", LineEnd::Cr, LineSkip::Unprintable, 64},
    {"manager link", LineEnd::Lf, LineSkip::Nothing, 256},
    {"application link", LineEnd::CrLf, LineSkip::LineEnds, 32},
    {"console", LineEnd::CrLf, LineSkip::Nothing, 4096},
};

struct Outcome {
    std::vector<std::string> lines;
    bool refused = false;
    size_t taken = 0;  // the bytes of the lines
};

Outcome Frame(const LineRule& rule, const std::vector<std::string_view>& reads) {
    Outcome outcome;
    LineFraming framing(rule);
    for (std::string_view read : reads) {
        framing.Append(read);
        std::string line;
        std::string reason;
        LineFraming::Result result;
        while ((result = framing.Take(line, reason)) == LineFraming::Result::Line) {
            if (line.size() > rule.maxLine) __builtin_trap();
            if (line.find(rule.end == LineEnd::Cr ? '\r' : '\n') != std::string::npos) __builtin_trap();
            outcome.taken += line.size();
            outcome.lines.push_back(line);
        }
        if (result == LineFraming::Result::Refused) {
            if (reason.empty()) __builtin_trap();
            outcome.refused = true;
            return outcome;
        }
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const LineRule& rule = kRules[data[0] % 4];
    const size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    const Outcome whole = Frame(rule, {bytes});
    const Outcome cut = Frame(rule, {bytes.substr(0, split), bytes.substr(split)});
    if (whole.taken > bytes.size()) __builtin_trap();
    if (whole.lines != cut.lines || whole.refused != cut.refused) __builtin_trap();
    return 0;
}
