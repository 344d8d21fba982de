// Unanswered UDP requests: recorded when sent, resent by the retransmitter
// on the channel's thread, given up after the last resend.
#include <map>
#include <memory>
#include <mutex>

#include "ClassChannel.h"
#include "PlatformSip.h"
#include "SipPacketDescriptor.h"
#include "TarnLog.h"
#include "platform/Clock.h"

namespace {

std::mutex g_OutgoingMutex;
std::map<PlatformSip*, std::unique_ptr<SipPacketDescriptor>> g_Outgoing;

constexpr long kFirstWait = 2;
constexpr unsigned kLastCounter = 6;

std::string FirstLine(const std::string& text) {
    const size_t end = text.find("\r\n");
    if (end != std::string::npos) return text.substr(0, end);
    return text.substr(0, std::min<size_t>(20, text.empty() ? 0 : text.size() - 1));
}

}  // namespace

void PlatformSip::RecordForRetransmission(const std::string& text, const std::string& host, unsigned port) {
    const long now = tarn::plat::Clock::WallSeconds();
    auto record = std::make_unique<SipPacketDescriptor>(text, now + kFirstWait, host, port, now);
    std::lock_guard<std::mutex> hold(g_OutgoingMutex);
    g_Outgoing[this] = std::move(record);
}

void PlatformSip::RemoveFromRetransm() {
    std::unique_ptr<SipPacketDescriptor> record;
    {
        std::lock_guard<std::mutex> hold(g_OutgoingMutex);
        auto found = g_Outgoing.find(this);
        if (found != g_Outgoing.end()) {
            record = std::move(found->second);
            g_Outgoing.erase(found);
        }
    }
    m_pChannel->log(LOG_INFO, record ? "Cancel future packet retransmissions \n"
                                     : "Did not find the retransmission descriptor to cancel \n");
}

size_t PlatformSip::CountOutgoing() {
    std::lock_guard<std::mutex> hold(g_OutgoingMutex);
    return g_Outgoing.size();
}

void PlatformSip::RetransmitPass(long now, TarnLog* log) {
    PlatformSip* givenUp = nullptr;
    std::string givenUpLine;
    long waited = 0;
    std::lock_guard<std::mutex> hold(g_OutgoingMutex);
    for (auto& [platform, record] : g_Outgoing) {
        if (record->m_nDue >= now) continue;
        const unsigned b = record->m_nCounter;
        record->m_nCounter = b + 1;
        if (b > kLastCounter) {
            givenUp = platform;
            givenUpLine = FirstLine(record->m_sText);
            waited = now - record->m_nSent;
            continue;
        }
        record->m_nDue += static_cast<long>(b) + 1;
        record->m_nCounter = b + 2;
        // The resend is the dialog's business: it runs on the channel's thread.
        PlatformSip* target = platform;
        const std::string text = record->m_sText;
        const std::string host = record->m_sHost;
        const int port = static_cast<int>(record->m_nPort);
        platform->PostToChannel([target, text, host, port] { target->ResendFromRetransmitter(text, host, port); });
    }
    if (givenUp == nullptr) return;
    if (log != nullptr) log->log(LOG_WARNING, "GUR-%d '%s'\n", givenUp->GetChannel()->GetNumber(), givenUpLine.c_str());
    // Out of the list now, so it is given up once.
    g_Outgoing.erase(givenUp);
    givenUp->GetChannel()->SetState(CS_RELEASED);
    PlatformSip* target = givenUp;
    givenUp->PostToChannel([target, givenUpLine, waited] { target->GiveUp(givenUpLine, waited); });
}

void PlatformSip::ResendFromRetransmitter(const std::string& text, const std::string& host, int port) {
    {
        // An answer handled since the pass ended the resending.
        std::lock_guard<std::mutex> hold(g_OutgoingMutex);
        if (g_Outgoing.find(this) == g_Outgoing.end()) return;
    }
    if (SendOn(text, host, port, m_Dialog.m_sCallId, false)) {
        m_pChannel->log(LOG_INFO, "No reply for chan %d, retransmitted missing '%s'\n", m_pChannel->GetNumber(),
                        text.c_str());
    }
}

void PlatformSip::GiveUp(const std::string& line, long waited) {
    RemoveFromRetransm();
    if (line.compare(0, 7, "INVITE ") != 0) {
        m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
        return;
    }
    const std::vector<std::string> cause{"no answer after " + std::to_string(waited) + " s"};
    m_pChannel->log(LOG_WARNING, "Call gone: %s\n", cause[0].c_str());
    m_pChannel->ProcessEvent(CE_CALL_GONE, &cause);
}

void PlatformSip::HandlePortUnreachable(const std::string& host, int port) {
    std::lock_guard<std::mutex> hold(g_OutgoingMutex);
    for (auto& [platform, record] : g_Outgoing) {
        if (static_cast<int>(record->m_nPort) != port || record->m_sHost != host) continue;
        if (record->m_sText.compare(0, 7, "INVITE ") != 0) continue;
        PlatformSip* target = platform;
        platform->PostToChannel([target] { target->EndUnreachable(); });
    }
}

void PlatformSip::EndUnreachable() {
    {
        // An answer handled meanwhile ended the wait: the far end is there.
        std::lock_guard<std::mutex> hold(g_OutgoingMutex);
        auto found = g_Outgoing.find(this);
        if (found == g_Outgoing.end() || found->second->m_sText.compare(0, 7, "INVITE ") != 0) return;
    }
    if (m_State.Get() != SipState::SSSentInvite) return;
    RemoveFromRetransm();
    m_pChannel->SetState(CS_RELEASED);
    const std::vector<std::string> cause{"transport error: port unreachable"};
    m_pChannel->log(LOG_WARNING, "Call gone: %s\n", cause[0].c_str());
    m_pChannel->ProcessEvent(CE_CALL_GONE, &cause);
}
