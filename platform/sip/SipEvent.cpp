/*
 * Translates between event numbers, names, response codes and request methods. Everything derives
 * from kNames, whose positions are the event numbers and whose names contain the codes. Names()
 * builds the lookup tables on first use, and afterwards they are only read, so the lookups need no
 * lock.
 */
#include "SipEvent.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <map>

namespace {

// The order must follow the enum: "SE200ok" stands at index 15 because its event is 15. SEAny has
// no name, hence the null at index 1, which loops over the table must skip or start behind.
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
// Catches a name added or left out, but not two names in the wrong order.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == SipEvent::SELast + 1);

// The time-outs' names are no "SE" + packet name: no message can take them.
const char* const kTimeoutNames[] = {"TimeoutInvite", "TimeoutInviteError"};
static_assert(sizeof(kTimeoutNames) / sizeof(kTimeoutNames[0]) ==
              SipEvent::SETimeoutInviteError - SipEvent::SETimeoutInvite + 1);

constexpr int kFirstCode = 100;
constexpr int kLastCode = 699;

struct Tables {
    std::map<int32_t, std::string> byNumber;
    std::map<std::string, int32_t> byName;
    // The response code of each event (0 for requests and time-outs).
    std::array<int, SipEvent::SETimeoutInviteError + 1> codes{};
    // The event of each response code, the class's x00 standing in for a
    // code without one of its own.
    std::array<int32_t, kLastCode - kFirstCode + 1> byCode{};
};

// Reads the digits behind "SE": "SE404notfound" goes 4, 40, 404. "SEinvite" has no digit there and
// gives 0.
int LeadingCode(const char* name) {
    if (name[0] != 'S' || name[1] != 'E') return 0;
    int code = 0;
    for (const char* at = name + 2; *at >= '0' && *at <= '9'; ++at) code = code * 10 + (*at - '0');
    return code;
}

const Tables& Names() {
    static const Tables tables = [] {
        Tables built;
        for (int32_t i = 0; i <= SipEvent::SELast; ++i) {
            if (kNames[i] == nullptr) continue;
            built.byNumber[i] = kNames[i];
            built.byName[kNames[i]] = i;
            built.codes[static_cast<size_t>(i)] = LeadingCode(kNames[i]);
        }
        // The time-outs go into byNumber alone, so GetName knows them while FromName returns 0 for
        // their names.
        for (int32_t i = SipEvent::SETimeoutInvite; i <= SipEvent::SETimeoutInviteError; ++i) {
            built.byNumber[i] = kTimeoutNames[i - SipEvent::SETimeoutInvite];
        }
        // The first event of each code, in ascending event number.
        std::array<int32_t, kLastCode - kFirstCode + 1> exact{};
        // Going down lets the lowest event number write last and win when several share a code.
        for (int32_t i = SipEvent::SELast; i > 0; --i) {
            const int code = built.codes[static_cast<size_t>(i)];
            if (code >= kFirstCode && code <= kLastCode) exact[static_cast<size_t>(code - kFirstCode)] = i;
        }
        // A code without an event takes its class's: 299 / 100 * 100 is 200, so 299 becomes
        // SE200ok. The table has an x00 name for each class from 1 to 6, so no slot stays 0.
        for (int code = kFirstCode; code <= kLastCode; ++code) {
            const int32_t own = exact[static_cast<size_t>(code - kFirstCode)];
            built.byCode[static_cast<size_t>(code - kFirstCode)] =
                own != 0 ? own : exact[static_cast<size_t>(code / 100 * 100 - kFirstCode)];
        }
        return built;
    }();
    return tables;
}

}  // namespace

// Calling this early only moves the building of the tables forward; any lookup would do it as
// well.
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
    // The bounds are checked before the cast, as a negative number would become a huge index.
    if (event < 0 || event > SETimeoutInviteError) return 0;
    return Names().codes[static_cast<size_t>(event)];
}

int32_t SipEvent::FromResponseCode(int code) {
    // Requests are stored with code 0, so without this check a 0 would match event 1.
    if (code <= 0) return 0;
    for (int32_t event = 1; event <= SELast; ++event) {
        if (Names().codes[static_cast<size_t>(event)] == code) return event;
    }
    return 0;
}

int32_t SipEvent::FromResponseClass(int code) {
    if (code < kFirstCode || code > kLastCode) return 0;
    return Names().byCode[static_cast<size_t>(code - kFirstCode)];
}

int32_t SipEvent::FromMethod(std::string_view method) {
    // The requests are the events from SEinvite up to the first response.
    for (int32_t event = SEinvite; event < SE100trying; ++event) {
        // Skips the "SE", so "INVITE" is compared with "invite". The lengths are compared first
        // because a string_view need not end in a null, and so that a longer method does not match
        // by its beginning.
        const char* name = kNames[event] + 2;
        if (method.size() == strlen(name) && strncasecmp(method.data(), name, method.size()) == 0) return event;
    }
    return 0;
}

// Only one of method and status is read, depending on response; the other may hold anything.
int32_t SipEvent::FromStartLine(bool response, std::string_view method, int status) {
    return response ? FromResponseClass(status) : FromMethod(method);
}
