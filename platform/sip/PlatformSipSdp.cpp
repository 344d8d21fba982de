// SDP offers and answers: the body the platform sends with its INVITEs and
// 200s, and the coders of the channel's ClientIn and ClientOut endpoints
// chosen from what the far end offers.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "ClassChannel.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "RtpCoderBase.h"
#include "SipText.h"
#include "TarnLog.h"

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
    in->m_nDtmfPayload = static_cast<uint8_t>(atoi(dtmf.c_str()));
    out->m_nAudioPayload = 0;
    out->m_nCnPayload = 0;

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
                out->m_nCnPayload = static_cast<uint8_t>(atoi(noise.c_str()));
            }
        }
        lines += (lines.empty() ? "" : "\r\n") + std::string("a=rtpmap:0 pcmu/8000");
        payloads += " 0";
    } else {
        ParseSdpAddCoder(remoteSdp, lines, payloads);
        if (out->m_nAudioPayload == 0) m_pChannel->log(LOG_INFO, "Falling back to payload 0 (g711ulaw/8000)\n");
    }
    if (lines.empty()) {
        lines = "a=rtpmap:0 PCMU/8000/1";
        payloads = " 0";
    }
    return "v=0\r\no=VESKO 3285229420 3385229420 IN IP4 " + address + "\r\ns=OSTREL VESK\r\nc=IN IP4 " + address +
           "\r\nt=0 0\r\nm=audio " + std::to_string(atoi(ourPort.c_str())) + " RTP/AVP" + payloads + " " + dtmf +
           "\r\n" + lines + "\r\na=rtpmap:" + dtmf + " telephone-event/8000/1\r\n\r\n";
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
            in->m_nCnPayload = static_cast<uint8_t>(atoi(noise.c_str()));
        }
        if (out->m_nAudioPayload == 0) {
            const int number = atoi(payload.c_str());
            out->m_nAudioPayload = static_cast<uint8_t>(number);
            in->m_nAudioPayload = static_cast<uint8_t>(number);
            m_pChannel->log(LOG_INFO, "Negotiated ClientOut payload to be %d for '%s', comfort noise %d\n", number,
                            wanted.c_str(), in->m_nCnPayload);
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
        RtpCoderBase*& slot = stream->m_CoderMap[number];
        delete slot;
        slot = coder.release();
    }
    m_pChannel->log(LOG_INFO, "Added coder '%s' to '%s'\n", found->name.c_str(), clientIn ? "ClientIn" : "ClientOut");
    return true;
}
