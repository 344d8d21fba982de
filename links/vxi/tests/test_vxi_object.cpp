// The object interface with the interpreter's calls made by the test: the
// result map an answer builds, an object of a service (the three requests,
// its answer, its silence), class ids refused before anything is sent,
// embedded objects and a line that is gone.
#include <atomic>
#include <functional>
#include <thread>

#include "ClientInterface.h"
#include "ManagerMsg.h"
#include "TarnUtils.h"
#include "VeskVxiObject.h"
#include "VxiFixture.h"

namespace {

using vxitest::Properties;
using vxitest::Request;
using vxitest::VxiFixture;

// A result value as text: strings as they are, maps as {key: value, ...}.
std::string Show(const VXIValue* value) {
    if (value == nullptr) return "null";
    if (VXIValueGetType(value) != VALUE_MAP) return VxiSession::GetVxiValue(value, true);
    std::map<std::string, std::string> members;  // in key order
    const VXIchar* key = nullptr;
    const VXIValue* member = nullptr;
    VXIMapIterator* it = VXIMapGetFirstProperty(reinterpret_cast<const VXIMap*>(value), &key, &member);
    for (bool more = it != nullptr; more; more = VXIMapGetNextProperty(it, &key, &member) == VXIvalue_RESULT_SUCCESS) {
        members[TarnUtils::w2t(key)] = Show(member);
    }
    VXIMapIteratorDestroy(&it);
    std::string text = "{";
    for (const auto& [name, shown] : members) text += (text.size() > 1 ? ", " : "") + name + ": " + shown;
    return text + "}";
}

class VxiObjectTest : public VxiFixture {
protected:
    VXIobjectInterface* Object(VxiSession* session) { return session->GetResources()->object; }
    void AddObjectService(const std::string& name) {
        RemoteService record;
        record.m_sName = "objects";
        record.m_sKind = "objects";
        record.m_sAddress = "127.0.0.1";
        record.m_Capabilities = {"Object", name};
        record.m_nStatus = SERVICE_UP;
        m_pProcess->SetRecord(record);
    }
    struct Outcome {
        int rc = -100;
        std::string result;
    };
    // Executes the object on a thread of its own; during runs while it
    // waits (the clock moves on in steps until the object returns).
    Outcome Execute(VxiSession* session, const std::wstring& classId,
                    const std::vector<std::pair<std::wstring, std::wstring>>& parameters,
                    const std::function<void()>& during = nullptr) {
        Properties properties;
        properties.Set(OBJECT_CLASS_ID, classId);
        Properties params(parameters);
        Outcome outcome;
        std::atomic<bool> done{false};
        VXIValue* result = nullptr;
        std::thread executor([&] {
            outcome.rc = Object(session)->Execute(Object(session), properties.map, params.map, &result);
            done = true;
        });
        if (during) during();
        EXPECT_TRUE(vesk::test::Eventually([&] {
            Advance(50);
            return done.load();
        }));
        executor.join();
        outcome.result = result != nullptr ? Show(result) : "none";
        VXIValueDestroy(&result);
        return outcome;
    }
};

TEST_F(VxiObjectTest, AnswersBuildTheResultMap) {
    struct Row {
        std::vector<std::string> answer;
        bool ok;
        const char* result;
    };
    const Row rows[] = {
        {{"CE_OBJECT_RESPONSE", "x.y.z=5"}, true, "{x: {y: {z: 5}}}"},
        {{"CE_OBJECT_RESPONSE", "a=1", "b.c=2", "b.d=3"}, true, "{a: 1, b: {c: 2, d: 3}}"},
        {{"CE_OBJECT_RESPONSE", "a.b=1", "a=2"}, true, "{a: 2}"},
        {{"CE_OBJECT_RESPONSE", "a=2", "a.b=1"}, true, "{a: {b: 1}}"},
        {{"CE_OBJECT_RESPONSE", "novalue", "x=1=2", "ok=yes"}, true, "{ok: yes}"},
        {{"CE_OBJECT_RESPONSE", "a=1", "*ObjectFailure*", "b=2"}, false, ""},
        {{"a=1"}, true, "{}"},
    };
    for (const Row& row : rows) {
        VXIMap* map = VXIMapCreate();
        EXPECT_EQ(VeskVxiObject::BuildResultMap(row.answer, map, nullptr), row.ok) << ::testing::PrintToString(row.answer);
        if (row.ok) {
            EXPECT_EQ(Show(reinterpret_cast<VXIValue*>(map)), row.result) << ::testing::PrintToString(row.answer);
        }
        VXIMapDestroy(&map);
    }
    // How class ids are carried out.
    EXPECT_EQ(VeskVxiObject::ReadClassId("object:get_date").text, "com.korvane.vesk.obj1.get_date");
    EXPECT_EQ(VeskVxiObject::ReadClassId("object:get_date").name, "obj1");
    EXPECT_EQ(VeskVxiObject::ReadClassId("com.korvane.vesk.embedded.get_date").function, "get_date");
    EXPECT_EQ(VeskVxiObject::ReadClassId("com.korvane.vesk.lookup").kind, VeskVxiObject::KIND_SERVICE);
    EXPECT_EQ(VeskVxiObject::ReadClassId("com.korvane.cc.conf").kind, VeskVxiObject::KIND_CALL_HANDLER);
    EXPECT_EQ(VeskVxiObject::ReadClassId("com.korvane.vesk").kind, VeskVxiObject::KIND_ILLEGAL);
    EXPECT_EQ(VeskVxiObject::ReadClassId("fail").kind, VeskVxiObject::KIND_ILLEGAL);
}

TEST_F(VxiObjectTest, AServiceAnswersOrStaysSilent) {
    Start(1);
    AddObjectService("lookup");
    VxiSession* session = InCall();
    const Outcome answered = Execute(session, L"com.korvane.vesk.lookup", {{L"account", L"12345"}}, [&] {
        ASSERT_TRUE(vesk::test::Eventually([&] {
            Advance(50);
            return Requests(0).size() >= 3 && session->ObjectService().ObjectEvent().IsWaiting();
        }));
        Event(0, "CE_OBJECT_RESPONSE", {"detail.status=ok", "detail.params.account=12345", "classid=com.korvane.vesk.lookup"});
    });
    EXPECT_EQ(answered.rc, VXIobj_RESULT_SUCCESS);
    EXPECT_EQ(answered.result, "{classid: com.korvane.vesk.lookup, detail: {params: {account: 12345}, status: ok}}");
    EXPECT_EQ(Requests(0), (std::vector<Request>{
                               {0, CCR_OBJECT, {"BeginTransactionObject", "VeskObject", "com.korvane.vesk.lookup"}, ""},
                               {0, CCR_OBJECT, {"ExecuteObject", "VeskObject", "com.korvane.vesk.lookup", "account=12345"}, ""},
                               {0, CCR_OBJECT, {"EndTransactionObject", "VeskObject", "com.korvane.vesk.lookup"}, ""},
                           }));
    // A silent service: no answer after 100,004 ms of the process clock.
    vxitest::Recorder::Get().Clear();
    const Outcome silent = Execute(session, L"com.korvane.vesk.lookup", {}, [&] {
        ASSERT_TRUE(vesk::test::Eventually([&] {
            Advance(50);
            return session->ObjectService().ObjectEvent().IsWaiting();
        }));
        Advance(99800);
        EXPECT_TRUE(session->ObjectService().ObjectEvent().IsWaiting());
    });
    EXPECT_EQ(silent.rc, VXIobj_RESULT_NO_ANSWER);
    EXPECT_TRUE(WaitLog("Wait for object repl failed 'com.korvane.vesk.lookup'"));
    // The object's own time-out ends the wait sooner.
    const Outcome timed = Execute(session, L"com.korvane.vesk.lookup", {{L"ObjectTimeout", L"2s"}});
    EXPECT_EQ(timed.rc, VXIobj_RESULT_NO_ANSWER);
    EXPECT_TRUE(WaitLog("Object timeout expired"));
    // An answer of nothing but the event: no data, the object fails.
    const Outcome empty = Execute(session, L"com.korvane.vesk.lookup", {}, [&] {
        ASSERT_TRUE(vesk::test::Eventually([&] {
            Advance(50);
            return session->ObjectService().ObjectEvent().IsWaiting();
        }));
        Event(0, "CE_OBJECT_RESPONSE");
    });
    EXPECT_EQ(empty.rc, VXIobj_RESULT_FAILURE);
    EXPECT_TRUE(WaitLog("Incorrect object response, no data set"));
}

// A service of the process that keeps what is passed through to it.
class ObjectServiceRecorder : public ClientInterface {
public:
    explicit ObjectServiceRecorder(Manager* manager) : ClientInterface(manager) {}
    void HandlePassthruRequest(ManagerMsg* message, const std::string&) override {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Events.push_back(message->GetItems());
    }
    std::vector<std::vector<std::string>> Events() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Events;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::vector<std::string>> m_Events;
};

// While a service works on an object, the call's events go to it (the
// session talks to the object), and the call handler's end of the
// transaction waits for the object's end; a conference join may be quiet
// for ten hours.
TEST_F(VxiObjectTest, WhileAServiceWorksTheCallsEventsGoToIt) {
    Start(1);
    Manager* objects = m_pProcess->AddManager("objects", "objects");
    // The process deletes its services' clients at its end.
    auto* service = new ObjectServiceRecorder(objects);
    objects->SetClient(service);
    VeskSession objectSession(objects, 0);
    objects->AddSession(&objectSession);
    AddObjectService("lookup");
    VxiSession* session = InCall();
    // The object's own transaction with the service, as the relay of its
    // requests pairs them.
    session->SetPeer("Object", VeskSession::Peer{objects, objectSession.GetId()});
    EXPECT_FALSE(session->ObjectService().IsObjectSession());
    const Outcome outcome = Execute(session, L"com.korvane.vesk.lookup", {{L"account", L"1"}}, [&] {
        ASSERT_TRUE(vesk::test::Eventually([&] {
            Advance(50);
            return session->ObjectService().ObjectEvent().IsWaiting();
        }));
        EXPECT_TRUE(session->ObjectService().IsObjectSession());
        Channel(0)->AddDigit(5);
        Event(0, "CE_DIGIT_AVAIL", {"5"});
        ASSERT_TRUE(vesk::test::Eventually([&] { return !service->Events().empty(); }));
        EXPECT_EQ(service->Events().front().at(0), "CE_DIGIT_AVAIL");
        EXPECT_EQ(session->Digits().GetAllDigits(), "") << "the object's, not the page's";
        m_pProcess->GetManager("vxi")->Enqueue(new ManagerMsg(MM_END_TRANSACTION, session->GetId(), ""));
        ASSERT_TRUE(WaitLog("Incoming end trans while talking to object ignored"));
        EXPECT_FALSE(session->IsHangup());
        Event(0, "CE_OBJECT_RESPONSE", {"found=yes"});
    });
    EXPECT_EQ(outcome.rc, VXIobj_RESULT_SUCCESS);
    EXPECT_EQ(outcome.result, "{found: yes}");
    EXPECT_TRUE(WaitLog("Event 'CE_DIGIT_AVAIL' relayed to object"));
    EXPECT_FALSE(session->ObjectService().IsObjectSession());
    EXPECT_TRUE(session->IsHangup()) << "the call's end, held for the object, is heard";
}

TEST_F(VxiObjectTest, AConferenceJoinMayBeQuietForTenHours) {
    Start(1);
    AddObjectService("cc");
    VxiSession* session = InCall();
    const long before = tarn::plat::Clock::WallSeconds();
    long limit = 0;
    const Outcome joined = Execute(session, L"com.korvane.vesk.cc.conf", {{L"operation", L"join"}}, [&] {
        ASSERT_TRUE(vesk::test::Eventually([&] {
            Advance(50);
            return session->ObjectService().ObjectEvent().IsWaiting();
        }));
        limit = Channel(0)->m_nInactivityLimit.load();
        Event(0, "CE_OBJECT_RESPONSE", {"status=joined"});
    });
    EXPECT_EQ(joined.rc, VXIobj_RESULT_SUCCESS);
    EXPECT_GE(limit, before + 36000);
    EXPECT_LE(limit, tarn::plat::Clock::WallSeconds() + 36000);
    EXPECT_TRUE(WaitLog("to 10 hours"));
    // Another operation of the same object is watched as any call.
    Channel(0)->m_nInactivityLimit = 0;
    Execute(session, L"com.korvane.vesk.cc.conf", {{L"operation", L"leave"}}, [&] {
        ASSERT_TRUE(vesk::test::Eventually([&] {
            Advance(50);
            return session->ObjectService().ObjectEvent().IsWaiting();
        }));
        EXPECT_EQ(Channel(0)->m_nInactivityLimit.load(), 0);
        Event(0, "CE_OBJECT_RESPONSE", {"status=left"});
    });
}

TEST_F(VxiObjectTest, RefusedBeforeAnythingIsSent) {
    Start(1);
    VxiSession* session = InCall();
    for (const wchar_t* classId : {L"fail", L"com.korvane.other.x", L"com.korvane.vesk.nobody"}) {
        const Outcome outcome = Execute(session, classId, {});
        EXPECT_EQ(outcome.rc, VXIobj_RESULT_FAILURE) << TarnUtils::w2t(classId);
    }
    EXPECT_TRUE(Requests(0).empty());
    EXPECT_TRUE(WaitLog("Illegal object name 'fail'"));
    EXPECT_TRUE(WaitLog("Unavailable capability 'Object,nobody', object fails"));
    // The line is gone: a service's object answers the hangup without asking.
    AddObjectService("lookup");
    session->SetHangup(true);
    const Outcome gone = Execute(session, L"com.korvane.vesk.lookup", {});
    EXPECT_EQ(gone.rc, VXIobj_RESULT_SUCCESS);
    EXPECT_EQ(gone.result, "{res: hangup}");
    EXPECT_TRUE(Requests(0).empty());
}

TEST_F(VxiObjectTest, EmbeddedObjects) {
    Start(1, "Embedded=\"sample\"");
    VxiSession* session = InCall();
    const Outcome date = Execute(session, L"com.korvane.vesk.embedded.get_date", {});
    EXPECT_EQ(date.rc, VXIobj_RESULT_SUCCESS);
    EXPECT_NE(date.result.find("when: {day: 14, month: 11, year: 2023}"), std::string::npos) << date.result;
    EXPECT_TRUE(Requests(0).empty()) << "an embedded object is called, not asked for";
    // The caller hung up meanwhile: the answer says so.
    session->SetHangup(true);
    const Outcome hungUp = Execute(session, L"com.korvane.vesk.embedded.get_date", {});
    EXPECT_EQ(hungUp.rc, VXIobj_RESULT_SUCCESS);
    EXPECT_NE(hungUp.result.find("connection_status: hangup"), std::string::npos) << hungUp.result;
    session->SetHangup(false);
    // A function the library does not have: one line, the object fails.
    const Outcome missing = Execute(session, L"com.korvane.vesk.embedded.nothere", {});
    EXPECT_EQ(missing.rc, VXIobj_RESULT_FAILURE);
    EXPECT_TRUE(WaitLog("Failed to get function 'nothere' address in Embedded object"));
}

}  // namespace
