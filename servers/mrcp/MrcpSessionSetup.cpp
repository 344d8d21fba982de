// SETUP and TEARDOWN of a resource, on the session's channel thread.
#include <cstdlib>

#include "AsrBase.h"
#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClientConnection.h"
#include "HouseKeeper.h"
#include "MrcpMessage.h"
#include "MrcpSession.h"
#include "MrcpTemplates.h"
#include "PlatformBaseCc.h"
#include "PlatformRtp.h"
#include "ServerContext.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TtsBase.h"
#include "platform/Clock.h"

namespace {

// Used when no port base is configured; the channel number is added to it, so channel 3 gets
// 41003.
constexpr int kDefaultRecognizePort = 41000;

// The word after label (blanks skipped), up to a blank or the line end.
std::string WordAfter(const std::string& text, const std::string& label) {
    // A label that is not found gives an empty string. An empty label matches at position 0, so
    // the call then returns the first word of the text. A semicolon ends the word as well, which
    // cuts transport parameters apart.
    const size_t found = text.find(label);
    if (found == std::string::npos) return "";
    size_t begin = found + label.size();
    while (begin < text.size() && text[begin] == ' ') ++begin;
    size_t end = begin;
    while (end < text.size() && text[end] != ' ' && text[end] != '\r' && text[end] != '\n' && text[end] != ';') ++end;
    // The word is cut at 1000 characters.
    return text.substr(begin, std::min<size_t>(end - begin, 1000));
}

}  // namespace

// Prepares the session for either resource: links it with its peer, records the start time and
// puts the channel in a call. With version 2 it ends after connecting the caller's audio;
// otherwise it goes on to the answer for its resource, which also opens the RTP stream.
void MrcpSession::Setup(const std::string& text) {
    const int version = m_pContext->GetVersion();
    // For versions other than 2 the resource must be named somewhere in the request. The refusal
    // comes before any state of the session is changed.
    if (version != 2 && text.find("recognizer") == std::string::npos && text.find("synthesizer ") == std::string::npos &&
        text.find("synthesizer") == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Unknown resource required\n");
        SendError(450, MrcpMessage::HeaderValue(text, "Session:"), Sequence(text));
        return;
    }
    // The other resource of the same client is this one's peer.
    std::shared_ptr<ClientConnection> connection = GetConnection();
    if (connection) {
        MrcpSession* peer = connection->FindSession(GetId(), IsSynthesizer() ? RECOGNIZER : SYNTHESIZER);
        // The link is set in both directions here, because the resource that was set up first
        // found no peer at that time.
        if (peer != nullptr && peer != this) {
            m_pPeer = peer;
            peer->SetPeer(this);
            m_pChannel->log(LOG_INFO, "Our peer is session #%lld\n", static_cast<long long>(peer->GetSerial()));
        }
    }
    // Teardown reads this to count the session's seconds and takes 0 to mean that no start was
    // recorded.
    m_nStartTime = tarn::plat::Clock::WallSeconds();
    if (HouseKeeper* keeper = m_pContext->GetHouseKeeper()) keeper->Notice(m_nStartTime.load());
    m_pChannel->SetState(CS_IN_CALL);
    if (version == 2) {
        // The call platform started ClientIn with the call: caller audio
        // goes to the recognizer from here on.
        PlatformRtp* in = Endpoint(ClassChannel::CLIENT_IN);
        if (!IsSynthesizer() && in != nullptr) {
            // Teardown resets the recognizer engine only if this port is not 0, so it is recorded
            // here although no answer is sent from this branch.
            m_nServerPort = in->GetLocalRtpPort();
            // The user goes in before the hook, so that the hook is not installed while its user
            // is still unset.
            in->m_pDataHookUser = this;
            in->m_DataHook = &MrcpSession::AudioHook;
        }
        return;
    }
    if (IsSynthesizer()) {
        SynthesizerSetupAnswer(text);
    } else {
        RecognizerSetupAnswer(text);
    }
}

// Sends speech to a port that the client names: checks the port, finds the destination, opens the
// outgoing stream and then answers. The stream is opened before the reply goes out.
void MrcpSession::SynthesizerSetupAnswer(const std::string& text) {
    if (g_class != nullptr) ++g_class->m_nTotalSessions;
    const std::string host = WordAfter(text, "IN IP4");
    const size_t portAt = text.find("client_port=");
    if (portAt == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Unable to get client port in sdp packet\n");
        return;
    }
    // The RTP port and the RTCP port above it must both be ports.
    int port = 0;
    // The 12 is the length of "client_port=". For "client_port=5000-5001;mode" the word is
    // "5000-5001" and the cut at the dash leaves "5000". The search for the dash starts at 1, so a
    // leading minus sign stays in the text for ParsePort to judge. Without a dash the whole word
    // is kept.
    std::string portText = WordAfter(text.substr(portAt + 12), "");
    portText = portText.substr(0, portText.find('-', 1));
    // 65535 is refused although it is a port itself, because the one above it would be 65536.
    if (!TarnUtils::ParsePort(portText, port) || port == 65535) {
        m_pChannel->log(LOG_WARNING, "Client port '%s' refused\n", portText.c_str());
        SendError(461, GetId(), Sequence(text));
        m_pChannel->SubmitClientRequest(CCR_DROP, 0);
        return;
    }
    // The destination: the SDP's connection line, else the client's address.
    std::string destination;
    for (const std::string& line : TarnUtils::Split(text, "\r\n")) {
        if (line.compare(0, 2, "c=") != 0) continue;
        m_pChannel->log(LOG_INFO, "Parsing sdp line '%s' for destination\n", line.c_str());
        destination = WordAfter(line, "IN IP4");
        // The first connection line decides, even if it has no address in the expected form; the
        // destination then stays empty and the client's address is used.
        break;
    }
    std::shared_ptr<ClientConnection> connection = GetConnection();
    if (destination.empty() && connection) destination = connection->GetAddress();
    m_nClientPort = port;
    m_sClientHost = destination;
    PlatformBaseCc* cc = m_pChannel->GetCallControl();
    PlatformRtp* out = Endpoint(ClassChannel::CLIENT_OUT);
    if (out != nullptr) out->SetAudioPayload(0);
    if (cc != nullptr) {
        cc->m_bSimulated = false;
        cc->InitRtpStream(destination.c_str(), port, "ClientOut", 160, "88");
    }
    std::string reply = mrcp_text::kSynthSetup;
    MrcpMessage::Fill(reply, "SEQ", Sequence(text));
    MrcpMessage::Fill(reply, "PORTS", std::to_string(port) + "-" + std::to_string(port + 1));
    MrcpMessage::Fill(reply, "PORT", std::to_string(port));
    // The reply repeats the first host named in the request, which may stand on another line than
    // the destination. The destination fills in when there is none.
    MrcpMessage::Fill(reply, "HOST", host.empty() ? destination : host);
    FillSession(reply);
    MrcpMessage::FillContentLength(reply);
    m_pChannel->log(LOG_INFO, "Sending answer reply <<<<\n%s\n", reply.c_str());
    Send(reply);
}

// Works the other way round from the synthesizer: the port is chosen on this side, the caller's
// audio is hooked to the session, and the answer tells the client where to send.
void MrcpSession::RecognizerSetupAnswer(const std::string& text) {
    if (g_class != nullptr) ++g_class->m_nRecognizerSetups;
    // Each channel its own port; a base of 0 lets the system choose.
    const std::string base = m_pContext->GetOption("RecognizeRtpPortBase");
    // Three cases: no option gives 41000 plus the channel number; a base of 0, or text that atoi
    // cannot read, gives 0; a base of 42000 gives 42003 on channel 3.
    const int port = base.empty() ? kDefaultRecognizePort + m_pChannel->GetNumber()
                     : atoi(base.c_str()) == 0 ? 0
                                               : atoi(base.c_str()) + m_pChannel->GetNumber();
    std::string payload = m_pContext->GetInstanceOption("Rtp", "ExpectedDtmfPayload");
    if (payload.empty()) payload = "101";
    PlatformBaseCc* cc = m_pChannel->GetCallControl();
    PlatformRtp* in = Endpoint(ClassChannel::CLIENT_IN);
    if (in != nullptr) {
        in->SetAudioPayload(0);
        in->m_pDataHookUser = this;
        in->m_DataHook = &MrcpSession::AudioHook;
    }
    if (cc != nullptr) {
        cc->m_bSimulated = false;
        cc->InitRtpStream("127.0.0.1", port, "ClientIn", 160, payload.c_str());
    }
    // Read after the stream is opened, since with a requested port of 0 the real one is not known
    // earlier. The requested port is kept if there is no endpoint or it reports 0.
    m_nServerPort = in != nullptr && in->GetLocalRtpPort() != 0 ? in->GetLocalRtpPort() : port;
    std::string reply = mrcp_text::kRecogSetup;
    MrcpMessage::Fill(reply, "PORTS", std::to_string(m_nServerPort) + "-" + std::to_string(m_nServerPort + 1));
    MrcpMessage::Fill(reply, "PORT", std::to_string(m_nServerPort));
    MrcpMessage::Fill(reply, "HOST", "127.0.0.1");
    MrcpMessage::Fill(reply, "PAYLOAD", payload);
    MrcpMessage::Fill(reply, "SEQ", Sequence(text));
    FillSession(reply);
    MrcpMessage::FillContentLength(reply);
    m_pChannel->log(LOG_INFO, "Sending answer reply <<<<\n%s\n", reply.c_str());
    Send(reply);
}

// Ends the media and the engine's work first, then replies, and after that asks for the channel to
// be dropped. A session is one resource or the other, so at most one of the two reset blocks runs.
void MrcpSession::Teardown(const std::string& text) {
    m_pChannel->log(LOG_INFO, "Teardown request, asr %d, tts %d\n", m_nServerPort, m_nClientPort);
    if (m_nServerPort != 0 && m_pContext->GetAsr() != nullptr && !IsSynthesizer()) {
        PlatformRtp* in = Endpoint(ClassChannel::CLIENT_IN);
        // The stream is ended before the engine session that it feeds is reset.
        if (in != nullptr) in->EndSession(nullptr);
        m_pChannel->log(LOG_INFO, "Asr reset due to teardown\n");
        m_pContext->GetAsr()->ResetSession(this);
    }
    if (m_nClientPort != 0 && m_pContext->GetTts() != nullptr && IsSynthesizer()) {
        PlatformRtp* out = Endpoint(ClassChannel::CLIENT_OUT);
        if (out != nullptr) out->EndSession(nullptr);
        m_pChannel->log(LOG_INFO, "Tts reset due to teardown\n");
        m_pContext->GetTts()->ResetSession(this);
        // Also cancels the timers and removes audio and the current request, so that no further
        // piece is fed.
        StopSpeech();
    }
    std::string reply = mrcp_text::kTeardown;
    MrcpMessage::Fill(reply, "SEQ", Sequence(text));
    FillSession(reply);
    Send(reply);
    m_pChannel->CancelAppTimeouts();
    m_pChannel->SubmitClientRequest(CCR_DROP, 0);
    const long started = m_nStartTime.load();
    if (started != 0 && g_class != nullptr)
        g_class->m_nSessionSeconds += static_cast<uint32_t>(tarn::plat::Clock::WallSeconds() - started);
    // Comes last because the steps above still read the session's ports, identity and start time.
    Clear();
}
