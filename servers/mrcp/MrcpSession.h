// One synthesizer or recognizer resource, bound to one channel of the
// channel layer: the channel carries its RTP audio and timers, and every
// MRCP request of the session runs on the channel's thread (the receiving
// threads hand packets over with a user request).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassTypes.h"
#include "LengthFraming.h"
#include "TarnCounter.h"

class ClassChannel;
class ClientConnection;
class PlatformRtp;
class ServerContext;
class SpeakRequest;

class MrcpSession : public TarnCounter {
public:
    enum Kind { SYNTHESIZER = 0, RECOGNIZER = 1 };
    // The channel's user attribute that holds the session.
    static constexpr int kSessionAttribute = 2000001;

    // Makes the session's channel on the context's instance (channel
    // number = the instance's channel count), clears the session and waits
    // for a call. Check IsUsable afterwards.
    MrcpSession(ServerContext* context, Kind kind);
    ~MrcpSession() override;
    MrcpSession(const MrcpSession&) = delete;
    MrcpSession& operator=(const MrcpSession&) = delete;

    bool IsUsable() const { return m_pChannel != nullptr; }
    Kind GetKind() const { return m_nKind; }
    // Version 2: a call names the resource the session serves.
    void SetKind(Kind kind) { m_nKind = kind; }
    bool IsSynthesizer() const { return m_nKind == SYNTHESIZER; }
    ClassChannel* GetChannel() const { return m_pChannel; }
    ServerContext* GetContext() const { return m_pContext; }

    // ---- Binding to a client (version 1) ----
    std::shared_ptr<ClientConnection> GetConnection() const;
    void SetConnection(std::shared_ptr<ClientConnection> connection, const std::string& id);
    // Forgets the connection and the id.
    void Unbind();
    std::string GetId() const;
    void SetId(const std::string& id);
    // Set while the session lies in its pool (a session returns once).
    std::atomic<bool> m_bPooled{false};

    // ---- From the receiving threads ----
    // Copies the packet into a user request for the channel's thread.
    void HandPacket(const std::string& packet);
    std::atomic<long> m_nLastActivity{0};  // seconds, 0 = none
    std::atomic<long> m_nStartTime{0};     // seconds, 0 = none

    // ---- On the channel's thread ----
    static long EventHandler(ClassEvent event, ClassChannel* channel);
    // Resets the session for its next use.
    void Clear();
    // Packet dispatch of one request.
    void Dispatch(const std::string& packet);
    // Sends a reply or an event to the session's client: false when it
    // could not be sent.
    bool Send(std::string text);
    void SendError(int code, const std::string& sessionId, const std::string& sequence);
    // Sets one "name: value" line as a parameter of the session's engine.
    void SetParameterLine(const std::string& line);

    // How long to wait before fetching more audio with queued play
    // elements queued: about two seconds stay queued, at least 30 ms.
    static int NextFetchWaitMs(int queued);

    // The recognition engine's events (any thread).
    static void RecognitionEvent(MrcpSession* session, int32_t type, const std::string& data);
    // Caller audio from the input endpoint (the media thread).
    static void AudioHook(void* user, const char* data, int& length, int& payload);

    // ---- Version 2 ----
    std::string m_sChannelIdentifier;
    std::atomic<int> m_nAppSocket{-1};
    std::atomic<int> m_nAppListener{-1};
    LengthFraming m_ReceiveFraming;  // what the client sent (the application handler's thread)
    std::atomic<long> m_nClientClosed{0};
    std::mutex m_SendMutex;
    // Closes the application socket (under the send lock: no send uses a
    // descriptor being closed); false when it was not open.
    bool CloseAppSocket();
    // Takes socket as the application socket (an older one is closed).
    void SetAppSocket(int socket);

    // ---- Read by tests and reports ----
    bool IsTalking() const { return m_bTalking.load(); }
    bool IsRecognizing() const { return m_bRecognizing.load(); }
    int GetClientPort() const { return m_nClientPort; }
    int GetServerPort() const { return m_nServerPort; }
    size_t GetQueueSize();
    MrcpSession* GetPeer() const { return m_pPeer.load(); }
    void SetPeer(MrcpSession* peer) { m_pPeer = peer; }

private:
public:
    // SETUP of a resource (version 2: the offer's resource; binds only).
    void Setup(const std::string& text);

private:
    // Setup and teardown.
    void SynthesizerSetupAnswer(const std::string& text);
    void RecognizerSetupAnswer(const std::string& text);
    void Teardown(const std::string& text);
    // Synthesizer.
    void SynthesizerDispatch(const std::string& text);
    void Speak(const std::string& text);
    void WorkQueue(bool added);
    void Execute();
    void ContinueSpeech();
    void FeedPiece();
    void PlayFinished();
    void StopSpeech();
    void Stop(const std::string& text, const std::string& method);
    void PauseResume(const std::string& text, bool pause);
    void SetParams(const std::string& text);
    void GetParams(const std::string& text);
    void SendSpeakReply(const char* status, const SpeakRequest& request);
    void SendSpeakComplete(const char* cause, const SpeakRequest& request);
    // Recognizer.
    void RecognizerDispatch(const std::string& text);
    void DefineGrammar(const std::string& text);
    void Recognize(const std::string& text);
    void StartTimers(const std::string& text);
    void SendStartOfInput();
    void SendRecognitionComplete(const std::string& data);

    PlatformRtp* Endpoint(int endpoint) const;
    std::string Sequence(const std::string& text) const;
    std::string Serv() const;
    void FillSession(std::string& text) const;
    void ClearAudio();

    ServerContext* m_pContext;
    Kind m_nKind;
    // Set once; the channel's thread reads it until the channel is gone.
    ClassChannel* m_pChannel = nullptr;
    std::unique_ptr<ClassChannel> m_pOwnedChannel;

    mutable std::mutex m_BindMutex;
    std::shared_ptr<ClientConnection> m_pConnection;
    std::string m_sId;
    std::atomic<MrcpSession*> m_pPeer{nullptr};

    // Talk queue under m_QueueMutex; the rest on the channel's thread.
    std::mutex m_QueueMutex;
    std::deque<std::unique_ptr<SpeakRequest>> m_TalkQueue;
    std::unique_ptr<SpeakRequest> m_pCurrent;
    std::atomic<bool> m_bTalking{false};
    std::vector<unsigned char> m_Audio;
    size_t m_nAudioRead = 0;
    bool m_bLastPiece = false;
    int m_nClientPort = 0;
    std::string m_sClientHost;
    int m_nServerPort = 0;
    std::atomic<int> m_nRecognitionId{0};
    std::atomic<bool> m_bRecognizing{false};
};
