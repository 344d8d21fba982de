// The channel's socket and file helpers for the applications: connections,
// plain sends and receives, file loads, and the channel's output stream.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "BroxChannel.h"
#include "EngineLog.h"

// Moves bytes between the channel and the outside: TCP connections, whole files, and one recording
// file per channel. A descriptor from GetConnectedSocket belongs to the caller, who passes it to
// the send and receive methods and closes it. Sending repeats until all bytes are out, and a peer
// that has gone away yields false instead of a SIGPIPE signal. The recording descriptor is shared
// state, opened, tested, written and closed under m_OutputMutex.
bool BroxChannel::SendData(int socket, const char* data, int length) {
    if (socket < 0 || length < 0 || (data == nullptr && length > 0)) {
        EngineLogLine(VruLog::V_ERROR, "Unable to send to remote host\n");
        return false;
    }
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        const ssize_t sent = ::send(socket, data, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        data += sent;
        left -= static_cast<size_t>(sent);
    }
    if (left == 0) return true;
    EngineLogLine(VruLog::V_ERROR, "Unable to send to remote host\n");
    return false;
}

bool BroxChannel::SendData(int socket, const std::string& data) {
    return SendData(socket, data.data(), static_cast<int>(data.size()));
}

// Resolves the host as IPv4 and connects to the first address found. With mayFail set, a failure
// returns -1; otherwise it ends the program, so callers that can go on without the connection must
// set it.
int BroxChannel::GetConnectedSocket(const char* host, int port, bool mayFail) {
    const std::string name = host != nullptr ? host : "";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        EngineLogOrPrint(VruLog::V_ERROR, "Unknown remote host '%s'\n", name.c_str());
        if (mayFail) return -1;
        Globals::brox_user_exit(1);
    }
    // The address is copied out because freeaddrinfo releases the list it lives in.
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int result = fd < 0 ? -1 : 0;
    if (fd >= 0) {
        do {
            result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        } while (result != 0 && errno == EINTR);
    }
    if (result == 0) {
        // Turning off Nagle's algorithm lets small writes leave at once instead of waiting for
        // earlier data to be acknowledged.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd;
    }
    if (fd >= 0) ::close(fd);
    EngineLogOrPrint(VruLog::V_ERROR, "Unable to connect to remote host '%s:%d'\n", name.c_str(), port);
    if (mayFail) return -1;
    Globals::brox_user_exit(1);
}

// Does one receive, so text holds whatever has arrived, up to 9999 bytes, and not necessarily a
// whole message. A closed connection and an error both give false and an empty text; just the log
// tells them apart.
bool BroxChannel::GetData(int socket, std::string& text) {
    char buffer[9999];
    ssize_t got;
    do {
        got = ::recv(socket, buffer, sizeof(buffer), 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        text.assign(buffer, static_cast<size_t>(got));
        return true;
    }
    text.clear();
    if (got == 0) {
        EngineLogLine(VruLog::V_WARNING, "Remote host closed socket\n");
    } else {
        EngineLogLine(VruLog::V_ERROR, "Unable to get from the remote host\n");
    }
    return false;
}

// Prints rows of 20 bytes as hex and text, so 45 bytes give rows of 20, 20 and 5. The level is
// tested first to spare the formatting when it would not be shown.
void BroxChannel::Dump(const char* data, int count, const char* title) {
    VruLog* log = EngineLog();
    if (log == nullptr || data == nullptr || count <= 0 || log->GetLevel() < VruLog::V_VERBOSE) return;
    log->log(VruLog::V_VERBOSE, "%s\n", title != nullptr ? title : "");
    constexpr int kPerLine = 20;
    for (int start = 0; start < count; start += kPerLine) {
        const int end = std::min(count, start + kPerLine);
        std::string hex;
        std::string text;
        for (int i = start; i < end; ++i) {
            // The cast keeps bytes above 127 from becoming negative, which isprint does not accept
            // and which would print as more than two hex digits.
            const auto byte = static_cast<unsigned char>(data[i]);
            char pair[3];
            snprintf(pair, sizeof(pair), "%02X", byte);
            hex += pair;
            text += isprint(byte) ? static_cast<char>(byte) : '.';
        }
        log->log(VruLog::V_VERBOSE, "%s - /*%s*/\n", hex.c_str(), text.c_str());
    }
}

// The length never counts the added terminator: a 10-byte file with addNul gives length 10 and a
// block of 11. A file that cannot be opened leaves the block empty, without even the terminator.
void BroxChannel::LoadBuffer(std::vector<char>& block, const char* path, int& length, bool addNul) {
    block.clear();
    length = 0;
    FILE* file = path != nullptr ? fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        printf("Unable to open file '%s'. %s\n", path != nullptr ? path : "", strerror(errno));
        fflush(stdout);
        return;
    }
    char chunk[16384];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) block.insert(block.end(), chunk, chunk + got);
    fclose(file);
    length = static_cast<int>(block.size());
    if (addNul) block.push_back('\0');
}

void BroxChannel::SaveInFile(const std::string& path, const std::string& data) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    fwrite(data.data(), 1, data.size(), file);
    fclose(file);
}

// The new file is opened before the old one is given up, so a failure leaves a running recording
// untouched. The mutex is held just for the swap.
bool BroxChannel::OpenOutputStream(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        log(VruLog::V_WARNING, "Unable to open file '%s' - %d\n", path.c_str(), errno);
        return false;
    }
    std::lock_guard<std::mutex> hold(m_OutputMutex);
    if (m_nRecordFd >= 0) ::close(m_nRecordFd);
    m_nRecordFd = fd;
    return true;
}

bool BroxChannel::HasOutputStream() const {
    std::lock_guard<std::mutex> hold(m_OutputMutex);
    return m_nRecordFd >= 0;
}

// A null pointer or a length of 0 or less is the signal to close the recording. Without an open
// file the call does nothing, so closing twice is harmless.
void BroxChannel::WriteOutputStreamData(const char* data, int length) {
    std::lock_guard<std::mutex> hold(m_OutputMutex);
    if (m_nRecordFd < 0) return;
    if (length <= 0 || data == nullptr) {
        ::close(m_nRecordFd);
        m_nRecordFd = -1;
        log(VruLog::V_INFO, "Closed stream recording file\n");
        return;
    }
    size_t left = static_cast<size_t>(length);
    // write may take part of the data, so the loop goes on from where it stopped. After a failure
    // the rest of the block is dropped but the file stays open for the next one.
    while (left > 0) {
        const ssize_t wrote = ::write(m_nRecordFd, data, left);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        data += wrote;
        left -= static_cast<size_t>(wrote);
    }
    if (left != 0) {
        EngineLogLine(VruLog::V_ERROR, "Unable to write to %d - %d (%d,%d), error ignored\n", m_nRecordFd, errno,
                      length, length - static_cast<int>(left));
    }
    log(VruLog::V_INFO, "Wrote %d bytes to the stream recording file\n", length - static_cast<int>(left));
}
