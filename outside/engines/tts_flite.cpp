// Text-to-speech engine "flite": speech from the Flite synthesiser in 8 kHz
// u-law. Voice-Name picks the voice: kal (the default, made at 8 kHz) or
// slt, rms, awb (made at 16 kHz, filtered and decimated to 8 kHz). An SSML text is spoken as
// the text of its elements. The text is spoken a sentence at a time:
// Synthesize makes the first sentence, each GetNextChunk hands out what is
// made and makes the next one, so the first audio is ready after one
// sentence, not after the whole text. Flite is not thread-safe: every call
// into it holds one lock.
#include <flite/flite.h>

#include <xercesc/dom/DOM.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AsrBase.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "TestTtsSessions.h"
#include "TtsBase.h"

// The voice libraries declare no header of their own.
extern "C" {
cst_voice* register_cmu_us_kal(const char* voxdir);
void unregister_cmu_us_kal(cst_voice* voice);
cst_voice* register_cmu_us_slt(const char* voxdir);
void unregister_cmu_us_slt(cst_voice* voice);
cst_voice* register_cmu_us_rms(const char* voxdir);
void unregister_cmu_us_rms(cst_voice* voice);
cst_voice* register_cmu_us_awb(const char* voxdir);
void unregister_cmu_us_awb(cst_voice* voice);
}

namespace {

constexpr int kSampleRate = 8000;
const char* const kDefaultVoice = "kal";

const std::set<std::string> kKnownParams = {"voice-name", "voice-gender", "speech-language", "prosody-rate",
                                            "prosody-volume", "kill-on-barge-in", "logging-tag"};

struct VoiceEntry {
    cst_voice* (*make)(const char*);
    void (*free)(cst_voice*);
};
const std::map<std::string, VoiceEntry> kVoices = {
    {"kal", {register_cmu_us_kal, unregister_cmu_us_kal}},
    {"slt", {register_cmu_us_slt, unregister_cmu_us_slt}},
    {"rms", {register_cmu_us_rms, unregister_cmu_us_rms}},
    {"awb", {register_cmu_us_awb, unregister_cmu_us_awb}},
};

void Log(LogLevel level, const char* format, const void* session, const std::string& text = std::string()) {
    if (g_pTtsLog) g_pTtsLog->log(level, format, session, text.c_str());
}

// ---- Text ------------------------------------------------------------------

void AppendText(const xercesc::DOMNode* node, std::string& text) {
    for (const xercesc::DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling()) {
        const auto type = child->getNodeType();
        if (type == xercesc::DOMNode::TEXT_NODE || type == xercesc::DOMNode::CDATA_SECTION_NODE) {
            text += TarnXercesHelper::X2s(child->getNodeValue());
        } else if (type == xercesc::DOMNode::ELEMENT_NODE) {
            // Element edges separate words; a sentence or paragraph ends one.
            const std::string name = TarnXercesHelper::X2s(child->getNodeName());
            text += ' ';
            AppendText(child, text);
            text += (name == "s" || name == "p" || name == "sentence" || name == "paragraph") ? ". " : " ";
        }
    }
}

// The words an SSML document speaks; false when it is not well-formed.
bool SsmlText(const std::string& ssml, std::string& text) {
    xercesc::DOMDocument* document = AsrBase::ParseXML(ssml);
    if (!document) return false;
    text.clear();
    AppendText(document->getDocumentElement(), text);
    document->release();
    return true;
}

// Sentences end at '.', '!' or '?' followed by a blank (or the end), and
// at empty lines.
std::deque<std::string> Sentences(const std::string& text) {
    std::deque<std::string> sentences;
    std::string current;
    auto flush = [&]() {
        const std::string trimmed = TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(current, true), false);
        bool words = false;
        for (char c : trimmed) words = words || std::isalnum(static_cast<unsigned char>(c));
        if (words) sentences.push_back(trimmed);
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        current += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
        const bool last = i + 1 == text.size();
        const bool blankNext = last || std::isspace(static_cast<unsigned char>(text[i + 1]));
        const bool emptyLine = c == '\n' && !last && (text[i + 1] == '\n' || text[i + 1] == '\r');
        if (((c == '.' || c == '!' || c == '?') && blankNext) || emptyLine) flush();
    }
    flush();
    return sentences;
}

// ---- Engine ----------------------------------------------------------------

struct FliteSession : TestEngineParams {
    std::deque<std::string> sentences;  // still to be made
    std::string voice;                  // of the text being spoken
    std::vector<unsigned char> ready;   // made, not handed out
    std::vector<unsigned char> chunk;   // the piece last handed out
    bool speaking = false;

    void Silence() {
        sentences.clear();
        ready.clear();
        speaking = false;
    }
};

class FliteTts : public TestTtsSessions<FliteSession> {
public:
    FliteTts() : TestTtsSessions(kKnownParams) {}

    ~FliteTts() override {
        std::lock_guard<std::mutex> guard(m_FliteMutex);
        for (auto& [name, voice] : m_Voices) kVoices.at(name).free(voice);
    }

    void Init(TarnXercesHelper* config) override {
        std::lock_guard<std::mutex> guard(m_FliteMutex);
        StartFlite();
        if (g_pTtsLog) g_pTtsLog->log(LOG_INFO, "flite: initialised, default voice '%s'\n", kDefaultVoice);
    }

    int32_t Synthesize(MrcpSession* session, const std::string& text) override {
        std::string plain = text;
        const std::string trimmed = TarnUtils::TrimSpaces(text, true);
        if (!trimmed.empty() && trimmed[0] == '<' && !SsmlText(text, plain)) {
            Log(LOG_WARNING, "flite: %p refused text that is not well-formed SSML '%s'\n", session, text);
            return 1;
        }
        std::string voice;
        std::deque<std::string> sentences = Sentences(plain);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            FliteSession* state = Find(session);
            if (!state) {
                Log(LOG_WARNING, "flite: no session %p for '%s'\n", session, text);
                return 1;
            }
            voice = TarnUtils::ToLower(state->ValueOf("voice-name"));
            if (voice.empty()) voice = kDefaultVoice;
        }
        std::vector<unsigned char> first;
        if (!sentences.empty()) {
            if (!Render(voice, sentences.front(), first)) return 1;
            sentences.pop_front();
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        FliteSession* state = Find(session);
        if (!state) return 1;
        state->sentences = std::move(sentences);
        state->voice = voice;
        state->ready = std::move(first);
        state->speaking = true;
        Log(LOG_INFO, "flite: %p speaking '%s'\n", session, plain);
        return 0;
    }

    // Hands out the sentence made last and makes the next one; a sentence
    // that gives no audio is skipped, so a call gives audio or done.
    void GetNextChunk(MrcpSession* session, const unsigned char*& data, int32_t& length, bool& done) override {
        data = nullptr;
        length = 0;
        done = true;
        std::unique_lock<std::mutex> lock(m_mutex);
        FliteSession* state = Find(session);
        while (state && state->speaking && state->ready.empty() && !state->sentences.empty()) {
            const std::string sentence = state->sentences.front();
            const std::string voice = state->voice;
            state->sentences.pop_front();
            lock.unlock();
            std::vector<unsigned char> audio;
            Render(voice, sentence, audio);
            lock.lock();
            state = Find(session);
            if (state && state->speaking) state->ready = std::move(audio);
        }
        if (!state || !state->speaking) return;
        state->chunk.swap(state->ready);
        state->ready.clear();
        data = state->chunk.empty() ? nullptr : state->chunk.data();
        length = static_cast<int32_t>(state->chunk.size());
        done = state->sentences.empty();
        if (done) state->speaking = false;
    }

protected:
    bool Accepts(const std::string& key, const std::string& value) const override {
        return key != "voice-name" || kVoices.count(TarnUtils::ToLower(TarnUtils::TrimSpaces(value, true))) > 0;
    }

private:
    // The caller holds m_FliteMutex.
    void StartFlite() {
        if (m_Started) return;
        flite_init();
        m_Started = true;
    }

    // The caller holds m_FliteMutex.
    cst_voice* Voice(const std::string& name) {
        auto found = m_Voices.find(name);
        if (found != m_Voices.end()) return found->second;
        auto entry = kVoices.find(name);
        if (entry == kVoices.end()) return nullptr;
        cst_voice* voice = entry->second.make(nullptr);
        if (voice) m_Voices[name] = voice;
        return voice;
    }

    // One sentence as 8 kHz u-law; false when Flite made nothing.
    bool Render(const std::string& voiceName, const std::string& sentence, std::vector<unsigned char>& audio) {
        std::lock_guard<std::mutex> guard(m_FliteMutex);
        StartFlite();
        cst_voice* voice = Voice(voiceName);
        if (!voice) {
            if (g_pTtsLog) g_pTtsLog->log(LOG_WARNING, "flite: no voice '%s'\n", voiceName.c_str());
            return false;
        }
        cst_wave* wave = flite_text_to_wave(sentence.c_str(), voice);
        if (!wave) return false;
        const int rate = cst_wave_sample_rate(wave);
        const int channels = cst_wave_num_channels(wave) > 0 ? cst_wave_num_channels(wave) : 1;
        std::vector<int16_t> samples(static_cast<size_t>(cst_wave_num_samples(wave)));
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = wave->samples[i * static_cast<size_t>(channels)];
        delete_wave(wave);
        if (rate != kSampleRate && rate % kSampleRate == 0) samples = Decimate(samples, rate / kSampleRate);
        else if (rate != kSampleRate) return false;
        audio.resize(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) audio[i] = cst_short_to_ulaw(samples[i]);
        return true;
    }

    // Every factor-th sample after a low-pass filter below the new Nyquist
    // frequency (a Hamming-windowed sinc). Flite's own resampler copies
    // between overlapping buffers, so it is not used.
    static std::vector<int16_t> Decimate(const std::vector<int16_t>& input, int factor) {
        constexpr int kHalf = 16;
        constexpr double kPi = 3.14159265358979323846;
        const double cutoff = 0.45 / factor;  // of the input rate
        std::vector<double> taps(2 * kHalf + 1);
        double sum = 0.0;
        for (int i = -kHalf; i <= kHalf; ++i) {
            const double sinc = i == 0 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * i) / (kPi * i);
            const double window = 0.54 + 0.46 * std::cos(kPi * i / kHalf);
            taps[static_cast<size_t>(i + kHalf)] = sinc * window;
            sum += sinc * window;
        }
        std::vector<int16_t> output;
        output.reserve(input.size() / static_cast<size_t>(factor) + 1);
        const long count = static_cast<long>(input.size());
        for (long center = 0; center < count; center += factor) {
            double value = 0.0;
            for (int i = -kHalf; i <= kHalf; ++i) {
                const long at = center + i;
                if (at < 0 || at >= count) continue;
                value += taps[static_cast<size_t>(i + kHalf)] * input[static_cast<size_t>(at)];
            }
            output.push_back(static_cast<int16_t>(std::clamp(value / sum, -32768.0, 32767.0)));
        }
        return output;
    }

    std::mutex m_FliteMutex;  // every call into Flite
    bool m_Started = false;
    std::map<std::string, cst_voice*> m_Voices;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) TtsBase* CreateObject() { return new FliteTts(); }
