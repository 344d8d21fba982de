/* Telephony interface: line status, disconnect and transfers. */
#ifndef VXITEL_H
#define VXITEL_H

#include "VXIvalue.h"

/* Lets the interpreter ask for the state of the line, hang up and transfer the call through one
   table of functions. The transfer calls share one shape: properties and a destination go in, and
   a map comes back through resp. How the call to the platform went (VXItelResult) is kept apart
   from how the transfer ended (VXItelTransferStatus). */
VXI_BEGIN_C

typedef enum VXItelResult {
  VXItel_RESULT_SUCCESS = 0,
  VXItel_RESULT_FAILURE = 1,
  VXItel_RESULT_UNSUPPORTED = 54
} VXItelResult;

typedef enum VXItelStatus {
  VXItel_STATUS_ACTIVE = 0,
  VXItel_STATUS_INACTIVE = 1
} VXItelStatus;

/* vxi.tel.transfer.status values */
typedef enum VXItelTransferStatus {
  /* Busy is 0, so a status that defaults to 0 when the key is absent would pass for a busy line;
     check that the key is there. */
  VXItel_TRANSFER_BUSY = 0,
  VXItel_TRANSFER_NOANSWER = 1,
  VXItel_TRANSFER_NETWORK_BUSY = 2,
  VXItel_TRANSFER_NEAR_END_DISCONNECT = 3,
  VXItel_TRANSFER_FAR_END_DISCONNECT = 4,
  VXItel_TRANSFER_NETWORK_DISCONNECT = 5,
  VXItel_TRANSFER_MAXTIME_DISCONNECT = 6,
  VXItel_TRANSFER_CONNECTED = 7,
  /* The value 8 has no name here, so a table indexed by status needs ten places, not nine. */
  VXItel_TRANSFER_UNKNOWN = 9
} VXItelTransferStatus;

#define TEL_TRANSFER_STATUS L"vxi.tel.transfer.status"     /* integer */
#define TEL_TRANSFER_DURATION L"vxi.tel.transfer.duration" /* integer, ms */
#define TEL_CONNECTTIMEOUT L"vxi.tel.connecttimeout"       /* integer, ms */
#define TEL_MAXTIME L"vxi.tel.maxtime"                     /* integer, ms */
#define TEL_CALLTIMEOUT L"vxi.tel.calltimeout"             /* integer, ms */
#define TEL_AAI L"aai"

typedef struct VXItelInterface VXItelInterface;
struct VXItelInterface {
  VXIint32 (*GetVersion)(void);
  const VXIchar *(*GetImplementationName)(void);
  VXItelResult (*BeginSession)(VXItelInterface *self, VXIMap *args);
  VXItelResult (*EndSession)(VXItelInterface *self, VXIMap *args);
  /* The return value tells whether the query worked; the line's state is in status, where 0 means
     active. */
  VXItelResult (*GetStatus)(VXItelInterface *self, VXItelStatus *status);
  VXItelResult (*Disconnect)(VXItelInterface *self, const VXIMap *namelist);
  VXItelResult (*TransferBlind)(VXItelInterface *self, const VXIMap *properties,
                                const VXIchar *transferDestination, VXIMap **resp);
  VXItelResult (*TransferBridge)(VXItelInterface *self, const VXIMap *properties,
                                 const VXIchar *transferDestination, VXIMap **resp);
  VXItelResult (*TransferConsultation)(VXItelInterface *self, const VXIMap *properties,
                                       const VXIchar *transferDestination, VXIMap **resp);
};

VXI_END_C

#endif
