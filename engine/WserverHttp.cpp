// The HTTP status server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "EngineLog.h"
#include "Globals.h"
#include "HttpRequest.h"
#include "InfoRequest.h"
#include "TarnUtils.h"
#include "UserCommand.h"
#include "Wserver.h"
#include "platform/Clock.h"
#include "platform/Memory.h"

// A page's marks are the anchor, a tag and one letter: "###$###GTDB" opens a repeat block,
// "###$###GTDE" closes it, and the letter "I" stands for the number of the copy. The order of the
// tags matters, because a tag's index is the kind Preprocess hands to GetFragCounter.
const char* const Wserver::anchor = "###$###";
const char* const Wserver::begin = "B";
const char* const Wserver::end = "E";
const char* const Wserver::generation_tags[4] = {"GTD", "GTIMD", "GSV", "GPGV"};

namespace {

constexpr int kLastPort = 65535;
constexpr int kBacklog = 64;
constexpr size_t kReadChunk = 10000;

// Monotonic, so setting the system's clock neither closes connections early nor keeps them open.
int64_t NowMs() { return tarn::plat::Clock::MonoMicros() / 1000; }

std::string HttpDate() {
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// Taken from the last dot, with the dot and the case kept: "a.tar.gz" gives ".gz", and ".HTML"
// does not equal ".html" in the comparisons made with it.
std::string Extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

Wserver::Wserver(bool& ok) : ServiceThread("web") {
    // Stays false until a listener exists, so the early return past the last port reports failure
    // with m_nPort and m_nHttpPort untouched.
    ok = false;
    long long configured = 0;
    const std::string refused =
        TarnUtils::ConfigNumber("HttpPort", g_pGlobals != nullptr ? g_pGlobals->GetConf("HttpPort") : "", 0, 65535, configured);
    if (!refused.empty()) EngineLogLine(VruLog::V_ERROR, "%s", refused.c_str());
    int port = configured > 0 ? static_cast<int>(configured) : kDefaultPort;
    // A failure moves on to the next port: with 10080 and 10081 taken, the server ends on 10082.
    // The port published in m_nHttpPort is the one reached, which can differ from the configured
    // one.
    while (!CreateListener(port)) {
        if (port >= kLastPort) return;
        ++port;
    }
    m_nPort = port;
    m_nHttpPort = port;
    Log(VruLog::V_WARNING, "WEB: %d is UP. Socket %d\n", m_nPort, m_nListener);
    ok = true;
}

Wserver::~Wserver() {
    // Comes first because the service thread works on the connections and the listener without a
    // lock; closing them under it would pull descriptors from a running poll.
    Stop();
    for (Connection& connection : m_Connections) close(connection.fd);
    m_Connections.clear();
    if (m_nListener >= 0) close(m_nListener);
    m_nListener = -1;
    // The published port is cleared only while it is still this server's, so another server's
    // entry on a different port survives. A failed exchange overwrites its first argument, hence
    // the copy.
    int mine = m_nPort;
    m_nHttpPort.compare_exchange_strong(mine, 0);
    Log(VruLog::V_INFO, "WEB: closed\n");
}

bool Wserver::CreateListener(int port) {
    // Non-blocking, because AcceptConnections accepts until nothing is left, and a blocking call
    // there would hold up the open connections. Close-on-exec keeps the port from passing to a
    // program the process starts.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        EngineLogLine(VruLog::V_ERROR, "Cannot create listener - %d\n", errno);
        return false;
    }
    const int one = 1;
    // Lets a restarted engine bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Not logged, since a taken port just sends the constructor to the next one. The descriptor is
    // closed so that the walk over the ports leaves none open.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    if (listen(fd, kBacklog) != 0) {
        EngineLogLine(VruLog::V_ERROR, "Cannot issue a listen call\n");
        close(fd);
        return false;
    }
    m_nListener = fd;
    return true;
}

bool Wserver::WaitForWork() {
    Log(VruLog::V_VERBOSE, "Waiting for request, status %d\n", GetStatus());
    // Slot 0 is the stop signal, slot 1 the listener, and connection i has slot i + 2. Copying the
    // results back below relies on this order and on m_Connections not changing in between.
    std::vector<pollfd> fds;
    fds.push_back({GetStopFd(), POLLIN, 0});
    fds.push_back({m_nListener, POLLIN, 0});
    int64_t nearest = -1;
    for (const Connection& connection : m_Connections) {
        // While output waits, only room to send is watched for; further bytes from the client stay
        // in the socket until the queue is empty. ServiceWork chooses between reading and writing
        // by the same test.
        fds.push_back({connection.fd, static_cast<short>(connection.output.Empty() ? POLLIN : POLLOUT), 0});
        nearest = nearest < 0 ? connection.deadline : std::min(nearest, connection.deadline);
    }
    // Idle: no time-out at all; with connections open, until the first of them times out.
    const int timeout = nearest < 0 ? -1 : static_cast<int>(std::max<int64_t>(nearest - NowMs(), 0));
    for (;;) {
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (!IsRunning()) return false;
        m_bListenerReady = (fds[1].revents & POLLIN) != 0;
        for (size_t i = 2; i < fds.size(); ++i) m_Connections[i - 2].ready = fds[i].revents;
        return true;
    }
}

void Wserver::ServiceWork() {
    // New connections join before the loop with nothing ready and a fresh deadline, so this pass
    // leaves them alone and the next wait watches them.
    if (m_bListenerReady) AcceptConnections();
    const bool held = !m_Connections.empty();
    const int64_t now = NowMs();
    for (size_t i = 0; i < m_Connections.size();) {
        Connection& connection = m_Connections[i];
        bool keep = true;
        const short ready = connection.ready;
        connection.ready = 0;
        if (ready != 0) {
            keep = connection.output.Empty() ? ReadConnection(connection) : WriteConnection(connection);
        } else if (connection.deadline <= now) {
            Log(VruLog::V_INFO, "Closed idle connection %d\n", connection.fd);
            keep = false;
        }
        if (keep) {
            ++i;
            continue;
        }
        // A Connection does not close its own descriptor, so this comes before the erase. The
        // erase moves the next connection to index i, which is why i stays, and the reference must
        // not be used after it.
        close(connection.fd);
        m_Connections.erase(m_Connections.begin() + static_cast<long>(i));
    }
    // The last client went: what its requests took goes back to the system.
    if (held && m_Connections.empty()) tarn::plat::ReturnFreeMemory();
}

void Wserver::AcceptConnections() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(m_nListener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // EAGAIN means the queue is empty. After an interrupted call the remaining clients
            // wait for the next poll, which reports the listener again.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                EngineLogLine(VruLog::V_ERROR, "Accept Failed\n");
            }
            return;
        }
        // Accepted and closed rather than left queued: a queued client would keep the listener
        // readable, and poll would return at once over and over.
        if (m_Connections.size() >= kMaxConnections) {
            close(fd);
            continue;
        }
        Log(VruLog::V_VERBOSE, "Connection request\n");
        Connection connection;
        connection.fd = fd;
        char address[INET_ADDRSTRLEN] = "";
        // For any other address family the text stays empty, and MayCommand refuses an empty peer.
        if (peer.sin_family == AF_INET) inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        connection.peer = address;
        connection.deadline = NowMs() + kIdleMs;
        m_Connections.push_back(connection);
    }
}

// Takes in what has arrived, then parses it; false tells ServiceWork to close the connection. The
// request object is new on each call, so what must last between calls (the bytes, the deadline,
// the flags) is kept in the connection.
bool Wserver::ReadConnection(Connection& connection) {
    char buffer[kReadChunk];
    bool ended = false;
    for (;;) {
        const ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            connection.deadline = NowMs() + kIdleMs;
            connection.received.Append(buffer, static_cast<size_t>(got));
            // Ends the reading once the largest head and body together are exceeded, so a client
            // that keeps sending cannot hold this loop; Parse then judges what came.
            if (connection.received.Bytes().size() > HttpRequest::kMaxHead + HttpRequest::kMaxBody) break;
            continue;
        }
        if (got == 0) {
            ended = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        EngineLogLine(VruLog::V_ERROR, "Cannot read from socket %d, err %d\n", connection.fd, errno);
        return false;
    }
    if (connection.answered) return !ended;  // bytes after the request are not read
    HttpRequest request;
    switch (request.Parse(connection.received)) {
        case HttpRequest::Status::NeedMore:
            // A client that stopped sending gets no more chances: nothing
            // more can come.
            if (ended) {
                Log(VruLog::V_INFO, "Connection %d closed by its client before its request was whole\n", connection.fd);
                return false;
            }
            // Such a client may hold its body back until told to go on, and the flag has it told
            // once per connection. If the line cannot leave at once, the next wait is for POLLOUT,
            // and WriteConnection then hands the connection back to reading.
            if (request.m_bHeadComplete && request.ExpectsContinue() && !connection.continued) {
                connection.continued = true;
                return Send(connection, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            return true;
        case HttpRequest::Status::Bad:
            Log(VruLog::V_INFO, "Error %d - %s\n", 400, "Bad Request");
            connection.answered = true;
            // False also when the whole answer went out at once, as the connection is then
            // finished. An answer with bytes left keeps it open for WriteConnection.
            return Send(connection, ErrorPage(400, "Bad Request", "Can't parse request.")) && !connection.output.Empty();
        case HttpRequest::Status::Complete:
            connection.answered = true;
            // An end of input seen above does not matter here: a client that sent a whole request
            // and then shut its sending side still gets the answer.
            return Send(connection, Answer(request, connection.peer)) && !connection.output.Empty();
    }
    return false;
}

bool Wserver::WriteConnection(Connection& connection) {
    if (connection.output.Flush(connection.fd) == TarnSendQueue::Result::Failed) {
        EngineLogLine(VruLog::V_ERROR, "Cannot send data to socket %d, error %d\n", connection.fd, errno);
        return false;
    }
    // Each turn gives the client another 5 s, so a large answer may take far longer than that in
    // total while the client keeps reading.
    connection.deadline = NowMs() + kIdleMs;
    // An empty queue ends the connection only once the request is answered; after a "100 Continue"
    // the body is still to be read.
    return !(connection.answered && connection.output.Empty());
}

bool Wserver::Send(Connection& connection, const std::string& data) {
    // Never waits: what the client does not take now goes out as it reads.
    if (connection.output.Send(connection.fd, data) == TarnSendQueue::Result::Failed) {
        EngineLogLine(VruLog::V_ERROR, "Cannot send data to socket %d, error %d\n", connection.fd, errno);
        return false;
    }
    return true;
}

// Counts as a loopback request: its commands run while HttpCommandHosts is empty, but are refused
// when that lists hosts without 127.0.0.1.
std::string Wserver::Answer(const HttpRequest& request) { return Answer(request, "127.0.0.1"); }

bool Wserver::MayCommand(const std::string& peer, const std::string& allowedHosts) {
    if (peer.empty()) return false;
    if (allowedHosts.find_first_not_of(", \t") == std::string::npos) return peer.rfind("127.", 0) == 0;
    for (size_t at = 0; at < allowedHosts.size();) {
        const size_t start = allowedHosts.find_first_not_of(", \t", at);
        if (start == std::string::npos) break;
        const size_t end = std::min(allowedHosts.find_first_of(", \t", start), allowedHosts.size());
        if (allowedHosts.compare(start, end - start, peer) == 0) return true;
        at = end;
    }
    return false;
}

std::string Wserver::Answer(const HttpRequest& request, const std::string& peer) {
    Log(VruLog::V_VERBOSE, "Request '%s %s'\n", request.m_sMethod.c_str(), request.m_sTarget.c_str());
    if (request.m_sMethod != "get" && request.m_sMethod != "post") {
        return ErrorPage(501, "Not Implemented", "That method is not implemented.");
    }
    // The one step in which a post differs from a get: both then go on to any command and to the
    // file the target names.
    if (request.m_sMethod == "post") ProcessPost(request);
    std::string path;
    std::map<std::string, std::string> query;
    HttpRequest::SplitTarget(request.m_sTarget, path, query);
    if (path.empty() || path[0] != '/') return ErrorPage(400, "Bad Request", "Bad filename.");
    for (const auto& [key, value] : query) EngineLogLine(VruLog::V_INFO, "Req opt '%s'='%s'\n", key.c_str(), value.c_str());
    auto command = query.find("cmd");
    if (command != query.end() && !command->second.empty()) {
        // Console commands can stop and end a run: only from the hosts allowed.
        const std::string allowed = g_pGlobals != nullptr ? g_pGlobals->GetConf("HttpCommandHosts") : std::string();
        if (!MayCommand(peer, allowed)) {
            EngineLogLine(VruLog::V_WARNING, "Command '%s' from %s refused: it may not command the engine (%s)\n",
                          HttpRequest::PercentDecode(command->second).c_str(), peer.empty() ? "an unknown address" : peer.c_str(),
                          allowed.empty() ? "only loopback may" : ("HttpCommandHosts is '" + allowed + "'").c_str());
            return ErrorPage(403, "Forbidden", "Commands are taken only from the hosts allowed to command the engine.");
        }
        // Runs before the file is read and expanded, so the page's tokens show the state after the
        // command's Process returned.
        ProcessCommand(command->second);
    }
    return ServeFile(path);
}

std::string Wserver::ServeFile(const std::string& path) {
    bool refused = false;
    const std::string name = HttpRequest::SafeFileName(path, refused);
    if (refused) {
        EngineLogLine(VruLog::V_WARNING, "Request to serve the file '%s' refused - outside the web folder\n",
                      path.c_str());
        return ErrorPage(403, "Forbidden", "File not found.");
    }
    const std::string file = "web" + Globals::sep + name;
    struct stat info {};
    std::ifstream in(file, std::ios::binary);
    // A successful open does not prove a file, since a folder can be opened for reading too; hence
    // the test for a regular file.
    if (!in || stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        EngineLogLine(VruLog::V_WARNING, "Request to serve the file '%s' failed - unable to open file\n", file.c_str());
        return ErrorPage(404, "Not Found", "File not found.");
    }
    std::ostringstream content;
    content << in.rdbuf();
    std::string body = content.str();
    // A file that was read short, or changed its size between stat and the read, is refused rather
    // than sent in part.
    if (body.size() != static_cast<size_t>(info.st_size)) {
        EngineLogLine(VruLog::V_WARNING, "Request to serve the file '%s' failed - unable to open file\n", file.c_str());
        return ErrorPage(403, "Forbidden", "File not found.");
    }
    const std::string extension = Extension(name);
    if (extension == ".xml" || extension == ".html" || extension == ".htm" || extension == ".txt") {
        body = Preprocess(body);
    }
    Log(VruLog::V_INFO, "Successfully pushed file '%s', length %d\n", file.c_str(), static_cast<int>(body.size()));
    // The length is taken after the expansion, which can change the size; the file's own size
    // could cut the page off or leave the client waiting for more.
    return Headers(200, "Ok", "", GetMimeType(name), static_cast<long>(body.size())) + body;
}

void Wserver::ProcessCommand(const std::string& text) {
    // The query value still carries its percent escapes, so it is decoded here. Process runs on
    // the calling thread: during a request, the other connections wait until it returns.
    UserCommand command(HttpRequest::PercentDecode(text));
    command.Process();
}

void Wserver::ProcessPost(const HttpRequest& request) {
    std::string name;
    std::string data;
    // A post without a file part is no error for the client: nothing is stored, and Answer goes on
    // to serve the target.
    if (!HttpRequest::ParseMultipart(request.Header("Content-Type"), request.m_sBody, name, data)) {
        Log(VruLog::V_INFO, "Post without a file part\n");
        return;
    }
    // Never beside what the engine loads by name: a folder of their own,
    // names of plain characters only.
    const std::string file = std::string(kUploadFolder) + Globals::sep + TarnUtils::SafeFileName(name);
    // The error code keeps this call from throwing. It is not looked at, because a folder that
    // could not be made shows up as a failed open in the test of the stream below.
    std::error_code error;
    std::filesystem::create_directories(kUploadFolder, error);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) {
        EngineLogLine(VruLog::V_ERROR, "Cannot store the posted file '%s'\n", file.c_str());
        return;
    }
    Log(VruLog::V_INFO, "Posted file '%s' - %d bytes\n", file.c_str(), static_cast<int>(data.size()));
}

// An empty extra or type and a negative length leave their lines out; extra is passed without its
// final line end. "Connection: close" matches the server's one answer per connection.
// Last-modified is the time of the answer, not of the file.
std::string Wserver::Headers(int status, const std::string& title, const std::string& extra,
                             const std::string& type, long length) {
    const std::string date = HttpDate();
    std::string head = "HTTP/1.0 " + std::to_string(status) + " " + title + "\r\nServer: brox\r\nDate: " + date + "\r\n";
    if (!extra.empty()) head += extra + "\r\n";
    if (!type.empty()) head += "Content-type: " + type + "\r\n";
    if (length >= 0) head += "Content-length: " + std::to_string(length) + "\r\n";
    return head + "Last-modified: " + date + "\r\nConnection: close\r\n\r\n";
}

std::string Wserver::ErrorPage(int status, const std::string& title, const std::string& text) {
    const std::string code = std::to_string(status);
    // Length -1 leaves out Content-length, so the closing of the connection marks the end of the
    // page. Title and text are inserted as they are and must already be valid HTML.
    return Headers(status, title, "", "text/html", -1) + "<HTML><HEAD><TITLE>" + code + " " + title +
           "</TITLE></HEAD>\n<BODY BGCOLOR=\"#cc9999\"><H4>" + code + " " + title + "</H4>\n" + text + "\n";
}

const char* Wserver::GetMimeType(const std::string& name) {
    static const std::map<std::string, const char*> kTypes = {
        {".html", "text/html; charset=iso-8859-1"}, {".htm", "text/html; charset=iso-8859-1"},
        {".xml", "text/xml; charset=iso-8859-1"},   {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},                    {".gif", "image/gif"},
        {".png", "image/png"},                      {".css", "text/css"},
        {".au", "audio/basic"},                     {".wav", "audio/wav"},
        {".avi", "video/x-msvideo"},                {".mov", "video/quicktime"},
        {".qt", "video/quicktime"},                 {".mpeg", "video/mpeg"},
        {".mpe", "video/mpeg"},                     {".vrml", "model/vrml"},
        {".wrl", "model/vrml"},                     {".midi", "audio/midi"},
        {".mid", "audio/midi"},                     {".mp3", "audio/mpeg"},
        {".pac", "application/x-ns-proxy-autoconfig"},
    };
    // Unknown extensions and names without a dot go out as plain text. The pointers refer to
    // string literals and stay valid after the call.
    auto found = kTypes.find(Extension(name));
    return found == kTypes.end() ? "text/plain; charset=iso-8859-1" : found->second;
}

// Repeat blocks go first, so that the tokens inside each copy are complete when the second pass
// looks them up. With two objects of kind 0, "###$###GTDB<td>###$###GTDI </td>###$###GTDE" becomes
// "<td>0</td><td>1</td>".
std::string Wserver::Preprocess(const std::string& page) {
    std::string text = page;
    const std::string mark = anchor;
    // Each kind searches the text from its start again, so a block of a later kind nested in an
    // earlier one is expanded in every copy of it.
    for (int kind = 0; kind < 4; ++kind) {
        const std::string tag = generation_tags[kind];
        const std::string open = mark + tag + begin;
        const std::string close = mark + tag + end;
        const std::string index = mark + tag + "I";
        size_t from = 0;
        for (size_t at = text.find(open, from); at != std::string::npos; at = text.find(open, from)) {
            const size_t stop = text.find(close, at + open.size());
            if (stop == std::string::npos) break;  // an unclosed block stays as it is
            const std::string block = text.substr(at + open.size(), stop - at - open.size());
            // With a count of 0 the block disappears together with its marks.
            const int copies = GetFragCounter(kind);
            std::string expanded;
            for (int i = 0; i < copies; ++i) {
                std::string copy = block;
                for (size_t place = copy.find(index); place != std::string::npos; place = copy.find(index, place)) {
                    // The mark is replaced up to and including the next blank: "###$###GTDI x" in
                    // copy 0 gives "0x". Without a blank, only the mark itself is replaced.
                    const size_t blank = copy.find(' ', place + index.size());
                    const size_t length = blank == std::string::npos ? index.size() : blank + 1 - place;
                    const std::string number = std::to_string(i);
                    copy.replace(place, length, number);
                    place += number.size();
                }
                expanded += copy;
            }
            text.replace(at, stop + close.size() - at, expanded);
            from = at + expanded.size();  // never expands its own output again
        }
    }
    std::string out;
    size_t at = 0;
    // A token runs from the anchor to the next blank, and that blank is dropped: "a ###$###X.Y b"
    // gives "a ", the value, then "b". Values go straight to out, so an anchor inside a value is
    // not expanded.
    for (size_t token = text.find(mark); token != std::string::npos; token = text.find(mark, at)) {
        const size_t blank = text.find(' ', token);
        // Without a blank the token has no end; the rest of the page, mark included, is copied
        // unchanged below.
        if (blank == std::string::npos) break;
        out.append(text, at, token - at);
        out += GetToken(text.substr(token, blank - token));
        at = blank + 1;
    }
    out.append(text, at, std::string::npos);
    return out;
}

std::string Wserver::GetToken(const std::string& token) {
    std::string text = token.rfind(anchor, 0) == 0 ? token.substr(std::char_traits<char>::length(anchor)) : token;
    // Answered before InfoRequest is made, so a page asked for during the shutdown does not look
    // into the engine.
    if (Globals::m_Status.load() == Globals::Stopping) return "Not running";
    const size_t paren = text.find('(');
    const size_t dot = text.find('.');
    // The name ends at the parenthesis if there is one, else at the dot, else with the text.
    // "Name(3).Field" gives the name "Name", the argument "3" and the field "Field"; a parenthesis
    // left open takes the rest as arguments.
    const std::string name = text.substr(0, paren != std::string::npos ? paren : dot);
    std::string args;
    if (paren != std::string::npos) {
        const size_t closing = text.find(')', paren);
        args = text.substr(paren + 1, closing == std::string::npos ? std::string::npos : closing - paren - 1);
    }
    const std::string field = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    return InfoRequest(name, field, args).GetData();
}
