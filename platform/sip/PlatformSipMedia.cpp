// The media face of a SIP call: prompts cut into play elements for the
// ClientOut endpoint, tones as telephone events, stopping plays and
// recordings, and the start of a call's RTP streams.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "ClassChannel.h"
#include "ClassPlayElement.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "RtpCoderBase.h"
#include "SipText.h"
#include "TarnLock.h"
#include "TarnParameters.h"
#include "TarnUtils.h"

namespace {

// Offsets and durations of file prompts arrive in milliseconds and are multiplied by this to get
// bytes, so 250 ms is 2000 bytes.
constexpr int kBytesPerMs = 8;  // 8 kHz u-law
// 160 bytes are 20 ms of audio at kBytesPerMs. It applies when neither the FileBlockSize option
// nor the ClientOut coder gives a positive size.
constexpr int kDefaultBlock = 160;

using sip_text::Lower;

// Empty pieces are kept and the result has at least one piece, so "a=" gives "a" and "", and an
// empty text gives one empty string. Callers rely on this when they check the number of pieces.
// The separator must not be empty, or the search would never move forward.
std::vector<std::string> SplitOn(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return pieces;
        start = end + separator.size();
    }
}

bool IsAbsolute(const std::string& name) {
    if (name.size() > 1 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return true;
    return name.rfind("\\\\", 0) == 0 || name.rfind("/", 0) == 0;
}

std::string DropPrefix(std::string name) {
    for (const char* prefix : {"platform://", "file://"}) {
        const std::string text = prefix;
        if (name.rfind(text, 0) == 0) name.erase(0, text.size());
    }
    return name;
}

// Where a prompt name is found: the name, then (relative names) the name
// without its scheme and in the prompts and recordings folders, or
// (absolute names) in the prompts and recordings folders beside the
// name's own folder. "" when nowhere; else also the file's size and
// modification time (a play looks at each place once).
std::string LocatePrompt(const std::string& name, int64_t& size, int64_t& modified) {
    if (SipPromptCache::Stat(name, size, modified)) return name;
    const std::string sep = "/";
    std::vector<std::string> candidates;
    if (!IsAbsolute(name)) {
        const std::string bare = DropPrefix(name);
        // The name itself was looked at already.
        if (bare != name) candidates.push_back(bare);
        // Names of one or two characters are not looked for in the folders. The folder paths are
        // relative, so they depend on the process's working directory.
        if (bare.size() > 2) {
            candidates.push_back("prompts" + sep + bare);
            candidates.push_back("recordings" + sep + bare);
        }
    } else {
        // For "/srv/app/wav/a.ulaw" the file is "a.ulaw", the folder "/srv/app/wav" and the parent
        // "/srv/app", so the next places are "/srv/app/prompts/a.ulaw" and
        // "/srv/app/recordings/a.ulaw". Both kinds of slash are accepted as separators.
        const size_t slash = name.find_last_of("/\\");
        const std::string file = name.substr(slash + 1);
        const std::string folder = name.substr(0, slash);
        const size_t up = folder.find_last_of("/\\");
        // A folder without a separator of its own, as for "/a.ulaw" where it is empty, falls back
        // to the working directory.
        const std::string parent = up == std::string::npos ? "." : folder.substr(0, up);
        candidates.push_back(parent + sep + "prompts" + sep + file);
        candidates.push_back(parent + sep + "recordings" + sep + file);
    }
    // The first hit wins, so a file in prompts hides one of the same name in recordings. Stat
    // fills size and modified for the path that is returned.
    for (const std::string& candidate : candidates)
        if (SipPromptCache::Stat(candidate, size, modified)) return candidate;
    return "";
}

// Binary mode keeps line-end translation from changing audio bytes. A file that cannot be opened
// gives an empty vector, the same as an empty file.
std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives null when the channel has no such endpoint or when it is not an RTP one, so callers test
// the result before using it.
PlatformRtp* Endpoint(ClassChannel* channel, int endpoint) {
    return dynamic_cast<PlatformRtp*>(channel->GetEndpoint(endpoint));
}

}  // namespace

// Reads the file behind a URI such as "a.ulaw?loop=true&offset=250&duration=1000" and cuts out the
// wanted part. There is no return code: data stays empty when the file is not found or nothing is
// left to play, and AddPlayBlockHook takes empty data as "No Data".
void PlatformSip::LoadFilePromptData(const std::string& uri, std::vector<char>& data, ClassChannel* channel) {
    data.clear();
    const size_t question = uri.find('?');
    const std::string name = uri.substr(0, question);
    std::string parms = question == std::string::npos ? "" : uri.substr(question + 1);
    bool loop = false;
    long offset = 0;
    long duration = 0;
    if (!parms.empty()) {
        // The separators may come escaped as in XML. Without this step the split on "&" would
        // leave names like "amp;offset", which match no parameter.
        TarnUtils::Replace(parms, "&amp;", "&", true);
        for (const std::string& piece : SplitOn(parms, "&")) {
            const std::vector<std::string> pair = SplitOn(piece, "=");
            if (pair.size() != 2) {
                channel->log(LOG_WARNING, "Ignored malformed file prompt parameter '%s' in '%s'\n", piece.c_str(),
                             uri.c_str());
                continue;
            }
            // Any value other than the exact text "true" means no loop, and a well-formed
            // parameter with an unknown name is passed over without a log line. Negative numbers
            // become 0. The offset is held in bytes from here on, while the duration stays in
            // milliseconds until wanted is computed.
            if (pair[0] == "loop") loop = pair[1] == "true";
            if (pair[0] == "offset") offset = std::max(0L, atol(pair[1].c_str())) * kBytesPerMs;
            if (pair[0] == "duration") duration = std::max(0L, atol(pair[1].c_str()));
        }
    }
    channel->log(LOG_INFO, "Loading prompt data, uri '%s', fname '%s', parms '%s', loop %d, offset %ld, duration %ld\n",
                 uri.c_str(), name.c_str(), parms.c_str(), loop ? 1 : 0, offset / kBytesPerMs, duration);
    int64_t fileSize = 0;
    int64_t modified = 0;
    const std::string path = LocatePrompt(name, fileSize, modified);
    if (path.empty()) {
        channel->log(LOG_INFO, "Failed to locate prompt file '%s'('%s')\n", name.c_str(), uri.c_str());
        return;
    }
    const std::vector<char> file = ReadAll(path);
    const long size = static_cast<long>(file.size());
    long wanted = duration * kBytesPerMs;
    // An empty file takes this branch even with loop set, because the other one divides by the
    // size.
    if (!loop || size == 0) {
        offset = std::min(offset, size);
        const long rest = size - offset;
        // A duration that runs past the end is cut to the rest of the file less one byte: with
        // 8000 bytes, an offset of 4000 and 8000 wanted, 3999 are played. If that leaves less than
        // one millisecond, the prompt is skipped and data stays empty.
        if (wanted > 0 && rest < wanted) {
            wanted = rest - 1;
            if (wanted < kBytesPerMs) {
                channel->log(LOG_INFO, "Skipping '%s' - offset beyond end\n", path.c_str());
                return;
            }
        }
        channel->log(LOG_INFO, "Looping is not enabled, len %ld, offset %ld\n", wanted, offset);
    } else {
        // When looping, an offset beyond the end wraps round: 10000 in a file of 8000 bytes starts
        // at 2000.
        offset %= size;
    }
    // No duration was given, so the play runs from the offset to the end of the file. This holds
    // for a loop too, which therefore needs a duration to repeat.
    if (wanted == 0) wanted = size - offset;
    if (offset + wanted <= size) {
        data.assign(file.begin() + offset, file.begin() + offset + wanted);
    } else {
        // Looping past the end: the tail after the offset, whole copies,
        // then as much of the head as is still wanted.
        data.reserve(static_cast<size_t>(wanted));
        data.assign(file.begin() + offset, file.end());
        int copies = 0;
        // With a file of 800 bytes, an offset of 200 and 2000 wanted, the tail gives 600, one
        // whole copy makes 1400, a second would pass 2000, and the head supplies the last 600. The
        // loop ends with less than one file length missing, so the head never reads beyond the
        // file.
        while (static_cast<long>(data.size()) + size <= wanted) {
            data.insert(data.end(), file.begin(), file.end());
            ++copies;
        }
        const long head = wanted - static_cast<long>(data.size());
        data.insert(data.end(), file.begin(), file.begin() + head);
        channel->log(LOG_INFO, "Created multichunked wave: l %ld, n %d, e %ld\n", wanted, copies, head);
    }
    channel->log(LOG_INFO, "Loaded data for file '%s', len %d\n", path.c_str(), static_cast<int>(data.size()));
}

// The coder's block size wins over the FileBlockSize option, which wins over the default. The
// result is greater than zero in each case, which AddWave needs for its loop to advance and
// AddSharedWave for its division.
int PlatformSip::PromptBlockSize() const {
    int block = atoi(Option("Sip", "FileBlockSize").c_str());
    if (block <= 0) block = kDefaultBlock;
    PlatformRtp* out = Endpoint(m_pChannel, ClassChannel::CLIENT_OUT);
    RtpCoderBase* coder = out != nullptr ? out->GetCoder() : nullptr;
    if (coder != nullptr && coder->GetBlockSize() > 0) block = coder->GetBlockSize();
    return block;
}

// Cuts the audio into one play element per block, the last one shorter: 400 bytes in blocks of 160
// become 160, 160 and 80. Each element carries the current talk item number. With a length of 0
// the terminator alone is queued, so the play still gets its end.
CRV PlatformSip::AddWave(const char* data, int length, PlatformRtp* stream) {
    if (stream == nullptr) return CRV_OK;
    const int block = PromptBlockSize();
    const int64_t first = m_nTalkBlocks;
    int chunks = 0;
    for (int at = 0; at < length; at += block) {
        ClassPlayElement* element =
            ClassPlayElement::New(data + at, std::min(block, length - at), false, std::wstring(), std::string());
        element->SetOrigin("file");
        element->SetCount(m_nTalkItem);
        stream->AddPlayElement(element);
        ++chunks;
        ++m_nTalkBlocks;
    }
    QueueTerminator(stream, length, chunks, block, first);
    return CRV_OK;
}

// Queues the whole prompt as a single element that refers to the shared audio and is told the
// block size, instead of one element per block as in AddWave. The shared pointer is moved into the
// element, so the length has to be taken before that.
CRV PlatformSip::AddSharedWave(std::shared_ptr<const std::vector<char>> audio, PlatformRtp* stream) {
    if (stream == nullptr || audio == nullptr) return CRV_OK;
    const int block = PromptBlockSize();
    const int64_t first = m_nTalkBlocks;
    const int length = static_cast<int>(audio->size());
    // Rounds up so that the block count agrees with what AddWave would produce: 400 bytes in
    // blocks of 160 count as 3.
    const int chunks = (length + block - 1) / block;
    if (length > 0) {
        ClassPlayElement* element = ClassPlayElement::NewShared(std::move(audio), 0, static_cast<size_t>(length), block);
        element->SetOrigin("file");
        element->SetCount(m_nTalkItem);
        stream->AddPlayElement(element);
        m_nTalkBlocks += chunks;
    }
    QueueTerminator(stream, length, chunks, block, first);
    return CRV_OK;
}

// Both ways of adding a wave end here. The element holds a single blank and passes true where
// audio elements pass false, which marks the end of the prompt. It must be queued after the audio,
// and its origin tells an empty prompt from a played one.
void PlatformSip::QueueTerminator(PlatformRtp* stream, int length, int chunks, int block, int64_t first) {
    ClassPlayElement* last = ClassPlayElement::New(" ", 1, true, std::wstring(), std::string());
    last->SetOrigin(length > 0 ? "file" : "empty file");
    last->SetCount(m_nTalkItem);
    stream->AddPlayElement(last);
    m_pChannel->log(LOG_VERBOSE,
                    "Added %d bytes total to rtp (at %p) in %d %d byte chunks, blocks #%lld-#%lld, talk item #%lld\n",
                    length, static_cast<void*>(stream), chunks, block, static_cast<long long>(first),
                    static_cast<long long>(m_nTalkBlocks), static_cast<long long>(m_nTalkItem));
}

CRV PlatformSip::AddNewData(char* data, int length) {
    int format = 0;
    // What is queued is the pointer the conversion returns, which need not be the start of data.
    const char* audio = TarnUtils::WaveToUlaw(data, length, format);
    return AddWave(audio, length, Endpoint(m_pChannel, ClassChannel::CLIENT_OUT));
}

CRV PlatformSip::StartPlay(const std::string& name, std::list<ClassPlayElement*>* list, TarnLock* lock) {
    m_pChannel->log(LOG_INFO, "PlatformSip::StartPlay fname '%s'\n", name.c_str());
    PlatformRtp* out = Endpoint(m_pChannel, ClassChannel::CLIENT_OUT);
    if (out != nullptr) out->StartPlay(name, list, lock);
    // The endpoint is started and the play state set before the waiting talk items are fed, so
    // their elements reach a stream that has been told of the play. An empty name gives state 3,
    // any other name state 2.
    m_pChannel->SetPlayState(name.empty() ? 3 : 2);
    FeedTalkItems();
    return CRV_OK;
}

// The talk items queued for a play are taken one by one, as each would be
// when it comes up; a prompt being fetched holds back those behind it.
void PlatformSip::FeedTalkItems() {
    // A fetch of an earlier call holds nothing back.
    if (m_bFetching.load() && m_nFetchGeneration != m_pChannel->GetCallGeneration()) m_bFetching = false;
    while (!m_bFetching.load() && m_pChannel->GetPlayListSize() > 0) AddPlayBlockHook();
}

// Sends each character as a telephone event code: the digits as 0 to 9, "*" as 10 and "#" as 11.
// The tones go to ClientOut unless where contains "ServerOut"; a null where also means ClientOut.
int PlatformSip::PlayTone(const char* digits, const char* where) {
    const bool server = where != nullptr && std::string(where).find("ServerOut") != std::string::npos;
    PlatformRtp* stream = Endpoint(m_pChannel, server ? ClassChannel::SERVER_OUT : ClassChannel::CLIENT_OUT);
    int sent = 0;
    for (const char* digit = digits; digit != nullptr && *digit != '\0'; ++digit) {
        int code = 0;
        if (*digit >= '0' && *digit <= '9') code = *digit - '0';
        if (*digit == '*') code = 10;
        if (*digit == '#') code = 11;
        // A null data pointer with the code in place of the length is how a tone is told from
        // audio here.
        if (stream != nullptr) stream->WriteData(nullptr, code);
        ++sent;
    }
    m_pChannel->log(LOG_INFO, "Sent %d digits\n", sent);
    // The event is raised even when there was no stream or no digit, so whoever waits for the
    // tones to end is not left hanging.
    m_pChannel->ProcessEvent(CE_TONES_SENT);
    return 0;
}

// Types 1 and 2 stop a play, 3 stops a voice operation through the base class, and 4 stops a
// recording. An unknown type is logged and still returns CRV_OK, so the return value does not tell
// whether anything was stopped.
CRV PlatformSip::KillVoiceOperation(int type) {
    PlatformRtp* out = Endpoint(m_pChannel, ClassChannel::CLIENT_OUT);
    switch (type) {
        case 1:
        case 2: {
            // A fetch still in flight is no longer wanted.
            m_bFetching = false;
            if (out == nullptr) return CRV_OK;
            // The queue is cleared before the end element is added; in the other order the end
            // would be thrown away with the rest and the killed play would not report its end.
            out->ClearPlayQueue();
            ClassPlayElement* last = ClassPlayElement::New(" ", 1, true, std::wstring(), std::string());
            if (type == 1) last->SetOrigin("filel");
            // The end of a killed play belongs to the talk item it cut short:
            // its owner drops the end of an earlier one.
            last->SetCount(m_nTalkItem);
            out->AddPlayElement(last);
            return CRV_OK;
        }
        case 3:
            m_pChannel->ProcessEvent(CE_VOICE_KILLED);
            PlatformBaseMedia::KillVoiceOperation(type);
            return CRV_OK;
        case 4: {
            m_pChannel->StopCallAnalysis();
            // Disarmed before the stop event goes out, so that a key pressed afterwards does not
            // end the same recording a second time through EndRecordingOnKey.
            m_bKeyEndsRecording = false;
            std::vector<std::string> items;
            // A call recording reports its two file names, a recording in state 2 reports that it
            // was not saved, and in any other state the event goes out with an empty list.
            if (m_bCallRecording) {
                // Only the recording ends: stopping the call's streams would
                // silence what the caller hears for the rest of the call.
                items = {"file name here", m_sRecordFiles[0], m_sRecordFiles[1]};
                m_bCallRecording = false;
                m_bCallRecordingStereo = false;
            } else if (m_pChannel->GetRecordState() == 2) {
                items = {"not saved", "", "Max function time"};
            }
            m_pChannel->ProcessEvent(CE_RECORD_STOPPED, &items);
            PlatformBaseMedia::KillVoiceOperation(type);
            std::string joined;
            for (const std::string& item : items) joined += (joined.empty() ? "" : " ") + item;
            m_pChannel->log(LOG_VERBOSE, "Record stream killed with '%s'\n", joined.c_str());
            return CRV_OK;
        }
        default:
            m_pChannel->log(LOG_ERROR, "Illegal kill sip voice operation %d\n", type);
            return CRV_OK;
    }
}

// Takes the next element off the channel's play list and routes it. Audio goes straight to
// ClientOut, an end-of-play mark is queued as a new end element, and anything else is a prompt
// whose name decides: an http name is fetched, a plain file comes from the shared cache, and a
// name with "?" is read and cut for this play alone.
CRV PlatformSip::AddPlayBlockHook() {
    ClassPlayElement* element = GetPlayElement(true);
    if (element == nullptr) {
        m_pChannel->log(LOG_WARNING, "Told to play nothing, ignoring ...\n");
        return CRV_OK;
    }
    // Frees the element on every way out of this method. The one exception is audio passed to
    // ClientOut, where release gives up ownership to the stream.
    std::unique_ptr<ClassPlayElement, void (*)(ClassPlayElement*)> owned(
        element, [](ClassPlayElement* taken) { ClassPlayElement::Delete(taken, 6114); });
    // A prompt is a talk item of its own: the number its owner gave it
    // (request 12), else the next one. Audio and the end of a play belong
    // to the talk item that plays now.
    const bool prompt = element->GetLength() == 0 && element->GetOrigin() != ClassChannel::kEndOfPlay;
    if (prompt) m_nTalkItem = element->GetCount() > 0 ? element->GetCount() : m_nTalkItem + 1;
    // This comes after the talk item number was moved on, so a prompt without a number gets its
    // new one while audio and end marks take the number now playing.
    if (element->GetCount() <= 0) element->SetCount(m_nTalkItem);
    m_pChannel->log(LOG_VERBOSE, "SIP Add block: len %d, talk item number %lld\n", element->GetLength(),
                    static_cast<long long>(element->GetCount()));
    PlatformRtp* out = Endpoint(m_pChannel, ClassChannel::CLIENT_OUT);
    if (element->GetLength() > 0) {
        if (out != nullptr) out->AddPlayElement(owned.release());
        return CRV_OK;
    }
    if (!prompt) {
        // Behind what ClientOut has queued or relays: reported as the end of
        // a streamed play (event 19) when it is reached.
        if (out == nullptr) return CRV_OK;
        ClassPlayElement* last = ClassPlayElement::New(" ", 1, true, std::wstring(), std::string());
        last->SetOrigin(ClassChannel::kEndOfPlay);
        last->SetCount(element->GetCount());
        // The streamer owns it from here (and may have played and freed it).
        out->AddPlayElement(last);
        m_pChannel->log(LOG_INFO, "End of play queued for talk item #%lld\n",
                        static_cast<long long>(element->GetCount()));
        return CRV_OK;
    }
    std::string name = element->GetName().empty() ? element->GetOrigin() : TarnUtils::w2s(element->GetName());
    m_sPromptName = name;
    RtpCoderBase* coder = out != nullptr ? out->GetCoder() : nullptr;
    // The prompt is looked for in the format of the endpoint's coder: "prompts/a.wav" becomes
    // "prompts/a.ulaw" when the coder's extension is "ulaw". Everything after the last dot is
    // replaced, and a name without a dot is left alone.
    if (coder != nullptr && !coder->GetExtension().empty()) {
        const size_t dot = name.find_last_of('.');
        if (dot != std::string::npos) {
            name = name.substr(0, dot + 1) + coder->GetExtension();
            m_pChannel->log(LOG_INFO, "Replaced talk item extension with '%s'\n", coder->GetExtension().c_str());
        }
    }
    if (name.rfind("http", 0) == 0) {
        // Flag and call generation are set before the request goes out, because the answer may
        // come in before GetHttpData returns. Set afterwards, the flag could stay on with no fetch
        // pending and hold back the talk items behind it.
        m_bFetching = true;
        m_nFetchGeneration = m_pChannel->GetCallGeneration();
        char* fetched = nullptr;
        int length = 0;
        // True means the answer will come through InetResponseHandler. FeedTalkItems sees the flag
        // still set and stops until then.
        if (m_pChannel->GetHttpData(name, fetched, length, &PlatformSip::InetResponseHandler, this)) return CRV_OK;
        // Answered at once (or failed): no fetch is pending.
        m_bFetching = false;
        if (fetched != nullptr && length > 0) DeliverPromptData(fetched, length);
        if (fetched != nullptr) TarnUtils::tarn_delete(fetched, true, __FILE__, __LINE__);
        return CRV_OK;
    }
    if (name.find('?') == std::string::npos) {
        // A whole file: read once for every call that plays it.
        const SipPromptCache::Prompt prompt = LoadSharedPrompt(name);
        // An empty or missing file reports the play as done when ClientOut has nothing queued.
        // While earlier audio is still waiting there, no event is raised here.
        if (prompt.fileSize > 0) {
            AddSharedWave(prompt.audio, out);
        } else if (out == nullptr || out->GetPlayQueueSize() == 0) {
            const std::vector<std::string> items = {"0", "No Data"};
            m_pChannel->ProcessEvent(CE_PLAY_FILE_DONE, &items);
        }
        return CRV_OK;
    }
    // Loop, offset and duration make the audio particular to this play, so it is built in a local
    // buffer and not taken from the shared cache.
    std::vector<char> data;
    LoadFilePromptData(name, data, m_pChannel);
    if (!data.empty()) {
        DeliverPromptData(data.data(), static_cast<int>(data.size()));
    } else if (out == nullptr || out->GetPlayQueueSize() == 0) {
        const std::vector<std::string> items = {"0", "No Data"};
        m_pChannel->ProcessEvent(CE_PLAY_FILE_DONE, &items);
    }
    return CRV_OK;
}

// Fetched prompts and those cut by parameters pass through here to the u-law conversion. Whole
// files go by way of AddSharedWave instead.
void PlatformSip::DeliverPromptData(char* data, int length) { AddNewData(data, length); }

// Returns an empty Prompt when the file is not found, which the caller recognises by its fileSize.
// The size and modification time LocatePrompt has just read are handed to the cache along with the
// path.
SipPromptCache::Prompt PlatformSip::LoadSharedPrompt(const std::string& name) {
    m_pChannel->log(LOG_INFO, "Loading prompt data, uri '%s', fname '%s', parms '', loop 0, offset 0, duration 0\n",
                    name.c_str(), name.c_str());
    int64_t size = 0;
    int64_t modified = 0;
    const std::string path = LocatePrompt(name, size, modified);
    if (path.empty()) {
        m_pChannel->log(LOG_INFO, "Failed to locate prompt file '%s'('%s')\n", name.c_str(), name.c_str());
        return {};
    }
    const SipPromptCache::Prompt prompt = SipPromptCache::Get(path, size, modified, m_PromptMemo);
    m_pChannel->log(LOG_INFO, "Looping is not enabled, len %d, offset %d\n", 0, 0);
    m_pChannel->log(LOG_INFO, "Loaded data for file '%s', len %d\n", path.c_str(), static_cast<int>(prompt.fileSize));
    return prompt;
}

namespace {
// Both counters belong to the process, not to one call, and are atomic because several channels
// and the fetcher's thread may touch them at the same time.
std::atomic<uint64_t> g_nDownloadBytes{0};
std::atomic<int64_t> g_nRemoteElements{0};
constexpr int kRemoteElementBytes = 400;
}  // namespace

uint64_t PlatformSip::DownloadedBytes() { return g_nDownloadBytes.load(); }

// Called by the fetcher with the PlatformSip that started the request as user. It does no work on
// the call itself: it takes the flag, counts the bytes, copies the data and posts the rest to the
// channel's thread, where HandleFetched runs.
void PlatformSip::InetResponseHandler(char* data, int size, void* user, int call) {
    auto* platform = static_cast<PlatformSip*>(user);
    if (platform == nullptr) return;
    // Stopping the play cleared the flag: the answer is not wanted.
    const bool wanted = platform->m_bFetching.exchange(false);
    // Counted before it is known whether the answer is still of use, so cancelled downloads are in
    // the total as well.
    if (size > 0) g_nDownloadBytes += static_cast<uint64_t>(size);
    // The fetcher frees its buffer when this returns: the channel's thread
    // gets a copy.
    std::vector<char> copy;
    if (data != nullptr && size > 0) copy.assign(data, data + size);
    platform->PostToChannel([platform, copy = std::move(copy), size, call, wanted] {
        platform->HandleFetched(copy, size, call, wanted);
    });
}

// Decides what becomes of a fetched prompt. The flag was already cleared by InetResponseHandler,
// so FeedTalkItems at the end can go on, and it stops again if the next item is another http
// prompt.
void PlatformSip::HandleFetched(const std::vector<char>& data, int size, int call, bool wanted) {
    const uint64_t current = m_pChannel->GetCallGeneration();
    // The check for an older call comes first and raises no event, since a "play done" would
    // otherwise reach the call that now uses the channel.
    if (m_nFetchGeneration != current) {
        m_pChannel->log(LOG_INFO, "Inet retrievel for old call: %d-%d - ignoring\n", call, static_cast<int>(current));
        return;
    }
    if (!wanted) {
        m_pChannel->log(LOG_INFO, "Async inet request canceled, discarding data\n");
        const std::vector<std::string> items = {"0", "Download cancelled"};
        m_pChannel->ProcessEvent(CE_PLAY_FILE_DONE, &items);
        return;
    }
    if (size <= 0 || data.empty()) {
        const std::vector<std::string> items = {"0", "No Data"};
        m_pChannel->ProcessEvent(CE_PLAY_FILE_DONE, &items);
    } else {
        // The delivery takes a writable buffer while data is const here, hence the copy.
        std::vector<char> audio = data;
        DeliverPromptData(audio.data(), static_cast<int>(audio.size()));
    }
    m_pChannel->log(LOG_INFO, "Async Inet download ended, %d bytes\n", size);
    // The talk items held back behind the fetch go on.
    FeedTalkItems();
}

// Feeds audio from another media source to ClientOut as it arrives. The end of the stream is a
// call of its own with null data or a length of 0 or less, and that is when the end element is
// queued, not after each piece as in AddWave.
void PlatformSip::HandleMediaData(PlatformBaseMedia* media, const char* data, int length) {
    ClassChannel* channel = media != nullptr ? media->GetChannel() : nullptr;
    if (channel == nullptr) return;
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    if (out == nullptr) return;
    if (length <= 0 || data == nullptr) {
        ClassPlayElement* last = ClassPlayElement::New(" ", 1, true, std::wstring(), std::string());
        out->AddPlayElement(last);
        channel->log(LOG_INFO, "Added last remote stream element #%lld\n",
                     static_cast<long long>(g_nRemoteElements.fetch_add(1) + 1));
        return;
    }
    // A piece of 1000 bytes becomes elements of 400, 400 and 200 bytes. The running number in the
    // log counts remote elements of the whole process, starting at 1.
    for (int at = 0; at < length; at += kRemoteElementBytes) {
        const int size = std::min(kRemoteElementBytes, length - at);
        out->AddPlayElement(ClassPlayElement::New(data + at, size, false, std::wstring(), std::string()));
        channel->log(LOG_VERBOSE, "Added remote stream element #%lld for client, len %d, left %d\n",
                     static_cast<long long>(g_nRemoteElements.fetch_add(1) + 1), size, length - at - size);
    }
}

// The call's end on its endpoints: nothing left to play, every session
// ended (a prompt a short call never finished does not wait for the next).
void PlatformSip::CleanupEndpoints() {
    // A fetch that answers after this point finds the flag cleared and is treated as not wanted.
    m_bFetching = false;
    PlatformRtp* clientOut = Endpoint(m_pChannel, ClassChannel::CLIENT_OUT);
    PlatformRtp* serverOut = Endpoint(m_pChannel, ClassChannel::SERVER_OUT);
    PlatformRtp* clientIn = Endpoint(m_pChannel, ClassChannel::CLIENT_IN);
    PlatformRtp* serverIn = Endpoint(m_pChannel, ClassChannel::SERVER_IN);
    // Both outgoing endpoints are marked as not playing before any of the sessions is taken down.
    for (PlatformRtp* out : {clientOut, serverOut}) {
        if (out != nullptr) out->m_bPlaying = false;
    }
    if (clientOut != nullptr) {
        clientOut->ClearPlayQueue();
        clientOut->CleanupCall(true);
        clientOut->EndSession(nullptr);
    }
    if (clientIn != nullptr) {
        clientIn->CleanupCall(true);
        clientIn->EndSession(nullptr);
    }
    if (serverOut != nullptr) {
        serverOut->EndSession(nullptr);
        serverOut->CleanupCall(true);
        serverOut->ClearPlayQueue();
    }
    if (serverIn != nullptr) {
        serverIn->EndSession(nullptr);
        serverIn->CleanupCall(true);
    }
}

// Letter case does not matter. Any value other than "true" keeps InitRtpStream from starting
// streams.
bool PlatformSip::MediaExpected() const { return Lower(Option("Sip", "Middleman")) == "true"; }

// Begins the RTP session of the endpoint named by streamText. Null texts are read as empty.
// Streams left out by configuration or by the host address return CRV_OK, as that is no failure;
// CRV_FAILED means that the name led to no RTP endpoint.
CRV PlatformSip::InitRtpStream(const char* hostText, int port, const char* streamText, int blockSize,
                               const char* payloadText) {
    const std::string host = hostText != nullptr ? hostText : "";
    const std::string stream = streamText != nullptr ? streamText : "";
    const std::string payload = payloadText != nullptr ? payloadText : "";
    if (!MediaExpected()) {
        m_pChannel->log(LOG_INFO, "Rtp stream not started due to config option Sip/Rtp\n");
        return CRV_OK;
    }
    // This address names no real peer, so there is nowhere to send audio.
    if (host == "0.0.0.0") {
        m_pChannel->log(LOG_INFO, "Rtp stream not initialized - host 0.0.0.0\n");
        return CRV_OK;
    }
    auto* endpoint = dynamic_cast<PlatformRtp*>(m_pChannel->GetAudioPlatform(stream));
    if (endpoint == nullptr) {
        m_pChannel->log(LOG_INFO, "Failed to initialize rtp stream for '%s'\n", stream.c_str());
        return CRV_FAILED;
    }
    TarnParameters params(__FILE__, __LINE__);
    // The items are read by position, so their order must match what Rtp expects for the command
    // in the first one.
    params.m_Items = {"BeginSession", stream, host, std::to_string(port), std::to_string(blockSize), payload};
    m_pChannel->log(LOG_INFO, "Initializing %s rtp stream - '%s:%d' at %p\n", stream.c_str(), host.c_str(), port,
                    static_cast<void*>(endpoint));
    endpoint->Rtp(&params);
    // Streaming starts after the session has begun, and for the two client streams alone. The
    // server streams get their session here without this call.
    if (stream == "ClientOut" || stream == "ClientIn") endpoint->StartStreaming(false);
    return CRV_OK;
}

CRV PlatformSip::StartRecord(TarnParameters* params) {
    PlatformBaseMedia::StartRecord(params);
    const std::string text = params != nullptr ? params->GetAsString() : "";
    const size_t beep = text.find("beep=");
    // The length check keeps a text that ends in "beep=" from being read past its end. The beep is
    // queued with a name and no data, the form AddPlayBlockHook takes for a prompt.
    if (beep != std::string::npos && beep + 5 < text.size() && text[beep + 5] == '1') {
        const std::string prompt = "prompts/beep.ulaw";
        m_pChannel->AddPlayElement(nullptr, 0, false, std::wstring(prompt.begin(), prompt.end()), "");
    }
    m_bDtmfTerm = true;
    m_bKeyEndsRecording = false;
    // The options are the sixth item. Without it the method ends here with m_bKeyEndsRecording
    // still false, so EndRecordingOnKey leaves this recording alone even though m_bDtmfTerm is
    // true.
    if (params == nullptr || params->m_Items.size() <= 5) return CRV_OK;
    // For "finalsilence:3000,dtmfterm:false" this starts an analysis with "3000-3000" and keeps
    // keys from ending the recording. Pieces that are not a name and a value are passed over.
    for (const std::string& piece : SplitOn(params->m_Items[5], ",")) {
        const std::vector<std::string> pair = SplitOn(piece, ":");
        if (pair.size() != 2) continue;
        if (pair[0] == "finalsilence") {
            // The window of the final silence: one mark per 5 ms.
            const int ms = atoi(pair[1].c_str());
            m_pChannel->StartCallAnalysis(2, std::to_string(ms) + "-" + std::to_string(ms));
        } else if (pair[0] == "dtmfterm") {
            m_bDtmfTerm = pair[1] == "true";
            m_pChannel->log(LOG_INFO, "dtmfterm set to %d for recording\n", m_bDtmfTerm ? 1 : 0);
        }
    }
    // Armed once all options are read, since dtmfterm may stand anywhere in the list.
    m_bKeyEndsRecording = m_bDtmfTerm;
    return CRV_OK;
}

// Ends a recording at the first key, provided StartRecord armed it and the channel is in record
// state 2. The digit is looked at but not taken, so it remains for the channel's handler.
void PlatformSip::EndRecordingOnKey() {
    unsigned char code = 0;
    // The event's digit is the buffer's first until the channel's handler takes it.
    if (!m_bKeyEndsRecording || m_pChannel->GetRecordState() != 2 || !m_pChannel->PeekDigit(code)) return;
    const char keys[] = "0123456789*#";
    // Codes 10 and 11 map to "*" and "#", and higher ones are reported as "?" to stay within the
    // table.
    const std::string key(1, code < 12 ? keys[code] : '?');
    // Flag, analysis and record state are settled before the event goes out, so its handler sees a
    // recording that has ended and a further key does nothing here.
    m_bKeyEndsRecording = false;
    m_pChannel->StopCallAnalysis();
    m_pChannel->SetRecordState(1);
    m_pChannel->log(LOG_INFO, "Recording ended by the key '%s'\n", key.c_str());
    const std::vector<std::string> items = {"not saved", key, "DTMF"};
    m_pChannel->ProcessEvent(CE_RECORD_STOPPED, &items);
}

// Looks for the first item that contains "call_analysis" and starts the analysis with its value.
// "call_analysis:4000-1500" brings its own numbers, while a bare "call_analysis" takes them from
// the CallAnalysis option.
void PlatformSip::StartCallAnalysis(TarnParameters* params) {
    std::string item;
    if (params != nullptr) {
        for (const std::string& candidate : params->m_Items) {
            if (candidate.find("call_analysis") != std::string::npos) {
                item = candidate;
                break;
            }
        }
    }
    if (item.empty()) {
        m_pChannel->log(LOG_INFO, "No call analysis requested\n");
        return;
    }
    const std::vector<std::string> parts = SplitOn(item, ":");
    if (parts.size() > 2) {
        m_pChannel->log(LOG_WARNING, "Illegal call analysis data provided: '%s'\n", item.c_str());
        return;
    }
    std::string value = parts.size() == 2 ? parts[1] : Option("Sip", "CallAnalysis");
    // Reached with an empty option, and also for "call_analysis:" with nothing after the colon,
    // which does not consult the option.
    if (value.empty()) value = "5000-2000";
    m_pChannel->log(LOG_INFO, "Call analysis data provided: '%s'\n", value.c_str());
    const std::vector<std::string> numbers = SplitOn(value, "-");
    const auto isNumber = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    // Exactly two runs of digits are accepted. "5000" gives one piece and "5000--2000" three with
    // an empty one in the middle, so both are refused and no analysis starts.
    if (numbers.size() != 2 || !isNumber(numbers[0]) || !isNumber(numbers[1])) {
        m_pChannel->log(LOG_WARNING, "Illegal call analysis parameters provided: '%s'\n", value.c_str());
        return;
    }
    m_pChannel->StartCallAnalysis(4, value);
}
