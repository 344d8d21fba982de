// The MRCP road in wellhost: an "agent" service on remote channels with the
// MRCP controller, and the MRCP link as "tts" and "asr" services, talking
// to the fake MRCP server program on 127.0.0.1, driven by wellhost's
// console: whole synthesizer and recognizer transactions, the link's
// commands, and a server that stops and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

using vesk::test::Eventually;

// Limit for each single wait, not for a whole test: a test that waits ten times may take ten times
// this long before it fails.
constexpr int kWaitSeconds = 30;

// A child program driven through its console line by line. Nothing here clears the output, so the
// counts the tests expect are running totals since the program started.
class Program : public vesk::test::ChildProcess {
public:
    Program(const char* program, const std::string& folder, const std::vector<std::string>& args)
        : ChildProcess(program, folder, args, true) {}
    // Adds the line end itself, so callers pass the bare command; a command without one would stay
    // unfinished on the console.
    void Type(const std::string& line) { Write(line + "\n"); }
    // Counts lines equal to the whole text, not lines containing it. A line with a trailing remark
    // is not counted, so expected strings must match to the last character.
    size_t Count(const std::string& line) const {
        const std::vector<std::string> lines = OutputLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // Waits for at least this many lines, so surplus lines also pass. Callers who need exactly one
    // compare Count with == themselves.
    bool WaitCount(const std::string& line, size_t count) const {
        return Eventually([&] { return Count(line) >= count; }, kWaitSeconds);
    }
    // Returns the first capture group of the oldest line that the pattern matches, or an empty
    // string when none does. The pattern therefore needs a group, and a later line of the same
    // form is never reported while an earlier one matches.
    std::string Find(const std::regex& pattern) const {
        for (const std::string& line : OutputLines()) {
            std::smatch match;
            // The pattern must cover the entire line, which is why callers end theirs with .* when
            // the rest of the line varies.
            if (std::regex_match(line, match, pattern)) return match[1];
        }
        return "";
    }
};

// Gives a test an empty folder. Old content has to go because AllFiles searches everything below
// the folder, and a log left by an earlier run would satisfy a wait at once. Only the last path
// level is created, so the scratch folder must exist already.
std::string Folder(const std::string& name) {
    const std::string folder = vesk::test::ScratchFolder() + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    return folder;
}

// Joins the content of all regular files below the folder. The order of files is unspecified, so
// the result suits presence checks and counts but not checks of what came first. It also includes
// the class.xml the tests write there.
std::string AllFiles(const std::string& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) text += vesk::test::ReadFile(entry.path().string());
    }
    return text;
}

// Starts the fake server and returns the port it prints, which need not be the one passed in. An
// empty string means that no port line came in time.
std::string StartServer(std::unique_ptr<Program>& server, const std::string& folder, const std::string& port) {
    // The new program is constructed before the assignment destroys the old one. To restart on the
    // same port, the caller must reset the pointer first, or both would want the port at once.
    server = std::make_unique<Program>(FAKE_MRCP_PROGRAM, folder, std::vector<std::string>{port});
    std::string found;
    // The condition stores its finding in found, so the result of the wait needs no check of its
    // own: a timeout leaves found empty.
    Eventually([&] { return !(found = server->Find(std::regex("port (\\d+)"))).empty(); }, kWaitSeconds);
    return found;
}

TEST(MrcpWellHostTest, SpeechTransactionsThroughTheControllerAndTheLink) {
    std::unique_ptr<Program> server;
    // The server comes first because its port has to be written into the host's configuration.
    const std::string port = StartServer(server, Folder("server"), "0");
    ASSERT_FALSE(port.empty());
    const std::string folder = Folder("host");
    // Shared by the Tts and Asr services, so both links go to the same server. The leading blank
    // separates it from the attribute before it.
    const std::string link =
        " Handler=\"speechlane\" Type=\"mrcp\" Capacity=\"2\" Host=\"127.0.0.1\" Port=\"" + port + "\"";
    // The configuration name "well" is what the host gets as its first argument below.
    vesk::test::WriteFile(folder + "/class.xml",
                          "<VeskConfig><Configuration Name=\"well\"><Services>"
                          "<Agent Instance=\"agent\" CallControl=\"remote\" Handler=\"chanbridge\" "
                          "Controller=\"speechhub\" Capacity=\"2\"/>"
                          "<Tts Instance=\"tts\" Capability=\"Speak,tts-a\"" + link + "/>"
                          "<Asr Instance=\"asr\" Capability=\"Recognize,asr-a\"" + link + "/>"
                          "</Services></Configuration></VeskConfig>\n");
    Program host(WELLHOST_PROGRAM, folder, {"well", "--trace"});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(Eventually([&] { return host.Count("up 3 services") == 1; }, kWaitSeconds)) << host.Errors();
    // AllFiles reads the logs while the host is still running, so lines must reach the disk
    // without waiting for a buffer to fill.
    host.Type("set log flush true");

    host.Type("begin agent");
    std::string chan;
    // The channel number is part of every later request and expected line, so nothing can go on
    // without it.
    ASSERT_TRUE(Eventually([&] { return !(chan = host.Find(std::regex("agent (\\d+) BEGIN .*"))).empty(); }, kWaitSeconds));
    // Begins with a bar because it follows the message body. With an empty body the request reads
    // BeginTransactionSpeak||ServerType=..., and with a body the text stands between the two bars.
    const std::string speak = "|ServerType=\"speechsynthesizer\" Instance=\"tts\" HostIpAddress=\"127.0.0.1\" PortRange=\"4000\"";
    const std::string ok = "agent " + chan + " CE_SYNTHESIZER_RESPONSE RTSP/1.0 200 OK";
    // Only the first line of the event, since Count compares single lines. What the event says
    // further down is looked up in the whole output.
    const std::string event = "agent " + chan + " CE_SYNTHESIZER_RESPONSE ANNOUNCE rtsp://127.0.0.1:" + port +
                              "/synthesizer RTSP/1.0";
    host.Type("request agent " + chan + " 25 BeginTransactionSpeak|" + speak);
    ASSERT_TRUE(host.WaitCount(ok, 1)) << host.Output();
    host.Type("request agent " + chan + " 25 VeskSpeak|<speak>hello there</speak>" + speak);
    ASSERT_TRUE(host.WaitCount(event, 1)) << host.Output();  // SPEAK-COMPLETE
    host.Type("request agent " + chan + " 25 EndTransactionSpeak|" + speak);
    // The total includes the set-up answer already awaited above, so only two more lines have to
    // arrive.
    ASSERT_TRUE(host.WaitCount(ok, 3)) << host.Output();  // set-up, IN-PROGRESS, teardown
    EXPECT_NE(host.Output().find("SPEAK-COMPLETE"), std::string::npos);

    const std::string recog = "|ServerType=\"speechrecognizer\" Instance=\"asr\" HostIpAddress=\"127.0.0.1\" "
                              "PortRange=\"4002\" ContentType=\"application/srgs+xml\" ContentId=\"g1\" TargetRequest=\"1\"";
    const std::string rok = "agent " + chan + " CE_RECOGNIZER_RESPONSE RTSP/1.0 200 OK";
    host.Type("request agent " + chan + " 24 BeginTransactionRecog|" + recog);
    ASSERT_TRUE(host.WaitCount(rok, 1)) << host.Output();
    host.Type("request agent " + chan + " 24 VeskLoadGrammar|<grammar>yes</grammar>" + recog);
    // The name after session: is the ContentId under which the grammar was loaded just before. The
    // four requests are typed without waiting in between, so the total of five below shows that
    // all were answered, not in which order.
    host.Type("request agent " + chan + " 24 VeskRecognize|session:g1" + recog);
    host.Type("request agent " + chan + " 24 StartRecogTimers|" + recog);
    host.Type("request agent " + chan + " 24 EndTransactionRecog|" + recog);
    // set-up, grammar, IN-PROGRESS, timers, teardown; and the two events.
    ASSERT_TRUE(host.WaitCount(rok, 5)) << host.Output();
    ASSERT_TRUE(host.WaitCount("agent " + chan + " CE_RECOGNIZER_RESPONSE ANNOUNCE rtsp://127.0.0.1:" + port +
                                   "/recognizer RTSP/1.0",
                               2))
        << host.Output();
    EXPECT_NE(host.Output().find("<instance>yes</instance>"), std::string::npos);

    // Both links by their type.
    host.Type("client mrcp timing");
    host.Type("client mrcp sessions");
    // The commands' answers are looked for in the files below the host's folder, not on its
    // console. The blanks in the phrase are part of the match.
    EXPECT_TRUE(Eventually([&] { return AllFiles(folder).find("Duration  0 -        1 times") != std::string::npos; },
                           kWaitSeconds));
    // Zero, because both transactions above have been torn down.
    EXPECT_TRUE(Eventually([&] { return AllFiles(folder).find("Total 0 sessions") != std::string::npos; }, kWaitSeconds));

    // The server stops during a transaction: it ends; the link connects
    // again once the server is back.
    host.Type("request agent " + chan + " 25 BeginTransactionSpeak|" + speak);
    // Three answers came from the first transaction, so the fourth is this set-up. The transaction
    // stays open for the server's stop to hit.
    ASSERT_TRUE(host.WaitCount(ok, 4)) << host.Output();
    // Also clears the pointer, so that StartServer below does not overlap with the old program on
    // the port.
    server.reset();
    EXPECT_TRUE(Eventually([&] { return AllFiles(folder).find("Closing server - Single socket disconnect") != std::string::npos; },
                           kWaitSeconds));
    EXPECT_TRUE(Eventually([&] { return AllFiles(folder).find("Received request of trans end") != std::string::npos; },
                           kWaitSeconds));
    // A failed attempt must be seen before the server returns, since the message awaited
    // afterwards belongs to a connection made after failures.
    EXPECT_TRUE(Eventually([&] { return AllFiles(folder).find("Unable to connect to MRCP server") != std::string::npos; },
                           kWaitSeconds));
    // The port must be the old one because the host's configuration is fixed. An empty result
    // after a timeout fails this comparison too.
    ASSERT_EQ(StartServer(server, Folder("server2"), port), port);
    // Connected again after failures (a first connection logs 8115).
    EXPECT_TRUE(Eventually([&] { return AllFiles(folder).find("-8112 - Connected to MRCP server") != std::string::npos; },
                           kWaitSeconds));
    // Both links serve again (each was ready once before).
    EXPECT_TRUE(Eventually([&] { return vesk::test::Count(AllFiles(folder), "Ready to run") >= 4; }, kWaitSeconds));
    host.Type("end agent " + chan);
    ASSERT_TRUE(Eventually([&] { return host.Count("agent " + chan + " END") == 1; }, kWaitSeconds));
    host.Type("begin agent");
    std::string again;
    // Find would return the old BEGIN line, so this loop keeps the last match instead. The channel
    // number may be reused: with 1 both times, the old line already fills again, and only a BEGIN
    // located after "agent 1 END" ends the wait. Testing the END count first makes sure that the
    // inner search has a position to start from.
    ASSERT_TRUE(Eventually([&] {
        for (const std::string& line : host.OutputLines()) {
            std::smatch match;
            static const std::regex begin("agent (\\d+) BEGIN .*");
            if (std::regex_match(line, match, begin)) again = match[1];
        }
        return host.Count("agent " + chan + " END") == 1 && !again.empty() &&
               host.Output().find("agent " + again + " BEGIN", host.Output().find("agent " + chan + " END")) !=
                   std::string::npos;
    }, kWaitSeconds));
    host.Type("request agent " + again + " 25 BeginTransactionSpeak|" + speak);
    // A reused channel number still has its four earlier answers in the output, so the new one is
    // the fifth; a fresh number starts at one.
    ASSERT_TRUE(host.WaitCount("agent " + again + " CE_SYNTHESIZER_RESPONSE RTSP/1.0 200 OK", again == chan ? 5 : 1))
        << host.Output();
    host.Type("exit");
    EXPECT_EQ(host.WaitExit(kWaitSeconds), 0);
}

#ifdef MRCP_SIMULATOR_PROGRAM
// The link and the controller against the MRCP simulator (version 1, test
// engines): whole synthesizer transactions, and a recognizer's set-up,
// grammar, recognition start, timers and teardown (no audio is sent, so no
// result comes).
TEST(MrcpWellHostTest, TheSimulatorAnswersTheLink) {
    // The simulator and the host each get a class.xml of their own, so they need separate folders.
    const std::string simFolder = Folder("simulator");
    vesk::test::WriteFile(simFolder + "/class.xml",
                          "<ClassConfig><Configuration Name=\"mrcp\"><Environment Port=\"0\" LocalIpAddress=\"127.0.0.1\" "
                          "TtsTechnology=\"testtone\" AsrTechnology=\"testgrammar\" TtsChannels=\"2\" AsrChannels=\"2\" "
                          "RecognizeRtpPortBase=\"0\"/><Rtp Streamers=\"1\" LowMark=\"10\" HighMark=\"20\" "
                          "ExpectedDtmfPayload=\"101\"/><Sip Middleman=\"true\" ViaIp=\"127.0.0.1\"/><Services><Lines "
                          "Instance=\"mrcp\" CallControl=\"callwire\" Media=\"mediawire\"/></Services></Configuration>"
                          "</ClassConfig>\n");
    Program simulator(MRCP_SIMULATOR_PROGRAM, simFolder, {"mrcp"});
    std::string port;
    // The configured port is 0, so the real one is read from the simulator's output. The .* on
    // both sides lets the pattern cover the whole line.
    ASSERT_TRUE(Eventually([&] { return !(port = simulator.Find(std::regex(".*listening on port (\\d+).*"))).empty(); },
                           kWaitSeconds))
        << simulator.Output();
    const std::string folder = Folder("host-sim");
    // Unlike in the test above there is no Type attribute, and the sessions command below
    // addresses the links by their handler name.
    const std::string link = " Handler=\"speechlane\" Capacity=\"2\" Host=\"127.0.0.1\" Port=\"" + port + "\"";
    vesk::test::WriteFile(folder + "/class.xml",
                          "<VeskConfig><Configuration Name=\"well\"><Services>"
                          "<Agent Instance=\"agent\" CallControl=\"remote\" Handler=\"chanbridge\" "
                          "Controller=\"speechhub\" Capacity=\"2\"/>"
                          "<Tts Instance=\"tts\" Capability=\"Speak,tts-a\"" + link + "/>"
                          "<Asr Instance=\"asr\" Capability=\"Recognize,asr-a\"" + link + "/>"
                          "</Services></Configuration></VeskConfig>\n");
    Program host(WELLHOST_PROGRAM, folder, {"well"});
    ASSERT_TRUE(Eventually([&] { return host.Count("up 3 services") == 1; }, kWaitSeconds)) << host.Errors();
    host.Type("set log flush true");
    // Both links serve (a command's log line brings the earlier ones out).
    ASSERT_TRUE(Eventually([&] {
        // Typed again on each poll, so every round writes something new to the log. Repeating it
        // does not disturb the count, which looks for another phrase, once for each of the two
        // links.
        host.Type("client speechlane sessions");
        return vesk::test::Count(AllFiles(folder), "Ready to run") >= 2;
    }, kWaitSeconds));
    host.Type("begin agent");
    std::string chan;
    ASSERT_TRUE(Eventually([&] { return !(chan = host.Find(std::regex("agent (\\d+) BEGIN .*"))).empty(); }, kWaitSeconds));
    const std::string speak = "|ServerType=\"speechsynthesizer\" Instance=\"tts\" HostIpAddress=\"127.0.0.1\" PortRange=\"4000\"";
    const std::string ok = "agent " + chan + " CE_SYNTHESIZER_RESPONSE RTSP/1.0 200 OK";
    host.Type("request agent " + chan + " 25 BeginTransactionSpeak|" + speak);
    ASSERT_TRUE(host.WaitCount(ok, 1)) << host.Output();
    host.Type("request agent " + chan + " 25 VeskSpeak|<speak>hi</speak>" + speak);
    ASSERT_TRUE(host.WaitCount("agent " + chan + " CE_SYNTHESIZER_RESPONSE ANNOUNCE rtsp://127.0.0.1:" + port +
                                   "/synthesizer RTSP/1.0",
                               1))
        << host.Output();
    host.Type("request agent " + chan + " 25 EndTransactionSpeak|" + speak);
    ASSERT_TRUE(host.WaitCount(ok, 3)) << host.Output();

    const std::string recog = "|ServerType=\"speechrecognizer\" Instance=\"asr\" HostIpAddress=\"127.0.0.1\" "
                              "PortRange=\"4002\" ContentType=\"application/srgs+xml\" ContentId=\"g1\" TargetRequest=\"1\"";
    const std::string rok = "agent " + chan + " CE_RECOGNIZER_RESPONSE RTSP/1.0 200 OK";
    host.Type("request agent " + chan + " 24 BeginTransactionRecog|" + recog);
    ASSERT_TRUE(host.WaitCount(rok, 1)) << host.Output();
    // The grammar is a complete one here: its root attribute names the rule to start from, which
    // must match a rule's id.
    host.Type("request agent " + chan + " 24 VeskLoadGrammar|<grammar root=\"r\"><rule id=\"r\">yes</rule></grammar>" + recog);
    host.Type("request agent " + chan + " 24 VeskRecognize|session:g1" + recog);
    host.Type("request agent " + chan + " 24 StartRecogTimers|" + recog);
    host.Type("request agent " + chan + " 24 EndTransactionRecog|" + recog);
    // Counts answers only; the teardown is requested while the recognition has no result.
    ASSERT_TRUE(host.WaitCount(rok, 5)) << host.Output();
    host.Type("exit");
    EXPECT_EQ(host.WaitExit(kWaitSeconds), 0);
}
#endif

}  // namespace
