/*
 * Fills the interpreter's telephony function table with static entries that find their session
 * from the interface pointer and act on it. The transfer entries share VeskTransfer and steer it
 * with two flags: it submits a channel request, waits on the session's transfer latch where an
 * answer is wanted, and has TransferStatus turn the result text into a status. Latch and result
 * text belong to the session, so both are reset before each request goes out. A waiting transfer
 * blocks the calling thread.
 */
#include "VeskVxiTel.h"

#include "ClassChannel.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "platform/Clock.h"

namespace {

// Waits in ms for the connect and call phases, used when the matching property is absent, zero or
// negative.
constexpr uint32_t kDefaultConnectMs = 30000;
constexpr uint32_t kDefaultCallMs = 36000;

// An integer property (the interpreter keeps vxi.tel.* in ms), 0 when absent.
long NumberOf(const VXIMap* properties, const wchar_t* key) {
    // Text that is not a number also gives 0, which the waits in VeskTransfer replace with a
    // default.
    return atol(VxiSession::GetProperty(properties, key).c_str());
}

}  // namespace

VeskVxiTel::VeskVxiTel(VxiSession* session) : m_pSession(session) {
    // The interpreter reaches the entries through these C function pointers, so a new entry must
    // be assigned here as well as declared.
    GetVersion = &VeskGetVersion;
    GetImplementationName = &VeskGetImplementationName;
    BeginSession = &VeskBeginSession;
    EndSession = &VeskEndSession;
    GetStatus = &VeskGetStatus;
    Disconnect = &VeskDisconnect;
    TransferBlind = &VeskTransferBlind;
    TransferBridge = &VeskTransferBridge;
    TransferConsultation = &VeskTransferConsultation;
}

VeskVxiTel::~VeskVxiTel() = default;

// Gives null, with a warning when a log exists, if self or its session is null; entries test for
// that before they use the session. The static_cast holds only because self is the base part of a
// VeskVxiTel, and it adjusts the address should the two not start at the same place.
VxiSession* VeskVxiTel::SessionOf(VXItelInterface* self) {
    VxiSession* session = self != nullptr ? static_cast<VeskVxiTel*>(self)->m_pSession : nullptr;
    if (session == nullptr && g_pLog != nullptr) {
        g_pLog->log(LOG_WARNING, "Unable to find session for vxi interface at %p\n", static_cast<void*>(self));
    }
    return session;
}

VXIint32 VeskVxiTel::VeskGetVersion() { return 0; }

const VXIchar* VeskVxiTel::VeskGetImplementationName() { return L"Korvane/VESK"; }

VXItelResult VeskVxiTel::VeskBeginSession(VXItelInterface* self, VXIMap*) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXItel_RESULT_FAILURE;
    session->log(10301, "~++++++++++VeskVxiTel::VeskBeginSession");
    return VXItel_RESULT_SUCCESS;
}

VXItelResult VeskVxiTel::VeskEndSession(VXItelInterface* self, VXIMap*) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXItel_RESULT_FAILURE;
    session->log(10302, "~++++++++++VeskVxiTel::VeskEndSession");
    return VXItel_RESULT_SUCCESS;
}

VXItelResult VeskVxiTel::VeskGetStatus(VXItelInterface* self, VXItelStatus* status) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXItel_RESULT_FAILURE;
    // One sign of an ending call is enough: a call that has hung up is inactive even while its
    // transaction is still open.
    const bool inactive = session->m_bEndRequested || session->IsHangup() || !session->m_bInTransaction;
    if (status != nullptr) *status = inactive ? VXItel_STATUS_INACTIVE : VXItel_STATUS_ACTIVE;
    session->log(10303, "~++++++++++VeskVxiTel::VeskGetStatus %d", inactive ? 1 : 0);
    return VXItel_RESULT_SUCCESS;
}

// Submits no channel request, and the names map is ignored.
VXItelResult VeskVxiTel::VeskDisconnect(VXItelInterface* self, const VXIMap*) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXItel_RESULT_FAILURE;
    session->log(10304, "++++++++++VeskVxiTel::VeskDisconnect");
    return VXItel_RESULT_SUCCESS;
}

VXItelResult VeskVxiTel::VeskTransferBlind(VXItelInterface* self, const VXIMap* properties,
                                           const VXIchar* destination, VXIMap** result) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXItel_RESULT_FAILURE;
    session->log(10305, "---------VeskVxiTel::VeskTransferBlind");
    VeskTransfer(properties, result, self, destination, true, false);
    // The event goes in whatever the transfer's outcome, as neither the return value nor the
    // status is looked at. A session without an interpreter gets no event.
    if (VXIinterpreterInterface* interpreter = session->GetInterpreter()) {
        interpreter->InsertEvent(interpreter, L"connection.disconnect.transfer", L"");
    }
    session->log(10305, "+++++++++VeskVxiTel::VeskTransferBlind");
    return VXItel_RESULT_SUCCESS;
}

VXItelResult VeskVxiTel::VeskTransferBridge(VXItelInterface* self, const VXIMap* properties,
                                            const VXIchar* destination, VXIMap** result) {
    if (SessionOf(self) == nullptr) return VXItel_RESULT_FAILURE;
    VeskTransfer(properties, result, self, destination, false, false);
    return VXItel_RESULT_SUCCESS;
}

// Sends the same TransferBlind request as a blind transfer, but the consultation flag makes
// VeskTransfer wait for the answer. No disconnect event is inserted here.
VXItelResult VeskVxiTel::VeskTransferConsultation(VXItelInterface* self, const VXIMap* properties,
                                                  const VXIchar* destination, VXIMap** result) {
    if (SessionOf(self) == nullptr) return VXItel_RESULT_FAILURE;
    VeskTransfer(properties, result, self, destination, true, true);
    return VXItel_RESULT_SUCCESS;
}

// The match is exact and case-sensitive, and a text not in the table stays UNKNOWN. A wait that
// ran out overrides the text: "busy" gives BUSY when released is true and NOANSWER when it is
// false.
int VeskVxiTel::TransferStatus(const std::string& result, bool released) {
    static const std::pair<const char*, int> kRows[] = {
        {"busy", VXItel_TRANSFER_BUSY},
        {"noanswer", VXItel_TRANSFER_NOANSWER},
        {"network_busy", VXItel_TRANSFER_NETWORK_BUSY},
        {"near_end_disconnect", VXItel_TRANSFER_NEAR_END_DISCONNECT},
        {"far_end_disconnect", VXItel_TRANSFER_FAR_END_DISCONNECT},
        {"network_disconnect", VXItel_TRANSFER_NETWORK_DISCONNECT},
        {"maxtime_disconnect", VXItel_TRANSFER_MAXTIME_DISCONNECT},
        {"call_ended", VXItel_TRANSFER_CONNECTED},
        {"OK", VXItel_TRANSFER_CONNECTED},
        {"Connected", VXItel_TRANSFER_CONNECTED},
        {"connect_timeout", VXItel_TRANSFER_NOANSWER},
    };
    int status = VXItel_TRANSFER_UNKNOWN;
    for (const auto& [text, value] : kRows) {
        if (result == text) status = value;
    }
    if (!released) status = VXItel_TRANSFER_NOANSWER;
    return status;
}

VXItelResult VeskVxiTel::VeskTransfer(const VXIMap* properties, VXIMap** result, VXItelInterface* self,
                                      const VXIchar* destination, bool blind, bool consultation) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXItel_RESULT_FAILURE;
    std::string target = TarnUtils::w2t(destination != nullptr ? destination : L"");
    const size_t tel = target.find("tel:+");
    // Drops everything up to and including the plus sign, five characters from the match:
    // "tel:+15550100" becomes "15550100". A "tel:" address without the plus is passed on
    // unchanged.
    if (tel != std::string::npos) target = target.substr(tel + 5);
    const std::string aai = VxiSession::GetProperty(properties, L"aai");
    const std::string extended = VxiClient::Environment(session->GetChannel(), "ExtendedTransfers");
    // Unless ExtendedTransfers equals this host's address in lower case, each transfer becomes a
    // plain blind one. This has to come before the limits are read and the request name is chosen,
    // since both depend on blind.
    if (extended != TarnUtils::ToLower(TarnUtils::GetMyIpAddress())) {
        blind = true;
        consultation = false;
    }
    if (session->Logs(10306, LOG_INFO))
        session->log(10306, "----------VeskVxiTel::VeskTransfer to '%s' prop '%s'", target.c_str(),
                     VxiSession::GetVXIMapAsString(properties).c_str());
    long connect = 0;
    long maxTime = 0;
    // A blind request carries "0:0" as its limits; a bridged one with 20000 and 60000 set carries
    // "20000:60000".
    if (!blind) {
        connect = NumberOf(properties, L"vxi.tel.connecttimeout");
        maxTime = NumberOf(properties, L"vxi.tel.maxtime");
    }
    const int64_t start = tarn::plat::Clock::MonoMillis();
    // Both resets must come before Submit. Done later, they could wipe out a quick answer from the
    // channel; left out, the remains of an earlier transfer could pass for this one's answer.
    session->Transfer().TransferEvent().Clean(10306);
    session->Transfer().SetTransferResult("", "");
    session->Submit(CCR_TRANSFER, {blind ? "TransferBlind" : "TransferBridge", target, "xx", aai,
                                   std::to_string(connect) + ":" + std::to_string(maxTime)});
    // vxi.tel.* are integers in ms.
    const long connectMs = NumberOf(properties, L"vxi.tel.connecttimeout");
    // The sign is tested before the cast because a negative value would turn into a huge unsigned
    // wait. A property of 20000 waits 20 seconds, a missing one 30.
    const uint32_t wait = connectMs > 0 ? static_cast<uint32_t>(connectMs) : kDefaultConnectMs;
    session->log(10306, "Waiting for %d msec for b %d, c %d response\n", static_cast<int>(wait), blind ? 1 : 0,
                 consultation ? 1 : 0);
    bool released = false;
    // Bridged and consultation transfers wait for the channel's answer; only a bridged one that
    // reports "Connected" goes on to a second wait, for the end of the call.
    if (!blind || consultation) {
        released = session->Transfer().TransferEvent().Wait(wait);
        if (!released) {
            session->log(10306, "'%s' transfer did not happen on time\n", blind ? "blind" : "bridged");
            session->Transfer().SetTransferResult("", "connect_timeout");
        } else if (!blind && session->Transfer().GetTransferResult() == "Connected") {
            // The latch is cleared so that the pulse that announced the connection is not taken
            // for the end of the call.
            session->Transfer().TransferEvent().Clean(10307);
            session->log(10306, "Got connection response, waiting for call termination\n");
            const long callMs = NumberOf(properties, L"vxi.tel.calltimeout");
            released = session->Transfer().TransferEvent().Wait(callMs > 0 ? static_cast<uint32_t>(callMs) : kDefaultCallMs);
        }
    } else {
        session->Transfer().SetTransferResult("", "OK");
        // A plain blind transfer is not waited for.
        released = false;
    }
    const std::string text = session->Transfer().GetTransferResult();
    session->log(10306, "Transfer response or timeout or blind, res '%s', code '%s'\n", text.c_str(), "");
    const int status = TransferStatus(text, released);
    session->log(10306, "Transfer completed res '%s', val %d\n", text.c_str(), status);
    // Taken before the after-transfer delay, so that pause is not counted. The clock is monotonic,
    // so a change of the system time does not distort it.
    const int64_t duration = tarn::plat::Clock::MonoMillis() - start;
    if (result != nullptr) {
        *result = VXIMapCreate();
        // The map takes ownership of the integers set into it, so they are not destroyed here.
        VXIMapSetProperty(*result, L"vxi.tel.transfer.status", reinterpret_cast<VXIValue*>(VXIIntegerCreate(status)));
        VXIMapSetProperty(*result, L"vxi.tel.transfer.duration",
                          reinterpret_cast<VXIValue*>(VXIIntegerCreate(static_cast<VXIint32>(duration))));
    }
    // An absent or non-numeric setting reads as 0 and skips the pause.
    const long after = atol(VxiClient::Environment(session->GetChannel(), "AfterTransferDelay").c_str());
    if (after > 0) {
        session->log(10306, "After transfer delay of %d ms", static_cast<int>(after));
        // Nothing else can reach this local latch to pulse it, so the wait serves as a sleep on
        // the calling thread.
        VxiLatch pause;
        pause.Wait(static_cast<uint32_t>(after));
    }
    session->log(10306, "+++++++++VeskVxiTel::VeskTransfer, duration %d, result '%s'", static_cast<int>(duration),
                 text.c_str());
    return VXItel_RESULT_SUCCESS;
}
