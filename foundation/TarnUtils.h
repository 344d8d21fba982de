// Static helpers of the foundation library: sockets, the process, text,
// tracked allocation.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "TarnTypes.h"

class TarnLock;
class TarnLog;

typedef std::map<std::string, std::string> TarnStringMap;

class TARN_API TarnUtils {
public:
    // ---- Sockets (TarnUtilsSockets.cpp) --------------------------------
    // Datagrams larger than this are refused.
    static constexpr int kMaxDatagram = 65507;

    // Sends one datagram through the destination cache keyed on the exact
    // (host, port, source port). socket == TARN_INVALID_SOCKET makes (and
    // caches) one; a valid socket is used as given. 0 sent, else the error.
    static int UdpSend(const char* host, uint16_t port, const void* data, int length = 0,
                       uint16_t sourcePort = 0, TSOCKET socket = TARN_INVALID_SOCKET);
    static bool BindSourcePort(uint16_t port, TSOCKET socket);
    static TSOCKET GetConnectedSocket(std::string host, int port, bool quiet = false);
    static CRV TcpSend(TSOCKET& socket, const void* data, int length);
    static CRV TcpGet(TSOCKET& socket, void* buffer, int& length);
    static CRV TcpGet(TSOCKET& socket, std::string& data);
    static TSOCKET OpenUdpListener(uint16_t port, bool broadcast = false, bool reuse = false);
    static int UdpGet(TSOCKET socket, void* buffer, int size, char* sender, int senderSize, bool report = true);
    static std::string UdpGet(TSOCKET socket, std::string& sender);
    static int GetLastSocketError(const char* where);
    static std::string GetHostName();
    static std::string GetHostIpAddress(const std::string& host);
    static void CloseSocket(TSOCKET socket, const char* owner = nullptr, bool report = true);
    static int SocketPair(int a, int b, int c, TSOCKET pair[2]);
    static TSOCKET OpenTcpListener(uint16_t port, bool reuse = false);
    static TSOCKET AcceptTcpConnection(TSOCKET listener, std::string& peer);
    static std::string GetMyIpAddress();
    static bool IsReady(TSOCKET socket, bool read, unsigned waitMicros);
    // The socket that UdpSend uses for (host, port, source port), made and
    // cached when missing (nothing is sent); -1 when it cannot be made.
    static TSOCKET UdpSendSocket(const char* host, uint16_t port, uint16_t sourcePort = 0);

    static std::atomic<int> m_nOpenSockets;
    static std::string m_sMyHostName;
    static std::string m_sMyIpAddress;

    // ---- Process (TarnUtilsProcess.cpp) --------------------------------
    static void Manifest(const std::string& message, const std::string& host, int port);
    static void SetManifestData(const std::string& host, const std::string& port);
    static void SetManifestVersion(int version);
    static void SetManifestedType(const std::string& type);
    static std::string SetCwd(const char* name);
    static std::string GetEnvVar(const std::string& name);
    static bool ReadSimpleConfigFile(const std::string& path, std::string& text);
    static std::string GetVersion(const std::string& text);
    static std::string GetTimestamp();
    // The local calendar time of seconds since 1970; the last second each
    // thread asked for is kept, so lines written within one second convert
    // once (the C library converts under a process-wide lock).
    static void LocalTime(int64_t seconds, struct tm& local);
    // Raises the soft limit of open files to the hard limit; the soft limit
    // now (0 when unknown).
    static uint64_t RaiseOpenFileLimit();
    // Writes every byte to fd, write(2) only (an aborting process may call
    // it); 0, or the error when not all went.
    static int WriteWhole(int fd, const char* data, size_t length);
    static uint32_t GetMillis();
    static int Random();
    // A non-negative number for identifiers that must differ between calls
    // and between processes (SIP tags and branches, MRCP channel ids).
    static int RandomId();
    static void Delay(int32_t ms);
    static int GetLastError(const char* where);
    static std::string GetCurrentErrorMessage();
    static int GetCurrentDirectoryA(int size, char* buffer);
    static void CrashDebug();
    static int GetCpuUse();
    static std::string GetConfig();
    static void SysLogEvent(const std::string& text);
    static void RenameLogs(const char* name);
    static std::vector<std::string> PrintAdapters();

    static int snManifestVersion;
    static std::string vesk_config;
    static std::string sep;
    static std::string m_sAdapter;
    static int m_nTimeServerNumber;

    // ---- Text (TarnUtilsStrings.cpp) -----------------------------------
    static std::string ToLower(const std::string& text);
    static std::string ToUpper(const std::string& text);
    static std::string itos(int32_t value, int32_t width = 0);
    static std::string litos(int64_t value, int32_t width = 0);
    static std::string ltos(int64_t value, bool group);
    static uint32_t GetHash(const std::string& text);
    static const char* stristr(const char* text, const char* sought);
    static const char* EatSpaces(const char* text);
    static const char* EatDigits(const char* text);
    static std::string UniformSpaces(unsigned width, const std::string& text);
    static char* MakeString(const void* source, int length);

    static std::vector<std::string> Split(const std::string& text, const std::string& separator);
    static std::vector<std::string> Split(const std::string& text, char separator);
    static std::vector<std::wstring> Split(const std::wstring& text, const std::wstring& separator);
    static std::string GetToken(const std::string& text, char separator, unsigned index);
    static bool ParseNameEqValue(const std::string& text, std::string& name, std::string& value);
    static int CutOffUntil(std::string& text, const std::string& marker);
    static bool ParseElement(char* out, unsigned outSize, const char* text, const char* label, bool noCase,
                             bool skipBlanks);

    static std::string TrimSpaces(const std::string& text, bool front);
    static std::wstring TrimSpaces(const std::wstring& text, bool front);
    static std::string TrimNotAlphaNum(const std::string& text, bool front);
    static std::string RemoveQuotesAndSpaces(const std::string& text);
    static int Replace(std::string& text, const std::string& sought, const std::string& replacement,
                       bool all = true);
    static int Replace(std::wstring& text, const std::wstring& sought, const std::wstring& replacement,
                       bool all = true);
    static std::string RemovePercents(const std::string& text);
    // Doubles every '%', so a name can stand in a file-name pattern.
    static std::string EscapePercents(const std::string& text);
    // A file name made from outside text (a script, a network peer): every
    // character outside [A-Za-z0-9_.-], and a leading dot, becomes '_', so
    // the name stays one file in the folder it is meant for.
    static std::string SafeFileName(const std::string& text);
    // A plain decimal number (an optional '-', then digits only, nothing
    // around them) within [low, high]; false and value untouched otherwise.
    static bool ParseDecimal(const std::string& text, long long low, long long high, long long& value);
    // A port number taken from outside (a peer's message, a configuration):
    // plain decimal 1-65535; false and port untouched otherwise.
    static bool ParsePort(const std::string& text, int& port);
    // The port that text starts with ("5060;transport=tcp", "5060>"): its
    // leading digits as ParsePort reads them, else fallback.
    static int LeadingPort(const char* text, int fallback);
    // A number of the configuration: "" when text is empty (value kept) or
    // a plain decimal within [low, high] (value set); otherwise value is
    // kept and the line to log, naming the key, is returned.
    static std::string ConfigNumber(const std::string& key, const std::string& text, long long low, long long high,
                                    long long& value);
    // The file name of a pattern with one "%02d" for a number and "%%" for a
    // percent sign (any other '%' stands as it is). Never handed to printf.
    static std::string FormatNumberedName(const std::string& pattern, long long number);

    static std::wstring s2w(const std::string& text);
    static std::string w2s(const std::wstring& text);
    static std::string w2t(const std::wstring& text);
    static std::wstring t2w(const std::string& text);
    static int GetLengthDiff(const char* text, int& runs);
    static char* NarrowToWide(const char* text, int& length);
    static char* UnicodeToPrintable(char* buffer, int length);
    static char* WideToNarrow(const char* text, int& length);
    static int vesk_vswprintf(wchar_t* buffer, unsigned count, const wchar_t* format, va_list args);

    static std::string EncodeSpecial(const std::string& text);
    static std::string DecodeSpecial(const std::string& text);
    static std::string UriEncode(const std::string& text);
    static std::wstring GetAbsoluteUri(const std::wstring& uri, const std::string& base);

    static void vector2map(const std::vector<std::string>& list, TarnStringMap& map);
    static void map2vector(const TarnStringMap& map, std::vector<std::string>& list);
    static void CopyVector(const std::vector<std::string>& from, std::vector<std::string>& to, bool clear);
    static void PushToFront(std::vector<std::string>& list, const std::string& text);
    static std::string GetVectorAsString(const std::vector<std::string>* list);
    // With an empty separator the text is read as flat elements
    // ("<name>text</name>..."), each element's name and text one pair.
    static void Xml2Map(const std::string& text, TarnStringMap*& map, const std::string& separator);
    // The pairs Xml2Map reads, into a map of the caller's (no tracked
    // allocation): for the per-event paths.
    static void ReadXmlPairs(const std::string& text, TarnStringMap& map, const std::string& separator);
    static void DestroyXmlMap(TarnStringMap* map);
    static std::string GetXmlValue(const std::string& key, TarnStringMap* map);
    static std::string GetXmlValue(const std::string& tag, const std::string& text);
    static bool GetXmlMapPair(TarnStringMap& map, std::string& key, std::string& value, bool first,
                              TarnStringMap::iterator& position);
    static void GetXmlMapPair(TarnStringMap* map, const std::string& key, std::string& value);
    static void SetXmlMapPair(TarnStringMap* map, const std::string& key, const std::string& value);
    static void ClearXmlMap(TarnStringMap* map);
    static void Dump(const void* data, int length, const char* title, TarnLog* log);

    static bool m_bWide;

    // ---- Media and files (TarnUtilsMedia.cpp) --------------------------
    // Payload number of the SDP's telephone-event rtpmap line ("" when none).
    static std::string ParseDtmfPayload(const std::string& sdp);
    // First voice payload of the SDP's "m=audio" line ("0" when none fits).
    static std::string ParseVoicePayload(const std::string& sdp);
    // G.711 coders; the linear side is a 16-bit sample.
    static unsigned char linear2ulaw(int sample);
    static int ulaw2linear(unsigned char code);
    static unsigned char linear2alaw(int sample);
    static int alaw2linear(unsigned char code);
    // Converts a RIFF/WAVE buffer to 8 kHz mono u-law in place and returns
    // where the converted bytes start; length (in: the buffer's bytes, out:
    // the converted bytes) and format (the WAVE format tag, 0 when none).
    // A buffer that is not RIFF/WAVE is returned unchanged (raw audio).
    static char* WaveToUlaw(char* buffer, int& length, int& format);
    // A new tracked 46-byte WAVE header for size data bytes (free with
    // tarn_delete); size becomes 46. "audio/basic" gives none and size 0.
    static char* CreateWaveHeader(const std::string& type, int& size, bool stereo);
    // Writes the u-law WAVE header of a finished recording over the first
    // 46 bytes of the file and closes it.
    static void AddHeaderCloseFile(FILE* file, bool stereo);
    static void StoreBuffer(const void* data, const char* path, int length, bool append = false);
    // Reads a file into a new tracked block (free with tarn_delete). length:
    // in, the bytes wanted (0: the whole file); out, the bytes held, the
    // NUL included when asked for. A file that cannot be opened gives none.
    static void LoadBuffer(char*& buffer, const char* path, int& length, bool report = true, bool nul = false,
                           uint32_t offset = 0);
    static uint32_t GetFileSize(const std::string& path);
    static void PutFileInLog(const std::string& path, TarnLog* log);

    // ---- Tracked allocation (TarnUtilsAlloc.cpp) -----------------------
    static void* tarn_new(uint32_t size, const char* file, int line, void* external = nullptr);
    static void tarn_delete(void* block, bool free, const char* file, int line);
    static void PrintAlloc(const std::string& mode);
    static size_t GetAllocationCount();

    static std::map<void*, std::string>& m_Allocations;  // never destroyed
    static TarnLock* m_pAllocLock;
    static std::atomic<int> m_nAllocDiff;
};
