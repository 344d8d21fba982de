/*
 * Plays a call server with one thread that polls a control port, which carries text lines, and a
 * stream port, which carries raw data. A line from a client goes through HandleLine, which records
 * it, applies scripted failures and custom replies, and otherwise updates the link and call tables
 * and queues an answer. Verbs that need data announce a stream id on the control link; the client
 * opens a stream connection, sends that id first, and the closing reply goes back on the control
 * link when the data ends. Tests call in from their own threads, so the tables are guarded by
 * m_mu, and an eventfd wakes the thread when there is something new.
 */
#include "FakeTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "FakeFd.h"
#include "FakeLineBuilder.h"
#include "FakeLineWords.h"

namespace vesk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the servers of a process, so ids handed out by two of them do not collide.
std::atomic<int> g_nextCallId{100};
std::atomic<int> g_nextStreamId{500};

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;
// A link that sends this much without a line end is dropped.
constexpr size_t kMaxLineBytes = 1024 * 1024;
// Longest poll() sleep: nothing depends on it, it only bounds the wait.
constexpr int kMaxPollMs = 500;

// Port 0 lets the system choose, and the chosen number is read back into boundPort. The socket is
// non-blocking because the accept loops run until accept fails; a blocking one would stop the
// thread there.
FakeFd ListenLoopback(int port, int* boundPort) {
    FakeFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return {};
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    if (::listen(fd.Get(), SOMAXCONN) != 0) return {};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    *boundPort = ntohs(addr.sin_port);
    return fd;
}

// Goes on behind the inserted text, so a replacement that contains the pattern is not replaced
// again. The pattern must not be empty, or the search would match forever.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// The reply word of a verb.
std::string ReplyWord(const std::string& verb) { return verb == "call" ? "/c" : "/" + verb; }

// Decides whether a scripted failure applies and whether a verb without its own branch gets a
// plain st=1. Any other verb stays unanswered unless it has a custom reply.
bool KnownVerb(const std::string& verb) {
    // The verbs answered without a custom reply ("rmcrit" has no answer).
    static const char* const kVerbs[] = {"reg",  "cmode",  "crit",   "get",         "call",         "ans",
                                         "end",  "abort",  "lstn",   "play",        "ptone",        "dig",
                                         "rec",  "free",   "fxsend", "fxrecv",      "conf_create",  "conf_destroy",
                                         "conf_add", "conf_rm"};
    return std::find(std::begin(kVerbs), std::end(kVerbs), verb) != std::end(kVerbs);
}

}  // namespace

// The public methods take m_mu themselves, while the private handlers expect the caller to hold
// it. The mutex is not recursive, so a handler must not call a public method that locks. Run takes
// it for each half of a round and sleeps without it.
class FakeTestServer::Impl {
public:
    explicit Impl(Options options) : m_options(std::move(options)) {
        m_payload.resize(m_options.streamPayloadBytes);
        // A fixed pattern that a test can recompute: byte 1 is 7, byte 35 is 245, byte 36 is 252 -
        // 251 = 1. It repeats every 251 bytes, which does not line up with power-of-two chunk
        // sizes, so a lost or doubled chunk shows.
        for (size_t i = 0; i < m_payload.size(); ++i) m_payload[i] = static_cast<char>((i * 7) % 251);
    }
    ~Impl() { Stop(); }

    bool Start();
    void Stop();
    bool Running() const {
        std::lock_guard lock(m_mu);
        return m_running;
    }
    int ControlPort() const {
        std::lock_guard lock(m_mu);
        return m_controlPort;
    }
    int StreamPort() const {
        std::lock_guard lock(m_mu);
        return m_streamPort;
    }

    std::vector<Line> Lines() const {
        std::lock_guard lock(m_mu);
        return m_lines;
    }
    std::vector<std::string> Texts(int link, bool fromClient) const;
    // Counts lines from clients, also when recording of lines is switched off.
    size_t CountVerb(const std::string& verb) const {
        std::lock_guard lock(m_mu);
        auto it = m_verbCounts.find(verb);
        return it == m_verbCounts.end() ? 0 : it->second;
    }
    std::vector<int64_t> ReplyLatencies() const {
        std::lock_guard lock(m_mu);
        return m_replyLatencies;
    }
    void ClearReplyLatencies() {
        std::lock_guard lock(m_mu);
        m_replyLatencies.clear();
    }
    std::vector<Link> Links() const;
    int CountLinks(const std::string& key, bool ready, bool receiving) const;
    std::vector<Stream> Streams() const {
        std::lock_guard lock(m_mu);
        return m_streams;
    }
    std::vector<Call> Calls() const;
    uint64_t CallsConnected() const {
        std::lock_guard lock(m_mu);
        return m_connected;
    }
    bool WaitFor(const std::function<bool()>& cond, int timeoutMs) const;

    int OfferCall(const std::string& orig, const std::string& dest, int link, int uid);
    bool Release(int callId);
    bool QueueDigits(int callId, const std::string& digits);
    bool Inject(int link, const std::string& line);
    void FailVerb(const std::string& verb, const std::string& rc);
    void ClearFailures() {
        std::lock_guard lock(m_mu);
        m_failures.clear();
    }
    // An empty line removes the custom reply. HandleLine fills in {id} and {uid} from the request.
    void SetCustomReply(const std::string& verb, const std::string& line) {
        std::lock_guard lock(m_mu);
        if (line.empty()) {
            m_customReplies.erase(verb);
        } else {
            m_customReplies[verb] = line;
        }
    }
    // Takes effect at the next reg line; links already registered stay so.
    void SetRefuseRegistration(bool refuse) {
        std::lock_guard lock(m_mu);
        m_options.refuseRegistration = refuse;
    }
    // Applies to calls started from now on; answers already waiting keep their time.
    void SetAnswerDelayMs(int ms) {
        std::lock_guard lock(m_mu);
        m_options.answerDelayMs = ms;
    }

private:
    // An entry stays in the table after its connection closes, with open set to false, so a test
    // can still list it. The in text is the unfinished last line, and out is what the socket has
    // not taken yet.
    struct LinkState {
        int id = 0;
        FakeFd fd;
        std::string key;
        std::string in;
        std::string out;
        bool open = false;
        bool broken = false;  // a send failed: closed by the loop
        bool registered = false;
        bool ready = false;
        bool receiving = false;
    };
    struct CallState {
        int id = 0;
        int link = -1;
        // Empty marks a fresh entry for EnsureCall. A call starts as allocated; it becomes calling
        // or offered, then connected or failed, and finishes as ended by its own client or
        // released from the other side.
        std::string state;
        // The id of the other half of a bridged call, -1 without one.
        int peer = -1;
        std::string uid;  // of the "call" line, for the "/c" of a bridged call
        bool hasUid = false;
        // Waiting for a dig line; filled by the peer's ptone or by QueueDigits.
        std::string digits;
    };
    // A stream promised on a control link whose data connection has not arrived yet. It carries
    // what the closing reply needs, so that reply can be built without the original line.
    struct Announced {
        int strid = -1;
        int callId = -1;
        int link = -1;
        std::string id;  // the call's id as the client wrote it
        bool hasId = false;
        std::string uid;
        bool hasUid = false;
        std::string verb;
        bool toServer = true;
    };
    // A connection starts with ReadingId and moves once, to Receiving or Sending, as the
    // announcement says.
    enum class Phase { ReadingId, Receiving, Sending };
    struct StreamConn {
        FakeFd fd;
        Phase phase = Phase::ReadingId;
        unsigned char idBytes[4] = {};
        size_t idHave = 0;
        Announced stream;
        size_t bytes = 0;  // received, or sent from the payload
        // Set by the handlers instead of erasing the entry, since they still hold a reference to
        // it. Run erases it at the end of the round.
        bool done = false;
    };
    struct Failure {
        std::string verb;
        std::string key;    // optional word the line must also carry
        std::string value;
        std::string rc;
    };
    // The answer of an unbridged call, held back by the answer delay.
    struct Due {
        Clock::time_point at;
        int link;
        int callId;
        std::string text;
    };
    // What a pollfd stands for.
    struct Target {
        enum Kind { Wake, ControlListen, StreamListen, Control, StreamData } kind;
        // The key in m_links or m_streamConns, 0 for the other kinds. Ids are used instead of
        // pointers because the tables are unlocked during poll.
        int id;
    };

    void Run();
    void Wake() const;
    // Needs m_mu. The counter lets WaitFor notice a change that came between its check of the
    // condition and its wait.
    void Changed() {
        ++m_generation;
        m_changed.notify_all();
    }
    void AcceptControl();
    void AcceptStreams();
    void AcceptFailed();
    void OnControlEvents(LinkState& link, short revents);
    void OnStreamEvents(StreamConn& conn, short revents);
    void OnStreamId(StreamConn& conn);
    void SendPayload(StreamConn& conn);
    void FinishStream(StreamConn& conn);
    void CloseLink(LinkState& link);
    void FireDue();
    int PollTimeoutMs() const;

    void Record(const LinkState& link, const std::string& text, bool fromClient);
    void QueueLine(LinkState& link, const std::string& text);
    void Flush(LinkState& link);
    void SendOnLink(int linkId, const std::string& text);
    void HandleLine(LinkState& link, const std::string& text);
    const Failure* FindFailure(const FakeLineWords& words) const;
    CallState* FindCall(int id);
    CallState& EnsureCall(int id, int link);
    int PickReceivingLink(const std::string& exceptKey);
    void AnswerCall(LinkState& link, const FakeLineWords& w);
    void StartCall(LinkState& link, const FakeLineWords& w);
    void EndCall(LinkState& link, const FakeLineWords& w);
    void AnnounceStream(LinkState& link, const FakeLineWords& w, const std::string& readyWord, bool toServer);
    std::string TakeDigits(CallState* call, long long count);

    Options m_options;
    std::vector<char> m_payload;

    mutable std::mutex m_mu;
    mutable std::condition_variable m_changed;
    uint64_t m_generation = 0;
    std::thread m_thread;
    // Atomic because Run tests it without holding m_mu.
    std::atomic<bool> m_stop{false};
    bool m_running = false;
    FakeFd m_wake;
    FakeFd m_controlListen;
    FakeFd m_streamListen;
    // Kept after Stop, so that a later Start can listen on the same port.
    int m_controlPort = 0;
    int m_streamPort = 0;

    std::map<int, LinkState> m_links;
    int m_nextLink = 1;
    // Grows with each pick and is reduced to the number of candidates at that moment.
    size_t m_roundRobin = 0;
    std::map<int, CallState> m_calls;
    std::map<int, Announced> m_announced;
    std::map<int, StreamConn> m_streamConns;
    int m_nextStreamConn = 1;
    std::vector<Due> m_due;
    // Out of descriptors: the ports are left alone until then.
    Clock::time_point m_acceptPausedUntil{};

    std::vector<Line> m_lines;
    std::map<std::string, size_t> m_verbCounts;
    // With Options::measureReplies: when the last line for each call went
    // out, and the micros from there to the client's next line for it.
    std::map<int, Clock::time_point> m_replyAt;
    std::vector<int64_t> m_replyLatencies;
    std::vector<Stream> m_streams;
    std::vector<Failure> m_failures;
    std::map<std::string, std::string> m_customReplies;
    uint64_t m_connected = 0;
};

// ---- life cycle ----------------------------------------------------------

bool FakeTestServer::Impl::Start() {
    std::lock_guard lock(m_mu);
    if (m_running) return false;
    FakeFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.Valid()) return false;
    int controlPort = 0;
    int streamPort = 0;
    // A configured port wins; otherwise the port of the last run is used, which is 0 before the
    // first one and so picks a free port. Clients can thus reconnect after a restart.
    FakeFd control = ListenLoopback(m_options.controlPort ? m_options.controlPort : m_controlPort, &controlPort);
    if (!control.Valid()) return false;
    FakeFd stream = ListenLoopback(m_options.streamPort ? m_options.streamPort : m_streamPort, &streamPort);
    if (!stream.Valid()) return false;
    // Members change only after both ports listen, so a failed Start leaves the server as it was.
    m_wake = std::move(wake);
    m_controlListen = std::move(control);
    m_streamListen = std::move(stream);
    m_controlPort = controlPort;
    m_streamPort = streamPort;
    m_stop = false;
    m_running = true;
    // The new thread blocks on m_mu until Start returns and so sees the finished setup.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void FakeTestServer::Impl::Stop() {
    if (!m_thread.joinable()) return;
    m_stop = true;
    Wake();
    // Joined before taking m_mu: the thread needs the mutex to finish its round, and holding it
    // here would deadlock.
    m_thread.join();
    std::lock_guard lock(m_mu);
    // The entries stay, as do calls, recorded lines and counters, so a test can still look at them
    // after the stop.
    for (auto& [id, link] : m_links) CloseLink(link);
    m_streamConns.clear();
    m_due.clear();
    m_controlListen.Reset();
    m_streamListen.Reset();
    m_wake.Reset();
    m_running = false;
    Changed();
}

// Makes poll return early. A public call needs it after queuing output, because the running poll
// was set up before and neither watches for POLLOUT on that link nor knows the link may have
// broken.
void FakeTestServer::Impl::Wake() const {
    if (!m_wake.Valid()) return;
    const uint64_t one = 1;
    // A full counter means a wake-up is pending anyway.
    [[maybe_unused]] ssize_t n = ::write(m_wake.Get(), &one, sizeof(one));
}

// Gives the time to the nearest event: a delayed answer, the end of an accept pause or the upper
// bound.
int FakeTestServer::Impl::PollTimeoutMs() const {
    const auto now = Clock::now();
    Clock::time_point first = now + std::chrono::milliseconds(kMaxPollMs);
    if (m_acceptPausedUntil > now) first = m_acceptPausedUntil;
    for (const Due& d : m_due) first = std::min(first, d.at);
    if (first <= now) return 0;
    // The cast cuts off fractions, so 1 is added: with 2.4 ms left the sleep is 3 ms. Without it
    // the loop would wake too early and spin with a timeout of 0 until the time is reached.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, kMaxPollMs));
}

void FakeTestServer::Impl::Run() {
    std::vector<pollfd> fds;
    std::vector<Target> targets;
    // A round has three parts: collect descriptors under the mutex, sleep without it, then take it
    // again to handle events, timers and leftover output. fds and targets are filled in step, so
    // index i means the same in both.
    while (!m_stop) {
        int timeoutMs = 0;
        {
            std::lock_guard lock(m_mu);
            fds.clear();
            targets.clear();
            fds.push_back({m_wake.Get(), POLLIN, 0});
            targets.push_back({Target::Wake, 0});
            // During an accept pause the listening sockets are left out, or a waiting connection
            // would end each poll at once.
            if (Clock::now() >= m_acceptPausedUntil) {
                fds.push_back({m_controlListen.Get(), POLLIN, 0});
                targets.push_back({Target::ControlListen, 0});
                fds.push_back({m_streamListen.Get(), POLLIN, 0});
                targets.push_back({Target::StreamListen, 0});
            }
            for (auto& [id, link] : m_links) {
                if (!link.open) continue;
                short events = POLLIN;
                // Asked for only with output pending; an idle socket is nearly always writable and
                // would keep the loop busy.
                if (!link.out.empty()) events |= POLLOUT;
                fds.push_back({link.fd.Get(), events, 0});
                targets.push_back({Target::Control, id});
            }
            for (auto& [id, conn] : m_streamConns) {
                const short events = conn.phase == Phase::Sending ? POLLOUT : POLLIN;
                fds.push_back({conn.fd.Get(), events, 0});
                targets.push_back({Target::StreamData, id});
            }
            timeoutMs = PollTimeoutMs();
        }
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        // An interrupted poll skips the events, as ready is negative, but the timers below still
        // run. Another error ends the loop.
        if (ready < 0 && errno != EINTR) break;

        std::lock_guard lock(m_mu);
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            const short revents = fds[i].revents;
            if (revents == 0) continue;
            switch (targets[i].kind) {
            case Target::Wake: {
                uint64_t count = 0;
                // Reading resets the counter; otherwise the descriptor stays readable and poll no
                // longer sleeps.
                [[maybe_unused]] ssize_t n = ::read(m_wake.Get(), &count, sizeof(count));
                break;
            }
            case Target::ControlListen:
                AcceptControl();
                break;
            case Target::StreamListen:
                AcceptStreams();
                break;
            case Target::Control: {
                auto it = m_links.find(targets[i].id);
                if (it != m_links.end() && it->second.open) OnControlEvents(it->second, revents);
                break;
            }
            case Target::StreamData: {
                auto it = m_streamConns.find(targets[i].id);
                if (it != m_streamConns.end() && !it->second.done) OnStreamEvents(it->second, revents);
                break;
            }
            }
        }
        // Comes after the events, so an end line read in this round still cancels an answer that
        // falls due in it.
        FireDue();
        // Output queued by the public calls goes out here; a failed send
        // closes its link.
        for (auto& [id, link] : m_links) {
            if (link.open && !link.out.empty()) Flush(link);
            if (link.open && link.broken) CloseLink(link);
        }
        // Erased here and not in the handlers, because no reference into the table is in use any
        // more.
        std::erase_if(m_streamConns, [](const auto& entry) { return entry.second.done; });
        // Raised in each round, even an idle one; a waiter then simply checks its condition once
        // more.
        Changed();
    }
}

// ---- connections ---------------------------------------------------------

void FakeTestServer::Impl::AcceptControl() {
    // Takes connections until accept fails, which is the normal way out once none is waiting.
    // AcceptFailed sorts out the cases that need a pause.
    for (;;) {
        FakeFd fd(::accept4(m_controlListen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) return AcceptFailed();
        int one = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const int id = m_nextLink++;
        LinkState& link = m_links[id];
        link.id = id;
        link.fd = std::move(fd);
        link.open = true;
        // The client gets this greeting before it has sent anything. It has to come after open is
        // set, as QueueLine ignores closed links.
        QueueLine(link, "c=/ops st=1");
    }
}

void FakeTestServer::Impl::AcceptStreams() {
    for (;;) {
        FakeFd fd(::accept4(m_streamListen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) return AcceptFailed();
        // The new connection is anonymous until its first four bytes have named a stream.
        StreamConn& conn = m_streamConns[m_nextStreamConn++];
        conn.fd = std::move(fd);
    }
}

void FakeTestServer::Impl::AcceptFailed() {
    // A pending connection that cannot be taken keeps the port readable:
    // without a pause the loop would spin until a descriptor is free.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Run leaves both ports out of the poll set until then, and PollTimeoutMs wakes it when
        // the pause is over.
        m_acceptPausedUntil = Clock::now() + std::chrono::milliseconds(50);
    }
}

// Drops the connection with its unfinished input and unsent output. The id, key and registered
// flag stay in the entry, so Links still reports them next to open being false.
void FakeTestServer::Impl::CloseLink(LinkState& link) {
    link.fd.Reset();
    link.open = false;
    link.broken = false;
    link.ready = false;
    link.receiving = false;
    link.in.clear();
    link.out.clear();
}

void FakeTestServer::Impl::OnControlEvents(LinkState& link, short revents) {
    if (revents & POLLOUT) Flush(link);
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[kReadChunk];
    // One read per event; if more is waiting, the next poll returns at once, which gives other
    // links a turn in between.
    const ssize_t n = ::recv(link.fd.Get(), buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) link.in.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Handles each finished line, drops a carriage return before the line end and skips empty
    // lines. After "a\r\n\nb" the line a is handled and b stays in the buffer until its line end
    // arrives.
    for (size_t end; link.open && (end = link.in.find('\n', start)) != std::string::npos; start = end + 1) {
        size_t stop = end;
        if (stop > start && link.in[stop - 1] == '\r') --stop;
        if (stop > start) HandleLine(link, link.in.substr(start, stop - start));
    }
    if (!link.open) return;
    // Removed in one go after the loop, which is cheaper than moving the buffer for each line.
    link.in.erase(0, start);
    // Closes after the finished lines were handled, so commands sent just before a hang-up still
    // count. A last line without a line end is lost. The size test looks at the unfinished rest
    // alone, not at the total received.
    if (n <= 0 || link.in.size() > kMaxLineBytes) CloseLink(link);
}

// Sending connections are driven by room in the socket, the others by arriving bytes.
void FakeTestServer::Impl::OnStreamEvents(StreamConn& conn, short revents) {
    if (conn.phase == Phase::Sending) {
        if (revents & (POLLOUT | POLLERR | POLLHUP)) SendPayload(conn);
        return;
    }
    char buffer[kReadChunk];
    const ssize_t n = ::recv(conn.fd.Get(), buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        // The client marks the end of its data by closing, so this is the normal finish of an
        // upload; a receive error ends it the same way.
        if (conn.phase == Phase::Receiving) {
            FinishStream(conn);
        } else {
            // Closed before a whole id arrived.
            m_streams.push_back({-1, -1, true, 0, false, ""});
            conn.done = true;
            conn.fd.Reset();
        }
        return;
    }
    size_t used = 0;
    if (conn.phase == Phase::ReadingId) {
        // The id may arrive in pieces and may share a read with the first data. Reads of 3 and
        // then 5 bytes give 3 + 1 for the id and leave 4 bytes of data.
        while (conn.idHave < 4 && used < static_cast<size_t>(n)) {
            conn.idBytes[conn.idHave++] = static_cast<unsigned char>(buffer[used++]);
        }
        if (conn.idHave == 4) OnStreamId(conn);
    }
    // OnStreamId may have changed the phase just above. Bytes after an unknown id, or on a stream
    // the server sends, are not counted.
    if (conn.phase == Phase::Receiving) conn.bytes += static_cast<size_t>(n) - used;
}

void FakeTestServer::Impl::OnStreamId(StreamConn& conn) {
    uint32_t net = 0;
    static_assert(sizeof(net) == sizeof(conn.idBytes));
    std::copy(std::begin(conn.idBytes), std::end(conn.idBytes), reinterpret_cast<unsigned char*>(&net));
    // The id comes in network byte order: the bytes 0, 0, 1, 244 give 256 + 244 = 500.
    const int strid = static_cast<int>(ntohl(net));
    auto it = m_announced.find(strid);
    if (it == m_announced.end()) {
        // An id that was not announced, or was already used, is recorded without a call and the
        // connection is closed.
        m_streams.push_back({strid, -1, true, 0, false, ""});
        conn.done = true;
        conn.fd.Reset();
        return;
    }
    conn.stream = std::move(it->second);
    // Taken out of the table, so one announcement serves one connection.
    m_announced.erase(it);
    if (conn.stream.toServer) {
        conn.phase = Phase::Receiving;
        return;
    }
    conn.phase = Phase::Sending;
    // A recording reports its start on the control link, and that line is queued before the first
    // data goes out. The fxrecv verb has no such line.
    if (conn.stream.verb == "rec") {
        FakeLineBuilder started("recsst");
        if (conn.stream.hasId) started.Add("id", conn.stream.id);
        if (conn.stream.hasUid) started.Add("uid", conn.stream.uid);
        started.Add("st", 1);
        SendOnLink(conn.stream.link, started.Text());
    }
    SendPayload(conn);
}

// Sends until the payload is done or the socket is full. In the second case it returns with the
// position in conn.bytes, and the next POLLOUT continues from there. An empty payload goes
// straight to the finish with 0 bytes.
void FakeTestServer::Impl::SendPayload(StreamConn& conn) {
    while (conn.bytes < m_payload.size()) {
        const size_t chunk = std::min(kWriteChunk, m_payload.size() - conn.bytes);
        const ssize_t n = ::send(conn.fd.Get(), m_payload.data() + conn.bytes, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            conn.bytes += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        break;  // the client went away: the stream ends short
    }
    ::shutdown(conn.fd.Get(), SHUT_WR);
    // Whatever the client sent is read, so that closing does not reset the
    // connection before it has read the payload.
    char sink[4096];
    // The limit of 64 reads of 4096 bytes, 256 KiB in total, keeps a client that goes on sending
    // from holding up the loop.
    for (int i = 0; i < 64 && ::recv(conn.fd.Get(), sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
    }
    FinishStream(conn);
}

// Records the result, closes the data connection and then sends the closing reply on the control
// link: /play for play, /fxsend for fxsend, but /csp for rec. If that link has closed meanwhile,
// the reply is dropped. The entry itself stays until Run erases it, which keeps s valid here.
void FakeTestServer::Impl::FinishStream(StreamConn& conn) {
    const Announced& s = conn.stream;
    m_streams.push_back({s.strid, s.callId, s.toServer, conn.bytes, true, s.verb});
    conn.done = true;
    conn.fd.Reset();
    FakeLineBuilder done(s.verb == "rec" ? "/csp" : "/" + s.verb);
    if (s.hasId) done.Add("id", s.id);
    if (s.hasUid) done.Add("uid", s.uid);
    done.Add("st", 1);
    SendOnLink(s.link, done.Text());
}

// ---- output --------------------------------------------------------------

void FakeTestServer::Impl::Record(const LinkState& link, const std::string& text, bool fromClient) {
    // The key is the one known at this moment, so a link's lines up to and including its reg line
    // are recorded with an empty key.
    if (m_options.recordLines) m_lines.push_back({link.id, link.key, text, fromClient});
    if (!m_options.quiet) {
        std::printf("%d %s %s %s\n", link.id, link.key.empty() ? "-" : link.key.c_str(), fromClient ? "->" : "<-",
                    text.c_str());
        std::fflush(stdout);
    }
}

// Records the line, adds the line end and tries to send at once, on whichever thread called. What
// the socket does not take stays in link.out for the loop. Lines for a closed link vanish without
// being recorded.
void FakeTestServer::Impl::QueueLine(LinkState& link, const std::string& text) {
    if (!link.open) return;
    Record(link, text, false);
    if (m_options.measureReplies) {
        const FakeLineWords words(text);
        const int id = static_cast<int>(words.GetInt("id", -1));
        // A further line for the same call overwrites the time, so the latency runs from the last
        // one. An /end reply does not start a measurement.
        if (id >= 0 && words.Verb() != "/end") m_replyAt[id] = Clock::now();
    }
    link.out += text;
    link.out += '\n';
    Flush(link);
}

// Sends without blocking and keeps the rest for the next POLLOUT. It must not close a failed link
// itself: it may run on a test's thread while the loop is polling that descriptor, so it sets
// broken and Run does the closing.
void FakeTestServer::Impl::Flush(LinkState& link) {
    size_t sent = 0;
    while (sent < link.out.size() && !link.broken) {
        const ssize_t n =
            ::send(link.fd.Get(), link.out.data() + sent, link.out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            link.broken = true;
        }
    }
    link.out.erase(0, sent);
}

// For lines that concern another link than the one being handled. An unknown link is ignored.
void FakeTestServer::Impl::SendOnLink(int linkId, const std::string& text) {
    auto it = m_links.find(linkId);
    if (it != m_links.end()) QueueLine(it->second, text);
}

void FakeTestServer::Impl::FireDue() {
    if (m_due.empty()) return;
    const auto now = Clock::now();
    std::vector<Due> due;
    // Due entries are moved out of the list before any line is sent, then sorted by time, so
    // answers that expire in the same round go out in the order of their due times.
    std::erase_if(m_due, [&](Due& d) {
        if (d.at > now) return false;
        due.push_back(std::move(d));
        return true;
    });
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    for (const Due& d : due) {
        // A call line without a usable id has no entry; its answer is still sent and counted.
        CallState* call = FindCall(d.callId);
        // The caller hung up in the meantime.
        if (call && (call->state == "ended" || call->state == "released")) continue;
        auto it = m_links.find(d.link);
        if (it == m_links.end() || !it->second.open) continue;
        QueueLine(it->second, d.text);
        if (call) call->state = "connected";
        ++m_connected;
    }
}

// ---- the protocol --------------------------------------------------------

const FakeTestServer::Impl::Failure* FakeTestServer::Impl::FindFailure(const FakeLineWords& words) const {
    // The first match in the order of FailVerb calls wins. The pointer goes into m_failures and
    // holds only while m_mu is kept.
    for (const Failure& f : m_failures) {
        if (f.verb != words.Verb()) continue;
        // Has is asked as well because Get returns "" for a missing word, which would look the
        // same as an empty value.
        if (!f.key.empty() && (!words.Has(f.key) || words.Get(f.key) != f.value)) continue;
        return &f;
    }
    return nullptr;
}

FakeTestServer::Impl::CallState* FakeTestServer::Impl::FindCall(int id) {
    auto it = m_calls.find(id);
    return it == m_calls.end() ? nullptr : &it->second;
}

// Creates the call on its first mention. A known call keeps its link and state, and the link
// argument is ignored. References stay valid while other calls are added, which StartCall relies
// on.
FakeTestServer::Impl::CallState& FakeTestServer::Impl::EnsureCall(int id, int link) {
    CallState& call = m_calls[id];
    if (call.state.empty()) {
        call.id = id;
        call.link = link;
        call.state = "allocated";
    }
    return call;
}

// Takes turns among open, registered, receiving links in id order: with links 3, 5 and 8 and a
// counter of 4, 4 % 3 = 1 picks link 5. Links with the excepted key are passed over, and an empty
// key excludes none. Returns -1 without a candidate.
int FakeTestServer::Impl::PickReceivingLink(const std::string& exceptKey) {
    std::vector<int> candidates;
    for (const auto& [id, link] : m_links) {
        if (link.open && link.registered && link.receiving && (exceptKey.empty() || link.key != exceptKey)) {
            candidates.push_back(id);
        }
    }
    if (candidates.empty()) return -1;
    return candidates[m_roundRobin++ % candidates.size()];
}

// Takes digits from the call's buffer, topped up from the default digits when a count is given.
// With "12" buffered, "789" as default and a count of 5 the result is "12789". With "12345" and a
// count of 3 it is "123", and "45" stays for the next time. A call of null has no buffer and
// yields defaults.
std::string FakeTestServer::Impl::TakeDigits(CallState* call, long long count) {
    std::string buffered = call ? call->digits : std::string();
    std::string digits;
    if (count <= 0) {
        // Without a count the whole buffer goes out, and the defaults stand in only when it is
        // empty.
        digits = buffered.empty() ? m_options.defaultDigits : buffered;
        buffered.clear();
    } else {
        const size_t n = std::min(buffered.size(), static_cast<size_t>(count));
        digits = buffered.substr(0, n);
        buffered.erase(0, n);
        const std::string& fill = m_options.defaultDigits;
        // With empty defaults the result may be shorter than asked for.
        for (size_t i = 0; !fill.empty() && digits.size() < static_cast<size_t>(count); ++i) {
            digits += fill[i % fill.size()];
        }
    }
    if (call) call->digits = buffered;
    return digits;
}

// Handles one client line in a fixed order: record, measure, count, scripted failure, custom
// reply, built-in behaviour. The first of the last three that applies ends the handling.
void FakeTestServer::Impl::HandleLine(LinkState& link, const std::string& text) {
    Record(link, text, true);
    if (m_options.measureReplies) {
        auto replied = m_replyAt.find(static_cast<int>(FakeLineWords(text).GetInt("id", -1)));
        if (replied != m_replyAt.end()) {
            m_replyLatencies.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - replied->second).count());
            // Removed after use, so a second line in a row from the client is not measured against
            // the same reply.
            m_replyAt.erase(replied);
        }
    }
    const FakeLineWords w(text);
    const std::string& verb = w.Verb();
    ++m_verbCounts[verb];
    // A line without a verb is recorded and counted under the empty name but gets no answer.
    if (verb.empty()) return;

    const bool hasId = w.Has("id");
    const bool hasUid = w.Has("uid");
    const std::string id = w.Get("id");
    const std::string uid = w.Get("uid");
    const int callId = static_cast<int>(w.GetInt("id", -1));
    // "/<verb> [rt=..] [id=..] [uid=..]": the common start of a reply.
    auto reply = [&](const std::string& word) {
        FakeLineBuilder line(word);
        if (verb == "get") line.Add("rt", w.Get("rt"));
        if (hasId) line.Add("id", id);
        if (hasUid) line.Add("uid", uid);
        return line;
    };
    auto replyOk = [&] { QueueLine(link, reply(ReplyWord(verb)).Add("st", 1).Text()); };

    auto custom = m_customReplies.find(verb);
    const bool hasCustom = custom != m_customReplies.end();
    // The verb must be one that gets an answer, so a failure set for rmcrit alone changes nothing.
    // A failed line also has no effect on links or calls: a failed reg leaves the link
    // unregistered.
    if (const Failure* failure = FindFailure(w); failure && (KnownVerb(verb) || hasCustom)) {
        if (verb == "reg" || verb == "cmode" || verb == "crit") {
            // These replies carry neither id nor uid, as in the successful case.
            QueueLine(link, FakeLineBuilder(ReplyWord(verb)).Add("st", 0).Add("rc", failure->rc).Text());
        } else {
            QueueLine(link, reply(ReplyWord(verb)).Add("st", 0).Add("rc", failure->rc).Text());
        }
        return;
    }
    // A custom reply replaces the built-in behaviour as well as its text; a custom reply to call,
    // for example, creates no call entry.
    if (hasCustom) {
        QueueLine(link, ReplaceAll(ReplaceAll(custom->second, "{id}", id), "{uid}", uid));
        return;
    }

    if (verb == "reg") {
        // The key is stored even when registration is refused.
        link.key = w.Get("key");
        link.registered = !m_options.refuseRegistration;
        QueueLine(link, link.registered ? "c=/reg st=1" : "c=/reg st=0 rc=refused");
    } else if (verb == "cmode") {
        // A link that has not registered gets the same st=1 but does not become ready; crit works
        // the same way for receiving.
        link.ready = link.registered;
        QueueLine(link, "c=/cmode st=1");
    } else if (verb == "crit") {
        link.receiving = link.registered;
        QueueLine(link, "c=/crit st=1");
    } else if (verb == "rmcrit") {
        // Takes the link out of the choice for new calls. No answer is sent.
        link.receiving = false;
    } else if (verb == "get") {
        const std::string rt = w.Get("rt");
        if (rt == "id") {
            // A usable id from the client is kept, otherwise the next free number is handed out.
            // Either way the call exists from here on and belongs to this link.
            const int newId = hasId && callId >= 0 ? callId : g_nextCallId++;
            EnsureCall(newId, link.id);
            FakeLineBuilder line("/get");
            line.Add("rt", rt).Add("id", newId);
            if (hasUid) line.Add("uid", uid);
            QueueLine(link, line.Add("st", 1).Text());
            return;
        }
        if (callId >= 0) EnsureCall(callId, link.id);
        FakeLineBuilder line("/get");
        line.Add("rt", rt);
        if (hasId) line.Add("id", id);
        // The resource number follows from the call: id 104 gives 1104, and a line without an id
        // gives 1000. A conference gets none.
        if (rt != "conference") line.Add("res", 1000LL + std::max(callId, 0));
        if (hasUid) line.Add("uid", uid);
        QueueLine(link, line.Add("st", 1).Text());
    } else if (verb == "call") {
        StartCall(link, w);
    } else if (verb == "ans") {
        AnswerCall(link, w);
    } else if (verb == "end") {
        EndCall(link, w);
    } else if (verb == "play" && w.Get("str") == "1") {
        // With str=1 the answer names a stream to connect to. Without it, the line reaches the
        // last branch and gets a plain st=1.
        AnnounceStream(link, w, "plrd", true);
    } else if (verb == "fxsend" && w.Get("str") == "1") {
        AnnounceStream(link, w, "fxsendrd", true);
    } else if (verb == "fxrecv" && w.Get("str") == "1") {
        AnnounceStream(link, w, "fxrecvrd", false);
    } else if (verb == "rec" && w.Get("str") == "1") {
        AnnounceStream(link, w, "rcrd", false);
    } else if (verb == "ptone") {
        CallState* call = FindCall(callId);
        // The tones go to the buffer of the other half of a bridged call, where a later dig finds
        // them. Without a peer they are dropped, and the answer is st=1 all the same.
        if (call && call->peer >= 0) {
            if (CallState* peer = FindCall(call->peer)) peer->digits += w.Get("di");
        }
        replyOk();
    } else if (verb == "dig") {
        // A missing nd counts as 0 and so takes the whole buffer.
        const std::string digits = TakeDigits(FindCall(callId), w.GetInt("nd", 0));
        QueueLine(link, reply("/dig").Add("di", digits).Add("st", 1).Text());
    } else if (KnownVerb(verb)) {
        replyOk();
    }
}

// Either answers the call itself or, in bridge mode, offers it to a link with another key. In
// bridge mode the caller's /c comes later, from AnswerCall.
void FakeTestServer::Impl::StartCall(LinkState& link, const FakeLineWords& w) {
    const int callId = static_cast<int>(w.GetInt("id", -1));
    CallState* call = callId >= 0 ? &EnsureCall(callId, link.id) : nullptr;
    FakeLineBuilder answered("/c");
    if (w.Has("id")) answered.Add("id", w.Get("id"));
    if (w.Has("uid")) answered.Add("uid", w.Get("uid"));
    if (call) {
        // Kept for the bridged case, where the answer is built long after this line is gone.
        call->uid = w.Get("uid");
        call->hasUid = w.Has("uid");
        call->state = "calling";
    }

    if (!m_options.bridge) {
        answered.Add("st", 1);
        // With a delay the call stays in calling until FireDue sends the prepared text, so an end
        // line before that cancels it.
        if (m_options.answerDelayMs <= 0) {
            QueueLine(link, answered.Text());
            if (call) call->state = "connected";
            ++m_connected;
        } else {
            m_due.push_back({Clock::now() + std::chrono::milliseconds(m_options.answerDelayMs), link.id, callId,
                             answered.Text()});
        }
        return;
    }

    const int peerLink = PickReceivingLink(link.key);
    // Without a link to ring, or without a usable id to tie the halves together, the call fails at
    // once.
    if (peerLink < 0 || !call) {
        if (call) call->state = "failed";
        QueueLine(link, answered.Add("st", 0).Add("rc", "nopeer").Text());
        return;
    }
    const int calleeId = g_nextCallId++;
    CallState& callee = EnsureCall(calleeId, peerLink);
    callee.state = "offered";
    // Each half stores the other's id; answering, tones and hanging up find their way through this
    // pair.
    callee.peer = callId;
    call->peer = calleeId;
    SendOnLink(peerLink, FakeLineBuilder("ncall")
                             .Add("id", calleeId)
                             .Add("orig", w.Get("orig"))
                             .Add("dest", w.Get("dest"))
                             .Add("uid", -1)
                             .Text());
}

// Confirms to the callee first, then tells the caller. Both halves count as connected, so a
// bridged call adds 2 to the total and an unbridged one adds 1.
void FakeTestServer::Impl::AnswerCall(LinkState& link, const FakeLineWords& w) {
    FakeLineBuilder answered("/ans");
    if (w.Has("id")) answered.Add("id", w.Get("id"));
    if (w.Has("uid")) answered.Add("uid", w.Get("uid"));
    QueueLine(link, answered.Add("st", 1).Text());
    ++m_connected;
    CallState* call = FindCall(static_cast<int>(w.GetInt("id", -1)));
    if (!call) return;
    call->state = "connected";
    CallState* caller = call->peer >= 0 ? FindCall(call->peer) : nullptr;
    // A caller that has hung up, or was already connected by an earlier ans, gets no /c.
    if (!caller || caller->state != "calling") return;
    caller->state = "connected";
    FakeLineBuilder connected("/c");
    connected.Add("id", caller->id);
    if (caller->hasUid) connected.Add("uid", caller->uid);
    SendOnLink(caller->link, connected.Add("st", 1).Text());
    ++m_connected;
}

// Confirms the end in any case, even for an unknown call, then releases the other half.
void FakeTestServer::Impl::EndCall(LinkState& link, const FakeLineWords& w) {
    FakeLineBuilder ended("/end");
    if (w.Has("id")) ended.Add("id", w.Get("id"));
    if (w.Has("uid")) ended.Add("uid", w.Get("uid"));
    QueueLine(link, ended.Add("st", 1).Text());
    CallState* call = FindCall(static_cast<int>(w.GetInt("id", -1)));
    if (!call) return;
    call->state = "ended";
    CallState* other = call->peer >= 0 ? FindCall(call->peer) : nullptr;
    // Stops the two halves from answering each other: A ends, B gets nrel and becomes released;
    // when B then sends its own end, A is already ended and gets nothing.
    if (!other || other->state == "ended" || other->state == "released") return;
    other->state = "released";
    SendOnLink(other->link, FakeLineBuilder("nrel").Add("id", other->id).Text());
}

// Answers with the address, port and id of a stream and keeps the announcement until a stream
// connection sends that id. This line says the stream is ready; the reply that closes the verb
// comes from FinishStream.
void FakeTestServer::Impl::AnnounceStream(LinkState& link, const FakeLineWords& w, const std::string& readyWord,
                                          bool toServer) {
    Announced s;
    s.strid = g_nextStreamId++;
    s.callId = static_cast<int>(w.GetInt("id", -1));
    s.link = link.id;
    s.hasId = w.Has("id");
    s.id = w.Get("id");
    s.hasUid = w.Has("uid");
    s.uid = w.Get("uid");
    s.verb = w.Verb();
    s.toServer = toServer;
    FakeLineBuilder line(readyWord);
    if (s.hasId) line.Add("id", s.id);
    if (s.hasUid) line.Add("uid", s.uid);
    line.Add("host", "127.0.0.1").Add("port", m_streamPort).Add("strid", s.strid).Add("st", 1);
    m_announced[s.strid] = s;
    QueueLine(link, line.Text());
}

// ---- public calls --------------------------------------------------------

std::vector<std::string> FakeTestServer::Impl::Texts(int link, bool fromClient) const {
    std::lock_guard lock(m_mu);
    std::vector<std::string> texts;
    for (const Line& line : m_lines) {
        // A negative link selects the lines of all links.
        if (line.fromClient == fromClient && (link < 0 || line.link == link)) texts.push_back(line.text);
    }
    return texts;
}

std::vector<FakeTestServer::Link> FakeTestServer::Impl::Links() const {
    std::lock_guard lock(m_mu);
    std::vector<Link> links;
    // Closed links are listed too, so callers have to look at the open field.
    for (const auto& [id, l] : m_links) links.push_back({id, l.key, l.open, l.registered, l.ready, l.receiving});
    return links;
}

int FakeTestServer::Impl::CountLinks(const std::string& key, bool ready, bool receiving) const {
    std::lock_guard lock(m_mu);
    int count = 0;
    for (const auto& [id, l] : m_links) {
        // The two flags add a condition when true; false means the state does not matter, not that
        // it must be off. Closed links do not count, and an empty key fits any link.
        if (!l.open || (ready && !l.ready) || (receiving && !l.receiving)) continue;
        if (!key.empty() && l.key != key) continue;
        ++count;
    }
    return count;
}

std::vector<FakeTestServer::Call> FakeTestServer::Impl::Calls() const {
    std::lock_guard lock(m_mu);
    std::vector<Call> calls;
    for (const auto& [id, c] : m_calls) calls.push_back({id, c.link, c.state, c.peer, c.digits});
    return calls;
}

// The condition runs without m_mu, so it can call the public methods of the server, which lock it.
// The generation is read before each check, so a change right after the check ends the wait at
// once.
bool FakeTestServer::Impl::WaitFor(const std::function<bool()>& cond, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    uint64_t seen = 0;
    {
        std::lock_guard lock(m_mu);
        seen = m_generation;
    }
    for (;;) {
        if (cond()) return true;
        std::unique_lock lock(m_mu);
        const auto now = Clock::now();
        if (now >= deadline) break;
        // The condition may also depend on things the server does not see
        // (a test's own client), hence the short slice.
        m_changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)),
                             [&] { return m_generation != seen; });
        seen = m_generation;
    }
    // One last check, for a condition that became true just as the time ran out. A timeout of 0 or
    // less also comes here after the first check.
    return cond();
}

// With a negative link a receiving link is picked in turn. A link named by the caller only has to
// be open; it need not be registered or receiving. Returns the new call's id, or -1 when there is
// no link to ring.
int FakeTestServer::Impl::OfferCall(const std::string& orig, const std::string& dest, int link, int uid) {
    std::lock_guard lock(m_mu);
    int target = link;
    if (target < 0) {
        target = PickReceivingLink("");
    } else {
        auto it = m_links.find(target);
        if (it == m_links.end() || !it->second.open) target = -1;
    }
    if (target < 0) return -1;
    const int id = g_nextCallId++;
    EnsureCall(id, target).state = "offered";
    SendOnLink(target,
               FakeLineBuilder("ncall").Add("id", id).Add("orig", orig).Add("dest", dest).Add("uid", uid).Text());
    Wake();
    Changed();
    return id;
}

// Ends a call from the server's side. Fails for an unknown call, one its client has ended, or one
// whose link is closed. The other half of a bridged call is not told.
bool FakeTestServer::Impl::Release(int callId) {
    std::lock_guard lock(m_mu);
    CallState* call = FindCall(callId);
    if (!call || call->state == "ended") return false;
    auto it = m_links.find(call->link);
    if (it == m_links.end() || !it->second.open) return false;
    call->state = "released";
    QueueLine(it->second, FakeLineBuilder("nrel").Add("id", callId).Text());
    Wake();
    Changed();
    return true;
}

bool FakeTestServer::Impl::QueueDigits(int callId, const std::string& digits) {
    std::lock_guard lock(m_mu);
    CallState* call = FindCall(callId);
    if (!call) return false;
    call->digits += digits;
    // Nothing is sent, so the loop needs no wake-up; the digits wait for a dig line.
    return true;
}

// Sends the text as it stands and adds the line end. It is recorded like any other sent line, but
// call states do not follow from it.
bool FakeTestServer::Impl::Inject(int link, const std::string& line) {
    std::lock_guard lock(m_mu);
    auto it = m_links.find(link);
    if (it == m_links.end() || !it->second.open) return false;
    QueueLine(it->second, line);
    Wake();
    Changed();
    return true;
}

// Failures add up until ClearFailures. Here "get rt=network" becomes the verb get with key rt and
// value network, and get lines with another rt are answered as usual.
void FakeTestServer::Impl::FailVerb(const std::string& verb, const std::string& rc) {
    // "get rt=network": the verb, then one word the line must carry.
    Failure failure;
    failure.rc = rc;
    const size_t blank = verb.find(' ');
    // Without a blank the position is npos, and substr then takes the whole text as the verb.
    failure.verb = verb.substr(0, blank);
    if (blank != std::string::npos) {
        const std::string word = verb.substr(blank + 1);
        const size_t eq = word.find('=');
        failure.key = word.substr(0, eq);
        failure.value = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    std::lock_guard lock(m_mu);
    m_failures.push_back(std::move(failure));
}

// ---- FakeTestServer ------------------------------------------------------

FakeTestServer::FakeTestServer() : FakeTestServer(Options{}) {}
FakeTestServer::FakeTestServer(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is a complete type, as destroying it through the pointer requires.
FakeTestServer::~FakeTestServer() = default;

bool FakeTestServer::Start() { return m_impl->Start(); }
void FakeTestServer::Stop() { m_impl->Stop(); }
bool FakeTestServer::Running() const { return m_impl->Running(); }
int FakeTestServer::ControlPort() const { return m_impl->ControlPort(); }
int FakeTestServer::StreamPort() const { return m_impl->StreamPort(); }
std::vector<FakeTestServer::Line> FakeTestServer::Lines() const { return m_impl->Lines(); }
std::vector<std::string> FakeTestServer::ClientLines(int link) const { return m_impl->Texts(link, true); }
std::vector<std::string> FakeTestServer::SentLines(int link) const { return m_impl->Texts(link, false); }
size_t FakeTestServer::CountVerb(const std::string& verb) const { return m_impl->CountVerb(verb); }
std::vector<int64_t> FakeTestServer::ReplyLatenciesMicros() const { return m_impl->ReplyLatencies(); }
void FakeTestServer::ClearReplyLatencies() { m_impl->ClearReplyLatencies(); }
std::vector<FakeTestServer::Link> FakeTestServer::Links() const { return m_impl->Links(); }
// Counts open links whether they have registered or not.
int FakeTestServer::LinkCount() const { return m_impl->CountLinks("", false, false); }
int FakeTestServer::ReadyLinkCount(const std::string& key) const { return m_impl->CountLinks(key, true, false); }
int FakeTestServer::ReceivingLinkCount(const std::string& key) const {
    return m_impl->CountLinks(key, false, true);
}
std::vector<FakeTestServer::Stream> FakeTestServer::Streams() const { return m_impl->Streams(); }
std::vector<FakeTestServer::Call> FakeTestServer::Calls() const { return m_impl->Calls(); }
uint64_t FakeTestServer::CallsConnected() const { return m_impl->CallsConnected(); }
bool FakeTestServer::WaitFor(const std::function<bool()>& cond, int timeoutMs) const {
    return m_impl->WaitFor(cond, timeoutMs);
}
int FakeTestServer::OfferCall(const std::string& orig, const std::string& dest, int link, int uid) {
    return m_impl->OfferCall(orig, dest, link, uid);
}
bool FakeTestServer::Release(int callId) { return m_impl->Release(callId); }
bool FakeTestServer::QueueDigits(int callId, const std::string& digits) {
    return m_impl->QueueDigits(callId, digits);
}
bool FakeTestServer::Inject(int link, const std::string& line) { return m_impl->Inject(link, line); }
void FakeTestServer::FailVerb(const std::string& verb, const std::string& rc) { m_impl->FailVerb(verb, rc); }
void FakeTestServer::ClearFailures() { m_impl->ClearFailures(); }
void FakeTestServer::SetCustomReply(const std::string& verb, const std::string& line) {
    m_impl->SetCustomReply(verb, line);
}
void FakeTestServer::SetRefuseRegistration(bool refuse) { m_impl->SetRefuseRegistration(refuse); }
void FakeTestServer::SetAnswerDelayMs(int ms) { m_impl->SetAnswerDelayMs(ms); }

}  // namespace vesk::test
