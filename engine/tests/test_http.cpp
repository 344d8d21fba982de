// The HTTP status server's pieces: request cutting (table), paths and
// their refusals, multipart uploads as curl and browsers send them, the
// template expansion and data tokens, and a live server on 127.0.0.1
// where one silent client does not hold up the others.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FramingCases.h"
#include "HttpRequest.h"
#include "InfoRequest.h"
#include "ScriptRig.h"
#include "Wserver.h"

namespace {

TEST(HttpRequestParse, RequestsAreCutAtTheBlankLineAndByContentLength) {
    using S = HttpRequest::Status;
    struct Case {
        std::string bytes;
        S status;
        std::string method, target, body;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.0\r\n\r\n", S::Complete, "get", "/", ""},
        {"GET /a.html?cmd=status HTTP/1.1\r\nHost: x\r\n\r\n", S::Complete, "get", "/a.html?cmd=status", ""},
        {"GET / HTTP/1.0\r\nHost: x\r\n", S::NeedMore, "", "", ""},
        {"POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", S::NeedMore, "post", "/u", ""},
        {"POST /u HTTP/1.1\r\ncontent-length: 5\r\n\r\nabcdeXYZ", S::Complete, "post", "/u", "abcde"},
        {"GET /\r\n\r\n", S::Bad, "", "", ""},                         // two words
        {"GET  / HTTP/1.0\r\n\r\n", S::Bad, "", "", ""},               // an empty word
        {"GET / HTTP/1.0 x\r\n\r\n", S::Bad, "", "", ""},              // four words
        {"GET / FTP/1.0\r\n\r\n", S::Bad, "", "", ""},                 // not HTTP
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", S::Bad, "", "", ""},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", S::Bad, "", "", ""},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", S::Bad, "", "", ""},
        {"GET /" + std::string(HttpRequest::kMaxHead, 'a'), S::Bad, "", "", ""},  // no end of head in bounds
    };
    for (const Case& c : cases) {
        HttpRequest request;
        SCOPED_TRACE(c.bytes.substr(0, 60));
        EXPECT_EQ(request.Parse(c.bytes), c.status);
        if (c.status != S::Complete) continue;
        EXPECT_EQ(request.m_sMethod, c.method);
        EXPECT_EQ(request.m_sTarget, c.target);
        EXPECT_EQ(request.m_sBody, c.body);
    }
}

// The cases every length-framed protocol is read against; a connection
// carries one request, so only the first message of each counts.
TEST(HttpRequestParse, SharedFramingCases) {
    using S = HttpRequest::Status;
    for (const vesk::test::FramingCase& c :
         vesk::test::FramingCases("POST /u HTTP/1.1", "Content-Length", HttpRequest::kMaxBody)) {
        std::string received;
        S status = S::NeedMore;
        HttpRequest request;
        for (const std::string& read : c.reads) {
            received += read;
            request = HttpRequest();
            status = request.Parse(received);
            if (status != S::NeedMore) break;
        }
        EXPECT_EQ(status, c.refused ? S::Bad : c.messages.empty() ? S::NeedMore : S::Complete) << c.name;
        if (status == S::Bad) {
            EXPECT_FALSE(request.m_sRefusal.empty()) << c.name;
        }
        if (status != S::Complete) continue;
        const std::string& first = c.messages.front();
        EXPECT_EQ(request.m_sBody, first.substr(first.find("\r\n\r\n") + 4)) << c.name;
    }
}

TEST(HttpRequestParse, PathsNeverLeaveTheWebFolder) {
    struct Case {
        std::string path;
        bool refused;
        std::string name;
    };
    const Case cases[] = {
        {"/", false, "index.html"},
        {"", false, "index.html"},
        {"/stats.html", false, "stats.html"},
        {"/sub/", false, "sub/index.html"},
        {"/a%20b.txt", false, "a b.txt"},
        {"/..", true, ""},
        {"/../etc/passwd", true, ""},
        {"/%2e%2e/%2E%2E/etc/passwd", true, ""},
        {"/x/..%5c..%5csecret", true, ""},
        {"/a%00.html", true, ""},
        {"/..hidden", false, "..hidden"},  // only a whole ".." segment climbs
    };
    for (const Case& c : cases) {
        bool refused = !c.refused;
        EXPECT_EQ(HttpRequest::SafeFileName(c.path, refused), c.name) << c.path;
        EXPECT_EQ(refused, c.refused) << c.path;
    }
    std::string path;
    std::map<std::string, std::string> query;
    HttpRequest::SplitTarget("/s.html?CMD=Status&x=1&flag", path, query);
    EXPECT_EQ(path, "/s.html");
    EXPECT_EQ(query["cmd"], "status");
    EXPECT_EQ(query["x"], "1");
    EXPECT_EQ(query.count("flag"), 1u);
}

TEST(HttpRequestParse, MultipartFilePart) {
    const std::string type = "multipart/form-data; boundary=------------------------abc123";
    const std::string d = "--------------------------abc123";
    const std::string binary("x\r\n--\0y", 7);
    struct Case {
        std::string contentType, body;
        bool ok;
        std::string name, data;
    };
    const std::vector<Case> cases = {
        // curl -F file=@dir/up.bin: the file is the last part.
        {type, d + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.bin\"\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n" + binary + "\r\n" + d + "--\r\n",
         true, "up.bin", binary},
        // A browser: a text field first, then the file; a quoted boundary; a Windows path.
        {"multipart/form-data; boundary=\"XyZ\"",
         "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"C:\\tmp\\a.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\nAAA\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f2\"; "
         "filename=\"b.txt\"\r\n\r\nBBB\r\n--XyZ--\r\n",
         true, "a.txt", "AAA"},
        // No file part; an unclosed part; no boundary; a name that climbs.
        {"multipart/form-data; boundary=q", "--q\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--q--\r\n",
         false, "", ""},
        {"multipart/form-data; boundary=q", "--q\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nv", false,
         "", ""},
        {"multipart/form-data", "--q\r\n", false, "", ""},
        {"multipart/form-data; boundary=q", "--q\r\nContent-Disposition: form-data; filename=\"x/..\"\r\n\r\nv\r\n--q--",
         false, "", ""},
    };
    for (const Case& c : cases) {
        std::string name;
        std::string data;
        SCOPED_TRACE(c.body.substr(0, 80));
        EXPECT_EQ(HttpRequest::ParseMultipart(c.contentType, c.body, name, data), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(data, c.data);
    }
}

// ---------------------------------------------------------------------------

class StatusPageTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        ScriptRig::SetUp();
        InfoRequest::ResetPeriods();
        Globals::m_Status = Globals::Running;
    }
    void TearDown() override {
        Globals::m_Status = Globals::Reloading;
        ScriptRig::TearDown();
    }
    // HttpPort: a free port of the system's (ctest runs tests side by side).
    static void UseFreePort() {
        const int port = vesk::test::FreeUdpTcpPort();
        ASSERT_GT(port, 0) << "no free port";
        g_pGlobals->SetConf("HttpPort", std::to_string(port));
    }
    // A live server on a free port whose web/index.html is page; null (with
    // a failure) when it did not start.
    std::unique_ptr<Wserver> StartServer(const std::string& page) {
        AddWorker(1);
        std::filesystem::create_directories("web");
        vesk::test::WriteFile("web/index.html", page);
        UseFreePort();
        bool ok = false;
        auto server = std::make_unique<Wserver>(ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(ok && server->Start());
        return ok ? std::move(server) : nullptr;
    }
};

TEST_F(StatusPageTest, TokensAndRepeatBlocks) {
    EXPECT_EQ(Wserver::GetToken("###$###GG.NAME"), "not loaded") << "no workers yet";
    AddWorker(1);
    Globals::m_Status = Globals::NotReady;
    EXPECT_EQ(Wserver::GetToken("###$###GG.NAME"), "not loaded") << "workers still being made";
    Globals::m_Status = Globals::Running;
    AddWorker(1);
    const struct {
        const char* page;
        const char* expanded;
    } rows[] = {
        {"<b>###$###GG.NAME </b>", "<b>rig</b>"},
        {"###$###GG.CALLS_PER_HOUR x", "no data yetx"},
        {"###$###XX.Y z", "Unknown data itemz"},
        {"[###$###GTDB<td>###$###TD(###$###GTDI ).NUMBER </td>###$###GTDE]", "[<td>1</td><td>2</td>]"},
        {"###$###GTIMDB never ###$###GTIMDE.", "."},  // no timers yet: no copies
        {"###$###GTDB unclosed", "Unknown data itemunclosed"},  // left alone, then read as a token
        {"tail ###$###GG.NAME", "tail ###$###GG.NAME"},  // a token without a blank ends the pass
        {"###$###GG.CALLS_PERIOD ###$###GG.CALLS_PERIOD ", "00"},
        {"###$###TD(7).NUMBER .", "."},  // no such worker
    };
    for (const auto& row : rows) EXPECT_EQ(Wserver::Preprocess(row.page), row.expanded) << row.page;

    // One copy per timer of the first worker's first channel.
    Channel(0, 0)->AddTimer("setup", 10, 0, 10);
    Channel(0, 0)->AddTimer("talk", 10, 0, 10);
    EXPECT_EQ(Wserver::Preprocess("###$###GTIMDB[###$###TIMD(0,###$###GTIMDI ).NAME ]###$###GTIMDE."),
              "[setup][talk].");

    // The application's I/O figures, once the run has its first call.
    EXPECT_EQ(Wserver::GetToken("###$###GG.IO"), "no data yet");
    ThreadABC::m_nFirstCallTime = tarn::plat::Clock::WallSeconds();
    EXPECT_EQ(Wserver::GetToken("###$###GG.IO"), "") << "no application figures";
    Globals::SetIoCallback([] { return std::string("IO: In 1, Out 2, 3 K/sec."); });
    EXPECT_EQ(Wserver::GetToken("###$###GG.IO"), "IO: In 1, Out 2, 3 K/sec.");
    Globals::SetIoCallback(nullptr);
    ThreadABC::m_nFirstCallTime = 0;

    Globals::m_Status = Globals::Stopping;
    EXPECT_EQ(Wserver::GetToken("###$###GG.NAME"), "Not running");
    Globals::m_Status = Globals::Reloading;
    EXPECT_STREQ(Wserver::GetMimeType("a.JPG"), "text/plain; charset=iso-8859-1");
    EXPECT_STREQ(Wserver::GetMimeType("a.jpg"), "image/jpeg");
    EXPECT_STREQ(Wserver::GetMimeType("noext"), "text/plain; charset=iso-8859-1");
}

// A TCP client of the live server (from the address from, when given).
int Connect(int port, const char* from = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a request and reads the answer to its end.
std::string Exchange(int fd, const std::string& request) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    pollfd one{fd, POLLIN, 0};
    while (poll(&one, 1, 10000) == 1) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return answer;
}

TEST_F(StatusPageTest, LiveServerAnswersWhileAnotherClientStaysSilent) {
    const std::unique_ptr<Wserver> started = StartServer("engine ###$###GG.NAME  up");
    ASSERT_TRUE(started);
    Wserver& server = *started;
    const int silent = Connect(server.GetPort());
    ASSERT_GE(silent, 0);
    send(silent, "GET / HT", 8, MSG_NOSIGNAL);  // half a request line, then nothing
    const std::string page = Exchange(Connect(server.GetPort()), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("Content-length: 13\r\n"), std::string::npos) << page;
    EXPECT_EQ(page.substr(page.find("\r\n\r\n") + 4), "engine rig up");
    const std::string bad = Exchange(Connect(server.GetPort()), "GET /\r\n\r\n");
    EXPECT_EQ(bad.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << bad;
    // The silent client is closed by the server once its idle time has passed.
    m_Clock.AdvanceMillis(Wserver::kIdleMs + 1000);
    pollfd one{silent, POLLIN, 0};
    ASSERT_EQ(poll(&one, 1, 30000), 1);
    char byte = 0;
    EXPECT_EQ(recv(silent, &byte, 1, 0), 0);
    close(silent);
}

TEST(StatusPageCommands, OnlyLoopbackOrTheHostsAllowedMayCommand) {
    const struct {
        const char* peer;
        const char* allowed;  // HttpCommandHosts
        bool may;
    } rows[] = {
        {"127.0.0.1", "", true},
        {"127.3.2.1", "", true},  // all of 127/8 is loopback
        {"10.0.0.5", "", false},
        {"192.168.1.20", " , ", false},  // nothing named: loopback only
        {"", "", false},                  // an address we could not read
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "10.0.0.6, 10.0.0.5", true},
        {"10.0.0.5", "10.0.0.6 10.0.0.50", false},  // whole addresses only
        {"10.0.0.50", "10.0.0.5", false},
        {"127.0.0.1", "127.0.0.2", false},  // named hosts replace loopback
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Wserver::MayCommand(row.peer, row.allowed), row.may) << row.peer << " with '" << row.allowed << "'";
    }
}

// Commands from a host the configuration does not name are refused with
// 403 and a log line and run nothing; pages are still served to it; the
// named host's command runs.
TEST_F(StatusPageTest, CommandsFromHostsNotAllowedAreRefused) {
    g_pGlobals->SetConf("HttpCommandHosts", "127.0.0.2");
    const std::unique_ptr<Wserver> started = StartServer("engine ###$###GG.NAME  up");
    ASSERT_TRUE(started);
    Wserver& server = *started;
    vesk::test::StdoutCapture console;  // the engine log's warnings are shown there
    const std::string refused = Exchange(Connect(server.GetPort()), "GET /?cmd=set%20@probe%20one HTTP/1.0\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << refused;
    EXPECT_EQ(g_pGlobals->GetVariable("@probe"), "");
    EXPECT_NE(console.Take().find("Command 'set @probe one' from 127.0.0.1 refused: it may not command the engine "
                                  "(HttpCommandHosts is '127.0.0.2')"),
              std::string::npos);
    const std::string page = Exchange(Connect(server.GetPort()), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.substr(page.find("\r\n\r\n") + 4), "engine rig up") << page;
    const int named = Connect(server.GetPort(), "127.0.0.2");
    ASSERT_GE(named, 0);
    const std::string done = Exchange(named, "GET /?cmd=set%20@probe%20two HTTP/1.0\r\n\r\n");
    EXPECT_EQ(done.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << done;
    EXPECT_EQ(g_pGlobals->GetVariable("@probe"), "two");
}

// An upload from anyone lands in the uploads folder under a plain name,
// never beside the modules and files the engine loads by name.
TEST_F(StatusPageTest, UploadsGoToTheirOwnFolderUnderPlainNames) {
    AddWorker(1);
    std::filesystem::create_directories("web");
    vesk::test::WriteFile("web/index.html", "up");
    UseFreePort();
    bool ok = false;
    Wserver server(ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(server.Start());
    const struct {
        const char* sent;
        const char* stored;
    } rows[] = {
        {"UserCommand_evil.so", "uploads/UserCommand_evil.so"},
        {"../../lom_sim.so", "uploads/lom_sim.so"},
        {".hidden", "uploads/_hidden"},
        {"a b;$(x).txt", "uploads/a_b___x_.txt"},
    };
    for (const auto& row : rows) {
        const std::string body = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + std::string(row.sent) +
                                 "\"\r\n\r\nDATA\r\n--B--\r\n";
        const std::string answer = Exchange(Connect(server.GetPort()),
                                            "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(answer.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << answer;
        EXPECT_EQ(vesk::test::ReadFile(row.stored), "DATA") << row.sent;
    }
    EXPECT_FALSE(std::filesystem::exists("UserCommand_evil.so"));
    EXPECT_FALSE(std::filesystem::exists("lom_sim.so"));
}

// CPU ticks (user + system) of this process's thread tid; -1 when there
// is none.
long ThreadTicks(long tid) {
    const std::string stat = vesk::test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    if (stat.empty()) return -1;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return ticks;
}

// True when the server closed fd (its end of file came within the bound).
bool ClosedByServer(int fd) {
    pollfd one{fd, POLLIN, 0};
    char buffer[4096];
    while (poll(&one, 1, 30000) == 1) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
    }
    return false;
}

// A client that sends part of a request and closes its sending side is
// closed at once; the server does not spin on it meanwhile; one that
// closes after a whole request still gets its answer.
TEST_F(StatusPageTest, HalfClosedClientsAreClosedAndCostNothing) {
    AddWorker(1);
    std::filesystem::create_directories("web");
    vesk::test::WriteFile("web/index.html", "up");
    UseFreePort();
    bool ok = false;
    Wserver server(ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(server.Start());
    const int half = Connect(server.GetPort());
    send(half, "GET / HT", 8, MSG_NOSIGNAL);
    shutdown(half, SHUT_WR);
    EXPECT_TRUE(ClosedByServer(half));
    close(half);
    const int whole = Connect(server.GetPort());
    send(whole, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
    shutdown(whole, SHUT_WR);
    const std::string page = Exchange(whole, "");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << page;
    // Idle until a silent client's time is up: the server thread sleeps.
    const int silent = Connect(server.GetPort());
    send(silent, "GET / HT", 8, MSG_NOSIGNAL);
    for (int i = 0; i < 20; ++i) {
        const int other = Connect(server.GetPort());
        send(other, "GET /", 5, MSG_NOSIGNAL);
        shutdown(other, SHUT_WR);
        close(other);
    }
    const long before = ThreadTicks(server.GetTid());
    ASSERT_GE(before, 0);
    // Moved on until the server saw the time pass after it took the client.
    bool closed = false;
    for (int round = 0; round < 30 && !closed; ++round) {
        m_Clock.AdvanceMillis(Wserver::kIdleMs + 1000);
        pollfd one{silent, POLLIN, 0};
        char byte = 0;
        closed = poll(&one, 1, 1000) == 1 && recv(silent, &byte, 1, 0) <= 0;
    }
    EXPECT_TRUE(closed);
    close(silent);
    // The wait above lasts up to the idle time in real time; a spinning
    // thread would have used most of it.
    EXPECT_LT(ThreadTicks(server.GetTid()) - before, 100);
}

}  // namespace
