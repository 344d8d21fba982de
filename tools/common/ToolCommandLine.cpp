/*
 * Sorts a command line into run, help or bad in the constructor, without printing anything. Answer
 * later turns that stored result into output and an exit code, so main calls it first and goes on
 * only at -1.
 */
#include "ToolCommandLine.h"

#include <cstdio>
#include <cstring>

namespace tools {

ToolCommandLine::ToolCommandLine(int argc, const char* const* argv, bool takesPort) {
    // Looks through all arguments before any is judged, so help wins even behind a bad one.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            m_Ask = Ask::Help;
            return;
        }
    }
    if (argc < 2) return;
    const std::string word = argv[1];
    if (word.size() > 1 && word[0] == '-') {
        Refuse("unknown option '" + word + "'");
        return;
    }
    if (!takesPort) {
        Refuse("takes no arguments, not '" + word + "'");
        return;
    }
    if (argc > 2) {
        Refuse(std::string("one port only, not '") + argv[2] + "' too");
        return;
    }
    // Five digits at most keep stoi from throwing on overflow; 99999 still gets through and falls
    // to the range check, while "00080" counts as 80.
    const bool digits = !word.empty() && word.size() <= 5 && word.find_first_not_of("0123456789") == std::string::npos;
    const int port = digits ? std::stoi(word) : 0;
    if (port < 1 || port > 65535) {
        Refuse("the port is a number from 1 to 65535, not '" + word + "'");
        return;
    }
    m_nPort = port;
}

void ToolCommandLine::Refuse(const std::string& problem) {
    m_Ask = Ask::Bad;
    m_sProblem = problem;
}

int ToolCommandLine::Answer(const char* program, const char* usage) const {
    switch (m_Ask) {
        case Ask::Help:
            fputs(usage, stdout);
            return 0;
        case Ask::Bad:
            fprintf(stderr, "%s: %s\n%s", program, m_sProblem.c_str(), usage);
            return kBadCommandLine;
        case Ask::Run:
            break;
    }
    return -1;
}

}  // namespace tools
