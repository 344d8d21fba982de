// The recognizer interface: the table, the header maps and grammar
// handling (load, activate, deactivate, free, the matched grammar).
// Recognition, results and recording are VxiRecognition's.
#include "VeskVxiRec.h"

#include <atomic>
#include <cstdlib>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "Manager.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "VxiClient.h"
#include "VxiRecognition.h"
#include "VxiSession.h"
#include "platform/Clock.h"

namespace {

// Fills a recognizer function table with static callbacks that find their session through the
// interface pointer. The grammar loaders prepare a definition and pass it to one common loader,
// which either keeps it as digit limits in the session's digits object or sends it to the speech
// recognizer and blocks for the answer. What the interpreter gets back as a grammar pointer is a
// number in disguise. Activating, deactivating, freeing and matching turn it back into that
// number, or into the name built from it, to find the grammar again. Load must therefore come
// before the other calls.
constexpr const char* kGrammarPrefix = "com.korvane.vesk.gram-";
constexpr const wchar_t* kSrgsNamespace = L"\"http://www.w3.org/2001/06/grammar\"";
// These are repeats after the first try, so the loader passes 50 + 1 = 51 as the number of
// attempts.
constexpr int kEndpointRetries = 50;
constexpr uint32_t kEndpointRetryMs = 50;
// The two waits below are in milliseconds and run one after the other in a voice load, so a load
// can hold its thread for up to 200 s + 210 s = 410 s, besides the endpoint retries.
constexpr uint32_t kIdleWaitMs = 200000;
constexpr uint32_t kLoadWaitMs = 210000;

// Choice ids of option grammars: one counter for the process.
std::atomic<unsigned> g_nChoiceId{0};

// The result is a number dressed as a pointer to satisfy the interface type. It points at no
// object and must not be dereferenced. Handle 0 becomes a null pointer, which activation treats as
// "no grammar".
VXIrecGrammar* AsGrammar(uint32_t handle) {
    return reinterpret_cast<VXIrecGrammar*>(static_cast<uintptr_t>(handle));
}

// Reverse of AsGrammar. Cutting the pointer to 32 bits loses nothing as long as it was made from a
// 32-bit handle.
uint32_t AsHandle(const VXIrecGrammar* grammar) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(grammar));
}

// Handle 17 gives "com.korvane.vesk.gram-17". The recognizer is told this name at load time, and
// activation and deactivation build it again from the handle alone, so the format must stay the
// same in all these places. VeskGetMatchedGrammar also relies on the number following the first
// dash.
std::string GrammarName(uint32_t handle) { return kGrammarPrefix + std::to_string(handle); }

// A null vector, a missing element, an element that is no string and a null text all give the
// empty string, so callers need no checks of their own.
std::wstring StringAt(const VXIVector* vector, VXIunsigned index) {
    const VXIValue* value = vector != nullptr ? VXIVectorGetElement(vector, index) : nullptr;
    if (value == nullptr || VXIValueGetType(value) != VALUE_STRING) return L"";
    const VXIchar* text = VXIStringCStr(reinterpret_cast<const VXIString*>(value));
    return text != nullptr ? text : L"";
}

// The xml:lang property of the grammar wins; the client's default language is used only when that
// is empty.
std::string Language(const VXIMap* properties, VxiSession* session) {
    const std::string lang = VxiSession::GetProperty(properties, L"xml:lang");
    return lang.empty() ? session->GetVxiClient()->GetDefaultLanguage() : lang;
}

// The "name=value" parameters after the first "?" of a definition.
std::map<std::string, std::string> QueryParameters(VxiSession* session, const std::string& query) {
    std::map<std::string, std::string> parameters;
    // "minlength=2;maxlength=6" becomes two entries. A name given twice keeps its last value.
    for (const std::string& piece : TarnUtils::Split(query, ';')) {
        if (piece.empty()) continue;
        const std::vector<std::string> parts = TarnUtils::Split(piece, '=');
        // A piece must split into exactly a name and a value. Anything else is logged and skipped,
        // and the remaining pieces are still read.
        if (parts.size() != 2) {
            session->log(10590, "!Malformed DTMF grammar parameter '%s' ignored\n", piece.c_str());
            continue;
        }
        parameters[parts[0]] = parts[1];
    }
    return parameters;
}

// Returns 0 for a missing parameter and also for text that atoi can't read, so callers treat 0 as
// "not given".
int NumberParameter(const std::map<std::string, std::string>& parameters, const char* name) {
    auto found = parameters.find(name);
    return found != parameters.end() ? atoi(found->second.c_str()) : 0;
}

}  // namespace

// The table holds plain function pointers, so the entries are static methods. They get the object
// back from the self argument through SessionOf.
VeskVxiRec::VeskVxiRec(VxiSession* session) : m_pSession(session) {
    GetVersion = &VeskGetVersion;
    GetImplementationName = &VeskGetImplementationName;
    BeginSession = &VeskBeginSession;
    EndSession = &VeskEndSession;
    LoadGrammarURI = &VeskLoadGrammarURI;
    LoadGrammarString = &VeskLoadGrammarString;
    ActivateGrammar = &VeskActivateGrammar;
    DeactivateGrammar = &VeskDeactivateGrammar;
    FreeGrammar = &VeskFreeGrammar;
    Recognize = &VeskRecognize;
    Record = &VeskRecord;
    GetMatchedGrammar = &VeskGetMatchedGrammar;
    LoadGrammarOption = &VeskLoadGrammarOption;
    HotwordTransfer = &VeskHotwordTransfer;
    SupportsHotwordTransfer = &VeskSupportsHotwordTransfer;
}

VeskVxiRec::~VeskVxiRec() = default;

// The cast holds only if self is the table inside a VeskVxiRec. With no session there is no
// session log either, so the warning goes to the global log if there is one, and callers turn the
// null into a failure result.
VxiSession* VeskVxiRec::SessionOf(VXIrecInterface* self) {
    VxiSession* session = self != nullptr ? static_cast<VeskVxiRec*>(self)->m_pSession : nullptr;
    if (session == nullptr && g_pLog != nullptr) {
        g_pLog->log(LOG_WARNING, "Unable to find session for vxi interface at %p\n", static_cast<void*>(self));
    }
    return session;
}

// Maps interpreter property names to recognizer header names. Each value already carries its colon
// and space. The map is built once, on the first call, and shared by all sessions, so it is handed
// out as const.
const std::map<std::string, std::string>& VeskVxiRec::RecognizeHeaders() {
    // The interpreter gives the inter-digit time as vxi.rec.timeoutInterdigit.
    static const std::map<std::string, std::string> headers = {
        {"vxi.rec.timeoutIncomplete", "Speech-Incomplete-Timeout: "},
        {"vxi.rec.timeoutComplete", "Speech-Complete-Timeout: "},
        {"vxi.rec.timeout", "No-Input-Timeout: "},
        {"vxi.rec.timeoutInterdigit", "DTMF-Interdigit-Timeout: "},
        {"vxi.rec.timeoutTerminator", "DTMF-Term-Timeout: "},
        {"vxi.rec.terminatorChar", "DTMF-Term-Char: "},
        {"vxi.rec.confidenceLevel", "Confidence-Threshold: "},
        {"saveWaveform", "Save-Waveform: "},
        {"maxnbest", "N-Best-List-Length: "},
        {"vxi.rec.sensitivity", "Sensitivity-Level: "},
        {"vxi.rec.speedVsAccuracy", "Speed-Vs-Accuracy: "},
        {"vxi.rec.language", "Speech-Language: "},
    };
    return headers;
}

// The loader sends only the language with a grammar definition; the timeouts and thresholds of the
// larger map are kept out of that request.
const std::map<std::string, std::string>& VeskVxiRec::GrammarHeaders() {
    static const std::map<std::string, std::string> headers = {{"vxi.rec.language", "Speech-Language: "}};
    return headers;
}

VXIint32 VeskVxiRec::VeskGetVersion() { return 0; }

const VXIchar* VeskVxiRec::VeskGetImplementationName() { return L"Korvane/VESK"; }

VXIrecResult VeskVxiRec::VeskBeginSession(VXIrecInterface* self, VXIMap* args) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    // The level is asked first so that the map isn't turned into text when the line would not be
    // logged.
    if (session->Logs(10401, LOG_VERBOSE))
        session->log(10401, "~VeskVxiRec::VeskBeginSession args '%s'", VxiSession::GetVXIMapAsString(args).c_str());
    return VXIrec_RESULT_SUCCESS;
}

VXIrecResult VeskVxiRec::VeskEndSession(VXIrecInterface* self, VXIMap* args) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    if (session->Logs(10402, LOG_VERBOSE))
        session->log(10402, "~VeskVxiRec::VeskEndSession args '%s'", VxiSession::GetVXIMapAsString(args).c_str());
    return VXIrec_RESULT_SUCCESS;
}

VXIrecResult VeskVxiRec::VeskHotwordTransfer(VXIrecInterface* self, VXItelInterface*, const VXIMap*, const VXIchar*,
                                             VXIMap**) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    session->log(10403, "+++++++VeskVxiTel::VeskHotwordTransfer");
    return VXIrec_RESULT_SUCCESS;
}

VXIrecResult VeskVxiRec::VeskSupportsHotwordTransfer(VXIrecInterface*, const VXIMap*, const VXIchar*) {
    return VXIrec_RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Loading

VXIrecResult VeskVxiRec::VeskLoadGrammarURI(VXIrecInterface* self, const VXIMap* properties, const VXIchar* type,
                                            const VXIchar* uri, const VXIMap*, VXIrecGrammar** grammar) {
    // The session is fetched here only to fail early; the common loader looks it up again from
    // self.
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    std::string base = VxiSession::GetProperty(properties, L"base");
    if (base.empty()) base = VxiSession::GetProperty(properties, L" base");
    const std::wstring absolute = TarnUtils::GetAbsoluteUri(uri != nullptr ? uri : L"", base);
    // The definition passed on is the absolute address, not grammar text, and the content type
    // tells the recognizer so. Searches for "builtin:" in the common loader therefore run over
    // this address. It is never a choice, hence false and an empty id.
    return VeskLoadGrammar(self, properties, type, absolute, grammar, "ContentType=\"text/uri-list\"", false, "");
}

VXIrecResult VeskVxiRec::VeskLoadGrammarString(VXIrecInterface* self, const VXIMap* properties, const VXIchar* type,
                                               const VXIchar* text, VXIrecGrammar** grammar) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    const std::wstring given = text != nullptr ? text : L"";
    const std::wstring kind = type != nullptr ? type : L"";
    if (session->Logs(10404, LOG_INFO))
        session->log(10404, "--------VeskLoadGrammarString type '%s', def '%s', prop '%s'\n", TarnUtils::w2t(kind).c_str(),
                     TarnUtils::w2t(given).c_str(), VxiSession::GetVXIMapAsString(properties).c_str());
    // Only the two menu choice types carry bare text that must be wrapped. Any other type is taken
    // as a complete grammar and passed on unchanged.
    const bool choice = kind == REC_MIME_CHOICE;
    const bool dtmfChoice = kind == REC_MIME_CHOICE_DTMF;
    std::wstring definition = given;
    if (choice || dtmfChoice) {
        const std::wstring lang = TarnUtils::t2w(Language(properties, session));
        // Builds a grammar with a single public rule around the text. A DTMF choice "1" gives mode
        // "dtmf" and the item "1"; a voice choice differs only in the mode.
        definition = std::wstring(L"<?xml version='1.0'?> <grammar xmlns=") + kSrgsNamespace +
                     L" version=\"1.0\" mode=\"" + (dtmfChoice ? L"dtmf" : L"voice") + L"\" root=\"menu_choice\" "
                     L"xml:lang=\"" + lang + L"\"> <rule id=\"menu_choice\" scope=\"public\"> <item>" + given +
                     L"</item> </rule> </grammar>";
        if (session->Logs(10404, LOG_INFO))
            session->log(10404, "Lang '%s', gram '%s'\n", TarnUtils::w2t(lang).c_str(), TarnUtils::w2t(definition).c_str());
    } else {
        if (session->Logs(10404, LOG_INFO)) session->log(10404, "Given gram def '%s'\n", TarnUtils::w2t(given).c_str());
    }
    // The first character of the text serves as the id, so DTMF choice "1" has id "1". The common
    // loader reads the id only for DTMF choices, so for other types its value has no effect.
    const std::string choiceId = given.empty() ? std::string() : TarnUtils::w2t(given.substr(0, 1));
    return VeskLoadGrammar(self, properties, type, definition, grammar, "ContentType=\"application/grammar+xml\"",
                           dtmfChoice, choiceId);
}

VXIrecResult VeskVxiRec::VeskLoadGrammarOption(VXIrecInterface* self, const VXIMap* properties,
                                               const VXIVector* choices, const VXIVector* values,
                                               const VXIVector* acceptance, VXIbool isDtmf, VXIrecGrammar** grammar) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    session->log(10405, "--------VeskLoadGrammarOption dtmf %d, choices '%s', acceptance '%s'\n", isDtmf ? 1 : 0,
                 VxiSession::GetVXIVectorAsString(choices).c_str(),
                 VxiSession::GetVXIVectorAsString(acceptance).c_str());
    std::wstring items;
    // A null choices vector counts as empty and gives a grammar without items.
    const VXIunsigned count = choices != nullptr ? VXIVectorLength(choices) : 0;
    for (VXIunsigned i = 0; i < count; ++i) {
        // Choices and values are paired by index. A choice with no string value at its index gets
        // an empty one.
        const std::wstring choice = StringAt(choices, i);
        const std::wstring value = StringAt(values, i);
        items += L"<item> " + choice + L"<tag>$$_$ASBMyOption$$_$ASO" + value + L"$$_$ASE</tag></item>\r\n";
        // The pair is also given to the digits object, for voice options as well as DTMF ones,
        // besides being written into the grammar text.
        session->Digits().AddOption(TarnUtils::w2t(choice), TarnUtils::w2t(value));
    }
    const std::wstring lang = TarnUtils::t2w(Language(properties, session));
    const std::wstring definition = std::wstring(L"<?xml version='1.0'?> <grammar version=\"1.0\" xmlns=") +
                                    kSrgsNamespace + L" xml:lang=\"" + lang + L"\" mode=\"" +
                                    (isDtmf ? L"dtmf" : L"voice") +
                                    L"\" root=\"option_choice\" $$_$ASHeader  <rule id=\"option_choice\" "
                                    L"scope=\"public\"> <one-of> " + items + L" </one-of> </rule> </grammar>";
    if (session->Logs(10405, LOG_INFO)) session->log(10405, "Grammar to send '%s'\n", TarnUtils::w2t(definition).c_str());
    // The atomic increment gives each option grammar its own id, "0", "1" and so on, even when
    // several sessions load at once. The id is hashed into the handle in the DTMF case, so a
    // shared id would make one grammar replace another.
    const std::string choiceId = std::to_string(g_nChoiceId++);
    return VeskLoadGrammar(self, properties, REC_MIME_CHOICE, definition, grammar,
                           "ContentType=\"application/grammar+xml\"", isDtmf != 0, choiceId);
}

// Sorts the grammar by a fixed series of tests: sized DTMF, built-in DTMF, other built-ins without
// a recognizer, DTMF choices, and last voice. The order matters because later tests rely on the
// earlier ones having failed. A grammar that is ignored returns success and leaves *grammar as the
// caller had it. The type argument is used only for logging; dtmfChoice carries the decision.
VXIrecResult VeskVxiRec::VeskLoadGrammar(VXIrecInterface* self, const VXIMap* properties, const VXIchar* type,
                                         const std::wstring& definition, VXIrecGrammar** grammar,
                                         const std::string& contentType, bool dtmfChoice, const std::string& choiceId) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    session->SetLastActivityTime();
    const std::string narrow = TarnUtils::w2t(definition);
    if (session->Logs(10406, LOG_INFO))
        session->log(10406, "--------VeskLoadGrammar type '%s', def '%s', prop '%s'\n",
                     type != nullptr ? TarnUtils::w2t(type).c_str() : "Unknown", narrow.c_str(),
                     VxiSession::GetVXIMapAsString(properties).c_str());
    // Tested before a handle is drawn, so there is nothing to give back here.
    if (session->TransactionEnded()) {
        session->log(10406, "Transaction ended, will not load grammar 1\n");
        return VXIrec_RESULT_SUCCESS;
    }
    bool added = false;
    session->GetVxiClient()->CheckAddGrammar(definition, added);
    // The handle is drawn before the kind of grammar is known, because the name needed by several
    // branches is built from it.
    uint32_t handle = session->Digits().NewGrammarHandle();
    const std::string name = GrammarName(handle);
    // The three branches that ignore a grammar call this before returning, so that the number just
    // drawn isn't left behind for a grammar that was never stored.
    auto takeBack = [&] { session->Digits().TakeBackGrammarHandle(); };

    const std::string inputModes = VxiSession::GetProperty(properties, L"inputmodes");
    const std::string builtinRec = VxiSession::GetProperty(properties, L"builtin_rec");
    RemoteService recognizer;
    const bool found = session->GetManager()->FindRemote({"Recognize"}, recognizer, session, false) != nullptr;
    // A recognizer that is known but not up counts as none. The status is read only when the
    // search found an entry.
    const bool noMrcp = !found || recognizer.m_nStatus != SERVICE_UP;
    // With builtin_rec set to "true" in any letter case, DTMF grammars are handled here even while
    // a recognizer is up.
    const bool local = TarnUtils::ToLower(builtinRec) == "true";
    session->log(10406, "Inputmodes '%s', service %s found, local %s\n", inputModes.c_str(), found ? "is" : "not",
                 local ? "yes" : "no");

    bool handled = false;
    // This form is kept local whatever the state of the recognizer, unlike the standard built-in
    // DTMF form below.
    if (narrow.find("builtin:KorvaneVESK/dtmf") != std::string::npos) {
        AddSizedDtmfGrammar(session, narrow, handle, name);
        handled = true;
    }
    // With a recognizer up and no local setting this is skipped, and the standard built-in goes to
    // the recognizer through the voice path at the end.
    if (!handled && narrow.find("builtin:dtmf") != std::string::npos && (noMrcp || local)) {
        AddBuiltinDtmfGrammar(session, narrow, handle, name);
        handled = true;
    }
    // Built-ins that are left at this point need a recognizer to interpret them, so without one
    // they are dropped rather than reported as an error.
    if (!handled && narrow.find("builtin:") != std::string::npos && noMrcp) {
        session->log(10406, "Builtin grammar, mrcp recog not available, relying on dtmf, ignoring\n");
        takeBack();
        return VXIrec_RESULT_SUCCESS;
    }
    // This is a substring test, so inputmodes "dtmf voice" passes as well as "dtmf". What makes it
    // true is that DTMF is allowed and digits are to be matched here, not that voice is ruled out.
    const bool dtmfOnly = inputModes.find("dtmf") != std::string::npos && (noMrcp || local);
    // Without a recognizer, or in local mode, a general grammar can't be reduced to digit limits;
    // only choices get past this point.
    if (dtmfOnly && !handled && !dtmfChoice) {
        session->log(10406, "Voice grammar for dtmf ignored - %d/%d\n", noMrcp ? 1 : 0, local ? 1 : 0);
        takeBack();
        return VXIrec_RESULT_SUCCESS;
    }
    if (dtmfOnly && !handled) {
        // A choice keeps its hash number as its handle; a second load of
        // the same number takes the place of the first.
        auto data = std::make_unique<VxiDigits::DtmfGrammarData>();
        // A choice is matched by a single key, so the length is fixed at one.
        data->exact = 1;
        data->number = TarnUtils::GetHash(choiceId);
        // The name uses the readable id, so choice "1" ends in "gram-1" while its handle is the
        // hash of "1". An empty id falls back to the hash.
        data->name = kGrammarPrefix + (choiceId.empty() ? std::to_string(data->number) : choiceId);
        // Replaces the handle drawn earlier, so that the pointer returned below leads to the entry
        // stored under the hash.
        handle = data->number;
        session->log(10406, "Added DTMF grammar %u : min %d, max %d, len %d\n", handle, data->minimum, data->maximum,
                     data->exact);
        // The move leaves data empty, so the log line above has to come first.
        if (session->Digits().StoreDtmfGrammar(handle, std::move(data))) {
            session->log(10406, "!Grammar %u loaded again, the earlier one is freed\n", handle);
        }
        if (g_class != nullptr) ++g_class->m_nDtmfGrammars;
        handled = true;
    }
    if (handled) {
        session->log(10406, "This is a digits grammar '%s'\n", name.c_str());
        // Marks the latest grammar as one of digits; the voice path below sets the same flag to
        // false.
        session->Digits().SetDigitsGrammar(true);
        if (grammar != nullptr) *grammar = AsGrammar(handle);
        return VXIrec_RESULT_SUCCESS;
    }
    // A grammar for the recognizer needs "voice" in inputmodes, and an empty inputmodes doesn't
    // qualify. Built-in DTMF is exempt, because with a recognizer up and no local setting it
    // arrives here with inputmodes "dtmf" and still has to be sent.
    if (inputModes.find("voice") == std::string::npos && narrow.find("builtin:dtmf") == std::string::npos) {
        session->log(10406, "Voice grammar but inputmodes='%s', ignoring\n", inputModes.c_str());
        takeBack();
        return VXIrec_RESULT_SUCCESS;
    }
    session->log(10406, "None of the dtmf cases applied, assuming voice grammar\n");
    session->Digits().SetDigitsGrammar(false);
    // The number is recorded as a voice grammar from here on, and the exits below no longer take
    // it back.
    session->Digits().StoreVoiceGrammar(handle);

    // A voice grammar: DEFINE-GRAMMAR on the session's recognizer.
    const std::string capability = VxiSession::GetProperty(properties, L"com.korvane.Recog.Capability");
    // Busy with another change: tried again each time the session is ready
    // (at most 50 more times).
    const CRV rc = session->Endpoints().SetRecogEndpointWhenReady(capability, kEndpointRetries + 1, kEndpointRetryMs, 10406,
                                                                  "Unable to change endpoint now, will retry\n");
    if (rc == CRV_FAILED) {
        session->log(10406, "!Failed to change endpoint. rec SETUP timeout?\n");
        return VXIrec_RESULT_FAILURE;
    }
    // The ContentId must equal GrammarName(handle), since activation later refers to the grammar
    // by that name without asking the recognizer.
    const std::vector<std::string> items = {
        "VeskLoadGrammar", narrow, contentType + " ContentId=\"" + name + "\" ServerType=\"speechrecognizer\" ",
        VxiSession::ConvertProperties(properties, GrammarHeaders())};
    // Checked a second time because changing the endpoint may have waited, and the call can end
    // meanwhile.
    if (session->TransactionEnded()) {
        session->log(10406, "Transaction ended, will not recognize\n");
        return VXIrec_RESULT_SUCCESS;
    }
    session->log(10406, "Activating new grammar '%s'\n", name.c_str());
    // A recognition still pending is given time to finish, so that the define request and the
    // response cleared below don't get mixed up with it.
    if (session->Recognition().IsRecognitionPending()) session->Endpoints().RecogIdleEvent().Wait(kIdleWaitMs);
    // The event and the stored response are both cleared before Submit. A signal left from an
    // earlier request would end the wait at once, and an old response would then be read as the
    // answer to this load. Clearing after Submit could wipe out the real answer.
    session->Endpoints().CompletionEvent().Clean(10406);
    session->Recognition().SetRecogResponse("");
    session->Recognition().SetLastRecogRequestTime(tarn::plat::Clock::WallSeconds());
    session->Submit(CCR_RECOGNIZER, items);
    if (!session->Endpoints().CompletionEvent().Wait(kLoadWaitMs)) {
        session->log(10406, "!Grammar '%s' load not answered in %u ms, going on\n", name.c_str(), kLoadWaitMs);
    }
    session->log(10406, "Grammar '%s' loaded\n", name.c_str());
    session->Digits().SetDigitsGrammar(false);
    if (g_class != nullptr) ++g_class->m_nVoiceGrammars;
    int cause = 0;
    VxiClient::GetCompletionCause(session->Recognition().GetRecogResponse(), cause, session);
    typedef VxiClient::RecogCause Cause;
    // Only the two causes that concern loading change the result: a load failure is reported as an
    // unsupported format and a compilation failure as a general failure. Any other cause counts as
    // success.
    const VXIrecResult result = cause == static_cast<int>(Cause::GrammarLoadFailure)          ? VXIrec_RESULT_UNSUPPORTED_FORMAT
                                : cause == static_cast<int>(Cause::GrammarCompilationFailure) ? VXIrec_RESULT_FAILURE
                                                                                              : VXIrec_RESULT_SUCCESS;
    session->log(10406, "+++++++ VeskLoadGrammar, res %d, gram_num %u\n", static_cast<int>(result), handle);
    // The handle is handed out whatever the cause was, so the caller must go by the result code.
    if (grammar != nullptr) *grammar = AsGrammar(handle);
    return result;
}

// Reads the limits from the query part. "builtin:KorvaneVESK/dtmf?minlength=1;maxlength=4" gives
// minimum 1, maximum 4 and exact 0, where 0 means that no such limit was given.
void VeskVxiRec::AddSizedDtmfGrammar(VxiSession* session, const std::string& definition, uint32_t handle,
                                     const std::string& name) {
    const size_t query = definition.find('?');
    if (query == std::string::npos) {
        session->log(10407, "!Korvane dtmf grammar needs to have lenght parameters. Use standard builtin grammar\n");
        return;
    }
    const std::map<std::string, std::string> parameters = QueryParameters(session, definition.substr(query + 1));
    auto data = std::make_unique<VxiDigits::DtmfGrammarData>();
    data->minimum = NumberParameter(parameters, "minlength");
    data->maximum = NumberParameter(parameters, "maxlength");
    data->exact = NumberParameter(parameters, "length");
    data->number = handle;
    data->name = name;
    // Logged before the store, because data is moved away in the next step.
    session->log(10407, "Added Korvane DTMF grammar %u : min %d, max %d, len %d\n", handle, data->minimum,
                 data->maximum, data->exact);
    session->Digits().StoreDtmfGrammar(handle, std::move(data));
}

// Turns a standard built-in into digit limits by its type.
// "builtin:dtmf/digits?minlength=2;maxlength=6" gives type "digits", minimum 2, maximum 6 and
// exact 0. A missing or unknown type matches no branch and keeps the limits that a new
// DtmfGrammarData starts with.
void VeskVxiRec::AddBuiltinDtmfGrammar(VxiSession* session, const std::string& definition, uint32_t handle,
                                       const std::string& name) {
    // The slash and question mark are searched from this position on, so that those in any text
    // before the built-in name don't count.
    const size_t start = definition.find("builtin:dtmf");
    const size_t slash = definition.find('/', start);
    const size_t query = definition.find('?', start);
    std::string type;
    // A slash counts only if it comes before the question mark; one inside a parameter value
    // doesn't start a type.
    if (slash != std::string::npos && (query == std::string::npos || slash < query)) {
        type = definition.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
    }
    std::map<std::string, std::string> parameters =
        query == std::string::npos ? std::map<std::string, std::string>()
                                   : QueryParameters(session, definition.substr(query + 1));
    auto data = std::make_unique<VxiDigits::DtmfGrammarData>();
    if (type == "boolean") {
        // Types with a fixed number of keys set only the exact length; the others set a range.
        data->exact = 1;
    } else if (type == "date") {
        data->minimum = 1;
        data->maximum = 8;
    } else if (type == "digits") {
        const int minimum = NumberParameter(parameters, "minlength");
        const int maximum = NumberParameter(parameters, "maxlength");
        const int length = NumberParameter(parameters, "length");
        // A given length overrides both bounds: "length=4" gives 0, 0 and exact 4. Without it each
        // missing bound gets its own default, so "minlength=3" alone gives 3 to 30 and no
        // parameters at all give 1 to 30.
        data->minimum = length != 0 ? 0 : (minimum != 0 ? minimum : 1);
        data->maximum = length != 0 ? 0 : (maximum != 0 ? maximum : 30);
        data->exact = length;
    } else if (type == "currency" || type == "number" || type == "phone") {
        data->minimum = 1;
        data->maximum = 30;
    } else if (type == "time") {
        data->exact = 4;
    }
    // Type and name are added after the query was parsed, so they replace query parameters of the
    // same names.
    parameters["grammar_type"] = type;
    parameters["grammar_name"] = name;
    // The map is moved, so the parameters must not be read after this line; the limits were taken
    // from it above.
    data->parameters = std::move(parameters);
    data->number = handle;
    data->name = name;
    session->log(10408, "Added builtin DTMF grammar '%s', type '%s' %u : min %d, max %d, len %d\n", definition.c_str(),
                 type.c_str(), handle, data->minimum, data->maximum, data->exact);
    session->Digits().StoreDtmfGrammar(handle, std::move(data));
}

// ---------------------------------------------------------------------------
// Recognition and recording

VXIrecResult VeskVxiRec::VeskRecognize(VXIrecInterface* self, const VXIMap* properties,
                                       VXIrecRecognitionResult** result) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    // Passes the found session and the caller's result pointer straight on, and its return value
    // is the interpreter's answer. VeskRecord does the same.
    return VxiRecognition::Recognize(session, properties, result);
}

VXIrecResult VeskVxiRec::VeskRecord(VXIrecInterface* self, const VXIMap* properties, VXIrecRecordResult** result) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    return VxiRecognition::Record(session, properties, result);
}

// ---------------------------------------------------------------------------
// Activation

VXIrecResult VeskVxiRec::VeskActivateGrammar(VXIrecInterface* self, const VXIMap*, VXIrecGrammar* grammar) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    const uint32_t handle = AsHandle(grammar);
    // A null pointer, such as one a caller kept after an ignored load, is accepted and activates
    // nothing.
    if (handle == 0) {
        session->log(10409, "Grammar is null, ignoring\n");
        return VXIrec_RESULT_SUCCESS;
    }
    const std::string voiceName = GrammarName(handle);
    VxiDigits::DtmfGrammarData data;
    // The digits object decides the kind. True means a DTMF grammar, with its limits copied into
    // data. False covers any other handle, which is then activated as voice by its name, without a
    // check that it was ever loaded.
    if (session->Digits().ActivateGrammar(handle, voiceName, data)) {
        if (data.number != handle) session->log(10409, "!Grammar mismatch %u-%u\n", data.number, handle);
        const char term = session->Digits().GetSettings().terminator;
        // A terminator of 0 means none is set; it is logged as a space because a null character
        // would spoil the text.
        session->log(10409, "Activated DTMF grammar %u, name '%s', min %d, max %d, exact %d, term '%c'\n", handle,
                     data.name.c_str(), data.minimum, data.maximum, data.exact, term != 0 ? term : ' ');
    } else {
        session->log(10409, "Not a dtmf grammar '%s'\n", voiceName.c_str());
        session->Digits().AddActiveVoiceGrammar(voiceName);
    }
    return VXIrec_RESULT_SUCCESS;
}

VXIrecResult VeskVxiRec::VeskDeactivateGrammar(VXIrecInterface* self, VXIrecGrammar* grammar) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    const uint32_t handle = AsHandle(grammar);
    std::string name;
    // Number and name are both passed because voice grammars are activated by name and DTMF ones
    // by handle. A grammar that wasn't active is only logged, and the call still succeeds.
    const bool active = session->Digits().DeactivateGrammar(handle, GrammarName(handle), name);
    session->log(10410, "++++++++++VeskVxiRec::VeskDeactivateGrammar %u at %p, %s, %s found", handle,
                 static_cast<void*>(grammar), name.c_str(), active ? "was" : "not");
    return VXIrec_RESULT_SUCCESS;
}

VXIrecResult VeskVxiRec::VeskFreeGrammar(VXIrecInterface* self, VXIrecGrammar** grammar) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    // The handle is read before the caller's pointer is cleared below. A null argument gives
    // handle 0.
    const uint32_t handle = grammar != nullptr ? AsHandle(*grammar) : 0;
    size_t left = 0;
    // False is no error: voice grammars end up here as well as unknown handles, and the call still
    // returns success.
    if (session->Digits().FreeGrammar(handle, left)) {
        session->log(10411, "Deleted grammar %u\n", handle);
    } else {
        session->log(10411, "Grammar %u does not exist or is voice\n", handle);
    }
    // Cleared in either case, so the caller doesn't keep a handle to a freed grammar.
    if (grammar != nullptr) *grammar = nullptr;
    session->log(10411, "++++++++++VeskVxiRec::VeskFreeGrammar at %p, %d gram left\n", static_cast<void*>(grammar),
                 static_cast<int>(left));
    return VXIrec_RESULT_SUCCESS;
}

VXIrecResult VeskVxiRec::VeskGetMatchedGrammar(VXIrecInterface* self, const VXIchar* grammarId,
                                               VXIrecGrammar** grammar) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIrec_RESULT_FAILURE;
    const std::string id = TarnUtils::w2t(grammarId != nullptr ? grammarId : L"");
    const size_t dash = id.find('-');
    // Takes the digits after the first dash: "com.korvane.vesk.gram-17" gives 17. An id without a
    // dash, or with no number after it, gives 0.
    uint32_t handle = dash != std::string::npos ? static_cast<uint32_t>(strtoul(id.c_str() + dash + 1, nullptr, 10)) : 0;
    // The grammar the id names exactly, else the first whose name holds it.
    const bool found = !id.empty() && session->Digits().MatchGrammar(id, handle);
    // Finding nothing isn't an error. The handle is still returned, which is how a voice grammar
    // is reported, its number being part of the name. With an empty id the lookup is skipped and
    // the caller gets a null pointer.
    if (!found) session->log(10412, "Grammar %u does not exist or is voice\n", handle);
    if (grammar != nullptr) *grammar = AsGrammar(handle);
    session->log(10412, "+++++++++++VeskGetMatchedGrammar grammar %u for '%s'\n", handle, id.c_str());
    return VXIrec_RESULT_SUCCESS;
}
