// The transfer of one session's call (see VxiTransfer.h).
#include "VxiTransfer.h"

void VxiTransfer::SetTransferResult(const std::string& code, const std::string& result) {
    // Both texts change under one hold of the lock, so the code of one transfer can't end up
    // beside the result of another.
    std::lock_guard<std::mutex> hold(m_Lock);
    m_sTransferCode = code;
    m_sTransferResult = result;
}

std::string VxiTransfer::GetTransferResult() {
    std::lock_guard<std::mutex> hold(m_Lock);
    // The copy to return is made before the guard lets go, so a setter on another thread can't
    // change it halfway.
    return m_sTransferResult;
}

std::string VxiTransfer::GetPostTransferDigits() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_sPostTransferDigits;
}

void VxiTransfer::SetPostTransferDigits(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_sPostTransferDigits = text;
}

std::string VxiTransfer::GetLastTransferDest() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_sLastTransferDest;
}

void VxiTransfer::SetLastTransferDest(const std::string& destination) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_sLastTransferDest = destination;
}

void VxiTransfer::Clear() {
    // Only texts are cleared; the latch keeps its state.
    std::lock_guard<std::mutex> hold(m_Lock);
    m_sPostTransferDigits.clear();
    m_sTransferCode.clear();
    m_sTransferResult.clear();
}
