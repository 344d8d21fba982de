// The texts that tell the layers above about a call: calldata (a call is
// offered) and connect_data (it is connected). Every value is escaped for
// XML: most of them come from the caller's packet.
#include <map>

#include "ClassChannel.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "RtpCoderBase.h"
#include "TarnUtils.h"

namespace {

// Cuts the text at each separator and keeps empty pieces: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece, so the result holds at least one. The separator must not be
// empty, or start would not advance.
std::vector<std::string> SplitOn(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return pieces;
        start = end + separator.size();
    }
}

// The leading space lets the builders chain attributes straight after the tag name. The value is
// escaped here, so callers pass it unescaped; the name is written as it is.
std::string Attribute(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + PlatformSip::XmlEscape(value) + "\"";
}

// The Call-ID as the layers see it (at most 500 characters).
std::string CallIdOf(const SipMessage& packet) { return packet.Header("call-id").substr(0, 500); }

// The value of ";voicexml=" in a dialog URI, with where it ends; npos when
// the URI is none.
size_t VoicexmlStart(const std::string& target) {
    if (target.find("sip:dialog@") == std::string::npos) return std::string::npos;
    return target.find(";voicexml");
}

}  // namespace

// Works on one character at a time, so the ampersand of an inserted entity is not escaped again.
// Text that is already escaped would be escaped a second time, so each value must pass through
// once.
std::string PlatformSip::XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// Replaces byte by byte and keeps the length: "a/b c" becomes "a_b_c". Different texts can
// therefore end up with the same name.
std::string PlatformSip::SafeFileName(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '-';
        if (!kept) c = '_';
    }
    return out;
}

std::string PlatformSip::ApplicationKey(const std::string& target) {
    const size_t voicexml = VoicexmlStart(target);
    if (voicexml != std::string::npos) {
        // ";voicexml=" is 10 characters long, so start is the first character of the value:
        // "sip:dialog@h;voicexml=app;a=1" gives "app".
        const size_t start = voicexml + 10;
        // A target that ends in ";voicexml" puts start one past the end, where substr would throw.
        if (start > target.size()) return "";
        const size_t end = target.find(';', start);
        return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    const size_t sip = target.find("sip:");
    if (sip == std::string::npos) return "";
    const size_t at = target.find('@', sip + 4);
    if (at == std::string::npos) return "";
    // For "sip:100@host" sip is 0 and at is 7, so 7 - 0 - 4 = 3 characters are taken: "100".
    return TarnUtils::EncodeSpecial(target.substr(sip + 4, at - sip - 4));
}

std::string PlatformSip::SessionVariables(const std::string& target) {
    const size_t voicexml = VoicexmlStart(target);
    if (voicexml == std::string::npos) return "";
    const size_t rest = target.find(';', voicexml + 1);
    if (rest == std::string::npos) return "";
    std::map<std::string, std::string> variables;
    // The text starts with the semicolon at rest, so the first piece is empty and the loop begins
    // at 1.
    const std::vector<std::string> items = SplitOn(target.substr(rest), ";");
    for (size_t i = 1; i < items.size(); ++i) {
        const std::vector<std::string> pair = SplitOn(items[i], "=");
        // Exactly one "=" is required: "a" gives one piece and "a=b=c" gives three, and both are
        // skipped without losing the other variables.
        if (pair.size() != 2) {
            m_pChannel->log(LOG_WARNING, "Malformed session variable '%s' ignored\n", items[i].c_str());
            continue;
        }
        // A repeated name keeps its last value, and the map sorts by name: ";b=2;a=1" ends up as
        // the list a, 1, b, 2.
        variables[pair[0]] = pair[1];
    }
    if (variables.empty()) return "";
    std::vector<std::string> list;
    for (const auto& [name, value] : variables) {
        list.push_back(name);
        list.push_back(value);
    }
    return TarnUtils::GetVectorAsString(&list);
}

std::string PlatformSip::PutHeaders(const SipMessage& packet) {
    const std::string wanted = Option("Sip", "GetHeaders");
    if (wanted.empty()) return "";
    std::string result;
    for (const std::string& name : SplitOn(wanted, ",")) {
        // An empty name, such as the one after a trailing comma, ends the whole list.
        if (name.empty()) break;
        // The configured name, with or without its colon, in any case.
        const bool colon = name.back() == ':';
        const std::string bare = colon ? name.substr(0, name.size() - 1) : name;
        std::string found;
        for (const std::string& line : packet.Lines(bare)) {
            // The line after its own name (and colon when the name has one).
            size_t rest = line.find(':');
            if (!colon) rest = line.find_last_not_of(" \t", rest - 1) + 1;
            // The separators are spelled out as a backslash and three digits, not as control
            // bytes. For the line "X-Id: 7" the configured name "X-Id" yields the value ": 7",
            // while "X-Id:" yields " 7".
            found += TarnUtils::EncodeSpecial(name + "\\001" + line.substr(colon ? rest + 1 : rest) + "\\002");
        }
        if (!found.empty()) result += found + "\\003";
    }
    return result;
}

std::string PlatformSip::BuildCalldata(const SipMessage& invite) {
    const std::string target(invite.RequestUri());
    m_pChannel->log(LOG_INFO, "Parse target uri as '%s'\n", target.c_str());
    // The dialog must already hold both URIs, since ani is taken from the remote one and dnis from
    // the local one. The text ends with the element still open, whereas BuildConnectData closes
    // its own.
    return "<calldata" + Attribute("uri", ApplicationKey(target)) +
           Attribute("ani", TarnUtils::EncodeSpecial(m_Dialog.m_sRemoteUri)) +
           Attribute("dnis", TarnUtils::EncodeSpecial(m_Dialog.m_sLocalUri)) + Attribute("target_uri", target) +
           Attribute("uui", "") + Attribute("cc", "true") + Attribute("orig_chan", std::to_string(m_pChannel->GetNumber())) +
           Attribute("proto", "") + Attribute("callid", CallIdOf(invite)) + Attribute("vars", SessionVariables(target)) +
           Attribute("headers", PutHeaders(invite)) + ">";
}

std::string PlatformSip::BuildConnectData(const SipMessage& packet) {
    std::string coder;
    auto* in = dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(ClassChannel::CLIENT_IN));
    // A missing input endpoint, or one that is no PlatformRtp, makes the cast null; the coder
    // attribute then stays empty instead of failing the connect.
    RtpCoderBase* current = in != nullptr ? in->GetCoder() : nullptr;
    if (current != nullptr) coder = current->GetName();
    return "<connect_data" + Attribute("connect_result", "ok") + Attribute("proto", "sip") +
           Attribute("call_id", CallIdOf(packet)) + Attribute("coder", coder) + "/>";
}
