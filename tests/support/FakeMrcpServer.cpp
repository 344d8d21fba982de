/*
 * Plays a speech server on the loopback address with one thread that polls a wake pipe, the
 * listening socket and the open connections. Received bytes gather per connection until
 * FrameLength finds a whole message; Handle records it and builds a reply with its events, Answer
 * applies the script of the method and queues the bytes with a due time, and Flush sends what has
 * come due. Tests change scripts and read results from their own threads, so the shared state sits
 * behind m_Mutex, and a byte in the pipe makes the thread look at it again. Accept, ReadFrom,
 * Handle, Answer and Flush run with that mutex already held by Loop.
 */
#include "FakeMrcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vesk::test {

namespace {

// The cast matters because tolower is undefined for negative char values. The length stays the
// same, so offsets found in the result also fit the original text.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of a header of the block (name without the colon, any case).
std::string Header(const std::string& block, const std::string& name) {
    const std::string lower = Lower(block);
    // The leading line break ties the match to the start of a line, so a name inside another
    // header's value is not found. The first line of the block is never searched for that reason.
    const std::string wanted = "\r\n" + Lower(name) + ":";
    size_t at = lower.find(wanted);
    if (at == std::string::npos) return "";
    size_t start = at + wanted.size();
    while (start < block.size() && block[start] == ' ') ++start;
    const size_t end = block.find("\r\n", start);
    return block.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Counts from 0 and splits at blanks and line breaks. In "MRCP/2.0 0000000060 SPEAK 7", index 2
// gives SPEAK and index 3 gives 7; an index past the last word gives "".
std::string Word(const std::string& text, int index) {
    size_t pos = 0;
    for (int i = 0;; ++i) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
        size_t end = pos;
        while (end < text.size() && text[end] != ' ' && text[end] != '\r' && text[end] != '\n') ++end;
        if (i == index) return text.substr(pos, end - pos);
        if (end >= text.size()) return "";
        pos = end;
    }
}

// The head must end with a line break, since the length header is appended straight to it. The
// count covers the body alone, not the blank line before it.
std::string WithLength(const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Empty text fails too, so a length header without a value counts as malformed, as does one with a
// sign.
bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); });
}

// The result a RECOGNIZE reports until SetNlsml replaces it.
const char kDefaultNlsml[] =
    "<?xml version=\"1.0\"?>\r\n<result grammar=\"session:g1\">\r\n<interpretation confidence=\"90\">\r\n"
    "<instance>yes</instance>\r\n<input mode=\"speech\">yes</input>\r\n</interpretation>\r\n</result>\r\n";

}  // namespace

// The pipe has to exist before Start, which writes to it, and listening begins before the thread
// does, so a client can connect as soon as the constructor returns.
FakeMrcpServer::FakeMrcpServer(uint16_t port) : m_sNlsml(kDefaultNlsml) {
    m_nPort = port;
    if (pipe(m_WakePipe) != 0) return;
    // Loop reads the pipe until a read fails; with a blocking read end it would hang there once
    // the pipe is empty.
    fcntl(m_WakePipe[0], F_SETFL, O_NONBLOCK);
    Start();
    m_Thread = std::thread([this] { Loop(); });
}

// The flag is set before the wake-up so that the thread sees it when poll returns. The descriptors
// are closed after the join, since the thread polls them until then.
FakeMrcpServer::~FakeMrcpServer() {
    m_bStopping = true;
    Wake();
    if (m_Thread.joinable()) m_Thread.join();
    Stop();
    close(m_WakePipe[0]);
    close(m_WakePipe[1]);
}

// Does nothing when already listening. With port 0 the system picks a free port; it is read back
// and kept in m_nPort, so a Start after a Stop binds the same number again.
bool FakeMrcpServer::Start() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    if (m_nListener >= 0) return true;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Lets the same port be bound again while connections of the earlier listener are still
    // winding down.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_nPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 256) != 0) {
        close(fd);
        return false;
    }
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_nPort = ntohs(address.sin_port);
    m_nListener = fd;
    // A thread already asleep in poll does not know the new listener; waking it makes it build a
    // new set.
    Wake();
    return true;
}

void FakeMrcpServer::Stop() {
    {
        // The inner block gives the mutex back before CloseConnections takes it; the mutex is not
        // recursive and would deadlock.
        std::lock_guard<std::mutex> hold(m_Mutex);
        if (m_nListener >= 0) close(m_nListener);
        m_nListener = -1;
    }
    CloseConnections();
}

void FakeMrcpServer::CloseConnections() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    for (auto& [number, connection] : m_Connections) close(connection.fd);
    m_Connections.clear();
    // Output still queued, delayed answers included, is dropped along with its connections.
    m_Outgoing.clear();
    m_Changed.notify_all();
    Wake();
}

void FakeMrcpServer::Wake() {
    const char byte = 1;
    if (m_WakePipe[1] >= 0) (void)!write(m_WakePipe[1], &byte, 1);
}

// Replaces the earlier script of the method. Answer reads it when it builds a reply, so answers
// already queued keep the timing and form they had.
void FakeMrcpServer::SetScript(const std::string& method, const Script& script) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Scripts[method] = script;
}

void FakeMrcpServer::SetNlsml(const std::string& nlsml) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_sNlsml = nlsml;
}

void FakeMrcpServer::SetSessionPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_sSessionPrefix = prefix;
}

void FakeMrcpServer::SetRecognitionEvents(bool send) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_bRecognitionEvents = send;
}

std::vector<FakeMrcpServer::Request> FakeMrcpServer::Requests() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Requests;
}

size_t FakeMrcpServer::RequestCount() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Requests.size();
}

// Counts requests, not occurrences: a request that holds the piece twice still counts once.
size_t FakeMrcpServer::CountOf(const std::string& piece) const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return static_cast<size_t>(std::count_if(m_Requests.begin(), m_Requests.end(), [&](const Request& request) {
        return request.text.find(piece) != std::string::npos;
    }));
}

// The count runs from construction, not from the call, so a test that waits for further requests
// must add the number it has already seen. Returns false on timeout.
bool FakeMrcpServer::WaitForRequests(size_t count, int seconds) const {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_Requests.size() >= count; });
}

bool FakeMrcpServer::WaitForConnections(int count, int seconds) const {
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Looks at connections open now; one that was accepted and has closed again no longer counts.
    return m_Changed.wait_for(lock, std::chrono::seconds(seconds),
                              [&] { return static_cast<int>(m_Connections.size()) >= count; });
}

int FakeMrcpServer::OpenConnections() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return static_cast<int>(m_Connections.size());
}

void FakeMrcpServer::SendRaw(const std::string& bytes, int connection) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    // Numbers grow with each accept and the map is sorted by them, so its last entry is the newest
    // connection. With none open the number stays negative and Flush drops the bytes.
    if (connection < 0 && !m_Connections.empty()) connection = m_Connections.rbegin()->first;
    m_Outgoing.push_back({connection, bytes, NowMillis()});
    Wake();
}

int64_t FakeMrcpServer::NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Tells a whole message from a partial one without changing the buffer, so it can be called again
// after each read. A positive result is the number of bytes ReadFrom may cut off.
long FakeMrcpServer::FrameLength(const std::string& buffer) {
    if (buffer.compare(0, 9, "MRCP/2.0 ") == 0) {
        const size_t end = buffer.find(' ', 9);
        // The length field ends at a blank. Until one arrives the message counts as incomplete,
        // but a buffer of more than 40 bytes without it is taken as malformed instead of waiting
        // forever.
        if (end == std::string::npos) return buffer.size() > 40 ? -1 : 0;
        const std::string field = buffer.substr(9, end - 9);
        if (!AllDigits(field)) return -1;
        const long length = atol(field.c_str());
        return static_cast<long>(buffer.size()) >= length ? length : 0;
    }
    const size_t headerEnd = buffer.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return 0;
    const std::string block = buffer.substr(0, headerEnd + 2);
    long body = 0;
    const std::string lower = Lower(block);
    if (lower.find("\r\ncontent-length:") != std::string::npos) {
        std::string value = Header(block, "Content-Length");
        while (!value.empty() && value.back() == ' ') value.pop_back();
        if (!AllDigits(value)) return -1;
        body = atol(value.c_str());
    }
    // The four bytes are the line break of the last header plus the blank line. Headers ending at
    // offset 96 with a body of 20 need 96 + 4 + 20 = 120 bytes.
    const long total = static_cast<long>(headerEnd) + 4 + body;
    return static_cast<long>(buffer.size()) >= total ? total : 0;
}

std::string FakeMrcpServer::V2(const std::string& rest) {
    // The length counts the whole message, itself included: 9 bytes for the version and its blank,
    // 11 for ten digits and a blank. A rest of 40 bytes gives 60, written as 0000000060. The fixed
    // width keeps the total independent of its own digits.
    const size_t total = 9 + 11 + rest.size();
    char field[16];
    snprintf(field, sizeof(field), "%010zu ", total);
    return "MRCP/2.0 " + std::string(field) + rest;
}

// ---------------------------------------------------------------------------

void FakeMrcpServer::Loop() {
    // Each round builds the poll set under the mutex, sleeps without it so that test threads can
    // get in, then takes it again to handle events and send output.
    while (!m_bStopping) {
        std::vector<pollfd> fds;
        std::vector<int> numbers;
        int timeout = 200;
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            fds.push_back({m_WakePipe[0], POLLIN, 0});
            numbers.push_back(-2);
            if (m_nListener >= 0) {
                fds.push_back({m_nListener, POLLIN, 0});
                numbers.push_back(-1);
            }
            for (auto& [number, connection] : m_Connections) {
                fds.push_back({connection.fd, POLLIN, 0});
                numbers.push_back(number);
            }
            const int64_t now = NowMillis();
            for (const Outgoing& out : m_Outgoing) {
                // Sleeps no longer than the nearest due answer: one due in 50 ms cuts the 200 ms
                // to 50. An overdue one gives 0, since a negative timeout would make poll wait
                // without end.
                timeout = std::min<int>(timeout, static_cast<int>(std::max<int64_t>(0, out.due - now)));
            }
        }
        poll(fds.data(), fds.size(), timeout);
        char drain[64];
        while (read(m_WakePipe[0], drain, sizeof(drain)) > 0) {
        }
        std::lock_guard<std::mutex> hold(m_Mutex);
        // Entry 0 is the wake pipe, which has just been drained.
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            if (numbers[i] == -1) {
                if (m_nListener == fds[i].fd) Accept();
                continue;
            }
            auto found = m_Connections.find(numbers[i]);
            // A test may have closed connections or the listener while poll slept without the
            // mutex, so an event counts only if its descriptor still belongs to the same entry.
            if (found == m_Connections.end() || found->second.fd != fds[i].fd) continue;
            if (!ReadFrom(found->second)) CloseConnection(numbers[i]);
        }
        Flush();
    }
}

void FakeMrcpServer::Accept() {
    const int fd = accept(m_nListener, nullptr, nullptr);
    if (fd < 0) return;
    int on = 1;
    // Sends small writes at once; otherwise the system could hold back and join the pieces of a
    // split answer.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    Connection connection;
    connection.fd = fd;
    // Numbers start at 0 and are not reused, so queued output for a closed connection cannot reach
    // a later one.
    connection.number = m_nNextConnection++;
    m_Connections[connection.number] = connection;
    ++m_nAccepted;
    m_Changed.notify_all();
}

void FakeMrcpServer::CloseConnection(int number) {
    auto found = m_Connections.find(number);
    if (found == m_Connections.end()) return;
    close(found->second.fd);
    m_Connections.erase(found);
    m_Changed.notify_all();
}

// Returns false when the connection is to be closed: at its end, on a receive error or after a
// message that cannot be framed. One read may hold several messages or part of one, so whole
// messages are cut off in a loop and the rest stays in the buffer.
bool FakeMrcpServer::ReadFrom(Connection& connection) {
    char chunk[65536];
    const ssize_t got = recv(connection.fd, chunk, sizeof(chunk), 0);
    if (got <= 0) return false;
    connection.buffer.append(chunk, static_cast<size_t>(got));
    const int number = connection.number;
    for (;;) {
        auto found = m_Connections.find(number);
        if (found == m_Connections.end()) return true;  // closed by a script
        Connection& current = found->second;
        const long length = FrameLength(current.buffer);
        if (length < 0) {
            ++m_nMalformed;
            return false;
        }
        if (length == 0) return true;
        const std::string message = current.buffer.substr(0, static_cast<size_t>(length));
        current.buffer.erase(0, static_cast<size_t>(length));
        Handle(current, message);
    }
}

std::string FakeMrcpServer::SetupReply(const std::string& message, const std::string& cseq,
                                       const std::string& session) {
    const bool recognizer = message.find("/recognizer ") != std::string::npos || message.find("mode=record") != std::string::npos;
    const std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: " + session + "\r\n";
    if (recognizer) {
        // Handle has already counted this session, so the first one gets ports 6002 and 6003. They
        // are only named in the reply; no socket is opened on them here.
        const int port = 6000 + 2 * m_nSessions;
        const std::string sdp = "v=0\r\no=- " + session + " " + session +
                                " IN IP4 127.0.0.1\r\ns=fake\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                                std::to_string(port) +
                                " RTP/AVP 0 101\r\na=rtpmap:0 pcmu/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
        return WithLength(head + "Transport: RTP/AVP;unicast;destination=127.0.0.1;server_port=" + std::to_string(port) +
                              "-" + std::to_string(port + 1) + ";mode=record\r\nContent-Type: application/sdp\r\n",
                          sdp);
    }
    std::string ports = Header(message, "Transport");
    const size_t at = ports.find("client_port=");
    ports = at == std::string::npos ? "0" : ports.substr(at + 12, ports.find(';', at) - at - 12);
    const std::string sdp = "v=0\r\no=- " + session + " " + session +
                            " IN IP4 127.0.0.1\r\ns=fake\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio " + ports +
                            " RTP/AVP 0\r\na=rtpmap:0 pcmu/8000\r\n";
    return WithLength(head + "Transport: RTP/AVP;unicast;client_port=" + ports + "-" +
                          std::to_string(atoi(ports.c_str()) + 1) + "\r\nContent-Type: application/sdp\r\n",
                      sdp);
}

void FakeMrcpServer::Handle(Connection& connection, const std::string& message) {
    if (message.compare(0, 9, "RTSP/1.0 ") == 0) return;  // a client's answer to an event
    // Recorded before any script applies, so a request shows up even when its answer is delayed,
    // left out or replaced by a close.
    m_Requests.push_back({connection.number, message});
    m_Changed.notify_all();
    const std::string serverUri = "rtsp://127.0.0.1:" + std::to_string(m_nPort);

    if (message.compare(0, 9, "MRCP/2.0 ") == 0) {
        const std::string method = Word(message, 2);
        const std::string id = Word(message, 3);
        const std::string channel = Header(message, "Channel-Identifier");
        // In version 2 only SPEAK stays in progress and gets a completion event; other methods,
        // RECOGNIZE included, are answered as complete with no event.
        const bool speak = method == "SPEAK";
        std::vector<std::string> events;
        if (speak) {
            events.push_back(V2("SPEAK-COMPLETE " + id + " COMPLETE\r\nChannel-Identifier: " + channel +
                                "\r\nCompletion-Cause: 000 normal\r\n\r\n"));
        }
        Answer(connection, method,
               V2(id + (speak ? " 200 IN-PROGRESS" : " 200 COMPLETE") + "\r\nChannel-Identifier: " + channel +
                  "\r\n\r\n"),
               events);
        return;
    }

    const std::string method = Word(message, 0);
    const size_t headerEnd = message.find("\r\n\r\n");
    const std::string block = message.substr(0, headerEnd + 2);
    const std::string cseq = Header(block, "CSeq");
    std::string session = Header(block, "Session");
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";

    if (method == "SETUP") {
        // Each SETUP opens a new session, even on a connection that already has one.
        session = m_sSessionPrefix + std::to_string(++m_nSessions);
        Answer(connection, method, SetupReply(message, cseq, session), {});
        return;
    }
    if (method == "TEARDOWN") {
        Answer(connection, method, ok + "Session: " + session + "\r\n\r\n", {});
        return;
    }
    if (method == "DESCRIBE") {
        Answer(connection, method,
               WithLength(ok + "Content-Type: application/sdp\r\n",
                          "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=fake\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 0 RTP/AVP "
                          "0\r\n"),
               {});
        return;
    }
    // Other RTSP methods get a bare 200 that repeats their CSeq.
    if (method != "ANNOUNCE") {
        Answer(connection, method, ok + "\r\n", {});
        return;
    }
    // FrameLength has already found the blank line, so the offset is valid. The body starts with
    // the method and its request id, which Word picks out as 0 and 1.
    const std::string mrcp = message.substr(headerEnd + 4);
    const std::string mrcpMethod = Word(mrcp, 0);
    const std::string id = Word(mrcp, 1);
    const bool speak = mrcpMethod == "SPEAK";
    const bool recognize = mrcpMethod == "RECOGNIZE";
    const std::string resource = message.find("/recognizer ") != std::string::npos ? "recognizer" : "synthesizer";
    // Building an event takes the next CSeq of the connection, so the two events of a RECOGNIZE
    // get n and n + 1. The number is used up even if Answer then leaves the event out.
    auto event = [&](const std::string& body) {
        return WithLength("ANNOUNCE " + serverUri + "/" + resource + " RTSP/1.0\r\nCSeq: " +
                              std::to_string(connection.serverSeq++) + "\r\nSession: " + session +
                              "\r\nContent-Type: application/mrcp\r\n",
                          body);
    };
    std::vector<std::string> events;
    if (speak) events.push_back(event("SPEAK-COMPLETE " + id + " COMPLETE MRCP/1.0\r\nCompletion-Cause: 000 normal\r\n\r\n"));
    if (recognize && m_bRecognitionEvents) {
        events.push_back(event("START-OF-SPEECH " + id + " IN-PROGRESS MRCP/1.0\r\n\r\n"));
        // Two lengths are nested here: the inner one covers the result text, the outer one added
        // by the lambda covers the whole MRCP message around it.
        events.push_back(event("RECOGNITION-COMPLETE " + id +
                               " COMPLETE MRCP/1.0\r\nCompletion-Cause: 000 success\r\nContent-Type: "
                               "application/x-nlsml\r\nContent-Length: " +
                               std::to_string(m_sNlsml.size()) + "\r\n\r\n" + m_sNlsml));
    }
    const std::string state = speak || recognize ? "IN-PROGRESS" : "COMPLETE";
    Answer(connection, mrcpMethod,
           WithLength(ok + "Session: " + session + "\r\nContent-Type: application/mrcp\r\n",
                      "MRCP/1.0 " + id + " 200 " + state + "\r\n\r\n"),
           events);
}

// Applies the script in a fixed order: close wins over no answer, then an error status over an
// oversized body, and what is left can be merged or split. A method without a script is answered
// at once in one piece.
void FakeMrcpServer::Answer(Connection& connection, const std::string& method, const std::string& reply,
                            const std::vector<std::string>& events) {
    Script script;
    auto found = m_Scripts.find(method);
    if (found != m_Scripts.end()) script = found->second;
    const int64_t due = NowMillis() + script.delayMs;
    if (script.close) {
        m_Outgoing.push_back({connection.number, "", due, true});
        return;
    }
    if (script.noAnswer) return;
    std::string bytes = reply;
    std::vector<std::string> after = events;
    if (script.errorStatus != 0) {
        // The CSeq line is carried over so that the client can match the answer to its request.
        // Events are dropped after an error, but kept with an oversized body.
        const size_t cseqAt = reply.find("CSeq: ");
        const std::string cseqLine = reply.substr(cseqAt, reply.find("\r\n", cseqAt) + 2 - cseqAt);
        bytes = "RTSP/1.0 " + std::to_string(script.errorStatus) + " Error\r\n" + cseqLine + "\r\n";
        after.clear();
    } else if (script.oversizedBody != 0) {
        const size_t cseqAt = reply.find("CSeq: ");
        const std::string cseqLine = reply.substr(cseqAt, reply.find("\r\n", cseqAt) + 2 - cseqAt);
        bytes = WithLength("RTSP/1.0 200 OK\r\n" + cseqLine, std::string(script.oversizedBody, 'x'));
    }
    if (script.merge) {
        // Nothing is queued here, so the delay has no effect. The bytes wait for the next answer
        // on this connection that is not merged itself.
        connection.held += bytes;
        for (const std::string& event : after) connection.held += event;
        return;
    }
    // Held bytes go first, which keeps the order of the answers. The split offsets below count
    // from the start of this joined text.
    bytes = connection.held + bytes;
    connection.held.clear();
    int64_t when = due;
    size_t from = 0;
    for (size_t cut : script.splitAt) {
        // Offsets must rise; others, and those at or past the end, are skipped. 100 bytes cut at
        // 10, 5, 40 and 100 go as 0-10, 10-40 and 40-100, due 0, 30 and 60 ms after the first.
        if (cut <= from || cut >= bytes.size()) continue;
        m_Outgoing.push_back({connection.number, bytes.substr(from, cut - from), when});
        from = cut;
        when += 30;  // a separate read for every piece
    }
    m_Outgoing.push_back({connection.number, bytes.substr(from), when});
    for (const std::string& event : after) m_Outgoing.push_back({connection.number, event, when});
}

void FakeMrcpServer::Flush() {
    const int64_t now = NowMillis();
    std::vector<Outgoing> keep;
    std::vector<int> toClose;
    // In order: a later message never overtakes an earlier one of its
    // connection.
    std::map<int, bool> blocked;
    for (Outgoing& out : m_Outgoing) {
        // One message that is not due yet holds back the later ones of its connection, due or not.
        // Other connections go on.
        if (out.due > now || blocked[out.connection]) {
            blocked[out.connection] = true;
            keep.push_back(std::move(out));
            continue;
        }
        auto found = m_Connections.find(out.connection);
        if (found == m_Connections.end()) continue;
        if (out.close) {
            toClose.push_back(out.connection);
            continue;
        }
        size_t sent = 0;
        while (sent < out.bytes.size()) {
            // A send may take part of the bytes, hence the loop. Without MSG_NOSIGNAL a client
            // that has gone away would end the test process with SIGPIPE; here the rest of the
            // message is just dropped.
            const ssize_t n = send(found->second.fd, out.bytes.data() + sent, out.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    m_Outgoing = std::move(keep);
    for (int number : toClose) CloseConnection(number);
}

}  // namespace vesk::test
