/* Prompt interface: the platform plays what the interpreter queues. */
#ifndef VXIPROMPT_H
#define VXIPROMPT_H

#include "VXIvalue.h"

VXI_BEGIN_C

typedef enum VXIpromptResult {
  VXIprompt_RESULT_SUCCESS = 0,
  VXIprompt_RESULT_FAILURE = 1,
  VXIprompt_RESULT_FETCH_ERROR = 51,       /* error.badfetch */
  VXIprompt_RESULT_NO_RESOURCE = 52,
  VXIprompt_RESULT_HW_BAD_TYPE = 53,
  VXIprompt_RESULT_UNSUPPORTED = 54,       /* error.unsupported.language */
  VXIprompt_RESULT_TTS_ERROR = 55,
  VXIprompt_RESULT_TTS_SYNTAX_ERROR = 56   /* error.semantic */
} VXIpromptResult;

/* Prompt properties */
#define PROMPT_AUDIO_REFS L"vxi.prompt.audioReferences" /* map: mark name -> content */
#define PROMPT_BARGEIN L"bargein"

typedef struct VXIpromptInterface VXIpromptInterface;
struct VXIpromptInterface {
  VXIint32 (*GetVersion)(void);
  const VXIchar *(*GetImplementationName)(void);
  VXIpromptResult (*BeginSession)(VXIpromptInterface *self, VXIMap *args);
  VXIpromptResult (*EndSession)(VXIpromptInterface *self, VXIMap *args);
  VXIpromptResult (*Play)(VXIpromptInterface *self);
  VXIpromptResult (*PlayFiller)(VXIpromptInterface *self, const VXIchar *type, const VXIchar *src,
                                const VXIchar *text, const VXIMap *properties,
                                VXIlong minPlayMsec);
  VXIpromptResult (*Prefetch)(VXIpromptInterface *self, const VXIchar *type, const VXIchar *src,
                              const VXIchar *text, const VXIMap *properties);
  /* type: MIME type of text (null with a src only: a beep or audio file). */
  VXIpromptResult (*Queue)(VXIpromptInterface *self, const VXIchar *type, const VXIchar *src,
                           const VXIchar *text, const VXIMap *properties);
  VXIpromptResult (*Wait)(VXIpromptInterface *self, VXIpromptResult *playResult);
};

VXI_END_C

#endif
