/* Recognizer interface: grammars, recognition and recording. */
#ifndef VXIREC_H
#define VXIREC_H

#include "VXItel.h"
#include "VXIvalue.h"

/* Carries grammars, recognition, recording and hotword transfers between the interpreter and the
   platform's recognizer through one table of functions. A load call hands out a grammar handle,
   which ActivateGrammar and DeactivateGrammar switch on and off around Recognize until FreeGrammar
   gives it up. Recognize and Record hand back result structures that bring their own Destroy
   function. */
VXI_BEGIN_C

typedef enum VXIrecResult {
  VXIrec_RESULT_SUCCESS = 0,
  VXIrec_RESULT_FAILURE = 1,                 /* error.noresource (load: error.badfetch) */
  VXIrec_RESULT_UNSUPPORTED_LANGUAGE = 54,
  /* Differs from the plain language code 54 above, so a caller that tests for one value doesn't
     catch the other. */
  VXIrec_RESULT_UNSUPPORTED_LANGUAGE_REC = 56, /* error.unsupported.language */
  VXIrec_RESULT_MAX_SPEECH_TIMEOUT = 59,     /* maxspeechtimeout */
  VXIrec_RESULT_UNSUPPORTED_URI = 64,        /* error.unsupported.uri */
  VXIrec_RESULT_UNSUPPORTED_FORMAT = 100     /* error.unsupported.format */
} VXIrecResult;

/* A grammar handle: an integer carried as a pointer (uintptr_t); 0 is none. */
typedef struct VXIrecGrammar VXIrecGrammar;

#define REC_MIME_NLSML L"application/x-vocalocity.nlsml"
#define REC_MIME_CHOICE L"text/x-grammar-choice"
#define REC_MIME_CHOICE_DTMF L"text/x-grammar-choice-dtmf"
#define REC_MIME_SRGS L"application/srgs+xml"

typedef struct VXIrecRecognitionResult VXIrecRecognitionResult;
struct VXIrecRecognitionResult {
  VXIContent *xmlresult;     /* NLSML, VXIchar text */
  VXIContent *utterance;     /* or null */
  VXIlong utteranceDuration; /* ms */
  const VXIchar *markname;   /* or null */
  /* Called through the result itself, as r->Destroy(&r), so the side that made the structure also
     chooses how it is released. The contents and markname belong to the result, so take what is
     needed from them before this call. */
  void (*Destroy)(VXIrecRecognitionResult **result);
};

typedef struct VXIrecRecordResult VXIrecRecordResult;
struct VXIrecRecordResult {
  VXIContent *waveform;
  VXIContent *xmlresult; /* or null */
  VXIlong duration;      /* ms */
  /* Compare with the number 0, not the character: a caller who ended the recording with the 0 key
     would give L'0', which is not zero. */
  VXIchar termchar;      /* 0 when none */
  VXIbool maxtime;
  void (*Destroy)(VXIrecRecordResult **result);
};

typedef struct VXIrecInterface VXIrecInterface;
struct VXIrecInterface {
  VXIint32 (*GetVersion)(void);
  const VXIchar *(*GetImplementationName)(void);
  VXIrecResult (*BeginSession)(VXIrecInterface *self, VXIMap *args);
  VXIrecResult (*EndSession)(VXIrecInterface *self, VXIMap *args);
  VXIrecResult (*LoadGrammarURI)(VXIrecInterface *self, const VXIMap *properties,
                                 const VXIchar *type, const VXIchar *uri, const VXIMap *uriArgs,
                                 VXIrecGrammar **gram);
  VXIrecResult (*LoadGrammarString)(VXIrecInterface *self, const VXIMap *properties,
                                    const VXIchar *type, const VXIchar *str,
                                    VXIrecGrammar **gram);
  VXIrecResult (*ActivateGrammar)(VXIrecInterface *self, const VXIMap *properties,
                                  VXIrecGrammar *gram);
  VXIrecResult (*DeactivateGrammar)(VXIrecInterface *self, VXIrecGrammar *gram);
  VXIrecResult (*FreeGrammar)(VXIrecInterface *self, VXIrecGrammar **gram);
  VXIrecResult (*Recognize)(VXIrecInterface *self, const VXIMap *properties,
                            VXIrecRecognitionResult **recogResult);
  VXIrecResult (*Record)(VXIrecInterface *self, const VXIMap *properties,
                         VXIrecRecordResult **recordResult);
  /* Leads from the textual id of a grammar back to a handle, which the caller can compare with the
     handles its load calls gave. */
  VXIrecResult (*GetMatchedGrammar)(VXIrecInterface *self, const VXIchar *grammarID,
                                    VXIrecGrammar **gram);
  /* The single isDTMF flag covers the whole list, so options offered both by voice and by key take
     two loads and give two handles. */
  VXIrecResult (*LoadGrammarOption)(VXIrecInterface *self, const VXIMap *properties,
                                    const VXIVector *choices, const VXIVector *values,
                                    const VXIVector *acceptance, VXIbool isDTMF,
                                    VXIrecGrammar **gram);
  /* Needs the telephony interface as well because the recognizer listens while the call is being
     transferred; the return value is a recognizer code, not a VXItelResult. */
  VXIrecResult (*HotwordTransfer)(VXIrecInterface *self, VXItelInterface *tel,
                                  const VXIMap *properties, const VXIchar *transferDestination,
                                  VXIMap **resp);
  /* The answer is a result code and not a boolean: support is VXIrec_RESULT_SUCCESS, which is 0,
     so a bare truth test would read it backwards. */
  VXIrecResult (*SupportsHotwordTransfer)(VXIrecInterface *self, const VXIMap *properties,
                                          const VXIchar *transferDestination);
};

VXI_END_C

#endif
