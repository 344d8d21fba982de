// Moves the bytes of the test-client application's stream connections: it
// sends cached prompt and fax files to the test server on the applications'
// play sockets, and copies what the server sends on their record sockets
// into the channels' output streams. One per process, made only for a call
// script that streams, with one thread of its own.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TolvanApp;
class TolvanStreamFile;
class VruLog;

// One application's transfer: a play client has a file and an offset; a
// record client has none.
struct TolvanStreamClient {
    const TolvanStreamFile* file = nullptr;
    TolvanApp* app = nullptr;
    int offset = 0;
};

class TolvanStreamManager {
public:
    static constexpr int kBlockBytes = 1024;
    static constexpr int kReadBytes = 16384;
    static constexpr size_t kMaxSockets = 2000;

    // Looks through the script's commands; when one streams, makes the
    // manager, preloads the files the script names, and starts its loop.
    // None when the script does not stream.
    static TolvanStreamManager* CreateTolvanStreamManager();
    // Stops the loop (waiting at most 5 s) and deletes the manager; null
    // does nothing.
    static void StopTolvanStreamManager(TolvanStreamManager* manager);

    TolvanStreamManager();
    virtual ~TolvanStreamManager();
    TolvanStreamManager(const TolvanStreamManager&) = delete;
    TolvanStreamManager& operator=(const TolvanStreamManager&) = delete;

    // Caches the file when needed; with an application, makes it a play
    // client of that file.
    void AddPlayStream(const std::string& path, TolvanApp* app);
    void AddRecordClient(TolvanApp* app);
    // True when the application had a client.
    bool RemoveClient(TolvanApp* app);
    // Makes the loop look at the sockets again at once.
    void Wake();

    // Starts the loop's thread.
    void Start();
    bool IsStopped() const { return m_bStopped.load(); }
    size_t GetFileCount() const;
    size_t GetClientCount() const;

private:
    void StreamLoop();
    // The caller holds m_Mutex. True when the client was removed.
    bool WriteBlock(TolvanApp* app);
    void ReadBlock(TolvanApp* app);
    bool RemoveClientLocked(TolvanApp* app);
    void Line(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    mutable std::mutex m_Mutex;  // the cache, the clients and their sockets
    std::map<std::string, std::unique_ptr<TolvanStreamFile>> m_Files;
    std::map<TolvanApp*, std::unique_ptr<TolvanStreamClient>> m_Clients;
    std::unique_ptr<VruLog> m_pLog;
    std::atomic<bool> m_bStopped{false};
    std::atomic<bool> m_bStopRequested{false};
    std::vector<char> m_ReadBuffer;
    int m_nWakeFd = -1;
    std::thread m_Thread;

    static std::atomic<int> m_nManagers;
};
