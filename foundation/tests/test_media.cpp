// SDP payload numbers, the G.711 coders (checked against sox), WAVE buffers
// and headers (checked with soxi), and the whole-file helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TarnCounter.h"
#include "TarnLock.h"
#include "TarnLog.h"
#include "TarnRecordingFile.h"
#include "TarnUtils.h"
#include "SmallDisk.h"
#include "TestSupport.h"

namespace {

using vesk::test::ReadFile;
using vesk::test::WriteFile;

// ---- Helpers ----------------------------------------------------------------

bool HaveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// Runs a shell command; true when it exits with 0. Its standard output goes
// to output when given.
bool RunShell(const std::string& command, std::string* output = nullptr) {
    // The pipe carries standard output only, so callers who want the error text too append 2>&1 to
    // the command.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, got);
    // The output was read to its end before this, so the command cannot block on a full pipe. The
    // text is handed over even when the command failed, which lets callers show it in their
    // failure message.
    const int status = pclose(pipe);
    if (output) *output = text;
    return status == 0;
}

// Masking works for negative samples too: -1000 is 0xFC18 in 16 bits and gives the bytes 18 FC.
std::string Le16(int value) {
    std::string out(2, '\0');
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>((value >> 8) & 0xFF);
    return out;
}

std::string Le32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

uint32_t ReadLe32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // Goes from the highest byte down. The cast to unsigned char is needed because a plain char of
    // 0x80 or more may be negative and would spoil the higher bits.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The result runs from 0 to 65535; a caller that reads signed samples has to cast it to int16_t.
int ReadLe16(const std::string& bytes, size_t at) {
    return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// RIFF chunks start at even offsets, so an odd body gets a pad byte that its size field does not
// count: "odd" has the size 3 and takes 12 bytes in all.
std::string Chunk(const std::string& id, const std::string& body) {
    std::string chunk = id + Le32(static_cast<uint32_t>(body.size())) + body;
    if (body.size() % 2) chunk.push_back('\0');
    return chunk;
}

std::string Fmt(int tag, int channels, int bits) {
    // Bytes per sample frame: two channels of 16 bits give 4, and so 32000 bytes a second at the
    // fixed rate of 8000.
    const int align = channels * bits / 8;
    return Chunk("fmt ", Le16(tag) + Le16(channels) + Le32(8000) + Le32(8000 * align) + Le16(align) + Le16(bits));
}

std::string Riff(const std::string& chunks) {
    // The size field counts all that follows it, hence 4 more than the chunks, for "WAVE".
    return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

std::string Pcm16(const std::vector<int>& samples) {
    std::string out;
    for (int s : samples) out += Le16(s);
    return out;
}

std::string Codes(const std::vector<int>& codes) {
    std::string out;
    for (int c : codes) out.push_back(static_cast<char>(c));
    return out;
}

// What WaveToUlaw gave for a copy of the input in a block of its exact size.
struct Converted {
    long offset = -1;  // of the result in the buffer; -1 for none
    int length = 0;
    int format = -5;  // -5: left untouched
    std::string bytes;
};

// Length and format go in by reference and come back changed, and the result points into the
// buffer instead of a new block. The vector is a copy of the exact input size, so the caller's
// text stays untouched.
Converted Convert(const std::string& input) {
    std::vector<char> buffer(input.begin(), input.end());
    Converted result;
    result.length = static_cast<int>(buffer.size());
    char* out = TarnUtils::WaveToUlaw(buffer.data(), result.length, result.format);
    if (!out) return result;
    result.offset = out - buffer.data();
    result.bytes.assign(out, static_cast<size_t>(result.length));
    return result;
}

// The expected bytes of the WaveToUlaw tests come from the library's own encoder. That is sound
// only while the G711 tests hold that encoder against fixed values and sox.
std::string UlawOf(const std::vector<int>& samples) {
    std::string out;
    for (int s : samples) out.push_back(static_cast<char>(TarnUtils::linear2ulaw(s)));
    return out;
}

// Turns the object registry on for its lifetime (tracked blocks are
// recorded with their source place).
class RegistryOn {
public:
    // The old value is put back by the destructor, so a test that a failed ASSERT leaves early
    // does not change the setting for the tests after it.
    RegistryOn() : m_saved(TarnCounter::m_bActive.load()) { TarnCounter::m_bActive = true; }
    ~RegistryOn() { TarnCounter::m_bActive = m_saved; }

private:
    bool m_saved;
};

// The source place recorded for a tracked block, read under the map's lock.
std::string PlaceOf(void* block) {
    TarnLock* lock = TarnUtils::m_pAllocLock;
    // The failure texts "(no lock)" and "(none)" match no place a test expects, so a comparison
    // shows which step went wrong.
    if (!lock || !lock->GetLock(5434)) return "(no lock)";
    auto entry = TarnUtils::m_Allocations.find(block);
    // The string is copied while the lock is held, because another thread may change or drop the
    // map entry after the Unlock. GetLock and Unlock are given the same number.
    std::string place = entry == TarnUtils::m_Allocations.end() ? "(none)" : entry->second;
    lock->Unlock(5434);
    return place;
}

// ---- G.711 ------------------------------------------------------------------

TEST(G711, FixedPointsAndRoundTrips) {
    EXPECT_EQ(TarnUtils::linear2ulaw(0), 0xFF);
    EXPECT_EQ(TarnUtils::ulaw2linear(0xFF), 0);
    EXPECT_EQ(TarnUtils::linear2alaw(0), 0xD5);
    EXPECT_EQ(TarnUtils::ulaw2linear(0x80), 32124);
    EXPECT_EQ(TarnUtils::ulaw2linear(0x00), -32124);
    EXPECT_EQ(TarnUtils::alaw2linear(0xAA), 32256);
    EXPECT_EQ(TarnUtils::alaw2linear(0x2A), -32256);
    // Samples beyond 16 bits: u-law reads bit 15 as the sign, A-law
    // saturates.
    EXPECT_EQ(TarnUtils::linear2ulaw(0x10000), 0xFF);
    // Clipped to the largest code: 0xAA is the one that decodes to 32256 above, and 0x2A below is
    // its negative.
    EXPECT_EQ(TarnUtils::linear2alaw(40000), 0xAA);
    EXPECT_EQ(TarnUtils::linear2alaw(-40000), 0x2A);
    // Decoding and encoding again must give the same code for all 256 values. The u-law code 0x7F
    // is left out because it decodes to 0, and 0 encodes as 0xFF.
    for (int code = 0; code < 256; ++code) {
        const auto c = static_cast<unsigned char>(code);
        // u-law has two zeros (0x7F and 0xFF); every other code comes back.
        if (code != 0x7F) {
            EXPECT_EQ(TarnUtils::linear2ulaw(TarnUtils::ulaw2linear(c)), code) << code;
        }
        EXPECT_EQ(TarnUtils::linear2alaw(TarnUtils::alaw2linear(c)), code) << code;
    }
}

class G711Sox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTool("sox")) GTEST_SKIP() << "sox is not installed";
    }

    // sox with dither off (-D): it dithers by default when it lowers the
    // bit depth, which is not the coder itself.
    static std::string Sox(const std::string& from, const std::string& fromType, const std::string& toType) {
        // One fixed name serves every call, so the file is overwritten each time and has to be
        // read back before the next conversion.
        const std::string to = "sox-out.raw";
        const std::string command =
            "sox -D -V1 -t raw " + fromType + " -r 8000 -c 1 " + from + " -t raw " + toType + " " + to + " 2>&1";
        std::string output;
        // An ASSERT cannot be used in a function that returns a value. After a failure the caller
        // therefore still gets whatever the file holds, which is why the tests check the size
        // before they index into it.
        EXPECT_TRUE(RunShell(command, &output)) << command << ": " << output;
        return ReadFile(to);
    }
};

TEST_F(G711Sox, EncodersAgreeOnEveryLinearSample) {
    std::string linear;
    for (int s = -32768; s <= 32767; ++s) linear += Le16(s);
    WriteFile("linear.raw", linear);
    struct Law {
        const char* encoding;
        unsigned char (*encode)(int);
    } laws[] = {{"u-law", &TarnUtils::linear2ulaw}, {"a-law", &TarnUtils::linear2alaw}};
    for (const Law& law : laws) {
        SCOPED_TRACE(law.encoding);
        const std::string sox = Sox("linear.raw", "-e signed -b 16", std::string("-e ") + law.encoding + " -b 8");
        // Sample s is found at index s + 32768, so anything but 65536 bytes would make the loop
        // below read the wrong sample or past the end.
        ASSERT_EQ(sox.size(), 65536u);
        int mismatches = 0;
        for (int s = -32768; s <= 32767; ++s) {
            const int ours = law.encode(s);
            const int theirs = static_cast<unsigned char>(sox[s + 32768]);
            // The counter goes up only when the codes differ, and only the first five differences
            // are printed; the full number is checked after the loop.
            if (ours != theirs && ++mismatches <= 5) {
                ADD_FAILURE() << "sample " << s << ": " << ours << " vs sox " << theirs;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(G711Sox, DecodersAgreeOnEveryCode) {
    std::string codes;
    for (int c = 0; c < 256; ++c) codes.push_back(static_cast<char>(c));
    WriteFile("codes.raw", codes);
    struct Law {
        const char* encoding;
        int (*decode)(unsigned char);
    } laws[] = {{"u-law", &TarnUtils::ulaw2linear}, {"a-law", &TarnUtils::alaw2linear}};
    for (const Law& law : laws) {
        SCOPED_TRACE(law.encoding);
        const std::string sox = Sox("codes.raw", std::string("-e ") + law.encoding + " -b 8", "-e signed -b 16");
        ASSERT_EQ(sox.size(), 512u);
        for (int c = 0; c < 256; ++c) {
            // Sox wrote signed 16-bit samples, so the cast turns values from 32768 up into
            // negative ones before the comparison.
            EXPECT_EQ(law.decode(static_cast<unsigned char>(c)), static_cast<int16_t>(ReadLe16(sox, 2 * c))) << c;
        }
    }
}

// ---- SDP --------------------------------------------------------------------

const std::string kSdpHead = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
// Shared by the rows below, so where it is used 101 is the telephone-event payload and must never
// be given as the voice payload.
const std::string kDtmf101 = "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";

TEST(Sdp, PayloadNumbers) {
    struct Case {
        const char* name;
        std::string body;
        // The payload number as text, or empty when no telephone-event is mapped.
        const char* dtmf;
        // The first payload in the audio line that can be voice. In "101 18 0" the 101 is a
        // telephone-event, so 18 wins; in "100 3" the 100 is dynamic and has no rtpmap, so 3 wins.
        // With none left the answer is "0".
        const char* voice;
    } cases[] = {
        {"pcmu and dtmf, pcmu unmapped", "m=audio 4000 RTP/AVP 0 101\r\n" + kDtmf101, "101", "0"},
        {"pcma mapped", "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n" + kDtmf101, "101", "8"},
        {"static payload without rtpmap", "m=audio 4000 RTP/AVP 8 101\r\n" + kDtmf101, "101", "8"},
        {"dtmf listed first", "m=audio 4000 RTP/AVP 101 18 0\r\n" + kDtmf101 + "a=rtpmap:18 G729/8000\r\n", "101",
         "18"},
        {"dynamic voice mapped",
         "m=audio 4000 RTP/AVP 96 97\r\na=rtpmap:97 telephone-event/8000\r\n"
         "a=rtpmap:96 opus/48000/2\r\n",
         "97", "96"},
        {"dynamic without rtpmap passed over", "m=audio 4000 RTP/AVP 100 3\r\n", "", "3"},
        {"payload matched whole, not as a prefix", "m=audio 4000 RTP/AVP 10 101\r\n" + kDtmf101, "101", "10"},
        {"only telephone events", "m=audio 4000 RTP/AVP 101\r\n" + kDtmf101, "101", "0"},
        {"no payloads", "m=audio 4000 RTP/AVP\r\n", "", "0"},
        {"line feeds only", "m=audio 4000 RTP/AVP 18 101\na=rtpmap:101 telephone-event/8000\n", "101", "18"},
        {"video before audio", "m=video 5000 RTP/AVP 31\r\nm=audio 4000 RTP/AVP 4\r\n", "", "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sdp = kSdpHead + c.body;
        EXPECT_EQ(TarnUtils::ParseDtmfPayload(sdp), c.dtmf);
        EXPECT_EQ(TarnUtils::ParseVoicePayload(sdp), c.voice);
    }
    // A telephone-event on the text's first line has no line start before it.
    EXPECT_EQ(TarnUtils::ParseDtmfPayload("a=rtpmap:101 telephone-event/8000\r\n"), "");
    EXPECT_EQ(TarnUtils::ParseDtmfPayload(""), "");
}

TEST(Sdp, AudioLineTooShortIsReported) {
    LogCapture log("sdp");
    // The first body has an audio line that stops after the port, the second has no audio line at
    // all. Both give an empty result, unlike a line with RTP/AVP but no payloads, which gives "0".
    for (const std::string body : {"m=audio 4000\r\n", "m=video 4000 RTP/AVP 31\r\n"}) {
        const std::string sdp = kSdpHead + body;
        EXPECT_EQ(TarnUtils::ParseVoicePayload(sdp), "");
    }
    // One report for each of the two bodies. The message quotes the SDP text from its start, hence
    // the 'v=0 in the search text.
    EXPECT_EQ(log.Count("Payload parsing of 'v=0"), 2u);
}

// ---- WAVE header ------------------------------------------------------------

TEST(WaveHeader, Layout) {
    struct Case {
        const char* type;
        bool stereo;
        int tag;
        int channels;
    } cases[] = {
        {"audio/x-wav", false, 7, 1},
        {"audio/x-wav", true, 7, 2},
        {"audio/x-alaw-basic", false, 6, 1},
        {"audio/L16", true, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.stereo ? " stereo" : " mono"));
        // Goes in as the number of audio bytes and comes back as the size of the header, which is
        // why the checks below repeat the number 12345.
        int size = 12345;
        char* header = TarnUtils::CreateWaveHeader(c.type, size, c.stereo);
        ASSERT_NE(header, nullptr);
        // 12 bytes of RIFF head, 8 + 18 for the format chunk and 8 for the head of the data chunk
        // make 46.
        EXPECT_EQ(size, 46);
        // Copied so that the block can be released at once; a check that fails below then leaks
        // nothing.
        const std::string h(header, 46);
        TarnUtils::tarn_delete(header, true, __FILE__, __LINE__);
        EXPECT_EQ(h.substr(0, 4), "RIFF");
        // The RIFF size leaves out its own first 8 bytes, so 46 - 8 = 38 header bytes are added to
        // the audio.
        EXPECT_EQ(ReadLe32(h, 4), 12345u + 38u);
        EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
        // The format chunk is 18 bytes long: the 16 common ones and a 2-byte extension size, which
        // is checked to be 0 at offset 36.
        EXPECT_EQ(ReadLe32(h, 16), 18u);
        EXPECT_EQ(ReadLe16(h, 20), c.tag);
        EXPECT_EQ(ReadLe16(h, 22), c.channels);
        EXPECT_EQ(ReadLe32(h, 24), 8000u);
        EXPECT_EQ(ReadLe32(h, 28), 8000u * c.channels);
        EXPECT_EQ(ReadLe16(h, 32), c.channels);
        EXPECT_EQ(ReadLe16(h, 34), 8);
        EXPECT_EQ(ReadLe16(h, 36), 0);
        EXPECT_EQ(h.substr(38, 4), "data");
        EXPECT_EQ(ReadLe32(h, 42), 12345u);
    }
    int size = 500;
    // A type the function makes no header for gives null, and the size is set to 0 so that the
    // audio length is not taken for a header length.
    EXPECT_EQ(TarnUtils::CreateWaveHeader("audio/basic", size, false), nullptr);
    EXPECT_EQ(size, 0);
}

TEST(WaveHeader, IsTrackedAndDumped) {
    LogCapture log("header");
    // Has to be on before the header is made, or the block would not be recorded, and PlaceOf has
    // to be asked before the block is released.
    RegistryOn registry;
    int size = 8;
    char* header = TarnUtils::CreateWaveHeader("audio/x-wav", size, false);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(PlaceOf(header), ".\\TarnUtils.cpp:2952");
    TarnUtils::tarn_delete(header, true, __FILE__, __LINE__);
    EXPECT_TRUE(log.Contains("wave hader - 46 bytes"));
}

// Recordings: 46 bytes left for the header, then the u-law audio.
class WaveFile : public ::testing::Test {
protected:
    static std::string Record(const std::string& path, const std::string& audio, bool stereo) {
        FILE* file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (!file) return "";
        // Room for the header is kept by 46 zero bytes, which AddHeaderCloseFile writes over once
        // the length of the audio is known.
        fwrite(std::string(46, '\0').data(), 1, 46, file);
        fwrite(audio.data(), 1, audio.size(), file);
        // This closes the file as well, so there is no fclose here, and the content can be read
        // back right after it.
        TarnUtils::AddHeaderCloseFile(file, stereo);
        return ReadFile(path);
    }
    static std::string Soxi(const std::string& option, const std::string& path) {
        std::string out;
        EXPECT_TRUE(RunShell("soxi " + option + " " + path + " 2>&1", &out)) << out;
        // Keeps the first line only; an output without a line end is returned whole.
        return out.substr(0, out.find('\n'));
    }
};

TEST_F(WaveFile, HeaderCountsTheAudioOnly) {
    const std::string audio(1000, '\x55');
    const std::string file = Record("short.wav", audio, false);
    ASSERT_EQ(file.size(), 1046u);
    EXPECT_EQ(ReadLe32(file, 4), 1038u);
    EXPECT_EQ(ReadLe32(file, 42), 1000u);
    EXPECT_EQ(ReadLe16(file, 20), 7);
    EXPECT_EQ(file.substr(46), audio);
    // A file shorter than the header gets an empty one.
    FILE* empty = fopen("empty.wav", "wb");
    ASSERT_NE(empty, nullptr);
    // Nothing was written, so the length less 46 would be negative. The sizes must come out as 38
    // and 0, not as a wrapped number.
    TarnUtils::AddHeaderCloseFile(empty, false);
    const std::string header = ReadFile("empty.wav");
    ASSERT_EQ(header.size(), 46u);
    EXPECT_EQ(ReadLe32(header, 4), 38u);
    EXPECT_EQ(ReadLe32(header, 42), 0u);
}

TEST_F(WaveFile, SoxiReadsRecordings) {
    if (!HaveTool("soxi")) GTEST_SKIP() << "soxi is not installed";
    // The durations follow from one byte per sample and channel at 8000 a second: 8000 mono bytes
    // last 1 second, and 12000 stereo bytes make 6000 frames, which is 0.75 seconds.
    struct Case {
        const char* name;
        size_t bytes;
        bool stereo;
        const char* duration;
        const char* channels;
    } cases[] = {
        {"mono.wav", 8000, false, "1.000000", "1"},
        {"stereo.wav", 12000, true, "0.750000", "2"},
        {"silent.wav", 0, false, "0.000000", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string audio;
        for (size_t i = 0; i < c.bytes; ++i) {
            // Gives samples from -10000 to 9999 that jump about, so both signs occur and a shifted
            // or lost byte shows in the comparison.
            audio.push_back(static_cast<char>(TarnUtils::linear2ulaw(static_cast<int>(i * 1237 % 20000) - 10000)));
        }
        Record(c.name, audio, c.stereo);
        EXPECT_EQ(Soxi("-D", c.name), c.duration);
        EXPECT_EQ(Soxi("-c", c.name), c.channels);
        EXPECT_EQ(Soxi("-r", c.name), "8000");
        EXPECT_EQ(Soxi("-e", c.name), "u-law");
        std::string out;
        ASSERT_TRUE(RunShell(std::string("sox -V1 ") + c.name + " -t raw -e u-law -b 8 back.raw 2>&1", &out)) << out;
        // Reading the file back through sox must return the audio byte for byte, which shows that
        // the header points to the right place and length.
        EXPECT_TRUE(ReadFile("back.raw") == audio);
    }
}

TEST_F(WaveFile, NoFileIsReported) {
    LogCapture log("nofile");
    TarnUtils::AddHeaderCloseFile(nullptr, false);
    EXPECT_TRUE(log.Contains("File is not opened, unable to add header"));
}

// ---- Recordings written in blocks --------------------------------------------

std::string Audio(size_t bytes) {
    // The same size gives the same bytes on every call, so a recording can be compared with a text
    // made afresh. The samples run from -8000 to 7999.
    std::string audio;
    for (size_t i = 0; i < bytes; ++i)
        audio.push_back(static_cast<char>(TarnUtils::linear2ulaw(static_cast<int>(i * 733 % 16000) - 8000)));
    return audio;
}

// Fed in uneven pieces, a recording ends as the same file the whole-file
// writer makes of the same audio (a raw one: the audio alone).
TEST_F(WaveFile, ARecordingInBlocksEndsAsTheWholeFileWriterMadeIt) {
    constexpr size_t kBlock = TarnRecordingFile::kBlockBytes;
    using Kind = TarnRecordingFile::Kind;
    // The sizes lie on both sides of the block limit: nothing, one byte, one short of a block, a
    // full block, and several blocks with a rest that only Close can write. The stereo size is a
    // multiple of two, so it ends on a whole frame.
    struct Case {
        Kind kind;
        size_t bytes;
    } cases[] = {{Kind::Wave, 0},          {Kind::Wave, 1},           {Kind::Wave, kBlock - 1},
                 {Kind::Wave, kBlock},     {Kind::Wave, kBlock * 5 / 2}, {Kind::WaveStereo, kBlock * 3 + 2},
                 {Kind::Raw, kBlock * 2 + 7}, {Kind::Raw, 0}};
    // Used in turn until the audio runs out, so that the pieces do not line up with the block
    // limit; the last piece is cut to what is left.
    const size_t pieces[] = {160, 500, 4000, 1, 320};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " kind, " + std::to_string(c.bytes) + " bytes");
        const std::string audio = Audio(c.bytes);
        std::unique_ptr<TarnRecordingFile> file = TarnRecordingFile::Create("blocks.wav", c.kind);
        ASSERT_NE(file, nullptr);
        for (size_t at = 0, i = 0; at < audio.size(); ++i) {
            const size_t n = std::min(pieces[i % std::size(pieces)], audio.size() - at);
            file->Write(audio.data() + at, n);
            at += n;
        }
        // Checked before Close: the count includes audio that still waits in memory and leaves out
        // the header.
        EXPECT_EQ(file->Bytes(), static_cast<int64_t>(c.bytes));
        EXPECT_TRUE(file->Close());
        // A raw recording has no header, so the audio itself is the expected file. For the others
        // Record builds the reference with AddHeaderCloseFile.
        const std::string expected = c.kind == Kind::Raw ? audio : Record("whole.wav", audio, c.kind == Kind::WaveStereo);
        EXPECT_TRUE(ReadFile("blocks.wav") == expected);
    }
}

// A recording made at its first audio: no file until a block is written;
// then the same file a recording made at once ends as. Without audio it
// leaves no file, or an empty recording when it is to be kept.
TEST_F(WaveFile, ARecordingMadeAtItsFirstAudioLeavesNoFileWithoutAudio) {
    constexpr size_t kBlock = TarnRecordingFile::kBlockBytes;
    using Kind = TarnRecordingFile::Kind;
    struct Case {
        Kind kind;
        size_t bytes;
        bool keepEmpty;
        bool made;  // a file is there once a block of audio was written
    } cases[] = {{Kind::Wave, 0, false, false},          {Kind::WaveStereo, 0, false, false},
                 {Kind::Raw, 0, false, false},           {Kind::Wave, 0, true, false},
                 {Kind::Wave, 320, false, false},        {Kind::Wave, kBlock * 5 / 2, false, true},
                 {Kind::WaveStereo, kBlock + 2, true, true}, {Kind::Raw, kBlock * 2 + 7, false, true}};
    // A case with 320 bytes stays below a block, so no file is there before Close, yet Close must
    // still make it. The case without audio but with keepEmpty ends as a file that is the 46-byte
    // header alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " kind, " + std::to_string(c.bytes) + " bytes" +
                     (c.keepEmpty ? ", kept empty" : ""));
        const std::string audio = Audio(c.bytes);
        std::unique_ptr<TarnRecordingFile> file = TarnRecordingFile::CreateAtFirstAudio("late.wav", c.kind, c.keepEmpty);
        ASSERT_NE(file, nullptr);
        struct stat info {};
        EXPECT_NE(stat("late.wav", &info), 0) << "made before any audio";
        for (size_t at = 0; at < audio.size(); at += 160) file->Write(audio.data() + at, std::min<size_t>(160, audio.size() - at));
        // The object's own answer and the disk must agree.
        EXPECT_EQ(file->IsMade(), c.made);
        EXPECT_EQ(stat("late.wav", &info) == 0, c.made);
        EXPECT_TRUE(file->Close());
        if (c.bytes == 0 && !c.keepEmpty) {
            EXPECT_NE(stat("late.wav", &info), 0) << "a recording without audio left a file";
            // There is no file to compare or to remove in this case.
            continue;
        }
        const std::string expected = c.kind == Kind::Raw ? audio : Record("whole.wav", audio, c.kind == Kind::WaveStereo);
        EXPECT_TRUE(ReadFile("late.wav") == expected);
        // The next case begins by checking that no file is there, so this one has to go.
        ASSERT_EQ(std::remove("late.wav"), 0);
    }
}

// A recording made at its first audio into a folder that is missing makes
// the folder with the file (its owner does not make it for every call):
// with audio, or empty at its end when it is to be kept; one without audio
// and not kept makes neither.
TEST_F(WaveFile, ARecordingMadeAtItsFirstAudioMakesItsMissingFolder) {
    constexpr size_t kBlock = TarnRecordingFile::kBlockBytes;
    struct Case {
        size_t bytes;
        bool keepEmpty;
        bool made;  // the folder and the file are there at the end
    } cases[] = {{kBlock + 2, false, true}, {320, false, true}, {0, true, true}, {0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes" + (c.keepEmpty ? ", kept empty" : ""));
        struct stat info {};
        // Each case relies on the folder being absent, so the one before it must have cleaned up.
        ASSERT_NE(stat("missing", &info), 0);
        const std::string audio = Audio(c.bytes);
        std::unique_ptr<TarnRecordingFile> file =
            TarnRecordingFile::CreateAtFirstAudio("missing/late.wav", TarnRecordingFile::Kind::Wave, c.keepEmpty);
        ASSERT_NE(file, nullptr);
        for (size_t at = 0; at < audio.size(); at += 160) file->Write(audio.data() + at, std::min<size_t>(160, audio.size() - at));
        EXPECT_TRUE(file->Close());
        EXPECT_EQ(stat("missing", &info) == 0, c.made);
        if (!c.made) continue;
        EXPECT_TRUE(ReadFile("missing/late.wav") == Record("whole.wav", audio, false));
        ASSERT_EQ(std::remove("missing/late.wav"), 0);
        // rmdir works on an empty folder only, so this also shows that the recording left nothing
        // else in it.
        ASSERT_EQ(rmdir("missing"), 0);
    }
}

// Between blocks a recording holds no descriptor, and what is on disk is a
// whole recording of the blocks written so far; a recording the process's
// end cuts short (FlushAll, then no Close) keeps all it was given.
TEST_F(WaveFile, ARecordingHoldsNoDescriptorAndIsWholeAfterEveryBlock) {
    if (!HaveTool("soxi")) GTEST_SKIP() << "soxi is not installed";
    constexpr size_t kBlock = TarnRecordingFile::kBlockBytes;
    // One and a half blocks: the first block goes to disk during the writes, and the rest is left
    // waiting for FlushAll.
    const std::string audio = Audio(kBlock * 3 / 2);
    std::unique_ptr<TarnRecordingFile> file = TarnRecordingFile::Create("cut.wav", TarnRecordingFile::Kind::Wave);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(vesk::test::OpenDescriptors("cut.wav"), 0);
    EXPECT_EQ(Soxi("-s", "cut.wav"), "0");  // made with an empty header
    for (size_t at = 0; at < audio.size(); at += 160) file->Write(audio.data() + at, std::min<size_t>(160, audio.size() - at));
    EXPECT_EQ(vesk::test::OpenDescriptors("cut.wav"), 0);
    // A block is written once the waiting audio reaches kBlock, and always with the whole piece
    // that got it there. With a block of 1000 bytes that would be 7 pieces: 1000 + 160 - 40 =
    // 1120. The formula holds for a block size that is no multiple of 160.
    EXPECT_EQ(ReadFile("cut.wav").size(), 46 + kBlock + 160 - kBlock % 160);  // the first full block
    EXPECT_EQ(Soxi("-s", "cut.wav"), std::to_string(kBlock + 160 - kBlock % 160));
    // Called on the class, not on this object: it reaches the open recordings by itself, so an
    // owner that never gets to Close loses nothing.
    TarnRecordingFile::FlushAll();
    EXPECT_EQ(Soxi("-s", "cut.wav"), std::to_string(audio.size()));
    file.reset();  // never closed: the end came first
    // The header on disk was already right after the flush, so destroying the object without Close
    // must leave the same file as a normal end.
    EXPECT_TRUE(ReadFile("cut.wav") == Record("whole.wav", audio, false));
}

// A file that cannot be written keeps its audio waiting, up to a limit, and
// says so once; it is tried again when more audio comes.
TEST_F(WaveFile, ARecordingThatCannotBeWrittenKeepsItsAudioWithinALimit) {
    LogCapture log("recording-fails");
    constexpr size_t kMost = TarnRecordingFile::kMostWaitingBytes;
    std::unique_ptr<TarnRecordingFile> file = TarnRecordingFile::Create("gone.wav", TarnRecordingFile::Kind::Wave);
    ASSERT_NE(file, nullptr);
    // Create has already made the file. Removing it now makes the later writes fail, because they
    // open the existing file again and do not make a new one.
    ASSERT_EQ(std::remove("gone.wav"), 0);
    const std::string audio = Audio(kMost + 1000);
    for (size_t at = 0; at < audio.size(); at += 1000) file->Write(audio.data() + at, std::min<size_t>(1000, audio.size() - at));
    // Bytes counts what is kept, here all of it still in memory. The limit is exact: of kMost +
    // 1000 bytes, 1000 are lost and counted in LostBytes.
    EXPECT_EQ(file->Bytes(), static_cast<int64_t>(kMost));
    EXPECT_EQ(file->LostBytes(), 1000);
    // Many writes were tried, but the failure is reported once.
    EXPECT_EQ(log.Count("Unable to write the recording 'gone.wav'"), 1u);
    EXPECT_FALSE(file->Close());
    EXPECT_TRUE(log.Contains("Recording 'gone.wav' lost 1000 bytes"));
    struct stat info {};
    EXPECT_NE(stat("gone.wav", &info), 0);  // not made again, headerless
    // Create does not make a missing folder; in this it differs from CreateAtFirstAudio.
    EXPECT_EQ(TarnRecordingFile::Create("no/such/folder.wav", TarnRecordingFile::Kind::Raw), nullptr);
}

// On a disk that fills: a recording that cannot even be begun leaves no
// file (an empty one is no recording for any reader); one the disk cuts
// short stays a whole WAVE file of the audio written before, and says why
// in words, as its error and in the log.
TEST_F(WaveFile, ARecordingOnAFullDiskLeavesNoEmptyFileAndStaysWhole) {
    vesk::test::SmallDisk disk("small", 8);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of our own (mounting needs root)";
    LogCapture log("recording-full");
    using Kind = TarnRecordingFile::Kind;

    // Full: nothing is made.
    ASSERT_TRUE(disk.Fill());
    for (Kind kind : {Kind::Wave, Kind::WaveStereo}) {
        // Cleared so that the ENOSPC read below comes from this call and not from one before it.
        errno = 0;
        EXPECT_EQ(TarnRecordingFile::Create("small/none.wav", kind), nullptr);
        EXPECT_EQ(errno, ENOSPC);
        struct stat info {};
        EXPECT_NE(stat("small/none.wav", &info), 0) << "no empty file left behind";
    }

    // Made at its first audio: the block that cannot be written leaves no
    // file either, and says why.
    {
        // Made with keepEmpty set, to show that even then a full disk leaves no file.
        std::unique_ptr<TarnRecordingFile> late = TarnRecordingFile::CreateAtFirstAudio("small/late.wav", Kind::Wave, true);
        // A full block, so that Write tries the disk at once instead of keeping the audio waiting.
        const std::string audio = Audio(TarnRecordingFile::kBlockBytes);
        late->Write(audio.data(), audio.size());
        EXPECT_EQ(late->GetError(), ENOSPC);
        EXPECT_FALSE(late->Close());
        struct stat info {};
        EXPECT_NE(stat("small/late.wav", &info), 0) << "no empty file left behind";
        EXPECT_TRUE(log.Contains("Unable to write the recording 'small/late.wav': No space left on device"));
    }

    // One page left: the header and the first 4050 bytes of audio go, then
    // the disk is full.
    ASSERT_TRUE(disk.Fill(4096));
    constexpr size_t kBlock = TarnRecordingFile::kBlockBytes;
    const std::string audio = Audio(kBlock * 2);
    std::unique_ptr<TarnRecordingFile> file = TarnRecordingFile::Create("small/cut.wav", Kind::Wave);
    ASSERT_NE(file, nullptr);
    // The header fits in the page that was left free, so the trouble starts only with the audio.
    EXPECT_EQ(file->GetError(), 0);
    for (size_t at = 0; at < audio.size(); at += 160) file->Write(audio.data() + at, 160);
    EXPECT_EQ(file->GetError(), ENOSPC);
    EXPECT_FALSE(file->Close());
    // Close must not clear the error, since an owner may ask for the reason only after it.
    EXPECT_EQ(file->GetError(), ENOSPC);
    const std::string written = ReadFile("small/cut.wav");
    ASSERT_EQ(written.size(), 4096u);
    // The header has to follow what reached the disk, not what was given: 4050 bytes of audio
    // here, and 4050 + 38 = 4088 in the RIFF size. Otherwise a reader would look for audio past
    // the end of the file.
    EXPECT_EQ(ReadLe32(written, 42), 4096u - 46u) << "the header names the audio that is there";
    EXPECT_EQ(ReadLe32(written, 4), 4096u - 46u + 38u);
    EXPECT_TRUE(written.substr(46) == audio.substr(0, 4096 - 46));
    if (HaveTool("soxi")) {
        EXPECT_EQ(Soxi("-s", "small/cut.wav"), std::to_string(4096 - 46));
    }
    EXPECT_TRUE(log.Contains("Unable to write the recording 'small/cut.wav': No space left on device"));
    EXPECT_FALSE(log.Contains("errno"));
}

// ---- WaveToUlaw -------------------------------------------------------------

TEST(WaveToUlaw, ConvertsEachFormatInPlace) {
    // Its pad byte tests that the reader steps over 12 bytes; stepping over 11 would lose the
    // chunk behind it.
    const std::string list = Chunk("LIST", "odd");  // 3 bytes and a pad byte
    const std::vector<int> pcm = {0, 1000, -1000, 32767, -32768, 77};
    const std::vector<int> alaw = {0xD5, 0x2A, 0xAA, 0x55, 0x00, 0x80};
    const std::vector<int> alawAsLinear = {8, -32256, 32256, -8, -5504, 5504};
    std::vector<int> pcm8Linear;
    // 8-bit WAVE samples are unsigned with their middle at 128, so 128 becomes 0, 255 becomes
    // 32512 and 0 becomes -32768.
    for (int b : {128, 255, 0, 200, 17, 129}) pcm8Linear.push_back((b - 128) * 256);
    std::string pcm24;
    // 24-bit samples are stored low byte first, so the filler comes before the two bytes that
    // count, and the result must equal that of the 16-bit samples.
    for (int s : pcm) pcm24 += '\x7B' + Le16(s);  // low byte dropped
    // Stereo u-law pairs: loud pairs saturate instead of wrapping.
    const std::vector<int> pairs = {0x80, 0x80, 0x00, 0x00, 0xFF, 0x7F, 0x90, 0x10};
    // The pair 0x80, 0x80 adds up to 32124 + 32124 = 64248 and is held at 32767, and the pair of
    // 0x00 is held at -32768. The last two pairs cancel out to 0.
    const std::string pairsMixed = UlawOf({32767, -32768, 0, 0});
    const std::vector<int> pcmStereo = {0, 1000, -1000, 32767, -32768, 77, 30000, 30000};
    std::string pcmStereoMixed;
    for (size_t i = 0; i + 1 < pcmStereo.size(); i += 2) {
        // Each side goes to u-law and back before the sum, so the expected value carries the
        // rounding of that step; adding the plain samples could give other codes.
        const int left = TarnUtils::ulaw2linear(TarnUtils::linear2ulaw(pcmStereo[i]));
        const int right = TarnUtils::ulaw2linear(TarnUtils::linear2ulaw(pcmStereo[i + 1]));
        const int sum = std::max(-32768, std::min(32767, left + right));
        pcmStereoMixed.push_back(static_cast<char>(TarnUtils::linear2ulaw(sum)));
    }

    // The last rows show the edges: five bytes of u-law come back as four, a data chunk that
    // claims 1000 bytes gives the six that are there, and a file without a data chunk gives an
    // empty result. The format is the tag read from the file, not that of the result.
    struct Case {
        const char* name;
        std::string wave;
        int format;
        std::string expected;
    } cases[] = {
        {"pcm16 behind a padded chunk", Riff(Fmt(1, 1, 16) + list + Chunk("data", Pcm16(pcm))), 1, UlawOf(pcm)},
        {"pcm8", Riff(Fmt(1, 1, 8) + Chunk("data", Codes({128, 255, 0, 200, 17, 129}))), 1, UlawOf(pcm8Linear)},
        {"pcm24", Riff(Fmt(1, 1, 24) + Chunk("data", pcm24)), 1, UlawOf(pcm)},
        {"a-law", Riff(Fmt(6, 1, 8) + Chunk("data", Codes(alaw))), 6, UlawOf(alawAsLinear)},
        {"u-law as it is", Riff(Fmt(7, 1, 8) + Chunk("data", Codes(alaw))), 7, Codes(alaw)},
        {"u-law stereo mixed", Riff(Fmt(7, 2, 8) + Chunk("data", Codes(pairs))), 7, pairsMixed},
        {"pcm16 stereo mixed", Riff(Fmt(1, 2, 16) + Chunk("data", Pcm16(pcmStereo))), 1, pcmStereoMixed},
        {"odd count loses the last byte", Riff(Fmt(7, 1, 8) + Chunk("data", "abcde")), 7, "abcd"},
        {"data past the end keeps what is there", Riff(Fmt(7, 1, 8)) + "data" + Le32(1000) + "abcdef", 7, "abcdef"},
        {"no data chunk", Riff(Fmt(7, 1, 8) + list), 7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Converted out = Convert(c.wave);
        EXPECT_EQ(out.format, c.format);
        EXPECT_EQ(out.bytes, c.expected);
        // The first "data" in the input is the chunk's name, and the payload starts 8 bytes on,
        // behind the name and the size. This shows that the result was made in place.
        if (!c.expected.empty()) {
            // The result is the data chunk's payload.
            EXPECT_EQ(out.offset, static_cast<long>(c.wave.find("data") + 8));
        }
    }
}

TEST(WaveToUlaw, RawAndCorruptedInputs) {
    LogCapture log("wave");
    int length = 10;
    int format = -5;
    EXPECT_EQ(TarnUtils::WaveToUlaw(nullptr, length, format), nullptr);

    const std::string raw = "just some raw u-law bytes";
    Converted out = Convert(raw);
    EXPECT_EQ(out.offset, 0);
    EXPECT_EQ(out.bytes, raw);
    // Input without a RIFF head is handed back as it is, and the caller's format stays as it was.
    EXPECT_EQ(out.format, -5);

    // The LIST chunk claims 1000 bytes where far fewer follow. Unlike a data chunk that is too
    // long, this gives up on the file: the whole input comes back unconverted and the size is
    // logged.
    const std::string corrupted = Riff(Fmt(1, 1, 16)) + "LIST" + Le32(1000) + "short" + Chunk("data", "ab");
    out = Convert(corrupted);
    EXPECT_EQ(out.offset, 0);
    EXPECT_EQ(out.bytes, corrupted);
    EXPECT_TRUE(log.Contains("Corrupted audio, section size 1000"));

    // A format chunk too small for its fields.
    out = Convert(Riff(Chunk("fmt ", "12345678") + Chunk("data", "ab")));
    EXPECT_EQ(out.offset, 0);
    EXPECT_TRUE(log.Contains("Corrupted audio, section size 8"));
}

TEST(WaveToUlaw, AgreesWithSoxOnSoxFiles) {
    if (!HaveTool("sox")) GTEST_SKIP() << "sox is not installed";
    const char* encodings[] = {"-e signed -b 16", "-e unsigned -b 8", "-e a-law", "-e u-law", "-e signed -b 24"};
    for (const char* encoding : encodings) {
        SCOPED_TRACE(encoding);
        std::string out;
        ASSERT_TRUE(RunShell(
            std::string("sox -D -V1 -n -r 8000 -c 1 ") + encoding + " tone.wav synth 0.3 sine 300-3000 vol 0.8 2>&1",
            &out))
            << out;
        ASSERT_TRUE(RunShell("sox -D -V1 tone.wav -t raw -e u-law -b 8 tone.ul 2>&1", &out)) << out;
        std::string expected = ReadFile("tone.ul");
        // WaveToUlaw drops an odd last byte, so the sox result is cut to an even length before the
        // two are compared.
        expected.resize(expected.size() & ~size_t{1});
        const Converted converted = Convert(ReadFile("tone.wav"));
        // An offset of 0 would mean that the file was taken for raw audio.
        EXPECT_GT(converted.offset, 0);
        EXPECT_EQ(converted.length, static_cast<int>(expected.size()));
        EXPECT_TRUE(converted.bytes == expected);
    }
}

// Random and mutated RIFF buffers, each in a block of its exact size so that
// AddressSanitizer sees any access outside it.
TEST(WaveToUlaw, FuzzedBuffersStayInside) {
    // Warnings go to a quiet log of the test's own.
    LogCapture capture("fuzz");
    // Only errors are logged from here on, as the corrupted buffers would otherwise fill the log
    // with warnings.
    capture.log()->SetLevel(LOG_ERROR);

    const std::vector<std::string> seeds = {
        Riff(Fmt(1, 1, 16) + Chunk("LIST", "INFOabc") + Chunk("data", Pcm16({1, -2, 300, -4000, 32000}))),
        Riff(Fmt(1, 2, 16) + Chunk("data", Pcm16({5, 6, 7, 8, 9, 10}))),
        Riff(Fmt(6, 2, 8) + Chunk("fact", Le32(4)) + Chunk("data", "abcd")),
        Riff(Fmt(1, 1, 8) + Chunk("data", "xyz")),
        Riff(Fmt(1, 1, 32) + Chunk("data", std::string(24, '\x41'))),
    };
    // The fixed seed makes a failing round come back with the same number in the next run.
    std::mt19937 rng(20240611);
    // The check for 0 avoids a remainder by zero.
    auto below = [&rng](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
    // Sizes around small fields and around the limits of 32-bit numbers: 0x80000000 is negative
    // when read as signed, and 0xFFFFFFF8 plus the 8 bytes of a chunk head wraps to 0.
    const uint32_t sizes[] = {0, 1, 2, 3, 7, 8, 15, 16, 17, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF8};
    unsigned long checksum = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string input;
        // Every fourth round has random bytes behind a good RIFF head, and every second one of
        // those is cut to a random length, which may fall inside the head. The other rounds damage
        // a well-formed file, so they get deeper into the reader.
        if (round % 4 == 0) {
            input = "RIFF" + Le32(rng()) + "WAVE";
            const size_t extra = below(120);
            for (size_t i = 0; i < extra; ++i) input.push_back(static_cast<char>(rng()));
            if (round % 8 == 0) input.resize(below(input.size() + 1));
        } else {
            input = seeds[below(seeds.size())];
            const int mutations = 1 + static_cast<int>(below(4));
            // Stops when a cut has left nothing, so that the position picked below is always
            // inside the input.
            for (int m = 0; m < mutations && !input.empty(); ++m) {
                const size_t at = below(input.size());
                switch (below(5)) {
                    case 0:
                        input[at] = static_cast<char>(rng());
                        break;
                    case 1: {
                        const uint32_t size = below(2) ? sizes[below(std::size(sizes))] : static_cast<uint32_t>(rng());
                        const std::string bytes = Le32(size);
                        // Near the end fewer than four bytes are replaced, but all four are put
                        // in, so the input may grow.
                        input.replace(at, std::min<size_t>(4, input.size() - at), bytes);
                        break;
                    }
                    case 2:
                        input.resize(at);
                        break;
                    case 3:
                        input.insert(at, below(2) ? "data" : "fmt ");
                        break;
                    default:
                        input.append(below(20), static_cast<char>(rng()));
                        break;
                }
            }
        }
        // An empty input still gets a block of one byte, yet the checks below use input.size(), so
        // the result must then be empty.
        auto block = std::make_unique<char[]>(input.size() + (input.empty() ? 1 : 0));
        memcpy(block.get(), input.data(), input.size());
        int length = static_cast<int>(input.size());
        int format = 0;
        char* out = TarnUtils::WaveToUlaw(block.get(), length, format);
        ASSERT_NE(out, nullptr);
        ASSERT_GE(out, block.get());
        ASSERT_GE(length, 0);
        ASSERT_LE(out + length, block.get() + input.size()) << "round " << round;
        // A result that starts later in the block was read from a data chunk and has an even
        // length. Input handed back as it is may be of any length.
        if (out != block.get()) {
            ASSERT_EQ(length % 2, 0) << "round " << round;
        }
        // Reads each byte of the result, so that AddressSanitizer would report one outside the
        // block; recording the sum gives the reads a use.
        for (int i = 0; i < length; ++i) checksum += static_cast<unsigned char>(out[i]);
    }
    RecordProperty("checksum", std::to_string(checksum));
}

// ---- Files ------------------------------------------------------------------

std::string Blob(size_t n) {
    std::string data;
    // Steps of 7 give 256 different bytes before the pattern repeats, so data taken from a wrong
    // offset nearby does not match.
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 7 + 3));
    return data;
}

TEST(Files, StoreAppendAndSize) {
    const std::string data = Blob(256);
    TarnUtils::StoreBuffer(data.data(), "blob.bin", 200, false);
    EXPECT_TRUE(ReadFile("blob.bin") == data.substr(0, 200));
    // The last argument chooses between adding to the file and starting it anew: 200 + 56 bytes
    // make the whole text here, while the call with false further down leaves only 3.
    TarnUtils::StoreBuffer(data.data() + 200, "blob.bin", 56, true);
    EXPECT_TRUE(ReadFile("blob.bin") == data);
    EXPECT_EQ(TarnUtils::GetFileSize("blob.bin"), 256u);
    TarnUtils::StoreBuffer(data.data(), "blob.bin", 3, false);  // rewritten
    EXPECT_EQ(TarnUtils::GetFileSize("blob.bin"), 3u);
    // A missing file has the size 0, so a caller cannot tell it from an empty one by this.
    EXPECT_EQ(TarnUtils::GetFileSize("missing.bin"), 0u);

    // Paths written with '\' are local paths.
    ASSERT_EQ(mkdir("sub", 0755), 0);
    TarnUtils::StoreBuffer(data.data(), "sub\\inner.bin", 10, false);
    EXPECT_TRUE(ReadFile("sub/inner.bin") == data.substr(0, 10));
    EXPECT_EQ(TarnUtils::GetFileSize("sub\\inner.bin"), 10u);
}

TEST(Files, StoreFailuresAreReported) {
    LogCapture log("store");
    TarnUtils::StoreBuffer("abc", "no/such/folder/f.bin", 3, false);
    EXPECT_TRUE(log.Contains("Unable to open file 'no/such/folder/f.bin'. No such file or directory"));
    // On Linux this device opens normally and fails each write with ENOSPC, which is 28. Where it
    // does not exist, this half of the test is passed over.
    if (FILE* full = fopen("/dev/full", "wb")) {
        fclose(full);
        TarnUtils::StoreBuffer("abc", "/dev/full", 3, false);
        EXPECT_TRUE(log.Contains("Error writing to file 0 vs 3 bytes, errno 28"));
    }
}

TEST(Files, LoadBuffer) {
    const std::string data = Blob(300);
    WriteFile("data.bin", data);
    struct Case {
        const char* name;
        // 0 asks for everything from the offset to the end of the file.
        int wanted;
        uint32_t offset;
        bool nul;
        size_t from;
        size_t count;
    } cases[] = {
        {"whole file", 0, 0, false, 0, 300},
        {"whole file and a NUL", 0, 0, true, 0, 300},
        {"part from an offset", 10, 250, false, 250, 10},
        {"part and a NUL", 10, 250, true, 250, 10},
        {"the rest from an offset", 0, 200, false, 200, 100},
        {"more than the file holds", 100, 250, false, 250, 50},
        {"offset past the end", 10, 1000, true, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* block = nullptr;
        // Goes in as the number of bytes wanted and comes back as the number loaded.
        int length = c.wanted;
        TarnUtils::LoadBuffer(block, "data.bin", length, true, c.nul, c.offset);
        ASSERT_NE(block, nullptr);
        // An added NUL is counted: 10 bytes become 11. From offset 250 of 300 only 50 of the 100
        // wanted bytes are there, and an offset past the end gives a block with the NUL alone, not
        // null.
        EXPECT_EQ(length, static_cast<int>(c.count + (c.nul ? 1 : 0)));
        EXPECT_TRUE(std::string(block, c.count) == data.substr(c.from, c.count));
        if (c.nul) {
            EXPECT_EQ(block[c.count], '\0');
        }
        TarnUtils::tarn_delete(block, true, __FILE__, __LINE__);
    }
}

TEST(Files, LoadBufferMissingFileAndTracking) {
    LogCapture log("load");
    // Starts as some pointer that is not null, so the null seen after the call must have been set
    // by LoadBuffer. It is never read through.
    char* block = reinterpret_cast<char*>(&log);
    int length = 5;
    TarnUtils::LoadBuffer(block, "missing.bin", length, false, false, 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(length, 0);
    // The same failure is logged or kept quiet by the fourth argument: false here, true in the
    // call below.
    EXPECT_FALSE(log.Contains("Unable to open file"));
    length = 0;
    TarnUtils::LoadBuffer(block, "sub\\missing.bin", length, true, true, 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_TRUE(log.Contains("Unable to open file 'sub/missing.bin'. No such file or directory"));

    WriteFile("tracked.txt", "hello");
    RegistryOn registry;
    length = 0;
    TarnUtils::LoadBuffer(block, "tracked.txt", length, true, true, 0);
    ASSERT_NE(block, nullptr);
    // Comparing as a C string is allowed because the NUL was asked for in the call.
    EXPECT_STREQ(block, "hello");
    EXPECT_EQ(PlaceOf(block), ".\\TarnUtils.cpp-tracked.txt:1666");
    TarnUtils::tarn_delete(block, true, __FILE__, __LINE__);
}

TEST(Files, PutFileInLog) {
    LogCapture log("process");
    // Mixes the three kinds of line end. The pair \r\n must count as one end, the empty line must
    // be kept, and the last line has no end at all.
    WriteFile("notes.txt", "first line\r\nsecond\r\n\r\nfourth\nfifth\rsixth");
    TarnLog target("target", 1, LOG_VERBOSE, true);
    TarnUtils::PutFileInLog("notes.txt", &target);
    EXPECT_TRUE(log.Contains("File 'notes.txt' ======================================"));
    // The message follows the time and the " -<mark>-" of each line.
    std::vector<std::string> lines;
    for (std::string line : vesk::test::ReadLines(target.GetFilename())) {
        // The first " -" comes right after the time, and the search for the next dash starts
        // behind it, so dashes in the message do no harm. For "01/02 03:04:05.678 -x-first line"
        // the two are at 18 and 21, and 22 characters are cut off.
        const size_t mark = line.find(" -");
        if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])) || mark == std::string::npos) continue;
        const size_t at = line.find('-', mark + 2);
        if (at == std::string::npos) continue;
        line.erase(0, at + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // Written by the log itself and not taken from the file, so it is left out of the
        // comparison.
        if (line.rfind("Closing log", 0) == 0) continue;
        lines.push_back(line);
    }
    const std::vector<std::string> expected = {"first line", "second", "", "fourth", "fifth", "sixth"};
    EXPECT_EQ(lines, expected);

    TarnUtils::PutFileInLog("missing.txt", &target);
    EXPECT_TRUE(log.Contains("Unable to open file 'missing.txt'"));
    // The heading is written only once the file could be opened.
    EXPECT_FALSE(log.Contains("File 'missing.txt' ==="));
}

}  // namespace
