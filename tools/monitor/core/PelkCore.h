// What the monitor window does, without the window: receives datagrams
// into lines, keeps the statistics, the watch table and the ignore list,
// forwards, sends its own engine message and its lines to the monitor
// endpoint. The window layer feeds it and shows its state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "CPelkDoc.h"
#include "IgnoreList.h"
#include "LineColours.h"
#include "SenderTable.h"
#include "ToolClock.h"
#include "UdpSender.h"
#include "WatchTable.h"

namespace pelk {

class PelkCore {
public:
    static constexpr size_t kMaxDatagram = 1000;

    // send(host, port, bytes) carries every datagram the monitor writes.
    using Send = std::function<void(const std::string& host, int port, const std::string& bytes)>;

    PelkCore(const tools::ToolClock& clock, int port, tools::MonitorEndpoint monitor, Send send,
             std::string folder = ".");

    // The start-up line and the start-up text to the monitor endpoint.
    void Start();

    struct Received {
        bool dropped = false;    // ignored sender
        bool newSender = false;  // a host-name look-up is due
    };
    Received Receive(const char* data, size_t length, const std::string& address, int port);

    void SetForward(const std::string& host, int port);  // empty host: off
    const std::string& ForwardHost() const { return m_forwardHost; }
    int ForwardPort() const { return m_forwardPort; }

    // Sends the engine message and counts it; returns the datagram.
    std::string SendMessage(int from, int to, const std::string& host, int port, const std::string& text);

    void Fill();
    std::string Report() const;
    // The line "0 Total %d, removed %d, will watch %d clients\n|stamp", then unfreezes.
    void FinishWatch(const WatchTable::Outcome& outcome);
    // One timer tick: the warning for the first silent watched entry, if any.
    std::optional<std::string> Tick();

    std::string TitleText() const;  // "BROX Monitor - %d client(s), %d port(s)"
    bool HasClients() const { return m_colours.Clients() > 0; }

    CPelkDoc& Doc() { return m_doc; }
    IgnoreList& Ignore() { return m_ignore; }
    SenderTable& Senders() { return m_senders; }
    WatchTable& Watch() { return m_watch; }
    LineColours& Colours() { return m_colours; }
    int Port() const { return m_port; }
    int64_t Now() const { return m_clock.Seconds(); }
    std::string Stamp() const { return tools::TimeStamp(m_clock.Local()); }

    // Called when a stored line brought a new address or port.
    std::function<void()> onTitle;

private:
    void ToMonitor(const std::string& text);

    const tools::ToolClock& m_clock;
    int m_port;
    tools::MonitorEndpoint m_monitor;
    Send m_send;
    int64_t m_started;
    CPelkDoc m_doc;
    IgnoreList m_ignore;
    SenderTable m_senders;
    WatchTable m_watch;
    LineColours m_colours;
    std::string m_forwardHost;
    int m_forwardPort = 26557;
    int m_messageCounter = 0;
};

// "Instance '<entry>' appears to have stopped running at %A %d,%H:%M:%S".
std::string SilentWarning(const std::string& entry, const tools::LocalTime& t);

}  // namespace pelk
