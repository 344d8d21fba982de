// The VoiceXML service in wellhost, as it runs: a call handler service on
// the simulated far end hands each call to the VoiceXML service, whose page
// plays two file prompts and ends. From what wellhost prints (every channel
// event, every message it delivers) the test keeps a transcript per call in
// the scratch folder: the VoiceXML channel's events and the requests it
// sent the call handler, in the order they happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ClassEventAbstr.h"
#include "FakeMrcpServer.h"
#include "TestSupport.h"

namespace {

using vesk::test::Eventually;

constexpr int kWaitSeconds = 30;

const char* const kPage =
    "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\"><form><block>"
    "<prompt><audio src=\"one.ulaw\"/></prompt><prompt><audio src=\"two.ulaw\"/></prompt>"
    "</block></form></vxml>\n";

class WellHost : public vesk::test::ChildProcess {
public:
    WellHost(const std::string& folder) : ChildProcess(WELLHOST_PROGRAM, folder, {"well", "--trace"}, true) {}
    void Type(const std::string& line) { Write(line + "\n"); }
    bool WaitFor(const std::string& piece) const {
        return Eventually(
            [&] {
                for (const std::string& line : OutputLines())
                    if (line.find(piece) != std::string::npos) return true;
                return false;
            },
            kWaitSeconds);
    }
    size_t CountOf(const std::string& piece) const {
        size_t count = 0;
        for (const std::string& line : OutputLines()) count += line.find(piece) != std::string::npos ? 1 : 0;
        return count;
    }
};

std::string HostFolder(const std::string& name, const std::string& services = "") {
    const std::string folder = vesk::test::ScratchFolder() + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder + "/vxml_scripts");
    vesk::test::WriteFile(folder + "/vxml_scripts/two.vxml", kPage);
    vesk::test::WriteFile(
        folder + "/class.xml",
        "<VeskConfig><Configuration Name=\"well\">"
        "<Sim OfferDelay=\"-1\" AnswerDelay=\"0\" DropDelay=\"200\" PlayDelay=\"10\"/>"
        "<Environment SpeakRtpPortBase=\"0\" SpeakSdpAddr=\"127.0.0.1\" RecogSdpAddr=\"127.0.0.1\"/>"
        "<Services>"
        "<Front Instance=\"front\" CallControl=\"classsim\" Media=\"classsim\" Handler=\"chanbridge\" Capability=\"CallHandler\" "
        "Remote=\"vxi\" Capacity=\"2\"/>"
        "<Vxi Instance=\"vxi\" CallControl=\"remote\" Controller=\"speechhub\" Handler=\"scriptgate\" Type=\"vxi\" "
        "Capacity=\"1\" DefaultSpeakCapability=\"tts-a\"/>" +
            services + "</Services></Configuration></VeskConfig>\n");
    return folder;
}

// One call's transcript from wellhost's lines, from its offer to the call
// handler's end of it: "event N" for each event of the VoiceXML channel,
// "request N" for each request that channel relayed to the call handler.
std::vector<std::string> Transcript(const std::vector<std::string>& lines, size_t& from) {
    const std::string event = "vxi 0 CE_";
    const std::string request = "trace front type 2 session '";
    std::vector<std::string> transcript;
    // The channel's own events before the call (it becomes ready) are not the call's.
    while (from < lines.size() && lines[from].rfind("vxi 0 CE_RING", 0) != 0) ++from;
    for (; from < lines.size(); ++from) {
        const std::string& line = lines[from];
        if (line.rfind(event, 0) == 0) {
            const std::string name = line.substr(6, line.find(' ', 6) - 6);
            transcript.push_back("event " + std::to_string(ClassEventAbstr::GetEvent(name)));
        } else if (line.rfind(request, 0) == 0 && line.find("' from 'vxi' payload 'CCR") != std::string::npos) {
            const size_t at = line.find("payload '") + 9;
            const std::string name = line.substr(at, line.find_first_of("|'", at) - at);
            transcript.push_back("request " + std::to_string(ClassEventAbstr::GetClientRequest(name)));
        } else if (line.rfind("front 0 CE_CALL_GONE", 0) == 0) {
            ++from;
            break;
        }
    }
    return transcript;
}

std::vector<std::string> Only(const std::vector<std::string>& transcript, const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& line : transcript)
        if (line.rfind(kind, 0) == 0) out.push_back(line);
    return out;
}

TEST(VxiHarnessTest, EachCallPlaysTwoPromptsAndLeavesTheSessionCleared) {
    const std::string folder = HostFolder("harness");
    WellHost host(folder);
    ASSERT_TRUE(host.WaitFor("up 2 services")) << host.Errors();
    // The layout has no speech service: the start says so, once.
    EXPECT_EQ(host.CountOf("vxi: no service offers Speak: text prompts will be skipped, file prompts play"), 1u);
    host.Type("set log flush true");
    // The VoiceXML session takes calls once its interpreter thread runs.
    ASSERT_TRUE(Eventually([&] {
        return vesk::test::ReadFile(folder + "/logs/vxi-client_01.txt").find("Client sessions initialized") !=
               std::string::npos;
    }));
    constexpr int kCalls = 2;
    std::string stored;
    size_t from = 0;
    for (int call = 1; call <= kCalls; ++call) {
        host.Type("platform sim offer 0 555000" + std::to_string(call) + " 5550002 uri=two cc=true");
        ASSERT_TRUE(Eventually([&] { return host.CountOf("front 0 CE_CALL_GONE") >= size_t(call); }, kWaitSeconds))
            << host.Output() << host.Errors();
        const std::vector<std::string> transcript = Transcript(host.OutputLines(), from);
        stored += "call " + std::to_string(call) + "\n";
        for (const std::string& line : transcript) stored += line + "\n";
        // The requests, exactly: answer, the two prompts, the page's result, the drop.
        EXPECT_EQ(Only(transcript, "request"),
                  (std::vector<std::string>{"request 1", "request 26", "request 12", "request 10", "request 26",
                                            "request 12", "request 10", "request 33", "request 33", "request 8"}))
            << stored;
        // The events: offered, connected, each stream answer and the plays'
        // ends, and the clearing (its user event). After it the session hears
        // nothing of the call's end; only a play end the call handler raised
        // late (its second play found the list empty) may still pass through.
        std::vector<std::string> events = Only(transcript, "event");
        ASSERT_GE(events.size(), 6u) << stored;
        EXPECT_EQ(events[0], "event 1");
        EXPECT_EQ(events[1], "event 2");
        EXPECT_EQ(std::count(events.begin(), events.end(), "event 38"), 2) << stored;
        EXPECT_GE(std::count(events.begin(), events.end(), "event 26"), 1) << stored;
        const auto cleared = std::find(events.begin(), events.end(), "event 10");
        ASSERT_NE(cleared, events.end()) << stored;
        for (auto late = cleared + 1; late != events.end(); ++late) EXPECT_EQ(*late, "event 26") << stored;
        EXPECT_EQ(transcript[0], "event 1");
        EXPECT_EQ(transcript[1], "request 1");
        EXPECT_EQ(transcript[2], "event 2");
        // The page's result goes out after a play's end.
        const auto firstPlayEnd = std::find(transcript.begin(), transcript.end(), "event 26");
        const auto result = std::find(transcript.begin(), transcript.end(), "request 33");
        EXPECT_LT(firstPlayEnd, result) << stored;
        ASSERT_TRUE(Eventually([&] {
            return vesk::test::Count(vesk::test::ReadFile(folder + "/logs/vxi/vxi-vxi-chan-00-swlog_01.txt"),
                                     "Transaction cleared") >= size_t(call);
        }));
    }
    vesk::test::WriteFile(folder + "/transcript.txt", stored);
    host.Type("client vxi returns");
    EXPECT_TRUE(host.WaitFor("''")) << host.Output();
    host.Type("exit");
    EXPECT_EQ(host.WaitExit(30), 0) << host.Errors();
}

// The operator ends wellhost while a call's page waits for keys in a
// field: the page is told the line is gone and its thread ends before the
// service's timer goes (its recognition clears its time-outs on the way
// out), and the program ends with 0.
TEST(VxiHarnessTest, ExitWhileAPageWaitsForKeysEndsCleanly) {
    const std::string folder = HostFolder("exitwaiting");
    vesk::test::WriteFile(folder + "/vxml_scripts/wait.vxml",
                          "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">"
                          "<form><field name=\"pin\" type=\"digits?length=4\"><prompt><audio src=\"one.ulaw\"/>"
                          "</prompt></field><block><exit expr=\"pin\"/></block></form></vxml>\n");
    WellHost host(folder);
    ASSERT_TRUE(host.WaitFor("up 2 services")) << host.Errors();
    host.Type("set log flush true");
    const std::string sessionLog = folder + "/logs/vxi/vxi-vxi-chan-00-swlog_01.txt";
    host.Type("platform sim offer 0 5550001 5550002 uri=wait cc=true");
    ASSERT_TRUE(Eventually([&] { return vesk::test::Count(vesk::test::ReadFile(sessionLog), "Digits grammar set to") > 0; },
                           kWaitSeconds))
        << host.Output() << host.Errors();
    host.Type("exit");
    EXPECT_EQ(host.WaitExit(kWaitSeconds), 0) << host.Errors();
    const std::string errors = host.Errors();
    for (const char* report : {"AddressSanitizer", "ThreadSanitizer", "runtime error", "LeakSanitizer"}) {
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
    }
    const std::string log = vesk::test::ReadFile(sessionLog);
    EXPECT_NE(log.find("Thread terminated"), std::string::npos);
    // At the default level the lines that show the page's properties are written.
    for (const char* line : {"----------VeskRecognize, prop 'At '", "--------VeskLoadGrammar type '", "Added talk item #"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// The interpreter's own pages with their prompts spoken (an MRCP server of
// the test answers every request) and the caller's keys pressed on the
// simulated far end: an account number (keyed too short first, so the page
// hears a no-match and asks again), a menu choice and an option of a field;
// then an object of the test object service (wellhost loads it by name),
// whose answer is the page's nested result. Each call's transcript is kept;
// the page's result is what the keys chose or what the object answered.
TEST(VxiHarnessTest, PagesCollectTheCallersKeys) {
    vesk::test::FakeMrcpServer speech;
    const std::string folder = HostFolder(
        "pages", "<Tts Instance=\"tts\" Capability=\"Speak,tts-a\" Handler=\"speechlane\" Capacity=\"1\" "
                 "Host=\"127.0.0.1\" Port=\"" + std::to_string(speech.Port()) + "\"/>"
                 "<Objects Instance=\"objects\" Handler=\"objectsim\" Capability=\"Object,lookup\" Capacity=\"1\"/>");
    for (const char* page : {"digits", "menu", "inline", "object"}) {
        std::filesystem::copy_file(std::string(VXI_PAGES_DIR) + "/" + page + ".vxml",
                                   folder + "/vxml_scripts/" + page + ".vxml");
    }
    WellHost host(folder);
    ASSERT_TRUE(host.WaitFor("up 4 services")) << host.Errors();
    EXPECT_EQ(host.CountOf("no service offers Speak"), 0u);
    host.Type("set log flush true");
    const std::string sessionLog = folder + "/logs/vxi/vxi-vxi-chan-00-swlog_01.txt";
    ASSERT_TRUE(Eventually([&] {
        return vesk::test::ReadFile(folder + "/logs/vxi-client_01.txt").find("Client sessions initialized") !=
               std::string::npos;
    }));
    struct Call {
        const char* page;
        const char* keys;
        const char* result;
        long answers;  // object answers (event 36) the session gets
    };
    const Call calls[] = {
        {"digits", "12#12345#", "acct=12345&tries=1", 0},
        {"menu", "2", "support", 0},
        {"inline", "1", "coffee", 0},
        {"object", "", "ok 12345 com.korvane.vesk.lookup", 1},
    };
    std::string stored;
    size_t from = 0;
    size_t collections = 0;
    int number = 0;
    for (const Call& call : calls) {
        ++number;
        host.Type(std::string("platform sim offer 0 5550001 5550002 uri=") + call.page + " cc=true");
        // The keys go once the page collects digits.
        if (*call.keys != '\0') {
            ASSERT_TRUE(Eventually(
                [&] { return vesk::test::Count(vesk::test::ReadFile(sessionLog), "Digits grammar set to") > collections; },
                kWaitSeconds))
                << call.page << "\n" << host.Output();
            host.Type(std::string("platform sim digits 0 ") + call.keys);
        }
        ASSERT_TRUE(Eventually([&] { return host.CountOf("front 0 CE_CALL_GONE") >= size_t(number); }, kWaitSeconds))
            << call.page << "\n" << host.Output() << host.Errors();
        collections = vesk::test::Count(vesk::test::ReadFile(sessionLog), "Digits grammar set to");
        const std::vector<std::string> transcript = Transcript(host.OutputLines(), from);
        stored += std::string("call ") + call.page + " keys " + call.keys + "\n";
        for (const std::string& line : transcript) stored += line + "\n";
        const std::vector<std::string> events = Only(transcript, "event");
        EXPECT_EQ(static_cast<size_t>(std::count(events.begin(), events.end(), "event 6")), strlen(call.keys))
            << "each key reaches the VoiceXML session\n" << stored;
        EXPECT_EQ(std::count(events.begin(), events.end(), "event 36"), call.answers) << stored;
        ASSERT_TRUE(Eventually([&] {
            return vesk::test::Count(vesk::test::ReadFile(sessionLog), "Transaction cleared") >= size_t(number);
        }));
        // The call came to the VoiceXML client as a transaction of the call
        // handler, whose service the client found to report to.
        const std::string clientLog = vesk::test::ReadFile(folder + "/logs/vxi-client_01.txt");
        EXPECT_EQ(vesk::test::Count(clientLog, "New vxi session, reply addr for 'front'"), size_t(number)) << call.page;
        EXPECT_EQ(clientLog.find("Unable to find transaction originator"), std::string::npos) << call.page;
    }
    vesk::test::WriteFile(folder + "/transcript.txt", stored);
    const std::string log = vesk::test::ReadFile(sessionLog);
    for (const Call& call : calls) {
        EXPECT_NE(log.find(std::string("page exited '") + call.result + "'"), std::string::npos) << call.page << "\n"
                                                                                                << stored;
    }
    EXPECT_NE(log.find("Using special rec result"), std::string::npos) << "the short number was no match";
    host.Type("exit");
    EXPECT_EQ(host.WaitExit(30), 0) << host.Errors();
}

}  // namespace
