/*
 * Gives an adapter its default behaviour: a message is put on the list of its own direction and
 * then offered to a small state machine. The machine finds a handler by the state kept in a
 * channel attribute and the event that DetermineEvent returns; with no handler the message simply
 * passes through. A handler gets both lists, so it can add or remove messages, and its result sets
 * the next state. Convert and RemoveTag are text helpers that stand apart from this flow.
 */
#include "MrcpAdapter.h"

#include <cstdint>
#include <cwctype>

#include "ClassChannel.h"
#include "ManagerMsg.h"
#include "TarnLog.h"
#include "TarnUtils.h"

MrcpAdapter::MrcpAdapter(ClassChannel* channel) : m_pChannel(channel) {}

MrcpAdapter::~MrcpAdapter() = default;

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Element text without blanks around it; a run of blanks alone is dropped.
void AppendTrimmed(std::wstring& out, const std::wstring& run) {
    size_t first = 0;
    size_t last = run.size();
    while (first < last && IsBlank(run[first])) ++first;
    while (last > first && IsBlank(run[last - 1])) --last;
    out.append(run, first, last - first);
}

}  // namespace

std::wstring MrcpAdapter::Convert(const std::wstring& text) {
    // Inside a tag everything stays (quoted values too); between tags the
    // text is trimmed, and blanks inside it stay.
    std::wstring out;
    out.reserve(text.size());
    std::wstring run;
    bool inTag = false;
    // Holds the open quote character, so that a '>' inside a value, as in b='x > y', does not end
    // the tag.
    wchar_t quote = 0;
    for (wchar_t c : text) {
        if (inTag) {
            out.push_back(c);
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == L'"' || c == L'\'') {
                quote = c;
            } else if (c == L'>') {
                inTag = false;
            }
            continue;
        }
        if (c == L'<') {
            AppendTrimmed(out, run);
            run.clear();
            out.push_back(c);
            inTag = true;
            continue;
        }
        run.push_back(c);
    }
    // Text after the last tag, or input with no tag at all, is still waiting in run.
    AppendTrimmed(out, run);
    return out;
}

void MrcpAdapter::Free(wchar_t* buffer) {
    if (buffer != nullptr) TarnUtils::tarn_delete(buffer, true, __FILE__, __LINE__);
}

void MrcpAdapter::ProcessIncoming(ManagerMsg* message, MrcpMessageList& receiveList, MrcpMessageList& sendList) {
    receiveList.push_back(message);
    HandleStateLogic(message, sendList, receiveList, true);
}

void MrcpAdapter::ProcessOutgoing(ManagerMsg* message, MrcpMessageList& sendList, MrcpMessageList& receiveList) {
    if (m_pPlatformData == nullptr && m_pChannel != nullptr) m_pPlatformData = m_pChannel->GetCallControl();
    sendList.push_back(message);
    HandleStateLogic(message, sendList, receiveList, false);
}

std::string MrcpAdapter::GetVersion() {
    return TarnUtils::GetVersion("Generic MRCP adapter 1.0 $Name:  $ $Revision: 1.3 $ $Date: 2007/05/29 00:44:52 $");
}

void MrcpAdapter::Initialize() {}

void MrcpAdapter::AddTransition(int state, int event, StateHandler handler) {
    std::lock_guard<std::mutex> hold(m_StateMutex);
    // State and event share one key: state 2 with event 1 gives 2001. Events must stay within 0 to
    // 999, or two pairs could meet on one key. Adding a pair again replaces its handler.
    m_States[state * 1000 + event] = handler;
}

MrcpAdapter::StateHandler MrcpAdapter::GetStateHandler(int state, int event) {
    std::lock_guard<std::mutex> hold(m_StateMutex);
    auto found = m_States.find(state * 1000 + event);
    return found != m_States.end() ? found->second : nullptr;
}

void MrcpAdapter::HandleStateLogic(ManagerMsg* message, MrcpMessageList& sendList, MrcpMessageList& receiveList,
                                   bool incoming) {
    const int event = DetermineEvent(message, true);
    // The attribute's pointer value is the state number itself, not an address, so a null
    // attribute reads as state 0.
    const int state =
        m_pChannel != nullptr ? static_cast<int>(reinterpret_cast<intptr_t>(m_pChannel->GetUserAttr(kStateAttribute)))
                              : 0;
    StateHandler handler = GetStateHandler(state, event);
    if (handler == nullptr) return;
    StateHandlerData data{message, &sendList, &receiveList, incoming};
    const int result = handler(this, &data);
    // A positive result becomes the new state and 0 keeps the old one, so a handler cannot return
    // to state 0 through its result. A negative result is only logged.
    if (result > 0) {
        if (m_pChannel != nullptr) {
            m_pChannel->SetUserAttr(kStateAttribute, reinterpret_cast<void*>(static_cast<intptr_t>(result)));
            m_pChannel->log(LOG_INFO, "Mrcp adapter: set new state to %d\n", result);
        }
    } else if (result < 0 && m_pChannel != nullptr) {
        m_pChannel->log(LOG_WARNING, "Mrcp adapter logic error %d\n", result);
    }
}

int MrcpAdapter::RemoveTag(std::wstring& text, const std::wstring& tag, int count) {
    int removed = 0;
    while (removed < count) {
        // The tag is given without its '>', so "<x" also matches the start of "<xyz>". Each search
        // begins at the front again, as the erase has moved the text.
        const size_t at = text.find(tag);
        if (at == std::wstring::npos) break;
        const size_t close = text.find(L'>', at);
        if (close == std::wstring::npos) {
            std::string narrow = TarnUtils::w2s(tag);
            if (g_pLog != nullptr) g_pLog->log(LOG_WARNING, "Unable to find closing '>' to replace '%s'\n", narrow.c_str());
            break;
        }
        text.erase(at, close - at + 1);
        ++removed;
    }
    return removed;
}
