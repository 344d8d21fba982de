/*
 * Serves stream sockets from one thread that polls them and moves one block per ready socket.
 * Other threads register or remove clients under m_Mutex, and the loop takes the same mutex to
 * list the sockets and again to serve them, but not while it waits in poll. Play data goes from
 * the cached file through the client's offset to the socket; recorded data goes from the socket
 * through m_ReadBuffer to the channel. Files are loaded before the thread starts or on first use,
 * and stopping sets a flag, wakes the poll and waits for the loop to report its end.
 */
#include "TolvanStreamManager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <set>

#include "BroxChannel.h"
#include "EngineLog.h"
#include "CommandABC.h"
#include "Globals.h"
#include "TolvanApp.h"
#include "TolvanStreamFile.h"
#include "VruLog.h"
#include "platform/Clock.h"

// Only counts up, so each manager made in the process gets its own number for its log.
std::atomic<int> TolvanStreamManager::m_nManagers{0};

namespace {

constexpr int kLoopWaitMs = 50;
constexpr int kIdleWaitMs = 100;
// 50 checks of 100 ms give the 5 seconds that a stop waits before it leaves the thread running.
constexpr int kStopChecks = 50;
constexpr int kStopCheckMs = 100;

int ChannelNumber(const TolvanApp* app) { return app->GetChannel() != nullptr ? app->GetChannel()->GetNumber() : 0; }

// What one command of the script asks of the stream manager.
struct ScanResult {
    bool streaming = false;
    std::string preload;
};

// Record commands set only the streaming flag, as they have no file to load. A PLAY-STREAM with
// Message "a.wav" yields "prompts", the separator and "a.wav" as preload, while "$x" yields
// streaming with no preload, so that file is read when a client first asks for it.
ScanResult ScanCommand(const CommandABC& command) {
    ScanResult result;
    const std::string& name = command.GetCommandName();
    // The match is exact: "true" or "1" leaves the fax commands as non-streaming.
    const bool streamFax = command.GetOption("StreamFax") == "True";
    std::string path;
    if (name == "PLAY-STREAM") {
        // A play without a prompt name is refused when it runs.
        result.streaming = true;
        const std::string message = command.GetOption("Message");
        if (!message.empty()) path = "prompts" + Globals::sep + message;
    } else if (name == "FAX-SEND" && streamFax) {
        result.streaming = true;
        const std::string file = command.GetOption("FaxFile");
        if (!file.empty()) path = "faxes" + Globals::sep + file;
    } else if (name == "RECORD-STREAM" || (name == "FAX-RECEIVE" && streamFax)) {
        result.streaming = true;
    }
    // A script variable is only known when the command runs.
    if (!path.empty() && path.find('$') == std::string::npos) result.preload = path;
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

TolvanStreamManager* TolvanStreamManager::CreateTolvanStreamManager() {
    bool streaming = false;
    std::vector<std::string> preload;
    for (const CommandABC* command : CommandABC::m_Cmds) {
        if (command == nullptr) continue;
        const ScanResult result = ScanCommand(*command);
        streaming = streaming || result.streaming;
        if (!result.preload.empty()) preload.push_back(result.preload);
    }
    if (!streaming) {
        EngineLogLine(VruLog::V_INFO, "No streaming commands, stream manager not started\n");
        return nullptr;
    }
    auto* manager = new TolvanStreamManager();
    // A null application only fills the cache. A path named by several commands is read once,
    // because the later calls find it there. Doing this before Start means an unreadable file ends
    // the engine before the loop exists.
    for (const std::string& path : preload) manager->AddPlayStream(path, nullptr);
    EngineLogLine(VruLog::V_INFO, "Found streaming command, starting stream manager\n");
    manager->Start();
    return manager;
}

void TolvanStreamManager::StopTolvanStreamManager(TolvanStreamManager* manager) {
    if (manager == nullptr) return;
    manager->m_bStopRequested = true;
    manager->Wake();
    // Polls m_bStopped instead of joining, because a join has no time limit and would hang the
    // caller if the loop were stuck.
    for (int check = 0; check < kStopChecks && !manager->m_bStopped.load(); ++check) {
        tarn::plat::SleepMillis(kStopCheckMs);
    }
    if (!manager->m_bStopped.load()) {
        // Never freed under a loop that still runs.
        if (manager->m_Thread.joinable()) manager->m_Thread.detach();
        EngineLogLine(VruLog::V_ERROR, "Stream manager did not stop, left running\n");
        return;
    }
    // The flag is set as the thread's last act, so the join in the destructor has next to nothing
    // left to wait for.
    delete manager;
}

// The read buffer is sized once here and used only by ReadBlock on the loop's thread, so one
// buffer serves all record sockets.
TolvanStreamManager::TolvanStreamManager() : m_ReadBuffer(kReadBytes) {
    const int number = ++m_nManagers;
    const std::string instance = g_pGlobals != nullptr ? g_pGlobals->GetInstanceName() : "";
    m_pLog = std::make_unique<VruLog>(number, (instance + "-tsm").c_str());
    if (g_pGlobals != nullptr) m_pLog->SetLevel(g_pGlobals->GetConf("LogLevel"));
    // Non-blocking, so draining it cannot stall the loop. Several wakes before a read add up in
    // one counter and cost a single round. If creation fails the descriptor is -1: Wake then does
    // nothing, poll ignores the entry, and the loop notices changes only when its wait times out.
    m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The order matters: the loop must have ended before the descriptor it polls is closed, and
// destroying a thread object that is still joinable would terminate the process.
TolvanStreamManager::~TolvanStreamManager() {
    m_bStopRequested = true;
    Wake();
    if (m_Thread.joinable()) m_Thread.join();
    if (m_nWakeFd >= 0) ::close(m_nWakeFd);
}

void TolvanStreamManager::Start() {
    m_Thread = std::thread([this] {
        // An exception that leaves a thread function terminates the process. Catching it here and
        // setting m_bStopped also lets a later stop finish at once instead of waiting out its 5
        // seconds.
        try {
            StreamLoop();
        } catch (...) {
            printf("Tolvan streaming manager terminated\n");
            fflush(stdout);
            m_bStopped = true;
        }
    });
}

void TolvanStreamManager::Wake() {
    if (m_nWakeFd < 0) return;
    const uint64_t one = 1;
    (void)!::write(m_nWakeFd, &one, sizeof(one));
}

void TolvanStreamManager::Line(int level, const char* format, ...) const {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->vlog(static_cast<VruLog::LogLevel>(level), format, args);
    va_end(args);
}

size_t TolvanStreamManager::GetFileCount() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Files.size();
}

size_t TolvanStreamManager::GetClientCount() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Clients.size();
}

// ---------------------------------------------------------------------------
// Clients

void TolvanStreamManager::AddPlayStream(const std::string& path, TolvanApp* app) {
    std::unique_lock<std::mutex> hold(m_Mutex);
    auto cached = m_Files.find(path);
    if (cached == m_Files.end()) {
        // Read without the lock: a file that cannot be read ends the engine,
        // and the clean-up on the way out needs the lock.
        hold.unlock();
        auto file = std::make_unique<TolvanStreamFile>(path);
        hold.lock();
        // Looked up again because another thread may have cached the same path while the lock was
        // released. In that case the copy just read is dropped and the first one stays, so
        // pointers held by clients remain valid.
        cached = m_Files.find(path);
        if (cached == m_Files.end()) {
            Line(VruLog::V_INFO, "Added static file name '%s' - %d bytes\n", path.c_str(), file->GetSize());
            cached = m_Files.emplace(path, std::move(file)).first;
        }
    }
    if (cached->second->GetPath() != path) {
        Line(VruLog::V_WARNING, "TSM Cache names mismatch : '%s' - '%s'\n", cached->second->GetPath().c_str(),
             path.c_str());
    }
    if (app == nullptr) return;
    auto client = std::make_unique<TolvanStreamClient>();
    // A plain pointer is enough: the cache owns the file and no method here erases from m_Files.
    client->file = cached->second.get();
    client->app = app;
    // Replaces any entry the application already had, so a new play starts at offset 0.
    m_Clients[app] = std::move(client);
    Line(VruLog::V_INFO, "%04d Created new app descriptor for play\n", ChannelNumber(app));
}

// The client's file stays null, which is what tells it from a play client. It shares the map with
// play clients, so it replaces an earlier entry of the same application.
void TolvanStreamManager::AddRecordClient(TolvanApp* app) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto client = std::make_unique<TolvanStreamClient>();
    client->app = app;
    m_Clients[app] = std::move(client);
    Line(VruLog::V_INFO, "%04d Created new app descriptor for record\n", ChannelNumber(app));
}

bool TolvanStreamManager::RemoveClient(TolvanApp* app) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return RemoveClientLocked(app);
}

// Kept apart from RemoveClient because WriteBlock calls it while the loop holds m_Mutex, and
// locking a std::mutex twice on one thread is not allowed.
bool TolvanStreamManager::RemoveClientLocked(TolvanApp* app) {
    auto found = m_Clients.find(app);
    BroxChannel* channel = app != nullptr ? app->GetChannel() : nullptr;
    if (found == m_Clients.end()) {
        if (channel != nullptr) channel->log(VruLog::V_INFO, "Unable to find a client to remove\n");
        return false;
    }
    m_Clients.erase(found);
    if (channel != nullptr) channel->log(VruLog::V_INFO, "Removed streaming client\n");
    return true;
}

// ---------------------------------------------------------------------------
// The loop

void TolvanStreamManager::StreamLoop() {
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        Line(VruLog::V_WARNING, "TSM: starting with %d files\n", static_cast<int>(m_Files.size()));
    }
    std::vector<pollfd> watched;
    std::vector<TolvanApp*> owners;  // the application of each watched socket
    while (!m_bStopRequested.load()) {
        // Entry 0 is the wake descriptor, with a null owner to keep both vectors aligned. The
        // lists are rebuilt each round, so added clients and closed sockets are picked up without
        // further bookkeeping.
        watched.assign(1, pollfd{m_nWakeFd, POLLIN, 0});
        owners.assign(1, nullptr);
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            std::set<int> reads;
            std::set<int> writes;
            for (const auto& [app, client] : m_Clients) {
                const int in = app->GetRecordSocket();
                // The size is tested before the insert, so each direction holds at most
                // kMaxSockets. A failed insert means the descriptor is already listed, and it is
                // not watched twice.
                if (in != -1 && reads.size() < kMaxSockets && reads.insert(in).second) {
                    Line(VruLog::V_VERBOSE, "%04d Added read socket %d to check\n", ChannelNumber(app), in);
                    watched.push_back(pollfd{in, POLLIN, 0});
                    owners.push_back(app);
                }
                const int out = app->GetPlaySocket();
                if (out != -1 && writes.size() < kMaxSockets && writes.insert(out).second) {
                    Line(VruLog::V_VERBOSE, "%04d Added write socket %d to check\n", ChannelNumber(app), out);
                    watched.push_back(pollfd{out, POLLOUT, 0});
                    owners.push_back(app);
                }
            }
        }
        const int wait = watched.size() == 1 ? kIdleWaitMs : kLoopWaitMs;
        const int ready = ::poll(watched.data(), watched.size(), wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            EngineLogLine(VruLog::V_WARNING, "Error %d selecting in TolvanStreamManager\n", errno);
            // Keeps a poll that fails repeatedly from spinning at full speed.
            tarn::plat::SleepMillis(kIdleWaitMs);
            continue;
        }
        // Reading resets the counter to zero; left unread, it would make every later poll return
        // immediately.
        if ((watched[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)!::read(m_nWakeFd, &count, sizeof(count));
        }
        if (ready == 0) continue;
        std::lock_guard<std::mutex> hold(m_Mutex);
        // Reads first, then writes; a client may have gone meanwhile.
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = 1; i < watched.size(); ++i) {
                // Each entry was created with exactly one of POLLIN or POLLOUT, so an equality
                // test gives its direction.
                const bool read = watched[i].events == POLLIN;
                // Any non-zero revents passes, including POLLERR and POLLHUP, so the recv or send
                // that follows meets the error and closes the socket.
                if ((pass == 0) != read || watched[i].revents == 0) continue;
                TolvanApp* app = owners[i];
                // The pointer is only compared with the map's keys here, so an application removed
                // during the poll is skipped without being touched. The socket comparison below
                // likewise skips one that was closed or replaced meanwhile.
                if (m_Clients.count(app) == 0) continue;
                if (read && app->GetRecordSocket() == watched[i].fd) ReadBlock(app);
                // A removed client ends the write pass. Sockets not reached stay writable and are
                // reported again by the next poll.
                if (!read && app->GetPlaySocket() == watched[i].fd && WriteBlock(app)) break;
            }
        }
    }
    m_bStopped = true;
}

void TolvanStreamManager::ReadBlock(TolvanApp* app) {
    const int number = ChannelNumber(app);
    const int socket = app->GetRecordSocket();
    ssize_t got;
    do {
        // MSG_DONTWAIT matters because the caller holds m_Mutex: a blocking receive would stall
        // every thread that adds or removes a client.
        got = ::recv(socket, m_ReadBuffer.data(), m_ReadBuffer.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Saved before any logging, since later calls may change errno.
    const int error = got < 0 ? errno : 0;
    if (got < 0) {
        Line(VruLog::V_INFO, "%04d Error %d reading\n", number, error);
        if (error == ECONNRESET) Line(VruLog::V_WARNING, "%04d Far end closed, reading not finished\n", number);
    } else {
        Line(VruLog::V_INFO, "%04d Read OK %d bytes from %d\n", number, static_cast<int>(got), socket);
        BroxChannel::Dump(m_ReadBuffer.data(), std::min<int>(20, static_cast<int>(got)), "20 bytes of input data");
    }
    BroxChannel* channel = app->GetChannel();
    if (got > 0) {
        if (channel != nullptr) channel->WriteOutputStreamData(m_ReadBuffer.data(), static_cast<int>(got));
        return;
    }
    ::close(socket);
    // Takes the socket out of the next round's list; the system may soon reuse the closed number
    // for something else. The client entry itself stays in the map.
    app->SetRecordSocket(-1);
    Line(VruLog::V_INFO, "%04d No more data, closed socket\n", number);
    if (channel == nullptr) return;
    channel->log(VruLog::V_INFO, "Finished reading data - %s\n", got < 0 ? "failure" : "success");
    // The stream is complete: what was received is on disk now.
    channel->WriteOutputStreamData(nullptr, 0);
}

bool TolvanStreamManager::WriteBlock(TolvanApp* app) {
    const int number = ChannelNumber(app);
    const int socket = app->GetPlaySocket();
    Line(VruLog::V_VERBOSE, "%04d Socket %d writable\n", number, socket);
    // The loop has just checked under the same lock that the entry exists, so the index operator
    // creates nothing.
    TolvanStreamClient* client = m_Clients[app].get();
    bool failed = false;
    if (client->file == nullptr) {
        Line(VruLog::V_WARNING, "Unable to find '%s' - cannot continue streaming\n", "item");
    } else {
        const int size = client->file->GetSize();
        // A 2500-byte file goes out as 1024, 1024 and 452 bytes when each send is accepted whole.
        // The next writable event then finds a length of 0 and falls through to the close, so the
        // end is handled one event after the last block.
        const int length = std::min(size - client->offset, kBlockBytes);
        if (length > 0) {
            Line(VruLog::V_INFO, "%04d Writing to sock %d : %d/%d bytes at offset %d\n", number, socket, length, size,
                 client->offset);
            ssize_t sent;
            do {
                sent = ::send(socket, client->file->GetData() + client->offset, static_cast<size_t>(length),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (sent < 0 && errno == EINTR);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (sent >= 0) {
                Line(VruLog::V_INFO, "%04d Wrote OK %d bytes to %d, offset %d\n", number, static_cast<int>(sent),
                     socket, client->offset);
                // Advances only by what the socket accepted: if 600 of 1024 bytes were sent at
                // offset 0, the next block starts at 600.
                client->offset += static_cast<int>(sent);
                return false;
            }
            Line(VruLog::V_INFO, "%04d Error %d writing\n", number, errno);
            if (errno == ECONNRESET) Line(VruLog::V_WARNING, "%04d Far end closed, writing not finished\n", number);
            failed = true;
        }
    }
    ::close(socket);
    app->SetPlaySocket(-1);
    const bool removed = RemoveClientLocked(app);
    if (BroxChannel* channel = app->GetChannel()) {
        channel->log(VruLog::V_INFO, "Finished writing data - %s, %s changed\n", failed ? "failure" : "success",
                     removed ? "" : "not");
    }
    return removed;
}
