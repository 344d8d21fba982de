// The fake test server driven by plain loopback TCP clients, as the
// test-client application drives it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeFd.h"
#include "FakeLineWords.h"
#include "FakeTestServer.h"

namespace vesk::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 2000;  // replies take milliseconds; this only bounds a failure

// Gives back an empty FakeFd when the socket or the connection fails, so callers test Valid()
// before they rely on it.
FakeFd ConnectLoopback(int port) {
    FakeFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    return fd;
}

// Repeats send() because a stream socket may take only part of the bytes. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE that would end the test program. Empty
// input returns true without a call.
bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes; false when nothing came for timeoutMs.
bool ReadToEnd(int fd, std::string* out, int timeoutMs = kWaitMs) {
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // Zero means an orderly close by the peer, the only way to succeed; a reset or other error
        // returns false, with the bytes read so far still in *out.
        if (n <= 0) return n == 0;
        out->append(buffer, static_cast<size_t>(n));
    }
}

// One control link as the client side sees it.
class LineClient {
public:
    explicit LineClient(int port) : m_fd(ConnectLoopback(port)) {}
    bool Connected() const { return m_fd.Valid(); }
    bool Send(const std::string& line) { return SendAll(m_fd.Get(), line + "\n"); }
    bool SendRaw(const std::string& bytes) { return SendAll(m_fd.Get(), bytes); }
    // The next line, "" when none came within timeoutMs or the link closed.
    std::string ReadLine(int timeoutMs = kWaitMs) {
        // The deadline is fixed once for the whole line, so bytes that trickle in without a
        // newline cannot stretch the wait.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = m_in.find('\n');
            // Looks in the buffer before the socket: one recv may bring several lines, and the
            // later ones must be returned by later calls even when nothing more arrives.
            if (end != std::string::npos) {
                std::string line = m_in.substr(0, end);
                m_in.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{m_fd.Get(), POLLIN, 0};
            // A line begun but not finished stays in m_in, so a later call can still complete it.
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char buffer[4096];
            const ssize_t n = ::recv(m_fd.Get(), buffer, sizeof(buffer), 0);
            if (n <= 0) return "";
            m_in.append(buffer, static_cast<size_t>(n));
        }
    }
    // Sends a line and returns the first line that comes back.
    std::string Ask(const std::string& line) {
        // The reply is simply the next unread line, not one matched to the request. Tests use this
        // as proof of silence: if the server had sent something unexpected earlier, Ask would
        // return that instead of the awaited reply.
        if (!Send(line)) return "";
        return ReadLine();
    }

private:
    FakeFd m_fd;
    // Bytes received but not yet handed out as lines; may hold several lines or a part of one.
    std::string m_in;
};

// Connects and goes through the link set-up of one engine worker thread.
std::unique_ptr<LineClient> OpenLink(const FakeTestServer& server, const std::string& key, bool receiving) {
    auto client = std::make_unique<LineClient>(server.ControlPort());
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed set-up
    // therefore still returns a client, and the test goes on with it.
    EXPECT_TRUE(client->Connected());
    EXPECT_EQ(client->ReadLine(), "c=/ops st=1");
    EXPECT_EQ(client->Ask("c=reg cnid=1 key=" + key), "c=/reg st=1");
    EXPECT_EQ(client->Ask("c=cmode mode=primary uid=0"), "c=/cmode st=1");
    if (receiving) {
        // Only this step makes the link a candidate for offered calls; a link opened with
        // receiving=false can place calls but gets offers only when a test names it.
        EXPECT_EQ(client->Ask("c=crit critid=T1 ani=* rr=1-1000"), "c=/crit st=1");
    }
    return client;
}

// Falls back to -1 without an id, which the callers' check for ids of at least 100 then catches.
int IdOf(const std::string& line) { return static_cast<int>(FakeLineWords(line).GetInt("id", -1)); }

// A stream connection opens with its number as four bytes in network order: 500 is sent as 00 00
// 01 F4.
std::string StreamIdBytes(int strid) {
    const uint32_t net = htonl(static_cast<uint32_t>(strid));
    return std::string(reinterpret_cast<const char*>(&net), sizeof(net));
}

TEST(FakeTestServer, LinkSetUpInOrderForSendingAndReceivingEngines) {
    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    auto sender = OpenLink(server, "engA", false);
    auto receiver = OpenLink(server, "engB", true);
    // Lines of one link are handled in order, so the reply to the abort that follows also shows
    // that rmcrit has been processed. The receiving count can then be checked without waiting.
    receiver->Send("c=rmcrit critid=T1");
    EXPECT_EQ(receiver->Ask("c=abort id=1"), "c=/abort id=1 st=1");  // rmcrit has no reply

    EXPECT_EQ(server.LinkCount(), 2);
    EXPECT_EQ(server.ReadyLinkCount(), 2);
    EXPECT_EQ(server.ReadyLinkCount("engB"), 1);
    EXPECT_EQ(server.ReceivingLinkCount(), 0);  // after rmcrit
    const std::vector<std::string> expected = {
        "c=/ops st=1",   "c=reg cnid=1 key=engB", "c=/reg st=1", "c=cmode mode=primary uid=0", "c=/cmode st=1",
        "c=crit critid=T1 ani=* rr=1-1000", "c=/crit st=1", "c=rmcrit critid=T1", "c=abort id=1", "c=/abort id=1 st=1"};
    std::vector<std::string> seen;
    for (const auto& line : server.Lines()) {
        // Links are numbered from 1 in the order they connect, so 2 is the receiver; the sender's
        // lines are in the same record and are skipped.
        if (line.link != 2) continue;
        seen.push_back(line.text);
        // Lines after the registration carry the engine's key.
        if (line.text.find("reg") != std::string::npos && !line.fromClient) {
            EXPECT_EQ(line.key, "engB");
        }
    }
    EXPECT_EQ(seen, expected);
    // The sender's own lines are reg and cmode; the greeting and the replies came from the server
    // and do not count here.
    EXPECT_EQ(server.ClientLines(1).size(), 2u);
    EXPECT_EQ(server.CountVerb("reg"), 2u);

    // Destroying the client closes its socket, but the server notices that on its own time, hence
    // the wait instead of a direct check.
    sender.reset();
    EXPECT_TRUE(server.WaitFor([&] { return server.LinkCount() == 1; }, kWaitMs));
}

TEST(FakeTestServer, RegistrationRefusalCanBeSwitched) {
    FakeTestServer::Options options;
    options.refuseRegistration = true;
    FakeTestServer server(options);
    ASSERT_TRUE(server.Start());
    LineClient client(server.ControlPort());
    EXPECT_EQ(client.ReadLine(), "c=/ops st=1");
    EXPECT_EQ(client.Ask("c=reg cnid=1 key=engA"), "c=/reg st=0 rc=refused");
    // cmode succeeds even after a refused registration, yet the link does not become ready: that
    // takes both. The same link may register again later without reconnecting.
    EXPECT_EQ(client.Ask("c=cmode mode=primary uid=0"), "c=/cmode st=1");
    EXPECT_EQ(server.ReadyLinkCount(), 0);
    server.SetRefuseRegistration(false);
    EXPECT_EQ(client.Ask("c=reg cnid=1 key=engA"), "c=/reg st=1");
    EXPECT_EQ(client.Ask("c=cmode mode=primary uid=0"), "c=/cmode st=1");
    EXPECT_EQ(server.ReadyLinkCount("engA"), 1);
}

TEST(FakeTestServer, OutgoingCallSequenceWithAndWithoutAnswerDelay) {
    for (int delayMs : {0, 150}) {
        SCOPED_TRACE("answer delay " + std::to_string(delayMs));
        FakeTestServer::Options options;
        options.answerDelayMs = delayMs;
        FakeTestServer server(options);
        ASSERT_TRUE(server.Start());
        auto link = OpenLink(server, "engA", false);

        const std::string got = link->Ask("c=get rt=id rr=1-10 uid=3");
        const int id = IdOf(got);
        // Ids the server hands out start at 100, well away from the small ones that tests make up
        // themselves.
        ASSERT_GE(id, 100);
        const std::string ids = "id=" + std::to_string(id);
        EXPECT_EQ(got, "c=/get rt=id " + ids + " uid=3 st=1");
        // The reserved resource is numbered 1000 plus the call id, so call 100 gets res=1100.
        EXPECT_EQ(link->Ask("c=get rt=network rr=1-10 " + ids + " uid=3"),
                  "c=/get rt=network " + ids + " res=" + std::to_string(1000 + id) + " uid=3 st=1");
        // The call and a verb answered at once, in one read: with a delay
        // the call's answer comes second.
        ASSERT_TRUE(link->SendRaw("c=call dest=200 orig=100 " + ids + " uid=3\nc=abort id=999 uid=9\n"));
        const std::string called = "c=/c " + ids + " uid=3 st=1";
        const std::string answered = "c=/abort id=999 uid=9 st=1";
        const std::string first = link->ReadLine();
        const std::string second = link->ReadLine();
        // Without a delay the replies keep the order of the requests. With 150 ms the call waits
        // while the abort is answered at once, which shows that a pending answer does not hold up
        // the link.
        EXPECT_EQ(first, delayMs > 0 ? answered : called);
        EXPECT_EQ(second, delayMs > 0 ? called : answered);
        EXPECT_EQ(server.CallsConnected(), 1u);
        EXPECT_EQ(link->Ask("c=end " + ids + " uid=3"), "c=/end " + ids + " uid=3 st=1");
        const auto calls = server.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].id, id);
        EXPECT_EQ(calls[0].state, "ended");
        EXPECT_EQ(calls[0].link, 1);
    }
}

TEST(FakeTestServer, AnswerOfACallEndedBeforeItsDelayIsDropped) {
    FakeTestServer::Options options;
    options.answerDelayMs = 200;
    FakeTestServer server(options);
    ASSERT_TRUE(server.Start());
    auto link = OpenLink(server, "engA", false);
    // Id 40 was never handed out by the server; a call may name its own id. Its answer would be
    // due 200 ms from here, but the end comes first.
    link->Send("c=call dest=2 orig=1 id=40 uid=1");
    EXPECT_EQ(link->Ask("c=end id=40 uid=1"), "c=/end id=40 uid=1 st=1");
    // A later call's answer, due after the ended one's: nothing came before it.
    EXPECT_EQ(link->Ask("c=call dest=2 orig=1 id=41 uid=1"), "c=/c id=41 uid=1 st=1");
    // Only call 41 counts: a call ended while its answer is pending never becomes connected.
    EXPECT_EQ(server.CallsConnected(), 1u);
}

TEST(FakeTestServer, RepliesToCallVerbs) {
    struct Case {
        const char* line;
        const char* reply;
    };
    // One link serves all the rows, so a wrong or extra reply also shows up in the rows after it.
    // A missing uid is left out of the reply, doubled blanks are accepted, and the resource for id
    // 7 is 1007. Asking for 12 digits shows the default ones starting over after ten: 1234567890,
    // then 12.
    const Case cases[] = {
        {"c=ans id=7 uid=2", "c=/ans id=7 uid=2 st=1"},
        {"c=ans id=7", "c=/ans id=7 st=1"},
        {"c=abort id=7 uid=2", "c=/abort id=7 uid=2 st=1"},
        {"c=lstn rt=voice rtt=full id=7 uid=2", "c=/lstn id=7 uid=2 st=1"},
        {"c=play cdb=1 nd=1 path=/p file=a.wav id=7 uid=2", "c=/play id=7 uid=2 st=1"},
        {"c=ptone dur=10 di=\"12#\" id=7 uid=2", "c=/ptone id=7 uid=2 st=1"},
        {"c=rec app=0 cdb=1 file=r.wav path=/p id=7 uid=2", "c=/rec id=7 uid=2 st=1"},
        {"c=get rt=voice rr=1-2 id=7 uid=2", "c=/get rt=voice id=7 res=1007 uid=2 st=1"},
        {"c=get rt=fax rr=1-2 id=7 uid=2", "c=/get rt=fax id=7 res=1007 uid=2 st=1"},
        {"c=get rt=conference conf=\"room 1\" mthd=m id=7 uid=2", "c=/get rt=conference id=7 uid=2 st=1"},
        {"c=conf_create conf=\"room 1\" minc=1 maxc=4 id=7 uid=2", "c=/conf_create id=7 uid=2 st=1"},
        {"c=conf_add conf=\"room 1\" id=7 uid=2", "c=/conf_add id=7 uid=2 st=1"},
        {"c=conf_rm idc=3 id=7 uid=2", "c=/conf_rm id=7 uid=2 st=1"},
        {"c=conf_destroy  id=7 uid=2", "c=/conf_destroy id=7 uid=2 st=1"},
        {"c=free rt=conference id=7 uid=2", "c=/free id=7 uid=2 st=1"},
        {"c=fxsend file=f.tif id=7 uid=2", "c=/fxsend id=7 uid=2 st=1"},
        {"c=fxrecv file=f.tif id=7 uid=2", "c=/fxrecv id=7 uid=2 st=1"},
        {"c=dig nd=3 dur=5 cdb=1 id=7 uid=2", "c=/dig id=7 uid=2 di=123 st=1"},
        {"c=dig nd=12 dur=5 cdb=1 id=7 uid=2", "c=/dig id=7 uid=2 di=123456789012 st=1"},
        {"c=end  id=7 uid=2", "c=/end id=7 uid=2 st=1"},
    };
    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    auto link = OpenLink(server, "engA", false);
    for (const Case& c : cases) EXPECT_EQ(link->Ask(c.line), c.reply) << c.line;
}

TEST(FakeTestServer, DigGivesQueuedDigitsFirst) {
    FakeTestServer::Options options;
    options.defaultDigits = "9";
    FakeTestServer server(options);
    ASSERT_TRUE(server.Start());
    auto link = OpenLink(server, "engA", false);
    const int id = IdOf(link->Ask("c=get rt=id rr=1-2 uid=1"));
    // Queued digits are used up before the default "9" fills the rest. With nd=2, "42*" gives "42"
    // and leaves "*"; the next dig takes "*" and one default digit, "*9"; the last finds nothing
    // queued and gives "99".
    ASSERT_TRUE(server.QueueDigits(id, "42*"));
    const std::string dig = "c=dig nd=2 dur=5 cdb=1 id=" + std::to_string(id);
    EXPECT_EQ(FakeLineWords(link->Ask(dig)).Get("di"), "42");
    EXPECT_EQ(FakeLineWords(link->Ask(dig)).Get("di"), "*9");
    EXPECT_EQ(FakeLineWords(link->Ask(dig)).Get("di"), "99");
}

TEST(FakeTestServer, FailedVerbsAnswerStZeroUntilCleared) {
    struct Case {
        const char* fail;
        const char* rc;
        const char* line;
        const char* failed;
        const char* ok;
    };
    // A failure may name a verb alone or a verb with one of its words, such as "get rt=network".
    // The play row has no success text because a working stream request answers with a stream
    // number not known beforehand.
    const Case cases[] = {
        {"call", "failed", "c=call dest=2 orig=1 id=7 uid=1", "c=/c id=7 uid=1 st=0 rc=failed", "c=/c id=7 uid=1 st=1"},
        {"get rt=network", "busy", "c=get rt=network rr=1-2 id=7 uid=1", "c=/get rt=network id=7 uid=1 st=0 rc=busy",
         "c=/get rt=network id=7 res=1007 uid=1 st=1"},
        {"play", "nofile", "c=play str=1 sfmt=ulaw id=7 uid=1", "c=/play id=7 uid=1 st=0 rc=nofile", nullptr},
        {"cmode", "x", "c=cmode mode=primary uid=1", "c=/cmode st=0 rc=x", "c=/cmode st=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        FakeTestServer server;
        ASSERT_TRUE(server.Start());
        auto link = OpenLink(server, "engA", false);
        // Set only after the link is open: the cmode row would otherwise break the set-up inside
        // OpenLink.
        server.FailVerb(c.fail, c.rc);
        EXPECT_EQ(link->Ask(c.line), c.failed);
        EXPECT_EQ(link->Ask(c.line), c.failed);  // stays failing
        // Only the lines named fail: another get still works.
        EXPECT_EQ(link->Ask("c=get rt=voice rr=1-2 id=8 uid=1"), "c=/get rt=voice id=8 res=1008 uid=1 st=1");
        // Checked before the failures are cleared, since the call row connects a call once it
        // succeeds. A refused call must not count as connected, nor a refused play leave a stream
        // record.
        EXPECT_EQ(server.CallsConnected(), 0u);
        EXPECT_TRUE(server.Streams().empty());
        server.ClearFailures();
        if (c.ok) {
            EXPECT_EQ(link->Ask(c.line), c.ok);
        }
    }
}

TEST(FakeTestServer, IncomingCallOfferedToReceivingLinksAndReleased) {
    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    // No link has connected yet, so there is nobody to take the call and the offer returns -1
    // instead of an id.
    EXPECT_EQ(server.OfferCall("1", "2"), -1);  // nobody to offer to
    auto sender = OpenLink(server, "engA", false);
    auto receiver = OpenLink(server, "engB", true);

    const int id = server.OfferCall("100", "200 300");
    ASSERT_GE(id, 100);
    const std::string ids = "id=" + std::to_string(id);
    // A value with a blank comes quoted, and uid is -1 because the receiving engine has not yet
    // given the call one of its own.
    EXPECT_EQ(receiver->ReadLine(), "c=ncall " + ids + " orig=100 dest='200 300' uid=-1");
    EXPECT_EQ(receiver->Ask("c=ans " + ids + " uid=4"), "c=/ans " + ids + " uid=4 st=1");
    EXPECT_EQ(server.CallsConnected(), 1u);
    ASSERT_TRUE(server.Release(id));
    EXPECT_EQ(receiver->ReadLine(), "c=nrel " + ids);
    // The release only notifies the engine; the call becomes "ended" through the engine's own end.
    // After that, a second release finds nothing to release and returns false.
    EXPECT_EQ(receiver->Ask("c=end " + ids + " uid=4"), "c=/end " + ids + " uid=4 st=1");
    EXPECT_FALSE(server.Release(id));

    // A link named by the test gets the call without "crit"; the first line
    // the sender sees is this offer, so the first one did not go there.
    const int direct = server.OfferCall("5", "6", 1, 7);
    EXPECT_EQ(sender->ReadLine(), "c=ncall id=" + std::to_string(direct) + " orig=5 dest=6 uid=7");
    // Calls are recorded in the order they were offered, and the failed first offer left no
    // record. The first call went to link 2, the receiver, and the second to link 1, which was
    // named directly.
    const auto calls = server.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].state, "ended");
    EXPECT_EQ(calls[0].link, 2);
    EXPECT_EQ(calls[1].state, "offered");
    EXPECT_EQ(calls[1].link, 1);
}

TEST(FakeTestServer, ClientToServerStreamsAreCountedExactly) {
    struct Case {
        const char* line;
        const char* ready;
        const char* done;
        size_t bytes;
    };
    // The sizes cover a long upload, a single byte and an empty stream, where the client closes
    // right after the id.
    const Case cases[] = {
        {"c=play str=1 sfmt=ulaw", "plrd", "c=/play id=7 uid=2 st=1", 100000},
        {"c=fxsend str=1 ctime=3 sfmt=tiff hires=1", "fxsendrd", "c=/fxsend id=7 uid=2 st=1", 1},
        {"c=play str=1 sfmt=alaw", "plrd", "c=/play id=7 uid=2 st=1", 0},
    };
    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    auto link = OpenLink(server, "engA", false);
    const std::string port = std::to_string(server.StreamPort());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string ready = link->Ask(std::string(c.line) + " id=7 uid=2");
        const int strid = static_cast<int>(FakeLineWords(ready).GetInt("strid", -1));
        // Stream numbers start at 500, so they cannot be mistaken for the call id 7 used here.
        ASSERT_GE(strid, 500);
        EXPECT_EQ(ready, std::string("c=") + c.ready + " id=7 uid=2 host=127.0.0.1 port=" + port +
                             " strid=" + std::to_string(strid) + " st=1");

        FakeFd stream = ConnectLoopback(server.StreamPort());
        ASSERT_TRUE(stream.Valid());
        std::string data(c.bytes, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 256);
        // The id comes in two writes, the data in writes of growing size.
        const std::string id = StreamIdBytes(strid);
        ASSERT_TRUE(SendAll(stream.Get(), id.substr(0, 2)));
        // Gives the server time to read the first half of the id alone, so that it has to keep it
        // until the rest arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Up to three data bytes share a write with the end of the id; the server must split them
        // off and count them as data, not lose them or take them for part of the id.
        const size_t first = std::min<size_t>(3, data.size());
        ASSERT_TRUE(SendAll(stream.Get(), id.substr(2) + data.substr(0, first)));
        // Chunks grow as 1, 4, 13, 40, 121 and so on; substr cuts the last one to what is left.
        // With no data left the loop does not run.
        for (size_t pos = first, chunk = 1; pos < data.size(); pos += chunk, chunk = chunk * 3 + 1) {
            ASSERT_TRUE(SendAll(stream.Get(), data.substr(pos, chunk)));
        }
        // Closing is what marks the end of the upload, so the completion line can be expected only
        // after it.
        stream.Reset();
        EXPECT_EQ(link->ReadLine(), c.done);

        // The server is shared by all the rows and its stream records add up, so the last one
        // belongs to this row.
        const auto streams = server.Streams();
        ASSERT_FALSE(streams.empty());
        EXPECT_EQ(streams.back().strid, strid);
        EXPECT_EQ(streams.back().callId, 7);
        EXPECT_TRUE(streams.back().toServer);
        EXPECT_TRUE(streams.back().matched);
        EXPECT_EQ(streams.back().bytes, c.bytes);
    }
}

TEST(FakeTestServer, StreamWithUnknownIdIsRecordedAndClosed) {
    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    FakeFd stream = ConnectLoopback(server.StreamPort());
    // No request was made, so 4242 matches nothing the server has handed out.
    ASSERT_TRUE(SendAll(stream.Get(), StreamIdBytes(4242)));
    std::string data;
    // True only if the server closes the connection itself; a server that kept it open would run
    // into the timeout.
    EXPECT_TRUE(ReadToEnd(stream.Get(), &data));
    EXPECT_TRUE(data.empty());
    // The record and the close are seen by different routes, so the record is waited for before it
    // is read.
    ASSERT_TRUE(server.WaitFor([&] { return server.Streams().size() == 1; }, kWaitMs));
    EXPECT_EQ(server.Streams()[0].strid, 4242);
    EXPECT_FALSE(server.Streams()[0].matched);
}

TEST(FakeTestServer, ServerToClientStreamsDeliverThePayload) {
    struct Case {
        const char* line;
        const char* ready;
        const char* started;  // control line before the payload, if any
        const char* done;
        size_t payload;
    };
    // A recording announces its start with c=recsst and completes as c=/csp, not c=/rec; a fax has
    // no start line and completes under its own verb. The second payload is 3 << 20, that is
    // 3145728 bytes.
    const Case cases[] = {
        {"c=rec str=1 sfmt=ulaw dur=10", "rcrd", "c=recsst id=7 uid=2 st=1", "c=/csp id=7 uid=2 st=1", 20000},
        // More than the socket buffers take at once.
        {"c=fxrecv str=1 ctime=3 sfmt=tiff", "fxrecvrd", nullptr, "c=/fxrecv id=7 uid=2 st=1", 3 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeTestServer::Options options;
        options.streamPayloadBytes = c.payload;
        // A new server for each row, because the payload size is an option fixed when the server
        // is made. That also leaves exactly one stream record to check.
        FakeTestServer server(options);
        ASSERT_TRUE(server.Start());
        auto link = OpenLink(server, "engA", false);
        const FakeLineWords ready(link->Ask(std::string(c.line) + " id=7 uid=2"));
        EXPECT_EQ(ready.Verb(), c.ready);
        EXPECT_EQ(ready.GetInt("port", -1), server.StreamPort());
        const int strid = static_cast<int>(ready.GetInt("strid", -1));

        FakeFd stream = ConnectLoopback(server.StreamPort());
        ASSERT_TRUE(SendAll(stream.Get(), StreamIdBytes(strid)));
        if (c.started) {
            EXPECT_EQ(link->ReadLine(), c.started);
        }
        std::string data;
        EXPECT_TRUE(ReadToEnd(stream.Get(), &data));
        ASSERT_EQ(data.size(), c.payload);
        size_t wrong = 0;
        // Byte i is (i * 7) % 251: 0, 7, 14, and at i = 36 it wraps from 252 to 1. The pattern
        // repeats every 251 bytes, so a lost or repeated block shows unless its length is a
        // multiple of 251. Mismatches are counted to report one failure instead of millions.
        for (size_t i = 0; i < data.size(); ++i) wrong += data[i] != static_cast<char>((i * 7) % 251);
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(link->ReadLine(), c.done);

        const auto streams = server.Streams();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_FALSE(streams[0].toServer);
        EXPECT_EQ(streams[0].bytes, c.payload);
        // The record keeps the verb of the request, "rec" or "fxrecv", whatever the completion
        // line is called.
        EXPECT_EQ(streams[0].verb, FakeLineWords(c.line).Verb());
        // What the server sent ends with the start (when there is one) and
        // the completion, in that order.
        const auto sent = server.SentLines(1);
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent.back(), c.done);
        if (c.started) {
            EXPECT_EQ(sent[sent.size() - 2], c.started);
        }
    }
}

TEST(FakeTestServer, CustomRepliesAndUnknownVerbs) {
    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    auto link = OpenLink(server, "engA", false);
    // {id} and {uid} are filled in from the request being answered; the second request below has
    // neither, and they become empty text.
    server.SetCustomReply("tstx", "c=tstok id={id} uid={uid} note='a b'");
    EXPECT_EQ(link->Ask("c=tstx val=\"x y\" id=9 uid=4"), "c=tstok id=9 uid=4 note='a b'");
    EXPECT_EQ(link->Ask("c=tstx"), "c=tstok id= uid= note='a b'");
    // No reply to a verb nobody told the server about: the next reply is the
    // next line's.
    ASSERT_TRUE(link->Send("c=unheard id=1"));
    EXPECT_EQ(link->Ask("c=abort id=1"), "c=/abort id=1 st=1");
    // A custom reply replaces the server's own for a known verb, until removed.
    server.SetCustomReply("ans", "c=/ans id={id} st=0 rc=busy");
    EXPECT_EQ(link->Ask("c=ans id=3 uid=1"), "c=/ans id=3 st=0 rc=busy");
    // An empty reply text removes the custom one, and the server's own answer is back.
    server.SetCustomReply("ans", "");
    EXPECT_EQ(link->Ask("c=ans id=3 uid=1"), "c=/ans id=3 uid=1 st=1");
    // Verbs are counted as they arrive, whether they were answered by a custom reply or not at
    // all.
    EXPECT_EQ(server.CountVerb("tstx"), 2u);
    EXPECT_EQ(server.CountVerb("unheard"), 1u);
}

TEST(FakeTestServer, BridgeJoinsTwoEnginesWhicheverLegEnds) {
    for (bool callerEnds : {true, false}) {
        SCOPED_TRACE(callerEnds ? "caller ends" : "callee ends");
        FakeTestServer::Options options;
        options.bridge = true;
        FakeTestServer server(options);
        ASSERT_TRUE(server.Start());
        auto a = OpenLink(server, "engA", false);
        auto b = OpenLink(server, "engB", true);

        const std::string x = std::to_string(IdOf(a->Ask("c=get rt=id rr=1-2 uid=1")));
        ASSERT_TRUE(a->Send("c=call dest=200 orig=100 id=" + x + " uid=1"));
        // The bridge offers the call to the other engine as a second call with an id of its own,
        // so each leg is addressed by a different id.
        const FakeLineWords offer(b->ReadLine());
        EXPECT_EQ(offer.Verb(), "ncall");
        EXPECT_EQ(offer.Get("orig"), "100");
        EXPECT_EQ(offer.Get("dest"), "200");
        EXPECT_EQ(offer.Get("uid"), "-1");
        const std::string y = offer.Get("id");
        ASSERT_NE(y, x);

        EXPECT_EQ(b->Ask("c=ans id=" + y + " uid=2"), "c=/ans id=" + y + " uid=2 st=1");
        // The caller's answer comes only now that the callee has answered, which is why the call
        // was placed with Send and not Ask. Both legs then count as connected, giving 2.
        EXPECT_EQ(a->ReadLine(), "c=/c id=" + x + " uid=1 st=1");
        EXPECT_EQ(server.CallsConnected(), 2u);
        // Digits played on one leg are heard on the other.
        EXPECT_EQ(a->Ask("c=ptone dur=10 di=\"55#\" id=" + x + " uid=1"), "c=/ptone id=" + x + " uid=1 st=1");
        // The three digits played on the caller's leg come first, and nd=4 is filled up with the
        // first default digit: "55#" and "1" give "55#1".
        EXPECT_EQ(b->Ask("c=dig nd=4 dur=5 cdb=1 id=" + y + " uid=2"), "c=/dig id=" + y + " uid=2 di=55#1 st=1");

        // From here on the legs are named by who hangs up, so one sequence covers both directions.
        // Uids stay with their engine: 1 for the caller, 2 for the callee.
        LineClient& first = callerEnds ? *a : *b;
        LineClient& second = callerEnds ? *b : *a;
        const std::string firstLeg = "id=" + (callerEnds ? x : y) + " uid=" + (callerEnds ? "1" : "2");
        const std::string secondId = callerEnds ? y : x;
        const std::string secondLeg = "id=" + secondId + " uid=" + (callerEnds ? "2" : "1");
        EXPECT_EQ(first.Ask("c=end " + firstLeg), "c=/end " + firstLeg + " st=1");
        // Ending one leg releases the other, but that engine still has to end its own leg before
        // both calls read "ended".
        EXPECT_EQ(second.ReadLine(), "c=nrel id=" + secondId);
        EXPECT_EQ(second.Ask("c=end  " + secondLeg), "c=/end " + secondLeg + " st=1");
        // No release back to the leg that ended: its next line answers what it sends next.
        EXPECT_EQ(first.Ask("c=abort id=999 uid=9"), "c=/abort id=999 uid=9 st=1");

        const auto calls = server.Calls();
        ASSERT_EQ(calls.size(), 2u);
        for (const auto& call : calls) EXPECT_EQ(call.state, "ended");
        // The caller's id was reserved before the offer was made, so its record comes first; each
        // record names the other leg as its peer.
        EXPECT_EQ(std::to_string(calls[0].peer), y);
        EXPECT_EQ(std::to_string(calls[1].peer), x);
    }
}

TEST(FakeTestServer, BridgeWithoutAnotherEngineAnswersNoPeer) {
    FakeTestServer::Options options;
    options.bridge = true;
    FakeTestServer server(options);
    ASSERT_TRUE(server.Start());
    auto a1 = OpenLink(server, "engA", true);
    auto a2 = OpenLink(server, "engA", true);  // same engine: not a peer
    auto b = OpenLink(server, "engB", false);  // no crit: not offered calls
    // A peer must be another engine and must receive calls: a2 fails the first test and b the
    // second, so the call is refused at once instead of waiting for an answer.
    EXPECT_EQ(a1->Ask("c=call dest=2 orig=1 id=70 uid=1"), "c=/c id=70 uid=1 st=0 rc=nopeer");
    // Neither was offered the call: the next line each reads answers what it sends.
    EXPECT_EQ(a2->Ask("c=abort id=999 uid=9"), "c=/abort id=999 uid=9 st=1");
    EXPECT_EQ(b->Ask("c=abort id=999 uid=9"), "c=/abort id=999 uid=9 st=1");
    EXPECT_EQ(server.CallsConnected(), 0u);
}

TEST(FakeTestServer, LinesSplitOrJoinedOverReads) {
    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    auto link = OpenLink(server, "engA", false);
    // Two whole lines in one write must give two replies, in the order of the requests.
    ASSERT_TRUE(link->SendRaw("c=ans id=1 uid=1\nc=abort id=1 uid=1\n"));
    EXPECT_EQ(link->ReadLine(), "c=/ans id=1 uid=1 st=1");
    EXPECT_EQ(link->ReadLine(), "c=/abort id=1 uid=1 st=1");
    // Half a line is no line: the next reply is that of the whole line.
    ASSERT_TRUE(link->SendRaw("c=ans id=2"));
    // TCP may still join the two halves on the way; the expected reply is the same either way.
    ASSERT_TRUE(link->SendRaw(" uid=9\n"));
    EXPECT_EQ(link->ReadLine(), "c=/ans id=2 uid=9 st=1");
    // The split line counts once, as a single verb, next to the one sent earlier.
    EXPECT_EQ(server.CountVerb("ans"), 2u);
}

TEST(FakeTestServer, HundredsOfLinksShareTheOffers) {
    // Room for descriptors past 1024 when the hard limit allows.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Raising the soft limit up to the hard one needs no privilege, so the wish for 4096 is capped
    // there.
    const rlim_t want = std::min<rlim_t>(limit.rlim_max, 4096);
    if (limit.rlim_cur < want) {
        limit.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back because setrlimit may fail; the number of links then follows the limit really
        // in force.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Client and server share this process, so each link takes two descriptors: 700 links need
    // about 1400, and the fallback of 300 about 600.
    const int links = limit.rlim_cur >= 2000 ? 700 : 300;

    FakeTestServer server;
    ASSERT_TRUE(server.Start());
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < links; ++i) {
        clients.push_back(OpenLink(server, i % 2 ? "engA" : "engB", true));
        // Failures inside OpenLink do not stop the test, so it stops here at the first bad link
        // rather than sit through the timeouts of hundreds more.
        ASSERT_FALSE(HasFailure()) << "link " << i;
    }
    EXPECT_EQ(server.ReceivingLinkCount(), links);
    // Odd links belong to engA, which is exactly half as both possible totals are even.
    EXPECT_EQ(server.ReceivingLinkCount("engA"), links / 2);
    for (int i = 0; i < links; ++i) ASSERT_GE(server.OfferCall("1", "2"), 100);
    // In turn: every link got exactly one offer.
    for (auto& client : clients) ASSERT_EQ(FakeLineWords(client->ReadLine()).Verb(), "ncall");
    // No second offer: the next line of each answers what it sends.
    for (auto& client : clients) ASSERT_EQ(client->Ask("c=abort id=999 uid=9"), "c=/abort id=999 uid=9 st=1");
}

TEST(FakeTestServer, StalledClientsNeitherBlockNorDelayStop) {
    FakeTestServer::Options options;
    // 16 << 20 is 16777216 bytes, meant to outlast the socket buffers so that the stream is still
    // unfinished when the server stops.
    options.streamPayloadBytes = 16 << 20;
    FakeTestServer server(options);
    ASSERT_TRUE(server.Start());
    const int port = server.ControlPort();
    auto link = OpenLink(server, "engA", false);
    // A record stream whose client never reads.
    const FakeLineWords ready(link->Ask("c=rec str=1 sfmt=ulaw dur=10 id=7 uid=2"));
    // Sending the id starts the payload; from then on nobody reads this socket, though it stays
    // open to the end of the test.
    FakeFd stream = ConnectLoopback(server.StreamPort());
    ASSERT_TRUE(SendAll(stream.Get(), StreamIdBytes(static_cast<int>(ready.GetInt("strid", -1)))));
    // Far more text than the socket takes while the client reads nothing.
    const std::string filler(1000, 'x');
    // Each line is 1012 characters and a newline, so 5000 of them come to about 5 MB. Inject must
    // accept them all although link 1 reads nothing, so what the socket does not take has to wait
    // inside the server.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(server.Inject(1, "c=note text=" + filler));
    // The server still answers others.
    LineClient other(port);
    EXPECT_EQ(other.ReadLine(), "c=/ops st=1");

    // Both stalled connections are still open on the client side here, so Stop must drop their
    // unsent output instead of waiting for it to drain.
    server.Stop();
    EXPECT_FALSE(server.Running());
    EXPECT_EQ(server.LinkCount(), 0);

    // Started again on the same port, for clients that reconnect.
    ASSERT_TRUE(server.Start());
    // No port was set in the options, so the first start picked one; a restart must keep it, or
    // clients that reconnect would not find the server.
    EXPECT_EQ(server.ControlPort(), port);
    LineClient again(port);
    EXPECT_EQ(again.ReadLine(), "c=/ops st=1");
}

}  // namespace
}  // namespace vesk::test
