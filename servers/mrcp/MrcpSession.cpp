// The session's life: its channel, the clear, the channel events and the
// packet dispatch; sending replies and errors.
#include "MrcpSession.h"

#include "AppHandler.h"
#include "AsrBase.h"
#include "ClassChannel.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClientConnection.h"
#include "HouseKeeper.h"
#include "MrcpMessage.h"
#include "MrcpTemplates.h"
#include "PlatformBaseCc.h"
#include "PlatformRtp.h"
#include "ServerContext.h"
#include "SpeakRequest.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "TtsBase.h"
#include "platform/Clock.h"

namespace {

// The header labels passed to the engine of the resource on every request.
const char* const kHeaderTable[] = {"Accept-Charset:", "Content-Type:",     "Content-Id:",
                                    "Content-Base:",   "Content-Encoding:", "Content-Length:",
                                    "Content-Location:", "Cache-Control:",  "Logging-Tag:"};

// The operation comes first and the endpoint second in the item list. The parameter object is not
// touched again after the submit.
void SubmitMedia(ClassChannel* channel, const char* operation, const char* endpoint) {
    auto* params = new TarnParameters(__FILE__, __LINE__);
    params->m_Items = {operation, endpoint};
    channel->SubmitClientRequest(CCR_STREAM, params);
}

}  // namespace

// With three channels on the instance, the new one gets number 3. If none can be made, the
// constructor returns early, m_pChannel stays null and IsUsable tells the caller so.
MrcpSession::MrcpSession(ServerContext* context, Kind kind)
    : TarnCounter("MrcpSession"), m_ReceiveFraming(AppHandler::kFraming), m_pContext(context), m_nKind(kind) {
    ClassInstance* instance = context->GetInstance();
    m_pOwnedChannel.reset(instance->AddChannel(instance->GetNumberOfChannels()));
    if (!m_pOwnedChannel) return;
    m_pChannel = m_pOwnedChannel.get();
    // The attribute must be set before the handler is registered: EventHandler finds the session
    // through it and rejects events when it is missing.
    m_pChannel->SetUserAttr(kSessionAttribute, this);
    m_pChannel->m_pOwner = this;
    m_pChannel->m_bPlayBlockHook = true;
    m_pChannel->RegisterEventHandler(&MrcpSession::EventHandler);
    // The session's state belongs to the channel's thread, from the start.
    m_pChannel->Post([this] { Clear(); });
    // The order is clear, drain, then wait for a call. A clear that ran after a call had begun
    // would wipe the state of that call.
    m_pChannel->Drain(5000);
    m_pChannel->WaitCall();
}

MrcpSession::~MrcpSession() {
    // The channel's thread goes with the channel (joined first): no handler
    // of the session runs afterwards.
    m_pOwnedChannel.reset();
}

// Returns a shared copy, so the connection stays alive for the caller even when Unbind runs right
// afterwards.
std::shared_ptr<ClientConnection> MrcpSession::GetConnection() const {
    std::lock_guard<std::mutex> hold(m_BindMutex);
    return m_pConnection;
}

// Connection and id change under one lock. A reader that calls GetConnection and then GetId takes
// the lock twice, and may see two different bindings.
void MrcpSession::SetConnection(std::shared_ptr<ClientConnection> connection, const std::string& id) {
    std::lock_guard<std::mutex> hold(m_BindMutex);
    m_pConnection = std::move(connection);
    m_sId = id;
}

void MrcpSession::Unbind() {
    std::lock_guard<std::mutex> hold(m_BindMutex);
    m_pConnection.reset();
    m_sId.clear();
}

std::string MrcpSession::GetId() const {
    std::lock_guard<std::mutex> hold(m_BindMutex);
    return m_sId;
}

void MrcpSession::SetId(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_BindMutex);
    m_sId = id;
}

size_t MrcpSession::GetQueueSize() {
    std::lock_guard<std::mutex> hold(m_QueueMutex);
    return m_TalkQueue.size();
}

// Null when the channel has no such endpoint, and also when the endpoint is not a PlatformRtp.
PlatformRtp* MrcpSession::Endpoint(int endpoint) const {
    return dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(endpoint));
}

// ---------------------------------------------------------------------------
// Handing packets over

void MrcpSession::HandPacket(const std::string& packet) {
    const long now = tarn::plat::Clock::WallSeconds();
    // Stamped when the packet arrives, not when it is worked on, so a request still waiting for
    // the channel's thread already counts as activity.
    m_nLastActivity = now;
    if (HouseKeeper* keeper = m_pContext->GetHouseKeeper()) keeper->Notice(now);
    if (g_class != nullptr) ++g_class->m_nRequests;
    // The request carries its own copy of the text: nothing is left behind
    // when the event is ignored.
    auto* params = new TarnParameters(__FILE__, __LINE__);
    // Tag, text and byte count: a packet of 120 bytes travels as "mrcp", the text and "120".
    // EventHandler checks for these three items in this order.
    params->m_Items = {"mrcp", packet, std::to_string(packet.size())};
    if (m_pChannel->Logs(LOG_INFO)) m_pChannel->log(LOG_INFO, "Adding new packet '%s' for processing\n", packet.c_str());
    // The packet comes back as CE_USER_EVENT, where EventHandler passes it to Dispatch.
    m_pChannel->SubmitClientRequest(CCR_USER, params);
}

// ---------------------------------------------------------------------------
// Clearing

void MrcpSession::Clear() {
    // Wipes what belongs to one call but leaves the connection and the id alone: CE_CALL_GONE,
    // handled separately from the clear at CE_CALL_ENDED, still needs the connection to return the
    // session.
    ClassChannel* channel = m_pChannel;
    // The exchange lets only one caller see the session as talking, so the engine is stopped once
    // for each speech.
    if (m_bTalking.exchange(false)) {
        if (m_pContext->GetTts() != nullptr) m_pContext->GetTts()->StopSpeaking(this);
        channel->SetState(CS_IN_CALL);
    }
    // The kind decides which engine is reset. In version 2 a call can change the kind, so it must
    // not change between use and clear.
    if (m_nKind == RECOGNIZER) {
        if (m_pContext->GetAsr() != nullptr) m_pContext->GetAsr()->ResetSession(this);
    } else if (m_pContext->GetTts() != nullptr) {
        m_pContext->GetTts()->ResetSession(this);
    }
    // On both endpoints the streams are ended before the sessions that carry them.
    SubmitMedia(channel, "EndStream", "ClientOut");
    SubmitMedia(channel, "EndStream", "ClientIn");
    SubmitMedia(channel, "EndSession", "ClientOut");
    SubmitMedia(channel, "EndSession", "ClientIn");
    channel->SubmitClientRequest(CCR_STOP_PLAY, 1);
    channel->SubmitClientRequest(CCR_STOP_PLAY, 0);
    // From here on RecognitionEvent and AudioHook drop whatever still arrives from the engine or
    // the media thread.
    m_bRecognizing = false;
    m_bLastPiece = false;
    m_nClientPort = 0;
    m_nServerPort = 0;
    m_nRecognitionId = 0;
    // The request in work is dropped without a reply; nothing in this method sends to the client.
    m_pCurrent.reset();
    ClearAudio();
    m_nLastActivity = 0;
    m_pPeer = nullptr;
    m_sChannelIdentifier.clear();
    if (CloseAppSocket()) {
        channel->log(LOG_INFO, "Socket closed\n");
    } else {
        channel->log(LOG_INFO, "App socket already closed\n");
    }
    size_t count = 0;
    {
        // The lock covers only the count and the emptying; the log line is written after it is
        // released.
        std::lock_guard<std::mutex> hold(m_QueueMutex);
        count = m_TalkQueue.size();
        m_TalkQueue.clear();
    }
    channel->log(LOG_INFO, "Ceared talk queue: %d elements\n", static_cast<int>(count));
    m_nStartTime = 0;
    channel->log(LOG_INFO, "Session cleared for use\n");
}

bool MrcpSession::CloseAppSocket() {
    std::lock_guard<std::mutex> hold(m_SendMutex);
    // The exchange leaves -1 behind, so a second call finds nothing to close and returns false;
    // each descriptor is closed once.
    const int socket = m_nAppSocket.exchange(-1);
    if (socket < 0) return false;
    TarnUtils::CloseSocket(socket);
    return true;
}

void MrcpSession::SetAppSocket(int socket) {
    std::lock_guard<std::mutex> hold(m_SendMutex);
    // Swap and close share the send lock: a Send finishes on the old socket or starts on the new
    // one, but never uses one that is being closed.
    const int old = m_nAppSocket.exchange(socket);
    if (old >= 0) TarnUtils::CloseSocket(old);
}

void MrcpSession::ClearAudio() {
    m_Audio.clear();
    // clear() alone keeps the buffer's capacity; shrink_to_fit asks for it to be given back, since
    // a session lives on after its speech.
    m_Audio.shrink_to_fit();
    // The read position belongs to the buffer and must go back to zero with it.
    m_nAudioRead = 0;
}

// ---------------------------------------------------------------------------
// Channel events

long MrcpSession::EventHandler(ClassEvent event, ClassChannel* channel) {
    // The handler is static, so the session comes from the channel's attribute. It must also point
    // back to this same channel; otherwise the event is logged and dropped before any member is
    // used.
    auto* session = static_cast<MrcpSession*>(channel->GetUserAttr(kSessionAttribute));
    if (session == nullptr || session->m_pChannel != channel) {
        channel->log(LOG_ERROR, "Chan pointer corrupted: 0x%lx/0x%lx in event handler\n",
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(session)),
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(channel)));
        return 0;
    }
    if (channel->Logs(LOG_INFO)) {
        channel->log(LOG_INFO, "Class event '%s', sptr at %p, req #%lld\n", ClassEventAbstr::GetEventName(event).c_str(),
                     static_cast<void*>(session),
                     static_cast<long long>(session->m_pCurrent ? session->m_pCurrent->GetSerial() : 0));
    }
    ServerContext* context = session->m_pContext;
    switch (event) {
        case CE_RING:
            context->OfferCall(session);
            break;
        case CE_CONNECTED:
            // Only version 2 acts on this event; version 1 lets it pass.
            if (context->GetVersion() == 2) context->CallConnected(session);
            break;
        case CE_CALL_ENDED:
            // CallReleased runs while the session still has its channel identifier, peer and
            // ports; Clear wipes them.
            if (context->GetVersion() == 2) context->CallReleased(session);
            session->Clear();
            break;
        case CE_CALL_GONE: {
            // The local copy keeps the connection alive through ReturnSession, even if the session
            // is unbound during that call.
            std::shared_ptr<ClientConnection> connection = session->GetConnection();
            if (connection) {
                channel->log(LOG_INFO, "Returning session at 0x%p to conn %p\n", static_cast<void*>(session),
                             static_cast<void*>(connection.get()));
                connection->ReturnSession(session);
            } else {
                // Without a client to go back to, the session waits for its next call by itself.
                channel->WaitCall();
            }
            break;
        }
        case CE_DIGIT_AVAIL: {
            unsigned char code = 0;
            if (context->GetAsr() != nullptr && channel->GetDigit(code) == CRV_OK) {
                // Codes 0 to 9 become their digit, 10 becomes '*' and 11 '#': code 7 arrives at
                // the engine as '7'. Other codes arrive as 'A'.
                const char digit = code <= 9 ? static_cast<char>('0' + code) : code == 10 ? '*' : code == 11 ? '#' : 'A';
                context->GetAsr()->Digit(session, digit);
            }
            break;
        }
        case CE_USER_EVENT: {
            // Requests are queued, so one can reach this point after its call has ended. Packets
            // and speech continuations are both dropped then.
            if (channel->GetState() != CS_IN_CALL) {
                channel->log(LOG_INFO, "Not in call, event ignored\n");
                break;
            }
            const std::vector<std::string>& items = channel->GetUserEventData();
            if (items.empty()) break;
            if (items[0] == "mrcp" && items.size() >= 3) {
                const std::string& packet = items[1];
                // A wrong length is only a warning; the packet is dispatched all the same, with
                // the size of the string as it is.
                if (std::to_string(packet.size()) != items[2])
                    channel->log(LOG_WARNING, "String length mismatch on packet parsing: %d-%s\n",
                                 static_cast<int>(packet.size()), items[2].c_str());
                if (channel->Logs(LOG_INFO)) channel->log(LOG_INFO, "Processing '%s'", packet.c_str());
                session->Dispatch(packet);
            } else if (items[0] == "synthesis") {
                session->ContinueSpeech();
            }
            break;
        }
        case CE_TIMER: {
            // The timer does not continue the speech itself. It queues a "synthesis" request,
            // which comes back as CE_USER_EVENT and so passes the same in-call check before
            // ContinueSpeech runs.
            auto* params = new TarnParameters(__FILE__, __LINE__);
            params->m_Items = {"synthesis"};
            channel->SubmitClientRequest(CCR_USER, params);
            break;
        }
        case CE_PLAY_DONE:
            // The end of a play can be reported after the channel was released; there is no speech
            // left to finish then.
            if (channel->GetState() == CS_RELEASED) {
                channel->log(LOG_INFO, "Channel is on hook, event ignored\n");
                break;
            }
            session->PlayFinished();
            break;
        default:
            break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Dispatch

void MrcpSession::Dispatch(const std::string& packet) {
    const int version = m_pContext->GetVersion();
    m_pChannel->log(LOG_INFO, "New packet at %p, s %lx, a %lx, t %lx\n", static_cast<const void*>(packet.data()),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m_pContext->GetAsr())),
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m_pContext->GetTts())));
    // The address marks a request in RTSP form. It is needed for SETUP, ANNOUNCE and TEARDOWN, and
    // must be absent from a bare version 2 message.
    const bool rtsp = packet.find(" rtsp://") != std::string::npos;
    // compare cuts its range at the end of the text, so a packet shorter than the word simply does
    // not match, and an empty one is no error.
    if (packet.compare(0, 5, "SETUP") == 0 && rtsp) {
        Setup(packet);
        return;
    }
    // Both forms carry an MRCP request and share one path: an ANNOUNCE with an rtsp address, or a
    // text that starts like "MRCP/2.0 120".
    if ((packet.compare(0, 8, "ANNOUNCE") == 0 && rtsp) || (MrcpMessage::IsVersion2(packet) && !rtsp)) {
        // Outside version 2 replies travel over the client connection, so without one the request
        // could not be answered.
        if (version != 2 && !GetConnection()) {
            m_pChannel->log(LOG_INFO, "Session is not allocated, ANNOUNCE ignored\n");
            return;
        }
        // The headers reach the engine before the request itself is dispatched, so a request is
        // worked on with the headers of its own packet.
        for (const char* label : kHeaderTable) {
            const std::string value = MrcpMessage::HeaderValue(packet, label);
            // A missing header and an empty one look alike here; in both cases the engine is not
            // called, and no earlier value is overwritten.
            if (value.empty()) continue;
            if (IsSynthesizer() && m_pContext->GetTts() != nullptr) {
                // The label goes out with its colon, as in "Content-Type:", while SetParameterLine
                // passes names without one.
                m_pContext->GetTts()->SetParam(this, label, value, false);
            } else if (!IsSynthesizer() && m_pContext->GetAsr() != nullptr) {
                m_pContext->GetAsr()->SetParam(this, label, value, false);
            } else {
                continue;
            }
            m_pChannel->log(LOG_INFO, "Set packet parameter '%s' to '%s' for %s\n", label, value.c_str(),
                            IsSynthesizer() ? "tts" : "asr");
        }
        if (IsSynthesizer()) {
            SynthesizerDispatch(packet);
        } else {
            RecognizerDispatch(packet);
        }
        return;
    }
    // Anything that matched none of the forms ends here without a reply.
    if (packet.compare(0, 8, "TEARDOWN") == 0 && rtsp) Teardown(packet);
}

void MrcpSession::SetParameterLine(const std::string& line) {
    std::string name;
    std::string value;
    // "Speech-Language: en-US" gives the name "Speech-Language" and the value "en-US". A line with
    // a second colon splits into three pieces and is skipped without a message.
    if (!MrcpMessage::SplitParameter(line, name, value)) return;
    if (IsSynthesizer()) {
        if (m_pContext->GetTts() == nullptr) return;
        m_pContext->GetTts()->SetParam(this, name, value, false);
    } else {
        if (m_pContext->GetAsr() == nullptr) return;
        m_pContext->GetAsr()->SetParam(this, name, value, false);
    }
    m_pChannel->log(LOG_INFO, "Set %s parameter '%s' to '%s'\n", IsSynthesizer() ? "tts" : "asr", name.c_str(),
                    value.c_str());
}

// ---------------------------------------------------------------------------
// Sending

std::string MrcpSession::Sequence(const std::string& text) const {
    // Gives "" when the request has no such header.
    return MrcpMessage::HeaderValue(text, "CSeq:");
}

std::string MrcpSession::Serv() const { return m_pContext->GetServerAddress(); }

void MrcpSession::FillSession(std::string& text) const {
    // Version 2 names the session by its channel identifier, version 1 by the id set when it was
    // bound to a connection.
    MrcpMessage::Fill(text, "SESS", m_pContext->GetVersion() == 2 ? m_sChannelIdentifier : GetId());
}

bool MrcpSession::Send(std::string text) {
    if (m_pContext->GetVersion() == 2) {
        // The length can be filled only now, when all other placeholders have their final text.
        // The text came by value, so the caller's copy stays unchanged.
        MrcpMessage::FillLengthField(text);
        if (m_pChannel->Logs(LOG_INFO)) m_pChannel->log(LOG_INFO, "Sending '%s'\n", text.c_str());
        // Held through the whole send: CloseAppSocket and SetAppSocket wait for it, and two
        // messages cannot mix on the socket. The descriptor is read only after the lock is taken.
        std::lock_guard<std::mutex> hold(m_SendMutex);
        TSOCKET socket = m_nAppSocket.load();
        if (TarnUtils::TcpSend(socket, text.data(), static_cast<int>(text.size())) == CRV_OK) return true;
        // The failed send closed the descriptor: its number is no longer ours.
        m_nAppSocket = -1;
        // Taken from the monotonic clock in milliseconds, so it cannot be compared with
        // m_nLastActivity, which holds wall clock seconds.
        m_nClientClosed = tarn::plat::Clock::MonoMillis();
        return false;
    }
    // Version 1 sends through the shared connection; the local copy keeps it alive until the send
    // is done.
    std::shared_ptr<ClientConnection> connection = GetConnection();
    if (!connection) {
        m_pChannel->log(LOG_INFO, "Connection pointer loss\n");
        return false;
    }
    if (m_pChannel->Logs(LOG_INFO)) m_pChannel->log(LOG_INFO, "Sending '%s'\n", text.c_str());
    return connection->Send(text);
}

void MrcpSession::SendError(int code, const std::string& sessionId, const std::string& sequence) {
    std::string text;
    // The version picks the template and its fields: the sequence fills SERV_SEQ in version 1 and
    // MRCPSEQ in version 2, and only version 1 adds a description of the code.
    if (m_pContext->GetVersion() != 2) {
        text = mrcp_text::kRtspError;
        MrcpMessage::Fill(text, "CODE", std::to_string(code));
        MrcpMessage::Fill(text, "DESCR", mrcp_text::ErrorText(code));
        MrcpMessage::Fill(text, "SERV_SEQ", sequence);
    } else {
        text = mrcp_text::kV2Error;
        MrcpMessage::Fill(text, "MRCPSEQ", sequence);
        MrcpMessage::Fill(text, "CODE", std::to_string(code));
    }
    // The id comes from the caller instead of FillSession, so an error can name a session id other
    // than the one bound here.
    MrcpMessage::Fill(text, "SESS", sessionId);
    m_pChannel->log(LOG_WARNING, "MRCP Error '%s', code %d\n", text.c_str(), code);
    // The result is ignored: when an error cannot be delivered, there is nothing further to tell
    // the client.
    Send(text);
}

// ---------------------------------------------------------------------------
// Engine events and caller audio

void MrcpSession::RecognitionEvent(MrcpSession* session, int32_t type, const std::string& data) {
    if (session == nullptr) return;
    // The engine may report from a thread of its own, after Clear has ended the recognition. The
    // atomic flag lets such a late event be dropped instead of being sent as part of the session's
    // next use.
    if (!session->m_bRecognizing.load()) {
        session->m_pChannel->log(LOG_INFO, "Recognition event %d for a session not recognizing, dropped\n", type);
        return;
    }
    if (type == AsrBase::kEventResult) {
        session->SendRecognitionComplete(data);
    } else if (type == AsrBase::kEventStartOfInput) {
        session->SendStartOfInput();
    } else {
        session->m_pChannel->log(LOG_WARNING, "Unknown recognition event %d, data '%s'\n", type, data.c_str());
    }
}

void MrcpSession::AudioHook(void* user, const char* data, int& length, int& payload) {
    auto* session = static_cast<MrcpSession*>(user);
    // Audio arrives on the media thread whether or not a recognition runs; outside one, or with an
    // empty block, the hook returns at once. Length and payload are references, but this hook
    // leaves both unchanged.
    if (session == nullptr || !session->m_bRecognizing.load() || length <= 0) return;
    AsrBase* asr = session->m_pContext->GetAsr();
    if (asr != nullptr) asr->AudioData(session, reinterpret_cast<const unsigned char*>(data), length);
}
