// Recognition, its results and recording for the recognizer interface
// (VeskVxiRec's Recognize and Record entries): an MRCP RECOGNIZE on the
// session's recognizer or the digits collected against the active DTMF
// grammar; the NLSML result with the fixed no-match and no-input results
// the completion cause asks for; the utterance kept with a result; the
// recording of the caller for the record element. Runs on the session's
// interpreter thread.
#pragma once

#include <string>

#include "ClassSession.h"
#include "VXIrec.h"

class VxiSession;

class CHANBRIDGE_API VxiRecognition {
public:
    static VXIrecResult Recognize(VxiSession* session, const VXIMap* properties, VXIrecRecognitionResult** result);
    static VXIrecResult Record(VxiSession* session, const VXIMap* properties, VXIrecRecordResult** result);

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
    static VXIrecResult BuildRecognitionResult(const VXIMap* properties, const std::string& recordType,
                                               VxiSession* session, VXIrecRecognitionResult** result);
    static void CreateDummyResult(VxiSession* session, VXIrecRecognitionResult** result);
    // A recording a remote call handler streamed in: waits (at most 10 s of
    // the process clock) for it to close the stream, then takes the audio.
    static void WaitForStreamedIn(VxiSession* session);
    static bool RecognizeDtmf(VxiSession* session, const VXIMap* properties);
    static VXIrecResult RecognizeVoice(VxiSession* session, const VXIMap* properties, const std::string& grammars);
};
