// Speech recognition engine "sphinx": PocketSphinx with the US English
// model, against the session's grammar (SRGS XML or a choice list, one
// phrase a line), made into a JSGF grammar whose words must all be in the
// dictionary.
//
// AudioData only keeps the caller's 8 kHz u-law and runs an energy detector
// on 20 ms frames: speech starts the input (event 2); Speech-Complete-Timeout
// of silence after speech (500 ms by default) ends the utterance, which goes
// to a pool of decoder threads. The model is made for 16 kHz, so the audio
// is decoded to linear samples and interpolated to twice its rate. The
// recognition timers count caller audio, not wall time: No-Input-Timeout
// (5000 ms by default) passes after that much audio without speech.
// A digit ends a recognition at once with a "dtmf" result. Speech outside
// the grammar is not rejected: the decoder gives the closest phrase of the
// grammar, and only an empty hypothesis is a no-match.
//
// The model, dictionary and number of decoders (each holds the model, about
// 27 MB) come from VESK_SPHINX_HMM, VESK_SPHINX_DICT and
// VESK_SPHINX_DECODERS (2 by default).
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <jsgf.h>
#include <pthread.h>

#include <xercesc/dom/DOM.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "AsrBase.h"
#include "EngineResults.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "TestEngineSessions.h"

namespace {

using xercesc::DOMElement;
using xercesc::DOMNode;

const char* const kDefaultHmm = "/usr/share/pocketsphinx/model/en-us/en-us";
const char* const kDefaultDict = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
constexpr int kDefaultDecoders = 2;

// One byte is one sample, so 8000 bytes a second give 160 bytes per 20 ms. kFrameBytes and
// kFrameMs have to change together, because the timers add kFrameMs for each frame and never
// measure time themselves.
constexpr size_t kFrameBytes = 160;           // 20 ms of 8 kHz u-law
constexpr int kFrameMs = 20;
constexpr double kSpeechRms = 500.0;          // a frame louder than this is voiced
// Three frames are 60 ms. A click of one or two loud frames does not start an input, since one
// quiet frame sets the run back to 0.
constexpr int kSpeechStartFrames = 3;         // voiced frames in a row that start speech
// 15 frames are 300 ms. The three voiced frames that start speech are among them, so up to 12
// frames (240 ms) before them reach the decoder and a soft first sound is not cut off.
constexpr size_t kPrerollFrames = 15;         // kept from before the start of speech
constexpr int kDefaultCompleteMs = 500;
constexpr int kDefaultNoInputMs = 5000;
constexpr int kDefaultRecognitionMs = 20000;  // longest utterance
constexpr size_t kSearchesKept = 32;          // compiled grammars kept per decoder
// Repeat() writes each repetition out as text, and nested repeats multiply (20 inside 20 is 400
// copies), so the cap bounds the size of the JSGF.
constexpr int kMaxRepeat = 20;

// SetParam refuses a name that is not listed here. StartRecognition reads the no-input,
// recognition and speech-complete timeouts and start-input-timers; the others are stored and
// handed back by GetParam.
const std::set<std::string> kKnownParams = {
    "confidence-threshold",    "sensitivity-level",         "speed-vs-accuracy", "n-best-list-length",
    "no-input-timeout",        "recognition-timeout",       "speech-complete-timeout",
    "speech-incomplete-timeout", "speech-language",         "logging-tag",       "start-input-timers"};

// The format must take a %p and then a %s, because both arguments are passed on every call, even
// when the text is empty.
void Log(LogLevel level, const char* format, const void* session, const std::string& text = std::string()) {
    if (g_pAsrLog) g_pAsrLog->log(level, format, session, text.c_str());
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string Environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Reads the leading number and ignores what follows, so "750" and "750 ms" both give 750. Empty
// text, text without a number, negative values and values from 3600000 (one hour) up give the
// fallback; 0 is a valid timeout.
int Milliseconds(const std::string& text, int fallback) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && value >= 0 && value < 3600000 ? static_cast<int>(value) : fallback;
}

// ---- Grammars ----------------------------------------------------------------

// Turns SRGS XML or a choice list into JSGF, checking every word against
// the dictionary.
class JsgfWriter {
public:
    // A writer serves one grammar: m_Unknown and m_Error gather over the whole walk and are not
    // cleared, so a second grammar would inherit the problems of the first. The word set is held
    // by reference and must outlive the writer.
    explicit JsgfWriter(const std::unordered_set<std::string>& words) : m_Words(words) {}

    // False with a reason when the grammar cannot be recognised.
    bool FromChoices(const std::string& text, std::string& jsgf, std::string& reason) {
        // Blank lines, and lines of punctuation alone, come back from Words() empty and are
        // dropped. "Yes", "" and "No, thanks" become "public <root> = yes | no thanks;" provided
        // that the dictionary has the three words.
        std::vector<std::string> choices;
        for (const std::string& line : TarnUtils::Split(text, '\n')) {
            const std::string phrase = Words(line);
            if (!phrase.empty()) choices.push_back(phrase);
        }
        if (choices.empty()) return Fail("no phrase", reason);
        std::string body;
        for (const std::string& choice : choices) body += (body.empty() ? "" : " | ") + choice;
        return Finish("public <root> = " + body + ";\n", jsgf, reason);
    }

    bool FromSrgs(const std::string& xml, std::string& jsgf, std::string& reason) {
        // Each top-level rule becomes a private JSGF rule, and one public rule named root points
        // at the SRGS root rule, which is the one the decoder later picks up. Problems met on the
        // way are only noted; Finish() turns them into a refusal.
        xercesc::DOMDocument* document = AsrBase::ParseXML(xml);
        if (!document) return Fail("not well-formed XML", reason);
        std::string rules;
        std::string root = Attribute(document->getDocumentElement(), "root");
        const bool dtmf = Attribute(document->getDocumentElement(), "mode") == "dtmf";
        for (DOMNode* node = document->getDocumentElement()->getFirstChild(); node; node = node->getNextSibling()) {
            if (!IsElement(node, "rule")) continue;
            const std::string id = Attribute(static_cast<DOMElement*>(node), "id");
            // Without a root attribute, the first rule in the document becomes the root.
            if (root.empty()) root = id;
            rules += "<" + RuleName(id) + "> = " + Sequence(node) + ";\n";
        }
        document->release();
        // This returns before Finish(), so words missing from the dictionary do not refuse a DTMF
        // grammar. The empty JSGF also tells DecoderLoop that there is nothing to decode, and
        // speech then ends as a no-match.
        if (dtmf) {
            // Digits never reach the decoder: a DTMF grammar needs no JSGF.
            jsgf.clear();
            return true;
        }
        if (rules.empty()) return Fail("no rule", reason);
        return Finish("public <root> = <" + RuleName(root) + ">;\n" + rules, jsgf, reason);
    }

private:
    static bool Fail(const std::string& why, std::string& reason) {
        reason = why;
        return false;
    }

    bool Finish(const std::string& rules, std::string& jsgf, std::string& reason) {
        // Unknown words are checked here, once the whole grammar has been walked, so the reason
        // names them together instead of stopping at the first. They take precedence over an
        // unusable rule reference.
        if (!m_Unknown.empty()) return Fail("not in the dictionary: " + m_Unknown, reason);
        if (!m_Error.empty()) return Fail(m_Error, reason);
        jsgf = "#JSGF V1.0;\ngrammar session;\n" + rules;
        return true;
    }

    static bool IsElement(const DOMNode* node, const char* name) {
        return node->getNodeType() == DOMNode::ELEMENT_NODE && TarnXercesHelper::X2s(node->getNodeName()) == name;
    }

    static std::string Attribute(const DOMElement* element, const char* name) {
        return TarnXercesHelper::X2s(element->getAttribute(TarnXercesHelper::s2X(name).c_str()));
    }

    static std::string RuleName(const std::string& id) {
        // The prefix keeps a rule id from clashing with the public rule "root" or with the JSGF
        // names NULL and VOID. The id "pizza-size" becomes "r_pizza_size"; definitions and
        // references both pass through here, so they still match.
        std::string name = "r_";
        for (char c : id) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    }

    // The words of a text, lower case, each checked against the dictionary.
    std::string Words(const std::string& text) {
        std::string phrase;
        std::string word;
        // Ends the current word: an unknown one is noted but still added to the phrase, so the
        // caller sees a non-empty phrase and the refusal names the word rather than "no phrase".
        auto flush = [&]() {
            if (word.empty()) return;
            if (m_Words.count(word) == 0) m_Unknown += (m_Unknown.empty() ? "" : ", ") + word;
            phrase += (phrase.empty() ? "" : " ") + word;
            word.clear();
        };
        for (char c : text) {
            // The cast is needed because isalnum and tolower are undefined for negative char
            // values, which bytes above 127 can be. Letters, digits and the apostrophe build a
            // word and anything else ends it: "Don't re-dial" gives "don't re dial".
            const auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) || c == '\'') word += static_cast<char>(std::tolower(byte));
            else flush();
        }
        flush();
        return phrase;
    }

    // The expansion of an element's children, in order; <NULL> when empty.
    std::string Sequence(const DOMNode* parent) {
        std::string out;
        for (const DOMNode* node = parent->getFirstChild(); node; node = node->getNextSibling()) {
            const std::string part = Expansion(node);
            if (!part.empty()) out += (out.empty() ? "" : " ") + part;
        }
        // JSGF has no empty expansion, so <NULL>, which matches without any speech, keeps an empty
        // rule or item well formed.
        return out.empty() ? "<NULL>" : out;
    }

    // Turns one node into JSGF text, recursing through Sequence() for items. An empty string means
    // that the node adds nothing, and Sequence() leaves it out.
    std::string Expansion(const DOMNode* node) {
        const auto type = node->getNodeType();
        if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE)
            return Words(TarnXercesHelper::X2s(node->getNodeValue()));
        if (type != DOMNode::ELEMENT_NODE) return std::string();
        const auto* element = static_cast<const DOMElement*>(node);
        // The parentheses make the item one unit, so that a repeat or an enclosing alternative
        // applies to the whole of it: "large pizza" with repeat="0-1" becomes "[(large pizza)]".
        if (IsElement(node, "item")) return Repeat("(" + Sequence(node) + ")", Attribute(element, "repeat"));
        if (IsElement(node, "token")) return Words(TarnXercesHelper::X2s(node->getTextContent()));
        if (IsElement(node, "one-of")) {
            std::string out;
            for (const DOMNode* item = node->getFirstChild(); item; item = item->getNextSibling()) {
                if (!IsElement(item, "item")) continue;
                // An item never expands to an empty string (an empty one is "(<NULL>)"), so no
                // alternative is left blank between two bars.
                out += (out.empty() ? "" : " | ") + Expansion(item);
            }
            return out.empty() ? std::string() : "(" + out + ")";
        }
        if (IsElement(node, "ruleref")) {
            const std::string uri = Attribute(element, "uri");
            const std::string special = Attribute(element, "special");
            // Only references inside the same document can be resolved: "#city" becomes
            // "<r_city>". Any other uri without a special value sets m_Error, and the walk goes on
            // until Finish() refuses the grammar.
            if (uri.size() > 1 && uri[0] == '#') return "<" + RuleName(uri.substr(1)) + ">";
            if (special == "NULL" || special == "GARBAGE") return std::string();
            if (special == "VOID") return "<VOID>";
            m_Error = "rule reference '" + uri + "' is not local";
            return std::string();
        }
        return std::string();  // tag, example, meta, lexicon: nothing to say
    }

    // SRGS repeat="n", "n-m" or "n-" in JSGF.
    static std::string Repeat(const std::string& unit, const std::string& repeat) {
        if (repeat.empty()) return unit;
        const size_t dash = repeat.find('-');
        // For a plain count dash is npos and substr gives the whole text. Text that is not a
        // number counts as 0, and both bounds are capped at kMaxRepeat.
        const int low = std::min(kMaxRepeat, std::atoi(repeat.substr(0, dash).c_str()));
        std::string out;
        for (int i = 0; i < low; ++i) out += (out.empty() ? "" : " ") + unit;
        if (dash == std::string::npos) return out.empty() ? "<NULL>" : out;
        const std::string upper = repeat.substr(dash + 1);
        // An open range writes the required copies and then a starred one: "2-" on (a) gives "(a)
        // (a) (a)*", and "0-" gives just "(a)*".
        if (upper.empty()) return out + (out.empty() ? "" : " ") + unit + "*";
        const int high = std::min(kMaxRepeat, std::atoi(upper.c_str()));
        // The copies above the lower bound are optional, so "1-3" on (a) gives "(a) [(a)] [(a)]".
        // A range of "0-0" adds none and ends as <NULL>.
        for (int i = low; i < high; ++i) out += std::string(out.empty() ? "" : " ") + "[" + unit + "]";
        return out.empty() ? "<NULL>" : out;
    }

    const std::unordered_set<std::string>& m_Words;
    std::string m_Unknown;
    std::string m_Error;
};

// ---- Sessions ----------------------------------------------------------------

struct Grammar {
    std::string jsgf;  // empty for a DTMF-only grammar
};

// All of this is read and written under the lock of the slot that holds it. Grammars and
// parameters outlive a recognition; the detector fields from timersStarted on start afresh with
// each one.
struct SphinxSession : TestEngineParams {
    std::map<std::string, Grammar> grammars;  // content id -> grammar
    std::string lastGrammar;
    std::string activeId;
    std::string activeJsgf;
    uint64_t generation = 0;  // rises with every recognition and reset
    bool recognizing = false;
    bool decoding = false;    // the utterance went to a decoder
    bool timersStarted = false;
    bool inSpeech = false;
    int voicedRun = 0;
    int silenceMs = 0;
    // Counts all audio after speech began, pauses included, and is held against recognitionMs. The
    // preroll is not counted, so an utterance can be up to 300 ms longer than that limit.
    int speechMs = 0;
    int quietMs = 0;          // audio without speech since the timers started
    int completeMs = kDefaultCompleteMs;
    int noInputMs = kDefaultNoInputMs;
    int recognitionMs = kDefaultRecognitionMs;
    std::vector<unsigned char> partial;  // bytes of an unfinished frame
    std::deque<std::vector<unsigned char>> preroll;
    std::vector<unsigned char> utterance;
};

// A job carries copies of the grammar and owns its audio, so a decoder works without the session's
// lock and a grammar defined meanwhile does not change it. The generation tells Deliver() whether
// the result is still wanted.
struct Job {
    MrcpSession* session;
    uint64_t generation;
    std::string grammarId;
    std::string jsgf;
    std::vector<unsigned char> audio;
};

// Events are collected while the session's lock is held and passed to the callback by Report()
// after it is released.
struct Event {
    int32_t type;
    std::string data;
};

// Root mean square of the linear samples of one frame; the caller must supply a full kFrameBytes.
// A steady amplitude of 600 gives 600, which is above kSpeechRms and so voiced.
double FrameRms(const unsigned char* frame) {
    double sum = 0.0;
    for (size_t i = 0; i < kFrameBytes; ++i) {
        const double sample = TarnUtils::ulaw2linear(frame[i]);
        sum += sample * sample;
    }
    return std::sqrt(sum / kFrameBytes);
}

// ---- Engine ----------------------------------------------------------------

// Each session has a lock of its own; the table of sessions is only
// written when a session is first seen, and its entries are never removed,
// so audio and requests of different sessions never wait for each other.
class SphinxAsr : public AsrBase {
public:
    SphinxAsr() = default;

    ~SphinxAsr() override {
        {
            std::lock_guard<std::mutex> guard(m_JobsMutex);
            // Set under the mutex so that a worker cannot test the old value and then miss the
            // notification. Jobs still queued are dropped, while one being decoded is finished and
            // delivered before its thread is joined.
            m_Stopping = true;
        }
        m_JobsReady.notify_all();
        for (std::thread& worker : m_Workers) worker.join();
    }

    void Init() override {
        m_Hmm = Environment("VESK_SPHINX_HMM", kDefaultHmm);
        m_Dict = Environment("VESK_SPHINX_DICT", kDefaultDict);
        // Text that is not a number reads as 0 and is raised to 1, and "100" is lowered to 64, so
        // at least one thread is there to answer utterances.
        const int decoders = std::clamp(std::atoi(Environment("VESK_SPHINX_DECODERS", "2").c_str()), 1, 64);
        // The dictionary has to be complete before grammars are defined: Compile() reads m_Words
        // without a lock, and with an empty set every word would be refused.
        LoadDictionary();
        // The libraries' log is one stream for the process; "-logfn" would
        // reopen it (closing the one a running decoder writes to) for every
        // decoder made, so it is switched off once here instead.
        err_set_logfp(nullptr);
        for (int i = 0; i < decoders; ++i) m_Workers.emplace_back([this, i] { DecoderLoop(i); });
        if (g_pAsrLog)
            g_pAsrLog->log(LOG_INFO, "sphinx: %d decoders, model '%s', %zu words\n", decoders, m_Hmm.c_str(),
                           m_Words.size());
    }

    void InitSession(MrcpSession* session) override {
        Slot* slot = nullptr;
        {
            std::unique_lock<std::shared_mutex> table(m_TableMutex);
            // operator[] adds an empty entry for a new session. The Slot lives on the heap and is
            // not removed, so the pointer stays good after the table lock is released, and the
            // slot's own lock is taken only then.
            std::unique_ptr<Slot>& entry = m_Table[session];
            if (!entry) entry = std::make_unique<Slot>();
            slot = entry.get();
        }
        std::lock_guard<std::mutex> guard(slot->mutex);
        // The generation goes on counting across the wipe. Were it to restart at 0, a late result
        // from before the call could match a recognition begun after it.
        const uint64_t generation = slot->state.generation + 1;
        slot->state = SphinxSession();
        slot->state.generation = generation;
    }

    int32_t SetParam(MrcpSession* session, const std::string& name, const std::string& value,
                     bool persistent) override {
        const std::string key = TestEngineParams::KeyOf(name);
        Locked locked(*this, session);
        SphinxSession* state = locked.get();
        if (!state || kKnownParams.count(key) == 0) return kParamNotTaken;
        (persistent ? state->persistent : state->request)[key] = value;
        return 0;
    }

    void GetParam(MrcpSession* session, const std::string& name, std::string& value) override {
        Locked locked(*this, session);
        SphinxSession* state = locked.get();
        value = state ? state->ValueOf(TestEngineParams::KeyOf(name)) : std::string();
    }

    int32_t DefineGrammar(MrcpSession* session, const std::string& contentType, const std::string& contentId,
                          const std::string& grammar) override {
        // Compiling comes before the session is locked, so parsing a large grammar does not hold
        // up that session's audio. A refused grammar leaves the earlier ones, and the default, as
        // they were.
        std::string jsgf;
        std::string reason;
        if (!Compile(contentType, grammar, jsgf, reason)) {
            Log(LOG_WARNING, "sphinx: %p refused grammar: %s\n", session, contentId + ": " + reason);
            return 1;
        }
        Locked locked(*this, session);
        SphinxSession* state = locked.get();
        if (!state) return 1;
        state->grammars[contentId] = Grammar{jsgf};
        state->lastGrammar = contentId;
        Log(LOG_INFO, "sphinx: %p defined grammar '%s'\n", session, contentId);
        return 0;
    }

    void Recognize(MrcpSession* session, const std::string& body) override {
        std::string inlineJsgf;
        std::string reason;
        const std::string trimmed = TarnUtils::TrimSpaces(body, true);
        // A body that starts with '<' is tried as a grammar of its own; otherwise StartRecognition
        // looks through it for references to grammars already defined.
        const bool inlineGrammar = !trimmed.empty() && trimmed[0] == '<' &&
                                   Compile("application/srgs+xml", body, inlineJsgf, reason);
        Locked locked(*this, session);
        SphinxSession* state = locked.get();
        if (!state) return;
        StartRecognition(*state, body, inlineGrammar, inlineJsgf);
        Log(LOG_INFO, "sphinx: %p recognizing with grammar '%s'\n", session, state->activeId);
    }

    void AudioData(MrcpSession* session, const unsigned char* data, int32_t length) override {
        std::vector<Event> events;
        {
            Locked locked(*this, session);
            SphinxSession* state = locked.get();
            // Audio is dropped outside a recognition and also once the utterance is with a
            // decoder; the decoding flag thus keeps one recognition from queueing two jobs.
            if (!state || !state->recognizing || state->decoding || !data || length <= 0) return;
            // Callers may send blocks of any size. With 100 bytes left over and 160 new ones there
            // are 260: one frame is used and 100 bytes wait for the next call.
            std::vector<unsigned char> bytes = std::move(state->partial);
            state->partial.clear();
            bytes.insert(bytes.end(), data, data + length);
            size_t used = 0;
            // Frame() can end the recognition or queue the utterance, so the flags are tested
            // again before each frame; the rest of the block is then discarded.
            while (bytes.size() - used >= kFrameBytes && state->recognizing && !state->decoding) {
                Frame(session, *state, bytes.data() + used, events);
                used += kFrameBytes;
            }
            if (state->recognizing && !state->decoding)
                state->partial.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
        }
        // The session's lock is released by now. It is not recursive, so a callback that called
        // back into the engine for this session would otherwise block on its own thread.
        Report(session, events);
    }

    void StartInputTimers(MrcpSession* session) override {
        Locked locked(*this, session);
        SphinxSession* state = locked.get();
        if (state && state->recognizing) state->timersStarted = true;
    }

    void Digit(MrcpSession* session, char digit) override {
        std::vector<Event> events;
        {
            Locked locked(*this, session);
            SphinxSession* state = locked.get();
            if (!state || !state->recognizing) return;
            // A digit also wins over an utterance that is being decoded: Finish() raises the
            // generation, and Deliver() then drops the decoder's result. activeId survives
            // Finish(), so it can still name the grammar below.
            Finish(*state);
            const std::string key(1, digit);
            events.push_back({kEventResult, engine_results::Nlsml(state->activeId, "dtmf", key, 100)});
        }
        Report(session, events);
    }

    void ResetSession(MrcpSession* session) override {
        Locked locked(*this, session);
        SphinxSession* state = locked.get();
        if (!state) return;
        // The session's lasting parameters and its grammars stay. No event is reported for a
        // recognition ended this way.
        state->request.clear();
        Finish(*state);
    }

private:
    struct Slot {
        std::mutex mutex;
        SphinxSession state;
    };

    // A session's state with its lock held, or none for an unknown session.
    class Locked {
    public:
        Locked(SphinxAsr& engine, MrcpSession* session) {
            {
                // The shared table lock covers only the lookup. It is released before the slot's
                // lock is awaited, so a busy session does not keep InitSession from adding
                // another.
                std::shared_lock<std::shared_mutex> table(engine.m_TableMutex);
                auto found = engine.m_Table.find(session);
                if (found == engine.m_Table.end()) return;
                m_Slot = found->second.get();
            }
            m_Lock = std::unique_lock<std::mutex>(m_Slot->mutex);
        }
        // Null means that InitSession never saw this session, and no lock is held then. The
        // pointer may be used only while this object lives.
        SphinxSession* get() const { return m_Slot ? &m_Slot->state : nullptr; }

    private:
        Slot* m_Slot = nullptr;
        std::unique_lock<std::mutex> m_Lock;
    };

    bool Compile(const std::string& contentType, const std::string& grammar, std::string& jsgf,
                 std::string& reason) const {
        const std::string text = TarnUtils::TrimSpaces(grammar, true);
        // Either sign is enough: a content type containing "xml", or text whose first character
        // after blanks is '<'. Anything else is read as a choice list.
        const bool xml = TarnUtils::ToLower(contentType).find("xml") != std::string::npos ||
                         (!text.empty() && text[0] == '<');
        JsgfWriter writer(m_Words);
        return xml ? writer.FromSrgs(grammar, jsgf, reason) : writer.FromChoices(grammar, jsgf, reason);
    }

    // The caller holds the session's lock.
    void StartRecognition(SphinxSession& state, const std::string& body, bool inlineGrammar,
                          const std::string& inlineJsgf) {
        // Whatever must survive is moved out, the state is replaced by a fresh one and the kept
        // parts go back, so no counter or audio of the previous recognition remains. The higher
        // generation makes a result still being decoded for it stale.
        const uint64_t generation = state.generation + 1;
        auto grammars = std::move(state.grammars);
        auto last = state.lastGrammar;
        auto persistent = std::move(state.persistent);
        auto request = std::move(state.request);
        state = SphinxSession();
        state.grammars = std::move(grammars);
        state.lastGrammar = last;
        state.persistent = std::move(persistent);
        state.request = std::move(request);
        state.generation = generation;
        state.recognizing = true;
        // These values must be read before request is cleared below: a value for the next request
        // hides the lasting one here, and is then used up.
        state.completeMs = Milliseconds(state.ValueOf("speech-complete-timeout"), kDefaultCompleteMs);
        state.noInputMs = Milliseconds(state.ValueOf("no-input-timeout"), kDefaultNoInputMs);
        state.recognitionMs = Milliseconds(state.ValueOf("recognition-timeout"), kDefaultRecognitionMs);
        state.timersStarted = TarnUtils::ToLower(state.ValueOf("start-input-timers")) != "false";
        state.request.clear();
        if (inlineGrammar) {
            // The inline grammar is kept under the empty id and lastGrammar is left alone, so a
            // later recognition without references goes back to the grammar last defined.
            state.grammars[std::string()] = Grammar{inlineJsgf};
            state.activeId.clear();
        } else {
            state.activeId = state.lastGrammar;
            // The first line that names a defined grammar wins: "session:pizza" is cut after its 8
            // leading characters and selects "pizza". References to undefined ids are skipped, and
            // without a match lastGrammar stays active.
            for (const std::string& line : TarnUtils::Split(body, '\n')) {
                const std::string word = TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(line, true), false);
                if (word.compare(0, 8, "session:") == 0 && state.grammars.count(word.substr(8))) {
                    state.activeId = word.substr(8);
                    break;
                }
            }
        }
        auto active = state.grammars.find(state.activeId);
        // The JSGF is copied, so redefining the grammar during the recognition does not affect it.
        // With no grammar at all it is empty, and speech ends as a no-match.
        state.activeJsgf = active == state.grammars.end() ? std::string() : active->second.jsgf;
    }

    // The caller holds the session's lock.
    static void Finish(SphinxSession& state) {
        state.recognizing = false;
        state.decoding = false;
        // This is what cancels a job already queued or being decoded. If recognition 5 is ended by
        // a digit, the generation becomes 6 and the job marked 5 no longer matches.
        state.generation += 1;
        state.utterance.clear();
        state.preroll.clear();
        state.partial.clear();
    }

    // One 20 ms frame through the detector; the caller holds the session's lock.
    void Frame(MrcpSession* session, SphinxSession& state, const unsigned char* frame, std::vector<Event>& events) {
        const bool voiced = FrameRms(frame) > kSpeechRms;
        if (!state.inSpeech) {
            // The frame joins the preroll before the speech test, so the frame that starts speech
            // is copied into the utterance with the others and none is lost or doubled.
            state.preroll.emplace_back(frame, frame + kFrameBytes);
            if (state.preroll.size() > kPrerollFrames) state.preroll.pop_front();
            state.voicedRun = voiced ? state.voicedRun + 1 : 0;
            if (state.voicedRun >= kSpeechStartFrames) {
                state.inSpeech = true;
                for (const auto& kept : state.preroll)
                    state.utterance.insert(state.utterance.end(), kept.begin(), kept.end());
                state.preroll.clear();
                events.push_back({kEventStartOfInput, std::string()});
                return;
            }
            // With the default of 5000 ms, the 250th frame counted without a start of speech ends
            // the recognition. Until the timers are started nothing is counted, yet speech can
            // still begin.
            if (state.timersStarted) state.quietMs += kFrameMs;
            if (state.timersStarted && state.quietMs >= state.noInputMs) {
                Finish(state);
                events.push_back({kEventResult, engine_results::NoInput()});
            }
            return;
        }
        state.utterance.insert(state.utterance.end(), frame, frame + kFrameBytes);
        state.speechMs += kFrameMs;
        // A voiced frame starts the count of silence again, so only an unbroken pause ends the
        // utterance: 25 frames with the default of 500 ms. Talk without pauses is cut off by
        // recognitionMs instead.
        state.silenceMs = voiced ? 0 : state.silenceMs + kFrameMs;
        if (state.silenceMs >= state.completeMs || state.speechMs >= state.recognitionMs) Queue(session, state);
    }

    // Hands the utterance to the decoders; the caller holds the session's lock.
    void Queue(MrcpSession* session, SphinxSession& state) {
        // recognizing stays true, so that a digit or a reset can still end the recognition and
        // Deliver() accepts the result.
        state.decoding = true;
        Job job{session, state.generation, state.activeId, state.activeJsgf, std::move(state.utterance)};
        state.utterance.clear();
        {
            // m_JobsMutex is taken here inside the session's lock. The decoder threads release it
            // before they lock a session, and that order must be kept to avoid a deadlock.
            std::lock_guard<std::mutex> guard(m_JobsMutex);
            m_Jobs.push_back(std::move(job));
        }
        m_JobsReady.notify_one();
    }

    // Must be called without the session's lock. Events go out in the order in which they were
    // collected.
    void Report(MrcpSession* session, const std::vector<Event>& events) {
        AsrEventCallback callback = m_EventCallback;
        for (const Event& event : events) {
            Log(LOG_INFO, "sphinx: %p event '%s'\n", session, std::to_string(event.type));
            if (callback) callback(session, event.type, event.data);
        }
    }

    void LoadDictionary() {
        std::ifstream dictionary(m_Dict);
        std::string line;
        while (std::getline(dictionary, line)) {
            // The word ends at a blank, a tab or the bracket of a variant, so "read" and "read(2)"
            // both store "read". Without any of these the whole line is the word.
            const size_t end = line.find_first_of(" \t(");
            if (end != 0 && !line.empty()) m_Words.insert(line.substr(0, end));
        }
        if (m_Words.empty() && g_pAsrLog)
            g_pAsrLog->log(LOG_WARNING, "sphinx: no words in dictionary '%s'\n", m_Dict.c_str());
    }

    // ---- Decoder threads ----

    class Decoder {
    public:
        // Decoders are made one at a time: the libraries keep process-wide
        // state (their log among it) that parallel set-ups would share.
        Decoder(const std::string& hmm, const std::string& dict) {
            static std::mutex making;
            std::lock_guard<std::mutex> guard(making);
            // The settings are name and value pairs, and the closing nullptr marks their end. If
            // the configuration or the model fails to load, m_Decoder stays null, so Ready() must
            // be checked before Decode().
            m_Config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), nullptr);
            if (m_Config) m_Decoder = ps_init(m_Config);
        }
        ~Decoder() {
            if (m_Decoder) ps_free(m_Decoder);
            if (m_Config) cmd_ln_free_r(m_Config);
        }
        Decoder(const Decoder&) = delete;
        Decoder& operator=(const Decoder&) = delete;

        bool Ready() const { return m_Decoder != nullptr; }

        // The hypothesis for an utterance ("" when none); false when the
        // grammar did not load.
        bool Decode(const std::string& jsgf, const std::vector<unsigned char>& audio, std::string& hypothesis,
                    int& confidence) {
            const std::string search = Search(jsgf);
            if (search.empty() || ps_set_search(m_Decoder, search.c_str()) < 0) return false;
            std::vector<int16_t> samples;
            samples.reserve(audio.size() * 2);
            for (size_t i = 0; i < audio.size(); ++i) {
                const int now = TarnUtils::ulaw2linear(audio[i]);
                // Each sample is followed by the mean of itself and the next: 100 and 200 give
                // 100, 150, 200 and so on. The last sample has no successor and is repeated, so
                // 160 bytes become exactly 320 samples.
                const int next = i + 1 < audio.size() ? TarnUtils::ulaw2linear(audio[i + 1]) : now;
                samples.push_back(static_cast<int16_t>(now));
                samples.push_back(static_cast<int16_t>((now + next) / 2));
            }
            ps_start_utt(m_Decoder);
            // The last argument tells the decoder that this one call holds the complete utterance.
            ps_process_raw(m_Decoder, samples.data(), samples.size(), FALSE, TRUE);
            ps_end_utt(m_Decoder);
            int32 score = 0;
            const char* text = ps_get_hyp(m_Decoder, &score);
            hypothesis = text ? text : "";
            const double probability = logmath_exp(ps_get_logmath(m_Decoder), ps_get_prob(m_Decoder));
            // Adding 0.5 rounds to the nearest percent: 0.734 gives 73 and 0.736 gives 74. The
            // clamp keeps the value within the 0-100 that the result text expects.
            confidence = static_cast<int>(std::clamp(probability, 0.0, 1.0) * 100.0 + 0.5);
            return true;
        }

    private:
        // The name of the compiled search of a grammar, compiled when new.
        std::string Search(const std::string& jsgf) {
            // Keyed by the full JSGF text, so sessions with the same grammar share one search in
            // this decoder. A grammar that fails to compile is not remembered and is tried again
            // next time.
            auto found = m_Searches.find(jsgf);
            if (found != m_Searches.end()) return found->second;
            const std::string name = "g" + std::to_string(m_Next++);
            if (!Compile(name, jsgf)) return std::string();
            m_Searches[jsgf] = name;
            m_Order.push_back(jsgf);
            // The search compiled longest ago goes first, however recently it was used. The new
            // one is at the back of the queue and so is never the one removed.
            if (m_Order.size() > kSearchesKept) {
                ps_unset_search(m_Decoder, m_Searches[m_Order.front()].c_str());
                m_Searches.erase(m_Order.front());
                m_Order.pop_front();
            }
            return name;
        }

        // What ps_set_jsgf_string does, but the parsed grammar is freed
        // (that call keeps it for good).
        bool Compile(const std::string& name, const std::string& jsgf) {
            jsgf_t* grammar = jsgf_parse_string(jsgf.c_str(), nullptr);
            if (!grammar) return false;
            jsgf_rule_t* rule = jsgf_get_public_rule(grammar);
            fsg_model_t* fsg = rule ? jsgf_build_fsg(grammar, rule, ps_get_logmath(m_Decoder),
                                                     cmd_ln_float32_r(m_Config, "-lw"))
                                    : nullptr;
            // The model is released whether or not the decoder took it, and the parsed grammar is
            // freed on every path after a successful parse.
            const bool set = fsg && ps_set_fsg(m_Decoder, name.c_str(), fsg) >= 0;
            if (fsg) fsg_model_free(fsg);
            jsgf_grammar_free(grammar);
            return set;
        }

        cmd_ln_t* m_Config = nullptr;
        ps_decoder_t* m_Decoder = nullptr;
        std::map<std::string, std::string> m_Searches;  // JSGF text -> search name
        std::deque<std::string> m_Order;
        int m_Next = 0;
    };

    void DecoderLoop(int index) {
        pthread_setname_np(pthread_self(), ("sphinx-" + std::to_string(index)).c_str());
        // Each thread makes and keeps its own decoder, so decoding needs no lock between threads.
        Decoder decoder(m_Hmm, m_Dict);
        // The thread goes on without a model: it still takes jobs and answers them with a
        // no-match, so a session is not left waiting for its result.
        if (!decoder.Ready() && g_pAsrLog)
            g_pAsrLog->log(LOG_ERROR, "sphinx: decoder %d did not load model '%s'\n", index, m_Hmm.c_str());
        while (true) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(m_JobsMutex);
                m_JobsReady.wait(lock, [this] { return m_Stopping || !m_Jobs.empty(); });
                // Checked before the queue, so stopping does not wait for the jobs still in it.
                if (m_Stopping) return;
                job = std::move(m_Jobs.front());
                m_Jobs.pop_front();
            }
            std::string hypothesis;
            int confidence = 0;
            if (!decoder.Ready() || job.jsgf.empty() || !decoder.Decode(job.jsgf, job.audio, hypothesis, confidence))
                hypothesis.clear();
            Deliver(job, hypothesis, confidence);
        }
    }

    // The result, unless the recognition ended meanwhile.
    void Deliver(const Job& job, const std::string& hypothesis, int confidence) {
        {
            Locked locked(*this, job.session);
            SphinxSession* state = locked.get();
            // Finish() follows under the same lock, so of a digit, a reset and this result only
            // the first to take the lock ends the recognition.
            if (!state || state->generation != job.generation || !state->recognizing) return;
            Finish(*state);
        }
        const std::string result = hypothesis.empty()
                                       ? engine_results::NoMatch()
                                       : engine_results::Nlsml(job.grammarId, "speech", hypothesis, confidence);
        Report(job.session, {{kEventResult, result}});
    }

    std::shared_mutex m_TableMutex;
    std::map<MrcpSession*, std::unique_ptr<Slot>> m_Table;

    std::string m_Hmm;
    std::string m_Dict;
    std::unordered_set<std::string> m_Words;  // read once in Init, then only read

    // Guards m_Jobs and m_Stopping, and is held only to add or take a job, not while decoding.
    std::mutex m_JobsMutex;
    std::condition_variable m_JobsReady;
    std::deque<Job> m_Jobs;
    bool m_Stopping = false;
    std::vector<std::thread> m_Workers;
};

}  // namespace

// The C linkage keeps the name unmangled so that it can be looked up in the loaded library. The
// new engine has no words and no decoder threads until Init() has run.
extern "C" __attribute__((visibility("default"))) AsrBase* CreateObject() { return new SphinxAsr(); }
