// The route set of a dialog on every request of it, for the caller and the
// callee, over UDP and TCP: no Record-Route, one, two (in one line or in
// two, the name in any case). The far end and two proxies are loopback
// sockets: a request goes to the first route and names the whole set.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "SipRig.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "TestSupport.h"

namespace {

using sipt::Crlf;
using sipt::FarEnd;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }
std::string Header(const std::string& text, const char* name) { return PlatformSip::GetHeader(text, name); }

// Every value of a header, in order, joined by ",".
std::string AllValues(const std::string& text, const std::string& name) {
    std::string values;
    const size_t end = text.find("\r\n\r\n");
    for (size_t at = 0; at < end;) {
        const size_t next = text.find("\r\n", at);
        const std::string line = text.substr(at, next - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && TarnUtils::ToLower(line.substr(0, colon)) == name) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            values += (values.empty() ? "" : ",") + value;
        }
        at = next + 2;
    }
    return values;
}

// One whole message off the front of a stream; "" while it is incomplete.
std::string TakeMessage(std::string& stream) {
    const size_t blank = stream.find("\r\n\r\n");
    if (blank == std::string::npos) return "";
    const size_t length = static_cast<size_t>(atol(PlatformSip::GetHeader(stream.substr(0, blank + 4), "content-length").c_str()));
    if (stream.size() < blank + 4 + length) return "";
    const std::string message = stream.substr(0, blank + 4 + length);
    stream.erase(0, message.size());
    return message;
}

// Where the far end, and the proxies in front of it, meet the platform.
class Wire {
public:
    virtual ~Wire() = default;
    // The far end's message, handled by the platform.
    virtual void Deliver(const std::string& text) = 0;
    // The next message the platform sent, and who got it ("far", "p1",
    // "p2"; "far" for everything over TCP).
    virtual std::pair<std::string, std::string> Next() = 0;
    virtual std::string Transport() const = 0;
    virtual int FarPort() const = 0;
    std::string Proxy(int n) const {
        return "sip:127.0.0.1:" + std::to_string(n == 1 ? m_Proxy1.Port() : m_Proxy2.Port()) + ";lr";
    }
    int ProxyPort(int n) const { return n == 1 ? m_Proxy1.Port() : m_Proxy2.Port(); }

protected:
    FarEnd m_Proxy1;
    FarEnd m_Proxy2;
};

class UdpWire : public Wire {
public:
    explicit UdpWire(sipt::Rig& rig) : m_Rig(rig) {}
    void Deliver(const std::string& text) override { m_Rig.Deliver(m_Far, text); }
    std::pair<std::string, std::string> Next() override {
        for (int round = 0; round < 500; ++round) {
            for (const auto& [name, end] : {std::pair<const char*, const FarEnd*>{"far", &m_Far}, {"p1", &m_Proxy1},
                                            {"p2", &m_Proxy2}}) {
                const std::string got = end->Receive(round == 0 ? 0 : 5);
                if (!got.empty()) return {name, got};
            }
        }
        return {"", ""};
    }
    std::string Transport() const override { return "UDP"; }
    int FarPort() const override { return m_Far.Port(); }

private:
    sipt::Rig& m_Rig;
    FarEnd m_Far;
};

class TcpWire : public Wire {
public:
    // caller: the platform connects to our listener; else we connect to it.
    TcpWire(sipt::Rig& rig, bool caller) : m_Rig(rig), m_bCaller(caller) {
        if (!caller) {
            m_nSocket = TarnUtils::GetConnectedSocket("127.0.0.1", rig.Port(), true);
            return;
        }
        m_nListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nListener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_nListener, 4);
        socklen_t length = sizeof(address);
        getsockname(m_nListener, reinterpret_cast<sockaddr*>(&address), &length);
        m_nListenPort = ntohs(address.sin_port);
    }
    ~TcpWire() override {
        if (m_nSocket >= 0) close(m_nSocket);
        if (m_nListener >= 0) close(m_nListener);
    }
    void Deliver(const std::string& text) override {
        Accept();
        send(m_nSocket, text.data(), text.size(), MSG_NOSIGNAL);
        // Served until the channel has the message.
        for (int round = 0; round < 10; ++round) m_Rig.Tcp()->ServeOnce(5);
        m_Rig.DrainAll();
    }
    std::pair<std::string, std::string> Next() override {
        Accept();
        for (int round = 0; round < 500 && m_nSocket >= 0; ++round) {
            const std::string message = TakeMessage(m_sReceived);
            if (!message.empty()) return {"far", message};
            m_Rig.Tcp()->ServeOnce(0);
            pollfd one{m_nSocket, POLLIN, 0};
            if (poll(&one, 1, 5) != 1) continue;
            char buffer[8192];
            const ssize_t got = recv(m_nSocket, buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            m_sReceived.append(buffer, static_cast<size_t>(got));
        }
        return {"", ""};
    }
    std::string Transport() const override { return "TCP"; }
    int FarPort() const override { return m_bCaller ? m_nListenPort : 5999; }

private:
    void Accept() {
        if (m_nSocket >= 0 || m_nListener < 0) return;
        pollfd one{m_nListener, POLLIN, 0};
        if (poll(&one, 1, 5000) == 1) m_nSocket = accept4(m_nListener, nullptr, nullptr, SOCK_CLOEXEC);
    }

    sipt::Rig& m_Rig;
    bool m_bCaller;
    int m_nListener = -1;
    int m_nListenPort = 0;
    int m_nSocket = -1;
    std::string m_sReceived;
};

struct RouteCase {
    const char* name;
    // Record-Route lines, %1 and %2 standing for the two proxies' URIs.
    std::vector<std::string> lines;
    int proxies;
};

const RouteCase kCases[] = {
    {"none", {}, 0},
    {"one", {"Record-Route: <%1>"}, 1},
    {"two lines, any case", {"Record-route: <%1>", "RECORD-ROUTE : <%2>"}, 2},
    {"two in one line", {"record-route: <%1>;x=1, \"P 2\" <%2>"}, 2},
};

std::string Fill(std::string text, const Wire& wire) {
    for (int n : {1, 2}) {
        const std::string mark = "%" + std::to_string(n);
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, mark.size(), wire.Proxy(n));
        }
    }
    return text;
}

// A dialog between the platform of channel 0 and the far end behind the
// case's proxies; each of our requests is checked for the route set.
class Dialog {
public:
    Dialog(sipt::Rig& rig, Wire& wire, const RouteCase& c, bool caller)
        : m_Rig(rig), m_Wire(wire), m_Case(c), m_bCaller(caller), m_pSip(rig.Platform(0)) {}

    std::string Where() const {
        return std::string(m_bCaller ? "caller" : "callee") + ", " + m_Wire.Transport() + ", " + m_Case.name;
    }

    // The route set this side must use: the callee keeps the Record-Route
    // order, the caller reverses it.
    std::string ExpectedRoute() const {
        std::vector<std::string> set;
        for (int n = 1; n <= m_Case.proxies; ++n) set.push_back("<" + m_Wire.Proxy(n) + ">");
        if (m_bCaller) std::reverse(set.begin(), set.end());
        std::string text;
        for (const std::string& entry : set) text += (text.empty() ? "" : ",") + entry;
        return text;
    }
    std::string ExpectedReceiver() const {
        if (m_Wire.Transport() == "TCP" || m_Case.proxies == 0) return "far";
        return m_bCaller ? "p" + std::to_string(m_Case.proxies) : "p1";
    }
    std::string Contact() const {
        return "sip:far@127.0.0.1:" + std::to_string(m_Wire.FarPort()) +
               (m_Wire.Transport() == "TCP" ? ";transport=tcp" : "");
    }
    std::string RecordRoutes() const {
        std::string lines;
        for (const std::string& line : m_Case.lines) lines += Fill(line, m_Wire) + "\n";
        return lines;
    }

    // A request of ours: on its way along the route set, to the far end's Contact.
    std::string Expect(const std::string& method) {
        const auto [who, text] = m_Wire.Next();
        EXPECT_EQ(FirstLine(text).substr(0, method.size() + 1), method + " ") << Where() << ": " << text;
        if (method != "INVITE" || m_bUp) {
            EXPECT_EQ(FirstLine(text), method + " " + Contact() + " SIP/2.0") << Where();
        }
        EXPECT_EQ(AllValues(text, "route"), m_bUp ? ExpectedRoute() : "") << Where() << ": " << method;
        EXPECT_EQ(who, m_bUp ? ExpectedReceiver() : "far") << Where() << ": " << method;
        EXPECT_EQ(Header(text, "max-forwards"), "70") << Where() << ": " << method;
        return text;
    }
    // The far end's answer to our request.
    void Answer(const std::string& request, const std::string& status, const std::string& extra = "") {
        std::string to = Header(request, "to");
        if (to.find(";tag=") == std::string::npos) to += ";tag=far1";
        m_Wire.Deliver(Crlf("SIP/2.0 " + status + "\nVia: " + Header(request, "via") + "\n" + extra +
                            "From: " + Header(request, "from") + "\nTo: " + to + "\nCall-ID: " +
                            Header(request, "call-id") + "\nCSeq: " + Header(request, "cseq") + "\nContact: <" +
                            Contact() + ">\nContent-Length: 0\n\n"));
    }

    void Start() {
        if (m_bCaller) {
            Run([](PlatformSip* sip, const std::vector<std::string>& words) {
                TarnParameters params("test");
                params.m_Items = words;
                sip->MakeCall(&params);
            }, {"0", "sip:far@127.0.0.1:" + std::to_string(m_Wire.FarPort()), "", ""});
            const std::string invite = Expect("INVITE");
            m_bUp = true;
            Answer(invite, "200 OK", RecordRoutes());
            Expect("ACK");
            return;
        }
        const std::string port = std::to_string(m_Wire.FarPort());
        m_Wire.Deliver(Crlf("INVITE sip:vesk@127.0.0.1 SIP/2.0\nVia: SIP/2.0/" + m_Wire.Transport() +
                            " 127.0.0.1:" + port + ";branch=z9hG4bK-in\n" + RecordRoutes() +
                            "From: <sip:far@127.0.0.1:" + port + ">;tag=far1\nTo: <sip:vesk@127.0.0.1>\n"
                            "Call-ID: routes-" + m_Wire.Transport() + "-" + m_Case.name +
                            "\nCSeq: 1 INVITE\nContact: <" + Contact() + ">\nMax-Forwards: 70\nContent-Length: 0\n\n"));
        Run([](PlatformSip* sip, const std::vector<std::string>&) { sip->AnswerCall(nullptr); }, {});
        std::string ok;
        for (auto got = m_Wire.Next(); !got.second.empty(); got = m_Wire.Next()) {
            if (FirstLine(got.second) == "SIP/2.0 200 OK") {
                ok = got.second;
                // An answer goes back by the INVITE's Via (the far end's
                // here), never to a route.
                EXPECT_EQ(got.first, "far") << Where();
                break;
            }
        }
        // Our answer echoes the Record-Route entries as they came.
        std::string echoed;
        for (int n = 1; n <= m_Case.proxies; ++n) echoed += (n == 1 ? "<" : ",<") + m_Wire.Proxy(n) + ">";
        EXPECT_EQ(AllValues(ok, "record-route"), echoed) << Where();
        m_bUp = true;
        m_Wire.Deliver(Crlf("ACK " + Header(ok, "contact").substr(1, Header(ok, "contact").find('>') - 1) +
                            " SIP/2.0\nVia: SIP/2.0/" + m_Wire.Transport() + " 127.0.0.1:" + port +
                            ";branch=z9hG4bK-ack\nFrom: " + Header(ok, "from") + "\nTo: " + Header(ok, "to") +
                            "\nCall-ID: " + Header(ok, "call-id") + "\nCSeq: 1 ACK\nContent-Length: 0\n\n"));
        EXPECT_EQ(m_pSip->GetSipState().Get(), SipState::SSInCall) << Where();
    }

    // Every request of ours in the dialog: two re-INVITEs (one taken, one
    // refused) with their ACKs, a REFER, and the BYE.
    void RunRequests() {
        const auto reinvite = [](PlatformSip* sip, const std::vector<std::string>& words) {
            TarnParameters params("test");
            params.m_Items = words;
            sip->SendMsg(&params);
        };
        Run(reinvite, {"InfoMessageReinvite", "127.0.0.1", "4000"});
        Answer(Expect("INVITE"), "200 OK");
        Expect("ACK");
        Run(reinvite, {"InfoMessageReinvite", "127.0.0.1", "4002"});
        Answer(Expect("INVITE"), "488 Not Acceptable Here");
        Expect("ACK");
        EXPECT_EQ(m_pSip->GetSipState().Get(), SipState::SSInCall) << Where();
        Run([](PlatformSip* sip, const std::vector<std::string>& words) {
            TarnParameters params("test");
            params.m_Items = words;
            sip->Transfer(&params);
        }, {"TransferBlind", "sip:elsewhere@127.0.0.1", ""});
        Answer(Expect("REFER"), "405 Method Not Allowed");
        // The message-waiting NOTIFY is a dialog of its own: no route.
        Run([](PlatformSip* sip, const std::vector<std::string>& words) {
            TarnParameters params("test");
            params.m_Items = words;
            sip->SendMsg(&params);
        }, {"SendMWI", "sip:far@127.0.0.1:" + std::to_string(m_Wire.FarPort()), "yes", "1", "1/0"});
        const auto [who, notify] = m_Wire.Next();
        EXPECT_EQ(FirstLine(notify).substr(0, 7), "NOTIFY ") << Where();
        EXPECT_EQ(who, "far") << Where();
        EXPECT_EQ(AllValues(notify, "route"), "") << Where();
        Answer(notify, "200 OK");
        EXPECT_EQ(m_pSip->GetSipState().Get(), SipState::SSInCall) << Where();
        Run([](PlatformSip* sip, const std::vector<std::string>&) { sip->HangupCall(false); }, {});
        Answer(Expect("BYE"), "200 OK");
        EXPECT_EQ(m_pSip->GetSipState().Get(), SipState::SSReady) << Where();
    }

private:
    void Run(void (*operation)(PlatformSip*, const std::vector<std::string>&), const std::vector<std::string>& words) {
        PlatformSip* sip = m_pSip;
        m_Rig.Channel(0)->Post([sip, operation, words] { operation(sip, words); });
        m_Rig.DrainAll();
    }

    sipt::Rig& m_Rig;
    Wire& m_Wire;
    const RouteCase& m_Case;
    bool m_bCaller;
    PlatformSip* m_pSip;
    bool m_bUp = false;
};

TEST(SipRouteSets, EveryRequestOfTheDialogFollowsItsRouteSet) {
    for (const auto transport : {sipt::Rig::UDP, sipt::Rig::TCP}) {
        for (const bool caller : {true, false}) {
            for (const RouteCase& c : kCases) {
                // Two channels: one kept free, so that the call is not refused busy.
                sipt::Rig rig(2, "routes", transport);
                std::unique_ptr<Wire> wire;
                if (transport == sipt::Rig::UDP) {
                    wire = std::make_unique<UdpWire>(rig);
                } else {
                    wire = std::make_unique<TcpWire>(rig, caller);
                }
                Dialog dialog(rig, *wire, c, caller);
                dialog.Start();
                dialog.RunRequests();
            }
        }
    }
}

}  // namespace
