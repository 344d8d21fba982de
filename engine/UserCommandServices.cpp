// Console commands of the network services: "stream", "xmlsend", and the
// call-monitor step of "start" and "stop".
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "BroxChannel.h"
#include "EngineLog.h"
#include "ServiceSystem.h"
#include "UserCommand.h"

namespace {

template <typename... Args>
void Warn(const char* format, Args... args) {
    EngineLogOrPrint(VruLog::V_WARNING, format, args...);
}

// Without a global object every option reads as empty, the same as one that is not configured, so
// callers need a single test for both.
std::string Option(const char* section, const char* key) {
    return g_pGlobals != nullptr ? g_pGlobals->GetOption(section, key) : std::string();
}

}  // namespace

// Fewer than three words is ignored without a message. The address must be configured even to stop
// a stream, because it is checked before the third word.
void UserCommand::HandleStream() {
    if (m_Words.size() < 3) return;
    const int number = std::atoi(m_Words[1].c_str());
    const std::string address = Option("CallMonitor", "IPAddress");
    if (address.empty()) {
        Warn("IPAddress of the CallMonitor is not specified in the config file\n");
        return;
    }
    const std::string& third = m_Words[2];
    // The stop request travels in the address argument: "stream 5 stop" passes (5, "stop", false),
    // "stream 5 voice" passes (5, address, true).
    BroxChannel::StartStreaming(number, third == "stop" ? std::string("stop") : address, third == "voice");
}

void UserCommand::HandleXMLSend() {
    if (m_Words.size() < 3) {
        Warn("Both fname and port have to be specified\n");
        return;
    }
    Warn("Sending xml file '%s' to '%s'\n", m_Words[1].c_str(), m_Words[2].c_str());
    if (ServiceSystem* services = ServiceSystem::Get()) services->SendXmlFile(m_Words[1], m_Typed[2]);
}

// Needs at least one word in m_Words, as the first is read unchecked.
void UserCommand::CallMonitorStep() {
    const std::string& word = m_Words[0];
    // A bare "stop" tells the manager whatever the monitor settings are; "stop 5" skips this.
    if (word == "stop" && m_Words.size() == 1) {
        if (ServiceSystem* services = ServiceSystem::Get()) services->TellManagerRemove();
    }
    // A missing option gives 0 here, which ends the step below.
    const int monitored = std::atoi(Option("CallMonitor", "MonitoredChannel").c_str());
    const std::string address = Option("CallMonitor", "IPAddress");
    const std::string on = Option("CallMonitor", "MonitorOn");
    const bool sender = g_pGlobals != nullptr && std::atoi(g_pGlobals->GetConf("BROXSender").c_str()) != 0;
    // The comparison is case-sensitive, and a value other than these two leaves the monitor alone.
    if (!((on == "Sender" && sender) || (on == "Receiver" && !sender))) return;
    if (monitored == 0 || address.empty()) return;
    const bool running = !BroxChannel::GetStreamAddress().empty();
    if (word == "start" && !running) {
        BroxChannel::StartStreaming(monitored, address, Option("CallMonitor", "Voice") == "True");
    } else if (word == "stop" && running) {
        // The number comes from the current stream, since "stream" may have picked a channel other
        // than the configured one.
        BroxChannel::StartStreaming(BroxChannel::GetStreamNumber(), "stop", false);
    }
}
