#include "SipEvent.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "PlatformSip.h"

namespace {

const char* const kNames[] = {
    "Unused", nullptr, "SEinvite", "SEbye", "SEcancel", "SEack", "SEinfo", "SEnotify", "SEoptions", "SEregister",
    "SE100trying", "SE180ringing", "SE181callisbeingforwarded", "SE182queued", "SE183sessionprogress", "SE200ok",
    "SE202accepted", "SE300multiplechoices", "SE301movedpermanently", "SE302movedtemporarily", "SE305useproxy",
    "SE380alternativeservice", "SE400badrequest", "SE401unauthorized", "SE402paymentrequired", "SE403forbidden",
    "SE404notfound", "SE405methodnotallowed", "SE406notacceptable", "SE407proxyauthenticationrequired",
    "SE408requesttimeout", "SE410gone", "SE413requestentitytoolarge", "SE414requesturitoolong",
    "SE415unsupportedmediatype", "SE416unsupportedurischeme", "SE420badextension", "SE421extensionrequired",
    "SE423intervaltoobrief", "SE480temporarilyunavailable", "SE481calltransactiondoesnotexist", "SE482loopdetected",
    "SE483toomanyhops", "SE484addressincomplete", "SE485ambiguous", "SE486busyhere", "SE487requestterminated",
    "SE488notacceptablehere", "SE491requestpending", "SE493undecipherable", "SE500serverinternalerror",
    "SE501notimplemented", "SE502badgateway", "SE503serviceunavailable", "SE504servertimeout",
    "SE505versionnotsupported", "SE513messagetoolarge", "SE600busyeverywhere", "SE603decline",
    "SE604doesnotexistanywhere", "SE606notacceptable",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == SipEvent::SELast + 1);

struct Tables {
    std::map<int32_t, std::string> byNumber;
    std::map<std::string, int32_t> byName;
};

const Tables& Names() {
    static const Tables tables = [] {
        Tables built;
        for (int32_t i = 0; i <= SipEvent::SELast; ++i) {
            if (kNames[i] == nullptr) continue;
            built.byNumber[i] = kNames[i];
            built.byName[kNames[i]] = i;
        }
        return built;
    }();
    return tables;
}

}  // namespace

void SipEvent::BuildSipEventNames() { Names(); }

int32_t SipEvent::FromName(const std::string& name) {
    auto found = Names().byName.find(name);
    return found == Names().byName.end() ? 0 : found->second;
}

std::string SipEvent::GetName(int32_t event) {
    auto found = Names().byNumber.find(event);
    return found == Names().byNumber.end() ? "Not found" : found->second;
}

int SipEvent::GetResponseCode(int32_t event) {
    const std::string name = GetName(event);
    if (name.size() < 3 || name.compare(0, 2, "SE") != 0) return 0;
    return atoi(name.c_str() + 2);
}

int32_t SipEvent::FromResponseCode(int code) {
    if (code <= 0) return 0;
    const std::string prefix = "SE" + std::to_string(code);
    for (const auto& [number, name] : Names().byNumber) {
        if (name.size() >= 5 && prefix.size() == 5 && name.compare(0, 5, prefix) == 0) return number;
    }
    return 0;
}

int32_t SipEvent::FromResponseClass(int code) {
    if (code < 100 || code > 699) return 0;
    const int32_t exact = FromResponseCode(code);
    return exact != 0 ? exact : FromResponseCode(code / 100 * 100);
}

int32_t SipEvent::FromPacket(const std::string& packet) {
    const std::string name = PlatformSip::GetPacketName(packet);
    if (name.empty()) return 0;
    const int32_t named = FromName("SE" + name);
    if (named != 0) return named;
    if (packet.compare(0, 8, "SIP/2.0 ") != 0) return 0;
    return FromResponseClass(atoi(name.c_str()));
}
