/*
 * Carries a conference's identity and start time, writes its recording and describes its state in
 * one line. OpenRecording leaves room for the header, WriteRecording appends audio behind it, and
 * the destructor passes the open file on to get its header and be closed. Without an open file,
 * writing and closing do nothing.
 */
#include "SipConference.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "PlatformSip.h"
#include "ClassChannel.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

namespace {

// Shared by all conferences and atomic, so two recordings opened at the same moment get different
// numbers. It starts at 0 again with each process.
std::atomic<long> g_recordings{0};

constexpr size_t kWaveHeader = 46;

// Keeps the length and makes the text fit for a file name: "a/b c" becomes "a_b_c", so a slash
// cannot point into another directory.
std::string SafeName(const std::string& text) {
    std::string safe = text;
    for (char& c : safe) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return safe;
}

}  // namespace

SipConference::SipConference(const std::string& name, PlatformSip* creator, long creatorCall, int streamer)
    : TarnCounter("SipConference"),
      m_sName(name),
      m_pCreator(creator),
      m_nCreatorCall(creatorCall),
      m_nCreated(tarn::plat::Clock::WallSeconds()),
      m_nStreamer(streamer) {}

SipConference::~SipConference() {
    if (m_pRecording != nullptr) TarnUtils::AddHeaderCloseFile(m_pRecording, false);
}

bool SipConference::OpenRecording(const std::string& callText) {
    mkdir("recordings", 0755);
    m_sRecordingName =
        "recordings/conf_result_" + std::to_string(++g_recordings) + "-" + SafeName(callText) + ".wav";
    m_pRecording = fopen(m_sRecordingName.c_str(), "wb");
    if (m_pRecording == nullptr) return false;
    // The header's bytes are kept free: it is written when the file closes.
    const char header[kWaveHeader] = {};
    fwrite(header, 1, kWaveHeader, m_pRecording);
    return true;
}

void SipConference::WriteRecording(const unsigned char* data, size_t length) {
    if (m_pRecording != nullptr) fwrite(data, 1, length, m_pRecording);
}

// The members lock is held while the list is walked; a member or creator without a channel shows
// as -1.
std::string SipConference::GetAsString() {
    std::lock_guard<std::recursive_mutex> hold(m_MembersLock);
    const long now = tarn::plat::Clock::WallSeconds();
    std::string channels;
    for (PlatformSip* member : m_Members)
        channels += " " + std::to_string(member->GetChannel() != nullptr ? member->GetChannel()->GetNumber() : -1);
    const int creator =
        m_pCreator != nullptr && m_pCreator->GetChannel() != nullptr ? m_pCreator->GetChannel()->GetNumber() : -1;
    const long current = m_pCreator != nullptr ? m_pCreator->ConfMember().callNumber.load() : -1;
    // snprintf cuts the text at 1000 characters, so a long member list can lose the fields behind
    // it.
    char text[1001];
    snprintf(text, sizeof(text), "Conf '%s' dorm %d, dormt %ld, total time %ld, size %d(%s), creat %d, ccall %d/%d",
             m_sName.c_str(), m_bDormant ? 1 : 0, m_nDormantTime < 0 ? -1L : now - m_nDormantTime, now - m_nCreated,
             static_cast<int>(m_Members.size()), channels.c_str(), creator, static_cast<int>(m_nCreatorCall),
             static_cast<int>(current));
    return text;
}
