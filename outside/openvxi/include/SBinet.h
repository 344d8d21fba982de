/* The fetch library (HTTP and HTTPS by libcurl, file:// and plain paths). */
#ifndef SBINET_H
#define SBINET_H

#include "VXIcache.h"
#include "VXIinet.h"
#include "VXIlog.h"

VXI_BEGIN_C

/* Time-outs of 0 take the defaults (30 s to connect and answer). */
VXI_API VXIinetResult SBinetInit(VXIlogInterface *log, VXIunsigned diagLogBase,
                                 const VXIchar *proxyServer, VXIulong proxyPort,
                                 const VXIchar *userAgentName, VXIlong timeoutOpenMs,
                                 VXIlong timeoutIoMs);
VXI_API VXIinetResult SBinetShutdown(void);
/* cache may be null: nothing is kept. */
VXI_API VXIinetResult SBinetCreateResource(VXIlogInterface *log, VXIcacheInterface *cache,
                                           VXIinetInterface **inet);
VXI_API VXIinetResult SBinetDestroyResource(VXIinetInterface **inet);

VXI_END_C

#endif
