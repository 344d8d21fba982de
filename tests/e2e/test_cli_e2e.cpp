// The engine with the test-client application against the fake test
// server: test calls placed and answered, media steps, streams and faxes,
// custom TCP exchanges, failures, and two engines calling each other.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BroxProcess.h"
#include "FakeTestServer.h"
#include "TestSupport.h"

using vesk::test::BroxProcess;
using vesk::test::FakeTestServer;

namespace {

using vesk::test::Count;

// The engine is expected to end with this status after a normal stop and after a refused
// registration or a bad port alike, so the tests tell these apart by the output.
constexpr int kExitCode = 155;

// A call script for lom_cli: `threads` workers of `channels` channels,
// `sender` commands and `receiver` commands (each ends at BROXEndCall).
std::string Script(const std::string& instance, int port, int threads, int channels, const std::string& sender,
                   const std::string& receiver, const std::string& extra = "") {
    // Channels are numbered across the workers, so 2 threads of 2 channels use uid 1 to 4. The
    // command texts and extra are inserted as raw XML. The refused-link test searches for the Port
    // attribute exactly as it is spelled here and replaces it, so a change of spelling must be
    // made in both places.
    return "<?xml version=\"1.0\"?>\n<BROXScript>\n  <Properties>\n"
           "    <Instance Name=\"" + instance + "\"/>\n"
           "    <UseArchitecture Value=\"cli\"/>\n"
           "    <NumberOfThreads Value=\"" + std::to_string(threads) + "\"/>\n"
           "    <NumberOfChannels Value=\"" + std::to_string(channels) + "\"/>\n"
           "    <CLI Host=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\"/>\n"
           "    <SenderChannelOffset Value=\"1\"/>\n"
           "    <ReceiverChannelOffset Value=\"1\"/>\n"
           "    <PathPrompts Value=\"prompts\"/>\n"
           "    <PathRecordings Value=\"recordings\"/>\n"
           "    <TimeoutGranularity Value=\"1\"/>\n"
           "    <LogLevel Value=\"Info\"/>\n"
           "    <MaxErrorsAllowed Value=\"1000\"/>\n"
           "    <MaxErrorsAllowedPerChan Value=\"100\"/>\n" + extra +
           "  </Properties>\n  <CallScripts>\n    <Sender>\n      <NOOP Label=\"BROXStartCall\"/>\n" + sender +
           "      <NOOP Label=\"BROXEndCall\"/>\n    </Sender>\n    <Receiver>\n"
           "      <NOOP Label=\"BROXStartCall\"/>\n" + receiver +
           "      <NOOP Label=\"BROXEndCall\"/>\n    </Receiver>\n  </CallScripts>\n</BROXScript>\n";
}

const std::string kNoCalls = "";

// The value of key in a line of key=value words ("" when absent).
std::string Word(const std::string& line, const std::string& key) {
    // A match counts only at the start of the line or after a space. In "c=get rt=id rr=1-4 uid=3"
    // the search for "id=" hits the tail of "uid=3", is skipped, and the result is "". Without
    // that check a call's id would be mixed up with its uid or cnid.
    const std::string sought = key + "=";
    for (size_t at = line.find(sought); at != std::string::npos; at = line.find(sought, at + 1)) {
        if (at != 0 && line[at - 1] != ' ') continue;
        const size_t start = at + sought.size();
        // When the value is the last word, find returns npos and the huge length is cut by substr
        // to the rest of the line. A quoted value with a space in it would end at that space.
        return line.substr(start, line.find(' ', start) - start);
    }
    return "";
}

std::string Verb(const std::string& line) { return Word(line, "c"); }

// Every log file of an engine's folder, joined.
std::string LogsText(const std::string& folder) {
    // With the error_code argument a logs folder that does not exist yet gives an empty text
    // instead of an exception, which matters because a test polls this while the engine is
    // starting. Files come in no fixed order, so callers may count or search but not compare
    // positions across files.
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/logs", error)) {
        text += vesk::test::ReadFile(entry.path().string());
    }
    return text;
}

class CliEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = vesk::test::ScratchFolder() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(m_folder + "/scripts");
    }

    // Writes the script and starts the engine on it in its own folder.
    std::unique_ptr<BroxProcess> Start(const std::string& name, const std::string& script, bool sender,
                                       const std::string& folder = "") {
        // An empty folder means the test's own. Passing another one gives each of two engines its
        // own scripts and logs; SetUp has made only the default scripts folder, hence the
        // create_directories here.
        const std::string where = folder.empty() ? m_folder : folder;
        std::filesystem::create_directories(where + "/scripts");
        vesk::test::WriteFile(where + "/scripts/" + name + ".xml", script);
        return std::make_unique<BroxProcess>(BROX_PROGRAM, where,
                                             std::vector<std::string>{sender ? "-s" : "-r", "-f", name + ".xml"});
    }

    // The tests type "start" to a sending engine only after this returns true. Receiving engines
    // are watched through the server's link counts instead.
    static bool Ready(BroxProcess& brox) { return brox.WaitOutput("Ready to start", 60); }

    // Received lines of the channel (uid), cut into calls at "c=get rt=id"
    // or "c=ans" (an answered call starts with its answer).
    std::vector<std::vector<std::string>> CallsOf(const FakeTestServer& server, int uid) const {
        // Lines keep the order in which the server lists them, and lines without this uid, such as
        // "c=reg cnid=1 key=cliout", drop out because Word gives another value or "".
        std::vector<std::vector<std::string>> calls;
        for (const std::string& line : server.ClientLines()) {
            // Criteria and mode lines can carry a channel's uid although they belong to no call.
            // Left in, a "c=crit ... uid=1" line would become the first entry of channel 1 and
            // break the comparison of its first call.
            if (Word(line, "uid") != std::to_string(uid) || Verb(line) == "cmode" || Verb(line) == "crit") continue;
            // Only a request for an id opens a new call; "c=get rt=network" and "c=get rt=voice"
            // belong to the call already open. The calls.empty() test gives a line that comes
            // before any opening line a call to go into, so back() is never used on an empty
            // vector.
            if (line.rfind("c=get rt=id ", 0) == 0 || Verb(line) == "ans" || calls.empty()) calls.emplace_back();
            calls.back().push_back(line);
        }
        return calls;
    }

    std::string m_folder;
};

// ---------------------------------------------------------------------------

TEST_F(CliEndToEnd, OutgoingCallsWriteTheProtocolLinesInOrder) {
    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    // The script is run again after BROXEndCall, so $calls numbers the calls of a channel. A wrong
    // HEAR result prints the Wrong line and then falls through to Heard, which is why the output
    // is searched for the Wrong line as well.
    const std::string calls =
        "      <VARIABLE VariableName=\"$calls\" Operation=\"+\" Value=\"1\"/>\n"
        "      <MAKECALL Ani=\"5550100\" Dnis=\"5550199\" Timeout=\"100\"/>\n"
        "      <PLAY-MESSAGE Message=\"welcome\" Timeout=\"100\"/>\n"
        "      <PLAY-MESSAGE Message=\"menu,options\" Timeout=\"100\"/>\n"
        "      <PLAY-DTMF DTMFString=\"12#\" Timeout=\"100\"/>\n"
        "      <HEAR NumberOfChars=\"2\" Timeout=\"50\" ClearDTMF=\"True\"/>\n"
        "      <COMPARE CompareFieldName=\"$BROXOutputValue\" CompareWith=\"12\" MatchLabel=\"Heard\""
        " NoMatchLabel=\"Wrong\"/>\n"
        "      <OUTPUT Label=\"Wrong\" Format=\"channel * heard *\" Values=\"$BROXChannelNumber:$BROXOutputValue\"/>\n"
        "      <OUTPUT Label=\"Heard\" Format=\"channel * call * heard\" Values=\"$BROXChannelNumber:$calls\"/>\n"
        "      <RECORD Message=\"message\" Terminate=\"#\" Timeout=\"100\"/>\n"
        "      <HANGUP Timeout=\"100\"/>\n"
        "      <OUTPUT Format=\"channel * call * done\" Values=\"$BROXChannelNumber:$calls\"/>\n"
        "      <GOTO DestLabel=\"BROXEndCall\"/>\n"
        "      <OUTPUT Label=\"BROXError\" Format=\"channel * error\" Values=\"$BROXChannelNumber\"/>\n"
        "      <OUTPUT Label=\"BROXHangup\" Format=\"channel * hangup\" Values=\"$BROXChannelNumber\"/>\n";
    auto brox = Start("out", Script("cliout", server.ControlPort(), 2, 2, calls, kNoCalls), true);
    ASSERT_TRUE(Ready(*brox)) << brox->Output();
    EXPECT_EQ(server.ReadyLinkCount("cliout"), 2);
    brox->Type("start");
    // Eight ends make two calls for each of the four channels. The count is a total over all
    // channels, so the share of each one is checked separately below.
    ASSERT_TRUE(server.WaitFor([&] { return server.CountVerb("end") >= 8; }, 60000)) << brox->Output();
    EXPECT_EQ(brox->StopAndExit(60), kExitCode);

    const std::string out = brox->Output();
    EXPECT_EQ(out.find("error'"), std::string::npos) << out;
    EXPECT_EQ(out.find("hangup'"), std::string::npos) << out;
    // This is the Wrong line with an empty result, where a space stands before the closing quote.
    // The good line ends in "heard'" right after "call 1", so it does not match.
    EXPECT_EQ(out.find(" heard '"), std::string::npos) << out;
    for (int uid = 1; uid <= 4; ++uid) {
        const std::string u = std::to_string(uid);
        EXPECT_NE(out.find("'channel " + u + " call 1 done'"), std::string::npos) << out;
        const auto perCall = CallsOf(server, uid);
        ASSERT_GE(perCall.size(), 2u) << "channel " << uid;
        for (size_t n = 0; n + 1 < perCall.size(); ++n) {  // the last call may have been cut by the stop
            // The first line of a call asks for an id and so carries none. The id is read from the
            // second line, and at() turns a call of a single line into an exception instead of an
            // invalid read.
            const std::string id = Word(perCall[n].at(1), "id");
            const std::string suffix = " id=" + id + " uid=" + u;
            // Each media step is preceded by its own "lstn", whose direction is network to voice
            // for the plays and the tones and the reverse for the digits and the recording. HEAR
            // with 2 characters and timeout 50 is expected as "nd=2 dur=50", and "menu,options"
            // goes out as one play. Apart from the first line, each ends in the same id and uid.
            const std::vector<std::string> expected = {
                "c=get rt=id rr=1-4 uid=" + u,
                "c=get rt=network rr=1-4" + suffix,
                "c=call dest=5550199 orig=5550100" + suffix,
                "c=get rt=voice rr=1-4" + suffix,
                "c=lstn rt=network rtt=voice" + suffix,
                "c=play cdb=1 nd=1 path=prompts file=welcome" + suffix,
                "c=lstn rt=network rtt=voice" + suffix,
                "c=play cdb=1 nd=1 path=prompts file=menu,options" + suffix,
                "c=lstn rt=network rtt=voice" + suffix,
                "c=ptone dur=10 di=\"12#\"" + suffix,
                "c=lstn rtt=network rt=voice" + suffix,
                "c=dig nd=2 dur=50 cdb=1" + suffix,
                "c=lstn rtt=network rt=voice" + suffix,
                "c=rec app=0 cdb=1 file=message path=recordings" + suffix,
                "c=end" + suffix,
            };
            EXPECT_EQ(perCall[n], expected) << "channel " << uid << " call " << n + 1;
        }
    }
    // Registration: one link per worker, each "reg" with its own cnid and the instance key.
    const auto lines = server.ClientLines();
    // Whole lines are compared, so each of the two workers must register exactly once under its
    // own number with the script's instance name as the key.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "c=reg cnid=1 key=cliout"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "c=reg cnid=2 key=cliout"), 1);
    EXPECT_EQ(server.CountVerb("crit"), 0u);  // a sending engine sets no criteria
    EXPECT_EQ(server.CountVerb("rmcrit"), 2u);
}

TEST_F(CliEndToEnd, IncomingCallsAreAnsweredAndSeeTheFarEndRelease) {
    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    // WAITEVENT is where the far end's release arrives. The script then still runs HANGUP, which
    // accounts for the "c=end" expected from a call that the far end has already given up.
    const std::string calls =
        "      <WAITCALL Timeout=\"600\"/>\n"
        "      <OUTPUT Format=\"channel * call from * to *\" Values=\"$BROXChannelNumber:$BROXAni:$BROXDnis\"/>\n"
        "      <ANSWER Timeout=\"100\"/>\n"
        "      <WAITEVENT Timeout=\"600\"/>\n"
        "      <OUTPUT Format=\"channel * released\" Values=\"$BROXChannelNumber\"/>\n"
        "      <HANGUP Timeout=\"100\"/>\n"
        "      <GOTO DestLabel=\"BROXEndCall\"/>\n"
        "      <OUTPUT Label=\"BROXHangup\" Format=\"channel * hangup\" Values=\"$BROXChannelNumber\"/>\n"
        "      <OUTPUT Label=\"BROXError\" Format=\"channel * error\" Values=\"$BROXChannelNumber\"/>\n";
    auto brox = Start("in", Script("cliin", server.ControlPort(), 2, 2, kNoCalls, calls), false);
    // A receiving engine is not told to start. The offers have to wait until both worker links are
    // counted as receiving by the server.
    ASSERT_TRUE(server.WaitFor([&] { return server.ReceivingLinkCount("cliin") == 2; }, 60000)) << brox->Output();
    ASSERT_TRUE(brox->WaitOutput("Started receiver", 30)) << brox->Output();
    // A call offered before a channel waits for one finds no channel.
    ASSERT_TRUE(vesk::test::Eventually([&] { return Count(LogsText(m_folder), "Waitcall\r\n") >= 4; }, 30));

    // Four calls, one per channel; each is answered, then released by the far end.
    std::vector<int> ids;
    for (int i = 0; i < 4; ++i) {
        // The offers come from 5551000 to 5551003, and the third argument runs 1, 2, 1, 2. Waiting
        // for one more "ans" before the next offer means the channel that took the call is busy by
        // then, so the next call must go to another.
        const int id = server.OfferCall("555100" + std::to_string(i), "800", i % 2 + 1, -1);
        ASSERT_GT(id, 0);
        ids.push_back(id);
        ASSERT_TRUE(server.WaitFor([&] { return server.CountVerb("ans") >= static_cast<size_t>(i + 1); }, 20000))
            << brox->Output();
    }
    // Nothing is released until all four calls are answered. An earlier release would free a
    // channel, which could then take a second call while another got none.
    for (int id : ids) EXPECT_TRUE(server.Release(id));
    ASSERT_TRUE(server.WaitFor([&] { return server.CountVerb("end") >= 4; }, 20000)) << brox->Output();
    EXPECT_EQ(brox->StopAndExit(60), kExitCode);

    const std::string out = brox->Output();
    // Which channel takes which call is left open, so the caller's number is sought without a
    // channel number in front.
    for (int i = 0; i < 4; ++i) EXPECT_NE(out.find(" call from 555100" + std::to_string(i) + " to 800'"), std::string::npos) << out;
    for (int uid = 1; uid <= 4; ++uid) {
        EXPECT_NE(out.find("'channel " + std::to_string(uid) + " released'"), std::string::npos) << out;
        const auto perCall = CallsOf(server, uid);
        ASSERT_FALSE(perCall.empty());
        const std::string id = Word(perCall[0].at(0), "id");
        // The call's id is not known per channel beforehand and is taken from the answer line. The
        // comparison then demands exactly two lines, so any further command sent during the call
        // fails the test.
        EXPECT_EQ(perCall[0], (std::vector<std::string>{"c=ans id=" + id + " uid=" + std::to_string(uid),
                                                        "c=end id=" + id + " uid=" + std::to_string(uid)}));
    }
    EXPECT_EQ(out.find("error'"), std::string::npos) << out;
    EXPECT_EQ(out.find("hangup'"), std::string::npos) << out;
    // The receiving links set their criteria over the whole range.
    const auto lines = server.ClientLines();
    // Criteria are set once per link, not once per channel: uid 1 and uid 3 are the first channels
    // of the two workers, which hold 1-2 and 3-4. The range in both is still 1-4, all channels of
    // the engine.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "c=crit critid=1 priority=10 sn=To-Rec limit=200 update=1 rr=1-4 uid=1"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "c=crit critid=2 priority=10 sn=To-Rec limit=200 update=1 rr=1-4 uid=3"), 1);
}

TEST_F(CliEndToEnd, StreamedFaxesMoveExactByteCountsWithTheirStreamIds) {
    FakeTestServer::Options options;
    options.streamPayloadBytes = 30000;
    FakeTestServer server(options);
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(m_folder + "/faxes");
    // Since 13 is odd, the pattern runs through all 256 byte values, among them zero, carriage
    // return and line feed. Code that stops at a zero byte or converts line ends would change the
    // byte count, which is what is checked for this direction.
    std::string document(2500, '\0');
    for (size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 13 % 256);
    vesk::test::WriteFile(m_folder + "/faxes/page.tif", document);
    // STOP keeps the script from running on into the BROXError line. The counts of one fxsend and
    // one fxrecv below also rely on there being no second round.
    const std::string calls =
        "      <MAKECALL Ani=\"1\" Dnis=\"2\" Timeout=\"100\"/>\n"
        "      <FAX-SEND FaxFile=\"page.tif\" StreamFax=\"True\" Timeout=\"100\"/>\n"
        "      <FAX-RECEIVE FaxFile=\"in.tif\" StreamFax=\"True\" Timeout=\"100\"/>\n"
        "      <HANGUP Timeout=\"100\"/>\n"
        "      <OUTPUT Format=\"channel * faxed\" Values=\"$BROXChannelNumber\"/>\n"
        "      <STOP/>\n"
        "      <OUTPUT Label=\"BROXError\" Format=\"channel * error\" Values=\"$BROXChannelNumber\"/>\n";
    auto brox = Start("fax", Script("clifax", server.ControlPort(), 1, 1, calls, kNoCalls), true);
    ASSERT_TRUE(Ready(*brox)) << brox->Output();
    brox->Type("start");
    ASSERT_TRUE(brox->WaitOutput("'channel 1 faxed'", 60)) << brox->Output();
    const std::string path = m_folder + "/faxes/in.tif";
    // The size is polled instead of read once, so the test does not depend on the file being
    // complete at the moment the "faxed" line is printed.
    EXPECT_TRUE(vesk::test::Eventually([&] { return vesk::test::ReadFile(path).size() == 30000; }, 20)) << path;
    EXPECT_EQ(brox->StopAndExit(60), kExitCode);

    const auto streams = server.Streams();
    ASSERT_EQ(streams.size(), 2u);
    // The two streams may be listed in either order, so what is expected follows from the
    // direction: 2500 bytes under fxsend towards the server, 30000 under fxrecv from it.
    for (const auto& stream : streams) {
        EXPECT_TRUE(stream.matched) << stream.strid;
        EXPECT_EQ(stream.bytes, stream.toServer ? 2500u : 30000u) << stream.verb;
        EXPECT_EQ(stream.verb, stream.toServer ? "fxsend" : "fxrecv");
    }
    const std::string received = vesk::test::ReadFile(path);
    ASSERT_EQ(received.size(), 30000u);
    // The expected pattern repeats every 251 bytes, which does not line up with usual buffer
    // sizes: byte 0 is 0 but byte 4096 is 58, so a lost or doubled block shows. The cast is needed
    // where char is signed, or values above 127 would compare as negative. ASSERT stops at the
    // first wrong byte.
    for (size_t i = 0; i < received.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(received[i]), i * 7 % 251) << "byte " << i;
    }
    EXPECT_EQ(server.CountVerb("fxsend"), 1u);
    EXPECT_EQ(server.CountVerb("fxrecv"), 1u);
}

TEST_F(CliEndToEnd, CustomRepliesBecomeVariablesAndFailedStepsStop) {
    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    // The reply's own verb, "/hello", is what the script's TCP-GET waits for. Its other words are
    // then read as $answer and $note.
    server.SetCustomReply("hello", "c=/hello id={id} uid={uid} answer=42 note='two words'");
    const std::string calls =
        "      <MAKECALL Ani=\"1\" Dnis=\"2\" Timeout=\"100\"/>\n"
        "      <TCP-SEND Target=\"CLI\" Data=\"c=hello id='$CLIId' uid='$BROXChannelNumber'\" Timeout=\"50\"/>\n"
        "      <TCP-GET Elements=\"/hello\" Timeout=\"50\"/>\n"
        "      <OUTPUT Format=\"channel * answer * note *\" Values=\"$BROXChannelNumber:$answer:$note\"/>\n"
        "      <PLAY-MESSAGE Message=\"welcome\" Timeout=\"10\"/>\n"
        "      <OUTPUT Format=\"channel * played\" Values=\"$BROXChannelNumber\"/>\n"
        "      <STOP/>\n"
        "      <OUTPUT Label=\"BROXError\" Format=\"channel * play failed\" Values=\"$BROXChannelNumber\"/>\n"
        "      <STOP/>\n";
    // The refusal is set before the engine starts, yet the call itself still goes through, because
    // no "lstn" is sent until the first media step. PLAY-MESSAGE is thus the step that fails and
    // jumps to BROXError.
    server.FailVerb("lstn", "nolisten");
    auto brox = Start("custom", Script("clicustom", server.ControlPort(), 1, 1, calls, kNoCalls), true);
    ASSERT_TRUE(Ready(*brox)) << brox->Output();
    brox->Type("start");
    ASSERT_TRUE(brox->WaitOutput("'channel 1 play failed'", 60)) << brox->Output();
    EXPECT_EQ(brox->StopAndExit(60), kExitCode);

    const std::string out = brox->Output();
    // The quotes around the note are gone while the space inside is kept, so the value was read as
    // a quoted word and not cut at the space.
    EXPECT_NE(out.find("'channel 1 answer 42 note two words'"), std::string::npos) << out;
    EXPECT_EQ(out.find("'channel 1 played'"), std::string::npos) << out;
    // The failed listen stops the play: no "c=play" ever goes out.
    EXPECT_EQ(server.CountVerb("play"), 0u);
    // Exactly one "lstn" also shows that the refused step is not tried again.
    EXPECT_EQ(server.CountVerb("lstn"), 1u);
    EXPECT_NE(LogsText(m_folder).find("Play:Listen (nolisten) FAILED - NOT continuing"), std::string::npos);
}

TEST_F(CliEndToEnd, RefusedOrMistypedLinksEndTheEngineSayingWhy) {
    FakeTestServer::Options options;
    options.refuseRegistration = true;
    FakeTestServer server(options);
    ASSERT_TRUE(server.Start());
    // This has to be the very text Script writes. If it were not found, replace would be called
    // with npos and throw.
    const std::string port = "Port=\"" + std::to_string(server.ControlPort()) + "\"";
    const struct {
        const char* name;
        const char* port;  // "": the server's
        const char* line;
    } cases[] = {
        {"refused", "", "Registration error 'refused', cannot continue"},
        {"portname", "Port=\"http\"", "CLI/Port 'http' is no port number (1 to 65535)"},
        {"portrange", "Port=\"70000\"", "CLI/Port '70000' is no port number (1 to 65535)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = Script("clirefused", server.ControlPort(), 1, 1, "      <NOOP/>\n", kNoCalls);
        // An empty port leaves the server's own in place, so that engine does connect and is
        // refused. The other two cases are to be stopped by the port check: "http" is no number,
        // and 70000 is above 65535 and would become 4464 if it were merely cut to 16 bits.
        if (*c.port != '\0') script.replace(script.find(port), port.size(), c.port);
        auto brox = Start(c.name, script, true);
        // Nothing is typed and no stop is requested: the engine has to end by itself within the
        // time allowed.
        EXPECT_EQ(brox->WaitExit(60), kExitCode) << brox->Output();
        EXPECT_EQ(Count(brox->Output(), c.line), 1u) << brox->Output();
    }
}

TEST_F(CliEndToEnd, TwoEnginesCallEachOtherThroughTheBridge) {
    FakeTestServer::Options options;
    options.bridge = true;
    FakeTestServer server(options);
    ASSERT_TRUE(server.Start());
    // The DELAY between the digits and HANGUP keeps the call up while the callee, which pauses
    // after its ANSWER, collects them. A hangup that came too early would send the callee to its
    // BROXHangup line, and the test looks for that.
    const std::string caller =
        "      <MAKECALL Ani=\"7001\" Dnis=\"7002\" Timeout=\"200\"/>\n"
        "      <PLAY-DTMF DTMFString=\"45\" Timeout=\"100\"/>\n"
        "      <DELAY Duration=\"20\"/>\n"
        "      <HANGUP Timeout=\"100\"/>\n"
        "      <OUTPUT Format=\"caller * done\" Values=\"$BROXChannelNumber\"/>\n"
        "      <STOP/>\n"
        "      <OUTPUT Label=\"BROXError\" Format=\"caller * error\" Values=\"$BROXChannelNumber\"/>\n";
    const std::string callee =
        "      <WAITCALL Timeout=\"600\"/>\n"
        "      <ANSWER Timeout=\"100\"/>\n"
        "      <DELAY Duration=\"5\"/>\n"
        "      <HEAR NumberOfChars=\"2\" Timeout=\"50\"/>\n"
        "      <OUTPUT Format=\"callee * heard * from *\" Values=\"$BROXChannelNumber:$BROXOutputValue:$BROXAni\"/>\n"
        "      <WAITEVENT Timeout=\"600\"/>\n"
        "      <OUTPUT Format=\"callee * released\" Values=\"$BROXChannelNumber\"/>\n"
        "      <HANGUP Timeout=\"100\"/>\n"
        "      <GOTO DestLabel=\"BROXEndCall\"/>\n"
        "      <OUTPUT Label=\"BROXHangup\" Format=\"callee * hangup\" Values=\"$BROXChannelNumber\"/>\n"
        "      <OUTPUT Label=\"BROXError\" Format=\"callee * error\" Values=\"$BROXChannelNumber\"/>\n";
    const std::string calleeFolder = m_folder + "/callee";
    const std::string callerFolder = m_folder + "/caller";
    // The receiving engine goes first, and the caller is started only once its link is counted as
    // receiving. Otherwise the first MAKECALL could find nobody to take it.
    auto receiving = Start("callee", Script("callee", server.ControlPort(), 1, 2, kNoCalls, callee), false, calleeFolder);
    ASSERT_TRUE(server.WaitFor([&] { return server.ReceivingLinkCount("callee") == 1; }, 60000))
        << receiving->Output();
    auto calling = Start("caller", Script("caller", server.ControlPort(), 1, 2, caller, kNoCalls), true, callerFolder);
    ASSERT_TRUE(Ready(*calling)) << calling->Output();
    calling->Type("start");
    // Each of the caller's two channels places one call and then stops, so both "done" lines must
    // come. The callee's side is checked without channel numbers, as either of its channels may
    // take either call.
    ASSERT_TRUE(calling->WaitOutput("'caller 1 done'", 60)) << calling->Output() << receiving->Output();
    ASSERT_TRUE(calling->WaitOutput("'caller 2 done'", 60)) << calling->Output() << receiving->Output();
    ASSERT_TRUE(receiving->WaitOutput("released'", 60)) << receiving->Output();
    EXPECT_EQ(calling->StopAndExit(60), kExitCode);
    EXPECT_EQ(receiving->StopAndExit(60), kExitCode);

    const std::string heard = receiving->Output();
    // The digits 45 and the number 7001 exist only in the caller's script, so finding them in the
    // callee's output proves that both crossed the bridge.
    EXPECT_NE(heard.find(" heard 45 from 7001'"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("error'"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("hangup'"), std::string::npos) << heard;
    EXPECT_EQ(calling->Output().find("error'"), std::string::npos) << calling->Output();
}

}  // namespace
