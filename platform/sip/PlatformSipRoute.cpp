// Where replies go, the route set of a dialog and the bracketed URIs of
// what the platform sends.
#include <cstdlib>
#include <cstring>

#include "ClassChannel.h"
#include "PlatformSip.h"
#include "SipText.h"
#include "TarnUtils.h"

namespace {

using sip_text::Trim;

std::string Joined(const std::vector<std::string>& list, const std::string& separator) {
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) text += (i == 0 ? "" : separator) + list[i];
    return text;
}

}  // namespace

// Tries its sources in a fixed order and stops at the first that yields something: the
// Sip/ReplyAddress option, the first entry of the route set, a stored Contact if the caller allows
// it, then the packet's Via. When the Via is absent or unusable, the dialog keeps the reply
// address it had.
void PlatformSip::SetReplyAddress(const SipMessage& packet, bool useContact) {
    const std::string configured = Option("Sip", "ReplyAddress");
    if (!configured.empty()) {
        const size_t colon = configured.find(':');
        m_Dialog.m_sReplyHost = configured.substr(0, colon);
        m_Dialog.m_nReplyPort = colon == std::string::npos ? 5060 : atoi(configured.c_str() + colon + 1);
        m_pChannel->log(LOG_INFO, "Set configured reply address '%s:%d'\n", m_Dialog.m_sReplyHost.c_str(), m_Dialog.m_nReplyPort);
        return;
    }
    const std::string top = m_Dialog.m_Route.empty() ? std::string() : m_Dialog.m_Route.front();
    if (!top.empty()) {
        m_pChannel->log(LOG_INFO, "Setting reply address from the top route header\n");
        SetReplyAddressAndPort(top);
        return;
    }
    if (useContact) {
        m_pChannel->log(LOG_INFO, "Setting reply address from contact\n");
        // The packet itself is not read here: the first of these events with a stored Contact
        // decides, so the order of the list is its priority. With none stored, control falls
        // through to the Via.
        for (const char* event : {"SEinvite", "SE200ok", "SEbye", "SE100trying", "SEoptions"}) {
            const std::string contact = StoredHeader(event, "contact");
            if (contact.empty()) continue;
            SetReplyAddressAndPort(contact);
            return;
        }
    }
    const std::string via = packet.Header("via");
    if (via.empty()) {
        m_pChannel->log(LOG_WARNING, "Unable to parse return address 1 in packet '%s' - no via header\n",
                        packet.Text().c_str());
        return;
    }
    // The transport must match the one this platform uses: a Via naming the other one counts as
    // unparseable. The search runs on a lower-cased copy, while the position found is applied to
    // the original text.
    const std::string version = std::string("sip/2.0/") + (m_pTcpClient != nullptr ? "tcp" : "udp");
    const size_t at = TarnUtils::ToLower(via).find(version);
    if (at == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Unable to parse return address 2 in packet '%s' - no version\n",
                        packet.Text().c_str());
        return;
    }
    // The top Via only: a second one (folded into the value) is another hop's.
    SetReplyAddressAndPort(Trim(via.substr(at, via.find(',', at) - at)));
}

void PlatformSip::SetReplyAddressAndPort(const std::string& text) { SetReplyAddressAndPort(text, m_Dialog); }

void PlatformSip::SetReplyAddressAndPort(const std::string& text, SipDialog& dialog) {
    std::string value = text;
    if (value.find('<') != std::string::npos) TarnUtils::CutOffUntil(value, "<");
    if (!value.empty() && value.back() == '>') value.pop_back();
    if (value.find("sip:") != std::string::npos) TarnUtils::CutOffUntil(value, "sip:");
    if (value.find('@') != std::string::npos) TarnUtils::CutOffUntil(value, "@");
    if (value.find("SIP/") != std::string::npos) {
        TarnUtils::CutOffUntil(value, "SIP/");
        const size_t blank = value.find(' ');
        value = blank == std::string::npos ? "" : value.substr(blank + 1);
    }
    value = value.substr(0, value.find(';'));
    if (!value.empty() && value.back() == '>') value.pop_back();
    const size_t colon = value.find(':');
    dialog.m_sReplyHost = Trim(value.substr(0, colon));
    dialog.m_nReplyPort = colon == std::string::npos ? 5060 : TarnUtils::LeadingPort(value.c_str() + colon + 1, 5060);
    m_pChannel->log(LOG_INFO, "Parsed packet reply address '%s:%d' from '%s'\n", dialog.m_sReplyHost.c_str(), dialog.m_nReplyPort,
                    text.c_str());
}

void PlatformSip::ClearRoute() {
    m_Dialog.m_Route.clear();
    m_pChannel->log(LOG_INFO, "Cleared route\n");
}

std::vector<std::string> PlatformSip::GetRouteSet() const { return m_Dialog.m_Route; }

// Replaces the route set as a whole: a packet without Record-Route leaves it empty.
void PlatformSip::SetRoute(const SipMessage& packet) {
    ClearRoute();
    for (const std::string& value : packet.Headers("record-route")) {
        for (const std::string& element : SipMessage::SplitList(value)) {
            const std::string uri = ParseUri(element);
            if (uri.empty()) continue;
            // As the caller the route set is the reverse of Record-Route.
            if (m_bRequestPending) {
                // Inserting at the front reverses the list in one pass, across header lines too:
                // p1, p2, p3 become p3, p2, p1.
                m_Dialog.m_Route.insert(m_Dialog.m_Route.begin(), uri);
            } else {
                m_Dialog.m_Route.push_back(uri);
            }
        }
    }
    if (m_Dialog.m_Route.empty()) {
        m_pChannel->log(LOG_INFO, "Route cleared\n");
    } else {
        m_pChannel->log(LOG_INFO, "Set route to '%s'\n", Joined(m_Dialog.m_Route, ",").c_str());
    }
}

std::string PlatformSip::CreateRoute(bool request) { return CreateRoute(request, m_Dialog); }

// Returns header lines ready for the message, or an empty text, and as a side effect points the
// dialog's reply address at the first hop. A caller must therefore build the route before it reads
// the address to send to. An empty route set leaves the address alone.
std::string PlatformSip::CreateRoute(bool request, SipDialog& dialog) {
    // A copy, because the strict case below rewrites the list for this one message while the
    // dialog's route set must stay as it is.
    std::vector<std::string> route = dialog.m_Route;
    if (!request) {
        // Only the callee's answers to the INVITE echo the route set.
        const int32_t state = m_State.Get();
        const bool answering = state == SipState::SSReady || state == SipState::SSSentRinging ||
                               state == SipState::SSSentTrying || state == SipState::SSSentInviteOk;
        if (m_bRequestPending || !answering) return "";
        std::string lines;
        for (const std::string& uri : route) lines += "Record-Route: <" + uri + ">\r\n";
        if (!route.empty()) {
            dialog.m_sTarget = route.front();
            m_pChannel->log(LOG_INFO, "Setting server reply target '%s'\n", dialog.m_sTarget.c_str());
            SetReplyAddressAndPort(dialog.m_sTarget, dialog);
        }
        return lines;
    }
    // Every request of the dialog, of either side, goes along its route set.
    m_pChannel->log(LOG_INFO, "Route list '%s'\n", (Joined(route, ",") + (route.empty() ? "" : ",")).c_str());
    if (route.empty()) return "";
    // A first hop marked ";lr" is a loose router: it stays in the Route header, and the list goes
    // out unchanged.
    if (route.front().find(";lr") != std::string::npos) {
        const std::string first = StripBrackets(StripUpToBrackets(route.front()));
        m_pChannel->log(LOG_INFO, "First in route is '%s' - loose, will send packet to it\n", first.c_str());
        SetReplyAddressAndPort(first, dialog);
    } else {
        m_pChannel->log(LOG_INFO, "Setting target based on the last Record-Route value '%s'\n", route.back().c_str());
        // A strict first hop leaves the header and the dialog's target takes the last place. With
        // route p1, p2 and target "Bob <sip:bob@host>" the packet goes to p1 carrying "Route:
        // <p2>,<sip:bob@host>".
        const std::string first = route.front();
        route.erase(route.begin());
        std::string target = dialog.m_sTarget;
        const size_t open = target.find('<');
        if (open != std::string::npos) target = target.substr(open);
        route.push_back(StripBrackets(target));
        m_pChannel->log(LOG_INFO, "Keeping client reply target '%s', sending to '%s'\n", dialog.m_sTarget.c_str(),
                        first.c_str());
        SetReplyAddressAndPort(first, dialog);
    }
    std::string lines;
    for (size_t i = 0; i < route.size(); ++i) lines += (i == 0 ? "" : ",") + std::string("<") + route[i] + ">";
    return "Route: " + lines + "\r\n";
}

// Puts brackets around bare URIs, since parameters after an unbracketed URI belong to the header
// and not to the URI. "From: sip:bob@host;user=phone;tag=1" becomes "From:
// <sip:bob@host;user=phone>;tag=1". Only the first header of each name is handled, matched with
// exactly this spelling, and a line that already has a bracket stays as it is.
void PlatformSip::BracketUris(std::string& message) {
    static const char* const kHeaders[] = {"\r\nFrom:", "\r\nTo:", "\r\nContact:", "\r\nRefer-To:"};
    static const char* const kInside[] = {";transport", ";user"};
    for (const char* header : kHeaders) {
        // Searched afresh for each header, so the length changes made by earlier replacements do
        // no harm.
        const size_t at = message.find(header);
        if (at == std::string::npos) continue;
        const size_t from = at + strlen(header);
        size_t end = message.find("\r\n", from);
        if (end == std::string::npos) end = message.size();
        const std::string line = message.substr(from, end - from);
        if (line.find('<') != std::string::npos) continue;
        const std::vector<std::string> parts = TarnUtils::Split(Trim(line), ';');
        if (parts.empty() || parts[0].empty()) continue;
        std::string inside;
        std::string outside;
        for (size_t i = 1; i < parts.size(); ++i) {
            // Split took the semicolon away. With it back in front, the names in kInside match
            // only at the start of a parameter, not within its value.
            const std::string part = ";" + parts[i];
            bool in = false;
            for (const char* name : kInside) in = in || part.find(name) != std::string::npos;
            (in ? inside : outside) += part;
        }
        message.replace(from, end - from, " <" + parts[0] + inside + ">" + outside);
    }
}
