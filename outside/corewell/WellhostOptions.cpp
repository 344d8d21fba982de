/*
 * Turns the command line into a configuration name, a port and a trace switch, or into a request
 * for help or a refusal. Read looks through all words for help first, then takes them from the
 * left and stops at the first problem, which Refuse keeps for Problem. Nothing is reset at the
 * start, so one object serves one command line.
 */
#include "WellhostOptions.h"

#include <cstring>

namespace {

bool AskedForHelp(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

// A port number 0-65535 in decimal digits alone, else -1.
int PortNumber(const std::string& text) {
    // The length check keeps std::stoi within its range: at most 99999 gets there, and the limit
    // below turns that into -1.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    const int port = std::stoi(text);
    return port <= 65535 ? port : -1;
}

}  // namespace

const char* WellhostOptions::Usage() {
    return "Usage: wellhost <configuration> [--udp PORT] [--trace]\n"
           "\n"
           "Runs the services of the configuration named in class.xml (working folder)\n"
           "and carries out console lines from standard input until \"exit\", Ctrl-C,\n"
           "SIGTERM or SIGHUP; the end of standard input does not stop it (run it in the\n"
           "background with </dev/null).\n"
           "  --udp PORT   console lines also from datagrams to 127.0.0.1:PORT (0: a free\n"
           "               port, printed as \"udp <port>\")\n"
           "  --trace      a line for every message delivered between services\n"
           "Exit codes: 0 after exit or a stopping signal, 2 for a bad command line, 155\n"
           "when the configuration or a service cannot be used.\n";
}

WellhostOptions::Parse WellhostOptions::Refuse(const std::string& problem) {
    m_sProblem = problem;
    return Parse::Bad;
}

WellhostOptions::Parse WellhostOptions::Read(int argc, const char* const* argv) {
    if (AskedForHelp(argc, argv)) return Parse::Help;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--trace") {
            m_bTrace = true;
        } else if (word == "--udp") {
            if (i + 1 >= argc) return Refuse("--udp needs a port number");
            // The next word is taken as the port whatever it looks like, so "--udp --trace" is
            // refused and does not turn the trace on.
            m_nUdpPort = PortNumber(argv[++i]);
            if (m_nUdpPort < 0)
                return Refuse("--udp needs a port number from 0 to 65535, not '" + std::string(argv[i]) + "'");
        } else if (word.size() > 1 && word[0] == '-') {
            // A lone "-" does not come here: it is one character long and is taken as a
            // configuration name.
            return Refuse("unknown option '" + word + "'");
        } else if (!m_sConfiguration.empty()) {
            return Refuse("one configuration only, not '" + word + "' too");
        } else if (word.empty()) {
            // An empty m_sConfiguration means that no name was given yet, so an empty word cannot
            // be accepted as one.
            return Refuse("the configuration name is empty");
        } else {
            m_sConfiguration = word;
        }
    }
    if (m_sConfiguration.empty()) return Refuse("no configuration named");
    return Parse::Run;
}
