// The speech services of one session: the synthesizer it speaks through
// (ServerIn: its audio comes in) and the recognizer it listens through
// (ServerOut: the caller's audio goes out), the change of either under way,
// the latches the interpreter thread waits on while the recognizer or an
// endpoint change answers, and the session's state with the one table of
// its changes.
//
// The state table: a row is (state, event) -> handler, next state. The
// channel's events (a call connected, the MRCP and RTP answers) reach it
// through the session link's transitions, which take the rows of channel
// events from here; the session's own steps (the call answered, a page
// launched, an endpoint change begun) go through Fire. Every change is
// logged with the names of both states and of the event.
//
// Threads: the interpreter thread asks for endpoints; channel threads
// answer through the table. The endpoints have their own lock (a leaf).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ClassSessionStateTransition.h"
#include "RemoteService.h"
#include "VxiLatch.h"

class VxiSession;
class VxiTalkItem;

// The states of a session's speech set-up (their numbers are the session
// link's state numbers).
enum class VxiState : int {
    Idle = 0,
    Answering = 2,            // the call is being answered
    SynthMrcpStarting = 4,    // the synthesizer's MRCP session is being set up
    RecogMrcpStarting = 5,    // the recognizer's MRCP session is being set up
    SynthStreamStarting = 6,  // the synthesizer's audio in is being opened
    RecogStreamStarting = 7,  // the caller's audio out to the recognizer is being opened
    SynthMrcpClosing = 8,     // the old synthesizer's MRCP session closes
    RecogMrcpClosing = 9,     // the old recognizer's MRCP session closes
    SynthStreamEnding = 10,   // the old synthesizer's audio in ends
    RecogStreamEnding = 11,   // the old recognizer's audio out ends
    Ready = 12,               // no change under way
};

// What moves the state: the channel's events keep their numbers, the
// session's own steps are numbered above them.
enum class VxiStateEvent : int {
    Connected = 2,             // the channel's connected event
    RecognizerResponse = 34,   // an MRCP answer of the recognizer
    SynthesizerResponse = 35,  // an MRCP answer of the synthesizer
    RtpResponse = 38,          // an answer of the audio streams
    AutoAnswer = 1001,         // the call is answered by the link
    ManualAnswer,              // the call handler answers the call itself
    PageLaunched,              // a launched page runs on the session
    SpeakChange,               // another synthesizer replaces the current one
    RecogChange,               // another recognizer replaces the current one
    FirstSpeak,                // the first synthesizer of the call
    FirstRecog,                // the first recognizer of the call
};

class VxiEndpoints {
public:
    // The endpoint change under way.
    enum class Change : int { None = 0, ServerIn = 1, ServerOut = 2 };

    // One row of the state table; from Any it applies in every state.
    struct Row {
        int state;  // a VxiState, or Any
        VxiStateEvent event;
        ClassTransitionHandler handler;
        VxiState next;
    };
    static constexpr int Any = -1;
    // The whole table, and the rows the channel's events drive.
    static const std::vector<Row>& Table();
    static std::vector<Row> ChannelRows();
    static const char* StateName(int state);
    static const char* EventName(int event);

    explicit VxiEndpoints(VxiSession& session);
    VxiEndpoints(const VxiEndpoints&) = delete;
    VxiEndpoints& operator=(const VxiEndpoints&) = delete;

    VxiState State() const;
    // The session's own step through the table: false (and no change)
    // when the table has no row for it in the current state; else the
    // row's handler runs (a handler that must wait puts the state back).
    bool Fire(VxiStateEvent event);
    // A change the session link's transitions made (put back: held).
    void NoteChange(int from, int event, int to, bool held);

    // ---- Choosing endpoints ----
    CRV SetCurrentEndpoint(const std::vector<std::string>& capabilities, bool wait);
    CRV SetRecogEndpoint(const std::string& capability, bool wait);
    CRV SetSpeakEndpoint(VxiTalkItem* item);
    // The recognizer endpoint, tried again while another change is under
    // way: after each busy attempt the line is logged and the next attempt
    // waits until the session is ready again (at most waitMs), up to
    // attempts in all. Still busy after them: CRV_PENDING.
    CRV SetRecogEndpointWhenReady(const std::string& capability, int attempts, uint32_t waitMs, int logNumber,
                                   const char* busyLine);
    // A change that did not complete: the error alarm, and the page stops.
    void EndpointChangeFailed();
    // The synthesizer's change is over (its speech may start).
    void EndSpeakChange();
    // A synthesizer change that took too long: true when one was under way.
    bool AbandonSpeakChange();
    Change GetChange() const { return m_Change.load(); }

    std::optional<RemoteService> GetSpeakEndpoint();
    std::optional<RemoteService> GetRecogEndpoint();
    std::optional<RemoteService> GetPrevSpeakEndpoint();
    std::optional<RemoteService> GetPrevRecogEndpoint();
    void ForgetPrevSpeakEndpoint();
    void ForgetPrevRecogEndpoint();
    // Forgets the speak (recognizer) endpoint and its previous one.
    void ForgetSpeakEndpoints();
    void ForgetRecogEndpoints();
    // The recognizer's change is over.
    void EndRecogChange();
    // The transaction is over: no endpoint, no change.
    void Clear();

    // ---- Latches ----
    VxiLatch& CompletionEvent() { return m_CompletionEvent; }  // a recognition or grammar load completed
    VxiLatch& RecogIdleEvent() { return m_RecogIdleEvent; }    // the recognizer is idle again
    VxiLatch& EndpointEvent() { return m_EndpointEvent; }      // an endpoint change completed
    VxiLatch& ReadyEvent() { return m_ReadyEvent; }            // a change is over: the session is ready
    const VxiLatch& CompletionEvent() const { return m_CompletionEvent; }
    const VxiLatch& RecogIdleEvent() const { return m_RecogIdleEvent; }

private:
    VxiSession& m_Session;
    std::mutex m_Lock;  // the endpoints
    std::optional<RemoteService> m_SpeakEndpoint;
    std::optional<RemoteService> m_RecogEndpoint;
    std::optional<RemoteService> m_PrevSpeakEndpoint;
    std::optional<RemoteService> m_PrevRecogEndpoint;
    std::atomic<Change> m_Change{Change::None};
    VxiLatch m_CompletionEvent;
    VxiLatch m_RecogIdleEvent;
    VxiLatch m_EndpointEvent;
    VxiLatch m_ReadyEvent;
};
