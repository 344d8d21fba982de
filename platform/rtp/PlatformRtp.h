// The RTP media platform of one endpoint of a channel of the channel layer
// (ClientIn, ClientOut, ServerIn or ServerOut): its UDP sockets, the coders
// negotiated for it, its play queue, its recordings and its RTP counters.
//
// Threads: the channel threads (sessions, streaming, play queue, commands),
// the input streamer of the endpoint (the receive path, closing the input
// sockets), the output streamer (paced output, RTCP, closing the output
// sockets) and the telephone-event writer. Sockets are closed only by the
// streamer that waits on them, on request (a close flag and a latch).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "LogLevel.h"
#include "MediawireApi.h"
#include "PlatformBaseCc.h"
#include "PlatformBaseMedia.h"
#include "TarnLock.h"
#include "TarnRecordingFile.h"

class ClassPlayElement;
class DtmfWriter;
class PlatformRtpProbe;
class RtpCoderBase;
class RtpStrm;
class RtpStrmOut;
class TarnParameters;

// The runtime's seconds-and-milliseconds record handed to StreamOut.
struct RtpTime {
    long time = 0;
    unsigned short millitm = 0;
};

class MEDIAWIRE_API PlatformRtp : public PlatformBaseMedia {
    // The platform's own threads work on its state; the tests look at it.
    friend class RtpStrm;
    friend class RtpStrmOut;
    friend class DtmfWriter;
    friend class PlatformRtpProbe;

    // First, beside the hot fields below: the endpoint and its channel
    // (fixed for the object's life; the channel's number too).
    int m_nEndpoint = -1;
    int m_nChannelNumber = 0;
    ClassChannel* const m_pOwner;
    // An output socket borrowed from the input endpoint that receives the
    // same far end (ClientIn for ClientOut, ServerIn for ServerOut): the
    // stream leaves from the port its SDP names (symmetric RTP).
    std::atomic<bool> m_bSharedRtpOut{false};
    std::atomic<bool> m_bSharedRtcpOut{false};
    // This endpoint's stream (RFC 3550 8.1): drawn at random for every
    // output session.
    std::atomic<uint32_t> m_nSsrc{0};

public:
    static const char* Version;

    // The layer's factory calls it: fills the media slot with this object
    // and clears the call-control slot.
    PlatformRtp(ClassChannel* channel, PlatformBaseCc*& callControl, PlatformBaseMedia*& media);
    ~PlatformRtp() override;

    // ---- Media face ----
    CRV StartPlay(const std::string& name, std::list<ClassPlayElement*>* list, TarnLock* lock) override;
    CRV StartRecord(TarnParameters* params) override;
    int PlayTone(const char* digits, const char* where) override;
    int WriteData(const char* data, int length) override;
    virtual int WriteData(const char* data, int length, bool filler);
    CRV Rtp(const TarnParameters* params) override;
    ClassPlayElement* GetPlayElement(bool pop) override;
    std::string GetPlayElementOrigin() override;

    // ---- PlatformBase face ----
    std::string GetAsString() override;
    const char* GetVersion() override;
    long GetLastActivityTime() override;
    CRV PeekAtRequest(ClassClientRequest request, int value, TarnParameters* params) override;
    CRV CleanupCall(bool flag) override;
    // Ends the session and leaves the streamers: no thread of the platform
    // touches the channel afterwards.
    void RequestStop() override;
    void ExecutePlatformCmd(const std::vector<std::string>& words) override;

    // ---- Sessions ----
    // Items: 0 operation, 1 endpoint name, 2 host, 3 port, 4 block size,
    // 5 telephone-event payload type (optional).
    void StartSession(const TarnParameters* params);
    void EndSession(const TarnParameters* params);
    // Closes the input (output) sockets: at once on the streamer that waits
    // on them, from any other thread through that streamer (never under
    // its wait).
    void CloseInputSockets();
    void CloseOutputSockets();
    // An input (output) socket is open: its RTP or its RTCP one.
    bool HasInputSockets() const;
    bool HasOutputSockets() const;
    void StartStreaming(bool raiseEvent);
    void StopStreaming(bool raiseEvent);

    // ---- Play queue ----
    void AddPlayElement(ClassPlayElement* element);
    int GetPlayQueueSize();
    bool IsPlayQueueEmpty();
    void ClearPlayQueue();
    void PrintPlayQueue();
    // The next piece of the queue's first element when that element plays
    // shared audio in pieces (the element stays queued with its last
    // piece); false when the first element is to be taken whole. The
    // output streamer's own: the piece stays valid until its next call.
    bool TakePlayPiece(const char*& data, int& length);

    // ---- Wire ----
    void SendRtpPacket(const char* data, int length, bool filler);
    void SendPacket(const char* data, unsigned length, bool rtcp);
    void SendRtcpPacket(bool bye);
    // Queues one telephone event (RFC 4733); the events of the endpoint go
    // out one after the other.
    void SendDtmfPacket(int event);
    // One packet of a telephone event: its bytes (the sequence number and
    // the timestamp are written as it goes out) and its writer step from
    // the event's first packet.
    struct DtmfPacket {
        char bytes[16];
        int step;
    };
    std::vector<DtmfPacket> BuildDtmfEvent(int event) const;
    // How far one event moves the stream's timestamp.
    uint32_t GetDtmfSpan() const;
    // Writer steps between an event's packets (and after its last one).
    static int GetDtmfStepSlots();
    // Sends one datagram on the RTP (or RTCP) output socket to its
    // destination; the caller holds the session lock and read the socket
    // under it. The socket is connected to the destination (a connected
    // socket's send skips the route lookup), again when the destination
    // changes; a socket borrowed from ClientIn is not (it listens too).
    ssize_t SendLocked(int socket, bool rtcp, const char* data, size_t length);
    // The input endpoint whose listeners an output endpoint sends from
    // (ClientIn of ClientOut, ServerIn of ServerOut), and the other way
    // round; null for none.
    PlatformRtp* InputSibling() const;
    PlatformRtp* OutputSibling() const;
    // A datagram of a send batch (RtpSendBatch) went with this result (bytes
    // sent or a negative error number): a failed one goes once more, as in
    // SendLocked, and a second failure is logged.
    // to: where it went when the socket is not connected (null otherwise).
    void SentInBatch(int socket, const char* data, size_t length, int result, const sockaddr_in* to);

    // ---- Pacing ----
    void StreamOut(const RtpTime& now);
    void ManageLoss(char* data, int length, bool filler);
    // This endpoint is padded with silence now (its setting, no telephone
    // events waiting, no hairpin peer).
    bool PadsSilence() const;
    // ClientOut of a channel that plays: an empty queue is noticed (silence
    // onset, drained, runaway) on the output steps.
    bool WatchesPlay() const;

    // ---- Input ----
    // Reads one datagram from the RTP (or RTCP) listener and handles it.
    static void RtpEventHandler(PlatformRtp* platform, bool rtcp);
    // One received datagram (what RtpEventHandler does after the read).
    void HandlePacket(char* packet, int length, bool rtcp);
    bool Hairpin(int payloadType, char* packet, int length);
    void HandleLoss(const char* packet);
    // The audio that went missing before this packet (bytes of 8 kHz audio),
    // by the stream's own timestamps and never more than the real time
    // since the packet before; 0 for a first packet, a new source, a late
    // packet or coded audio that is recorded as it is.
    int ReceivedGap(const unsigned char* packet, int payloadLength);
    void HandleIncomingData(const char* data, int length, int payloadType);

    // ---- Recordings ----
    // Opens the endpoint's recordings (call: the two-channel one) and names
    // the endpoint's in name. A recording's file is made with its first
    // audio; one named here is made at its end all the same (an empty
    // recording) when no audio came.
    void OpenRecordingFiles(std::string& name, bool call);
    // An event's growing duration as silence in a recording (its growth
    // only); the input recording's silence never runs more than a second
    // ahead of the real time since the recording opened.
    void AddSilenceToRecording(unsigned duration, bool input);
    void AddToCallRecording(const char* data, int length);
    void CloseRecordingFile(std::atomic<TarnRecordingFile*>& file);

    // ---- Speech detection and call analysis ----
    bool IsTalking(const unsigned char* samples, int count);
    void DoCallAnalysis(const unsigned char* samples, int count);
    void DoCallAnalysisFinalSilence(int length);
    void DoCallAnalysisCallStart();

    // ---- Telephone-event statistics ----
    void AddTtDistr();
    void PrintTtDistr();

    // ---- Identity ----
    // ClassChannel::CLIENT_IN .. SERVER_OUT, -1 in no slot.
    int GetEndpoint() const { return m_nEndpoint; }
    const std::string& GetName() const { return m_sName; }
    uint32_t GetSsrc() const { return m_nSsrc.load(std::memory_order_relaxed); }
    // The channel's number (0 without a channel).
    int GetChannelNumber() const { return m_nChannelNumber; }
    PlatformRtp* Sibling(int endpoint) const;
    bool IsStreaming() const { return m_nRate.load() != 0; }
    // The RTP listener's port (0 when closed), for tests and the SIP side.
    int GetLocalRtpPort() const;
    int GetPendingDtmfs() const { return m_nPendingDtmfs.load(); }
    int GetDataLeft() const { return m_nDataLeft; }
    uint16_t GetLastInSeq() const { return m_nLastInSeq; }

    // Asks the processor to fetch what a packet of this endpoint reads
    // (a streamer calls it for the next endpoints it will serve, so their
    // memory arrives while it sends or reads for this one): its own fields,
    // second, its channel and its session lock; third (received audio),
    // the endpoint it may relay to and the channel's media platform (the
    // data hook's context is set by other threads: not read ahead).
    void Prefetch() const;
    void PrefetchChannel() const;
    void PrefetchRelay() const;
    // An output step reads of its channel only the play state (and takes
    // the session lock to send).
    void PrefetchOutputChannel() const;

    // Raises event 38 with the endpoint name in front of items.
    void SendRtpEvent(std::vector<std::string> items);

    // ---- A call's changes of the output (the SIP platform's re-INVITEs) ----
    // Holds the output (rate 0: nothing is sent), and resumes it at 8000
    // bytes a second, the pacing clock starting afresh.
    void Hold();
    void Resume();
    // The far end moved: RTP to address (host's text) and port, RTCP to the
    // port above; under the session lock, as every send reads them.
    void SetFarAddress(const std::string& host, const in_addr& address, int port);
    std::string GetRemoteHost() const;
    int GetRemotePort() const;

    // ---- What the SIP platform and the simulator negotiate and pair ----
    // Telephone events, audio and comfort noise: their payload types.
    uint8_t GetDtmfPayload() const { return m_nDtmfPayload; }
    uint8_t GetAudioPayload() const { return m_nAudioPayload; }
    uint8_t GetCnPayload() const { return m_nCnPayload; }
    void SetDtmfPayload(uint8_t payloadType) { m_nDtmfPayload = payloadType; }
    void SetAudioPayload(uint8_t payloadType) { m_nAudioPayload = payloadType; }
    void SetCnPayload(uint8_t payloadType) { m_nCnPayload = payloadType; }
    // The coder of the audio payload now (null: sent as given). The input
    // streamer changes it when the peer's payload type changes; the call's
    // own threads read it while that goes on, so a caller reads it once.
    RtpCoderBase* GetCoder() const { return m_pCoder.load(std::memory_order_acquire); }
    // The coders negotiated for this endpoint, by payload type: the platform
    // owns them (EndSession frees them). A coder already under that payload
    // type (a 200 after a 183, a re-INVITE) is replaced; the streamer may
    // still be decoding with it, so it is freed when the session ends.
    void AddCoder(int payloadType, RtpCoderBase* coder);
    // The coder under a payload type (null for none).
    RtpCoderBase* FindCoder(int payloadType) const;
    // The hairpin peer: another channel's endpoint this one relays to.
    PlatformRtp* GetPeer() const { return m_pPeer.load(); }
    void SetPeer(PlatformRtp* peer) { m_pPeer = peer; }

    // ---- Process-wide ----
    // The input and output streamers (for the load programs' CPU figures
    // and the tests).
    static const std::vector<RtpStrm*>& GetStreamers() { return m_Streamers; }
    static const std::vector<RtpStrmOut*>& GetStreamersOut() { return m_StreamersOut; }

private:
    // Telephone events, audio and comfort noise: their payload types.
    uint8_t m_nDtmfPayload = 0;
    uint8_t m_nAudioPayload = 0;
    uint8_t m_nCnPayload = 13;
    // Flags of the rest of the endpoint, in the bytes the payload types
    // leave before the next pointer: told with their fields below (the
    // received stream's, the kept listeners' and the hairpin relay's).
    std::atomic<bool> m_bFirstServerData{false};
    bool m_bRecvKnown = false;
    bool m_bFresh = true;
    std::atomic<bool> m_bKeepIn{false};
    bool m_bHairpinEnded = false;
    // The coder of the audio payload (none: sent as given).
    // Read through GetCoder (once per use), written through SetCoder.
    std::atomic<RtpCoderBase*> m_pCoder{nullptr};
    // Makes coder the coder of the audio payload (see GetCoder).
    void SetCoder(RtpCoderBase* coder) { m_pCoder.store(coder, std::memory_order_release); }
    // The hairpin peer (another channel's endpoint this one relays to).
    std::atomic<PlatformRtp*> m_pPeer{nullptr};
    // (And m_CoderMap, at the end: it is read only when the coder changes.)

    static std::vector<RtpStrm*> m_Streamers;
    static std::vector<RtpStrmOut*> m_StreamersOut;

public:
    // Forgets the settings read once per process (tests read them again).
    static void ResetProcessSettings();

private:
    // ---- Per-endpoint state ----
    // What a packet sent or received reads comes first, together: a packet
    // of one of thousands of streams touches few cache lines (declared in
    // that order below).
    std::atomic<int> m_nRtpListener{-1};
    std::atomic<int> m_nRtcpListener{-1};
    std::atomic<int> m_nRtpOut{-1};
    std::atomic<int> m_nRtcpOut{-1};
    // Written by the output streamer, the telephone-event scheduling and
    // the hairpin relay of a peer: atomic. Each stream starts them at
    // random (NewStreamNumbers).
    std::atomic<int> m_nSeq{0};
    std::atomic<int> m_nTimestamp{1};
    // Payload bytes sent (the sender report's octet count).
    std::atomic<uint32_t> m_nOctets{0};
    std::atomic<int> m_nDataLeft{0};
    std::atomic<int> m_nLastOutMs{0};
    // Elements in the play queue, written under the play lock: the output
    // steps look at it without taking the lock.
    std::atomic<int> m_nPlayQueued{0};
    // Moves on (under the play lock) each time the queue is cleared: a run
    // taken before is let go.
    std::atomic<uint32_t> m_nPlayEpoch{0};
    int m_nPacketSize = 500;
    // The pieces the output plays from shared audio, taken from the first
    // element all at once (TakePlayPiece): a packet then takes no lock and
    // touches neither the queue nor the element. The output streamer's own
    // (and DoCloseOutputSockets', which runs while no step does).
    struct PlayRun {
        const char* at = nullptr;
        size_t left = 0;
        int piece = 0;
        uint32_t epoch = 0;
    };
    PlayRun m_Run;
    std::atomic<int> m_nPendingDtmfs{0};
    // The telephone-event writer holds a lane of this platform (set and
    // cleared under the writer's lock): a session that sent no event ends
    // without taking that lock of the whole process.
    std::atomic<bool> m_bDtmfLane{false};
    std::atomic<long> m_nLastRtcp{0};
    std::atomic<long> m_nSilenceOnset{0};
    sockaddr_in m_RtpAddr{};
    // What an output socket is connected to (under the session lock; reset
    // when its socket is opened or closed).
    struct Destination {
        sockaddr_in address{};
        bool known = false;      // connect was tried for this address
        bool connected = false;  // and succeeded
    };
    Destination m_RtpConnected;
    Destination m_RtcpConnected;
    std::atomic<bool> m_bSessionActive{false};
    std::atomic<bool> m_bCloseIn{false};
    std::atomic<bool> m_bCloseOut{false};
    // No step is due until a block is queued: queueing one activates it.
    std::atomic<bool> m_bOutIdle{false};
    uint16_t m_nLastInSeq = 0;
    // The recordings (written in blocks; owned here: made by
    // OpenRecording, freed by CloseRecordingFile).
    std::atomic<TarnRecordingFile*> m_pOutFile{nullptr};
    std::atomic<TarnRecordingFile*> m_pInFile{nullptr};
    std::atomic<TarnRecordingFile*> m_pCallFile{nullptr};
    std::atomic<PlatformRtp*> m_pCallPartner{nullptr};
    std::unique_ptr<TarnLock> m_pSessionLock;
    std::unique_ptr<char[]> m_pSavedSpeech;
    // The output streamer's schedule of this endpoint (under its list
    // lock): the next step's due time (0 = none), and the moment of the
    // last step that sent its stream (long ago until there is one).
    static constexpr int64_t kNoStep = INT64_MIN / 2;
    int64_t m_nOutDue = 0;
    int64_t m_nOutStreamed = kNoStep;
    // The rest: sessions, queues, recordings, telephone events.
    // The stream's first sequence number (the sender report counts from it).
    std::atomic<int> m_nSeqStart{0};
    int m_nRemotePort = 0;
    int m_nRemoteRtcpPort = 0;
    int m_nLocalPort = 0;
    std::string m_sRemoteHost;
    // The port m_nRtpListener is bound to (read without asking the system).
    std::atomic<int> m_nRtpListenerPort{0};
    sockaddr_in m_RtcpAddr{};
    uint32_t m_nLastDtmfTs = 156581745;
    std::string m_sLocalHost;
    std::list<ClassPlayElement*> m_PlayQueue;
    std::unique_ptr<TarnLock> m_pPlayLock;
    // The audio m_Run plays from (kept alive while it does).
    std::shared_ptr<const std::vector<char>> m_pRunAudio;
    // The received audio stream as the input streamer saw it: the timestamp
    // due next, its source, when the last packet came (process clock), the
    // silence owed before the block being handled, and the silence events
    // wrote into the input recording since the last audio block (whether
    // it saw one yet: m_bRecvKnown, with the flags at the top).
    uint32_t m_nRecvNextTs = 0;
    uint32_t m_nRecvSsrc = 0;
    int64_t m_nRecvUs = 0;
    int m_nGapBytes = 0;
    unsigned m_nEventSilence = 0;
    // The input recording's time line: when it opened (process clock) and
    // the bytes it holds.
    std::atomic<int64_t> m_nInOpenedUs{0};
    std::atomic<int64_t> m_nInBytes{0};
    // The timestamp of the event going out (the telephone-event writer's).
    uint32_t m_nDtmfOutTs = 0;
    unsigned m_nDtmfDuration = 0;
    std::string m_sName;
    std::unique_ptr<TarnLock> m_pInClosed;
    std::unique_ptr<TarnLock> m_pOutClosed;
    // The listeners a session on an asked port leaves open for the
    // endpoint's next session on that port (a channel's calls use one
    // port): out of the input streamer's wait while kept, under the session
    // lock. m_bKeepIn (with the flags at the top) asks the close of the
    // input sockets to keep them.
    int m_nKeptRtp = -1;
    int m_nKeptRtcp = -1;
    int m_nKeptPort = 0;
    int m_nTtRepeat = 0;
    std::string m_sKeptHost;
    long m_nCreated = 0;
    std::string m_sRecordName;
    int m_nFillerCount = 0;
    int m_nSavedLen = 0;
    std::unique_ptr<char[]> m_pInterleave;  // the call recording's stereo pairs, made with its first block
    std::list<ClassPlayElement*> m_CallQueue;
    std::unique_ptr<TarnLock> m_pCallLock;
    // Timestamps of the events received before the current one: a packet
    // carrying one of them is a late packet of an event already reported.
    struct EventHistory {
        uint32_t recent[4] = {};
        int next = 0;
        bool Has(uint32_t timestamp) const {
            for (uint32_t seen : recent)
                if (seen != 0 && seen == timestamp) return true;
            return false;
        }
        void Add(uint32_t timestamp) {
            recent[next] = timestamp;
            next = (next + 1) % 4;
        }
    };
    EventHistory m_DtmfHistory;
    // The source of the events heard last, and the events of the session
    // before this one with their source: a packet of one of them without
    // the marker is a late packet of the call before.
    uint32_t m_nLastDtmfSsrc = 0;
    EventHistory m_StaleDtmf;
    uint32_t m_nStaleDtmfSsrc = 0;
    EventHistory m_HairpinHistory;
    // The hairpin relay's own view of the telephone event it relays.
    uint32_t m_nHairpinDtmfTs = 0;
    uint32_t m_nHairpinOutTs = 0;

    // ---- Process-wide ----
    static TarnLock* m_pStrmCreateLock;
    static DtmfWriter* m_pDtmfWriter;
    static std::atomic<int> m_nLowMark;
    static std::atomic<int> m_nHighMark;
    static std::atomic<int> m_nSilenceMark;
    static std::atomic<bool> m_bLogAudio;
    static std::atomic<long> m_nCurTime;
    // Set on the streamers' threads: one of them never holds its own lists
    // while it takes another's.
    static thread_local bool t_bOnStreamer;
    static std::map<int, int> m_OutHist;
    static TarnLock* m_pOutHistLock;
    static std::atomic<unsigned> m_TtHist[15];
    static std::atomic<unsigned> m_nStatLoss;
    static std::atomic<unsigned> m_nStatLosses;
    static std::atomic<unsigned> m_nStatSwap;
    static std::atomic<unsigned> m_nStatDupl;

    // Settings read once per process (first platform).
    static int m_nRecoverLoss;
    static int m_nPadSilence;  // bit 1 client, bit 2 server
    static int m_nInitialDelay;
    static bool m_bRecogHairpin;
    static int m_nDtmfPacketDuration;
    static int m_nNumDtmfPackets;
    static bool m_bUseMarker;
    static int m_nThresholdSd;
    static bool m_bDebugSd;

    // A new outgoing stream (RFC 3550 5.1, 8.1): its SSRC, first sequence
    // number and first timestamp drawn at random, its sender counts from 0.
    void NewStreamNumbers();
    // "RTP out error" for a datagram that did not go.
    void LogSendError(ssize_t sent, size_t length, int error, int socket);
    void ReadSettings();
    // The packet interval of telephone events: `ms` on the writer's steps,
    // within the ring's reach for `packets` packets.
    int FitDtmfPacketDuration(int ms, int packets);
    void JoinStreamers();
    void LeaveStreamers();
    void log(LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    bool LogOn(LogLevel level) const;
    std::string Config(const std::string& key) const;
    std::string Option(const std::string& section, const std::string& key) const;
    // Has the streamers close the sockets and waits for them.
    void CloseSockets(bool in, bool out);
    void ForgetCallPartner();
    void DoCloseInputSockets();
    void DoCloseOutputSockets();
    void OpenInput(const TarnParameters* params);
    // The kept listeners for a session on host and port, drained of what
    // came since the session before (a late packet of the last call is not
    // this call's); false, and they are closed, for another port.
    bool TakeKeptListeners(const std::string& host, int port, int& rtp, int& rtcp);
    void CloseKeptListeners();
    bool OpenOutput(const TarnParameters* params);
    void HandleDtmfPacket(const char* packet, int length);
    bool RelayDtmf(PlatformRtp* peer, char* packet, int length);
    void ReportDigit(int code, bool forward);
    void ReportPlayEnd(ClassPlayElement* terminator);
    void PadSilence();
    std::string RecordingPath(const std::string& prefix, bool withCoder) const;
    TarnRecordingFile* OpenRecording(const std::string& prefix, std::string& name, bool keepEmpty);
    // OpenRecordingFiles; without a name (the session's Record setting) a
    // recording that gets no audio leaves no file.
    void OpenRecordings(std::string* name, bool call);
    void WriteRecording(std::atomic<TarnRecordingFile*>& file, const char* data, int length);
    // Silence into the input recording, within what real time allows; the
    // bytes written.
    unsigned WriteInputSilence(unsigned bytes);
    void WriteInterleaved(TarnRecordingFile* file, const char* left, const char* right, int length);

    ClassChannel* Channel() const { return m_pChannel; }

    // Guards the recording files (opened and closed on channel threads,
    // written by the streamers).
    std::mutex m_FileMutex;
    RtpStrm* m_pStreamer = nullptr;
    RtpStrmOut* m_pStreamerOut = nullptr;

    // "payload-name," for each coder (a warning's text).
    std::string CoderNames() const;
    // Frees every coder (the session's end, the platform's).
    void FreeCoders();

    // The coders negotiated for this endpoint, by payload type (AddCoder);
    // owned here (EndSession deletes them). The signalling adds them while
    // the streamer looks them up: the map is under its own lock.
    mutable std::mutex m_CoderMutex;
    std::map<int, RtpCoderBase*> m_CoderMap;
    std::vector<RtpCoderBase*> m_RetiredCoders;  // replaced, kept until the session ends
};

// The factory the layer calls ("CreateObject").
extern "C" MEDIAWIRE_API PlatformBase* CreateObject(ClassChannel* channel, PlatformBaseCc*& callControl,
                                                    PlatformBaseMedia*& media);
