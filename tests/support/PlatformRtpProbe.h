// The tests' window on a media endpoint's own state, which PlatformRtp
// keeps to itself: what a test sets up and looks at, by reference to the
// member (so a test reads and writes it as the platform does).
#pragma once

#include <atomic>
#include <list>
#include <memory>

#include <netinet/in.h>

#include "PlatformRtp.h"

// Holds no state of its own beyond the endpoint's address, so several probes on one endpoint see
// the same values. Reaching members that are not public rests on PlatformRtp naming this class, in
// the global namespace, as a friend.
class PlatformRtpProbe {
public:
    // The endpoint is not owned: it must outlive the probe and the references taken through it.
    explicit PlatformRtpProbe(PlatformRtp* platform) : m_pPlatform(platform) {}

    std::atomic<int>& RtpListener() const { return m_pPlatform->m_nRtpListener; }
    std::atomic<int>& RtcpListener() const { return m_pPlatform->m_nRtcpListener; }
    std::atomic<int>& RtpOut() const { return m_pPlatform->m_nRtpOut; }
    std::atomic<int>& RtcpOut() const { return m_pPlatform->m_nRtcpOut; }
    std::atomic<int>& Seq() const { return m_pPlatform->m_nSeq; }
    std::atomic<int>& SeqStart() const { return m_pPlatform->m_nSeqStart; }
    std::atomic<int>& Timestamp() const { return m_pPlatform->m_nTimestamp; }
    std::atomic<int>& DataLeft() const { return m_pPlatform->m_nDataLeft; }
    std::atomic<int>& PendingDtmfs() const { return m_pPlatform->m_nPendingDtmfs; }
    std::atomic<bool>& OutIdle() const { return m_pPlatform->m_bOutIdle; }
    // A plain struct, not an atomic, and the probe takes no lock: the caller has to keep other
    // threads off it meanwhile.
    sockaddr_in& RtcpAddr() const { return m_pPlatform->m_RtcpAddr; }
    std::unique_ptr<TarnLock>& SessionLock() const { return m_pPlatform->m_pSessionLock; }
    std::list<ClassPlayElement*>& PlayQueue() const { return m_pPlatform->m_PlayQueue; }
    int& RemoteRtcpPort() const { return m_pPlatform->m_nRemoteRtcpPort; }
    std::atomic<PlatformRtp*>& CallPartner() const { return m_pPlatform->m_pCallPartner; }
    std::atomic<RtpCoderBase*>& Coder() const { return m_pPlatform->m_pCoder; }
    // Returned by value, unlike its neighbours, so a test can read it but not set it.
    int KeptRtp() const { return m_pPlatform->m_nKeptRtp; }

    // The static members are shared by every endpoint in the process, so a test that changes one
    // should put the old value back for the tests after it.
    static std::atomic<int>& LowMark() { return PlatformRtp::m_nLowMark; }
    static std::atomic<int>& HighMark() { return PlatformRtp::m_nHighMark; }
    static std::atomic<int>& SilenceMark() { return PlatformRtp::m_nSilenceMark; }
    static std::atomic<bool>& LogAudio() { return PlatformRtp::m_bLogAudio; }
    static int& NumDtmfPackets() { return PlatformRtp::m_nNumDtmfPackets; }
    static std::atomic<unsigned>& StatLoss() { return PlatformRtp::m_nStatLoss; }
    static std::atomic<unsigned>& StatLosses() { return PlatformRtp::m_nStatLosses; }
    static std::atomic<unsigned>& StatSwap() { return PlatformRtp::m_nStatSwap; }
    static std::atomic<unsigned>& StatDupl() { return PlatformRtp::m_nStatDupl; }
    // A reference to the pointer itself: a test can put another writer in place, and nothing here
    // frees the one before.
    static DtmfWriter*& Writer() { return PlatformRtp::m_pDtmfWriter; }

private:
    PlatformRtp* m_pPlatform;
};
