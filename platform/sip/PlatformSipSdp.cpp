// SDP offers and answers: the body the platform sends with its INVITEs and
// 200s, and the coders of the channel's ClientIn and ClientOut endpoints
// chosen from what the far end offers.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <random>

#include "ClassChannel.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "RtpCoderBase.h"
#include "SipText.h"
#include "TarnLog.h"
#include "TarnUtils.h"

std::map<int, PlatformSip::CoderTemplate> PlatformSip::m_Coders;

namespace {

std::mutex g_CodersMutex;
bool g_bCodersLoaded = false;
std::once_flag g_PassthruOnce;
bool g_bPassthru = false;

using sip_text::Lower;

std::vector<std::string> SplitOn(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return pieces;
        start = end + 1;
    }
}

// The lines of an SDP body; a peer that ends its lines with a bare line
// feed is read as well as one that uses CR LF.
std::vector<std::string> SdpLines(const std::string& sdp) {
    std::vector<std::string> lines = SplitOn(sdp, '\n');
    for (std::string& line : lines)
        if (!line.empty() && line.back() == '\r') line.pop_back();
    return lines;
}

// Field 6 of a coder entry as its two words (payload and name), or none.
bool ComfortNoise(const std::vector<std::string>& fields, std::string& payload) {
    if (fields.size() < 6 || fields[5].empty()) return false;
    const std::vector<std::string> words = SplitOn(fields[5], ' ');
    if (words.size() != 2) return false;
    payload = words[0];
    return true;
}

PlatformRtp* Client(ClassChannel* channel, int endpoint) {
    return dynamic_cast<PlatformRtp*>(channel->GetEndpoint(endpoint));
}

// A session id for a new dialog's SDP (RFC 4566 5.2): unique among this
// process's dialogs, from a random start so that two processes differ.
// It stays within 32 bits, as some peers' parsers want.
uint32_t NewSessionId() {
    static std::atomic<uint32_t> next{static_cast<uint32_t>(std::random_device{}())};
    uint32_t id = next.fetch_add(1);
    while (id == 0) id = next.fetch_add(1);
    return id;
}

// The payload numbers of an SDP's audio media line, in order; none when
// it has no such line.
std::vector<std::string> AudioFormats(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (Lower(line).rfind("m=audio ", 0) != 0) continue;
        std::vector<std::string> words;
        for (const std::string& word : SplitOn(line, ' '))
            if (!word.empty()) words.push_back(word);
        if (words.size() <= 3) return {};
        return std::vector<std::string>(words.begin() + 3, words.end());
    }
    return {};
}

// The rtpmap lines of an SDP as payload number and encoding (as written).
std::vector<std::pair<std::string, std::string>> Rtpmaps(const std::vector<std::string>& lines) {
    static const std::string kRtpmap = "a=rtpmap:";
    std::vector<std::pair<std::string, std::string>> maps;
    for (const std::string& line : lines) {
        if (Lower(line).rfind(kRtpmap, 0) != 0) continue;
        const std::string rest = line.substr(kRtpmap.size());
        const size_t blank = rest.find(' ');
        if (blank == std::string::npos) continue;
        maps.emplace_back(rest.substr(0, blank), sip_text::Trim(rest.substr(blank + 1)));
    }
    return maps;
}

// True when an offer gives the payload number to any format.
bool OfferNames(const std::vector<std::string>& lines, const std::string& payload) {
    const std::vector<std::string> formats = AudioFormats(lines);
    if (std::find(formats.begin(), formats.end(), payload) != formats.end()) return true;
    for (const auto& [number, name] : Rtpmaps(lines))
        if (number == payload) return true;
    return false;
}

}  // namespace

namespace {

std::map<int, PlatformSip::CoderTemplate> ParseCoders(const std::string& coders) {
    std::map<int, PlatformSip::CoderTemplate> loaded;
    for (const std::string& entry : SplitOn(coders, ',')) {
        const std::vector<std::string> fields = SplitOn(entry, '|');
        if (fields.size() < 3) continue;
        PlatformSip::CoderTemplate coder;
        coder.payload = atoi(fields[0].c_str());
        coder.name = fields[2];
        coder.extension = fields.size() > 3 ? fields[3] : "";
        coder.number = fields.size() > 4 ? atoi(fields[4].c_str()) : 0;
        loaded.emplace(coder.payload, coder);
    }
    return loaded;
}

}  // namespace

void PlatformSip::LoadCoders(const std::string& coders) {
    std::map<int, CoderTemplate> loaded = ParseCoders(coders);
    std::lock_guard<std::mutex> hold(g_CodersMutex);
    m_Coders = std::move(loaded);
    g_bCodersLoaded = true;
}

void PlatformSip::LoadCodersOnce(const std::string& coders) {
    // Checked and loaded under one hold: calls read the table without the
    // lock once it is loaded, so it is never replaced under them by a
    // second first call.
    std::lock_guard<std::mutex> hold(g_CodersMutex);
    if (g_bCodersLoaded) return;
    m_Coders = ParseCoders(coders);
    g_bCodersLoaded = true;
}

std::string PlatformSip::NegotiateCoders(const std::string& remoteSdp, const std::string& ourAddress,
                                         const std::string& ourPort, bool& negotiated) {
    negotiated = !(Lower(Option("Sip", "Middleman")) == "true" || remoteSdp.empty());
    std::string address = ourAddress;
    const std::string sdpAddr = Lower(Option("Sip", "SdpAddr"));
    if (!sdpAddr.empty()) address = sdpAddr;
    std::string dtmf = Option("Rtp", "ExpectedDtmfPayload");
    if (dtmf.empty()) dtmf = "98";

    PlatformRtp* in = Client(m_pChannel, ClassChannel::CLIENT_IN);
    PlatformRtp* out = Client(m_pChannel, ClassChannel::CLIENT_OUT);
    if (in == nullptr || out == nullptr) {
        negotiated = false;
        m_pChannel->log(LOG_WARNING, "Negotiating coders - ClientIn not set, exiting\n");
        return "";
    }
    out->SetAudioPayload(0);
    out->SetCnPayload(0);

    std::string lines;
    std::string payloads;
    if (remoteSdp.empty()) {
        for (const std::string& entry : SplitOn(Option("Rtp", "Coders"), ',')) {
            if (entry.empty()) continue;
            const std::vector<std::string> fields = SplitOn(entry, '|');
            if (fields.size() < 3) {
                m_pChannel->log(LOG_WARNING, "Unable to load/process coder '%s'\n", entry.c_str());
                continue;
            }
            lines += (lines.empty() ? "" : "\r\n") + std::string("a=rtpmap:") + fields[0] + " " + fields[2];
            payloads += " " + fields[0];
            std::string noise;
            if (ComfortNoise(fields, noise)) {
                payloads += " " + noise;
                lines += "\r\na=rtpmap:" + fields[5];
                out->SetCnPayload(static_cast<uint8_t>(atoi(noise.c_str())));
            }
        }
        lines += (lines.empty() ? "" : "\r\n") + std::string("a=rtpmap:0 pcmu/8000");
        payloads += " 0";
    } else {
        ParseSdpAddCoder(remoteSdp, lines, payloads);
        if (out->GetAudioPayload() == 0) m_pChannel->log(LOG_INFO, "Falling back to payload 0 (g711ulaw/8000)\n");
        // Telephone events under the offer's own number (RFC 3264 6.1);
        // ours only when the offer names none and gives ours to nothing else.
        const std::string offered = TelephoneEventPayload(remoteSdp);
        if (!offered.empty()) {
            dtmf = offered;
        } else if (OfferNames(SdpLines(remoteSdp), dtmf)) {
            m_pChannel->log(LOG_INFO, "The offer gives payload %s to another format: no telephone events\n",
                            dtmf.c_str());
            dtmf.clear();
        }
    }
    in->SetDtmfPayload(static_cast<uint8_t>(atoi(dtmf.c_str())));
    if (lines.empty()) {
        lines = "a=rtpmap:0 PCMU/8000/1";
        payloads = " 0";
    }
    m_SdpParts = SdpParts{address, std::to_string(atoi(ourPort.c_str())), payloads, dtmf, lines};
    m_bSdpParts = true;
    return ComposeSdp(true);
}

// The body of the parts, with the dialog's origin: a new session id for
// the dialog's first body, the version raised when the rest differs from
// the body before (unless raise is false: that body never went out).
std::string PlatformSip::ComposeSdp(bool raise) {
    const SdpParts& parts = m_SdpParts;
    std::string rest = "s=OSTREL VESK\r\nc=IN IP4 " + parts.address + "\r\nt=0 0\r\nm=audio " + parts.port +
                       " RTP/AVP" + parts.payloads + (parts.dtmf.empty() ? "" : " " + parts.dtmf) + "\r\n" +
                       parts.lines + "\r\n";
    if (!parts.dtmf.empty()) rest += "a=rtpmap:" + parts.dtmf + " telephone-event/8000/1\r\n";
    // The o= line stays as the dialog's first body had it but for the
    // version (RFC 3264 8), also when c= changes (a hold to 0.0.0.0).
    if (m_SdpSession.id == 0) {
        m_SdpSession.id = NewSessionId();
        m_SdpSession.version = 1;
        m_SdpSession.address = parts.address;
    } else if (raise && rest != m_SdpSession.rest) {
        ++m_SdpSession.version;
    }
    m_SdpSession.rest = rest;
    return "v=0\r\no=VESKO " + std::to_string(m_SdpSession.id) + " " + std::to_string(m_SdpSession.version) +
           " IN IP4 " + m_SdpSession.address + "\r\n" + rest;
}

void PlatformSip::ForgetSdpSession() {
    m_SdpSession = SdpSession{};
    m_SdpParts = SdpParts{};
    m_bSdpParts = false;
    m_bAnswerRtpOpen = false;
}

bool PlatformSip::SetSdpPort(int port) {
    if (!m_bSdpParts) return false;
    m_SdpParts.port = std::to_string(port);
    m_Dialog.m_sSdp = ComposeSdp(false);
    return true;
}

std::string PlatformSip::SdpWithMedia(const std::string& address, const std::string& port) {
    if (!m_bSdpParts) {
        // No body of ours in this dialog yet: one is negotiated.
        bool negotiated = false;
        return NegotiateCoders(m_sRemoteSdp, address, port, negotiated);
    }
    // Nothing is negotiated again: the coders stay on the streams that use them.
    const std::string sdpAddr = Lower(Option("Sip", "SdpAddr"));
    m_SdpParts.address = sdpAddr.empty() ? address : sdpAddr;
    m_SdpParts.port = std::to_string(atoi(port.c_str()));
    return ComposeSdp(true);
}

std::string PlatformSip::TelephoneEventPayload(std::string_view sdp) {
    const std::vector<std::string> lines = SdpLines(std::string(sdp));
    const std::vector<std::string> formats = AudioFormats(lines);
    for (const auto& [number, name] : Rtpmaps(lines)) {
        const std::string lower = Lower(name);
        if (lower != "telephone-event/8000" && lower.rfind("telephone-event/8000/", 0) != 0) continue;
        if (formats.empty() || std::find(formats.begin(), formats.end(), number) != formats.end()) return number;
    }
    return "";
}

std::string PlatformSip::UnusableSdp(std::string_view sdp) {
    if (sip_text::Trim(std::string(sdp)).empty()) return "";
    const std::vector<std::string> lines = SdpLines(std::string(sdp));
    const std::string port = SdpWord(sdp, "m=audio ");
    if (port.empty()) return "no audio media line";
    int number = 0;
    // RTCP takes the port above RTP's.
    if (!TarnUtils::ParsePort(port, number) || number >= 65535) return "rtp port '" + port.substr(0, 20) + "'";
    const std::string host = SdpWord(sdp, "c=in ip4 ");
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return "connection address '" + host.substr(0, 40) + "'";
    // A format we can take: PCMU, or a configured coder by its rtpmap name.
    const std::vector<std::string> formats = AudioFormats(lines);
    if (std::find(formats.begin(), formats.end(), "0") != formats.end()) return "";
    std::vector<std::string> wanted;
    for (const std::string& entry : SplitOn(Option("Rtp", "Coders"), ',')) {
        const std::vector<std::string> fields = SplitOn(entry, '|');
        if (fields.size() >= 3 && !fields[2].empty()) wanted.push_back(fields[2]);
    }
    for (const auto& [payload, name] : Rtpmaps(lines)) {
        if (std::find(formats.begin(), formats.end(), payload) == formats.end()) continue;
        if (Lower(name).rfind("pcmu/8000", 0) == 0) return "";
        for (const std::string& coder : wanted)
            if (name.find(coder) != std::string::npos) return "";
    }
    return "no format we can use";
}

void PlatformSip::ParseSdpAddCoder(const std::string& remoteSdp, std::string& lines, std::string& payloads) {
    lines.clear();
    payloads.clear();
    const std::string coders = Option("Rtp", "Coders");
    const std::vector<std::string> sdp = SdpLines(remoteSdp);
    m_pChannel->log(LOG_INFO, "Setting codecs for sdp, %d lines\n", static_cast<int>(sdp.size()));
    if (coders.empty()) return;
    PlatformRtp* in = Client(m_pChannel, ClassChannel::CLIENT_IN);
    PlatformRtp* out = Client(m_pChannel, ClassChannel::CLIENT_OUT);
    if (in == nullptr || out == nullptr) return;

    static const std::string kRtpmap = "a=rtpmap:";
    for (const std::string& entry : SplitOn(coders, ',')) {
        const std::vector<std::string> fields = SplitOn(entry, '|');
        if (fields.size() < 3) continue;
        const std::string& wanted = fields[2];
        std::string payload;
        std::string name;
        std::string rest;
        bool chosen = false;
        for (const std::string& line : sdp) {
            m_pChannel->log(LOG_INFO, "Sdp line '%s'\n", line.c_str());
            const size_t at = line.find(kRtpmap);
            if (at == std::string::npos) continue;
            rest = line.substr(at + kRtpmap.size());
            const size_t blank = rest.find(' ');
            payload = rest.substr(0, blank);
            name = blank == std::string::npos ? "" : rest.substr(blank + 1);
            if (name.empty() || wanted.empty()) continue;
            if (name == wanted) {
                chosen = true;
            } else if (name.find(wanted) != std::string::npos) {
                m_pChannel->log(LOG_INFO, "Using approximate codec match '%s'-'%s'\n", name.c_str(), wanted.c_str());
                chosen = true;
            }
            if (chosen) break;
        }
        if (!chosen) continue;
        const bool added = AddCoder(false, payload, wanted);
        m_pChannel->log(LOG_INFO, "Sdp line '%s' (%s/%s), %s found codec\n", rest.c_str(), payload.c_str(),
                        wanted.c_str(), added ? "" : "not");
        if (!added) {
            m_pChannel->log(LOG_WARNING, "Coder '%s' configured but not found\n", name.c_str());
            continue;
        }
        AddCoder(true, payload, wanted);
        lines += kRtpmap + payload + " " + name;
        payloads += " " + payload;
        std::string noise;
        if (ComfortNoise(fields, noise)) {
            payloads += " " + noise;
            lines += "\r\n" + kRtpmap + fields[5];
            in->SetCnPayload(static_cast<uint8_t>(atoi(noise.c_str())));
        }
        if (out->GetAudioPayload() == 0) {
            const int number = atoi(payload.c_str());
            out->SetAudioPayload(static_cast<uint8_t>(number));
            in->SetAudioPayload(static_cast<uint8_t>(number));
            m_pChannel->log(LOG_INFO, "Negotiated ClientOut payload to be %d for '%s', comfort noise %d\n", number,
                            wanted.c_str(), in->GetCnPayload());
        }
        return;
    }
}

bool PlatformSip::AddCoder(bool clientIn, const std::string& payload, const std::string& coderName) {
    std::call_once(g_PassthruOnce, [this] { g_bPassthru = Lower(Option("Rtp", "CoderPassthru")) == "true"; });
    LoadCodersOnce(Option("Rtp", "Coders"));
    const std::string lowerName = Lower(coderName);
    const CoderTemplate* found = nullptr;
    for (const auto& [number, coder] : m_Coders) {
        if (lowerName.find(Lower(coder.name)) != std::string::npos) {
            found = &coder;
            break;
        }
    }
    if (found == nullptr) {
        m_pChannel->log(LOG_INFO, "Failed to find coder '%s'\n", coderName.c_str());
        return false;
    }
    PlatformRtp* stream = Client(m_pChannel, clientIn ? ClassChannel::CLIENT_IN : ClassChannel::CLIENT_OUT);
    if (stream == nullptr) return false;

    std::unique_ptr<RtpCoderBase> coder;
    if (g_bPassthru) coder.reset(RtpCoderBase::CreateCoder(stream, m_pChannel, "passthru" + coderName, ""));
    static const std::pair<const char*, const char*> kRules[] = {
        {"pcma/8000", "squeezer/RtpCoderAlaw"},
        {"g729/8000", "codecpack/RtpCoderG729"},
        {"gsm/8000", "codecpack/RtpCoderGSM"},
        {"g723/8000", "codecpack/RtpCoderG723"},
    };
    for (const auto& [prefix, implementation] : kRules) {
        if (coder != nullptr) break;
        if (lowerName.rfind(prefix, 0) != 0) continue;
        coder.reset(RtpCoderBase::CreateCoder(stream, m_pChannel, implementation, coderName));
    }
    if (coder == nullptr) {
        if (g_pLog != nullptr)
            g_pLog->log(LOG_WARNING, "Unable to locate implementation for coder '%s'\n", coderName.c_str());
        return false;
    }
    coder->CopyTemplate(found->name, found->extension, found->payload, found->number);
    const int number = atoi(payload.c_str());
    if (number != 0) {
        // A coder already under that number (a re-INVITE) is replaced.
        stream->AddCoder(number, coder.release());
    }
    m_pChannel->log(LOG_INFO, "Added coder '%s' to '%s'\n", found->name.c_str(), clientIn ? "ClientIn" : "ClientOut");
    return true;
}
