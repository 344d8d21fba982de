// An instance of the layer: one service of the configuration, with its
// settings, its channels, its message examiners and its state.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassTypes.h"

class ClassApplicationLink;
class ClassGlobals;
class ClassVormManager;
class TarnXercesHelper;

class CLASS_API ClassInstance {
public:
    // Instance states.
    enum : int { IS_STARTING = 1, IS_READY = 3, IS_INITIALIZED = 4, IS_SHUTDOWN = 5 };

    ClassInstance(ClassGlobals* globals, const std::string& name);
    ~ClassInstance();
    ClassInstance(const ClassInstance&) = delete;
    ClassInstance& operator=(const ClassInstance&) = delete;

    const std::string& GetName() const { return m_sName; }
    TarnXercesHelper* GetConfig() const;
    // The instance's value, else the global one; "" when missing.
    std::string GetOption(const std::string& section, const std::string& key) const;
    int GetState() const { return m_nState.load(); }
    void SetState(int state) { m_nState = state; }
    // Every instance has its own (another may be set in its place).
    ClassVormManager* GetVormManager() const { return m_pVormManager; }
    void SetVormManager(ClassVormManager* manager) { m_pVormManager = manager; }

    // Makes channel index with its platforms: the call-control platform of
    // the instance's CallControl library (its "CreateObject"; "remote": the
    // layer's own PlatformRemote), the four
    // endpoints of its Media library, the controller of its Controller
    // library ("CreateCtrlObject"). The caller owns the channel. Null when
    // a configured library or factory cannot be loaded.
    ClassChannel* AddChannel(int index);
    // Lists a channel made elsewhere (the caller keeps owning it).
    void AddExistingChannel(ClassChannel* channel);
    // Forgets a channel (its destructor calls it).
    void RemoveChannel(ClassChannel* channel);
    ClassChannel* GetChannel(int index) const;
    // Runs task on the thread of the instance's first listed channel (with
    // that channel); false when there is none. A channel that leaves the
    // instance meanwhile is never posted to.
    bool PostToFirstChannel(std::function<void(ClassChannel*)> task);
    int GetNumberOfChannels() const;
    // Runs action at once, under the channel's listing lock (not the
    // instance's), while channel is listed (so the channel cannot stop its
    // thread meanwhile); false when it is not listed. For threads that hand
    // work to a channel; action takes no lock of the instance.
    bool IfListed(ClassChannel* channel, const std::function<void()>& action);
    // Offers the listed channels, in order and under the instance's lock,
    // to take until it returns true; false when none was taken.
    bool FindListed(const std::function<bool(ClassChannel*)>& take);
    // The same, but the walk begins after the channel taken last by this
    // walk and goes round: calls spread over every channel (and over the
    // threads that run them) instead of piling onto the first ones.
    bool FindListedInTurn(const std::function<bool(ClassChannel*)>& take);
    std::vector<ClassChannel*> GetChannels() const;
    // The instance's channels waiting for a call, counted as they change
    // state: no walk and no lock for the SIP platform's busy check of every
    // call that comes in.
    int CountWaiting() const { return m_nWaiting.load(); }
    // A channel of the instance began (true) or stopped (false) waiting.
    void ChannelWaiting(bool waiting) { m_nWaiting.fetch_add(waiting ? 1 : -1); }

    // Starts the instance once: FinishInitialization on channel 0's
    // call-control platform. Its "Set:System ready" platform event lets
    // calls in (AllowCalls, state 3, event 12 on every channel). Without a
    // call-control platform the instance is ready at once.
    void Start();
    // The deferred part of the start: AllowCalls, state 3, event 12.
    void AllowCalls();

    // The link to the application's server, when the instance names one
    // (Application/Host and Application/Port); once.
    void StartApplicationLink();
    // A line for the application's server; false without a link.
    bool SendApplicationMessage(const std::string& line);
    ClassApplicationLink* GetApplicationLink() const { return m_pLink.get(); }

    // Examiners by message type (1 channel messages, 2 application
    // messages). Safe to change from inside an examiner.
    void RegisterMessageExaminer(int type, MessageExaminerFn examiner);
    void UnregisterMessageExaminer(int type);
    // CRV_OK when an examiner took the message.
    CRV Examine(ClientMessage* message, ClassChannel* channel);

    // Whatever the owner records (a client, a partner instance).
    void* m_pClient = nullptr;
    ClassInstance* m_pPartner = nullptr;

private:
    ClassGlobals* m_pGlobals;
    std::string m_sName;
    std::atomic<int> m_nState{IS_STARTING};
    std::atomic<bool> m_bStarted{false};
    ClassVormManager* m_pVormManager = nullptr;
    std::unique_ptr<ClassVormManager> m_pOwnVormManager;
    mutable std::mutex m_Mutex;
    std::vector<ClassChannel*> m_Channels;
    size_t m_nNextInTurn = 0;  // where FindListedInTurn begins; under m_Mutex
    std::atomic<int> m_nWaiting{0};
    std::map<int, MessageExaminerFn> m_Examiners;
    // The examiners of the first types, also read without the lock: every
    // message a channel takes is examined.
    static constexpr int kFastExaminers = 8;
    std::atomic<MessageExaminerFn> m_FastExaminers[kFastExaminers] = {};
    std::unique_ptr<ClassApplicationLink> m_pLink;
};
