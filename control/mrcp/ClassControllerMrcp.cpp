/*
 * Builds and sends MRCP requests for one channel's speech recognition and synthesis, and turns the
 * servers' replies into channel events. A request enters through Recognize or Speak; CheckAndSend
 * picks remote and adapter, MakeMrcpPacket fills a text template, and SendList passes the result
 * to the manager. A reply enters through ProcessReply, goes through the adapter, and ReceiveList
 * raises the event. A begin operation has to come first, since it chooses the target and lets the
 * first reply set the session id. Session ids and targets are guarded by m_Mutex; the sequence
 * counters are shared by the whole process.
 */
#include "ClassControllerMrcp.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "PlatformRemote.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "VeskLog.h"
#include "VeskSession.h"
#include "platform/ModuleLoader.h"

// Controllers of all channels draw from these two counters. The zero is only a start value:
// EnsureSeqBase replaces it before the first number is drawn.
std::atomic<long> ClassControllerMrcp::m_nCurRtspSeq{0};
std::atomic<long> ClassControllerMrcp::m_nCurMrcpSeq{0};

namespace {

// A token in a template is this mark followed by a number in brackets. PreprocessPacket finds the
// mark, reads the number and puts in what DecodeToken returns for it. Tokens 2 and 8 are lengths,
// so they are filled in only when the rest of the text is known.
const char kTokenMark[] = "$$%%**@@";
const size_t kTokenMarkLen = sizeof(kTokenMark) - 1;
// Leaves room for any positive 32-bit length, which has at most ten digits.
const size_t kLengthWidth = 11;
const char kContentLength[] = "Content-Length: ";
const char kHostToken[] = "000.000.000.000:00000";

// Token 2 stands here twice, in the Content-Length header and in the SDP origin line. The second
// place lies inside the body being counted; that works because it already takes its full 11
// characters when the count is made.
const char kSetup[] =
    "SETUP rtsp://$$%%**@@(4)/$$%%**@@(5) RTSP/1.0\r\nCSeq: $$%%**@@(1)\r\nTransport: "
    "RTP/AVP;unicast;destination=$$%%**@@(15);client_port=$$%%**@@(12);mode=$$%%**@@(20)\r\nContent-Type: "
    "application/sdp\r\nContent-Length: $$%%**@@(2)\r\n\r\nv=0\r\no=- $$%%**@@(14) $$%%**@@(2) IN IP4 "
    "$$%%**@@(15)\r\ns=VESK\r\np=+1-800-555-1212\r\nc=IN IP4 $$%%**@@(15)\r\nt=0 0\r\nm=audio $$%%**@@(16) "
    "RTP/AVP 0 98\r\n$$%%**@@(3)";
// In version 1 an MRCP message travels as the body of an RTSP ANNOUNCE. Templates with content of
// their own therefore carry two lengths: token 2 for the whole MRCP message, token 8 for the
// content inside it.
#define ANNOUNCE_HEAD                                                                                          \
    "ANNOUNCE rtsp://$$%%**@@(4)/$$%%**@@(5) RTSP/1.0\r\nCSeq: $$%%**@@(1)\r\nSession: $$%%**@@(6)\r\nContent-Type: " \
    "application/mrcp\r\nContent-Length: $$%%**@@(2)\r\n\r\n"
const char kSetParams1[] = ANNOUNCE_HEAD "SET-PARAMS $$%%**@@(7) MRCP/1.0\r\nVendor-Specific-Parameters:$$%%**@@(3)\r\n";
const char kTeardown[] =
    "TEARDOWN rtsp://$$%%**@@(4)/$$%%**@@(5) RTSP/1.0\r\nCSeq: $$%%**@@(1)\r\nSession: $$%%**@@(6)\r\n\r\n";
const char kDefineGrammar1[] = ANNOUNCE_HEAD
    "DEFINE-GRAMMAR $$%%**@@(7) MRCP/1.0\r\n$$%%**@@(9)Content-Type: $$%%**@@(17)\r\nContent-Id: "
    "$$%%**@@(19)\r\nContent-Length: $$%%**@@(8)\r\n\r\n$$%%**@@(3)\r\n\r\n";
// Token 9 stands directly before the next header name with no line end between them, so extra
// headers passed in by the caller must end with their own line break.
const char kRecognize1[] = ANNOUNCE_HEAD
    "RECOGNIZE $$%%**@@(7) MRCP/1.0\r\n$$%%**@@(9)Recognizer-Start-Timers: false\r\nContent-Type: "
    "text/uri-list\r\nContent-Length: $$%%**@@(8)\r\n\r\n$$%%**@@(3)";
const char kStartTimers1[] = ANNOUNCE_HEAD "RECOGNITION-START-TIMERS $$%%**@@(21) MRCP/1.0\r\n\r\n";
const char kSpeak1[] = ANNOUNCE_HEAD
    "SPEAK $$%%**@@(7) MRCP/1.0\r\n$$%%**@@(9)Content-Type: application/synthesis+ssml\r\nContent-Length: "
    "$$%%**@@(8)\r\n\r\n$$%%**@@(3)";
const char kBarge1[] = ANNOUNCE_HEAD "BARGE-IN-OCCURRED $$%%**@@(7) MRCP/1.0\r\nProxy-Sync-Id: $$%%**@@(11)\r\n\r\n";
const char kStop1[] = ANNOUNCE_HEAD "STOP $$%%**@@(7) MRCP/1.0\r\n\r\n";
#undef ANNOUNCE_HEAD

// The version 2 setup and teardown templates hold no RTSP or MRCP message. The setup text carries
// nothing but the port number.
const char kInit2[] = "Placeholder Init, port=$$%%**@@(16)\r\n";
const char kTeardown2[] = "Placeholder Teardown";
// The LEN marker differs from kTokenMark, so PreprocessPacket copies it into the packet unchanged.
const char kSetParams2[] = "MRCP/2.0 $%#LEN$%^$ SET-PARAMS $$%%**@@(7)\r\nVendor-Specific-Parameters:$$%%**@@(3)\r\n";
const char kDefineGrammar2[] =
    "MRCP/2.0 $%#LEN$%^$ DEFINE-GRAMMAR $$%%**@@(7)\r\nChannel-Identifier: $$%%**@@(6)\r\nContent-Type: "
    "$$%%**@@(17)\r\nContent-Id: $$%%**@@(19)\r\nContent-Length: $$%%**@@(8)\r\n\r\n$$%%**@@(3)\r\n";
const char kRecognize2[] =
    "MRCP/2.0 $%#LEN$%^$ RECOGNIZE $$%%**@@(7)\r\nChannel-Identifier: $$%%**@@(6)\r\nContent-Type: "
    "text/uri-list\r\nRecognizer-Start-Timers: false\r\nContent-Length: $$%%**@@(8)\r\n\r\n$$%%**@@(3)\r\n";
const char kStartTimers2[] =
    "MRCP/2.0 $%#LEN$%^$ START-INPUT-TIMERS $$%%**@@(21)\r\nChannel-Identifier: $$%%**@@(6)\r\n\r\n";
const char kSpeak2[] =
    "MRCP/2.0 $%#LEN$%^$ SPEAK $$%%**@@(7)\r\nChannel-Identifier: $$%%**@@(6)\r\nContent-Type: "
    "application/synthesis+ssml\r\nContent-Length: $$%%**@@(8)\r\n\r\n$$%%**@@(3)";
const char kBarge2[] =
    "MRCP/2.0 $%#LEN$%^$ BARGE-IN-OCCURRED $$%%**@@(7)\r\nChannel-Identifier: $$%%**@@(6)\r\nProxy-Sync-Id: "
    "$$%%**@@(11)\r\n\r\n";
const char kStop2[] = "MRCP/2.0 $%#LEN$%^$ STOP $$%%**@@(7)\r\nChannel-Identifier: $$%%**@@(6)\r\n\r\n";

// One row for each request the controller can build: the name is compared with the first item of
// the parameters, and v1 or v2 is the template for the protocol version in force.
struct Operation {
    const char* name;
    const char* v1;
    const char* v2;
    bool recognizer;  // follows MrcpVersionAsr (else MrcpVersionTts)
};

// An operation that has no row here yields an empty packet from MakeMrcpPacket. SETUP and TEARDOWN
// serve both recognizer and synthesizer; DecodeToken makes the difference from the ServerType
// attribute and the operation name.
const Operation kOperations[] = {
    {"BeginTransactionRecog", kSetup, kInit2, true},
    {"VeskLoadGrammar", kDefineGrammar1, kDefineGrammar2, true},
    {"VeskRecognize", kRecognize1, kRecognize2, true},
    {"StartRecogTimers", kStartTimers1, kStartTimers2, true},
    {"SetParamsRecog", kSetParams1, kSetParams2, false},
    {"SetParamsSpeak", kSetParams1, kSetParams2, false},
    {"EndTransactionRecog", kTeardown, kTeardown2, true},
    {"BeginTransactionSpeak", kSetup, kInit2, false},
    {"VeskSpeak", kSpeak1, kSpeak2, false},
    {"KillSpeak", kStop1, kStop2, false},
    {"BargeSpeak", kBarge1, kBarge2, false},
    {"EndTransactionSpeak", kTeardown, kTeardown2, false},
};

const Operation* FindOperation(const std::string& name) {
    for (const Operation& op : kOperations) {
        if (name == op.name) return &op;
    }
    return nullptr;
}

// This list and the next decide which of the two session ids token 6 gives. A new operation whose
// template uses token 6 must be added to one of them, or its session id comes out empty.
bool IsRecogOperation(const std::string& op) {
    return op == "BeginTransactionRecog" || op == "VeskLoadGrammar" || op == "VeskRecognize" ||
           op == "StartRecogTimers" || op == "SetParamsRecog" || op == "EndTransactionRecog" || op == "CustomRecog";
}

bool IsSpeakOperation(const std::string& op) {
    return op == "BeginTransactionSpeak" || op == "VeskSpeak" || op == "KillSpeak" || op == "BargeSpeak" ||
           op == "SetParamsSpeak" || op == "EndTransactionSpeak" || op == "CustomSpeak";
}

// Every length takes the 11 characters of its token, so writing one moves
// no text that another length counts. The MRCP length is the number and
// blanks; the RTSP header's has its blanks in front (a header value with
// blanks after it reads as no length to RTSP parsers), and in an SDP body
// the number is written with leading zeros (SDP allows single blanks only).
enum class LengthForm { kTrailingBlanks, kLeadingBlanks, kLeadingZeros };

// With length 57 the three forms give "57" and nine blanks, nine blanks and "57", or nine zeros
// and "57".
std::string LengthText(long length, LengthForm form = LengthForm::kTrailingBlanks) {
    std::string value = std::to_string(length);
    const std::string pad = TarnUtils::UniformSpaces(kLengthWidth, value);
    switch (form) {
        case LengthForm::kLeadingBlanks:
            return pad + value;
        case LengthForm::kLeadingZeros:
            return std::string(pad.size(), '0') + value;
        default:
            return value + pad;
    }
}

// The length rule: the characters after the first empty line that follows
// the Content-Length header at header (plus the difference of the text's
// encoded runs); -1 when there is no such empty line.
long BodyLengthAfter(const std::string& text, size_t header) {
    // The search starts at the given header, so the same function measures the outer RTSP body or
    // the inner MRCP content, depending on which Content-Length header is passed. Everything to
    // the end of the text counts, including closing line breaks.
    const size_t empty = text.find("\r\n\r\n", header);
    if (empty == std::string::npos) return -1;
    int runs = 0;
    const int diff = TarnUtils::GetLengthDiff(text.c_str(), runs);
    return static_cast<long>(text.size() - (empty + 4)) + diff;
}

// The value after name up to the end of its line (or max characters),
// cut at the first ';'; leading blanks skipped.
std::string HeaderValue(const std::string& text, const std::string& name, size_t max) {
    // For "Session: 12AB;timeout=60" the result is "12AB". The name is matched anywhere in the
    // text, not only at the start of a line, and its first occurrence wins. A missing header and
    // an empty value both give an empty string.
    const size_t at = text.find(name);
    if (at == std::string::npos) return "";
    size_t start = at + name.size();
    while (start < text.size() && text[start] == ' ') ++start;
    size_t end = text.find_first_of(";\r\n", start);
    if (end == std::string::npos) end = text.size();
    return text.substr(start, std::min(end - start, max));
}

std::mutex g_OnceMutex;
bool g_bBaseRead = false;       // guarded by g_OnceMutex
bool g_bServicesRead = false;   // guarded by g_OnceMutex
std::string g_sRecogService;    // written once under g_OnceMutex
std::string g_sSpeakService;
// The last number handed out for each protocol, kept only to warn about an immediate repeat. -1
// means none yet.
std::atomic<long> g_nLastRtspGiven{-1};
std::atomic<long> g_nLastMrcpGiven{-1};
std::atomic<bool> g_bVersionsLogged{false};

// Deletes the messages but spares keep, which belongs to someone else; pass null to delete them
// all. The list ends up empty either way.
void FreeAll(MrcpMessageList& messages, const ManagerMsg* keep) {
    for (ManagerMsg* message : messages) {
        if (message != keep) delete message;
    }
    messages.clear();
}

}  // namespace

ClassControllerMrcp::ClassControllerMrcp(ClassChannel* channel) : ClassControllerBase(channel) {
    ClassInstance* instance = channel != nullptr ? channel->GetInstance() : nullptr;
    if (instance != nullptr) {
        m_nVersionTts = atoi(instance->GetOption("Environment", "MrcpVersionTts").c_str());
        m_nVersionAsr = atoi(instance->GetOption("Environment", "MrcpVersionAsr").c_str());
    }
    // A missing or non-numeric option reads as 0 and falls back to version 1.
    if (m_nVersionTts == 0) m_nVersionTts = 1;
    if (m_nVersionAsr == 0) m_nVersionAsr = 1;
    ReadReplacements();
    LoadAdapters();
}

ClassControllerMrcp::~ClassControllerMrcp() = default;

// Makes the next use read the options again. The counters themselves are not touched here; with
// g_bBaseRead cleared, the next EnsureSeqBase call sets them back to the configured base.
void ClassControllerMrcp::ResetStatics() {
    std::lock_guard<std::mutex> hold(g_OnceMutex);
    g_bBaseRead = false;
    g_bServicesRead = false;
    g_nLastRtspGiven = -1;
    g_nLastMrcpGiven = -1;
    g_bVersionsLogged = false;
}

// Any version other than 1 selects the version 2 templates, so a configured 3 behaves like 2.
bool ClassControllerMrcp::IsVersion1(bool recognizer) const { return (recognizer ? m_nVersionAsr : m_nVersionTts) == 1; }

// Only a PlatformRemote call control carries a session; with any other kind, or without a channel,
// the result is null and callers must check for it.
VeskSession* ClassControllerMrcp::GetSession() const {
    auto* remote = m_pChannel != nullptr ? dynamic_cast<PlatformRemote*>(m_pChannel->GetCallControl()) : nullptr;
    return remote != nullptr ? static_cast<VeskSession*>(remote->m_pSession.load()) : nullptr;
}

Manager* ClassControllerMrcp::GetManagerOf(VeskSession* session) {
    Manager* manager = m_pManager.load();
    // The first manager found is kept for the life of the controller, so replies can still reach
    // it when there is no session at the moment. While none has been found, each call asks the
    // session again.
    if (manager == nullptr && session != nullptr) {
        manager = session->GetManager();
        m_pManager = manager;
    }
    return manager;
}

// ---------------------------------------------------------------------------
// Requests

CRV ClassControllerMrcp::Recognize(TarnParameters* params) {
    // The channel's capabilities are only the default; CheckAndSend replaces them when the
    // parameters name a known instance.
    return CheckAndSend(params, m_pChannel->m_RecognizerCaps);
}

CRV ClassControllerMrcp::Speak(TarnParameters* params) { return CheckAndSend(params, m_pChannel->m_SynthesizerCaps); }

// Expects the operation name in item 0, the body in item 1, XML attributes in item 2 and extra
// headers in item 3. CRV_PENDING means the request was not sent because something it needs is
// absent, such as a target or an open transaction. CRV_OK also covers requests dropped on purpose,
// so it does not prove that anything went out.
CRV ClassControllerMrcp::CheckAndSend(TarnParameters* params, const std::vector<std::string>& givenCaps) {
    std::string instanceName;
    if (params != nullptr && params->m_Items.size() > 2) {
        TarnStringMap* map = nullptr;
        TarnUtils::Xml2Map(params->m_Items[2], map, " ");
        instanceName = TarnUtils::GetXmlValue("Instance", map).substr(0, 100);
        TarnUtils::DestroyXmlMap(map);
    }
    if (dynamic_cast<PlatformRemote*>(m_pChannel->GetCallControl()) == nullptr) {
        m_pChannel->log(LOG_WARNING, "Unable to recognize, not using 'remote' platform\n");
        return CRV_PENDING;
    }
    VeskSession* session = GetSession();
    // Without a transaction id there is nobody to send to; this counts as done, not as a failure.
    if (session == nullptr || session->GetTransactionId().empty()) {
        m_pChannel->log(LOG_INFO, "Session does not have trans id - ignoring mrcp controller message\n");
        return CRV_OK;
    }
    Manager* manager = GetManagerOf(session);
    std::vector<std::string> caps = givenCaps;
    if (!instanceName.empty() && manager != nullptr) {
        // A named instance takes priority: its capabilities replace the channel's and so decide
        // the target below. An unknown name leaves the channel's capabilities in place.
        std::shared_ptr<const RemoteService> remote = manager->GetRemoteManager(instanceName);
        m_pChannel->log(LOG_INFO, "Sending mrcp: instance '%s', pptr at %p, parms '%s'\n", instanceName.c_str(),
                        static_cast<const void*>(remote.get()), params->m_Items[2].c_str());
        if (remote) caps = remote->m_Capabilities;
    }
    if (params == nullptr || params->m_Items.empty()) {
        m_pChannel->log(LOG_WARNING, "Wrong number of parameters for mrcp - %d, ignored\n",
                        params != nullptr ? static_cast<int>(params->m_Items.size()) : 0);
        return CRV_PENDING;
    }
    if (caps.empty()) {
        m_pChannel->log(LOG_INFO, "Undetermined caps on '%s', perhaps no mrcp - ignored\n",
                        params->m_Items[0].c_str());
        return CRV_PENDING;
    }
    const std::string& operation = params->m_Items[0];
    m_pChannel->log(LOG_VERBOSE, "MRCP controller: operation '%s'\n", operation.c_str());
    // Once the end has been requested, only the EndTransaction operations may still pass, so that
    // the server can be told to close its session.
    if ((!session->m_bInTransaction || session->m_bEndRequested) && operation.find("EndTransaction") == std::string::npos) {
        if (manager != nullptr)
            manager->GetLog()->log(1001, session, "!No longer in transaction, will not send '%s'\n", operation.c_str());
        return CRV_PENDING;
    }
    int type = MM_REQUEST;
    if (operation == "BeginTransactionRecog" || operation == "BeginTransactionSpeak") {
        RemoteService found;
        // The begin operation fixes the remote for the rest of the transaction, and a copy of its
        // record is kept. If none is found the old target is switched off as well, so the check
        // further down stops the request rather than using a stale server.
        const bool ok = manager != nullptr && manager->FindRemote(caps, found, session, true) != nullptr;
        std::lock_guard<std::mutex> hold(m_Mutex);
        Target& target = operation == "BeginTransactionRecog" ? m_RecogTarget : m_SpeakTarget;
        target.set = ok;
        if (ok) target.record = found;
        type = MM_NEW_TRANSACTION;
    } else if (operation == "EndTransactionRecog" || operation == "EndTransactionSpeak") {
        type = MM_END_TRANSACTION;
    }
    std::string adapterName;
    {
        // Only the adapter name is taken out under the lock. It must be released before
        // MakeMrcpPacket, which takes m_Mutex itself; holding the mutex across that call would
        // deadlock.
        std::lock_guard<std::mutex> hold(m_Mutex);
        const Target* target = nullptr;
        // The target follows the first capability, not the operation name. A list starting with
        // anything but "Recognize" or "Speak" therefore sends nothing.
        if (caps[0] == "Recognize") target = &m_RecogTarget;
        if (caps[0] == "Speak") target = &m_SpeakTarget;
        if (target == nullptr || !target->set) {
            m_pChannel->log(LOG_WARNING, "No mrcp target, caps[0] '%s', r %p, s %p\n", caps[0].c_str(),
                            static_cast<const void*>(m_RecogTarget.set ? &m_RecogTarget : nullptr),
                            static_cast<const void*>(m_SpeakTarget.set ? &m_SpeakTarget : nullptr));
            return CRV_PENDING;
        }
        adapterName = target->record.m_sAdapter;
    }
    // Building the packet has effects: it draws sequence numbers, marks a setup as pending and
    // clears the session id on a teardown. A set-params request that is dropped below has already
    // used up its numbers.
    const std::string packet = MakeMrcpPacket(params);
    MrcpAdapter* adapter = GetAdapter(adapterName);
    if (adapter == nullptr) {
        m_pChannel->log(LOG_WARNING, "Unable to get mrcp adapter '%s'\n", adapterName.c_str());
        return CRV_FAILED;
    }
    if (operation == "SetParamsSpeak" || operation == "SetParamsRecog") {
        const std::vector<std::string>& names = adapter->GetSetParamNames();
        // The packet goes out only if it contains at least one parameter name that the adapter
        // lists. This is a plain text search over the whole packet.
        auto named = std::find_if(names.begin(), names.end(),
                                  [&](const std::string& name) { return packet.find(name) != std::string::npos; });
        if (named == names.end()) {
            m_pChannel->log(LOG_INFO, "Ignord set parameters - wrong type\n");
            return CRV_OK;
        }
        ClassInstance* instance = m_pChannel->GetInstance();
        const std::string option =
            instance != nullptr ? instance->GetOption("Adapter" + adapter->GetName(), "MrcpSetparam") : "";
        // Only the exact text "False" in the adapter's own section switches set-params off; a
        // missing option leaves them on.
        if (option == "False") {
            m_pChannel->log(LOG_INFO, "Skipped sending mrcp set-params due to config option\n");
            return CRV_OK;
        }
    }
    // An empty packet is wrapped as well. Ending a transaction whose session id is already gone
    // thus still gives the adapter an MM_END_TRANSACTION message, just without a TEARDOWN text.
    const std::vector<std::string> items{packet};
    auto* message = new ManagerMsg(type, session, &items);
    MrcpMessageList sendList;
    MrcpMessageList receiveList;
    adapter->ProcessOutgoing(message, sendList, receiveList);
    // What is sent is the manager's; what the adapter answered here, and
    // a request it kept back, is ours to free.
    const bool sent = std::find(sendList.begin(), sendList.end(), message) != sendList.end();
    // SendList and ReceiveList empty the lists they are given, so both the sent flag and this copy
    // must be taken before the calls. Without the copy there would be nothing left to tell which
    // answers to free.
    MrcpMessageList answered = receiveList;
    SendList(sendList, caps);
    ReceiveList(receiveList);
    // The request itself is freed here only if the adapter put it in neither list. If it is among
    // the answers, the next line frees it.
    if (!sent && std::find(answered.begin(), answered.end(), message) == answered.end()) delete message;
    FreeAll(answered, nullptr);
    return CRV_OK;
}

// Chooses the template by operation and protocol version and has PreprocessPacket fill it. It also
// keeps the session state in step: a begin sets the pending flag, an end clears the session id.
std::string ClassControllerMrcp::MakeMrcpPacket(TarnParameters* params) {
    if (params == nullptr || params->m_Items.empty()) {
        m_pChannel->log(LOG_INFO, "MRCP packet with data size 0 ignored.\n");
        return "";
    }
    const std::string& operation = params->m_Items[0];
    m_pChannel->log(LOG_INFO, "Handling the '%s' packet in controller\n", operation.c_str());
    const Operation* op = FindOperation(operation);
    if (op == nullptr) {
        m_pChannel->log(LOG_WARNING, "Have to send MRCP msg, but packet is not determined\n");
        return "";
    }
    const bool endRecog = operation == "EndTransactionRecog";
    const bool endSpeak = operation == "EndTransactionSpeak";
    // Without a session id there is no server session to close, so no TEARDOWN is built. This also
    // makes a second end request harmless to the server.
    if (endRecog || endSpeak) {
        std::lock_guard<std::mutex> hold(m_Mutex);
        if ((endRecog ? m_sRecogSessionId : m_sSpeakSessionId).empty()) return "";
    }
    // The flag is set before the packet leaves, because ReceiveList accepts a session id only
    // while a setup is pending and the reply may come on another thread.
    if (operation == "BeginTransactionRecog" || operation == "BeginTransactionSpeak") {
        std::lock_guard<std::mutex> hold(m_Mutex);
        (operation == "BeginTransactionRecog" ? m_bRecogSetupPending : m_bSpeakSetupPending) = true;
    }
    const std::string packet = PreprocessPacket(IsVersion1(op->recognizer) ? op->v1 : op->v2, params);
    // The id may be cleared only now, since token 6 of the TEARDOWN has just read it. The lock is
    // taken anew because DecodeToken needs it while the packet is being built.
    if (endRecog || endSpeak) {
        std::lock_guard<std::mutex> hold(m_Mutex);
        (endRecog ? m_sRecogSessionId : m_sSpeakSessionId).clear();
    }
    return packet;
}

// Works in two passes. The first copies the template, puts in the token values and keeps 11 blanks
// for each length; the second counts the finished text and writes the lengths. Inserted values go
// straight to the output and are not searched again, so a grammar that happens to contain the
// token mark stays as it is.
std::string ClassControllerMrcp::PreprocessPacket(const std::string& packetTemplate, TarnParameters* params) {
    TarnStringMap* attributes = nullptr;
    if (params != nullptr && params->m_Items.size() > 2) TarnUtils::Xml2Map(params->m_Items[2], attributes, " ");
    const std::string operation = params != nullptr && !params->m_Items.empty() ? params->m_Items[0] : "";

    std::string out;
    out.reserve(packetTemplate.size() + (params != nullptr && params->m_Items.size() > 1 ? params->m_Items[1].size() : 0));
    std::vector<size_t> lengthAt2;
    std::vector<size_t> lengthAt8;
    size_t pos = 0;
    for (;;) {
        const size_t mark = packetTemplate.find(kTokenMark, pos);
        if (mark == std::string::npos) break;
        const size_t open = packetTemplate.find('(', mark + kTokenMarkLen);
        const size_t close = open == std::string::npos ? std::string::npos : packetTemplate.find(')', open);
        // A mark without a complete bracket ends the substitution; the rest of the template, mark
        // included, is then appended as plain text.
        if (open == std::string::npos || close == std::string::npos) {
            m_pChannel->log(LOG_WARNING, "Malformed packet specification '%s'\n", packetTemplate.c_str());
            break;
        }
        out.append(packetTemplate, pos, mark - pos);
        const int token = atoi(packetTemplate.substr(open + 1, close - open - 1).c_str());
        // The positions refer to the output, not to the template, and stay correct because later
        // text is only appended.
        if (token == 2 || token == 8) {
            (token == 2 ? lengthAt2 : lengthAt8).push_back(out.size());
            out.append(kLengthWidth, ' ');
        } else {
            out += DecodeToken(token, params, attributes, operation);
        }
        pos = close + 1;
    }
    out.append(packetTemplate, pos, std::string::npos);
    TarnUtils::DestroyXmlMap(attributes);

    // Token 8 first: when it has no value its place goes, which only moves
    // text in front of the RTSP body.
    const size_t mrcp = out.find("MRCP/", 1);
    // Going from the last place to the first keeps the earlier positions valid when a place is
    // erased.
    for (auto it = lengthAt8.rbegin(); it != lengthAt8.rend(); ++it) {
        long length = -1;
        // The search for "MRCP/" began at position 1, so the start of a version 2 packet does not
        // match. Unless the text occurs again further on, its length is left out here, and
        // CorrectContentLength writes it in SendList.
        if (mrcp != std::string::npos) {
            const size_t header = out.find(kContentLength, mrcp);
            if (header != std::string::npos) length = BodyLengthAfter(out, header);
            const size_t empty = header != std::string::npos ? out.find("\r\n\r\n", header) : std::string::npos;
            if (empty != std::string::npos && m_pChannel->Logs(LOG_INFO)) {
                m_pChannel->log(LOG_INFO, "Outgoing MRCP packet, content starts with '%s'\n",
                                out.substr(empty + 4, 30).c_str());
            }
        }
        if (length < 0) {
            out.erase(*it, kLengthWidth);
            // Places of token 2 that lie behind the erased one have moved 11 characters to the
            // left.
            for (size_t& at : lengthAt2) {
                if (at > *it) at -= kLengthWidth;
            }
        } else {
            out.replace(*it, kLengthWidth, LengthText(length));
        }
    }
    // Counted only after the token 8 places are settled, because in an ANNOUNCE they are part of
    // the RTSP body and erasing one makes it shorter.
    const size_t header = out.find(kContentLength);
    const long rtspLength = header != std::string::npos ? BodyLengthAfter(out, header) : -1;
    // Tells header from body: a token 2 before the first empty line is the Content-Length value, a
    // later one is the number in the SDP text. Each replacement has the same width, so this
    // position stays right throughout the loop.
    const size_t headerEnd = out.find("\r\n\r\n");
    for (auto it = lengthAt2.rbegin(); it != lengthAt2.rend(); ++it) {
        if (rtspLength < 0) {
            out.erase(*it, kLengthWidth);
        } else {
            // In a STOP with MRCP number 7 the RTSP body is "STOP 7 MRCP/1.0", 15 characters, plus
            // two line breaks of two each. That makes 19, written as nine blanks and "19".
            out.replace(*it, kLengthWidth,
                        LengthText(rtspLength, *it < headerEnd ? LengthForm::kLeadingBlanks : LengthForm::kLeadingZeros));
        }
    }
    return out;
}

// Recounts the lengths just before sending, since an adapter may have changed the text after
// PreprocessPacket counted it. Whatever stood in the first two Content-Length headers is
// overwritten; a packet without such a header is left alone.
void ClassControllerMrcp::CorrectContentLength(std::string& packet) {
    // The first header carries the RTSP length (token 2), the second the
    // MRCP length (token 8); both are 11 characters wide, so writing one
    // never moves the other's body.
    size_t first = packet.find(kContentLength);
    if (first == std::string::npos) return;
    size_t second = packet.find(kContentLength, first + 1);
    std::vector<size_t> headers{first};
    if (second != std::string::npos) headers.push_back(second);
    // First each value is brought to 11 blanks, whatever its width was. The second header is done
    // before the first so that its stored position is still true when it is used.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        const size_t value = *it + sizeof(kContentLength) - 1;
        size_t end = packet.find("\r\n", value);
        if (end == std::string::npos) end = packet.size();
        packet.replace(value, end - value, std::string(kLengthWidth, ' '));
    }
    // Widening the first value may have moved the second header, so both are looked up again.
    first = packet.find(kContentLength);
    second = headers.size() > 1 ? packet.find(kContentLength, first + 1) : std::string::npos;
    if (second != std::string::npos) {
        const long length = BodyLengthAfter(packet, second);
        if (length >= 0) packet.replace(second + sizeof(kContentLength) - 1, kLengthWidth, LengthText(length));
    }
    const long length = BodyLengthAfter(packet, first);
    if (length >= 0) {
        packet.replace(first + sizeof(kContentLength) - 1, kLengthWidth, LengthText(length, LengthForm::kLeadingBlanks));
    }
}

// Runs its body once for the process, until ResetStatics. The mutex is held until both counters
// are set, so another thread cannot draw a number from a counter that still has its old value.
void ClassControllerMrcp::EnsureSeqBase() {
    std::lock_guard<std::mutex> hold(g_OnceMutex);
    if (g_bBaseRead) return;
    g_bBaseRead = true;
    ClassInstance* instance = m_pChannel != nullptr ? m_pChannel->GetInstance() : nullptr;
    long base = instance != nullptr ? atol(instance->GetOption("Defaults", "MrcpSeqBase").c_str()) : 0;
    // A missing, zero or non-numeric base becomes 1. Numbers are raised before they are given out,
    // so with base 1 the first one is 2.
    if (base == 0) base = 1;
    m_nCurRtspSeq = base;
    m_nCurMrcpSeq = base;
}

namespace {

// A value taken from an attribute may repeat; a counter's never does.
std::string GiveSeq(const std::string& attribute, std::atomic<long>& counter, std::atomic<long>& lastGiven,
                    ClassChannel* channel) {
    // A number supplied by the caller wins and does not advance the counter. Its text is returned
    // as it came: "007" stays "007" in the packet, while 7 is what gets compared with the previous
    // number.
    long value = 0;
    if (!attribute.empty()) {
        value = atol(attribute.c_str());
    } else {
        value = ++counter;
    }
    const long previous = lastGiven.exchange(value);
    const std::string text = attribute.empty() ? std::to_string(value) : attribute;
    if (channel->Logs(LOG_INFO)) channel->log(LOG_INFO, "Get seq: pi '%s', res '%s'\n", attribute.c_str(), text.c_str());
    // A repeat is only reported in the log; the number is still used.
    if (previous == value) {
        channel->log(LOG_WARNING, "Returning the same seq '%s', orig '%s'\n", text.c_str(), attribute.c_str());
    }
    return text;
}

}  // namespace

std::string ClassControllerMrcp::NextRtspSeq(TarnStringMap* attributes) {
    EnsureSeqBase();
    return GiveSeq(TarnUtils::GetXmlValue("RtspSequenceNumber", attributes), m_nCurRtspSeq, g_nLastRtspGiven,
                   m_pChannel);
}

std::string ClassControllerMrcp::NextMrcpSeq(TarnStringMap* attributes) {
    EnsureSeqBase();
    return GiveSeq(TarnUtils::GetXmlValue("MrcpSequenceNumber", attributes), m_nCurMrcpSeq, g_nLastMrcpGiven,
                   m_pChannel);
}

// Turns one token number into its text. Items or attributes that were not supplied become empty
// strings, not errors. Tokens 2 and 8 do not arrive here, since PreprocessPacket handles them
// itself. Token 6 locks m_Mutex and token 5 locks g_OnceMutex, so the caller may hold neither.
std::string ClassControllerMrcp::DecodeToken(int token, TarnParameters* params, TarnStringMap* attributes,
                                             const std::string& operation) {
    auto item = [&](size_t index) {
        return params != nullptr && params->m_Items.size() > index ? params->m_Items[index] : std::string();
    };
    auto attribute = [&](const char* name) { return TarnUtils::GetXmlValue(name, attributes); };
    switch (token) {
        case 1:
            return NextRtspSeq(attributes);
        case 3:
            return item(1);
        case 4:
            // The same fixed text for every request: no real host is put in at this point, and
            // SendList passes it on unless the adapter has changed it.
            return kHostToken;
        case 5: {
            {
                std::lock_guard<std::mutex> hold(g_OnceMutex);
                // The service names are read once for all channels. They are used below after the
                // lock is released, which relies on their not being written again until
                // ResetStatics clears the flag.
                if (!g_bServicesRead) {
                    g_bServicesRead = true;
                    ClassInstance* instance = m_pChannel->GetInstance();
                    if (instance != nullptr) {
                        g_sRecogService = instance->GetOption("Environment", "MrcpRecogService");
                        g_sSpeakService = instance->GetOption("Environment", "MrcpSpeakService");
                    }
                }
            }
            const std::string type = attribute("ServerType");
            // The name becomes the path of the RTSP address: the configured one if there is any,
            // else the usual word for the kind of server. An unknown ServerType gives an empty
            // path.
            if (type == "speechrecognizer") return g_sRecogService.empty() ? "recognizer" : g_sRecogService;
            if (type == "speechsynthesizer") return g_sSpeakService.empty() ? "synthesizer" : g_sSpeakService;
            return "";
        }
        case 6: {
            std::lock_guard<std::mutex> hold(m_Mutex);
            if (IsRecogOperation(operation)) {
                m_pChannel->log(LOG_INFO, "Substituted session id '%s' for recog\n", m_sRecogSessionId.c_str());
                return m_sRecogSessionId;
            }
            if (IsSpeakOperation(operation)) {
                m_pChannel->log(LOG_INFO, "Substituted session id '%s' for speak\n", m_sSpeakSessionId.c_str());
                return m_sSpeakSessionId;
            }
            m_pChannel->log(LOG_WARNING, "Unknown mrcp operation '%s'\n", operation.c_str());
            return "";
        }
        case 7:
            return NextMrcpSeq(attributes);
        case 9:
            return item(3);
        case 10:
            return "";
        case 11:
            return attribute("ProxySyncId");
        case 12:
            return attribute("PortRange");
        case 14:
            return std::to_string(m_pChannel->GetNumber());
        case 15:
            return attribute("HostIpAddress");
        case 16:
            // Takes only the first port, as atoi stops at the first non-digit: "5000-5001" gives
            // "5000", where token 12 gives the whole range. An absent range gives "0".
            return std::to_string(atoi(attribute("PortRange").c_str()));
        case 17:
            return attribute("ContentType");
        case 18:
            return attribute("VoiceType");
        case 19:
            return attribute("ContentId");
        case 20: {
            const std::string type = attribute("ServerType");
            // The RTSP transport mode as seen from the server: a recognizer records the caller's
            // audio, a synthesizer plays to the caller.
            if (type == "speechrecognizer") return "record";
            if (type == "speechsynthesizer") return "play";
            return "";
        }
        case 21:
            // The timer requests name their request through this attribute instead of token 7, so
            // they draw no new MRCP number.
            return attribute("TargetRequest");
        default:
            m_pChannel->log(LOG_WARNING, "Unknown substitution token '%d'\n", token);
            return "";
    }
}

// Gives each message its final lengths and the capabilities it needs, then hands it to the
// manager. The caller must not touch the messages afterwards, and its list comes back empty.
void ClassControllerMrcp::SendList(MrcpMessageList& messages, const std::vector<std::string>& capabilities) {
    VeskSession* session = GetSession();
    Manager* manager = GetManagerOf(session);
    for (ManagerMsg* message : messages) {
        std::vector<std::string> items = message->GetItems();
        if (!items.empty()) {
            CorrectContentLength(items[0]);
            message->SetItems(items);
        }
        message->SetReqCapabilities(capabilities);
        if (manager != nullptr) {
            manager->FindAndSend(session, message);
        } else {
            // With no manager to take the message over, it has to be freed here.
            delete message;
        }
    }
    messages.clear();
}

// Hands out a number for use outside the packet templates: 1 draws an MRCP number, 2 an RTSP
// number, anything else gives 0. It uses the same counters as the packets, so a number taken here
// will not be drawn again by them.
int ClassControllerMrcp::GetParameter(int which) {
    EnsureSeqBase();
    long value = 0;
    if (which == 1) {
        value = ++m_nCurMrcpSeq;
        if (g_nLastMrcpGiven.exchange(value) == value)
            m_pChannel->log(LOG_WARNING, "Returning the same parameter %d\n", which);
    } else if (which == 2) {
        value = ++m_nCurRtspSeq;
        if (g_nLastRtspGiven.exchange(value) == value)
            m_pChannel->log(LOG_WARNING, "Returning the same parameter %d\n", which);
    } else {
        m_pChannel->log(LOG_WARNING, "Unknown mrcp controller parameter %d\n", which);
    }
    return static_cast<int>(value);
}

// ---------------------------------------------------------------------------
// Replies

CRV ClassControllerMrcp::ProcessReply(ManagerMsg* message) {
    // The message stays the property of the caller. Its text is altered by the replacements, then
    // the adapter turns it into messages to deliver and messages to send back. Replies from an
    // instance the manager no longer knows are dropped.
    VeskSession* session = GetSession();
    Manager* manager = GetManagerOf(session);
    std::shared_ptr<const RemoteService> remote =
        manager != nullptr ? manager->GetRemoteManager(message->m_sSourceInstance) : nullptr;
    if (!remote) {
        m_pChannel->log(LOG_INFO, "MRCP disconnect, msg ignored\n");
        return CRV_OK;
    }
    if (!m_Replacements.empty()) {
        const size_t before = message->m_sPayload.size();
        // The pairs are applied in configured order, so a later pair also sees the text put in by
        // an earlier one.
        for (const auto& [find, replace] : m_Replacements) TarnUtils::Replace(message->m_sPayload, find, replace);
        // Only a change in length is noticed, so a replacement by text of equal length takes
        // effect without a log line.
        if (message->m_sPayload.size() != before) {
            m_pChannel->log(LOG_INFO, "MRCP replacements applied, result '%s'\n", message->m_sPayload.c_str());
        }
    }
    MrcpAdapter* adapter = GetAdapter(remote->m_sAdapter);
    MrcpMessageList receiveList;
    MrcpMessageList sendList;
    adapter->ProcessIncoming(message, receiveList, sendList);
    m_pChannel->log(LOG_INFO, "Set caps for reply proc to '%s'\n",
                    TarnUtils::GetVectorAsString(&remote->m_Capabilities).c_str());
    SendList(sendList, remote->m_Capabilities);
    MrcpMessageList held = receiveList;
    ReceiveList(receiveList);
    // The adapter may have passed on the incoming message itself; it is spared, as the caller
    // still owns it. The others were made by the adapter and are freed once their events have been
    // handled.
    FreeAll(held, message);
    return CRV_OK;
}

// Raises one channel event per message and keeps the session ids up to date. Nothing is deleted
// here: the messages are skipped or handled, the list is emptied, and the callers free them from
// the copy they took.
void ClassControllerMrcp::ReceiveList(MrcpMessageList& messages) {
    VeskSession* session = GetSession();
    Manager* manager = GetManagerOf(session);
    for (ManagerMsg* message : messages) {
        std::shared_ptr<const RemoteService> remote =
            manager != nullptr ? manager->GetRemoteManager(message->m_sSourceInstance) : nullptr;
        if (!remote) {
            m_pChannel->log(LOG_WARNING, "Unable to get remote instance '%s' in mrcp controller, msg lost\n",
                            message->m_sSourceInstance.c_str());
            continue;
        }
        const std::string& text = message->m_sPayload;
        if (m_pChannel->Logs(LOG_VERBOSE)) m_pChannel->log(LOG_VERBOSE, "Processing '%s'\n", text.c_str());
        // RTSP replies name the session in "Session:", version 2 replies in "Channel-Identifier:".
        // Parameters after a ';', such as a timeout, are not part of the id.
        std::string id = HeaderValue(text, "Session:", 1000);
        if (id.empty()) id = HeaderValue(text, "Channel-Identifier:", 1000);
        // Makes the reply available to GetResult while the event is handled; it is cleared again
        // after the event.
        m_pChannel->SetLastReply(text);
        const std::string kind = remote->m_Capabilities.empty() ? "" : remote->m_Capabilities.front();
        const bool speak = kind == "Speak";
        if (!speak && kind != "Recognize") {
            m_pChannel->log(LOG_WARNING, "Unknown controller operation '%s'\n", kind.c_str());
            m_pChannel->SetLastReply("");
            continue;
        }
        std::vector<std::string> data{speak ? "CE_SYNTHESIZER_RESPONSE" : "CE_RECOGNIZER_RESPONSE"};
        bool wasPending = false;
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            std::string& own = speak ? m_sSpeakSessionId : m_sRecogSessionId;
            bool& pending = speak ? m_bSpeakSetupPending : m_bRecogSetupPending;
            // An id is adopted only from a reply to a pending setup during a call. A late reply
            // from an earlier call therefore cannot set the id once the channel has left the call
            // state.
            if (own.empty() && pending && m_pChannel->GetState() == CS_IN_CALL) {
                own = id;
                m_pChannel->log(LOG_INFO, speak ? "Assigned session id '%s' to speak ctrl\n"
                                                : "Assigned session id '%s' to recog ctrl\n",
                                id.c_str());
            } else if (!id.empty() && !own.empty() && id != own) {
                // (An empty own id was cleared by the end of the transaction:
                // the teardown's answer still names the server's id.)
                if (speak) {
                    m_pChannel->log(LOG_WARNING, "Speak session id mismatch '%s'-'%s', pack '%s'\n", own.c_str(),
                                    id.c_str(), text.c_str());
                } else {
                    m_pChannel->log(LOG_WARNING, "Recog session id mismatch '%s'-'%s'\n", own.c_str(), id.c_str());
                }
            }
            // The first reply of this kind ends the setup phase whatever it contains. The old flag
            // is kept so that the server's audio address is looked for in that one reply only.
            wasPending = pending;
            pending = false;
        }
        if (!speak && wasPending) {
            const std::string endpoint = ParseRecogResponseData(text);
            if (!endpoint.empty()) {
                // The event data then holds two entries: the event name and
                // "address:port:payload". Later recognizer replies carry the name alone.
                data.push_back(endpoint);
            } else {
                m_pChannel->log(LOG_WARNING, "Recognition setup missing server port\n");
            }
        }
        // m_Mutex has been released by now, so event handling that comes back for a session id or
        // sends a new request can take it.
        m_pChannel->ProcessEvent(speak ? CE_SYNTHESIZER_RESPONSE : CE_RECOGNIZER_RESPONSE, &data);
        m_pChannel->SetLastReply("");
    }
    messages.clear();
}

// Gives the last word of the MRCP status line with the blank in front of it: "MRCP/1.0 543 200
// COMPLETE" yields " COMPLETE". The line is read from "MRCP/" onward, so one that ends with the
// version yields an empty string.
std::string ClassControllerMrcp::GetResult() {
    const ClassEvent current = m_pChannel->GetCurrentEvent();
    // While the channel thread handles a response event, the reply belonging to that event is
    // used. Otherwise the last reply set on the channel is the source, and that is empty between
    // events.
    const bool handling = m_pChannel->IsChannelThread() &&
                          (current == CE_RECOGNIZER_RESPONSE || current == CE_SYNTHESIZER_RESPONSE);
    const std::string reply = handling ? m_pChannel->GetEventReply() : m_pChannel->GetLastReply();
    const size_t mrcp = reply.find("MRCP/");
    if (mrcp == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Unable to find MRCP packet in '%s'\n", reply.c_str());
        return "";
    }
    size_t end = reply.find("\r\n", mrcp);
    if (end == std::string::npos) end = reply.size();
    const std::string line = reply.substr(mrcp, end - mrcp);
    const size_t blank = line.rfind(' ');
    return blank == std::string::npos ? std::string() : line.substr(blank);
}

// Picks the server's audio endpoint out of the answer to SETUP: the port from the Transport
// header, the address from the SDP body, and the DTMF payload type.
std::string ClassControllerMrcp::ParseRecogResponseData(const std::string& text) {
    std::string port;
    const size_t at = text.find("server_port=");
    if (at != std::string::npos) {
        const size_t start = at + 12;
        // "server_port=5000-5001" gives "5000": the range is cut at the dash and only the first
        // port is used. The 12 above is the length of "server_port=".
        const size_t end = text.find_first_of("-;\r\n", start);
        port = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    std::string address;
    // The first "IP4 " in the text counts, whichever SDP line it stands in, and the address runs
    // to the end of that line.
    const size_t ip = text.find("IP4 ");
    if (ip != std::string::npos) {
        const size_t start = ip + 4;
        const size_t end = text.find_first_of("\r\n", start);
        address = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    // An address without a port, or a port without an address, is of no use, so either gap gives
    // an empty result and ReceiveList logs a warning.
    if (address.empty() || port.empty()) return "";
    return address + ":" + port + ":" + TarnUtils::ParseDtmfPayload(text);
}

// Forgets both sessions and both targets. Until the next begin operation CheckAndSend finds no
// target and sends nothing.
CRV ClassControllerMrcp::ResetSession() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_sRecogSessionId.clear();
    m_sSpeakSessionId.clear();
    m_RecogTarget = Target();
    m_SpeakTarget = Target();
    m_pChannel->log(LOG_INFO, "Controller reset\n");
    return CRV_OK;
}

// Returns a copy made under the lock, since a reply may set the id while another thread asks for
// it.
std::string ClassControllerMrcp::GetRecogSessionId() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_sRecogSessionId;
}

std::string ClassControllerMrcp::GetSpeakSessionId() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_sSpeakSessionId;
}

// ---------------------------------------------------------------------------
// Adapters and replacements

void ClassControllerMrcp::ReadReplacements() {
    ClassInstance* instance = m_pChannel != nullptr ? m_pChannel->GetInstance() : nullptr;
    const std::string text = instance != nullptr ? instance->GetOption("Environment", "MrcpReplacements") : "";
    if (text.empty()) return;
    // The option has the form "find|replace,find|replace". Neither text can contain a comma or a
    // vertical bar, because there is no way to escape them.
    for (const std::string& pair : TarnUtils::Split(text, ",")) {
        std::vector<std::string> parts = TarnUtils::Split(pair, "|");
        // An empty search text would have no defined place to match, so such a pair is skipped;
        // the remaining pairs are still read.
        if (parts.size() != 2 || parts[0].empty()) {
            m_pChannel->log(LOG_WARNING, "Mrcp replacement pair '%s' is invalid\n", pair.c_str());
            continue;
        }
        m_pChannel->log(LOG_INFO, "Added mrcp replacement pair '%s-%s'\n", parts[0].c_str(), parts[1].c_str());
        m_Replacements.emplace_back(parts[0], parts[1]);
    }
}

// An unknown adapter name is no error: GetAdapter then gives the default adapter, which does the
// conversion.
std::wstring ClassControllerMrcp::ConvertRecogResult(const std::wstring& result, const std::string& adapter) {
    return GetAdapter(adapter)->Convert(result);
}

// The default adapter is made first, so GetAdapter has something to return even if no library
// loads. Libraries are looked for in the current working directory, which must therefore be set
// before a controller is created.
void ClassControllerMrcp::LoadAdapters() {
    m_pFallback = std::make_unique<MrcpAdapter>(m_pChannel);
    m_pFallback->Initialize();
    std::vector<std::string> files;
    if (DIR* folder = opendir(".")) {
        while (dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            const std::string prefix = "lib_mrcp_adapter_";
            const std::string suffix = ".so";
            // The strict length comparison requires at least one character between prefix and
            // suffix, so the adapter name cannot be empty by length alone.
            if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            // Skips every file whose name contains "d.so", so an adapter whose own name ends in d
            // is not picked up either.
            if (name.find("d.so") != std::string::npos) continue;
            files.push_back(name);
        }
        closedir(folder);
    }
    // readdir gives the files in no fixed order; sorting makes the load order the same on every
    // start.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) LoadAdapter(file);
    // exchange lets only the first controller of the process log the versions; the ones created
    // for later channels stay quiet.
    if (!g_bVersionsLogged.exchange(true)) {
        std::lock_guard<std::mutex> hold(m_AdapterMutex);
        for (const auto& [name, adapter] : m_Adapters) {
            m_pChannel->log(LOG_WARNING, "%s\n", adapter->GetVersion().c_str());
        }
    }
}

// Loads one library, has it create an adapter for this channel and stores that under the name
// taken from the file. Any failure is logged and gives null, so one bad library does not keep the
// others from loading.
MrcpAdapter* ClassControllerMrcp::LoadAdapter(const std::string& file) {
    const size_t dot = file.find('.');
    if (dot == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Illegal mrcp adapter file '%s' ignored\n", file.c_str());
        return nullptr;
    }
    // 17 is the length of "lib_mrcp_adapter_", and the file name must be at least that long. In
    // "lib_mrcp_adapter_abc.so" the first dot is at 20, so three characters are taken: "abc".
    std::string name = file.substr(17, dot > 17 ? dot - 17 : 0);
    if (!name.empty() && name.back() == 'd') name.pop_back();
    std::string error;
    tarn::plat::ModuleHandle module = tarn::plat::LoadModule("./" + file, &error);
    if (!module) {
        m_pChannel->log(LOG_WARNING, "Unable to load adapter '%s', error %d, '%s'\n", file.c_str(), 0,
                        error.empty() ? "unknown" : error.c_str());
        return nullptr;
    }
    // The library stays loaded: its adapters live as long as the process.
    auto factory = reinterpret_cast<MrcpAdapterFactory>(tarn::plat::GetSymbol(module, "CreateObject", &error));
    MrcpAdapter* made = factory != nullptr ? factory(m_pChannel) : nullptr;
    if (made == nullptr) {
        m_pChannel->log(LOG_WARNING, "Adapter '%s' %s, skipped\n", file.c_str(),
                        factory == nullptr ? "has no 'CreateObject'" : "gave no adapter");
        return nullptr;
    }
    made->SetName(name);
    made->Initialize();
    // The lock covers only the entry in the map, so loading the library and Initialize run without
    // it.
    std::lock_guard<std::mutex> hold(m_AdapterMutex);
    auto& slot = m_Adapters[name];
    // The map now owns the adapter. A second file that yields the same name deletes the earlier
    // one, and pointers to that one must no longer be used.
    slot.reset(made);
    return made;
}

// The controller keeps ownership of the returned adapter. A name without an entry gives the
// default adapter, so remotes that configure none still work.
MrcpAdapter* ClassControllerMrcp::GetAdapter(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_AdapterMutex);
    auto found = m_Adapters.find(name);
    if (found != m_Adapters.end()) return found->second.get();
    std::string names;
    for (const auto& [known, adapter] : m_Adapters) names += known + ",";
    m_pChannel->log(LOG_INFO, "Unable to find adapter '%s' in '%s', using default\n", name.c_str(), names.c_str());
    return m_pFallback.get();
}

// Lists only adapters loaded from libraries; the default adapter is not among them.
std::vector<std::string> ClassControllerMrcp::GetAdapterNames() {
    std::lock_guard<std::mutex> hold(m_AdapterMutex);
    std::vector<std::string> names;
    for (const auto& [name, adapter] : m_Adapters) names.push_back(name);
    return names;
}
