// What a session says (see VxiTalk.h): speech items go to the MRCP
// synthesizer as SPEAK requests, platform file items to the call handler
// as play elements, wave items are played from memory; fillers wait for
// their delays; barge-in stops what plays.
#include "VxiTalk.h"

#include <algorithm>

#include <curl/curl.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ClassChannel.h"
#include "ClassPlayElement.h"
#include "ClassControllerBase.h"
#include "ClassGlobals.h"
#include "Manager.h"
#include "TarnUtils.h"
#include "VeskVxiPrompt.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "VxiTalkItem.h"
#include "VxiWaveData.h"
#include "platform/Clock.h"

namespace {

// Upper bound for WaitForSpeechToEnd in whole seconds; after it the page goes on even if something
// still counts as talking.
constexpr long kSpeechWaitSeconds = 300;
// The long wait is cut into slices, so a hangup or the end of the transaction is noticed within
// five seconds even when no end event arrives.
constexpr uint32_t kSpeechSliceMs = 5000;
// Least distance between two stop requests for the same play; ExecuteTalkItem resets the clock
// when a new item goes out.
constexpr long kKillSpacingSeconds = 2;
// Affects logging only. The time is compared in whole seconds, so the line appears from three
// seconds on.
constexpr long kSlowTalkSeconds = 2;
constexpr int kNewPagePauseMs = 50;
constexpr uint32_t kSpeechSettleMs = 10;
constexpr uint32_t kNextItemWaitMs = 500;

bool Has(const std::wstring& text, const wchar_t* piece) { return text.find(piece) != std::wstring::npos; }

std::wstring Trimmed(const std::wstring& text) {
    return TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(text, true), false);
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool IsSpeechServer(const RemoteService& service) { return service.GetType() == RemoteService::kSpeechServer; }

constexpr int kElementTag = 15902;

// The scheme of a name in lower case, "" for none (one letter before the
// colon is a drive).
std::string SchemeOf(const std::string& name) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos || colon < 2 || !isalpha(static_cast<unsigned char>(name[0]))) return "";
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // Any other character before the colon means it belongs to a path: "a/b:c" has no scheme.
        if (!isalnum(c) && c != '+' && c != '-' && c != '.') return "";
        scheme += static_cast<char>(tolower(c));
    }
    return scheme;
}

bool IsRemote(const std::string& name) {
    const std::string scheme = SchemeOf(name);
    return scheme == "http" || scheme == "https";
}

// A name without a scheme against a base from the network, by RFC 3986
// ("/x" on "http://h/a/p.vxml" is "http://h/x"); "" when it makes no URL.
std::string ResolveRemote(const std::string& base, const std::string& name) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    // Setting a URL on a handle that already holds one makes libcurl resolve the second against
    // the first, so the base has to be set before the name.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, name.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return "";
    }
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "";
    std::string resolved = text;
    curl_free(text);
    // The result is checked again, so a name that resolves to something other than http or https
    // comes back as "".
    return IsRemote(resolved) ? resolved : "";
}

// A local prompt stays in the folders the link and the call handler read:
// the pages' folder and the prompts and recordings folders of the working
// folder; a bare name is a prompt the call handler looks for there.
bool InPromptFolders(const std::string& name) {
    namespace fs = std::filesystem;
    std::string path = name;
    for (const char* prefix : {"platform://", "platform:", "file://", "file:", "local:"}) {
        if (TarnUtils::ToLower(path.substr(0, strlen(prefix))) == prefix) {
            path.erase(0, strlen(prefix));
            break;
        }
    }
    // Both the whole name and the part before a '?' must pass. "prompts/a.wav?/../../../x"
    // normalizes to "../x" and is refused, though "prompts/a.wav" alone would do.
    for (const std::string& piece : {path, path.substr(0, path.find('?'))}) {
        // Normalizing works on the text alone, so the file need not exist. "prompts/../a.wav"
        // becomes "a.wav".
        fs::path normal = fs::path(piece).lexically_normal();
        const bool absolute = normal.is_absolute();
        if (absolute) {
            std::error_code error;
            // An absolute path is judged by where it lies under the working folder. If that folder
            // cannot be read, the result is empty and the name is refused below.
            normal = normal.lexically_relative(fs::current_path(error));
        }
        if (normal.empty() || *normal.begin() == "..") return false;
        // The bare-name exception holds for relative names only. An absolute path to a file
        // directly in the working folder also shrinks to one part, but goes on to the folder check
        // and fails it.
        if (!absolute && std::distance(normal.begin(), normal.end()) == 1) continue;
        const fs::path first = *normal.begin();
        if (first != "vxml_scripts" && first != "prompts" && first != "recordings") return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

VxiTalk::VxiTalk(VxiSession& session) : m_Session(session) {}

// Items marked as started are left alone because StartTalking deletes the one it is executing; the
// queue owns the rest.
VxiTalk::~VxiTalk() {
    for (VxiTalkItem* item : m_TalkQueue) {
        if (!item->m_bStarted) delete item;
    }
    delete m_pWaveData;
    DropStreamedIn();
}

// The response strings share one lock and are handed out as copies, so a caller keeps a steady
// text while another thread sets a new one.
std::string VxiTalk::GetSynthResponse() {
    std::lock_guard<std::mutex> hold(m_ResponseLock);
    return m_sSynthResponse;
}

void VxiTalk::SetSynthResponse(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_ResponseLock);
    m_sSynthResponse = text;
}

std::string VxiTalk::GetCompletion() {
    std::lock_guard<std::mutex> hold(m_ResponseLock);
    return m_sCompletion;
}

void VxiTalk::SetCompletion(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_ResponseLock);
    m_sCompletion = text;
}

std::string VxiTalk::GetPromptHeaders() {
    std::lock_guard<std::mutex> hold(m_ResponseLock);
    return m_sPromptHeaders;
}

void VxiTalk::SetPromptHeaders(const std::string& headers) {
    std::lock_guard<std::mutex> hold(m_ResponseLock);
    m_sPromptHeaders = headers;
}

void VxiTalk::SetSpeakCapability(const std::string& capability) {
    std::lock_guard<std::mutex> hold(m_ResponseLock);
    m_sSpeakCapability = capability;
}

// Brings the play state back to that of a fresh session, so nothing of one call reaches the next.
// The last TTS encoding, the prompt headers and the speak capability are not touched here.
void VxiTalk::ClearAfterTransaction() {
    for (std::atomic<int>* number : {&m_nSpeakSeq, &m_nMaxSpeakSeq, &m_nBargeSeq}) *number = 0;
    m_nLastFileItem = 0;
    m_nKilledFileItem = 0;
    for (std::atomic<bool>* flag :
         {&m_bWaveStreaming, &m_bTalkingLocal, &m_bSpeakingMrcp, &m_bBargeableNow, &m_bKillFiller})
        *flag = false;
    m_nFillerState = FILLER_NONE;
    // Zero stands for "no kill yet", so the first barge-in of the next call is not held back by
    // the spacing.
    m_nLastKill = 0;
    DropStreamedIn();
    ClearTalkQueue();
    SetCompletion("");
    {
        std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
        m_PlayingFiles.clear();
    }
    DeleteWaveData(4);
}

void VxiTalk::SetSpeakSeqs(int maxSpeak, int barge) {
    m_nMaxSpeakSeq = maxSpeak;
    m_nBargeSeq = barge;
}

// ---------------------------------------------------------------------------
// The queue

VxiTalkItem* VxiTalk::AddTalkItem(const std::wstring& given, bool atFront, bool bargeable, int bargeableDelay,
                                     int initialDelay, const std::string& headers, bool addToQueue,
                                     const VXIMap* properties) {
    // Null comes back for a hangup, blank text, a refused name or audio that cannot be loaded.
    // Otherwise the item belongs to the queue if addToQueue is set, and to the caller if not.
    if (m_Session.IsHangup()) return nullptr;
    std::string baseAttribute;
    const std::string base = VxiSession::GetProperty(properties, L"base");
    // Two separate properties: "base" goes into the xml:base attribute of the text, while the key
    // with a leading space is the base that names are resolved against.
    const std::string docBase = VxiSession::GetProperty(properties, L" base");
    if (properties != nullptr) baseAttribute = "xml:base=\"" + base + "\"";
    // The defaults differ: builtin_speak holds unless it is exactly "false", server_speak only
    // when it is exactly "true".
    const bool builtinSpeak = VxiSession::GetProperty(properties, L"builtin_speak") != "false";
    const bool serverSpeak = VxiSession::GetProperty(properties, L"server_speak") == "true";
    std::wstring text = Trimmed(given);
    if (text.empty()) return nullptr;
    // Text without markup is made a document: "Hello" becomes a speak element around "Hello",
    // carrying the xml:base attribute when properties were given.
    if (text.find(L'<') == std::wstring::npos) {
        text = L"<?xml version='1.0'?><speak " + TarnUtils::t2w(baseAttribute) + L">" + text + L"</speak>";
    }
    std::string encoding = VxiSession::GetProperty(properties, L"tts_encoding");
    {
        // An encoding given once sticks: later items that name none take over the last one, from
        // whichever page it came.
        std::lock_guard<std::mutex> hold(m_EncodingLock);
        if (!encoding.empty()) {
            m_sTtsEncoding = encoding;
        } else {
            encoding = m_sTtsEncoding;
        }
    }
    if (!encoding.empty()) {
        const size_t version = text.find(L"version='1.0'");
        if (version != std::wstring::npos) {
            // 13 is the length of version='1.0', so the encoding lands right behind the version,
            // where the XML declaration requires it. A declaration written with double quotes is
            // not matched and stays as it is.
            text.insert(version + 13, L" encoding=\"" + TarnUtils::t2w(encoding) + L"\" ");
        }
    }
    auto* item = new VxiTalkItem(&m_Session, text, bargeable, bargeableDelay, initialDelay, headers);
    m_Session.log(10590, "Constructed new talk item #%lld at %p, type %d, '%s'\n", static_cast<long long>(item->GetNumber()),
        static_cast<void*>(item), item->m_nKind, item->GetAsString().c_str());
    RemoteService found;
    const bool speechService = m_Session.GetManager()->FindRemote({"Speak"}, found, &m_Session, false) != nullptr;
    const bool speechServer = speechService && IsSpeechServer(found);
    // False in just one case: a speech server offers Speak and the page switched builtin_speak
    // off. Audio tags with a src are then left to that server.
    const bool filesToCallHandler = !(speechServer && !builtinSpeak);
    if (filesToCallHandler) m_Session.log(10590, "File/uri talk item will be sent to call handler\n");
    int loaded = 0;
    if (!serverSpeak && (Has(text, L"platform://") || Has(text, L"file://") ||
                         (Has(text, L"src=\"") && Has(text, L"<audio") && filesToCallHandler))) {
        item->m_sText = ConvertToAbsolute(properties, item->m_sText);
        TarnUtils::Replace(item->m_sText, L"file://", L"platform://", true);
        item->m_nKind = VxiTalkItem::KIND_FILE;
    } else if (Has(text, L"<mark")) {
        // No audio is loaded for a mark. The item takes its place in the queue, and PlayWave
        // passes over one that holds no audio.
        item->m_nKind = VxiTalkItem::KIND_WAVE;
    } else if (Has(text, L"local:")) {
        item->m_nKind = VxiTalkItem::KIND_WAVE;
        loaded = item->LoadAudio(docBase);
    } else if (speechServer) {
        item->m_nKind = VxiTalkItem::KIND_SPEECH;
        item->m_sText = ConvertToAbsolute(properties, item->m_sText);
    } else if (!Has(text, L"src=")) {
        // Plain text becomes a speech item even when no speech server was found; StartTalking
        // skips it at its turn if there is still no Speak service.
        item->m_nKind = VxiTalkItem::KIND_SPEECH;
        item->m_sText = ConvertToAbsolute(properties, item->m_sText);
    } else {
        item->m_nKind = VxiTalkItem::KIND_WAVE;
        loaded = item->LoadAudio(docBase);
    }
    // ConvertToAbsolute empties the text when it refuses a name, and that ends the item here.
    if (item->m_sText.empty()) {
        m_Session.log(10590, "!Talk item #%lld refused, will not add item\n", static_cast<long long>(item->GetNumber()));
        delete item;
        return nullptr;
    }
    if (loaded != 0) {
        m_Session.log(10590, "!Unable to get voice data for '%s', will not add item\n", item->GetAsString().c_str());
        delete item;
        return nullptr;
    }
    // The level is asked first so that the property map is not turned into text for a line nobody
    // logs.
    if (m_Session.Logs(10590, LOG_INFO))
        m_Session.log(10590, "Added talk item #%lld '%s' at %p, props '%s', type %d\n",
                      static_cast<long long>(item->GetNumber()), item->GetAsString().c_str(), static_cast<void*>(item),
                      VxiSession::GetVXIMapAsString(properties).c_str(), item->m_nKind);
    if (addToQueue) QueueTalkItem(item, atFront);
    return item;
}

void VxiTalk::QueueTalkItem(VxiTalkItem* item, bool atFront) {
    std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
    if (atFront) {
        m_TalkQueue.push_front(item);
    } else {
        m_TalkQueue.push_back(item);
    }
}

// With remove the item becomes the caller's to delete. Without it the pointer is still the queue's
// and may be deleted by the next clear or play.
VxiTalkItem* VxiTalk::GetTalkItem(bool remove) {
    std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
    if (m_TalkQueue.empty()) return nullptr;
    VxiTalkItem* item = m_TalkQueue.front();
    if (remove) m_TalkQueue.pop_front();
    return item;
}

size_t VxiTalk::GetTalkQueueLength() {
    std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
    return m_TalkQueue.size();
}

// Marks what is queued now; an item added afterwards needs its own activation. Playing starts with
// the next call of StartTalking, not here.
void VxiTalk::ActivateQueue() {
    std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
    for (VxiTalkItem* item : m_TalkQueue) item->m_bReady = true;
    const long long last = m_TalkQueue.empty() ? 0 : static_cast<long long>(m_TalkQueue.back()->GetNumber());
    m_Session.log(10590, "Activated queue up to item %lld\n", last);
}

void VxiTalk::ClearTalkQueue() {
    std::string numbers;
    size_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
        count = m_TalkQueue.size();
        for (VxiTalkItem* item : m_TalkQueue) {
            numbers += std::to_string(item->GetNumber()) + ",";
            // A started item is in the hands of StartTalking, which may have led here through
            // ExecuteTalkItem. It leaves the queue undeleted, and StartTalking deletes it on
            // finding it gone from the front.
            if (!item->m_bStarted) delete item;
        }
        m_TalkQueue.clear();
    }
    m_Session.log(10590, "Cleared talk queue, %d items '%s'\n", static_cast<int>(count), numbers.c_str());
}

void VxiTalk::MakeReady(VxiTalkItem* item) {
    std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
    item->m_bReady = true;
}

// Hands over the texts that ExecuteTalkItem kept from the last file item. Because this swaps, the
// caller's strings must be empty on entry: their old content would become the stored texts.
void VxiTalk::TakePromptTexts(std::wstring& failText, std::wstring& endText) {
    std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
    endText.swap(m_sEndText);
    failText.swap(m_sFailText);
}

// One item that may not be barged, or one filler, protects the whole queue. An empty queue counts
// as bargeable.
bool VxiTalk::QueueBargeable() {
    std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
    for (VxiTalkItem* item : m_TalkQueue) {
        if (!item->m_bBargeable || item->IsFiller()) return false;
    }
    return true;
}

// Every name of the first src: a page from the network names what is on
// the network (its relative names resolve against its base) and the
// platform's own prompts; a local page names local prompts in the prompt
// folders. Anything else refuses the whole text: "" comes back.
std::wstring VxiTalk::ConvertToAbsolute(const VXIMap* properties, const std::wstring& text) {
    // Text without a src, or with an unclosed one, has no name to convert and comes back
    // unchanged. Only the first src is looked at.
    const size_t src = text.find(L"src=\"");
    if (src == std::wstring::npos) return text;
    const size_t start = src + 5;
    const size_t end = text.find(L'"', start);
    if (end == std::wstring::npos) return text;
    const std::string base = VxiSession::GetProperty(properties, L" base");
    std::wstring joined;
    for (const std::wstring& name : TarnUtils::Split(text.substr(start, end - start), std::wstring(L","))) {
        const std::string given = TarnUtils::w2t(name);
        const std::string scheme = SchemeOf(given);
        std::string absolute = given;
        const char* refused = nullptr;
        if (!IsRemote(base)) {
            absolute = TarnUtils::w2t(TarnUtils::GetAbsoluteUri(name, base));
            // A local page may also name something on the network; only a result that is still
            // local has to lie in the prompt folders.
            if (!IsRemote(absolute) && !InPromptFolders(absolute)) refused = "it leaves the prompt folders";
        } else if (scheme.empty()) {
            absolute = ResolveRemote(base, given);
            if (absolute.empty()) refused = "it makes no URL against the page's base";
        } else if (scheme == "file") {
            refused = "a page from the network may not name a local file";
        } else if ((scheme == "platform" || scheme == "local") && !InPromptFolders(given)) {
            refused = "it leaves the prompt folders";
        }
        if (refused != nullptr) {
            m_Session.log(10590, "!Prompt '%s' refused, %s, base '%s'\n", given.c_str(), refused, base.c_str());
            // One refused name drops the whole list, so a prompt is not played with a piece
            // missing. AddTalkItem takes the empty text as a refusal.
            return std::wstring();
        }
        m_Session.log(10590, "Converted relative '%s' to '%s' base '%s'\n", given.c_str(), absolute.c_str(), base.c_str());
        joined += (joined.empty() ? L"" : L",") + TarnUtils::t2w(absolute);
    }
    return text.substr(0, start) + joined + text.substr(end);
}

bool VxiTalk::ParseFileSpeakRequest(const std::wstring& text, std::wstring& files, std::wstring& failText,
                                       std::wstring& endText) {
    // The results are cleared first, so nothing of an earlier item is left in them when this
    // returns false.
    files.clear();
    failText.clear();
    endText.clear();
    const size_t src = text.find(L"src=\"");
    if (src == std::wstring::npos) return false;
    const size_t end = text.find(L'"', src + 5);
    if (end == std::wstring::npos) return false;
    // In an audio element with src="a.wav,b.wav" that encloses "Sorry" and is followed by "Bye",
    // the files are "a.wav,b.wav", the fail text is "Sorry" and the end text is "Bye".
    files = text.substr(src + 5, end - src - 5);
    const size_t closing = text.find(L"</audio>", end);
    const size_t open = text.find(L'>', end);
    // Fail text needs a closing audio tag behind the end of the opening one; a self-closed element
    // standing alone has none.
    if (closing != std::wstring::npos && open != std::wstring::npos && open < closing) {
        failText = text.substr(open + 1, closing - open - 1);
    }
    size_t after = std::wstring::npos;
    if (closing != std::wstring::npos) {
        // 8 is the length of the closing audio tag; the end text starts right behind it. Without
        // such a tag the search goes on for "/>", which is 2 long.
        after = closing + 8;
    } else {
        const size_t slash = text.find(L"/>", end);
        if (slash == std::wstring::npos) return false;
        after = slash + 2;
    }
    const size_t speakEnd = text.find(L"</speak>", after);
    // The end text stops at the closing speak tag, or runs to the end of the text when that tag is
    // absent.
    endText = text.substr(after, speakEnd == std::wstring::npos ? std::wstring::npos : speakEnd - after);
    failText = Trimmed(failText);
    endText = Trimmed(endText);
    return true;
}

// ---------------------------------------------------------------------------
// The player

void VxiTalk::StartTalking() {
    m_Session.log(10590, "StartTalking: entry, q %d\n", static_cast<int>(GetTalkQueueLength()));
    // The lock order is start lock, then queue lock. A caller that already holds m_TalkQueueLock
    // must let go of it before calling StartTalking, or two threads can wait for each other. The
    // lock is recursive because StartTalkingAfterEndpointChange calls in while holding it.
    std::lock_guard<std::recursive_mutex> start(m_TalkStartLock);
    m_Session.log(10590, "StartTalking: got in\n");
    // What is queued stays there while something plays. It goes out only when StartTalking is
    // called again after the talking flags are cleared.
    if (m_bTalkingLocal || m_bSpeakingMrcp) {
        m_Session.log(10590, "StartTalking: talking - return\n");
        return;
    }
    if (m_Session.Endpoints().State() != VxiState::Ready) {
        m_Session.log(10590, "StartTalking: in state transition (%d)- will wait\n", m_Session.m_nState.load());
        return;
    }
    const int64_t entered = tarn::plat::Clock::MonoMillis();
    {
        // Held over the whole loop, the submits included, so no other thread can change the queue
        // between looking at the front item and removing it.
        std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
        int previousKind = -1;
        bool first = true;
        for (;;) {
            VxiTalkItem* item = m_TalkQueue.empty() ? nullptr : m_TalkQueue.front();
            // The front item alone decides: if it is not ready, items behind it wait even when
            // they are.
            if (item == nullptr || !item->m_bReady) {
                m_Session.log(10590, "Nothing more to play or not ready, item at %p\n", static_cast<void*>(item));
                break;
            }
            m_Session.log(10590, "StartTalking: next ti at %p, #%lld, ready %d\n", static_cast<void*>(item),
                static_cast<long long>(item->GetNumber()), item->m_bReady ? 1 : 0);
            const bool speech = item->m_nKind == VxiTalkItem::KIND_SPEECH;
            if (speech && !m_Session.GetVxiClient()->HasSpeakService()) {
                // Nothing in the process speaks: the call goes on without
                // the text, as if it had not been there.
                m_Session.log(10590, "!No service offers Speak, text prompt skipped: '%s'\n", item->GetAsString().c_str());
                m_TalkQueue.pop_front();
                delete item;
                continue;
            }
            // Set before ExecuteTalkItem so that a ClearTalkQueue reached from there does not
            // delete the item still in use. Every path that leaves the item in the queue sets it
            // back.
            item->m_bStarted = true;
            // Several items go out in one pass only if they mix well. File after file, speech
            // after speech and a wave after a file go on; speech next to another kind, or anything
            // after a wave, waits for a later pass.
            if (!first && (speech != (previousKind == VxiTalkItem::KIND_SPEECH) ||
                           previousKind == VxiTalkItem::KIND_WAVE)) {
                m_Session.log(10590, "StartTalking: interrupting %d,%d\n", previousKind, item->m_nKind);
                item->m_bStarted = false;
                break;
            }
            m_Session.log(10590, "Next talk item #%lld - %s/%d - '%s'\n", static_cast<long long>(item->GetNumber()),
                speech ? "mrcp" : "ops", item->m_nKind, item->GetAsString().c_str());
            // An old end event is cleared before new speech starts, but not while a thread is
            // still blocked on the event and has not been released.
            if (!(m_SpeechEndEvent.IsWaiting() && !m_SpeechEndEvent.IsReleased())) m_SpeechEndEvent.Clean(10590);
            if (item->m_nKind == VxiTalkItem::KIND_FILE) {
                std::wstring files;
                std::wstring fail;
                std::wstring end;
                ParseFileSpeakRequest(item->m_sText, files, fail, end);
                // Fail or end text may have to be spoken before the next item, so the loop stops
                // behind this one and the following items wait.
                if (!fail.empty() || !end.empty()) item->m_bFailOrAfter = true;
                // An item with fail text has to start a pass. The stored texts hold one item's at
                // a time, and the items before it must be finished first.
                if (!fail.empty() && !first) {
                    m_Session.log(10590, "Item has failed text, will wait for completion of previous\n");
                    item->m_bStarted = false;
                    break;
                }
            }
            // False means the item did not go out: a filler is waiting or playing, the speak
            // endpoint is still changing, or it could not be set.
            if (!ExecuteTalkItem(item)) {
                m_Session.log(10590, "Leaving talk item #%lld\n", static_cast<long long>(item->GetNumber()));
                // The queue may have been cleared meanwhile: an item no
                // longer in it is the player's to delete.
                if (m_TalkQueue.empty() || m_TalkQueue.front() != item) {
                    delete item;
                } else {
                    item->m_bStarted = false;
                }
                break;
            }
            m_TalkQueue.pop_front();
            // The flag and the kind are read before the item is deleted, as the checks below still
            // need them.
            const bool stop = item->m_bFailOrAfter;
            previousKind = item->m_nKind;
            delete item;
            first = false;
            if (stop) {
                m_Session.log(10590, "Talk item has fail or after text, so not sending next\n");
                break;
            }
            // A filler goes out alone, so that whatever follows can replace it.
            if (m_nFillerState.load() != FILLER_NONE) {
                m_Session.log(10590, "Submitted filler item, wait until done with it.\n");
                break;
            }
        }
    }
    const int64_t spent = (tarn::plat::Clock::MonoMillis() - entered) / 1000;
    if (spent > kSlowTalkSeconds) m_Session.log(10590, "!In StartTalking - spent %ld sec\n", static_cast<long>(spent));
    m_Session.log(10590, "StartTalking: exit with work\n");
}

void VxiTalk::NotePlayingFiles(int64_t item, const std::wstring& files) {
    std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
    // Entries are added in the order the items go out; TakePlayedFiles relies on the numbers
    // rising towards the back.
    m_PlayingFiles.emplace_back(item, files);
}

std::wstring VxiTalk::TakePlayedFiles(int64_t talkItem) {
    std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
    if (m_PlayingFiles.empty()) return L"";
    // With -1 the oldest entry is taken, whichever item it belongs to.
    if (talkItem == -1) {
        std::wstring files = m_PlayingFiles.front().second;
        m_PlayingFiles.pop_front();
        return files;
    }
    std::wstring files;
    // Older entries are thrown away on the way. With items 3, 5 and 7 noted, asking for 5 drops 3,
    // returns the files of 5 and keeps 7; asking for 4 drops 3 and returns "".
    while (!m_PlayingFiles.empty() && m_PlayingFiles.front().first <= talkItem) {
        if (m_PlayingFiles.front().first == talkItem) files = m_PlayingFiles.front().second;
        m_PlayingFiles.pop_front();
    }
    return files;
}

void VxiTalk::StartTalkingAfterEndpointChange() {
    // One step for a page waiting for its speech (WaitForSpeechToEnd):
    // between the end of the change and the start of the speech it was
    // for, the page would find neither under way and go on without it.
    std::lock_guard<std::recursive_mutex> start(m_TalkStartLock);
    m_Session.Endpoints().EndSpeakChange();
    StartTalking();
}

bool VxiTalk::ExecuteTalkItem(VxiTalkItem* item) {
    m_Session.log(10590, "Executing talk item #%lld, type %d, bargeable %d\n", static_cast<long long>(item->GetNumber()),
        item->m_nKind, item->m_bBargeable ? 1 : 0);
    // A filler goes from none to waiting, ready and playing. With an initial delay the first call
    // starts the timer and returns false, and FillerTimeout later makes it ready. Without one,
    // none to playing happens in a single call.
    if (item->IsFiller()) {
        if (m_nFillerState.load() == FILLER_NONE) {
            if (item->m_nInitialDelay > 0) {
                m_nFillerState = FILLER_WAITING;
                m_bKillFiller = false;
                // Nothing is heard during the initial delay, so the filler may be dropped at once.
                m_bBargeableNow = true;
                m_Session.log(10590, "Starting filler timeout of %d msec\n", item->m_nInitialDelay);
                m_Session.SetTimeout(VxiSession::TO_FILLER, static_cast<unsigned>(item->m_nInitialDelay), "Filler delay");
                // The delay is used up. The item stays in the queue, and its next execution must
                // not start the same wait again.
                item->m_nInitialDelay = -1;
                return false;
            }
            m_nFillerState = FILLER_READY;
            // The bargeable delay is the time the filler plays protected: with 2000, a barge-in
            // takes effect after two seconds at the earliest.
            if (item->m_nBargeableDelay > 0) {
                m_bBargeableNow = false;
                m_Session.SetTimeout(VxiSession::TO_FILLER_BARGEABLE, static_cast<unsigned>(item->m_nBargeableDelay), "Filler bargeable delay");
                m_Session.log(10590, "Set timeout for bargeable for %d\n", item->m_nBargeableDelay);
            } else {
                m_Session.log(10590, "Filler can now be barged\n");
                m_bBargeableNow = true;
            }
        }
        switch (m_nFillerState.load()) {
            case FILLER_WAITING:
                m_Session.log(10590, "Waiting for initial filler timeout, doing nothing\n");
                return false;
            case FILLER_PLAYING:
                m_Session.log(10590, "Already playing filler, doing nothing\n");
                return false;
            case FILLER_READY:
                m_Session.log(10590, "Starting play filler\n");
                m_nFillerState = FILLER_PLAYING;
                break;
            default:
                break;
        }
    }
    // Whether the caller may barge in is the item's before its play goes
    // out: a key that comes while the play requests are on their way is
    // judged by this item, not by the one before it.
    if (m_nFillerState.load() == FILLER_NONE) m_bBargeableNow = item->m_bBargeable;
    if (item->m_nKind == VxiTalkItem::KIND_SPEECH) {
        const CRV rc = m_Session.Endpoints().SetSpeakEndpoint(item);
        // Without a speak endpoint the call cannot go on as written: the queue is emptied and the
        // interpreter stopped. This item leaves the queue undeleted and StartTalking deletes it.
        if (rc == CRV_FAILED) {
            m_Session.log(10590, "!Cannot set speak endpoint (no capability?)\n");
            ClearTalkQueue();
            m_Session.StopInterpreter();
            return false;
        }
        // The item stays at the front and is tried again once the endpoint change is over, through
        // StartTalkingAfterEndpointChange.
        if (rc == CRV_PENDING) return false;
        // The exchange makes the flag and the request go together: if speech already counts as
        // talking, no second empty play is sent at this point.
        if (!m_bTalkingLocal.exchange(true)) m_Session.Submit(CCR_PLAY, {"StartEmpty"});
        m_Session.Submit(CCR_STREAM, {"BeginStream", "ServerIn"});
        m_Session.log(10590, "Started rtp stream\n");
        ClassControllerBase* controller = m_Session.GetChannel() != nullptr ? m_Session.GetChannel()->GetController() : nullptr;
        const int sequence = controller != nullptr ? controller->GetParameter(1) : 0;
        m_nSpeakSeq = sequence;
        // The sequence may be 0 when the session has no channel or controller; the highest number
        // sent so far is kept in any case.
        if (sequence > m_nMaxSpeakSeq.load()) m_nMaxSpeakSeq = sequence;
        // Speaking before the request goes: a synthesizer that answers at
        // once ends what is under way, not what is still to come.
        m_bSpeakingMrcp = true;
        m_nLastSpeakTime = tarn::plat::Clock::WallSeconds();
        m_Session.log(10590, "Clearing mrcp last wait timeout\n");
        m_Session.ClearTimeout(VxiSession::TO_MRCP_LAST_WAIT);
        m_Session.Submit(CCR_SYNTHESIZER, {"VeskSpeak", TarnUtils::w2t(item->m_sText + L"\r\n\r\n"),
                                 "ServerType=\"speechsynthesizer\" MrcpSequenceNumber=\"" + std::to_string(sequence) +
                                     "\" ",
                                 item->m_sHeaders, item->m_bBargeable ? "true" : "false"});
        if (g_class != nullptr) ++g_class->m_nSpeaks;
        m_Session.log(10590, "Submitted talk item #%lld, seq %d, at %p\n", static_cast<long long>(item->GetNumber()), sequence,
            static_cast<void*>(item));
        m_Session.Submit(CCR_PLAY, {"StartEmpty"});
    } else {
        // File and wave items do not come from the speech server, so its incoming stream is ended
        // first.
        m_Session.Submit(CCR_STREAM, {"EndStream", "ServerIn"});
        if (item->m_nKind == VxiTalkItem::KIND_FILE) {
            const bool logs = m_Session.Logs(10590, LOG_INFO);
            if (logs) m_Session.log(10590, "Request to play file: '%s'\n", item->GetAsString().c_str());
            std::wstring files;
            std::wstring fail;
            std::wstring end;
            if (!ParseFileSpeakRequest(item->m_sText, files, fail, end)) {
                m_Session.log(10590, "Unable to parse, will skip\n");
                // True although nothing was played: the item is spent and StartTalking goes on
                // with the next one, where false would leave it at the front for good.
                return true;
            }
            {
                std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
                // Kept for TakePromptTexts. The next file item overwrites them, which is why
                // StartTalking stops behind an item that has such texts.
                m_sFailText = fail;
                m_sEndText = end;
            }
            // Noted before the first element is submitted, so the entry is there however soon the
            // play is reported as done.
            NotePlayingFiles(item->GetNumber(), files);
            const std::string number = std::to_string(item->GetNumber());
            // One request per name, all with the number of the same item: "a.wav,b.wav" gives two
            // requests.
            for (const std::wstring& name : TarnUtils::Split(files, std::wstring(L","))) {
                m_Session.Submit(CCR_PLAY_ELEMENT, {TarnUtils::w2t(name), number});
                if (logs) {
                    m_Session.log(10590, "Play file: name '%s', fail '%s', end '%s'\n", TarnUtils::w2t(name).c_str(),
                                  TarnUtils::w2t(fail).c_str(), TarnUtils::w2t(end).c_str());
                }
                m_nLastFileItem = item->GetNumber();
                if (g_class != nullptr) ++g_class->m_nPlays;
            }
            m_bTalkingLocal = true;
            m_Session.Submit(CCR_PLAY, {"StartEmpty"}, "vesk_mm+SeparateItem");
            if (logs) m_Session.log(10590, "Submitted talk item, file '%s'\n", TarnUtils::w2t(files).c_str());
        } else {
            PlayWave(item);
        }
    }
    // A new play is out, so a barge-in may stop it right away even if the previous one was killed
    // less than two seconds ago.
    m_nLastKill = 0;
    return true;
}

void VxiTalk::WaitForSpeechToEnd() {
    {
        // Never inside a start of talking (nor between a synthesizer's
        // change and its speech): what is about to talk is waited for.
        std::lock_guard<std::recursive_mutex> start(m_TalkStartLock);
        // An endpoint change towards the server's speech counts as talking, because the speech it
        // was made for is about to start.
        if (!m_bTalkingLocal && !m_bSpeakingMrcp && m_Session.Endpoints().GetChange() != VxiEndpoints::Change::ServerIn) {
            m_Session.log(10590, "Not talking - not waiting\n");
            return;
        }
    }
    const int64_t entered = tarn::plat::Clock::MonoMillis();
    auto seconds = [&] { return static_cast<long>((tarn::plat::Clock::MonoMillis() - entered) / 1000); };
    while (seconds() < kSpeechWaitSeconds) {
        // Checked on each round, so a page that was left or a call that ended does not keep the
        // thread here.
        if (m_Session.IsHangup() || m_Session.IsDropped() || !m_Session.IsInPage() || !m_Session.m_bInTransaction) return;
        // A moment for a play on its way to count as talking; the end of
        // the speech cuts it short.
        m_SpeechEndEvent.Wait(kSpeechSettleMs);
        m_Session.log(10590, "~VeskWait: Waiting for speech to finish");
        while (m_bTalkingLocal || m_bSpeakingMrcp) {
            m_Session.log(10590, "~VeskWait: Locking\n");
            const bool released = m_SpeechEndEvent.Wait(kSpeechSliceMs);
            // Cleared so that the next slice waits for a new event and does not return on the one
            // just seen. The talking flags, not the event, decide whether the speech is over.
            m_SpeechEndEvent.Clean(10591);
            if (released) m_Session.log(10590, "Got termination event, wait done\n");
            m_Session.log(10590, "~VeskWait: still waiting\n");
            if (m_Session.IsHangup() || !m_Session.m_bInTransaction) return;
            if (seconds() >= kSpeechWaitSeconds) {
                m_Session.log(10590, "!VeskWait: exceeded %d sec, exiting", static_cast<int>(kSpeechWaitSeconds));
                return;
            }
        }
        m_Session.log(10590, "Waited for %d sec for play to finish\n", static_cast<int>(seconds()));
        VxiTalkItem* head = nullptr;
        bool ready = false;
        {
            std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
            head = m_TalkQueue.empty() ? nullptr : m_TalkQueue.front();
            // Readiness is copied while the lock is held; afterwards the player may have deleted
            // the item, so the pointer is not used again.
            ready = head != nullptr && head->m_bReady;
        }
        if (ready) m_Session.log(10590, "Next talk item ready %d\n", 1);
        m_Session.log(10590, "~VeskWait: Speech/delay finished, queue %d", static_cast<int>(GetTalkQueueLength()));
        // Done when nothing talks and the front item is absent or not yet activated; an item that
        // is not ready does not hold the page. A requested end leaves at once.
        if ((!ready && !m_bTalkingLocal && !m_bSpeakingMrcp) || m_Session.m_bEndRequested) return;
        m_Session.log(10590, "~Still talking");
        // The next item is on its way: its end (or the bound) wakes the
        // wait. An end that came before the look above was seen by it.
        m_SpeechEndEvent.Clean(10592);
        if (m_bTalkingLocal || m_bSpeakingMrcp) continue;
        m_SpeechEndEvent.Wait(kNextItemWaitMs);
    }
    m_Session.log(10590, "!VeskWait: exceeded %d sec, exiting", static_cast<int>(kSpeechWaitSeconds));
}

void VxiTalk::KillSpeech(const std::string& proxySyncId, bool clearQueue) {
    // Covers synthesized speech too, since ExecuteTalkItem sets this flag for every kind that goes
    // out.
    if (!m_bTalkingLocal) {
        m_Session.log(10590, "Speech not started, not killing\n");
        return;
    }
    if (!QueueBargeable()) {
        m_Session.log(10590, "Queue cannot be barged\n");
        return;
    }
    if (!m_bBargeableNow) {
        m_Session.log(10590, "Current prompt cannot be barged\n");
        if (m_nFillerState.load() != FILLER_NONE) {
            // The wish to barge is remembered, and FillerTimeout carries it out when the protected
            // time is over.
            m_bKillFiller = true;
            m_Session.log(10590, "Will barge filler as soon as we can.\n");
        }
        return;
    }
    m_Session.log(10590, "Speech started, kill play, psi='%s'\n", proxySyncId.c_str());
    if (m_bSpeakingMrcp) {
        ClassControllerBase* controller = m_Session.GetChannel() != nullptr ? m_Session.GetChannel()->GetController() : nullptr;
        const int sequence = controller != nullptr ? controller->GetParameter(1) : 0;
        // The barge sequence is recorded before the request is submitted, so it is already set
        // when an answer arrives.
        m_nBargeSeq = sequence;
        // With a proxy sync id the synthesizer gets a BargeSpeak that carries the id, without one
        // a plain KillSpeak. Both go out before the spacing check below, which applies only to
        // stopping the play and media.
        if (!proxySyncId.empty()) {
            m_Session.Submit(CCR_SYNTHESIZER, {"BargeSpeak", "",
                                     "ProxySyncId=\"" + proxySyncId +
                                         "\" ServerType=\"speechsynthesizer\" MrcpSequenceNumber=\"" +
                                         std::to_string(sequence) + "\""});
            m_Session.log(10590, "Proxy id '%s'\n", proxySyncId.c_str());
        } else {
            m_Session.Submit(CCR_SYNTHESIZER, {"KillSpeak", "",
                                     "ServerType=\"speechsynthesizer\" MrcpSequenceNumber=\"" +
                                         std::to_string(sequence) + "\""});
        }
        m_nLastSpeakTime = tarn::plat::Clock::WallSeconds();
    } else {
        m_Session.log(10590, "Mrcp server not talking, not sending Kill/Barge\n");
    }
    const long now = tarn::plat::Clock::WallSeconds();
    const long last = m_nLastKill.load();
    // With a kill at second 100, a request at 101 is skipped and one at 102 goes out. Zero means
    // there was no kill since the last item started.
    if (last == 0 || now - last >= kKillSpacingSeconds) {
        // Recorded only when no synthesizer is speaking, as just then it is a file item that gets
        // cut off.
        if (!m_bSpeakingMrcp) m_nKilledFileItem = m_nLastFileItem.load();
        m_Session.Submit(CCR_STOP_PLAY, 0);
        m_Session.Submit(CCR_STOP_MEDIA, 2);
        m_nLastKill = now;
        if (clearQueue) ClearTalkQueue();
        m_Session.log(10590, "Requested to kill speech\n");
    } else {
        m_Session.log(10590, "Not killing speech - killed already\n");
    }
}

void VxiTalk::HandleSessionEvent(int event) {
    if (event != 1) {
        m_Session.log(10590, "!Unknown session event %d\n", event);
        return;
    }
    // The pause lets a filler that is about to start get going; without a
    // filler there is nothing to wait for.
    if (m_nFillerState.load() != FILLER_NONE) Pause(kNewPagePauseMs);
    m_Session.log(10590, "External session event %d, filler state %d\n", event, m_nFillerState.load());
    if (m_nFillerState.load() == FILLER_NONE) {
        m_Session.log(10590, "Not playing filler, doing nothing\n");
        return;
    }
    // The filler is already heard: it is killed without clearing the queue, because the items
    // behind it are what should play next.
    if (m_bTalkingLocal) {
        KillSpeech("", false);
        StartTalking();
        return;
    }
    // The filler has not started. If it cannot be removed right here, the mark makes FillerTimeout
    // delete it when the initial delay ends.
    m_bKillFiller = true;
    if (m_bBargeableNow) {
        std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
        VxiTalkItem* head = m_TalkQueue.empty() ? nullptr : m_TalkQueue.front();
        // A positive bargeable delay is what identifies the head as the waiting filler. With the
        // state set to none, its timer finds nothing to do when it fires.
        if (head != nullptr && head->m_nBargeableDelay > 0) {
            m_Session.log(10590, "Deleted filler talk item '%s', no longer in filler\n", head->GetAsString().c_str());
            m_TalkQueue.pop_front();
            delete head;
            m_nFillerState = FILLER_NONE;
        }
    }
    StartTalking();
}

void VxiTalk::PlayWave(VxiTalkItem* item) {
    if (!item->HasWaveData()) {
        m_Session.log(10590, "!Wave item #%lld holds no audio, not played\n", static_cast<long long>(item->GetNumber()));
        return;
    }
    // If the stream is not local, the audio leaves through the output socket, which the streamer
    // thread serves.
    m_bWaveStreaming = !m_Session.AudioSockets().DecideLocalStream();
    DeleteWaveData(2);
    // The audio moves from the item to the talk, because StartTalking deletes the item right after
    // this while the wave is still being played.
    VxiWaveData* wave = item->TakeWaveData();
    SetWaveData(wave);
    std::vector<std::string> items = {"RemoteStream"};
    // For a local stream the request also carries the handles of the element list and its lock.
    if (m_Session.AudioSockets().IsLocalStream()) {
        items.push_back(std::to_string(wave->GetListHandle()));
        items.push_back(std::to_string(wave->GetLockHandle()));
    }
    // Talking before the play goes out: its end may come back at once.
    m_bTalkingLocal = true;
    m_Session.Submit(CCR_PLAY, items);
}

void VxiTalk::SendLastPlayElement() {
    if (m_bTalkingLocal) {
        m_Session.Submit(CCR_PLAY_ELEMENT, {"", "", "true"});
        m_Session.log(10590, "Last in seq, queue len %d, waiting for end of stream\n", static_cast<int>(GetTalkQueueLength()));
    } else {
        m_Session.log(10590, "Vru is not talking, won't send last, ql %d\n", static_cast<int>(GetTalkQueueLength()));
    }
}

void VxiTalk::FillerTimeout(int type) {
    if (type == VxiSession::TO_FILLER) {
        // A timer may fire after its filler was dropped or the call was cleaned up; any state but
        // waiting makes it void.
        if (m_nFillerState.load() != FILLER_WAITING) {
            m_Session.log(10590, "No longer playing filler\n");
            return;
        }
        m_Session.log(10590, "Filler timeout expired\n");
        {
            // This block ends before StartTalking is called, which takes the start lock first and
            // the queue lock second.
            std::lock_guard<std::recursive_mutex> hold(m_TalkQueueLock);
            VxiTalkItem* head = m_TalkQueue.empty() ? nullptr : m_TalkQueue.front();
            if (head != nullptr && !head->IsFiller() && !head->m_bStarted) {
                m_Session.log(10590, "!Item is not filler on killing filler: '%s'\n", head->GetAsString().c_str());
            }
            // A barge-in came during the initial delay, so the filler is deleted without being
            // heard and the next item takes its turn.
            if (m_bKillFiller) {
                if (head != nullptr) {
                    m_Session.log(10590, "Will not play filler '%s' - killed, item '%s' deleted\n", head->GetAsString().c_str(),
                        head->GetAsString().c_str());
                    m_TalkQueue.pop_front();
                    delete head;
                }
                m_nFillerState = FILLER_NONE;
            } else {
                // The protected time starts here and lasts until the second timer. The ready state
                // makes ExecuteTalkItem go straight to playing and skip its delay handling.
                m_bBargeableNow = false;
                m_nFillerState = FILLER_READY;
                if (head != nullptr) {
                    // A negative delay is raised to 0 first, as the conversion to unsigned would
                    // turn it into a huge one.
                    m_Session.SetTimeout(VxiSession::TO_FILLER_BARGEABLE, static_cast<unsigned>(std::max(head->m_nBargeableDelay, 0)),
                               "Filler bargeable\t\t\t\t\tdelay");
                    m_Session.log(10590, "Started playing filler\n");
                } else {
                    m_Session.log(10590, "!Unable to find talk item to play filler - hangup?\n");
                }
            }
        }
        StartTalking();
        return;
    }
    if (m_nFillerState.load() != FILLER_PLAYING) {
        m_Session.log(10590, "No longer playing filler\n");
        return;
    }
    m_Session.log(10590, "Filler is now bargeable\n");
    // Must come before KillSpeech below, which does nothing while the flag is false.
    m_bBargeableNow = true;
    if (m_bKillFiller) {
        m_Session.log(10590, "Now killing speech\n");
        KillSpeech("", false);
        m_nFillerState = FILLER_NONE;
        StartTalking();
    }
}

// ---------------------------------------------------------------------------
// Wave data and streamed-in audio

VxiWaveData* VxiTalk::GetWaveData() {
    std::lock_guard<std::mutex> hold(m_WaveLock);
    return m_pWaveData;
}

void VxiTalk::SetWaveData(VxiWaveData* wave) {
    VxiWaveData* old = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_WaveLock);
        old = m_pWaveData;
        m_pWaveData = wave;
    }
    // Deleted outside the lock, so the streamer is not held up while the elements are freed.
    // Passing the wave that is already set would delete it while it is still stored.
    delete old;
}

bool VxiTalk::HasWaveData() {
    std::lock_guard<std::mutex> hold(m_WaveLock);
    return m_pWaveData != nullptr;
}

ClassPlayElement* VxiTalk::TakeWaveElement(size_t& left) {
    std::lock_guard<std::mutex> hold(m_WaveLock);
    left = 0;
    if (m_pWaveData == nullptr) return nullptr;
    ClassPlayElement* element = m_pWaveData->TakeFirst();
    // Counted after the removal: 0 with an element means it was the last one, and
    // VxiStreamer::SendToSession then closes the stream. The caller has to delete the element.
    left = m_pWaveData->GetCount();
    return element;
}

// The pointer is cleared under the lock, so of two threads ending the same stream one deletes the
// wave and the other finds null. The caller number serves the log only.
void VxiTalk::DeleteWaveData(int caller) {
    VxiWaveData* wave = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_WaveLock);
        wave = m_pWaveData;
        m_pWaveData = nullptr;
    }
    if (wave == nullptr) return;
    const size_t left = wave->GetCount();
    delete wave;
    if (left > 0) {
        m_Session.log(15901, "!Deleted wave data, size %d in %d\n", static_cast<int>(left), caller);
    } else {
        m_Session.log(15901, "Deleted empty wave data\n");
    }
}

size_t VxiTalk::TakeStreamedIn(VxiWaveData& recorded) {
    std::list<ClassPlayElement*> elements;
    {
        std::lock_guard<std::mutex> hold(m_StreamedInLock);
        // The whole list is taken in one step, so the streamer can go on adding while the elements
        // are sorted out.
        elements.swap(m_StreamedIn);
    }
    size_t moved = 0;
    for (ClassPlayElement* element : elements) {
        // Drops the end marker of the streamer, which is one byte long. A last element with real
        // data is kept, so two blocks of audio and a marker give 2.
        if (element->IsLast() && element->GetLength() <= 1) {
            ClassPlayElement::Delete(element, kElementTag);
            continue;
        }
        recorded.Add(element);
        ++moved;
    }
    return moved;
}

// Takes over the element, which lives until TakeStreamedIn passes it on or DropStreamedIn deletes
// it.
void VxiTalk::AddStreamedIn(ClassPlayElement* element) {
    std::lock_guard<std::mutex> hold(m_StreamedInLock);
    m_StreamedIn.push_back(element);
}

size_t VxiTalk::GetStreamedInCount() {
    std::lock_guard<std::mutex> hold(m_StreamedInLock);
    return m_StreamedIn.size();
}

void VxiTalk::DropStreamedIn() {
    std::lock_guard<std::mutex> hold(m_StreamedInLock);
    for (ClassPlayElement* element : m_StreamedIn) ClassPlayElement::Delete(element, kElementTag);
    m_StreamedIn.clear();
}
