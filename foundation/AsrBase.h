// The speech-recognition engine interface. An engine library exports
//   extern "C" AsrBase* CreateObject();
// and the speech server drives the object only through these operations,
// in this slot order. Sessions are the server's; an engine uses the
// pointer as a key and never dereferences it.
#pragma once

#include <cstdint>
#include <string>

#include <xercesc/util/XercesDefs.hpp>

#include "TarnTypes.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMDocument;
XERCES_CPP_NAMESPACE_END

class MrcpSession;

// Called by the engine, on whatever thread it uses, with the session, the
// event type (kEventResult with the result text, kEventStartOfInput) and
// the event's text.
typedef void (*AsrEventCallback)(MrcpSession* session, int32_t type, const std::string& data);

class TARN_API AsrBase {
public:
    static constexpr int32_t kEventResult = 1;
    static constexpr int32_t kEventStartOfInput = 2;
    // SetParam result: the parameter was not taken.
    static constexpr int32_t kParamNotTaken = 44;

    AsrBase();
    virtual ~AsrBase();
    // Once, after creation.
    virtual void Init() = 0;
    // For each pooled session at start-up and when a session is handed out.
    virtual void InitSession(MrcpSession* session) = 0;
    // Non-zero when the grammar failed.
    virtual int32_t DefineGrammar(MrcpSession* session, const std::string& contentType, const std::string& contentId,
                                  const std::string& grammar) = 0;
    // Starts a recognition; the request's headers came before through SetParam.
    virtual void Recognize(MrcpSession* session, const std::string& body) = 0;
    // Caller audio while recognising.
    virtual void AudioData(MrcpSession* session, const unsigned char* data, int32_t length) = 0;
    // A spare slot; the server never calls it.
    virtual void Spare(MrcpSession* session) {}
    // As for TtsBase: 0 when taken, kParamNotTaken when not.
    virtual int32_t SetParam(MrcpSession* session, const std::string& name, const std::string& value,
                             bool persistent) = 0;
    virtual void GetParam(MrcpSession* session, const std::string& name, std::string& value) = 0;
    virtual void StartInputTimers(MrcpSession* session) = 0;
    virtual void Digit(MrcpSession* session, char digit) = 0;
    // On stop, tear-down and clearing.
    virtual void ResetSession(MrcpSession* session) = 0;

    // Parses an XML text (a grammar, a request body) that came from the
    // network: no DTD is read and no external entity is resolved. Null,
    // with a warning in the process log, when it is not a well-formed
    // document. The caller owns the result and frees it with release().
    static xercesc::DOMDocument* ParseXML(const std::string& text);

    // Set by the server after Init.
    AsrEventCallback m_EventCallback = nullptr;
    void* m_pSpare = nullptr;
};

typedef AsrBase* (*AsrCreateObject)();
