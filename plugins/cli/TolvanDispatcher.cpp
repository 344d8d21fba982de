// The worker's loop over its control link: reading the server's lines,
// cutting them into pairs, and handing each to the application it is for,
// to the link's registration, or to a channel waiting for a custom reply.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>

#include "BroxChannel.h"
#include "EngineLog.h"
#include "CommandABC.h"
#include "CommandTcpGet.h"
#include "Globals.h"
#include "TarnUtils.h"
#include "TolvanApp.h"
#include "VruLog.h"
#include "platform/Clock.h"

namespace {

// Upper limit of one wait in Run, with or without a link, so that PerformActions gets its turn
// about every 25 ms even when the server is silent.
constexpr int kLinkPollMs = 25;
constexpr int kRegisterDelayMs = 1000;
constexpr int kCustomRetries = 100;
constexpr int kCustomRetryMs = 5;

// Declared apart from the definition because GCC takes a trailing attribute only on a declaration;
// with it the compiler checks the arguments against the format string.
void WorkerLine(ThreadABC* worker, VruLog::LogLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void WorkerLine(ThreadABC* worker, VruLog::LogLevel level, const char* format, ...) {
    // Without a worker or without its log the line is dropped silently, so callers need no check
    // of their own.
    VruLog* log = worker != nullptr ? worker->GetLog() : nullptr;
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    log->vlog(level, format, args);
    va_end(args);
}

// A missing key and an empty value look the same to the caller. Dispatch relies on this to treat a
// line without "id" as belonging to no call.
std::string Value(const TolvanApp::Pairs& pairs, const char* key) {
    auto it = pairs.find(key);
    return it != pairs.end() ? it->second : std::string();
}

// An empty result stands for an unset option, and the registration steps below replace it with
// their defaults.
std::string Option(const char* key) { return g_pGlobals != nullptr ? g_pGlobals->GetOption("CLI", key) : ""; }

// The application that speaks for the worker's link: its first channel's primary one.
TolvanApp* LinkApp(ThreadABC* worker) {
    // The result is null when the worker has no channel or the first one's primary is no
    // TolvanApp; the Send functions then send nothing.
    if (worker == nullptr || worker->GetChannels().empty()) return nullptr;
    return dynamic_cast<TolvanApp*>(worker->GetChannels().front()->GetPrimary());
}

// The milliseconds the loop may wait on the link before the worker's next action is due.
int LinkWaitMs(const ThreadABC* worker) {
    // Adding 999 rounds up to whole milliseconds: an action due in 1 microsecond gives 1 ms, where
    // plain division would give 0 and make the loop spin until it is due. 2500 microseconds give 3
    // ms, 40000 are cut to 25, and an overdue action gives 0.
    const int64_t left = (worker->NextDueMicros() - tarn::plat::Clock::MonoMicros() + 999) / 1000;
    return static_cast<int>(std::clamp<int64_t>(left, 0, kLinkPollMs));
}

// Last step of the registration, reached from the cmode reply when BROXSender is 1 and otherwise
// from the crit reply. It applies to all the worker's channels at once, since they share the link.
void SetReady(ThreadABC* worker) {
    WorkerLine(worker, VruLog::V_INFO, "Criteria resolved, thread is ready.\n");
    for (BroxChannel* channel : worker->GetChannels()) {
        channel->SetStatus(BroxChannel::Ready);
        if (AppBaseABC* primary = channel->GetPrimary()) primary->SetStatus(AppBaseABC::OnHook);
        if (AppBaseABC* secondary = channel->GetSecondary()) secondary->SetStatus(AppBaseABC::OnHook);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The worker's loop

bool TolvanApp::Run(ThreadABC* worker) {
    Log("WRKP: up %d\n", worker->GetNumber());
    // Null when the worker's context is of another kind; the loop then runs without a link and
    // only performs actions.
    auto* link = dynamic_cast<TolvanThreadContext*>(worker->GetContext());
    while (true) {
        if (link != nullptr && link->m_nSocket >= 0) {
            pollfd watched{link->m_nSocket, POLLIN, 0};
            const int ready = ::poll(&watched, 1, LinkWaitMs(worker));
            // A signal that interrupts the poll is no error: the loop goes on to PerformActions
            // and polls again.
            if (ready < 0 && errno != EINTR) {
                EngineLogLine(VruLog::V_ERROR, "Error %d selecting in RunTolvan, socket %d\n", errno, link->m_nSocket);
                return false;
            }
            // This must come before ReadLink, because poll also counts an invalid descriptor as
            // ready and there is nothing to read from it.
            if (ready > 0 && (watched.revents & POLLNVAL) != 0) return true;  // the link is gone
            if (ready > 0) ReadLink(worker, link);
        } else {
            worker->WaitForWork(0, kLinkPollMs);
        }
        // Runs after every wait, whether or not a line came in; a true result ends the worker's
        // loop.
        if (worker->PerformActions()) break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reading the link

bool TolvanApp::CutLines(std::string& remainder, const std::string& data, std::vector<std::string>& lines) {
    // For example, remainder "c=ca" and data "ll id=5", line end, " c=x" give the line "c=call
    // id=5" and leave "c=x" as the new remainder.
    lines.clear();
    // The remainder holds no line end: only the new bytes are searched.
    size_t scanned = remainder.size();
    remainder.append(data);
    size_t start = 0;
    for (size_t end; (end = remainder.find('\n', scanned)) != std::string::npos;) {
        lines.emplace_back(remainder, start, end - start);
        start = end + 1;
        while (start < remainder.size() && remainder[start] == ' ') ++start;
        scanned = start;
    }
    // The cut lines are erased once after the loop; erasing at each line would move the rest of
    // the buffer every time and make the work quadratic.
    remainder.erase(0, start);
    return remainder.size() <= kMaxLineBytes;
}

TolvanApp::Pairs TolvanApp::SplitPairs(const std::string& line) {
    // Each opening character with the one that closes it. The order of the rows does not matter,
    // because the opener nearest to p wins.
    static const struct {
        char open;
        char close;
    } kQuotes[] = {{'\'', '\''}, {'{', '}'}, {'"', '"'}};
    Pairs pairs;
    const size_t length = line.size();
    size_t p = 0;
    // For "c=rec fn='a b' st=1" the passes give "c=rec", then "fn=a b" with the quotes removed,
    // then "st=1". A single character left at the end is skipped, as it cannot hold a key and a
    // value.
    while (p + 1 < length) {
        const size_t blank = line.find(' ', p);
        size_t quote = std::string::npos;
        char closer = 0;
        for (const auto& kind : kQuotes) {
            const size_t at = line.find(kind.open, p);
            // npos is the largest size_t, so a quote kind that does not occur never wins this
            // comparison.
            if (at < quote) {
                quote = at;
                closer = kind.close;
            }
        }
        std::string word;
        // A blank cuts the word only when it stands before the next quote, which is what keeps
        // blanks inside quoted values.
        if (quote == std::string::npos || (blank != std::string::npos && blank < quote)) {
            // A plain word up to the blank (or the end of the line).
            const size_t end = blank == std::string::npos ? length : blank;
            word = line.substr(p, end - p);
            p = blank == std::string::npos ? length : blank + 1;
        } else {
            // The text before the quote, then the quoted text; an unclosed
            // quote runs to the end of the line and ends the cutting.
            const size_t close = line.find(closer, quote + 1);
            const size_t end = close == std::string::npos ? length : close;
            word = line.substr(p, quote - p) + line.substr(quote + 1, end - quote - 1);
            // Steps over the closing quote and the blank after it. When the quote ends the line, p
            // lands one past the length, which the loop condition handles.
            p = close == std::string::npos ? length : close + 2;
        }
        // Two blanks in a row, or a blank at the start of the line, give an empty word here; p has
        // already moved on, so the loop still advances.
        if (word.empty()) continue;
        const std::vector<std::string> pieces = CommandABC::Split(word, '=');
        // A word without both a key and a value is dropped, and a repeated key keeps its last
        // value.
        if (pieces.size() >= 2) pairs[pieces[0]] = pieces[1];
    }
    return pairs;
}

void TolvanApp::ReadLink(ThreadABC* worker, TolvanThreadContext* link) {
    std::string data;
    // A failed read is taken as the end of the link and ends the engine, since every channel of
    // the worker depends on it.
    if (!BroxChannel::GetData(link->m_nSocket, data)) {
        EngineLogLine(VruLog::V_ERROR, "The test server closed the control link\n");
        Globals::brox_user_exit(1);
    }
    WorkerLine(worker, VruLog::V_INFO, "-> '%s'\n", data.c_str());
    std::vector<std::string> lines;
    // The result is examined only after the loop, so that whole lines received ahead of an
    // overlong one are still dispatched.
    const bool whole = CutLines(link->m_sRemainder, data, lines);
    for (const std::string& line : lines) {
        WorkerLine(worker, VruLog::V_INFO, "-> Processing '%s'\n", line.c_str());
        // These four tests only add log lines; the line goes to Dispatch whatever they find.
        if (line.find("/crit") != std::string::npos) WorkerLine(worker, VruLog::V_INFO, "CRIT '%s'\n", line.c_str());
        if (line.find("/reg") != std::string::npos) WorkerLine(worker, VruLog::V_INFO, "REG '%s'\n", line.c_str());
        if (line.find("/cmode") != std::string::npos) WorkerLine(worker, VruLog::V_INFO, "CMODE '%s'\n", line.c_str());
        if (line.find("E:") != std::string::npos) WorkerLine(worker, VruLog::V_WARNING, "Possible error '%s'\n", line.c_str());
        Dispatch(worker, link, SplitPairs(line));
    }
    if (!whole) {
        EngineLogLine(VruLog::V_ERROR, "The test server sent a line longer than %zu bytes: the control link is broken\n",
                      kMaxLineBytes);
        link->m_sRemainder.clear();
        Globals::brox_user_exit(1);
    }
}

// ---------------------------------------------------------------------------
// Dispatching one line

void TolvanApp::Attach(TolvanThreadContext* link, TolvanApp* app, int id) {
    // The map does not own the application, and an id that is already present passes to the new
    // one. m_nResourceId is left alone here; TakeCall sets it itself.
    link->m_Ids[id] = app;
    app->m_pChannel->SetVariable("$CLIId", std::to_string(id));
}

void TolvanApp::TakeCall(TolvanThreadContext* link, TolvanApp* app, const Pairs& pairs) {
    app->m_nResourceId = atoi(Value(pairs, "id").c_str());
    Attach(link, app, app->m_nResourceId);
    // Needed here because a line handled as a thread event returns from Dispatch before the
    // assignment of m_LastReply there.
    app->m_LastReply = pairs;
    // The new call starts clean before the script hears of it: the script's
    // next command may start an operation at once.
    app->m_nFaxOperation = FAX_NONE;
    app->m_bVoiceTaken = false;
    app->m_bFaxTaken = false;
}

// Looks for the receiver in a fixed order: the application holding the id, a channel waiting for a
// custom reply, then the thread events. Once an application is found, a custom command gets the
// line first, then an engine event, then a local event of the state machine.
void TolvanApp::Dispatch(ThreadABC* worker, TolvanThreadContext* link, const Pairs& pairs) {
    const std::string word = Value(pairs, "c");
    auto mapped = m_event_map.find(word);
    // Zero means that the word maps to no engine event.
    const int event = mapped != m_event_map.end() ? mapped->second : 0;
    // A line without an id belongs to no call; one whose id is no number is refused.
    const std::string idText = Value(pairs, "id");
    long long idValue = 0;
    if (!idText.empty() && !TarnUtils::ParseDecimal(idText, INT_MIN, INT_MAX, idValue)) {
        WorkerLine(worker, VruLog::V_WARNING, "Refused the line for '%s': its id '%s' is no number\n", word.c_str(),
                   idText.c_str());
        return;
    }
    const int id = static_cast<int>(idValue);

    TolvanApp* app = nullptr;
    // The text decides, not the number: a line without an id also has id 0 and must not find a
    // call registered under 0.
    auto known = idText.empty() ? link->m_Ids.end() : link->m_Ids.find(id);
    if (known != link->m_Ids.end()) {
        app = known->second;
        app->Log("Set chan for id %d\n", id);
    } else if (!idText.empty()) {
        EngineLogLine(VruLog::V_INFO, "Unable to set chan for id %d\n", id);
    }
    // Dropped before any search, so this word neither reaches a call nor attaches a free channel.
    if (word == "/free") {
        EngineLogLine(VruLog::V_INFO, "Transmission ignored\n");
        return;
    }
    if (app == nullptr) {
        if (word == "rrstart") {
            app = FindFreeChannel(pairs, worker, LS_CUSTOM_ID);
            if (app != nullptr) {
                Attach(link, app, id);
            } else {
                EngineLogLine(VruLog::V_WARNING, "Cannot find new channel for a call on /rstart\n");
            }
        } else if ((word == "/get" && Value(pairs, "rt") == "id") || word == "ncall") {
            EngineLogLine(VruLog::V_INFO, "Command '%s', looking for chan in state %d\n", word.c_str(), LS_CUSTOM_ID);
            app = FindFreeChannel(pairs, worker, LS_CUSTOM_ID);
            // A channel in LS_CUSTOM_ID takes the id as its own resource id. Only when there is
            // none does one in LS_CUSTOM get it, through Attach.
            if (app != nullptr) {
                link->m_Ids[id] = app;
                app->m_nResourceId = id;
                app->Log("Attached id %d to chan\n", id);
            } else if ((app = FindFreeChannel(pairs, worker, LS_CUSTOM)) != nullptr) {
                Attach(link, app, id);
            } else {
                EngineLogLine(VruLog::V_INFO, "Cannot find new channel for custom /get, will try regular\n");
            }
        }
        if (app == nullptr) {
            // No channel wants a custom reply, so the word may still drive the registration or a
            // channel waiting in a regular state.
            auto local = m_local_event_map.find(word);
            if (local != m_local_event_map.end()) {
                HandleThreadEvent(worker, local->second, pairs);
            } else {
                WorkerLine(worker, VruLog::V_INFO, "Unknown thread event '%s' ignored\n", word.c_str());
            }
            return;
        }
    }

    // Stored before any handler runs, because handlers take their values from the last reply.
    app->m_LastReply = pairs;
    BroxChannel* channel = app->m_pChannel;
    const int state = static_cast<int>(app->m_LocalState.load());
    app->Log("Set chan %d for CRN %d, ls %d\n", channel->GetNumber(), id, state);
    if (state == LS_CUSTOM || state == LS_CUSTOM_ID || state == LS_CUSTOM_ANY) {
        const auto* get = dynamic_cast<const CommandTcpGet*>(channel->GetCurrentCommand());
        // Waits until the channel's current command is a CommandTcpGet, at most 100 times 5 ms, or
        // half a second. The worker's own thread sleeps here, so no other line of the link is
        // handled meanwhile.
        for (int retry = 0; get == nullptr && retry < kCustomRetries; ++retry) {
            tarn::plat::SleepMillis(kCustomRetryMs);
            get = dynamic_cast<const CommandTcpGet*>(channel->GetCurrentCommand());
        }
        if (get == nullptr) {
            app->LogAt(VruLog::V_WARNING, "Unknown transmission abandoned\n");
            return;
        }
        if (get->VerifyElement(word)) {
            // Each pair becomes a script variable before the event is raised, so the script can
            // read them when it goes on: "c=/get id=7" sets $c to "/get" and $id to "7".
            for (const auto& [key, value] : pairs) channel->SetVariable(("$" + key).c_str(), value);
            if (word == "/end") app->CleanupCall(link->m_Ids);
            app->Log("Processed custom TCP message\n");
            app->ProcessEvent(EventAbstr::E_TCP_MSG_ARRIVED);
            return;
        }
        // Not the end of the line's handling: it falls through to the regular engine and local
        // events below.
        app->Log("Response '%s' is not expected for this command.\n", word.c_str());
    } else {
        app->LogAt(VruLog::V_VERBOSE, "Not expecting a custom response at this time\n");
    }

    if (event != 0) {
        // The call's id is released before the script goes on, so that the
        // next call's first line never carries the ended call's id.
        if (event == EventAbstr::E_DROPPED) app->CleanupCall(link->m_Ids);
        app->ProcessEvent(static_cast<EventAbstr::Event>(event));
        return;
    }
    auto local = m_local_event_map.find(word);
    if (local != m_local_event_map.end()) {
        app->HandleLocalEvent(static_cast<LocalEvent>(local->second));
    } else {
        WorkerLine(worker, VruLog::V_INFO, "Unknown event '%s' - ignored\n", word.c_str());
    }
}

TolvanApp* TolvanApp::FindFreeChannel(const Pairs& pairs, ThreadABC* worker, int state) {
    // A missing id or uid reads as 0. With uid=3 only channel 3 can match; with uid=-1 the first
    // application in the wanted state does, in the worker's channel order and the primary before
    // the secondary.
    const int id = atoi(Value(pairs, "id").c_str());
    const int uid = atoi(Value(pairs, "uid").c_str());
    EngineLogLine(VruLog::V_INFO, "Looking for channel in state %d- %d/%d\n", state, id, uid);
    for (BroxChannel* channel : worker->GetChannels()) {
        const bool mine = uid == channel->GetNumber() || uid == -1;
        for (AppBaseABC* candidate : {channel->GetPrimary(), channel->GetSecondary()}) {
            auto* app = dynamic_cast<TolvanApp*>(candidate);
            if (app == nullptr) continue;
            WorkerLine(worker, VruLog::V_VERBOSE, "Looking at %d state %d, uid %d\n", channel->GetNumber(),
                       static_cast<int>(app->m_LocalState.load()), uid);
            // The state is only compared, not changed. A caller that takes the application for a
            // call must move it on, or the next line would find it again.
            if (mine && static_cast<int>(app->m_LocalState.load()) == state) {
                app->Log("Establishing call. Free channel found.\n");
                return app;
            }
        }
    }
    WorkerLine(worker, VruLog::V_INFO, "Unable to find channel for the new call, lst %d, uid %d, crn %d\n", state, uid,
               id);
    return nullptr;
}

// Drives the registration as a chain in which each reply triggers the next command: ops leads to
// reg, reg to cmode, cmode to crit, and crit to ready. The get and ncall events instead hand a new
// call to a waiting channel.
void TolvanApp::HandleThreadEvent(ThreadABC* worker, int localEvent, Pairs pairs) {
    auto* link = dynamic_cast<TolvanThreadContext*>(worker->GetContext());
    if (link == nullptr) return;
    switch (localEvent) {
        case LE_OPS:
            // The count rises only for lines with st=1, and only the first of them registers;
            // later ones change nothing but the count.
            if (atoi(Value(pairs, "st").c_str()) == 1 && ++link->m_nOpsCount == 1) {
                tarn::plat::SleepMillis(kRegisterDelayMs);
                SendReg(worker);
            }
            return;
        case LE_REG:
            if (Value(pairs, "st") != "1") {
                EngineLogLine(VruLog::V_ERROR, "Registration error '%s', cannot continue\n", Value(pairs, "rc").c_str());
                Globals::brox_user_exit(1);
            }
            SendCmode(worker);
            return;
        case LE_CMODE:
            // With BROXSender set to 1 no criteria are sent, and the channels become ready at
            // once.
            if (g_pGlobals != nullptr && g_pGlobals->GetConf("BROXSender") == "1") {
                SetReady(worker);
            } else {
                SendCrit(worker);
            }
            return;
        case LE_CRIT:
            SetReady(worker);
            return;
        case LE_GET: {
            TolvanApp* app = FindFreeChannel(pairs, worker, LS_MAKECALL_ID);
            if (app == nullptr) return;
            // Has to precede the handler, which then finds the new call's id and last reply in
            // place.
            TakeCall(link, app, pairs);
            LSTHMakecallGetVPath(app);
            app->SetLocal(LS_MAKECALL_NETWORK);
            return;
        }
        case LE_NCALL: {
            TolvanApp* app = FindFreeChannel(pairs, worker, LS_WAITCALL);
            if (app == nullptr) return;
            TakeCall(link, app, pairs);
            // Set before the handler, so that a local state set while it runs is not overwritten
            // with LS_IDLE.
            app->SetLocal(LS_IDLE);
            LSTHWaitcall(app);
            return;
        }
        default:
            return;
    }
}

// ---------------------------------------------------------------------------
// Registration of the link

void TolvanApp::SendReg(ThreadABC* worker) {
    TolvanApp* app = LinkApp(worker);
    if (app == nullptr) return;
    const int base = atoi(Option("Cnid").c_str());
    // Gives each worker its own number: with Cnid 10, worker 3 registers as 12. Without Cnid, or
    // with 0, the worker's number is used as it is.
    const int cnid = base != 0 ? base + worker->GetNumber() - 1 : worker->GetNumber();
    const std::string key = g_pGlobals != nullptr ? g_pGlobals->GetInstanceName() : "";
    app->SendCommand("c=reg cnid=" + std::to_string(cnid) + " key=" + key, false, false);
}

void TolvanApp::SendCmode(ThreadABC* worker) {
    TolvanApp* app = LinkApp(worker);
    if (app == nullptr) return;
    app->Log("Registered, setting cmode.\n");
    const std::string mode = Option("Mode");
    // The mode goes out in lower case, and an unset option is sent as "primary".
    std::string line = "c=cmode mode=" + CommandABC::ToLower(mode.empty() ? "Primary" : mode);
    if (mode == "Secondary") line += " fcnid=" + Option("FailoverCnid");
    app->Send(line);
}

void TolvanApp::SendCrit(ThreadABC* worker) {
    TolvanApp* app = LinkApp(worker);
    if (app == nullptr) return;
    app->Log("Registered, setting criteria.\n");
    const std::string crit = Option("Crit1");
    // The worker's number serves as the criteria id, so workers with different numbers do not
    // share one.
    const std::string head = "c=crit critid=" + std::to_string(worker->GetNumber());
    // A configured Crit1 replaces everything after the critid, including the priority, the limit
    // and the generated resource range.
    if (crit.empty()) {
        app->Send(head + " priority=10 sn=To-Rec limit=200 update=1 " + app->GenerateRr(true, RR_PLAIN));
    } else {
        app->Send(head + " " + crit);
    }
}
