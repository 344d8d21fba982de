// Media helpers of TarnUtils: SDP payload numbers, the G.711 coders, WAVE
// buffers and headers, and whole-file helpers.
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "TarnLog.h"
#include "TarnRecordingFile.h"
#include "TarnUtils.h"

namespace {

// Source name under which this file's blocks are tracked.
constexpr const char* kSourceName = ".\\TarnUtils.cpp";
// Together with kSourceName these fixed numbers form the tracked place, so a leaked header is
// listed under 2952 wherever its tarn_new call stands in the code.
constexpr int kHeaderLine = 2952;
constexpr int kLoadLine = 1666;

// Both the size of the block that FillHeader writes into and the gap a recording leaves at the
// front of its file. If the two differ, AddHeaderCloseFile miscounts the audio or overwrites some
// of it.
constexpr int kWaveHeaderSize = 46;
constexpr int kFormatPcm = 1;
constexpr int kFormatAlaw = 6;
constexpr int kFormatUlaw = 7;
constexpr int kFormatExtensible = 0xFFFE;
// Payload numbers from 96 up are dynamic: they mean nothing without an
// rtpmap line.
constexpr int kFirstDynamicPayload = 96;

// Lets a FilePtr close its stream on each return path. The result of fclose is dropped here, so a
// caller that cares about write errors has to flush first, as StoreBuffer does.
struct FileCloser {
    void operator()(FILE* file) const {
        if (file) fclose(file);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Paths from scripts and configuration may use '\'.
std::string LocalPath(const char* path) {
    // A null path becomes an empty one, which fopen refuses, so it ends in the caller's ordinary
    // open failure.
    std::string local = path ? path : "";
    for (char& c : local) {
        if (c == '\\') c = TarnUtils::sep[0];
    }
    return local;
}

// This strerror_r returns the text's address, which need not be the buffer, so the return value is
// used. It is copied into the string before the buffer goes away.
std::string ErrorText(int code) {
    char buffer[256] = {0};
    return strerror_r(code, buffer, sizeof(buffer));
}

// The format must hold exactly one %s, as a single string is passed.
void Warn(const char* format, const std::string& a) {
    if (g_pLog) g_pLog->log(LOG_WARNING, format, a.c_str());
}

// The error number comes in as a value because building the message could change errno.
void ReportOpenFailure(const std::string& path, int code) {
    Warn("%s\n", "Unable to open file '" + path + "'. " + ErrorText(code));
}

// ---- Little-endian fields ------------------------------------------------

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// ---- G.711 ----------------------------------------------------------------
// The encoders round the sample to the coder's own resolution (14 bits for
// u-law, 13 for A-law) before the segment search, as sox does, so that both
// agree on every 16-bit input.

constexpr int kUlawSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
// The last value of each segment on the 13-bit scale; the u-law table above does the same for
// biased 14-bit values.
constexpr int kAlawSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
// The bias on the 16-bit scale, 132. The decoder uses it whole, while the encoder works in 14 bits
// and adds 132 >> 2 = 33.
constexpr int kUlawBias = 0x84;
// 8159 plus the bias of 33 is 8192, one past the last segment end of 8191, so clipped samples take
// the segment 8 branch of the encoder.
constexpr int kUlawClip = 8159;

// Gives the index of the first segment whose end is not below the value, or 8 when the value lies
// beyond the table.
int Segment(int value, const int (&ends)[8]) {
    for (int i = 0; i < 8; ++i) {
        if (value <= ends[i]) return i;
    }
    return 8;
}

// Sums must pass through here before linear2ulaw, which cuts its argument to 16 bits: 40000 would
// wrap there to -25536 and change sign.
int Saturate16(int value) {
    if (value > 32767) return 32767;
    if (value < -32768) return -32768;
    return value;
}

// ---- SDP ------------------------------------------------------------------

std::vector<std::string> SdpLines(const std::string& sdp) {
    std::vector<std::string> lines;
    size_t start = 0;
    // With <=, text that ends in a line break yields one more, empty line, and empty text yields a
    // single empty line.
    while (start <= sdp.size()) {
        size_t end = sdp.find('\n', start);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Splits at spaces only. A run of spaces counts as one separator, so no field is ever empty.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

// The rtpmap line of exactly this payload number (so "1" never takes the
// line of "101"); nullptr when there is none.
const std::string* RtpmapLine(const std::vector<std::string>& lines, const std::string& payload) {
    const std::string prefix = "a=rtpmap:" + payload;
    for (const std::string& line : lines) {
        // A line shorter than the prefix also compares unequal, so the next character is looked at
        // only after a full match. The returned pointer leads into lines and lives no longer than
        // that vector.
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        if (line.size() == prefix.size() || line[prefix.size()] == ' ' || line[prefix.size()] == '/') return &line;
    }
    return nullptr;
}

// The limit of three digits and the digit check keep std::stoi from throwing. "8" and "95" pass,
// "96" does not.
bool IsStaticPayload(const std::string& payload) {
    if (payload.empty() || payload.size() > 3) return false;
    for (char c : payload) {
        if (c < '0' || c > '9') return false;
    }
    return std::stoi(payload) < kFirstDynamicPayload;
}

// ---- WAVE -----------------------------------------------------------------

struct WaveFormat {
    // Tag 0 matches no conversion, so data that comes before any fmt chunk is passed on unchanged
    // as one channel.
    int tag = 0;
    int channels = 1;
    int bits = 8;
};

// First pass: each sample of the data becomes one u-law byte, written from
// the data's start (the writer never passes the reader). Returns the bytes
// written, 0 when the format is not converted.
size_t ConvertSamples(unsigned char* data, size_t size, const WaveFormat& format) {
    size_t written = 0;
    if (format.tag == kFormatPcm && format.bits == 8) {
        // 8-bit PCM is unsigned with silence at 128: 0 becomes -32768, 128 becomes 0 and 255
        // becomes 32512.
        for (size_t i = 0; i < size; ++i) data[written++] = TarnUtils::linear2ulaw((data[i] - 128) * 256);
    } else if (format.tag == kFormatPcm && (format.bits == 16 || format.bits == 24 || format.bits == 32)) {
        // Wider samples keep their 16 most significant bits.
        const size_t step = static_cast<size_t>(format.bits / 8);
        // An incomplete sample at the end is dropped.
        for (size_t i = 0; i + step <= size; i += step) {
            // Samples are little-endian, so the top 16 bits are the last two bytes: for 24 bits,
            // those at i + 1 and i + 2.
            const int sample = static_cast<int16_t>(Le16(data + i + step - 2));
            data[written++] = TarnUtils::linear2ulaw(sample);
        }
    } else if (format.tag == kFormatAlaw) {
        for (size_t i = 0; i < size; ++i) data[written++] = TarnUtils::linear2ulaw(TarnUtils::alaw2linear(data[i]));
    }
    return written;
}

// Second pass for two channels: each pair of u-law bytes is mixed into one.
size_t MixStereo(unsigned char* data, size_t size) {
    size_t written = 0;
    // A last byte without a partner is dropped.
    for (size_t i = 0; i + 1 < size; i += 2) {
        // U-law codes are logarithmic and cannot be added as they are. Two samples of up to 32124
        // can sum to 64248, hence the saturation.
        const int sum = TarnUtils::ulaw2linear(data[i]) + TarnUtils::ulaw2linear(data[i + 1]);
        data[written++] = TarnUtils::linear2ulaw(Saturate16(sum));
    }
    return written;
}

}  // namespace

// ---- SDP ------------------------------------------------------------------

std::string TarnUtils::ParseDtmfPayload(const std::string& sdp) {
    const size_t event = sdp.find("telephone-event");
    // Position 0 is refused because event - 1 below would wrap around.
    if (event == std::string::npos || event == 0) return "";
    // Going back to the break before the event's own line keeps the rtpmap entries of earlier
    // lines out of the search.
    const size_t lineStart = sdp.find_last_of("\r\n", event - 1);
    if (lineStart == std::string::npos) return "";
    char value[100];
    ParseElement(value, sizeof(value), sdp.c_str() + lineStart, "rtpmap:", false, true);
    return value;
}

// Takes the first payload of the first audio line that is not telephone-event. For "m=audio 4000
// RTP/AVP 101 8 0", with 101 mapped to telephone-event, the result is "8".
std::string TarnUtils::ParseVoicePayload(const std::string& sdp) {
    const std::vector<std::string> lines = SdpLines(sdp);
    std::string media;
    for (const std::string& line : lines) {
        if (line.find("m=audio") != std::string::npos) {
            media = line;
            break;
        }
    }
    const std::vector<std::string> fields = Fields(media);
    // A text without an audio line leaves no fields and also ends here, with an empty result.
    if (fields.size() < 3) {
        Warn("Payload parsing of '%s' failed\n", sdp);
        return "";
    }
    // The first three fields are the media name, the port and the profile; payload numbers start
    // at index 3.
    for (size_t i = 3; i < fields.size(); ++i) {
        const std::string& payload = fields[i];
        const std::string* rtpmap = RtpmapLine(lines, payload);
        // A payload with an rtpmap line is judged by that line; one without is accepted only if
        // its number has a fixed meaning.
        if (rtpmap ? rtpmap->find("telephone-event") == std::string::npos : IsStaticPayload(payload)) {
            return payload;
        }
    }
    // An audio line was found but offers nothing usable: the answer is "0", unlike the empty
    // string for a missing line.
    return "0";
}

// ---- G.711 ----------------------------------------------------------------

unsigned char TarnUtils::linear2ulaw(int sample) {
    // Example: 1000 becomes 250, with the bias 283, which is segment 3 and step 1, so 0x31
    // inverted gives 0xCE. ulaw2linear turns that back into 988.
    int value = (static_cast<int16_t>(sample) + 2) >> 2;  // 14 bits, rounded
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > kUlawClip) value = kUlawClip;
    // With the bias, segment s spans 32 << s to (64 << s) - 1, so a shift by s + 1 leaves exactly
    // the four step bits under the mask.
    value += kUlawBias >> 2;
    const int segment = Segment(value, kUlawSegEnd);
    if (segment >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    return static_cast<unsigned char>(((segment << 4) | ((value >> (segment + 1)) & 0x0F)) ^ mask);
}

int TarnUtils::ulaw2linear(unsigned char code) {
    // Codes are stored inverted, so 0xFF decodes to 0.
    code = static_cast<unsigned char>(~code);
    int value = ((code & 0x0F) << 3) + kUlawBias;
    value <<= (code & 0x70) >> 4;
    return (code & 0x80) ? (kUlawBias - value) : (value - kUlawBias);
}

unsigned char TarnUtils::linear2alaw(int sample) {
    // Samples beyond 16 bits code as the loudest value of their sign.
    int value = (Saturate16(sample) + 4) >> 3;  // 13 bits, rounded
    if (value > 4095) value = 4095;             // 32764 and up round past the top
    // The mask combines the sign bit, set for positive samples, with the inversion of every other
    // bit (0x55).
    int mask = 0xD5;
    if (value < 0) {
        // The extra -1 maps -1 to 0 and -4096 to 4095, so negative values stay inside the last
        // segment.
        value = -value - 1;
        mask = 0x55;
    }
    const int segment = Segment(value, kAlawSegEnd);
    if (segment >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    int code = segment << 4;
    // Segments 0 and 1 share one step size, so both shift by 1. Example: 1000 becomes 125, segment
    // 2, step 15, code 0xFA, which decodes to 1008.
    code |= segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    return static_cast<unsigned char>(code ^ mask);
}

int TarnUtils::alaw2linear(unsigned char code) {
    code ^= 0x55;
    int value = (code & 0x0F) << 4;
    const int segment = (code & 0x70) >> 4;
    if (segment == 0) {
        value += 8;
    } else {
        // 0x108 is the segment's leading 256 plus 8, half a step, which puts the result in the
        // middle of its interval. Segment 0 has only the half step.
        value += 0x108;
        if (segment > 1) value <<= segment - 1;
    }
    return (code & 0x80) ? value : -value;
}

// ---- WAVE -----------------------------------------------------------------

char* TarnUtils::WaveToUlaw(char* buffer, int& length, int& format) {
    if (!buffer) return nullptr;
    auto* bytes = reinterpret_cast<unsigned char*>(buffer);
    // Anything that is not a WAVE buffer comes back as it is, with length and format untouched.
    if (length < 12 || memcmp(bytes, "RIFF", 4) != 0 || memcmp(bytes + 8, "WAVE", 4) != 0) return buffer;

    format = 0;
    WaveFormat wave;
    const size_t total = static_cast<size_t>(length);
    size_t at = 12;
    // The subtraction is unsigned and relies on at never passing total; the size check and the
    // padding step below keep that true.
    while (total - at >= 8) {
        const uint32_t size = Le32(bytes + at + 4);
        const size_t body = at + 8;
        const size_t left = total - body;
        if (memcmp(bytes + at, "data", 4) == 0) {
            // A data size past the end (a cut or still growing file) keeps
            // what is there.
            const size_t dataSize = size < left ? size : left;
            unsigned char* data = bytes + body;
            size_t written = ConvertSamples(data, dataSize, wave);
            // Zero means the bytes were not converted, as with data that is u-law already; they
            // are kept in full.
            if (written == 0) written = dataSize;
            // Mixing has to follow the conversion, because MixStereo reads u-law bytes.
            if (wave.channels == 2) written = MixStereo(data, written);
            // The length is rounded down to an even number: 1601 becomes 1600.
            length = static_cast<int>(written & ~static_cast<size_t>(1));
            // The result points into the caller's buffer, so the original pointer is the one to
            // release.
            return reinterpret_cast<char*>(data);
        }
        const bool isFormat = memcmp(bytes + at, "fmt ", 4) == 0;
        // The bit depth is read at offset 14 of the fmt chunk, so fewer than 16 bytes would read
        // past it. On this path length keeps its value, though format may already have changed.
        if (size > left || (isFormat && size < 16)) {
            if (g_pLog) g_pLog->log(LOG_WARNING, "Corrupted audio, section size %ld\n", static_cast<long>(size));
            return buffer;
        }
        if (isFormat) {
            wave.tag = Le16(bytes + body);
            wave.channels = Le16(bytes + body + 2);
            wave.bits = Le16(bytes + body + 14);
            // The extensible form names its real format in the first two
            // bytes of its sub-format.
            if (wave.tag == kFormatExtensible && size >= 26) wave.tag = Le16(bytes + body + 24);
            // The caller learns the format of the source, not that of the converted audio.
            format = wave.tag;
        }
        at = body + size;
        // The size field does not count the pad byte. The check on total covers an odd last chunk
        // whose pad byte is absent.
        if ((size & 1) && at < total) ++at;  // chunks are padded to even sizes
    }
    // No data chunk: no audio.
    length = 0;
    return buffer;
}

// On entry size is the number of audio bytes, on return the length of the header. The caller owns
// the block and releases it with tarn_delete.
char* TarnUtils::CreateWaveHeader(const std::string& type, int& size, bool stereo) {
    // This type carries no header: size 0 goes with the null result, whereas a failed allocation
    // leaves size as it was.
    if (type == "audio/basic") {
        size = 0;
        return nullptr;
    }
    uint16_t tag = kFormatPcm;
    if (type == "audio/x-alaw-basic") tag = kFormatAlaw;
    if (type == "audio/x-wav") tag = kFormatUlaw;
    const uint32_t dataSize = size > 0 ? static_cast<uint32_t>(size) : 0;

    auto* header = static_cast<unsigned char*>(tarn_new(kWaveHeaderSize, kSourceName, kHeaderLine));
    if (!header) return nullptr;
    TarnRecordingFile::FillHeader(header, tag, dataSize, stereo);
    size = kWaveHeaderSize;
    Dump(header, kWaveHeaderSize, "wave hader", g_pLog);
    return reinterpret_cast<char*>(header);
}

// Takes over the stream and closes it on every path, even when no header is written. The stream
// must stand at the end of the audio, since its position gives the length.
void TarnUtils::AddHeaderCloseFile(FILE* file, bool stereo) {
    if (!file) {
        if (g_pLog) g_pLog->log(LOG_WARNING, "File is not opened, unable to add header\n");
        return;
    }
    FilePtr owner(file);
    // The writer left the first 46 bytes for the header: the audio is what
    // lies behind them.
    const off_t position = ftello(file);
    // A position of 8046 means 8000 bytes of audio; a failed ftello gives -1 and counts as none.
    off_t audio = position > kWaveHeaderSize ? position - kWaveHeaderSize : 0;
    // Capped before the cast to int, which could not hold the size of a longer recording.
    if (audio > INT_MAX - 38) audio = INT_MAX - 38;
    int size = static_cast<int>(audio);
    char* header = CreateWaveHeader("audio/x-wav", size, stereo);
    if (!header) return;
    const size_t headerSize = kWaveHeaderSize;
    if (fseeko(file, 0, SEEK_SET) != 0 || fwrite(header, 1, headerSize, file) != headerSize) {
        if (g_pLog) g_pLog->log(LOG_WARNING, "Unable to write the wave header, errno %d\n", errno);
    }
    tarn_delete(header, true, kSourceName, __LINE__);
}

// ---- Files ----------------------------------------------------------------

void TarnUtils::StoreBuffer(const void* data, const char* path, int length, bool append) {
    const std::string local = LocalPath(path);
    FilePtr file(fopen(local.c_str(), append ? "ab+" : "wb"));
    if (!file) {
        ReportOpenFailure(local, errno);
        return;
    }
    if (append) fseeko(file.get(), 0, SEEK_END);
    // The check comes after the open, so a call without data still creates the file and, when not
    // appending, empties it.
    if (!data || length <= 0) return;
    size_t written = fwrite(data, 1, static_cast<size_t>(length), file.get());
    // Bytes still in the stream's buffer are not written until flushed.
    if (fflush(file.get()) != 0) written = 0;
    // A failed flush is reported as 0 bytes, although part of the data may have reached the file.
    if (written < static_cast<size_t>(length) && g_pLog) {
        g_pLog->log(LOG_WARNING, "Error writing to file %d vs %d bytes, errno %d\n", static_cast<int>(written), length,
                    errno);
    }
}

// A length of 0 or less asks for the whole file. On failure buffer is null and length 0; otherwise
// the caller owns the block and releases it with tarn_delete.
void TarnUtils::LoadBuffer(char*& buffer, const char* path, int& length, bool report, bool nul, uint32_t offset) {
    buffer = nullptr;
    const std::string local = LocalPath(path);
    FilePtr file(fopen(local.c_str(), "rb"));
    if (!file) {
        if (report) ReportOpenFailure(local, errno);
        length = 0;
        return;
    }
    size_t wanted = length > 0 ? static_cast<size_t>(length) : 0;
    if (length <= 0) {
        struct stat info {};
        // A size of INT_MAX is refused too, so that the size plus the NUL still fits the int
        // length.
        if (fstat(fileno(file.get()), &info) != 0 || info.st_size < 0 || info.st_size >= INT_MAX) {
            Warn("File '%s' cannot be loaded whole\n", local);
            length = 0;
            return;
        }
        // The offset is not subtracted: a 100-byte file read from 40 gets a full-size block, of
        // which 60 bytes are filled and the rest cleared.
        wanted = static_cast<size_t>(info.st_size);
    }
    // The block has room for the NUL behind the bytes read.
    const size_t room = wanted + (nul ? 1 : 0);
    // Adding the path makes the leak list show which file a lost block was loaded from.
    const std::string source = std::string(kSourceName) + "-" + local;
    auto* block = static_cast<char*>(tarn_new(static_cast<uint32_t>(room), source.c_str(), kLoadLine));
    if (!block) {
        length = 0;
        return;
    }
    if (offset != 0 && fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0 && g_pLog) {
        g_pLog->log(LOG_WARNING, "Unable to seek to %ld for file '%s'\n", static_cast<long>(offset), local.c_str());
        rewind(file.get());
    }
    const size_t read = fread(block, 1, wanted, file.get());
    memset(block + read, 0, room - read);  // a short read leaves no stale bytes
    buffer = block;
    // The NUL is counted: 10 bytes read with nul set give a length of 11.
    length = static_cast<int>(read + (nul ? 1 : 0));
}

// 0 stands both for an empty file and for one that cannot be opened or examined.
uint32_t TarnUtils::GetFileSize(const std::string& path) {
    const std::string local = LocalPath(path.c_str());
    FilePtr file(fopen(local.c_str(), "rb"));
    if (!file) return 0;
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0 || info.st_size < 0) return 0;
    // Larger files report the highest value instead of wrapping to a small one.
    return info.st_size > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(info.st_size);
}

void TarnUtils::PutFileInLog(const std::string& path, TarnLog* log) {
    char* text = nullptr;
    int length = 0;
    // Length 0 loads the whole file, and the NUL gives strlen its end; a zero byte within the file
    // cuts the text there.
    LoadBuffer(text, path.c_str(), length, true, true, 0);
    if (!text) return;
    if (g_pLog) g_pLog->log(LOG_INFO, "File '%s' ======================================\n", path.c_str());
    // Lines end in CR LF, CR or LF; a break after the last line adds none.
    const std::string body(text, length > 0 ? strlen(text) : 0);
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find_first_of("\r\n", start);
        if (end == std::string::npos) end = body.size();
        // The line goes in as an argument, so a percent sign in the file is not taken for a
        // format.
        if (log) log->log(LOG_INFO, "%s", body.substr(start, end - start).c_str());
        start = end;
        // At most one CR and one LF are skipped per line, so CR LF is one break while two LFs log
        // an empty line.
        if (start < body.size() && body[start] == '\r') ++start;
        if (start < body.size() && body[start] == '\n') ++start;
    }
    tarn_delete(text, true, kSourceName, __LINE__);
}
