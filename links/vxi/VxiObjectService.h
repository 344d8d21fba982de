// The object service a session's object waits for: while there is one the
// session talks to it (the call's events go to it), its answer, whether
// its time ran out, and the call handler's end of the transaction held
// until the object is done.
//
// Threads: the interpreter thread starts an object and waits on the
// latch; the channel's thread sets the answer and pulses it; the timer
// thread marks the time-out; the client's thread holds the end. The
// service, the answer and the held end share one lock (a leaf).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RemoteService.h"
#include "VxiLatch.h"

class VxiObjectService {
public:
    VxiObjectService() = default;
    VxiObjectService(const VxiObjectService&) = delete;
    VxiObjectService& operator=(const VxiObjectService&) = delete;

    void SetObjectResponse(const std::vector<std::string>& items);
    std::vector<std::string> GetObjectResponse();
    // The service the object waits for; while there is one the session is
    // an object session.
    void SetPendingObjectService(std::optional<RemoteService> service);
    std::optional<RemoteService> GetPendingObjectService();
    // The call handler's end of the transaction while an object runs: kept
    // for the object's end (true), or not (false: no object runs).
    bool HoldEndForObject();
    // The object is done: no service is pending any more; true when an end
    // of the transaction was held meanwhile.
    bool EndObjectService();

    bool IsObjectSession() const { return m_bObjectSession.load(); }
    bool IsObjectTimedOut() const { return m_bObjectTimedOut.load(); }
    void SetObjectTimedOut(bool value) { m_bObjectTimedOut = value; }
    bool ExchangeObjectTimedOut(bool value) { return m_bObjectTimedOut.exchange(value); }
    // Released by the service's answer.
    VxiLatch& ObjectEvent() { return m_ObjectEvent; }

    // The transaction is over: no service, no time-out.
    void Clear();

private:
    std::mutex m_Lock;
    std::vector<std::string> m_ObjectResponse;
    std::optional<RemoteService> m_PendingObject;
    bool m_bEndWhileObject = false;
    std::atomic<bool> m_bObjectSession{false};
    std::atomic<bool> m_bObjectTimedOut{false};
    VxiLatch m_ObjectEvent;
};
