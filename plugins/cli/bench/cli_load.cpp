// Load figures of the engine with the test-client application (not a test:
// it prints measurements). The fake test server answers every line at once;
// brox runs 8 workers x 30 channels placing calls (MAKECALL, PLAY-MESSAGE,
// HANGUP) in a loop.
//   cli_load path/to/brox [seconds]
// Prints the calls per second sustained and the time from a server reply to
// the client's next line for the same call (p50, p99).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FakeTestServer.h"
#include "TestSupport.h"

namespace {

// Builds the whole engine configuration, with only the control port filled in at run time. Its 8
// threads and 30 channels are repeated as fixed text in the result line that main prints, so
// change both together.
std::string Script(int port) {
    return "<?xml version=\"1.0\"?>\n<BROXScript><Properties>"
           "<Instance Name=\"cliload\"/><UseArchitecture Value=\"cli\"/>"
           "<NumberOfThreads Value=\"8\"/><NumberOfChannels Value=\"30\"/>"
           "<CLI Host=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\"/>"
           "<SenderChannelOffset Value=\"1\"/><PathPrompts Value=\"prompts\"/>"
           "<TimeoutGranularity Value=\"1\"/><LogLevel Value=\"Warning\"/>"
           "<MaxErrorsAllowed Value=\"100000\"/><MaxErrorsAllowedPerChan Value=\"10000\"/>"
           "</Properties><CallScripts><Sender>"
           "<NOOP Label=\"BROXStartCall\"/>"
           "<MAKECALL Ani=\"1\" Dnis=\"2\" Timeout=\"100\"/>"
           "<PLAY-MESSAGE Message=\"hello\" Timeout=\"100\"/>"
           "<HANGUP Timeout=\"100\"/>"
           "<NOOP Label=\"BROXEndCall\"/>"
           "</Sender><Receiver><NOOP Label=\"BROXStartCall\"/><NOOP Label=\"BROXEndCall\"/></Receiver>"
           "</CallScripts></BROXScript>\n";
}

// Takes the values by copy, so sorting leaves the caller's samples in order. The index is rounded
// down without interpolation: for 10 samples and p = 0.99 it is 0.99 * 9 = 8.91, so entry 8, the
// ninth smallest. The empty check also keeps size() - 1 from wrapping round.
double Percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[static_cast<size_t>(p * (values.size() - 1))]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s path/to/brox [seconds]\n", argv[0]);
        return 2;
    }
    const std::string brox = std::filesystem::absolute(argv[1]).string();
    const int seconds = argc > 2 ? atoi(argv[2]) : 20;
    // Writing to a pipe or socket whose other end has closed then returns an error instead of
    // killing the benchmark before it prints.
    signal(SIGPIPE, SIG_IGN);

    vesk::test::FakeTestServer::Options options;
    options.recordLines = false;
    options.measureReplies = true;
    vesk::test::FakeTestServer server(options);
    // Must come before the script is written, which needs the server's control port.
    if (!server.Start()) {
        fprintf(stderr, "cannot start the fake server\n");
        return 1;
    }
    char folderTemplate[] = "/tmp/cli-load-XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    std::filesystem::create_directories(folder + "/scripts");
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the engine is launched.
    std::ofstream(folder + "/scripts/load.xml") << Script(server.ControlPort());

    vesk::test::ChildProcess engine(brox, folder, {"-s", "-f", "load.xml"});
    if (!engine.Started()) return 1;
    vesk::test::Eventually([&] { return engine.Output().find("Ready to start") != std::string::npos; }, 60);
    engine.Write("start\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up
    // Counted after the warm-up and subtracted later, so calls ended during start-up do not raise
    // the rate.
    const uint64_t before = server.CountVerb("end");
    server.ClearReplyLatencies();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const uint64_t after = server.CountVerb("end");
    // The rate uses measured time, as a sleep may last longer than asked.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Taken before the stop command, so the shutdown adds nothing to these samples.
    const std::vector<int64_t> latencies = server.ReplyLatenciesMicros();

    engine.Write("stop\n");
    // Repeats the request once a second, for 60 tries at most, and leaves early once the engine
    // has exited.
    for (int i = 0; i < 60 && !engine.HasExited(); ++i) {
        engine.Write("exit\n");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // With 12000 calls ended in 20.0 s this prints 600 calls/s.
    printf("calls: %llu in %.1f s = %.0f calls/s (8 workers x 30 channels; MAKECALL, PLAY-MESSAGE, HANGUP)\n",
           static_cast<unsigned long long>(after - before), elapsed, static_cast<double>(after - before) / elapsed);
    printf("server reply -> client's next line for the call: p50 %.0f us, p99 %.0f us (%zu samples)\n",
           Percentile(latencies, 0.5), Percentile(latencies, 0.99), latencies.size());
    std::filesystem::remove_all(folder);
    return 0;
}
