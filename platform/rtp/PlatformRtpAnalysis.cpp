// Speech detection on received u-law blocks, and the two call analyses
// that read the channel's ring of speech and silence marks.
#include <cstdlib>

#include "ClassChannel.h"
#include "PlatformRtp.h"
#include "TarnLockHold.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

namespace {
// A ring slot holds one of these two marks. Both analyses stop at a slot of 0, so neither mark may
// be 0.
constexpr unsigned char kSpeech = 1;
constexpr unsigned char kSilence = 2;
// Shared by every stream, so the debug line comes at most once a second for all of them together.
std::atomic<long> g_lastDebugSd{0};
}  // namespace

// The measure is the peak-to-peak swing plus the mean magnitude. Samples that decode to 100, -100,
// 100, -100 give 100 + 100 + 100 = 300, which is speech only while m_nThresholdSd is below 300. A
// null or empty block counts as silence.
bool PlatformRtp::IsTalking(const unsigned char* samples, int count) {
    if (samples == nullptr || count <= 0) return false;
    long sum = 0;
    // Both starting values lie outside what a u-law byte can decode to, so the first sample
    // replaces them.
    int minimum = 1 << 20, maximum = -(1 << 20);
    for (int i = 0; i < count; ++i) {
        const int value = TarnUtils::ulaw2linear(samples[i]);
        sum += std::abs(value);
        if (value < minimum) minimum = value;
        if (value > maximum) maximum = value;
    }
    const long value = maximum + sum / count - minimum;
    const bool talking = value > m_nThresholdSd;
    if (m_bDebugSd) {
        const long now = tarn::plat::Clock::WallSeconds();
        long last = g_lastDebugSd.load();
        if (now != last && g_lastDebugSd.compare_exchange_strong(last, now))
            log(LOG_WARNING, "SD %d: value %ld\n", talking ? 1 : 0, value);
    }
    return talking;
}

// Stores one mark for the block at the write position, runs the analysis of the current mode, then
// moves the position on. The analyses take the slot at the write position as the newest mark, so
// the move must come last. The lock is held throughout, also while an analysis raises its event.
void PlatformRtp::DoCallAnalysis(const unsigned char* samples, int count) {
    ClassChannel* channel = m_pChannel;
    if (channel == nullptr) return;
    ClassChannel::CallAnalysis& analysis = channel->GetCallAnalysis();
    TarnLock* lock = channel->GetCallAnalysisLock();
    if (!lock->GetLock(2221, nullptr, true)) {
        log(LOG_WARNING, "Call analysis lock busy, block not analysed\n");
        return;
    }
    // A copy: when the final silence analysis ends and sets analysis.mode, the test for mode 3
    // below still sees the mode the block began with.
    const int mode = analysis.mode;
    if ((mode == 2 || mode == 3) && !analysis.ring.empty()) {
        if (analysis.write >= analysis.ring.size()) analysis.write = 0;
        analysis.ring[analysis.write] = IsTalking(samples, count) ? kSpeech : kSilence;
        if (mode == 2) DoCallAnalysisFinalSilence(count);
        if (mode == 3) DoCallAnalysisCallStart();
        // An analysis that has just ended leaves the position where it is. Otherwise it wraps: in
        // a ring of 50, slot 49 is followed by slot 0.
        if (analysis.mode != 1) analysis.write = analysis.write + 1 >= analysis.ring.size() ? 0 : analysis.write + 1;
    }
    lock->Unlock(2221);
}

// Ends a recording once the newest marks cover the final silence with almost no speech among them.
// The caller holds the analysis lock and has already stored the mark of this block.
void PlatformRtp::DoCallAnalysisFinalSilence(int length) {
    ClassChannel* channel = m_pChannel;
    ClassChannel::CallAnalysis& analysis = channel->GetCallAnalysis();
    if (length <= 0 || analysis.ring.empty()) {
        log(LOG_WARNING, "CA: data problem, ptr %p-%p, len %d\n", static_cast<void*>(analysis.ring.data()),
            static_cast<void*>(analysis.ring.data() + analysis.ring.size()), length);
        return;
    }
    // Eight u-law bytes make a millisecond. With 3000 ms and blocks of 160 bytes, 150 marks are
    // needed and 4.5 allowed, so four speech marks still pass and a fifth stops the search. A ring
    // with fewer slots than need can never fulfil the condition.
    const int need = analysis.finalSilenceMs * 8 / length;
    const double allowed = need * 0.03;
    const size_t size = analysis.ring.size();
    int speech = 0, counted = 0;
    // Newest first, back around the ring once.
    for (size_t step = 0; step < size; ++step) {
        // Adding size before subtracting keeps the unsigned index from going below zero: size 50,
        // write 2 and step 3 give slot 49.
        const size_t at = (analysis.write + size - step) % size;
        const unsigned char mark = analysis.ring[at];
        if (mark == 0) break;
        ++counted;
        if (mark == kSpeech) ++speech;
        if (speech > allowed || counted >= need) break;
    }
    log(LOG_VERBOSE, "CA: this is %d total %d, ns %d, allow %d, need %d\n", analysis.ring[analysis.write], counted,
        speech, static_cast<int>(allowed), need);
    // A block longer than the whole silence makes need 0, and the recording then goes on: 20 ms is
    // 160 bytes, and 160 / 320 is 0.
    if (!(speech < allowed || (speech == 0 && allowed == 0)) || counted < need || need <= 0) return;
    // With mode 1 set first, later blocks skip the analysis, so one recording raises the stop
    // event once.
    analysis.mode = 1;
    analysis.state = 1;
    if (PlatformBaseMedia* media = channel->GetMedia()) {
        if (PlatformRtp* rtp = dynamic_cast<PlatformRtp*>(media)) {
            rtp->StopStreaming(true);
        } else {
            // A media face that is no stream of its own (a SIP call's):
            // its own flags. Stopping its streams would silence the caller
            // for the rest of the call: what plays after the recording (its
            // playback) would end at once, unheard.
            media->m_nRate = 0;
            media->m_bPlaying = false;
        }
    }
    if (PlatformRtp* serverOut = Sibling(ClassChannel::SERVER_OUT)) serverOut->m_nRate = 0;
    channel->SetRecordState(1);
    // "A" is the mark of a recording its final silence ended (no key did:
    // a reader of the end character looks at the reason in item 3).
    std::vector<std::string> items = {"not saved", "A", "Final Silence"};
    channel->ProcessEvent(CE_RECORD_STOPPED, &items);
    log(LOG_VERBOSE, "Record stream killed due to %dms of silence\n", analysis.finalSilenceMs);
}

// Tells a person from a machine by how the far end speaks after answering. State 1 waits for
// speech, 3 is speech, 4 is the silence after it. A long enough silence in state 4 means a person;
// speech still going at the timeout means a machine.
void PlatformRtp::DoCallAnalysisCallStart() {
    ClassChannel* channel = m_pChannel;
    ClassChannel::CallAnalysis& analysis = channel->GetCallAnalysis();
    const long now = tarn::plat::Clock::WallSeconds();
    if (analysis.startTime == 0) {
        log(LOG_INFO, "Call analysis: start\n");
        analysis.startTime = now;
    }
    // The newest ten marks, back from the write position, never past the
    // ring's start.
    int total = 0, speech = 0;
    // After the position wraps to slot 0, fewer than ten marks lie behind it until slot 9 is
    // written, and those blocks stay inconclusive.
    for (size_t at = analysis.write + 1; at-- > 0 && total < 10;) {
        const unsigned char mark = analysis.ring[at];
        if (mark == 0) break;
        ++total;
        if (mark == kSpeech) ++speech;
    }
    // Only ten equal marks count, so a short click or pause changes no state. The timeout is not
    // looked at here either: its verdict waits for the next ten equal marks.
    if (total < 10 || (speech != 0 && speech != total)) {
        log(LOG_VERBOSE, "Ca: total %d, speech %d - inconclusive\n", total, speech);
        return;
    }
    const bool allSpeech = speech == total;
    // Whole seconds and strictly more: a timeout of 5000 ms has passed once the clock is 6 seconds
    // past the start.
    const bool timedOut = analysis.timeoutMs / 1000 < now - analysis.startTime;
    const int old = analysis.state;
    int state = old;
    const char* result = nullptr;
    switch (old) {
        case 1:
            if (allSpeech) {
                log(LOG_INFO, "Call analysis: initial->speech\n");
                state = 3;
            }
            break;
        case 3:
            if (!allSpeech) {
                analysis.silenceOnset = now;
                log(LOG_INFO, "Call analysis: speech->final silence\n");
                state = 4;
            }
            break;
        case 4:
            // The onset is set anew on each change from speech to silence, so pauses do not add
            // up. With 2000 ms, the clock must have moved on by 2 seconds.
            if (!allSpeech && now - analysis.silenceOnset >= analysis.finalSilenceMs / 1000) {
                result = "ca:human";
            } else if (allSpeech) {
                log(LOG_INFO, "Call analysis: speech during final silence\n");
                state = 3;
            }
            break;
        default:
            log(LOG_WARNING, "Call analysis: unknown state %d\n", old);
    }
    // A verdict of human reached on this block wins over the timeout. Testing both the old and the
    // new state makes speech that has just begun or just ended count as a machine too.
    if (timedOut && result == nullptr) result = (old == 3 || state == 3) ? "ca:machine" : "ca:inconclusive";
    if (result != nullptr) {
        log(LOG_INFO, "Call analysis: result '%s'\n", result);
        std::vector<std::string> items = {std::string("<connect_data connect_result=\"ok\" call_analysis=\"") +
                                          result + "\"/>"};
        // Mode and state go to 1 after the event returns, so a mode set while it is handled does
        // not last.
        channel->ProcessEvent(CE_CONNECTED, &items);
        analysis.mode = 1;
        analysis.state = 1;
        return;
    }
    analysis.state = state;
}
