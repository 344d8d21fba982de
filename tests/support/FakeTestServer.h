// A stand-in for the stream and fax test server that the test-client
// application (lom_cli) talks to: a control port for the text links (one
// per engine worker thread) and a stream port for the media streams, both
// on 127.0.0.1. Tests and load runs use it in-process.
//
// Everything runs on one thread of its own, driven by poll(); the public
// calls are thread-safe. Replies go out at once (the answer of an outgoing
// call after Options::answerDelayMs); outgoing bytes are buffered per
// connection, so a slow client never stalls the server.
//
// Link numbers count from 1 in connection order and are never reused. Call
// ids (from 100) and stream ids (from 500) are unique in the process, so
// several servers in one test never hand out the same id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

class FakeTestServer {
public:
    struct Options {
        int controlPort = 0;  // 0: any free port
        int streamPort = 0;   // 0: any free port
        // Calls from one engine are offered to another engine's links
        // (engines told apart by the key of their registration).
        bool bridge = false;
        // Delay of "/c" for an outgoing call when not bridging.
        int answerDelayMs = 0;
        // Digits handed out by "dig" when the call's own buffer runs short.
        std::string defaultDigits = "1234567890";
        // Bytes the server writes on a stream towards the client (byte i is
        // i*7 mod 251).
        size_t streamPayloadBytes = 20000;
        bool refuseRegistration = false;
        // false: every line received and sent is printed on stdout.
        bool quiet = true;
        // false: Lines() stays empty (long load runs); counters still work.
        bool recordLines = true;
        // Notes the time from each line sent for a call to the client's next
        // line for that call (load runs).
        bool measureReplies = false;
    };

    struct Line {
        int link;
        std::string key;   // the link's registration key ("" before "reg")
        std::string text;  // without the "\n"
        bool fromClient;
    };
    struct Link {
        int id;
        std::string key;
        bool open;
        bool registered;  // "/reg st=1" sent
        bool ready;       // "/cmode st=1" sent
        bool receiving;   // "/crit st=1" sent (and no "rmcrit" since)
    };
    struct Stream {
        int strid;         // -1 when the connection closed before its 4-byte id
        int callId;        // -1 when not matched
        bool toServer;     // client -> server (play, fxsend)
        size_t bytes;      // payload bytes, without the 4-byte id
        bool matched;      // the id was announced and not used before
        std::string verb;  // play, fxsend, fxrecv, rec ("" when not matched)
    };
    struct Call {
        int id;
        int link;
        // allocated, calling, offered, connected, released (nrel sent),
        // ended, failed (no peer to bridge to)
        std::string state;
        int peer;            // the other leg when bridged, else -1
        // Digits waiting for "dig": played on the bridged other leg
        // ("ptone") or queued by QueueDigits.
        std::string digits;
    };

    FakeTestServer();
    explicit FakeTestServer(Options options);
    ~FakeTestServer();  // stops and joins

    FakeTestServer(const FakeTestServer&) = delete;
    FakeTestServer& operator=(const FakeTestServer&) = delete;

    // Binds both ports on 127.0.0.1 and starts the thread; false when a port
    // cannot be bound or the server is running. After Stop, Start again
    // binds the same ports as before (unless the options name others), so a
    // test can make the clients reconnect.
    bool Start();
    // Closes every connection and the ports and joins the thread. The
    // records (lines, calls, streams) stay.
    void Stop();
    bool Running() const;
    int ControlPort() const;
    int StreamPort() const;

    // Observations.
    std::vector<Line> Lines() const;
    std::vector<std::string> ClientLines(int link = -1) const;  // -1: every link
    std::vector<std::string> SentLines(int link = -1) const;
    size_t CountVerb(const std::string& verb) const;  // received lines with c=<verb>
    std::vector<Link> Links() const;
    int LinkCount() const;  // open links
    // Open links past "/cmode" (of the engine with that key; "" any).
    int ReadyLinkCount(const std::string& key = "") const;
    // Open links past "/crit": the ones calls are offered to.
    int ReceivingLinkCount(const std::string& key = "") const;
    std::vector<Stream> Streams() const;
    std::vector<Call> Calls() const;  // by id
    // "/c" with st=1 and "/ans" sent so far.
    uint64_t CallsConnected() const;
    // With Options::measureReplies: microseconds from a line sent for a
    // call to the client's next line for that call.
    std::vector<int64_t> ReplyLatenciesMicros() const;
    void ClearReplyLatencies();
    // Evaluates cond until it holds or timeoutMs passed; woken early by any
    // change on the server. cond may call this object.
    bool WaitFor(const std::function<bool()>& cond, int timeoutMs) const;

    // Controls.
    // Offers an incoming call ("ncall") to the link, or with link -1 to the
    // next receiving link in turn. Returns the new call id, -1 when there is
    // no such link.
    int OfferCall(const std::string& orig, const std::string& dest, int link = -1, int uid = -1);
    // Far-end release: "nrel" for the call; false when the call is unknown,
    // ended or its link closed.
    bool Release(int callId);
    // Appends digits to the call's buffer (what "dig" hands out first).
    bool QueueDigits(int callId, const std::string& digits);
    // Sends a raw line ("\n" appended); false when the link is not open.
    bool Inject(int link, const std::string& line);
    // From now on lines with this verb are answered "st=0 rc=<rc>" and have
    // no other effect. "get rt=network" fails only the lines that also carry
    // that word.
    void FailVerb(const std::string& verb, const std::string& rc = "failed");
    void ClearFailures();
    // Lines with this verb are answered with this line instead (also for the
    // verbs the server knows); "{id}" and "{uid}" are replaced by the line's
    // id and uid values ("" when missing). An empty line removes the reply.
    void SetCustomReply(const std::string& verb, const std::string& line);
    void SetRefuseRegistration(bool refuse);
    void SetAnswerDelayMs(int ms);

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vesk::test
