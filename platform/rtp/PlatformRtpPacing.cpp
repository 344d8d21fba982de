// Paced output: one step of an endpoint's output (StreamOut), silence
// padding and output loss recovery.
#include <cstring>
#include <memory>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassPlayElement.h"
#include "PlatformRtp.h"
#include "RtpCoderBase.h"
#include "TarnLockHold.h"
#include "platform/Thread.h"

namespace {

// Silence blocks are built per streamer thread: a block handed to the
// wire is never a buffer another thread is filling.
struct PadScratch {
    // PadSilence limits m_nPacketSize to this size, so the two have to change together.
    char block[5000];
    bool ready = false;
};

constexpr unsigned char kUlawSilence = 0x7F;

}  // namespace

// Keeps m_nDataLeft as the milliseconds of audio sent ahead of the clock. A call takes the elapsed
// time off it and, at or below the low mark, refills towards the high mark from prompt pieces and
// the play queue; PadSilence then covers what is still missing.
void PlatformRtp::StreamOut(const RtpTime& now) {
    RtpCoderBase* coder = GetCoder();
    const int rate = coder != nullptr && coder->IsPassthrough() ? coder->GetByteRate() : m_nRate.load();
    if (rate == 0) return;
    // This clock wraps after ten seconds. With last 9980 and now 20, the difference of -9960
    // becomes 40 ms, which holds as long as calls come less than ten seconds apart.
    const int nowMs = static_cast<int>((now.time % 10) * 1000 + now.millitm);
    const int last = m_nLastOutMs.load();
    int elapsed = nowMs - last;
    if (nowMs < last) elapsed += 10000;
    m_nDataLeft -= elapsed;
    m_nLastOutMs = nowMs;
    // Gaps above 20 ms are counted in 10 ms buckets: 37 ms goes to bucket 3. A last of 0 counts as
    // no earlier call.
    if (elapsed > 20 && last != 0) {
        TarnLockHold hold(m_pOutHistLock, 6331);
        ++m_OutHist[elapsed / 10];
    }
    if (m_nDataLeft.load() < 0) {
        if (LogOn(LOG_VERBOSE)) log(LOG_VERBOSE, "Set data left to %d instead of %d\n", 0, m_nDataLeft.load());
        m_nDataLeft = 0;
    }
    int toWrite = 0;
    if (m_nDataLeft.load() <= m_nLowMark.load()) {
        // The missing milliseconds turned into bytes: high mark 200, 40 left and rate 8000 give
        // 160 * 8000 / 1000 = 1280.
        toWrite = (m_nHighMark.load() - m_nDataLeft.load()) * rate / 1000;
        if (toWrite < 0) toWrite = 0;
    }
    if (toWrite == 0) return;
    const bool queueWasEmpty = IsPlayQueueEmpty();
    if (m_bLogAudio.load() && LogOn(LOG_VERBOSE)) {
        log(LOG_VERBOSE, "StreamOut (%s), left %d, ww %d, rate %d, qempty %d, dtmfs %d, peer %p\n", m_sName.c_str(),
            m_nDataLeft.load(), toWrite, rate, queueWasEmpty ? 1 : 0, m_nPendingDtmfs.load(),
            static_cast<void*>(m_pPeer.load()));
    }
    if (m_nPendingDtmfs.load() > 0) {
        log(LOG_VERBOSE, "Have dtmfs to go, will not send\n");
        return;
    }
    ClassChannel* channel = m_pOwner;
    while (toWrite != 0) {
        const char* piece = nullptr;
        int pieceLength = 0;
        if (TakePlayPiece(piece, pieceLength)) {
            // A piece of a shared prompt: played as a block of its own was.
            WriteData(piece, pieceLength, false);
            // Whole pieces are written, so the last may exceed what was asked for. The loop ends
            // on exactly 0, and a negative value would keep it running.
            toWrite = toWrite > pieceLength ? toWrite - pieceLength : 0;
            m_nSilenceOnset = 0;
            // 160 bytes at rate 8000 add 20 ms. The product is formed in 64 bits because a long
            // piece times 1000 can overflow an int.
            m_nDataLeft += static_cast<int>(static_cast<int64_t>(pieceLength) * 1000 / rate);
            continue;
        }
        ClassPlayElement* element = GetPlayElement(true);
        if (element == nullptr) {
            // Idle handling needs a CLIENT_OUT with its play still open and a queue that was
            // already empty when this call began. A queue emptied by this pass just ends the loop,
            // and PadSilence follows.
            if (m_nEndpoint != ClassChannel::CLIENT_OUT || channel == nullptr || channel->GetPlayState() == 1 ||
                !queueWasEmpty)
                break;
            const char* reason = nullptr;
            // An onset of 0 means no silence is being timed; written audio sets it back to 0.
            // After more than 15 seconds the play is ended, with an event outside a conference and
            // by state alone inside one.
            if (m_nSilenceOnset.load() == 0) {
                m_nSilenceOnset = now.time;
                log(LOG_VERBOSE, "Made mark of silence onset %ld\n", now.time);
            } else if (now.time - m_nSilenceOnset.load() > 15) {
                PlatformBaseMedia* media = channel->GetMedia();
                if (media != nullptr && media->m_bConference.load()) {
                    channel->SetPlayState(1);
                    log(LOG_INFO, "In conference, play ended, not reported\n");
                } else {
                    reason = "Cut";
                    log(LOG_WARNING, "Cutting runaway play: %ld, %ld\n", now.time, m_nSilenceOnset.load());
                    if (g_class != nullptr) ++g_class->m_nCutPlays;
                }
            }
            // The state is read again because the conference branch may just have set it to 1. A
            // drain request does not wait for the 15 seconds.
            if (reason == nullptr && channel->GetPlayState() != 1 && channel->m_bDrainRequest.load())
                reason = "Drained";
            if (reason != nullptr) {
                std::vector<std::string> items = {"1", reason, "-1"};
                channel->ProcessEvent(CE_PLAY_DONE, &items);
                channel->m_bDrainRequest = false;
                channel->SetPlayState(1);
                log(LOG_INFO, "Reported event when queue drained\n");
            }
            break;
        }
        const int length = element->GetLength();
        // The data of a terminator is audio too: it goes out before the
        // terminator is handled (a one-byte terminator carries none).
        if (length > 1) {
            WriteData(element->GetData(), length, false);
            if (LogOn(LOG_VERBOSE))
                log(LOG_VERBOSE, "Wrote out play block #%lld, plt at %p, last %d\n",
                    static_cast<long long>(element->GetSerial()), static_cast<void*>(this),
                    element->IsLast() ? 1 : 0);
            toWrite = toWrite > length ? toWrite - length : 0;
            m_nSilenceOnset = 0;
            m_nDataLeft += static_cast<int>(static_cast<int64_t>(length) * 1000 / rate);
        } else {
            log(LOG_VERBOSE, "Not writing - last %d, len %d\n", element->IsLast() ? 1 : 0, length);
        }
        // ReportPlayEnd reads the terminator's serial, origin and count, so it has to run before
        // the Delete.
        if (element->IsLast()) ReportPlayEnd(element);
        ClassPlayElement::Delete(element, 5678);
    }
    PadSilence();
    if (m_nDataLeft.load() < 0) m_nDataLeft = 0;
}

// Decides whether the terminator ended the play or just one part of it. A reported end sends a
// completion event and sets play state 1. Otherwise the queue plays on, though a conference
// announcement still sets the state.
void PlatformRtp::ReportPlayEnd(ClassPlayElement* terminator) {
    const int size = GetPlayQueueSize();
    log(LOG_INFO, "Play terminator encountered, block #%lld, qsize %d\n",
        static_cast<long long>(terminator->GetSerial()), size);
    const std::string origin = terminator->GetOrigin();
    std::string next = "-";
    {
        TarnLockHold hold(m_pPlayLock.get(), 5679);
        if (!m_PlayQueue.empty()) next = m_PlayQueue.front()->GetOrigin();
    }
    // The rfind matches at position 0 alone: "filevox" followed by "cm" is reported even with
    // blocks left, while "empty file" needs an empty queue.
    const bool report = size == 0 || (origin.rfind("file", 0) == 0 && next == "cm");
    ClassChannel* channel = m_pChannel;
    if (channel == nullptr) return;
    if (!report) {
        PlatformBaseMedia* media = channel->GetMedia();
        const bool conference = media != nullptr && media->m_bConference.load();
        log(LOG_INFO, "There are still %d elements in the queue, in conf %d\n", size, conference ? 1 : 0);
        PlatformRtp* in = Sibling(ClassChannel::CLIENT_IN);
        if (in != nullptr && in->m_bConference.load()) {
            log(LOG_INFO, "Conference announcement ended setting chan status\n");
            channel->SetPlayState(1);
        }
        return;
    }
    // A non-zero onset makes PadSilence send its blocks as non-filler, until written audio clears
    // it again.
    m_nSilenceOnset = m_nCurTime.load();
    const std::string count = std::to_string(terminator->GetCount());
    std::vector<std::string> items = origin == "empty file" ? std::vector<std::string>{"0", "No Data", count}
                                                             : std::vector<std::string>{"1", "End of Data", count};
    // These are exact names, so "empty file" goes out as CE_PLAY_DONE with "No Data".
    const bool file = origin == "file" || origin == "filel" || origin == "filevox";
    channel->ProcessEvent(file ? CE_PLAY_FILE_DONE : CE_PLAY_DONE, &items);
    channel->SetPlayState(1);
    channel->m_bDrainRequest = false;
}

// Value 1 in m_nPadSilence stands for CLIENT_OUT and value 2 for the other endpoints, so 3 pads
// both.
bool PlatformRtp::PadsSilence() const {
    const bool client = m_nEndpoint == ClassChannel::CLIENT_OUT;
    const bool pad = client ? (m_nPadSilence & 1) != 0 : (m_nPadSilence & 2) != 0;
    return pad && m_nPendingDtmfs.load() == 0 && m_pPeer.load() == nullptr;
}

bool PlatformRtp::WatchesPlay() const {
    return m_nEndpoint == ClassChannel::CLIENT_OUT && m_pOwner != nullptr && m_pOwner->GetPlayState() != 1;
}

void PlatformRtp::PadSilence() {
    if (m_nPendingDtmfs.load() > 0 || m_pPeer.load() != nullptr) {
        log(LOG_VERBOSE, "Sending dtmf or have peer, will not send silence\n");
        return;
    }
    const int silenceMark = m_nSilenceMark.load();
    // Read once: a stream stopped meanwhile (rate 0) must not be divided by.
    const int streaming = m_nRate.load();
    const int rate = streaming != 0 ? streaming : 8000;
    if (!PadsSilence() || m_nDataLeft.load() >= silenceMark) return;
    int packetSize = m_nPacketSize;
    // Zero would divide by zero below and more than 5000 would overrun the scratch block, so such
    // sizes become 200.
    if (packetSize <= 0 || packetSize > 5000) packetSize = 200;
    const unsigned char* source = nullptr;
    int sourceSize = 0;
    RtpCoderBase* coder = GetCoder();
    // A passthrough coder's stream is not u-law, so its own silence frame is used, and that frame
    // also sets the packet size.
    if (coder != nullptr && coder->IsPassthrough()) source = coder->GetSilenceFrame(sourceSize);
    char* pad = tarn::plat::PerThread<PadScratch>().block;
    if (source != nullptr && sourceSize > 0) {
        packetSize = sourceSize;
        memcpy(pad, source, static_cast<size_t>(sourceSize));
    } else {
        memset(pad, kUlawSilence, static_cast<size_t>(packetSize));
    }
    // Rounding down and adding one sends at least one block and reaches the mark. Mark 100, 30
    // left, rate 8000 and 160-byte packets give 3 + 1 = 4 blocks, or 80 ms.
    const int blocks = (silenceMark - m_nDataLeft.load()) * rate / (packetSize * 1000) + 1;
    const bool filler = m_nSilenceOnset.load() == 0;
    for (int i = 0; i < blocks; ++i) {
        WriteData(pad, packetSize, filler);
        m_nDataLeft += static_cast<int>(static_cast<int64_t>(packetSize) * 1000 / rate);
    }
    if (m_bLogAudio.load() && LogOn(LOG_VERBOSE)) {
        const int kind = m_nEndpoint == ClassChannel::CLIENT_OUT  ? 1
                         : m_nEndpoint == ClassChannel::CLIENT_IN ? 2
                         : m_nEndpoint == ClassChannel::SERVER_OUT ? 3
                                                                   : 4;
        log(LOG_VERBOSE, "Written (%s): on %d silence %d blocks, %d bytes\n", m_sName.c_str(), kind, blocks,
            blocks * packetSize);
    }
}

// Remembers the latest real block, up to 2048 bytes, and writes it over filler blocks in place, so
// data must be writable. A real block also resets the filler count.
void PlatformRtp::ManageLoss(char* data, int length, bool filler) {
    if (m_pSavedSpeech == nullptr || data == nullptr || length <= 0) return;
    if (!filler) {
        m_nSavedLen = length > 2048 ? 2048 : length;
        memcpy(m_pSavedSpeech.get(), data, static_cast<size_t>(m_nSavedLen));
        m_nFillerCount = 0;
        return;
    }
    // At most m_nRecoverLoss fillers in a row are replaced; later ones stay as they came, so a
    // long gap does not repeat the same speech for ever.
    if (m_nFillerCount < m_nRecoverLoss && m_nSavedLen > 0) {
        const int first = length < m_nSavedLen ? length : m_nSavedLen;
        memcpy(data, m_pSavedSpeech.get(), static_cast<size_t>(first));
        log(LOG_VERBOSE, "Substituted old speech for filler, ctr %d\n", m_nFillerCount);
        // A longer filler gets the saved speech a second time if that covers the rest. With 160
        // saved, a 240-byte block takes 160 + 80, while a 400-byte block keeps its own last 240.
        if (length > m_nSavedLen && length - m_nSavedLen <= m_nSavedLen) {
            memcpy(data + m_nSavedLen, m_pSavedSpeech.get(), static_cast<size_t>(length - m_nSavedLen));
            log(LOG_VERBOSE, "Substituted missing %d bytes\n", length - m_nSavedLen);
        }
    }
    ++m_nFillerCount;
}
