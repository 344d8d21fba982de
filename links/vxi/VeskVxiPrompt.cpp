/*
 * Turns the interpreter's prompt calls into talk items of the session. Queueing splits a speech
 * document into pieces, attaches recorded audio where a mark names it, and hands each item to the
 * session's talker; playing activates the queue and starts speech, and waiting blocks until speech
 * ends and translates its completion cause. Filler audio is added and started in a single call.
 * The entries keep no state of their own: the queue, the headers and the completion text live in
 * the session, which each entry looks up from its self pointer.
 */
#include "VeskVxiPrompt.h"

#include <vector>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "VxiTalkItem.h"

namespace {

constexpr const wchar_t* kSsmlNamespace = L"http://www.w3.org/2001/10/synthesis";
// Largest recorded audio accepted for one mark, in bytes; a wave of exactly this size still plays.
constexpr long kMaxWaveBytes = 9999999;
// Limit on the filler's speech document, counted in characters of the whole text and not just of
// the address.
constexpr size_t kFillerChars = 20000;
constexpr size_t kMarkNameChars = 1000;

std::string Lower(const std::string& text) { return TarnUtils::ToLower(text); }

// Null becomes empty text, so the logging and address code below needs no null tests.
std::wstring Wide(const VXIchar* text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

// The properties' base, else " base" (a leading blank).
std::string BaseOf(const VXIMap* properties) {
    std::string base = VxiSession::GetProperty(properties, L"base");
    if (base.empty()) base = VxiSession::GetProperty(properties, L" base");
    return base;
}

}  // namespace

// Every table slot is filled here. The session is a raw pointer that is not owned and must outlive
// this interface.
VeskVxiPrompt::VeskVxiPrompt(VxiSession* session) : m_pSession(session) {
    GetVersion = &VeskGetVersion;
    GetImplementationName = &VeskGetImplementationName;
    BeginSession = &VeskBeginSession;
    EndSession = &VeskEndSession;
    Play = &VeskPlay;
    PlayFiller = &VeskPlayFiller;
    Prefetch = &VeskPrefetch;
    Queue = &VeskQueue;
    Wait = &VeskWait;
}

VeskVxiPrompt::~VeskVxiPrompt() = default;

// Maps page properties to the speech header each one becomes; the two spellings of the language
// property lead to the same header. The values bring their own colon and blank. The map is built
// once and lives as long as the process, so returning a reference is fine.
const std::map<std::string, std::string>& VeskVxiPrompt::HeaderKeys() {
    static const std::map<std::string, std::string> keys = {
        {"xml:Lang", "Speech-Language: "}, {"xml:lang", "Speech-Language: "}, {"bargein", "Kill-On-Barge-In: "}};
    return keys;
}

// Gives null for a null self or an interface without a session. Each entry that calls this answers
// a failure then, so nothing is queued for a lost session.
VxiSession* VeskVxiPrompt::SessionOf(VXIpromptInterface* self) {
    VxiSession* session = self != nullptr ? static_cast<VeskVxiPrompt*>(self)->m_pSession : nullptr;
    if (session == nullptr && g_pLog != nullptr) {
        g_pLog->log(LOG_WARNING, "Unable to find session for vxi interface at %p\n", static_cast<void*>(self));
    }
    return session;
}

VXIint32 VeskVxiPrompt::VeskGetVersion() { return 0; }

const VXIchar* VeskVxiPrompt::VeskGetImplementationName() { return L"Korvane/VESK"; }

VXIpromptResult VeskVxiPrompt::VeskBeginSession(VXIpromptInterface* self, VXIMap* args) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIprompt_RESULT_FAILURE;
    // The level is tested first because rendering the whole map as text is wasted work when the
    // line is not written.
    if (session->Logs(10201, LOG_VERBOSE))
        session->log(10201, "~++++++++++VeskVxiPrompt::VeskBeginSession, args '%s'",
                     VxiSession::GetVXIMapAsString(args).c_str());
    return VXIprompt_RESULT_SUCCESS;
}

// Releases nothing; speech already queued is left as it is.
VXIpromptResult VeskVxiPrompt::VeskEndSession(VXIpromptInterface* self, VXIMap* args) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIprompt_RESULT_FAILURE;
    if (session->Logs(10202, LOG_VERBOSE))
        session->log(10202, "~++++++++++VeskVxiPrompt::VeskEndSession, args '%s'",
                     VxiSession::GetVXIMapAsString(args).c_str());
    return VXIprompt_RESULT_SUCCESS;
}

// Starts speech and returns without waiting for its end; VeskWait does the waiting. After a hangup
// it fails and leaves the queue alone.
VXIpromptResult VeskVxiPrompt::VeskPlay(VXIpromptInterface* self) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIprompt_RESULT_FAILURE;
    if (session->IsHangup()) return VXIprompt_RESULT_FAILURE;
    session->log(10203, "--------VeskPlay");
    // Cleared before speech starts, so that VeskWait does not read the completion of an earlier
    // prompt.
    session->Talk().SetCompletion("");
    session->Talk().ActivateQueue();
    session->Talk().StartTalking();
    session->log(10203, "+++++++ VeskPlay\n");
    return VXIprompt_RESULT_SUCCESS;
}

VXIpromptResult VeskVxiPrompt::VeskPlayFiller(VXIpromptInterface* self, const VXIchar* type, const VXIchar* src,
                                              const VXIchar* text, const VXIMap* properties, VXIlong minPlayMsec) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIprompt_RESULT_FAILURE;
    if (session->Logs(10204, LOG_INFO))
        session->log(10204, "----------VeskVxiPrompt::VeskPlayFiller type '%s' src '%s' text '%s', prop '%s'",
                     TarnUtils::w2t(Wide(type)).c_str(), TarnUtils::w2t(Wide(src)).c_str(),
                     TarnUtils::w2t(Wide(text)).c_str(), VxiSession::GetVXIMapAsString(properties).c_str());
    // The source may be relative, so it is resolved against the page's base before it goes into a
    // document of its own.
    const std::wstring absolute = TarnUtils::GetAbsoluteUri(Wide(src), BaseOf(properties));
    std::wstring ssml = L"<?xml version='1.0'?><speak><audio src=\"" + absolute + L"\"/> </speak>";
    if (ssml.size() > kFillerChars) ssml.resize(kFillerChars);
    const bool bargeable = VxiSession::GetProperty(properties, L"bargein") == "true";
    // The delay before the filler is a time text such as a page would write, and is converted
    // here; the minimum play time arrives as a number already.
    const long initial = VxiSession::GetVxiTimeoutValue(VxiSession::GetProperty(properties, L"fetchaudiodelay"));
    const std::string headers = VxiSession::ConvertProperties(properties, HeaderKeys());
    // The argument before the properties is true for a filler and false for the items VeskQueue
    // makes.
    session->Talk().AddTalkItem(ssml, false, bargeable, static_cast<int>(minPlayMsec), static_cast<int>(initial), headers,
                         true, properties);
    // A filler is meant to be heard during a fetch, so it starts here and does not wait for a
    // VeskPlay call.
    session->Talk().ActivateQueue();
    session->Talk().StartTalking();
    return VXIprompt_RESULT_SUCCESS;
}

// Fetches nothing; it only confirms that a session exists.
VXIpromptResult VeskVxiPrompt::VeskPrefetch(VXIpromptInterface* self, const VXIchar*, const VXIchar*,
                                            const VXIchar*, const VXIMap*) {
    return SessionOf(self) != nullptr ? VXIprompt_RESULT_SUCCESS : VXIprompt_RESULT_FAILURE;
}

// Cuts a document with several audio elements into one document per element. If L is all text
// before the first audio element, and A and B are two audio elements with the text following each,
// the pieces are L A and L B, each closed again with the speak end tag. L is repeated in full, so
// any words in it belong to each piece.
std::vector<std::wstring> VeskVxiPrompt::SplitSpeakRequest(const std::wstring& text, bool* unterminated) {
    // Set before the early return, so the caller gets a defined value on every path.
    if (unterminated != nullptr) *unterminated = false;
    const size_t first = text.find(L"<audio");
    const bool several = first != std::wstring::npos && text.find(L"<audio", first + 1) != std::wstring::npos;
    // A text with a mark stays whole, because VeskQueue looks up one mark for each piece; so does
    // a text with fewer than two audio elements. Neither is checked for its end tag.
    if (text.find(L"<mark") != std::wstring::npos || !several) return {text};
    const std::wstring lead = text.substr(0, first);
    const size_t close = text.rfind(L"</speak>");
    if (close == std::wstring::npos && unterminated != nullptr) *unterminated = true;
    // Without an end tag the last piece runs to the end of the text; with one, whatever follows
    // the last end tag is dropped.
    const size_t stop = close == std::wstring::npos ? text.size() : close;
    std::vector<std::wstring> pieces;
    for (size_t at = first; at < stop;) {
        // Searching from at + 1 passes over the element at hand, so next is always larger than at
        // and the loop moves forward. The cap at stop keeps the end tag out of the last piece,
        // which gets its own.
        size_t next = text.find(L"<audio", at + 1);
        if (next == std::wstring::npos || next > stop) next = stop;
        pieces.push_back(lead + text.substr(at, next - at) + L"</speak>");
        at = next;
    }
    return pieces;
}

// Only queues: speech starts with VeskPlay. A request is one of two kinds, a speech document in
// text or, when text is null, a beep named by src.
VXIpromptResult VeskVxiPrompt::VeskQueue(VXIpromptInterface* self, const VXIchar* type, const VXIchar* src,
                                         const VXIchar* text, const VXIMap* properties) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIprompt_RESULT_FAILURE;
    session->SetLastActivityTime();
    if (session->Logs(10205, LOG_VERBOSE)) {
        session->log(10205, "~------VeskQueue type '%s' src '%s' text '%s', prop '%s'", TarnUtils::w2t(Wide(type)).c_str(),
                     TarnUtils::w2t(Wide(src)).c_str(), TarnUtils::w2t(Wide(text)).c_str(),
                     VxiSession::GetVXIMapAsString(properties).c_str());
    }
    // A late prompt is dropped but reported as success, so the page can finish after the call has
    // ended.
    if (!session->m_bInTransaction) {
        session->log(10205, "In VeskQueue - no longer in transaction - ignoring\n");
        return VXIprompt_RESULT_SUCCESS;
    }
    std::wstring speech = Wide(text);
    if (src != nullptr && text == nullptr) {
        session->log(10205, "VeskQueue: beep item\n");
        const std::string beep = session->GetVxiClient()->GetConfig("DefaultBeep");
        // The only source accepted without text is the configured default beep; another address
        // fails.
        if (TarnUtils::s2w(beep) != Wide(src)) {
            session->log(10205, "VeskQueue: unrecognized src combination\n");
            return VXIprompt_RESULT_FAILURE;
        }
        // A native beep is just noted in the session; no talk item is made for it.
        if (beep == "Native") {
            session->SetNativeBeep(true);
            session->log(10205, "Requested a native beep\n");
            return VXIprompt_RESULT_SUCCESS;
        }
        // Another beep is wrapped as a document with a single audio element and then takes the
        // same path as ordinary text.
        speech = L"<?xml version='1.0' ?><speak version='1.0' xmlns='" + std::wstring(kSsmlNamespace) +
                 L"' ><audio src=\"" + Wide(src) + L"\" /></speak>";
    }
    const std::string record = Lower(VxiSession::GetProperty(properties, L"call_record"));
    // The exchange returns the former state and runs only if recording is asked for, so the
    // platform gets a single request while the flag stays set. After "true" has been sent, a later
    // "stereo" sends nothing.
    if ((record == "true" || record == "stereo") && !session->ExchangeCallRecording(true)) {
        session->Submit(CCR_PLATFORM_PARAMETER, {"PlatformParameter", "CallRecording=" + record});
    }
    const bool bargeable = VxiSession::GetProperty(properties, L"bargein") == "true";
    const std::string capability = VxiSession::GetProperty(properties, L"com.korvane.Speak.Capability");
    const std::string headers = VxiSession::ConvertProperties(properties, HeaderKeys());
    session->Talk().SetPromptHeaders(headers);
    bool unterminated = false;
    const std::vector<std::wstring> pieces = SplitSpeakRequest(speech, &unterminated);
    if (unterminated && g_class != nullptr && g_class->GetLog() != nullptr) {
        g_class->GetLog()->log(LOG_INFO, "Speak request without </speak>\n");
    }
    // Recorded audio travels beside the document: a map from mark name to content, found under its
    // own property. It stays null when absent or not a map, and marks then find no audio.
    const VXIMap* references = nullptr;
    if (properties != nullptr) {
        const VXIValue* value = VXIMapGetProperty(properties, PROMPT_AUDIO_REFS);
        if (value != nullptr && VXIValueGetType(value) == VALUE_MAP) references = reinterpret_cast<const VXIMap*>(value);
    }
    for (const std::wstring& piece : pieces) {
        if (pieces.size() > 1) session->log(10205, "Added new speak request '%s'\n\n", TarnUtils::w2t(piece).c_str());
        VxiTalkItem* item = session->Talk().AddTalkItem(piece, false, bargeable, -1, -1, headers, false, properties);
        // Pieces queued in earlier rounds stay queued when a later one fails.
        if (item == nullptr) return VXIprompt_RESULT_FAILURE;
        if (item->m_nKind < VxiTalkItem::KIND_SPEECH || item->m_nKind > VxiTalkItem::KIND_WAVE) {
            session->log(10205, "!Wrong talk item type %d\n", item->m_nKind);
            TarnLog::FlushAll();
        }
        if (session->Logs(10205, LOG_INFO))
            session->log(10205, "Got new talk item at %p, props '%s'\n", static_cast<void*>(item),
                         VxiSession::GetVXIMapAsString(properties).c_str());
        item->m_sCapability = capability;
        session->Talk().SetSpeakCapability(capability);
        const size_t mark = piece.find(L"<mark");
        if (mark != std::wstring::npos) {
            const size_t nameAt = piece.find(L"name=", mark);
            std::wstring markName;
            // The value's quote follows the five characters of the name attribute and its equals
            // sign. With the attribute at 10, the quote is at 15 and the text starts at 16; a
            // closing quote at 19 gives 19 - 10 - 6 = 3 characters. An unquoted or unclosed value
            // leaves the name empty.
            if (nameAt != std::wstring::npos && nameAt + 5 < piece.size()) {
                const wchar_t quote = piece[nameAt + 5];
                const size_t end = piece.find(quote, nameAt + 6);
                if ((quote == L'"' || quote == L'\'') && end != std::wstring::npos)
                    markName = piece.substr(nameAt + 6, std::min(end - nameAt - 6, kMarkNameChars));
            }
            if (markName.empty()) {
                session->log(10205, "!Parsing of the mark name failed - '%s'\n", TarnUtils::w2t(piece).c_str());
            } else {
                // When the audio is missing, of another type or too large, the item keeps its kind
                // and is still queued.
                const VXIValue* content = references != nullptr ? VXIMapGetProperty(references, markName.c_str()) : nullptr;
                const VXIchar* mime = nullptr;
                const VXIbyte* bytes = nullptr;
                VXIulong size = 0;
                if (content != nullptr && VXIValueGetType(content) == VALUE_CONTENT &&
                    VXIContentValue(reinterpret_cast<const VXIContent*>(content), &mime, &bytes, &size) ==
                        VXIvalue_RESULT_SUCCESS) {
                    // Checked before the bytes are copied and before the size is narrowed to int.
                    if (size > static_cast<VXIulong>(kMaxWaveBytes)) {
                        session->log(10205, "Refused to play a wave of %d bytes\n", static_cast<int>(size));
                    } else {
                        // The conversion works on a copy, so the content held by the interpreter's
                        // properties is left alone.
                        std::vector<char> audio(reinterpret_cast<const char*>(bytes),
                                                reinterpret_cast<const char*>(bytes) + size);
                        int length = static_cast<int>(audio.size());
                        int format = 0;
                        // length goes in as the size of the wave and is used afterwards as the
                        // size of the converted audio.
                        const char* ulaw = TarnUtils::WaveToUlaw(audio.data(), length, format);
                        item->m_nKind = VxiTalkItem::KIND_WAVE;
                        item->MakeWaveData(ulaw, length);
                        session->log(10205, "Allocated %d bytes of wave '%s'\n", length,
                                     TarnUtils::w2t(markName).c_str());
                    }
                } else {
                    session->log(10205, "!Unable to get wave data, mark name '%s'\n", TarnUtils::w2t(markName).c_str());
                }
            }
        }
        session->log(10205, "+++++++ VeskQueue, item #%lld, capability '%s' at %p\n",
                     static_cast<long long>(item->GetNumber()), capability.c_str(), static_cast<void*>(item));
        // Comes last in the round, so the item already has its capability and audio when the
        // talker can reach it.
        session->Talk().QueueTalkItem(item, false);
    }
    // The request sticks: once the session's flag is set, a later prompt without the property does
    // not clear it.
    if (Lower(VxiSession::GetProperty(properties, L"disconnect_mrcp_tts")) == "true" ||
        session->Recognition().IsMrcpDisconnectAfter()) {
        session->Recognition().SetMrcpDisconnectAfter(true);
        session->log(10205, "MRCP TTS server will be diconnected after it is done\n");
    }
    return VXIprompt_RESULT_SUCCESS;
}

// Blocks until speech ends, then reports in two ways: the return value says that the wait worked,
// while playResult tells how the speech went.
VXIpromptResult VeskVxiPrompt::VeskWait(VXIpromptInterface* self, VXIpromptResult* playResult) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIprompt_RESULT_FAILURE;
    session->log(10206, "-------VeskWait");
    session->SetLastActivityTime();
    session->Talk().WaitForSpeechToEnd();
    const std::string completion = session->Talk().GetCompletion();
    int code = 0;
    const std::string cause = VxiClient::GetCompletionCause(completion, code, session);
    typedef VxiClient::SpeakCause Cause;
    // Only three causes count as errors; all others are reported as success. A parse failure, for
    // example, gives a syntax error in playResult while the method still returns success.
    VXIpromptResult result = VXIprompt_RESULT_SUCCESS;
    if (code == static_cast<int>(Cause::ParseFailure)) result = VXIprompt_RESULT_TTS_SYNTAX_ERROR;
    if (code == static_cast<int>(Cause::UriFailure)) result = VXIprompt_RESULT_FETCH_ERROR;
    if (code == static_cast<int>(Cause::LanguageUnsupported)) result = VXIprompt_RESULT_UNSUPPORTED;
    if (playResult != nullptr) *playResult = result;
    session->log(10206, "+++++++VeskWait - res %d, cause '%s', to vxi %d", static_cast<int>(result), cause.c_str(),
                 static_cast<int>(result));
    return VXIprompt_RESULT_SUCCESS;
}
