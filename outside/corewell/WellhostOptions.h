// The command line of wellhost, read before the program touches anything:
// asking for help or giving a bad command line writes no file and starts
// nothing.
//
//   wellhost <configuration> [--udp PORT] [--trace]
//   wellhost -h | --help
#pragma once

#include <string>

class WellhostOptions {
public:
    enum class Parse { Run, Help, Bad };
    // The exit code of a bad command line.
    static constexpr int kBadCommandLine = 2;

    // -h or --help anywhere asks for the usage; otherwise the first problem
    // found makes the command line bad (Problem says which, in one line).
    Parse Read(int argc, const char* const* argv);
    static const char* Usage();

    const std::string& Configuration() const { return m_sConfiguration; }
    // The console's datagram port (0: a free one), -1 without --udp.
    int UdpPort() const { return m_nUdpPort; }
    bool Trace() const { return m_bTrace; }
    const std::string& Problem() const { return m_sProblem; }

private:
    Parse Refuse(const std::string& problem);

    std::string m_sConfiguration;
    std::string m_sProblem;
    int m_nUdpPort = -1;
    bool m_bTrace = false;
};
