/*
 * Turns a page request on the session's latch into one interpreter run. MainLoop sets the
 * interpreter up once, then sleeps on that latch; each request that still has a live call goes to
 * RunPage on a stack lent by the client. RunPage copies the call's data, lets the static text
 * builders make the URL and the script, runs the page, and stores and counts its result before it
 * ends the transaction. The builders touch no session state, so they can be called without a
 * thread. A stop uses the same latch, so the loop tests for it after each wait.
 */
#include "VxiThread.h"

#include <cctype>
#include <cwchar>
#include <set>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassVormManager.h"
#include "Manager.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "VeskLog.h"
#include "VxiCallData.h"
#include "VxiClient.h"
#include "VxiQueryText.h"
#include "VxiSession.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {

// About eleven and a half days. It is no deadline: a wait that runs out only sends the loop round
// to wait again.
constexpr uint32_t kPageWaitMs = 999999999;
constexpr size_t kResultChars = 9999;  // 10,000 with the terminating zero

std::wstring Wide(const std::string& text) { return TarnUtils::t2w(text); }

// name is a dotted path of ECMAScript identifiers (ASCII ones).
bool IsIdentifierPath(const std::string& name) {
    if (name.empty()) return false;
    // True while the next character must begin a part. So "a1.b" passes, while "1a", ".a", "a..b"
    // and "a." are refused.
    bool start = true;
    for (char c : name) {
        // isalpha and isdigit are undefined for negative values, which a plain char above 0x7F may
        // be.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '.') {
            if (start) return false;
            start = true;
            continue;
        }
        const bool letter = std::isalpha(u) || c == '_' || c == '$';
        if (start ? !letter : !(letter || std::isdigit(u))) return false;
        start = false;
    }
    // Still at a start here means the name ended in a dot.
    return !start;
}

// A missing key reads as an empty text, so the page finds '' in that field rather than an
// undefined one.
std::string Get(const std::map<std::string, std::string>& map, const std::string& key) {
    auto found = map.find(key);
    return found != map.end() ? found->second : std::string();
}

}  // namespace

// The session is borrowed, not owned. Its client must exist already, while a missing log is passed
// on as null. The session has to outlive this object, because the destructor still pulses its
// latch.
VxiThread::VxiThread(VxiSession* session)
    : TarnThread("vxi" + TarnUtils::sep + session->GetVxiClient()->GetServiceName() + "-vxi-chan-" +
                     std::to_string(session->GetChannelNumber()),
                 session->GetVxiClient()->GetConfigReader(),
                 session->GetLog() != nullptr ? session->GetLog()->GetLog() : nullptr),
      m_pSession(session) {
    SetStackSize(VXI_INTERPRETER_STACK_BYTES);
    m_pSession->PageRequest().Clean(28);
}

VxiThread::~VxiThread() {
    // The stop is set before the pulse: a loop woken first could find no stop and go back to
    // sleep. The wait is repeated until it succeeds or the thread has ended, since the thread uses
    // this object.
    RequestStop();
    m_pSession->PageRequest().Pulse(30);
    while (!IsEnded() && IsRunning()) {
        if (StopAndWait() == CRV_OK) break;
    }
}

// ---------------------------------------------------------------------------
// Texts

std::wstring VxiThread::ScriptLiteral(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
            // The backslash must be doubled, or a value such as C:\new would reach the page with a
            // line feed in it.
            case L'\\': out += L"\\\\"; break;
            case L'\'': out += L"\\'"; break;
            case L'"': out += L"\\\""; break;
            case L'\n': out += L"\\n"; break;
            case L'\r': out += L"\\r"; break;
            case L'\t': out += L"\\t"; break;
            // ECMAScript counts these two as line ends, and older engines refuse them raw inside a
            // literal.
            case 0x2028: out += L"\\u2028"; break;
            case 0x2029: out += L"\\u2029"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Room for the four characters of a code such as \x1F and the terminating
                    // zero. Only values up to 0x7F come here, so two hex digits are enough.
                    wchar_t code[8];
                    swprintf(code, 8, L"\\x%02X", static_cast<unsigned>(c));
                    out += code;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::wstring VxiThread::PageUrl(const std::string& page, const std::string& defaultUrl, bool launched) {
    std::string url = page == ".vxml" ? std::string("default.vxml") : page;
    if (!launched && !defaultUrl.empty()) url = defaultUrl;
    if (url.find("http://") == std::string::npos && url.find("https://") == std::string::npos)
        url = "vxml_scripts" + TarnUtils::sep + url;
    return Wide(url);
}

std::wstring VxiThread::BuildSessionScript(const ScriptInputs& in, std::vector<std::string>* refused,
                                           std::wstring* variablesPart, std::wstring* headersPart) {
    // One string, written in place: the script is built for every call.
    std::wstring script;
    script.reserve(4096);
    // text, then value as the inside of a quoted literal
    auto put = [&script](const wchar_t* text, const std::string& value) {
        script += text;
        script += ScriptLiteral(Wide(value));
    };
    // Each text begins with the quote that closes the value before it and ends with the quote that
    // opens its own. The puts therefore form a chain: adding, moving or dropping one means
    // checking the texts on both sides. The line after the last put closes the final literal.
    put(L"var telephone = new Object();\ntelephone.ani = '", in.ani);
    put(L"';\ntelephone.dnis = '", in.dnis);
    put(L"';\nvar navigator = new Object();\nnavigator.appName = 'SpeechWorks OpenSpeech Browser PIK';\n"
        L"navigator.userAgent = 'OpenVXI/2.0';\nnavigator.appCodeName = 'OpenVXI';\n"
        L"navigator.appVersion = '2.0';\nvar connection = new Object();\nconnection.local = new Object();\n"
        L"connection.local.uri = '",
        VxiCallData::UriOf(in.dnis));
    put(L"';\nconnection.target = '", Get(in.connectData, "target_uri"));
    put(L"';\nconnection.remote = new Object();\nconnection.remote.uri = '", VxiCallData::UriOf(in.ani));
    put(L"';\nconnection.protocol = new Object();\nconnection.protocol.name = '", Get(in.connectData, "proto"));
    put(L"';\nconnection.protocol.version = '1';\nconnection.aai = '", in.uui);
    put(L"';\nconnection.originator = 'remote';\nconnection.redirect = 'unknown' ;\nconnection.orig_chan = '",
        Get(in.connectData, "orig_chan"));
    put(L"' ;\nvar environment = new Object() ; \nenvironment.chan_num = '", std::to_string(in.channel));
    put(L"';\nenvironment.trans_num = '", std::to_string(in.transactionCount));
    put(L"';\nenvironment.trans_id = '", in.transactionId);
    put(L"';\nenvironment.run_id = '", in.runId);
    put(L"';\nenvironment.log_file_name = '", in.logFileName);
    script += L"';\n";
    // Kept as an offset because the string may move as it grows. It marks where the part handed
    // back in variablesPart begins.
    const size_t variablesAt = script.size();
    // Parent objects already created. With a.b and a.c, a second "a = new Object()" would wipe out
    // what was set under the first.
    std::set<std::string> declared;
    for (const auto& [name, value] : in.variables) {
        // The name goes into the script bare, with no quotes or escapes, so one bad name would be
        // a syntax error in the script of the whole call. It is left out and reported instead.
        if (!IsIdentifierPath(name)) {
            if (refused != nullptr) refused->push_back(name);
            continue;
        }
        const std::vector<std::string> parts = TarnUtils::Split(name, '.');
        std::string prefix;
        // Creates the parents, not the last part. For session.x.y with the value 5, "session" is
        // passed over, "session.x = new Object();" is written, and the assignment below adds
        // "session.x.y = '5' ;". A first part other than session gets a var.
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            prefix += (i == 0 ? "" : ".") + parts[i];
            if (prefix == "session" || !declared.insert(prefix).second) continue;
            if (i == 0) script += L"var ";
            script += Wide(prefix);
            script += L" = new Object();\n";
        }
        script += Wide(name.rfind("session", 0) == 0 ? name : "session." + name);
        put(L" = '", value);
        script += L"' ;\n";
    }
    const size_t headersAt = script.size();
    // No list for malformed pairs is passed, so here they are dropped without a trace.
    script += BuildHeaderScript(Get(in.connectData, "headers"));
    if (variablesPart != nullptr) *variablesPart = script.substr(variablesAt, headersAt - variablesAt);
    if (headersPart != nullptr) *headersPart = script.substr(headersAt);
    return script;
}

std::wstring VxiThread::BuildHeaderScript(const std::string& headers, std::vector<std::string>* malformed) {
    std::wstring script;
    // Runs on across the groups and counts only the pairs written, so the array has no gaps and
    // does not show which group a header came from.
    int index = 0;
    for (const std::string& group : TarnUtils::Split(headers, '\3')) {
        if (group.empty()) continue;
        for (const std::string& pair : TarnUtils::Split(group, '\2')) {
            if (pair.empty()) continue;
            const std::vector<std::string> items = TarnUtils::Split(pair, '\1');
            if (items.size() != 2) {
                if (malformed != nullptr) malformed->push_back(pair);
                continue;
            }
            std::string name = items[0];
            std::string value = items[1];
            // A single quote becomes an underscore before the escaping, so the page reads it_s for
            // it's. Other special characters are left to ScriptLiteral.
            TarnUtils::Replace(name, "'", "_", true);
            TarnUtils::Replace(value, "'", "_", true);
            // The array is made with the first usable pair. Without one the script stays empty and
            // connection.header is undefined in the page.
            if (index == 0) script += L"connection.header = new Array ;\n";
            const std::wstring at = L"connection.header[" + std::to_wstring(index) + L"]";
            script += at + L" = new Array ; \n";
            script += at + L".name='" + ScriptLiteral(Wide(name)) + L"' ; \n";
            script += at + L".value='" + ScriptLiteral(Wide(value)) + L"' ; \n";
            ++index;
        }
    }
    return script;
}

std::string VxiThread::PageResultText(const std::wstring& encoded) {
    std::string text = TarnUtils::w2s(encoded);
    // Only the blank is decoded; other percent codes stay as they are. "UNUSED=two%202024" becomes
    // "two 2024", and "UNUSED.year=2024" becomes "year=2024".
    TarnUtils::Replace(text, "%20", " ", true);
    TarnUtils::Replace(text, "UNUSED.", "", true);
    TarnUtils::Replace(text, "UNUSED=", "", true);
    return text;
}

// ---------------------------------------------------------------------------
// The loop

CRV VxiThread::MainLoop() {
    DropPriority();
    VxiClient* client = m_pSession->GetVxiClient();
    // The properties are set once, before the first wait, and hold for the pages that follow. The
    // map owns the strings put into it, so destroying it frees them too.
    if (VXIinterpreterInterface* interpreter = m_pSession->GetInterpreter()) {
        VXIMap* properties = VXIMapCreate();
        VXIMapSetProperty(properties, L"vxi.property.platform.defaults",
                          reinterpret_cast<VXIValue*>(VXIStringCreate(L"defaults.xml")));
        VXIMapSetProperty(properties, L"vxi.property.beep.uri",
                          reinterpret_cast<VXIValue*>(VXIStringCreate(Wide(client->GetConfig("DefaultBeep")).c_str())));
        interpreter->SetProperties(interpreter, properties);
        VXIMapDestroy(&properties);
    }
    // A page runs on a stack the client lends it for the page's length:
    // this thread's own stack stays as shallow as its wait, and the pages a
    // page grew stay warm for the next page of any session, instead of
    // going back to the system after every page.
    tarn::plat::StackShelf& stacks = client->GetPageStacks();
    // True at first, so the stack used by the set-up above is given back before the first wait as
    // well.
    bool grown = true;
    while (!IsStopRequested()) {
        m_pSession->log(10818, "Waiting for the new page\n");
        // A waiting session keeps no stack its last page grew.
        if (grown) tarn::plat::GiveBackIdleStack();
        grown = false;
        // A request made while the last page was ending is kept, not lost.
        const bool asked = m_pSession->PageRequest().Wait(kPageWaitMs);
        // Cleaned after the wait, not before it: cleaning first would throw away a request that
        // came while the last page was ending.
        m_pSession->PageRequest().Clean(29);
        if (IsStopRequested()) break;
        if (!asked) continue;
        m_pSession->log(10818, "New request\n");
        // The call can end between the request and this wake-up. RunPage is skipped altogether, so
        // no result is counted and TransactionEnd is not called from here.
        if (m_pSession->GetTransactionId().empty() || m_pSession->IsHangup()) {
            m_pSession->log(10818, "!Call ended before its page started, nothing to run\n");
            continue;
        }
        // False from Run sets grown, which makes the next turn give back this thread's idle stack
        // before it waits.
        grown = !stacks.Run([this] { RunPage(); });
    }
    m_pSession->log(10817, "Thread terminated\n");
    return CRV_OK;
}

// Runs one page from reading the call's data to tearing the call down. Also when the page is not
// run, because of a stop or a missing interpreter, the steps after the run are taken, so the
// transaction still ends and an empty result is counted.
void VxiThread::RunPage() {
    VxiClient* client = m_pSession->GetVxiClient();
    const long delay = client->GetConfigNumber("InitialDelay", 0);
    if (delay > 0) {
        m_pSession->log(10817, "Initial delay of %d requested, waiting\n", static_cast<int>(delay));
        // Nobody else knows this latch, so the wait lasts the full delay. A stop asked for
        // meanwhile is noticed only just before the run.
        VxiLatch pause;
        pause.Wait(static_cast<uint32_t>(delay));
    }
    const VxiSession::CallCopies copies = m_pSession->GetCallCopies();
    const std::wstring url = PageUrl(copies.page, client->GetConfig("DefaultUrl"), m_pSession->IsLaunched());
    ScriptInputs inputs;
    inputs.ani = copies.ani;
    inputs.dnis = copies.dnis;
    inputs.uui = copies.uui;
    inputs.connectData = m_pSession->GetConnectData();
    inputs.channel = m_pSession->GetChannelNumber();
    inputs.transactionId = m_pSession->GetTransactionId();
    // Without the globals the count stays 0 and the run id empty; the page still runs.
    if (g_class != nullptr) {
        inputs.transactionCount = g_class->GetTransactionCount();
        inputs.runId = g_class->GetRunId();
    }
    inputs.logFileName = GetLog() != nullptr ? GetLog()->GetFilename() : std::string();
    inputs.variables = m_pSession->GetVariables();
    std::vector<std::string> refused;
    std::wstring variables;
    std::wstring headers;
    const std::wstring script = BuildSessionScript(inputs, &refused, &variables, &headers);
    for (const std::string& name : refused) {
        m_pSession->log(10819, "!Session variable '%s' is no name a script can hold, skipped\n", name.c_str());
    }
    // Tested first to spare the conversion of both texts when the level is off.
    if (m_pSession->Logs(10819, LOG_INFO)) {
        m_pSession->log(10819, "Session variables: \n'%s'\n", TarnUtils::w2t(variables).c_str());
        m_pSession->log(10819, "Header values: \n'%s'\n", TarnUtils::w2t(headers).c_str());
    }
    const std::string urlText = TarnUtils::w2t(url);
    m_pSession->log(10801, "Starting processing, url '%s'\n", urlText.c_str());
    if (m_pSession->Logs(10802, LOG_INFO))
        m_pSession->log(10802, "Starting processing, args '%s'\n", TarnUtils::w2t(script).c_str());
    m_pSession->SetInPage(true);
    // Keys that came before the page began are dropped here, so they can't answer its first
    // prompt.
    m_pSession->Digits().ClearDigits();
    VXIinterpreterInterface* interpreter = m_pSession->GetInterpreter();
    VXIValue* value = nullptr;
    // The code reported when the interpreter isn't run at all.
    int code = VXIinterp_RESULT_STOPPED;
    // The session's own stop is looked at before the interpreter's flag is cleared below; the
    // other way round, a stop already asked for this call would be wiped along with an old one.
    if (m_pSession->IsStopRequested()) {
        m_pSession->log(10801, "!Stop asked before the page ran, not run\n");
    } else if (interpreter != nullptr) {
        // A stop an earlier call asked for (after its page ended) is not this call's.
        interpreter->RequestStop(interpreter, 0);
        code = interpreter->Run(interpreter, url.c_str(), script.c_str(), &value);
    }
    m_pSession->SetPageResultCode(code);
    m_pSession->SetInPage(false);
    // Stays empty when the page gives no value or the value has no text, which leads to the
    // "returned nothing" branch below.
    std::wstring encoded;
    if (value != nullptr) {
        m_pSession->SetPageResultKind(VXIValueGetType(value));
        VXIString* text = ValueToQueryText(value);
        if (text != nullptr) {
            encoded = VXIStringCStr(text);
            // The limit applies to the encoded text, where a blank still takes the three
            // characters of %20, so the final result can be shorter than 9999.
            if (encoded.size() > kResultChars) encoded.resize(kResultChars);
            VXIStringDestroy(&text);
        }
        // Run hands the value over to its caller, which must destroy it.
        VXIValueDestroy(&value);
    }
    const std::string result = PageResultText(encoded);
    m_pSession->SetPageResult(result);
    // Read before TransactionEnd, since the log lines and the alarm below need the id of the call
    // that is ending.
    const std::string transaction = m_pSession->GetTransactionId();
    const long now = tarn::plat::Clock::WallSeconds();
    // Zero stands for no start time, and the duration is then logged as 0 instead of the whole
    // clock value. A start of 1000 and a now of 1042 give 42 seconds.
    const long start = m_pSession->m_nTransactionStart.load();
    if (ClassChannel* channel = m_pSession->GetChannel()) {
        channel->log(LOG_INFO, "%s - Vxi page exited, result '%s'/%d\n", transaction.c_str(), result.c_str(), code);
    }
    m_pSession->log(10805,
                    "---------------------------- Page '%s' page exited '%s', %d sec, now %d ----------------\n",
                    urlText.c_str(), result.c_str(), static_cast<int>(start != 0 ? now - start : 0),
                    static_cast<int>(now));
    if (result.empty()) {
        const long synth = m_pSession->GetSynthInitTime();
        const long recog = m_pSession->GetRecogInitTime();
        m_pSession->log(10809, "\n\n\n****** '%s' PAGE RETURNED NOTHING ******* %d sec (s%d:r%d)\n\n\n",
                        transaction.c_str(), static_cast<int>(start != 0 ? now - start : 0),
                        static_cast<int>(synth != 0 ? now - synth : 0), static_cast<int>(recog != 0 ? now - recog : 0));
        // A session may have no channel, and the alarm needs the channel's instance and its
        // manager; without them only the log tells of the empty result.
        ClassInstance* instance = m_pSession->GetChannel() != nullptr ? m_pSession->GetChannel()->GetInstance() : nullptr;
        if (instance != nullptr && instance->GetVormManager() != nullptr) {
            instance->GetVormManager()->UpdateResource(
                "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/Alarm/Vxi/Warning",
                "set:10809:" + transaction + ":Page Returned Nothing");
        }
    }
    // Counted before the session ends: whoever sees the session cleared
    // finds its result among the returns.
    VxiSession::UpdateResultStats(result);
    m_pSession->log(10556, "Ending session, tearing down.\n");
    m_pSession->m_bEndRequested = true;
    m_pSession->TransactionEnd();
    m_pSession->Talk().ClearTalkQueue();
    m_pSession->log(10814, "============================ Page '%s' processing ended '%s' , start %d\n",
                    urlText.c_str(), result.c_str(), m_pSession->IsStartPage() ? 1 : 0);
    // The interpreter is kept for the session's next page, which must not receive events left over
    // from this one.
    if (interpreter != nullptr) interpreter->ClearEventQueue(interpreter);
    MainLoopHook();
}
