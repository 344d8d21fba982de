// The Flite and PocketSphinx engines loaded by name and driven through
// TtsBase and AsrBase as the speech server drives them. The flite and sox
// programs are the referees: flite says how long a sentence is, and makes
// the speech that the recogniser must recognise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsrBase.h"
#include "EngineLibrary.h"
#include "TarnGlobals.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "TestSupport.h"
#include "TtsBase.h"

namespace {

using vesk::test::EngineLibrary;
using vesk::test::Eventually;
using vesk::test::LoadedEngine;
using vesk::test::ReadFile;

class EnginesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TarnGlobals::InitStatic(); }
};
const auto* const g_Environment = ::testing::AddGlobalTestEnvironment(new EnginesEnvironment);

MrcpSession* FakeSession(int& storage) { return reinterpret_cast<MrcpSession*>(&storage); }

// Runs a shell command; true when it succeeded.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The number of samples of a sound file, as soxi counts them.
// What soxi says of a sound file ("-s" samples, "-r" rate); -1 on failure.
long Soxi(const std::string& option, const std::string& wav) {
    if (std::system(("soxi " + option + " " + wav + " > soxi.txt 2>/dev/null").c_str()) != 0) return -1;
    return std::atol(ReadFile("soxi.txt").c_str());
}

// Speech made by the flite program in 8 kHz u-law, as a caller sends it.
std::vector<unsigned char> FliteSpeech(const std::string& text, const std::string& voice = "slt") {
    const std::string name = "say_" + std::to_string(std::hash<std::string>()(text + voice));
    if (!Shell("flite -voice " + voice + " -t '" + text + "' -o " + name + ".wav") ||
        !Shell("sox " + name + ".wav -r 8000 -c 1 -e u-law -t raw " + name + ".ul"))
        return {};
    const std::string bytes = ReadFile(name + ".ul");
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

double Rms(const std::vector<unsigned char>& audio) {
    double sum = 0.0;
    for (unsigned char byte : audio) sum += std::pow(TarnUtils::ulaw2linear(byte), 2);
    return audio.empty() ? 0.0 : std::sqrt(sum / audio.size());
}

// ---- Flite -----------------------------------------------------------------

struct Chunk {
    std::vector<unsigned char> audio;
    bool done;
};

std::vector<Chunk> Chunks(TtsBase& tts, MrcpSession* session) {
    std::vector<Chunk> chunks;
    for (int guard = 0; guard < 100; ++guard) {
        const unsigned char* data = nullptr;
        int32_t length = -1;
        bool done = false;
        tts.GetNextChunk(session, data, length, done);
        EXPECT_TRUE(length > 0 || done) << "a piece with no data that is not the last";
        chunks.push_back({std::vector<unsigned char>(data, data + std::max(length, 0)), done});
        if (done) return chunks;
    }
    ADD_FAILURE() << "no last piece";
    return chunks;
}

class FliteEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(tts.get(), nullptr) << tts.error();
        tts->Init(&config);
        tts->AddSession(one);
    }

    LoadedEngine<TtsBase> tts{EngineLibrary("tts", "Flite")};
    TarnXercesHelper config;
    int storage = 0;
    MrcpSession* one = FakeSession(storage);
};

TEST_F(FliteEngine, SpeaksEachSentenceAsOnePieceAt8kHz) {
    // kal is made at 8 kHz: each piece is as long as the flite program makes
    // that sentence. slt is made at 16 kHz and comes out at half the samples.
    const std::vector<std::string> sentences = {"Hello there.", "This is the second sentence!", "Is it third?"};
    for (const std::string voice : {"kal", "slt"}) {
        SCOPED_TRACE(voice);
        ASSERT_EQ(0, tts->SetParam(one, "Voice-Name", voice, false));
        ASSERT_EQ(0, tts->Synthesize(one, sentences[0] + " " + sentences[1] + "\n" + sentences[2]));
        const std::vector<Chunk> chunks = Chunks(*tts, one);
        ASSERT_EQ(3u, chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(i + 1 == chunks.size(), chunks[i].done) << i;
            EXPECT_GT(Rms(chunks[i].audio), 300.0) << "speech, not silence: " << i;
            ASSERT_TRUE(Shell("flite -voice " + voice + " -t '" + sentences[i] + "' -o ref.wav"));
            const long rate = Soxi("-r", "ref.wav");
            ASSERT_GT(rate, 0);
            const long expected = Soxi("-s", "ref.wav") * 8000 / rate;
            EXPECT_NEAR(expected, static_cast<long>(chunks[i].audio.size()), 2) << sentences[i] << " at " << rate;
        }
        tts->ResetSession(one);
    }
}

TEST_F(FliteEngine, ParametersSsmlStopAndEmptyText) {
    const struct {
        const char* name;
        const char* value;
        int32_t result;
    } params[] = {
        {"Voice-Name", "slt", 0},        {"voice-name:", "RMS", 0},     {" VOICE-NAME: ", "awb", 0},
        {"Voice-Name", "nobody", 44},    {"Prosody-Rate", "fast", 0},   {"Speech-Marker", "x", 44},
        {"x-unknown:", "1", 44},         {"Content-Length:", "12", 44},
    };
    for (const auto& param : params)
        EXPECT_EQ(param.result, tts->SetParam(one, param.name, param.value, true)) << param.name << "=" << param.value;
    std::string value;
    tts->GetParam(one, "Voice-Name:", value);
    EXPECT_EQ("awb", value);
    ASSERT_EQ(0, tts->SetParam(one, "voice-name", "kal", true));

    // SSML: the words of the elements; each <s> is a sentence.
    ASSERT_EQ(0, tts->Synthesize(one, "<?xml version=\"1.0\"?><speak version=\"1.0\"><s>One thing</s>"
                                      "<s>Another &amp; more</s></speak>"));
    EXPECT_EQ(2u, Chunks(*tts, one).size());
    EXPECT_NE(0, tts->Synthesize(one, "<speak><s>not closed</speak>"));

    // A stop in the middle drops the rest.
    ASSERT_EQ(0, tts->Synthesize(one, "First part. Second part. Third part."));
    const unsigned char* data = nullptr;
    int32_t length = 0;
    bool done = true;
    tts->GetNextChunk(one, data, length, done);
    EXPECT_GT(length, 0);
    EXPECT_FALSE(done);
    tts->StopSpeaking(one);
    tts->GetNextChunk(one, data, length, done);
    EXPECT_EQ(0, length);
    EXPECT_TRUE(done);

    // Nothing to say ends at once; an unknown session is refused.
    for (const char* text : {"", "  ...  "}) {
        ASSERT_EQ(0, tts->Synthesize(one, text)) << text;
        const std::vector<Chunk> chunks = Chunks(*tts, one);
        ASSERT_EQ(1u, chunks.size());
        EXPECT_TRUE(chunks[0].audio.empty());
    }
    int stranger = 0;
    EXPECT_NE(0, tts->Synthesize(FakeSession(stranger), "hello"));
}

// ---- PocketSphinx ------------------------------------------------------------

struct AsrEvent {
    int32_t type;
    std::string data;
};
std::mutex g_EventsMutex;
std::vector<AsrEvent> g_Events;

void RecordEvent(MrcpSession*, int32_t type, const std::string& data) {
    std::lock_guard<std::mutex> guard(g_EventsMutex);
    g_Events.push_back({type, data});
}

// The events up to and including the first result (waits for it).
std::vector<AsrEvent> TakeUntilResult() {
    std::vector<AsrEvent> taken;
    Eventually([] {
        std::lock_guard<std::mutex> guard(g_EventsMutex);
        for (const AsrEvent& event : g_Events)
            if (event.type == AsrBase::kEventResult) return true;
        return false;
    });
    std::lock_guard<std::mutex> guard(g_EventsMutex);
    taken.swap(g_Events);
    return taken;
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t start = text.find(open);
    if (start == std::string::npos) return "<none>";
    const size_t end = text.find(close, start + open.size());
    return text.substr(start + open.size(), end - start - open.size());
}

const char* const kSrgs = R"(<?xml version="1.0"?>
<grammar xmlns="http://www.w3.org/2001/06/grammar" version="1.0" root="main" mode="voice">
  <rule id="main" scope="public">
    <one-of>
      <item>yes</item>
      <item>Operator<tag>out.dest="op"</tag></item>
      <item><ruleref uri="#digit"/> <ruleref uri="#digit"/></item>
      <item>sales <item repeat="0-1">please</item></item>
    </one-of>
  </rule>
  <rule id="digit">
    <one-of><item>three</item><item>five</item><item>seven</item></one-of>
  </rule>
</grammar>)";

// One engine, with one decoder, for every recognition test of the program.
class SphinxEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("VESK_SPHINX_DECODERS", "1", 1);
        s_Asr = new LoadedEngine<AsrBase>(EngineLibrary("asr", "Sphinx"));
        if (!s_Asr->get()) return;
        (*s_Asr)->Init();
        (*s_Asr)->m_EventCallback = RecordEvent;
    }
    static void TearDownTestSuite() {
        delete s_Asr;
        s_Asr = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(s_Asr->get(), nullptr) << s_Asr->error();
        asr().InitSession(one);
        std::lock_guard<std::mutex> guard(g_EventsMutex);
        g_Events.clear();
    }

    static AsrBase& asr() { return **s_Asr; }

    // Caller audio as the media layer hands it over: 20 ms packets.
    void Stream(const std::vector<unsigned char>& audio) {
        for (size_t offset = 0; offset < audio.size(); offset += 160) {
            const size_t take = std::min<size_t>(160, audio.size() - offset);
            asr().AudioData(one, audio.data() + offset, static_cast<int32_t>(take));
        }
    }

    static std::vector<unsigned char> Silence(int milliseconds) {
        return std::vector<unsigned char>(static_cast<size_t>(milliseconds) * 8, 0xFF);
    }

    static LoadedEngine<AsrBase>* s_Asr;
    int storage = 0;
    MrcpSession* one = FakeSession(storage);
};
LoadedEngine<AsrBase>* SphinxEngine::s_Asr = nullptr;

TEST_F(SphinxEngine, RecognisesFliteSpeechAgainstSrgsAndChoiceList) {
    ASSERT_EQ(0, asr().DefineGrammar(one, "application/srgs+xml", "menu", kSrgs));
    ASSERT_EQ(0, asr().DefineGrammar(one, "text/plain", "words", "yes\nOperator\n\nsales\nthree five\n"));
    const struct {
        const char* said;
        const char* grammar;
    } cases[] = {
        {"yes", "menu"}, {"operator", "menu"}, {"sales", "menu"}, {"three five", "menu"},
        {"operator", "words"}, {"three five", "words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.said) + " / " + c.grammar);
        const std::vector<unsigned char> speech = FliteSpeech(c.said);
        ASSERT_FALSE(speech.empty()) << "flite or sox failed";
        asr().Recognize(one, std::string("session:") + c.grammar + "\r\n");
        Stream(Silence(300));
        Stream(speech);
        Stream(Silence(1000));
        const std::vector<AsrEvent> events = TakeUntilResult();
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(AsrBase::kEventStartOfInput, events[0].type);
        EXPECT_EQ(c.said, Between(events[1].data, "<instance>", "</instance>")) << events[1].data;
        EXPECT_NE(std::string::npos, events[1].data.find("<input mode=\"speech\">")) << events[1].data;
        EXPECT_NE(std::string::npos, events[1].data.find(std::string("grammar=\"session:") + c.grammar + "\""));
    }
}

TEST_F(SphinxEngine, NoInputNoMatchDigitsAndGrammarErrors) {
    // A word the dictionary does not know fails the grammar, as does a
    // rule reference that is not local.
    EXPECT_NE(0, asr().DefineGrammar(one, "text/plain", "bad", "yes\nflurbotronic\n"));
    EXPECT_NE(0, asr().DefineGrammar(one, "application/srgs+xml", "far",
                                     "<grammar root=\"a\"><rule id=\"a\"><ruleref uri=\"http://x/g.grxml\"/></rule>"
                                     "</grammar>"));
    EXPECT_NE(0, asr().DefineGrammar(one, "application/srgs+xml", "broken", "<grammar><rule>"));
    ASSERT_EQ(0, asr().DefineGrammar(one, "text/plain", "words", "yes\noperator\n"));
    const char* const keys = "<grammar mode=\"dtmf\" root=\"k\"><rule id=\"k\"><item>1</item></rule></grammar>";
    ASSERT_EQ(0, asr().DefineGrammar(one, "application/srgs+xml", "keys", keys));

    // Silence for longer than No-Input-Timeout: no input, and no start.
    EXPECT_EQ(0, asr().SetParam(one, "No-Input-Timeout", "600", false));
    asr().Recognize(one, "session:words");
    Stream(Silence(700));
    std::vector<AsrEvent> events = TakeUntilResult();
    ASSERT_EQ(1u, events.size());
    EXPECT_NE(std::string::npos, events[0].data.find("no-input")) << events[0].data;

    // With Start-Input-Timers false the timer waits for StartInputTimers.
    EXPECT_EQ(0, asr().SetParam(one, "Start-Input-Timers", "false", false));
    EXPECT_EQ(0, asr().SetParam(one, "No-Input-Timeout", "200", false));
    asr().Recognize(one, "session:words");
    Stream(Silence(400));
    asr().StartInputTimers(one);
    Stream(Silence(300));
    events = TakeUntilResult();
    ASSERT_EQ(1u, events.size());
    EXPECT_NE(std::string::npos, events[0].data.find("no-input"));

    // A digit ends the recognition at once.
    asr().Recognize(one, "session:keys");
    asr().Digit(one, '7');
    events = TakeUntilResult();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("7", Between(events[0].data, "<instance>", "</instance>"));
    EXPECT_NE(std::string::npos, events[0].data.find("mode=\"dtmf\""));
    asr().Digit(one, '8');
    asr().AudioData(one, Silence(20).data(), 160);

    // Speech with nothing to decode it against gives no hypothesis: no match.
    asr().Recognize(one, "session:keys");
    Stream(FliteSpeech("operator"));
    Stream(Silence(700));
    events = TakeUntilResult();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(AsrBase::kEventStartOfInput, events[0].type);
    EXPECT_NE(std::string::npos, events[1].data.find("no-match")) << events[1].data;

    // A reset while an utterance waits for the decoder drops its result:
    // the one decoder takes utterances in order, so when the next one's
    // result is in, the first one's would have come before it.
    asr().Recognize(one, "session:words");
    Stream(FliteSpeech("yes"));
    Stream(Silence(700));
    asr().ResetSession(one);
    {
        std::lock_guard<std::mutex> guard(g_EventsMutex);
        g_Events.clear();  // the start of the dropped utterance
    }
    asr().Recognize(one, "session:words");
    Stream(FliteSpeech("operator"));
    Stream(Silence(700));
    events = TakeUntilResult();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(AsrBase::kEventStartOfInput, events[0].type);
    EXPECT_EQ("operator", Between(events[1].data, "<instance>", "</instance>"));
}

}  // namespace
