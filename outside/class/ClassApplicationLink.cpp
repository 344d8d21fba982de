/*
 * Keeps one TCP connection to an application server: lines go out through Send, and a reader
 * thread passes incoming ones to the instance's first channel. The constructor starts that thread
 * only once connected; after a failed connect Send returns false. On the thread, Read collects
 * bytes, Take cuts them into lines and Hand posts each line as a task, in which the instance
 * examines it.
 */
#include "ClassApplicationLink.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClientMessage.h"
#include "TarnLog.h"

namespace {

constexpr int kApplicationSource = 10002;

// The format has to take a string and then an int, in this order. Without a global object or its
// log the message is dropped.
void LayerLog(LogLevel level, const char* format, const std::string& a, int b) {
    if (g_class != nullptr && g_class->GetLog() != nullptr) g_class->GetLog()->log(level, format, a.c_str(), b);
}

int Connect(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int result = fd < 0 ? -1 : ::connect(fd, found->ai_addr, found->ai_addrlen);
    while (result != 0 && fd >= 0 && errno == EINTR) result = ::connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (result == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

ClassApplicationLink::ClassApplicationLink(ClassInstance* instance, const std::string& host, int port)
    : m_pInstance(instance) {
    m_nSocket = Connect(host, port);
    if (m_nSocket < 0) {
        LayerLog(LOG_ERROR, "Unable to connect the application link to '%s:%d'\n", host, port);
        return;
    }
    LayerLog(LOG_INFO, "Application link to '%s:%d' up\n", host, port);
    if (pipe2(m_nWake, O_CLOEXEC) != 0) m_nWake[0] = m_nWake[1] = -1;
    m_Reader = std::thread(&ClassApplicationLink::Read, this);
}

ClassApplicationLink::~ClassApplicationLink() {
    // The byte ends the reader's poll, which has no timeout. The descriptors are closed only after
    // the join, so the reader cannot touch a closed or reused one.
    if (m_nWake[1] >= 0) (void)!::write(m_nWake[1], "x", 1);
    if (m_Reader.joinable()) m_Reader.join();
    for (int fd : {m_nSocket, m_nWake[0], m_nWake[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

bool ClassApplicationLink::Send(const std::string& line) {
    if (m_nSocket < 0) return false;
    const std::string text = line + "\n";
    // Held for the whole loop, because send may take only part of a line and another thread's line
    // must not land in between.
    std::lock_guard<std::mutex> hold(m_SendMutex);
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which would end the process.
        const ssize_t n = ::send(m_nSocket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

const LineRule ClassApplicationLink::kLines = {"application link", LineEnd::CrLf, LineSkip::LineEnds, 1024 * 1024};

void ClassApplicationLink::Read() {
    char buffer[4096];
    while (true) {
        pollfd watched[2] = {{m_nSocket, POLLIN, 0}, {m_nWake[0], POLLIN, 0}};
        const int ready = ::poll(watched, m_nWake[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        // If only the socket was polled, the second entry still has its initial revents of 0. A
        // wake-up is honoured before pending data is read.
        if (ready < 0 || (watched[1].revents & POLLIN) != 0) return;
        const ssize_t got = ::recv(m_nSocket, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            LayerLog(LOG_WARNING, "Application link closed by the server (%s) %d\n", "", static_cast<int>(got));
            return;
        }
        if (!Take(buffer, static_cast<size_t>(got))) return;
    }
}

bool ClassApplicationLink::Take(const char* data, size_t size) {
    // Bytes of an unfinished line stay in m_Lines until a later read completes it.
    m_Lines.Append(data, size);
    std::string line;
    std::string reason;
    LineFraming::Result result;
    while ((result = m_Lines.Take(line, reason)) == LineFraming::Result::Line) Hand(line);
    if (result != LineFraming::Result::Refused) return true;
    LayerLog(LOG_WARNING, "Application link given up: %s, after %d lines\n", reason, static_cast<int>(m_nReceived.load()));
    return false;
}

void ClassApplicationLink::Hand(const std::string& line) {
    ++m_nReceived;
    ClassInstance* instance = m_pInstance;
    // The task runs after Hand has returned and Take has reused its string, so it captures its own
    // copy of the line.
    instance->PostToFirstChannel([instance, line](ClassChannel* channel) {
        ClientMessage message(CM_APPLICATION, channel->GetNumber(), line, instance, kApplicationSource, 0, nullptr);
        if (instance->Examine(&message, channel) != CRV_OK) {
            channel->log(LOG_INFO, "Application line '%s' not taken\n", line.c_str());
        }
    });
}
