// The telephony interface the link gives the interpreter: whether the
// line is up, disconnect (the call drops when the transaction ends) and
// transfers, which become channel request 3; the channel's answer comes
// back through the session's transfer result and transfer latch. Entries
// run on the session's interpreter thread.
#pragma once

#include <string>

#include "ClassSession.h"
#include "VXItel.h"

class VxiSession;

class CHANBRIDGE_API VeskVxiTel : public VXItelInterface {
public:
    explicit VeskVxiTel(VxiSession* session);
    virtual ~VeskVxiTel();

    static VXIint32 VeskGetVersion();
    static const VXIchar* VeskGetImplementationName();
    static VXItelResult VeskBeginSession(VXItelInterface* self, VXIMap* args);
    static VXItelResult VeskEndSession(VXItelInterface* self, VXIMap* args);
    static VXItelResult VeskGetStatus(VXItelInterface* self, VXItelStatus* status);
    static VXItelResult VeskDisconnect(VXItelInterface* self, const VXIMap* names);
    static VXItelResult VeskTransferBlind(VXItelInterface* self, const VXIMap* properties, const VXIchar* destination,
                                          VXIMap** result);
    static VXItelResult VeskTransferBridge(VXItelInterface* self, const VXIMap* properties,
                                           const VXIchar* destination, VXIMap** result);
    static VXItelResult VeskTransferConsultation(VXItelInterface* self, const VXIMap* properties,
                                                 const VXIchar* destination, VXIMap** result);
    static VXItelResult VeskTransfer(const VXIMap* properties, VXIMap** result, VXItelInterface* self,
                                     const VXIchar* destination, bool blind, bool consultation);

    // vxi.tel.transfer.status of a transfer result text (the wait on the
    // transfer latch ended by the event or not).
    static int TransferStatus(const std::string& result, bool released);

private:
    static VxiSession* SessionOf(VXItelInterface* self);

    VxiSession* m_pSession;
};
