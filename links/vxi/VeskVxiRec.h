// The recognizer interface the link gives the interpreter. Voice grammars
// become DEFINE-GRAMMAR requests to the session's MRCP recognizer, DTMF
// grammars (sized, built-in and choice grammars) stay with the session and
// are matched here against the digits the caller keyed. A recognition is
// an MRCP RECOGNIZE or the collection of digits against the active DTMF
// grammar; its result is NLSML, with fixed no-match and no-input results
// chosen by the completion cause. Record takes the caller's audio into the
// session's registered chunk list. Entries run on the session's
// interpreter thread; completions come from channel-layer threads through
// the session's latches.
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

    // ---- Results (texts are NLSML) ----
    static const std::wstring& NoMatchResult();
    static const std::wstring& NoInputResult();
    static const char* const kDtmfNoInputCause;
    static const char* const kDtmfNoMatchCause;
    // The result of the digits collected for the active DTMF grammar; text
    // comes in as the session's result text ("timeout", ...), goes out as
    // the result, or a completion cause line.
    static void BuildDtmfResult(VxiSession* session, std::wstring& text);
    // The value of a built-in grammar for the digits, as a result.
    static void BuildBuiltinDtmfResult(const std::string& digits, VxiSession* session, std::wstring& text);
    // The fixed result a completion cause asks for (text replaced) and the
    // code the recognition returns; false when the cause asks for nothing.
    static bool ApplySpecialResult(std::wstring& text, int& code, VxiSession* session);

    // ---- Recorded audio ----
    // Where a recording named by rec_filename is stored: $(CN), $(TID),
    // $(COD) replaced, the project's file-name characters kept, always in
    // the folder "recordings".
    static std::string RecordingPath(const std::string& pattern, int channel, const std::string& transactionId,
                                     const std::string& format);
    // How many bytes CutOffEnd (ms) takes off a recording of size bytes.
    static size_t CutOffBytes(long cutOffMs, size_t size);
    // The audio as handed to the interpreter: a WAVE header for the record
    // type (none for audio/basic), then the data without its cut-off end.
    static std::string WithHeader(const std::string& data, const std::string& recordType, long cutOffMs,
                                  VxiSession* session);
    // Stores the audio (a WAVE file gets a header when the audio has none).
    static bool StoreRecording(const std::string& path, const std::string& audio, const std::string& recordType,
                               VxiSession* session);

private:
    static VxiSession* SessionOf(VXIrecInterface* self);
    static void AddSizedDtmfGrammar(VxiSession* session, const std::string& definition, uint32_t handle,
                                    const std::string& name);
    static void AddBuiltinDtmfGrammar(VxiSession* session, const std::string& definition, uint32_t handle,
                                      const std::string& name);
    static VXIrecResult BuildRecognitionResult(const VXIMap* properties, const std::string& recordType,
                                               VxiSession* session, VXIrecRecognitionResult** result);
    static void CreateDummyResult(VxiSession* session, VXIrecRecognitionResult** result);
    // A recording a remote call handler streamed in: waits (at most 10 s of
    // the process clock) for it to close the stream, then takes the audio.
    static void WaitForStreamedIn(VxiSession* session);
    static bool RecognizeDtmf(VxiSession* session, const VXIMap* properties);
    static VXIrecResult RecognizeVoice(VxiSession* session, const VXIMap* properties, const std::string& grammars);

    VxiSession* m_pSession;
};
