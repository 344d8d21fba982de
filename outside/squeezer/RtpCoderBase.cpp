/*
 * Chooses and builds the codec object for a pair of names, and holds what the codecs have in
 * common. CreateCoder prepares the conversion tables, normalises the names and returns a concrete
 * coder, whose constructor passes its name, payload number and silence byte to the base. Concrete
 * coders use CanConvert to check their buffers before writing.
 */
#include "RtpCoderBase.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "G711Transcoder.h"
#include "RtpCoderAlaw.h"
#include "RtpCoderPassthru.h"
#include "RtpCoderUlaw.h"

namespace {

constexpr int kSampleRate = 8000;
constexpr int kBlockMillis = 20;

std::string Lower(std::string_view text) {
    std::string lower(text);
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool IsOneOf(const std::string& name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void RtpCoderBase::InitStatic() { G711Transcoder::Instance(); }

RtpCoderBase* RtpCoderBase::CreateCoder(void* clientIn, void* channel, const std::string& implementation,
                                        const std::string& coderName) {
    InitStatic();
    constexpr std::string_view kPassthruImplementation = "passthru/";
    constexpr std::string_view kPassthruCoder = "passthru";
    constexpr std::string_view kOwnPrefix = "squeezer/";
    std::string impl = Lower(implementation);
    std::string coder = Lower(coderName);
    if (impl.starts_with(kOwnPrefix)) {
        // "Squeezer/PCMA" becomes coder "pcma" with impl "squeezer", and coderName no longer
        // selects the coder.
        coder = impl.substr(kOwnPrefix.size());
        impl = "squeezer";
    }

    if (impl.starts_with(kPassthruImplementation)) {
        // The name comes from the arguments as given, not the lower-case copies, so
        // "passthru/G729" with an empty coderName yields "G729".
        std::string name = coderName;
        if (name.empty()) name = implementation.substr(kPassthruImplementation.size());
        return new RtpCoderPassthru(clientIn, channel, name.empty() ? "passthru" : name);
    }
    if (coder.starts_with(kPassthruCoder)) {
        const std::string name = coderName.substr(kPassthruCoder.size());
        return new RtpCoderPassthru(clientIn, channel, name.empty() ? "passthru" : name);
    }
    // Must follow the passthrough tests, as it refuses every other implementation name.
    if (impl != "squeezer" && !impl.empty()) return nullptr;
    if (IsOneOf(coder, {"rtpcoderalaw", "pcma", "g711a", "alaw"})) return new RtpCoderAlaw(clientIn, channel);
    if (IsOneOf(coder, {"rtpcoderulaw", "pcmu", "g711u", "ulaw"})) return new RtpCoderUlaw(clientIn, channel);
    // G.729, G.723 and GSM are not coded here; the platforms skip them.
    return nullptr;
}

// A block is 8000 * 20 / 1000 = 160 bytes. m_nBlockSize must stay declared before m_Silence, which
// is sized from it.
RtpCoderBase::RtpCoderBase(void* clientIn, void* channel, std::string name, std::string extension,
                           int payloadNumber, bool passthrough, unsigned char silence)
    : m_pClient(clientIn),
      m_pChannel(channel),
      m_sName(std::move(name)),
      m_sExtension(std::move(extension)),
      m_nPayloadNumber(payloadNumber),
      m_nBlockSize(kSampleRate * kBlockMillis / 1000),
      m_nSampleRate(kSampleRate),
      m_nByteRate(kSampleRate),
      m_bPassthrough(passthrough),
      m_Silence(static_cast<size_t>(m_nBlockSize), silence) {}

RtpCoderBase::~RtpCoderBase() = default;

// The frame belongs to the coder and is valid only while the coder exists.
const unsigned char* RtpCoderBase::GetSilenceFrame(int& length) const {
    length = m_nBlockSize;
    return m_Silence.data();
}

bool RtpCoderBase::IsComfortNoise(const unsigned char* payload, int length) const {
    constexpr unsigned char kUnusedLevelBit = 0x80;
    // A first byte of 0x40 (level 64) passes; 0xFF and 0xD5 do not.
    return payload != nullptr && length >= 1 && (payload[0] & kUnusedLevelBit) == 0;
}

bool RtpCoderBase::CanConvert(const unsigned char* in, int length, const unsigned char* out, int outSize) {
    if (length < 0 || outSize < length) return false;
    // Zero length is valid even with null pointers, so such a call converts nothing and returns 0,
    // not -1.
    return length == 0 || (in != nullptr && out != nullptr);
}
