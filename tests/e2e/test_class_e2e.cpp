// The engine with the channel-layer application on the simulated far end:
// an outgoing-call script and an incoming-call script, each on 2 workers of
// 2 channels, run their calls and the engine exits with 155.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BroxProcess.h"
#include "TestSupport.h"

using vesk::test::BroxProcess;

namespace {

// Every test here expects this status, both after a requested stop and when the layer's
// configuration cannot be read. The status alone therefore cannot tell a good run from a failed
// one, so each test also checks the output.
constexpr int kExitCode = 155;

// The sim text goes in as raw XML right after the opening Configuration tag. The name "e2e" must
// stay equal to the Class element's Configuration in Script, because the engine looks the
// configuration up by that name.
std::string LayerConfig(const std::string& sim) {
    return "<ClassConfig><Configuration Name=\"e2e\">" + sim +
           "<Services><Lines Instance=\"lines\" CallControl=\"classsim\"/></Services>"
           "</Configuration></ClassConfig>\n";
}

// Both command texts are spliced in unescaped between the BROXStartCall and BROXEndCall labels,
// and either may be empty. Two threads of two channels give channels 1 to 4, the range the tests
// loop over, so changing either number means changing those loops.
std::string Script(const std::string& instance, const std::string& sender, const std::string& receiver) {
    return "<?xml version=\"1.0\"?>\n<BROXScript>\n  <Properties>\n"
           "    <Instance Name=\"" + instance + "\"/>\n"
           "    <UseArchitecture Value=\"class\"/>\n"
           "    <Class Configuration=\"e2e\"/>\n"
           "    <NumberOfThreads Value=\"2\"/>\n"
           "    <NumberOfChannels Value=\"2\"/>\n"
           "    <TimeoutGranularity Value=\"1\"/>\n"
           "    <LogLevel Value=\"Info\"/>\n"
           "    <MaxErrorsAllowed Value=\"1000\"/>\n"
           "    <MaxErrorsAllowedPerChan Value=\"100\"/>\n"
           "  </Properties>\n  <CallScripts>\n    <Sender>\n      <NOOP Label=\"BROXStartCall\"/>\n" + sender +
           "      <NOOP Label=\"BROXEndCall\"/>\n    </Sender>\n    <Receiver>\n"
           "      <NOOP Label=\"BROXStartCall\"/>\n" + receiver +
           "      <NOOP Label=\"BROXEndCall\"/>\n    </Receiver>\n  </CallScripts>\n</BROXScript>\n";
}

class ClassEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = vesk::test::ScratchFolder() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(m_folder + "/scripts");
    }
    // Both files must be on disk before the process is constructed, as the engine reads them from
    // its working folder. A second call in the same test would overwrite them.
    std::unique_ptr<BroxProcess> Start(const std::string& sim, const std::string& script, bool sender) {
        vesk::test::WriteFile(m_folder + "/class.xml", LayerConfig(sim));
        vesk::test::WriteFile(m_folder + "/scripts/calls.xml", script);
        return std::make_unique<BroxProcess>(BROX_PROGRAM, m_folder,
                                             std::vector<std::string>{sender ? "-s" : "-r", "-f", "calls.xml"});
    }
    std::string m_folder;
};

TEST_F(ClassEndToEnd, OutgoingCallsRunOnTheSimulatedFarEnd) {
    // $calls grows by one each time a channel runs the script, so "call 2" proves that the channel
    // came round again. When the digits heard equal "12" the COMPARE jumps to Heard. Otherwise the
    // Wrong line is printed first and control falls through to Heard. The GOTO keeps a good call
    // out of the BROXError and BROXHangup lines.
    const std::string calls =
        "      <VARIABLE VariableName=\"$calls\" Operation=\"+\" Value=\"1\"/>\n"
        "      <MAKECALL Ani=\"5550100\" Dnis=\"5550199\" Timeout=\"50\"/>\n"
        "      <PLAY-MESSAGE Message=\"welcome\" Timeout=\"50\"/>\n"
        "      <PLAY-DTMF DTMFString=\"34\" Timeout=\"50\"/>\n"
        "      <HEAR NumberOfChars=\"2\" Timeout=\"50\"/>\n"
        "      <COMPARE CompareFieldName=\"$BROXOutputValue\" CompareWith=\"12\" MatchLabel=\"Heard\""
        " NoMatchLabel=\"Wrong\"/>\n"
        "      <OUTPUT Label=\"Wrong\" Format=\"channel * heard *\" Values=\"$BROXChannelNumber:$BROXOutputValue\"/>\n"
        "      <OUTPUT Label=\"Heard\" Format=\"channel * call * heard\" Values=\"$BROXChannelNumber:$calls\"/>\n"
        "      <HANGUP Timeout=\"50\"/>\n"
        "      <OUTPUT Format=\"channel * call * done\" Values=\"$BROXChannelNumber:$calls\"/>\n"
        "      <GOTO DestLabel=\"BROXEndCall\"/>\n"
        "      <OUTPUT Label=\"BROXError\" Format=\"channel * error\" Values=\"$BROXChannelNumber\"/>\n"
        "      <OUTPUT Label=\"BROXHangup\" Format=\"channel * hangup\" Values=\"$BROXChannelNumber\"/>\n";
    auto brox = Start("<Sim AnswerDelay=\"20\" Digits=\"12\" DigitDelay=\"30\" PlayDelay=\"20\" ToneDelay=\"10\"/>",
                      Script("classout", calls, ""), true);
    ASSERT_TRUE(brox->WaitOutput("Ready to start", 60)) << brox->Output();
    brox->Type("start");
    for (int channel = 1; channel <= 4; ++channel) {
        // Waiting for the second call on a channel means its first one is over, so the "call 1
        // heard" lines can be checked afterwards without more waiting.
        ASSERT_TRUE(brox->WaitOutput("'channel " + std::to_string(channel) + " call 2 done'", 60)) << brox->Output();
    }
    EXPECT_EQ(brox->StopAndExit(60), kExitCode);
    const std::string out = brox->Output();
    for (int channel = 1; channel <= 4; ++channel) {
        EXPECT_NE(out.find("'channel " + std::to_string(channel) + " call 1 heard'"), std::string::npos) << out;
    }
    // " heard 1'" is the Wrong line of a channel that got just the first of the two digits. The
    // good line, "call 1 heard'", does not contain that text.
    for (const char* bad : {" error'", " hangup'", " heard 1'", "!ERROR!"}) EXPECT_EQ(out.find(bad), std::string::npos) << bad;
}

TEST_F(ClassEndToEnd, IncomingCallsAreAnsweredAndSeeTheFarEndHangUp) {
    const std::string calls =
        "      <WAITCALL Timeout=\"600\"/>\n"
        "      <OUTPUT Format=\"channel * call from * to *\" Values=\"$BROXChannelNumber:$BROXANI:$BROXDNIS\"/>\n"
        "      <ANSWER Timeout=\"50\"/>\n"
        "      <WAITEVENT Timeout=\"600\"/>\n"
        "      <OUTPUT Format=\"channel * released *\" Values=\"$BROXChannelNumber:$BROXDisconnectCode\"/>\n"
        "      <GOTO DestLabel=\"BROXEndCall\"/>\n"
        "      <OUTPUT Label=\"BROXError\" Format=\"channel * error\" Values=\"$BROXChannelNumber\"/>\n"
        "      <OUTPUT Label=\"BROXHangup\" Format=\"channel * hangup\" Values=\"$BROXChannelNumber\"/>\n";
    auto brox = Start("<Sim OfferDelay=\"30\" AnswerDelay=\"20\" FarEndHangup=\"200\" Ani=\"7001\" Dnis=\"7002\"/>",
                      Script("classin", "", calls), false);
    // No "start" is typed for a receiving engine, unlike the sending one above. The sought text
    // has no closing quote because the disconnect code follows "released".
    for (int channel = 1; channel <= 4; ++channel) {
        ASSERT_TRUE(brox->WaitOutput("'channel " + std::to_string(channel) + " released", 60)) << brox->Output();
    }
    EXPECT_EQ(brox->StopAndExit(60), kExitCode);
    const std::string out = brox->Output();
    for (int channel = 1; channel <= 4; ++channel) {
        EXPECT_NE(out.find("'channel " + std::to_string(channel) + " call from 7001 to 7002'"), std::string::npos)
            << out;
    }
    // The far end's release must end the WAITEVENT step normally. A jump to BROXHangup would print
    // " hangup'" and fail here.
    for (const char* bad : {" error'", " hangup'", "!ERROR!"}) EXPECT_EQ(out.find(bad), std::string::npos) << bad;
}

TEST_F(ClassEndToEnd, ALayerConfigurationThatCannotBeReadIsNamed) {
    const struct {
        const char* name;
        std::string config;  // "": no class.xml
        const char* line;
    } cases[] = {
        {"missing", "", "Unable to read configuration 'e2e': there is no file 'class.xml' in the working folder"},
        {"other", "<ClassConfig><Configuration Name=\"other\"/></ClassConfig>\n",
         "Unable to read configuration 'e2e': 'class.xml' has no configuration of that name"},
        {"broken", "<ClassConfig><Configuration Name=\"e2e\">\n", "Unable to parse config file 'class.xml', line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = m_folder + "/" + c.name;
        std::filesystem::create_directories(folder + "/scripts");
        // An empty config leaves class.xml out altogether, which is the "missing" case. Start
        // cannot be used here because it writes that file each time.
        if (!c.config.empty()) vesk::test::WriteFile(folder + "/class.xml", c.config);
        vesk::test::WriteFile(folder + "/scripts/calls.xml", Script("classbad", "", ""));
        BroxProcess brox(BROX_PROGRAM, folder, {"-s", "-f", "calls.xml"});
        brox.CloseInput();
        EXPECT_EQ(brox.WaitExit(60), kExitCode) << brox.Output();
        // The script asks for two workers of two channels, yet the message must appear exactly
        // once, not once per worker or channel.
        EXPECT_EQ(vesk::test::Count(brox.Output(), c.line), 1u) << brox.Output();
    }
}

}  // namespace
