/*
 * Turns SIP state numbers into names and back through one constant map, built on the first call
 * and shared from then on.
 */
#include "SipState.h"

#include <map>

namespace {

const std::map<int32_t, std::string>& Names() {
    static const std::map<int32_t, std::string> names = {
        {0, "Unused"},
        {1, "SSAnyState"},
        {2, "SSReady"},
        {3, "SSSentRinging"},
        {4, "SSSentTrying"},
        {5, "SSSentInviteOk"},
        {6, "SSCancelingInvite"},
        {7, "SSInCall"},
        {8, "SSInTransfer"},
        {9, "SSReinviting"},
        {10, "SSSentInvite"},
        {11, "SSSentRefer"},
        {13, "SSSentBye"},
        {15, "SSSentCancel"},
        {16, "SSSentInviteError"},
        {17, "SSSentReinviteOk"},
        {18, "SSSentRegister"},
        {19, "SSSentBusy"},
        {20, "SSSentCancelGotOk"},
        {21, "SSSentCancelGot487"},
        {22, "SSSentSubscribe"},
        {23, "SSSentSetMWINotify"},
    };
    return names;
}

}  // namespace

void SipState::BuildSipStateNames() { Names(); }

// Scans the map for an exact, case-sensitive match. An unknown name gives 0, the same number as
// "Unused".
int32_t SipState::FromName(const std::string& name) {
    for (const auto& [number, text] : Names()) {
        if (text == name) return number;
    }
    return 0;
}

// Numbers without an entry, such as 12, still give a printable text: "Not found(12)".
std::string SipState::GetName(int32_t state) {
    auto found = Names().find(state);
    return found == Names().end() ? "Not found(" + std::to_string(state) + ")" : found->second;
}
