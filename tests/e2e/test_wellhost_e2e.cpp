// wellhost as a user runs it: a "front" service taking calls from the
// simulated far end and handing each to an "agent" service on remote
// channels, driven by its console.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

using vesk::test::Eventually;

// Upper limit in seconds for each polled wait and each wait for the exit in these tests.
constexpr int kWaitSeconds = 30;

// Drives the program by console lines and judges it by what it printed. The output is read from
// the start at each question, so a line stays findable once printed, and counts cover the whole
// run.
class WellHost : public vesk::test::ChildProcess {
public:
    // The error stream goes to its own file, so error text can't break up the output lines that
    // are compared whole.
    WellHost(const std::string& folder, const std::vector<std::string>& args)
        : ChildProcess(WELLHOST_PROGRAM, folder, args, true) {}

    void Type(const std::string& line) { Write(line + "\n"); }
    bool Printed(const std::string& line) const {
        const std::vector<std::string> lines = OutputLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // A line printed before the call counts too, so waiting for the same text a second time proves
    // nothing new.
    bool WaitFor(const std::string& line) const {
        return Eventually([&] { return Printed(line); }, kWaitSeconds);
    }
    // The lines matching the pattern so far.
    std::vector<std::smatch> Matching(const std::regex& pattern, std::vector<std::string>& keep) const {
        // The matches point into these strings instead of copying them, so the caller owns the
        // lines. The next call with the same vector replaces them and leaves earlier matches
        // dangling.
        keep = OutputLines();
        std::vector<std::smatch> found;
        for (const std::string& line : keep) {
            std::smatch match;
            // The pattern must cover the whole line, which is why several patterns below end in
            // ".*".
            if (std::regex_match(line, match, pattern)) found.push_back(match);
        }
        return found;
    }
};

std::string HostFolder(const std::string& name, const std::string& services) {
    const std::string folder = vesk::test::ScratchFolder() + "/" + name;
    // Files left by an earlier run would satisfy searches for text in this folder. Only the last
    // level is created, so the scratch folder must already exist.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    vesk::test::WriteFile(folder + "/class.xml",
                          "<VeskConfig><Configuration Name=\"well\">"
                          "<Sim OfferDelay=\"-1\" AnswerDelay=\"0\" DropDelay=\"0\"/>"
                          "<Services>" + services + "</Services></Configuration></VeskConfig>\n");
    return folder;
}

// Front has five channels and agent only four, so a fifth call at once gets a front channel but no
// agent. Remote names the Instance of the other service.
const char* const kServices =
    "<Front Instance=\"front\" CallControl=\"classsim\" Handler=\"chanbridge\" Capacity=\"5\" Remote=\"agent\"/>"
    "<Agent Instance=\"agent\" CallControl=\"remote\" Handler=\"chanbridge\" Capacity=\"4\"/>";

// Every file under the folder, as one text.
std::string AllFiles(const std::string& folder) {
    std::string text;
    // This takes in the program's own out.txt as well. The order of files is not fixed, so search
    // only for text that lies within one file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) text += vesk::test::ReadFile(entry.path().string());
    }
    return text;
}

TEST(WellHostTest, FrontHandsCallsToAgentsWhichControlThemThroughTheRelay) {
    const std::string folder = HostFolder("calls", kServices);
    WellHost host(folder, {"well"});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitFor("up 2 services")) << host.Errors();
    // The session dump is looked for in the files while the program still runs, so it must not
    // wait in a buffer.
    host.Type("set log flush true");

    // A call reaches an agent channel with its call data.
    host.Type("platform sim offer 0 111 222");
    std::vector<std::string> lines;
    const std::regex ring("agent (\\d+) CE_RING (.*)");
    ASSERT_TRUE(Eventually([&] { return host.Matching(ring, lines).size() == 1; }, kWaitSeconds)) << host.Output();
    // Copied into a string because later calls of Matching replace the lines that the match points
    // into.
    const std::string agent = host.Matching(ring, lines)[0][1];
    EXPECT_EQ(host.Matching(ring, lines)[0][2], "<calldata ani=\"111\" dnis=\"222\"/>");
    // The agent answers through the relay; the answer and the far end's
    // digits come back.
    host.Type("request agent " + agent + " 1");
    EXPECT_TRUE(host.WaitFor("agent " + agent + " CE_CONNECTED <connect_data connect_result=\"ok\"/>"))
        << host.Output();
    // What the agent was handed is not sent back to the front.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "front 0 CE_RING <calldata ani=\"111\" dnis=\"222\"/>"), 1);
    host.Type("platform sim digits 0 12");
    EXPECT_TRUE(host.WaitFor("agent " + agent + " CE_DIGIT_AVAIL 1")) << host.Output();
    EXPECT_TRUE(host.WaitFor("agent " + agent + " CE_DIGIT_AVAIL 2")) << host.Output();
    // The agent hangs up: the front call ends and its session is free.
    host.Type("request agent " + agent + " 8");
    EXPECT_TRUE(host.WaitFor("front 0 CE_CALL_GONE")) << host.Output();
    EXPECT_TRUE(host.WaitFor("agent " + agent + " CE_CALL_ENDED 200")) << host.Output();
    // Counted after the call has ended: the one answer and the two digits 1 and 2 must each have
    // shown exactly once on the front channel.
    EXPECT_EQ(host.Matching(std::regex("front 0 CE_CONNECTED.*"), lines).size(), 1u);
    EXPECT_EQ(host.Matching(std::regex("front 0 CE_DIGIT_AVAIL.*"), lines).size(), 2u);
    host.Type("client front dump session 0");
    EXPECT_TRUE(Eventually([&] { return AllFiles(folder).find("Dump of class session: front#0 trans '' in 0") !=
                                        std::string::npos; }, kWaitSeconds));
    // The agent's side is ended by hand as well, because the next step needs all four agents free.
    host.Type("end agent " + agent);
    EXPECT_TRUE(host.WaitFor("agent " + agent + " END"));

    // Four calls at once take all four agents, the first one again too.
    for (int i = 0; i < 4; ++i) host.Type("platform sim offer " + std::to_string(i) + " 30" + std::to_string(i) + " 400");
    // Five rings are the first call's one plus the four new ones.
    ASSERT_TRUE(Eventually([&] { return host.Matching(ring, lines).size() == 5; }, kWaitSeconds)) << host.Output();
    std::set<std::string> agents;
    // Index 0 is the first call's ring and is skipped. A set is used because the order in which
    // agents are picked doesn't matter, while an agent picked twice would leave fewer than four
    // entries.
    for (size_t i = 1; i < 5; ++i) agents.insert(host.Matching(ring, lines)[i][1]);
    EXPECT_EQ(agents, (std::set<std::string>{"0", "1", "2", "3"}));
    // A fifth finds no free agent and is turned away.
    host.Type("platform sim offer 4 399 400");
    EXPECT_TRUE(host.WaitFor("front 4 CE_CALL_ENDED 486 Busy Here")) << host.Output();
    EXPECT_TRUE(host.WaitFor("front 4 CE_CALL_GONE"));
    // Still five: the refused call rang no agent. The check comes after the refusal was printed,
    // so the outcome is settled by then.
    EXPECT_EQ(host.Matching(ring, lines).size(), 5u);

    host.Type("exit");
    EXPECT_EQ(host.WaitExit(kWaitSeconds), 0) << host.Errors();
    EXPECT_TRUE(host.Printed("bye"));
}

// Console lines as datagrams on 127.0.0.1, and a line per delivery.
TEST(WellHostTest, DatagramsDriveTheConsoleAndTracesShowDeliveries) {
    // Port 0 leaves the choice of a free port to the system; the program prints the number it got,
    // and the test reads it from there.
    WellHost host(HostFolder("udp", kServices), {"well", "--udp", "0", "--trace"});
    ASSERT_TRUE(host.Started());
    std::vector<std::string> lines;
    const std::regex udp("udp (\\d+)");
    ASSERT_TRUE(Eventually([&] { return !host.Matching(udp, lines).empty(); }, kWaitSeconds)) << host.Errors();
    const int port = std::stoi(host.Matching(udp, lines)[0][1]);
    // A datagram is sent once and not repeated, so the services must be up before the first one
    // goes out.
    ASSERT_TRUE(host.WaitFor("up 2 services")) << host.Errors();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One datagram carries one command without a line end. The result of sendto is not looked at;
    // the waits that follow show whether the command arrived.
    auto send = [&](const std::string& line) {
        sendto(fd, line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    send("platform sim offer 2 5 6");
    EXPECT_TRUE(Eventually([&] { return !host.Matching(std::regex("trace agent type 6 session 'agent#\\d' from 'front'.*"), lines).empty(); }, kWaitSeconds))
        << host.Output();
    EXPECT_TRUE(Eventually([&] { return !host.Matching(std::regex("trace agent type 2 .*payload 'CE_RING\\|.*"), lines).empty(); }, kWaitSeconds))
        << host.Output();
    // A transaction begun and ended by hand; an unknown word.
    send("begin agent");
    const std::regex begun("agent (\\d) BEGIN agent-\\d+-\\d+");
    ASSERT_TRUE(Eventually([&] { return !host.Matching(begun, lines).empty(); }, kWaitSeconds)) << host.Output();
    // The offered call may hold any agent channel, so the number is read from the output and not
    // assumed.
    const std::string chan = host.Matching(begun, lines)[0][1];
    send("end agent " + chan);
    EXPECT_TRUE(host.WaitFor("agent " + chan + " END"));
    send("bogus words");
    EXPECT_TRUE(host.WaitFor("error: unknown command 'bogus'"));
    send("stop agent");
    EXPECT_TRUE(host.WaitFor("agent Down"));
    send("exit");
    EXPECT_EQ(host.WaitExit(kWaitSeconds), 0) << host.Errors();
    close(fd);
}

TEST(WellHostTest, AConfigurationOrHandlerThatCannotBeUsedEnds155) {
    struct Case {
        const char* name;
        const char* services;
        const char* configuration;
    };
    const Case cases[] = {
        {"nohandler", "<Front Instance=\"front\" CallControl=\"classsim\" Handler=\"nosuchhandler\" Capacity=\"1\"/>",
         "well"},
        {"noconfig", kServices, "missing"},
    };
    for (const Case& c : cases) {
        WellHost host(HostFolder(c.name, c.services), {c.configuration});
        // This only shows that a process was made. The expected 155 also differs from 120 and 121,
        // which the child returns when its folder, files or program can't be opened.
        ASSERT_TRUE(host.Started());
        EXPECT_EQ(host.WaitExit(kWaitSeconds), 155) << c.name << host.Errors();
    }
}

}  // namespace
