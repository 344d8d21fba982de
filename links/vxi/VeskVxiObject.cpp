/*
 * Carries out a page's object element. The class id decides the route: a service or the call
 * handler is sent requests through the session and the thread waits on a latch for the reply,
 * while an embedded object is a library function called directly. Both routes leave their answer
 * in the session's object service, from where it is read back and turned into a result map. The
 * timeout, the pending service and the latch are shared through the session, so they are set
 * before the requests go out and undone on the paths that leave afterwards.
 */
#include "VeskVxiObject.h"

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "Manager.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "platform/Clock.h"

namespace {

constexpr uint32_t kAnswerWaitMs = 100004;
constexpr uint32_t kEndDelayMs = 100;
// Upper bound on the answer entries read; entries after the hundredth value are ignored.
constexpr size_t kMostValues = 100;
constexpr const char* kDefaultTimeout = "300";
// Takes the first place in an answer list. BuildResultMap starts at index 1, so a list built here
// must begin with it or its first value is lost.
constexpr const char* kResponseName = "CE_OBJECT_RESPONSE";
constexpr const char* kConferenceClassId = "com.korvane.vesk.cc.conf";
constexpr long kConferenceQuietSeconds = 36000;

// The library's function is cast to this type unchecked, so an embedded object must be built with
// exactly this signature: session, request, then the list it fills with answers.
typedef void (*EmbeddedFunction)(VxiSession*, TarnParameters*, TarnParameters*);

// Can still be null when neither log exists, so callers test the result.
TarnLog* LayerLog() { return g_class != nullptr ? g_class->GetLog() : g_pLog; }

// The interpreter's C types are passed around as plain values; the cast changes the pointer's type
// only, and no new object is made.
VXIValue* AsValue(VXIString* text) { return reinterpret_cast<VXIValue*>(text); }
VXIValue* AsValue(VXIMap* map) { return reinterpret_cast<VXIValue*>(map); }

// A call that joins a conference may only listen: its channel does not
// count as inactive for ten hours (its transaction's end clears that).
void AllowConferenceQuiet(VxiSession* session) {
    // One future time serves both places: at second 1000 the limit becomes 37000. The session is
    // updated even when it has no channel.
    const long limit = tarn::plat::Clock::WallSeconds() + kConferenceQuietSeconds;
    if (ClassChannel* channel = session->GetChannel()) channel->m_nInactivityLimit = limit;
    session->m_nLastActivity = limit;
    session->log(10472, "Set inactivity date at %p to 10 hours (%d)\n", static_cast<void*>(session->GetChannel()),
                 static_cast<int>(limit));
}

}  // namespace

// The session is kept as a raw pointer and not owned, so it must outlive this interface.
VeskVxiObject::VeskVxiObject(VxiSession* session) : m_pSession(session) {
    GetVersion = &VeskGetVersion;
    GetImplementationName = &VeskGetImplementationName;
    Execute = &VeskExecute;
    Validate = &VeskValidate;
}

VeskVxiObject::~VeskVxiObject() = default;

// A null self and an interface without a session both end in a null result, with a warning when
// the global log exists; VeskExecute turns that into a failure.
VxiSession* VeskVxiObject::SessionOf(VXIobjectInterface* self) {
    VxiSession* session = self != nullptr ? static_cast<VeskVxiObject*>(self)->m_pSession : nullptr;
    if (session == nullptr && g_pLog != nullptr) {
        g_pLog->log(LOG_WARNING, "Unable to find session for vxi interface at %p\n", static_cast<void*>(self));
    }
    return session;
}

VXIint32 VeskVxiObject::VeskGetVersion() { return 0; }

const VXIchar* VeskVxiObject::VeskGetImplementationName() { return L"Korvane/VESK"; }

// Accepts everything; a bad class id is found only when the object is executed.
VXIobjResult VeskVxiObject::VeskValidate(VXIobjectInterface*, const VXIMap*, const VXIMap*) {
    return VXIobj_RESULT_SUCCESS;
}

// Goes by the third and fourth dotted parts; the first two are not checked.
// "com.korvane.vesk.embedded.beep" is embedded with function "beep",
// "com.korvane.vesk.obj1.get_date" is a service named "obj1", and "com.korvane.cc.x" goes to the
// call handler. The conference id "com.korvane.vesk.cc.conf" has "vesk" third, so it is a service
// named "cc".
VeskVxiObject::ClassId VeskVxiObject::ReadClassId(const std::string& classId) {
    ClassId id;
    id.text = classId == "object:get_date" ? std::string("com.korvane.vesk.obj1.get_date") : classId;
    const std::vector<std::string> parts = TarnUtils::Split(id.text, '.');
    // A part that is not there reads as empty, so a short id such as "com.korvane.vesk" matches no
    // branch and stays illegal.
    auto part = [&](size_t index) { return index < parts.size() ? parts[index] : std::string(); };
    id.name = part(3);
    if (part(2) == "vesk" && id.name == "embedded") {
        id.kind = KIND_EMBEDDED;
        id.function = part(4);
    } else if (part(2) == "vesk" && !id.name.empty()) {
        id.kind = KIND_SERVICE;
        id.word = "VeskObject";
    } else if (part(2) == "cc") {
        id.kind = KIND_CALL_HANDLER;
        id.word = "CcObject";
    }
    return id;
}

bool VeskVxiObject::BuildResultMap(const std::vector<std::string>& answer, VXIMap* result, VxiSession* session) {
    // The session serves only for logging here and may be null.
    auto note = [&](const char* format, const std::string& a, const std::string& b = std::string()) {
        if (session != nullptr) session->log(10470, format, a.c_str(), b.c_str());
    };
    for (size_t i = 1; i < answer.size() && i <= kMostValues; ++i) {
        const std::string& entry = answer[i];
        // Stops at once; values set by earlier entries stay in the map, and VeskExecute destroys
        // it after a failure.
        if (entry == "*ObjectFailure*") return false;
        note("Processing object return value '%s'\n", entry);
        const std::vector<std::string> parts = TarnUtils::Split(entry, '=');
        // Exactly one '=' is needed, so a value holding another one, as in "a=b=c", splits in
        // three and the entry is skipped without failing the answer.
        if (parts.size() != 2) {
            note("Skipping malformed obj value '%s'\n", entry);
            continue;
        }
        const std::vector<std::string> path = TarnUtils::Split(parts[0], '.');
        VXIMap* map = result;
        // Walks all parts but the last, making maps where needed. "a.b.c=5" makes map a, then b
        // inside it, and sets c there; a later "a.b.d=6" finds both again.
        for (size_t level = 0; level + 1 < path.size(); ++level) {
            const std::wstring key = TarnUtils::t2w(path[level]);
            const VXIValue* found = VXIMapGetProperty(map, key.c_str());
            if (found != nullptr && VXIValueGetType(found) == VALUE_MAP) {
                // The result map and what it holds are ours to fill.
                map = const_cast<VXIMap*>(reinterpret_cast<const VXIMap*>(found));
                continue;
            }
            // Also reached when the name holds a plain string: after "a=1", the entry "a.b=2" puts
            // a map in its place. The parent owns the new map once it is set, so it is not
            // destroyed here.
            VXIMap* made = VXIMapCreate();
            note("Creating map '%s' in '%s'\n", path[level], parts[0]);
            VXIMapSetProperty(map, key.c_str(), AsValue(made));
            map = made;
        }
        const std::wstring value = TarnUtils::t2w(parts[1]);
        VXIMapSetProperty(map, TarnUtils::t2w(path.back()).c_str(), AsValue(VXIStringCreate(value.c_str())));
        note("Set value '%s'='%s'\n", parts[0], parts[1]);
    }
    return true;
}

// Runs the function on the calling thread, so the answer is complete on return and no latch is
// used. When the library or the function is not found, it returns without touching the response.
void VeskVxiObject::CallEmbedded(VxiSession* session, const std::string& name, TarnParameters* parameters) {
    VxiClient* client = session->GetVxiClient();
    if (client->GetEmbeddedHandle() == nullptr) {
        session->log(10471, "!Embedded object is not loaded\n");
        return;
    }
    auto function = reinterpret_cast<EmbeddedFunction>(client->GetEmbeddedFunction(name));
    if (function == nullptr) {
        if (TarnLog* log = LayerLog()) {
            log->log(LOG_ERROR, "Failed to get function '%s' address in Embedded object\n", name.c_str());
        }
        return;
    }
    TarnParameters answer(__FILE__, __LINE__);
    function(session, parameters, &answer);
    // Added as an ordinary name=value entry, so the page can read connection_status from the
    // result like any other value.
    if (session->IsHangup()) answer.m_Items.push_back("connection_status=hangup");
    std::vector<std::string> response = {kResponseName};
    response.insert(response.end(), answer.m_Items.begin(), answer.m_Items.end());
    session->ObjectService().SetObjectResponse(response);
}

VXIobjResult VeskVxiObject::VeskExecute(VXIobjectInterface* self, const VXIMap* properties, const VXIMap* parameters,
                                        VXIValue** result) {
    VxiSession* session = SessionOf(self);
    if (session == nullptr) return VXIobj_RESULT_FAILURE;
    if (session->Logs(10472, LOG_INFO))
        session->log(10472, "----------VeskExecute, prop '%s', parms '%s'\n",
                     VxiSession::GetVXIMapAsString(properties).c_str(), VxiSession::GetVXIMapAsString(parameters).c_str());
    session->SetLastActivityTime();
    VXIMap* map = VXIMapCreate();
    if (map == nullptr) return VXIobj_RESULT_OUT_OF_MEMORY;
    // Every exit after this point must go through finish: the map is either handed to the caller
    // on success or destroyed, and without a result pointer it is destroyed even on success.
    auto finish = [&](VXIobjResult rc) {
        if (result != nullptr && rc == VXIobj_RESULT_SUCCESS) {
            *result = AsValue(map);
        } else {
            VXIMapDestroy(&map);
        }
        return rc;
    };
    const ClassId id = ReadClassId(VxiSession::GetProperty(properties, OBJECT_CLASS_ID));
    if (id.kind == KIND_ILLEGAL) {
        session->log(10472, "Illegal object name '%s'\n", id.text.c_str());
        return finish(VXIobj_RESULT_FAILURE);
    }
    // Filled for a service object only; it stays empty for the call handler and for embedded
    // objects.
    std::optional<RemoteService> service;
    if (id.kind == KIND_SERVICE) {
        RemoteService found;
        if (session->GetManager()->FindRemote({"Object", id.name}, found, session, false) == nullptr) {
            session->log(10472, "!Unavailable capability 'Object,%s', object fails\n", id.name.c_str());
            return finish(VXIobj_RESULT_FAILURE);
        }
        service = found;
    }
    const bool embedded = id.kind == KIND_EMBEDDED;
    ClassInstance* instance = session->GetChannel() != nullptr ? session->GetChannel()->GetInstance() : nullptr;
    // Timeout precedence: the instance's configured option, replaced by an ObjectTimeout
    // parameter, and the default if what remains is empty.
    std::string timeout =
        g_class != nullptr && instance != nullptr ? g_class->GetOption(instance->GetName(), "Object", "Timeout") : "";
    bool playFirst = false;
    bool joinsConference = false;
    TarnParameters execute(__FILE__, __LINE__);
    // The request is the command, the kind word and the class id, followed by one name=value entry
    // per parameter.
    execute.m_Items = {"ExecuteObject", id.word, id.text};
    const VXIchar* key = nullptr;
    const VXIValue* value = nullptr;
    VXIMapIterator* it = parameters != nullptr ? VXIMapGetFirstProperty(parameters, &key, &value) : nullptr;
    // The first pair is already loaded by VXIMapGetFirstProperty, so the step to the next one
    // comes after the body.
    for (bool more = it != nullptr; more; more = VXIMapGetNextProperty(it, &key, &value) == VXIvalue_RESULT_SUCCESS) {
        const std::string name = TarnUtils::w2t(key != nullptr ? key : L"");
        const std::string text = VxiSession::GetVxiValue(value, true);
        if (name == "ObjectTimeout") timeout = text;
        if (name == "PlayQueueBeforeObject") playFirst = true;
        if (name == "operation" && text == "join") joinsConference = id.text == kConferenceClassId;
        // Parameters that steer this method are passed on as well, so the object sees
        // ObjectTimeout and the others too.
        execute.m_Items.push_back(name + "=" + text);
    }
    VXIMapIteratorDestroy(&it);

    // Blocks this thread until queued speech has ended, so the caller hears it before the object
    // does its work.
    if (playFirst && (session->Talk().IsTalkingLocal() || session->Talk().IsSpeakingMrcp() || session->Talk().GetTalkQueueLength() != 0)) {
        session->log(10472, "Need to play out the queue before the object execution\n");
        session->Talk().ActivateQueue();
        session->Talk().StartTalking();
        session->Talk().WaitForSpeechToEnd();
        session->log(10472, "Play finished, continuing with object execution\n");
    }
    // The answer of an earlier object is never this one's.
    session->ObjectService().SetObjectResponse({});
    // A call that is already over still gets a successful result, holding res=hangup, so the page
    // can handle it. Embedded objects go on, since CallEmbedded adds its own hangup entry.
    if (session->TransactionEnded() && !embedded) {
        session->log(10472, "Hangup detected, exiting object\n");
        BuildResultMap({kResponseName, "res=hangup"}, map, session);
        return finish(VXIobj_RESULT_SUCCESS);
    }
    if (timeout.empty()) timeout = kDefaultTimeout;
    session->SetTimeout(VxiSession::TO_OBJECT, static_cast<unsigned>(VxiSession::GetVxiTimeoutValue(timeout)),
                        "object execution");
    // While the service works on it, the call's events go to the service.
    session->ObjectService().SetPendingObjectService(service);
    session->ObjectService().SetObjectTimedOut(false);
    // Cleaned before anything is submitted; doing it later could wipe out the signal of a quick
    // answer.
    session->ObjectService().ObjectEvent().Clean(10472);
    if (joinsConference) AllowConferenceQuiet(session);
    bool answered = true;
    bool endedMeanwhile = false;
    if (!embedded) {
        const std::vector<std::string> head = {id.word, id.text};
        std::vector<std::string> begin = {"BeginTransactionObject"};
        begin.insert(begin.end(), head.begin(), head.end());
        std::vector<std::string> end = {"EndTransactionObject"};
        end.insert(end.end(), head.begin(), head.end());
        // Begin and end carry the same kind word and class id as the request between them. The end
        // request follows a short pause and does not wait for the answer.
        session->Submit(CCR_OBJECT, begin);
        session->Submit(CCR_OBJECT, execute.m_Items);
        // Nobody else knows this local latch, so its wait simply runs out and serves as a pause.
        VxiLatch pause;
        pause.Wait(kEndDelayMs);
        session->Submit(CCR_OBJECT, end);
        // Leaves before the wait, so the timeout and the pending service have to be undone here as
        // well.
        if (session->TransactionEnded()) {
            session->ClearTimeout(VxiSession::TO_OBJECT);
            session->ObjectService().EndObjectService();
            session->log(10472, "Hangup detected after request, exiting object\n");
            BuildResultMap({kResponseName, "res=hangup"}, map, session);
            return finish(VXIobj_RESULT_SUCCESS);
        }
        session->log(10472, "Waiting for object response\n");
        answered = session->ObjectService().ObjectEvent().Wait(kAnswerWaitMs);
        if (!answered) session->log(10472, "!Wait for object repl failed '%s'\n", id.text.c_str());
        // Ends the forwarding of call events and tells whether the transaction ended in the
        // meantime; that end is acted on below, once the object is finished.
        endedMeanwhile = session->ObjectService().EndObjectService();
        session->ClearTimeout(VxiSession::TO_OBJECT);
        session->log(10472, "Got object response\n");
    } else {
        // No reply is awaited on this route, so the timeout is dropped. The name alone is stored
        // first: if CallEmbedded returns early, the single entry fails the size test below.
        session->ClearTimeout(VxiSession::TO_OBJECT);
        session->ObjectService().SetObjectResponse({kResponseName});
        CallEmbedded(session, id.function, &execute);
    }
    if (endedMeanwhile) {
        // The call ended while the service worked: the page hears it now.
        session->log(10472, "!Transaction ended while talking to the object, ending it now\n");
        session->SetHangup(true);
        session->RequestEndTrans();
    }
    const std::vector<std::string> answer = session->ObjectService().GetObjectResponse();
    std::string joined;
    for (const std::string& entry : answer) joined += (joined.empty() ? "" : ",") + entry;
    session->log(10472, "Got object response '%s'\n", joined.c_str());
    // The exchange stands first so that the timed-out flag is read and reset even when the wait
    // itself failed. Either case gives the page "no answer", not a failure.
    if (session->ObjectService().ExchangeObjectTimedOut(false) || !answered) return finish(VXIobj_RESULT_NO_ANSWER);
    // The first entry is only the response name, so a usable answer has at least two.
    bool ok = answer.size() > 1;
    if (!ok) session->log(10472, "Incorrect object response, no data set\n");
    if (ok) ok = BuildResultMap(answer, map, session);
    if (!ok) {
        session->log(10472, "Object execution failed\n");
        return finish(VXIobj_RESULT_FAILURE);
    }
    return finish(VXIobj_RESULT_SUCCESS);
}
