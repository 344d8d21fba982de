// The recognizer interface the link gives the interpreter. Voice grammars
// become DEFINE-GRAMMAR requests to the session's MRCP recognizer, DTMF
// grammars (sized, built-in and choice grammars) stay with the session and
// are matched here against the digits the caller keyed. A recognition is
// an MRCP RECOGNIZE or the collection of digits against the active DTMF
// grammar; its result is NLSML, with fixed no-match and no-input results
// chosen by the completion cause. Record takes the caller's audio into the
// session's registered chunk list. Entries run on the session's
// interpreter thread; completions come from channel-layer threads through
// the session's latches. Recognition, its results and recording are
// VxiRecognition's.
#pragma once

#include <map>
#include <string>

#include "ClassSession.h"
#include "VXIrec.h"

class VxiSession;

class CHANBRIDGE_API VeskVxiRec : public VXIrecInterface {
public:
    explicit VeskVxiRec(VxiSession* session);
    virtual ~VeskVxiRec();

    static VXIint32 VeskGetVersion();
    static const VXIchar* VeskGetImplementationName();
    static VXIrecResult VeskBeginSession(VXIrecInterface* self, VXIMap* args);
    static VXIrecResult VeskEndSession(VXIrecInterface* self, VXIMap* args);
    static VXIrecResult VeskLoadGrammarURI(VXIrecInterface* self, const VXIMap* properties, const VXIchar* type,
                                           const VXIchar* uri, const VXIMap* uriArgs, VXIrecGrammar** grammar);
    static VXIrecResult VeskLoadGrammarString(VXIrecInterface* self, const VXIMap* properties, const VXIchar* type,
                                              const VXIchar* text, VXIrecGrammar** grammar);
    static VXIrecResult VeskLoadGrammarOption(VXIrecInterface* self, const VXIMap* properties,
                                              const VXIVector* choices, const VXIVector* values,
                                              const VXIVector* acceptance, VXIbool isDtmf, VXIrecGrammar** grammar);
    static VXIrecResult VeskActivateGrammar(VXIrecInterface* self, const VXIMap* properties, VXIrecGrammar* grammar);
    static VXIrecResult VeskDeactivateGrammar(VXIrecInterface* self, VXIrecGrammar* grammar);
    static VXIrecResult VeskFreeGrammar(VXIrecInterface* self, VXIrecGrammar** grammar);
    static VXIrecResult VeskGetMatchedGrammar(VXIrecInterface* self, const VXIchar* grammarId,
                                              VXIrecGrammar** grammar);
    static VXIrecResult VeskRecognize(VXIrecInterface* self, const VXIMap* properties,
                                      VXIrecRecognitionResult** result);
    static VXIrecResult VeskRecord(VXIrecInterface* self, const VXIMap* properties, VXIrecRecordResult** result);
    static VXIrecResult VeskHotwordTransfer(VXIrecInterface* self, VXItelInterface* tel, const VXIMap* properties,
                                            const VXIchar* destination, VXIMap** response);
    static VXIrecResult VeskSupportsHotwordTransfer(VXIrecInterface* self, const VXIMap* properties,
                                                    const VXIchar* destination);

    // The common loader: the handle goes to grammar (untouched when none).
    static VXIrecResult VeskLoadGrammar(VXIrecInterface* self, const VXIMap* properties, const VXIchar* type,
                                        const std::wstring& definition, VXIrecGrammar** grammar,
                                        const std::string& contentType, bool dtmfChoice, const std::string& choiceId);

    // Interpreter properties that become RECOGNIZE (DEFINE-GRAMMAR) header lines.
    static const std::map<std::string, std::string>& RecognizeHeaders();
    static const std::map<std::string, std::string>& GrammarHeaders();

private:
    static VxiSession* SessionOf(VXIrecInterface* self);
    static void AddSizedDtmfGrammar(VxiSession* session, const std::string& definition, uint32_t handle,
                                    const std::string& name);
    static void AddBuiltinDtmfGrammar(VxiSession* session, const std::string& definition, uint32_t handle,
                                      const std::string& name);

    VxiSession* m_pSession;
};
