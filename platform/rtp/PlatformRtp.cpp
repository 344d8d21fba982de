// Construction, sessions, streaming and the play queue of an endpoint.
#include "PlatformRtp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassPlayElement.h"
#include "DtmfWriter.h"
#include "RtpCoderBase.h"
#include "RtpStrm.h"
#include "RtpStrmOut.h"
#include "TarnGlobals.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnLogCensus.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

#include <random>

// Runs one RTP endpoint of a channel: it opens and closes the sockets of an input or output
// session, tracks coders and stream numbers, and feeds queued audio to the sending side. The
// channel drives it through Rtp, whose operations lead to StartSession, StartStreaming,
// StopStreaming and EndSession, and results go back as CE_RTP_RESPONSE events. Packets are handled
// by streamer threads that endpoints share by channel number, so a socket is closed only on its
// streamer's thread or while that streamer is held off. An output endpoint normally borrows the
// sockets of the input endpoint facing the same far end, which ties their closing together. The
// session lock guards sockets and addresses, the play lock the queue, and the coder mutex the
// coder map.
const char* PlatformRtp::Version = "rtp";
// Both vectors are filled together by the first JoinStreamers and get the same length, so one
// index serves for the input and the output streamer of an endpoint.
std::vector<RtpStrm*> PlatformRtp::m_Streamers;
std::vector<RtpStrmOut*> PlatformRtp::m_StreamersOut;
// Null until the first endpoint is constructed; the constructor makes it before ReadSettings and
// JoinStreamers, which both lock it.
TarnLock* PlatformRtp::m_pStrmCreateLock = nullptr;
DtmfWriter* PlatformRtp::m_pDtmfWriter = nullptr;
std::atomic<int> PlatformRtp::m_nLowMark{50};
std::atomic<int> PlatformRtp::m_nHighMark{80};
std::atomic<int> PlatformRtp::m_nSilenceMark{30};
std::atomic<bool> PlatformRtp::m_bLogAudio{true};
// Tells CloseSockets that the calling thread is a streamer. Such a thread must not hold off
// another streamer, as it already holds its own lists, so it asks and waits instead.
thread_local bool PlatformRtp::t_bOnStreamer = false;
// Wall-clock seconds shared by the endpoints. Zero means not set yet, and the first constructor
// then fills it, so that GetLastActivityTime has a usable value from the start.
std::atomic<long> PlatformRtp::m_nCurTime{0};
std::map<int, int> PlatformRtp::m_OutHist;
TarnLock* PlatformRtp::m_pOutHistLock = nullptr;
std::atomic<unsigned> PlatformRtp::m_TtHist[15];
std::atomic<unsigned> PlatformRtp::m_nStatLoss{0};
std::atomic<unsigned> PlatformRtp::m_nStatLosses{0};
std::atomic<unsigned> PlatformRtp::m_nStatSwap{0};
std::atomic<unsigned> PlatformRtp::m_nStatDupl{0};
int PlatformRtp::m_nRecoverLoss = 0;
int PlatformRtp::m_nPadSilence = 0;
int PlatformRtp::m_nInitialDelay = 0;
bool PlatformRtp::m_bRecogHairpin = false;
int PlatformRtp::m_nDtmfPacketDuration = 20;
int PlatformRtp::m_nNumDtmfPackets = 6;
bool PlatformRtp::m_bUseMarker = false;
int PlatformRtp::m_nThresholdSd = 1200;
bool PlatformRtp::m_bDebugSd = false;

namespace {

// Set once the process-wide settings have been read. It is tested and set under m_pStrmCreateLock,
// so a second endpoint constructed meanwhile waits until the values are complete.
std::atomic<bool> g_settingsRead{false};
std::once_flag g_locksMade;

// Telephone events of one event go at most this many steps ahead in the
// writer's ring (its 20 slots, the repeats behind the last one).
constexpr int kMaxDtmfPackets = 19;

// Indexed by the channel's endpoint number, so the order must match the endpoint constants of
// ClassChannel, with one entry per endpoint. StartSession compares against these spellings and
// SendRtpEvent puts them first in its events.
const char* kEndpointNames[] = {"ClientIn", "ClientOut", "ServerIn", "ServerOut"};

// A missing parameter list or a short one gives an empty string, which lets callers treat an
// absent item like an empty one and apply their defaults without checking the size.
std::string Item(const TarnParameters* params, size_t index) {
    return params != nullptr && index < params->m_Items.size() ? params->m_Items[index] : std::string();
}

// An IPv4 address for host (dotted or a name); false when none.
bool Resolve(const std::string& host, in_addr& address) {
    // A dotted address is settled here without asking the resolver. Only a name goes on to
    // getaddrinfo, of whose answers the first IPv4 one is taken.
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// A UDP socket bound to host (any address when host is not an IPv4
// address of this machine's naming) and port; -1 on failure.
int OpenListener(const std::string& host, int port) {
    // Non-blocking, so that a read with nothing waiting returns at once, and close-on-exec, so
    // that a child process does not keep the port bound.
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Falling back to any address means that a host given as a name still gets a listener, on all
    // interfaces. Port 0 leaves the choice of port to the system, and BoundPort then tells which
    // one it was.
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(sock);
        return -1;
    }
    // The count follows descriptors this process really holds open: it goes up after a successful
    // open and down beside the matching close. A path that closes a descriptor directly has to
    // lower it too.
    ++TarnUtils::m_nOpenSockets;
    return sock;
}

// Returns 0 both for a negative descriptor and for a failed query, so 0 means that no port is
// known.
int BoundPort(int sock) {
    if (sock < 0) return 0;
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

bool BindPort(int sock, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// 32 random bits for a new stream's SSRC and starting points (RFC 3550 5.1,
// 8.1): engines facing one far end keep their streams apart, and a stream's
// numbers are not guessed from its start. One generator per thread, seeded
// once from the system's entropy: opening the entropy source for every
// stream cost more than the rest of the stream's start.
uint32_t Random32() {
    // Kept off the thread-local block every thread starts with (the
    // generator's state is 5 kB).
    std::mt19937& generator = tarn::plat::PerThread<std::mt19937>(
        [] { return std::make_unique<std::mt19937>(std::random_device{}()); });
    return static_cast<uint32_t>(generator());
}

void CloseSocket(std::atomic<int>& sock) {
    // The exchange hands the descriptor to one caller only. Of two threads closing the same field,
    // the second gets -1 and does nothing, so a number the system has given out again is not
    // closed by mistake.
    const int old = sock.exchange(-1);
    if (old >= 0) {
        close(old);
        --TarnUtils::m_nOpenSockets;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

PlatformRtp::PlatformRtp(ClassChannel* channel, PlatformBaseCc*& callControl, PlatformBaseMedia*& media)
    : PlatformBase(channel, "PlatformRtp"), PlatformBaseMedia(channel), m_pOwner(channel) {
    m_nChannelNumber = channel != nullptr ? channel->GetNumber() : 0;
    // These locks are shared by all endpoints, so they are made once, however many channels are
    // constructed at the same time. This has to come before ReadSettings and JoinStreamers, which
    // use the first of them.
    std::call_once(g_locksMade, [] {
        m_pStrmCreateLock = new TarnLock();
        m_pOutHistLock = new TarnLock();
    });
    m_pSessionLock = std::make_unique<TarnLock>();
    m_pPlayLock = std::make_unique<TarnLock>();
    m_pCallLock = std::make_unique<TarnLock>();
    m_pInClosed = std::make_unique<TarnLock>();
    m_pOutClosed = std::make_unique<TarnLock>();
    NewStreamNumbers();
    m_nCreated = tarn::plat::Clock::WallSeconds();
    if (m_nCurTime.load() == 0) m_nCurTime = m_nCreated;

    ReadSettings();
    if (channel != nullptr) channel->SetState(CS_RELEASED);
    SetPlatformState(1);
    // Has to follow ReadSettings, which loads m_nRecoverLoss. Without loss recovery the buffer is
    // not allocated and the pointer stays null.
    if (m_nRecoverLoss != 0) m_pSavedSpeech = std::make_unique<char[]>(2048);

    callControl = nullptr;
    // Set before the search below: if the caller's reference is one of the channel's endpoint
    // slots, that slot already holds this object and the loop can find the endpoint's index and
    // name.
    media = this;
    if (channel != nullptr) {
        for (int endpoint = 0; endpoint < ClassChannel::ENDPOINTS; ++endpoint) {
            if (channel->GetEndpoint(endpoint) == this) {
                m_nEndpoint = endpoint;
                m_sName = kEndpointNames[endpoint];
            }
        }
    }
    // Joining comes last, because from then on the streamer threads can reach this object and must
    // find its locks, settings and endpoint index in place.
    JoinStreamers();
    log(LOG_INFO, "Created rtp platform '%s' at %p, low %d, high %d\n", m_sName.c_str(), static_cast<void*>(this),
        m_nLowMark.load(), m_nHighMark.load());
}

// The order matters. EndSession still needs the streamers to close sockets, and it may keep a
// listener pair for a next session, so that pair is closed separately afterwards. Only after
// leaving the streamers are the queues and coders freed, since a streamer could otherwise still be
// using them.
PlatformRtp::~PlatformRtp() {
    log(LOG_INFO, "Deleteing rtp platform at %p\n", static_cast<void*>(this));
    // The streamers close what is still open; nothing refers to this
    // platform after it left them.
    EndSession(nullptr);
    {
        // The channel stops: no next session takes them.
        TarnLockHold hold(m_pSessionLock.get(), 1612);
        CloseKeptListeners();
    }
    if (m_pDtmfWriter != nullptr) m_pDtmfWriter->Purge(this);
    LeaveStreamers();
    ClearPlayQueue();
    {
        TarnLockHold hold(m_pCallLock.get(), 6422);
        for (ClassPlayElement* element : m_CallQueue) ClassPlayElement::Delete(element, 6422);
        m_CallQueue.clear();
    }
    FreeCoders();
    log(LOG_INFO, "Rtp platform at %p deleted\n", static_cast<void*>(this));
}

// Takes the endpoint out of service without destroying it: sockets are closed, waiting telephone
// events dropped and the streamers left. The destructor repeats these steps, but LeaveStreamers
// has nulled the streamer pointers by then, so a closing there is done directly on the calling
// thread.
void PlatformRtp::RequestStop() {
    EndSession(nullptr);
    {
        // The channel stops: no next session takes them.
        TarnLockHold hold(m_pSessionLock.get(), 1612);
        CloseKeptListeners();
    }
    if (m_pDtmfWriter != nullptr) m_pDtmfWriter->Purge(this);
    LeaveStreamers();
}

std::string PlatformRtp::Config(const std::string& key) const { return Option("Rtp", key); }

// The instance of the channel answers first; without one the question goes to the global class
// object. When neither exists the result is empty, which atoi turns into 0, and the callers take
// that as a sign to use a default.
std::string PlatformRtp::Option(const std::string& section, const std::string& key) const {
    ClassInstance* instance = m_pChannel != nullptr ? m_pChannel->GetInstance() : nullptr;
    if (instance != nullptr) return instance->GetOption(section, key);
    return g_class != nullptr ? g_class->GetOption("", section, key) : std::string();
}

// Only clears the flag. The values in use stay as they are until the next endpoint is constructed
// and reads them again.
void PlatformRtp::ResetProcessSettings() { g_settingsRead = false; }

// Works in two parts. The marks and the audio log switch are read at every construction, and being
// static they take the values of the endpoint constructed last. The rest is read once per process,
// until ResetProcessSettings allows another reading.
void PlatformRtp::ReadSettings() {
    // Every construction: the marks and the trace switch.
    m_bLogAudio = TarnUtils::ToLower(Config("LogAudio")) == "true";
    int low = atoi(Config("LowMark").c_str());
    // The low mark is kept at 5 or above: a missing setting or a 3 gives 5, while 50 stays 50.
    m_nLowMark = low <= 5 ? 5 : low;
    // A missing (or zero) high mark would never let anything out.
    int high = atoi(Config("HighMark").c_str());
    // A value of 0 or less becomes 80, and anything from 2000 up is cut to 2000, so 120 stays 120
    // and 5000 gives 2000.
    m_nHighMark = high <= 0 ? 80 : (high >= 2000 ? 2000 : high);
    int silence = atoi(Config("SilenceMark").c_str());
    // Without a setting of its own the silence mark follows the low mark, which must therefore
    // have been stored in its corrected form before this line.
    m_nSilenceMark = silence == 0 ? m_nLowMark.load() : silence;

    TarnLockHold hold(m_pStrmCreateLock, 8965);
    if (g_settingsRead.exchange(true)) return;
    m_nRecoverLoss = atoi(Config("RecoverLoss").c_str());
    const std::string pad = TarnUtils::ToLower(Config("PadSilence"));
    // The two sides act as bits, 1 for client and 2 for server, so "both" is 1 + 2 = 3. An unknown
    // word counts as 0, no padding.
    m_nPadSilence = pad == "client" ? 1 : pad == "server" ? 2 : pad == "both" ? 3 : 0;
    m_nInitialDelay = atoi(Config("InitialDelay").c_str());
    m_bRecogHairpin = TarnUtils::ToLower(Config("RecogHairpin")) == "true";
    int duration = atoi(Option("Rtp", "DtmfPacketDuration").c_str());
    // The fallback derives the time from the block size in bytes at 8 bytes per millisecond: a
    // block of 160 gives 160 / 8 = 20 ms. If that is missing as well, 20 is used further down.
    if (duration <= 0) duration = atoi(Option("Sip", "FileBlockSize").c_str()) / 8;
    int packets = atoi(Option("Rtp", "NumDtmfPackets").c_str());
    if (packets <= 0) packets = 6;
    if (packets > kMaxDtmfPackets) {
        log(LOG_WARNING, "NumDtmfPackets %d is more than the writer's ring holds, using %d\n", packets,
            kMaxDtmfPackets);
        packets = kMaxDtmfPackets;
    }
    m_nNumDtmfPackets = packets;
    // The packet count must have its final value here, because the spacing that fits into the ring
    // depends on how many packets share it.
    m_nDtmfPacketDuration = FitDtmfPacketDuration(duration <= 0 ? 20 : duration, packets);
    m_bUseMarker = TarnUtils::ToLower(Option("Rtp", "UseMarker")) == "true";
    int threshold = atoi(Option("Rtp", "ThresholdSd").c_str());
    m_nThresholdSd = threshold == 0 ? 1200 : threshold;
    m_bDebugSd = TarnUtils::ToLower(Option("Rtp", "DebugSd")) == "true";
}

// Rounds the packet spacing to whole writer steps and then shortens it until the last packet still
// lands inside the ring. It returns milliseconds and logs a warning whenever the result differs
// from what was asked.
int PlatformRtp::FitDtmfPacketDuration(int ms, int packets) {
    // Event packets go out on the writer's steps, one every `ms`: the
    // duration they announce grows by as much as the time between them, so
    // the far end hears the event as long as it lasted on the wire.
    int steps = (ms + DtmfWriter::kStepMs / 2) / DtmfWriter::kStepMs;
    if (steps < 1) steps = 1;
    // The event's last packet goes at most to the ring's last slot.
    const int last = kMaxDtmfPackets - 1;
    // The first packet goes at offset 0, so N packets span N - 1 gaps. With 6 packets the gap may
    // be 18 / 5 = 3 steps, which puts the last at step 15; with 19 packets it is 1 step and the
    // last is at step 18. A single packet has no gap, and the guard avoids dividing by zero.
    const int reach = packets > 1 ? last / (packets - 1) : last;
    if (steps > reach) steps = reach;
    const int fitted = steps * DtmfWriter::kStepMs;
    if (fitted != ms) {
        log(LOG_WARNING, "DtmfPacketDuration %d ms does not fit the writer's %d ms steps for %d packets, using %d\n", ms,
            DtmfWriter::kStepMs, packets, fitted);
    }
    return fitted;
}

// The first endpoint creates and starts the shared streamers and the telephone event writer; later
// ones only pick theirs. The Streamers setting therefore counts just for the first call, and a
// changed value has no effect while the process runs.
void PlatformRtp::JoinStreamers() {
    int count = atoi(Option("Rtp", "Streamers").c_str());
    if (count <= 0) count = 1;
    ClassInstance* instance = m_pChannel != nullptr ? m_pChannel->GetInstance() : nullptr;
    {
        // The set is made once and kept for the life of the process: an
        // endpoint always finds the streamers of its index.
        TarnLockHold hold(m_pStrmCreateLock, 8965);
        if (m_Streamers.empty()) {
            for (int i = 0; i < count; ++i) {
                m_Streamers.push_back(new RtpStrm(i, instance));
                m_Streamers.back()->Run();
            }
            for (int i = 0; i < count; ++i) {
                m_StreamersOut.push_back(new RtpStrmOut(i, instance));
                m_StreamersOut.back()->Run();
            }
            m_pDtmfWriter = new DtmfWriter(nullptr);
            m_pDtmfWriter->Run();
        }
    }
    const int number = m_pChannel != nullptr ? m_pChannel->GetNumber() : 0;
    // Spreads channels over the streamers by number: channel 7 with 4 streamers gets index 3.
    // Endpoints of one channel share the number, so they get the same input and output streamer.
    // The sign is dropped first, since a negative number cast to size_t would give an unrelated
    // index.
    const size_t index = static_cast<size_t>(number < 0 ? -number : number) % m_Streamers.size();
    m_pStreamer = m_Streamers[index];
    m_pStreamerOut = m_StreamersOut[index];
    m_pStreamer->Join(this);
    m_pStreamerOut->Join(this);
}

void PlatformRtp::LeaveStreamers() {
    if (m_pStreamer != nullptr) {
        m_pStreamer->Leave(this);
        log(LOG_VERBOSE, "Deleted platfrom at %p from input streamer list\n", static_cast<void*>(this));
    }
    if (m_pStreamerOut != nullptr) {
        m_pStreamerOut->Leave(this);
        log(LOG_VERBOSE, "Deleted platfrom at %p from output streamer list, lck at %p\n", static_cast<void*>(this),
            static_cast<void*>(m_pStreamerOut));
    }
    // Cleared so that a second call skips Leave, and so that CloseSockets closes directly instead
    // of asking a streamer that no longer lists this endpoint.
    m_pStreamer = nullptr;
    m_pStreamerOut = nullptr;
}

// The level is tested before the arguments are formatted, so a suppressed line costs no
// formatting. Without a channel nothing is written.
void PlatformRtp::log(LogLevel level, const char* format, ...) const {
    if (m_pOwner == nullptr || !LogOn(level)) return;
    va_list args;
    va_start(args, format);
    m_pChannel->vlog(level, format, args);
    va_end(args);
}

bool PlatformRtp::LogOn(LogLevel level) const {
    // Verbose lines (those of the packet paths) while no log passes them:
    // no log object read.
    if (level >= LOG_VERBOSE && !TarnLogCensus::AnyVerbose()) return false;
    TarnLog* channelLog = m_pOwner != nullptr ? m_pOwner->GetLog() : nullptr;
    return channelLog != nullptr && channelLog->GetLevel() >= level;
}

namespace {

void PrefetchBytes(const void* from, size_t size) {
    const char* at = static_cast<const char*>(from);
    // One hint per 64 bytes, the usual size of a cache line. A prefetch changes no state and does
    // not fault, so it can be issued for memory that may not be needed after all.
    for (size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(at + offset);
}

}  // namespace

// Covers the object from its start up to and including m_nOutStreamed. Which members are fetched
// thus depends on their order in the class: a member of the packet path declared after that one is
// not loaded ahead.
void PlatformRtp::Prefetch() const {
    PrefetchBytes(this, static_cast<size_t>(reinterpret_cast<const char*>(&m_nOutStreamed + 1) -
                                            reinterpret_cast<const char*>(this)));
}

void PlatformRtp::PrefetchChannel() const {
    if (m_pOwner != nullptr) PrefetchBytes(m_pOwner, sizeof(ClassChannel));
    if (m_pSessionLock != nullptr) PrefetchBytes(m_pSessionLock.get(), sizeof(TarnLock));
}

void PlatformRtp::PrefetchOutputChannel() const {
    if (m_pOwner != nullptr) m_pOwner->PrefetchPlayState();
    if (m_pSessionLock != nullptr) PrefetchBytes(m_pSessionLock.get(), sizeof(TarnLock));
}

// Fetches the endpoint on the other side of the call, to which received audio is passed on:
// ClientIn feeds ServerOut and ServerIn feeds ClientOut. The output endpoints have no such target
// and fetch only the channel's media object.
void PlatformRtp::PrefetchRelay() const {
    if (m_pOwner == nullptr) return;
    const int target = m_nEndpoint == ClassChannel::CLIENT_IN   ? ClassChannel::SERVER_OUT
                       : m_nEndpoint == ClassChannel::SERVER_IN ? ClassChannel::CLIENT_OUT
                                                                : -1;
    if (PlatformBaseMedia* relay = target >= 0 ? m_pOwner->GetEndpoint(target) : nullptr) __builtin_prefetch(relay);
    if (PlatformBaseMedia* media = m_pOwner->GetMedia()) __builtin_prefetch(media);
}

// Pairs endpoints that face the same far end, ClientOut with ClientIn and ServerOut with ServerIn,
// unlike the crossing pairs in PrefetchRelay. OpenOutput uses it to find the sockets to borrow. On
// an input endpoint the result is null.
PlatformRtp* PlatformRtp::InputSibling() const {
    if (m_nEndpoint == ClassChannel::CLIENT_OUT) return Sibling(ClassChannel::CLIENT_IN);
    return m_nEndpoint == ClassChannel::SERVER_OUT ? Sibling(ClassChannel::SERVER_IN) : nullptr;
}

// The inverse of InputSibling. DoCloseInputSockets uses it to find the endpoint that may be
// sending from the listeners it is about to close.
PlatformRtp* PlatformRtp::OutputSibling() const {
    if (m_nEndpoint == ClassChannel::CLIENT_IN) return Sibling(ClassChannel::CLIENT_OUT);
    return m_nEndpoint == ClassChannel::SERVER_IN ? Sibling(ClassChannel::SERVER_OUT) : nullptr;
}

PlatformRtp* PlatformRtp::Sibling(int endpoint) const {
    if (m_pOwner == nullptr) return nullptr;
    PlatformBaseMedia* media = m_pOwner->GetEndpoint(endpoint);
    // A channel's endpoints are this library's own as a rule (and looked
    // up per packet): the exact type is checked first, the general cast
    // only for anything else.
    if (media != nullptr && typeid(*media) == typeid(PlatformRtp)) return static_cast<PlatformRtp*>(media);
    return dynamic_cast<PlatformRtp*>(media);
}

// The stored port number is not cleared when the listener closes, so the socket decides whether it
// still counts; a closed input reports 0.
int PlatformRtp::GetLocalRtpPort() const { return m_nRtpListener.load() >= 0 ? m_nRtpListenerPort.load() : 0; }

// ---------------------------------------------------------------------------
// Faces

std::string PlatformRtp::GetAsString() {
    char text[160];
    snprintf(text, sizeof(text), "PlatformRtp '%s' chan %d, in %d/%d, out %d/%d, rate %d", m_sName.c_str(),
             m_pChannel != nullptr ? m_pChannel->GetNumber() : -1, m_nRtpListener.load(), m_nRtcpListener.load(),
             m_nRtpOut.load(), m_nRtcpOut.load(), m_nRate.load());
    return text;
}

const char* PlatformRtp::GetVersion() { return Version; }
long PlatformRtp::GetLastActivityTime() { return m_nCurTime.load(); }
CRV PlatformRtp::PeekAtRequest(ClassClientRequest, int, TarnParameters*) { return CRV_PENDING; }

CRV PlatformRtp::StartPlay(const std::string& name, std::list<ClassPlayElement*>* list, TarnLock* lock) {
    log(LOG_INFO, "PlatformRtp::StartPlay\n");
    PlatformBaseMedia::StartPlay(name, list, lock);
    m_nSilenceOnset = 0;
    return CRV_OK;
}

CRV PlatformRtp::StartRecord(TarnParameters*) {
    if (m_pChannel != nullptr) m_pChannel->StopCallAnalysis();
    return CRV_OK;
}

// Carries out one RTP operation of the channel. Item 0 names the operation, 1 the stream, 2 the
// host, 3 the port, 4 the packet size of an output and 5 the telephone event payload type. Host
// and port are the local ones for an input and the far end's for an output. The result is CRV_OK
// even for an unknown operation, so the outcome has to be learned from the events.
CRV PlatformRtp::Rtp(const TarnParameters* params) {
    const std::string operation = Item(params, 0);
    // Starting as pending makes an endpoint without call control count as not simulated. It also
    // means that cc is never null where isSimulated is true, which the branches below rely on.
    CRV simulatedRc = CRV_PENDING;
    unsigned long simulated = 0;
    PlatformBaseCc* cc = m_pChannel != nullptr ? m_pChannel->GetCallControl() : nullptr;
    if (cc != nullptr) simulatedRc = cc->GetChanData(CD_SIMULATED, simulated);
    const bool isSimulated = simulatedRc != CRV_PENDING && simulated != 0;

    if (operation == "BeginSession") {
        if (!isSimulated) {
            StartSession(params);
        } else if (m_nEndpoint == ClassChannel::SERVER_IN) {
            unsigned long host = 0, port = 0;
            cc->GetChanData(CD_HOST, host);
            cc->GetChanData(CD_PORT, port);
            in_addr address{};
            // The number is taken over without conversion, and inet_ntop reads it in network byte
            // order, so that is the order in which the call control has to supply the host.
            address.s_addr = static_cast<in_addr_t>(host);
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &address, dotted, sizeof(dotted));
            SendRtpEvent({std::string(dotted) + ":" + std::to_string(port)});
            log(LOG_INFO, "Initialized simulated incoming rtp session %s port '%s%lu'\n", m_sName.c_str(), dotted,
                port);
        } else if (m_nEndpoint == ClassChannel::SERVER_OUT) {
            if (!Item(params, 5).empty()) m_nDtmfPayload = static_cast<uint8_t>(atoi(Item(params, 5).c_str()));
            auto* bag = new TarnParameters("InfoMessageReinvite");
            // A simulated outgoing session opens no socket. The far end's host and port are handed
            // to the channel as a client request instead, and the event that follows carries only
            // the endpoint's name.
            bag->m_Items = {"InfoMessageReinvite", Item(params, 2), Item(params, 3)};
            m_pChannel->SubmitClientRequest(CCR_PLATFORM_PARAMETER, bag);
            SendRtpEvent({});
            log(LOG_INFO, "Initialized simulated outgoing rtp session %s to host '%s', port '%s'\n",
                m_sName.c_str(), Item(params, 2).c_str(), Item(params, 3).c_str());
        } else {
            log(LOG_INFO, "Doing nothing to init simulated session '%s'\n", m_sName.c_str());
        }
    } else if (operation == "EndSession") {
        EndSession(params);
    } else if (operation == "BeginStream") {
        if (isSimulated) {
            log(LOG_INFO, "StartStreaming. In simulated mode, doing nothing\n");
        } else {
            StartStreaming(true);
        }
    } else if (operation == "EndStream") {
        if (isSimulated) {
            log(LOG_INFO, "StopStreaming. In simulated mode, doing nothing\n");
        } else {
            StopStreaming(true);
        }
    }
    return CRV_OK;
}

// Puts the endpoint's name in front of the items, so an opened input arrives as "ServerIn"
// followed by "host:port". An endpoint that did not find its index sends "ERROR" in that place.
// The session methods raise their events after releasing the session lock, and new callers should
// do the same, as the channel's handler runs inside this call.
void PlatformRtp::SendRtpEvent(std::vector<std::string> items) {
    if (m_pChannel == nullptr) return;
    if (m_nEndpoint < 0) {
        log(LOG_WARNING, "Unable to determine source of the rtp event\n");
        items.insert(items.begin(), "ERROR");
    } else {
        items.insert(items.begin(), m_sName);
    }
    m_pChannel->ProcessEvent(CE_RTP_RESPONSE, &items);
}

// ---------------------------------------------------------------------------
// Sessions

void PlatformRtp::StartSession(const TarnParameters* params) {
    const std::string name = Item(params, 1);
    // The stream name decides, with two exceptions: a ClientIn endpoint is an input whatever the
    // name says, and a ClientOut endpoint is an output even if the name says "ClientIn".
    const bool input = (name == "ServerIn" || name == "ClientIn" || m_nEndpoint == ClassChannel::CLIENT_IN) &&
                       m_nEndpoint != ClassChannel::CLIENT_OUT;
    const bool output = !input;
    log(LOG_INFO, "Request to init '%s' rtp stream at %p\n", output ? "output" : "input", static_cast<void*>(this));

    // A session started over an open one: the streamers close the old
    // sockets first (never under their wait).
    if (output ? (m_nRtpOut.load() >= 0 || m_nRtcpOut.load() >= 0)
               : (m_nRtpListener.load() >= 0 || m_nRtcpListener.load() >= 0)) {
        if (output) {
            log(LOG_INFO, "Rtp output to '%s' was open, sock %d\n", m_sRemoteHost.c_str(), m_nRtpOut.load());
        } else {
            log(LOG_INFO, "Rtp lstnr '%s' input was open, socket %d\n", m_sName.c_str(), m_nRtpListener.load());
        }
        // Only the half being restarted is closed here. m_bKeepIn is not set, so an old listener
        // pair is really closed and its port is free for the bind that follows.
        CloseSockets(!output, output);
    }

    std::vector<std::string> eventData;
    bool ok = true;
    {
        TarnLockHold hold(m_pSessionLock.get(), 1610);
        m_nSavedLen = 0;
        m_nFillerCount = 0;
        if (m_nAudioPayload != 0) {
            RtpCoderBase* coder = FindCoder(m_nAudioPayload);
            SetCoder(coder);
            if (coder != nullptr) {
                // This size holds for an input session. For an output OpenOutput runs later and
                // replaces it with the size from item 4.
                m_nPacketSize = coder->GetBlockSize();
                log(LOG_INFO, "Set coder '%s' %s for payload %d on '%s'\n", coder->GetName().c_str(),
                    coder->IsPassthrough() ? "passthru" : "", m_nAudioPayload, m_sName.c_str());
            } else {
                log(LOG_INFO, "Coder for payload %d not found\n", m_nAudioPayload);
            }
        } else {
            SetCoder(nullptr);
        }
        int dtmf = atoi(Item(params, 5).c_str());
        if (dtmf == 0) dtmf = atoi(Config("ExpectedDtmfPayload").c_str());
        // The payload type comes from the request, then from ExpectedDtmfPayload, then from the
        // default 77. A 0 in either place means not given, so type 0 cannot be chosen for
        // telephone events.
        m_nDtmfPayload = static_cast<uint8_t>(dtmf == 0 ? 77 : dtmf);

        // A new call's digits start from a clean state; the events of the
        // call before are remembered only to know its late packets. Done
        // before the listener is watched: from then on the streamer reads
        // these as packets come. (Only an input session hears digits.)
        if (input) {
            m_bRecvKnown = false;
            m_nEventSilence = 0;
            // The history and the last event of the old call are copied before both are cleared.
            // Reversing this would lose them, and a late packet of the old call could then count
            // as a new digit.
            m_StaleDtmf = m_DtmfHistory;
            if (m_nLastDtmfTs != 0) m_StaleDtmf.Add(m_nLastDtmfTs);
            m_nStaleDtmfSsrc = m_nLastDtmfSsrc;
            m_nLastDtmfTs = 0;
            m_DtmfHistory = EventHistory();
            OpenInput(params);
            eventData.push_back(m_sLocalHost + ":" + std::to_string(GetLocalRtpPort()));
        } else {
            ok = OpenOutput(params);
        }
        if (!ok) return;
        m_bSessionActive = true;
    }
    // The output streamer is told after the session lock is released: its
    // pass takes the list lock first and a platform's session lock second.
    if (output && m_pStreamerOut != nullptr && m_nRtpOut.load() >= 0) m_pStreamerOut->Activate(this);
    SendRtpEvent(eventData);
    const std::string record = TarnUtils::ToLower(Config("Record"));
    if (record == "true") OpenRecordings(nullptr, false);
    // With "true" each endpoint opens its own recordings when its session starts. With "stereo"
    // only the ClientIn endpoint does, so one call does not open the stereo recording several
    // times.
    if (record == "stereo" && m_nEndpoint == ClassChannel::CLIENT_IN) OpenRecordings(nullptr, true);
}

// Runs under the session lock held by StartSession. It takes over the listeners kept from the last
// session when host and port match, otherwise binds a new RTP and RTCP pair, and then has the
// streamer watch them. A failed bind is only logged, and the session goes on with -1 for that
// socket.
void PlatformRtp::OpenInput(const TarnParameters* params) {
    if (m_pChannel != nullptr) m_pChannel->m_nActivityTime = tarn::plat::Clock::WallSeconds();
    m_sLocalHost = Item(params, 2);
    // 0 lets the system choose; RTCP takes the port above RTP's.
    long long asked = 0;
    // The limit is 65534 rather than 65535 because RTCP uses the next port up, which must still be
    // a valid number.
    const bool valid = TarnUtils::ParseDecimal(Item(params, 3), 0, 65534, asked);
    if (!valid) log(LOG_WARNING, "Refused rtp port '%s'\n", Item(params, 3).c_str());
    m_nLocalPort = static_cast<int>(asked);
    int rtp = -1;
    int rtcp = -1;
    const bool kept = valid && TakeKeptListeners(m_sLocalHost, m_nLocalPort, rtp, rtcp);
    if (!kept) rtp = valid ? OpenListener(m_sLocalHost, m_nLocalPort) : -1;
    if (rtp < 0) log(LOG_WARNING, "Unable to open rtp socket on port %d, old %d\n", m_nLocalPort, -1);
    // A port asked for is the port bound; only the system's choice is asked.
    int port = kept || (rtp >= 0 && m_nLocalPort != 0) ? m_nLocalPort : BoundPort(rtp);
    if (!kept) rtcp = rtp >= 0 ? OpenListener(m_sLocalHost, port + 1) : -1;
    // A free port chosen by the system: take a pair whose RTCP port is free
    // too (another stream's RTP port is never this one's RTCP port).
    for (int attempt = 0; m_nLocalPort == 0 && rtp >= 0 && rtcp < 0 && attempt < 20; ++attempt) {
        // Wrapped in an atomic because CloseSocket takes one; using it rather than a plain close
        // keeps the count of open sockets right.
        std::atomic<int> old{rtp};
        CloseSocket(old);
        rtp = OpenListener(m_sLocalHost, 0);
        port = BoundPort(rtp);
        rtcp = rtp >= 0 ? OpenListener(m_sLocalHost, port + 1) : -1;
    }
    if (rtp >= 0 && rtcp < 0) log(LOG_WARNING, "Unable to open rtcp socket on port %d, old %d\n", port + 1, -1);
    // The port is stored before the socket because GetLocalRtpPort tests the socket first. A
    // thread that sees the new listener then also sees the port that belongs to it.
    m_nRtpListenerPort = rtp >= 0 ? port : 0;
    m_nRtpListener = rtp;
    m_nRtcpListener = rtcp;
    if (m_pStreamer != nullptr) {
        m_pStreamer->Watch(this, rtp, false);
        m_pStreamer->Watch(this, rtcp, true);
    }
    log(LOG_INFO, "Opened rtp/rtcp listeners for '%s' %d-%d/%d-%d at %p, tt %d\n", m_sName.c_str(), port, rtp,
        rtcp >= 0 ? port + 1 : 0, rtcp, static_cast<void*>(this), m_nDtmfPayload);
}

// Called with the session lock held. On success the kept pair passes to the caller through rtp and
// rtcp and the kept fields are emptied. Testing the RTP socket alone is enough, since
// DoCloseInputSockets only keeps complete pairs.
bool PlatformRtp::TakeKeptListeners(const std::string& host, int port, int& rtp, int& rtcp) {
    if (m_nKeptRtp < 0) return false;
    if (port == 0 || port != m_nKeptPort || host != m_sKeptHost) {
        // A pair that does not match is closed at once, before the caller binds. With 4000 and
        // 4001 kept and 4001 requested now, the new bind would otherwise fail on this endpoint's
        // own old socket.
        CloseKeptListeners();
        return false;
    }
    // What the far end of the session before sent since it ended is no
    // part of this one (bounded: a flood does not hold the session up).
    constexpr int kMostDropped = 4096;
    int dropped = 0;
    char scrap[2048];
    for (int socket : {m_nKeptRtp, m_nKeptRtcp}) {
        for (int tries = 0; tries < kMostDropped; ++tries) {
            // Any result from 0 up is a datagram, as UDP allows empty ones. The loop normally ends
            // with the error for an empty queue. Interrupted reads and ICMP reports use up tries
            // as well, so the bound of 4096 per socket holds in those cases too.
            if (recv(socket, scrap, sizeof(scrap), MSG_DONTWAIT) >= 0) {
                ++dropped;
                continue;
            }
            // An ICMP report of the far end before is no datagram: on.
            if (errno != EINTR && errno != ECONNREFUSED && errno != ECONNRESET) break;
        }
    }
    rtp = std::exchange(m_nKeptRtp, -1);
    rtcp = std::exchange(m_nKeptRtcp, -1);
    m_nKeptPort = 0;
    log(LOG_INFO, "Reusing rtp/rtcp listeners %d/%d of port %d, dropped %d datagrams of the session before\n", rtp,
        rtcp, port, dropped);
    return true;
}

// The caller must hold the session lock, which guards the kept fields. Entries already at -1 are
// skipped, so calling it with nothing kept does no harm and does not lower the socket count.
void PlatformRtp::CloseKeptListeners() {
    for (int* socket : {&m_nKeptRtp, &m_nKeptRtcp}) {
        if (*socket < 0) continue;
        close(*socket);
        --TarnUtils::m_nOpenSockets;
        *socket = -1;
    }
    m_nKeptPort = 0;
}

// Runs under the session lock held by StartSession. It records the far end, then borrows the input
// endpoint's sockets or creates its own, and binds a source port if one is configured. A session
// without a usable destination is still accepted: its sockets stay at -1, and StartSession then
// does not activate the output streamer.
bool PlatformRtp::OpenOutput(const TarnParameters* params) {
    if (m_nEndpoint == ClassChannel::SERVER_OUT || m_nEndpoint == ClassChannel::SERVER_IN) m_nAudioPayload = 0;
    m_sRemoteHost = Item(params, 2);
    const std::string block = Item(params, 4).empty() ? "1000" : Item(params, 4);
    m_nPacketSize = atoi(block.c_str());
    int port = 0;
    // Port 65535 is refused although it is valid for RTP, because the far end's RTCP port is taken
    // as one higher.
    const bool validPort = TarnUtils::ParsePort(Item(params, 3), port) && port < 65535;
    m_nRemotePort = port;
    if (m_sRemoteHost != "0.0.0.0" && !validPort) {
        log(LOG_WARNING, "Refused rtp destination port '%s', not sending to '%s'\n", Item(params, 3).c_str(),
            m_sRemoteHost.c_str());
        m_sRemoteHost = "0.0.0.0";
    }
    if (m_sRemoteHost == "0.0.0.0") {
        log(LOG_INFO, "Not initializing rtp out to '%s'\n", m_sRemoteHost.c_str());
        m_nRtpOut = -1;
        m_nRtcpOut = -1;
        return true;
    }
    m_nRemoteRtcpPort = m_nRemotePort + 1;
    m_nLastRtcp = m_nCurTime.load();
    in_addr address{};
    if (!Resolve(m_sRemoteHost, address)) {
        log(LOG_WARNING, "Unable to resolve rtp destination '%s'\n", m_sRemoteHost.c_str());
        return true;
    }
    m_RtpAddr = sockaddr_in{};
    m_RtpAddr.sin_family = AF_INET;
    m_RtpAddr.sin_addr = address;
    m_RtpAddr.sin_port = htons(static_cast<uint16_t>(m_nRemotePort));
    m_RtcpAddr = m_RtpAddr;
    m_RtcpAddr.sin_port = htons(static_cast<uint16_t>(m_nRemoteRtcpPort));

    m_bSharedRtpOut = false;
    m_bSharedRtcpOut = false;
    NewStreamNumbers();

    const std::string bindSource = TarnUtils::ToLower(Config("BindSourcePort"));
    if (!bindSource.empty()) log(LOG_INFO, "Binding source '%s'\n", bindSource.c_str());
    // Unless a source port is configured, the stream leaves from the socket
    // that receives the same far end (the port our SDP names), so relays,
    // SBCs and NATs that latch onto the source send back where we listen.
    // A listener not open yet leaves the stream a socket of its own.
    int rtp = -1;
    int rtcp = -1;
    // Borrowing is allowed when BindSourcePort is empty or "remote". Other values need sockets of
    // their own, since a listener is already bound to its port and cannot be bound again.
    PlatformRtp* in = bindSource.empty() || bindSource == "remote" ? InputSibling() : nullptr;
    // RTP and RTCP are borrowed independently. If the input has an RTP listener but no RTCP one,
    // the stream sends from the shared RTP socket and gets an RTCP socket of its own.
    if (in != nullptr && in->m_nRtpListener.load() >= 0) {
        rtp = in->m_nRtpListener.load();
        m_bSharedRtpOut = true;
        log(LOG_INFO, "Reusing input rtp socket %d\n", rtp);
    }
    if (in != nullptr && in->m_nRtcpListener.load() >= 0) {
        rtcp = in->m_nRtcpListener.load();
        m_bSharedRtcpOut = true;
        log(LOG_INFO, "Reusing input rtcp socket %d\n", rtcp);
    }
    if (!m_bSharedRtpOut.load()) {
        rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (rtp < 0) TarnUtils::GetLastSocketError("Creating output rtp socket - getting rtp socket");
        // Only sockets created here are counted. A borrowed one was counted when the input
        // endpoint opened it, and that endpoint also closes it.
        if (rtp >= 0) ++TarnUtils::m_nOpenSockets;
    }
    if (!m_bSharedRtcpOut.load()) {
        rtcp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (rtcp < 0) TarnUtils::GetLastSocketError("Creating output rtcp socket - getting rtp socket");
        if (rtcp >= 0) ++TarnUtils::m_nOpenSockets;
    }

    bool bindFailed = false;
    if (!bindSource.empty()) {
        // "true" binds the local ports to the same numbers as the far end's. A positive number
        // binds that port for RTP and the next for RTCP, so 5000 gives 5000 and 5001. With other
        // words nothing is bound and the system picks the source port.
        if (bindSource == "true") {
            if (rtp >= 0 && !BindPort(rtp, m_nRemotePort)) bindFailed = true;
            if (rtcp >= 0 && !BindPort(rtcp, m_nRemoteRtcpPort)) bindFailed = true;
        } else if (atoi(bindSource.c_str()) > 0) {
            const int port = atoi(bindSource.c_str());
            log(LOG_INFO, "Binding source port rtp %d\n", port);
            if (rtp >= 0 && !BindPort(rtp, port)) bindFailed = true;
            if (rtcp >= 0 && !BindPort(rtcp, port + 1)) bindFailed = true;
        }
    }
    m_nRtpOut = rtp;
    m_nRtcpOut = rtcp;
    // What was noted about the destination of the former sockets does not apply to the new ones,
    // so both records start empty, as they do after DoCloseOutputSockets.
    m_RtpConnected = Destination();
    m_RtcpConnected = Destination();
    if (bindFailed) {
        log(LOG_WARNING, "Unable to bind source port %d\n", m_nRemotePort);
        TarnUtils::GetLastSocketError("binding equal source port for rtp");
        // Without the configured source port the call is ended rather than continued from some
        // other port. The sockets are already in their fields by now, so the normal end of the
        // session closes them.
        if (m_pChannel != nullptr) m_pChannel->HangupCall(false);
    }
    log(LOG_INFO, "RTP platform out to '%s' to %s rtp-%d %d, rtcp-%d %d, block %d at %p, tt pt %d\n",
        m_sName.c_str(), m_sRemoteHost.c_str(), m_nRemotePort, rtp, m_nRemoteRtcpPort, rtcp, m_nPacketSize,
        static_cast<void*>(this), m_nDtmfPayload);
    return true;
}

// Closes the requested halves and returns when that is done or a wait has timed out. A half with
// no open socket is skipped entirely, so it raises no event either. The caller must not hold the
// session lock, as the closing needs it and may run on another thread.
void PlatformRtp::CloseSockets(bool closeIn, bool closeOut) {
    const long self = tarn::plat::CurrentThreadId();
    const bool in = closeIn && (m_nRtpListener.load() >= 0 || m_nRtcpListener.load() >= 0);
    const bool out = closeOut && (m_nRtpOut.load() >= 0 || m_nRtcpOut.load() >= 0);
    // Any other thread closes the sockets itself, between two passes of
    // their streamers (it holds a streamer's lists while it does). Another
    // streamer asks and waits instead: it holds its own lists.
    bool requestedIn = false;
    if (in) {
        m_bCloseIn = true;
        if (m_pStreamer == nullptr || m_pStreamer->GetThreadId() == self) {
            DoCloseInputSockets();
        } else if (!t_bOnStreamer) {
            m_pStreamer->CloseNow(this);
        } else {
            // The latch is cleared before the request goes out. Clearing it afterwards could wipe
            // out a quick answer, and not clearing it would let the signal of an earlier close end
            // this wait at once.
            m_pInClosed->CleanEvent(1280);
            log(LOG_INFO, "Requested closing of input sockets\n");
            m_pStreamer->RequestClose(this);
            requestedIn = true;
        }
    }
    if (out) {
        m_bCloseOut = true;
        if (m_pStreamerOut == nullptr || m_pStreamerOut->GetThreadId() == self) {
            DoCloseOutputSockets();
        } else if (!t_bOnStreamer) {
            // Held until the end of this block, so that no batch of the output streamer is sending
            // from these sockets while they close.
            std::unique_lock<std::mutex> sends = m_pStreamerOut->HoldSends();
            DoCloseOutputSockets();
        } else {
            m_pOutClosed->CleanEvent(1280);
            log(LOG_INFO, "Requested closing of output sockets\n");
            m_pStreamerOut->Activate(this);
            if (!m_pOutClosed->WaitEvent(1280, nullptr, true)) log(LOG_WARNING, "Timed out closing output stream\n");
            log(LOG_INFO, "Done output\n");
        }
    }
    // The wait for the input comes only after the output has been dealt with, which lets the input
    // streamer close its sockets meanwhile. After a timeout the request still stands, and the
    // sockets close when the streamer gets to it.
    if (requestedIn) {
        if (!m_pInClosed->WaitEvent(1281, nullptr, true)) log(LOG_WARNING, "Timed out closing input stream\n");
        log(LOG_INFO, "Done input\n");
    }
}

// Ends both halves in a fixed order: waiting telephone events, sockets, recordings, coders. The
// recordings close after the sockets so that no packet of the session is still on its way to them.
// It can be called with no session open, as CleanupCall and the destructor may do.
void PlatformRtp::EndSession(const TarnParameters*) {
    log(LOG_INFO, "Ending rtp session\n");
    // Telephone events still waiting in the writer's ring would go out on
    // a closed (or reused) socket: they go with the session.
    if (m_pDtmfWriter != nullptr && m_pDtmfWriter->Purge(this) != 0) m_nPendingDtmfs = 0;
    // A session on an asked port keeps its listeners for the endpoint's
    // next session (the channel's next call uses the same port).
    m_bKeepIn = m_nLocalPort != 0;
    CloseSockets(true, true);
    m_bKeepIn = false;
    CloseRecordingFile(m_pInFile);
    CloseRecordingFile(m_pOutFile);
    CloseRecordingFile(m_pCallFile);
    ForgetCallPartner();
    TarnLockHold hold(m_pSessionLock.get(), 1611);
    FreeCoders();
}

void PlatformRtp::ForgetCallPartner() {
    // The pairing was the finished call's: neither side may write into the
    // other's recording of the next call, nor keep the other from pairing.
    PlatformRtp* partner = m_pCallPartner.exchange(nullptr);
    if (partner == nullptr) return;
    PlatformRtp* self = this;
    // The partner's pointer is cleared only if it still names this endpoint. If the partner has
    // since paired with another one, the comparison fails and the new pairing stays. The expected
    // value has to be a variable, because the call writes into it on failure.
    partner->m_pCallPartner.compare_exchange_strong(self, nullptr);
}

// Takes ownership of the coder; FreeCoders deletes it later. One object may therefore be
// registered under one payload type only, since under two it would be deleted twice.
void PlatformRtp::AddCoder(int payloadType, RtpCoderBase* coder) {
    std::lock_guard<std::mutex> hold(m_CoderMutex);
    RtpCoderBase*& slot = m_CoderMap[payloadType];
    // Adding the same object again must change nothing. Otherwise it would be put on the retired
    // list while still in the map, and FreeCoders would delete it twice.
    if (slot == coder) return;
    // The streamer may be decoding with the one replaced (a 200 after a 183,
    // a re-INVITE): it is freed when the session ends.
    if (slot != nullptr) m_RetiredCoders.push_back(slot);
    slot = coder;
}

// The map keeps ownership, and the mutex is released on return. The pointer stays valid until
// FreeCoders, even if AddCoder replaces the entry meanwhile. An unknown payload type gives null.
RtpCoderBase* PlatformRtp::FindCoder(int payloadType) const {
    std::lock_guard<std::mutex> hold(m_CoderMutex);
    auto found = m_CoderMap.find(payloadType);
    return found != m_CoderMap.end() ? found->second : nullptr;
}

std::string PlatformRtp::CoderNames() const {
    std::lock_guard<std::mutex> hold(m_CoderMutex);
    std::string known;
    for (const auto& entry : m_CoderMap)
        known += std::to_string(entry.first) + "-" +
                 (entry.second != nullptr ? entry.second->GetName() : std::string("none")) + ",";
    return known;
}

void PlatformRtp::FreeCoders() {
    std::lock_guard<std::mutex> hold(m_CoderMutex);
    for (auto& entry : m_CoderMap) delete entry.second;
    m_CoderMap.clear();
    for (RtpCoderBase* coder : m_RetiredCoders) delete coder;
    m_RetiredCoders.clear();
    SetCoder(nullptr);
}

// On the streamer's own thread, or without a streamer, the sockets are closed directly, as waiting
// for oneself would never end. Other threads go through CloseSockets, which coordinates with the
// streamer.
void PlatformRtp::CloseInputSockets() {
    if (m_pStreamer != nullptr && m_pStreamer->GetThreadId() != tarn::plat::CurrentThreadId()) {
        CloseSockets(true, false);
        return;
    }
    DoCloseInputSockets();
}

void PlatformRtp::CloseOutputSockets() {
    if (m_pStreamerOut != nullptr && m_pStreamerOut->GetThreadId() != tarn::plat::CurrentThreadId()) {
        CloseSockets(false, true);
        return;
    }
    DoCloseOutputSockets();
}

// Does the actual closing of the input half, or sets the listeners aside when m_bKeepIn is on.
// Either way an output endpoint that borrowed them loses them first. Locks are taken in the order
// output sends, own session lock, output's session lock.
void PlatformRtp::DoCloseInputSockets() {
    PlatformRtp* out = OutputSibling();
    // The output endpoint may send from these sockets in a batch of its
    // streamer: they close while no batch is under way (the streamer's own
    // thread is between batches when it gets here).
    std::unique_lock<std::mutex> sends;
    RtpStrmOut* streamer = out != nullptr ? out->m_pStreamerOut : nullptr;
    if (streamer != nullptr && (out->m_bSharedRtpOut.load() || out->m_bSharedRtcpOut.load()) &&
        streamer->GetThreadId() != tarn::plat::CurrentThreadId()) {
        sends = streamer->HoldSends();
    }
    {
        TarnLockHold hold(m_pSessionLock.get(), 1620);
        if (out != nullptr) {
            // The input's session lock comes first and the output's second; taking both in the
            // other order elsewhere could deadlock. OpenOutput fits this, since it reads the
            // input's listeners as atomics without taking the input's lock.
            TarnLockHold outHold(out->m_pSessionLock.get(), 1621);
            // Comparing the numbers makes sure that only an output using this very listener is cut
            // off. Clearing its field keeps it from sending on a number that may soon belong to
            // another socket.
            if (out->m_bSharedRtpOut.load() && out->m_nRtpOut.load() == m_nRtpListener.load()) {
                log(LOG_INFO, "Socket peer rtp %s is shared, clearing\n", out->m_sName.c_str());
                out->m_nRtpOut = -1;
                out->m_bSharedRtpOut = false;
            }
            if (out->m_bSharedRtcpOut.load() && out->m_nRtcpOut.load() == m_nRtcpListener.load()) {
                log(LOG_INFO, "Socket peer rtcp %s is shared, clearing\n", out->m_sName.c_str());
                out->m_nRtcpOut = -1;
                out->m_bSharedRtcpOut = false;
            }
        }
        if (m_pStreamer != nullptr) {
            // The sockets leave the wait set while their numbers are still valid. After a close
            // the system may give the same number to an unrelated socket, and removing it then
            // would hit the wrong one.
            m_pStreamer->Unwatch(m_nRtpListener.load());
            m_pStreamer->Unwatch(m_nRtcpListener.load());
        }
        const int rtp = m_nRtpListener.load(), rtcp = m_nRtcpListener.load();
        // Only a complete pair is kept, which lets TakeKeptListeners judge by the RTP socket
        // alone. A single socket is closed normally.
        if (m_bKeepIn.load() && rtp >= 0 && rtcp >= 0) {
            // Out of the wait set now: what comes meanwhile waits in the
            // sockets, and the next session drops it.
            CloseKeptListeners();
            m_nKeptRtp = m_nRtpListener.exchange(-1);
            m_nKeptRtcp = m_nRtcpListener.exchange(-1);
            m_nKeptPort = m_nLocalPort;
            m_sKeptHost = m_sLocalHost;
            log(LOG_INFO, "Kept rtp/rtcp listeners %d/%d of port %d for the next session\n", rtp, rtcp, m_nKeptPort);
        } else {
            CloseSocket(m_nRtpListener);
            CloseSocket(m_nRtcpListener);
            log(LOG_INFO, "Closed socket rtpLstnr %d\n", rtp);
            log(LOG_INFO, "Closed socket rtcpLstnr %d\n", rtcp);
        }
        log(LOG_INFO, "Rtp input session closed\n");
        m_bCloseIn = false;
    }
    // The event before the latch: the waiter may let the channel go.
    SendRtpEvent({"SessionClosed"});
    m_pInClosed->PulseEvent(nullptr, 1620);
}

// Closes the output half and drops the audio run in progress. Unlike the input side it raises no
// event towards the channel and only signals the waiting thread.
void PlatformRtp::DoCloseOutputSockets() {
    {
        TarnLockHold hold(m_pSessionLock.get(), 1620);
        // A socket borrowed from the input endpoint stays open: it is its.
        if (m_bSharedRtcpOut.exchange(false)) {
            log(LOG_INFO, "Socket peer rtcp %s is shared, clearing\n", m_nEndpoint == ClassChannel::SERVER_OUT ? "ServerIn" : "ClientIn");
            m_nRtcpOut = -1;
        }
        if (m_bSharedRtpOut.exchange(false)) {
            log(LOG_INFO, "Socket peer rtp %s is shared, clearing\n", m_nEndpoint == ClassChannel::SERVER_OUT ? "ServerIn" : "ClientIn");
            m_nRtpOut = -1;
        }
        CloseSocket(m_nRtcpOut);
        CloseSocket(m_nRtpOut);
        m_RtpConnected = Destination();
        m_RtcpConnected = Destination();
        m_Run = PlayRun();
        m_pRunAudio.reset();
        log(LOG_INFO, "Rtp output session closed\n");
        m_bCloseOut = false;
    }
    m_pOutClosed->PulseEvent(nullptr, 1620);
}

// Marks the session active, reports it, sets the sample and byte rates and wakes the output
// streamer if there is a socket to send on. Calling it before StartSession sets the rates, but
// then nothing is activated.
void PlatformRtp::StartStreaming(bool raiseEvent) {
    {
        TarnLockHold hold(m_pSessionLock.get(), 1630);
        m_bSessionActive = true;
    }
    if (raiseEvent) SendRtpEvent({"StreamStarted"});
    m_nLastOutMs = 0;
    m_nDataLeft = 0;
    m_bFirstServerData = true;
    int rate = 8000, byteRate = 8000;
    const bool server = m_nEndpoint == ClassChannel::SERVER_IN || m_nEndpoint == ClassChannel::SERVER_OUT;
    RtpCoderBase* coder = GetCoder();
    // Server endpoints run at 8000 for both rates. Client endpoints take them from the coder,
    // where samples and bytes per second can differ. Without a coder PlayRate is used for both, or
    // 8000 if it is 0 or missing.
    if (!server) {
        if (coder != nullptr) {
            rate = coder->GetSampleRate();
            byteRate = coder->GetByteRate();
        } else {
            rate = atoi(Option("Rtp", "PlayRate").c_str());
            if (rate == 0) rate = 8000;
            byteRate = rate;
        }
    }
    m_nByteRate = byteRate;
    m_nRate = rate;
    log(LOG_INFO, "Rtp strm on %s plt at %p, rate %d/%d, audio payload %d, coder '%s'\n", m_sName.c_str(),
        static_cast<void*>(this), rate, byteRate, m_nAudioPayload,
        coder != nullptr ? coder->GetName().c_str() : "none");
    if (m_pStreamerOut != nullptr && m_nRtpOut.load() >= 0) m_pStreamerOut->Activate(this);
}

void PlatformRtp::StopStreaming(bool raiseEvent) {
    {
        TarnLockHold hold(m_pSessionLock.get(), 1640);
        const bool wasActive = m_bSessionActive.exchange(false);
        // The RTCP packet goes out under the session lock, as it needs a stable destination and
        // socket. Since the flag was exchanged just above, a second stop in a row finds the
        // session inactive and sends none.
        if (wasActive && m_nRtcpOut.load() >= 0) SendRtcpPacket(true);
        log(LOG_INFO, "Rtp streaming stopped on %s plt at %p\n", m_sName.c_str(), static_cast<void*>(this));
    }
    if (raiseEvent) SendRtpEvent({"StreamEnded"});
    m_nRate = 0;
    m_nLastOutMs = 0;
    m_nDataLeft = 0;
}

void PlatformRtp::NewStreamNumbers() {
    m_nSsrc = Random32();
    // A 16-bit sequence number; the counter runs on past it and is sent as
    // its low 16 bits.
    const int sequence = static_cast<int>(Random32() & 0xFFFF);
    // The counter is not wrapped at 16 bits. Starting at 65535, the next value is 65536, which
    // goes out as 0, while its distance from m_nSeqStart still counts on correctly.
    m_nSeq = sequence;
    m_nSeqStart = sequence;
    m_nTimestamp = static_cast<int>(Random32());
    m_nOctets = 0;
}

// Sets the rate to 0, as StopStreaming does, but leaves sockets, coders and the play queue
// untouched and raises no event.
void PlatformRtp::Hold() { m_nRate = 0; }

void PlatformRtp::Resume() {
    m_nLastOutMs = 0;
    m_nRate = 8000;
}

// Redirects a running output without reopening its sockets or changing its stream numbers. The
// address must already be resolved; host is stored only as text. RTCP goes to port + 1, so the
// port has to be below 65535.
void PlatformRtp::SetFarAddress(const std::string& host, const in_addr& address, int port) {
    // Every send reads the destination under the session lock.
    TarnLockHold hold(m_pSessionLock.get(), 6801);
    m_nRemotePort = port;
    m_nRemoteRtcpPort = port + 1;
    m_sRemoteHost = host;
    m_RtpAddr.sin_family = AF_INET;
    m_RtpAddr.sin_addr = address;
    m_RtpAddr.sin_port = htons(static_cast<uint16_t>(port));
    m_RtcpAddr = m_RtpAddr;
    m_RtcpAddr.sin_port = htons(static_cast<uint16_t>(port + 1));
}

std::string PlatformRtp::GetRemoteHost() const { return m_sRemoteHost; }

bool PlatformRtp::HasInputSockets() const { return m_nRtpListener.load() >= 0 || m_nRtcpListener.load() >= 0; }

bool PlatformRtp::HasOutputSockets() const { return m_nRtpOut.load() >= 0 || m_nRtcpOut.load() >= 0; }

int PlatformRtp::GetRemotePort() const { return m_nRemotePort; }

// Returns the endpoint to its idle state between calls. The object serves the channel's next call
// as well, so state that belongs to one call must be reset here or it carries over. Listeners on a
// requested port may outlive this, set aside by EndSession.
CRV PlatformRtp::CleanupCall(bool) {
    m_nRate = 0;
    EndSession(nullptr);
    ClearPlayQueue();
    m_nLastInSeq = 0;
    m_nPendingDtmfs = 0;
    m_bFresh = false;
    m_nDataLeft = 0;
    NewStreamNumbers();
    m_nSavedLen = 0;
    m_nFillerCount = 0;
    m_nDtmfDuration = 0;
    m_nAudioPayload = 0;
    m_pPeer = nullptr;
    m_bConference = false;
    m_nHairpinDtmfTs = 0;
    m_HairpinHistory = EventHistory();
    m_bHairpinEnded = false;
    CloseRecordingFile(m_pInFile);
    CloseRecordingFile(m_pOutFile);
    CloseRecordingFile(m_pCallFile);
    int removed = 0;
    {
        TarnLockHold hold(m_pCallLock.get(), 6422);
        for (ClassPlayElement* element : m_CallQueue) {
            ClassPlayElement::Delete(element, 6422);
            ++removed;
        }
        m_CallQueue.clear();
    }
    log(LOG_INFO, "Cleaned up rtp platform at %p, %d re\n", static_cast<void*>(this), removed);
    return CRV_OK;
}

// ---------------------------------------------------------------------------
// Play queue

void PlatformRtp::AddPlayElement(ClassPlayElement* element) {
    if (element == nullptr) return;
    if (element->IsLast() && m_pChannel != nullptr) {
        PlatformRtp* out = Sibling(ClassChannel::CLIENT_OUT);
        PlatformBaseMedia* media = m_pChannel->GetMedia();
        const bool streaming = out != nullptr && out->IsStreaming();
        const bool conference = media != nullptr && media->m_bConference.load();
        // With no client output streaming and no conference, the terminator would never be reached
        // by a sender and the channel would wait in vain for the end of the play. So completion is
        // reported at once, as a file play if the element has a length and as a plain play
        // otherwise.
        if (!streaming && !conference) {
            std::vector<std::string> items = {"1", "Vesk not participating"};
            m_pChannel->ProcessEvent(element->GetLength() != 0 ? CE_PLAY_FILE_DONE : CE_PLAY_DONE, &items);
            ClassPlayElement::Delete(element, 2859);
            return;
        }
    }
    const int64_t started = tarn::plat::Clock::MonoMillis();
    // Once queued the element is the queue's (a streamer may take it at once).
    const bool last = element->IsLast();
    const long long serial = static_cast<long long>(element->GetSerial());
    {
        TarnLockHold hold(m_pPlayLock.get(), 2859);
        m_PlayQueue.push_back(element);
        // Changed under the play lock together with the list, but readable without it. Senders use
        // it to notice an empty queue without taking the lock.
        ++m_nPlayQueued;
    }
    // An output endpoint waiting for data is served at once.
    if (m_bOutIdle.exchange(false) && m_pStreamerOut != nullptr) m_pStreamerOut->Activate(this);
    if (last) {
        log(LOG_INFO, "Added play terminator, block %lld\n", serial);
    } else if (tarn::plat::Clock::MonoMillis() - started > 2000) {
        log(LOG_WARNING, "Added play element, block #%lld, took %d sec\n", serial,
            static_cast<int>((tarn::plat::Clock::MonoMillis() - started) / 1000));
    }
    m_nSilenceOnset = 0;
}

int PlatformRtp::GetPlayQueueSize() {
    TarnLockHold hold(m_pPlayLock.get(), 2860);
    return static_cast<int>(m_PlayQueue.size());
}

bool PlatformRtp::IsPlayQueueEmpty() { return m_nPlayQueued.load() == 0; }

// The list is emptied under the lock, but the elements are deleted after its release, so a long
// queue does not hold up producers or the streamer.
void PlatformRtp::ClearPlayQueue() {
    log(LOG_VERBOSE, "Clearing play queue at %p\n", static_cast<void*>(this));
    std::list<ClassPlayElement*> taken;
    {
        TarnLockHold hold(m_pPlayLock.get(), 3459);
        taken.swap(m_PlayQueue);
        m_nPlayQueued = 0;
        // Lets TakePlayPiece notice that the run it is working through came from a queue that has
        // since been cleared. It is raised under the play lock, so a run taken under that lock
        // carries the number that fits it.
        m_nPlayEpoch.fetch_add(1, std::memory_order_release);
    }
    for (ClassPlayElement* element : taken) ClassPlayElement::Delete(element, 3459);
    log(LOG_VERBOSE, "Cleared play queue at %p - %d elements\n", static_cast<void*>(this),
        static_cast<int>(taken.size()));
}

void PlatformRtp::PrintPlayQueue() {
    TarnLockHold hold(m_pPlayLock.get(), 3460);
    if (m_PlayQueue.empty()) {
        log(LOG_WARNING, "Play queue is empty\n");
        return;
    }
    for (ClassPlayElement* element : m_PlayQueue) {
        log(LOG_WARNING, "Play queue element #%lld, len %d last %ld\n", static_cast<long long>(element->GetSerial()),
            element->GetLength(), static_cast<long>(element->IsLast()));
    }
}

// Hands out the audio of the queue's front element in pieces while taking the play lock only once
// per run. A run of 400 bytes with pieces of 160 gives 160, 160 and 80, and the fourth call takes
// a new run. The pointer is valid until the next call. m_Run itself has no lock, so only one
// thread may take pieces at a time.
bool PlatformRtp::TakePlayPiece(const char*& data, int& length) {
    // A run of a queue cleared since is not played on.
    if (m_Run.left > 0 && m_Run.epoch != m_nPlayEpoch.load(std::memory_order_acquire)) m_Run.left = 0;
    if (m_Run.left == 0) {
        // The caller is done with the last piece of the run before (a
        // stream that took none does not look at the audio's line).
        if (m_Run.piece != 0) {
            m_Run = PlayRun();
            m_pRunAudio.reset();
        }
        if (m_nPlayQueued.load() == 0) return false;
        TarnLockHold hold(m_pPlayLock.get(), 3462);
        if (m_PlayQueue.empty()) return false;
        PlayRun run;
        if (!m_PlayQueue.front()->TakeRun(run.at, run.left, run.piece, m_pRunAudio)) return false;
        // Relaxed order is enough here, because the number only changes under the play lock, which
        // is held at this point.
        run.epoch = m_nPlayEpoch.load(std::memory_order_relaxed);
        m_Run = run;
    }
    data = m_Run.at;
    length = static_cast<int>(std::min<size_t>(static_cast<size_t>(m_Run.piece), m_Run.left));
    m_Run.at += length;
    m_Run.left -= static_cast<size_t>(length);
    return true;
}

// With pop the caller becomes the owner and must delete the element. Without it the element stays
// in the queue, and the pointer is good only until someone pops or clears it. An empty queue gives
// null.
ClassPlayElement* PlatformRtp::GetPlayElement(bool pop) {
    if (m_nPlayQueued.load() == 0) return nullptr;
    TarnLockHold hold(m_pPlayLock.get(), 3461);
    if (m_PlayQueue.empty()) return nullptr;
    ClassPlayElement* head = m_PlayQueue.front();
    if (pop) {
        m_PlayQueue.pop_front();
        --m_nPlayQueued;
    }
    return head;
}

std::string PlatformRtp::GetPlayElementOrigin() {
    TarnLockHold hold(m_pPlayLock.get(), 5677);
    return m_PlayQueue.empty() ? std::string("empty queue") : m_PlayQueue.front()->GetOrigin();
}

// ---------------------------------------------------------------------------
// The factory

extern "C" PlatformBase* CreateObject(ClassChannel* channel, PlatformBaseCc*& callControl,
                                      PlatformBaseMedia*& media) {
    PlatformRtp* platform = new (std::nothrow) PlatformRtp(channel, callControl, media);
    if (platform == nullptr && g_class != nullptr && g_class->GetLog() != nullptr) {
        g_class->GetLog()->log(LOG_ERROR, "Unable to create PlatformRtp object\n");
    }
    return platform;
}
