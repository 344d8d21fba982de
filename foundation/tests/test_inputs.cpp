// Command inputs: console lines through a pseudo-terminal (the portable
// console input, and a screen input handler in a child process whose
// standard input is the terminal), and UDP commands over loopback to the
// command input handler and the UDP communicator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "TarnCommandInputHandler.h"
#include "TarnCounter.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnScreenInputHandler.h"
#include "TarnUdpCommunicator.h"
#include "TestSupport.h"
#include "platform/ConsoleInput.h"
#include "platform/ModuleLoader.h"

extern char** environ;

namespace {

using vesk::test::Count;
using vesk::test::Eventually;

using tarn::plat::ConsoleInput;
using vesk::test::ReadFile;

void WriteAll(int fd, const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
}

// ---- The screen input handler's child process ---------------------------
//
// Started by ScreenInput.KeyboardLinesThroughATerminal with a terminal as
// its standard input and output, before the test framework would start.
// It runs a TarnScreenInputHandler, prints what the handler gets, and once
// the input has ended checks that the handler keeps running without
// polling, then stops it.

constexpr const char* kChildVariable = "VESK_INPUTS_CHILD";

void Say(const std::string& text) {
    std::string line = text + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(3);
}

void PrintCommand(const std::string& command) { Say("HANDLER '" + command + "'"); }

int RunScreenChild() {
    TarnGlobals::InitStatic();
    ConsoleInput& console = ConsoleInput::Standard();
    int failures = 0;
    {
        TarnScreenInputHandler handler(nullptr);
        handler.RegisterCommandHandler(PrintCommand);
        handler.Run();
        Say("READY");
        if (!Eventually([&] { return console.Ended(); })) {
            Say("FAIL input never ended");
            return 1;
        }
        // The loop goes on, idle: more passes, no more polls of the input.
        const uint64_t polls = console.PollCount();
        const uint64_t loops = handler.GetLoopCount();
        if (!Eventually([&] { return handler.GetLoopCount() >= loops + 3; })) ++failures, Say("FAIL loop stopped");
        if (console.PollCount() != polls) ++failures, Say("FAIL still polling");
        if (handler.IsEnded()) ++failures, Say("FAIL handler ended by itself");
        Say("ENDED commands " + std::to_string(handler.GetCommandCount()) + " objects " +
            std::to_string(TarnCounter::GetCount("Tarn-Screen-Input-Handler")));
        handler.StopAndWait();
        if (!handler.IsEnded()) ++failures, Say("FAIL handler did not stop");
    }
    Say(failures == 0 ? "CHILD OK" : "CHILD FAILED");
    return failures == 0 ? 0 : 1;
}

// The child never reaches the test framework.
[[maybe_unused]] const bool g_IsChild = [] {
    const char* role = std::getenv(kChildVariable);
    if (role == nullptr || std::strcmp(role, "screen") != 0) return false;
    const int rc = RunScreenChild();
    std::fflush(nullptr);
    _exit(rc);
}();

// ---- Console input --------------------------------------------------------

// A pseudo-terminal in its default (canonical) mode: the test types on the
// master side, the console input reads the slave side.
class Terminal {
public:
    Terminal() {
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) m_master = m_slave = -1;
    }
    ~Terminal() {
        CloseMaster();
        if (m_slave >= 0) ::close(m_slave);
    }
    void CloseMaster() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }
    int master() const { return m_master; }
    int slave() const { return m_slave; }

private:
    int m_master = -1;
    int m_slave = -1;
};

std::vector<std::string> Drain(ConsoleInput& input) {
    std::vector<std::string> lines;
    std::string line;
    while (input.ReadLine(line)) lines.push_back(line);
    return lines;
}

// The next line, waiting for the terminal to pass it on.
std::string NextLine(ConsoleInput& input) {
    std::string line = "<none>";
    Eventually([&] { return input.ReadLine(line); });
    return line;
}

TEST(ConsoleInput, TakesWholeLinesFromATerminalInCanonicalMode) {
    Terminal terminal;
    ASSERT_GE(terminal.slave(), 0);
    termios before{};
    ASSERT_EQ(0, tcgetattr(terminal.slave(), &before));
    ASSERT_TRUE(before.c_lflag & ICANON);
    ConsoleInput input(terminal.slave());

    // Enter (a carriage return) and a line feed alone both end a line.
    WriteAll(terminal.master(), "load x\r");
    EXPECT_EQ("load x", NextLine(input));
    WriteAll(terminal.master(), "load y\n");
    EXPECT_EQ("load y", NextLine(input));

    // A line being typed is not handed over, and the terminal's own editing
    // (erase) applies before the line arrives.
    WriteAll(terminal.master(), "stat");
    std::string line;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(input.ReadLine(line)) << line;
    WriteAll(terminal.master(), std::string("ux") + static_cast<char>(before.c_cc[VERASE]) + "s\r");
    EXPECT_EQ("status", NextLine(input));

    // Two lines typed between two reads come one per call.
    WriteAll(terminal.master(), "one\rtwo\r");
    EXPECT_EQ("one", NextLine(input));
    EXPECT_EQ("two", NextLine(input));

    // The terminal was left in canonical mode.
    termios after{};
    ASSERT_EQ(0, tcgetattr(terminal.slave(), &after));
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_EQ(before.c_lflag, after.c_lflag);

    // End of input (Ctrl+D at the start of a line) stops the polling for good.
    WriteAll(terminal.master(), std::string(1, static_cast<char>(before.c_cc[VEOF])));
    ASSERT_TRUE(Eventually([&] {
        input.ReadLine(line);
        return input.Ended();
    }));
    const uint64_t polls = input.PollCount();
    WriteAll(terminal.master(), "late\r");
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(input.ReadLine(line));
    EXPECT_EQ(polls, input.PollCount());
}

TEST(ConsoleInput, ATerminalThatHangsUpEndsTheInput) {
    Terminal terminal;
    ASSERT_GE(terminal.slave(), 0);
    ConsoleInput input(terminal.slave());
    WriteAll(terminal.master(), "last\r");
    EXPECT_EQ("last", NextLine(input));
    terminal.CloseMaster();
    std::string line;
    ASSERT_TRUE(Eventually([&] {
        input.ReadLine(line);
        return input.Ended();
    }));
}

// Piped or redirected input: the data comes in arbitrary pieces.
TEST(ConsoleInput, SplitsPipedInputIntoLines) {
    const std::string longest(ConsoleInput::kMaxLine, 'x');
    const std::string tooLong(ConsoleInput::kMaxLine + 5, 'x');
    const struct {
        std::string data;
        std::vector<std::string> lines;
        uint64_t discarded;
    } cases[] = {
        {"one\r\ntwo\n\nthree\rfour", {"one", "two", "", "three", "four"}, 0},
        {"\r\n\r\n", {"", ""}, 0},
        {"no ending", {"no ending"}, 0},
        {longest + "\n", {longest}, 0},
        // A line over the limit goes whole: its tail never becomes a line.
        {tooLong + "\nnext\n", {"next"}, 1},
        {std::string(ConsoleInput::kMaxLine, '#') + "status\r\nstop\n", {"stop"}, 1},
        {tooLong + "\n" + tooLong + "\r" + tooLong, {}, 3},
        {"", {}, 0},
    };
    for (const auto& entry : cases) {
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        ConsoleInput input(fds[0]);
        // A carriage return at the end of one piece and the line feed at
        // the start of the next still end one line.
        const size_t half = entry.data.size() / 2;
        WriteAll(fds[1], entry.data.substr(0, half));
        std::vector<std::string> lines = Drain(input);
        WriteAll(fds[1], entry.data.substr(half));
        ::close(fds[1]);
        ASSERT_TRUE(Eventually([&] {
            for (const std::string& line : Drain(input)) lines.push_back(line);
            return input.Ended();
        }));
        EXPECT_EQ(entry.lines, lines) << entry.data.substr(0, 40);
        EXPECT_EQ(entry.discarded, input.TakeDiscarded()) << entry.data.substr(0, 40);
        EXPECT_EQ(0u, input.TakeDiscarded());
        ::close(fds[0]);
    }
}

TEST(ConsoleInput, NoConsoleEndsAtOnceWithoutReading) {
    // Standard input from /dev/null (as under CI): ended by the first read.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ConsoleInput fromNull(null);
    std::string line;
    EXPECT_FALSE(fromNull.ReadLine(line));
    EXPECT_TRUE(fromNull.Ended());
    const uint64_t polls = fromNull.PollCount();
    for (int i = 0; i < 10; ++i) fromNull.ReadLine(line);
    EXPECT_EQ(polls, fromNull.PollCount());
    ::close(null);

    // No descriptor at all: never polled.
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    ::close(fds[0]);
    ::close(fds[1]);
    ConsoleInput closed(fds[0]);
    EXPECT_FALSE(closed.ReadLine(line));
    EXPECT_TRUE(closed.Ended());
    EXPECT_EQ(0u, closed.PollCount());

    // A socket in the place of the console (standard input was closed and
    // the number handed on) is never read.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    WriteAll(fds[1], "not for the console\n");
    ConsoleInput socket(fds[0]);
    EXPECT_FALSE(socket.ReadLine(line));
    EXPECT_TRUE(socket.Ended());
    EXPECT_EQ(0u, socket.PollCount());
    char byte = 0;
    EXPECT_EQ(1, ::recv(fds[0], &byte, 1, MSG_DONTWAIT));
    ::close(fds[0]);
    ::close(fds[1]);
}

// ---- The screen input handler on a real terminal --------------------------

// Reads what a child writes on its terminal.
class ChildTerminal {
public:
    explicit ChildTerminal(int master) : m_master(master) {}
    // True once the text has appeared (20 s bound).
    bool WaitFor(const std::string& text) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_output.find(text) == std::string::npos) {
            if (m_closed || std::chrono::steady_clock::now() > limit) return false;
            pollfd entry{m_master, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            char buffer[1024];
            const ssize_t got = ::read(m_master, buffer, sizeof buffer);
            if (got > 0) {
                m_output.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                m_closed = true;  // the child has gone (EIO)
            }
        }
        return true;
    }
    const std::string& output() const { return m_output; }

private:
    int m_master;
    std::string m_output;
    bool m_closed = false;
};

TEST(ScreenInput, KeyboardLinesThroughATerminal) {
    const std::string program = tarn::plat::ExecutableFolder() + "/foundation_test_inputs";
    const std::string variable = std::string(kChildVariable) + "=screen";
    std::vector<char*> env;
    for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execve(program.c_str(), argv, env.data());
        _exit(127);
    }
    ChildTerminal terminal(master);
    const bool typed = [&] {
        if (!terminal.WaitFor("READY")) return false;
        // Enter on a terminal sends a carriage return.
        if (::write(master, "load x\r", 7) != 7 || !terminal.WaitFor("HANDLER 'load x'")) return false;
        if (::write(master, "load y\n", 7) != 7 || !terminal.WaitFor("HANDLER 'load y'")) return false;
        // Ctrl+D at the start of a line: end of input.
        return ::write(master, "\x04", 1) == 1 && terminal.WaitFor("CHILD ");
    }();
    if (!typed) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    terminal.WaitFor("\x01");  // the rest of the output
    ::close(master);
    const std::string& output = terminal.output();
    ASSERT_TRUE(typed) << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(2u, Count(output, "HANDLER '")) << output;
    EXPECT_NE(std::string::npos, output.find("ENDED commands 2 objects 1")) << output;
    EXPECT_NE(std::string::npos, output.find("CHILD OK")) << output;
}

// ---- UDP inputs -----------------------------------------------------------

class InputsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TarnGlobals::InitStatic(); }
};
const auto* const g_Environment = ::testing::AddGlobalTestEnvironment(new InputsEnvironment);

// A UDP socket on the loopback; port 0 takes any free port.
class UdpSocket {
public:
    explicit UdpSocket(uint16_t port = 0, bool any = false) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~UdpSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    uint16_t port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    bool SendTo(uint16_t port, const std::string& text) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
               static_cast<ssize_t>(text.size());
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// A port that was free a moment ago.
uint16_t FreePort() { return UdpSocket().port(); }

// What the handlers were given.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> items;  // text, sender

    void Add(std::string text, std::string sender) {
        std::lock_guard<std::mutex> guard(mutex);
        items.emplace_back(std::move(text), std::move(sender));
    }
    std::vector<std::pair<std::string, std::string>> Take() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::pair<std::string, std::string>> taken;
        taken.swap(items);
        return taken;
    }
    size_t Size() {
        std::lock_guard<std::mutex> guard(mutex);
        return items.size();
    }
};
Received g_Received;

void CommandHandler(std::string command, std::string sender) { g_Received.Add(std::move(command), std::move(sender)); }
void PacketHandler(const std::string& packet) { g_Received.Add(packet, std::string()); }
void OtherCommandHandler(std::string, std::string) {}

// The text a thread wrote to its log after the moment it was made.
class LogWatch {
public:
    explicit LogWatch(TarnThread& thread) : m_path(thread.GetLog()->GetFilename()) {}
    void Mark() { m_offset = ReadFile(m_path).size(); }
    std::string Text() const {
        const std::string text = ReadFile(m_path);
        return text.size() > m_offset ? text.substr(m_offset) : std::string();
    }
    bool WaitFor(const std::string& piece) const {
        return Eventually([&] { return Text().find(piece) != std::string::npos; });
    }

private:
    std::string m_path;
    size_t m_offset = 0;
};

TEST(CommandInputHandler, HandsCommandsAndSenderToTheHandler) {
    g_Received.Take();
    const uint16_t port = FreePort();
    TarnCommandInputHandler input("cmd-input-serve", port, nullptr);
    LogWatch log(input);
    input.RegisterCmdHandler(CommandHandler);
    input.Run();
    ASSERT_TRUE(Eventually([&] { return input.GetSocket() != TARN_INVALID_SOCKET; }));
    EXPECT_TRUE(log.WaitFor("CHDR: up, listening on " + std::to_string(port) + ", socket "));

    UdpSocket client;
    ASSERT_TRUE(client.SendTo(port, "load x"));
    ASSERT_TRUE(client.SendTo(port, "status 7"));
    ASSERT_TRUE(Eventually([] { return g_Received.Size() == 2; }));
    const auto items = g_Received.Take();
    EXPECT_EQ((std::pair<std::string, std::string>("load x", "127.0.0.1")), items[0]);
    EXPECT_EQ((std::pair<std::string, std::string>("status 7", "127.0.0.1")), items[1]);
    EXPECT_EQ(2u, input.GetCommandCount());
    EXPECT_TRUE(log.WaitFor("Got command 'status 7' from '127.0.0.1'"));

    // Without a handler a command is logged and dropped (unregistering
    // clears the handler whatever function is named).
    input.UnregisterCmdHandler(OtherCommandHandler);
    ASSERT_TRUE(client.SendTo(port, "ping"));
    EXPECT_TRUE(log.WaitFor("Got command 'ping' from '127.0.0.1'"));
    EXPECT_EQ(0u, g_Received.Size());
    EXPECT_EQ(2u, input.GetCommandCount());

    input.StopAndWait();
    EXPECT_TRUE(input.IsEnded());
    EXPECT_TRUE(log.WaitFor("CHDR: exiting."));
}

TEST(CommandInputHandler, APortItCannotOpenIsRetriedUntilStopped) {
    UdpSocket holder(0, true);  // the port taken by someone else
    ASSERT_GE(holder.fd(), 0);
    const struct {
        unsigned port;
        int error;
    } cases[] = {
        {holder.port(), EADDRINUSE},
        {0, EINVAL},
        {70000, EINVAL},
    };
    for (const auto& entry : cases) {
        LogCapture capture("cmd-input-retry");
        auto input = std::make_unique<TarnCommandInputHandler>("cmd-input-retry-" + std::to_string(entry.port),
                                                               entry.port, nullptr);
        LogWatch log(*input);
        input->RegisterCmdHandler(CommandHandler);
        input->Run();
        const std::string warning =
            "Unable to listen on " + std::to_string(entry.port) + " (" + std::to_string(entry.error) + "), will retry";
        EXPECT_TRUE(log.WaitFor(warning)) << log.Text();
        EXPECT_TRUE(capture.Contains("while at 'TarnCommandInputHandler::MainLoop - OpeningListener'"))
            << capture.Text();
        // A stop request ends the retry wait (of 5 s) at once.
        EXPECT_EQ(CRV_PENDING, input->StopAndWait());
        EXPECT_TRUE(input->IsEnded());
        EXPECT_EQ(TARN_INVALID_SOCKET, input->GetSocket());
        const std::string text = log.Text();
        EXPECT_EQ(1u, Count(text, warning)) << text;
        EXPECT_EQ(std::string::npos, text.find("CHDR: up")) << text;
        EXPECT_NE(std::string::npos, text.find("CHDR: exiting.")) << text;
        EXPECT_EQ(std::string::npos, text.find("did not end on time")) << text;
        input.reset();
    }
}

TEST(UdpCommunicator, HandsPacketsToTheHandler) {
    g_Received.Take();
    const uint16_t port = FreePort();
    TarnUdpCommunicator input(port, nullptr);
    LogWatch log(input);
    ASSERT_NE(TARN_INVALID_SOCKET, input.GetSocket());
    EXPECT_NE(std::string::npos, ReadFile(input.GetLog()->GetFilename())
                                     .find("Opened listener on " + std::to_string(port) + " for passthrough"));
    log.Mark();
    input.RegisterCommandHandler(PacketHandler);
    input.Run();
    EXPECT_TRUE(log.WaitFor("Starting main loop"));

    UdpSocket client;
    const std::string big(3000, 'b');  // longer than a packet: cut to 2000 bytes
    ASSERT_TRUE(client.SendTo(port, "play file.wav"));
    ASSERT_TRUE(client.SendTo(port, big));
    ASSERT_TRUE(Eventually([] { return g_Received.Size() == 2; }));
    const auto items = g_Received.Take();
    EXPECT_EQ("play file.wav", items[0].first);
    EXPECT_EQ(std::string(TarnUdpCommunicator::kMaxPacket, 'b'), items[1].first);
    EXPECT_EQ(2u, input.GetCommandCount());
    EXPECT_TRUE(log.WaitFor("Got 13 - 'play file.wav' from '127.0.0.1'"));
    EXPECT_TRUE(log.WaitFor("Handling 'play file.wav' from '127.0.0.1'"));

    input.UnregisterPacketHandler();
    ASSERT_TRUE(client.SendTo(port, "dropped"));
    EXPECT_TRUE(log.WaitFor("No handler for request from '127.0.0.1'"));
    EXPECT_EQ(0u, g_Received.Size());

    input.StopAndWait();
    EXPECT_TRUE(input.IsEnded());
    EXPECT_TRUE(log.WaitFor("Ending main loop"));
}

TEST(UdpCommunicator, APortAlreadyTakenEndsTheThreadAtOnce) {
    UdpSocket holder(0, true);
    ASSERT_GE(holder.fd(), 0);
    TarnUdpCommunicator input(holder.port(), nullptr);
    LogWatch log(input);
    EXPECT_EQ(TARN_INVALID_SOCKET, input.GetSocket());
    EXPECT_NE(std::string::npos, ReadFile(input.GetLog()->GetFilename())
                                     .find("!Unable to open listener on port " + std::to_string(holder.port())));
    log.Mark();
    input.RegisterCommandHandler(PacketHandler);
    input.Run();
    // The thread ends by itself, without a stop request.
    ASSERT_TRUE(Eventually([&] { return input.IsEnded(); }));
    EXPECT_FALSE(input.IsStopRequested());
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("Unable to open listener, will not run")) << text;
    EXPECT_EQ(std::string::npos, text.find("Starting main loop")) << text;
}

}  // namespace
