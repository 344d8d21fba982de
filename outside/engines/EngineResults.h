// The recognition result texts the recognition engines report (NLSML). A
// result without a match or without input names its cause in a comment
// before the root ("no-match", "no-input"), which the speech server reads
// as the completion cause.
#pragma once

#include <string>

namespace engine_results {

inline std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// One interpretation of a grammar: mode "speech" or "dtmf", confidence 0-100.
inline std::string Nlsml(const std::string& grammarId, const std::string& mode, const std::string& text,
                         int confidence) {
    const std::string grammar = Escape("session:" + grammarId);
    return "<?xml version=\"1.0\"?>\n<result grammar=\"" + grammar + "\">\n<interpretation grammar=\"" + grammar +
           "\" confidence=\"" + std::to_string(confidence) + "\">\n<instance>" + Escape(text) +
           "</instance>\n<input mode=\"" + mode + "\">" + Escape(text) + "</input>\n</interpretation>\n</result>\n";
}

inline std::string NoMatch() {
    return "<?xml version=\"1.0\"?>\n<!-- no-match -->\n<result>\n<interpretation>\n<instance/>\n"
           "<input><nomatch/></input>\n</interpretation>\n</result>\n";
}

inline std::string NoInput() {
    return "<?xml version=\"1.0\"?>\n<!-- no-input -->\n<result>\n<interpretation>\n<instance/>\n"
           "<input><noinput/></input>\n</interpretation>\n</result>\n";
}

}  // namespace engine_results
