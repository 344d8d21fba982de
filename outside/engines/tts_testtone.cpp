// Test text-to-speech engine "testtone": every byte of the text becomes
// 40 ms of a sine tone (a blank becomes 40 ms of silence) in 8 kHz u-law,
// handed out in pieces of 200 ms. The same text always gives the same
// bytes.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TarnLog.h"
#include "TarnUtils.h"
#include "TestTtsSessions.h"
#include "TtsBase.h"

namespace {

constexpr int kSampleRate = 8000;
// 8000 samples a second times 0.04 s. One u-law byte holds one sample, so this is also the number
// of audio bytes per text byte.
constexpr size_t kSamplesPerByte = 320;  // 40 ms
// The audio of five text bytes (5 * 320), so a cut between pieces falls on the edge of a tone.
constexpr size_t kChunkBytes = 1600;     // 200 ms
constexpr double kAmplitude = 8000.0;
constexpr double kPi = 3.14159265358979323846;

// Header names the engine takes (compared in lower case).
const std::set<std::string> kKnownParams = {"voice-name", "voice-gender", "speech-language", "prosody-rate",
                                            "prosody-volume", "kill-on-barge-in", "logging-tag"};

// The tone of one byte of text: 400 to 1950 Hz in steps of 50 Hz.
double ToneOf(unsigned char byte) { return 400.0 + (byte % 32) * 50.0; }

// The format must take a %p and then a %s, in that order, because both arguments are passed for
// every message.
void Log(const char* format, const void* session, const std::string& text = std::string()) {
    if (g_pTtsLog) g_pTtsLog->log(LOG_INFO, format, session, text.c_str());
}

// The whole text is rendered up front into audio, and position, which stays at or below
// audio.size(), marks how much was handed out.
struct ToneSession : TestEngineParams {
    std::vector<unsigned char> audio;
    std::vector<unsigned char> chunk;  // the piece last handed out
    size_t position = 0;
    bool speaking = false;

    // Leaves chunk alone: the caller may still hold the pointer that GetNextChunk gave out.
    void Silence() {
        audio.clear();
        position = 0;
        speaking = false;
    }
};

class TestToneTts : public TestTtsSessions<ToneSession> {
public:
    TestToneTts() : TestTtsSessions(kKnownParams) {}

    void Init(TarnXercesHelper* config) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_pConfig = config;
        if (g_pTtsLog) g_pTtsLog->log(LOG_INFO, "testtone: initialised\n");
    }

    // Renders before taking the lock, so a long text does not hold up other sessions. A new text
    // replaces what was left of the previous one.
    int32_t Synthesize(MrcpSession* session, const std::string& text) override {
        std::vector<unsigned char> audio = Render(text);
        std::lock_guard<std::mutex> guard(m_mutex);
        ToneSession* state = Find(session);
        if (!state) {
            Log("testtone: no session %p for '%s'\n", session, text);
            return 1;
        }
        state->audio = std::move(audio);
        state->position = 0;
        state->speaking = true;
        Log("testtone: %p speaking '%s'\n", session, text);
        return 0;
    }

    // The last piece comes together with done. Six text bytes make 1920 bytes: the first call
    // gives 1600, the second 320 with done set. An empty text gives length 0 and done at once. The
    // data stays valid until the session's next piece overwrites chunk.
    void GetNextChunk(MrcpSession* session, const unsigned char*& data, int32_t& length, bool& done) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        data = nullptr;
        length = 0;
        done = true;
        ToneSession* state = Find(session);
        if (!state || !state->speaking) return;
        const size_t take = std::min(kChunkBytes, state->audio.size() - state->position);
        state->chunk.assign(state->audio.begin() + static_cast<std::ptrdiff_t>(state->position),
                            state->audio.begin() + static_cast<std::ptrdiff_t>(state->position + take));
        state->position += take;
        data = state->chunk.data();
        length = static_cast<int32_t>(take);
        done = state->position == state->audio.size();
        if (done) state->speaking = false;
    }

private:
    // 'A' is 65, 65 % 32 = 1, so it sounds at 450 Hz, as does 'a' (97). Each byte restarts the
    // sine at phase zero; 40 ms holds a whole number of cycles of each tone (18 at 450 Hz), so
    // neighbouring tones join without a jump.
    static std::vector<unsigned char> Render(const std::string& text) {
        std::vector<unsigned char> audio;
        audio.reserve(text.size() * kSamplesPerByte);
        for (char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            // A step of zero keeps the sine at zero, which is the silence of a blank.
            const double step = std::isspace(byte) ? 0.0 : 2.0 * kPi * ToneOf(byte) / kSampleRate;
            for (size_t i = 0; i < kSamplesPerByte; ++i) {
                const int sample = static_cast<int>(std::lround(kAmplitude * std::sin(step * static_cast<double>(i))));
                audio.push_back(TarnUtils::linear2ulaw(sample));
            }
        }
        return audio;
    }

    TarnXercesHelper* m_pConfig = nullptr;  // not owned
};

}  // namespace

extern "C" __attribute__((visibility("default"))) TtsBase* CreateObject() { return new TestToneTts(); }
