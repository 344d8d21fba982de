// Load figures of the engine with the channel-layer application (not a
// test: it prints measurements).
//
//   class_load BINDIR load [workers] [channels] [seconds]
//     brox with lom_class on the simulated far end (classsim), workers x
//     channels each looping MAKECALL, PLAY-MESSAGE, HANGUP (Sim AnswerDelay
//     20, PlayDelay 50, DropDelay 5 ms, log level Warning in the engine and
//     the layer), then the same
//     script on lom_sim (SimDelay 25). Prints calls/s, CPU seconds per 1,000
//     calls of each, their ratio, and for lom_class the time from a layer
//     event being raised to the engine's next request on that channel (the
//     engine command that received the event has run and the next one has
//     started): p50, p99. Context switches per call of each (all threads,
//     voluntary and involuntary), and CPU microseconds per call by thread
//     name (the engine's threads are "brox", the layer's pool "class-pool").
//   class_load BINDIR idle [channels] [seconds]
//     CPU of idle layer channels (no calls): classhost with that many
//     channels, and brox with lom_class with that many channels waiting for
//     calls that never come; the resident memory per channel.
//
// BINDIR holds brox, classhost and the plug-ins (build/rel/bin).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoadCpu.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, not an error. The readers of /proc below
// rely on this when a process or thread has just ended.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A program run in its own folder, its input a pipe, its output a file.
class Child {
public:
    // Forks, and the child enters the folder before it opens out.txt and runs the program, so
    // relative names on both sides resolve there. The parent keeps only the write end of the input
    // pipe. Exit code 120 means the folder could not be entered, 121 that the program could not be
    // run.
    Child(const std::string& folder, const std::vector<std::string>& argv, const std::string& probe = "")
        : m_folder(folder) {
        int input[2];
        // m_pid and m_input stay -1 here, so the destructor finds nothing to close or wait for.
        if (pipe(input) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(folder.c_str()) != 0) _exit(120);
            if (!probe.empty()) setenv("VESK_CLASS_PROBE", probe.c_str(), 1);
            const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(input[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            // The child must give up its copy of the write end. Otherwise the program would hold
            // its own input open and would not see the end of input after CloseInput.
            close(input[1]);
            std::vector<char*> args;
            // execv wants writable pointers and a null at the end. The pointers lead into argv's
            // strings, which stay alive until the exec replaces the process.
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv failed. _exit skips the stdio flush and the exit handlers
            // that the child copied from the parent, so buffered output is not printed twice.
            _exit(121);
        }
        close(input[0]);
        m_input = input[1];
    }
    // Closes the input first, then kills the program only if it is still running. The waitpid with
    // WNOHANG returns 0 for a running child and collects one that has ended, so no zombie stays
    // behind. After a successful EndWith m_pid is 0 and this part is skipped.
    ~Child() {
        if (m_input >= 0) close(m_input);
        if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // The result of the write is dropped on purpose: the program may have ended already. The write
    // then fails with EPIPE instead of ending this process, because main ignores SIGPIPE.
    void Type(const std::string& line) { (void)!write(m_input, line.data(), line.size()); }
    void CloseInput() {
        close(m_input);
        m_input = -1;
    }
    std::string Output() const { return ReadAll(m_folder + "/out.txt"); }
    // Reads the whole output file again every 50 ms, so text printed before the call is found too.
    // With 300 seconds that is up to 6,000 tries.
    bool WaitOutput(const std::string& text, int seconds) const {
        for (int i = 0; i < seconds * 20; ++i) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // User plus system CPU seconds so far.
    double CpuSeconds() const {
        // The stat file of the process, unlike those under task, also includes the time of threads
        // that have ended. It must be read before EndWith collects the process, since the /proc
        // entry goes away and m_pid becomes 0.
        return vesk::test::StatCpuSeconds(ReadAll("/proc/" + std::to_string(m_pid) + "/stat"));
    }
    long RssKb() const {
        std::istringstream status(ReadAll("/proc/" + std::to_string(m_pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            // The kernel gives this figure in kB. atol skips the blanks after the six characters
            // of the label.
            if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
        }
        return 0;
    }
    // Context switches of all the program's threads so far (voluntary,
    // involuntary).
    std::pair<long, long> Switches() const {
        std::pair<long, long> total{0, 0};
        std::error_code error;
        // With the error argument, a task folder that cannot be opened gives an empty loop instead
        // of an exception, and the totals stay 0.
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/task", error)) {
            std::istringstream status(ReadAll(task.path().string() + "/status"));
            for (std::string line; std::getline(status, line);) {
                // rfind with position 0 tests for a prefix. A plain find would also match inside
                // the "nonvoluntary" line and count those switches twice. 24 and 27 are the
                // lengths of the two labels.
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total.first += atol(line.c_str() + 24);
                if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total.second += atol(line.c_str() + 27);
            }
        }
        return total;
    }
    // CPU seconds so far by thread name (threads that ended are not in it).
    std::map<std::string, double> CpuByThreadName() const {
        std::map<std::string, double> cpu;
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/task", error)) {
            const std::string stat = ReadAll(task.path().string() + "/stat");
            // The name stands in parentheses and may itself hold blanks or parentheses, so it runs
            // from the first "(" to the last ")". For "71 (class-pool) S ..." the key is
            // "class-pool".
            const size_t open = stat.find('(');
            const size_t close = stat.rfind(')');
            // A thread that ended between the listing and the read gives an empty text and is left
            // out.
            if (open == std::string::npos || close == std::string::npos) continue;
            // Threads that share a name are added up under one key.
            cpu[stat.substr(open + 1, close - open - 1)] += vesk::test::StatCpuSeconds(stat);
        }
        return cpu;
    }
    int Threads() const {
        std::istringstream status(ReadAll("/proc/" + std::to_string(m_pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + 8);
        }
        return 0;
    }
    // Types line every second until the program ends; its exit code (-1:
    // killed after seconds).
    int EndWith(const std::string& line, int seconds) {
        int status = 0;
        for (int i = 0; i < seconds * 10; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The process is collected and its number may be given to another one, so the
                // destructor must not wait for it or kill it.
                m_pid = 0;
                // A program ended by a signal gives 128 plus the signal's number, such as 137 for
                // SIGKILL (9).
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (i % 10 == 0) Type(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // m_pid is kept, so the kill itself happens in the destructor.
        return -1;
    }

private:
    std::string m_folder;
    pid_t m_pid = -1;
    int m_input = -1;
};

// Builds the engine's script file. channels is the number for each worker, so 8 and 125 make 1,000
// in all. The receiver part always waits for calls; sender decides whether the sender part places
// them or waits too. extra is put among the properties as it stands.
std::string Script(const std::string& architecture, int workers, int channels, bool sender,
                   const std::string& extra) {
    const std::string calls = "<NOOP Label=\"BROXStartCall\"/>"
                              "<MAKECALL Ani=\"1\" Dnis=\"2\" Timeout=\"100\"/>"
                              "<PLAY-MESSAGE Message=\"hello\" Timeout=\"100\"/>"
                              "<HANGUP Timeout=\"100\"/>"
                              "<NOOP Label=\"BROXEndCall\"/>";
    const std::string waiting = "<NOOP Label=\"BROXStartCall\"/><WAITCALL Timeout=\"0\"/>"
                                "<NOOP Label=\"BROXEndCall\"/>";
    return "<?xml version=\"1.0\"?>\n<BROXScript><Properties>"
           "<Instance Name=\"classload\"/><UseArchitecture Value=\"" + architecture + "\"/>"
           "<Class Configuration=\"load\"/>"
           "<NumberOfThreads Value=\"" + std::to_string(workers) + "\"/>"
           "<NumberOfChannels Value=\"" + std::to_string(channels) + "\"/>"
           "<TimeoutGranularity Value=\"1\"/><LogLevel Value=\"Warning\"/>" + extra +
           "<MaxErrorsAllowed Value=\"100000000\"/><MaxErrorsAllowedPerChan Value=\"10000000\"/>"
           "</Properties><CallScripts><Sender>" + (sender ? calls : waiting) +
           "</Sender><Receiver>" + waiting + "</Receiver></CallScripts></BROXScript>\n";
}

// The name "load" must match the Class Configuration in Script and the argument given to
// classhost.
std::string LayerConfig(const std::string& sim) {
    return "<ClassConfig><Configuration Name=\"load\"><Log Level=\"Warning\"/>" + sim +
           "<Services><Lines Instance=\"lines\" CallControl=\"classsim\"/></Services>"
           "</Configuration></ClassConfig>\n";
}

// Takes the sample at the rank rounded down, without interpolation, and leaves the caller's vector
// sorted. With 10 samples, p = 0.99 gives 0.99 * 9 = 8.91, so index 8, the ninth smallest. p must
// lie between 0 and 1; no samples give 0.
double Percentile(std::vector<int32_t>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))]);
}

// The result of one RunCalls. The times and switches cover the span from "start" to "stop", while
// calls is read from the engine's last output. ok stays false until that count was found, and the
// zeros of a failed run are guarded against where they would be divisors.
struct Figures {
    long calls = 0;
    double seconds = 0;
    double cpu = 0;
    std::map<std::string, double> cpuByThread;  // by thread name, during the run
    long voluntary = 0;
    long involuntary = 0;
    int exitCode = 0;
    bool ok = false;
};

std::string MakeFolder(const char* name) {
    std::string pattern = std::string("/tmp/class-load-") + name + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // null character.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    const std::string folder = mkdtemp(text.data());
    std::filesystem::create_directories(folder + "/scripts");
    std::filesystem::create_directories(folder + "/logs");
    return folder;
}

// Runs the calling script for seconds after "start"; calls counted by the
// engine's own call numbers at its exit.
Figures RunCalls(const std::string& bin, const std::string& architecture, const std::string& sim,
                 const std::string& extra, int workers, int channels, int seconds, const std::string& probe) {
    Figures figures;
    const std::string folder = MakeFolder(architecture.c_str());
    WriteFile(folder + "/class.xml", LayerConfig(sim));
    WriteFile(folder + "/scripts/load.xml", Script(architecture, workers, channels, true, extra));
    {
        // The inner block ends the engine, through Child's destructor, before the folder it runs
        // in is removed.
        Child brox(folder, {bin + "/brox", "-s", "-f", "load.xml"}, probe);
        if (!brox.WaitOutput("Ready to start", 300)) {
            fprintf(stderr, "%s: the engine did not get ready:\n%s\n", architecture.c_str(), brox.Output().c_str());
            return figures;
        }
        // The starting values are taken once the engine is ready, so its start-up is not charged
        // to the calls.
        const double cpuBefore = brox.CpuSeconds();
        const auto switchesBefore = brox.Switches();
        const auto threadsBefore = brox.CpuByThreadName();
        const auto started = Clock::now();
        brox.Type("start\n");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        brox.Type("stop\n");
        // Everything below, up to the switches, is read before EndWith: once the engine is
        // collected its /proc entries are gone.
        figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        figures.cpu = brox.CpuSeconds() - cpuBefore;
        figures.cpuByThread = brox.CpuByThreadName();
        // A thread name seen only before the start is added here with a negative value; Load
        // leaves such entries out when it prints.
        for (const auto& [name, before] : threadsBefore) figures.cpuByThread[name] -= before;
        const auto switchesAfter = brox.Switches();
        figures.voluntary = switchesAfter.first - switchesBefore.first;
        figures.involuntary = switchesAfter.second - switchesBefore.second;
        figures.exitCode = brox.EndWith("exit\n", 120);
        const std::string out = brox.Output();
        // The output is searched after the engine's end, when its last line has been written. 16
        // is the length of the searched text, so "User exit after 1200" gives 1,200 calls.
        const size_t at = out.find("User exit after ");
        if (at != std::string::npos) figures.calls = atol(out.c_str() + at + 16);
        figures.ok = at != std::string::npos;
        if (!figures.ok) fprintf(stderr, "%s: no call count:\n%s\n", architecture.c_str(), out.c_str());
    }
    std::filesystem::remove_all(folder);
    return figures;
}

int Load(const std::string& bin, int workers, int channels, int seconds) {
    // The process number keeps two runs at the same time from sharing a probe file. A file left
    // under the same name is removed first, so its samples cannot mix with the new ones.
    const std::string probe = "/tmp/class-load-probe-" + std::to_string(getpid());
    std::filesystem::remove(probe);
    const Figures layer =
        RunCalls(bin, "class", "<Sim AnswerDelay=\"20\" PlayDelay=\"50\" DropDelay=\"5\"/>", "", workers, channels,
                 seconds, probe);
    // Runs after the first engine has ended, so the two do not compete for the CPU. The empty
    // probe leaves the variable unset by Child.
    const Figures sim = RunCalls(bin, "sim", "", "<SimDelay Value=\"25\"/>", workers, channels, seconds, "");
    std::vector<int32_t> samples;
    {
        const std::string bytes = ReadAll(probe);
        // The probe file is a plain row of 32-bit integers. The division drops an incomplete last
        // one: 10 bytes give 2 samples. A missing file gives none, and both percentiles print as
        // 0.
        samples.resize(bytes.size() / sizeof(int32_t));
        if (!samples.empty()) memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int32_t));
        std::filesystem::remove(probe);
    }
    auto print = [&](const char* name, const Figures& f) {
        const double rate = f.seconds > 0 ? static_cast<double>(f.calls) / f.seconds : 0;
        // For example, 2.5 CPU seconds for 5,000 calls are 0.5 per 1,000. The value is also what
        // the lambda returns for the ratio below.
        const double perThousand = f.calls > 0 ? f.cpu * 1000.0 / static_cast<double>(f.calls) : 0;
        printf("%-9s %d workers x %d channels: %ld calls in %.1f s = %.0f calls/s; CPU %.2f s (%.2f cores), "
               "%.3f CPU s per 1,000 calls; exit %d\n",
               name, workers, channels, f.calls, f.seconds, rate, f.cpu, f.seconds > 0 ? f.cpu / f.seconds : 0,
               perThousand, f.exitCode);
        // Without calls the divisor is 1, so the per-call lines show the totals of the run.
        const double calls = f.calls > 0 ? static_cast<double>(f.calls) : 1.0;
        printf("%-9s context switches per call: %.1f voluntary, %.1f involuntary\n", name,
               static_cast<double>(f.voluntary) / calls, static_cast<double>(f.involuntary) / calls);
        std::string byThread;
        for (const auto& [thread, cpu] : f.cpuByThread) {
            if (cpu <= 0) continue;
            char item[96];
            // CPU seconds become microseconds per call: 0.5 s over 5,000 calls prints as 100.0.
            // The separator is left out before the first item.
            snprintf(item, sizeof(item), "%s%s %.1f", byThread.empty() ? "" : ", ", thread.c_str(),
                     cpu * 1e6 / calls);
            byThread += item;
        }
        printf("%-9s CPU us per call by thread name: %s\n", name, byThread.c_str());
        return perThousand;
    };
    const double layerCost = print("lom_class", layer);
    const double simCost = print("lom_sim", sim);
    // Both costs are per 1,000 calls, so the factor cancels and the ratio is also that per call.
    printf("CPU per call, lom_class / lom_sim: %.2f\n", simCost > 0 ? layerCost / simCost : 0);
    printf("layer event raised -> engine's next request on the channel: p50 %.0f us, p99 %.0f us (%zu samples)\n",
           Percentile(samples, 0.5), Percentile(samples, 0.99), samples.size());
    // Success depends on both engines having reported a call count. Their exit codes are printed
    // but do not change the result.
    return layer.ok && sim.ok ? 0 : 1;
}

// Measures classhost and then brox, each in its own block, so the first program is gone before the
// second one starts. A failure of the first does not keep the second from running.
int Idle(const std::string& bin, int channels, int seconds) {
    bool ok = true;
    {
        const std::string folder = MakeFolder("host");
        WriteFile(folder + "/class.xml", LayerConfig("<Sim OfferDelay=\"-1\"/>"));
        Child host(folder, {bin + "/classhost", "load", std::to_string(channels)});
        // The host is up once it reads commands: an unknown one answers.
        host.Type("nosuch 1\n");
        if (!host.WaitOutput("error:", 300)) {
            fprintf(stderr, "classhost did not start:\n%s\n", host.Output().c_str());
            ok = false;
        } else {
            // Lets the work of starting settle, so that the measured span holds idle time only.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const double before = host.CpuSeconds();
            const auto started = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double cpu = host.CpuSeconds() - before;
            const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
            const long rss = host.RssKb();
            // CPU is a share of one core: 0.05 s in 10 s prints as 0.50%. The memory per channel
            // is that of the whole process divided by the channels, so it includes the fixed part
            // and falls as channels are added.
            printf("classhost %d idle channels: CPU %.2f%% of one core; RSS %ld kB (%.1f kB per channel), %d threads\n",
                   channels, cpu * 100.0 / elapsed, rss, static_cast<double>(rss) / channels, host.Threads());
            // The end of input is the signal to finish here; the empty line given to EndWith adds
            // nothing, and its loop only waits.
            host.CloseInput();
            const int code = host.EndWith("", 60);
            if (code != 0) {
                printf("classhost exit %d\n", code);
                ok = false;
            }
        }
        std::filesystem::remove_all(folder);
    }
    {
        const std::string folder = MakeFolder("idle");
        WriteFile(folder + "/class.xml", LayerConfig("<Sim OfferDelay=\"-1\"/>"));
        // One worker for each 100 channels, from 1 to 8: 50 channels give 1, 250 give 2, and 1,000
        // give 8 with 125 channels each.
        const int workers = std::max(1, std::min(8, channels / 100));
        WriteFile(folder + "/scripts/load.xml", Script("class", workers, channels / workers, false, ""));
        Child brox(folder, {bin + "/brox", "-r", "-f", "load.xml"});
        if (!brox.WaitOutput("Started receiver", 300)) {
            fprintf(stderr, "brox did not start:\n%s\n", brox.Output().c_str());
            ok = false;
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double before = brox.CpuSeconds();
            const auto started = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double cpu = brox.CpuSeconds() - before;
            const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
            const long rss = brox.RssKb();
            printf("brox+lom_class %d x %d idle channels: CPU %.2f%% of one core; RSS %ld kB (%.1f kB per channel), "
                   "%d threads\n",
                   workers, channels / workers, cpu * 100.0 / elapsed, rss,
                   static_cast<double>(rss) / (workers * (channels / workers)), brox.Threads());
            brox.Type("stop\n");
            const int code = brox.EndWith("exit\n", 120);
            // This exit code is only reported, while one other than 0 from classhost makes the
            // mode fail.
            printf("brox exit %d\n", code);
        }
        std::filesystem::remove_all(folder);
    }
    return ok ? 0 : 1;
}

int Usage(const char* name) {
    fprintf(stderr,
            "usage: %s BINDIR load [workers] [channels] [seconds]\n"
            "       %s BINDIR idle [channels] [seconds]\n",
            name, name);
    // 2 tells wrong arguments apart from the 1 of a failed measurement.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage(argv[0]);
    // Typing to a program that has ended would otherwise end this one. The programs started by
    // Child inherit the setting through exec.
    signal(SIGPIPE, SIG_IGN);
    // Child changes the folder before execv, so a relative path would no longer lead to the
    // programs.
    const std::string bin = std::filesystem::absolute(argv[1]).string();
    const std::string mode = argv[2];
    // Arguments are taken by position, so a later one can be given only with those before it. Text
    // that is no number counts as 0, not as the default.
    auto arg = [&](int index, int fallback) { return argc > index ? atoi(argv[index]) : fallback; };
    if (mode == "load") return Load(bin, arg(3, 8), arg(4, 125), arg(5, 10));
    if (mode == "idle") return Idle(bin, arg(3, 1000), arg(4, 10));
    return Usage(argv[0]);
}
