// The engine's datagram sender, its remote-monitor lines and the
// statistics line (WserverMonitor.cpp); the HTTP status server
// (WserverHttp.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <vector>

#include "BroxTypes.h"
#include "HttpRequest.h"
#include "ServiceThread.h"
#include "TarnSendQueue.h"
#include "TarnTypes.h"

class HttpRequest;
class ThreadABC;

class BROX_API Wserver : public ServiceThread {
public:
    // ---- The HTTP status server (WserverHttp.cpp) ----
    // Serves the files of "web" (xml, html, htm and txt pages with their
    // data tokens expanded), runs "?cmd=" console commands and takes a
    // multipart upload. Many connections are served side by side: a
    // request is read up to its blank line, then its body by
    // Content-Length; a connection closed (or half-closed) by its client
    // before its request is whole is closed at once, one that moves no
    // byte either way for 5 s is closed, and no answer is ever waited for:
    // what a client does not take yet waits until it does (or times out).
    static constexpr int kDefaultPort = 10080;
    static constexpr int kIdleMs = 5000;
    static constexpr size_t kMaxConnections = 256;
    // Where uploads go (below the working folder), never where modules
    // are loaded from.
    static constexpr const char* kUploadFolder = "uploads";
    static const char* const anchor;
    static const char* const begin;
    static const char* const end;
    static const char* const generation_tags[4];

    // Listens on HttpPort (10080 when 0), walking up while the port is
    // taken; ok false past 65535.
    explicit Wserver(bool& ok);
    ~Wserver() override;
    int GetPort() const { return m_nPort; }

    // The whole answer (head and body) to one complete request.
    std::string Answer(const HttpRequest& request);
    // The same for a request from peer (dotted IPv4): a "?cmd=" from a host
    // that may not command the engine is refused with 403.
    std::string Answer(const HttpRequest& request, const std::string& peer);
    // Whether peer may run console commands: a loopback address when
    // allowedHosts (the property HttpCommandHosts) is empty, else one of
    // the addresses it lists (separated by commas or blanks).
    static bool MayCommand(const std::string& peer, const std::string& allowedHosts);
    // Template expansion: repeat blocks, then data tokens.
    static std::string Preprocess(const std::string& page);
    // The value of one token (anchor included).
    static std::string GetToken(const std::string& token);
    static const char* GetMimeType(const std::string& name);
    static std::string Headers(int status, const std::string& title, const std::string& extra,
                               const std::string& type, long length);
    static std::string ErrorPage(int status, const std::string& title, const std::string& text);

    enum CounterType { CounterTypeThreads = 0, CounterTypeTimers = 1, CounterTypeSysVars = 2, CounterTypeProgVars = 3 };

    // Sends one datagram to host:port. size 0 sends data up to its NUL.
    // Without a socket the destination's cached socket is used (made, and
    // bound to bindPort when that is not 0, on first use; the cache is keyed
    // on the exact host, port and source port); bufferK sets its send
    // buffer in KB. Send errors are ignored; always 0.
    static int UdpSend(const std::string& host, uint16_t port, const char* data, int size = 0,
                       uint16_t bindPort = 0, TSOCKET socket = TARN_INVALID_SOCKET, unsigned bufferK = 0);

    // Sends the text unchanged to the remote monitor (RemoteMonitor/Host
    // and Port); nothing when the host is empty or the placeholder "Host",
    // or the port is 0. Until the first script load (FlushPending) lines
    // without a monitor (the start-up banner, the "load" command) are held,
    // a few at most; the last monitor known stays in use after the
    // configuration has gone (the exit lines).
    static void Manifest(const std::string& text);
    // At the first load: sends the held lines when the monitor is known,
    // and holds nothing from then on.
    static void FlushPending();
    // Forgets the monitor and the held lines (tests).
    static void ForgetMonitor();

    // The statistics line (worker 1 only, at most one a second); false.
    static bool SendStats(ThreadABC* worker);
    // Step 4 of the statistics line: the status code.
    static int StatsCode(bool first, int errors, int previousErrors, int calls, int previousCalls, long seconds);
    // The statistics line from its figures (at most 1000 characters).
    struct StatsFigures {
        int code = 0;
        std::string arch, version;
        int buildNumber = 0, appBuildNumber = 0;
        int cpu = 0;
        std::string primary, secondary;
        int workers = 0, channels = 0;
        bool sender = false;
        int calls = 0;
        long minutes = 0;
        int errors = 0;
        std::string protocol, architecture;
        int commands = 0;
        std::string logLevel;
        int receiverOffset = 0;
        std::string host;
        int httpPort = 0, messagePort = 0;
        std::string instance, user, configFile, memory, buildDate;
    };
    static std::string FormatStats(const StatsFigures& figures);
    // Counted objects of a kind once workers exist, else 0.
    static int GetFragCounter(int kind);
    // Forgets the statistics state (tests).
    static void ResetStats();

    // The HTTP status server's port (0: none).
    static std::atomic<int> m_nHttpPort;

protected:
    void Lock() override {}
    bool WaitForWork() override;
    void ServiceWork() override;

private:
    struct Connection {
        int fd = -1;
        std::string peer;  // the client's address
        LengthFraming received{HttpRequest::kFraming};
        int64_t deadline = 0;  // monotonic ms; moved on by every byte in or out
        short ready = 0;       // what the last wait saw
        bool continued = false;
        bool answered = false;  // closed once the output is out
        TarnSendQueue output{SIZE_MAX};  // bounded by the idle time, not by size
    };
    bool CreateListener(int port);
    void AcceptConnections();
    // False when the connection is done (answered and sent, failed or
    // closed by its client).
    bool ReadConnection(Connection& connection);
    bool WriteConnection(Connection& connection);
    // Queues data on the connection; false when it failed.
    bool Send(Connection& connection, const std::string& data);
    std::string ServeFile(const std::string& path);
    void ProcessCommand(const std::string& text);
    void ProcessPost(const HttpRequest& request);

    int m_nListener = -1;
    int m_nPort = 0;
    std::vector<Connection> m_Connections;
    bool m_bListenerReady = false;
};
