// The text-to-speech engine interface. An engine library exports
//   extern "C" TtsBase* CreateObject();
// and the speech server drives the object only through these operations,
// in this slot order. Sessions are the server's; an engine uses the
// pointer as a key and never dereferences it.
#pragma once

#include <cstdint>
#include <string>

#include "TarnTypes.h"

class MrcpSession;
class TarnXercesHelper;

class TARN_API TtsBase {
public:
    // SetParam result: the parameter was not taken.
    static constexpr int32_t kParamNotTaken = 44;

    virtual ~TtsBase() = default;
    // Once, right after creation, with the instance configuration.
    virtual void Init(TarnXercesHelper* config) = 0;
    // Starts generating the audio of one speak request; non-zero is failure.
    virtual int32_t Synthesize(MrcpSession* session, const std::string& text) = 0;
    // Once for every pooled session, when the server is built.
    virtual void AddSession(MrcpSession* session) = 0;
    // A spare slot; the server never calls it.
    virtual void Spare(MrcpSession* session) {}
    // One header value (persistent for set-params requests); 0 when taken,
    // kParamNotTaken when not.
    virtual int32_t SetParam(MrcpSession* session, const std::string& name, const std::string& value,
                             bool persistent) = 0;
    // The value of a header for get-params ("" when unknown).
    virtual void GetParam(MrcpSession* session, const std::string& name, std::string& value) = 0;
    // A session is handed out, torn down or cleared.
    virtual void ResetSession(MrcpSession* session) = 0;
    // The next piece of generated audio: data points into the engine's own
    // buffer, valid until the next call for the session; done marks the
    // last piece (a last piece may be empty).
    virtual void GetNextChunk(MrcpSession* session, const unsigned char*& data, int32_t& length, bool& done) = 0;
    // Aborts the generation for a session.
    virtual void StopSpeaking(MrcpSession* session) = 0;
    virtual void DeleteSession(MrcpSession* session) = 0;
};

typedef TtsBase* (*TtsCreateObject)();
