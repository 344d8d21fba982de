// Endpoint recordings, the two-channel call recording, and the operator
// commands of the platform.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassPlayElement.h"
#include "PlatformRtp.h"
#include "RtpCoderBase.h"
#include "RtpStrm.h"
#include "RtpStrmOut.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace {

constexpr unsigned char kUlawSilence = 0x7F;
// One second of 8000 Hz audio at one byte a sample, the allowance WriteInputSilence adds to the
// elapsed time.
constexpr int64_t kSilenceSlackBytes = 8000;

// A call identifier as it may stand in a file name: nothing but letters,
// digits, '_' and '-' (no separator, no "..").
std::string SafeCallText(const std::string& text) {
    // Replacing byte by byte keeps the length: "a.b/c@d" becomes "a_b_c_d". Two different
    // identifiers can end up with the same text.
    std::string safe = text;
    for (char& c : safe) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) c = '_';
    }
    return safe;
}

}  // namespace

// Builds, for example, "recordings", the separator and "rtp-in-12-abc.wav" from prefix "rtp-in-",
// number 12 and call "abc". Without g_class the number is 0, and without a channel the call part
// is empty. A passthrough coder replaces ".wav" by its extension, or by its name if it has none.
std::string PlatformRtp::RecordingPath(const std::string& prefix, bool withCoder) const {
    const int number = g_class != nullptr ? g_class->m_nRecordingNumber.load() : 0;
    const std::string callText = SafeCallText(m_pChannel != nullptr ? m_pChannel->GetCallId() : std::string());
    std::string extension = ".wav";
    RtpCoderBase* coder = GetCoder();
    if (withCoder && coder != nullptr && coder->IsPassthrough())
        extension = "." + (coder->GetExtension().empty() ? coder->GetName() : coder->GetExtension());
    return "recordings" + TarnUtils::sep + prefix + std::to_string(number) + "-" + callText + extension;
}

// Returns a file the caller owns and puts its path into name. The prefix picks the format: "call-"
// is stereo WAVE whatever the coder, and the others are raw for a passthrough coder and mono-kind
// WAVE otherwise. RecordingPath is given the same distinction, so extension and content agree.
TarnRecordingFile* PlatformRtp::OpenRecording(const std::string& prefix, std::string& name, bool keepEmpty) {
    const std::string path = RecordingPath(prefix, prefix != "call-");
    // A u-law recording keeps room for its WAVE header; a coded one holds
    // the payload as it came.
    RtpCoderBase* coder = GetCoder();
    const bool raw = prefix != "call-" && coder != nullptr && coder->IsPassthrough();
    const TarnRecordingFile::Kind kind = raw                ? TarnRecordingFile::Kind::Raw
                                         : prefix == "call-" ? TarnRecordingFile::Kind::WaveStereo
                                                             : TarnRecordingFile::Kind::Wave;
    // The file (and the recordings folder, when missing) is made with the
    // first block of audio: a call that sends none costs no file.
    std::unique_ptr<TarnRecordingFile> file = TarnRecordingFile::CreateAtFirstAudio(path, kind, keepEmpty);
    name = path;
    log(LOG_INFO, "Opened recording file '%s' for '%s'\n", path.c_str(), m_sName.c_str());
    // Published through an atomic member; CloseRecordingFile takes it back.
    return file.release();
}

// Passing an address, and so a non-null name, is what makes OpenRecordings keep a recording that
// got no audio.
void PlatformRtp::OpenRecordingFiles(std::string& name, bool call) { OpenRecordings(&name, call); }

// Opens what is not open yet and leaves existing recordings alone. With call set, a client
// endpoint gets the shared call recording instead of its own file, while server endpoints open
// their own in both cases. When nothing new is opened, name keeps its old value.
void PlatformRtp::OpenRecordings(std::string* name, bool call) {
    std::lock_guard<std::mutex> hold(m_FileMutex);
    // A recording whose name is handed out exists at its end, audio or not.
    const bool keepEmpty = name != nullptr;
    std::string path;
    if (call) {
        // A partner already set means the pair is recording. The links are made in both
        // directions, but the file belongs to the endpoint that got here first; AddToCallRecording
        // works out the owner from that.
        if (m_pCallPartner.load() == nullptr) {
            PlatformRtp* partner = Sibling(m_nEndpoint == ClassChannel::CLIENT_IN ? ClassChannel::CLIENT_OUT
                                                                                  : ClassChannel::CLIENT_IN);
            if (partner != nullptr && partner != this) {
                m_pCallPartner = partner;
                partner->m_pCallPartner = this;
                m_pCallFile = OpenRecording("call-", path, false);
            }
        }
    } else {
        if (m_nEndpoint == ClassChannel::CLIENT_IN && m_pInFile.load() == nullptr) {
            m_pInFile = OpenRecording("rtp-in-", path, keepEmpty);
        } else if (m_nEndpoint == ClassChannel::CLIENT_OUT && m_pOutFile.load() == nullptr) {
            m_pOutFile = OpenRecording("rtp-out-", path, keepEmpty);
        }
    }
    if (m_nEndpoint == ClassChannel::SERVER_IN && m_pInFile.load() == nullptr) {
        m_pInFile = OpenRecording("mrcp-in-", path, keepEmpty && !call);
    } else if (m_nEndpoint == ClassChannel::SERVER_OUT && m_pOutFile.load() == nullptr) {
        m_pOutFile = OpenRecording("mrcp-out-", path, keepEmpty && !call);
    }
    // A call recording fills path as well, but its name is not handed out, which is also why
    // keepEmpty is dropped for call above.
    if (!call && !path.empty() && name != nullptr) *name = path;
    // Zero marks an input recording whose clock has not started. CloseRecordingFile sets it back
    // to zero, so the next recording starts with a new time and byte count.
    if (m_pInFile.load() != nullptr && m_nInOpenedUs.load() == 0) {
        m_nInOpenedUs = tarn::plat::Clock::MonoMicros();
        m_nInBytes = 0;
    }
}

// Takes m_FileMutex itself, so a caller must not hold it. The lock keeps CloseRecordingFile from
// deleting the file during the write.
void PlatformRtp::WriteRecording(std::atomic<TarnRecordingFile*>& file, const char* data, int length) {
    if (length <= 0) return;
    std::lock_guard<std::mutex> hold(m_FileMutex);
    TarnRecordingFile* open = file.load();
    if (open == nullptr) return;
    open->Write(data, static_cast<size_t>(length));
    // The member's address tells which recording this is; bytes are counted for input alone, as
    // WriteInputSilence sets them against real time.
    if (&file == &m_pInFile) m_nInBytes += length;
}

// Adds silence to the input recording without letting it run ahead of real time, and returns the
// bytes granted, which may be fewer than asked for. At 8 bytes a millisecond, 3 seconds allow
// 24000 + 8000 bytes; with 30000 already written, a request for 4000 yields 2000.
unsigned PlatformRtp::WriteInputSilence(unsigned bytes) {
    if (bytes == 0 || m_pInFile.load() == nullptr) return 0;
    // Real time since the recording opened, and a second for the jitter of
    // the far end's sending: silence beyond that did not happen.
    const int64_t allowed =
        (tarn::plat::Clock::MonoMicros() - m_nInOpenedUs.load()) * 8 / 1000 + kSilenceSlackBytes - m_nInBytes.load();
    if (allowed <= 0) return 0;
    const unsigned write = static_cast<unsigned>(std::min<int64_t>(bytes, allowed));
    char silence[512];
    memset(silence, kUlawSilence, sizeof(silence));
    // WriteRecording is called a buffer at a time: 1300 bytes go out as 512, 512 and 276. The file
    // lock is taken anew for each chunk.
    for (unsigned left = write; left > 0;) {
        const unsigned chunk = left > sizeof(silence) ? sizeof(silence) : left;
        WriteRecording(m_pInFile, silence, static_cast<int>(chunk));
        left -= chunk;
    }
    return write;
}

// The exchange under the lock leaves the member null, so a later write or a second close finds
// nothing to do. The unique_ptr deletes the file on the way out, after a failed Close too.
void PlatformRtp::CloseRecordingFile(std::atomic<TarnRecordingFile*>& file) {
    std::lock_guard<std::mutex> hold(m_FileMutex);
    // The kind given when it was made says whether it gets a header and
    // how many channels it names.
    std::unique_ptr<TarnRecordingFile> open(file.exchange(nullptr));
    if (open == nullptr) return;
    if (&file == &m_pInFile) m_nInOpenedUs = 0;
    if (!open->Close()) {
        log(LOG_WARNING, "Unable to write the end of recording '%s': %s\n", open->Path().c_str(),
            tarn::plat::ErrorText(open->GetError()).c_str());
        return;
    }
    if (!open->IsMade()) log(LOG_INFO, "Recording '%s' got no audio: no file made\n", open->Path().c_str());
}

// Takes the running duration of a telephone event and writes just its growth, one byte per unit.
// Durations 160, 320, 480, 480 add 160, 160, 160 and 0. A value below the last one starts the
// count again from zero.
void PlatformRtp::AddSilenceToRecording(unsigned duration, bool input) {
    if (duration < m_nDtmfDuration) m_nDtmfDuration = 0;
    const unsigned grow = duration - m_nDtmfDuration;
    m_nDtmfDuration = duration;
    if (input) {
        // Input silence is limited by WriteInputSilence, so the amount granted is summed and not
        // the growth. Output silence below has no such limit.
        m_nEventSilence += WriteInputSilence(grow);
        return;
    }
    std::atomic<TarnRecordingFile*>& file = m_pOutFile;
    if (grow == 0 || file.load() == nullptr) return;
    char silence[512];
    memset(silence, kUlawSilence, sizeof(silence));
    for (unsigned left = grow; left > 0;) {
        const unsigned chunk = left > sizeof(silence) ? sizeof(silence) : left;
        WriteRecording(file, silence, static_cast<int>(chunk));
        left -= chunk;
    }
}

// Writes left and right samples in turn; a null side is filled with 0xFF, which is zero amplitude
// in u-law. A length of 2500 becomes slices of 1000, 1000 and 500 samples, written as 2000, 2000
// and 1000 bytes.
void PlatformRtp::WriteInterleaved(TarnRecordingFile* file, const char* left, const char* right, int length) {
    // Two bytes a sample, a slice at a time: a block may be longer than the
    // buffer. The buffer is made by the first call recording (under the
    // owner's file lock, as every call here is).
    constexpr int kSlice = 1000;
    if (!m_pInterleave) m_pInterleave = std::make_unique_for_overwrite<char[]>(2 * kSlice);
    char* out = m_pInterleave.get();
    for (int done = 0; done < length; done += kSlice) {
        const int n = std::min(kSlice, length - done);
        for (int i = 0; i < n; ++i) {
            out[2 * i] = left != nullptr ? left[done + i] : static_cast<char>(0xFF);
            out[2 * i + 1] = right != nullptr ? right[done + i] : static_cast<char>(0xFF);
        }
        file->Write(out, static_cast<size_t>(2 * n));
    }
}

// Queues the block on this endpoint, then mixes as much of both endpoints' queues as can be
// paired. The file owner's audio goes to the left channel and the partner's to the right,
// whichever of them calls.
void PlatformRtp::AddToCallRecording(const char* data, int length) {
    PlatformRtp* partner = m_pCallPartner.load();
    if (m_pCallFile.load() == nullptr && (partner == nullptr || partner->m_pCallFile.load() == nullptr)) {
        log(LOG_VERBOSE, "Not doing call recording, leaving AddToCallRecording\n");
        return;
    }
    {
        // This lock is released before both are taken below. Holding it on would break the fixed
        // order and could deadlock with the partner.
        TarnLockHold hold(m_pCallLock.get(), 3886);
        m_CallQueue.push_back(ClassPlayElement::New(data, length, false, L"", ""));
    }
    // The owner of the file mixes both queues; a partner's blocks are
    // mixed when the owner's next block comes, or by the owner.
    PlatformRtp* owner = m_pCallFile.load() != nullptr ? this : partner;
    PlatformRtp* other = owner == this ? partner : this;
    if (owner == nullptr || other == nullptr) return;
    // Locks in one order (ClientIn's first) whoever mixes.
    const bool ownerFirst = owner->m_nEndpoint == ClassChannel::CLIENT_IN;
    TarnLockHold first((ownerFirst ? owner : other)->m_pCallLock.get(), 3887);
    TarnLockHold second((ownerFirst ? other : owner)->m_pCallLock.get(), 2888);
    std::lock_guard<std::mutex> fileHold(owner->m_FileMutex);
    // Read again under the file lock, since the recording may have been closed after the check at
    // the top.
    TarnRecordingFile* file = owner->m_pCallFile.load();
    if (file == nullptr) return;
    auto& mine = owner->m_CallQueue;
    auto& theirs = other->m_CallQueue;
    // Consumed bytes at the head of a queue are tracked by trimming the
    // element: a new element holds what is left.
    while (!mine.empty() && !theirs.empty()) {
        ClassPlayElement* a = mine.front();
        ClassPlayElement* b = theirs.front();
        // The shorter block sets the amount. With 240 and 160 bytes, 160 pairs are written and the
        // other 80 bytes go back to the front of their queue, so order is kept.
        const int n = a->GetLength() < b->GetLength() ? a->GetLength() : b->GetLength();
        owner->WriteInterleaved(file, a->GetData(), b->GetData(), n);
        mine.pop_front();
        theirs.pop_front();
        if (a->GetLength() > n) mine.push_front(ClassPlayElement::New(a->GetData() + n, a->GetLength() - n, false, L"", ""));
        if (b->GetLength() > n)
            theirs.push_front(ClassPlayElement::New(b->GetData() + n, b->GetLength() - n, false, L"", ""));
        // The old elements are deleted last because the remainders above are made from their data.
        ClassPlayElement::Delete(a, 3887);
        ClassPlayElement::Delete(b, 2888);
    }
    // One or two blocks wait for the other side. From three on, with the other queue empty, three
    // are written against silence, so a silent side cannot hold up the recording.
    const bool mineFull = theirs.empty() && mine.size() > 2;
    const bool theirsFull = mine.empty() && theirs.size() > 2;
    if (mineFull || theirsFull) {
        auto& full = mineFull ? mine : theirs;
        for (int i = 0; i < 3 && !full.empty(); ++i) {
            ClassPlayElement* block = full.front();
            full.pop_front();
            owner->WriteInterleaved(file, mineFull ? block->GetData() : nullptr,
                                    mineFull ? nullptr : block->GetData(), block->GetLength());
            ClassPlayElement::Delete(block, 2889);
        }
    }
}

// The command is words[2] and its argument words[3]. Without a log the replies are dropped, but
// the command still takes effect.
void PlatformRtp::ExecutePlatformCmd(const std::vector<std::string>& words) {
    TarnLog* out = g_class != nullptr ? g_class->GetLog() : nullptr;
    auto say = [&](const char* format, auto... values) {
        if (out != nullptr) out->log(LOG_WARNING, format, values...);
    };
    if (words.size() < 3) {
        say("What would you like the RTP platform to do?\n");
        return;
    }
    const std::string& command = words[2];
    const std::string argument = words.size() > 3 ? words[3] : std::string();
    if (command == "logaudio") {
        // Only "true", in upper or lower case, turns it on; a missing argument turns it off.
        // StreamOut and PadSilence read the flag.
        m_bLogAudio = TarnUtils::ToLower(argument.empty() ? "false" : argument) == "true";
        say("Set logaudio to %d\n", m_bLogAudio.load() ? 1 : 0);
    }
    if (command == "parms") {
        if (argument.empty()) {
            say("What are they?\n");
        } else {
            std::vector<std::string> items = TarnUtils::Split(argument, ',');
            // Exactly four items are needed, in the order low mark, high mark, interval, cycle.
            // The last two go to the streamers in both lists.
            if (items.size() == 4) {
                m_nLowMark = atoi(items[0].c_str());
                m_nHighMark = atoi(items[1].c_str());
                const int interval = atoi(items[2].c_str());
                const int cycle = atoi(items[3].c_str());
                for (RtpStrm* streamer : m_Streamers) streamer->SetParms(interval, cycle);
                for (RtpStrmOut* streamer : m_StreamersOut) streamer->SetParms(interval, cycle);
            } else {
                say("Malformed rtp parms '%s'\n", argument.c_str());
            }
        }
    }
    if (command == "state" && !m_Streamers.empty()) {
        RtpStrm* first = m_Streamers.front();
        if (first->GetLog() != nullptr)
            first->GetLog()->log(LOG_WARNING, "Low %d, high %d, interval %d, cycle %d\n", m_nLowMark.load(),
                                 m_nHighMark.load(), first->GetInterval(), first->GetCycle());
    }
    if (command == "tt") PrintTtDistr();
    if (command == "loss") {
        // Swapped packets are taken off the loss figure: 10 lost and 3 swapped are shown as 7.
        say("Lost %d in %d cases, swapped %d, duplicated %d\n", static_cast<int>(m_nStatLoss - m_nStatSwap),
            static_cast<int>(m_nStatLosses.load()), static_cast<int>(m_nStatSwap.load()),
            static_cast<int>(m_nStatDupl.load()));
    }
    if (command == "histogram") {
        TarnLockHold hold(m_pOutHistLock, 3165);
        // The keys are the 10 ms buckets of StreamOut, so bucket 3 is shown as 30 and covers 30 to
        // 39 ms.
        for (auto& entry : m_OutHist) say("\tInterval %6d - %5d times\n", entry.first * 10, entry.second);
    }
}
