// An MRCP vendor adapter: it sees every request a channel's controller
// sends and every reply it receives, may change them, answer them locally
// or send more, and keeps a small state machine (the channel's user
// attribute 107). The built-in adapter passes everything through; vendor
// adapters are libraries "lib_mrcp_adapter_<name>.so" exporting
// "CreateObject" (the channel) that derive from this class.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassTypes.h"

#define SPEECHHUB_API __attribute__((visibility("default")))

class ManagerMsg;

typedef std::list<ManagerMsg*> MrcpMessageList;

class SPEECHHUB_API MrcpAdapter {
public:
    // The channel's user attribute that holds the adapter state.
    static constexpr int kStateAttribute = 107;

    struct StateHandlerData {
        ManagerMsg* message = nullptr;
        MrcpMessageList* sendList = nullptr;
        MrcpMessageList* receiveList = nullptr;
        bool incoming = false;
    };
    typedef int (*StateHandler)(MrcpAdapter* adapter, StateHandlerData* data);

    explicit MrcpAdapter(ClassChannel* channel);
    MrcpAdapter(const MrcpAdapter&) = delete;
    MrcpAdapter& operator=(const MrcpAdapter&) = delete;

    // Drops the blank runs between elements and trims element text.
    virtual std::wstring Convert(const std::wstring& text);
    virtual void Free(wchar_t* buffer);
    // The message goes on the receive list, then the state logic runs.
    virtual void ProcessIncoming(ManagerMsg* message, MrcpMessageList& receiveList, MrcpMessageList& sendList);
    // The message goes on the send list, then the state logic runs.
    virtual void ProcessOutgoing(ManagerMsg* message, MrcpMessageList& sendList, MrcpMessageList& receiveList);
    virtual std::string GetVersion();
    virtual void Initialize();
    virtual int DetermineEvent(ManagerMsg* message, bool incoming) { return 0; }
    virtual ~MrcpAdapter();

    void AddTransition(int state, int event, StateHandler handler);
    StateHandler GetStateHandler(int state, int event);
    // Removes up to count occurrences of tag through the next '>'; the
    // number removed.
    static int RemoveTag(std::wstring& text, const std::wstring& tag, int count);

    const std::string& GetName() const { return m_sName; }
    void SetName(const std::string& name) { m_sName = name; }
    const std::vector<std::string>& GetSetParamNames() const { return m_SetParamNames; }
    ClassChannel* GetChannel() const { return m_pChannel; }

protected:
    void HandleStateLogic(ManagerMsg* message, MrcpMessageList& sendList, MrcpMessageList& receiveList,
                          bool incoming);

    ClassChannel* m_pChannel;
    void* m_pPlatformData = nullptr;
    std::vector<std::string> m_SetParamNames;
    std::string m_sName = "Fallback adapter";

private:
    std::mutex m_StateMutex;
    std::map<int, StateHandler> m_States;
};

// A plug-in library's "CreateObject".
typedef MrcpAdapter* (*MrcpAdapterFactory)(ClassChannel* channel);
