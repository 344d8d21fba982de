// Test recognition engine "testgrammar": the result of a recognition is the
// first phrase of the active grammar (the text of its first <item>, or of
// its root element; a grammar that is not XML gives its first line). A
// recognition reports the start of input on the first caller audio and
// completes after one second of audio (8000 bytes), or at once with a DTMF
// digit. Events are reported on the caller's thread, after the engine has
// released its own lock.
#include <xercesc/dom/DOM.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AsrBase.h"
#include "EngineResults.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TestEngineSessions.h"
#include "TarnXercesHelper.h"

namespace {

using xercesc::DOMDocument;
using xercesc::DOMElement;
using xercesc::DOMNodeList;

constexpr size_t kUtteranceBytes = 8000;  // one second of 8 kHz u-law
constexpr int kConfidence = 90;

const std::set<std::string> kKnownParams = {
    "confidence-threshold", "sensitivity-level",         "speed-vs-accuracy", "n-best-list-length",
    "no-input-timeout",     "recognition-timeout",       "speech-complete-timeout",
    "speech-incomplete-timeout", "speech-language",      "logging-tag"};

void Log(const char* format, const void* session, const std::string& text) {
    if (g_pAsrLog) g_pAsrLog->log(LOG_INFO, format, session, text.c_str());
}

// Blanks trimmed at both ends and runs of blanks made one space.
std::string Collapse(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// The first item's words of a grammar that is no well-formed XML (a
// client's option list carries markers of its own in the grammar element):
// its tags and their text left out.
std::string FirstItemText(const std::string& grammar) {
    const size_t open = grammar.find("<item");
    const size_t start = open == std::string::npos ? open : grammar.find('>', open);
    const size_t end = start == std::string::npos ? start : grammar.find("</item>", start);
    if (end == std::string::npos) return "";
    std::string item = grammar.substr(start + 1, end - start - 1);
    for (size_t tag; (tag = item.find("<tag>")) != std::string::npos;) {
        const size_t close = item.find("</tag>", tag);
        item.erase(tag, close == std::string::npos ? std::string::npos : close + 6 - tag);
    }
    std::string words;
    bool inside = false;
    for (char c : item) {
        if (c == '<' || c == '>') {
            inside = c == '<';
            words += ' ';
        } else if (!inside) {
            words += c;
        }
    }
    return Collapse(words);
}

// The phrase a grammar text stands for; false when it has none.
bool PhraseOf(const std::string& contentType, const std::string& grammar, std::string& phrase) {
    const std::string text = TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(grammar, true), false);
    const bool xml = TarnUtils::ToLower(contentType).find("xml") != std::string::npos ||
                     (!text.empty() && text[0] == '<');
    if (!xml) {
        phrase = Collapse(text.substr(0, text.find_first_of("\r\n")));
        return !phrase.empty();
    }
    DOMDocument* document = AsrBase::ParseXML(grammar);
    if (!document) {
        phrase = FirstItemText(grammar);
        return !phrase.empty();
    }
    DOMElement* root = document->getDocumentElement();
    DOMNodeList* items = root->getElementsByTagName(u"item");
    const xercesc::DOMNode* source = items->getLength() > 0 ? items->item(0) : root;
    phrase = Collapse(TarnXercesHelper::X2s(source->getTextContent()));
    document->release();
    return !phrase.empty();
}

struct GrammarSession : TestEngineParams {
    std::map<std::string, std::string> grammars;  // content id -> phrase
    std::string lastGrammar;
    std::string active;  // the grammar of the recognition in progress
    bool recognizing = false;
    bool inputStarted = false;
    bool timersStarted = false;
    size_t audioBytes = 0;
};

class TestGrammarAsr : public TestEngineSessions<AsrBase, GrammarSession> {
public:
    TestGrammarAsr() : TestEngineSessions(kKnownParams) {}

    void Init() override {
        if (g_pAsrLog) g_pAsrLog->log(LOG_INFO, "testgrammar: initialised\n");
    }

    void InitSession(MrcpSession* session) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_Sessions[session] = GrammarSession();
    }

    int32_t DefineGrammar(MrcpSession* session, const std::string& contentType, const std::string& contentId,
                          const std::string& grammar) override {
        std::string phrase;
        const bool good = PhraseOf(contentType, grammar, phrase);
        std::lock_guard<std::mutex> guard(m_mutex);
        GrammarSession* state = Find(session);
        if (!state || !good) {
            Log("testgrammar: %p refused grammar '%s'\n", session, contentId);
            return 1;
        }
        state->grammars[contentId] = phrase;
        state->lastGrammar = contentId;
        Log("testgrammar: %p defined grammar '%s'\n", session, contentId);
        return 0;
    }

    void Recognize(MrcpSession* session, const std::string& body) override {
        std::string phrase;
        const std::string trimmed = TarnUtils::TrimSpaces(body, true);
        const bool inlineGrammar = !trimmed.empty() && trimmed[0] == '<' && PhraseOf("application/srgs+xml", body, phrase);
        std::lock_guard<std::mutex> guard(m_mutex);
        GrammarSession* state = Find(session);
        if (!state) return;
        state->request.clear();
        state->recognizing = true;
        state->inputStarted = false;
        state->timersStarted = false;
        state->audioBytes = 0;
        state->active = ChooseGrammar(*state, body, inlineGrammar, phrase);
        Log("testgrammar: %p recognizing with grammar '%s'\n", session, state->active);
    }

    void AudioData(MrcpSession* session, const unsigned char* data, int32_t length) override {
        std::vector<Event> events;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            GrammarSession* state = Find(session);
            if (!state || !state->recognizing || data == nullptr || length <= 0) return;
            if (!state->inputStarted) {
                state->inputStarted = true;
                events.push_back({kEventStartOfInput, std::string()});
            }
            state->audioBytes += static_cast<size_t>(length);
            if (state->audioBytes >= kUtteranceBytes) events.push_back({kEventResult, Complete(*state, "speech", "")});
        }
        Report(session, events);
    }

    void StartInputTimers(MrcpSession* session) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        GrammarSession* state = Find(session);
        if (state && state->recognizing) state->timersStarted = true;
    }

    void Digit(MrcpSession* session, char digit) override {
        std::vector<Event> events;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            GrammarSession* state = Find(session);
            if (!state || !state->recognizing) return;
            events.push_back({kEventResult, Complete(*state, "dtmf", std::string(1, digit))});
        }
        Report(session, events);
    }

    void ResetSession(MrcpSession* session) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        GrammarSession* state = Find(session);
        if (!state) return;
        state->request.clear();
        state->recognizing = false;
        state->inputStarted = false;
        state->timersStarted = false;
        state->audioBytes = 0;
    }

private:
    struct Event {
        int32_t type;
        std::string data;
    };

    // A body that names "session:<id>" of a defined grammar picks it; an
    // inline grammar is defined under the id ""; else the last one defined.
    static std::string ChooseGrammar(GrammarSession& state, const std::string& body, bool inlineGrammar,
                                     const std::string& phrase) {
        if (inlineGrammar) {
            state.grammars[std::string()] = phrase;
            return std::string();
        }
        for (const std::string& line : TarnUtils::Split(body, '\n')) {
            const std::string word = TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(line, true), false);
            if (word.compare(0, 8, "session:") != 0) continue;
            const std::string id = word.substr(8);
            if (state.grammars.count(id)) return id;
        }
        return state.lastGrammar;
    }

    // Ends the recognition; the result text (empty input: the grammar's phrase).
    static std::string Complete(GrammarSession& state, const char* mode, const std::string& input) {
        state.recognizing = false;
        if (!input.empty()) return engine_results::Nlsml(state.active, mode, input, kConfidence);
        auto grammar = state.grammars.find(state.active);
        if (grammar == state.grammars.end()) return engine_results::NoMatch();
        return engine_results::Nlsml(state.active, mode, grammar->second, kConfidence);
    }

    void Report(MrcpSession* session, const std::vector<Event>& events) {
        AsrEventCallback callback = m_EventCallback;
        for (const Event& event : events) {
            Log("testgrammar: %p event '%s'\n", session, std::to_string(event.type));
            if (callback) callback(session, event.type, event.data);
        }
    }

};

}  // namespace

extern "C" __attribute__((visibility("default"))) AsrBase* CreateObject() { return new TestGrammarAsr(); }
