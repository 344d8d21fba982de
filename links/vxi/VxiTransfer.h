// The transfer of one session's call: its result as the call handler or
// a time-out gave it, the digits to key after an external transfer, the
// last destination an external transfer named (a launched page sees it)
// and the latch the transfer's end releases.
//
// Threads: the interpreter thread starts a transfer and waits; the
// channel's and the timer thread give its result. One lock (a leaf).
#pragma once

#include <mutex>
#include <string>

#include "VxiLatch.h"

class VxiTransfer {
public:
    VxiTransfer() = default;
    VxiTransfer(const VxiTransfer&) = delete;
    VxiTransfer& operator=(const VxiTransfer&) = delete;

    void SetTransferResult(const std::string& code, const std::string& result);
    std::string GetTransferResult();
    std::string GetPostTransferDigits();
    void SetPostTransferDigits(const std::string& text);
    std::string GetLastTransferDest();
    void SetLastTransferDest(const std::string& destination);
    // Released by the transfer's end (or its time-out).
    VxiLatch& TransferEvent() { return m_TransferEvent; }

    // The transaction is over: no result, no digits (the last destination
    // stays for the next launch).
    void Clear();

private:
    std::mutex m_Lock;
    std::string m_sTransferCode;
    std::string m_sTransferResult;
    std::string m_sPostTransferDigits;
    std::string m_sLastTransferDest;
    VxiLatch m_TransferEvent;
};
