// A speech server for the MRCP link's tests: MRCP version 1 inside RTSP
// (RFC 2326, RFC 4463) and version 2 messages on TCP, on 127.0.0.1. It
// frames what it receives with its own parser, keeps every request,
// answers SETUP, ANNOUNCE (SPEAK, RECOGNIZE and the other methods),
// TEARDOWN and DESCRIBE, and sends its own ANNOUNCE events (SPEAK-COMPLETE,
// START-OF-SPEECH, RECOGNITION-COMPLETE) with CSeq counted from 0 per
// connection. Per method a script can delay the answer, split it at
// offsets, merge it with the next message, leave it out, answer with an
// error status, close the connection or send an oversized body.
//
// One thread serves every connection; delays never hold up the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

class FakeMrcpServer {
public:
    struct Script {
        int delayMs = 0;
        std::vector<size_t> splitAt;  // the answer goes in pieces cut here
        bool merge = false;           // held back and sent with the next message
        bool noAnswer = false;
        int errorStatus = 0;          // "RTSP/1.0 <status> Error"
        bool close = false;           // the connection closes instead
        size_t oversizedBody = 0;     // an answer with a body this large
    };
    struct Request {
        int connection;
        std::string text;
    };

    // Listens on 127.0.0.1:port (0: a free port) and serves at once.
    explicit FakeMrcpServer(uint16_t port = 0);
    ~FakeMrcpServer();
    FakeMrcpServer(const FakeMrcpServer&) = delete;
    FakeMrcpServer& operator=(const FakeMrcpServer&) = delete;

    uint16_t Port() const { return m_nPort; }
    // Method: SETUP, TEARDOWN, DESCRIBE or the MRCP method of an ANNOUNCE
    // (SPEAK, RECOGNIZE, ...) or of a version 2 message.
    void SetScript(const std::string& method, const Script& script);
    void SetNlsml(const std::string& nlsml);
    // Session ids are the prefix and a count ("fake1", "fake2", ...).
    void SetSessionPrefix(const std::string& prefix);
    // Whether a RECOGNIZE gets its events (START-OF-SPEECH, then
    // RECOGNITION-COMPLETE).
    void SetRecognitionEvents(bool send);

    std::vector<Request> Requests() const;
    size_t RequestCount() const;
    size_t CountOf(const std::string& piece) const;
    bool WaitForRequests(size_t count, int seconds = 20) const;
    bool WaitForConnections(int count, int seconds = 20) const;
    int OpenConnections() const;
    int AcceptedConnections() const { return m_nAccepted.load(); }
    // Counts messages the parser could not frame (bad Content-Length).
    int MalformedCount() const { return m_nMalformed.load(); }

    // Bytes as they are, to a connection (-1: the newest).
    void SendRaw(const std::string& bytes, int connection = -1);
    void CloseConnections();
    // Stops listening and closes every connection; Start listens again on
    // the same port.
    void Stop();
    bool Start();

    // The length of the first whole message in buffer (0: not yet whole,
    // -1: a Content-Length that is not a number). Version 2 messages carry
    // their own length in the start line.
    static long FrameLength(const std::string& buffer);
    // A version 2 message: "MRCP/2.0 <ten-digit length> " + rest.
    static std::string V2(const std::string& rest);

private:
    struct Connection {
        int fd = -1;
        int number = 0;
        std::string buffer;
        long serverSeq = 0;
        std::string held;  // a merged answer waiting for the next message
    };
    struct Outgoing {
        int connection;
        std::string bytes;
        int64_t due;
        bool close = false;
    };

    void Loop();
    void Accept();
    bool ReadFrom(Connection& connection);
    void Handle(Connection& connection, const std::string& message);
    void Answer(Connection& connection, const std::string& method, const std::string& reply,
                const std::vector<std::string>& events);
    void Queue(Outgoing outgoing);
    void Flush();
    void CloseConnection(int number);
    void Wake();
    std::string SetupReply(const std::string& message, const std::string& cseq, const std::string& session);
    static int64_t NowMillis();

    uint16_t m_nPort = 0;
    int m_nListener = -1;
    int m_WakePipe[2] = {-1, -1};
    std::thread m_Thread;
    std::atomic<bool> m_bStopping{false};
    std::atomic<int> m_nAccepted{0};
    std::atomic<int> m_nMalformed{0};

    mutable std::mutex m_Mutex;  // everything below
    mutable std::condition_variable m_Changed;
    std::map<int, Connection> m_Connections;
    std::vector<Outgoing> m_Outgoing;
    std::vector<Request> m_Requests;
    std::map<std::string, Script> m_Scripts;
    std::string m_sNlsml;
    std::string m_sSessionPrefix = "fake";
    bool m_bRecognitionEvents = true;
    int m_nNextConnection = 0;
    int m_nSessions = 0;
    bool m_bListen = true;
};

}  // namespace vesk::test
