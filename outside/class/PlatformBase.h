// The face every platform of a channel shows the layer: call-control and
// media platforms derive from it (virtually, through PlatformBaseCc and
// PlatformBaseMedia). The layer owns platform objects and deletes them
// through the virtual destructor.
#pragma once

#include <string>
#include <vector>

#include "ClassTypes.h"
#include "TarnCounter.h"

class CLASS_API PlatformBase : public TarnCounter {
public:
    explicit PlatformBase(ClassChannel* channel, const std::string& className = "PlatformBase");
    ~PlatformBase() override;
    PlatformBase(const PlatformBase&) = delete;
    PlatformBase& operator=(const PlatformBase&) = delete;

    std::string GetAsString() override;
    virtual void RequestShutdown();
    virtual std::string GetStats();
    virtual void CheckIfAlive();
    virtual const char* GetVersion();
    virtual CRV HandleTimeout(int id, void* user);
    virtual long GetLastActivityTime();
    virtual int GetState();
    virtual CRV CheckVitality();
    // A message queued for the channel, on the channel's thread.
    virtual CRV ProcessMessage(ClientMessage* message);
    virtual std::string GetThreadId(long threadId);
    // The channel is going: work on other threads for it ends here.
    virtual void RequestStop();
    // Once per process and platform library, before calls.
    virtual void InitStatic();
    // Once per instance, on channel 0's call-control platform.
    virtual void FinishInitialization();
    virtual int ParsePlatformMsg(const std::string& text);
    virtual const char* GetTypeString();
    // A look at a request before the layer carries it out: CRV_OK when the
    // platform took it. value is the request's number (the second form of
    // SubmitClientRequest; 0 with a bag).
    virtual CRV PeekAtRequest(ClassClientRequest request, int value, TarnParameters* params);
    // Whether the platform's part of a request returns at once: it neither
    // blocks nor waits (no lock held across calls, no network or disk
    // round trip, no speech engine). Such a request may run on the thread
    // that submits it when the channel has nothing else queued or running,
    // which saves the hand-over to the channel's strand. False unless the
    // platform says so.
    virtual bool ReturnsAtOnce(ClassClientRequest request) const;
    virtual int RegisterForCalls();
    // The instance lets calls in (after "Set:System ready").
    virtual void AllowCalls();
    virtual void* GetMessageItem(int item);
    virtual CRV SendMsg(TarnParameters* words);
    virtual int ObjectExchange(TarnParameters* params);
    // CRV_PENDING when the item is not answered.
    virtual CRV GetChanData(ChanData item, unsigned long& value);
    virtual CRV CleanupCall(bool flag);
    // Operator words ("platform <version> <command> ..."): word 2 is the command.
    virtual void ExecutePlatformCmd(const std::vector<std::string>& words);
    // Every event of the channel passes here first, on the channel's
    // thread; true: the platform took it and the handler does not see it.
    virtual bool EventHook(ClassEvent event, std::vector<std::string>& items);

    ClassChannel* GetChannel() const { return m_pChannel; }
    int GetPlatformState() const { return m_nPlatformState; }
    void SetPlatformState(int state) { m_nPlatformState = state; }

    // Platform events ("Set:...", "Clear:...", "Event:..." texts) of an
    // instance: the layer's own handling, then the registered handler.
    static void ProcessPlatformEvent(int event, ClassInstance* instance, const std::string& text);
    static void RegisterPlatformEventHandler(int event, PlatformEventHandlerFn handler);

protected:
    ClassChannel* m_pChannel;
    int m_nPlatformState = 0;
};
