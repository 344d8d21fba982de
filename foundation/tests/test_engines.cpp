// The speech engine interfaces: the test engine libraries loaded by name
// through the module loader and driven through TtsBase and AsrBase in slot
// order, and AsrBase::ParseXML on good, bad and hostile documents.
#include <gtest/gtest.h>

#include <xercesc/dom/DOM.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsrBase.h"
#include "EngineLibrary.h"
#include "LogCapture.h"
#include "TarnGlobals.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "TestSupport.h"
#include "TtsBase.h"

namespace {

using vesk::test::EngineLibrary;
using vesk::test::LoadedEngine;
using vesk::test::ScratchFolder;
using vesk::test::WriteFile;

class EnginesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TarnGlobals::InitStatic(); }
};
const auto* const g_Environment = ::testing::AddGlobalTestEnvironment(new EnginesEnvironment);

// The sessions are the server's; an engine only keys on the pointer.
MrcpSession* FakeSession(int& storage) { return reinterpret_cast<MrcpSession*>(&storage); }

// ---- TTS ----------------------------------------------------------------

std::vector<unsigned char> SpeakAll(TtsBase& tts, MrcpSession* session, std::vector<int32_t>* sizes = nullptr) {
    std::vector<unsigned char> audio;
    for (int guard = 0; guard < 1000; ++guard) {
        const unsigned char* data = nullptr;
        int32_t length = -1;
        bool done = false;
        tts.GetNextChunk(session, data, length, done);
        EXPECT_GE(length, 0);
        if (length > 0) {
            EXPECT_NE(data, nullptr);
            audio.insert(audio.end(), data, data + length);
        }
        if (sizes) sizes->push_back(length);
        if (done) return audio;
    }
    ADD_FAILURE() << "no last chunk";
    return audio;
}

// Sign changes of the decoded samples of one 40 ms segment (a tone of f Hz
// has about 2 * f * 0.04 of them).
int SignChanges(const std::vector<unsigned char>& audio, size_t segment) {
    int changes = 0;
    int previous = 0;
    for (size_t i = segment * 320; i < (segment + 1) * 320; ++i) {
        const int sample = TarnUtils::ulaw2linear(audio[i]);
        if (sample == 0) continue;
        const int sign = sample > 0 ? 1 : -1;
        if (previous != 0 && sign != previous) ++changes;
        previous = sign;
    }
    return changes;
}

TEST(TtsEngine, DrivenThroughTheInterfaceInSlotOrder) {
    LoadedEngine<TtsBase> tts(EngineLibrary("tts", "TestTone"));
    ASSERT_NE(tts.get(), nullptr) << tts.error();
    int a = 0;
    int b = 0;
    int stranger = 0;
    MrcpSession* one = FakeSession(a);
    MrcpSession* two = FakeSession(b);

    TarnXercesHelper config;
    tts->Init(&config);
    tts->AddSession(one);
    tts->AddSession(two);

    // Parameters: known names are taken whatever their case; request values
    // go at reset, persistent ones stay.
    EXPECT_EQ(0, tts->SetParam(one, "Voice-Name", "kate", true));
    EXPECT_EQ(0, tts->SetParam(one, "prosody-rate", "fast", false));
    EXPECT_EQ(TtsBase::kParamNotTaken, tts->SetParam(one, "Channel-Identifier", "x", false));
    EXPECT_EQ(TtsBase::kParamNotTaken, tts->SetParam(FakeSession(stranger), "Voice-Name", "kate", true));
    std::string value;
    tts->GetParam(one, "VOICE-NAME", value);
    EXPECT_EQ("kate", value);
    tts->GetParam(two, "Voice-Name", value);
    EXPECT_EQ("", value);

    // "hi b": three tones and a blank, 40 ms (320 bytes) each, handed out
    // as 1600-byte pieces with done on the last one only.
    const std::string text = "hi b hi b hi";
    ASSERT_EQ(0, tts->Synthesize(one, text));
    std::vector<int32_t> sizes;
    const std::vector<unsigned char> audio = SpeakAll(*tts, one, &sizes);
    ASSERT_EQ(text.size() * 320, audio.size());
    EXPECT_EQ((std::vector<int32_t>{1600, 1600, 640}), sizes);
    // 'h' (104) is 800 Hz, 'i' (105) 850 Hz, a blank is silence.
    EXPECT_NEAR(64, SignChanges(audio, 0), 2);
    EXPECT_NEAR(68, SignChanges(audio, 1), 2);
    for (size_t i = 2 * 320; i < 3 * 320; ++i) ASSERT_EQ(0, TarnUtils::ulaw2linear(audio[i])) << i;
    // Nothing more after the last piece; the other session never spoke.
    const unsigned char* data = nullptr;
    int32_t length = -1;
    bool done = false;
    tts->GetNextChunk(one, data, length, done);
    EXPECT_EQ(0, length);
    EXPECT_TRUE(done);
    tts->GetNextChunk(two, data, length, done);
    EXPECT_EQ(0, length);
    EXPECT_TRUE(done);

    // The same text gives the same audio.
    ASSERT_EQ(0, tts->Synthesize(one, text));
    EXPECT_EQ(audio, SpeakAll(*tts, one));

    // Stop in the middle: the rest is dropped.
    ASSERT_EQ(0, tts->Synthesize(one, text));
    tts->GetNextChunk(one, data, length, done);
    EXPECT_EQ(1600, length);
    EXPECT_FALSE(done);
    tts->StopSpeaking(one);
    tts->GetNextChunk(one, data, length, done);
    EXPECT_EQ(0, length);
    EXPECT_TRUE(done);

    // An empty text speaks nothing and ends at once.
    ASSERT_EQ(0, tts->Synthesize(one, ""));
    EXPECT_TRUE(SpeakAll(*tts, one).empty());

    tts->ResetSession(one);
    tts->GetParam(one, "prosody-rate", value);
    EXPECT_EQ("", value);
    tts->GetParam(one, "voice-name", value);
    EXPECT_EQ("kate", value);

    tts->DeleteSession(one);
    EXPECT_NE(0, tts->Synthesize(one, text));
    EXPECT_NE(0, tts->Synthesize(FakeSession(stranger), text));
    EXPECT_EQ(0, tts->Synthesize(two, "x"));
}

// ---- ASR ----------------------------------------------------------------

struct AsrEvent {
    MrcpSession* session;
    int32_t type;
    std::string data;
};
std::mutex g_EventsMutex;
std::vector<AsrEvent> g_Events;

void RecordEvent(MrcpSession* session, int32_t type, const std::string& data) {
    std::lock_guard<std::mutex> guard(g_EventsMutex);
    g_Events.push_back({session, type, data});
}

std::vector<AsrEvent> TakeEvents() {
    std::lock_guard<std::mutex> guard(g_EventsMutex);
    std::vector<AsrEvent> events;
    events.swap(g_Events);
    return events;
}

const char* const kFlightGrammar = R"(<?xml version="1.0"?>
<grammar xmlns="http://www.w3.org/2001/06/grammar" version="1.0" root="main">
  <rule id="main">
    <one-of>
      <item>  book   a flight </item>
      <item>cancel</item>
    </one-of>
  </rule>
</grammar>)";

// The value of the instance element of an NLSML result, checked to be a
// well-formed document whose root is <result>.
std::string InstanceOf(const std::string& nlsml) {
    xercesc::DOMDocument* document = AsrBase::ParseXML(nlsml);
    if (!document) return "<not XML>";
    std::string root = TarnXercesHelper::X2s(document->getDocumentElement()->getTagName());
    xercesc::DOMNodeList* instances = document->getElementsByTagName(u"instance");
    std::string instance = instances->getLength() > 0
                               ? TarnXercesHelper::X2s(instances->item(0)->getTextContent())
                               : std::string("<none>");
    document->release();
    return root == "result" ? instance : "<root " + root + ">";
}

TEST(AsrEngine, DrivenThroughTheInterfaceInSlotOrder) {
    LogCapture capture("asr-engine");
    LoadedEngine<AsrBase> asr(EngineLibrary("asr", "TestGrammar"));
    ASSERT_NE(asr.get(), nullptr) << asr.error();
    int a = 0;
    int stranger = 0;
    MrcpSession* one = FakeSession(a);
    TakeEvents();

    asr->Init();
    asr->m_EventCallback = RecordEvent;
    EXPECT_EQ(nullptr, asr->m_pSpare);
    asr->InitSession(one);

    EXPECT_EQ(0, asr->DefineGrammar(one, "application/srgs+xml", "g1", kFlightGrammar));
    EXPECT_EQ(0, asr->DefineGrammar(one, "text/plain", "g2", "yes please\nno"));
    EXPECT_NE(0, asr->DefineGrammar(one, "application/srgs+xml", "bad", "<grammar><item>x</grammar>"));
    EXPECT_NE(0, asr->DefineGrammar(one, "text/plain", "empty", "  \n"));
    EXPECT_NE(0, asr->DefineGrammar(FakeSession(stranger), "text/plain", "g3", "yes"));

    EXPECT_EQ(0, asr->SetParam(one, "Confidence-Threshold", "0.5", false));
    EXPECT_EQ(AsrBase::kParamNotTaken, asr->SetParam(one, "Content-Length", "12", false));
    std::string value;
    asr->GetParam(one, "confidence-threshold", value);
    EXPECT_EQ("0.5", value);

    // Audio before a recognition does not reach the engine.
    const std::vector<unsigned char> frame(160, 0xFF);
    asr->AudioData(one, frame.data(), static_cast<int32_t>(frame.size()));
    EXPECT_TRUE(TakeEvents().empty());

    // First recognition: start of input on the first audio, then a digit
    // completes it with a DTMF result.
    asr->Recognize(one, "session:g1");
    asr->AudioData(one, frame.data(), static_cast<int32_t>(frame.size()));
    asr->StartInputTimers(one);
    asr->Digit(one, '5');
    std::vector<AsrEvent> events = TakeEvents();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(AsrBase::kEventStartOfInput, events[0].type);
    EXPECT_EQ(one, events[0].session);
    EXPECT_EQ(AsrBase::kEventResult, events[1].type);
    EXPECT_EQ("5", InstanceOf(events[1].data));
    EXPECT_NE(std::string::npos, events[1].data.find("mode=\"dtmf\"")) << events[1].data;
    // The recognition is over: a second digit gives nothing.
    asr->Digit(one, '6');
    EXPECT_TRUE(TakeEvents().empty());

    // Second recognition: one second of audio (8000 bytes) gives the first
    // phrase of the named grammar; audio after the result is dropped.
    asr->Recognize(one, "session:g1\r\n");
    for (int i = 0; i < 60; ++i) asr->AudioData(one, frame.data(), static_cast<int32_t>(frame.size()));
    events = TakeEvents();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(AsrBase::kEventStartOfInput, events[0].type);
    EXPECT_EQ(AsrBase::kEventResult, events[1].type);
    EXPECT_EQ("book a flight", InstanceOf(events[1].data));
    EXPECT_NE(std::string::npos, events[1].data.find("grammar=\"session:g1\"")) << events[1].data;

    // Without a named grammar the last one defined is used; an inline
    // grammar in the body is used as it stands.
    const struct {
        const char* body;
        const char* instance;
    } recognitions[] = {
        {"", "yes please"},
        {"<grammar><rule><item>red &amp; blue</item></rule></grammar>", "red & blue"},
    };
    for (const auto& recognition : recognitions) {
        asr->Recognize(one, recognition.body);
        asr->AudioData(one, std::vector<unsigned char>(8000, 0xFF).data(), 8000);
        events = TakeEvents();
        ASSERT_EQ(2u, events.size()) << recognition.body;
        EXPECT_EQ(recognition.instance, InstanceOf(events[1].data)) << recognition.body;
    }

    // A reset ends a recognition in progress and drops request values.
    asr->Recognize(one, "session:g1");
    asr->ResetSession(one);
    asr->AudioData(one, std::vector<unsigned char>(8000, 0xFF).data(), 8000);
    asr->Digit(one, '1');
    EXPECT_TRUE(TakeEvents().empty());
    asr->GetParam(one, "confidence-threshold", value);
    EXPECT_EQ("", value);
}

// ---- ParseXML -------------------------------------------------------------

TEST(ParseXML, ReadsAWellFormedDocument) {
    xercesc::DOMDocument* document = AsrBase::ParseXML("<grammar><item>one</item></grammar>");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ("one", TarnXercesHelper::X2s(document->getDocumentElement()->getTextContent()));
    document->release();
}

TEST(ParseXML, RefusesBadXmlWithAWarning) {
    const char* const bad[] = {"<grammar><item>one</grammar>", "", "no markup at all", "<a></a><b></b>"};
    for (const char* text : bad) {
        LogCapture capture("parse-bad");
        EXPECT_EQ(nullptr, AsrBase::ParseXML(text)) << text;
        // A warning line ("-!-") whose text starts on the next line.
        EXPECT_TRUE(capture.Contains("-!-\nUnexpected exception during parsing")) << text << "\n" << capture.Text();
    }
}

TEST(ParseXML, ResolvesNoExternalEntityOrDtd) {
    WriteFile("secret.txt", "TOPSECRET");
    WriteFile("evil.dtd", "<!ENTITY leak \"TOPSECRET\">");
    const std::string folder = "file://" + ScratchFolder();
    const std::string hostile[] = {
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + folder + "/secret.txt\">]><a>&x;</a>",
        "<!DOCTYPE a SYSTEM \"" + folder + "/evil.dtd\"><a>text</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + folder + "/evil.dtd\"> %p;]><a>text</a>",
    };
    for (const std::string& text : hostile) {
        LogCapture capture("parse-hostile");
        xercesc::DOMDocument* document = AsrBase::ParseXML(text);
        if (document) {
            const std::string content = TarnXercesHelper::X2s(document->getDocumentElement()->getTextContent());
            EXPECT_EQ(std::string::npos, content.find("TOPSECRET")) << text;
            document->release();
        }
    }
    // Nested internal entities beyond the expansion limit are refused.
    std::string bomb = "<!DOCTYPE a [<!ENTITY e0 \"xxxxxxxxxx\">";
    for (int i = 1; i <= 9; ++i) {
        const std::string previous = "&e" + std::to_string(i - 1) + ";";
        std::string ten;
        for (int j = 0; j < 10; ++j) ten += previous;
        bomb += "<!ENTITY e" + std::to_string(i) + " \"" + ten + "\">";
    }
    bomb += "]><a>&e9;</a>";
    LogCapture capture("parse-bomb");
    EXPECT_EQ(nullptr, AsrBase::ParseXML(bomb));
}

}  // namespace
