/*
 * Reads the first element of a Via value in steps: OneElement cuts it at the first comma, Pieces
 * splits it at its semicolons, and the constructor takes protocol, host and port from the first
 * piece and parameters from the rest. AnswerHost and AnswerPort then choose the address for a
 * response from those fields. MarkReceived uses the same helpers to rebuild the element with the
 * sender's real address and puts it back into the request's text. An unreadable element leaves the
 * transport empty, which is how callers recognize it.
 */
#include "SipVia.h"

#include <strings.h>

#include <cctype>

#include "SipMessage.h"
#include "TarnUtils.h"

namespace {

constexpr int kDefaultPort = 5060;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only the view shrinks; the text is copied once, at the end.
std::string Trimmed(std::string_view text) {
    while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string Lowered(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for a negative char, which
    // bytes above 127 can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The element's text on one line (folds and tabs as blanks), up to the
// first comma outside quotes.
std::string OneElement(std::string_view value) {
    std::string element;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Inside quotes a backslash and the character after it are copied as a pair, so an escaped
        // quote does not end the quoted part and expose a comma in it.
        if (quoted && c == '\\' && i + 1 < value.size()) {
            element += c;
            element += value[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) break;
        element += Blank(c) ? ' ' : c;
    }
    return element;
}

// The pieces of an element between its semicolons outside quotes: the
// first is the sent-protocol and sent-by, the others its parameters.
std::vector<std::string> Pieces(const std::string& element) {
    std::vector<std::string> pieces;
    bool quoted = false;
    size_t start = 0;
    // Runs one round past the end with a made-up semicolon, which cuts off the last piece: "a;b"
    // gives "a" and "b".
    for (size_t i = 0; i <= element.size(); ++i) {
        const char c = i < element.size() ? element[i] : ';';
        if (quoted && c == '\\') {
            ++i;
            continue;
        }
        if (c == '"') quoted = !quoted;
        // A semicolon in quotes belongs to the value, but the made-up one at the end counts even
        // there: x;p="a gives x and p="a.
        if (c != ';' || (quoted && i < element.size())) continue;
        pieces.push_back(Trimmed(std::string_view(element).substr(start, i - start)));
        start = i + 1;
    }
    return pieces;
}

// Without an equals sign find returns npos and substr takes the whole piece, so "rport" is its own
// name, and "Received = x" gives "received".
std::string ParamName(const std::string& piece) { return Lowered(Trimmed(std::string_view(piece).substr(0, piece.find('=')))); }

std::string WithoutBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

SipVia::SipVia(std::string_view value) {
    const std::vector<std::string> pieces = Pieces(OneElement(value));
    // "SIP / 2.0 / UDP host : port": the blanks around the slashes and the
    // colon go, the one left parts the protocol from the sent-by.
    std::string head;
    for (char c : pieces.front()) {
        if (c == '/' || c == ':') {
            while (!head.empty() && head.back() == ' ') head.pop_back();
        }
        // Drops a blank after a slash, a colon or another blank. "SIP / 2.0 / UDP  pc : 5070"
        // becomes "SIP/2.0/UDP pc:5070", so the first blank left is the border to the sent-by.
        if (c == ' ' && !head.empty() && (head.back() == '/' || head.back() == ':' || head.back() == ' ')) continue;
        head += c;
    }
    const size_t blank = head.find(' ');
    if (blank == std::string::npos) return;
    const std::string protocol = head.substr(0, blank);
    const std::string sentBy = head.substr(blank + 1);
    const size_t slash = protocol.rfind('/');
    // At least two slashes are required: in "SIP/UDP" the first and the last are the same one, and
    // the element counts as unreadable.
    if (slash == std::string::npos || protocol.find('/') == slash || sentBy.empty()) return;
    std::string port;
    if (sentBy.front() == '[') {
        const size_t close = sentBy.find(']');
        if (close == std::string::npos) return;
        m_sHost = sentBy.substr(1, close - 1);
        // With nothing behind the bracket, close + 1 equals the length, which compare allows; it
        // then finds no colon and the port stays empty.
        if (sentBy.compare(close + 1, 1, ":") == 0) port = sentBy.substr(close + 2);
    } else {
        const size_t colon = sentBy.find(':');
        m_sHost = sentBy.substr(0, colon);
        if (colon != std::string::npos) port = sentBy.substr(colon + 1);
    }
    if (m_sHost.empty()) return;
    if (!TarnUtils::ParsePort(port, m_nPort)) m_nPort = 0;
    // Set after the last early return, so a transport that is not empty means the host was read
    // too.
    m_sTransport = TarnUtils::ToUpper(protocol.substr(slash + 1));
    for (size_t i = 1; i < pieces.size(); ++i) {
        // Doubled semicolons leave empty pieces, which are no parameters.
        if (pieces[i].empty()) continue;
        const size_t equals = pieces[i].find('=');
        m_Params.emplace_back(ParamName(pieces[i]),
                              equals == std::string::npos ? "" : Trimmed(std::string_view(pieces[i]).substr(equals + 1)));
    }
}

// The length is compared first, so strncasecmp stays inside both texts, and "rport" does not match
// a longer name that begins with it.
bool SipVia::Has(std::string_view name) const {
    for (const auto& [key, value] : m_Params) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return true;
    }
    return false;
}

// The first of several equal names wins. A parameter without a value and a missing one both give
// "", so use Has to tell them apart.
std::string SipVia::Param(std::string_view name) const {
    for (const auto& [key, value] : m_Params) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return "";
}

std::string SipVia::AnswerHost() const {
    const std::string maddr = WithoutBrackets(Param("maddr"));
    if (!maddr.empty()) return maddr;
    const std::string received = WithoutBrackets(Param("received"));
    return received.empty() ? m_sHost : received;
}

// For "pc:5070;rport=40000" this gives 40000; with a maddr added it gives 5070, and for a bare
// "pc" 5060.
int SipVia::AnswerPort() const {
    const int sentBy = m_nPort > 0 ? m_nPort : kDefaultPort;
    if (!Param("maddr").empty()) return sentBy;
    int rport = 0;
    return TarnUtils::ParsePort(Param("rport"), rport) ? rport : sentBy;
}

bool SipVia::MarkReceived(const SipMessage& request, const std::string& sourceHost, int sourcePort,
                          std::string& marked) {
    const std::string& text = request.Text();
    size_t at = 0;
    size_t length = 0;
    if (sourceHost.empty() || sourcePort <= 0 || !request.FirstElement("via", at, length)) return false;
    const std::string_view raw = std::string_view(text).substr(at, length);
    const SipVia via(raw);
    if (via.Transport().empty()) return false;
    const bool rport = via.Has("rport");
    // A comparison of text, not of addresses: a sent-by with a host name differs from a numeric
    // source and gets marked.
    const bool elsewhere = via.Host() != sourceHost;
    const bool staleReceived = via.Has("received") && via.Param("received") != sourceHost;
    if (!rport && !elsewhere && !staleReceived) return false;
    const std::vector<std::string> pieces = Pieces(OneElement(raw));
    std::string element = pieces.front();
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string name = ParamName(pieces[i]);
        // An old "received" is left out and at most one new one is added below. From source S and
        // port 40000, "SIP/2.0/UDP pc:5060;rport" becomes "SIP/2.0/UDP
        // pc:5060;rport=40000;received=S". Where the sent-by already equals the source and no
        // rport was asked for, the stale mark simply goes.
        if (name == "received") continue;
        element += ";" + (name == "rport" ? "rport=" + std::to_string(sourcePort) : pieces[i]);
    }
    if (rport || elsewhere) element += ";received=" + sourceHost;
    // Only the first element is replaced; further Via elements and the rest of the request are
    // copied as they came.
    marked = text.substr(0, at) + element + text.substr(at + length);
    return true;
}
