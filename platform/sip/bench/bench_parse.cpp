// What the receivers do with each message before it reaches a channel:
// check it, name it, take its Call-ID; what a message's whole way reads of
// it, scanned step by step or read once; and the TCP framer on a stream.
#include <benchmark/benchmark.h>

#include <strings.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PlatformSip.h"
#include "SipEvent.h"
#include "SipMessage.h"
#include "TarnUtils.h"
#include "TcpClient.h"

namespace {

// The light case: one Via, no Record-Route and a Content-Length of 0, so the text ends at the
// blank line.
const std::string kOptions =
    "OPTIONS sip:vesk@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-12345-1-0\r\n"
    "From: <sip:sipp@127.0.0.1:5061>;tag=12345SIPpTag001\r\n"
    "To: <sip:vesk@127.0.0.1:5060>\r\n"
    "Call-ID: 1-12345@127.0.0.1\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Contact: <sip:sipp@127.0.0.1:5061;transport=UDP>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";

// The heavier case: two Via lines and a Record-Route give the steps that gather several values
// something to collect, and the SDP after the blank line gives the body step something to cut.
const std::string kInvite =
    "INVITE sip:1234@10.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bK1\r\n"
    "Via: SIP/2.0/UDP 10.0.0.6:5060;branch=z9hG4bK2\r\n"
    "Record-Route: <sip:p1.example.com;lr>\r\n"
    "From: \"Alice\" <sip:alice@10.0.0.5>;tag=abc\r\n"
    "To: <sip:1234@10.0.0.1>\r\n"
    "Call-ID: call-1@10.0.0.5\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@10.0.0.5:5080>\r\n"
    "Max-Forwards: 70\r\n"
    "User-Agent: bench\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 129\r\n\r\n"
    "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

// The message is built inside the timed loop, so each iteration pays for reading the text as well
// as for the three questions asked of it. DoNotOptimize keeps the compiler from dropping results
// that nobody uses.
void Parse(benchmark::State& state, const std::string& packet) {
    for (auto _ : state) {
        const SipMessage message(packet);
        benchmark::DoNotOptimize(message.Problem());
        benchmark::DoNotOptimize(message.Event());
        benchmark::DoNotOptimize(message.Header("call-id"));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ParseOptions(benchmark::State& state) { Parse(state, kOptions); }
void BM_ParseInvite(benchmark::State& state) { Parse(state, kInvite); }

// ---------------------------------------------------------------------------
// What one message's way reads of it (router, dialog step, handler): the
// check, its name, Call-ID, CSeq (twice: duplicate filter and store), To,
// From, Contact, Content-Length, the Via lines, Record-Route and the body.
//
// "Scanned": the reading as it was before the message reader, each step
// scanning the text again (a copy kept here as the reference). "Indexed":
// the message read once and every step asking the index.

namespace scanned {

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Text that is all blanks must leave here: substr with npos as its start would throw.
    // Otherwise "  a b " gives first 2 and last 4, so 3 characters, "a b"; blanks inside stay.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Header(const std::string& packet, const std::string& name) {
    // Without a blank line find gives npos, and the minimum turns that into the text's size, so
    // the whole text is searched. With one, nothing in the body can be taken for a header.
    const size_t headerEnd = std::min(packet.find("\r\n\r\n"), packet.size());
    for (size_t at = 0; at < headerEnd;) {
        size_t end = packet.find("\r\n", at);
        if (end == std::string::npos) end = packet.size();
        // The line must be longer than the name, which leaves room for a colon. Case is ignored,
        // and the first line that fits wins. An empty value comes back as "", the same as a header
        // that is absent.
        if (end - at > name.size() && strncasecmp(packet.c_str() + at, name.c_str(), name.size()) == 0) {
            size_t colon = at + name.size();
            while (colon < end && (packet[colon] == ' ' || packet[colon] == '\t')) ++colon;
            // Only blanks may stand between name and colon. For "to", the line "To : x" gives "x",
            // while "Token: x" stops at the "k" and the search goes on with the next line.
            if (colon < end && packet[colon] == ':') return Trim(packet.substr(colon + 1, end - colon - 1));
        }
        at = end + 2;
    }
    return "";
}

// A template token's line: the lower-cased text searched for the header.
std::string TokenLine(const std::string& stored, const std::string& header) {
    const std::string lowered = TarnUtils::ToLower(stored);
    // The header is passed in lower case with its colon. It counts only at the start of the text
    // or right after a line feed, so "to:" in the middle of a line is not taken.
    size_t at = lowered.compare(0, header.size(), header) == 0 ? 0 : lowered.find("\n" + header);
    if (at == std::string::npos) return "";
    // The match begins at the line feed, so one step forward reaches the header itself. The
    // position found in the lowered copy is then used on the stored text, which relies on both
    // having the same length.
    if (at != 0) ++at;
    const size_t end = stored.find("\r\n", at);
    return Trim(stored.substr(at + header.size(), end == std::string::npos ? std::string::npos : end - at - header.size()));
}

std::string Via(const std::string& packet) {
    std::string result;
    const size_t headerEnd = packet.find("\r\n\r\n");
    // The last header line starts before headerEnd, and the step past its CRLF lands at headerEnd
    // + 2, which ends the loop before the body.
    for (size_t at = 0; at < packet.size() && (headerEnd == std::string::npos || at <= headerEnd);) {
        const size_t end = packet.find("\r\n", at);
        const std::string line = packet.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Lines are kept whole, name included, in the order they came: kInvite yields both of its
        // Via lines, each with its CRLF put back.
        if (line.size() >= 4 && TarnUtils::ToLower(line.substr(0, 4)) == "via:") result += line + "\r\n";
        // Needed before the step below: npos + 2 wraps round to 1, which would start the scan
        // again near the beginning of the text.
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return result;
}

std::vector<std::string> RecordRoute(const std::string& packet) {
    std::vector<std::string> route;
    const std::string name = "Record-Route:";
    for (size_t at = 0; at < packet.size();) {
        size_t end = packet.find("\r\n", at);
        if (end == std::string::npos) end = packet.size();
        // An empty line ends the headers, so the body is not searched.
        if (end == at) break;
        if (packet.compare(at, name.size(), name) == 0) {
            // One line may carry several routes parted by commas, and each becomes an element of
            // its own, in order. kInvite gives a single one, "<sip:p1.example.com;lr>".
            for (const std::string& element : TarnUtils::Split(packet.substr(at + name.size(), end - at - name.size()), ',')) {
                route.push_back(Trim(element));
            }
        }
        at = end + 2;
    }
    return route;
}

std::string Body(const std::string& packet) {
    char value[101] = {0};
    TarnUtils::ParseElement(value, sizeof(value), packet.c_str(), "content-length:", true, true);
    const long length = atol(value);
    const size_t blank = packet.find("\r\n\r\n");
    // A length that is missing, zero, negative or not a number gives no body, as does a text
    // without a blank line.
    if (length <= 0 || blank == std::string::npos) return "";
    // The 4 skips the CRLF CRLF. substr stops at the end of the text, so a length larger than what
    // is left returns just what is there.
    return packet.substr(blank + 4, static_cast<size_t>(length));
}

// The event as it was named from the text: "SE" + the packet's name, else
// by the code of a response.
int32_t Event(const std::string& packet) {
    const std::string name = PlatformSip::GetPacketName(packet);
    if (name.empty()) return 0;
    const int32_t named = SipEvent::FromName("SE" + name);
    // A name found in the table wins, for requests and responses alike. Only a response without an
    // event of its own falls through to its class; an unknown request returns 0.
    if (named != 0 || packet.compare(0, 8, "SIP/2.0 ") != 0) return named;
    return SipEvent::FromResponseClass(atoi(name.c_str()));
}

// The checks CheckPacket made: the start line, the headers every message
// needs, the CSeq and the Content-Length, each read by its own scan.
bool Check(const std::string& packet) {
    const size_t blank = packet.find("\r\n\r\n");
    // A NUL counts only ahead of the blank line; one in the body passes, and so does a text with
    // none, since npos is never less than blank.
    if (blank == std::string::npos || packet.find('\0') < blank) return false;
    for (const char* name : {"via", "from", "to", "call-id", "cseq"}) {
        if (Header(packet, name).empty()) return false;
    }
    // An absent Content-Length reads as "" and passes. Nine characters are the longest value
    // accepted, ten fail.
    return !Header(packet, "cseq").empty() && Header(packet, "content-length").size() < 10;
}

// The steps run in the same order as in indexed::Read, repeats included, and go on even when Check
// fails. A step added to one belongs in the other too, or the two timings stop being comparable.
void Read(const std::string& packet) {
    benchmark::DoNotOptimize(Check(packet));
    benchmark::DoNotOptimize(Event(packet));
    benchmark::DoNotOptimize(Header(packet, "call-id"));
    benchmark::DoNotOptimize(Event(packet));
    benchmark::DoNotOptimize(Header(packet, "cseq"));
    benchmark::DoNotOptimize(Header(packet, "cseq"));
    benchmark::DoNotOptimize(TokenLine(packet, "to:"));
    benchmark::DoNotOptimize(TokenLine(packet, "from:"));
    benchmark::DoNotOptimize(TokenLine(packet, "contact:"));
    benchmark::DoNotOptimize(TokenLine(packet, "content-length:"));
    benchmark::DoNotOptimize(Via(packet));
    benchmark::DoNotOptimize(RecordRoute(packet));
    benchmark::DoNotOptimize(Body(packet));
}

}  // namespace scanned

namespace indexed {

void Read(const std::string& text) {
    // Built anew on each call, so the cost of the single reading is part of what is measured, and
    // the questions below are asked of that one object.
    const SipMessage packet(text);
    benchmark::DoNotOptimize(packet.Problem());
    benchmark::DoNotOptimize(packet.Event());
    benchmark::DoNotOptimize(packet.Header("call-id"));
    benchmark::DoNotOptimize(packet.Event());
    benchmark::DoNotOptimize(packet.Header("cseq"));
    benchmark::DoNotOptimize(packet.Header("cseq"));
    benchmark::DoNotOptimize(packet.Header("to"));
    benchmark::DoNotOptimize(packet.Header("from"));
    benchmark::DoNotOptimize(packet.Header("contact"));
    benchmark::DoNotOptimize(packet.Header("content-length"));
    benchmark::DoNotOptimize(PlatformSip::GetVia(packet));
    benchmark::DoNotOptimize(packet.Headers("record-route"));
    benchmark::DoNotOptimize(packet.Body());
}

}  // namespace indexed

// The messages of the torture folder (line ends made CRLF), each read once
// per iteration.
const std::vector<std::string>& TortureSet() {
    // Filled on the first call and kept for the rest of the run, so both torture benchmarks read
    // the same messages in the same order.
    static const std::vector<std::string> messages = [] {
        std::vector<std::string> all;
        for (const char* folder : {"valid", "invalid"}) {
            // A missing folder throws here instead of passing as an empty set. The order of the
            // entries is not specified.
            for (const auto& entry : std::filesystem::directory_iterator(std::string(TORTURE_DIR) + "/" + folder)) {
                std::ifstream in(entry.path(), std::ios::binary);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::string crlf;
                for (char c : text) {
                    // "a\nb" becomes "a\r\nb". Without this the scans would find no CRLF CRLF, and
                    // Check would turn every message away at its first test. A file that already
                    // has CRLF line ends would get a second CR.
                    if (c == '\n') crlf += '\r';
                    crlf += c;
                }
                all.push_back(crlf);
            }
        }
        return all;
    }();
    return messages;
}

// The reader is a template argument, so both ways of reading run through the very same loop and
// differ only in the function called.
template <void (*ReadOne)(const std::string&)>
void ReadTorture(benchmark::State& state) {
    // Fetched ahead of the timed loop, which keeps the reading of the files out of the figures.
    const std::vector<std::string>& messages = TortureSet();
    for (auto _ : state) {
        for (const std::string& message : messages) ReadOne(message);
    }
    // Counted in messages, not passes: 10 iterations over 40 messages make 400 items, so the rate
    // compares with that of the single-message benchmarks.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
}

template <void (*ReadOne)(const std::string&)>
void ReadInvite(benchmark::State& state) {
    for (auto _ : state) ReadOne(kInvite);
    state.SetItemsProcessed(state.iterations());
}

void BM_ScannedTorture(benchmark::State& state) { ReadTorture<scanned::Read>(state); }
void BM_IndexedTorture(benchmark::State& state) { ReadTorture<indexed::Read>(state); }
void BM_ScannedInvite(benchmark::State& state) { ReadInvite<scanned::Read>(state); }
void BM_IndexedInvite(benchmark::State& state) { ReadInvite<indexed::Read>(state); }

void BM_FrameTcpStream(benchmark::State& state) {
    std::string stream;
    for (int i = 0; i < 16; ++i) stream += kInvite;
    for (auto _ : state) {
        // TakeMessage works on the buffer it is given and uses it up, so each iteration needs a
        // fresh copy of the stream; that copy is part of the time measured.
        std::string buffer = stream;
        std::string message;
        std::string reason;
        // Any result other than Message ends the pass, be it an exhausted buffer or text that
        // cannot be framed.
        while (TcpClient::TakeMessage(buffer, message, reason) == TcpClient::Frame::Message) {
            benchmark::DoNotOptimize(message);
        }
    }
    state.SetItemsProcessed(state.iterations() * 16);
}

}  // namespace

// The benchmarks sit in the unnamed namespace, so they have to be registered in this file. Each
// scanned one is followed by its indexed partner, which puts the two results side by side.
BENCHMARK(BM_ParseOptions);
BENCHMARK(BM_ScannedTorture);
BENCHMARK(BM_IndexedTorture);
BENCHMARK(BM_ScannedInvite);
BENCHMARK(BM_IndexedInvite);
BENCHMARK(BM_ParseInvite);
BENCHMARK(BM_FrameTcpStream);
