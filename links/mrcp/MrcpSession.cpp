/*
 * Handles the packets of one MRCP session and the end of its transaction. ProcessPacket reads the
 * session id and CSeq from the text, keeps the first id it sees, passes the packet to the manager
 * as MM_REPLY and turns the first "a=rtpmap:" answer into a set-up duration. The reply whose CSeq
 * equals the stored teardown CSeq sets m_bEndRequested and calls TransactionEnd, which does
 * nothing until that flag is set. TransactionNew clears the flag again for the next use.
 */
#include "MrcpSession.h"

#include "ClassChannel.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "MrcpClient.h"
#include "MrcpCommunicator.h"
#include "TarnLog.h"
#include "VeskLog.h"
#include "platform/Clock.h"

namespace {

// Returns what follows the first match of name, up to ';', a line end or the end of text, cut to
// max characters. "Session: S1;timeout=60" gives "S1"; a missing header gives an empty string.
std::string ValueOf(const std::string& text, const std::string& name, size_t max) {
    const size_t at = text.find(name);
    if (at == std::string::npos) return "";
    const size_t start = at + name.size();
    size_t end = text.find_first_of(";\r\n", start);
    if (end == std::string::npos) end = text.size();
    return text.substr(start, std::min(end - start, max));
}

}  // namespace

MrcpSession::MrcpSession(MrcpClient* client, ClassChannel* channel)
    : ClassSession(client, channel), m_Framing(MrcpCommunicator::kFraming), m_pMrcpClient(client) {}

MrcpSession::~MrcpSession() = default;

std::string MrcpSession::GetRtspId() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_sRtspId;
}

void MrcpSession::SetRtspId(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_sRtspId = id.substr(0, 100);
}

long MrcpSession::GetTeardownSeq() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_nTeardownSeq;
}

void MrcpSession::SetTeardownSeq(long seq) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_nTeardownSeq = seq;
}

// Wall-clock seconds, as ProcessPacket subtracts them from Clock::WallSeconds(); 0 means that no
// SETUP is being timed.
void MrcpSession::SetSetupTime(long seconds) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_nSetupTime = seconds;
}

void MrcpSession::ProcessPacket(const std::string& packet, bool response) {
    VeskLog* log = GetClient()->GetLog();
    const std::string id = ValueOf(packet, "Session: ", 1000);
    const std::string seqText = ValueOf(packet, "CSeq: ", 20);
    const long seq = atol(seqText.c_str());
    const long teardownSeq = GetTeardownSeq();
    // A stored 0 means no teardown is awaited, so a packet without a CSeq, which atol also reads
    // as 0, cannot match.
    const bool teardownAnswer = response && teardownSeq != 0 && seq == teardownSeq;
    if ((id.empty() || seqText.empty()) && !teardownAnswer) {
        log->log(8203, this, "Unable to process packet '%s' - sess or seq\n", packet.c_str());
    }
    if (packet.find(" 402 COMPLETE") != std::string::npos && packet.find("SPEAK-COMPLETE") == std::string::npos &&
        packet.find("RECOGNIZE") == std::string::npos && packet.find("RECOGNITION-COMPLETE") == std::string::npos) {
        log->log(8203, this, "Ignored mrcp '402 COMPLETE' - crossover?\n");
        return;
    }
    // A later id that differs is logged but does not replace the stored one. The teardown answer
    // is kept out so that it cannot give the session an id.
    if (!teardownAnswer && !id.empty()) {
        std::lock_guard<std::mutex> hold(m_Mutex);
        if (m_sRtspId.empty()) {
            m_sRtspId = id.substr(0, 100);
        } else if (m_sRtspId != id) {
            log->log(8205, this, "RTSP session mismatch '%s'-'%s'\n", m_sRtspId.c_str(), id.c_str());
        }
    }
    if (!GetTransactionId().empty()) {
        const std::vector<std::string> items{packet};
        // The answer to our teardown may find the caller's side gone (it
        // ended first): the normal end, no dropped message.
        GetManager()->FindAndSend(this, new ManagerMsg(MM_REPLY, this, &items), teardownAnswer);
    } else {
        log->log(8207, this, "Session cleared, transmission ignored\n");
        m_pMrcpClient->ClearSessionId(id);
    }
    if (packet.find("a=rtpmap:") != std::string::npos) {
        long setupTime = 0;
        {
            // Read and reset under one lock, so each SETUP time is used for one duration at most.
            std::lock_guard<std::mutex> hold(m_Mutex);
            setupTime = m_nSetupTime;
            m_nSetupTime = 0;
        }
        if (setupTime == 0) {
            log->log(0, this, "!Setup response but setup request time is not set\n");
        } else {
            const long duration = tarn::plat::Clock::WallSeconds() - setupTime;
            if (duration > 99) {
                log->log(0, this, "!Incorrect setup duration %d\n", static_cast<int>(duration));
            } else {
                m_pMrcpClient->CountSetupDuration(duration);
            }
        }
    }
    if (teardownAnswer) {
        std::string own;
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            own = m_sRtspId;
        }
        // TransactionEnd empties the id, so without one there is nothing left to end here.
        if (own.empty()) return;
        // Must be set before TransactionEnd below, which otherwise returns early and waits for a
        // teardown.
        m_bEndRequested = true;
        m_bSocketCloseRequest = true;
        log->log(8209, this, "Teardown response - end of transaction, '%s'-'%s'\n", own.c_str(), id.c_str());
        // TransactionEnd erases and clears the id and keeps it as old.
        SetTeardownSeq(0);
        m_pMrcpClient->GetCommunicator()->Wake();
        TransactionEnd();
    }
}

void MrcpSession::TransactionEnd() {
    if (!m_bEndRequested) {
        if (GetChannel() != nullptr) GetChannel()->log(LOG_INFO, "End of transaction, but no teardown yet, will wait\n");
        return;
    }
    // Copied first because the id is wiped before the last two calls need it.
    const std::string old = GetRtspId();
    m_pMrcpClient->EraseSessionId(this);
    SetRtspId("");
    if (!old.empty()) {
        m_pMrcpClient->ClearSessionId(old);
        m_pMrcpClient->AddOldSession(old);
    }
    ClassSession::TransactionEnd();
}

void MrcpSession::TransactionNew() {
    m_bEndRequested = false;
    GetClient()->GetLog()->log(8209, this, "TransactionNew\n");
    ClassSession::TransactionNew();
}
