/* Internet fetch interface: documents, audio and submits by URL. */
#ifndef VXIINET_H
#define VXIINET_H

#include "VXIvalue.h"

VXI_BEGIN_C

typedef enum VXIinetResult {
  VXIinet_RESULT_SUCCESS = 0,
  VXIinet_RESULT_FAILURE = 1,
  VXIinet_RESULT_INVALID_ARGUMENT = 2,
  VXIinet_RESULT_FETCH_TIMEOUT = 50,
  VXIinet_RESULT_FETCH_ERROR = 51,
  VXIinet_RESULT_NOT_FOUND = 52,
  VXIinet_RESULT_WOULD_BLOCK = 53,
  VXIinet_RESULT_END_OF_STREAM = 54,
  VXIinet_RESULT_NON_FATAL_ERROR = 55
} VXIinetResult;

typedef enum VXIinetOpenMode {
  INET_MODE_READ = 0,
  INET_MODE_WRITE = 1
} VXIinetOpenMode;

#define INET_METHOD_GET L"GET"
#define INET_METHOD_POST L"POST"

/* Open properties */
#define INET_URL_BASE L"inet.urlBase"                /* string: base for relative names (RFC 3986); a
                                                        base from the network (http, https) opens no
                                                        local file: VXIinet_RESULT_FETCH_ERROR */
#define INET_URL_QUERY_ARGS L"inet.urlQueryArgs"     /* map: submitted names and values */
#define INET_SUBMIT_MIME_TYPE L"inet.submitMimeType" /* string: encoding of a POST */
#define INET_TIMEOUT_OPEN L"inet.timeoutOpen"        /* integer, ms */
#define INET_TIMEOUT_IO L"inet.timeoutIO"            /* integer, ms; 0: a network fetch times out at once */
#define INET_MAXAGE L"inet.maxage"                   /* integer, s (page's maxage) */
#define INET_MAXSTALE L"inet.maxstale"               /* integer, s (page's maxstale) */
#define INET_CACHING L"inet.caching"                 /* string "safe": no cached copy */
#define INET_MAX_BYTES L"inet.maxBytes"              /* integer: larger bodies fail (64 MB) */
/* Open property: a VXIPtr to a VXIinetGiveUp. Its Check is asked once a
   second while an HTTP fetch lasts (never for a quicker one); once it answers
   true the fetch is given up and Open fails with VXIinet_RESULT_FETCH_ERROR. */
#define INET_GIVE_UP L"inet.giveUp"
#define INET_SUBMIT_MIME_TYPE_DEFAULT L"application/x-www-form-urlencoded"
#define INET_SUBMIT_MIME_TYPE_MULTIPART L"multipart/form-data"

/* Stream information */
#define INET_INFO_HTTP_STATUS L"inet.info.httpStatus"     /* integer */
#define INET_INFO_SIZE_BYTES L"inet.info.sizeBytes"       /* integer, 0 when unknown */
#define INET_INFO_MIME_TYPE L"inet.info.mimeType"         /* string */
#define INET_INFO_ABSOLUTE_NAME L"inet.info.absoluteName" /* string, after redirects */
#define INET_INFO_FROM_CACHE L"inet.info.fromCache"       /* boolean */

/* Cookie jar: a vector of maps with these keys */
#define INET_COOKIE_NAME L"inet.cookie.name"
#define INET_COOKIE_VALUE L"inet.cookie.value"
#define INET_COOKIE_DOMAIN L"inet.cookie.domain"
#define INET_COOKIE_PATH L"inet.cookie.path"
#define INET_COOKIE_EXPIRES L"inet.cookie.expires" /* integer, seconds since the epoch; 0 session */
#define INET_COOKIE_SECURE L"inet.cookie.secure"   /* boolean */

typedef struct VXIinetGiveUp {
  VXIbool (*Check)(void *user);
  void *user;
} VXIinetGiveUp;

typedef struct VXIinetStream VXIinetStream;

typedef struct VXIinetInterface VXIinetInterface;
struct VXIinetInterface {
  VXIint32 (*GetVersion)(void);
  const VXIchar *(*GetImplementationName)(void);
  VXIinetResult (*Prefetch)(VXIinetInterface *self, const VXIchar *moduleName,
                            const VXIchar *name, const VXIchar *method, const VXIMap *properties);
  /* mimeType: the type accepted (null: any). streamInfo may be null. */
  VXIinetResult (*Open)(VXIinetInterface *self, const VXIchar *moduleName, const VXIchar *name,
                        const VXIchar *method, const VXIchar *mimeType, VXIinetOpenMode mode,
                        const VXIMap *properties, VXIMap *streamInfo, VXIinetStream **stream);
  VXIinetResult (*Read)(VXIinetInterface *self, VXIbyte *buffer, VXIulong buflen,
                        VXIulong *nread, VXIinetStream *stream);
  VXIinetResult (*Write)(VXIinetInterface *self, const VXIbyte *buffer, VXIulong buflen,
                         VXIulong *nwritten, VXIinetStream *stream);
  VXIinetResult (*Close)(VXIinetInterface *self, VXIinetStream **stream);
  VXIinetResult (*SetCookieJar)(VXIinetInterface *self, const VXIVector *jar);
  VXIinetResult (*GetCookieJar)(VXIinetInterface *self, VXIVector **jar, VXIbool *changed);
};

VXI_END_C

#endif
