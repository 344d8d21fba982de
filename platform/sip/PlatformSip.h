// The SIP call platform of one channel of the channel layer: its dialog,
// its templates and tokens, the process-wide call table and the handlers of
// the dialog state machine. Created by the layer through CreateObject;
// the layer owns it and deletes it through the virtual destructor.
//
// Every dialog change runs on the channel's own thread: receivers queue
// packets for it (HandlePacket), and the timer and the retransmitter post
// their work to it. What receivers answer on their own (481, 501, 489, an
// ACK and BYE for a stray 2xx) is sent statelessly, touching no platform.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CallwireApi.h"
#include "PlatformBaseCc.h"
#include "PlatformBaseMedia.h"
#include "SipConference.h"
#include "SipDialog.h"
#include "SipEndedCalls.h"
#include "SipEvent.h"
#include "SipMessage.h"
#include "SipPromptCache.h"
#include "SipState.h"

class ClassInstance;
class ClassPlayElement;
class PlatformRtp;
class SipPacketDescriptor;
class SipRetransmitter;
class TarnLock;
class TarnLog;
class TarnTimer;
class TcpClient;
class TcpHandler;
class UdpHandler;

class CALLWIRE_API PlatformSip : public PlatformBaseCc, public PlatformBaseMedia {
public:
    // A transition handler: the received message (as read where it entered),
    // its sender and its event.
    typedef void (PlatformSip::*Handler)(const SipMessage& packet, const std::string& source, const SipEvent& event);

    PlatformSip(ClassChannel* channel, PlatformBaseCc*& callControl, PlatformBaseMedia*& media);
    ~PlatformSip() override;

    // ---- PlatformBaseCc ----
    CRV WaitCall() override;
    CRV AnswerCall(TarnParameters* params) override;
    CRV HangupCall(bool flag) override;
    CRV RejectCall(TarnParameters* params) override;
    CRV MakeCall(TarnParameters* params) override;
    CRV Transfer(TarnParameters* params) override;
    long GetCurrentCallId() override { return 0; }
    // Starts the named endpoint's session towards host:port (only when
    // Sip/Middleman is "true"); fails when the channel has no such endpoint.
    CRV InitRtpStream(const char* host, int port, const char* streamName, int blockSize, const char* payload) override;
    // Whether calls carry their audio over mediawire's endpoints
    // (Sip/Middleman "true").
    bool MediaExpected() const;

    // ---- PlatformBaseMedia ----
    CRV Rtp(const TarnParameters* params) override;
    CRV StartPlay(const std::string& name, std::list<ClassPlayElement*>* list, TarnLock* lock) override;
    int PlayTone(const char* digits, const char* where) override;
    // Item 6 of the bag: options "finalsilence:MS" and "dtmfterm:true|false".
    // A recording given options ends on the next key the caller presses
    // unless dtmfterm is false: event 23 ["not saved", the key, "DTMF"].
    CRV StartRecord(TarnParameters* params) override;
    // The bag's "call_analysis[:T-F]" item (Sip/CallAnalysis, else
    // "5000-2000", when it has no value) starts call analysis.
    void StartCallAnalysis(TarnParameters* params);
    bool GetDtmfTerm() const { return m_bDtmfTerm; }
    // Type 4 stops a recording. One that runs into the channel ends as cut
    // by its time (its owner stops it when its time is up): event 23
    // ["not saved", "", "Max function time"].
    CRV KillVoiceOperation(int type) override;
    // Takes the channel's next play element: audio goes to ClientOut as it
    // is, a prompt name is loaded and cut into elements.
    CRV AddPlayBlockHook() override;

    // ---- Prompts ----
    // The bytes a file prompt names: "name?offset=MS&duration=MS&loop=true"
    // ("&amp;" for "&"); none when the file is not found or the offset
    // leaves too little. Log lines go to channel.
    static void LoadFilePromptData(const std::string& uri, std::vector<char>& data, ClassChannel* channel);
    // WAVE or raw audio to ClientOut.
    CRV AddNewData(char* data, int length);
    // u-law audio cut into elements of the prompt block size, then one
    // terminator ("file", or "empty file" when there was no audio).
    CRV AddWave(const char* data, int length, PlatformRtp* stream);
    // The same for audio that is shared (a prompt file every call plays):
    // one element that the stream plays in pieces of the prompt block
    // size, nothing copied, then the terminator.
    CRV AddSharedWave(std::shared_ptr<const std::vector<char>> audio, PlatformRtp* stream);
    int PromptBlockSize() const;
    int64_t GetTalkItem() const { return m_nTalkItem; }
    // The layer's fetcher delivers a prompt fetched over HTTP (on its own
    // thread; user is the platform that asked, call the fetcher's call
    // number): counted, then handled on the channel's thread.
    static void InetResponseHandler(char* data, int size, void* user, int call);
    // Audio a remote stream delivers for the caller (on the stream's
    // thread): elements of at most 400 bytes on ClientOut; length 0 adds
    // the terminator.
    static void HandleMediaData(PlatformBaseMedia* media, const char* data, int length);
    bool IsFetching() const { return m_bFetching.load(); }
    // Bytes fetched for prompts by every platform of the process.
    static uint64_t DownloadedBytes();

    // ---- PlatformBase ----
    std::string GetAsString() override;
    void RequestShutdown() override;
    std::string GetStats() override { return ""; }
    const char* GetVersion() override { return "sip"; }
    long GetLastActivityTime() override;
    CRV ProcessMessage(ClientMessage* message) override;
    std::string GetThreadId(long threadId) override;
    void InitStatic() override;
    void FinishInitialization() override;
    const char* GetTypeString() override { return "Sip/Zun t 1.0"; }
    CRV PeekAtRequest(ClassClientRequest, int, TarnParameters*) override { return CRV_PENDING; }
    // Answering, hanging up, starting and stopping plays, the digits and
    // waiting for the next call send a datagram at most and never wait: the
    // layer runs them on the caller's thread while the channel is idle.
    bool ReturnsAtOnce(ClassClientRequest request) const override;
    void AllowCalls() override;
    CRV SendMsg(TarnParameters* words) override;
    CRV GetChanData(ChanData item, unsigned long& value) override;
    CRV CleanupCall(bool flag) override;
    void ExecutePlatformCmd(const std::vector<std::string>& words) override;
    bool EventHook(ClassEvent event, std::vector<std::string>& items) override;

    // ---- Process-wide set-up ----
    // Once per process (later calls return at once).
    static void InitStaticTables();

    // ---- Dialog state machine ----
    static void AddHandler(const SipState& state, const SipEvent& event, Handler handler);
    static Handler GetHandler(const SipState& state, const SipEvent& event);
    bool HandleGeneric(const SipMessage& packet, const SipEvent& event);
    bool CreatesDialog(const SipMessage& packet, const SipEvent& event) const;
    // A request whose tags name a dialog other than the call's.
    bool OfAnotherDialog(const SipMessage& request) const;
    // The dialog's stored message of this event has the packet's CSeq.
    bool HeardBefore(const std::string& name, long cseq, const SipMessage& packet) const;
    // The answer to a request of the dialog that no row takes (a CANCEL of
    // no waiting INVITE, a NOTIFY); false when it gives none.
    bool AnswerRequestWithoutRow(const SipMessage& request);
    bool GeneralResponseHandling(const SipMessage& packet, const std::string& source, const SipEvent& event);
    // A response's status as its far end gave it ("486 Busy Here").
    static std::string StatusText(const std::string& response);
    // Handles one received packet on the channel's thread (the work of
    // ProcessMessage once the message's source copy is taken over).
    void ProcessPacket(const std::shared_ptr<const SipMessage>& packet, const std::string& source);
    // One of the dialog's time-outs on the channel's thread: its row of
    // the table, as a message's (the handler is given no message).
    void ProcessTimeout(const SipEvent& event);
    // The shared timer's handler: a time-out by its name.
    static void HandleSipTimeout(uint64_t id, const std::string& name, void* user);
    // The text of the last message of an event ("" when none).
    std::string GetIncoming(const std::string& eventName) const;
    // The last message of an event as read (null when none).
    std::shared_ptr<const SipMessage> GetStored(const std::string& eventName) const;
    // A header of the last message of an event ("" when none).
    std::string StoredHeader(const std::string& eventName, std::string_view name) const;
    void SetIncoming(const std::string& eventName, const std::string& text);
    void SetIncoming(const std::string& eventName, std::shared_ptr<const SipMessage> packet);
    void ClearIncoming();
    const SipState& GetSipState() const { return m_State; }
    void SetSipState(int32_t state) { m_State.Set(state); }

    // Transition handlers (rows of the table); they run on the channel's thread.
    void HandleReadyInvite(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleSentInviteOkAck(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleCancel(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleSentCancelOkAck(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleReinviteOk(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleInCallBye(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleSentByeTrying(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleSentByeAck(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleSentCancelOk(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleSentCancel487(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleOptions(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleInfo(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleCallStartInfo(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleCallStartResponse(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleCallStartMovedTemporarily(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleIncomingReinvite(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleSentReinviteOkAck(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleInCallAck(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void RefuseReinvite(const SipMessage& packet, const std::string& why);
    void HandleInviteErrorAck(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleReferReply(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleNotify(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleRegisterOk(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleRegister(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleBusyAck(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleRedirectAck(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleStandaloneOptions(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleStandaloneNotify(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleTransactionDoesNotExist(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleRegisterRequest(const SipMessage& packet, const std::string& source, const SipEvent& event);
    void HandleSetMWIResult(const SipMessage& packet, const std::string& source, const SipEvent& event);
    // Any answer after our CANCEL, told apart by its CSeq method: the 200
    // to the CANCEL waits, a final answer to the INVITE is acknowledged
    // (a 2xx that crossed the CANCEL is then ended with a BYE).
    void HandleSentCancelReply(const SipMessage& packet, const std::string& source, const SipEvent& event);

    // The unanswered INVITE's time-out: 487, then wait 10 s for the ACK.
    void HandleInviteError();
    // Its row of the table.
    void HandleInviteTimeout(const SipMessage& none, const std::string& source, const SipEvent& event);
    // The request URI of a request of the dialog: the far end's Contact.
    std::string RemoteTarget();
    // A state of an established dialog our hang-up ends with a BYE.
    static bool InConfirmedDialog(int32_t state);
    // Our BYE in a connected call (HangupCall).
    void SendBye();
    // Our CANCEL of the INVITE we sent (HangupCall after a provisional answer).
    bool SendCancel();
    // A provisional answer to our INVITE came.
    bool GotProvisional() const;
    // The call-information XML of MakeCall: digest values, outbound proxy, contact.
    void ParseNewCallInfo(const std::string& info);
    CRV RedirectCall();
    // A re-INVITE with our media at host:port.
    void Reinvite(const std::string& host, const std::string& port);
    // True when the call has a transport to send on (its TCP client, else
    // the UDP handler); logs when it has none.
    bool HasTransport();
    // The redirect target of this platform's next RejectCall("sip:...").
    std::string GetRedirectAddress() const { return m_sPlatformRedirect; }
    // The first word after prefix (compared without case) on a line of a
    // message's body: the host of "c=IN IP4 " or the port of "m=audio ".
    static std::string SdpLineWord(const std::string& message, const std::string& prefix);
    // The same on an SDP body.
    static std::string SdpWord(std::string_view body, const std::string& prefix);
    uint64_t GetInviteTimerId() const { return m_nInviteTimerId; }

    // ---- Templates and tokens ----
    std::string SubstituteTokens(const std::string& pattern);
    std::string DecodeToken(const std::string& token);
    // The same on another dialog's values (a copy of the call's).
    std::string SubstituteTokens(const std::string& pattern, SipDialog& dialog);
    std::string DecodeToken(const std::string& token, SipDialog& dialog);
    static std::string ReturnToPattern(size_t start, const std::string& pattern, const std::string& line);
    static std::string GetSubstring(const std::string& text, const std::string& from, const std::string& to);
    static std::string ConvertDecoded(int code, const std::string& value);
    static std::string MakeBranch();
    static std::string GetVia(const std::string& packet);
    static std::string GetVia(const SipMessage& packet);
    bool SendPacket(const std::string& text, const std::string& host, bool retransmit);
    void SipUdpSend(const std::string& host, int port, const std::string& text);
    // The SIP port of the call's transport (the TCP handler's when the call
    // runs over TCP, else the UDP handler's), 0 without one.
    int OurPort() const;
    // The Via line of a new request of ours (a new branch), ended by CRLF.
    std::string NewVia(const std::string& ourIp) const;
    // The template of row (1-27) expanded and sent to the reply host.
    bool SendTemplate(int row, bool retransmit);

    // ---- Helpers ----
    static std::string GetPacketName(const std::string& packet);
    static std::string GetPacketContent(const std::string& packet);
    static int GetPort(const std::string& uri);
    static std::string GetIpAddr(const std::string& uri);
    static std::string StripTag(const std::string& value);
    std::string GetTag(const std::string& value);
    // The tag parameter of a From or To value (after the URI's brackets);
    // "" when it has none. Quiet, unlike GetTag.
    static std::string TagParam(const std::string& value);
    // The "tag=" item of a message's To, up to a blank, as a remote URI
    // takes it after a ";"; "" when its To has no ";tag=".
    static std::string ToTagItem(const SipMessage& packet);
    // The value with its tag parameter set to tag (added when it has none).
    static std::string WithTag(const std::string& value, const std::string& tag);
    static std::string StripBrackets(const std::string& text);
    static std::string StripUpToBrackets(const std::string& text);
    std::string ParseUri(const std::string& text);
    std::string StripEverything(const std::string& value);
    // The value of the first header of that name (any case, or its compact
    // form), trimmed, folded lines joined; "" when none.
    static std::string GetHeader(const std::string& packet, const std::string& name);
    // Why a packet is no SIP message we can handle ("" when it is one).
    static std::string CheckPacket(const std::string& packet);
    void SetReplyAddress(const SipMessage& packet, bool useContact);
    void SetReplyAddressAndPort(const std::string& text);
    void SetReplyAddressAndPort(const std::string& text, SipDialog& dialog);
    void SetRoute(const SipMessage& packet);
    // The route lines of a message: Route for every request of the dialog
    // (of either side), Record-Route for the callee's answers to the INVITE.
    std::string CreateRoute(bool request);
    // The same for a dialog of another message (a copy of the call's).
    std::string CreateRoute(bool request, SipDialog& dialog);
    void ClearRoute();
    void BracketUris(std::string& message);
    std::vector<std::string> GetRouteSet() const;

    // ---- Call table and routing ----
    // Queues a received message for its channel; the channel it went to
    // (only to be compared: it may be gone once this returns), or null.
    // queuedTo (when given) gets the number of the channel it went to.
    static ClassChannel* HandlePacket(const std::string& packet, const std::string& source, ClassInstance* instance,
                                      TcpClient* client, UdpHandler* udp = nullptr, int* queuedTo = nullptr);
    static PlatformSip* GetPlatform(const std::string& callId);
    // Both log to the channel of the call (the platform given, or the one
    // that asks), not to the process-wide log: a call's entries take no
    // lock of the whole process but their shard's.
    static void SetPlatform(const std::string& callId, PlatformSip* platform);
    static void ClearPlatform(const std::string& callId, PlatformSip* asking = nullptr);
    // The final answers this platform gave in its current dialog, kept by
    // its UDP receiver when the dialog ends.
    std::vector<SipEndedCalls::Answer> FinalAnswers() const;
    static void LogPlatforms(TarnLog* log);
    // A free channel's platform for a new dialog (the call over client, or
    // null for UDP); null when none is free.
    // channel (when given) gets the platform's channel, read while it is listed.
    static PlatformSip* AssignNew(const std::string& callId, ClassInstance* instance, bool forRegistration,
                                  TcpClient* client = nullptr, ClassChannel** channel = nullptr);
    // The instance's waiting channels, counted up to atMost.
    static int CountFreeChannels(ClassInstance* instance, int atMost = INT_MAX);
    // Enters an outgoing call's Call-ID for platform and takes its channel
    // out of the free ones, unless the router just gave it a dialog.
    static bool TakeForOutgoing(const std::string& callId, PlatformSip* platform);
    static size_t CountCalls();
    // Forgets every Call-ID of a platform that goes away.
    static void ClearPlatformEverywhere(PlatformSip* platform);
    // An answer made from the request alone, written as the templates
    // write every answer: its Via lines as they came, To (toTag added when
    // it has no tag), From, Call-ID, Contact when one is given, CSeq, then
    // lines (each ended by CRLF) and no body. The receivers' own answers
    // (481, 501, 489, 400, those given without a channel) and the answers a
    // channel gives to a request of no dialog of its.
    static std::string MakeStatelessResponse(const SipMessage& request, const std::string& status,
                                             const std::string& toTag = "", const std::string& contact = "",
                                             const std::string& lines = "");
    static std::string MakeStatelessResponse(const std::string& request, const std::string& status) {
        return MakeStatelessResponse(SipMessage(request), status);
    }
    // Where an answer to the request goes over UDP: where its top Via says
    // (its maddr, received and rport first); false when it has none we can read.
    static bool AnswerDestination(const SipMessage& request, std::string& host, int& port);
    // The ACK and BYE for a stray 2xx to an INVITE.
    static std::vector<std::string> MakeStrayAckAndBye(const SipMessage& response, const std::string& ourAddress);

    // ---- SDP and coders ----
    // A coder of the configured list (Rtp/Coders): its name, file
    // extension, payload number and further number.
    struct CoderTemplate {
        std::string name;
        std::string extension;
        int payload = 0;
        int number = 0;
    };
    static void LoadCoders(const std::string& coders);
    // Loads them unless they already were (the first platform's call).
    static void LoadCodersOnce(const std::string& coders);
    // The SDP body to send: an offer when remoteSdp is empty, else the
    // answer to it; "" when the channel has no ClientIn endpoint.
    std::string NegotiateCoders(const std::string& remoteSdp, const std::string& ourAddress, const std::string& ourPort,
                                bool& negotiated);
    // Installs the first configured coder the far end offers on ClientIn
    // and ClientOut and gives its rtpmap lines and payload list.
    void ParseSdpAddCoder(const std::string& remoteSdp, std::string& lines, std::string& payloads);
    bool AddCoder(bool clientIn, const std::string& payload, const std::string& coderName);

    // Our ClientIn RTP port (Environment/SpeakRtpPortBase + 2 x channel;
    // "0" when the base is 0: the system picks the port).
    std::string LocalRtpPort(bool warn);
    // The same for a base given (defaultBase when the setting is missing).
    int RtpPortOfChannel(int defaultBase);
    const std::string& GetRemoteSdp() const { return m_sRemoteSdp; }
    // The payload number an SDP gives telephone-event/8000, "" when none.
    static std::string TelephoneEventPayload(std::string_view sdp);
    // Why an SDP in a call (a re-INVITE's offer, an answer in an ACK)
    // cannot be taken; "" when it can, also for no body at all. Refused: no
    // audio line, an audio port we cannot send to, no IPv4 address, no
    // format we can use.
    std::string UnusableSdp(std::string_view sdp);
    // Our SDP of the dialog again with another RTP port, nothing negotiated
    // again (the port the system gave ClientIn). False when there is no
    // negotiated body to change.
    bool SetSdpPort(int port);
    // Our SDP of the dialog with another address and port (our re-INVITE).
    std::string SdpWithMedia(const std::string& address, const std::string& port);
    // A new dialog's SDP: a new session id, the version from 1.
    void ForgetSdpSession();
    // The origin of our SDP in the dialog (RFC 4566 5.2, RFC 3264 8).
    uint32_t GetSdpSessionId() const { return m_SdpSession.id; }
    uint32_t GetSdpVersion() const { return m_SdpSession.version; }

    // ---- Call data ----
    // The calldata text of an offered INVITE (RemoteUri and LocalUri set).
    std::string BuildCalldata(const SipMessage& invite);
    // The connect_data text of the packet that completes the call.
    std::string BuildConnectData(const SipMessage& packet);
    // The configured headers (Sip/GetHeaders, names in any case) of a
    // packet, encoded.
    std::string PutHeaders(const SipMessage& packet);
    // Name, value, ... of a dialog URI's parameters after voicexml.
    std::string SessionVariables(const std::string& target);
    static std::string ApplicationKey(const std::string& target);
    static std::string XmlEscape(const std::string& text);
    // A call text as part of a file name: every character outside
    // [A-Za-z0-9_.-] (path separators too) becomes '_'.
    static std::string SafeFileName(const std::string& text);

    // ---- Retransmission ----
    void RemoveFromRetransm();
    static size_t CountOutgoing();
    // One pass of the retransmitter at the given second.
    static void RetransmitPass(long now, TarnLog* log);
    // Nothing listens at host:port (an ICMP port unreachable came back for
    // a datagram sent there): each call whose INVITE waits for its answer
    // from there ends, with the cause "transport error: port unreachable".
    static void HandlePortUnreachable(const std::string& host, int port);

    // ---- Transports ----
    UdpHandler* GetUdpHandler() const { return m_pUdpHandler; }
    TcpHandler* GetTcpHandler() const { return m_pTcpHandler; }
    // Tests hand a platform a receiver of their own.
    void UseHandlers(UdpHandler* udp, TcpHandler* tcp);
    TcpClient* GetTcpClient() const { return m_pTcpClient; }
    void SetTcpClient(TcpClient* client);
    void AddPlatformToTcpClient(TcpClient* client);
    void RemovePlatformFromTcpClient(TcpClient* client);

    // ---- Registration and digest answers ----
    // Cancels any pending registration time-out and arms one in ms.
    static void RequestRegistration(uint32_t ms);
    // Sends a REGISTER on a free channel: expires -1 takes Sip-Reg/Expires,
    // 0 unregisters. Does nothing without Sip-Reg/Target.
    static void Register(int expires);
    // Ends the registration dialog on this channel (channel's thread).
    void CleanAfterRegister();
    // Upkeep of the retransmitter thread: a stuck registration is reset, a
    // missing one started, busy-out followed.
    static void ManageRegistrations(TarnLog* log, long period);
    static long GetRegistrationPeriod();
    // Answers that granted a registration, since the process started.
    static long CountGrantedRegistrations();
    static bool IsRegistered();
    // Answers a 401 or 407 to our last request with digest credentials;
    // true when the request was sent again.
    bool ResubmitWithAuth(const SipMessage& challenge);
    // The parameters of a challenge after "Digest" (names lower-cased,
    // quotes removed; a comma inside quotes belongs to the value).
    static std::map<std::string, std::string> ParseDigestChallenge(const std::string& text);
    // MD5(MD5(user:realm:password):nonce:MD5(method:uri)) in lower-case hex.
    static std::string DigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                                      const std::string& method, const std::string& uri, const std::string& nonce);
    static std::string AuthorizationHeader(bool proxy, const std::string& user, const std::string& realm,
                                           const std::string& uri, const std::string& nonce,
                                           const std::string& response, const std::string& opaque);
    // The registration dialog on this channel (channel's thread).
    void StartRegistration(const std::string& callId, int expires);
    // The port of the configured transport's handler (UDP, else TCP).
    int TransportPort() const;
    // A Contact of a registrar's answer is our binding: our address (or
    // alsoIp, then note says so) and the port we registered, 5060 too.
    static bool IsOurBinding(const std::string& item, const std::string& ourIp, int port, const std::string& alsoIp,
                             std::string& note);

    // ---- Mid-call requests ----
    // Hold (c= host 0.0.0.0 or a=sendonly) or resume of the ClientOut
    // stream, moved to a new port when the SDP names one.
    void ApplyHold(const std::string& sdpHost, const std::string& sendValue, const std::string& port);
    // The message-waiting NOTIFY of SendMsg "SendMWI" (words as given).
    CRV SendMwi(const std::vector<std::string>& words);
    // "?Replaces=..." naming the other member's dialog when our conference
    // has two members; "" otherwise or with Environment/SplicedTransfers.
    std::string ReplacesPart();
    // The answer to the message-waiting NOTIFY (or its time-out): event 40
    // with the result; an idle channel is idle again.
    void EndMwiWait(const std::string& result);

    // ---- The dialog (tokens read it) ----
    SipDialog m_Dialog;
    bool m_bRequestPending = false;

    // ---- Process-wide statics ----
    static SipRetransmitter* m_pRetransmitter;
    static TarnTimer* m_pTimer;
    static std::atomic<int> m_nRefCtr;
    static std::string m_sRedirectAddress;
    static std::mutex m_RedirectMutex;

    // ---- Audio conferences (PlatformSipConference.cpp) ----
    // Items: 1 the operation ("create", "join", "get_count", "unjoin",
    // "destroy"), 2 the conference name, then the operation's; the result
    // items go out as event 37 when sendEvent is set.
    CRV Conference(TarnParameters* request, bool sendEvent) override;
    static bool AddConference(const std::string& name, std::shared_ptr<SipConference> conference, bool lock);
    // Logical removal (dormant, "_tbr" appended) unless actual; false when
    // refused or unknown.
    static bool RemoveConference(const std::string& name, bool lock, bool actual);
    static std::shared_ptr<SipConference> GetConference(const std::string& name, bool lock);
    static size_t CountConferences();
    // At call clean-up: out of its conference, creator of none.
    void RemoveFromConference();
    // The conference state of the call that ended, made ready for the next.
    void EndConferenceCall();
    // At destruction: as RemoveFromConference, and no conference names it
    // as its creator any more.
    void LeaveConferencesForGood();
    // The call ended (event 4): a member stops its ClientOut stream and
    // leaves its conference.
    void LeaveConferenceAtCallEnd();
    // A digit event: the key ends a recording that ends on keys.
    void EndRecordingOnKey();
    // "display conferences": one line per conference.
    static void LogConferences(TarnLog* log);
    // The once-a-second upkeep; true when it did something (call again).
    static bool ManageConferences();
    void ClearQueue(bool record) override;
    void ConferenceDataIn(const char* data, int length) override;
    void ConferenceDataOut(int streamer) override;
    void BridgeDtmf(unsigned char digit) override;
    bool IsTalking(const int16_t* samples, int count);
    static void SetPeers(const std::vector<PlatformSip*>& members);
    static void ClearPeers(const std::vector<PlatformSip*>& members);
    // u-law or WAVE audio into the conference for every member but skip.
    static void Announce(SipConference& conference, char* data, int length, PlatformSip* skip);
    // Forgets the Conference settings read once per process (tests).
    static void ResetConferenceSettings();
    static int GetConferenceVolume();
    SipConfMember& ConfMember() { return *m_pConf; }
    // The call is connected: its audio takes part in a mix.
    std::atomic<bool> m_bConfConnected{false};
    static std::map<std::string, std::shared_ptr<SipConference>> m_Conferences;
    static std::recursive_mutex m_pConfLock;

private:
    struct Stored {
        std::shared_ptr<const SipMessage> packet;
        std::optional<long> cseq;  // empty: nothing stored
    };
    struct Answer {
        std::string text;
        std::string host;
        int port = 0;
    };

    // A call that fails in MakeCall once its endpoints are set up: logged,
    // its endpoints cleaned up and released, with the cause the script reads.
    CRV FailMakeCall(const char* why, const char* cause);
    static long CSeqNumber(const SipMessage& packet);
    static std::string CSeqMethod(const SipMessage& packet);
    void PostToChannel(std::function<void()> task);
    std::string DefaultContact(bool withTransport) const;
    std::string TakeLocalTag();
    void RememberAnswer(const std::string& text, const std::string& host, int port);
    // Puts a message on the call's transport (host and port for UDP); the
    // message belongs to the dialog callId.
    bool SendOn(const std::string& text, const std::string& host, int port, const std::string& callId, bool retransmit);
    void RecordForRetransmission(const std::string& text, const std::string& host, unsigned port);
    std::string Option(const std::string& section, const std::string& key) const;
    void ReleaseChannel();
    void StartAckWait();
    void ResendFromRetransmitter(const std::string& text, const std::string& host, int port);
    // The retransmitter gave up the request that began with line, first
    // sent waited seconds before: the call is gone, an unanswered INVITE's
    // with the cause "no answer after N s".
    void GiveUp(const std::string& line, long waited);
    // The channel's side of HandlePortUnreachable.
    void EndUnreachable();
    std::string SystemValue(const std::string& name, SipDialog& dialog);
    std::string StoredValue(const std::string& eventName, const std::string& headerField, const std::string& pattern);
    static bool StoredLine(const SipMessage& stored, const std::string& header, bool all, std::string& line);

    CRV RejectSipCall();
    void EndWithEvents(int code, const char* line);

    // Payload number to template, from the Rtp/Coders text.
    static std::map<int, CoderTemplate> m_Coders;
    // The first platform's instance (registrations use its settings).
    static ClassInstance* m_pInstance;

    // Registration and digest answers: the last request sent other than an
    // ACK (what a challenge answers).
    std::string m_sLastRequest;
    bool m_bAuthResubmitted = false;
    std::atomic<bool> m_bRegistering{false};
    std::atomic<long> m_nRegistrationStart{0};

    // Mid-call requests. Restored by the ACK of a re-INVITE.
    SipState m_StateBeforeReinvite{SipState::SSReady};
    std::string m_sMwiCallId;
    // Set while a message-waiting NOTIFY waits for its answer: the router
    // gives the channel no new dialog meanwhile.
    std::atomic<bool> m_bMwiPending{false};
    int64_t m_nMwiTimer = 0;
    bool m_bBlindTransfer = false;
    bool m_bTransferConnected = false;
    // A REFER of ours was sent in this call: its NOTIFYs are answered.
    bool m_bInTransfer = false;

    // The dialog: the Via address, the far end's media address (the
    // channel's data), the last message sent.
    std::string m_sViaIp;
    std::string m_sRemoteAddress;
    unsigned long m_nRemoteRtpPort = 0;
    std::string m_sLastSent;
    // The call information of an outgoing call.
    std::string m_sAuthRealm;
    std::string m_sAuthUser;
    std::string m_sAuthPwd;
    std::string m_sAuthUri;
    std::string m_sOutboundProxy;
    std::string m_sInfoContact;

    SipState m_State{SipState::SSReady};
    SipState m_SecondState{SipState::SSReady};

    mutable std::mutex m_IncomingMutex;
    std::map<std::string, Stored> m_Incoming;
    std::map<std::string, Answer> m_Answers;  // channel thread only


    // Handed over by a receiver, taken on the channel's thread.
    std::mutex m_PendingMutex;
    TcpClient* m_pPendingClient = nullptr;
    std::string m_sPendingCallId;
    bool m_bPendingClient = false;
    UdpHandler* m_pUdpHandler = nullptr;
    TcpHandler* m_pTcpHandler = nullptr;
    bool m_bCountedRetransmitter = false;
    TcpClient* m_pTcpClient = nullptr;
    uint64_t m_nInviteTimerId = 0;
    int64_t m_nAckWaitTimer = 0;
    std::vector<uint32_t> m_FileBlock;
    int m_nSilenceThreshold = 20000;
    std::string m_sCurrentEvent;

    std::string m_sRemoteSdp;
    // What our SDP of the dialog is made of, and its origin: the session id
    // drawn for the dialog and the version, raised when a body differs from
    // the one before it (the rest of the body is kept to tell).
    struct SdpParts {
        std::string address;
        std::string port;
        std::string payloads;  // " 8 13", each with a blank before it
        std::string dtmf;      // telephone-event payload, "" for none
        std::string lines;     // rtpmap lines, joined by CR LF
    };
    struct SdpSession {
        uint32_t id = 0;
        uint32_t version = 0;
        std::string address;  // of the o= line
        std::string rest;
    };
    SdpParts m_SdpParts;
    bool m_bSdpParts = false;
    SdpSession m_SdpSession;
    std::string ComposeSdp(bool raise);
    // An answer whose port the system picks: ClientIn listens before the
    // answer goes and the answer names its port.
    void OpenAnswerRtp();
    bool m_bAnswerRtpOpen = false;
    // The CSeq number of the re-INVITE we refused last (its ACK ends it).
    long m_nRefusedReinviteSeq = 0;
    bool m_bAnswered = false;
    std::string m_sPlatformRedirect;  // channel thread only

    // Conferences.
    void ReadConferenceSettings();
    std::string CreateConference(const std::string& name);
    std::vector<std::string> JoinConference(const std::string& name, const std::string& mode, const std::string& beep,
                                            const std::string& prompts);
    std::string UnjoinConference(const std::string& name);
    void SetStreamsInConference(bool in);
    bool AddMember(std::shared_ptr<SipConference> conference);
    int RemoveMember(std::shared_ptr<SipConference> conference);
    void DisengageCreator(SipConference& conference);
    void AnnounceBeep(SipConference& conference, int beep);
    static bool MixRound(SipConference& conference);
    std::unique_ptr<SipConfMember> m_pConf = std::make_unique<SipConfMember>();

    // Media (channel thread only).
    int64_t m_nTalkItem = 0;
    int64_t m_nTalkBlocks = 0;
    std::string m_sPromptName;
    SipPromptCache::Memo m_PromptMemo;
    bool m_bDtmfTerm = true;
    // The running recording ends on a key (it was given options and
    // dtmfterm was not false).
    bool m_bKeyEndsRecording = false;
    bool m_bCallRecording = false;
    bool m_bCallRecordingStereo = false;
    std::string m_sRecordFiles[2];
    // A prompt fetch in flight: set by the request, cleared by its answer
    // or by stopping the play (then the answer is discarded). The talk
    // items queued behind it wait for it.
    std::atomic<bool> m_bFetching{false};
    uint64_t m_nFetchGeneration = 0;  // the call that asked

    void CleanupEndpoints();
    void DeliverPromptData(char* data, int length);
    // A prompt file without parameters, from the process's shared prompts;
    // logged as LoadFilePromptData logs it. Null when it is not found.
    SipPromptCache::Prompt LoadSharedPrompt(const std::string& name);
    void QueueTerminator(PlatformRtp* stream, int length, int chunks, int block, int64_t first);
    void FeedTalkItems();
    void HandleFetched(const std::vector<char>& data, int size, int call, bool wanted);
};

extern "C" CALLWIRE_API PlatformBase* CreateObject(ClassChannel* channel, PlatformBaseCc*& callControl,
                                                    PlatformBaseMedia*& media);
