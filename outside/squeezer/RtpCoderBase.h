// A codec object for one direction of one RTP endpoint. The platforms keep
// their audio as 8-bit u-law at 8 kHz; Encode turns it into the codec's
// wire bytes and Decode turns wire bytes back into u-law.
//
// Coders come from CreateCoder by implementation and coder name and are
// deleted by the caller through the virtual destructor.
#pragma once

#include <string>
#include <vector>

#include "SqueezerApi.h"

class SQUEEZER_API RtpCoderBase {
public:
    // One-time process set-up (the conversion tables). Idempotent and safe
    // from any thread; CreateCoder calls it too.
    static void InitStatic();

    // A new coder, or nullptr for a name this library does not code
    // (G.729, G.723, GSM and unknown names). Names compare without case:
    //   implementation "squeezer", "" or "squeezer/<coder>" (the coder
    //     named after the slash, coderName then only names it): coder "RtpCoderAlaw", "PCMA",
    //     "G711A", "alaw" (A-law); "RtpCoderUlaw", "PCMU", "G711U", "ulaw"
    //     (u-law, passed through);
    //   implementation "passthru/..." with any coder name, or any
    //     implementation with coder "passthru..." : a passthrough coder.
    // clientIn and channel are kept for the caller and never dereferenced.
    static RtpCoderBase* CreateCoder(void* clientIn, void* channel, const std::string& implementation,
                                     const std::string& coderName);

    virtual ~RtpCoderBase();
    RtpCoderBase(const RtpCoderBase&) = delete;
    RtpCoderBase& operator=(const RtpCoderBase&) = delete;

    // u-law -> wire bytes and wire bytes -> u-law. Both return the bytes
    // written, or -1 (nothing written) when the input is invalid or out
    // holds fewer than length bytes.
    virtual int Encode(const unsigned char* in, int length, unsigned char* out, int outSize) = 0;
    virtual int Decode(const unsigned char* in, int length, unsigned char* out, int outSize) = 0;

    // One block of the codec's silence; length is set to the block size.
    virtual const unsigned char* GetSilenceFrame(int& length) const;

    // The comfort-noise check: whether a payload that came on the comfort-
    // noise payload type negotiated beside this coder is a comfort-noise
    // frame (RFC 3389: a noise level of 0 to 127 -dBov with the top bit
    // clear, then any spectral reflection coefficients, a byte each) rather
    // than audio: the far end's voice activity detection found silence.
    // False for anything else: nothing, or a first byte with its top bit
    // set (u-law and A-law silence, for one).
    virtual bool IsComfortNoise(const unsigned char* payload, int length) const;

    const std::string& GetName() const { return m_sName; }
    const std::string& GetExtension() const { return m_sExtension; }
    int GetPayloadNumber() const { return m_nPayloadNumber; }
    void SetPayloadNumber(int payloadNumber) { m_nPayloadNumber = payloadNumber; }
    // The values a platform's configured template gives the coder.
    void CopyTemplate(const std::string& name, const std::string& extension, int payloadNumber, int number) {
        m_sName = name;
        m_sExtension = extension;
        m_nPayloadNumber = payloadNumber;
        m_nNumber = number;
    }
    // The further number of the template (0 when none was copied).
    int GetNumber() const { return m_nNumber; }
    int GetBlockSize() const { return m_nBlockSize; }  // bytes of one 20 ms frame
    int GetSampleRate() const { return m_nSampleRate; }
    int GetByteRate() const { return m_nByteRate; }
    bool IsPassthrough() const { return m_bPassthrough; }
    void* GetClient() const { return m_pClient; }
    void* GetChannel() const { return m_pChannel; }

protected:
    // An 8 kHz coder of one byte per sample (the G.711 family).
    RtpCoderBase(void* clientIn, void* channel, std::string name, std::string extension, int payloadNumber,
                 bool passthrough, unsigned char silence);

    // Whether Encode or Decode may write length bytes from in to out.
    static bool CanConvert(const unsigned char* in, int length, const unsigned char* out, int outSize);

private:
    void* m_pClient;
    void* m_pChannel;
    std::string m_sName;
    std::string m_sExtension;
    int m_nPayloadNumber;
    int m_nBlockSize;
    int m_nSampleRate;
    int m_nByteRate;
    bool m_bPassthrough;
    int m_nNumber = 0;
    std::vector<unsigned char> m_Silence;  // one block
};
