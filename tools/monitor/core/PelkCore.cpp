/*
 * Passes each datagram through the ignore list, the forward target, the sender and watch tables,
 * and last the document. Lines that the document stores come back through its hooks, which feed
 * the colours and the title and send packet counts to the monitor endpoint. Datagrams leave
 * through m_send; when that is empty, nothing is sent and the rest still works.
 */
#include "PelkCore.h"

#include <cstdio>
#include <cstring>

#include "BroxMessage.h"

namespace pelk {

PelkCore::PelkCore(const tools::ToolClock& clock, int port, tools::MonitorEndpoint monitor, Send send,
                   std::string folder)
    : m_clock(clock),
      m_port(port),
      m_monitor(std::move(monitor)),
      m_send(std::move(send)),
      m_started(clock.Seconds()),
      m_doc(clock, std::move(folder)) {
    // The hooks capture this, so the object must stay where it was built; a copy would carry hooks
    // that point at the original.
    CPelkDoc::Hooks& hooks = m_doc.GetHooks();
    hooks.stored = [this](const std::string& line) {
        // Learn stands first so that colours and counts are kept even when onTitle is unset.
        if (m_colours.Learn(line) && onTitle) onTitle();
    };
    hooks.monitor = [this](const std::string& text) { ToMonitor(text); };
}

void PelkCore::ToMonitor(const std::string& text) {
    if (m_send) m_send(m_monitor.host, m_monitor.port, text);
}

void PelkCore::Start() {
    m_doc.AddLine("Startup, port " + std::to_string(m_port) + "|" + Stamp());
    ToMonitor("PELK Startup - port " + std::to_string(m_port));
}

PelkCore::Received PelkCore::Receive(const char* data, size_t length, const std::string& address, int port) {
    Received r;
    if (length > kMaxDatagram) length = kMaxDatagram;
    // The text also ends at the first zero byte. strnlen stops at length, so the data needs no
    // terminator.
    std::string text(data, strnlen(data, length));
    if (m_ignore.Matches(address)) {
        r.dropped = true;
        return r;
    }
    if (!m_forwardHost.empty() && m_send) m_send(m_forwardHost, m_forwardPort, text);
    std::string line = text + "|" + address + ":" + std::to_string(port) + "|" + Stamp();
    int64_t now = Now();
    r.newSender = m_senders.Heard(address, port, now);
    m_watch.Heard(address + ":" + std::to_string(port), now);
    // Offer lets the line wait while the view is frozen; the tables above have been updated
    // regardless.
    m_doc.Offer(line);
    return r;
}

void PelkCore::SetForward(const std::string& host, int port) {
    m_forwardHost = host;
    m_forwardPort = port;
}

std::string PelkCore::SendMessage(int from, int to, const std::string& host, int port, const std::string& text) {
    // The first message carries number 0, and the number advances even without a sender.
    std::string datagram = tools::BroxMessage::EngineMessage(m_messageCounter++, from, to, text);
    if (m_send) m_send(host, port, datagram);
    return datagram;
}

void PelkCore::Fill() {
    static const char* kFill =
        "l %d |This is a line of test output --------------gggggggggggggggggggggggggggggggggggggg"
        "--------------------------------------------------------------";
    for (int i = 0; i < 4000; ++i) {
        char text[256];
        snprintf(text, sizeof text, kFill, i);
        m_doc.AddLine(std::string(text) + "|" + Stamp());
    }
}

std::string PelkCore::Report() const { return m_senders.Report(Now(), m_started); }

void PelkCore::FinishWatch(const WatchTable::Outcome& o) {
    char text[128];
    snprintf(text, sizeof text, "0 Total %d, removed %d, will watch %d clients\n", o.total, o.removed,
             o.watching);
    // While frozen, this line joins the end of the pending ones, so Unfreeze shows it after them.
    m_doc.Offer(std::string(text) + "|" + Stamp());
    m_doc.Unfreeze();
}

std::optional<std::string> PelkCore::Tick() {
    std::optional<std::string> silent = m_watch.TakeSilent(Now());
    if (!silent) return std::nullopt;
    return SilentWarning(*silent, m_clock.Local());
}

// The counts come from the learned colours, so clearing the document does not lower them.
std::string PelkCore::TitleText() const {
    return "BROX Monitor - " + std::to_string(m_colours.Clients()) + " client(s), " +
           std::to_string(m_colours.Ports()) + " port(s)";
}

std::string SilentWarning(const std::string& entry, const tools::LocalTime& t) {
    static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    char when[64];
    // The double remainder keeps the index within 0 to 6: a weekday of -1 gives 6, Saturday.
    snprintf(when, sizeof when, "%s %02d,%02d:%02d:%02d", kDays[(t.weekday % 7 + 7) % 7], t.day, t.hour,
             t.minute, t.second);
    return "Instance '" + entry + "' appears to have stopped running at " + when;
}

}  // namespace pelk
